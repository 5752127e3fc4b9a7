/*
 * Routes records to one ring per module and spills a full ring into a file when one is attached.
 * The free functions fetch the process-wide manager, which looks up the module's mlog_logger in
 * its map; the logger applies the rate limit where asked and passes the record to its ring. The
 * manager pointer, the map and the loggers share one recursive lock, so a free function can hold
 * it across several manager calls that take it again. A module has to be opened before it can be
 * written to, which mlog_write() does by itself.
 */
#include "common/platform/util/mlog_mgr.h"

#include <pthread.h>

#include <new>
#include <utility>

#include "common/platform/util/log.h"
#include "common/platform/util/result.h"
#include "common/platform/util/text_stream.h"

namespace tvn {
namespace {

namespace rc_mlog {
inline constexpr int file_write_failed = 22;
}

// Statically initialised, never destroyed: usable before main and during static destruction.
pthread_mutex_t g_mlog_lock = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;

mlog_mgr_impl* g_mgr = nullptr;  // guarded by the module-log lock
// Set by destroy_mlog_mgr(true) and not cleared again, so get_mlog_mgr() then returns null for
// good.
bool g_forbidden = false;

constexpr int32_t kDefaultRecords = 20;
constexpr int32_t kDefaultQuietMinutes = 3;

// Indexed by module number, so the order is fixed: 5 is "PhoneUI" and 22 is "Miravon", matching
// the cases in get_log_module_shared_name(). Add new names at the end.
const char* const kModuleNames[] = {
    "App",        "Video",    "Audio", "ScreenShare", "UI",      "PhoneUI",      "Common",  "WebService",
    "Annotation", "SipPhone", "TP",    "UTIL",        "GMVHost", "GMVShare",     "CORVANE", "HQZ",
    "Sarvo",      "KRV",      "VXB",   "QLCoder",     "QoS",     "Troubleshoot", "Miravon",
};

}  // namespace

// ---- the module-log lock

void mlog_lock() {
    pthread_mutex_lock(&g_mlog_lock);
}

void mlog_unlock() {
    pthread_mutex_unlock(&g_mlog_lock);
}

// ---- mlog_logger

mlog_logger::~mlog_logger() = default;

int mlog_logger::open(uint32_t length, const char* name, bool create, bool rate_limited) {
    const int r = ring_.open(length, name, create);
    if (!rate_limited) limiter_.set(-1, kDefaultQuietMinutes);
    return r;
}

int mlog_logger::close(int32_t) {
    const int r = ring_.close();
    limiter_.set(kDefaultRecords, kDefaultQuietMinutes);
    detach_file();
    return r;
}

int mlog_logger::keep_last(uint32_t n) {
    return ring_.keep_last(n);
}

int mlog_logger::write_limited(int32_t code, const char* data, uint32_t length) {
    // The code is part of the key, so a burst of one code does not use up the allowance of
    // another.
    if (!limiter_.check(static_cast<uint32_t>(rate_key_), static_cast<uint32_t>(code)))
        return rc::out_of_range;
    return write(data, length);
}

int mlog_logger::write(const char* data, uint32_t length) {
    const int r = ring_.write(data, length);
    // out_of_range means the ring refused to overwrite. With capacity 100 and position 90, a
    // 10-byte record is refused, the 90 bytes go to the file, the ring is emptied and the record
    // is stored at offset 0. If the spill fails, the ring keeps its content and the record is
    // refused.
    if (r == rc::out_of_range && file_attached_ && flush_to_file() == rc::ok) {
        ring_.keep_last(0);
        return ring_.write(data, length);
    }
    return r;
}

// The ring must be open already, because opening it clears the no-overwrite flag set here. If the
// file cannot be opened, the logger is left without one and the ring goes on overwriting.
void mlog_logger::attach_file(const char* path) {
    if (!path) return;
    detach_file();
    file_.reset(std::fopen(path, "a"));
    if (!file_) return;
    file_attached_ = true;
    file_path_ = path;
    ring_.set_no_overwrite(true);
}

// Flushes the stream only: the ring's content stays where it is, and the ring goes back to
// overwriting its oldest bytes.
void mlog_logger::detach_file() {
    if (!file_attached_) return;
    std::fflush(file_.get());
    file_.reset();
    file_attached_ = false;
    file_path_.clear();
    ring_.set_no_overwrite(false);
}

int mlog_logger::flush_to_file() {
    if (!file_attached_) return rc::ok;
    std::fflush(file_.get());
    struct spill {
        FILE* file;
        bool whole = true;
    } s{file_.get()};
    // part_fn is a plain function pointer, so the lambda captures nothing and its state travels
    // through context. An empty ring makes no call and counts as success.
    ring_.for_each(&s, [](void* context, const uint8_t* data, uint32_t length) {
        auto* sp = static_cast<spill*>(context);
        sp->whole = std::fwrite(data, 1, length, sp->file) == length;
    });
    // Buffered bytes that cannot reach the file are not written either.
    if (std::fflush(file_.get()) != 0) s.whole = false;
    return s.whole ? rc::ok : rc_mlog::file_write_failed;
}

// ---- mlog_mgr_impl

mlog_mgr_impl::~mlog_mgr_impl() {
    mlog_guard_t guard;
    for (auto& [module, logger] : loggers_) {
        if (logger) logger->close(1);
    }
    loggers_.clear();
}

int mlog_mgr_impl::open(int32_t module, uint32_t length, const char* name, bool create, bool rate_limited) {
    mlog_guard_t guard;
    // Answered before anything is built, so opening again leaves the existing ring alone;
    // mlog_write() depends on this for each record.
    if (loggers_.count(module)) return rc::already_done;
    std::unique_ptr<mlog_logger> logger(new (std::nothrow) mlog_logger);  // then loggers_ owns it
    if (!logger) return rc::not_started;
    const int r = logger->open(length, name, create, rate_limited);
    // A logger whose ring did not open is dropped on return, so the module can be opened again
    // later.
    if (r == rc::ok) loggers_.emplace(module, std::move(logger));
    return r;
}

int mlog_mgr_impl::close(int32_t module, int32_t arg) {
    mlog_guard_t guard;
    const auto it = loggers_.find(module);
    if (it == loggers_.end()) return rc::ok;
    if (!it->second) {
        loggers_.erase(it);
        return rc::ok;
    }
    const int r = it->second->close(arg);
    if (r == rc::ok) loggers_.erase(it);
    return r;
}

void mlog_mgr_impl::keep_last(int32_t module, uint32_t n) {
    mlog_guard_t guard;
    if (mlog_logger* l = find(module)) l->keep_last(n);
}

void mlog_mgr_impl::attach_file(int32_t module, const char* path) {
    mlog_guard_t guard;
    if (mlog_logger* l = find(module)) l->attach_file(path);
}

void mlog_mgr_impl::detach_file(int32_t module) {
    mlog_guard_t guard;
    if (mlog_logger* l = find(module)) l->detach_file();
}

int mlog_mgr_impl::write_limited(int32_t module, int32_t code, const char* data, uint32_t length) {
    mlog_guard_t guard;
    const auto it = loggers_.find(module);
    if (it == loggers_.end()) return rc::not_found;
    if (!it->second) return rc::not_started;
    return it->second->write_limited(code, data, length);
}

int mlog_mgr_impl::write(int32_t module, const char* data, uint32_t length) {
    mlog_guard_t guard;
    const auto it = loggers_.find(module);
    if (it == loggers_.end()) return rc::not_found;
    if (!it->second) return rc::not_started;
    return it->second->write(data, length);
}

int mlog_mgr_impl::for_each(int32_t module, void* context, mlog_file::part_fn fn) {
    mlog_guard_t guard;
    const auto it = loggers_.find(module);
    if (it == loggers_.end()) return rc::not_found;
    if (!it->second) return rc::not_started;
    return it->second->ring().for_each(context, fn);
}

// The pointer is good only while the caller holds the lock as well, since close() deletes the
// logger.
mlog_logger* mlog_mgr_impl::find(int32_t module) {
    mlog_guard_t guard;
    const auto it = loggers_.find(module);
    return it == loggers_.end() ? nullptr : it->second.get();
}

// ---- the process-wide manager and the free functions

it_mlog_mgr* get_mlog_mgr() {
    mlog_guard_t guard;
    // Owned by g_mgr until destroy_mlog_mgr.
    if (!g_mgr && !g_forbidden) g_mgr = new (std::nothrow) mlog_mgr_impl;
    return g_mgr;
}

void destroy_mlog_mgr(bool forbid) {
    mlog_guard_t guard;
    // Declared after the guard and so destroyed before it: the manager's destructor runs with the
    // lock still held and g_mgr already null.
    std::unique_ptr<mlog_mgr_impl> gone(std::exchange(g_mgr, nullptr));
    if (forbid) g_forbidden = true;
}

const char* get_log_module_name(int32_t module) {
    if (module < 0 || module >= static_cast<int32_t>(std::size(kModuleNames))) return "VEXO";
    return kModuleNames[module];
}

const char* get_log_module_shared_name(int32_t module) {
    // Every process that shares a module ring maps it by this name.
    switch (module) {
        case 5:
            return "vexo.mlog.phoneui";
        case 9:
            return "vexo.mlog.sipphone";
        case 12:
            return "vexo.mlog.gmvhost";
        case 13:
            return "vexo.mlog.gmvshare";
        case 22:
            return "vexo.mlog.miravon";
        default:
            return nullptr;
    }
}

int mlog_open(int32_t module, bool shared, bool create) {
    // Held from fetching the manager until its call returns, so that destroy_mlog_mgr() on another
    // thread cannot delete it in between.
    mlog_guard_t guard;
    it_mlog_mgr* mgr = get_mlog_mgr();
    if (!mgr) return rc::ok;
    if (shared) return mgr->open(module, kMlogSharedLength, get_log_module_shared_name(module), create, true);
    return mgr->open(module, kMlogHeapLength, nullptr, create, true);
}

int mlog_close(int32_t module, int32_t arg) {
    mlog_guard_t guard;
    it_mlog_mgr* mgr = get_mlog_mgr();
    return mgr ? mgr->close(module, arg) : rc::ok;
}

void mlog_write(int32_t module, int32_t type, int32_t code, const char* s1, const char* s2, const char* s3,
                const char* s4, const char* s5) {
    mlog_guard_t guard;
    it_mlog_mgr* mgr = get_mlog_mgr();
    if (!mgr) return;
    const char* level = type == 1   ? log_level_WARNING.name
                        : type == 2 ? log_level_ERROR.name
                                    : log_level_INFO.name;
    char buffer[log_line_size];
    buffer[log_line_size - 1] = 0;
    log_stream_t text(buffer, log_line_size, level, get_log_module_name(module));
    text << "<<" << module << " : " << code << ">>";
    // Module 5, code 12, s1 "a", s2 null and s3 "b" give "<<5 : 12>>{{a}}{{b}}", so a reader
    // cannot tell which argument was null.
    for (const char* s : {s1, s2, s3, s4, s5}) {
        if (s) text << "{{" << s << "}}";
    }
    text << "\n";
    // Opens a 1 MiB heap ring on the module's first record; after that the answer is already_done
    // and is ignored. A module that should use its shared section must therefore go through
    // mlog_open() before its first record. The write below does not pass the limiter, which only
    // write_limited() consults.
    mgr->open(module, kMlogSharedLength, nullptr, true, true);
    mgr->write(module, buffer, text.length());
}

}  // namespace tvn
