// Fuzzed Annex-B bytes through the hardware decode core and the test tree's fake device, as
// the decoder wrapper drives a lent core: the lite parser's request, a new sequence for
// each SPS (sizes up to a million pixels), then up to 8 access units cut at delimiters, at a
// picture's first slice after slices and at parameter sets after slices. Bit 0 of the first
// byte picks the long slice-control format, bit 1 copy-back. The device records the buffers
// without decoding them.
#include <cstdint>
#include <memory>
#include <vector>

#include "codec/avc/fake_accelerator.h"
#include "codec/avc/krv_hw_decode_core.h"
#include "codec/avc/krv_lite_parse.h"

namespace {

using units = std::vector<std::vector<uint8_t>>;

struct driver {
    ns_avc::krvCVaHwDecodeCore* core;
    ns_avc::krvCLiteParse* lite;
    ns_avc::krvDecodeParams* params;
    int copy_back;
    std::vector<std::unique_ptr<ns_avc::krvCNalHdrParser>> headers;
    std::vector<std::unique_ptr<ns_avc::krvCDecBitstream>> readers;

    void decode(const units& unit) {
        std::vector<ns_avc::krvNalSlot> slots;
        for (const auto& u : unit) {
            headers.push_back(std::make_unique<ns_avc::krvCNalHdrParser>());
            readers.push_back(std::make_unique<ns_avc::krvCDecBitstream>());
            readers.back()->Init(u.data(), static_cast<int32_t>(u.size()));
            slots.push_back({headers.back().get(), readers.back().get()});
        }
        if (slots.empty()) return;
        ns_avc::krvHwDecRequest request = {};
        if (lite->Parse(slots.data(), static_cast<int>(slots.size()), &request) != 0) return;
        if (request.newSequence) {
            if (static_cast<int64_t>(request.width) * request.height > (1 << 20)) return;
            if (core->SetSequence(&request) != 0) return;
        }
        core->SetDecodeControl(params);
        core->SetCopyBack(copy_back);
        ns_util::krvPicture* picture = nullptr;
        int status = 0;
        if (core->Decode(nullptr, slots.data(), static_cast<int>(slots.size()), &picture, &status) == 0)
            core->EndPicture();
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > (1u << 16)) return 0;
    const uint8_t control = data[0];
    const int format = (control & 1) ? os::hwcodec::kSliceFormatLong : os::hwcodec::kSliceFormatShort;
    ns_avc::krvCVaHwDecodeCore core(0, [format](int) {
        auto device = std::make_unique<miravon::test::fake_accelerator>(std::vector<uint8_t>{}, 1 << format);
        device->decode_pictures = false;
        return device;
    });
    int api = 0;
    if (core.Open() != 0 || core.Setup(0x20, &api) != 0) return 0;
    ns_avc::krvCLiteParse lite;
    if (lite.Init() != 0) return 0;
    ns_avc::krvDecodeParams params = {};
    params.rbspMode = 1;
    params.tuning = 1;
    driver d{&core, &lite, &params, (control >> 1) & 1, {}, {}};

    std::vector<uint8_t> rbsp(size + 16);
    std::vector<units> all;  // every unit's bytes, alive as long as the parser may read them
    all.reserve(9);
    units unit;
    bool slices = false;
    const auto total = static_cast<int32_t>(size - 1);
    for (int32_t at = 0; at < total && all.size() < 8;) {
        int32_t length = 0, consumed = 0;
        if (ns_avc::krvExtractNalRbsp(data + 1 + at, rbsp.data(), &length, &consumed, total - at, 0) != 0) break;
        at += consumed;
        if (length <= 0) continue;
        std::vector<uint8_t> nal(rbsp.begin(), rbsp.begin() + length);
        const int type = nal[0] & 0x1F;
        bool starts = type == 9 || type == 6 || type == 7 || type == 8;
        if ((type == 1 || type == 5) && nal.size() > 1) starts = (nal[1] & 0x80) != 0;  // first_mb_in_slice 0
        if (starts && slices) {
            all.push_back(std::move(unit));
            d.decode(all.back());
            unit.clear();
            slices = false;
        }
        slices = slices || type == 1 || type == 5;
        unit.push_back(std::move(nal));
    }
    if (!unit.empty() && all.size() < 8) {
        all.push_back(std::move(unit));
        d.decode(all.back());
    }
    return 0;
}
