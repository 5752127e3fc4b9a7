#include "audio/silk/silk_lbrr.h"

#include <cstring>

namespace {

// A payload holds at most five 20 ms frames; a sixth "another frame follows" is corrupt.
constexpr int32_t kMaxFramesPerPacket = 5;
// Appending redundancy keeps a packet below this many bytes.
constexpr int32_t kAppendLimit = 256;

// Parses the packet's frames until one ends the main payload and answers how many bytes
// follow it as the redundancy region, or 0 when there is none or the packet is corrupt.
int32_t redundancy_region_bytes(silk_frame_parser_it& parser, const uint8_t* packet, int32_t length) {
    parser.start(packet, length);
    for (int32_t frame = 0; frame < kMaxFramesPerPacket; ++frame) {
        const silk_frame_scan scan = parser.parse_frame();
        if (scan.error != 0) return 0;
        if ((scan.terminator == 2 || scan.terminator == 3) && scan.nBytesLeft >= 0) {
            return scan.nBytesLeft <= length ? scan.nBytesLeft : 0;
        }
        if (scan.terminator != 1 || scan.nBytesLeft <= 0) return 0;
    }
    return 0;
}

}  // namespace

void silk_search_for_lbrr(silk_frame_parser_it& parser, const uint8_t* packet, int32_t length, int32_t offset,
                          uint8_t* out, int16_t* nBytesOut) {
    if (nBytesOut == nullptr) return;
    *nBytesOut = 0;
    if (offset != 1 && offset != 2) return;
    if (packet == nullptr || out == nullptr || length <= 0 || length > kSilkMaxPayloadBytes) return;

    const int32_t region = redundancy_region_bytes(parser, packet, length);
    if (region == 0) return;
    std::memcpy(out, packet + length - region, region);
    if (offset == 1) {
        // The decoder stops after the first level's last frame and ignores the second level.
        *nBytesOut = static_cast<int16_t>(region);
        return;
    }

    // The second level starts where the first level's first frame leaves off, provided
    // that frame is the first level's last one; a longer first level leaves no room for a
    // second, and the whole region is the best copy there is.
    parser.start(out, region);
    const silk_frame_scan first = parser.parse_frame();
    if (first.error != 0) return;
    if (first.terminator != 0) {
        *nBytesOut = static_cast<int16_t>(region);
        return;
    }
    if (first.nBytesLeft <= 0 || first.nBytesLeft > region) return;
    std::memmove(out, out + region - first.nBytesLeft, first.nBytesLeft);
    *nBytesOut = static_cast<int16_t>(first.nBytesLeft);
}

bool silk_lbrr_enabled(const silk_lbrr_usage_inputs& in) {
    if (in.useInBandFEC == 0 || in.packetLossPercentage <= 1) return false;
    int32_t min_bit_rate = 0;
    switch (in.fs_kHz) {
        case 8:
            min_bit_rate = 9000;
            break;
        case 12:
            min_bit_rate = 12000;
            break;
        case 16:
            min_bit_rate = 15000;
            break;
        case 24:
            min_bit_rate = 18000;
            break;
        default:
            return false;
    }
    return in.bitRate >= min_bit_rate;
}

int32_t silk_lbrr_usage(const silk_lbrr_usage_inputs& in) {
    if (!silk_lbrr_enabled(in)) return 0;
    if (!(in.speech_activity > 0.5f)) return 0;  // also refuses a NaN activity
    if (in.packetLossPercentage > 5) return 2;
    return in.packetLossPercentage >= 2 ? 1 : 0;
}

namespace {

// Appends a slot's copy when it may ride in this packet; answers whether it did.
bool append_copy(const silk_lbrr_slot& slot, uint8_t* out, int32_t capacity, int32_t* length) {
    if (!slot.appendable) return false;
    const int32_t total = *length + slot.nBytes;
    if (total > capacity || total >= kAppendLimit) return false;
    std::memcpy(out + *length, slot.payload, slot.nBytes);
    *length = total;
    return true;
}

}  // namespace

silk_lbrr_store::silk_lbrr_store() {
    for (silk_lbrr_slot& slot : slots_) {
        slot.nBytes = 0;
        slot.usage = 0;
        slot.appendable = false;
    }
}

int32_t silk_lbrr_store::finalise(uint8_t* main, int32_t* main_length, const uint8_t* copy,
                                  int32_t copy_length, const silk_lbrr_usage_inputs& usage_in,
                                  silk_terminator_writer_it* writer, uint8_t* out, int32_t* nBytesOut) {
    const int32_t capacity = *nBytesOut;
    *nBytesOut = 0;
    if (copy_length < 0 || copy_length > kSilkMaxPayloadBytes || (copy_length > 0 && copy == nullptr)) {
        return kSilkEncInternalError;
    }

    const silk_lbrr_slot& newer_slot = newer();
    const silk_lbrr_slot& older_slot = older();
    const int32_t terminator = newer_slot.usage == 1 || older_slot.usage == 2 ? 2 : 0;
    writer->write_terminator(terminator, main, main_length);
    if (*main_length < 0) return kSilkEncInternalError;
    if (capacity < *main_length) return kSilkEncPayloadBufTooShort;

    std::memcpy(out, main, *main_length);
    int32_t length = *main_length;
    if (terminator == 2 && append_copy(newer_slot, out, capacity, &length) && older_slot.usage == 2) {
        append_copy(older_slot, out, capacity, &length);
    }
    *nBytesOut = length;

    // This packet's copy replaces the older one and becomes the newer.
    silk_lbrr_slot& slot = slots_[oldest_];
    slot.appendable = silk_lbrr_enabled(usage_in);
    slot.usage = silk_lbrr_usage(usage_in);
    slot.nBytes = slot.appendable ? copy_length : 0;
    if (slot.nBytes > 0) std::memcpy(slot.payload, copy, slot.nBytes);
    oldest_ = 1 - oldest_;
    return kSilkNoError;
}
