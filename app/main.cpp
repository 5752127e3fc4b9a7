// The receiver process.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "app/app_main.h"
#include "app/if_miravon_impl.h"
#include "app/image_version.h"

// Turns the command line into either a short answer or a running receiver. Help, version and
// unknown double-dash options are dealt with here and end the process at once. Any other arguments
// go unchanged to miravon_main, along with a factory for the application core, and its result
// becomes the exit status.
MIRAVON_IMAGE_VERSION(MIRAVON_VERSION_MAJOR, MIRAVON_VERSION_MINOR, MIRAVON_VERSION_PATCH, 0,
                      "Miravon Receiver");

namespace {

// Adjacent literals are joined into one string at compile time, so each line has to carry its own
// \n. The text goes out through fputs rather than printf, so a percent sign in it needs no
// doubling.
constexpr const char* kHelp =
    "Usage: miravon                 standalone: the receiver with its own window\n"
    "       miravon -evtname START -exitevtname EXIT -pid PID [-event FD] [-exitevent FD]\n"
    "                               client mode: started and driven by a meeting client\n"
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
    "Standalone, it runs until its window is closed.\n"
    "\n"
    "In either mode SIGTERM (kill, systemctl stop), SIGINT (Ctrl-C) and SIGHUP stop it\n"
    "in order, as closing its window or the EXIT event does: sessions are ended, the\n"
    "meeting client's mappings and events removed, and it exits with 0. A second such\n"
    "signal while it stops ends it at once.\n"
    "\n"
    "Its log lines stay in memory: `miravon-log` (beside it in build/bin) prints them\n"
    "while it runs; see `miravon-log --help`.\n"
    "\n"
    "In client mode the meeting client creates two events and names them: miravon\n"
    "serves the meeting client's link on the endpoint \"miravon<session><pid>\" (in\n"
    "$XDG_RUNTIME_DIR/miravon), sets the START event once it is ready, and ends when\n"
    "the EXIT event is set or process PID ends. Only process PID may use the link, and\n"
    "only while its program carries a valid signature of the build's publisher.\n"
    "-event and -exitevent give the events as inherited descriptor numbers (decimal),\n"
    "used when a name cannot be opened. The stand-in meeting client in build/bin does\n"
    "all this: run `meeting-client --help`.\n"
    "\n"
    "Options:\n"
    "  --help       show this text\n"
    "  --version    show the version\n"
    "\n"
    "Environment:\n"
    "  MIRAVON_MDNS_INTERFACES  interfaces the built-in mDNS responder may use (comma-\n"
    "                           separated), when no avahi-daemon runs; default: all\n"
    "  MIRAVON_SOFTWARE_GPU=1   draw through Direct3D even when the only OpenGL renderer\n"
    "                           is a software rasteriser (llvmpipe, softpipe, lavapipe);\n"
    "                           by default such a machine draws through GDI, which costs\n"
    "                           the processor less\n";

// The application core: one per meeting-client connection, or the main window's own when
// standalone.
if_miravon* make_core() {
    // Passed on as a function and not as an object, so no core exists until a caller asks for one.
    // A caller that gets a core owns a reference and has to release() it, as CMainDlg does when
    // its window is destroyed.
    return create_miravon_object();
}

}  // namespace

int main(int argc, char** argv) {
    // The first argument that matches decides: "--version --help" prints the version, and an
    // unknown double-dash option ahead of --help ends with status 2.
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            std::fputs(kHelp, stdout);
            return 0;
        }
        if (std::strcmp(argv[i], "--version") == 0) {
            std::printf("miravon %s\n", MIRAVON_VERSION);
            return 0;
        }
        // The meeting client's switches have one dash; a mistyped option must not leave a
        // receiver waiting for a meeting client that never comes.
        if (std::strncmp(argv[i], "--", 2) == 0) {
            std::fprintf(stderr, "miravon: unknown option '%s' (see miravon --help)\n", argv[i]);
            return 2;
        }
    }
    // With any argument present this notice is skipped, so a meeting client that starts the
    // receiver finds no such line on its output.
    if (argc == 1) {
        std::printf("miravon %s: running standalone; close its window or press Ctrl-C to stop it\n",
                    MIRAVON_VERSION);
        // When stdout is a pipe or a file it is fully buffered, and without the flush the notice
        // could stay unseen for as long as the receiver runs.
        std::fflush(stdout);
    }
    // The program name stays at index 0 of the vector, so the switches start at index 1.
    return miravon_main(std::vector<std::string>(argv, argv + argc), make_core);
}
