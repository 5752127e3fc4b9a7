// The special method (method 26): the screen-share background's and the encoder's picture
// operations on masks, block maps and colour keys, run through ProcessEx(operation, input,
// address of the output pointer):
//   0  a mask to a block map            1  the input's foreground into the base picture
//   3  the input into the base by a mask 4  a rectangle's aspect fitted into a picture
//   7  blank a picture's background     8  the input's mask followed by its scaled luma
//   9  the input's foreground mask      10 a colour-key matte by the block-map helper
//   11 the input into the base by the parameter-13 mask in the parameter-12 rectangle
//   14 scale                            15 blend three pictures    16 a solid background
// The foreground is found by a green key, a block map (refined pixel by pixel against the
// base picture when the input is small against its rectangle), a key colour or a caller's
// mask. Single-threaded on the caller's thread; buffers grow on demand and stay.
#pragma once

#include <cstdint>
#include <memory>

#include "codec/vpp/krv_bilinear.h"
#include "codec/vpp/krv_block_map_helper.h"
#include "codec/vpp/krv_color_space_cvt.h"
#include "codec/vpp/krv_sm_kernels.h"
#include "codec/vpp/krv_upsample.h"
#include "codec/vpp/krv_upsample_bilinear.h"
#include "codec/vpp/krv_vpp_algo.h"
#include "codec/vpp/krv_vpp_side.h"

namespace ns_vpp {

// Operation 0's input: a mask and the working size it is classified at.
struct krvMaskSource {
    int32_t unused0, unused1;
    int32_t work_width, work_height;
    int32_t mask_width, mask_height, mask_stride;
    int32_t unused2;
    uint8_t* mask;  // 8-bit, 255 foreground
    int32_t unused3;
    int32_t mode;  // 2: three classes, scaled keeping the aspect; else two classes, plain scaling
};

// The planes a picture's format needs are all there.
bool krv_picture_complete(const krvPicture& p);

class krvCSpecialMethod final : public krvIVppAlgoBase {
public:
    static constexpr int32_t kMethod = 26;

    static krvCSpecialMethod* Create(uint32_t cpu_flags);  // null when memory runs out
    explicit krvCSpecialMethod(uint32_t cpu_flags);
    ~krvCSpecialMethod() override;

    krv_result Process(krvPicture*, krvPicture*) override { return 0; }
    // 2: the base picture (an I420 one is borrowed, any other is copied as I420); 6: a
    // krvMaskDesc (copied); 12: the placement rectangle (four int32, copied); 13: the mask
    // picture of operation 11 (borrowed). Other ids answer 0.
    krv_result SetParam(int32_t id, void* value) override;
    krv_result ProcessEx(int32_t operation, void* input, void* output) override;

    // Shared steps, exposed for the tests and the peer checks.
    // 1 when an input a wide is small against a rectangle b wide.
    static int32_t IsSmallInput(int32_t a, int32_t b);
    // The level below which the top 1/128 of a histogram's n samples lie, by runs of bins.
    static int32_t TopLevel(const int32_t* histogram, int32_t bins, int64_t n);
    // Operation 4 on (picture width, height) and (x, y, w, h), in place.
    static krv_result FitRegion(int32_t width, int32_t height, int32_t* rect);
    // The source scaled into the target region keeping its aspect, centred, the rest of the
    // target's first plane 0.
    krv_result ScaleLetterboxed(krvPicture* source, krvPicture* target);
    krv_result ScalePicture(krvPicture* source, krvPicture* target);

    // What the last block refinement measured: per class (0 foreground, 1 background) the
    // rounded mean block differences of Y, U, V between input and base, and the
    // background's top levels; how many blocks it refined.
    struct refine_stats {
        int32_t mean[2][3];
        int32_t top[3];
        int32_t refined;
    };
    const refine_stats& RefineStats() const { return stats_; }
    int32_t SmallInput() const { return small_input_; }
    int32_t FillCount() const { return fills_; }  // times the solid-colour picture was filled

private:
    // A 32-byte aligned block that grows (freeing the old one first) and never shrinks.
    struct buffer {
        uint8_t* p = nullptr;
        int64_t capacity = 0;
        bool Ensure(int64_t bytes);
        void Release();
        ~buffer();
        buffer() = default;
        buffer(const buffer&) = delete;
        buffer& operator=(const buffer&) = delete;
    };
    // A block of the refinement grid.
    struct rblock {
        int32_t col, row, w, h;
        uint8_t border, empty;
        int32_t d[3];  // mean differences Y, U, V; -1 until computed
    };

    // A single 8-bit plane as a picture record of w × h samples (the plane in all three slots).
    static krvPicture MaskPicture(const uint8_t* plane, int32_t stride, int32_t w, int32_t h);
    // Bytes of an I420 picture of w × h, and its planes laid out in `buffer` (strides w and
    // half of w rounded up) for the record's width and height.
    static int64_t I420Bytes(int64_t w, int64_t h);
    static void LayOutI420(krvPicture* p, uint8_t* buffer);
    // The half-size mask doubled into a full-size one of w × h; an odd last column or row
    // repeats its neighbour.
    void UpsampleHalf(uint8_t* full, int32_t fs, const uint8_t* half, int32_t hs, int32_t w, int32_t h);
    krv_result EnsureSubAlgorithms();
    krv_result ToI420(const krvPicture& source, krvPicture* view);
    krv_result InputView(const krvPicture* input, krvPicture* view);
    // The placement rectangle even, not empty and inside both pictures; a block map's blocks
    // square. Then the scalers are made.
    krv_result CheckRect(const krvPicture& output, const krvPicture& base,
                         const krvBlockMapDesc* map = nullptr);
    krv_result CopyPictureRegion(const krvPicture& source, krvPicture& target);
    krv_result PrepareWorkPlanes(const krvPicture& source, const krvPicture& target);
    krv_result AllocRefineBuffers(int32_t w, int32_t h);
    krv_result AllocWorkPictureA(int32_t w, int32_t h);
    krv_result BuildKeyMask(uint8_t* mask, int32_t stride, const krvPicture& picture);
    void ErodeHalf(krvPicture& from, const krvPicture& to, int32_t hw, int32_t hh, int32_t strips,
                   int32_t bands);
    krv_result ReorderBlockMap(const krvBlockMapDesc& map);
    krv_result FillBlockMask(int32_t w, int32_t h);
    krv_result BlockComposite(krvPicture& output, const krvPicture& input, const krvPicture& base);
    krv_result BuildBlockMask(krvPicture& mask, const krvPicture& input, const krvBlockMapDesc& map,
                              const krvPicture& base);
    void BlockStatistics(int32_t c16, int32_t r16);
    void RefineMask(int32_t c16, int32_t r16, uint8_t* mask, int32_t ms);
    void RefineBlock(const rblock& b, int32_t c16, int32_t r16, uint8_t* mask, int32_t ms);
    void BlockDifference(rblock& b);
    krv_result ComposeInRect(krvPicture& output, krvPicture& input, krvPicture& mask, const krvPicture& base);
    krv_result Blend(const krvPicture& alpha, const krvPicture& fg, const krvPicture& bg, krvPicture& out);

    krv_result BuildBlockMap(const krvMaskSource* source, krvBlockMapDesc* map);
    krv_result ComposeOverlay(const krvPicture* input, krvPicture* output);
    krv_result ComposeWithMask(const krvPicture* input, krvPicture* output);
    krv_result BlankBackground(krvPicture* input, krvPicture* output);
    krv_result ComposeAlpha(const krvPicture* input, krvPicture* output);
    krv_result MakeMask(const krvPicture* input, krvPicture* output);
    krv_result KeyMatte(const krvPicture* input, krvPicture* output);
    krv_result ComposeExternal(krvPicture* input, krvPicture* output);
    krv_result BlendThree(krvPicture* pictures, krvPicture* output);
    krv_result ColourBackground(krvPicture* input, krvPicture* output);
    struct mask_codes {
        krv_result level, no_base, key_missing, block_missing;
    };
    krv_result MaskInto(const krvPicture& view, const krvOverlayDesc& desc, const krvOverlayDesc& out_desc,
                        krvPicture& out, const mask_codes& codes);

    uint32_t flags_;
    krv_sm_kernels k_;
    std::unique_ptr<krvCUpsample> cubic_;
    std::unique_ptr<krvCBilinear> bilinear_;
    std::unique_ptr<krvCUpSampleBilinear> upsampler_;
    std::unique_ptr<krvCColorSpaceCvt> converter_;
    std::unique_ptr<krvCBlockMapHelper> helper_;

    buffer work_mask_;  // operation 0's scaled mask
    buffer converted_;  // the I420 copy of a non-I420 input
    buffer base_copy_;  // the I420 copy of a non-I420 base picture
    buffer solid_;      // operation 16's solid-colour picture (never shares the base copy)
    buffer planes_;     // the four work pictures
    buffer tables_;     // six summed-area tables
    buffer pictures_;   // work pictures A and B
    buffer rows_;       // the block map row by row
    buffer records_;    // the refinement grid

    krvPicture* base_ = nullptr;
    krvPicture base_record_{};
    const krvPicture* mask_picture_ = nullptr;
    krvMaskDesc mask_desc_{};
    int32_t rect_[4] = {};
    krvBlockMapDesc map_{};                   // the current block map, row by row once reordered
    krvPicture work_[4]{};                    // key mask, its erosion, rect mask, its erosion
    int32_t strips_[2] = {}, bands_[2] = {};  // of the source and target sizes
    krvPicture picture_a_{}, picture_b_{};
    int32_t* table_[6] = {};        // base Y, U, V, input Y, U, V at entry (0, 0)
    int32_t table_stride_[2] = {};  // luma, chroma
    int32_t level_ = 0;             // twice the descriptor's erosion level
    int32_t small_input_ = 1;
    uint8_t fill_cache_[3] = {};
    int64_t fill_cache_bytes_ = -1;
    krvPicture solid_record_{};
    int32_t fills_ = 0;
    refine_stats stats_{};
    int32_t input_w_ = 0, input_h_ = 0;  // the refinement's input size
};

}  // namespace ns_vpp
