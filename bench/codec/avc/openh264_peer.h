// OpenH264's encoder as the benchmarks' peer: an instance that goes with its owner, and the
// picture record of one frame of a clip held as whole I420 pictures.
#pragma once

#include <wels/codec_api.h>

#include <cstdint>
#include <memory>

namespace krv_bench {

using openh264_encoder = std::unique_ptr<ISVCEncoder, void (*)(ISVCEncoder*)>;

// Uninitialised and destroyed with its owner; null when none can be made.
inline openh264_encoder make_openh264_encoder() {
    ISVCEncoder* encoder = nullptr;
    if (WelsCreateSVCEncoder(&encoder) != 0) encoder = nullptr;
    return openh264_encoder(encoder, [](ISVCEncoder* e) {
        e->Uninitialize();
        WelsDestroySVCEncoder(e);
    });
}

// Frame `index` of the clip: its luma at `y`, the chroma planes behind it, 33 ms apart.
inline SSourcePicture openh264_i420_picture(const uint8_t* y, int w, int h, int index) {
    SSourcePicture picture{};
    picture.iColorFormat = videoFormatI420;
    picture.iPicWidth = w;
    picture.iPicHeight = h;
    picture.iStride[0] = w;
    picture.iStride[1] = picture.iStride[2] = w / 2;
    auto* luma = const_cast<uint8_t*>(y);
    picture.pData[0] = luma;
    picture.pData[1] = luma + w * h;
    picture.pData[2] = luma + w * h * 5 / 4;
    picture.uiTimeStamp = int64_t(index) * 33;
    return picture;
}

}  // namespace krv_bench
