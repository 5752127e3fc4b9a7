// The receiver as the process tests run it: the program's own start-up, lifetime and stop,
// with the fake application core (its log lines go to standard output), trusting the signing
// root that the test names instead of the build's:
//   MIRAVON_TEST_TRUST_ANCHORS    PEM file of the root certificate
//   MIRAVON_TEST_TRUST_PUBLISHER  the signer name of the publisher
//   MIRAVON_TEST_SILENT=1         hang without ever setting the start event
// It carries a version resource (1.2.3.4) so that a signed copy passes the launcher's check.
#include <unistd.h>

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
    miravon::test::call_log log;
    log.echo = [](const std::string& line) {
        std::printf("%s\n", line.c_str());
        std::fflush(stdout);
    };
    miravon::test::fake_core_factory cores(&log);
    return miravon_main(std::vector<std::string>(argv, argv + argc), cores.as_hook());
}
