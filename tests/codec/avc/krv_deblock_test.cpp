// The loop filter against a model of the standard's deblocking clause written from the
// text: strengths derived per line from the sample positions on either side of an edge,
// then the thresholds and the two filters. Whole-picture, row-by-row and pooled row jobs
// must give the same bytes.
#include "codec/avc/krv_deblock.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "codec/util/krv_memory.h"

namespace krv_deblock_test {

using namespace ns_avc;

// A run of macroblocks sharing filter settings. With idc 0 edges to other slices are filtered,
// with 1 the slice's macroblocks are skipped, and with 2 edges to other slices are left alone. The
// adjustments carry a bias of 12, so 12 means no offset and the range drawn here is 0 to 24.
struct slice_params {
    int first;
    int idc;
    int alpha_adj, beta_adj;  // offset + 12
};

// A picture of w × h macroblocks with exact-size planes (no margin: reads outside are
// caught by the sanitizers) and every record element the filter reads.
struct picture {
    // Declared before the planes on purpose: members are initialised in declaration order, and the
    // vector sizes below are computed from w and h.
    int w, h;
    std::vector<uint8_t> y, u, v;
    std::vector<int32_t> slice;
    std::vector<uint8_t> type, qp, cqp, t8x8;
    std::vector<std::array<uint32_t, 16>> mv;
    std::vector<std::array<int8_t, 4>> ref, ref_pic;
    std::vector<std::array<uint8_t, 24>> tc;
    std::vector<slice_params> slices;
    krvMbInfoArrays arrays{};

    picture(int width, int height)
        : w(width),
          h(height),
          y(256 * w * h),
          u(64 * w * h),
          v(64 * w * h),
          slice(w * h),
          type(w * h),
          qp(w * h),
          cqp(w * h),
          t8x8(w * h),
          mv(w * h),
          ref(w * h),
          ref_pic(w * h),
          tc(w * h) {
        // The arrays point straight into the vectors' storage, so the vectors must keep their size
        // while the arrays are in use. The transform flag has no entry here and goes to the filter
        // as an argument instead.
        arrays.slice_num = slice.data();
        arrays.mb_type = type.data();
        arrays.qp = qp.data();
        arrays.qp_chroma = cqp.data();
        arrays.mv = reinterpret_cast<uint32_t(*)[16]>(mv.data());
        arrays.ref = reinterpret_cast<int8_t(*)[4]>(ref.data());
        arrays.ref_pic = reinterpret_cast<int8_t(*)[4]>(ref_pic.data());
        arrays.total_coeff = reinterpret_cast<uint8_t(*)[24]>(tc.data());
    }
    int ls() const { return 16 * w; }
    int cs() const { return 8 * w; }
    // Slice numbers in the records start at 1, while the slices vector starts at 0.
    const slice_params& slice_of(int addr) const { return slices[slice[addr] - 1]; }
};

// Fills the picture with records that fit together, since the strengths depend on how types,
// partitions, vectors and counts combine. Each macroblock after the first has a one in five chance
// of starting a new slice.
void randomise(picture& p, std::mt19937& rng) {
    const int n = p.w * p.h;
    // Slices: contiguous runs starting at random addresses.
    std::vector<int> starts = {0};
    for (int a = 1; a < n; ++a)
        if (rng() % 5 == 0) starts.push_back(a);
    p.slices.clear();
    for (size_t k = 0; k < starts.size(); ++k) {
        // Half of the slices get idc 0 and a quarter each get 1 and 2.
        const int idc = rng() % 4 == 0 ? 1 : rng() % 3 == 0 ? 2 : 0;
        p.slices.push_back({starts[k], idc, 12 + 2 * (static_cast<int>(rng() % 13) - 6),
                            12 + 2 * (static_cast<int>(rng() % 13) - 6)});
        const int end = k + 1 < starts.size() ? starts[k + 1] : n;
        for (int a = starts[k]; a < end; ++a)
            p.slice[a] = static_cast<int32_t>(k + 1);
    }
    static constexpr uint8_t kTypes[] = {0, 1, 2, 3, 4, 5, 5, 8, 9, 10, 11};
    std::uniform_int_distribution<int> small_mv(-6, 6);
    for (int a = 0; a < n; ++a) {
        const uint8_t t = kTypes[rng() % std::size(kTypes)];
        p.type[a] = t;
        // Outside PCM the QP is 15 to 51, so both unfiltered and strongly filtered edges occur
        // once the slice offsets are added.
        p.qp[a] = static_cast<uint8_t>(t == kMbIPcm ? 0 : 15 + rng() % 37);
        p.cqp[a] = static_cast<uint8_t>(std::min<int>(p.qp[a], 39) + rng() % 3);
        p.t8x8[a] = (t == kMbI8x8 || ((t <= 2) && rng() % 3 == 0)) ? 1 : 0;
        const bool intra = krvIsIntraMb(t);
        // Vectors and references as the partition shape allows.
        for (int q = 0; q < 4; ++q) {
            // Types 0 and 5 have one part, type 1 a top and a bottom half, type 2 a left and a
            // right half; for the others each quarter is a part of its own.
            const int part = t == 0 || t == 5 ? 0 : t == 1 ? q / 2 : t == 2 ? q % 2 : q;
            const int pic = intra ? -1 : static_cast<int>((rng() % 3 + part * 7) % 3);
            p.ref_pic[a][q] = static_cast<int8_t>(pic);
            p.ref[a][q] = static_cast<int8_t>(intra ? -1 : pic);
        }
        for (int q = 0; q < 4; ++q) {  // one part's reference for the whole part
            // Copies from the first quarter of each part. For type 1, quarter 3 takes its value
            // from quarter 2. The source index is never above q and is its own source, so copying
            // upwards in place is sound.
            const int part_q = t == 0 || t == 5 ? 0 : t == 1 ? (q / 2) * 2 : t == 2 ? q % 2 : q;
            p.ref_pic[a][q] = p.ref_pic[a][part_q];
            p.ref[a][q] = p.ref[a][part_q];
        }
        const uint32_t base = krvPackMv(small_mv(rng) * 4, small_mv(rng));
        for (int b = 0; b < 16; ++b) {
            const int bx = b % 4, by = b / 4;
            const int part = t == 0 || t == 5 ? 0 : t == 1 ? by / 2 : t == 2 ? bx / 2 : b;
            p.mv[a][b] = intra ? 0 : part == 0 ? base : krvPackMv(small_mv(rng), small_mv(rng));
            // The halves differ by 3 in x, just under the limit, and by 4 in y, exactly at it. The
            // edge between them therefore gets strength 1 from the y component when neither side
            // has coefficients.
            if ((t == 1 || t == 2) && part == 1) p.mv[a][b] = krvPackMv(krvMvX(base) + 3, krvMvY(base) - 4);
        }
        if (t == 1 || t == 2) {  // the second partition's vector, the same for all its blocks
            for (int b = 0; b < 16; ++b) {
                const int part = t == 1 ? (b / 4) / 2 : (b % 4) / 2;
                if (part == 1) p.mv[a][b] = krvPackMv(krvMvX(base) + 3, krvMvY(base) - 4);
            }
        }
        for (int b = 0; b < 24; ++b)
            p.tc[a][b] = t == kMbPSkip ? 0 : rng() % 3 == 0 ? 1 + rng() % 5 : 0;
        if (p.t8x8[a])  // an 8x8 transform block's count stands in all four of its cells
            for (int q = 0; q < 4; ++q) {
                // First cell of quarter q in the 4 x 4 raster: quarter 3 starts at 8 + 2 = 10 and
                // covers cells 10, 11, 14 and 15. Without this spreading, a strength would depend
                // on which cell of the transform block touches the edge.
                const int b0 = (q / 2) * 8 + (q % 2) * 2;
                const uint8_t c = p.tc[a][b0];
                p.tc[a][b0 + 1] = p.tc[a][b0 + 4] = p.tc[a][b0 + 5] = c;
            }
        if (t == kMbIPcm) std::fill(p.tc[a].begin(), p.tc[a].end(), 16);
    }
    // Samples: flat blocks of nearby levels, so that most edges are filtered.
    for (int a = 0; a < n; ++a) {
        // Levels run from 90 to 129 and the noise adds at most 6, so no sample wraps and two
        // neighbouring macroblocks differ by 45 at the most.
        const int level = 90 + static_cast<int>(rng() % 40);
        const int mx = a % p.w, my = a / p.w;
        for (int yy = 0; yy < 16; ++yy)
            for (int xx = 0; xx < 16; ++xx)
                p.y[(16 * my + yy) * p.ls() + 16 * mx + xx] = static_cast<uint8_t>(level + rng() % 7);
        for (int yy = 0; yy < 8; ++yy)
            for (int xx = 0; xx < 8; ++xx) {
                p.u[(8 * my + yy) * p.cs() + 8 * mx + xx] = static_cast<uint8_t>(level + 10 + rng() % 5);
                p.v[(8 * my + yy) * p.cs() + 8 * mx + xx] = static_cast<uint8_t>(level - 10 + rng() % 5);
            }
    }
}

// ---- The model

int clip3(int lo, int hi, int v) {
    return std::min(hi, std::max(lo, v));
}

// Strength of one luma line crossing an edge: p0 at luma (xp, yp), q0 at (xq, yq).
int model_bs(const picture& p, int xp, int yp, int xq, int yq, bool mb_edge) {
    const int mp = (yp / 16) * p.w + xp / 16, mq = (yq / 16) * p.w + xq / 16;
    if (krvIsIntraMb(p.type[mp]) || krvIsIntraMb(p.type[mq])) return mb_edge ? 4 : 3;
    // Index of the 4 x 4 block holding a luma sample: (7, 5) lies in row 1, column 1 and gives
    // block 5.
    const auto block = [](int x, int y) { return ((y % 16) / 4) * 4 + (x % 16) / 4; };
    const int bp = block(xp, yp), bq = block(xq, yq);
    if (p.tc[mp][bp] || p.tc[mq][bq]) return 2;
    // Maps a 4 x 4 block to the 8 x 8 quarter that holds its reference: block 10 is in row 2,
    // column 2 and gives quarter 3.
    const auto quad = [](int b) { return ((b / 4) / 2) * 2 + (b % 4) / 2; };
    // The pictures themselves are compared, not the list indices, so one picture reached through
    // two indices counts as the same.
    if (p.ref_pic[mp][quad(bp)] != p.ref_pic[mq][quad(bq)]) return 1;
    const uint32_t a = p.mv[mp][bp], b = p.mv[mq][bq];
    // The limit applies to each component separately: a difference of (3, -3) gives 0, while (0,
    // 4) gives 1.
    return std::abs(krvMvX(a) - krvMvX(b)) >= 4 || std::abs(krvMvY(a) - krvMvY(b)) >= 4 ? 1 : 0;
}

// Filters one line of samples s[0..7] = p3 p2 p1 p0 q0 q1 q2 q3 (chroma uses p1..q1).
void model_filter_line(int* s, int bs, bool chroma, int qpav, int alpha_adj, int beta_adj) {
    if (bs == 0) return;
    // The bias of 12 is taken off here. With QP 40 and an adjustment of 12 the index is 40; with
    // QP 50 and 24 the sum of 62 is held at 51, the last table entry.
    const int index_a = clip3(0, 51, qpav + alpha_adj - 12);
    const int index_b = clip3(0, 51, qpav + beta_adj - 12);
    const int alpha = kDeblockAlpha[index_a], beta = kDeblockBeta[index_b];
    int &p0 = s[3], &p1 = s[2], &p2 = s[1], &p3 = s[0], &q0 = s[4], &q1 = s[5], &q2 = s[6], &q3 = s[7];
    if (!(std::abs(p0 - q0) < alpha && std::abs(p1 - p0) < beta && std::abs(q1 - q0) < beta)) return;
    // The lower-case names are references into s and get overwritten below. These copies keep the
    // unfiltered values, which the formulas for both sides need.
    const int P0 = p0, P1 = p1, P2 = p2, P3 = p3, Q0 = q0, Q1 = q1, Q2 = q2, Q3 = q3;
    const int ap = std::abs(P2 - P0), aq = std::abs(Q2 - Q0);
    if (bs < 4) {
        const int tc0 = kDeblockTc0[index_a][bs];
        // Luma widens the limit by one for each side that is smooth next to the edge; chroma
        // always adds one.
        const int tc = chroma ? tc0 + 1 : tc0 + (ap < beta) + (aq < beta);
        // With P1 = P0 = 100 and Q0 = Q1 = 110 the sum is 40 - 10 + 4 = 34 and the shift gives 4.
        // A tc of 2 cuts that to 2, so the pair becomes 102 and 108.
        const int delta = clip3(-tc, tc, (((Q0 - P0) << 2) + (P1 - Q1) + 4) >> 3);
        p0 = clip3(0, 255, P0 + delta);
        q0 = clip3(0, 255, Q0 - delta);
        // This correction uses tc0 without the additions. It moves P1 no further than the average
        // of P2 and the middle of the edge, so no clip to 0..255 is needed.
        if (!chroma && ap < beta) p1 = P1 + clip3(-tc0, tc0, (P2 + ((P0 + Q0 + 1) >> 1) - (P1 << 1)) >> 1);
        if (!chroma && aq < beta) q1 = Q1 + clip3(-tc0, tc0, (Q2 + ((P0 + Q0 + 1) >> 1) - (Q1 << 1)) >> 1);
        return;
    }
    // Each side chooses between the long and the short filter by its own smoothness, so one edge
    // can use both. With a flat 100 on the p side and a flat 108 on the q side, the long filter
    // gives p0 = 103, p1 = 102 and p2 = 101.
    if (!chroma && ap < beta && std::abs(P0 - Q0) < ((alpha >> 2) + 2)) {
        p0 = (P2 + 2 * P1 + 2 * P0 + 2 * Q0 + Q1 + 4) >> 3;
        p1 = (P2 + P1 + P0 + Q0 + 2) >> 2;
        p2 = (2 * P3 + 3 * P2 + P1 + P0 + Q0 + 4) >> 3;
    } else {
        p0 = (2 * P1 + P0 + Q1 + 2) >> 2;
    }
    if (!chroma && aq < beta && std::abs(P0 - Q0) < ((alpha >> 2) + 2)) {
        q0 = (P1 + 2 * P0 + 2 * Q0 + 2 * Q1 + Q2 + 4) >> 3;
        q1 = (P0 + Q0 + Q1 + Q2 + 2) >> 2;
        q2 = (2 * Q3 + 3 * Q2 + Q1 + Q0 + P0 + 4) >> 3;
    } else {
        q0 = (2 * Q1 + Q0 + P1 + 2) >> 2;
    }
}

// The whole picture, macroblock by macroblock in raster order.
void model_deblock(picture& p) {
    for (int a = 0; a < p.w * p.h; ++a) {
        const slice_params& sl = p.slice_of(a);
        if (sl.idc == 1) continue;
        const int mx = a % p.w, my = a / p.w;
        // The current macroblock owns its left and top edges and its slice's idc alone decides
        // about them. A neighbour with idc 1 can still have samples changed from this side.
        const bool left = mx > 0 && (sl.idc == 0 || p.slice[a - 1] == p.slice[a]);
        const bool top = my > 0 && (sl.idc == 0 || p.slice[a - p.w] == p.slice[a]);
        for (int dir = 0; dir < 2; ++dir) {
            for (int plane = 0; plane < 3; ++plane) {
                const bool chroma = plane > 0;
                const int size = chroma ? 8 : 16;
                std::vector<uint8_t>& buf = plane == 0 ? p.y : plane == 1 ? p.u : p.v;
                const int stride = chroma ? p.cs() : p.ls();
                // Chroma keeps its inner edge at 4 with either transform size, while the 8x8
                // transform leaves luma with just the middle inner edge.
                const std::vector<int> edges = chroma      ? std::vector<int>{0, 4}
                                               : p.t8x8[a] ? std::vector<int>{0, 8}
                                                           : std::vector<int>{0, 4, 8, 12};
                for (int e : edges) {
                    if (e == 0 && !(dir == 0 ? left : top)) continue;
                    // For an inner edge the neighbour is the macroblock itself, so the rounded
                    // average below yields its own QP. Across an edge, 30 and 33 average to 32.
                    const int nb = e == 0 ? (dir == 0 ? a - 1 : a - p.w) : a;
                    const int qpav = chroma ? (p.cqp[nb] + p.cqp[a] + 1) >> 1 : (p.qp[nb] + p.qp[a] + 1) >> 1;
                    for (int k = 0; k < size; ++k) {
                        // Sample coordinates of q0 in this plane and of the luma line.
                        const int qx = dir == 0 ? size * mx + e : size * mx + k;
                        const int qy = dir == 0 ? size * my + k : size * my + e;
                        const int f = chroma ? 2 : 1;
                        const int lqx = dir == 0 ? 16 * mx + e * f : 16 * mx + k * f;
                        const int lqy = dir == 0 ? 16 * my + k * f : 16 * my + e * f;
                        const int lpx = dir == 0 ? lqx - 1 : lqx, lpy = dir == 0 ? lqy : lqy - 1;
                        const int bs = model_bs(p, lpx, lpy, lqx, lqy, e == 0);
                        int s[8];
                        const int n = chroma ? 2 : 4;
                        // s[4] is q0, so luma fills all eight places and chroma the middle four,
                        // s[2] to s[5].
                        for (int i = -n; i < n; ++i) {
                            const int x = dir == 0 ? qx + i : qx, y = dir == 0 ? qy : qy + i;
                            s[4 + i] = buf[y * stride + x];
                        }
                        model_filter_line(s, bs, chroma, qpav, sl.alpha_adj, sl.beta_adj);
                        for (int i = -n; i < n; ++i) {
                            const int x = dir == 0 ? qx + i : qx, y = dir == 0 ? qy : qy + i;
                            buf[y * stride + x] = static_cast<uint8_t>(s[4 + i]);
                        }
                    }
                }
            }
        }
    }
}

// ---- The filter under test

// Strengths as slice workers compute them: slices in reverse order, with the macroblocks of
// earlier slices still undecoded (garbage), then the boundary recomputation.
void compute_strengths(krvCDeblock& d, picture& p, std::mt19937& rng) {
    // Geometry and the per-slice flags are set before any strength is computed. Each slice is
    // passed as a first address and a count, its end being the start of the next slice or the end
    // of the picture.
    d.SetGeometry(p.ls(), p.cs(), p.w);
    for (const auto& sl : p.slices) {
        const int end = &sl == &p.slices.back() ? p.w * p.h : (&sl + 1)->first;
        d.FillMbFlags(sl.idc, sl.alpha_adj, sl.beta_adj, sl.first, end - sl.first);
    }
    picture saved = p;
    for (int k = static_cast<int>(p.slices.size()) - 1; k >= 0; --k) {
        const int first = p.slices[k].first;
        for (int a = 0; a < first; ++a) {
            p.type[a] = static_cast<uint8_t>(rng() % 12);
            p.mv[a].fill(rng());
            p.tc[a].fill(static_cast<uint8_t>(rng() % 2));
        }
        const int end = k + 1 < static_cast<int>(p.slices.size()) ? p.slices[k + 1].first : p.w * p.h;
        krvMbInfoCursor mb{};
        for (int a = first; a < end; ++a) {
            // The cursor has to stand on macroblock a before the call; the column and row passed
            // along tell whether there is a left or top neighbour at all.
            mb.SetPosition(p.arrays, a);
            d.ComputeMbStrength(mb, a, p.t8x8[a], a % p.w, a / p.w);
        }
        p.type = saved.type;
        p.mv = saved.mv;
        p.tc = saved.tc;
    }
    // Starts at the second slice, since nothing lies before the first.
    for (size_t k = 1; k < p.slices.size(); ++k) {
        const int end = k + 1 < p.slices.size() ? p.slices[k + 1].first : p.w * p.h;
        EXPECT_EQ(
            d.ComputeBoundaryStrength(p.arrays, p.slices[k].first, std::min(end - p.slices[k].first, p.w)),
            0u);
    }
}

// The thread wrapper is declared first because the filter is created with its address. Members are
// destroyed in reverse order, so the filter goes before the wrapper it was given.
struct deblock_fixture : ::testing::Test {
    ns_util::krvCThreadMgrWrapper threads;
    std::unique_ptr<krvCDeblock> d{krvCDeblock::Create(0, 0, &threads)};
};

TEST_F(deblock_fixture, whole_picture_row_and_pooled_rows_equal_the_model) {
    std::mt19937 rng(1234);
    uint32_t error = 0;
    ns_util::krvCThreadMgr* pool = threads.CreateThreadMgr(4, &error);
    ASSERT_NE(pool, nullptr);
    for (int round = 0; round < 40; ++round) {
        SCOPED_TRACE(round);
        // Pictures are 2 to 6 macroblocks wide and 2 to 5 high. The filter object is kept across
        // rounds, so Alloc is also exercised on one that already holds buffers of another size.
        const int w = 2 + static_cast<int>(rng() % 5), h = 2 + static_cast<int>(rng() % 4);
        picture p(w, h);
        randomise(p, rng);
        ASSERT_EQ(d->Alloc(w * h), 0u);
        // The model runs once per round, and the three ways of filtering below each start from a
        // fresh copy of the same unfiltered picture.
        picture want = p;
        model_deblock(want);

        picture whole = p;
        compute_strengths(*d, whole, rng);
        d->FilterMbRows(whole.y.data(), whole.u.data(), whole.v.data(), whole.qp.data(), whole.cqp.data(),
                        whole.type.data(), h);
        ASSERT_EQ(whole.y, want.y);
        ASSERT_EQ(whole.u, want.u);
        ASSERT_EQ(whole.v, want.v);

        picture rows = p;
        compute_strengths(*d, rows, rng);
        // Each call gets plane and record pointers already advanced to its row, plus the address
        // of the row's first macroblock. The rows go top to bottom because filtering a row's top
        // edge also changes up to three luma lines of the row above.
        for (int r = 0; r < h; ++r)
            d->FilterRow(rows.y.data() + 16 * r * rows.ls(), rows.u.data() + 8 * r * rows.cs(),
                         rows.v.data() + 8 * r * rows.cs(), rows.qp.data() + r * w, rows.cqp.data() + r * w,
                         rows.type.data() + r * w, r * w);
        ASSERT_EQ(rows.y, want.y);
        ASSERT_EQ(rows.u, want.u);

        picture jobs = p;
        compute_strengths(*d, jobs, rng);
        // Sized in full before any job is queued: the pool is given pointers to the elements, so
        // the vector must neither grow nor go away before Wait returns.
        std::vector<krvDeblockJob> list(h);
        for (int r = 0; r < h; ++r)
            list[r] = {r,
                       jobs.y.data() + 16 * r * jobs.ls(),
                       jobs.u.data() + 8 * r * jobs.cs(),
                       jobs.v.data() + 8 * r * jobs.cs(),
                       jobs.qp.data() + r * w,
                       jobs.cqp.data() + r * w,
                       jobs.type.data() + r * w};
        for (int r = 0; r < h; ++r)
            ASSERT_EQ(pool->Run(d.get(), &list[r]), 0u);
        // The planes may be read only after this, as rows can still be in work on the pool's
        // threads until then.
        ASSERT_EQ(pool->Wait(-1), 0u);
        EXPECT_EQ(pool->GetResult(), 0u);
        ASSERT_EQ(jobs.y, want.y);
        ASSERT_EQ(jobs.v, want.v);
    }
}

// Counting wrappers around the luma kernels.
int g_luma_calls = 0;
// The kernels are plain function pointers and cannot carry state, so the real ones and the counter
// are globals. Both pointers must be set before the wrappers are installed, or the first call
// would go through null.
krv_luma_bs_fn g_luma_v = nullptr;
krv_luma_bs4_fn g_luma_v4 = nullptr;
void counting_luma_v(uint8_t* q0, int32_t s, int a, int b, const int8_t* t) {
    ++g_luma_calls;
    g_luma_v(q0, s, a, b, t);
}
void counting_luma_v4(uint8_t* q0, int32_t s, int a, int b) {
    ++g_luma_calls;
    g_luma_v4(q0, s, a, b);
}

// Two macroblocks side by side; the right one is the subject.
struct pair_case {
    const char* name;
    uint8_t left_type, right_type;
    uint32_t left_mv, right_mv;
    int8_t left_ref_pic, right_ref_pic;
    int8_t left_ref, right_ref;  // list indices: ignored by the filter
    int right_t8x8;
    uint8_t expect_left_edge[4];
    uint8_t expect_internal[3][4];  // vertical edges 1..3
};

TEST_F(deblock_fixture, worked_strengths) {
    const uint8_t z[4] = {0, 0, 0, 0};
    const pair_case kCases[] = {
        {"skips, same picture, vectors 3 apart",
         kMbPSkip,
         kMbPSkip,
         krvPackMv(0, 0),
         krvPackMv(3, -3),
         0,
         0,
         0,
         0,
         0,
         {0, 0, 0, 0},
         {{0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}}},
        {"skips, vectors exactly 4 apart",
         kMbPSkip,
         kMbPSkip,
         krvPackMv(0, 0),
         krvPackMv(0, 4),
         0,
         0,
         0,
         0,
         0,
         {1, 1, 1, 1},
         {{0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}}},
        {"one picture at two list indices",
         kMbPSkip,
         kMbPSkip,
         krvPackMv(1, 1),
         krvPackMv(1, 1),
         3,
         3,
         0,
         1,
         0,
         {0, 0, 0, 0},
         {{0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}}},
        {"two pictures",
         kMbPSkip,
         kMbPSkip,
         krvPackMv(1, 1),
         krvPackMv(1, 1),
         2,
         3,
         0,
         0,
         0,
         {1, 1, 1, 1},
         {{0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}}},
        {"inter beside intra",
         kMbI16x16,
         kMbP16x16,
         0,
         0,
         -1,
         0,
         -1,
         0,
         0,
         {4, 4, 4, 4},
         {{0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}}},
        {"intra with the 8x8 transform: only internal edge 2",
         kMbPSkip,
         kMbI8x8,
         0,
         0,
         0,
         -1,
         0,
         -1,
         1,
         {4, 4, 4, 4},
         {{0, 0, 0, 0}, {3, 3, 3, 3}, {0, 0, 0, 0}}},
    };
    (void)z;
    picture p(2, 1);
    ASSERT_EQ(d->Alloc(2), 0u);
    d->SetGeometry(p.ls(), p.cs(), 2);
    // One slice over both macroblocks with idc 0 and zero offsets. The flags do not depend on the
    // cases, so they are set once, and each case just rewrites the records.
    d->FillMbFlags(0, 12, 12, 0, 2);
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        p.slice = {1, 1};
        p.type = {c.left_type, c.right_type};
        p.mv[0].fill(c.left_mv);
        p.mv[1].fill(c.right_mv);
        p.ref_pic[0].fill(c.left_ref_pic);
        p.ref_pic[1].fill(c.right_ref_pic);
        p.ref[0].fill(c.left_ref);
        p.ref[1].fill(c.right_ref);
        p.tc[0].fill(0);
        p.tc[1].fill(0);
        krvMbInfoCursor mb{};
        mb.SetPosition(p.arrays, 1);
        // Strengths are asked for macroblock 1 alone, at column 1 and row 0, so it has a left
        // neighbour but none above.
        d->ComputeMbStrength(mb, 1, c.right_t8x8, 1, 0);
        // Each macroblock has 32 strength bytes: 16 for vertical edges, four per edge, then 16 for
        // horizontal ones. Macroblock 1 starts at 32, its inner vertical edges at 36, 40 and 44,
        // and its top edge at 48.
        const uint8_t* s = d->Strength + 32;
        EXPECT_TRUE(std::equal(s, s + 4, c.expect_left_edge));
        for (int e = 1; e < 4; ++e)
            EXPECT_TRUE(std::equal(s + 4 * e, s + 4 * e + 4, c.expect_internal[e - 1])) << e;
        EXPECT_EQ(d->Strength[32 + 16], 0) << "no top neighbour";
    }
}

TEST_F(deblock_fixture, filter_idc_and_thresholds_decide_which_edges_are_touched) {
    std::mt19937 rng(77);
    picture p(3, 2);
    randomise(p, rng);
    // With intra everywhere the strengths are 4 on macroblock edges and 3 inside, so whether an
    // edge is filtered depends on the slice settings and thresholds, not on motion.
    std::fill(p.type.begin(), p.type.end(), kMbI16x16);  // every edge strong or 3
    std::fill(p.qp.begin(), p.qp.end(), 40);
    std::fill(p.cqp.begin(), p.cqp.end(), 36);
    ASSERT_EQ(d->Alloc(6), 0u);

    // Macroblock 4 (centre bottom) alone in a slice with idc 1, all others idc 0.
    p.slices = {{0, 0, 12, 12}, {4, 1, 12, 12}, {5, 0, 12, 12}};
    p.slice = {1, 1, 1, 1, 2, 3};
    picture want = p;
    model_deblock(want);
    picture got = p;
    compute_strengths(*d, got, rng);
    d->FilterMbRows(got.y.data(), got.u.data(), got.v.data(), got.qp.data(), got.cqp.data(), got.type.data(),
                    2);
    EXPECT_EQ(got.y, want.y);
    // Its interior and its left and top edges keep their samples; its right edge (filtered
    // by macroblock 5) changes up to three of its columns.
    bool right_changed = false;
    for (int yy = 16; yy < 32; ++yy) {
        for (int xx = 16; xx < 32 - 3; ++xx)
            ASSERT_EQ(got.y[yy * 48 + xx], p.y[yy * 48 + xx]) << xx << "," << yy;
        for (int xx = 29; xx < 32; ++xx)
            right_changed |= got.y[yy * 48 + xx] != p.y[yy * 48 + xx];
    }
    EXPECT_TRUE(right_changed);

    // idc 2: the edge to another slice stays, the edge inside the slice is filtered.
    p.slices = {{0, 0, 12, 12}, {1, 2, 12, 12}};
    // Macroblock 0 is alone in slice 1. Macroblock 1 has it on the left and macroblock 3 has it
    // above, so both of those edges stay unfiltered, while macroblock 2 has a left neighbour from
    // its own slice.
    p.slice = {1, 2, 2, 2, 2, 2};
    want = p;
    model_deblock(want);
    got = p;
    compute_strengths(*d, got, rng);
    d->FilterMbRows(got.y.data(), got.u.data(), got.v.data(), got.qp.data(), got.cqp.data(), got.type.data(),
                    2);
    EXPECT_EQ(got.y, want.y);
    EXPECT_EQ(d->Strength[32 * 1 + 0], 0) << "left edge to slice 1";
    EXPECT_EQ(d->Strength[32 * 2 + 0], 4) << "left edge inside slice 2";

    // indexA and indexB below 16: nothing changes and no kernel runs.
    std::fill(p.qp.begin(), p.qp.end(), 10);
    std::fill(p.cqp.begin(), p.cqp.end(), 10);
    p.slices = {{0, 0, 12, 12}};
    std::fill(p.slice.begin(), p.slice.end(), 1);
    got = p;
    compute_strengths(*d, got, rng);
    g_luma_calls = 0;
    // The real kernels are saved before their slots are overwritten; the other way round the
    // wrappers would call themselves without end.
    g_luma_v = d->LumaV;
    g_luma_v4 = d->LumaVBs4;
    d->LumaV = counting_luma_v;
    d->LumaVBs4 = counting_luma_v4;
    d->FilterMbRows(got.y.data(), got.u.data(), got.v.data(), got.qp.data(), got.cqp.data(), got.type.data(),
                    2);
    EXPECT_EQ(got.y, p.y);
    EXPECT_EQ(g_luma_calls, 0);
    // With QP 40 the same kernels are reached.
    std::fill(got.qp.begin(), got.qp.end(), 40);
    d->FilterMbRows(got.y.data(), got.u.data(), got.v.data(), got.qp.data(), got.cqp.data(), got.type.data(),
                    2);
    EXPECT_GT(g_luma_calls, 0);
}

TEST_F(deblock_fixture, buffers_runs_and_jobs_report_their_codes) {
    // Makes an allocation fail partway through Alloc. The null checks then show that a failed
    // Alloc leaves no half-built set of buffers behind.
    ns_util::krv_aligned_malloc_fail_nth(3);
    EXPECT_EQ(d->Alloc(10), kDeblockNoMemory);
    EXPECT_EQ(d->Strength, nullptr);
    EXPECT_EQ(d->RowProgress, nullptr);
    // The failure hook is reset before the next Alloc, which has to succeed on the same object.
    ns_util::krv_aligned_malloc_fail_nth(0);
    ASSERT_EQ(d->Alloc(10), 0u);
    EXPECT_EQ(d->Allocated, 1);
    picture p(5, 2);
    d->SetGeometry(80, 40, 5);
    // Runs must lie inside the 10 allocated macroblocks: one starts before 0, and the other would
    // cover 6 to 10, one past the last address 9.
    EXPECT_EQ(d->ComputeBoundaryStrength(p.arrays, -1, 1), kDeblockBadRun);
    EXPECT_EQ(d->ComputeBoundaryStrength(p.arrays, 6, 5), kDeblockBadRun);
    EXPECT_EQ(d->Run(nullptr), kDeblockNullJob);
    d->Deferred = 1;
    d->SetMode(1);
    EXPECT_EQ(d->Mode, 1);
    d->Deferred = 0;
    // An out-of-range request of 7 is expected to end up as mode 2, while 0 is taken as it is.
    d->SetMode(7);
    EXPECT_EQ(d->Mode, 2);
    d->SetMode(0);
    EXPECT_EQ(d->Mode, 0);

    // A row job waiting for a row above that never comes ends once Stop is set.
    d->FillMbFlags(1, 12, 12, 0, 10);
    // Row 1 of a picture 5 macroblocks wide: the planes are advanced by 16 luma and 8 chroma
    // lines, the records by 5 entries. Row 0 is never submitted, so the row has nothing to follow.
    krvDeblockJob job{1,
                      p.y.data() + 16 * 80,
                      p.u.data() + 8 * 40,
                      p.v.data() + 8 * 40,
                      p.qp.data() + 5,
                      p.cqp.data() + 5,
                      p.type.data() + 5};
    uint32_t result = 0;
    // The thread writes result through the captured reference, so it may be read only after the
    // join.
    std::thread waiting([&] { result = d->Run(&job); });
    // Stop may be set before the thread enters Run or while it is already waiting; the expected
    // code is the same either way, so the test needs no timing.
    d->Stop.store(1);
    waiting.join();
    EXPECT_EQ(result, kDeblockStopped);
}

}  // namespace
