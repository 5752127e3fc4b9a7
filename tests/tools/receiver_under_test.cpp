// The whole receiver (the program's start-up with its real application core) as the end-to-end
// tests and the road benchmark run it from the stand-in meeting client: it trusts the signing
// root that the caller names (MIRAVON_TEST_TRUST_ANCHORS, MIRAVON_TEST_TRUST_PUBLISHER)
// instead of the build's, and carries a version resource (1.2.3.4) so that a signed copy
// passes the launcher's check.
#include <cstdlib>
#include <string>
#include <vector>

#include "app/app_main.h"
#include "app/if_miravon_impl.h"
#include "app/image_version.h"
#include "app/verify_signature_helper.h"

MIRAVON_IMAGE_VERSION(1, 2, 3, 4, "Miravon Receiver Under Test");

int main(int argc, char** argv) {
    const char* anchors = std::getenv("MIRAVON_TEST_TRUST_ANCHORS");
    const char* publisher = std::getenv("MIRAVON_TEST_TRUST_PUBLISHER");
    if (anchors != nullptr && publisher != nullptr)
        verify_signature_helper::instance().set_settings({publisher, "", "0.0.0.0", {anchors}});
    return miravon_main(std::vector<std::string>(argv, argv + argc), [] { return create_miravon_object(); });
}
