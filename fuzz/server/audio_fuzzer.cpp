// The audio datagrams of a session's media ports into the protocol object of a keyed session,
// as the media server hands them on: sync packets set the clock, audio packets are timed,
// decrypted and pushed to the media session.
//
// The first 65 bytes set the session up: a mode byte (bits 0-1 the codec: 0 PCM, 1 ALAC, 2 one
// that makes no items, 3 AAC-ELD; bit 2 the sender's model and build mix the pair-verify secret
// into the key, bit 3 a legacy sender, whose session key keys the stream as it stands; bit 4
// the rate stays unknown; bit 5 no audio stream was set up; bit 6 no session key), then 16
// bytes of session key, 16 of IV and 32 of pair-verify shared secret. Then each step of the script (an
// operation byte, a 16-bit length, a datagram) is fed; operation bit 0 first forgets the clock,
// bit 1 first keys the stream again, bit 2 drops the key.
//
// Every item pushed must be the datagram's payload with its whole 16-byte blocks deciphered by
// AES-128-CBC under the stream's key from the IV (each packet on its own) and its tail as it
// came, carrying the datagram's RTP sequence number and the codec's media type; OpenSSL's own
// cipher, called here, is the reference.
#include <openssl/evp.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "fuzz/asproxy/packet_script.h"
#include "liveplay/liveplay.h"
#include "server/air_negotiation.h"
#include "server/air_session.h"
#include "server/stream_item.h"

namespace {

constexpr size_t kSetupBytes = 65;

struct expected_item {
    int32_t media_type = 0;
    uint16_t sequence = 0;
    std::vector<uint8_t> data;
};

std::vector<uint8_t> reference_decrypt(const uint8_t key[16], const uint8_t iv[16], const uint8_t* payload,
                                       size_t length) {
    std::vector<uint8_t> out(payload, payload + length);
    const size_t blocks = length & ~size_t{15};
    if (blocks == 0) return out;
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int n = 0;
    if (!ctx || EVP_DecryptInit_ex(ctx, EVP_aes_128_cbc(), nullptr, key, iv) != 1 ||
        EVP_CIPHER_CTX_set_padding(ctx, 0) != 1 ||
        EVP_DecryptUpdate(ctx, out.data(), &n, payload, static_cast<int>(blocks)) != 1 ||
        static_cast<size_t>(n) != blocks)
        std::abort();
    EVP_CIPHER_CTX_free(ctx);
    return out;
}

class checking_media final : public liveplay_it {
public:
    int32_t open(liveplay_config*) override { return 0; }
    int32_t push(const liveplay_item* item) override {
        if (!expected || !item || !item->info || item->media_type != expected->media_type ||
            item->info->sequence != expected->sequence || item->length < 0 ||
            static_cast<size_t>(item->length) != expected->data.size() ||
            (item->length > 0 && std::memcmp(item->data, expected->data.data(), expected->data.size()) != 0))
            std::abort();
        expected = nullptr;
        return 0;
    }
    int32_t set_property(int32_t, const double*) override { return 0; }
    int32_t get_property(int32_t, double*) override { return 0; }
    int32_t control(int32_t, void*) override { return 0; }
    int32_t close() override { return 0; }

    const expected_item* expected = nullptr;
};

int32_t media_type_of(uint8_t codec) {
    return codec == 0 ? kMediaPcm : codec == 1 ? kMediaAlac : codec == 3 ? kMediaAacEld : 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < kSetupBytes) return 0;
    const uint8_t mode = data[0];
    const uint8_t* session_key = data + 1;
    const uint8_t* iv = data + 17;
    const uint8_t* secret = data + 33;

    checking_media media;
    std::unique_ptr<air_negotiation, void (*)(air_negotiation*)> protocol(air_negotiation_create(),
                                                                          air_negotiation_destroy);
    protocol->open_media_session(nullptr, nullptr, 0, nullptr, 0, &media, nullptr);
    air_session* record = protocol->session();
    if (!record) std::abort();

    const uint8_t codec = mode & 3;
    if ((mode & 32) == 0) record->audio_codec = codec;
    if ((mode & 16) == 0) record->audio.clock.rate = 44100;
    record->audio.set_iv(iv);
    std::memcpy(record->verify_shared_secret, secret, sizeof record->verify_shared_secret);
    if (mode & 4) {
        record->sender_model = "iPhone10,1";
        record->sender_build = "17A5";
    }
    record->legacy_sender = (mode & 8) ? 1 : 0;
    if ((mode & 64) == 0) {
        record->session_key.reset(new uint8_t[air_session::kSessionKeyBytes]);
        std::memcpy(record->session_key.get(), session_key, air_session::kSessionKeyBytes);
    }
    const bool keyed = record->derive_audio_key() == 0;
    if (keyed != ((mode & 64) == 0)) std::abort();

    size_t at = kSetupBytes;
    fuzz_script::step step;
    bool key_held = keyed;
    while (fuzz_script::next(data, size, &at, &step)) {
        if (step.op & 1) record->audio.clock.clear();
        if (step.op & 2) key_held = record->derive_audio_key() == 0;
        if (step.op & 4) {
            record->audio.release_key();
            key_held = false;
        }
        const std::vector<uint8_t>& packet = step.packet;
        expected_item expected;
        const bool audio = packet.size() >= 12 && (packet[1] & 0x7f) == 96;
        // An item comes only for an audio packet of a set-up, timed, keyed stream whose codec
        // makes items.
        const bool pushes = audio && record->audio_codec != air_session::kNoAudioCodec &&
                            record->audio.clock.rate != 0 && key_held &&
                            media_type_of(record->audio_codec) != 0;
        if (pushes) {
            expected.media_type = media_type_of(record->audio_codec);
            expected.sequence = static_cast<uint16_t>(packet[2] << 8 | packet[3]);
            expected.data = reference_decrypt(record->audio_key, iv, packet.data() + 12, packet.size() - 12);
            media.expected = &expected;
        }
        protocol->feed_audio_rtp(packet.data(), static_cast<uint32_t>(packet.size()));
        if (media.expected) std::abort();  // the item that was due did not come
    }
    return 0;
}
