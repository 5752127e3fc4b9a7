#include "os/sysinfo.h"

#include <pthread.h>
#include <sched.h>
#include <sys/utsname.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string_view>

namespace os {

namespace {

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
    unsigned long long utime = 0, stime = 0;
    // After ")": state (3), then fields 4..13, utime (14), stime (15).
    if (std::sscanf(text.c_str() + close + 1, " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu",
                    &utime, &stime) != 2)
        return false;
    const long hz = sysconf(_SC_CLK_TCK);
    if (hz <= 0) return false;
    *ns = (utime + stime) * (1000000000ull / static_cast<unsigned long long>(hz));
    return true;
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
    if (uname(&u) != 0) return sizeof(void*) == 8;
    const std::string_view m = u.machine;
    return m == "x86_64" || m == "aarch64" || m == "ppc64le" || m == "ppc64" || m == "s390x" ||
           m == "riscv64" || m == "loongarch64" || m == "mips64" || m == "sparc64" || m == "ia64";
}

std::string executable_path() {
    std::string path(4096, '\0');
    const ssize_t n = readlink("/proc/self/exe", path.data(), path.size());
    if (n <= 0 || static_cast<size_t>(n) >= path.size()) return {};
    path.resize(static_cast<size_t>(n));
    return path;
}

uint32_t processor_count() {
    const long n = sysconf(_SC_NPROCESSORS_ONLN);
    return n > 0 ? static_cast<uint32_t>(n) : 1;
}

bool process_cpu_time_ns(int pid, uint64_t* ns) {
    if (pid <= 0 || !ns) return false;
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
    if (read_file(path, &text) && std::sscanf(text.c_str(), "%llu", &run) == 1) {
        *ns = run;
        return true;
    }
    std::snprintf(path, sizeof path, "/proc/self/task/%u/stat", tid);
    return stat_cpu_ns(path, ns);
}

bool pin_calling_thread(uint32_t cpu) {
    if (cpu >= CPU_SETSIZE) return false;
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    return pthread_setaffinity_np(pthread_self(), sizeof set, &set) == 0;
}

}  // namespace os
