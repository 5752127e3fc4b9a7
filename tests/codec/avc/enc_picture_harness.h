// A picture pair for the encoder's per-macroblock stages: a reference and a reconstruction
// with 32-sample luma borders (16 chroma), each plane its own allocation so that a read
// beyond a border is an AddressSanitizer report; the source; the macroblock records
// (information arrays, motion field, quadrant statistics, the residual coder and the
// reconstruction); and a walk that places every record at each macroblock in raster order as
// the macroblock encoder does, then lets the reconstruction take the source (a lossless
// stand-in for coding the residual). Free of any test framework, so that benchmarks drive
// the same pictures.
#pragma once

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "codec/avc/krv_enc_tables.h"
#include "codec/avc/krv_enc_text_quant.h"
#include "codec/avc/krv_enc_trans_quant.h"
#include "codec/avc/krv_mode_decision.h"
#include "codec/avc/krv_reconstruction.h"
#include "codec/avc/krv_sc_mode_decision.h"

namespace enc_test {

using namespace ns_avc;

// A smooth seeded texture: a random grid every 8 samples, bilinear in between, plus a little
// grain. Smooth enough for a diamond search to run downhill, rich enough to be unambiguous.
class texture {
public:
    explicit texture(uint32_t seed, int size = 512) : size_(size), grid_(size_t((size / 8 + 2) * (size / 8 + 2))) {
        std::mt19937 rng(seed);
        for (uint8_t& v : grid_)
            v = uint8_t(30 + rng() % 196);
        grain_.resize(size_t(size) * size);
        for (uint8_t& v : grain_)
            v = uint8_t(rng() % 5);
    }
    uint8_t at(int x, int y) const {
        x = (x % size_ + size_) % size_;
        y = (y % size_ + size_) % size_;
        const int gx = x / 8, gy = y / 8, fx = x % 8, fy = y % 8, n = size_ / 8 + 2;
        const auto g = [&](int i, int j) { return int(grid_[size_t(j * n + i)]); };
        const int top = g(gx, gy) * (8 - fx) + g(gx + 1, gy) * fx;
        const int bottom = g(gx, gy + 1) * (8 - fx) + g(gx + 1, gy + 1) * fx;
        return uint8_t(std::min(255, (top * (8 - fy) + bottom * fy + 32) / 64 + grain_[size_t(y * size_ + x)]));
    }

private:
    int size_;
    std::vector<uint8_t> grid_, grain_;
};

// A textured I picture and a P picture of the same texture panned by (dx, dy) luma samples
// (each plane its own part of the texture, the chroma planes panned by the same samples).
// Picture: anything with w and h in macroblocks and at(plane, x, y).
template <class Picture>
void paint_panned(Picture& still, Picture& panned, const texture& tex, int dx, int dy) {
    for (int p = 0; p < 3; ++p)
        for (int y = 0; y < (p ? 8 : 16) * still.h; ++y)
            for (int x = 0; x < (p ? 8 : 16) * still.w; ++x) {
                still.at(p, x, y) = tex.at(x + 300 * p, y);
                panned.at(p, x, y) = tex.at(x + 300 * p + dx, y + dy);
            }
}

// The residual coder and the reconstruction sharing their coefficient blocks, as the
// macroblock encoder sets them up; the coder writes its non-zero map at `nonzero_map`.
struct residual_tools {
    alignas(32) int16_t luma_coef[17 * 16] = {};
    alignas(32) int16_t chroma_coef[2][5 * 16] = {};
    alignas(32) int16_t scanned[27][16] = {};
    alignas(32) int16_t levels[27][16] = {};
    alignas(16) uint8_t runs[27][16] = {};
    krvCoeffBlock luma[17] = {}, chroma[10] = {};
    krvEncCodedBlock luma_coded[17] = {}, chroma_coded[10] = {};
    uint8_t* nonzero_map = nullptr;
    std::unique_ptr<krvCEncTransQuant> tq;
    std::unique_ptr<krvCReconstruction> rec;
    krvCReconstruction* rec_ptr = nullptr;

    explicit residual_tools(uint32_t cpu_flags = 0) {
        for (int k = 0; k < 17; ++k) {
            luma[k].coefficients = luma_coef + 16 * k;
            luma_coded[k] = {scanned[k], levels[k], runs[k], 0, 0};
        }
        for (int k = 0; k < 10; ++k) {
            chroma[k].coefficients = chroma_coef[k / 5] + 16 * (k % 5);
            chroma_coded[k] = {scanned[17 + k], levels[17 + k], runs[17 + k], 0, 0};
        }
        tq.reset(krvCreateEncTransQuant(0, 0, cpu_flags, luma, chroma, luma_coded, chroma_coded, &nonzero_map));
        tq->SetEntropyMode(0);
        rec.reset(krvCreateReconstruction(0, 0, cpu_flags, 0, luma, chroma));
        rec_ptr = rec.get();
    }
};

struct picture_harness {
    static constexpr int kBorder = 32;
    const int w, h, wmb, hmb;
    const int32_t stride;  // luma; chroma is half
    // Y, Cb, Cr with borders.
    std::vector<uint8_t> ref[3], recon[3];
    // Y, Cb, Cr without borders, stride w (chroma w / 2).
    std::vector<uint8_t> src[3];

    // Macroblock records.
    std::vector<int32_t> slice;
    std::vector<uint8_t> type, qp, qp_chroma;
    std::vector<std::array<uint8_t, 16>> modes;
    std::vector<std::array<uint8_t, 8>> edges;
    std::vector<std::array<uint32_t, 16>> mv;
    std::vector<std::array<int8_t, 4>> refs;
    std::vector<std::array<uint8_t, 24>> nonzero;
    std::vector<uint32_t> neighbour_value, field, distortion;
    std::vector<std::array<uint16_t, 4>> quadrants;
    std::vector<uint8_t> analysis;
    krvMbInfoArrays arrays{};
    krvMbInfoCursor cursor{};
    krvMbInfoCursor* cursor_ptr = &cursor;
    krvMbContext access{};
    krvEncMbContext ctx{};
    krvEncTables tables{};
    krvEncPictureSettings picture{};

    residual_tools res;

    alignas(32) uint8_t scratch_block[kMdScratchBlockBytes] = {};
    uint8_t* scratch = scratch_block;
    std::unique_ptr<krvCModeDecision> md;
    uint32_t created = 1;  // the tables' and the decision's creation: 0 when both succeeded

    picture_harness(int width, int height, uint32_t cpu_flags = 0)
        : w(width), h(height), wmb(width / 16), hmb(height / 16), stride(width + 2 * kBorder), res(cpu_flags) {
        for (int p = 0; p < 3; ++p) {
            const size_t bordered = p ? size_t(stride / 2) * (h / 2 + kBorder) : size_t(stride) * (h + 2 * kBorder);
            ref[p].assign(bordered, 0);
            recon[p].assign(bordered, 0);
            src[p].assign(p ? size_t(w / 2) * (h / 2) : size_t(w) * h, 0);
        }
        const size_t n = size_t(wmb) * hmb;
        slice.assign(n, 0);
        type.assign(n, 0);
        qp.assign(n, 26);
        qp_chroma.assign(n, 26);
        modes.assign(n, {});
        edges.assign(n, {});
        mv.assign(n, {});
        refs.assign(n, {});
        nonzero.assign(n, {});
        neighbour_value.assign(n, 0);
        field.assign(n, 0);
        distortion.assign(n, 0);
        quadrants.assign(n, {});
        analysis.assign(n, 0);
        arrays.slice_num = slice.data();
        arrays.mb_type = type.data();
        arrays.intra_modes = reinterpret_cast<uint8_t(*)[16]>(modes.data());
        arrays.intra_edge = reinterpret_cast<uint8_t(*)[8]>(edges.data());
        arrays.qp = qp.data();
        arrays.qp_chroma = qp_chroma.data();
        arrays.mv = reinterpret_cast<uint32_t(*)[16]>(mv.data());
        arrays.ref = reinterpret_cast<int8_t(*)[4]>(refs.data());
        arrays.total_coeff = reinterpret_cast<uint8_t(*)[24]>(nonzero.data());
        arrays.neighbour_value = neighbour_value.data();

        access.width = uint16_t(w);
        access.height = uint16_t(h);
        access.width_mbs = uint16_t(wmb);
        access.stride = stride;
        access.slice_num = 1;
        access.mb_qp = qp.data();
        access.neighbour_costs = neighbour_value.data();
        ctx.width_mbs = uint16_t(wmb);
        ctx.height_mbs = uint16_t(hmb);
        ctx.width = uint16_t(w);
        ctx.height = uint16_t(h);
        ctx.src_stride = w;
        ctx.recon_stride = stride;
        ctx.ref_usable[0] = 2;
        ctx.ref_kind[0] = 0;
        ctx.access = &access;
        created = krvInitEncTables(&tables, 0);
        picture = {5, 4, 0, 1, 0, tables.mv_cost, tables.range, 32, 0, 0};
        if (created == 0)
            md.reset(krvCModeDecision::Create(0, &created, cpu_flags, &ctx, &scratch, nullptr, &cursor_ptr,
                                               &res.rec_ptr, res.tq.get()));
    }
    ~picture_harness() { krvFreeEncTables(&tables); }

    // Screen content: the analysis' three bytes per macroblock, the skip map, hint vectors
    // and region records, the co-located records of reference 0, the screen (luma text)
    // record, and the second reference planes (the reference again without margins, with
    // the source stride, so that a read beyond the picture is an AddressSanitizer report).
    bool screen = false;
    std::vector<uint8_t> sc_class, sc_value1, sc_value2, skip_map, col_qp, col_type;
    std::vector<std::array<int16_t, 2>> hints;
    std::vector<krvScRegionRecord> regions;
    std::vector<uint32_t> col_coded, col_mv;
    std::vector<uint8_t> sc_ref[3];
    krvTextRecord screen_record{};
    uint8_t* analysis_cursor[3] = {};
    bool with_skip_map = true, with_regions = true;

    // Replaces the decision by the screen-content one; call before fill.
    void use_screen_decision(uint32_t cpu_flags = 0) {
        screen = true;
        const size_t n = size_t(wmb) * hmb;
        for (auto* v : {&sc_class, &sc_value1, &sc_value2, &skip_map, &col_qp, &col_type})
            v->assign(n, 0);
        sc_value1.assign(n, 255);
        sc_value2.assign(n, 255);
        col_qp.assign(n, 26);
        hints.assign(n, {});
        regions.assign(n, {});
        col_coded.assign(n, 0);
        col_mv.assign(n, 0);
        md.reset();
        created = 1;
        md.reset(krvCScModeDecision::Create(0, &created, cpu_flags, &ctx, &scratch, nullptr, &cursor_ptr,
                                            &res.rec_ptr, res.tq.get(), analysis_cursor));
    }
    krvCScModeDecision* sc() { return static_cast<krvCScModeDecision*>(md.get()); }

    uint8_t* at(std::vector<uint8_t>* planes, int p, int x, int y) {
        const int b = p ? kBorder / 2 : kBorder;
        const int32_t s = p ? stride / 2 : stride;
        return planes[p].data() + size_t(y + b) * s + b + x;
    }
    uint8_t& src_at(int p, int x, int y) { return src[p][size_t(y) * (p ? w / 2 : w) + x]; }

    // Source and reference from functions of (plane, x, y); the reference's borders repeat
    // its edges as the encoder pads them.
    template <class Src, class Ref>
    void fill(Src source, Ref reference) {
        for (int p = 0; p < 3; ++p) {
            const int pw = p ? w / 2 : w, ph = p ? h / 2 : h, b = p ? kBorder / 2 : kBorder;
            for (int y = 0; y < ph; ++y)
                for (int x = 0; x < pw; ++x) {
                    src_at(p, x, y) = source(p, x, y);
                    *at(ref, p, x, y) = reference(p, x, y);
                }
            for (int y = -b; y < ph + b; ++y)
                for (int x = -b; x < pw + b; ++x)
                    *at(ref, p, x, y) = *at(ref, p, std::clamp(x, 0, pw - 1), std::clamp(y, 0, ph - 1));
        }
        if (screen)
            for (int p = 0; p < 3; ++p) {
                const int pw = p ? w / 2 : w, ph = p ? h / 2 : h;
                sc_ref[p].assign(size_t(pw) * ph, 0);
                for (int y = 0; y < ph; ++y)
                    std::memcpy(sc_ref[p].data() + size_t(y) * pw, at(ref, p, 0, y), size_t(pw));
            }
        // Quadrant statistics: the variance of each 8x8 quadrant of the source.
        for (int n = 0; n < wmb * hmb; ++n)
            for (int q = 0; q < 4; ++q) {
                int64_t sum = 0, sq = 0;
                for (int y = 0; y < 8; ++y)
                    for (int x = 0; x < 8; ++x) {
                        const int v = src_at(0, 16 * (n % wmb) + 8 * (q & 1) + x, 16 * (n / wmb) + 8 * (q >> 1) + y);
                        sum += v;
                        sq += v * v;
                    }
                quadrants[size_t(n)][size_t(q)] = uint16_t(std::min<int64_t>(65535, (64 * sq - sum * sum) / 64));
            }
    }

    // The standard's luma sample at quarter-sample position (x4, y4) of the reference, its
    // 6-tap filter and averages written out (beyond the borders the edge repeats).
    int pel(int x, int y) { return *at(ref, 0, std::clamp(x, -kBorder, w + kBorder - 1), std::clamp(y, -kBorder, h + kBorder - 1)); }
    static int tap(int a, int b, int c, int d, int e, int f) { return a - 5 * b + 20 * c + 20 * d - 5 * e + f; }
    int b1(int x, int y) { return tap(pel(x - 2, y), pel(x - 1, y), pel(x, y), pel(x + 1, y), pel(x + 2, y), pel(x + 3, y)); }
    int h1(int x, int y) { return tap(pel(x, y - 2), pel(x, y - 1), pel(x, y), pel(x, y + 1), pel(x, y + 2), pel(x, y + 3)); }
    static int clip(int v) { return std::clamp(v, 0, 255); }
    int B(int x, int y) { return clip((b1(x, y) + 16) >> 5); }
    int H(int x, int y) { return clip((h1(x, y) + 16) >> 5); }
    int J(int x, int y) {
        return clip((tap(b1(x, y - 2), b1(x, y - 1), b1(x, y), b1(x, y + 1), b1(x, y + 2), b1(x, y + 3)) + 512) >> 10);
    }
    int sample(int x4, int y4) {
        const int x = x4 >> 2, y = y4 >> 2, fx = x4 & 3, fy = y4 & 3;
        const auto avg = [](int a, int b) { return (a + b + 1) >> 1; };
        switch (fy * 4 + fx) {
            case 0: return pel(x, y);
            case 1: return avg(pel(x, y), B(x, y));
            case 2: return B(x, y);
            case 3: return avg(B(x, y), pel(x + 1, y));
            case 4: return avg(pel(x, y), H(x, y));
            case 5: return avg(B(x, y), H(x, y));
            case 6: return avg(B(x, y), J(x, y));
            case 7: return avg(B(x, y), H(x + 1, y));
            case 8: return H(x, y);
            case 9: return avg(H(x, y), J(x, y));
            case 10: return J(x, y);
            case 11: return avg(J(x, y), H(x + 1, y));
            case 12: return avg(H(x, y), pel(x, y + 1));
            case 13: return avg(H(x, y), B(x, y + 1));
            case 14: return avg(J(x, y), B(x, y + 1));
            default: return avg(H(x + 1, y), B(x, y + 1));
        }
    }
    // Every record at macroblock n.
    void place(int n) {
        const int mx = n % wmb, my = n / wmb;
        cursor.SetPosition(arrays, n);
        res.nonzero_map = nonzero[size_t(n)].data();
        access.mb_x = uint16_t(mx);
        access.mb_y = uint16_t(my);
        access.mb_index = n;
        access.qp = int8_t(qp[size_t(n)]);
        ctx.mb_x = uint16_t(mx);
        ctx.mb_y = uint16_t(my);
        ctx.mb_index = n;
        for (int p = 0; p < 3; ++p) {
            const int s = p ? 8 : 16;
            ctx.src[p] = &src_at(p, s * mx, s * my);
            ctx.recon[p] = at(recon, p, s * mx, s * my);
            access.plane[p] = ctx.recon[p];
            ctx.ref_plane[16 * p] = at(ref, p, s * mx, s * my);
        }
        ctx.mv_field = &field[size_t(n)];
        ctx.quadrant_stats = quadrants[size_t(n)].data();
        ctx.distortion = &distortion[size_t(n)];
        ctx.analysis_type = &analysis[size_t(n)];
        if (screen) place_screen(n);
    }

    void place_screen(int n) {
        const size_t i = size_t(n);
        analysis_cursor[0] = &sc_class[i];
        analysis_cursor[1] = &sc_value1[i];
        analysis_cursor[2] = &sc_value2[i];
        ctx.skip_map = with_skip_map ? &skip_map[i] : nullptr;
        ctx.hint = hints[i].data();
        ctx.regions = with_regions ? regions.data() : nullptr;
        ctx.screen_record = &screen_record;
        ctx.col_coded[0] = &col_coded[i];
        ctx.col_qp[0] = &col_qp[i];
        ctx.col_type[0] = &col_type[i];
        ctx.col_mv[0] = &col_mv[i];
        const int mx = n % wmb, my = n / wmb;
        for (int p = 0; p < 3; ++p) {
            const int s = p ? 8 : 16, pw = p ? w / 2 : w;
            ctx.sc_ref_plane[16 * p] = sc_ref[p].data() + size_t(s * my) * pw + s * mx;
        }
    }

    // Decides every macroblock in raster order; after each the reconstruction takes the
    // source and `after(n)` sees the records. 0, or the first failing decision's code.
    template <class After>
    uint32_t walk(int slice_type, After after) {
        std::fill(slice.begin(), slice.end(), 0);
        for (int n = 0; n < wmb * hmb; ++n) {
            place(n);
            if (const uint32_t code = md->Decide(slice_type)) return code;
            slice[size_t(n)] = 1;
            after(n);
            for (int p = 0; p < 3; ++p) {
                const int s = p ? 8 : 16;
                for (int y = 0; y < s; ++y)
                    std::memcpy(ctx.recon[p] + y * (p ? stride / 2 : stride), ctx.src[p] + y * (p ? w / 2 : w),
                                size_t(s));
            }
        }
        return 0;
    }
};

}  // namespace enc_test
