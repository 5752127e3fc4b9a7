// The transcoder's mode decision. The transcoder re-encodes pictures it has just decoded, so
// for most macroblocks the input stream's own decision is still the right one: an inter
// macroblock keeps the input's partitions, references and vectors (only the vector
// differences are derived again, against the output's neighbours), an intra macroblock
// searches only the input's intra class. The input is kept only where the output shows what
// the input showed, around the macroblock and around every block it predicts from; anywhere
// a region covers the picture (or its reference), the full decision of the base decides.
// Filler macroblocks outside the picture content are coded as exact black.
//
// The transcoder's macroblock encoder sets decision level 1 and hands over, per macroblock,
// the decoded macroblock with its map words (SetInput); Decide then reaches DecideIntraMb
// and DecidePMb through the base's level-1 entries.
#pragma once

#include <cstdint>

#include "codec/avc/krv_mb_decoder.h"
#include "codec/avc/krv_mode_decision.h"

namespace ns_avc {

// The content kind in the low four bits of an output macroblock's map word.
inline constexpr int kTrcMapBlack = 0;    // black filler
inline constexpr int kTrcMapDecoded = 1;  // the decoded picture
constexpr int krvTrcMapKind(uint32_t word) {
    return int(word & 15);
}

// One decoded macroblock as the transcoder's macroblock encoder hands it to the decision.
// Everything here comes from the input stream, which a remote sender wrote.
struct krvTrcScMbInput {
    uint8_t type;            // the decoded type code (krv_mb_info.h); 13 once a P_Skip had to be coded
    uint8_t inherit;         // 0: the input's decision may not be kept in this slice
    uint8_t qp24;            // intra macroblocks are decided again
    uint8_t sub_mb_type[4];  // P 8x8: 0 8x8, 1 8x4, 2 4x8, 3 4x4
    int8_t ref[4];           // per 8x8 block, −1 for intra
    uint32_t mv[16];         // quarter samples (krvPackMv), raster order of the 4x4 blocks
    uint8_t intra4x4_modes[16];
    uint8_t i16_mode;
    uint8_t chroma_mode;
    // The output picture's map word at this macroblock, and each list-0 reference's map
    // word at the co-located macroblock (null where a reference has none).
    const uint32_t* map;
    const uint32_t* ref_map[16];
    uint8_t slice_qp;
    int32_t max_vmv_r;  // the level's vertical vector limit, in whole samples
};

class krvCTrcScModeDecision : public krvCModeDecision {
public:
    // The base decision with these operations; null with *result set when its construction
    // or initialisation fails.
    static krvCTrcScModeDecision* Create(uint32_t* result, uintptr_t owner, uint32_t flags, krvEncMbContext* context,
                                         uint8_t** scratch, void* syntax_writer, krvMbInfoCursor** cursor,
                                         krvCReconstruction** recon, krvCEncTransQuant* tq);
    using krvCModeDecision::krvCModeDecision;

    // The decoded macroblock the next decision follows; the caller keeps it alive and may
    // change its type (a P_Skip that had to be coded becomes 13).
    void SetInput(krvTrcScMbInput* input) { input_ = input; }

    uint32_t DecideIntraMbLevel1() override { return DecideIntraMb(); }
    uint32_t DecideInterMbLevel1() override { return DecidePMb(); }

    // I slices: the input's intra class where it may be inherited, else the full intra decision.
    uint32_t DecideIntraMb();
    // P slices: the input's decision where CanInherit allows it, else the full P decision.
    uint32_t DecidePMb();
    // Whether the input's decision reproduces the input here: inheriting allowed, no region
    // over the macroblock, vectors within the level's limit, and no region within the
    // interpolation filter's reach of any block's reference area.
    bool CanInherit() const;
    // The base's intra search of the input's class, with the type that class is coded as.
    virtual uint32_t InheritIntra();
    // The input's partitions, references and vectors with their differences against the
    // output's predictions, and the motion-compensated prediction in the reconstruction.
    virtual uint32_t InheritInter();
    // An intra 16x16 macroblock whose reconstruction is exactly black (Y 0, U and V 128), the
    // levels in the residual coder's blocks and the reconstruction written.
    uint32_t EncodeBlackIntra();
    // A filler macroblock of a P picture coded as the input's P_Skip would be.
    uint32_t DecideSkip();

protected:
    bool Level1InputReady() const override { return input_ != nullptr; }

private:
    // Motion compensation of one partition into the reconstruction, weighted as the slice says.
    void MotionCompensate(int x, int y, int w, int h, int ref, uint32_t mv);
    // The macroblock's outputs once its partitions are decided: type, vectors by partition,
    // prediction pointers, QP.
    void StoreInter(uint8_t type, uint8_t decoded);

    krvTrcScMbInput* input_ = nullptr;
    bool p_slice_ = false;
    krvMbContext mc_{};  // the motion compensation's view of the macroblock
};

}  // namespace ns_avc
