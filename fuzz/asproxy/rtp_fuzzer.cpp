// Arbitrary bytes, each in a heap block of exactly its size, as an RTP packet (the check, then
// every reader of a packet that passes it, the extension block and each element found in it)
// and as an RTCP compound into a callback that reads everything it is given. Nothing may read
// past the input.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "asproxy/common/rtp_helpers.h"
#include "asproxy/rtcp_parser.h"
#include "asproxy/rtp_extensions.h"

namespace {

// Being volatile, each store here counts as a side effect, so the optimizer can't drop the reads
// that feed it. A read whose result went nowhere could vanish, and an overrun with it.
volatile uint32_t g_sink;

// Reads each of the n bytes singly, so an overrun by even one byte is a real access. With n 0 the
// pointer is not dereferenced.
void touch(const void* p, size_t n) {
    const auto* b = static_cast<const uint8_t*>(p);
    for (size_t i = 0; i < n; ++i)
        g_sink = g_sink + b[i];
}

class reading_callback final : public Corvane::IRtcpProcessCallback {
public:
    void OnSenderReport(uint32_t ssrc, const rtcp_sender_info_t& info, const rtcp_report_block_t& block,
                        uint8_t) override {
        g_sink = ssrc + info.rtp_timestamp + block.jitter;
    }
    void OnReceiverReport(uint32_t ssrc, const rtcp_report_block_t& block, uint8_t) override {
        g_sink = ssrc + block.lsr;
    }
    // The count is in 32-bit SSRCs, so a count of 3 reads 12 bytes. The reason may be null;
    // otherwise strlen relies on a terminating zero, so a missing one shows up as a read past its
    // end.
    void OnBye(const uint32_t* ssrcs, uint8_t count, const char* reason) override {
        touch(ssrcs, 4u * count);
        if (reason) touch(reason, std::strlen(reason));
    }
    // The name comes without a length because an RTCP APP name is four bytes, not a terminated
    // string.
    void OnApp(uint32_t, uint8_t, const uint8_t* name, const uint8_t* data, size_t length) override {
        touch(name, 4);
        touch(data, length);
    }
    void OnFir(uint32_t ssrc) override { g_sink = ssrc; }
    void OnNack(uint32_t, uint32_t, const uint32_t* fci, size_t count) override { touch(fci, 4 * count); }
    void OnPli(uint32_t sender, uint32_t media) override { g_sink = sender ^ media; }
    void OnSli(uint32_t, uint32_t, const uint32_t* fci, size_t count) override { touch(fci, 4 * count); }
};

// The block comes without a size, so the caller must have passed it through IsExtensionBlock
// first. Each lookup overwrites the shared size, which is why Check follows its own lookup
// directly and guards the getters, which take no size.
void read_elements(const uint8_t* block) {
    using namespace Corvane;
    size_t size = 0;
    if (const uint8_t* e = FindExtensionElement(block, NibbleListElement::kId, &size);
        e && NibbleListElement::Check(e, size))
        for (uint8_t i = 0; i < NibbleListElement::Count(e); ++i)
            g_sink = g_sink + NibbleListElement::Value(e, i);
    if (const uint8_t* e = FindExtensionElement(block, NibbleElement::kId, &size);
        e && NibbleElement::Check(e, size))
        g_sink = NibbleElement::GetValue(e);
    if (const uint8_t* e = FindExtensionElement(block, FrameInfoElement::kId, &size);
        e && FrameInfoElement::Check(e, size))
        g_sink = FrameInfoElement::GetFrameId(e) + FrameInfoElement::GetReferenceId(e) +
                 FrameInfoElement::GetLayer(e);
    if (const uint8_t* e = FindExtensionElement(block, FrameInfoExElement::kId, &size);
        e && FrameInfoExElement::Check(e, size))
        g_sink = FrameInfoExElement::GetValue3(e) + FrameInfoElement::GetFecProtected(e);
    if (const uint8_t* e = FindExtensionElement(block, ExtraValueElement::kId, &size);
        e && ExtraValueElement::Check(e, size))
        g_sink = ExtraValueElement::GetValue(e);
    // The cast makes the product unsigned: 16-bit factors would otherwise promote to int, which
    // 65535 x 65535 overflows.
    if (const uint8_t* e = FindExtensionElement(block, SourceSizeElement::kId, &size);
        e && SourceSizeElement::Check(e, size))
        g_sink = static_cast<uint32_t>(SourceSizeElement::GetWidth(e)) * SourceSizeElement::GetHeight(e);
    if (const uint8_t* e = FindExtensionElement(block, StreamIdElement::kId, &size);
        e && StreamIdElement::Check(e, size))
        g_sink = StreamIdElement::GetStreamId(e);
    // Whatever is found lies inside the block.
    for (uint8_t id = 1; id < 16; ++id)
        if (const uint8_t* e = FindExtensionElement(block, id, &size)) touch(e, size);
}

void rtp(const uint8_t* p, size_t n) {
    // These two run before rtp_check, so they must cope with bytes of any length and content.
    g_sink = Corvane::IsFrameInfoPacket(p, n) + Corvane::IsFrameInfoExPacket(p, n);
    // Most readers below take only the pointer, so this check is what bounds them.
    if (!rtp_check(p, n)) return;
    g_sink = rtp_get_payload_type(p) + rtp_get_marker(p) + rtp_get_sequence(p) + rtp_get_timestamp(p) +
             rtp_get_ssrc(p);
    // The CSRC count is a four-bit header field, so this makes at most 15 rounds.
    for (uint8_t i = 0; i < rtp_get_csrc_count(p); ++i)
        g_sink = g_sink + rtp_get_csrc(p, i);
    touch(rtp_get_payload(p), rtp_get_payload_length(p, n));
    const uint8_t* block = nullptr;
    size_t block_size = 0;
    if (rtp_get_extension(p, &block, &block_size) && Corvane::IsExtensionBlock(block, block_size))
        read_elements(block);
    const rtp_packet_holder_t holder(p, n, true);
    touch(holder.payload(), holder.payload_length());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Empty input still gets one byte, keeping the pointer valid; the copy is then skipped, as
    // data may be null.
    const auto copy = std::make_unique<uint8_t[]>(size ? size : 1);
    if (size) std::memcpy(copy.get(), data, size);
    rtp(copy.get(), size);
    reading_callback callback;
    Corvane::ParseRtcpCompound(copy.get(), size, &callback);
    return 0;
}
