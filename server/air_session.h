// The media-session record of one control connection: the stream keys, the audio stream
// with its packet clock, the mirroring stream, the playback and slideshow state, the pairing
// state and the announced TXT records the "/info" reply repeats. Its protocol object owns it;
// it lives on the application worker thread, where it is made, and takes no lock (debug builds
// check that its operations run there). It hands the frames and audio packets of its streams
// to the media session.
//
// The mirroring stream, with its 6 MiB of reassembly and frame buffers, is made when the
// connection sets up a mirroring stream, not with the record: every control connection has a
// record, and any host of the network can open one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/platform/util/ref_count.h"
#include "server/audio_stream.h"
#include "server/mirror_stream.h"
#include "server/srp.h"
#include "server/stream_item.h"

class liveplay_it;

using mv_txt_map = std::map<std::string, std::string>;

class air_session final : private stream_item_sink {
public:
    static constexpr uint8_t kNoAudioCodec = audio_stream::kNoCodec;
    static constexpr size_t kSessionKeyBytes = 16;

    air_session() = default;
    ~air_session();
    air_session(const air_session&) = delete;
    air_session& operator=(const air_session&) = delete;

    // Clears the key mode flags and the legacy mark, starts the audio clock from zero and
    // unkeys the mirroring stream: 0.
    int32_t reset();
    // Releases the session key (its bytes wiped) and the keys of both streams.
    void release_keys();
    // Copies the TXT map and the two raw TXT records.
    void set_txt_info(const mv_txt_map* txt, const uint8_t* airplay, uint32_t airplay_length,
                      const uint8_t* raop, uint32_t raop_length);

    // Makes the mirroring stream on first use, for the mirroring set-up to key: false when
    // memory is short.
    bool open_mirror_stream();

    // Received mirroring stream bytes: dropped (0) until a mirroring stream was set up and
    // keyed, otherwise the stream's result; frames go to `sink`.
    int32_t mirror_feed(const uint8_t* data, uint32_t length);
    // One RTP datagram of the audio stream: the stream's result; items go to `sink`.
    int32_t feed_audio_rtp(const uint8_t* packet, uint32_t length);

    // Device information. The "/info" dictionary as a binary property list in a new buffer
    // that the caller releases with free: 0, or -1 (nothing handed out) when it cannot be
    // built. It reports display_sizes[0..1] to a phone or tablet sender (by sender_model),
    // display_sizes[2..3] to any other.
    int32_t build_info_reply(uint8_t** out, uint32_t* length);

    // Stream keys, once the stream set-up stored the session key. Both apply the sender's
    // key mode first: senders of a recent system mix the pair-verify shared secret into the
    // session key (derive_with_shared_secret), older ones and the legacy request forms use
    // the session key as it stands (plain_stream_keys).
    // derive_audio_key keys the audio stream with that key, kept in audio_key: 0, or 10 when
    // there is no session key or the key schedule cannot be built.
    int32_t derive_audio_key();
    // derive_mirror_key keys the mirroring stream (made on first use) and empties its
    // reassembly. With a stream connection id, and not in plain mode, key and IV are the
    // first 16 bytes of SHA-512("AirPlayStreamKey" or "AirPlayStreamIV", the id in decimal,
    // the key), the IV replacing mirror_iv and mirror_iv_initial; otherwise the session key
    // and mirror_iv as set up. 0, or -1 (no session key, no memory, key refused).
    int32_t derive_mirror_key();
    // The key-mode rule by legacy_sender, sender_model and sender_build; it sets flags and
    // never clears plain_stream_keys.
    void apply_key_mode();

    // The bodies of the HTTP playback requests. parse_play: a binary property list (any body
    // containing "bplist"; 0 even when it cannot be read) or "Content-Location:" text with a
    // "Start-Position:" or "Start-Estimated-Date:" → 0, or -1 without them; the play fields are
    // set. parse_slideshow_settings: the XML settings of "/slideshows/1" → 0. store_slideshow_asset:
    // the "data" and "info"/"id" of a binary property list → 0, or -1 when there is none.
    int32_t parse_play(const uint8_t* body, uint32_t length);
    int32_t parse_slideshow_settings(const uint8_t* body, uint32_t length);
    int32_t store_slideshow_asset(const uint8_t* body, uint32_t length);

    // Fields, in the record's order; the protocol parts share them.
    uint8_t mirror_key_material[72] = {};
    uint8_t mirror_iv[16] = {};
    uint8_t mirror_iv_initial[16] = {};
    std::unique_ptr<uint8_t[]> session_key;  // kSessionKeyBytes once the stream set-up was handled
    uint8_t audio_codec = kNoAudioCodec;     // 0 PCM, 1 ALAC, 3 AAC, or from SETUP "ct"
    uint8_t audio_key_material[72] = {};
    uint8_t audio_key[kSessionKeyBytes] = {};  // the audio stream's key, once derived
    audio_stream audio;                     // its key, IV, clock and buffer
    std::unique_ptr<mirror_stream> mirror;  // its key stream and buffers; null until set up
    liveplay_it* sink = nullptr;            // borrowed
    double playback_rate = 0;
    std::string play_location;
    double play_start_position = 0;
    uint32_t play_start_date = 0;  // seconds since 2001-01-01
    uint32_t play_start_date_high = 0;
    uint8_t play_start_is_date = 0;
    int32_t slide_duration = 0;
    std::string slide_theme;
    int32_t slideshow_playing = 0;
    std::vector<uint8_t> slideshow_asset;
    int32_t slideshow_asset_id = 0;
    uint64_t stream_connection_id = 0;
    std::string sender_model;
    std::string sender_build;
    uint8_t legacy_sender = 0;
    uint8_t session_key_ready = 0;
    uint8_t derive_with_shared_secret = 0;
    uint8_t plain_stream_keys = 0;
    mv_txt_map txt_info;
    // Copies of the announcement's TXT bytes: a new registration rewrites the announcer's
    // own while the session answers "/info" on another thread.
    std::vector<uint8_t> airplay_txt;
    std::vector<uint8_t> raop_txt;
    uint8_t teardown_stream_type = 0;  // 96, 110 or 0
    srp_server srp;
    uint8_t verify_private_key[32] = {};
    uint8_t verify_public_key[32] = {};
    uint8_t peer_verify_public_key[32] = {};
    uint8_t peer_identity_key[32] = {};
    uint8_t verify_shared_secret[32] = {};
    // The sender's Ed25519 public key as it handed it over, sealed under the SRP session key,
    // in the last pair-setup step: the identity that proved the code on this connection.
    uint8_t paired_identity_key[32] = {};
    uint8_t identity_paired = 0;
    int32_t display_sizes[4] = {};

private:
    // The session key, mixed with the shared secret when derive_with_shared_secret is set:
    // false without a session key.
    bool mixed_key(uint8_t out[16]) const;
    // A stream's item into the media session.
    int32_t push(const stream_item& item) override;
    stream_item_sink* media_sink() { return sink ? this : nullptr; }

    tvn::thread_checker worker_thread_;  // the thread that made the record
};

// A new record, reset; null when memory is short.
air_session* air_session_create();
// The same with its TXT information set.
air_session* air_session_create_with_txt(const mv_txt_map* txt, const uint8_t* airplay,
                                         uint32_t airplay_length, const uint8_t* raop, uint32_t raop_length);
// Nothing for null.
void air_session_destroy(air_session* record);
