// The log statement of the base and network libraries. Every statement builds one line on a
// 2049-byte stack buffer under the process log lock and hands it to the process sink:
//
//   TVN_LOG(ERROR, "thread_wrapper_t::join " << ", m_name = " << name_ << ", this = "
//                  << static_cast<const void*>(this));
//
// becomes, after the prefix of log_stream_t (local time, "VEXO", [pid:tid], level, tabs
// between), the text and "\n"; a line longer than 2048 characters is cut there and loses
// its "\n". LEVEL is one of FATAL, ERROR, WARNING, INFO. After the sink was shut down a
// statement writes nothing.
#pragma once

#include <cstdint>

#include "common/platform/util/mem_log_file.h"
#include "common/platform/util/text_stream.h"

namespace tvn {

struct log_level_t {
    const char* name;
    int32_t number;  // what the sink receives
};

inline constexpr log_level_t log_level_FATAL{"FATAL", 0};
inline constexpr log_level_t log_level_ERROR{"ERROR", 1};
inline constexpr log_level_t log_level_WARNING{"WARNING", 2};
inline constexpr log_level_t log_level_INFO{"INFO", 3};

inline constexpr uint32_t log_line_size = 2049;
inline constexpr const char* log_tag = "VEXO";

}  // namespace tvn

#define TVN_LOG(LEVEL, EXPR)                                                                    \
    do {                                                                                        \
        ::tvn::log_guard_t tvn_log_guard_;                                                      \
        if (::tvn::mem_log_file* tvn_log_sink_ = ::tvn::mem_log_file::instance()) {             \
            char tvn_log_buffer_[::tvn::log_line_size];                                         \
            tvn_log_buffer_[::tvn::log_line_size - 1] = 0;                                      \
            ::tvn::log_stream_t tvn_log_stream_(tvn_log_buffer_, ::tvn::log_line_size,          \
                                                ::tvn::log_level_##LEVEL.name, ::tvn::log_tag); \
            tvn_log_stream_ << EXPR << "\n";                                                    \
            tvn_log_sink_->write(0, ::tvn::log_level_##LEVEL.number, tvn_log_buffer_,           \
                                 tvn_log_stream_.length());                                     \
        }                                                                                       \
    } while (0)
