// Reconstructs residual blocks the way an owner of the reconstruction tables does: builds
// the scales of a QP (flat, or from weight lists), picks each step's entry by the QP band,
// and runs the kernels. Reads records from stdin, writes the results of every record once
// per kernel level this processor has (plain first), for a script that computes the same
// blocks from the standard.
//
// stdin: records of op (u8), qp (u8), matrices (u8), then by op:
//   0  4x4 block:   16 weights (u8), 16 levels (i16), 16 prediction pixels -> 16 pixels
//   1  8x8 block:   64 weights, 64 levels, 64 pixels                       -> 64 pixels
//   2  four 4x4:    16 weights, 64 levels (four blocks), 64 pixels (8x8)    -> 64 pixels
//   3  luma DC:     1 weight (position 0), 16 levels                        -> 16 i16, raster
//   4  chroma DC:   1 weight, 4 levels                                      -> 4 i16
// Weights and levels in stored order (4u + v, 8u + v); pixels in raster order.
// stdout: u32 count of levels, their flag words (u32), then per level all results in order.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "codec/avc/krv_recon_kernels.h"
#include "codec/util/krv_cpu.h"

namespace {

using namespace ns_avc;

constexpr int kNorm4[6][3] = {{10, 16, 13}, {11, 18, 14}, {13, 20, 16}, {14, 23, 18}, {16, 25, 20}, {18, 29, 23}};
constexpr int kNorm8[6][6] = {{20, 18, 32, 19, 25, 24}, {22, 19, 35, 21, 28, 26}, {26, 23, 42, 24, 33, 31},
                              {28, 25, 45, 26, 35, 33}, {32, 28, 51, 30, 40, 38}, {36, 32, 58, 34, 46, 43}};

int norm4(int qp, int pos) {
    const int u = pos >> 2, v = pos & 3;
    const int cls = (u % 2 == 0 && v % 2 == 0) ? 0 : (u % 2 == 1 && v % 2 == 1) ? 1 : 2;
    return kNorm4[qp % 6][cls];
}

int norm8(int qp, int pos) {
    const int u = pos >> 3, v = pos & 7;
    int cls = 5;
    if (u % 4 == 0 && v % 4 == 0) cls = 0;
    else if (u % 2 == 1 && v % 2 == 1) cls = 1;
    else if (u % 4 == 2 && v % 4 == 2) cls = 2;
    else if ((u % 4 == 0 && v % 2 == 1) || (u % 2 == 1 && v % 4 == 0)) cls = 3;
    else if ((u % 4 == 0 && v % 4 == 2) || (u % 4 == 2 && v % 4 == 0)) cls = 4;
    return kNorm8[qp % 6][cls];
}

// normAdjust × weight × 2^(qp/6), divided by 2^drop (exact wherever the bands use it).
uint16_t scale_of(int norm, int weight, int qp, int drop) {
    const int64_t v = int64_t{norm} * weight << (qp / 6);
    return static_cast<uint16_t>(v >> drop);
}

struct record {
    uint8_t op, qp, matrices;
    uint8_t weights[64];
    alignas(32) int16_t levels[64];
    uint8_t pred[64];
};

bool read_record(record& r) {
    uint8_t head[3];
    if (std::fread(head, 1, 3, stdin) != 3) return false;
    r.op = head[0];
    r.qp = head[1];
    r.matrices = head[2];
    const int weights[] = {16, 64, 16, 1, 1}, levels[] = {16, 64, 64, 16, 4}, pixels[] = {16, 64, 64, 0, 0};
    if (r.op > 4) return false;
    return std::fread(r.weights, 1, weights[r.op], stdin) == static_cast<size_t>(weights[r.op]) &&
           std::fread(r.levels, 2, levels[r.op], stdin) == static_cast<size_t>(levels[r.op]) &&
           std::fread(r.pred, 1, pixels[r.op], stdin) == static_cast<size_t>(pixels[r.op]);
}

struct tables {
    krvReconKernels flat;
    krvReconQmKernels qm;
    explicit tables(uint32_t word) {
        krvFillReconKernels(word, &flat);
        krvFillReconQmKernels(word, flat, &qm);
    }

    krv_dequant_fn dequant4(const record& r, bool four, uint16_t* s) const {
        const krv_recon_band band = krvReconBand(krv_recon_step::dequant4x4, r.qp, r.matrices);
        const int drop = band == krv_recon_band::round4 ? 0 : band == krv_recon_band::plain ? 4 : 8;
        for (int i = 0; i < 16; ++i)
            s[i] = r.matrices ? scale_of(norm4(r.qp, i), r.weights[i], r.qp, drop) : scale_of(norm4(r.qp, i), 1, r.qp, 0);
        if (!r.matrices) return four ? flat.Dequant4x4x4 : flat.Dequant4x4;
        if (band == krv_recon_band::round4) return four ? qm.QmDequant4x4x4R4 : qm.QmDequant4x4R4;
        if (band == krv_recon_band::plain) return four ? qm.QmDequant4x4x4 : qm.QmDequant4x4;
        return four ? qm.QmDequant4x4x4Shl4 : qm.QmDequant4x4Shl4;
    }

    krv_dequant_fn dequant8(const record& r, uint16_t* s) const {
        const krv_recon_band band = krvReconBand(krv_recon_step::dequant8x8, r.qp, r.matrices);
        const int drop = band == krv_recon_band::round6 ? 0 : band == krv_recon_band::round3 ? 3 : 6;
        for (int i = 0; i < 64; ++i)
            s[i] = r.matrices ? scale_of(norm8(r.qp, i), r.weights[i], r.qp, drop) : scale_of(norm8(r.qp, i), 1, r.qp, 0);
        if (!r.matrices) return flat.Dequant8x8R2;
        if (band == krv_recon_band::round6) return qm.QmDequant8x8R6;
        return band == krv_recon_band::round3 ? qm.QmDequant8x8R3 : qm.QmDequant8x8;
    }

    krv_dc_fn luma_dc(const record& r, uint16_t* s) const {
        const krv_recon_band band = krvReconBand(krv_recon_step::luma_dc, r.qp, r.matrices);
        const int weight = r.matrices ? r.weights[0] : 1;
        if (!r.matrices) {
            *s = scale_of(norm4(r.qp, 0), 1, r.qp, band == krv_recon_band::round2 ? 0 : 2);
            return band == krv_recon_band::round2 ? flat.LumaDcR2 : flat.LumaDc;
        }
        const int drop = band == krv_recon_band::round6 ? 0 : band == krv_recon_band::round2 ? 4 : 6;
        *s = scale_of(norm4(r.qp, 0), weight, r.qp, drop);
        return band == krv_recon_band::round6 ? qm.QmLumaDcR6 : band == krv_recon_band::round2 ? qm.QmLumaDcR2 : qm.QmLumaDc;
    }

    krv_dc_fn chroma_dc(const record& r, uint16_t* s) const {
        const krv_recon_band band = krvReconBand(krv_recon_step::chroma_dc, r.qp, r.matrices);
        if (!r.matrices) {
            *s = scale_of(norm4(r.qp, 0), 1, r.qp, band == krv_recon_band::half ? 0 : 1);
            return band == krv_recon_band::half ? flat.ChromaDcHalf : flat.ChromaDc;
        }
        const int drop = band == krv_recon_band::round5 ? 0 : band == krv_recon_band::half ? 4 : 5;
        *s = scale_of(norm4(r.qp, 0), r.weights[0], r.qp, drop);
        return band == krv_recon_band::round5 ? qm.QmChromaDcR5 : band == krv_recon_band::half ? qm.QmChromaDcHalf : qm.QmChromaDc;
    }

    void run(const record& in, std::vector<uint8_t>& out) const {
        record r = in;
        alignas(32) uint16_t s[64];
        alignas(32) int16_t dc[16];
        alignas(32) uint8_t dst[64];
        switch (r.op) {
            case 0:
                dequant4(r, false, s)(r.levels, s);
                flat.Idct4x4Add(dst, 4, r.pred, 4, r.levels);
                out.insert(out.end(), dst, dst + 16);
                break;
            case 1:
                dequant8(r, s)(r.levels, s);
                flat.Idct8x8Add(dst, 8, r.pred, 8, r.levels);
                out.insert(out.end(), dst, dst + 64);
                break;
            case 2:
                dequant4(r, true, s)(r.levels, s);
                flat.Idct4x4x4Add(dst, 8, r.pred, 8, r.levels);
                out.insert(out.end(), dst, dst + 64);
                break;
            case 3:
            case 4: {
                const krv_dc_fn fn = r.op == 3 ? luma_dc(r, s) : chroma_dc(r, s);
                fn(dc, r.levels, s[0]);
                const int n = r.op == 3 ? 16 : 4;
                const auto* bytes = reinterpret_cast<const uint8_t*>(dc);
                out.insert(out.end(), bytes, bytes + 2 * n);
                break;
            }
        }
    }
};

}  // namespace

int main() {
    std::vector<record> records;
    record r{};
    while (read_record(r))
        records.push_back(r);
    std::vector<uint32_t> words{0};
    for (const uint32_t level : {ns_util::krv_cpu::sse2, ns_util::krv_cpu::avx2})
        if ((ns_util::g_krvCpuFlags & level) == level) words.push_back(words.back() | level);
    const uint32_t count = static_cast<uint32_t>(words.size());
    std::fwrite(&count, 4, 1, stdout);
    std::fwrite(words.data(), 4, words.size(), stdout);
    for (const uint32_t word : words) {
        const tables t(word);
        std::vector<uint8_t> out;
        for (const record& rec : records)
            t.run(rec, out);
        std::fwrite(out.data(), 1, out.size(), stdout);
    }
    return 0;
}
