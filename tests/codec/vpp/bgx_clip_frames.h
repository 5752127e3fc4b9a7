// The seeded clips of bgx_clip.h as the extraction takes them: the first frame as planar RGB
// for the learning, every frame as I420 for Process, the learning at a point on the backdrop
// and a grey-violet replacement far from every colour of the clips.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

#include "bgx_clip.h"   // beside this file
#include "bgx_frame.h"  // beside this file
#include "codec/vpp/krv_color_space_cvt.h"
#include "codec/vpp/krv_vpp_side.h"

namespace ns_vpp::bgx_test {

// A planar RGB or I420 picture over a buffer of its own, 16-aligned rows for the output.
struct clip_picture {
    std::vector<uint8_t> bytes;
    ns_util::krvPicture record{};
    clip_picture(int32_t format, int32_t w, int32_t h) {
        const int32_t aw = (w + 15) & ~15, ah = (h + 15) & ~15;
        if (format == ns_util::VIDEOFMT_RGB_PLANAR) {
            bytes.resize(size_t(3) * w * h);
            for (int k = 0; k < 3; ++k) {
                record.plane[k] = bytes.data() + size_t(k) * w * h;
                record.stride[k] = w;
                record.plane_size[k] = w * h;
            }
            record.width = w, record.height = h;
        } else {
            bytes.resize(size_t(aw) * ah * 3 / 2);
            krv_bg_describe_i420(&record, bytes.data(), aw, ah, aw, ah);
        }
        record.region_width = w;
        record.region_height = h;
        record.format = format;
        record.bit_depth = 8;
    }
    uint8_t Luma(int32_t x, int32_t y) const { return record.plane[0][int64_t(y) * record.stride[0] + x]; }
};

struct clip_frames {
    bgx_clip clip;
    clip_picture reference;
    std::vector<clip_picture> inputs;
    clip_frames(bgx_clip::backdrop backdrop, int32_t width, int32_t height, int32_t count)
        : clip(backdrop, width, height, 7), reference(ns_util::VIDEOFMT_RGB_PLANAR, width, height) {
        std::unique_ptr<krvCColorSpaceCvt> cvt(krvCColorSpaceCvt::Create(ns_util::g_krvCpuFlags));
        clip_picture rgb(ns_util::VIDEOFMT_RGB_PLANAR, width, height);
        for (int32_t f = 0; f < count; ++f) {
            const std::vector<uint8_t> drawn = clip.Planar(f);
            std::copy(drawn.begin(), drawn.end(), rgb.bytes.begin());
            if (f == 0) std::copy(drawn.begin(), drawn.end(), reference.bytes.begin());
            inputs.emplace_back(ns_util::VIDEOFMT_I420, width, height);
            EXPECT_EQ(cvt->Process(&rgb.record, &inputs.back().record), 0u);
        }
    }
};

// Learns the clip's backdrop from its first frame; *word the learned colour model's word.
// The key variants look for hues 120..240 (yellow-green to cyan): a blue screen (hue about
// 290) is learned at a point on it, as the wall is.
inline krv_result LearnClip(krvCBackgroundExtraction* x, bgx_clip::backdrop backdrop, clip_frames* frames,
                            uint32_t* word) {
    krvVppBackgroundQuery point{};
    point.input[0] = 24, point.input[1] = 24;  // the top-left of the backdrop
    frames->reference.record.side_info = &point;
    frames->reference.record.side_info_size = kKrvBackgroundQueryTag;
    const int32_t variant = backdrop == bgx_clip::green_screen ? krvCBackgroundExtraction::kParamLearnKeyStrict
                                                               : krvCBackgroundExtraction::kParamLearnAtPoint;
    const krv_result learned = x->SetParam(variant, &frames->reference.record);
    *word = uint32_t(point.value);
    return learned;
}

// The replacement: luma 150 with a violet cast (chroma 170).
constexpr uint8_t kReplacementLuma = 150, kReplacementChroma = 170;
inline krv_result StageReplacement(krvCBackgroundExtraction* x, clip_picture* replacement) {
    const size_t luma = size_t(replacement->record.stride[0]) * ((replacement->record.region_height + 15) & ~15);
    std::fill(replacement->bytes.begin(), replacement->bytes.begin() + luma, kReplacementLuma);
    std::fill(replacement->bytes.begin() + luma, replacement->bytes.end(), kReplacementChroma);
    return x->SetParam(krvCBackgroundExtraction::kParamBackground, &replacement->record);
}

// Of the judged pixels of one frame: the share `right` calls right.
template <class F>
double Share(const bgx_clip& clip, int32_t f, F right) {
    const std::vector<uint8_t> parts = clip.Parts(f);
    const std::vector<uint8_t> judged = bgx_clip::Judged(parts, clip.Width(), clip.Height());
    int64_t counted = 0, good = 0;
    for (int32_t y = 0; y < clip.Height(); ++y)
        for (int32_t x = 0; x < clip.Width(); ++x) {
            const size_t at = size_t(y) * clip.Width() + x;
            if (!judged[at]) continue;
            ++counted;
            good += right(x, y, parts[at] != 0) ? 1 : 0;
        }
    return counted > 0 ? double(good) / double(counted) : 0.0;
}

}  // namespace ns_vpp::bgx_test
