// Stand-ins for the request handlers that are not built into this program yet. Each answers
// its kind of request as failed (10: nothing is sent) and writes nothing.
#include "server/air_handlers.h"

// ---- Stream set-up

int32_t air_handle_setup(air_exchange&) {
    return 10;
}
int32_t air_handle_stream(air_exchange&) {
    return 10;
}
int32_t air_handle_announce(air_exchange&) {
    return 10;
}
int32_t air_handle_flush(air_exchange&) {
    return 10;
}
int32_t air_handle_teardown(air_exchange&) {
    return 10;
}
