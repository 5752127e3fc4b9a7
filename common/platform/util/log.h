// Stands in until the process log line and its sink exist: builds the line with a string
// stream and writes it to stderr, prefixed by the level name and a tab, one whole line at a
// time. The statement shape is the one every log statement of the library keeps:
//
//   TVN_LOG(ERROR, "thread_wrapper_t::join " << ", m_name = " << name_);
//
// LEVEL is one of FATAL, ERROR, WARNING, INFO; the macro appends "\n" itself. Operands are
// limited to what a text formatter writes: const char*, std::string, integers, bool,
// float/double and const void*.
#pragma once

#include <cstdio>
#include <mutex>
#include <sstream>
#include <string>

namespace tvn::log_detail {

inline void write_line(const char* level, const std::string& text) {
    static std::mutex lock;
    std::lock_guard<std::mutex> guard(lock);
    std::fprintf(stderr, "%s\t%s", level, text.c_str());
    std::fflush(stderr);
}

}  // namespace tvn::log_detail

#define TVN_LOG(LEVEL, EXPR)                                        \
    do {                                                            \
        std::ostringstream tvn_log_line_;                           \
        tvn_log_line_ << EXPR << "\n";                              \
        ::tvn::log_detail::write_line(#LEVEL, tvn_log_line_.str()); \
    } while (0)
