#include "server/mirror_stream.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <vector>

#include "asproxy/common/rtp_helpers.h"
#include "common/platform/util/byte_order.h"
#include "source/frame_timing.h"

namespace {

constexpr uint8_t kTypeVideo = 0;
constexpr uint8_t kTypeConfig = 1;
constexpr uint8_t kStartCode[4] = {0, 0, 0, 1};

uint32_t payload_size(const uint8_t* header) {
    return tvn::load_le<uint32_t>(header);
}

// A frame is timed by the sender time of the header that completed it, on the audio clock's
// scale.
int64_t frame_time(const uint8_t* header) {
    const uint64_t t = tvn::load_le<uint64_t>(header + 8);
    return sender_time_ms(static_cast<uint32_t>(t), static_cast<uint32_t>(t >> 32));
}

// An AVC decoder configuration record as start code, SPS, start code, PPS. Only the first
// SPS and the first PPS are taken, whatever the counts say.
int config_to_annex_b(const uint8_t* p, uint32_t size, uint8_t* out, uint32_t room, uint32_t* written) {
    if (size < 8) return mirror_stream::kBadPacket;
    const uint32_t sps = tvn::load_be16(p + 6);
    if (sps == 0) return mirror_stream::kBadConfig;
    const uint32_t pps_at = 8 + sps + 1 + 2;  // behind the SPS, its count byte and its length
    if (pps_at > size) return mirror_stream::kBadPacket;
    const uint32_t pps = tvn::load_be16(p + pps_at - 2);
    if (pps == 0) return mirror_stream::kBadConfig;
    if (pps > size - pps_at) return mirror_stream::kBadPacket;
    if (8 + sps + pps > room) return mirror_stream::kNoRoom;
    std::memcpy(out, kStartCode, 4);
    std::memcpy(out + 4, p + 8, sps);
    std::memcpy(out + 4 + sps, kStartCode, 4);
    std::memcpy(out + 8 + sps, p + pps_at, pps);
    *written = 8 + sps + pps;
    return 0;
}

// Length-prefixed NAL units become an Annex-B byte stream in place; false when a length runs
// past the end.
bool lengths_to_start_codes(uint8_t* p, uint32_t size) {
    uint32_t at = 0;
    while (at < size) {
        if (size - at < 4) return false;
        const uint32_t n = tvn::load_be32(p + at);
        if (n > size - at - 4) return false;
        std::memcpy(p + at, kStartCode, 4);
        at += 4 + n;
    }
    return true;
}

}  // namespace

int mirror_stream::start(const uint8_t key[16], const uint8_t iv[16]) {
    stop();
    if (!key || !iv) return -1;
    if (!mirror_cipher_) mirror_cipher_.reset(EVP_CIPHER_CTX_new());
    if (!mirror_cipher_ || EVP_EncryptInit_ex(mirror_cipher_.get(), EVP_aes_128_ctr(), nullptr, key, iv) != 1)
        return -1;
    mirror_key_ready_ = true;
    return 0;
}

void mirror_stream::stop() {
    mirror_key_ready_ = false;
    if (mirror_cipher_) EVP_CIPHER_CTX_reset(mirror_cipher_.get());
    mirror_buffered_ = 0;
    mirror_output_total_ = 0;
}

int mirror_stream::mirror_feed(const uint8_t* data, size_t length, stream_item_sink* sink) {
    if (!mirror_key_ready_) return 0;
    if (length > kBufferLimit - mirror_buffered_) return drop_stream(kOverflow);
    // A frame this delivery completes was received now.
    mirror_timing_ = Corvane::frame_timing_log::instance();
    if (mirror_timing_ != nullptr) mirror_received_ns_ = Corvane::frame_timing_log::now_ns();
    uint8_t* const buffer = mirror_reassembly_buffer_;
    int result = 0;

    // A packet begun by an earlier delivery is completed in the buffer, taking from the new
    // bytes only what it lacks: first its header, then the payload the header announces.
    while (mirror_buffered_ > 0 && length > 0) {
        const bool have_header = mirror_buffered_ >= kHeaderBytes;
        const uint32_t want = have_header ? kHeaderBytes + payload_size(buffer) : kHeaderBytes;
        const uint32_t take = static_cast<uint32_t>(std::min<size_t>(want - mirror_buffered_, length));
        std::memcpy(buffer + mirror_buffered_, data, take);
        mirror_buffered_ += take;
        data += take;
        length -= take;
        if (mirror_buffered_ < want) break;
        if (!have_header) {
            const uint32_t size = payload_size(buffer);
            if (size > kMaxPayload) return drop_stream(kMalformed);
            if (size == 0) mirror_buffered_ = 0;  // an empty packet is its header alone
            continue;
        }
        mirror_buffered_ = 0;
        if (!handle_packet(buffer, want, sink, &result)) return drop_stream(kMalformed);
    }

    // Whole packets of the delivery are handled where they lie.
    while (length >= kHeaderBytes) {
        const uint32_t size = payload_size(data);
        if (size > kMaxPayload) return drop_stream(kMalformed);
        if (size > length - kHeaderBytes) break;
        const uint32_t whole = kHeaderBytes + size;
        if (size > 0 && !handle_packet(data, whole, sink, &result)) return drop_stream(kMalformed);
        data += whole;
        length -= whole;
    }

    // The rest begins a packet that a later delivery completes; the buffer is empty here.
    if (length > 0) {
        std::memcpy(buffer, data, length);
        mirror_buffered_ = static_cast<uint32_t>(length);
    }
    return result;
}

int mirror_stream::mirror_parse_packet(const uint8_t* packet, size_t length, uint8_t* output,
                                       uint32_t* output_length, bool* ready) {
    *ready = false;
    const uint32_t room = *output_length;
    *output_length = 0;
    if (length < kHeaderBytes) return kBadPacket;
    const uint32_t size = payload_size(packet);
    if (size > length - kHeaderBytes) return kBadPacket;
    const uint8_t* payload = packet + kHeaderBytes;
    uint32_t written = 0;
    switch (packet[4]) {
        case kTypeConfig:
            if (const int r = config_to_annex_b(payload, size, output, room, &written); r != 0) return r;
            break;
        case kTypeVideo:
            if (size > room) return kNoRoom;
            mirror_ctr_decrypt(payload, size, output);
            if (!lengths_to_start_codes(output, size)) return kBadPacket;
            written = size;
            *ready = true;
            break;
        default:  // heartbeats carry nothing we use; packets of unknown types are skipped
            break;
    }
    *output_length = written;
    return 0;
}

void mirror_stream::mirror_ctr_decrypt(const uint8_t* input, size_t length, uint8_t* output) {
    // The context keeps the counter block, the key-stream block and how much of it was used,
    // so a payload that ends inside a block leaves the rest of it to the next one.
    while (length > 0) {
        const int chunk = static_cast<int>(std::min<size_t>(length, INT_MAX & ~15));
        int n = 0;
        if (!mirror_key_ready_ || EVP_EncryptUpdate(mirror_cipher_.get(), output, &n, input, chunk) != 1) {
            std::memset(output, 0, length);  // never hand on bytes that were not deciphered
            return;
        }
        input += chunk;
        output += chunk;
        length -= static_cast<size_t>(chunk);
    }
}

int mirror_stream::drop_stream(int result) {
    mirror_buffered_ = 0;
    mirror_output_total_ = 0;
    return result;
}

// The packet lies whole at `packet`. False when the parser refused it (its code in `result`).
bool mirror_stream::handle_packet(const uint8_t* packet, uint32_t length, stream_item_sink* sink,
                                  int* result) {
    uint32_t written = kOutputBytes - mirror_output_total_;
    bool ready = false;
    *result =
        mirror_parse_packet(packet, length, mirror_output_buffer_ + mirror_output_total_, &written, &ready);
    if (*result != 0) return false;
    mirror_output_total_ += written;
    if (ready) {
        stream_item item;
        item.media_type = kMediaH264;
        item.timestamp = frame_time(packet);
        item.data = mirror_output_buffer_;
        item.length = mirror_output_total_;
        if (mirror_timing_ != nullptr)
            mirror_timing_->frame_received(static_cast<uint32_t>(item.timestamp), mirror_received_ns_);
        if (sink) *result = sink->push(item);
        mirror_output_total_ = 0;
    }
    return true;
}

namespace {

// Appends every frame it is given to a file.
class file_sink final : public stream_item_sink {
public:
    explicit file_sink(std::ofstream* out) : out_(out) {}
    int32_t push(const stream_item& item) override {
        out_->write(reinterpret_cast<const char*>(item.data), item.length);
        ++frames;
        return 0;
    }
    int frames = 0;

private:
    std::ofstream* out_;
};

}  // namespace

int mirror_stream::convert_file(const char* in, const char* out, const uint8_t key[16], const uint8_t iv[16]) {
    if (!in || !out) return -1;
    std::ifstream source(in, std::ios::binary);
    if (!source) return -1;
    const std::vector<char> bytes((std::istreambuf_iterator<char>(source)), std::istreambuf_iterator<char>());
    std::ofstream target(out, std::ios::binary | std::ios::trunc);
    if (!target) return -1;
    auto stream = std::make_unique<mirror_stream>();  // its frame area is too large for a stack
    if (stream->start(key, iv) != 0) return -1;
    file_sink sink(&target);
    // Packet by packet, so that one that fails is seen as such.
    size_t at = 0;
    while (at < bytes.size()) {
        const size_t step = std::min<size_t>(bytes.size() - at, kMaxPayload);
        const int r = stream->mirror_feed(reinterpret_cast<const uint8_t*>(bytes.data() + at), step, &sink);
        if (r == kMalformed || r == kOverflow) return -2;
        at += step;
    }
    if (!target.flush()) return -1;
    return sink.frames;
}
