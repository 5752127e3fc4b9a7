// The H.264 framework decoder over a codec whose every answer comes from the input: the
// result, the picture's buffer (asked through the decoder's callback at a size of the
// input's, or memory the codec never asked for), the picture's sizes, region and strides, and
// the side record's sample aspect and range byte.
#include <cstdint>
#include <vector>

#include "fuzz/source/share_frames_input.h"
#include "source/frame_attributes.h"
#include "source/video_decoder.h"

namespace {

using miravon::fuzz::input_reader;

// Plays the codec from a script: each decode call takes its next bytes from the reader the entry
// point also uses, so the answers depend on how many calls came before. The compressed data passed
// in is ignored.
class input_codec final : public ns_avc::krvIDecoder {
public:
    explicit input_codec(input_reader* in) : in_(in) {}
    ns_avc::krv_result Init(const krvDecoderInitParam* param, int) override {
        // Init must come before any decode, which asks this callback for picture memory.
        buffers_ = param->buffer_callback;
        return 0;
    }
    ns_avc::krv_result Uninit() override { return 0; }
    ns_avc::krv_result Decode(const ns_util::krvDecodeInput* input, ns_util::krvPicture* output) override {
        return DecodeFrame(input, output);
    }
    ns_avc::krv_result DecodeFrame(const ns_util::krvDecodeInput*, ns_util::krvPicture* output) override {
        // The bits are tested in order, so a lower one hides the rest: bit 0 returns an error
        // code, bit 1 no picture, bit 2 uses memory that did not come from the callback. Bit 3
        // matters only for callback memory.
        const uint8_t what = in_->u8();
        if (what & 1) return -static_cast<int32_t>(in_->u16());
        if (what & 2) return 0;  // no picture
        const int32_t width = in_->u16() % 513, height = in_->u16() % 513;
        void* data = foreign_.data();
        if (!(what & 4)) {
            const int32_t wanted = width * height * 3 / 2;
            // The size runs from 1 to 64 bytes more than the picture needs, so it may fall short.
            // For 16 x 16, 384 bytes are needed and 1 to 448 are asked for.
            const int32_t size = static_cast<int32_t>(in_->u32() % static_cast<uint32_t>(wanted + 64)) + 1;
            int unsplit = 0;
            if (buffers_->GetBuffer(&data, &unsplit, size, 16) != 0) return -16;
            // Adds up to two references and may then release one, so the count can end above, at
            // or below where GetBuffer left it.
            for (int i = in_->u8() % 3; i > 0; --i)
                buffers_->AddRefBuffer(data);
            if (what & 8) buffers_->ReleaseBuffer(data);
        }
        output->plane[0] = static_cast<uint8_t*>(data);
        output->width = width;
        output->height = height;
        // Signed and unrelated to the width and height, so the region may be negative or reach
        // outside the picture.
        output->region_x = in_->i16();
        output->region_y = in_->i16();
        output->region_width = in_->i16();
        output->region_height = in_->i16();
        for (int32_t& stride : output->stride)
            stride = in_->i16();
        // The caller supplies the side record; it is filled in place and must already point to a
        // krvPictureExt.
        auto* side = static_cast<ns_avc::krvPictureExt*>(output->side_info);
        side->sarWidth = static_cast<int32_t>(in_->u32());
        side->sarHeight = static_cast<int32_t>(in_->u32());
        side->videoRange = in_->u8() % 4;
        return 0;
    }
    ns_avc::krv_result SetOption(int, const void*) override { return 0; }
    ns_avc::krv_result GetOption(int, void*) override { return 0; }
    ns_avc::krv_result SetParam(int, void*, void**) override { return 0; }

private:
    input_reader* in_;
    ns_util::krvIBufferCallBack* buffers_ = nullptr;
    // Only 64 bytes, however large the picture claims to be.
    std::vector<uint8_t> foreign_ = std::vector<uint8_t>(64);
};

class fuzzed_decoder final : public Corvane::CVideoDecoder2 {
public:
    fuzzed_decoder(bool perUnit, input_reader* in) : CVideoDecoder2(perUnit), in_(in) {}
    // Uninit runs here while this class is still whole; from the base destructor, virtual calls
    // would no longer reach its overrides.
    ~fuzzed_decoder() override { Uninit(); }

protected:
    int CreateCodecDecoder(ns_avc::krvIDecoder** out, int) override {
        *out = new input_codec(in_);
        return 0;
    }

private:
    input_reader* in_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace Corvane;
    IMemoryBufferAllocator* made = nullptr;
    if (!CreatePlainFrameAllocator(&made)) return 0;
    const CTvnPtr<IMemoryBufferAllocator> allocator(made);
    input_reader in(data, size);
    // The decoder and its codec keep a pointer to the reader, so the reader is declared first and
    // outlives them.
    fuzzed_decoder decoder(in.u8() & 1, &in);
    if (!decoder.Init(0, nullptr, allocator.get())) return 0;
    static const uint8_t kSlice[] = {0x65, 0x88, 0x84};
    const VideoDecodeUnit units[3] = {{kSlice, 3}, {kSlice, 3}, {kSlice, 3}};
    // Each step passes one to three identical units, as the scripted codec never looks at them.
    for (int step = 0; step < 4 && !in.empty(); ++step) {
        IContainer* frame = nullptr;
        bool severe = false;
        if (decoder.Decode(std::span(units, 1 + in.u8() % 3), &frame, &severe)) {
            // Read the whole picture the frame claims, as a consumer would.
            const CTvnPtr<IContainer> held(frame);
            const TvnSize size = GetVideoFrameSize(frame);
            const uint8_t* pixels = GetVideoFrameData(frame);
            const size_t bytes = size_t{size.width} * size.height * 3 / 2;
            // A successful decode must come with pixels for the whole picture at 12 bits each; a
            // smaller data size stops the run.
            if (pixels == nullptr || GetVideoFrameDataSize(frame) < bytes) __builtin_trap();
            volatile uint8_t sum = 0;
            // Every 61st byte is a sample that keeps large pictures quick: 320 x 180 is 86400
            // bytes and takes 1417 reads. The volatile sum keeps the compiler from dropping them.
            for (size_t i = 0; i < bytes; i += 61)
                sum = static_cast<uint8_t>(sum + pixels[i]);
        }
    }
    return 0;
}
