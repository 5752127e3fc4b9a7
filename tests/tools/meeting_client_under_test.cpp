// The stand-in meeting client as the process tests run it: the program itself, trusting the
// signing root that the test names (MIRAVON_TEST_TRUST_ANCHORS, MIRAVON_TEST_TRUST_PUBLISHER)
// instead of the build's. It carries a version resource (1.2.3.4), so that a signed copy is
// let in by the receiver.
#include <cstdlib>

#include "app/image_version.h"
#include "app/verify_signature_helper.h"
#include "tools/meeting-client/meeting_client.h"

MIRAVON_IMAGE_VERSION(1, 2, 3, 4, "Miravon Meeting Client Under Test");

int main(int argc, char** argv) {
    const char* anchors = std::getenv("MIRAVON_TEST_TRUST_ANCHORS");
    const char* publisher = std::getenv("MIRAVON_TEST_TRUST_PUBLISHER");
    if (anchors != nullptr && publisher != nullptr)
        verify_signature_helper::instance().set_settings({publisher, "", "0.0.0.0", {anchors}});
    return meeting_client_main(argc, argv);
}
