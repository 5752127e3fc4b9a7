// The decoders of a native screen share on what a share sender streams: coded pictures with
// the frame description the data connection carries (flags, type, layer, frame, reference and
// base ids), into the receive channel's decoder, its pre-parsing variant, the layered one (each
// conversion mode) and the size probes.
//
// The first byte picks the decoder (0 the channel's, 1 pre-parsing, 2-4 layered with conversion
// off, when the codec asks, always; 5 and 6 the layered and single-layer probes) and bit 3 the
// codec selector. Then frames, each 10 bytes of description (flags, type, layer, frame id,
// reference id and base id big-endian, one spare) and a 16-bit length and that many bytes.
// What must hold: every frame handed out is, once stamped, a valid screen-share frame,
// and when the decoder is gone it has every buffer it lent the codec back.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "asproxy/share_decoders.h"
#include "codec/vpp/krv_vpp_wrapper.h"
#include "source/frame_attributes.h"

namespace {

const bool kReady = [] {
    ns_vpp::krv_vpp_install_loader();
    return true;
}();

struct quiet_sink final : Corvane::CASDecoder::IASDecoderSink {
    void OnDecodeEvent(const char*, int) override {}
    void OnDecoderState(int) override {}
};

struct frame_step {
    Corvane::DSFrameDesc desc;
    std::vector<uint8_t> bytes;
};

std::vector<frame_step> frames_of(const uint8_t* data, size_t size) {
    std::vector<frame_step> out;
    for (size_t at = 0; at + 12 <= size && out.size() < 64;) {
        frame_step f;
        f.desc.flags = data[at];
        f.desc.type = data[at + 1];
        f.desc.layer = data[at + 2] % 3;
        f.desc.frameId = static_cast<uint16_t>(data[at + 3] << 8 | data[at + 4]);
        f.desc.referenceId = static_cast<uint16_t>(data[at + 5] << 8 | data[at + 6]);
        f.desc.baseId = static_cast<uint16_t>(data[at + 7] << 8 | data[at + 8]);
        const size_t n = std::min<size_t>(data[at + 10] << 8 | data[at + 11], size - at - 12);
        f.bytes.assign(data + at + 12, data + at + 12 + n);
        at += 12 + n;
        out.push_back(std::move(f));
    }
    return out;
}

// Once the channel has stamped it, as it does.
void check(Corvane::IContainer* frame) {
    if (!frame || !Corvane::SetASFrameTimestamp(frame, 1) || !Corvane::IsValidASFrame(frame)) std::abort();
    frame->Release();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || !kReady) return 0;
    const uint8_t mode = data[0];
    const int kind = (mode & 7) % 7;
    const int selector = (mode & 8) ? 1 : 0;
    std::vector<frame_step> frames = frames_of(data + 1, size - 1);
    quiet_sink sink;
    if (kind >= 5) {
        Corvane::CShareSizeProbe probe(kind == 5 ? Corvane::CShareSizeProbe::Layered
                                                 : Corvane::CShareSizeProbe::SingleLayer);
        if (!probe.Init()) return 0;
        for (frame_step& f : frames) {
            f.desc.data = f.bytes.empty() ? nullptr : f.bytes.data();
            f.desc.length = static_cast<uint32_t>(f.bytes.size());
            Corvane::TvnSize valid;
            bool needed = false;
            probe.Probe(f.desc, &valid, &needed);
        }
        probe.Uninit();
        return 0;
    }
    std::unique_ptr<Corvane::CDSDecoder> decoder;
    bool made = false;
    if (kind == 0) {
        decoder = std::make_unique<Corvane::CDSDecoder>();
        made = decoder->Init(selector, &sink);
    } else if (kind == 1) {
        decoder = std::make_unique<Corvane::CASVideoDecoder>();
        made = decoder->Init(selector, &sink);
    } else {
        auto layered = std::make_unique<Corvane::CASDecoder>();
        layered->SetConversionMode(static_cast<Corvane::CASDecoder::ConversionMode>(kind - 2));
        made = layered->Init(selector, &sink, (mode & 16) != 0);
        decoder = std::move(layered);
    }
    if (!made) return 0;
    for (frame_step& f : frames) {
        f.desc.data = f.bytes.empty() ? nullptr : f.bytes.data();
        f.desc.length = static_cast<uint32_t>(f.bytes.size());
        decoder->CheckReference(f.desc);
        Corvane::IContainer* out = nullptr;
        bool needed = false;
        if (decoder->Decode(f.desc, &out, &needed)) check(out);
        uint16_t id = 0;
        uint8_t layer = 0;
        decoder->GetLastDecodable(&id);
        decoder->GetLastDecoded(&layer, &id);
    }
    decoder->Uninit();
    if (decoder->LentBufferCount() != 0) std::abort();
    return 0;
}
