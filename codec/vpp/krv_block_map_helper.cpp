/*
 * Turns a coarse map of block classes (0, 1 or 2) into a per-sample alpha plane by measuring how
 * far colours lie from a key colour. Run validates the input, map and output, then builds one
 * record per block; the records point into shared working planes for colour, deviation and mask.
 * Class 1 blocks that touch class 2 get a linear colour-to-alpha model fitted at seeding, and a
 * first-in, first-out queue carries those models on to the class 1 blocks beyond them. Blocks the
 * queue does not reach get a plain threshold matte. The stages must run in Run's order, since each
 * reads what the one before left in the records and in M1; the last filters M1 into the output.
 */
#include "codec/vpp/krv_block_map_helper.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "codec/util/krv_memory.h"
#include "codec/vpp/krv_vpp_result.h"

namespace ns_vpp {

namespace rc = krv_vpp_rc;
using ns_util::krv_aligned_calloc;
using ns_util::krv_aligned_free;
using ns_util::krv_aligned_malloc;

namespace {

// The order of a block's sums.
enum : int { kY, kU, kV, kA, kYY, kUU, kVV, kYU, kYV, kUV, kAY, kAU, kAV };

// Neighbour slots: left, right, up, down, then the diagonals.
constexpr int kNeighbours = 8;
// Donate walks just these first slots, so the offset tables in MakeBlocks must keep the four
// direct neighbours in front.
constexpr int kDirect = 4;
constexpr int kMaxDonors = 8;

// 8-bit planes copy their outer samples one step outward: columns first, then whole rows
// (border included), so a 3 × 3 filter sees the nearest edge value beyond the picture.
void ReplicateBorder(uint8_t* origin, int32_t stride, int32_t w, int32_t h) {
    // Needs one writable sample on each side of every row and a spare row above and below; the M1
    // and M2 layouts provide them through a stride of w + 2.
    for (int32_t y = 0; y < h; ++y) {
        uint8_t* row = origin + int64_t(y) * stride;
        row[-1] = row[0];
        row[w] = row[w - 1];
    }
    // Copies w + 2 bytes from column -1, so the corners are filled too; that works only once the
    // side columns are set.
    std::memcpy(origin - stride - 1, origin - 1, size_t(w) + 2);
    std::memcpy(origin + int64_t(h) * stride - 1, origin + int64_t(h - 1) * stride - 1, size_t(w) + 2);
}

int32_t Clamp(int32_t v, int32_t lo, int32_t hi) {
    return std::min(std::max(v, lo), hi);
}

float ModelAt(const float m[4], int32_t y, int32_t u, int32_t v) {
    return ((float(y) * m[0] + float(u) * m[1]) + float(v) * m[2]) + m[3];
}

}  // namespace

// One grid cell of the working picture. Its pointers borrow from the work planes and from the
// block array itself, so a record is good only for the run that filled it.
struct krvCBlockMapHelper::block {
    int32_t x, y, w, h;  // in the working planes
    const uint8_t* py;
    const uint8_t* pu;
    const uint8_t* pv;
    uint8_t* mask;  // in M1
    const int16_t* dev[3];
    uint8_t border;
    uint8_t cls;
    // At least one neighbour slot holds class 2. Fit divides by the number of such slots and so
    // may run only on these blocks.
    uint8_t fg_adjacent;
    uint8_t processed;
    uint8_t donor_count;
    uint8_t mask_filled;
    uint8_t model_valid;
    uint8_t crowded;
    // Lets a class 2 block shared by several boundary blocks be summed once.
    uint8_t sums_known;
    block* nb[kNeighbours];
    block* donors[kMaxDonors];
    // Rounded mean deviations from the key colour; they stay 0 for blocks that Deviations passes
    // over.
    int32_t dy, du, dv;
    int32_t tx, ty, tz;
    int64_t sums[13];
    // What model_apply returned for this block; it stays 0 when the block had only thresholds.
    // Propagate ranks donors by it.
    int64_t alpha_sum;
    float model[4];

    int64_t Samples() const { return int64_t(w) * h; }
};

krvCBlockMapHelper::krvCBlockMapHelper(uint32_t cpu_flags)
    : krvIVppAlgoBase(0), k_(krv_bm_kernels_for(cpu_flags)) {
    // Setup clears the queue without giving up its storage, so runs with up to this many queued
    // blocks push without allocating.
    queue_.reserve(14400);
}

// Setup leaves a buffer pointer null after a failed allocation, so nothing already released is
// freed again here.
krvCBlockMapHelper::~krvCBlockMapHelper() {
    krv_aligned_free(work1_);
    krv_aligned_free(work2_);
    krv_aligned_free(blocks_);
}

krv_result krvCBlockMapHelper::ProcessEx(int32_t, void* a, void* b) {
    return a != nullptr && b != nullptr ? 0 : rc::bm_process_ex_null;
}

// The output is written only in Finish, so each failing return leaves it untouched.
krv_result krvCBlockMapHelper::Run(krvPicture* output) {
    if (output == nullptr || output->plane[0] == nullptr || map_ == nullptr || map_->map == nullptr ||
        input_ == nullptr || input_->plane[0] == nullptr || input_->plane[1] == nullptr ||
        input_->plane[2] == nullptr)
        return rc::bm_missing;
    if (output->region_width <= 0 || output->region_height <= 0 || map_->columns <= 0 || map_->rows <= 0 ||
        map_->block_width <= 0 || map_->block_height <= 0 || input_->region_width <= 0 ||
        input_->region_height <= 0)
        return rc::bm_zero_size;
    if (output->region_width < input_->region_width || output->region_height < input_->region_height)
        return rc::bm_output_too_small;
    // From 640 samples of width on, the work is done at half size, where the input's chroma planes
    // are used as they are; below that, chroma is doubled to match the luma instead.
    half_size_ = input_->region_width >= 640;
    w_ = half_size_ ? input_->region_width / 2 : input_->region_width;
    h_ = half_size_ ? input_->region_height / 2 : input_->region_height;
    s_ = half_size_ ? map_->block_width / 2 : map_->block_width;
    // The grid covers the working picture and its last column and row start inside it.
    const auto covers = [&](int64_t count, int32_t size) {
        // For 1280 samples at block width 16, size is 640 and s_ is 8: 80 columns pass, as 640 >=
        // 640 and 632 < 640. An 81st column would start at 640 and have no samples, and Deviations
        // would divide by zero.
        return count * s_ >= size && (count - 1) * s_ < size;
    };
    // A block width of 1 halves to 0 at half size, hence the test on s_.
    if (s_ <= 0 || !covers(map_->columns, w_) || !covers(map_->rows, h_)) return rc::bm_grid_mismatch;

    if (const krv_result r = Setup(); r != 0) return r;
    MakeBlocks();
    Deviations();
    Seed();
    Propagate();
    // Left over are boundary blocks with no chain of left, right, up or down steps from a seeded
    // block, for instance one that meets a seeded block only at a corner.
    if (processed_count_ < boundary_count_) {
        for (int64_t i = 0; i < int64_t(columns_) * rows_; ++i) {
            block& b = blocks_[i];
            if (b.cls != 1 || b.processed) continue;
            NeighbourThresholds(b);
            b.processed = 1;
            ++processed_count_;
        }
    }
    Finish(output);
    return 0;
}

krv_result krvCBlockMapHelper::Setup() {
    // Work buffer 1: the working luma (half size) or chroma (full size), M1 and M2 with their
    // borders, and M3 (half size). Even sizes hold the doubled chroma of odd pictures.
    const int64_t we = (w_ + 1) & ~1, he = (h_ + 1) & ~1;
    const int64_t bordered = int64_t(w_ + 2) * (h_ + 2);
    const int64_t samples = we * he;
    if (samples > work_capacity_) {
        krv_aligned_free(work1_);
        krv_aligned_free(work2_);
        // Cleared before allocating, so that after a failure the next call tries again instead of
        // trusting a buffer that is gone.
        work_capacity_ = 0;
        work1_ = static_cast<uint8_t*>(krv_aligned_malloc(size_t(3 * samples + 2 * bordered), 0, 0));
        work2_ = work1_ == nullptr ? nullptr
                                   : static_cast<int16_t*>(krv_aligned_calloc(size_t(3 * samples) * 2, 0, 0));
        // Both buffers exist or neither does: losing the second gives back the first.
        if (work2_ == nullptr) {
            krv_aligned_free(work1_);
            work1_ = nullptr;
            return rc::bm_no_work_memory;
        }
        work_capacity_ = samples;
    }
    for (int p = 0; p < 3; ++p)
        dev_[p] = work2_ + p * samples;

    // Hands out consecutive parts of the buffer: one plane of luma at half size or two of chroma
    // at full size, then M1, M2 and, at half size, M3.
    uint8_t* next = work1_;
    if (half_size_) {
        uint8_t* y = next;
        k_.reduce(input_->plane[0], input_->stride[0], y, w_, w_, h_);
        y_ = y, ys_ = w_;
        u_ = input_->plane[1], us_ = input_->stride[1];
        v_ = input_->plane[2], vs_ = input_->stride[2];
        next += samples;
    } else {
        y_ = input_->plane[0], ys_ = input_->stride[0];
        uint8_t* u = next;
        uint8_t* v = next + samples;
        // A 5-sample-wide picture has we = 6 and cw = 3, so the doubled row holds 6 samples, of
        // which 5 are used.
        const int32_t cw = int32_t(we / 2), ch = int32_t(he / 2);
        k_.upsample(u, int32_t(we), input_->plane[1], input_->stride[1], cw, ch);
        k_.upsample(v, int32_t(we), input_->plane[2], input_->stride[2], cw, ch);
        u_ = u, v_ = v, us_ = vs_ = int32_t(we);
        next += 2 * samples;
    }
    // Skips one border row and one border column, so index -1 and the row above still lie inside
    // the buffer.
    m1_ = next + (w_ + 2) + 1;
    m2_ = next + bordered + (w_ + 2) + 1;
    m3_ = next + 2 * bordered;  // replaced by the output's plane at full size
    m3s_ = w_;

    const int64_t count = int64_t(map_->columns) * map_->rows;
    if (count > block_capacity_) {
        krv_aligned_free(blocks_);
        block_capacity_ = 0;
        blocks_ = static_cast<block*>(krv_aligned_calloc(size_t(count) * sizeof(block), 0, 0));
        if (blocks_ == nullptr) return rc::bm_no_block_memory;
        block_capacity_ = count;
    }
    columns_ = map_->columns, rows_ = map_->rows;
    queue_.clear();

    // The key colour as 32·S² virtual samples with alpha −16.
    const int64_t k = 32 * int64_t(s_) * s_, y = key_[0], u = key_[1], v = key_[2];
    // Entries follow the order of the sums enum, because FitModel adds them index by index. With
    // s_ = 8, k is 2048, against at most 576 real samples from a block and its eight slots, so the
    // key colour holds the fit firmly down towards -16.
    const int64_t stats[13] = {y * k,       u * k,       v * k,      -16 * k,   y * y * k,
                               u * u * k,   v * v * k,   y * u * k,  y * v * k, u * v * k,
                               -16 * y * k, -16 * u * k, -16 * v * k};
    std::copy(stats, stats + 13, key_stats_);
    key_count_ = k;
    return 0;
}

void krvCBlockMapHelper::MakeBlocks() {
    const int32_t stride = w_ + 2;
    for (int32_t r = 0; r < rows_; ++r)
        for (int32_t c = 0; c < columns_; ++c) {
            block& b = blocks_[int64_t(r) * columns_ + c];
            // Records outlive a run, so flags, donor counts and means must start from zero again.
            b = block{};
            b.x = c * s_, b.y = r * s_;
            b.w = std::min(s_, w_ - b.x), b.h = std::min(s_, h_ - b.y);
            // Odd blocks take one more row or column from their neighbour, so that the
            // statistics see pairs of rows and samples.
            if ((b.h & 1) && b.y > 0) --b.y, ++b.h;
            // With w_ = 101 and s_ = 16 the last block starts at 96 with 5 columns and becomes 95
            // with 6. Column 95 then belongs to two blocks, and the later mask write wins there. A
            // block at the picture's origin has no neighbour to take from and stays odd.
            if ((b.w & 1) && b.x > 0) --b.x, ++b.w;
            b.py = y_ + int64_t(b.y) * ys_ + b.x;
            b.pu = u_ + int64_t(b.y) * us_ + b.x;
            b.pv = v_ + int64_t(b.y) * vs_ + b.x;
            // Mask rows are w_ + 2 apart because of the border, deviation rows only w_; the two
            // strides must not be mixed up.
            b.mask = m1_ + int64_t(b.y) * stride + b.x;
            for (int p = 0; p < 3; ++p)
                b.dev[p] = dev_[p] + int64_t(b.y) * w_ + b.x;
            b.border = c == 0 || r == 0 || c >= columns_ - 2 || r >= rows_ - 2;
            // Later stages test only for 0, 1 and 2; a block of another value keeps its zeroed
            // mask.
            b.cls = map_->map[int64_t(r) * columns_ + c];
            b.sums[kY] = -1;
            // Missing neighbours are the nearest block that exists.
            const int32_t dc[kNeighbours] = {-1, 1, 0, 0, -1, 1, -1, 1};
            const int32_t dr[kNeighbours] = {0, 0, -1, 1, -1, 1, 1, -1};
            for (int n = 0; n < kNeighbours; ++n) {
                // At the grid's edge a slot can be the block itself or repeat another slot: in the
                // top row, up-left is the same block as left. Code that walks nb must allow for
                // both.
                const int32_t nc = Clamp(c + dc[n], 0, columns_ - 1), nr = Clamp(r + dr[n], 0, rows_ - 1);
                b.nb[n] = &blocks_[int64_t(nr) * columns_ + nc];
            }
        }
}

void krvCBlockMapHelper::Deviations() {
    for (int64_t i = 0; i < int64_t(columns_) * rows_; ++i) {
        block& b = blocks_[i];
        bool near_boundary = false, near_fg = false;
        int32_t background = 0;
        for (const block* n : b.nb) {
            near_boundary |= n->cls == 1;
            near_fg |= n->cls == 2;
            background += n->cls == 0;
        }
        // Only boundary blocks, and class 2 blocks touching one, are measured, since just their
        // deviations are used later.
        if (b.cls == 1) {
            b.fg_adjacent = near_fg;
            // Counts slots rather than distinct blocks, so a repeated class 0 neighbour at the
            // grid's edge counts twice.
            b.crowded = background > 1;
        } else if (b.cls != 2 || !near_boundary) {
            continue;
        }
        // Adding half of n rounds the mean to nearest for non-negative sums: 1000 over 64 samples
        // gives 1064 - 32 = 1032, and 1032 / 64 is 16.
        const int64_t n = b.Samples(), half = n / 2;
        const uint8_t* planes[3] = {b.py, b.pu, b.pv};
        const int32_t strides[3] = {ys_, us_, vs_};
        int32_t* means[3] = {&b.dy, &b.du, &b.dv};
        for (int p = 0; p < 3; ++p) {
            const int64_t sum = k_.key_deviation(const_cast<int16_t*>(b.dev[p]), w_, planes[p], strides[p],
                                                 key_[p], b.w, b.h);
            *means[p] = int32_t((sum + half) / n);
        }
    }
}

void krvCBlockMapHelper::FillMask(block& b) {
    // Filling again would wipe a matte already written to the block.
    if (b.mask_filled) return;
    for (int32_t r = 0; r < b.h; ++r)
        std::memset(b.mask + int64_t(r) * (w_ + 2), 255, size_t(b.w));
    b.mask_filled = 1;
}

void krvCBlockMapHelper::Seed() {
    // Starts at the border's corner and clears all of M1, which still holds the previous run's
    // values; class 0 blocks get their zero alpha from here.
    std::memset(m1_ - (w_ + 2) - 1, 0, size_t(w_ + 2) * (h_ + 2));
    processed_count_ = boundary_count_ = 0;
    const int64_t count = int64_t(columns_) * rows_;
    for (int64_t i = 0; i < count; ++i) {
        block& b = blocks_[i];
        if (b.cls == 1 || b.cls == 2) FillMask(b);
        boundary_count_ += b.cls == 1;
    }
    // A second pass, because blocks can overlap by a row or column: a fill done after a fit would
    // overwrite part of the finished matte.
    for (int64_t i = 0; i < count; ++i) {
        block& b = blocks_[i];
        if (b.cls != 1 || !b.fg_adjacent) continue;
        Fit(b);
        b.processed = 1;
        ++processed_count_;
        Donate(b);
    }
}

// Every boundary block left, right, above and below that is still waiting (not fitted at
// seeding, not processed) takes b as a donor and joins the queue at its first donor.
void krvCBlockMapHelper::Donate(block& b) {
    for (int n = 0; n < kDirect; ++n) {
        block& t = *b.nb[n];
        if (&t == &b || t.cls != 1 || t.processed || t.fg_adjacent) continue;
        if (t.donor_count < kMaxDonors) t.donors[t.donor_count++] = &b;
        // The count passes 1 just once, so a block is queued once; further donors may still join
        // its list until its turn comes.
        if (t.donor_count == 1) queue_.push_back(&t);
    }
}

void krvCBlockMapHelper::Fit(block& b) {
    int64_t sums[3] = {}, count = 0;
    for (const block* n : b.nb) {
        if (n->cls != 2) continue;
        sums[0] += n->dy, sums[1] += n->du, sums[2] += n->dv;
        ++count;
    }
    int32_t m[3];
    for (int p = 0; p < 3; ++p)
        m[p] = int32_t((sums[p] + count / 2) / count);  // count ≥ 1: fg-adjacent
    // Mean deviations of 120, 20 and 30 scale to 75, 12 and 18, and the clamps make that 75, 12
    // and 16.
    const auto scaled = [](int32_t v) { return int32_t(float(v) * 0.625f); };
    // The matte has to be in the mask before FitModel, which takes it as the alpha to learn from.
    ThresholdMatte(b, Clamp(scaled(m[0]), 8, 96), Clamp(scaled(m[1]), 0, 16), Clamp(scaled(m[2]), 0, 16));
    FitModel(b);
}

void krvCBlockMapHelper::ThresholdMatte(block& b, int32_t x, int32_t y, int32_t z) {
    b.tx = x, b.ty = y, b.tz = z;
    // c is the ramp's length and a divisor, so 0 (x = 12 with y = z = 0, say) must be replaced.
    // The callers' clamps keep it between -4 and 148.
    int32_t c = x + 2 * y + 2 * z - 12;
    if (c == 0) c = -1;
    for (int32_t r = 0; r < b.h; ++r) {
        const int16_t* dy = b.dev[0] + int64_t(r) * w_;
        const int16_t* du = b.dev[1] + int64_t(r) * w_;
        const int16_t* dv = b.dev[2] + int64_t(r) * w_;
        uint8_t* m = b.mask + int64_t(r) * (w_ + 2);
        for (int32_t i = 0; i < b.w; ++i) {
            // With limits 75, 12 and 16, c is 119: deviations 40, 5 and 5 give (40 + 10 + 10 - 12)
            // * 255 / 119 = 102. Samples very close to the key are set to 0 directly, and those
            // past a limit to 255.
            const int32_t h =
                (dy[i] < 5 && du[i] < 3 && dv[i] < 3) ? 0 : (dy[i] + 2 * dv[i] + 2 * du[i] - 12) * 255 / c;
            m[i] = (dy[i] > x || du[i] > 16 || dv[i] > 16 || h >= 255) ? 255 : uint8_t(std::max(h, 0));
        }
    }
}

// Uses the largest neighbour means unscaled, where Fit takes 0.625 of the average; neighbours that
// were not measured add 0. The block's model and alpha_sum are left alone.
void krvCBlockMapHelper::NeighbourThresholds(block& b) {
    int32_t most[3] = {0, 0, 0};
    for (const block* n : b.nb) {
        most[0] = std::max(most[0], n->dy);
        most[1] = std::max(most[1], n->du);
        most[2] = std::max(most[2], n->dv);
    }
    ThresholdMatte(b, Clamp(most[0], 8, 96), Clamp(most[1], 0, 16), Clamp(most[2], 0, 16));
}

// Reads the mask as it stands, so the block's matte or fill must be complete first.
void krvCBlockMapHelper::ComputeSums(block& b) {
    const int32_t ms = w_ + 2;
    int64_t* s = b.sums;
    s[kY] = k_.block_sum(b.py, ys_, b.w, b.h);
    s[kU] = k_.block_sum(b.pu, us_, b.w, b.h);
    s[kV] = k_.block_sum(b.pv, vs_, b.w, b.h);
    s[kA] = k_.block_sum(b.mask, ms, b.w, b.h);
    s[kYY] = k_.sum_squares(b.py, ys_, b.w, b.h);
    s[kUU] = k_.sum_squares(b.pu, us_, b.w, b.h);
    s[kVV] = k_.sum_squares(b.pv, vs_, b.w, b.h);
    s[kYU] = k_.sum_products(b.py, ys_, b.pu, us_, b.w, b.h);
    s[kYV] = k_.sum_products(b.py, ys_, b.pv, vs_, b.w, b.h);
    s[kUV] = k_.sum_products(b.pu, us_, b.pv, vs_, b.w, b.h);
    s[kAY] = k_.sum_products(b.mask, ms, b.py, ys_, b.w, b.h);
    s[kAU] = k_.sum_products(b.mask, ms, b.pu, us_, b.w, b.h);
    s[kAV] = k_.sum_products(b.mask, ms, b.pv, vs_, b.w, b.h);
    b.sums_known = 1;
}

// Least squares for alpha over Y, U and V from sums alone: means, then covariances, then the
// symmetric 3 × 3 system solved by cofactors. Needs n > 0, which the key samples guarantee.
void krvCBlockMapHelper::Solve(const int64_t s[13], int64_t n, float model[4]) {
    const float r = 1.0f / float(n);
    const float my = float(s[kY]) * r, mu = float(s[kU]) * r, mv = float(s[kV]) * r, ma = float(s[kA]) * r;
    // K = [[a, b, c], [b, d, e], [c, e, f]], each variance regularised by 25.
    const float a = float(s[kYY]) * r - my * my + 25.0f;
    const float d = float(s[kUU]) * r - mu * mu + 25.0f;
    const float f = float(s[kVV]) * r - mv * mv + 25.0f;
    const float b = float(s[kYU]) * r - my * mu;
    const float c = float(s[kYV]) * r - my * mv;
    const float e = float(s[kUV]) * r - mu * mv;
    const float gy = float(s[kAY]) * r - ma * my;
    const float gu = float(s[kAU]) * r - ma * mu;
    const float gv = float(s[kAV]) * r - ma * mv;
    const float a00 = d * f - e * e, a01 = c * e - b * f, a02 = b * e - c * d;
    const float a11 = a * f - c * c, a12 = b * c - a * e, a22 = a * d - b * b;
    const float inv = 1.0f / (a * a00 + b * a01 + c * a02);
    model[0] = (a00 * gy + a01 * gu + a02 * gv) * inv;
    model[1] = (a01 * gy + a11 * gu + a12 * gv) * inv;
    model[2] = (a02 * gy + a12 * gu + a22 * gv) * inv;
    // Chosen so that the mean colour maps exactly to the mean alpha, apart from rounding.
    model[3] = ma - model[0] * my - model[1] * mu - model[2] * mv;
}

int32_t krvCBlockMapHelper::MeanModelValue(const block& b, const float model[4]) const {
    int64_t sum = 0;
    for (int32_t r = 0; r < b.h; ++r) {
        const uint8_t* y = b.py + int64_t(r) * ys_;
        const uint8_t* u = b.pu + int64_t(r) * us_;
        const uint8_t* v = b.pv + int64_t(r) * vs_;
        for (int32_t i = 0; i < b.w; ++i) {
            const float a = ModelAt(model, y[i], u[i], v[i]);
            // Written as a negated test so that a NaN also counts as 0 and does not reach the
            // integer conversion.
            sum += !(a > 0.0f) ? 0 : a >= 255.0f ? 255 : int32_t(a);
        }
    }
    return int32_t(sum / b.Samples());
}

void krvCBlockMapHelper::FitModel(block& b) {
    ComputeSums(b);
    int64_t s[13];
    std::copy(b.sums, b.sums + 13, s);
    int64_t n = b.Samples();
    for (block* nb : b.nb) {
        // Clamped slots at the grid's edge can point back to b, whose sums are already in s.
        if (nb == &b || nb->cls != 2) continue;
        FillMask(*nb);
        if (!nb->sums_known) ComputeSums(*nb);
        n += nb->Samples();
        for (int i = 0; i < 13; ++i) {
            // Doubling the four sums that contain alpha is the same as giving these samples alpha
            // 510 instead of 255, which pulls the model up at the foreground's colours.
            const bool alpha = i == kA || i == kAY || i == kAU || i == kAV;
            s[i] += alpha ? 2 * nb->sums[i] : nb->sums[i];
        }
    }
    for (int i = 0; i < 13; ++i)
        s[i] += key_stats_[i];
    n += key_count_;
    Solve(s, n, b.model);

    int32_t lowest = 255;
    for (const block* nb : b.nb)
        if (nb != &b && nb->cls == 2) lowest = std::min(lowest, MeanModelValue(*nb, b.model));
    // Scales the model so its weakest class 2 neighbour comes up to about 255: a lowest mean of
    // 204 gives a factor of 1.25. Means of 0 and 1 are left out, as they would divide by zero or
    // blow the model up, and 255 needs no change.
    if (lowest >= 2 && lowest <= 254) {
        const float scale = 255.0f / float(lowest);
        for (float& c : b.model)
            c *= scale;
    }
    b.alpha_sum = k_.model_apply(b.mask, w_ + 2, b.py, ys_, b.pu, us_, b.pv, vs_, b.model, b.w, b.h);
    b.model_valid = 1;
}

void krvCBlockMapHelper::Propagate() {
    // Donate appends to the queue during this walk, so the loop goes by index and reads the size
    // afresh; an iterator could be invalidated.
    for (size_t q = 0; q < queue_.size(); ++q) {
        block& b = *queue_[q];
        b.processed = 1;
        ++processed_count_;
        block* best = nullptr;
        int64_t best_alpha = -1;
        int32_t by = 4, bu = 2, bv = 2;
        for (int i = 0; i < b.donor_count; ++i) {
            block* d = b.donors[i];
            // Only a smaller sum is passed over, so on a tie the later donor wins, and a donor
            // with sum 0 still beats the starting -1.
            if (d->alpha_sum < best_alpha) continue;
            best = d, best_alpha = d->alpha_sum;
            by = std::min(by, d->dy), bu = std::min(bu, d->du), bv = std::min(bv, d->dv);
        }
        // Copied even if this block ends up with thresholds, so the model can travel through it to
        // blocks further on.
        if (best->model_valid) {
            std::copy(best->model, best->model + 4, b.model);
            b.model_valid = 1;
        }
        // Three quarters of full alpha over a whole block: for s_ = 8 that is 64 * 765 / 4 = 12240
        // out of 16320.
        const int64_t bright = (int64_t(s_) * s_ * 765) >> 2;
        if (b.crowded && best_alpha > bright && (by <= 7 || bu <= 3 || bv <= 3)) {
            NeighbourThresholds(b);
        } else if (std::abs(b.dy - by) <= 8 && std::abs(b.du - bu) <= 4 && std::abs(b.dv - bv) <= 4 &&
                   b.model_valid) {
            b.alpha_sum = k_.model_apply(b.mask, w_ + 2, b.py, ys_, b.pu, us_, b.pv, vs_, b.model, b.w, b.h);
            // Samples far from the key in any one plane become fully opaque whatever the model
            // says; alpha_sum keeps the value from before this step.
            for (int32_t r = 0; r < b.h; ++r) {
                const int16_t* dy = b.dev[0] + int64_t(r) * w_;
                const int16_t* du = b.dev[1] + int64_t(r) * w_;
                const int16_t* dv = b.dev[2] + int64_t(r) * w_;
                uint8_t* m = b.mask + int64_t(r) * (w_ + 2);
                for (int32_t i = 0; i < b.w; ++i)
                    if (dy[i] > 96 || du[i] > 16 || dv[i] > 16) m[i] = 255;
            }
        } else {
            NeighbourThresholds(b);
        }
        // Comes last so that the model and alpha_sum on offer to the neighbours are final.
        Donate(b);
    }
}

void krvCBlockMapHelper::Finish(krvPicture* output) {
    const int32_t bs = w_ + 2;
    // The erosion reads M1 around each sample, so it needs the border and a separate target; M2
    // then needs its own border for the averaging.
    ReplicateBorder(m1_, bs, w_, h_);
    k_.erode3(m2_, bs, m1_, bs, w_, h_);
    ReplicateBorder(m2_, bs, w_, h_);
    uint8_t* out = output->plane[0];
    const int32_t os = output->stride[0];
    if (half_size_) {
        k_.mean3(m3_, m3s_, m2_, bs, w_, h_);
        k_.upsample(out, os, m3_, m3s_, w_, h_);
        // An odd input's last column and row repeat their neighbours.
        const int32_t iw = input_->region_width, ih = input_->region_height;
        // A 641-wide input has w_ = 320, so the doubled mask ends at column 639 and column 640
        // copies it.
        if (iw > 2 * w_)
            for (int32_t r = 0; r < 2 * h_; ++r)
                out[int64_t(r) * os + iw - 1] = out[int64_t(r) * os + iw - 2];
        // Done after the columns, so the copied row already has its last sample.
        if (ih > 2 * h_) std::memcpy(out + int64_t(ih - 1) * os, out + int64_t(ih - 2) * os, size_t(iw));
    } else {
        k_.mean3(out, os, m2_, bs, w_, h_);
    }
    // Kept to the end because it is handed the input's own luma, which at full size is also the
    // plane y_ points to; a change made earlier would alter the statistics.
    k_.boost(input_->plane[0], input_->stride[0], input_->region_width, input_->region_height);
}

}  // namespace ns_vpp
