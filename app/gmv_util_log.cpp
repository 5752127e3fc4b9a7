/*
 * Sends the application's log lines to one module ring of the base library. The free functions are
 * the entry points: they check that a log is open and pass the work to the single wrapper object,
 * whose module number is -1 while nothing is open. A start must come before the writes, as lines
 * written without an open log are dropped silently.
 */
#include "app/gmv_util_log.h"

#include "app/gmv_util_settings.h"
#include "common/platform/util/mlog_mgr.h"
#include "common/platform/util/text_stream.h"
#include "os/sysinfo.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

// 1024 characters and the terminating NUL.
constexpr size_t kPrintfSize = 1025;

}  // namespace

gmv_static_util_wrapper& gmv_static_util_wrapper::instance() {
    static gmv_static_util_wrapper wrapper;
    return wrapper;
}

void gmv_static_util_wrapper::open(int32_t module, bool shared) {
    if (this->module() != -1) close();
    shared_ = shared;
    module_.store(module, std::memory_order_release);
    tvn::mlog_open(module, shared, true);
}

void gmv_static_util_wrapper::close() {
    const int32_t module = this->module();
    if (module == -1) return;
    tvn::mlog_close(module, 1);
    module_.store(-1, std::memory_order_release);
    // Must follow mlog_close, which still works on the module. A heap log leaves the manager in
    // place.
    if (shared_) tvn::destroy_mlog_mgr(true);
}

void gmv_static_util_wrapper::write(int32_t, uint32_t, const char* text) {
    const int32_t module = this->module();
    if (module == -1 || text == nullptr) return;
    // Held from fetching the manager to the end of the write, so that lines from several threads
    // do not mix.
    tvn::mlog_guard_t hold;
    tvn::it_mlog_mgr* mgr = tvn::get_mlog_mgr();
    if (mgr == nullptr) return;
    char line[kLineSize];
    line[kLineSize - 1] = 0;
    tvn::log_stream_t stream(line, kLineSize, "INFO", tvn::get_log_module_name(module));
    stream << text << "\n";
    // The manager answers 10 for a module that is open already; the ring stays.
    mgr->open(module, kHeapRing, nullptr, true, true);
    mgr->write(module, line, stream.length());
}

void gmv_util_log_open(const char* text, int type) {
    gmv_util_log_set_module_info(text);
    gmv_util_log_start(type);
}

void gmv_util_log_set_module_info(const char* text) {
    // The utility code is linked into the program, so its module is the program itself.
    const std::string path = os::executable_path();
    // "/opt/x/app" gives "app"; a path without a slash is used whole.
    const size_t slash = path.rfind('/');
    const std::string file = slash == std::string::npos ? path : path.substr(slash + 1);
    gmv_util_settings::instance().init(file, path, text != nullptr ? text : "");
}

void gmv_util_log_start(int type) {
    gmv_static_util_wrapper& w = gmv_static_util_wrapper::instance();
    // A log that is already open stays as it is, even if another type is asked for; it has to be
    // closed first to switch.
    if (w.module() != -1 || !w.init()) return;
    w.line_counter_.store(0, std::memory_order_relaxed);
    switch (type) {
        case 0:
            w.open(13, false);
            break;
        case 1:
            w.open(12, true);
            break;
        case 2:
            w.open(22, true);
            break;
        // init has run by now, but the module stays -1, so writes are dropped and
        // gmv_util_log_close does nothing.
        default:
            break;
    }
}

void gmv_util_log_printf(const char* format, ...) {
    if (gmv_static_util_wrapper::instance().module() == -1 || format == nullptr) return;
    char text[kPrintfSize];
    va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    // Only a formatting error drops the line. Output that is too long gives a count above the
    // buffer size, and its first 1024 characters are still written.
    if (n < 0) return;
    gmv_util_log_write(text);
}

void gmv_util_log_write(const char* text) {
    gmv_static_util_wrapper& w = gmv_static_util_wrapper::instance();
    if (w.module() == -1 || text == nullptr) return;
    w.write(0, w.line_counter_.fetch_add(1, std::memory_order_relaxed), text);
}

void gmv_util_log_close() {
    gmv_static_util_wrapper& w = gmv_static_util_wrapper::instance();
    if (w.module() == -1) return;
    w.close();
    w.uninit();
}
