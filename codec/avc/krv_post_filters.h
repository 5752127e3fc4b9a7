// The decoder's own post-filters, run on a decoded picture before it is shown:
//
// - post-deblocking (krvCPostDeblock): a 5-tap filter that only touches samples whose four
//   neighbours along the line lie within a flatness limit, vertically then horizontally,
//   then, on luma, a smoothing of low-variance 15-sample windows along rows and columns;
// - deringing (krvCDering): per 8x8 luma block of a coarsely coded macroblock, a search
//   for the dominant edge direction, a first pass along that direction and a second pass
//   across it, on bands of rows over a worker pool.
//
// Both filters reach their per-sample work through kernel slots holding the portable
// kernels below, which the SIMD forms replace sample for sample.
#pragma once

#include <cstdint>
#include <memory>

#include "codec/util/krv_picture.h"
#include "codec/util/krv_result.h"
#include "codec/util/krv_thread_pool.h"

namespace ns_avc {

using ns_util::krv_result;

struct krvPostFrameRecord;

inline constexpr krv_result kPostDeblockBadRegion = 0xff8affbd;
inline constexpr krv_result kPostDeblockBadParamId = 0xff97ffbb;
inline constexpr krv_result kPostDeblockNullParam = 0xffa2ffbf;
inline constexpr krv_result kDeringSizeMismatch = 0xff1fffbd;
inline constexpr krv_result kDeringNoArrays = 0xff19ffbf;
inline constexpr krv_result kDeringNoMemory = 0xff29fff0;
inline constexpr krv_result kDeringNullPool = 0xffc5ffbf;
inline constexpr krv_result kDeringBadParamId = 0xffbdffbb;
inline constexpr krv_result kDeringBadQueryId = 0xffa8ffbb;
inline constexpr krv_result kDeringNullQuery = 0xffb4ffbf;

// Parameter ids of the filters.
inline constexpr uint32_t kPostParamFrame = 0;           // dering: the picture's krvPostFrameRecord
inline constexpr uint32_t kPostParamSharePool = 0x70001;  // dering: a krvCThreadMgrWrapper to borrow from
inline constexpr uint32_t kPostParamLumaOnly = 0x80001;   // query: 1 when chroma passes unchanged

// Post-deblocking limits by level 0..51 (the picture's average QP).
extern const uint8_t kPostDeblockFlatness[52];
extern const int32_t kPostDeblockVariance[52];

// ---- kernels

// Direction of one 8x8 block: 0 (x + y constant), 1 (rows), 2 (x − y constant), 3 (columns)
// or −1 for an all-zero block; *variance is best cost minus the perpendicular's, >> 10
// (all bits set with −1).
using krv_dering_find_dir_fn = int (*)(const uint8_t* src, int src_stride, uint32_t* variance);
// First pass of one block along `direction`, src to dst; nothing for another direction.
using krv_dering_filter_fn = void (*)(uint8_t* dst, int dst_stride, const uint8_t* src, int src_stride,
                                      int strength, int direction);
// Second pass of one block across `direction` (vertical taps for 1, horizontal for 0, 2, 3)
// from the first pass's src, thresholds widened by the distance to the input ref.
using krv_dering_cross_fn = void (*)(uint8_t* dst, int dst_stride, const uint8_t* src, int src_stride,
                                     const uint8_t* ref, int ref_stride, int strength, int direction);
// The 5-tap flat-area filter of `rows` rows from src to dst, vertical then horizontal.
using krv_post_deblock_down_across_fn = void (*)(const uint8_t* src, uint8_t* dst, int src_stride, int dst_stride,
                                                 int rows, int width, int flatness_limit);
// Variance smoothing in place; horizontal: positions 0 .. cols − 9 of each row.
using krv_post_deblock_smooth_fn = void (*)(uint8_t* p, int stride, int rows, int cols, int variance_limit);

int krv_dering_find_dir_c(const uint8_t* src, int src_stride, uint32_t* variance);
void krv_dering_filter_c(uint8_t* dst, int dst_stride, const uint8_t* src, int src_stride, int strength,
                         int direction);
void krv_dering_cross_c(uint8_t* dst, int dst_stride, const uint8_t* src, int src_stride, const uint8_t* ref,
                        int ref_stride, int strength, int direction);
void krv_post_deblock_down_across_c(const uint8_t* src, uint8_t* dst, int src_stride, int dst_stride, int rows,
                                    int width, int flatness_limit);
void krv_post_deblock_smooth_h_c(uint8_t* p, int stride, int rows, int cols, int variance_limit);
// Rows 0 .. rows − 1 of every column, in place (reads rows −8 .. rows + 6).
void krv_post_deblock_smooth_v_c(uint8_t* p, int stride, int rows, int cols, int variance_limit);

// Dering strength of a block's variance: 7 below 64, then rising with log2 up to 26.
int krv_dering_strength(uint32_t variance);
// The direction of the largest of the four costs (the lowest on a tie, −1 when all are 0)
// with its variance; both forms of the direction search end here.
int krv_dering_pick_direction(const uint32_t (&cost)[4], uint32_t* variance);

// SSE2 kernels. The deringing ones hold the strength, three times it and every sample
// difference in 16-bit lanes: strengths below 10923. The two dispatchers call the kernel of
// the direction, and nothing for a direction without one.
int krv_dering_find_dir_sse2(const uint8_t* src, int src_stride, uint32_t* variance);
void krv_dering_filter_d0_sse2(uint8_t* dst, int dst_stride, const uint8_t* src, int src_stride, int strength);
void krv_dering_filter_d1_sse2(uint8_t* dst, int dst_stride, const uint8_t* src, int src_stride, int strength);
void krv_dering_filter_d2_sse2(uint8_t* dst, int dst_stride, const uint8_t* src, int src_stride, int strength);
void krv_dering_filter_d3_sse2(uint8_t* dst, int dst_stride, const uint8_t* src, int src_stride, int strength);
void krv_dering_cross_v_sse2(uint8_t* dst, int dst_stride, const uint8_t* src, int src_stride, const uint8_t* ref,
                             int ref_stride, int strength);
void krv_dering_cross_h_sse2(uint8_t* dst, int dst_stride, const uint8_t* src, int src_stride, const uint8_t* ref,
                             int ref_stride, int strength);
void krv_dering_filter_sse2(uint8_t* dst, int dst_stride, const uint8_t* src, int src_stride, int strength,
                            int direction);
void krv_dering_cross_sse2(uint8_t* dst, int dst_stride, const uint8_t* src, int src_stride, const uint8_t* ref,
                           int ref_stride, int strength, int direction);
void krv_copy_block8x8_sse2(uint8_t* dst, int dst_stride, const uint8_t* src, int src_stride);  // 8 rows of 8
// The 5-tap filter loads and stores 16 bytes aligned: src and dst rows 16-byte aligned, width
// a multiple of 16 and at least 32. Horizontal smoothing makes 8 results a step: cols − 8 a
// positive multiple of 8. Vertical smoothing runs 8 columns at a time (cols rounded up to 8),
// reads rows −8 .. rows + 6 and writes row y's result into row y − 8.
void krv_post_deblock_down_across_sse2(const uint8_t* src, uint8_t* dst, int src_stride, int dst_stride, int rows,
                                       int width, int flatness_limit);
void krv_post_deblock_smooth_h_sse2(uint8_t* p, int stride, int rows, int cols, int variance_limit);
void krv_post_deblock_smooth_v_sse2(uint8_t* p, int stride, int rows, int cols, int variance_limit);

// The kernel slots of each filter for a CPU-flag word. Deringing takes the SSE2 forms with
// bit 0. Post-deblocking takes them only with bit 0 and a detected word (bits 24–27 equal to
// 1 or 2); its SIMD vertical kernel writes 8 rows up, so it comes with krvCPostDeblockASM, and
// SmoothV is null for the portable filter, whose VerticalFlatSmooth works in place.
struct krv_dering_kernels {
    krv_dering_find_dir_fn FindDir;
    krv_dering_filter_fn Filter;
    krv_dering_cross_fn Cross;
};
krv_dering_kernels krv_choose_dering_kernels(uint32_t cpu_flags);
struct krv_post_deblock_kernels {
    krv_post_deblock_down_across_fn DownAcross;
    krv_post_deblock_smooth_fn SmoothH;
    krv_post_deblock_smooth_fn SmoothV;
};
krv_post_deblock_kernels krv_choose_post_deblock_kernels(uint32_t cpu_flags);

// Copies the chroma of the input's region into the output's where the output's planes are
// its own: both planes of I420, YV12 or I444, the interleaved plane of NV12 and NV21.
void krv_copy_chroma_region(const ns_util::krvPicture& input, ns_util::krvPicture& output);

// ---- filters

class krvIVppAlgoBase {
public:
    virtual ~krvIVppAlgoBase() = default;
    virtual krv_result Process(const ns_util::krvPicture* input, ns_util::krvPicture* output) = 0;
    virtual krv_result SetParam(uint32_t id, void* value) { return 0; }
    virtual krv_result GetParam(uint32_t id, void* out) { return 0; }
    virtual krv_result ProcessEx(int kind, const ns_util::krvPicture* input, ns_util::krvPicture* output) {
        return 0;
    }
};

class krvCPostDeblock : public krvIVppAlgoBase {
public:
    static constexpr uint32_t kMethod = 0x80008;

    krvCPostDeblock();
    // Process: the output region must start at column 0, span the output's width and have
    // more than 32 rows (else kPostDeblockBadRegion). A picture whose widths or strides miss
    // the kernels' alignment is copied unfiltered.
    krv_result Process(const ns_util::krvPicture* input, ns_util::krvPicture* output) override;
    // id 0 with a pointer to the level (0..51).
    krv_result SetParam(uint32_t id, void* value) override;
    // Vertical variance smoothing of rows 0 .. rows − 1 of the plane, in place.
    virtual void VerticalFlatSmooth(uint8_t* plane, int stride, int rows, int width, int threshold);

    int Level() const { return level_; }

protected:
    krvCPostDeblock(krv_post_deblock_down_across_fn down_across, krv_post_deblock_smooth_fn smooth_h);

    krv_post_deblock_down_across_fn down_across_;
    krv_post_deblock_smooth_fn smooth_h_;
    int32_t level_ = 0;
};

// Post-deblocking with a vertical smoothing kernel that writes each row's result 8 rows up
// (it never overwrites a row it still reads): the 8 rows above the range are kept aside,
// the results moved down into place, and the kept rows put back.
class krvCPostDeblockASM final : public krvCPostDeblock {
public:
    krvCPostDeblockASM(krv_post_deblock_down_across_fn down_across, krv_post_deblock_smooth_fn smooth_h,
                       krv_post_deblock_smooth_fn smooth_v_up8);
    ~krvCPostDeblockASM() override;
    void VerticalFlatSmooth(uint8_t* plane, int stride, int rows, int width, int threshold) override;

private:
    krv_post_deblock_smooth_fn smooth_v_up8_;
    std::unique_ptr<uint8_t[]> scratch_;  // 8 rows
    int scratch_width_ = 0;
};

// The post-deblocking filter for a CPU-flag word.
std::unique_ptr<krvCPostDeblock> krvCreatePostDeblock(uint32_t cpu_flags);

class krvCDering final : public krvIVppAlgoBase, public ns_util::krvIThreadRoutine {
public:
    static constexpr uint32_t kMethod = 0x80009;

    explicit krvCDering(uint32_t cpu_flags);
    ~krvCDering() override;
    krvCDering(const krvCDering&) = delete;
    krvCDering& operator=(const krvCDering&) = delete;

    // Luma of equal-sized input and output regions; chroma is copied where the output's
    // planes are its own.
    krv_result Process(const ns_util::krvPicture* input, ns_util::krvPicture* output) override;
    krv_result SetParam(uint32_t id, void* value) override;
    krv_result GetParam(uint32_t id, void* out) override;
    // One band of one pass (param: a band record).
    ns_util::krv_result Run(void* param) override;

    // The last picture's choices per 8x8 block (−1: not filtered), and its thread count.
    int Direction(int block_x, int block_y) const { return directions_[block_y * blocks_w_ + block_x]; }
    int ThreadCount() const { return threads_used_; }

private:
    struct band {
        int pass;
        int first_row;  // in blocks
        int end_row;
    };
    static constexpr int kCodedQp = 28;
    static constexpr int kSkippedQp = 30;

    bool Selected(int block_x, int block_y) const;
    void SearchAndFilter(int first_row, int end_row);
    void FilterAcross(int first_row, int end_row);
    krv_result Reserve(int width, int height);

    krv_dering_find_dir_fn find_dir_;
    krv_dering_filter_fn filter_;
    krv_dering_cross_fn cross_;
    ns_util::krvCThreadMgrWrapper threads_;
    std::unique_ptr<uint8_t[]> scratch_;
    std::unique_ptr<uint8_t[]> strengths_;
    std::unique_ptr<int8_t[]> directions_;
    int capacity_large_ = 0, capacity_small_ = 0;
    int threads_used_ = 1;
    int band_count_ = 0;
    band bands_[9] = {};
    const krvPostFrameRecord* frame_ = nullptr;

    // The picture under way.
    const uint8_t* in_ = nullptr;
    int in_stride_ = 0;
    uint8_t* out_ = nullptr;
    int out_stride_ = 0;
    int scratch_stride_ = 0;
    int blocks_w_ = 0, blocks_h_ = 0;
    int mb_w_ = 0, origin_x_ = 0, origin_y_ = 0;
};

}  // namespace ns_avc
