// Fuzzed access units through the decoder wrapper's DecodeFrame, over the recording core:
// descriptors of kinds 0 to 2 (a control byte picks the kind, the single-NAL mode and the
// RBSP mode); every slot the core is handed lies inside the wrapper's RBSP buffer, and the
// wrapper answers a code without crashing.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "tests/codec/avc/decoder_fakes.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > (1u << 16)) return 0;
    static avc_fake::installed fakes;  // for the whole run
    avc_fake::g_core.units.clear();
    const uint8_t control = data[0];
    ++data;
    --size;
    auto bytes = std::make_unique<uint8_t[]>(size + 1);  // never empty
    std::copy(data, data + size, bytes.get());

    // One wrapper of each kind for the whole run, as a decoder lives through a stream.
    static ns_avc::krvCDecoderWrapper wrappers[2] = {ns_avc::krvCDecoderWrapper(0), ns_avc::krvCDecoderWrapper(4)};
    static const bool ready = [] {
        const krvDecoderInitParam param = {};
        return wrappers[0].Init(&param, 1) == 0 && wrappers[1].Init(&param, 1) == 0;
    }();
    if (!ready) std::abort();
    ns_avc::krvCDecoderWrapper& wrapper = wrappers[control & 0x40 ? 1 : 0];
    ns_util::krvDecodeOption option = {static_cast<uint16_t>(control & 0x20 ? 0x0300 : 0x0002),
                                       (control >> 3) & 1, 0, control & 0x40 ? 0 : 2, 0, 0};
    wrapper.SetOption(7, &option);

    ns_util::krvBitstreamDesc desc = {};
    std::vector<ns_util::krvNalEntry> entries;
    const int kind = control % 3;
    desc.kind = kind;
    if (kind == 2) {
        // Entries cut at every 0xFF byte.
        size_t start = 0;
        for (size_t i = 0; i <= size; ++i) {
            if (i == size || bytes[i] == 0xFF) {
                entries.push_back({bytes.get() + start, static_cast<int32_t>(i - start), 0, nullptr, 0});
                start = i + 1;
            }
        }
        desc.entries = entries.data();
        desc.capacity = desc.count = static_cast<int32_t>(entries.size());
    } else {
        desc.data = bytes.get();
        desc.length = desc.length2 = static_cast<int32_t>(size);
    }
    ns_util::krvDecodeInput input = {&desc, 1, 1, 0};
    ns_util::krvPicture out = {};
    out.format = 1280;
    wrapper.DecodeFrame(&input, &out);
    for (const auto& unit : avc_fake::g_core.units)
        if (unit.size() > size + 8) std::abort();
    return 0;
}
