// Stand-ins for the request handlers that are not built into this program yet. Each answers
// its kind of request as failed (10: nothing is sent), or as not answered (6) for a response
// on the reverse channel, and writes nothing.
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

// ---- HTTP playback, slideshow and reverse events

int32_t air_handle_reverse(air_exchange&) {
    return 10;
}
int32_t air_handle_play(air_exchange&) {
    return 10;
}
int32_t air_handle_rate(air_exchange&) {
    return 10;
}
int32_t air_handle_volume(air_exchange&) {
    return 10;
}
int32_t air_handle_stop(air_exchange&) {
    return 10;
}
int32_t air_handle_scrub(air_exchange&) {
    return 10;
}
int32_t air_handle_post(air_exchange&) {
    return 10;
}
int32_t air_reply_scrub(air_exchange&) {
    return 10;
}
int32_t air_reply_playback_info(air_exchange&) {
    return 10;
}
int32_t air_handle_photo(air_exchange&) {
    return 10;
}
int32_t air_handle_slideshow(air_exchange&) {
    return 10;
}
int32_t air_handle_put(air_exchange&) {
    return 10;
}
int32_t air_handle_reverse_response(air_exchange&) {
    return 6;
}

// ---- Session parameters

int32_t air_handle_get_parameter(air_exchange&) {
    return 10;
}
int32_t air_handle_set_parameter(air_exchange&) {
    return 10;
}
