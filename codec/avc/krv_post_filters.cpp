/*
 * Smooths decoded pictures with two independent filters, each reaching its sample loops through
 * function pointers. Post-deblocking writes the 5-tap result of three I420 planes to the output,
 * then smooths the luma there in place, along rows first and down columns second. Deringing copies
 * the input luma to the output and to a scratch plane, filters selected 8x8 blocks from input to
 * scratch along their edge, then from scratch to output across it. Direction and strength per
 * block carry over between those passes. Its workers read fields that Process sets for the current
 * picture, so one object handles one picture at a time.
 */
#include "codec/avc/krv_post_filters.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "codec/avc/krv_decoder_services.h"
#include "codec/avc/krv_mb_info.h"
#include "codec/util/krv_cpu.h"
#include "codec/util/krv_memory.h"
#include "codec/util/krv_picture_helpers.h"

namespace ns_avc {

using ns_util::krvPicture;

// Indexed by level. Entries 0 and 1 are 0, so only four neighbours equal to the centre pass, and
// (8c + 4) >> 3 then gives c back: at those levels the 5-tap filter amounts to a copy.
const uint8_t kPostDeblockFlatness[52] = {0, 0, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3, 3, 4, 4, 4, 4,
                                          4, 4, 4, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 6, 6,
                                          6, 6, 6, 6, 6, 6, 6, 6, 7, 7, 7, 7, 7, 7, 8, 8};
// Limits for 15 * squares - sum * sum, which is 225 times the variance of a 15-sample window. If
// fourteen samples agree and one is off by d, that value is 14 * d * d: the limit 52 accepts d = 1
// (14) and refuses d = 2 (56), while 377 at level 30 accepts up to d = 5 (350).
const int32_t kPostDeblockVariance[52] = {52,  52,  52,  52,  52,  52,  52,  52,  52,   52,   52,   52,   52,
                                          52,  52,  52,  52,  62,  76,  93,  111, 130,  151,  174,  198,  224,
                                          252, 281, 311, 343, 377, 412, 449, 488, 528,  569,  613,  657,  704,
                                          752, 801, 852, 905, 959, 1015, 1072, 1131, 1192, 1254, 1318, 1383, 1450};

namespace {

uint8_t clip_byte(int v) {
    return static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v);
}

// The 5-tap value where the four neighbours lie within `limit` of the centre.
int five_tap(int a, int b, int c, int d, int e, int limit) {
    if (std::abs(a - c) > limit || std::abs(b - c) > limit || std::abs(d - c) > limit || std::abs(e - c) > limit)
        return c;
    // The weights 1, 1, 4, 1, 1 add up to 8 and the extra 4 rounds. With c = 100 and four
    // neighbours of 102 the result is (408 + 400 + 4) >> 3 = 101. A weighted mean of bytes stays a
    // byte, so no clipping is needed.
    return (a + b + 4 * c + d + e + 4) >> 3;
}

// Works without a division, so no rounding enters the test. Neither product exceeds 225 * 255 *
// 255 = 14630625, which fits an int. A constant window gives 0 and passes every limit in the
// table.
bool low_variance(int sum, int squares, int limit) {
    return 15 * squares - sum * sum < limit;
}

}  // namespace

// ---- kernels

int krv_dering_find_dir_c(const uint8_t* src, int src_stride, uint32_t* variance) {
    // Each array sums the block along one family of parallel lines. Lines that follow an edge hold
    // similar samples, so the squared line sums, each divided by its line's length, add up to the
    // most for the edge's own direction.
    uint32_t diag_up[15] = {}, rows[8] = {}, diag_down[15] = {}, columns[8] = {};
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 8; ++x) {
            const uint32_t v = src[y * src_stride + x];
            diag_up[x + y] += v;
            rows[y] += v;
            // x - y runs from -7 to 7; adding 7 turns it into an index from 0 to 14.
            diag_down[x - y + 7] += v;
            columns[x] += v;
        }
    // 840 / n for a line of n samples: every line counts by its mean.
    static constexpr uint32_t kWeight[8] = {840, 420, 280, 210, 168, 140, 120, 105};
    uint32_t cost[4] = {};
    for (int k = 0; k < 15; ++k) {
        // Diagonal k holds min(k + 1, 15 - k) samples: k = 0 has one and weight 840, k = 7 has
        // eight and weight 105, the same as a full row or column. With these weights no cost
        // exceeds 840 * 64 * 255 * 255 = 3495744000, which still fits 32 unsigned bits.
        const uint32_t w = kWeight[std::min(k + 1, 15 - k) - 1];
        cost[0] += diag_up[k] * diag_up[k] * w;
        cost[2] += diag_down[k] * diag_down[k] * w;
    }
    for (int i = 0; i < 8; ++i) {
        cost[1] += rows[i] * rows[i] * 105;
        cost[3] += columns[i] * columns[i] * 105;
    }
    return krv_dering_pick_direction(cost, variance);
}

// Directions two apart are perpendicular (0 and 2, 1 and 3), hence the index (best + 2) & 3. A
// flat block that is not zero has four equal costs, so it yields direction 0 with variance 0, and
// SearchAndFilter drops it because of the variance.
int krv_dering_pick_direction(const uint32_t (&cost)[4], uint32_t* variance) {
    int best = -1;
    uint32_t most = 0;
    for (int d = 0; d < 4; ++d)
        if (cost[d] > most) {
            best = d;
            most = cost[d];
        }
    *variance = best < 0 ? 0xffffffffu : (most - cost[(best + 2) & 3]) >> 10;
    return best;
}

// Moves each sample towards three neighbours on either side along the edge, with weights 3, 2 and
// 1, together 12 of 16. A neighbour that differs by `strength` or more is left out, which protects
// strong detail. With c = 100, strength 7 and all six neighbours at 104, sum is 48 and the result
// is 100 + (56 >> 4) = 103. Reads go up to three samples outside the block.
void krv_dering_filter_c(uint8_t* dst, int dst_stride, const uint8_t* src, int src_stride, int strength,
                         int direction) {
    if (direction < 0 || direction > 3) return;
    static constexpr int kStep[4][2] = {{-1, 1}, {0, 1}, {1, 1}, {1, 0}};  // (rows, columns)
    const ptrdiff_t step = ptrdiff_t{kStep[direction][0]} * src_stride + kStep[direction][1];
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 8; ++x) {
            const uint8_t* at = src + ptrdiff_t{y} * src_stride + x;
            const int c = *at;
            int sum = 0;
            for (int k = 1; k <= 3; ++k)
                for (const int t : {at[k * step], at[-k * step]})
                    if (std::abs(t - c) < strength) sum += (4 - k) * (t - c);
            dst[ptrdiff_t{y} * dst_stride + x] = clip_byte(c + ((sum + 8) >> 4));
        }
}

void krv_dering_cross_c(uint8_t* dst, int dst_stride, const uint8_t* src, int src_stride, const uint8_t* ref,
                        int ref_stride, int strength, int direction) {
    if (direction < 0 || direction > 3) return;
    // Across the edge: along columns for a horizontal edge, along rows otherwise.
    const ptrdiff_t step = direction == 1 ? src_stride : 1;
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 8; ++x) {
            const uint8_t* at = src + ptrdiff_t{y} * src_stride + x;
            const int c = *at;
            // The threshold starts at 3/8 of the strength, rounded down, and grows by how far the
            // first pass moved this sample, up to the full strength. At strength 16 an unmoved
            // sample gets 6, one moved by 4 gets 10, and one moved by 10 or more gets 16.
            const int threshold = std::min(strength, ((3 * strength) >> 3) + std::abs(c - ref[y * ref_stride + x]));
            int sum = 0;
            for (const int t : {at[-2 * step], at[-step], at[step], at[2 * step]})
                if (std::abs(t - c) < threshold) sum += t - c;
            dst[ptrdiff_t{y} * dst_stride + x] = clip_byte(c + ((3 * sum + 8) >> 4));
        }
}

// The vertical pass reads two rows above and two below the range, which the caller must provide,
// and takes them from src so that it sees unfiltered rows. The first two and last two columns lack
// neighbours for the horizontal pass and keep the vertical result.
void krv_post_deblock_down_across_c(const uint8_t* src, uint8_t* dst, int src_stride, int dst_stride, int rows,
                                    int width, int flatness_limit) {
    for (int r = 0; r < rows; ++r) {
        const uint8_t* s = src + ptrdiff_t{r} * src_stride;
        uint8_t* d = dst + ptrdiff_t{r} * dst_stride;
        for (int x = 0; x < width; ++x)
            d[x] = static_cast<uint8_t>(five_tap(s[x - 2 * src_stride], s[x - src_stride], s[x], s[x + src_stride],
                                                 s[x + 2 * src_stride], flatness_limit));
        // Along the row in place: the two samples on the left are kept as they were.
        int left2 = d[0], left1 = d[1];
        for (int x = 2; x + 2 < width; ++x) {
            const int c = d[x];
            d[x] = static_cast<uint8_t>(five_tap(left2, left1, c, d[x + 1], d[x + 2], flatness_limit));
            left2 = left1;
            left1 = c;
        }
    }
}

// Slides a window from x - 7 to x + 7 along each row, with one sample added and one removed per
// step. Where the variance test passes, the sample becomes the mean of the window with itself
// counted twice: 16 parts, so a shift by 4 divides. The eight samples before p must be readable.
void krv_post_deblock_smooth_h_c(uint8_t* p, int stride, int rows, int cols, int variance_limit) {
    for (int r = 0; r < rows; ++r) {
        uint8_t* q = p + ptrdiff_t{r} * stride;
        // Windows read the values before the pass; results trail 8 positions behind the
        // leaving sample, so the last 16 originals are enough.
        uint8_t kept[16];
        int sum = 0, squares = 0;
        // Fills the window as it stands for x = -1; the first step then adds sample 7 and removes
        // sample -8.
        for (int i = -8; i <= 6; ++i) {
            sum += q[i];
            squares += q[i] * q[i];
        }
        for (int x = 0; x + 8 < cols; ++x) {
            const int entering = q[x + 7];
            // Positions before 0 are not written here, so their originals are still in the row.
            // From x = 8 on the leaving sample may already be smoothed: at x = 30 the original of
            // position 22 comes from slot 22 & 15 = 6.
            const int leaving = x - 8 < 0 ? q[x - 8] : kept[(x - 8) & 15];
            sum += entering - leaving;
            squares += entering * entering - leaving * leaving;
            const int c = q[x];
            kept[x & 15] = static_cast<uint8_t>(c);
            if (low_variance(sum, squares, variance_limit)) q[x] = static_cast<uint8_t>((c + sum + 8) >> 4);
        }
    }
}

// The same 15-sample window turned to run down the columns. It keeps one pair of running sums per
// column, so the plane is walked row by row rather than column by column.
void krv_post_deblock_smooth_v_c(uint8_t* p, int stride, int rows, int cols, int variance_limit) {
    if (rows <= 0 || cols <= 0) return;
    const auto row = [&](int y) { return p + ptrdiff_t{y} * stride; };
    // The sums must start at zero, as the priming loop only adds to them; make_unique provides
    // that. The buffer of kept rows may start uninitialised, because row y - 8 is stored eight
    // steps before it is read.
    const auto sums = std::make_unique<int32_t[]>(2 * static_cast<size_t>(cols));
    int32_t* sum = sums.get();
    int32_t* squares = sum + cols;
    // The last 16 rows before the pass: results are written only once a row has left the
    // window of every later row but the next eight.
    const auto kept = std::make_unique_for_overwrite<uint8_t[]>(16 * static_cast<size_t>(cols));
    for (int y = -8; y <= 6; ++y)
        for (int x = 0; x < cols; ++x) {
            sum[x] += row(y)[x];
            squares[x] += row(y)[x] * row(y)[x];
        }
    for (int y = 0; y < rows; ++y) {
        const uint8_t* entering = row(y + 7);
        const uint8_t* leaving = y - 8 < 0 ? row(y - 8) : kept.get() + ((y - 8) & 15) * static_cast<size_t>(cols);
        uint8_t* centre = row(y);
        uint8_t* keep = kept.get() + (y & 15) * static_cast<size_t>(cols);
        // Saved before the loop below overwrites the row, since its originals are subtracted eight
        // rows later.
        std::memcpy(keep, centre, static_cast<size_t>(cols));
        for (int x = 0; x < cols; ++x) {
            sum[x] += entering[x] - leaving[x];
            squares[x] += entering[x] * entering[x] - leaving[x] * leaving[x];
            if (low_variance(sum[x], squares[x], variance_limit))
                centre[x] = static_cast<uint8_t>((keep[x] + sum[x] + 8) >> 4);
        }
    }
}

// k counts the halvings of variance / 64 down to 1 and stops at 12. A variance of 1024 gives v =
// 16, k = 4 and (8 * 26 + 8) >> 4 = 13. Results run from 7 to 26, so they fit the bytes of
// strengths_.
int krv_dering_strength(uint32_t variance) {
    int k = 0;
    for (uint32_t v = variance / 64; v > 1 && k < 12; v >>= 1)
        ++k;
    return ((k + 4) * 26 + 8) >> 4;
}

// ---- post-deblocking

krvCPostDeblock::krvCPostDeblock() : krvCPostDeblock(krv_post_deblock_down_across_c, krv_post_deblock_smooth_h_c) {}

krvCPostDeblock::krvCPostDeblock(krv_post_deblock_down_across_fn down_across, krv_post_deblock_smooth_fn smooth_h)
    : down_across_(down_across), smooth_h_(smooth_h) {}

krv_result krvCPostDeblock::SetParam(uint32_t id, void* value) {
    if (id != 0) return kPostDeblockBadParamId;
    if (value == nullptr) return kPostDeblockNullParam;
    const int32_t level = *static_cast<const int32_t*>(value);
    // Process uses level_ unchecked as an index into both 52-entry tables, so it must stay in
    // 0..51: -3 is stored as 0 and 60 as 51.
    level_ = std::clamp(level, 0, 51);
    return 0;
}

void krvCPostDeblock::VerticalFlatSmooth(uint8_t* plane, int stride, int rows, int width, int threshold) {
    krv_post_deblock_smooth_v_c(plane, stride, rows, width, threshold);
}

namespace {

// Both pointers stand at the region's first sample, and width and height count samples of that
// plane, so chroma views hold half the luma figures.
struct plane_view {
    const uint8_t* in;
    int in_stride;
    uint8_t* out;
    int out_stride;
    int width, height;
};

// shift is 0 for luma and 1 for half-size chroma, and applies to origin and size alike: a region
// at column 16 with width 640 becomes chroma column 8 with width 320.
plane_view region_plane(const krvPicture& in, const krvPicture& out, int p, int shift, int width, int height) {
    const auto at = [shift](const krvPicture& pic, int plane) {
        return pic.plane[plane] + ptrdiff_t{pic.region_y >> shift} * pic.stride[plane] + (pic.region_x >> shift);
    };
    return {at(in, p), in.stride[p], const_cast<uint8_t*>(at(out, p)), out.stride[p], width >> shift,
            height >> shift};
}

// Rows 0, 1 and the last two as they are, the 5-tap filter between them.
void filter_plane(const plane_view& v, krv_post_deblock_down_across_fn down_across, int limit) {
    // The vertical taps need two rows on either side, so the filter can only cover height - 4 rows
    // from row 2 on; the copy supplies the output rows it leaves out.
    for (int y : {0, 1, v.height - 2, v.height - 1})
        std::memcpy(v.out + ptrdiff_t{y} * v.out_stride, v.in + ptrdiff_t{y} * v.in_stride,
                    static_cast<size_t>(v.width));
    down_across(v.in + 2 * ptrdiff_t{v.in_stride}, v.out + 2 * ptrdiff_t{v.out_stride}, v.in_stride, v.out_stride,
                v.height - 4, v.width, limit);
}

}  // namespace

krv_result krvCPostDeblock::Process(const krvPicture* input, krvPicture* output) {
    if (output->region_x != 0 || output->region_width != output->width || output->region_height <= 32)
        return kPostDeblockBadRegion;
    // The SSE2 5-tap kernel works on aligned groups of 16 bytes. An input width that is a multiple
    // of 32 still gives a multiple of 16 when halved for chroma.
    const bool aligned = input->region_width % 32 == 0 && output->region_width % 16 == 0 &&
                         input->stride[0] % 32 == 0 && output->stride[0] % 32 == 0;
    const int width = std::min(input->region_width, output->region_width);
    const int height = std::min(input->region_height, output->region_height);
    // Three half-size planes are filtered; another layout is copied.
    const bool planar = input->format == ns_util::VIDEOFMT_I420 && output->format == ns_util::VIDEOFMT_I420;
    if (!aligned || !planar) return ns_util::krv_copy_picture_region(output, *input);

    const int flatness = kPostDeblockFlatness[level_];
    const int variance = kPostDeblockVariance[level_];
    const plane_view luma = region_plane(*input, *output, 0, 0, width, height);
    filter_plane(luma, down_across_, flatness);
    // Starting 8 samples in gives the window its left margin. The kernel stops 8 short of its
    // count, so columns 8 to width - 9 are smoothed. The vertical call likewise covers rows 8 to
    // height - 9 and reads rows 0 to height - 2. Both work on the 5-tap output, so they must
    // follow filter_plane.
    smooth_h_(luma.out + 8, luma.out_stride, height, width - 8, variance);
    VerticalFlatSmooth(luma.out + 8 * ptrdiff_t{luma.out_stride}, luma.out_stride, height - 16, width, variance);
    for (int p = 1; p < 3; ++p)
        filter_plane(region_plane(*input, *output, p, 1, width, height), down_across_, flatness);
    return 0;
}

krvCPostDeblockASM::krvCPostDeblockASM(krv_post_deblock_down_across_fn down_across,
                                       krv_post_deblock_smooth_fn smooth_h, krv_post_deblock_smooth_fn smooth_v_up8)
    : krvCPostDeblock(down_across, smooth_h), smooth_v_up8_(smooth_v_up8) {}

krvCPostDeblockASM::~krvCPostDeblockASM() = default;

void krvCPostDeblockASM::VerticalFlatSmooth(uint8_t* plane, int stride, int rows, int width, int threshold) {
    if (rows <= 0 || width <= 0) return;
    if (width > scratch_width_) {
        // The buffer only grows, so later pictures of the same or a smaller width reuse it. A
        // failed allocation leaves scratch_width_ at 0, and the next call tries again.
        scratch_ = ns_util::krv_make_unique_for_overwrite<uint8_t>(8 * static_cast<size_t>(width));
        scratch_width_ = scratch_ ? width : 0;
        // Without room for the rows above, the plane is smoothed in place instead.
        if (!scratch_) return krvCPostDeblock::VerticalFlatSmooth(plane, stride, rows, width, threshold);
    }
    const auto row = [&](int y) { return plane + ptrdiff_t{y} * stride; };
    for (int y = 0; y < 8; ++y)
        std::memcpy(scratch_.get() + y * static_cast<size_t>(width), row(y - 8), static_cast<size_t>(width));
    smooth_v_up8_(plane, stride, rows, width, threshold);
    // Goes from the bottom up because row y - 8 is the source for row y and later a destination
    // itself. From the top down, row 0 would be overwritten before its content, the result for row
    // 8, had been moved.
    for (int y = rows - 1; y >= 0; --y)
        std::memcpy(row(y), row(y - 8), static_cast<size_t>(width));
    for (int y = 0; y < 8; ++y)
        std::memcpy(row(y - 8), scratch_.get() + y * static_cast<size_t>(width), static_cast<size_t>(width));
}

// SmoothV also tells krvCreatePostDeblock which class to build: null means the base class,
// anything else the one that keeps rows aside. With the SSE2 bit set but bits 24 to 27 equal to 0
// or 3, the portable set is returned.
krv_post_deblock_kernels krv_choose_post_deblock_kernels(uint32_t cpu_flags) {
    const uint32_t detection = cpu_flags & 0xF000000u;
    if ((cpu_flags & ns_util::krv_cpu::sse2) && (detection == 0x1000000u || detection == 0x2000000u))
        return {krv_post_deblock_down_across_sse2, krv_post_deblock_smooth_h_sse2, krv_post_deblock_smooth_v_sse2};
    return {krv_post_deblock_down_across_c, krv_post_deblock_smooth_h_c, nullptr};
}

std::unique_ptr<krvCPostDeblock> krvCreatePostDeblock(uint32_t cpu_flags) {
    const krv_post_deblock_kernels k = krv_choose_post_deblock_kernels(cpu_flags);
    if (k.SmoothV != nullptr)
        return ns_util::krv_make_unique<krvCPostDeblockASM>(k.DownAcross, k.SmoothH, k.SmoothV);
    return ns_util::krv_make_unique<krvCPostDeblock>();
}

// ---- deringing

krv_dering_kernels krv_choose_dering_kernels(uint32_t cpu_flags) {
    krv_dering_kernels k{};
    // Each branch replaces all three slots together, so the kernels of one set are not mixed with
    // another's; for any other level the callback leaves k as it is.
    ns_util::krv_choose_kernels(cpu_flags, [&k](uint32_t level) {
        if (level == 0)
            k = {krv_dering_find_dir_c, krv_dering_filter_c, krv_dering_cross_c};
        else if (level == ns_util::krv_cpu::sse2)
            k = {krv_dering_find_dir_sse2, krv_dering_filter_sse2, krv_dering_cross_sse2};
    });
    return k;
}

krvCDering::krvCDering(uint32_t cpu_flags) {
    const krv_dering_kernels k = krv_choose_dering_kernels(cpu_flags);
    find_dir_ = k.FindDir;
    filter_ = k.Filter;
    cross_ = k.Cross;
}

krvCDering::~krvCDering() = default;

krv_result krvCDering::SetParam(uint32_t id, void* value) {
    switch (id) {
        case kPostParamFrame:
            // Only the pointer is kept, so the record and its arrays must stay valid through
            // Process. Null is accepted and makes Selected take every block except the outermost
            // ones.
            frame_ = static_cast<const krvPostFrameRecord*>(value);
            return 0;
        case kPostParamSharePool:
            if (value == nullptr) return kDeringNullPool;
            return threads_.ShareThreadMgr(static_cast<ns_util::krvCThreadMgrWrapper*>(value));
        default:
            return kDeringBadParamId;
    }
}

krv_result krvCDering::GetParam(uint32_t id, void* out) {
    if (out == nullptr) return kDeringNullQuery;
    if (id != kPostParamLumaOnly) return kDeringBadQueryId;
    *static_cast<int32_t*>(out) = 1;
    return 0;
}

// Capacity is held as longer and shorter side, so a turned picture needs no new memory: after
// 1920x1080, a 1080x1920 picture fits. On failure all three buffers are dropped and the capacity
// returns to 0, so the next call allocates afresh instead of trusting a partial set.
krv_result krvCDering::Reserve(int width, int height) {
    const int large = std::max(width, height), small = std::min(width, height);
    if (large <= capacity_large_ && small <= capacity_small_) return 0;
    const size_t samples = static_cast<size_t>(large) * static_cast<size_t>(small);
    const size_t blocks = static_cast<size_t>(large / 8 + 1) * static_cast<size_t>(small / 8 + 1);
    scratch_ = ns_util::krv_make_unique_for_overwrite<uint8_t>(samples);
    strengths_ = ns_util::krv_make_unique_for_overwrite<uint8_t>(blocks);
    directions_ = ns_util::krv_make_unique_for_overwrite<int8_t>(blocks);
    if (!scratch_ || !strengths_ || !directions_) {
        scratch_.reset();
        strengths_.reset();
        directions_.reset();
        capacity_large_ = capacity_small_ = 0;
        return kDeringNoMemory;
    }
    capacity_large_ = large;
    capacity_small_ = small;
    return 0;
}

// Coarsely coded macroblocks only: a skipped one when the whole picture is coarse, another
// by its own QP. The outermost blocks are never filtered (the kernels read around them).
bool krvCDering::Selected(int bx, int by) const {
    if (bx < 1 || by < 1 || bx > blocks_w_ - 2 || by > blocks_h_ - 2) return false;
    if (frame_ == nullptr) return true;
    // Block positions count from the region's origin while the macroblock arrays cover the whole
    // picture, so the origin is added first. From origin (0, 0), block (5, 3) starts at sample
    // (40, 24) and belongs to macroblock column 2, row 1.
    const int mb = ((origin_y_ + 8 * by) / 16) * mb_w_ + (origin_x_ + 8 * bx) / 16;
    if (frame_->mbTypes[mb] == kMbPSkip) return frame_->averageQp >= kSkippedQp;
    return frame_->mbQps[mb] >= kCodedQp;
}

// First pass. It reads only the input and writes only its own blocks in scratch_, directions_ and
// strengths_, so bands can run side by side.
void krvCDering::SearchAndFilter(int first_row, int end_row) {
    for (int by = first_row; by < end_row; ++by)
        for (int bx = 0; bx < blocks_w_; ++bx) {
            const int b = by * blocks_w_ + bx;
            // Set before any early exit, because the buffer is not cleared between pictures and
            // FilterAcross reads every entry.
            directions_[b] = -1;
            if (!Selected(bx, by)) continue;
            const uint8_t* src = in_ + 8 * (ptrdiff_t{by} * in_stride_ + bx);
            uint32_t variance = 0;
            const int direction = find_dir_(src, in_stride_, &variance);
            if (direction < 0 || variance == 0) continue;
            const int strength = krv_dering_strength(variance);
            directions_[b] = static_cast<int8_t>(direction);
            strengths_[b] = static_cast<uint8_t>(strength);
            filter_(scratch_.get() + 8 * (ptrdiff_t{by} * scratch_stride_ + bx), scratch_stride_, src, in_stride_,
                    strength, direction);
        }
}

// Second pass, from scratch_ to the output, with the input as reference for the thresholds.
// Skipped blocks keep the input samples that Process copied to the output, and strengths_ is read
// only where the first pass set it.
void krvCDering::FilterAcross(int first_row, int end_row) {
    for (int by = first_row; by < end_row; ++by)
        for (int bx = 0; bx < blocks_w_; ++bx) {
            const int b = by * blocks_w_ + bx;
            if (directions_[b] < 0) continue;
            const ptrdiff_t in_at = 8 * (ptrdiff_t{by} * in_stride_ + bx);
            cross_(out_ + 8 * (ptrdiff_t{by} * out_stride_ + bx), out_stride_,
                   scratch_.get() + 8 * (ptrdiff_t{by} * scratch_stride_ + bx), scratch_stride_, in_ + in_at,
                   in_stride_, strengths_[b], directions_[b]);
        }
}

// Entry point for pool workers; Process also calls it directly when the pool refuses a band.
ns_util::krv_result krvCDering::Run(void* param) {
    const band& b = *static_cast<const band*>(param);
    if (b.pass == 1)
        SearchAndFilter(b.first_row, b.end_row);
    else
        FilterAcross(b.first_row, b.end_row);
    return 0;
}

void krv_copy_chroma_region(const krvPicture& in, krvPicture& out) {
    const int width = std::min(in.region_width, out.region_width);
    const int height = std::min(in.region_height, out.region_height);
    const bool full = in.format == ns_util::VIDEOFMT_I444;
    const bool interleaved = in.format == ns_util::VIDEOFMT_NV12 || in.format == ns_util::VIDEOFMT_NV21;
    const int planes = interleaved ? 1 : 2;
    const int shift = full ? 0 : 1;
    // Odd sizes round up so that the last chroma sample is included: a width of 5 gives 3 samples
    // per plane in I420 and 6 bytes of pairs in NV12.
    const int w = interleaved ? 2 * ((width + 1) >> 1) : (width + shift) >> shift;
    const int h = (height + shift) >> shift;
    for (int p = 1; p <= planes; ++p) {
        // A plane shared by input and output already holds the right samples, and an absent plane
        // is passed over.
        if (out.plane[p] == in.plane[p] || out.plane[p] == nullptr || in.plane[p] == nullptr) continue;
        // An interleaved row must start on the first byte of a pair, so column 7 becomes byte 6;
        // in a separate half-size plane it becomes sample 3.
        const int x = interleaved ? in.region_x & ~1 : in.region_x >> shift;
        const uint8_t* src = in.plane[p] + ptrdiff_t{in.region_y >> shift} * in.stride[p] + x;
        const int ox = interleaved ? out.region_x & ~1 : out.region_x >> shift;
        uint8_t* dst = out.plane[p] + ptrdiff_t{out.region_y >> shift} * out.stride[p] + ox;
        for (int y = 0; y < h; ++y)
            std::memcpy(dst + ptrdiff_t{y} * out.stride[p], src + ptrdiff_t{y} * in.stride[p], static_cast<size_t>(w));
    }
}

krv_result krvCDering::Process(const krvPicture* input, krvPicture* output) {
    if (input->region_width != output->region_width || input->region_height != output->region_height)
        return kDeringSizeMismatch;
    if (frame_ != nullptr && (frame_->mbTypes == nullptr || frame_->mbQps == nullptr)) return kDeringNoArrays;
    const int width = input->region_width, height = input->region_height;
    if (const krv_result rc = Reserve(width, height); rc != 0) return rc;

    in_ = input->plane[0] + ptrdiff_t{input->region_y} * input->stride[0] + input->region_x;
    in_stride_ = input->stride[0];
    out_ = output->plane[0] + ptrdiff_t{output->region_y} * output->stride[0] + output->region_x;
    out_stride_ = output->stride[0];
    scratch_stride_ = width;
    for (int y = 0; y < height; ++y) {
        const uint8_t* row = in_ + ptrdiff_t{y} * in_stride_;
        std::memcpy(out_ + ptrdiff_t{y} * out_stride_, row, static_cast<size_t>(width));
        // The second pass reads two samples beyond its block, possibly in a block the first pass
        // skipped, so scratch_ must hold input samples there. The copy to the output likewise
        // covers unfiltered blocks and any columns or rows left over after division by 8.
        std::memcpy(scratch_.get() + ptrdiff_t{y} * scratch_stride_, row, static_cast<size_t>(width));
    }
    blocks_w_ = width / 8;
    blocks_h_ = height / 8;
    // Taken from the full picture width, not the region's, because it is the row length of the
    // macroblock arrays.
    mb_w_ = (input->width + 15) / 16;
    origin_x_ = input->region_x;
    origin_y_ = input->region_y;

    if (threads_.GetThreadMgr() == nullptr) {
        krv_result made = 0;
        threads_.CreateThreadMgr(threads_.DefaultThreadNum(), &made);
    }
    ns_util::krvCThreadMgr* pool = threads_.GetThreadMgr();
    threads_used_ = pool ? ns_util::krv_calc_thread_num(std::clamp(threads_.DefaultThreadNum(), 1, 8), 480, 270,
                                                        width, height)
                         : 1;
    if (threads_used_ <= 1) {
        threads_used_ = 1;
        SearchAndFilter(0, blocks_h_);
        FilterAcross(0, blocks_h_);
    } else {
        // Bands of whole blocks; every first pass ends before any second pass starts, as
        // the second reads two samples into the neighbouring bands' first-pass results.
        const int band_rows = std::max(8, height / 8 / threads_used_ * 8) / 8;
        band_count_ = 0;
        for (int i = 0; i < threads_used_ && i * band_rows < blocks_h_; ++i)
            bands_[band_count_++] = {1, i * band_rows, i == threads_used_ - 1 ? blocks_h_ : std::min(blocks_h_, (i + 1) * band_rows)};
        bands_[band_count_ - 1].end_row = blocks_h_;
        for (int pass = 1; pass <= 2; ++pass) {
            for (int i = 0; i < band_count_; ++i) {
                bands_[i].pass = pass;
                // A band the pool does not accept is run on the calling thread, so no rows are
                // lost.
                if (pool->Run(this, &bands_[i]) != 0) Run(&bands_[i]);
            }
            // The band records are reused with a new pass number, so this wait also keeps a worker
            // from seeing its record change while it runs.
            pool->Wait(-1);
        }
    }
    krv_copy_chroma_region(*input, *output);
    return 0;
}

}  // namespace ns_avc
