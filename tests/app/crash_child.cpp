// A process that installs the crash reporter and, as the program does, takes the stop signals,
// registers the file named on its command line and then fails as asked: "segv" writes to a page it may not
// touch, "bus" reads past the end of a mapped empty file, "abort" aborts, "fpe" raises SIGFPE. It prints the
// address it is about to touch (0 for the others) before failing; exit 3 when the reporter is off.
#include "app/crash_report.h"
#include "os/stop_signals.h"

#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// Exported so that the report's backtrace can name it.
extern "C" __attribute__((noinline, visibility("default"))) void miravon_crash_child_fault(const char* how) {
    const long page = sysconf(_SC_PAGESIZE);
    if (std::strcmp(how, "segv") == 0 || std::strcmp(how, "bus") == 0) {
        void* p = MAP_FAILED;
        if (how[0] == 's') {
            p = mmap(nullptr, page, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        } else {
            FILE* empty = std::tmpfile();
            if (empty != nullptr) p = mmap(nullptr, page, PROT_READ, MAP_SHARED, fileno(empty), 0);
        }
        if (p == MAP_FAILED) std::exit(4);
        std::printf("%p\n", p);
        std::fflush(stdout);
        volatile char* at = static_cast<volatile char*>(p);
        if (how[0] == 's') {
            *at = 1;
        } else {
            std::printf("%d\n", *at);
        }
    } else {
        std::printf("0\n");
        std::fflush(stdout);
        // Called through a pointer, so that the compiler keeps the call in this function
        // instead of moving a path that never returns into a part of its own.
        void (*volatile end)() = std::abort;
        if (std::strcmp(how, "abort") != 0) end = [] { raise(SIGFPE); };
        end();
    }
    std::exit(5);  // not reached
}

int main(int argc, char** argv) {
    if (argc < 3) return 2;
    const rlimit no_core{0, 0};
    setrlimit(RLIMIT_CORE, &no_core);
    if (!crash_report_install()) return 3;
    const os::stop_signals stops;
    if (!stops.valid()) return 7;
    if (add_log_to_crash_report(argv[2], "attached.log") != 0) return 6;
    miravon_crash_child_fault(argv[1]);
    return 0;
}
