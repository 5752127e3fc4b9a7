// Pictures and worker pools for the tests of the encoder's picture analyses: I420 pictures
// of whole macroblocks in 32-byte aligned planes (rows padded like the codec's), wrapped as
// codec pictures with their own information record, and a pool of a chosen job count.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <random>

#include "codec/avc/krv_dec_picture.h"
#include "codec/avc/krv_encode_config.h"
#include "codec/avc/krv_pic_stats.h"
#include "codec/util/krv_memory.h"
#include "codec/util/krv_picture.h"
#include "codec/util/krv_thread_pool.h"

namespace analysis_test {

struct aligned_plane {
    explicit aligned_plane(size_t bytes) : data(static_cast<uint8_t*>(ns_util::krv_aligned_malloc(bytes, 0, 0))) {}
    ~aligned_plane() { ns_util::krv_aligned_free(data); }
    aligned_plane(const aligned_plane&) = delete;
    aligned_plane& operator=(const aligned_plane&) = delete;
    uint8_t* data;
};

class picture {
public:
    picture(int width, int height, int pad = 32)
        : width_(width), height_(height), luma_stride_(width + pad), chroma_stride_((width + pad) / 2),
          y_(size_t(luma_stride_) * height), u_(size_t(chroma_stride_) * height / 2),
          v_(size_t(chroma_stride_) * height / 2) {
        ns_util::krvPicture record{};
        record.plane[0] = y_.data;
        record.plane[1] = u_.data;
        record.plane[2] = v_.data;
        record.plane_size[0] = luma_stride_ * height;
        record.plane_size[1] = record.plane_size[2] = chroma_stride_ * height / 2;
        record.width = record.region_width = width;
        record.height = record.region_height = height;
        record.stride[0] = luma_stride_;
        record.stride[1] = record.stride[2] = chroma_stride_;
        record.bit_depth = 8;
        record.format = ns_util::VIDEOFMT_I420;
        pic_ = ns_avc::krvCYuvPicture::Create(record);
        if (pic_) pic_->info = &info_;
        fill(0, 128);
    }

    void fill(uint8_t luma, uint8_t chroma) {
        std::memset(y_.data, luma, size_t(luma_stride_) * height_);
        std::memset(u_.data, chroma, size_t(chroma_stride_) * height_ / 2);
        std::memset(v_.data, chroma, size_t(chroma_stride_) * height_ / 2);
    }
    void randomise(std::mt19937& rng) {
        for (int p = 0; p < 3; ++p)
            for (int y = 0; y < plane_height(p); ++y)
                for (int x = 0; x < plane_width(p); ++x) at(p, x, y) = uint8_t(rng());
    }
    // This picture as `other` plus noise of at most `amplitude` per sample.
    void copy_with_noise(const picture& other, std::mt19937& rng, int amplitude) {
        for (int p = 0; p < 3; ++p)
            for (int y = 0; y < plane_height(p); ++y)
                for (int x = 0; x < plane_width(p); ++x) {
                    const int noise = amplitude ? int(rng() % (2 * amplitude + 1)) - amplitude : 0;
                    at(p, x, y) = uint8_t(std::clamp(other.at(p, x, y) + noise, 0, 255));
                }
    }

    int plane_width(int p) const { return p ? width_ / 2 : width_; }
    int plane_height(int p) const { return p ? height_ / 2 : height_; }
    int stride(int p) const { return p ? chroma_stride_ : luma_stride_; }
    uint8_t* plane(int p) const { return p == 0 ? y_.data : p == 1 ? u_.data : v_.data; }
    uint8_t& at(int p, int x, int y) const { return plane(p)[ptrdiff_t(y) * stride(p) + x]; }

    ns_avc::krvCYuvPicture* get() const { return pic_.get(); }
    ns_avc::krvEncPicInfo& info() { return info_; }
    int width() const { return width_; }
    int height() const { return height_; }

private:
    int width_, height_, luma_stride_, chroma_stride_;
    aligned_plane y_, u_, v_;
    ns_avc::krvEncPicInfo info_;
    std::unique_ptr<ns_avc::krvCYuvPicture> pic_;
};

// A layer configuration with the switches the analyses read.
inline ns_avc::krvLayerEncodeConfig layer_config(int rc_mode, int md, int aq, int bgd) {
    ns_avc::krvLayerEncodeConfig c{};
    c.rc_mode = rc_mode;
    c.md = md;
    c.aq = aq;
    c.bgd = bgd;
    return c;
}

// A wrapper whose pool runs `jobs` jobs at once (one: the inline pool).
inline std::unique_ptr<ns_util::krvCThreadMgrWrapper> make_pool(int jobs) {
    auto wrapper = std::make_unique<ns_util::krvCThreadMgrWrapper>();
    ns_util::krv_result rc = 0;
    if (wrapper->CreateThreadMgr(jobs, &rc) == nullptr) ADD_FAILURE() << "no pool of " << jobs << ": " << rc;
    return wrapper;
}

}  // namespace analysis_test
