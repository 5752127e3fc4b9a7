// The stand-in meeting client (see meeting_client.h).
#include "app/image_version.h"
#include "tools/meeting-client/meeting_client.h"

MIRAVON_IMAGE_VERSION(MIRAVON_VERSION_MAJOR, MIRAVON_VERSION_MINOR, MIRAVON_VERSION_PATCH, 0,
                      "Miravon Meeting Client");

int main(int argc, char** argv) {
    // The exit status: 0 after help or a run, 1 when setup fails, 2 on bad arguments.
    return meeting_client_main(argc, argv);
}
