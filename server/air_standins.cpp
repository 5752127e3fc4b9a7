// Stand-in for the request vocabulary, which is not built into this program yet: the
// protocol object answers no request, which its servers take as nothing to send.
#include "server/air_negotiation.h"

int32_t air_negotiation::handle_request(tvn::async_socket_it* request, const uint8_t* body,
                                        uint32_t body_length, uint8_t* reply, uint32_t* reply_length) {
    if (reply_length) *reply_length = 0;
    return -1;
}
