/*
 * Answers questions about the machine and the calling process from /proc, sysfs, the environment
 * and system calls. Small helpers do the reading: read_file loads a pseudo-file whole, and its
 * callers cut numbers or names out of the text. Failure is reported as false, 0, an empty value or
 * a modest fallback, depending on the function. Nothing is cached, so a repeated call asks the
 * system again; the one state kept between calls is the atomic override that force_remote_session
 * sets and is_remote_session looks at first.
 */
#include "os/sysinfo.h"

#include <dirent.h>
#include <pthread.h>
#include <sched.h>
#include <sys/utsname.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <utility>

namespace os {

namespace {

// Reads in chunks until fread gives nothing, because files in /proc report a size of 0 and cannot
// be measured beforehand. A read error ends the loop the same way, so true means that the file
// opened, while the text may still be empty or short. When the file does not open, `text` keeps
// its old contents.
bool read_file(const char* path, std::string* text) {
    FILE* f = std::fopen(path, "re");
    if (!f) return false;
    char buffer[1024];
    size_t n;
    text->clear();
    while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0)
        text->append(buffer, n);
    std::fclose(f);
    return true;
}

// utime + stime of a /proc/.../stat line, in nanoseconds. The command name (field 2) may
// hold spaces and parentheses, so the fields are counted from its last ")".
bool stat_cpu_ns(const char* path, uint64_t* ns) {
    std::string text;
    if (!read_file(path, &text)) return false;
    const size_t close = text.rfind(')');
    if (close == std::string::npos) return false;
    // Fields skipped with %* do not count in sscanf's result, so 2 means that both times were
    // read.
    unsigned long long utime = 0, stime = 0;
    // After ")": state (3), then fields 4..13, utime (14), stime (15).
    if (std::sscanf(text.c_str() + close + 1, " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu",
                    &utime, &stime) != 2)
        return false;
    // At 100 ticks per second a tick is 10,000,000 ns, so utime 150 and stime 50 give
    // 2,000,000,000 ns. Refusing hz <= 0 also keeps the division below from dividing by zero.
    const long hz = sysconf(_SC_CLK_TCK);
    if (hz <= 0) return false;
    *ns = (utime + stime) * (1000000000ull / static_cast<unsigned long long>(hz));
    return true;
}

// The result points into the caller's text and must not outlive it. For " 1.2\n" the first kept
// index is 1 and the last is 3, which gives a length of 3 - 1 + 1 = 3.
std::string_view trim(std::string_view s) {
    const char* blanks = " \t\r\n\v\f";
    const size_t first = s.find_first_not_of(blanks);
    if (first == std::string_view::npos) return {};
    return s.substr(first, s.find_last_not_of(blanks) - first + 1);
}

// A sysfs attribute holding one hexadecimal number ("0x10de\n"); 0 when it is missing.
uint32_t read_hex(const std::string& path) {
    std::string text;
    if (!read_file(path.c_str(), &text)) return 0;
    // Base 16 lets strtoul accept the "0x" prefix; it stops at the newline by itself.
    return static_cast<uint32_t>(std::strtoul(text.c_str(), nullptr, 16));
}

// The card number of a DRM entry named "card<digits>", or -1 for any other entry (the
// connectors "card0-HDMI-A-1", the render nodes).
long card_number(const char* name) {
    if (std::strncmp(name, "card", 4) != 0 || name[4] == '\0') return -1;
    char* end = nullptr;
    const long n = std::strtol(name + 4, &end, 10);
    // strtol would also accept a sign or leading blanks, so the first character has to be a digit:
    // "card+1" fails on that, "card0-HDMI-A-1" on the text left after the 0.
    return *end == '\0' && name[4] >= '0' && name[4] <= '9' ? n : -1;
}

gpu_adapter read_adapter(const std::string& sysfs_root, const std::string& device) {
    gpu_adapter a;
    a.vendor_id = read_hex(device + "/vendor");
    a.device_id = read_hex(device + "/device");
    // The shift binds tighter than the |: device 0x0001 and vendor 0x1043 give 0x00011043.
    a.subsystem_id = read_hex(device + "/subsystem_device") << 16 | read_hex(device + "/subsystem_vendor");
    a.revision_id = read_hex(device + "/revision");
    char target[4096];
    const ssize_t n = readlink((device + "/driver").c_str(), target, sizeof target - 1);
    if (n > 0) {
        // readlink writes no terminating zero, so the view takes its length from the returned
        // count.
        const std::string_view link(target, static_cast<size_t>(n));
        // A target such as "../../bus/pci/drivers/i915" gives "i915". Without a slash rfind
        // returns npos, and npos + 1 wraps to 0, which keeps the whole text.
        a.description = std::string(link.substr(link.rfind('/') + 1));
    }
    std::string version;
    if (!a.description.empty() &&
        read_file((sysfs_root + "/module/" + a.description + "/version").c_str(), &version))
        a.driver_version = std::string(trim(version));
    // Reached without a version when no driver is bound, when its module has no version file, or
    // when that file holds just blanks.
    if (a.driver_version.empty()) a.driver_version = kernel_release();
    return a;
}

uint64_t clock_ns(clockid_t id, bool* ok) {
    timespec ts;
    *ok = clock_gettime(id, &ts) == 0;
    return *ok ? uint64_t(ts.tv_sec) * 1000000000ull + uint64_t(ts.tv_nsec) : 0;
}

}  // namespace

int version_code() {
    return 100;
}

std::string kernel_release() {
    utsname u;
    return uname(&u) == 0 ? u.release : "";
}

bool is_64bit_system() {
    utsname u;
    // uname names the kernel's architecture, so a 32-bit build on an x86_64 kernel still gets
    // true. The pointer size speaks for this build alone and serves when uname fails.
    if (uname(&u) != 0) return sizeof(void*) == 8;
    const std::string_view m = u.machine;
    return m == "x86_64" || m == "aarch64" || m == "ppc64le" || m == "ppc64" || m == "s390x" ||
           m == "riscv64" || m == "loongarch64" || m == "mips64" || m == "sparc64" || m == "ia64";
}

std::string executable_path() {
    std::string path(4096, '\0');
    const ssize_t n = readlink("/proc/self/exe", path.data(), path.size());
    // readlink cuts a long path without reporting an error, so a result that fills the whole
    // buffer is treated as truncated.
    if (n <= 0 || static_cast<size_t>(n) >= path.size()) return {};
    path.resize(static_cast<size_t>(n));
    return path;
}

uint32_t processor_count() {
    const long n = sysconf(_SC_NPROCESSORS_ONLN);
    return n > 0 ? static_cast<uint32_t>(n) : 1;
}

uint32_t usable_processor_count() {
    cpu_set_t set;
    CPU_ZERO(&set);
    // Pid 0 selects the calling thread's mask, so a thread bound by pin_calling_thread gets 1
    // here. The call fails when the kernel's mask is larger than cpu_set_t; the online count then
    // stands in.
    if (sched_getaffinity(0, sizeof set, &set) != 0) return processor_count();
    const int n = CPU_COUNT(&set);
    return n > 0 ? static_cast<uint32_t>(n) : 1;
}

uint32_t processor_core_count(const std::string& sysfs_root) {
    // Core ids repeat across packages, so a core is known by its pair. Offline processors
    // have no topology folder and are not counted.
    const std::string cpus = sysfs_root + "/devices/system/cpu";
    DIR* dir = opendir(cpus.c_str());
    if (dir == nullptr) return 0;
    std::vector<std::pair<long, long>> cores;
    while (const dirent* entry = readdir(dir)) {
        const char* name = entry->d_name;
        // The digit test keeps "cpu0" and drops neighbours such as "cpufreq" and "cpuidle".
        if (std::strncmp(name, "cpu", 3) != 0 || name[3] < '0' || name[3] > '9') continue;
        const std::string topology = cpus + "/" + name + "/topology/";
        std::string package, core;
        if (!read_file((topology + "physical_package_id").c_str(), &package) ||
            !read_file((topology + "core_id").c_str(), &core))
            continue;
        char* end_package = nullptr;
        char* end_core = nullptr;
        const long p = std::strtol(package.c_str(), &end_package, 10);
        const long c = std::strtol(core.c_str(), &end_core, 10);
        // strtol leaves the end pointer at the start when it finds no number; without this test
        // such a file would count as id 0.
        if (end_package == package.c_str() || end_core == core.c_str()) continue;
        cores.emplace_back(p, c);
    }
    closedir(dir);
    // unique drops adjacent duplicates only, so the pairs must be sorted first. Four processors
    // with (0,0), (0,1), (0,0), (0,1) give 2 cores.
    std::sort(cores.begin(), cores.end());
    return static_cast<uint32_t>(std::unique(cores.begin(), cores.end()) - cores.begin());
}

bool read_system_times(system_times* times, const std::string& proc_root) {
    std::string text;
    if (times == nullptr || !read_file((proc_root + "/stat").c_str(), &text)) return false;
    if (text.compare(0, 4, "cpu ") != 0) return false;
    // user nice system idle iowait irq softirq, in clock ticks; older kernels may stop early.
    uint64_t v[7] = {};
    const char* at = text.c_str() + 4;
    int read = 0;
    for (; read < 7; ++read) {
        char* end = nullptr;
        v[read] = std::strtoull(at, &end, 10);
        // No number was found, as when the next line's "cpu0" is reached; the remaining values
        // stay 0.
        if (end == at) break;
        at = end;
    }
    // Idle is the fourth value, so a line with fewer cannot be used.
    if (read < 4) return false;
    const long hz = sysconf(_SC_CLK_TCK);
    // At 100 ticks per second a tick is 100,000 units of 100 ns: 500 idle and 20 iowait ticks
    // become 52,000,000 units, or 5.2 seconds.
    const uint64_t unit = hz > 0 ? 10000000u / static_cast<uint64_t>(hz) : 100000u;
    const uint64_t idle = v[3] + v[4];
    times->idle = idle * unit;
    times->kernel = (v[2] + v[5] + v[6] + idle) * unit;
    times->user = (v[0] + v[1]) * unit;
    return true;
}

std::string cpu_brand_name() {
    std::string text;
    if (!read_file("/proc/cpuinfo", &text)) return {};
    constexpr std::string_view kKey = "model name";
    for (size_t at = 0; at < text.size();) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        const std::string_view line(text.data() + at, end - at);
        const size_t colon = line.find(':');
        // The key is padded with a tab before the colon, hence the trim. The first match is
        // returned, so the other processors' entries are not looked at.
        if (colon != std::string_view::npos && trim(line.substr(0, colon)) == kKey)
            return std::string(trim(line.substr(colon + 1)));
        at = end + 1;
    }
    return {};
}

std::vector<gpu_adapter> gpu_adapters(const std::string& sysfs_root) {
    std::vector<std::pair<long, gpu_adapter>> found;
    const std::string drm = sysfs_root + "/class/drm";
    DIR* dir = opendir(drm.c_str());
    if (dir == nullptr) return {};
    while (const dirent* entry = readdir(dir)) {
        const long n = card_number(entry->d_name);
        if (n >= 0) found.emplace_back(n, read_adapter(sysfs_root, drm + "/" + entry->d_name + "/device"));
    }
    closedir(dir);
    // readdir promises no order. Comparing the numbers puts card10 after card2, which comparing
    // names would not.
    std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<gpu_adapter> adapters;
    for (auto& f : found)
        adapters.push_back(std::move(f.second));
    return adapters;
}

bool process_cpu_time_ns(int pid, uint64_t* ns) {
    if (pid <= 0 || !ns) return false;
    // The process's own clock is finer than the clock ticks of /proc/<pid>/stat, which serve for
    // other processes.
    if (pid == getpid()) {
        bool ok;
        *ns = clock_ns(CLOCK_PROCESS_CPUTIME_ID, &ok);
        return ok;
    }
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/stat", pid);
    return stat_cpu_ns(path, ns);
}

bool thread_cpu_time_ns(uint32_t tid, uint64_t* ns) {
    if (tid == 0 || !ns) return false;
    if (tid == static_cast<uint32_t>(gettid())) {
        bool ok;
        *ns = clock_ns(CLOCK_THREAD_CPUTIME_ID, &ok);
        return ok;
    }
    // schedstat's first field is the time on a processor in nanoseconds; stat counts in
    // clock ticks and serves where schedstat is missing.
    char path[64];
    std::snprintf(path, sizeof path, "/proc/self/task/%u/schedstat", tid);
    std::string text;
    unsigned long long run = 0;
    // An unreadable or unparsable schedstat falls through to the tick count below.
    if (read_file(path, &text) && std::sscanf(text.c_str(), "%llu", &run) == 1) {
        *ns = run;
        return true;
    }
    std::snprintf(path, sizeof path, "/proc/self/task/%u/stat", tid);
    return stat_cpu_ns(path, ns);
}

bool pin_calling_thread(uint32_t cpu) {
    // cpu_set_t has no bit for a processor numbered CPU_SETSIZE or higher.
    if (cpu >= CPU_SETSIZE) return false;
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    return pthread_setaffinity_np(pthread_self(), sizeof set, &set) == 0;
}

bool is_remote_display(std::string_view display) {
    // "[host]:display[.screen]"; the host is everything before the last ':' (IPv6 hosts
    // carry colons of their own).
    const size_t colon = display.rfind(':');
    if (colon == std::string_view::npos) return false;
    const std::string_view host = display.substr(0, colon);
    // A host starting with '/' is a path to a local socket. ":0" has an empty host and "unix:0"
    // the local name, while "localhost:10.0" counts as remote.
    return !host.empty() && host != "unix" && host.front() != '/';
}

namespace {
// -1 the real answer, 0 or 1 forced.
std::atomic<int> g_remote_session_override{-1};
}  // namespace

bool is_remote_session() {
    // Relaxed order is enough because the flag stands alone and publishes no other data.
    const int forced = g_remote_session_override.load(std::memory_order_relaxed);
    if (forced >= 0) return forced != 0;
    const char* display = std::getenv("DISPLAY");
    return display != nullptr && is_remote_display(display);
}

void force_remote_session(bool remote) {
    g_remote_session_override.store(remote ? 1 : 0, std::memory_order_relaxed);
}

void clear_remote_session_override() {
    g_remote_session_override.store(-1, std::memory_order_relaxed);
}

}  // namespace os
