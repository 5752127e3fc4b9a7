#include "server/air_session.h"

#include <openssl/crypto.h>

#include <new>

#include "common/platform/util/check.h"
#include "liveplay/liveplay.h"

air_session* air_session_create() {
    auto* record = new (std::nothrow) air_session;  // the caller owns it, until air_session_destroy
    if (record && record->reset() != 0) {
        air_session_destroy(record);
        return nullptr;
    }
    return record;
}

air_session* air_session_create_with_txt(const mv_txt_map* txt, const uint8_t* airplay,
                                         uint32_t airplay_length, const uint8_t* raop, uint32_t raop_length) {
    air_session* record = air_session_create();
    if (record) record->set_txt_info(txt, airplay, airplay_length, raop, raop_length);
    return record;
}

void air_session_destroy(air_session* record) {
    delete record;
}

air_session::~air_session() {
    release_keys();
    OPENSSL_cleanse(mirror_key_material, sizeof mirror_key_material);
    OPENSSL_cleanse(audio_key_material, sizeof audio_key_material);
    OPENSSL_cleanse(verify_private_key, sizeof verify_private_key);
    OPENSSL_cleanse(verify_shared_secret, sizeof verify_shared_secret);
}

int32_t air_session::reset() {
    TVN_DCHECK(worker_thread_.on_owner_thread());
    legacy_sender = 0;
    session_key_ready = 0;
    derive_with_shared_secret = 0;
    plain_stream_keys = 0;
    audio.clock = audio_clock();
    if (mirror) mirror->stop();
    return 0;
}

void air_session::release_keys() {
    if (session_key) OPENSSL_cleanse(session_key.get(), kSessionKeyBytes);
    session_key.reset();
    OPENSSL_cleanse(audio_key, sizeof audio_key);
    if (mirror) mirror->stop();
    audio.release_key();
}

void air_session::set_txt_info(const mv_txt_map* txt, const uint8_t* airplay, uint32_t airplay_length,
                               const uint8_t* raop, uint32_t raop_length) {
    TVN_DCHECK(worker_thread_.on_owner_thread());
    if (txt) {
        txt_info = *txt;
    } else {
        txt_info.clear();
    }
    airplay_txt.assign(airplay, airplay ? airplay + airplay_length : airplay);
    raop_txt.assign(raop, raop ? raop + raop_length : raop);
}

bool air_session::open_mirror_stream() {
    TVN_DCHECK(worker_thread_.on_owner_thread());
    if (!mirror) mirror.reset(new (std::nothrow) mirror_stream);  // owned by `mirror`; null without memory
    return mirror != nullptr;
}

int32_t air_session::mirror_feed(const uint8_t* data, uint32_t length) {
    TVN_DCHECK(worker_thread_.on_owner_thread());
    return mirror ? mirror->mirror_feed(data, length, media_sink()) : 0;
}

int32_t air_session::feed_audio_rtp(const uint8_t* packet, uint32_t length) {
    TVN_DCHECK(worker_thread_.on_owner_thread());
    return audio.feed_audio_rtp(packet, length, audio_codec, media_sink());
}

int32_t air_session::push(const stream_item& item) {
    liveplay_item_info info;
    info.sequence = item.sequence;
    info.timestamp = item.timestamp;
    liveplay_item media;
    media.media_type = item.media_type;
    media.sample_bits = item.sample_bits;
    media.info = &info;
    media.data = item.data;
    media.length = static_cast<int32_t>(item.length);
    return sink->push(&media);
}
