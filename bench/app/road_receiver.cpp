// The receiver as the road benchmark runs it: the program's own start-up and application core,
// trusting the signing root that the benchmark makes (MIRAVON_TEST_TRUST_ANCHORS,
// MIRAVON_TEST_TRUST_PUBLISHER) instead of the build's. A benchmark tool, never installed.
// It carries a version resource so that a signed copy passes the launcher's check.
#include <cstdlib>
#include <string>
#include <vector>

#include "app/app_main.h"
#include "app/if_miravon_impl.h"
#include "app/image_version.h"
#include "app/verify_signature_helper.h"

MIRAVON_IMAGE_VERSION(1, 2, 3, 4, "Miravon Receiver Under Benchmark");

int main(int argc, char** argv) {
    const char* anchors = std::getenv("MIRAVON_TEST_TRUST_ANCHORS");
    const char* publisher = std::getenv("MIRAVON_TEST_TRUST_PUBLISHER");
    if (anchors != nullptr && publisher != nullptr)
        verify_signature_helper::instance().set_settings({publisher, "", "0.0.0.0", {anchors}});
    return miravon_main(std::vector<std::string>(argv, argv + argc), [] { return create_miravon_object(); });
}
