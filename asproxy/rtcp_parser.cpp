/*
 * Sorts RTCP packets by type and turns those that pass their check into a callback with decoded
 * fields. The compound entry cuts the buffer into pieces and runs the single-packet parser over
 * each; that parser hands generic NACK and slice loss to one helper, since both carry a list of
 * 32-bit words. Nothing is kept between calls, and the arrays given to the callback are gone once
 * it returns.
 */
#include "asproxy/rtcp_parser.h"

#include <memory>

#include "common/platform/util/byte_order.h"

namespace Corvane {

namespace {

void feedback(const uint8_t* data, size_t length, IRtcpProcessCallback* callback, bool slice_loss) {
    if (!rtcp_has_fci(data, length)) return;
    // A feedback packet may be as long as the length field allows; its words go out as one
    // array, so take them on the heap only for large ones.
    const size_t count = RtcpFeedbackItemCount(data);
    uint32_t small[64];
    std::unique_ptr<uint32_t[]> large;
    uint32_t* words = small;
    if (count > 64) {
        large = std::make_unique<uint32_t[]>(count);
        words = large.get();
    }
    for (size_t i = 0; i < count; ++i)
        words[i] = tvn::load_be32(data + 12 + 4 * i);
    const uint32_t sender = rtcp_get_sender_ssrc(data), media = rtcp_get_media_ssrc(data);
    if (slice_loss)
        callback->OnSli(sender, media, words, count);
    else
        callback->OnNack(sender, media, words, count);
}

}  // namespace

size_t RtcpFeedbackItemCount(const uint8_t* data) {
    const size_t length = rtcp_packet_length(data);
    // A packet of 20 bytes holds 2 items. The test against 12 keeps the unsigned subtraction from
    // wrapping for a packet that ends with its SSRCs or earlier.
    return length > 12 ? (length - 12) / 4 : 0;
}

void ParseRtcpPacket(const uint8_t* data, size_t length, IRtcpProcessCallback* callback) {
    // The length test stands before rtcp_check, so the cases below have at least the 4-byte header
    // to read.
    if (data == nullptr || callback == nullptr || length < 4 || !rtcp_check(data, length)) return;
    switch (rtcp_get_type(data)) {
        case kRtcpFir:
            if (rtcp_is_fir(data, length)) callback->OnFir(rtcp_get_sender_ssrc(data));
            return;
        case kRtcpSr: {
            if (!rtcp_is_sr(data, length)) return;
            rtcp_sender_info_t info;
            rtcp_get_sender_info(data, &info);
            rtcp_report_block_t blocks[kRtcpMaxCount];
            const uint8_t count = rtcp_get_sr_blocks(data, blocks);
            // Just the first report block is passed on, however many there are; without one the
            // callback gets an empty block and 0.
            callback->OnSenderReport(rtcp_get_sender_ssrc(data), info,
                                     count ? blocks[0] : rtcp_report_block_t{}, count ? 1 : 0);
            return;
        }
        case kRtcpRr: {
            if (!rtcp_is_rr(data, length)) return;
            rtcp_report_block_t blocks[kRtcpMaxCount];
            const uint8_t count = rtcp_get_rr_blocks(data, blocks);
            callback->OnReceiverReport(rtcp_get_sender_ssrc(data), count ? blocks[0] : rtcp_report_block_t{},
                                       count ? 1 : 0);
            return;
        }
        case kRtcpBye: {
            if (!rtcp_is_bye(data, length) || rtcp_get_count(data) == 0) return;
            uint32_t ssrcs[kRtcpMaxCount];
            const uint8_t count = rtcp_get_bye_ssrcs(data, ssrcs);
            // The reason's length is a single byte on the wire, so 255 characters and a terminator
            // fit.
            char reason[256];
            const bool has_reason = rtcp_get_bye_reason(data, reason, sizeof reason);
            callback->OnBye(ssrcs, count, has_reason ? reason : nullptr);
            return;
        }
        case kRtcpApp: {
            if (!rtcp_is_app(data, length)) return;
            size_t app_length = 0;
            const uint8_t* app = rtcp_get_app_data(data, &app_length);
            // In an APP packet the count bits of the header hold the subtype.
            callback->OnApp(rtcp_get_sender_ssrc(data), rtcp_get_count(data), rtcp_get_app_name(data), app,
                            app_length);
            return;
        }
        case kRtcpRtpfb:
            // In feedback packets the count bits hold the format. Unlike the PSFB case there is no
            // type check here; feedback() itself tests for the items.
            if (rtcp_get_count(data) == 1) feedback(data, length, callback, false);
            return;
        case kRtcpPsfb:
            if (!rtcp_is_psfb(data, length)) return;
            // PLI carries no items, so the two SSRCs are all there is to pass on.
            if (rtcp_get_count(data) == 1)
                callback->OnPli(rtcp_get_sender_ssrc(data), rtcp_get_media_ssrc(data));
            else if (rtcp_get_count(data) == 2)
                feedback(data, length, callback, true);
            return;
        default:
            return;
    }
}

void ParseRtcpCompound(const uint8_t* data, size_t length, IRtcpProcessCallback* callback) {
    if (data == nullptr) return;
    if (length < 4) {
        ParseRtcpPacket(data, length, callback);
        return;
    }
    while (length > 0) {
        // RTCP stores the length in words less one, so even a field of 0 gives 4 bytes and the
        // loop moves on. In 60 bytes, a first field of 6 cuts 28 and leaves 32. A tail of under 4
        // bytes is taken whole and then ignored.
        size_t piece = length >= 4 ? rtcp_packet_length(data) : length;
        if (piece > length) piece = length;
        // The outcome is not looked at: a piece that fails its check does not stop the ones behind
        // it.
        ParseRtcpPacket(data, piece, callback);
        data += piece;
        length -= piece;
    }
}

}  // namespace Corvane
