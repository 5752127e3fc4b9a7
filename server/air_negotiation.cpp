/*
 * Creates and destroys a connection's protocol object and manages the media-session record it
 * owns. open_media_session installs the record, the feed, reset and flag methods work on it, and
 * close_media_session or the destructor releases it. While no record is installed, those methods
 * answer -1.
 */
#include "server/air_negotiation.h"

#include <openssl/crypto.h>

#include <new>

#include "common/platform/net/transport.h"

tvn::header_store_t* air_request_headers(tvn::async_socket_it* transport) {
    tvn::header_store_t* store = nullptr;
    // A non-zero result counts as no map, whatever the call left in store.
    if (!transport || transport->get_opt(0, &store) != 0) return nullptr;
    return store;
}

air_negotiation* air_negotiation_create() {
    return new (std::nothrow) air_negotiation;  // the caller owns it, until air_negotiation_destroy
}

void air_negotiation_destroy(air_negotiation* object) {
    delete object;
}

air_negotiation::~air_negotiation() {
    close_media_session();
    // Wipes the code before the string releases its memory; a plain memset on a dying buffer may
    // be optimised away.
    OPENSSL_cleanse(pairing_code_.data(), pairing_code_.size());
}

int32_t air_negotiation::open_media_session(const mv_txt_map* txt, const uint8_t* airplay_txt,
                                            uint32_t airplay_length, const uint8_t* raop_txt,
                                            uint32_t raop_length, liveplay_it* session,
                                            liveplay_data_it* pcm_receiver) {
    air_session* record =
        txt ? air_session_create_with_txt(txt, airplay_txt, airplay_length, raop_txt, raop_length)
            : air_session_create();
    if (record) {
        // The old record goes only once its replacement exists, so a failed creation leaves the
        // previous record and receiver in place.
        air_session_destroy(session_);
        record->sink = session;
        pcm_receiver_ = pcm_receiver;
        session_ = record;
    }
    return 0;
}

int32_t air_negotiation::close_media_session() {
    air_session_destroy(session_);
    // Without this, a second close, or the destructor after a close, would destroy the same record
    // twice.
    session_ = nullptr;
    return 0;
}

// Hands out the object's own buffer, not a copy: use it before the next build overwrites it or the
// object is destroyed.
void air_negotiation::get_reply(const uint8_t** data, uint32_t* length) {
    *data = reverse_request_;
    *length = reverse_request_length_;
}

void air_negotiation::read_authorization(tvn::async_socket_it* request) {
    // The digest check reads the header itself; looking it up leaves an empty one behind.
    if (tvn::header_store_t* store = air_request_headers(request)) (void)store->headers["Authorization"];
}

// Unkeying the mirroring stream also empties its reassembly and pending frame.
int32_t air_negotiation::reset_mirror() {
    if (!session_) return -1;
    // The record itself stays installed, so later feeds still reach it.
    session_->release_keys();
    return 0;
}

int32_t air_negotiation::feed_mirror_data(const uint8_t* data, uint32_t length) {
    return session_ ? session_->mirror_feed(data, length) : -1;
}

int32_t air_negotiation::feed_audio_rtp(const uint8_t* packet, uint32_t length) {
    return session_ ? session_->feed_audio_rtp(packet, length) : -1;
}

int32_t air_negotiation::get_session_flag() {
    return session_ ? static_cast<int32_t>(session_->teardown_stream_type) : -1;
}
