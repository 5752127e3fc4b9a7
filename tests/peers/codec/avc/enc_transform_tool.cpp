// Reads cases from stdin until it ends, each: an 8x8 source and an 8x8 prediction (row-major,
// stride 8), the QP, an intra flag (one byte each), sixteen luma DC and four chroma DC values
// (16-bit little-endian). Writes per case, as 16-bit values: the 4x4 transform of the
// top-left block, the four-block transform, the 8x8 transform, the 4x4 and 8x8 blocks
// quantised with the flat tables of the QP, the quantised luma DC and chroma DC blocks.
#include <cstdio>
#include <cstdint>
#include <cstring>

#include "codec/avc/krv_enc_trans_quant.h"
#include "codec/util/krv_cpu.h"

int main(int argc, char** argv) {
    using namespace ns_avc;
    namespace qt = krv_quant_tables;
    krvEncTransQuantKernels k;
    krvFillEncTransQuantKernels(&k, argc > 1 && std::strcmp(argv[1], "best") == 0 ? ns_util::g_krvCpuFlags : 0);
    struct {
        uint8_t src[64], pred[64], qp, intra;
        int16_t luma_dc[16], chroma_dc[4];
    } in;
    static_assert(sizeof in == 170);
    while (std::fread(&in, sizeof in, 1, stdin) == 1) {
        if (in.qp > 51) return 2;
        alignas(32) int16_t out[16 + 64 + 64 + 16 + 64 + 16 + 4];
        int16_t* t4 = out;
        int16_t* quad = t4 + 16;
        int16_t* t8 = quad + 64;
        int16_t* q4 = t8 + 64;
        int16_t* q8 = q4 + 16;
        int16_t* luma = q8 + 64;
        int16_t* chroma = luma + 16;
        k.SubDct4x4(t4, in.src, 8, in.pred, 8);
        k.SubDct4x4Quad(quad, in.src, 8, in.pred, 8);
        k.SubDct8x8(t8, in.src, 8, in.pred, 8);
        std::memcpy(q4, t4, 32);
        std::memcpy(q8, t8, 128);
        k.Quant4x4(q4, qt::kMf4[in.qp].data(), (in.intra ? qt::kBias4Intra : qt::kBias4Inter)[in.qp].data());
        k.Quant8x8(q8, qt::kMf8[in.qp].data(), (in.intra ? qt::kBias8Intra : qt::kBias8Inter)[in.qp].data());
        std::memcpy(luma, in.luma_dc, 32);
        std::memcpy(chroma, in.chroma_dc, 8);
        k.QuantLumaDc(luma, qt::kMf4[in.qp][0], qt::kBias4Intra[in.qp][0]);
        k.QuantChromaDc(chroma, qt::kMf4[in.qp][0], qt::kBias4Inter[in.qp][0]);
        std::fwrite(out, sizeof out, 1, stdout);
    }
    return 0;
}
