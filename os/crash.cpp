/*
 * Catches fatal signals and writes a report folder about them, with a second way in for reports
 * the program asks for itself. Ordinary calls install, uninstall and register files under the
 * state's mutex, while the signal path reads the same state without it. Both on_signal and
 * crash_manual_report end in write_report, which makes the folder, writes report.txt piece by
 * piece through an unbuffered descriptor and then copies the registered files beside it.
 * Installation has to come before either kind of report, since it fills in the folder path and the
 * texts. File registrations are independent of it and reach the handler through an atomic count.
 */
#include "os/crash.h"

#include <execinfo.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

// Everything the handler reads is prepared outside it, in fixed static storage: a handler
// may not allocate, lock or call anything that is not async-signal-safe.

namespace os {
namespace {

constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
constexpr int kSignalCount = sizeof kSignals / sizeof kSignals[0];
// Bytes per text field with its terminator, so at most 511 bytes of a text are kept.
constexpr size_t kField = 512;
// write_report and make_report_folder keep several PATH_MAX buffers in their frames, about 4 KiB
// each on Linux, so the alternate stack has to be far larger than the system's minimum.
constexpr size_t kAltStackBytes = 256 * 1024;
constexpr int kBacktraceFrames = 64;

struct fixed_text {
    char text[kField];
    // Longer texts are cut, not refused: of 600 bytes the first 511 stay, followed by the
    // terminator.
    void set(const std::string& s) {
        const size_t n = std::min(s.size(), sizeof text - 1);
        std::memcpy(text, s.data(), n);
        text[n] = 0;
    }
};

struct attached_file {
    char path[PATH_MAX];
    char name[NAME_MAX + 1];
    fixed_text description;
    uint32_t flags;
};

// The one record shared by the ordinary calls and the handler. Arrays without an initializer start
// zeroed because the only instance is static.
struct reporter_state {
    std::mutex lock;  // install, uninstall and registration; never taken by the handler
    bool installed = false;
    fixed_text app_name, app_version, email_to, email_subject, privacy_url;
    char folder[PATH_MAX];
    uint32_t flags = 0;
    uint32_t minidump_type = 0;
    // Entry i belongs to kSignals[i]; index_of turns a signal number into that index.
    struct sigaction previous[kSignalCount];
    stack_t previous_stack;
    bool stack_replaced = false;
    attached_file files[kCrashMaxFiles];
    // Entries below this count are complete. It is stored with release after an entry is filled
    // and loaded with acquire before entries are read.
    std::atomic<int> file_count{0};
    // Set by the first signal and cleared only by a new install, so later signals skip the report.
    std::atomic<bool> reporting{false};
    char last_report[PATH_MAX];
    // Shared by the memory map copy and the file copies, which run one after the other; being
    // static, it takes nothing from the signal stack.
    char copy_buffer[4096];
};

// crash_install calls this before it sets a handler, so the static is already constructed when a
// signal first needs it.
reporter_state& state() {
    static reporter_state s;
    return s;
}

alignas(16) char g_alt_stack[kAltStackBytes];

// ---- async-signal-safe text ----

struct number_text {
    char text[24];
};

// v in decimal, with leading zeros up to width.
number_text decimal(uint64_t v, int width) {
    char reversed[24];
    int n = 0;
    do {
        reversed[n++] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v != 0 || n < width);
    number_text out;
    for (int i = 0; i < n; ++i)
        out.text[i] = reversed[n - 1 - i];
    out.text[n] = 0;
    return out;
}

class out_file {
public:
    explicit out_file(int fd) : fd_(fd) {}
    out_file& operator<<(const char* s) {
        if (s != nullptr) put(s, std::strlen(s));
        return *this;
    }
    out_file& dec(uint64_t v, int width = 0) { return *this << decimal(v, width).text; }
    // Leading zero digits are skipped except at shift 0, so 0 gives "0x0" and 0x1f gives "0x1f".
    // The longest result is 2 + 16 characters.
    out_file& hex(uint64_t v) {
        char text[19] = "0x";
        int n = 2;
        bool started = false;
        for (int shift = 60; shift >= 0; shift -= 4) {
            const int d = static_cast<int>((v >> shift) & 0xF);
            if (d == 0 && !started && shift != 0) continue;
            started = true;
            text[n++] = "0123456789abcdef"[d];
        }
        put(text, static_cast<size_t>(n));
        return *this;
    }
    // A write may take only part of the bytes, so the rest is offered again. An interrupted write
    // is repeated; any other failure drops what is left of this piece, and the caller is not told.
    void put(const char* p, size_t n) {
        while (n > 0) {
            const ssize_t w = ::write(fd_, p, n);
            if (w <= 0) {
                if (w < 0 && errno == EINTR) continue;
                return;
            }
            p += w;
            n -= static_cast<size_t>(w);
        }
    }

private:
    int fd_;
};

// Text into a fixed buffer, for paths.
class path_text {
public:
    path_text& operator<<(const char* s) {
        while (s != nullptr && *s != 0 && n_ + 1 < sizeof text_)
            text_[n_++] = *s++;
        text_[n_] = 0;
        return *this;
    }
    path_text& dec(uint64_t v, int width = 0) { return *this << decimal(v, width).text; }
    const char* c_str() const { return text_; }
    // Text that fills the buffer to its last usable byte looks the same as text that was cut, so
    // both count as not fitting.
    bool fits() const { return n_ + 1 < sizeof text_; }

private:
    char text_[PATH_MAX] = {};
    size_t n_ = 0;
};

const char* signal_name(int sig) {
    switch (sig) {
        case SIGSEGV:
            return "SIGSEGV";
        case SIGBUS:
            return "SIGBUS";
        case SIGILL:
            return "SIGILL";
        case SIGFPE:
            return "SIGFPE";
        case SIGABRT:
            return "SIGABRT";
        default:
            return "";
    }
}

// UTC calendar date of a day count since 1970-01-01.
void civil_from_days(int64_t z, int64_t* y, unsigned* m, unsigned* d) {
    z += 719468;
    // Division truncates toward zero, so negative values are shifted first to round down.
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // Month index from 0 for March to 11 for February; five months in a row from March hold 153
    // days.
    const unsigned mp = (5 * doy + 2) / 153;
    *d = doy - (153 * mp + 2) / 5 + 1;
    *m = mp < 10 ? mp + 3 : mp - 9;
    *y = static_cast<int64_t>(yoe) + era * 400 + (*m <= 2);
}

struct utc_stamp {
    int64_t year;
    unsigned month, day, hour, minute, second;
};

// Splits the time by hand because gmtime() is not async-signal-safe.
utc_stamp utc_now() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    const int64_t secs = ts.tv_sec;
    // Rounds down for times before 1970 too: -1 second gives day -1 and a rest of 86399, which is
    // 23:59:59.
    const int64_t days = secs >= 0 ? secs / 86400 : (secs - 86399) / 86400;
    const int64_t rest = secs - days * 86400;
    utc_stamp s{};
    civil_from_days(days, &s.year, &s.month, &s.day);
    s.hour = static_cast<unsigned>(rest / 3600);
    s.minute = static_cast<unsigned>(rest / 60 % 60);
    s.second = static_cast<unsigned>(rest % 60);
    return s;
}

// Makes a fresh report folder; false when none could be made.
bool make_report_folder(const reporter_state& s, const utc_stamp& t, path_text* out) {
    // mkdir both tests and claims the name in one step. If the name exists, the next attempts add
    // "-1" up to "-99"; any other error would only repeat itself, so it ends the search.
    for (int attempt = 0; attempt < 100; ++attempt) {
        path_text p;
        p << s.folder << "/crash-";
        p.dec(static_cast<uint64_t>(t.year), 4).dec(t.month, 2).dec(t.day, 2) << "-";
        p.dec(t.hour, 2).dec(t.minute, 2).dec(t.second, 2) << "-";
        p.dec(static_cast<uint64_t>(getpid()));
        if (attempt > 0) (p << "-").dec(static_cast<uint64_t>(attempt));
        if (!p.fits()) return false;
        if (mkdir(p.c_str(), 0700) == 0) {
            *out = p;
            return true;
        }
        if (errno != EEXIST) return false;
    }
    return false;
}

// Reads until read() answers 0 instead of asking for a size first, since files under /proc report
// none. A source that cannot be opened adds nothing.
void copy_into(int to, const char* from_path, char* buffer, size_t size) {
    const int from = open(from_path, O_RDONLY | O_CLOEXEC);
    if (from < 0) return;
    out_file out(to);
    for (;;) {
        const ssize_t n = read(from, buffer, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        out.put(buffer, static_cast<size_t>(n));
    }
    close(from);
}

// The whole report; sig 0 for a manual one. Returns 0 when report.txt was written.
int write_report(int sig, const siginfo_t* info, const crash_manual_request* manual) {
    reporter_state& s = state();
    const utc_stamp t = utc_now();
    path_text folder;
    if (!make_report_folder(s, t, &folder)) return -1;
    const size_t folder_len = std::strlen(folder.c_str());
    // Recorded as soon as the folder exists, so it names this folder even when report.txt cannot
    // be opened afterwards.
    std::memcpy(s.last_report, folder.c_str(), folder_len + 1);

    path_text report_path;
    report_path << folder.c_str() << "/report.txt";
    const int fd = open(report_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return -1;
    out_file out(fd);
    out << (manual != nullptr ? "Miravon error report (manual)\n" : "Miravon crash report\n");
    out << "application: " << s.app_name.text << "\n";
    out << "version: " << s.app_version.text << "\n";
    out << "support address: " << s.email_to.text << "\n";
    out << "subject: " << s.email_subject.text << "\n";
    out << "privacy policy: " << s.privacy_url.text << "\n";
    out << "flags: ";
    out.hex(s.flags) << "\n";
    out << "minidump type: ";
    out.dec(s.minidump_type) << "\n";
    out << "report folder: " << s.folder << "\n";
    out << "time (UTC): ";
    out.dec(static_cast<uint64_t>(t.year), 4) << "-";
    out.dec(t.month, 2) << "-";
    out.dec(t.day, 2) << " ";
    out.dec(t.hour, 2) << ":";
    out.dec(t.minute, 2) << ":";
    out.dec(t.second, 2) << "\n";
    out << "process: ";
    out.dec(static_cast<uint64_t>(getpid())) << "\n";
    out << "thread: ";
    out.dec(static_cast<uint64_t>(syscall(SYS_gettid))) << "\n";
    if (manual != nullptr) {
        out << "signal: none\n";
        out << "request: code ";
        out.dec(manual->code) << ", no flag ";
        out.dec(manual->no_flag) << ", value ";
        out.dec(manual->value) << "\n";
    } else {
        out << "signal: ";
        out.dec(static_cast<uint64_t>(sig)) << " " << signal_name(sig) << "\n";
        out << "code: ";
        // Goes through 32 bits so that a negative code prints as its unsigned value: -6 becomes
        // 4294967290.
        out.dec(static_cast<uint64_t>(static_cast<uint32_t>(info != nullptr ? info->si_code : 0))) << "\n";
        out << "address: ";
        out.hex(reinterpret_cast<uintptr_t>(info != nullptr ? info->si_addr : nullptr)) << "\n";
    }

    out << "backtrace:\n";
    void* frames[kBacktraceFrames];
    const int depth = backtrace(frames, kBacktraceFrames);
    // Writes straight to the descriptor, where backtrace_symbols() would allocate. The lines land
    // in the right place because out_file holds nothing back.
    backtrace_symbols_fd(frames, depth, fd);

    out << "memory map:\n";
    // Gives the address ranges of the loaded modules, against which the raw backtrace addresses
    // can be resolved later.
    copy_into(fd, "/proc/self/maps", s.copy_buffer, sizeof s.copy_buffer);

    out << "attached files:\n";
    const int files = s.file_count.load(std::memory_order_acquire);
    for (int i = 0; i < files; ++i) {
        const attached_file& f = s.files[i];
        path_text copy_path;
        copy_path << folder.c_str() << "/" << f.name;
        out << f.name << " <- " << f.path << " (" << f.description.text << ", flags ";
        out.dec(f.flags) << ")";
        // A copy that cannot be created is noted in the report and the loop goes on; it does not
        // change the result of write_report.
        const int to =
            copy_path.fits() ? open(copy_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600) : -1;
        if (to < 0) {
            out << " not copied\n";
            continue;
        }
        copy_into(to, f.path, s.copy_buffer, sizeof s.copy_buffer);
        close(to);
        out << "\n";
    }
    close(fd);
    return 0;
}

int index_of(int sig) {
    for (int i = 0; i < kSignalCount; ++i)
        if (kSignals[i] == sig) return i;
    return -1;
}

void on_signal(int sig, siginfo_t* info, void*) {
    // The interrupted code may be about to read errno, which the calls below overwrite.
    const int saved_errno = errno;
    reporter_state& s = state();
    const int i = index_of(sig);
    // One report per process: a second fault while reporting, or on another thread, goes
    // straight to the previous handler.
    if (!s.reporting.exchange(true)) write_report(sig, info, nullptr);
    // Has to happen before the handler returns or the signal is raised, otherwise the signal would
    // come back here.
    if (i >= 0) sigaction(sig, &s.previous[i], nullptr);
    errno = saved_errno;
    // A fault happens again when the instruction runs again, now with the previous handler
    // and its true details; a sent signal is sent again (it arrives once this returns).
    const bool fault = info != nullptr && info->si_code > 0 && sig != SIGABRT;
    // The kernel gives faults a positive si_code, while kill() and raise() give 0 or less. A sent
    // signal has no instruction that would cause it again, so it must be raised.
    if (!fault) raise(sig);
}

bool same_as(const char* a, const char* b) {
    return std::strcmp(a, b) == 0;
}

// A plain file name: no folder part, not "." or "..".
bool plain_name(const std::string& name) {
    // The length limit also guarantees that the name fits attached_file::name with its terminator.
    return !name.empty() && name.size() <= NAME_MAX && name.find('/') == std::string::npos &&
           !same_as(name.c_str(), ".") && !same_as(name.c_str(), "..");
}

}  // namespace

int crash_install(const crash_install_info& info) {
    reporter_state& s = state();
    std::lock_guard<std::mutex> hold(s.lock);
    if (s.installed || info.error_report_folder.empty() || info.error_report_folder.size() >= sizeof s.folder)
        return -1;

    // backtrace() loads its unwinder on first use, which is not safe inside a handler.
    void* warm[2];
    backtrace(warm, 2);

    // All texts are in place before the first handler is set, so a signal during installation
    // finds them filled.
    s.app_name.set(info.app_name);
    s.app_version.set(info.app_version);
    s.email_to.set(info.email_to);
    s.email_subject.set(info.email_subject);
    s.privacy_url.set(info.privacy_policy_url);
    std::memcpy(s.folder, info.error_report_folder.c_str(), info.error_report_folder.size() + 1);
    s.flags = info.flags;
    s.minidump_type = info.minidump_type;

    stack_t alt{};
    alt.ss_sp = g_alt_stack;
    alt.ss_size = sizeof g_alt_stack;
    // A refusal is not fatal: without an alternate stack the handlers run on the thread's normal
    // one.
    s.stack_replaced = sigaltstack(&alt, &s.previous_stack) == 0;

    struct sigaction action {};
    action.sa_sigaction = on_signal;
    // SA_NODEFER is left out, so the signal stays blocked while its handler runs and a raise()
    // there waits until the return.
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    for (int i = 0; i < kSignalCount; ++i) {
        if (sigaction(kSignals[i], &action, &s.previous[i]) == 0) continue;
        // Undoes the handlers set so far: if index 2 fails, those at 0 and 1 go back.
        for (int j = 0; j < i; ++j)
            sigaction(kSignals[j], &s.previous[j], nullptr);
        if (s.stack_replaced) sigaltstack(&s.previous_stack, nullptr);
        s.stack_replaced = false;
        return -1;
    }
    // Arms the reporter again after an earlier install has used up its one report.
    s.reporting.store(false);
    s.installed = true;
    return 0;
}

int crash_uninstall() {
    reporter_state& s = state();
    std::lock_guard<std::mutex> hold(s.lock);
    if (!s.installed) return -1;
    for (int i = 0; i < kSignalCount; ++i)
        sigaction(kSignals[i], &s.previous[i], nullptr);
    // The stack stays ours where the thread still runs on it (uninstall from a handler).
    if (s.stack_replaced) {
        stack_t current{};
        if (sigaltstack(nullptr, &current) == 0 && !(current.ss_flags & SS_ONSTACK))
            sigaltstack(&s.previous_stack, nullptr);
        s.stack_replaced = false;
    }
    s.installed = false;
    return 0;
}

bool crash_installed() {
    reporter_state& s = state();
    std::lock_guard<std::mutex> hold(s.lock);
    return s.installed;
}

int crash_add_file(const std::string& path, const std::string& dest_name, const std::string& description,
                   uint32_t flags) {
    reporter_state& s = state();
    std::lock_guard<std::mutex> hold(s.lock);
    const int n = s.file_count.load(std::memory_order_relaxed);
    if (path.empty() || path.size() >= PATH_MAX || n >= kCrashMaxFiles) return -1;
    std::string name = dest_name;
    // An unusable destination name falls back to the last part of the path: "/var/log/app.log"
    // gives "app.log". A path ending in a slash leaves an empty name and is refused.
    if (!plain_name(name)) {
        const size_t slash = path.rfind('/');
        name = slash == std::string::npos ? path : path.substr(slash + 1);
        if (!plain_name(name)) return -1;
    }
    // Slot n lies beyond the published count, so it is filled before the handler counts it in.
    attached_file& f = s.files[n];
    std::memcpy(f.path, path.c_str(), path.size() + 1);
    std::memcpy(f.name, name.c_str(), name.size() + 1);
    f.description.set(description);
    f.flags = flags;
    s.file_count.store(n + 1, std::memory_order_release);
    return 0;
}

void crash_clear_files() {
    reporter_state& s = state();
    std::lock_guard<std::mutex> hold(s.lock);
    // Only the count changes; later registrations overwrite the old entries from the first slot
    // on.
    s.file_count.store(0, std::memory_order_release);
}

int crash_manual_report(const crash_manual_request& request) {
    reporter_state& s = state();
    std::lock_guard<std::mutex> hold(s.lock);
    if (!s.installed) return -1;
    // Leaves the reporting flag alone, so a manual report does not use up the one a crash may
    // write.
    return write_report(0, nullptr, &request);
}

std::string crash_last_report_folder() {
    reporter_state& s = state();
    std::lock_guard<std::mutex> hold(s.lock);
    return s.last_report;
}

}  // namespace os
