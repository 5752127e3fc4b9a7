// The SPS reader of the codec-information collector over arbitrary units: the cut at the
// next start code and the unescaping into the 200-byte scratch buffer, with the framework
// decoder's SPS query answered by a fixed stand-in that checks what reaches it.
#include <algorithm>
#include <cstdint>

#include "source/codec_info_collection.h"
#include "source/frame_attributes.h"
#include "source/video_decoder.h"

namespace {

// Answers every SPS query with one size; traps on a unit longer than the scratch buffer
// or than the input.
class fixed_sps_codec final : public ns_avc::krvIDecoder {
public:
    ns_avc::krv_result Init(const krvDecoderInitParam*, int) override { return 0; }
    ns_avc::krv_result Uninit() override { return 0; }
    ns_avc::krv_result Decode(const ns_util::krvDecodeInput*, ns_util::krvPicture*) override { return 0; }
    ns_avc::krv_result DecodeFrame(const ns_util::krvDecodeInput*, ns_util::krvPicture*) override {
        return 0;
    }
    ns_avc::krv_result SetOption(int, const void*) override { return 0; }
    ns_avc::krv_result GetOption(int, void*) override { return 0; }
    ns_avc::krv_result SetParam(int, void* value, void** out) override {
        const auto* unit = static_cast<const ns_avc::krvSpsUnit*>(value);
        if (unit->data == nullptr || unit->length < 0 || static_cast<uint32_t>(unit->length) > limit)
            __builtin_trap();
        volatile uint8_t sum = 0;
        for (int32_t i = 0; i < unit->length; ++i)
            sum = static_cast<uint8_t>(sum + unit->data[i]);
        *out = answer;
        return 0;
    }
    uint32_t limit = 0;
    int32_t answer[3] = {640, 360, 66};
};

class fixed_sps_decoder final : public Corvane::CVideoDecoder2 {
public:
    fixed_sps_decoder() : CVideoDecoder2(false) {}
    ~fixed_sps_decoder() override { Uninit(); }
    fixed_sps_codec* codec = nullptr;

protected:
    int CreateCodecDecoder(ns_avc::krvIDecoder** out, int) override {
        codec = new fixed_sps_codec;
        *out = codec;
        return 0;
    }
};

fixed_sps_decoder* Decoder() {
    static fixed_sps_decoder* decoder = [] {
        Corvane::IMemoryBufferAllocator* made = nullptr;
        if (!Corvane::CreatePlainFrameAllocator(&made)) return static_cast<fixed_sps_decoder*>(nullptr);
        auto* d = new fixed_sps_decoder;  // lives for the process, as the fuzzer does
        const bool ready = d->Init(0, nullptr, made);
        made->Release();
        return ready ? d : nullptr;
    }();
    return decoder;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fixed_sps_decoder* decoder = Decoder();
    if (decoder == nullptr || decoder->codec == nullptr) return 0;
    const auto length = static_cast<uint32_t>(size);
    decoder->codec->limit = std::min<uint32_t>(length, Corvane::kSpsScratchBytes);
    uint8_t scratch[Corvane::kSpsScratchBytes];
    int32_t width = -1, height = -1, type = 0, profile = -1;
    Corvane::CCodecInfoCollection::ParseSpsInfo(scratch, decoder, size == 0 ? nullptr : data, length, &width,
                                                &height, &type, &profile);
    if (type < -1 || type > 31) __builtin_trap();
    if (type == 7 && (width != 640 || height != 360 || profile != 66)) __builtin_trap();
    return 0;
}
