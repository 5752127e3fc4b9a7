// The receiver as the process tests run it: the program's own start-up, lifetime and stop,
// with the fake application core (its log lines go to standard output), trusting the signing
// root that the test names instead of the build's:
//   MIRAVON_TEST_TRUST_ANCHORS    PEM file of the root certificate
//   MIRAVON_TEST_TRUST_PUBLISHER  the signer name of the publisher
//   MIRAVON_TEST_SILENT=1         hang without ever setting the start event
//   MIRAVON_TEST_NO_NAMES=1       drop -evtname and -exitevtname with their values, so that
//                                 only the inherited descriptors are left
//   MIRAVON_TEST_HANG_STOP=1      the core's stop never returns, once it printed its line
// It carries a version resource (1.2.3.4) so that a signed copy passes the launcher's check.
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/app_main.h"
#include "app/image_version.h"
#include "app/verify_signature_helper.h"
#include "fake_miravon_core.h"

MIRAVON_IMAGE_VERSION(1, 2, 3, 4, "Miravon Receiver Under Test");

int main(int argc, char** argv) {
    if (std::getenv("MIRAVON_TEST_SILENT") != nullptr) {
        for (;;)
            pause();
    }
    const char* anchors = std::getenv("MIRAVON_TEST_TRUST_ANCHORS");
    const char* publisher = std::getenv("MIRAVON_TEST_TRUST_PUBLISHER");
    if (anchors != nullptr && publisher != nullptr)
        verify_signature_helper::instance().set_settings({publisher, "", "0.0.0.0", {anchors}});
    std::vector<std::string> args(argv, argv + argc);
    if (std::getenv("MIRAVON_TEST_NO_NAMES") != nullptr) {
        for (size_t i = 1; i < args.size();) {
            if ((args[i] == "-evtname" || args[i] == "-exitevtname") && i + 1 < args.size()) {
                args.erase(args.begin() + static_cast<std::ptrdiff_t>(i),
                           args.begin() + static_cast<std::ptrdiff_t>(i) + 2);
            } else {
                ++i;
            }
        }
    }
    miravon::test::call_log log;
    const bool hang_stop = std::getenv("MIRAVON_TEST_HANG_STOP") != nullptr;
    log.echo = [hang_stop](const std::string& line) {
        std::printf("%s\n", line.c_str());
        std::fflush(stdout);
        if (hang_stop && line.ends_with(" stop")) {
            for (;;)
                pause();
        }
    };
    miravon::test::fake_core_factory cores(&log);
    return miravon_main(args, cores.as_hook());
}
