// Reads cases from stdin until it ends, each: a 16x16 source and a 16x16 prediction (row-major,
// stride 16) and the QP (one byte). Codes the luma without a transform (no decimation) and
// reconstructs it. Writes per case the 16 blocks' levels (16-bit little-endian; blocks in
// quadrant order, each row by row) and the 256 reconstructed pixels (row-major).
#include <cstdio>
#include <cstdint>
#include <cstring>
#include <memory>

#include "codec/avc/krv_enc_trans_quant.h"
#include "codec/avc/krv_reconstruction.h"
#include "codec/util/krv_cpu.h"

int main(int argc, char** argv) {
    using namespace ns_avc;
    const uint32_t flags = argc > 1 && std::strcmp(argv[1], "best") == 0 ? ns_util::g_krvCpuFlags : 0;
    alignas(32) static int16_t coefficients[17 * 16 + 2 * 5 * 16];
    alignas(32) static int16_t scanned[27][16], levels[27][16];
    static uint8_t runs[27][16], map[24];
    uint8_t* map_ptr = map;
    krvCoeffBlock luma[17] = {}, chroma[10] = {};
    krvEncCodedBlock luma_coded[17] = {}, chroma_coded[10] = {};
    for (int k = 0; k < 27; ++k) {
        (k < 17 ? luma[k] : chroma[k - 17]).coefficients = coefficients + 16 * k;
        (k < 17 ? luma_coded[k] : chroma_coded[k - 17]) = {scanned[k], levels[k], runs[k], 0, 0};
    }
    std::unique_ptr<krvCEncTransQuant> coder(
        krvCreateEncTransQuant(1, 0, flags, luma, chroma, luma_coded, chroma_coded, &map_ptr));
    std::unique_ptr<krvCReconstruction> recon(krvCreateReconstruction(0, 1, flags, 0, luma, chroma));
    if (!coder || !recon) return 3;
    coder->SetEntropyMode(1);
    struct {
        uint8_t src[256], pred[256], qp;
    } in;
    while (std::fread(&in, sizeof in, 1, stdin) == 1) {
        if (in.qp > 51) return 2;
        const uint8_t* preds[4] = {in.pred, in.pred + 8, in.pred + 128, in.pred + 136};
        const int32_t strides[4] = {16, 16, 16, 16};
        uint8_t cbp = 0;
        coder->ScEncodeLuma(&cbp, in.src, 16, preds, strides, in.qp);
        std::fwrite(coefficients, 2, 256, stdout);  // before the reconstruction scales them
        uint8_t out[256];
        recon->ScReconstructLuma(out, 16, in.pred, 16, in.qp, cbp & 15);
        std::fwrite(out, 1, 256, stdout);
    }
    return 0;
}
