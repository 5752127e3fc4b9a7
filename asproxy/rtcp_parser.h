// Turns RTCP packets into calls on a receiver of parsed packets. The data-share session runs it
// over every packet of a compound that arrives on the share data connection and acts on
// sender reports.
#pragma once

#include <cstddef>
#include <cstdint>

#include "asproxy/common/rtp_helpers.h"

namespace Corvane {

// The receiver of parsed packets. Pointers are valid only during the call.
class IRtcpProcessCallback {
public:
    virtual void OnSenderReport(uint32_t ssrc, const rtcp_sender_info_t& info,
                                const rtcp_report_block_t& block, uint8_t has_block) = 0;
    virtual void OnReceiverReport(uint32_t ssrc, const rtcp_report_block_t& block, uint8_t has_block) = 0;
    // Kept for the slot order; the parser never calls it.
    virtual void OnReserved(const void* arg) {}
    virtual void OnBye(const uint32_t* ssrcs, uint8_t count, const char* reason) = 0;
    virtual void OnApp(uint32_t ssrc, uint8_t subtype, const uint8_t* name, const uint8_t* data,
                       size_t length) = 0;
    virtual void OnFir(uint32_t ssrc) = 0;
    // Generic NACK: the FCI words from byte 12 on, in packet order (packet id in the upper half).
    virtual void OnNack(uint32_t sender_ssrc, uint32_t media_ssrc, const uint32_t* fci, size_t count) = 0;
    virtual void OnPli(uint32_t sender_ssrc, uint32_t media_ssrc) = 0;
    // Slice-loss indication: the FCI words as they stand on the wire.
    virtual void OnSli(uint32_t sender_ssrc, uint32_t media_ssrc, const uint32_t* fci, size_t count) = 0;

protected:
    ~IRtcpProcessCallback() = default;
};

// Checks one RTCP packet and makes at most one call: SR, RR, BYE with at least one SSRC, APP,
// FIR, generic NACK (RTPFB 1), PLI (PSFB 1) and SLI (PSFB 2). SDES, other feedback formats and
// other types are ignored, as is any packet that fails its check.
void ParseRtcpPacket(const uint8_t* data, size_t length, IRtcpProcessCallback* callback);

// Cuts a compound packet by each packet's length field; a last piece whose field claims more
// than remains is cut to what remains (and then fails its check).
void ParseRtcpCompound(const uint8_t* data, size_t length, IRtcpProcessCallback* callback);

// Feedback items of a packet: (length from its length field - 12) / 4.
size_t RtcpFeedbackItemCount(const uint8_t* data);

}  // namespace Corvane
