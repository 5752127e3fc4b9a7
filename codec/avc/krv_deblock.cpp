#include "codec/avc/krv_deblock.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <type_traits>

#include "codec/util/krv_cpu.h"
#include "codec/util/krv_memory.h"
#include "codec/util/krv_thread.h"

namespace ns_avc {

const uint8_t kDeblockIndexTable[76] = {
    0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13,
    14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32, 33, 34, 35, 36, 37, 38, 39,
    40, 41, 42, 43, 44, 45, 46, 47, 48, 49, 50, 51, 51, 51, 51, 51, 51, 51, 51, 51, 51, 51, 51, 51};

const uint8_t kDeblockAlpha[52] = {0,  0,  0,  0,   0,   0,   0,   0,   0,   0,   0,   0,   0,
                                   0,  0,  0,  4,   4,   5,   6,   7,   8,   9,   10,  12,  13,
                                   15, 17, 20, 22,  25,  28,  32,  36,  40,  45,  50,  56,  63,
                                   71, 80, 90, 101, 113, 127, 144, 162, 182, 203, 226, 255, 255};

const uint8_t kDeblockBeta[52] = {0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0, 2,  2,
                                  2,  3,  3,  3,  3,  4,  4,  4,  6,  6,  7,  7,  8,  8,  9,  9, 10, 10,
                                  11, 11, 12, 12, 13, 13, 14, 14, 15, 15, 16, 16, 17, 17, 18, 18};

const int8_t kDeblockTc0[52][4] = {
    {-1, 0, 0, 0},   {-1, 0, 0, 0},    {-1, 0, 0, 0},    {-1, 0, 0, 0},   {-1, 0, 0, 0},   {-1, 0, 0, 0},
    {-1, 0, 0, 0},   {-1, 0, 0, 0},    {-1, 0, 0, 0},    {-1, 0, 0, 0},   {-1, 0, 0, 0},   {-1, 0, 0, 0},
    {-1, 0, 0, 0},   {-1, 0, 0, 0},    {-1, 0, 0, 0},    {-1, 0, 0, 0},   {-1, 0, 0, 0},   {-1, 0, 0, 1},
    {-1, 0, 0, 1},   {-1, 0, 0, 1},    {-1, 0, 0, 1},    {-1, 0, 1, 1},   {-1, 0, 1, 1},   {-1, 1, 1, 1},
    {-1, 1, 1, 1},   {-1, 1, 1, 1},    {-1, 1, 1, 1},    {-1, 1, 1, 2},   {-1, 1, 1, 2},   {-1, 1, 1, 2},
    {-1, 1, 1, 2},   {-1, 1, 2, 3},    {-1, 1, 2, 3},    {-1, 2, 2, 3},   {-1, 2, 2, 4},   {-1, 2, 3, 4},
    {-1, 2, 3, 4},   {-1, 3, 3, 5},    {-1, 3, 4, 6},    {-1, 3, 4, 6},   {-1, 4, 5, 7},   {-1, 4, 5, 8},
    {-1, 4, 6, 9},   {-1, 5, 7, 10},   {-1, 6, 8, 11},   {-1, 6, 8, 13},  {-1, 7, 10, 14}, {-1, 8, 11, 16},
    {-1, 9, 12, 18}, {-1, 10, 13, 20}, {-1, 11, 15, 23}, {-1, 13, 17, 25}};

namespace {

constexpr int kTagStrength = 213;
constexpr int kTagIdc = 216;
constexpr int kTagAlpha = 219;
constexpr int kTagBeta = 222;
constexpr int kTagProgress = 225;

inline uint8_t clip1(int v) {
    return static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v);
}

// ---- Strength kernels

// The quadrant of 4x4 block (x, y) of a macroblock.
constexpr int quadrant(int x, int y) {
    return (y >> 1) * 2 + (x >> 1);
}

// 2 with coefficients on either side; else 1 when the pictures or the vectors differ by a
// whole sample; else 0.
inline uint8_t pair_strength(int nz_p, int nz_q, int ref_p, int ref_q, uint32_t mv_p, uint32_t mv_q) {
    if (nz_p || nz_q) return 2;
    if (ref_p != ref_q) return 1;
    return std::abs(krvMvX(mv_p) - krvMvX(mv_q)) >= 4 || std::abs(krvMvY(mv_p) - krvMvY(mv_q)) >= 4 ? 1 : 0;
}

void bs_inner16x16_plain(const uint8_t* tc, uint8_t* vertical, uint8_t* horizontal) {
    for (int e = 1; e < 4; ++e)
        for (int s = 0; s < 4; ++s) {
            vertical[(e - 1) * 4 + s] = tc[s * 4 + e] || tc[s * 4 + e - 1] ? 2 : 0;
            horizontal[(e - 1) * 4 + s] = tc[e * 4 + s] || tc[(e - 1) * 4 + s] ? 2 : 0;
        }
}

void bs_inner_plain(const uint8_t* tc, const uint32_t* mv, const int8_t* refs, uint8_t* vertical,
                    uint8_t* horizontal) {
    for (int e = 1; e < 4; ++e)
        for (int s = 0; s < 4; ++s) {
            const int q = s * 4 + e, p = q - 1;  // vertical edge e, row s
            vertical[(e - 1) * 4 + s] =
                pair_strength(tc[p], tc[q], refs[quadrant(e - 1, s)], refs[quadrant(e, s)], mv[p], mv[q]);
            const int qh = e * 4 + s, ph = qh - 4;  // horizontal edge e, column s
            horizontal[(e - 1) * 4 + s] =
                pair_strength(tc[ph], tc[qh], refs[quadrant(s, e - 1)], refs[quadrant(s, e)], mv[ph], mv[qh]);
        }
}

uint32_t pack4(const uint8_t b[4]) {
    uint32_t w;
    std::memcpy(&w, b, 4);
    return w;
}

// Left edge: the neighbour's column 3 beside the macroblock's column 0.
uint32_t bs_left_plain(const uint8_t* tc, const uint32_t* mv, const int8_t* refs, int distance) {
    const uint8_t* tcp = tc - 24 * distance;
    const uint32_t* mvp = mv - 16 * distance;
    const int8_t* rp = refs - 4 * distance;
    uint8_t b[4];
    for (int s = 0; s < 4; ++s)
        b[s] = pair_strength(tcp[s * 4 + 3], tc[s * 4], rp[quadrant(3, s)], refs[quadrant(0, s)],
                             mvp[s * 4 + 3], mv[s * 4]);
    return pack4(b);
}

// Top edge: the neighbour's row 3 above the macroblock's row 0.
uint32_t bs_top_plain(const uint8_t* tc, const uint32_t* mv, const int8_t* refs, int distance) {
    const uint8_t* tcp = tc - 24 * distance;
    const uint32_t* mvp = mv - 16 * distance;
    const int8_t* rp = refs - 4 * distance;
    uint8_t b[4];
    for (int s = 0; s < 4; ++s)
        b[s] =
            pair_strength(tcp[12 + s], tc[s], rp[quadrant(s, 3)], refs[quadrant(s, 0)], mvp[12 + s], mv[s]);
    return pack4(b);
}

// ---- Edge kernels. `across` steps from p0 to q0, `along` from one line to the next.

inline void luma_strong_line(uint8_t* q0, int across, int alpha, int beta) {
    const int p0 = q0[-across], p1 = q0[-2 * across], p2 = q0[-3 * across], p3 = q0[-4 * across];
    const int q0v = q0[0], q1 = q0[across], q2 = q0[2 * across], q3 = q0[3 * across];
    if (std::abs(p0 - q0v) >= alpha || std::abs(p1 - p0) >= beta || std::abs(q1 - q0v) >= beta) return;
    const bool small_gap = std::abs(p0 - q0v) < ((alpha >> 2) + 2);
    if (small_gap && std::abs(p2 - p0) < beta) {
        q0[-across] = static_cast<uint8_t>((p2 + 2 * p1 + 2 * p0 + 2 * q0v + q1 + 4) >> 3);
        q0[-2 * across] = static_cast<uint8_t>((p2 + p1 + p0 + q0v + 2) >> 2);
        q0[-3 * across] = static_cast<uint8_t>((2 * p3 + 3 * p2 + p1 + p0 + q0v + 4) >> 3);
    } else {
        q0[-across] = static_cast<uint8_t>((2 * p1 + p0 + q1 + 2) >> 2);
    }
    if (small_gap && std::abs(q2 - q0v) < beta) {
        q0[0] = static_cast<uint8_t>((p1 + 2 * p0 + 2 * q0v + 2 * q1 + q2 + 4) >> 3);
        q0[across] = static_cast<uint8_t>((p0 + q0v + q1 + q2 + 2) >> 2);
        q0[2 * across] = static_cast<uint8_t>((2 * q3 + 3 * q2 + q1 + q0v + p0 + 4) >> 3);
    } else {
        q0[0] = static_cast<uint8_t>((2 * q1 + q0v + p1 + 2) >> 2);
    }
}

inline void luma_normal_line(uint8_t* q0, int across, int alpha, int beta, int tc0) {
    const int p0 = q0[-across], p1 = q0[-2 * across], p2 = q0[-3 * across];
    const int q0v = q0[0], q1 = q0[across], q2 = q0[2 * across];
    if (std::abs(p0 - q0v) >= alpha || std::abs(p1 - p0) >= beta || std::abs(q1 - q0v) >= beta) return;
    const bool ap = std::abs(p2 - p0) < beta, aq = std::abs(q2 - q0v) < beta;
    const int tc = tc0 + ap + aq;
    const int delta = std::clamp((((q0v - p0) << 2) + (p1 - q1) + 4) >> 3, -tc, tc);
    q0[-across] = clip1(p0 + delta);
    q0[0] = clip1(q0v - delta);
    if (ap)
        q0[-2 * across] =
            static_cast<uint8_t>(p1 + std::clamp((p2 + ((p0 + q0v + 1) >> 1) - (p1 << 1)) >> 1, -tc0, tc0));
    if (aq)
        q0[across] =
            static_cast<uint8_t>(q1 + std::clamp((q2 + ((p0 + q0v + 1) >> 1) - (q1 << 1)) >> 1, -tc0, tc0));
}

inline void chroma_strong_line(uint8_t* q0, int across, int alpha, int beta) {
    const int p0 = q0[-across], p1 = q0[-2 * across], q0v = q0[0], q1 = q0[across];
    if (std::abs(p0 - q0v) >= alpha || std::abs(p1 - p0) >= beta || std::abs(q1 - q0v) >= beta) return;
    q0[-across] = static_cast<uint8_t>((2 * p1 + p0 + q1 + 2) >> 2);
    q0[0] = static_cast<uint8_t>((2 * q1 + q0v + p1 + 2) >> 2);
}

inline void chroma_normal_line(uint8_t* q0, int across, int alpha, int beta, int tc) {
    const int p0 = q0[-across], p1 = q0[-2 * across], q0v = q0[0], q1 = q0[across];
    if (std::abs(p0 - q0v) >= alpha || std::abs(p1 - p0) >= beta || std::abs(q1 - q0v) >= beta) return;
    const int delta = std::clamp((((q0v - p0) << 2) + (p1 - q1) + 4) >> 3, -tc, tc);
    q0[-across] = clip1(p0 + delta);
    q0[0] = clip1(q0v - delta);
}

template <bool Vertical>
void luma_bs4_plain(uint8_t* q0, int32_t stride, int alpha, int beta) {
    const int across = Vertical ? 1 : stride, along = Vertical ? stride : 1;
    for (int i = 0; i < 16; ++i)
        luma_strong_line(q0 + i * along, across, alpha, beta);
}

template <bool Vertical>
void luma_bs_plain(uint8_t* q0, int32_t stride, int alpha, int beta, const int8_t* tc0) {
    const int across = Vertical ? 1 : stride, along = Vertical ? stride : 1;
    for (int i = 0; i < 16; ++i)
        if (tc0[i >> 2] >= 0) luma_normal_line(q0 + i * along, across, alpha, beta, tc0[i >> 2]);
}

template <bool Vertical>
void chroma_bs4_plain(uint8_t* cb, uint8_t* cr, int32_t stride, int alpha, int beta) {
    const int across = Vertical ? 1 : stride, along = Vertical ? stride : 1;
    for (int i = 0; i < 8; ++i) {
        chroma_strong_line(cb + i * along, across, alpha, beta);
        chroma_strong_line(cr + i * along, across, alpha, beta);
    }
}

template <bool Vertical>
void chroma_bs_plain(uint8_t* cb, uint8_t* cr, int32_t stride, int alpha, int beta, const int8_t* tc0) {
    const int across = Vertical ? 1 : stride, along = Vertical ? stride : 1;
    for (int i = 0; i < 8; ++i) {
        const int t = tc0[i >> 1];
        if (t < 0) continue;
        chroma_normal_line(cb + i * along, across, alpha, beta, t + 1);
        chroma_normal_line(cr + i * along, across, alpha, beta, t + 1);
    }
}

uint32_t load4(const uint8_t* b) {
    uint32_t w;
    std::memcpy(&w, b, 4);
    return w;
}

void store4(uint8_t* b, uint32_t w) {
    std::memcpy(b, &w, 4);
}

constexpr uint32_t kAll4 = 0x04040404;

// Whether the 16 strengths of one direction's four edges are all 0.
bool no_edges(const uint8_t* strengths) {
    uint64_t half[2];
    std::memcpy(half, strengths, sizeof half);
    return (half[0] | half[1]) == 0;
}
constexpr uint32_t kAll3 = 0x03030303;

}  // namespace

krvCDeblock* krvCDeblock::Create(uintptr_t owner, uint32_t flags, ns_util::krvCThreadMgrWrapper* thread_mgr) {
    return new (std::nothrow) krvCDeblock(owner, thread_mgr, flags);  // the caller owns it
}

krvCDeblock::krvCDeblock(uintptr_t owner, ns_util::krvCThreadMgrWrapper* thread_mgr, uint32_t flags)
    : BsInner16x16(bs_inner16x16_plain),
      BsInner(bs_inner_plain),
      LumaVBs4(luma_bs4_plain<true>),
      LumaHBs4(luma_bs4_plain<false>),
      LumaV(luma_bs_plain<true>),
      LumaH(luma_bs_plain<false>),
      ChromaVBs4(chroma_bs4_plain<true>),
      ChromaHBs4(chroma_bs4_plain<false>),
      ChromaV(chroma_bs_plain<true>),
      ChromaH(chroma_bs_plain<false>),
      BsLeft(bs_left_plain),
      BsTop(bs_top_plain),
      Owner(owner),
      ThreadMgr(thread_mgr) {
    ns_util::krv_choose_kernels(flags, [this](uint32_t level) {
        if (level != ns_util::krv_cpu::sse2) return;
        BsInner16x16 = krv_deblock_bs_inner_sse2;
        BsInner = krv_deblock_bs_inner_mv_sse2;
        LumaVBs4 = krv_deblock_luma_vedge_strong_sse2;
        LumaHBs4 = krv_deblock_luma_hedge_strong_sse2;
        LumaV = krv_deblock_luma_vedge_sse2;
        LumaH = krv_deblock_luma_hedge_sse2;
        ChromaVBs4 = krv_deblock_chroma_vedge_strong_sse2;
        ChromaHBs4 = krv_deblock_chroma_hedge_strong_sse2;
        ChromaV = krv_deblock_chroma_vedge_sse2;
        ChromaH = krv_deblock_chroma_hedge_sse2;
        BsLeft = krv_deblock_bs_left_sse2;
        BsTop = krv_deblock_bs_top_sse2;
    });
}

krvCDeblock::~krvCDeblock() {
    Stop.store(1, std::memory_order_release);
    Free();
}

uint32_t krvCDeblock::Alloc(int n) {
    Free();
    Allocated = 1;
    MbCount = n;
    const size_t count = static_cast<size_t>(n);
    Strength = static_cast<uint8_t*>(ns_util::krv_aligned_malloc(32 * count, Owner, kTagStrength));
    FilterIdc = static_cast<uint8_t*>(ns_util::krv_aligned_malloc(count, Owner, kTagIdc));
    AlphaAdj = static_cast<uint8_t*>(ns_util::krv_aligned_malloc(count, Owner, kTagAlpha));
    BetaAdj = static_cast<uint8_t*>(ns_util::krv_aligned_malloc(count, Owner, kTagBeta));
    RowProgress = static_cast<int32_t*>(ns_util::krv_aligned_calloc(4 * count, Owner, kTagProgress));
    if (!Strength || !FilterIdc || !AlphaAdj || !BetaAdj || !RowProgress) {
        Free();
        return kDeblockNoMemory;
    }
    return 0;
}

uint32_t krvCDeblock::Free() {
    for (void* b : {static_cast<void*>(Strength), static_cast<void*>(FilterIdc), static_cast<void*>(AlphaAdj),
                    static_cast<void*>(BetaAdj), static_cast<void*>(RowProgress)})
        ns_util::krv_aligned_free(b);
    Strength = FilterIdc = AlphaAdj = BetaAdj = nullptr;
    RowProgress = nullptr;
    return 0;
}

void krvCDeblock::SetGeometry(int luma_stride, int chroma_stride, int width_mbs) {
    LumaStride = luma_stride;
    ChromaStride = chroma_stride;
    WidthMbs = width_mbs;
    if (RowProgress)
        for (int i = 0; i < MbCount; ++i)
            std::atomic_ref<int32_t>(RowProgress[i]).store(0, std::memory_order_relaxed);
}

void krvCDeblock::SetMode(int enable) {
    Mode = enable == 0 ? 0 : Deferred ? 1 : 2;
}

void krvCDeblock::FillMbFlags(int idc, int alpha_adj, int beta_adj, int first, int count) {
    std::memset(FilterIdc + first, idc, count);
    std::memset(AlphaAdj + first, alpha_adj, count);
    std::memset(BetaAdj + first, beta_adj, count);
}

void krvCDeblock::ComputeMbStrength(const krvMbInfoCursor& mb, int addr, int transform8x8, int left,
                                    int top) {
    const int idc = FilterIdc[addr];
    if (idc == 1) return;
    if (idc == 2) {
        const int32_t own = krvLoadSliceNum(mb.slice_num);
        left = left && krvLoadSliceNum(mb.slice_num - 1) == own;
        top = top && krvLoadSliceNum(mb.slice_num - WidthMbs) == own;
    }
    uint8_t* s = Strength + 32 * addr;
    uint8_t* vertical = s;
    uint8_t* horizontal = s + 16;
    const uint8_t* tc = *mb.total_coeff;
    const uint32_t* mv = *mb.mv;
    const int8_t* refs = *mb.ref_pic;
    const uint8_t type = *mb.mb_type;

    if (krvIsIntraMb(type)) {
        store4(vertical, left ? kAll4 : 0);
        store4(horizontal, top ? kAll4 : 0);
        for (int e = 1; e < 4; ++e) {
            store4(vertical + 4 * e, kAll3);
            store4(horizontal + 4 * e, kAll3);
        }
    } else {
        if (type == kMbPSkip) {
            std::memset(vertical + 4, 0, 12);
            std::memset(horizontal + 4, 0, 12);
        } else if (type == kMbP16x16) {
            BsInner16x16(tc, vertical + 4, horizontal + 4);
        } else {
            BsInner(tc, mv, refs, vertical + 4, horizontal + 4);
        }
        const auto edge = [&](bool avail, int distance, krv_bs_edge_fn fn) -> uint32_t {
            if (!avail) return 0;
            const uint8_t other = mb.mb_type[-distance];
            if (krvIsIntraMb(other)) return kAll4;
            // Two skipped macroblocks, the common pair: no coefficients, and one vector and
            // one picture on each side, so the four segments share one strength.
            if (type == kMbPSkip && other == kMbPSkip)
                return pair_strength(0, 0, refs[-4 * distance], refs[0], mv[-16 * distance], mv[0]) * 0x01010101u;
            return fn(tc, mv, refs, distance);
        };
        store4(vertical, edge(left, 1, BsLeft));
        store4(horizontal, edge(top, WidthMbs, BsTop));
    }
    if (transform8x8) {
        store4(vertical + 4, 0);
        store4(vertical + 12, 0);
        store4(horizontal + 4, 0);
        store4(horizontal + 12, 0);
    }
}

uint32_t krvCDeblock::ComputeBoundaryStrength(const krvMbInfoArrays& mbs, int first, int count) {
    if (first < 0 || count < 0 || first + count > MbCount) return kDeblockBadRun;
    krvMbInfoCursor mb{};
    for (int addr = first; addr < first + count; ++addr) {
        mb.SetPosition(mbs, addr);
        const auto edge = [&](int distance, krv_bs_edge_fn fn) -> uint32_t {
            if (FilterIdc[addr] != 0) return 0;
            if (krvIsIntraMb(*mb.mb_type) || krvIsIntraMb(mb.mb_type[-distance])) return kAll4;
            return fn(*mb.total_coeff, *mb.mv, *mb.ref_pic, distance);
        };
        if (addr == first && addr % WidthMbs != 0) store4(Strength + 32 * addr, edge(1, BsLeft));
        if (addr >= WidthMbs) store4(Strength + 32 * addr + 16, edge(WidthMbs, BsTop));
    }
    return 0;
}

// One macroblock: luma vertical edges, then horizontal, with the chroma edges beside them.
void krvCDeblock::FilterMb(int addr, uint8_t* luma, uint8_t* cb, uint8_t* cr, const uint8_t* qp,
                           const uint8_t* chroma_qp, const uint8_t* types) {
    if (FilterIdc[addr] == 1) return;
    const uint8_t* s = Strength + 32 * addr;
    const bool intra = krvIsIntraMb(types[0]);
    // Most inter macroblocks of a still or slowly moving picture have no edge to filter.
    if (!intra && no_edges(s) && no_edges(s + 16)) return;
    const int alpha_adj = AlphaAdj[addr], beta_adj = BetaAdj[addr];
    struct thresholds {
        int alpha, beta;
        const int8_t* tc0;  // tC0 by strength
        bool on;            // a zero threshold filters nothing
    };
    const auto limits = [&](int qp_av) {
        const int a = kDeblockIndexTable[qp_av + alpha_adj], b = kDeblockIndexTable[qp_av + beta_adj];
        const int alpha = kDeblockAlpha[a], beta = kDeblockBeta[b];
        return thresholds{alpha, beta, kDeblockTc0[a], alpha != 0 && beta != 0};
    };
    // Inner edges average a macroblock's QP with itself: one set of thresholds for all six.
    const thresholds inner_luma = limits(qp[0]), inner_chroma = limits(chroma_qp[0]);
    static constexpr uint8_t kIntraInner[4] = {3, 3, 3, 3};

    const auto direction = [&](auto vertical_tag) {
        constexpr bool vertical = decltype(vertical_tag)::value;
        const uint8_t* edges = s + (vertical ? 0 : 16);
        // Most macroblocks of a screen picture leave one direction, or both, untouched.
        if (!intra && no_edges(edges)) return;
        const int neighbour = vertical ? 1 : WidthMbs;  // in the per-macroblock arrays
        const int luma_step = vertical ? 1 : LumaStride;
        const int chroma_step = vertical ? 1 : ChromaStride;
        for (int e = 0; e < 4; ++e) {
            const uint8_t* seg = edges + 4 * e;
            const uint32_t word = load4(seg);
            if (word == 0 && !(intra && e == 2)) continue;  // intra edge 2 is filtered always
            const bool chroma_edge = e == 0 || e == 2;
            const thresholds lt = e == 0 ? limits((qp[-neighbour] + qp[0] + 1) >> 1) : inner_luma;
            const thresholds ct =
                e == 0 ? limits((chroma_qp[-neighbour] + chroma_qp[0] + 1) >> 1) : inner_chroma;
            uint8_t* lq = luma + 4 * e * luma_step;
            uint8_t* cbq = cb + 2 * e * chroma_step;
            uint8_t* crq = cr + 2 * e * chroma_step;
            if (e == 0 && (intra || word == kAll4)) {
                if (lt.on) (vertical ? LumaVBs4 : LumaHBs4)(lq, LumaStride, lt.alpha, lt.beta);
                if (ct.on) (vertical ? ChromaVBs4 : ChromaHBs4)(cbq, crq, ChromaStride, ct.alpha, ct.beta);
                continue;
            }
            const uint8_t* strengths = intra ? kIntraInner : seg;
            int8_t tc0[4];
            if (lt.on) {
                for (int i = 0; i < 4; ++i)
                    tc0[i] = lt.tc0[strengths[i]];
                (vertical ? LumaV : LumaH)(lq, LumaStride, lt.alpha, lt.beta, tc0);
            }
            if (chroma_edge && ct.on) {
                for (int i = 0; i < 4; ++i)
                    tc0[i] = ct.tc0[strengths[i]];
                (vertical ? ChromaV : ChromaH)(cbq, crq, ChromaStride, ct.alpha, ct.beta, tc0);
            }
        }
    };
    direction(std::true_type{});
    direction(std::false_type{});
}

uint32_t krvCDeblock::FilterRow(uint8_t* luma, uint8_t* cb, uint8_t* cr, const uint8_t* qp,
                                const uint8_t* chroma_qp, const uint8_t* types, int row_start) {
    for (int x = 0; x < WidthMbs; ++x)
        FilterMb(row_start + x, luma + 16 * x, cb + 8 * x, cr + 8 * x, qp + x, chroma_qp + x, types + x);
    return 0;
}

uint32_t krvCDeblock::FilterMbRows(uint8_t* luma, uint8_t* cb, uint8_t* cr, const uint8_t* qp,
                                   const uint8_t* chroma_qp, const uint8_t* types, int rows) {
    for (int y = 0; y < rows; ++y) {
        const int row_start = y * WidthMbs;
        FilterRow(luma + 16 * y * LumaStride, cb + 8 * y * ChromaStride, cr + 8 * y * ChromaStride,
                  qp + row_start, chroma_qp + row_start, types + row_start, row_start);
    }
    return 0;
}

uint32_t krvCDeblock::Run(void* param) {
    const krvDeblockJob* job = static_cast<const krvDeblockJob*>(param);
    if (!job) return kDeblockNullJob;
    const int width_samples = 16 * WidthMbs;
    const int lag = width_samples < 640 ? 1 : width_samples <= 1280 ? 4 : width_samples <= 2560 ? 8 : 16;
    const int row_start = job->row * WidthMbs;
    std::atomic_ref<int32_t> mine(RowProgress[job->row]);
    for (int i = 0; i < WidthMbs; ++i) {
        if (job->row > 0 && i % lag == 0) {
            std::atomic_ref<int32_t> above(RowProgress[job->row - 1]);
            const int32_t needed = std::min(WidthMbs, i + lag);
            while (above.load(std::memory_order_acquire) < needed) {
                if (Stop.load(std::memory_order_acquire)) return kDeblockStopped;
                ns_util::krv_cpu_pause();
                ns_util::krv_thread_yield();
            }
        }
        FilterMb(row_start + i, job->luma + 16 * i, job->cb + 8 * i, job->cr + 8 * i, job->qp + i,
                 job->chroma_qp + i, job->types + i);
        mine.store(i + 1 == WidthMbs ? WidthMbs : i, std::memory_order_release);
    }
    return 0;
}

}  // namespace ns_avc
