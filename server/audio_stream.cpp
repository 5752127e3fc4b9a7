/*
 * Turns media datagrams into timed, decrypted audio items. feed_audio_rtp passes each datagram to
 * the clock first; sync packets stop there, while an audio packet takes its sequence number and
 * time from the clock's cur_ fields and goes on to decrypt_and_push. The clock prefers its sync
 * points and falls back on the previous packet's time. The cipher context holds the key from
 * set_key until release_key, and audio_key_ready_ decides whether payloads are deciphered or
 * dropped.
 */
#include "server/audio_stream.h"

#include <climits>
#include <cstring>
#include <memory>

#include "asproxy/common/rtp_helpers.h"
#include "common/platform/util/byte_order.h"

namespace {

// The last field add_sync_point reads is the four-byte word at offset 16, hence 16 + 4.
constexpr size_t kSyncBytes = 20;
// Sync bytes 8-15: the sender's NTP time of the sync point.
uint32_t sync_time(const uint8_t* packet) {
    return sender_time_ms(tvn::load_be32(packet + 12), tvn::load_be32(packet + 8));
}

// The media type of the items of an audio codec, 0 for a codec that makes none.
int32_t media_type_of(uint8_t codec) {
    switch (codec) {
        case 0:
            return kMediaPcm;
        case 1:
            return kMediaAlac;
        case 3:
            return kMediaAacEld;
        default:
            return 0;
    }
}

}  // namespace

int audio_clock::update(const uint8_t* packet, size_t length) {
    if (!packet || length < audio_stream::kRtpHeaderBytes) return 0;
    const uint8_t type = rtp_get_payload_type(packet);
    if (type == kPayloadSync) {
        if (length >= kSyncBytes) add_sync_point(packet);
        return type;
    }
    if (type != kPayloadAudio) return type;
    cur_seq = rtp_get_sequence(packet);
    cur_rtp = rtp_get_timestamp(packet);
    // Must come before presentation_time, which divides by the rate. The sequence number and RTP
    // timestamp are already stored by then, but the previous-packet state stays as it was.
    if (rate == 0) return 0;
    cur_pts = presentation_time(cur_rtp);
    last_rtp = cur_rtp;
    last_pts = cur_pts;
    return type;
}

void audio_clock::clear() {
    sync_count = 0;
    last_pts = 0;
    last_rtp = 0;
}

// The newest two sync points are kept: a third pushes out the oldest.
void audio_clock::add_sync_point(const uint8_t* packet) {
    if (sync_count == 2) {
        sync_ms[0] = sync_ms[1];
        sync_rtp[0] = sync_rtp[1];
        sync_next_rtp[0] = sync_next_rtp[1];
    }
    // Slots fill as 0, then 1; after that the index stays at 1, which the shift above has just
    // freed.
    const int at = sync_count < 2 ? sync_count++ : 1;
    sync_rtp[at] = rtp_get_timestamp(packet);
    sync_ms[at] = sync_time(packet);
    sync_next_rtp[at] = tvn::load_be32(packet + 16);
}

// The newer point counts only from its own start timestamp, so packets still ahead of it use the
// older one. A result of 0 means the time is unknown, and the fallback therefore refuses a
// last_pts of 0 as its base.
uint32_t audio_clock::presentation_time(uint32_t t) const {
    if (sync_count == 2 && t >= sync_next_rtp[1]) return sync_ms[1] + elapsed_ms(t, sync_rtp[1]);
    if (sync_count == 0) return 0;
    if (t >= sync_next_rtp[0]) return sync_ms[0] + elapsed_ms(t, sync_rtp[0]);
    // Before the sync point applies: the time since the previous packet, which may be negative.
    if (last_rtp == 0 || last_pts == 0) return 0;
    const int32_t d = static_cast<int32_t>((t - last_rtp) * 1000u);
    const int64_t v = static_cast<int64_t>(static_cast<double>(d) / rate + 0.5) + last_pts;
    return v > 0 ? static_cast<uint32_t>(v) : 0;
}

// ⌊d / rate + 0.5⌋ for d = (t - from) * 1000 taken modulo 2^32 as an unsigned value.
uint32_t audio_clock::elapsed_ms(uint32_t t, uint32_t from) const {
    // Doubling both sides adds the half without floating point: 352 samples at 44100 Hz give
    // (704000 + 44100) / 88200 = 8 ms.
    const uint64_t d = static_cast<uint32_t>((t - from) * 1000u);
    return static_cast<uint32_t>((2 * d + rate) / (2 * static_cast<uint64_t>(rate)));
}

int audio_stream::set_key(const uint8_t* key, size_t key_length) {
    // Dropping the old key before any check ensures that a refused key leaves the stream unkeyed
    // rather than on its former key.
    release_key();
    const EVP_CIPHER* cbc = aes_for_key_size(kAesCbc, key_length);
    if (!key || !cbc) return -1;
    if (!audio_cipher_) audio_cipher_.reset(EVP_CIPHER_CTX_new());
    // With padding on, EVP_DecryptUpdate would hold back the last block, and the length check in
    // decrypt_and_push would fail.
    if (!audio_cipher_ || EVP_DecryptInit_ex(audio_cipher_.get(), cbc, nullptr, key, audio_iv_) != 1 ||
        EVP_CIPHER_CTX_set_padding(audio_cipher_.get(), 0) != 1) {
        return -1;
    }
    audio_key_ready_ = true;
    return 0;
}

void audio_stream::set_iv(const uint8_t iv[16]) {
    // Takes effect with the next packet, since decrypt_and_push loads this IV each time; no new
    // set_key is needed.
    std::memcpy(audio_iv_, iv, sizeof audio_iv_);
}

void audio_stream::release_key() {
    audio_key_ready_ = false;
    if (audio_cipher_) EVP_CIPHER_CTX_reset(audio_cipher_.get());
}

int audio_stream::feed_audio_rtp(const uint8_t* packet, size_t length, uint8_t audio_codec,
                                 stream_item_sink* sink) {
    // Runs before the codec check so that sync points are collected even while no audio stream is
    // set up.
    const int type = clock.update(packet, length);
    if (audio_codec == kNoCodec) return -1;
    if (type != audio_clock::kPayloadAudio) return 0;
    audio_packet p;
    p.codec = audio_codec;
    p.sequence = clock.cur_seq;
    p.rtp_timestamp = clock.cur_rtp;
    p.pts = clock.cur_pts;
    p.payload = packet + kRtpHeaderBytes;
    // Cannot wrap: update reports an audio packet only when the length covers the header.
    p.length = length - kRtpHeaderBytes;
    return decrypt_and_push(p, sink);
}

int audio_stream::decrypt_and_push(const audio_packet& packet, stream_item_sink* sink) {
    if (!audio_key_ready_) return 0;
    if (!packet.payload || !sink) return -1;
    const int32_t media_type = media_type_of(packet.codec);
    // OpenSSL takes the length as an int, so anything larger is refused before the cast below.
    if (media_type == 0 || packet.length > INT_MAX) return -1;

    std::unique_ptr<uint8_t[]> large;
    uint8_t* out = audio_buffer_;
    if (packet.length > kBufferBytes) {
        large = std::make_unique_for_overwrite<uint8_t[]>(packet.length);
        out = large.get();
    }
    // Packets are not chained: every one starts from the stream's IV. Whole blocks are
    // deciphered, the tail shorter than a block is passed on as it came.
    const size_t blocks = packet.length & ~size_t{15};
    // A 100-byte payload has 96 bytes deciphered and 4 copied. The null cipher and key arguments
    // keep the key schedule and reload just the IV.
    int n = 0;
    if (blocks > 0 &&
        (EVP_DecryptInit_ex(audio_cipher_.get(), nullptr, nullptr, nullptr, audio_iv_) != 1 ||
         EVP_DecryptUpdate(audio_cipher_.get(), out, &n, packet.payload, static_cast<int>(blocks)) != 1 ||
         static_cast<size_t>(n) != blocks)) {
        return -1;
    }
    std::memcpy(out + blocks, packet.payload + blocks, packet.length - blocks);

    stream_item item;
    item.media_type = media_type;
    item.sample_bits = media_type == kMediaPcm ? 16 : 8;
    item.sequence = packet.sequence;
    item.timestamp = packet.pts;
    // Points into the member buffer, which the next packet overwrites, or into `large`, which is
    // freed on return, so the data is valid only during the push.
    item.data = out;
    item.length = static_cast<uint32_t>(packet.length);
    return sink->push(item);
}
