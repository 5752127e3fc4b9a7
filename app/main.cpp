// The receiver process. Until the application shell is in place it only tells what it is,
// with the crash reporter and the process logs set up around the run as start-up does.
#include "app/crash_report.h"
#include "app/process_log.h"

#include <cstdio>
#include <cstring>

namespace {

constexpr const char* kHelp =
    "Usage: miravon [options]\n"
    "\n"
    "Miravon receives screens and sound from other devices and hands them to a\n"
    "video-meeting client:\n"
    "  - AirPlay mirroring and audio from iPhone, iPad and Mac (announced on the\n"
    "    local network, control on TCP 7000, mirroring on TCP 7100), paired with a\n"
    "    four-digit code shown on screen;\n"
    "  - the native screen-share protocol (commands on TCP 8888, media on UDP 8889).\n"
    "Pictures are shown in the receiver's window and written, with the audio, into\n"
    "shared memory for the meeting client.\n"
    "\n"
    "Options:\n"
    "  --help       show this text\n"
    "  --version    show the version\n";

}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            std::fputs(kHelp, stdout);
            return 0;
        }
        if (std::strcmp(argv[i], "--version") == 0) {
            std::printf("miravon %s\n", MIRAVON_VERSION);
            return 0;
        }
        std::fprintf(stderr, "miravon: unknown option '%s' (see miravon --help)\n", argv[i]);
        return 2;
    }
    crash_report_install();
    process_log_start();
    std::printf("miravon %s: the receiver servers are not built yet; see miravon --help\n", MIRAVON_VERSION);
    process_log_stop();
    crash_report_uninstall();
    return 0;
}
