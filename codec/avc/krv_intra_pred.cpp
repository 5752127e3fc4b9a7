/*
 * Fills the kernel tables of an intra predictor and supplies the portable kernel for every slot.
 * The portable code is layered: accessors turn block coordinates into buffer reads, sample and
 * block templates work on such an accessor, and thin wrappers fix the mode at compile time so that
 * their addresses fit the tables. The constructor stores these wrappers first, lets the levels
 * chosen from the flag word overwrite slots with SIMD forms, and allocates the filter scratch
 * last. Create wraps the constructor and turns a failed allocation into a null pointer plus a
 * result code.
 */
#include "codec/avc/krv_intra_pred.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <new>
#include <utility>

#include "codec/util/krv_cpu.h"
#include "codec/util/krv_memory.h"

namespace ns_avc {

namespace {

constexpr int kS = kIntraNeighbourStride;
constexpr int kScratchTag = 248;

// Samples p[x, y] of the neighbour buffer (x or y is -1).
struct neighbours {
    const uint8_t* s;
    // The stride is a signed int, so row -1 gives a negative offset: p(3, -1) reads s[-29], and
    // p(-1, 2) reads s[63].
    int operator()(int x, int y) const { return s[kS * y + x]; }
};

// Filtered samples p'[x, y] of the 8x8 reference array, of which `f` holds the indices
// from `base` on: the array itself (base 0) or a kernel's scratch window.
struct filtered {
    const uint8_t* f;
    int base;
    // Any negative y means the top row or the corner, so p'(-1, -1) is index 15. Otherwise x is
    // ignored and the left column runs backwards: p'(-1, 0) is index 14 and p'(-1, 7) index 7,
    // which a window of base 7 holds at f[0].
    int operator()(int x, int y) const { return y < 0 ? f[16 + x - base] : f[14 - y - base]; }
};

// One sample of the standard's 4x4 and 8x8 directional modes 0-8 (N = 4 or 8).
template <int N, int Mode, class P>
inline uint8_t nxn_sample(int x, int y, const P& p) {
    if constexpr (Mode == 0) {  // Vertical
        return static_cast<uint8_t>(p(x, -1));
    } else if constexpr (Mode == 1) {  // Horizontal
        return static_cast<uint8_t>(p(-1, y));
    } else if constexpr (Mode == 3) {  // Diagonal_Down_Left
        // The three-tap filter would need p(2N, -1) here, one past the last top sample, so the
        // last one counts three times. For N = 4 this is sample (3, 3), built from p(6, -1) and
        // p(7, -1).
        if (x == N - 1 && y == N - 1)
            return static_cast<uint8_t>((p(2 * N - 2, -1) + 3 * p(2 * N - 1, -1) + 2) >> 2);
        return static_cast<uint8_t>((p(x + y, -1) + 2 * p(x + y + 1, -1) + p(x + y + 2, -1) + 2) >> 2);
    } else if constexpr (Mode == 4) {  // Diagonal_Down_Right
        // Samples on one down-right diagonal share a value. Above the main diagonal it comes from
        // the top row, below it from the left column, and on it from the corner with one neighbour
        // on each side.
        if (x > y)
            return static_cast<uint8_t>((p(x - y - 2, -1) + 2 * p(x - y - 1, -1) + p(x - y, -1) + 2) >> 2);
        if (x < y)
            return static_cast<uint8_t>((p(-1, y - x - 2) + 2 * p(-1, y - x - 1) + p(-1, y - x) + 2) >> 2);
        return static_cast<uint8_t>((p(0, -1) + 2 * p(-1, -1) + p(-1, 0) + 2) >> 2);
    } else if constexpr (Mode == 5) {  // Vertical_Right
        // z tells where the steep diagonal through the sample meets the border: even and not
        // negative takes two top samples, odd and positive three, -1 straddles the corner, and
        // lower values fall on the left column. For x = 0, y = 3, z is -3 and the sample comes
        // from p(-1, 2), p(-1, 1) and p(-1, 0).
        const int z = 2 * x - y;
        const int xo = x - (y >> 1);
        if (z >= 0 && !(z & 1)) return static_cast<uint8_t>((p(xo - 1, -1) + p(xo, -1) + 1) >> 1);
        if (z > 0) return static_cast<uint8_t>((p(xo - 2, -1) + 2 * p(xo - 1, -1) + p(xo, -1) + 2) >> 2);
        if (z == -1) return static_cast<uint8_t>((p(-1, 0) + 2 * p(-1, -1) + p(0, -1) + 2) >> 2);
        return static_cast<uint8_t>(
            (p(-1, y - 2 * x - 1) + 2 * p(-1, y - 2 * x - 2) + p(-1, y - 2 * x - 3) + 2) >> 2);
    } else if constexpr (Mode == 6) {  // Horizontal_Down
        // Vertical_Right with the roles of x and y exchanged, so here the lowest z values fall on
        // the top row: x = 3, y = 0 gives z = -3 and reads p(2, -1), p(1, -1) and p(0, -1).
        const int z = 2 * y - x;
        const int yo = y - (x >> 1);
        if (z >= 0 && !(z & 1)) return static_cast<uint8_t>((p(-1, yo - 1) + p(-1, yo) + 1) >> 1);
        if (z > 0) return static_cast<uint8_t>((p(-1, yo - 2) + 2 * p(-1, yo - 1) + p(-1, yo) + 2) >> 2);
        if (z == -1) return static_cast<uint8_t>((p(-1, 0) + 2 * p(-1, -1) + p(0, -1) + 2) >> 2);
        return static_cast<uint8_t>(
            (p(x - 2 * y - 1, -1) + 2 * p(x - 2 * y - 2, -1) + p(x - 2 * y - 3, -1) + 2) >> 2);
    } else if constexpr (Mode == 7) {  // Vertical_Left
        // Even rows average two samples and odd rows filter three, moving one sample right every
        // second row. The furthest read is p(6, -1) for N = 4 and p(12, -1) for N = 8, so the
        // above-right samples must be filled in.
        const int xo = x + (y >> 1);
        if (!(y & 1)) return static_cast<uint8_t>((p(xo, -1) + p(xo + 1, -1) + 1) >> 1);
        return static_cast<uint8_t>((p(xo, -1) + 2 * p(xo + 1, -1) + p(xo + 2, -1) + 2) >> 2);
    } else {  // 8: Horizontal_Up
        // Mode 2 and the reduced DC codes have no branch in this function; instantiating it with
        // one of them stops the build here.
        static_assert(Mode == 8);
        const int z = x + 2 * y;
        const int yo = y + (x >> 1);
        constexpr int kLast = 2 * N - 3;
        // The two end cases must be tested before the general filters, which would read below the
        // left column. For N = 4, kLast is 5: x = 1, y = 2 gives yo = 2, and the three-tap form
        // would want p(-1, 4).
        if (z > kLast) return static_cast<uint8_t>(p(-1, N - 1));
        if (z == kLast) return static_cast<uint8_t>((p(-1, N - 2) + 3 * p(-1, N - 1) + 2) >> 2);
        if (!(z & 1)) return static_cast<uint8_t>((p(-1, yo) + p(-1, yo + 1) + 1) >> 1);
        return static_cast<uint8_t>((p(-1, yo) + 2 * p(-1, yo + 1) + p(-1, yo + 2) + 2) >> 2);
    }
}

template <int N, int Mode, class P>
inline void nxn_block(uint8_t* dst, int stride, const P& p) {
    for (int y = 0; y < N; ++y)
        for (int x = 0; x < N; ++x)
            dst[y * stride + x] = nxn_sample<N, Mode>(x, y, p);
}

inline void fill(uint8_t* dst, int stride, int w, int h, int value) {
    for (int y = 0; y < h; ++y)
        std::memset(dst + y * stride, value, w);
}

// DC forms. Which: 0 both, 1 left only, 2 top only, 3 constant 128.
template <int N, int Which, class P>
inline void dc_block(uint8_t* dst, int stride, const P& p) {
    constexpr int kShift = N == 4 ? 2 : N == 8 ? 3 : 4;  // log2 N
    int sum = 0;
    if constexpr (Which == 0 || Which == 2)
        for (int i = 0; i < N; ++i)
            sum += p(i, -1);
    if constexpr (Which == 0 || Which == 1)
        for (int i = 0; i < N; ++i)
            sum += p(-1, i);
    // The constant form keeps this value, the middle of the 8-bit range, and reads no neighbour at
    // all.
    int value = 128;
    // Both sides together give 2N samples, hence the extra shift and a rounding term of N. For N =
    // 4 with all neighbours at 100 the sum is 800 and (800 + 4) >> 3 = 100.
    if constexpr (Which == 0) value = (sum + N) >> (kShift + 1);
    if constexpr (Which == 1 || Which == 2) value = (sum + N / 2) >> kShift;
    fill(dst, stride, N, N, value);
}

// Plane prediction of 16x16 luma (N = 16) and 4:2:0 chroma (N = 8): the running value is
// clipped as a whole, so steep ramps saturate instead of wrapping.
template <int N>
void plane_block(uint8_t* dst, int stride, const neighbours& p) {
    constexpr int kHalf = N / 2;
    int h = 0;
    int v = 0;
    for (int i = 0; i < kHalf; ++i) {
        // Differences are taken symmetrically around sample kHalf - 1, the outer pairs weighing
        // most. The last step reaches index -1, so both gradients read the corner p(-1, -1) and
        // plane mode needs it present.
        h += (i + 1) * (p(kHalf + i, -1) - p(kHalf - 2 - i, -1));
        v += (i + 1) * (p(-1, kHalf + i) - p(-1, kHalf - 2 - i));
    }
    // The slopes are in 1/32 of a sample step. A top row rising by 1 per sample gives h = 408 for
    // N = 16 and h = 60 for N = 8; either way b comes out as 32.
    const int b = N == 16 ? (5 * h + 32) >> 6 : (17 * h + 16) >> 5;
    const int c = N == 16 ? (5 * v + 32) >> 6 : (17 * v + 16) >> 5;
    const int a = 16 * (p(-1, N - 1) + p(N - 1, -1));
    // Value at sample (0, 0): a is 32 times the mean of the two far border samples and belongs to
    // position (kHalf - 1, kHalf - 1), so the start steps back that far in both directions. The 16
    // rounds the later shift by 5.
    int32_t row = a - (kHalf - 1) * b - (kHalf - 1) * c + 16;
    for (int y = 0; y < N; ++y, row += c) {
        int32_t value = row;
        // 8192 is 256 * 32, the first value whose shifted result no longer fits a byte. Only the
        // stored sample is clipped while value runs on: a row starting at -64 with b = 32 yields
        // 0, 0, 0, 1.
        for (int x = 0; x < N; ++x, value += b)
            dst[y * stride + x] = value < 0 ? 0 : value >= 8192 ? 255 : static_cast<uint8_t>(value >> 5);
    }
}

// 16x16 modes 0-6 (V, H, DC, plane, DC left, DC top, 128).
template <int Mode>
void luma16(uint8_t* dst, int stride, const neighbours& p) {
    if constexpr (Mode == 0) {
        for (int y = 0; y < 16; ++y)
            std::memcpy(dst + y * stride, p.s - kS, 16);
    } else if constexpr (Mode == 1) {
        for (int y = 0; y < 16; ++y)
            std::memset(dst + y * stride, p(-1, y), 16);
    } else if constexpr (Mode == 2) {
        dc_block<16, 0>(dst, stride, p);
    } else if constexpr (Mode == 3) {
        plane_block<16>(dst, stride, p);
    } else {
        dc_block<16, Mode - 3>(dst, stride, p);  // 4 left, 5 top, 6 constant
    }
}

// 4:2:0 chroma DC by quarters (clause 8.3.4.1-3). Which: 0 both, 1 left only, 2 top only.
template <int Which>
void chroma_dc(uint8_t* dst, int stride, const neighbours& p) {
    const auto top = [&](int x0) { return p(x0, -1) + p(x0 + 1, -1) + p(x0 + 2, -1) + p(x0 + 3, -1); };
    const auto left = [&](int y0) { return p(-1, y0) + p(-1, y0 + 1) + p(-1, y0 + 2) + p(-1, y0 + 3); };
    int q[4];  // top-left, top-right, bottom-left, bottom-right
    if constexpr (Which == 0) {
        // Only the quarters on the main diagonal average both sides. The top-right quarter uses
        // just the samples above it and the bottom-left one just those to its left, even though
        // both sides are available.
        q[0] = (top(0) + left(0) + 4) >> 3;
        q[1] = (top(4) + 2) >> 2;
        q[2] = (left(4) + 2) >> 2;
        q[3] = (top(4) + left(4) + 4) >> 3;
    } else if constexpr (Which == 1) {
        q[0] = q[1] = (left(0) + 2) >> 2;
        q[2] = q[3] = (left(4) + 2) >> 2;
    } else {
        q[0] = q[2] = (top(0) + 2) >> 2;
        q[1] = q[3] = (top(4) + 2) >> 2;
    }
    // Bit 1 of i picks the lower half and bit 0 the right half, so quarter 2 starts at dst + 4 *
    // stride.
    for (int i = 0; i < 4; ++i)
        fill(dst + (i >> 1) * 4 * stride + (i & 1) * 4, stride, 4, 4, q[i]);
}

// Chroma modes 0-6 (DC, H, V, plane, DC left, DC top, 128).
template <int Mode>
void chroma8(uint8_t* dst, int stride, const neighbours& p) {
    if constexpr (Mode == 0) {
        chroma_dc<0>(dst, stride, p);
    } else if constexpr (Mode == 1) {
        for (int y = 0; y < 8; ++y)
            std::memset(dst + y * stride, p(-1, y), 8);
    } else if constexpr (Mode == 2) {
        for (int y = 0; y < 8; ++y)
            std::memcpy(dst + y * stride, p.s - kS, 8);
    } else if constexpr (Mode == 3) {
        plane_block<8>(dst, stride, p);
    } else if constexpr (Mode == 6) {
        // Handled before the last branch because chroma_dc has no constant form: Mode - 3 would be
        // 3 there and would run the top-only code.
        fill(dst, stride, 8, 8, 128);
    } else {
        chroma_dc<Mode - 3>(dst, stride, p);  // 4 left, 5 top
    }
}

// 4x4 and 8x8 modes 0-11 over any sample accessor.
template <int N, int Mode, class P>
void nxn(uint8_t* dst, int stride, const P& p) {
    // The DC codes are taken out first since nxn_sample cannot compute them. Mode - 8 maps 9, 10
    // and 11 onto the left, top and constant forms of dc_block.
    if constexpr (Mode == 2)
        dc_block<N, 0>(dst, stride, p);
    else if constexpr (Mode >= 9)
        dc_block<N, Mode - 8>(dst, stride, p);  // 9 left, 10 top, 11 constant
    else
        nxn_block<N, Mode>(dst, stride, p);
}

// ---- 8x8 reference filtering (clause 8.3.2.2.1)

// p'[0..15, -1] into top[0..15]; without a top-right neighbour p[8..15, -1] are not read.
void filter_top(uint8_t* top, uint32_t avail, const neighbours& p) {
    // Bit 0x10 says that the corner sample may be read. Without it p(0, -1) takes over the
    // corner's weight: 100 followed by 60 gives (300 + 60 + 2) >> 2 = 90.
    top[0] = static_cast<uint8_t>(avail & 0x10 ? (p(-1, -1) + 2 * p(0, -1) + p(1, -1) + 2) >> 2
                                               : (3 * p(0, -1) + p(1, -1) + 2) >> 2);
    if (avail & 0x20) {
        for (int x = 1; x < 15; ++x)
            top[x] = static_cast<uint8_t>((p(x - 1, -1) + 2 * p(x, -1) + p(x + 1, -1) + 2) >> 2);
        top[15] = static_cast<uint8_t>((p(14, -1) + 3 * p(15, -1) + 2) >> 2);
    } else {
        for (int x = 1; x < 7; ++x)
            top[x] = static_cast<uint8_t>((p(x - 1, -1) + 2 * p(x, -1) + p(x + 1, -1) + 2) >> 2);
        // The missing p(8, -1) is replaced by p(7, -1), so that sample counts three times.
        top[7] = static_cast<uint8_t>((p(6, -1) + 3 * p(7, -1) + 2) >> 2);
        // Stores the unfiltered p(7, -1): if all the above-right samples repeat it, the three-tap
        // filter returns it unchanged.
        std::memset(top + 8, p(7, -1), 8);
    }
}

// p'[-1, 7..0] into left[0..7] (bottom first).
void filter_left(uint8_t* left, uint32_t avail, const neighbours& p) {
    // left[7] is the topmost sample. The column is stored bottom first so that the array follows
    // the border in one direction, up the left side, through the corner and on along the top.
    left[7] = static_cast<uint8_t>(avail & 0x10 ? (p(-1, -1) + 2 * p(-1, 0) + p(-1, 1) + 2) >> 2
                                                : (3 * p(-1, 0) + p(-1, 1) + 2) >> 2);
    for (int y = 1; y < 7; ++y)
        left[7 - y] = static_cast<uint8_t>((p(-1, y - 1) + 2 * p(-1, y) + p(-1, y + 1) + 2) >> 2);
    left[0] = static_cast<uint8_t>((p(-1, 6) + 3 * p(-1, 7) + 2) >> 2);
}

// Reads the corner and both its neighbours without an availability argument, so it may be used
// only when left, top and top-left all exist.
uint8_t filter_corner(const neighbours& p) {
    return static_cast<uint8_t>((p(0, -1) + 2 * p(-1, -1) + p(-1, 0) + 2) >> 2);
}

template <int Mode>
void pred8x8_filtering(uint8_t* dst, uint8_t* scratch, uint32_t avail, const uint8_t* s) {
    // The table entry of the mode decides which filters run, so sides that the mode does not use
    // are never read; mode 11 runs none of them.
    constexpr krvIntra8x8Need need = kKrvIntra8x8Need[Mode];
    const neighbours p{s};
    if (need.left) filter_left(scratch + 7 - need.base, avail, p);
    if (need.corner) scratch[15 - need.base] = filter_corner(p);
    if (need.top) filter_top(scratch + 16 - need.base, avail, p);
    nxn<8, Mode>(dst, 8, filtered{scratch, need.base});
}

template <int Mode>
void pred4x4(uint8_t* dst, const uint8_t* s) {
    nxn<4, Mode>(dst, 4, neighbours{s});
}
template <int Mode>
void pred8x8ref(uint8_t* dst, const uint8_t* f) {
    // Base 0, because f is the complete 32-byte array filled by one of the FilterRef8x8 functions
    // and not a window of it.
    nxn<8, Mode>(dst, 8, filtered{f, 0});
}
template <int Mode>
void pred16x16buf(uint8_t* dst, const uint8_t* s) {
    luma16<Mode>(dst, 16, neighbours{s});
}
template <int Mode>
void pred16x16(uint8_t* dst, int32_t stride, const uint8_t* s) {
    luma16<Mode>(dst, stride, neighbours{s});
}
template <int Mode>
void predchromabuf(uint8_t* dst, const uint8_t* s) {
    chroma8<Mode>(dst, 8, neighbours{s});
}
template <int Mode>
void predchroma(uint8_t* dst, int32_t stride, const uint8_t* s) {
    chroma8<Mode>(dst, stride, neighbours{s});
}

// Keeps slot 0 callable, so a block with neither a left nor a top neighbour needs no special case
// at the call.
void filter8x8_none(uint8_t*, uint32_t, const uint8_t*) {}
void filter8x8_top(uint8_t* f, uint32_t avail, const uint8_t* s) {
    filter_top(f + 16, avail, neighbours{s});
}
void filter8x8_left(uint8_t* f, uint32_t avail, const uint8_t* s) {
    filter_left(f + 7, avail, neighbours{s});
    // Must follow filter_left, since it duplicates the bottom filtered sample that was just
    // written.
    f[6] = f[7];
}
// Leaves f[15] unwritten: this is the class where left and top exist but the corner does not, and
// filter_corner could not be run.
void filter8x8_lefttop(uint8_t* f, uint32_t avail, const uint8_t* s) {
    filter8x8_left(f, avail, s);
    filter8x8_top(f, avail, s);
}
void filter8x8_all(uint8_t* f, uint32_t avail, const uint8_t* s) {
    filter8x8_lefttop(f, avail, s);
    f[15] = filter_corner(neighbours{s});
}

}  // namespace

// Returns null on failure and puts the reason in result when one is given. If the object itself
// could not be allocated, the constructor never set rc, so the code is filled in here.
krvCIntraPred* krvCIntraPred::Create(uintptr_t owner, uint32_t flags, uint32_t* result) {
    uint32_t rc = 0;
    auto pred = ns_util::krv_make_unique<krvCIntraPred>(owner, flags, &rc);
    if (!pred) rc = kIntraPredNoMemory;
    // An object without scratch is destroyed rather than handed out: the low half of
    // kIntraPredNoMemory is 0xffef, so the test catches it while rc keeps the full code for the
    // caller.
    if (pred && (rc & 0xffff)) pred.reset();
    if (result) *result = rc;
    return pred.release();  // the caller owns it
}

// Called directly, a failed scratch allocation still leaves a constructed object with full tables
// and a null FilterScratch, so the caller has to check result; Create does this itself.
krvCIntraPred::krvCIntraPred(uintptr_t owner, uint32_t flags, uint32_t* result) : Owner(owner) {
    // Portable kernels in every slot (filter class 0 does nothing); the SIMD forms replace
    // slots by the flag word where they exist.
    [this]<size_t... M>(std::index_sequence<M...>) {
        ((Pred4x4[M] = pred4x4<M>), ...);
        ((Pred8x8Ref[M] = pred8x8ref<M>), ...);
        ((Pred8x8[M] = pred8x8_filtering<M>), ...);
    }
    (std::make_index_sequence<12>{});
    [this]<size_t... M>(std::index_sequence<M...>) {
        ((Pred16x16Buf[M] = pred16x16buf<M>), ...);
        ((Pred16x16[M] = pred16x16<M>), ...);
        ((PredChromaBuf[M] = predchromabuf<M>), ...);
        ((PredChroma[M] = predchroma<M>), ...);
    }
    (std::make_index_sequence<7>{});
    FilterRef8x8[0] = filter8x8_none;
    FilterRef8x8[1] = filter8x8_top;
    FilterRef8x8[2] = filter8x8_left;
    FilterRef8x8[3] = filter8x8_lefttop;
    FilterRef8x8[4] = filter8x8_all;
    // The order of levels matters. UseSse2 overwrites every slot except filter class 0, so running
    // it after a higher level would undo that level's choices.
    ns_util::krv_choose_kernels(flags, [this](uint32_t level) {
        if (level == ns_util::krv_cpu::sse2) UseSse2();
        if (level == ns_util::krv_cpu::ssse3) UseSsse3();
        if (level == ns_util::krv_cpu::avx2) UseAvx2();
    });

    FilterScratch =
        static_cast<uint8_t*>(ns_util::krv_aligned_malloc(kIntraFilterScratchBytes, owner, kScratchTag));
    if (result) *result = FilterScratch ? 0 : kIntraPredNoMemory;
}

void krvCIntraPred::UseSse2() {
    // Each macro lists the kernels in mode-code order, and the position in the list becomes the
    // slot index. The array type checks the signatures but cannot notice two swapped modes.
    static constexpr krv_intra4x4_fn k4x4[12] = {KRV_INTRA_NXN_MODES(4x4, sse2)};
    static constexpr krv_intra8x8ref_fn k8x8Ref[12] = {KRV_INTRA_NXN_MODES(8x8ref, sse2)};
    static constexpr krv_intra8x8_fn k8x8[12] = {KRV_INTRA_NXN_MODES(8x8, sse2)};
    static constexpr krv_intra_buf_fn kLuma16Buf[7] = {KRV_INTRA_16X16_MODES(16x16buf, sse2)};
    static constexpr krv_intra_stride_fn kLuma16[7] = {KRV_INTRA_16X16_MODES(16x16, sse2)};
    // The chroma list starts DC, H, V where the 16x16 list starts V, H, DC. Both have seven
    // entries of the same function type, so exchanging the two macros would go unnoticed by array
    // size and type.
    static constexpr krv_intra_buf_fn kChromaBuf[7] = {KRV_INTRA_CHROMA_MODES(chromabuf, sse2)};
    static constexpr krv_intra_stride_fn kChroma[7] = {KRV_INTRA_CHROMA_MODES(chroma, sse2)};
    std::copy(std::begin(k4x4), std::end(k4x4), Pred4x4);
    std::copy(std::begin(k8x8Ref), std::end(k8x8Ref), Pred8x8Ref);
    std::copy(std::begin(k8x8), std::end(k8x8), Pred8x8);
    std::copy(std::begin(kLuma16Buf), std::end(kLuma16Buf), Pred16x16Buf);
    std::copy(std::begin(kLuma16), std::end(kLuma16), Pred16x16);
    std::copy(std::begin(kChromaBuf), std::end(kChromaBuf), PredChromaBuf);
    std::copy(std::begin(kChroma), std::end(kChroma), PredChroma);
    FilterRef8x8[1] = krv_intra_filter8x8_top_sse2;
    FilterRef8x8[2] = krv_intra_filter8x8_left_sse2;
    FilterRef8x8[3] = krv_intra_filter8x8_lefttop_sse2;
    FilterRef8x8[4] = krv_intra_filter8x8_all_sse2;
}

// Replaces single slots by mode code; the slots not named here, among them all of Pred8x8 and
// FilterRef8x8, keep what they held before.
void krvCIntraPred::UseSsse3() {
    Pred4x4[2] = krv_intra_4x4_dc_ssse3;
    Pred4x4[4] = krv_intra_4x4_ddr_ssse3;
    Pred4x4[5] = krv_intra_4x4_vr_ssse3;
    Pred4x4[6] = krv_intra_4x4_hd_ssse3;
    Pred4x4[7] = krv_intra_4x4_vl_ssse3;
    Pred4x4[8] = krv_intra_4x4_hu_ssse3;
    Pred8x8Ref[3] = krv_intra_8x8ref_ddl_ssse3;
    Pred8x8Ref[8] = krv_intra_8x8ref_hu_ssse3;
    Pred16x16Buf[1] = krv_intra_16x16buf_h_ssse3;
    Pred16x16Buf[2] = krv_intra_16x16buf_dc_ssse3;
    Pred16x16Buf[4] = krv_intra_16x16buf_dcl_ssse3;
    Pred16x16Buf[5] = krv_intra_16x16buf_dct_ssse3;
    Pred16x16[1] = krv_intra_16x16_h_ssse3;
    Pred16x16[2] = krv_intra_16x16_dc_ssse3;
    Pred16x16[4] = krv_intra_16x16_dcl_ssse3;
    Pred16x16[5] = krv_intra_16x16_dct_ssse3;
    // In the chroma groups only codes 1 (H) and 3 (plane) change, so the chroma DC forms are not
    // replaced at this level.
    PredChromaBuf[1] = krv_intra_chromabuf_h_ssse3;
    PredChromaBuf[3] = krv_intra_chromabuf_plane_ssse3;
    PredChroma[1] = krv_intra_chroma_h_ssse3;
    PredChroma[3] = krv_intra_chroma_plane_ssse3;
}

// Replaces all seven PredChromaBuf slots, including the two that UseSsse3 sets, so it has to come
// after it. PredChroma, the form with a free stride, is left alone.
void krvCIntraPred::UseAvx2() {
    static constexpr krv_intra_buf_fn kChromaBuf[7] = {KRV_INTRA_CHROMA_MODES(chromabuf, avx2)};
    std::copy(std::begin(kChromaBuf), std::end(kChromaBuf), PredChromaBuf);
}

// Also runs from the reset in Create after a failed scratch allocation, when FilterScratch is
// already null.
krvCIntraPred::~krvCIntraPred() {
    ns_util::krv_aligned_free(FilterScratch);
    FilterScratch = nullptr;
}

}  // namespace ns_avc
