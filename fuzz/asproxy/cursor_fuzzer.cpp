// Cursor payloads as a peer sends them, plain and Huffman-coded, into one cursor decoder, and
// the input itself into the Huffman buffer decoder. The first byte picks how the rest is
// used: bit 0 sends it through the Huffman encoder first (so that decoding reaches the
// message parser), bits 1-2 split it into several payloads at bytes of the value 0xA5 (so
// that a shape is followed by positions). Every frame must pass the cursor frame validator
// once stamped and convert to pixels inside its bitmaps, and a decoded Huffman stream may
// never exceed its limit.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "asproxy/cursor_decoder.h"
#include "asproxy/huffman_codec.h"
#include "source/cursor_image.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0 || size > (1u << 20)) return 0;
    const uint8_t mode = data[0];
    const std::vector<uint8_t> input(data + 1, data + size);

    std::vector<uint8_t> plain;
    if (Corvane::HuffDecodeBuffer(input.data(), static_cast<uint32_t>(input.size()), &plain) == 0 &&
        plain.size() > Corvane::kHuffMaxDecodedBytes)
        std::abort();

    std::vector<std::vector<uint8_t>> payloads;
    if ((mode & 6) != 0) {
        std::vector<uint8_t> current;
        for (const uint8_t b : input) {
            if (b == 0xA5) {
                payloads.push_back(current);
                current.clear();
            } else {
                current.push_back(b);
            }
        }
        payloads.push_back(current);
    } else {
        payloads.push_back(input);
    }

    Corvane::CASCursorDecoder decoder;
    decoder.SetDebugDumps(false);
    if (!decoder.Init()) std::abort();
    for (std::vector<uint8_t>& payload : payloads) {
        if ((mode & 1) != 0 && !payload.empty()) {
            std::vector<uint8_t> coded;
            if (Corvane::HuffEncodeBuffer(payload.data() + 1, static_cast<uint32_t>(payload.size() - 1), &coded) != 0)
                std::abort();
            payload.resize(1);
            payload[0] = 1;
            payload.insert(payload.end(), coded.begin(), coded.end());
        }
        Corvane::IContainer* frame = nullptr;
        const bool ok = (mode & 8) != 0
                            ? decoder.DecodeBasic(payload.data(), static_cast<uint32_t>(payload.size()), &frame)
                            : decoder.Decode(payload.data(), static_cast<uint32_t>(payload.size()), &frame);
        if (ok != (frame != nullptr)) std::abort();
        if (frame != nullptr) {
            Corvane::SetCursorFrameTimestamp(frame, 1);
            Corvane::CursorFrameFields f;
            if (!Corvane::ReadCursorFrame(frame, &f)) std::abort();
            // What a renderer does with it: every row, at the stride (renderers cap the sides;
            // a megapixel keeps each run quick).
            const size_t area = size_t(f.size.width) * size_t(f.size.height);
            if (area <= (size_t{1} << 20)) {
                std::vector<uint8_t> pixels(area * 4);
                Corvane::CopyCursorImage(uint32_t(f.size.width), uint32_t(f.size.height), f.stride,
                                         f.bitsPerPixel, f.maskData, f.colorData, pixels.data());
            }
            frame->Release();
        }
    }
    return 0;
}
