// Reads cases from stdin until it ends, each: operation, QP, argument and matrix flag (one
// byte each), six 4x4 and two 8x8 weight lists (bytes, stored order), 17 luma and 10 chroma
// level blocks of 16 (16-bit little-endian; an 8x8 block spans four), their counts (17 + 10
// bytes) and a 16x16 prediction (stride 16). Writes the 16x16 result (stride 16) per case.
// Operations: 0 Intra 4x4 block `arg`, 1 Intra 8x8 quadrant `arg`, 2 Intra 16x16 (arg: has
// AC), 3 inter luma (arg: pattern | 8x8 transform << 4), 4 chroma (arg: plane record | chroma
// pattern << 4 | inter << 6) into the top-left 8x8. Each block's `last` is found from its
// levels along the zig-zag scan. With the argument "best" the objects take every kernel
// level the processor has, else the plain kernels.
#include <cstdio>
#include <cstdint>
#include <cstring>
#include <memory>

#include "codec/avc/krv_reconstruction.h"
#include "codec/avc/krv_scan.h"
#include "codec/util/krv_cpu.h"

int main(int argc, char** argv) {
    using namespace ns_avc;
    const uint32_t flags = argc > 1 && std::strcmp(argv[1], "best") == 0 ? ns_util::g_krvCpuFlags : 0;
    struct {
        uint8_t op, qp, arg, matrices;
        uint8_t lists4[6][16], lists8[2][64];
        int16_t luma[17 * 16], chroma[10 * 16];
        uint8_t luma_count[17], chroma_count[10];
        uint8_t pred[256];
    } in;
    static_assert(sizeof in == 4 + 96 + 128 + 544 + 320 + 27 + 256 + 1);
    alignas(32) int16_t luma[17 * 16], chroma[10 * 16];
    krvCoeffBlock luma_blocks[17], chroma_blocks[10];
    for (int i = 0; i < 17; ++i)
        luma_blocks[i] = {luma + 16 * i, 0, 0};
    for (int i = 0; i < 10; ++i)
        chroma_blocks[i] = {chroma + 16 * i, 0, 0};
    std::unique_ptr<krvCReconstruction> flat(krvCreateReconstruction(0, 0, flags, 0, luma_blocks, chroma_blocks));
    std::unique_ptr<krvCReconstruction> qm(krvCreateReconstruction(0, 0, flags, 1, luma_blocks, chroma_blocks));
    if (!flat || !qm) return 3;
    while (std::fread(&in, sizeof in - 1, 1, stdin) == 1) {
        if (in.qp > 51) return 2;
        std::memcpy(luma, in.luma, sizeof luma);
        std::memcpy(chroma, in.chroma, sizeof chroma);
        const auto last = [](const int16_t* levels) {
            uint8_t at = 0;
            for (const uint8_t position : kZigzag4x4)
                if (levels[position]) at = position;
            return at;
        };
        for (int i = 0; i < 17; ++i)
            luma_blocks[i] = {luma + 16 * i, last(luma + 16 * i), in.luma_count[i]};
        for (int i = 0; i < 10; ++i)
            chroma_blocks[i] = {chroma + 16 * i, last(chroma + 16 * i), in.chroma_count[i]};
        krvCReconstruction* r = flat.get();
        if (in.matrices) {
            const uint8_t* l4[6];
            const uint8_t* l8[2] = {in.lists8[0], in.lists8[1]};
            for (int i = 0; i < 6; ++i)
                l4[i] = in.lists4[i];
            uint32_t rc = 0;
            qm->SetScalingMatrices(&rc, l4, l8);
            if (rc) return 4;
            r = qm.get();
        }
        uint8_t out[256];
        std::memcpy(out, in.pred, sizeof out);
        // Operation bit 7: the prediction is the destination itself.
        const uint8_t* pred = in.op & 0x80 ? out : in.pred;
        const int qp = in.qp, arg = in.arg;
        // Intra 4x4 and 8x8 blocks land where their block index puts them.
        const int bx = ((arg & 1) + ((arg >> 2) & 1) * 2) * 4, by = (((arg >> 1) & 1) + ((arg >> 3) & 1) * 2) * 4;
        const int qx = (arg & 1) * 8, qy = (arg >> 1 & 1) * 8;
        switch (in.op & 0x7f) {
            case 0: r->ReconstructIntra4x4(out + by * 16 + bx, 16, pred + by * 16 + bx, 16, arg, qp); break;
            case 1: r->ReconstructIntra8x8(out + qy * 16 + qx, 16, pred + qy * 16 + qx, 16, arg, qp); break;
            case 2: r->ReconstructIntra16x16(out, 16, pred, 16, qp, arg); break;
            case 3: r->ReconstructInterLuma(out, 16, pred, 16, qp, arg & 15, arg >> 4); break;
            case 4: r->ReconstructChroma(out, 16, pred, 16, arg & 15, qp, (arg >> 4) & 3, arg >> 6); break;
            default: return 2;
        }
        std::fwrite(out, sizeof out, 1, stdout);
    }
    return 0;
}
