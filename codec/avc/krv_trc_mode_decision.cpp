#include "codec/avc/krv_trc_mode_decision.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "codec/avc/krv_enc_trans_quant.h"

namespace ns_avc {

namespace {

// The first 4x4 block (raster) of each 8x8 block.
constexpr uint8_t kFirstOf8x8[4] = {0, 2, 8, 10};

// Internal DC forms of the intra predictors by which neighbours exist (krv_enc_mb_records.h):
// 16x16 DC is mode 2, chroma DC mode 0; the left-only and top-only forms are 4 and 5.
int dc16x16_mode(bool top, bool left) {
    return top && left ? 2 : top ? kIntraDcTop16x16 : kIntraDcLeft16x16;
}
int dc_chroma_mode(bool top, bool left) {
    return top && left ? 0 : top ? kIntraDcTop16x16 : kIntraDcLeft16x16;
}

}  // namespace

krvCTrcScModeDecision* krvCTrcScModeDecision::Create(uint32_t* result, uintptr_t owner, uint32_t flags,
                                                     krvEncMbContext* context, uint8_t** scratch, void* syntax_writer,
                                                     krvMbInfoCursor** cursor, krvCReconstruction** recon,
                                                     krvCEncTransQuant* tq) {
    return CreateAs<krvCTrcScModeDecision>(owner, result, flags, context, scratch, syntax_writer, cursor, recon, tq);
}

uint32_t krvCTrcScModeDecision::DecideIntraMb() {
    if (!input_) return kMdNoTranscodeRecord;
    level_ = 1;
    p_slice_ = false;
    if (input_->inherit && !input_->qp24 && input_->type > kMbPSkip) return InheritIntra();
    return DecideIntraMbLevel4();
}

uint32_t krvCTrcScModeDecision::DecidePMb() {
    if (!input_) return kMdNoTranscodeRecord;
    level_ = 1;
    p_slice_ = true;
    const uint8_t t = input_->type;
    *(*cursor_)->mb_type = t;
    if (!CanInherit()) return DecideInterMbLevel4();
    if (t >= kMbI4x4 && t <= kMbText) return InheritIntra();
    if (t <= kMbPSkip) return InheritInter();
    return DecideInterMbLevel4();  // no decoder gives other codes: decided afresh
}

bool krvCTrcScModeDecision::CanInherit() const {
    const krvTrcScMbInput& in = *input_;
    if (!in.inherit || !in.map || krvTrcMapKind(*in.map) >= 2) return false;
    const bool inter = in.type <= kMbPSkip;
    if (inter) {
        const int limit = 4 * in.max_vmv_r;
        for (const uint32_t v : in.mv)
            if (std::abs(krvMvX(v)) > limit || std::abs(krvMvY(v)) > limit) return false;
    }
    const int mb_x = context_->mb_x, mb_y = context_->mb_y;
    const int last_col = context_->width_mbs - 1, last_row = context_->height_mbs - 1;
    for (int b = 0; b < 4; ++b) {
        const uint32_t* map = in.map;
        int dx = 0, dy = 0;
        if (inter) {
            // The reference index comes from the input: only a usable list-0 entry with a
            // map may be followed.
            const int r = in.type >= kMbP8x8Ref0 ? 0 : in.ref[b];
            if (r < 0 || r >= 16 || r >= context_->ref_count_l0 || context_->ref_usable[r] != 2 || !in.ref_map[r])
                return false;
            map = in.ref_map[r];
            dx = krvMvX(in.mv[kFirstOf8x8[b]]) >> 2;
            dy = krvMvY(in.mv[kFirstOf8x8[b]]) >> 2;
        }
        // The 8x8 block's area in the picture it predicts from, with the interpolation
        // filter's reach: 3 samples before it and 3 after.
        const int x = 16 * mb_x + 8 * (b & 1) + dx, y = 16 * mb_y + 8 * (b >> 1) + dy;
        for (const int cy : {y - 3, y + 11})
            for (const int cx : {x - 3, x + 11}) {
                const int col = std::clamp(cx >> 4, 0, last_col), row = std::clamp(cy >> 4, 0, last_row);
                if (krvTrcMapKind(map[(row - mb_y) * context_->width_mbs + (col - mb_x)]) >= 2) return false;
            }
    }
    return true;
}

uint32_t krvCTrcScModeDecision::InheritIntra() {
    intra_refine_ = p_slice_ ? 1 : 0;
    LoadIntraNeighbours();
    access_->UpdateIntraNeighbourFlags(intra_refine_);
    const uint8_t t = input_->type;
    const bool nxn8 = t == kMbI8x8 || t == kMbText;
    // The searches stop early against the best cost so far: there is none.
    best_cost_ = INT32_MAX;
    if (t == kMbI4x4 || (nxn8 && !context_->transform_flags[kTransformIntra])) {
        access_->SetupBlockAvailability();
        DecideIntra4x4();
        SetBest(kMbI4x4, cost_[kMbI4x4]);
    } else if (nxn8) {
        access_->SetupIntraAvailability();
        DecideIntra8x8();
        SetBest(kMbI8x8, cost_[kMbI8x8]);
        // Where the macroblock encoder looks for the 8x8 reconstruction: in the picture in
        // I slices, in the scratch block in P slices.
        if (p_slice_)
            context_->keep_recon8x8 = 1;
        else
            CopyScratchToReconstruction();
    } else {
        // Intra 16x16, and I_PCM or any other code, which the output codes as intra 16x16.
        DecideIntra16x16();
        SetBest(kMbI16x16, cost_[kMbI16x16]);
    }
    return StoreIntraDecision();
}

void krvCTrcScModeDecision::MotionCompensate(int x, int y, int w, int h, int ref, uint32_t mv) {
    krvPredictInterPartition(mc_, interp_, mv, x, y, w, h, ref);
}

uint32_t krvCTrcScModeDecision::InheritInter() {
    krvTrcScMbInput& in = *input_;
    krvMbInfoCursor& cursor = **cursor_;
    uint32_t* mv = *cursor.mv;
    int8_t* refs = *cursor.ref;

    mc_.width = context_->width;
    mc_.height = context_->height;
    mc_.width_mbs = context_->width_mbs;
    mc_.mb_x = context_->mb_x;
    mc_.mb_y = context_->mb_y;
    mc_.stride = context_->recon_stride;
    for (int p = 0; p < 3; ++p) {
        mc_.plane[p] = context_->recon[p];
        // Read only: the motion compensation's record is the decoder's, whose planes are
        // written too.
        for (int r = 0; r < 16; ++r)
            mc_.ref_plane[r][p] = const_cast<uint8_t*>(context_->ref_plane[16 * p + r]);
    }
    // Motion compensation applies the weights itself: luma from before the weighting.
    for (int r = 0; r < 16; ++r)
        if (context_->ref_unweighted[r])
            mc_.ref_plane[r][0] = const_cast<uint8_t*>(context_->ref_unweighted[r]);
    mc_.weights = context_->access ? context_->access->weights : nullptr;

    for (int b = 0; b < 16; ++b)
        neighbours_.mv[b / 4 + 1][b % 4 + 1] = in.mv[b];
    // A partition's blocks take its vector, and its difference against the prediction.
    const auto take = [&](int x, int y, int w, int h, uint32_t v, uint32_t pred) {
        const int32_t d = krvPackMvd(krvMvX(v) - krvMvX(pred), krvMvY(v) - krvMvY(pred));
        for (int by = y / 4; by < (y + h) / 4; ++by)
            for (int bx = x / 4; bx < (x + w) / 4; ++bx) {
                mv[4 * by + bx] = v;
                neighbours_.mv[by + 1][bx + 1] = v;
                context_->mvd[4 * by + bx] = d;
            }
    };
    std::fill_n(context_->mvd, 16, 0);
    std::fill_n(context_->sub_mb_type, 4, uint8_t(0));

    uint8_t type = in.type;
    if (type == kMbPSkip) {
        std::fill_n(refs, 4, int8_t(0));
        for (int row = 1; row <= 2; ++row)
            std::fill_n(&neighbours_.ref[row][1], 2, int8_t(0));
        const krvMv s = SkipVector();
        const uint32_t skip = krvPackMv(s.x, s.y);
        if (skip == in.mv[0]) {
            std::fill_n(mv, 16, skip);
            MotionCompensate(0, 0, 16, 16, 0, skip);
            krvWeightInterPartition(mc_, weighted_, 0, 0, 16, 16, 0);
            if (cursor.total_coeff) std::memset(*cursor.total_coeff, 0, sizeof *cursor.total_coeff);
            StoreInter(kMbPSkip, kMbPSkip);
            return 0;
        }
        // The output's neighbours predict another skip vector: the input's vector is coded.
        in.type = kMbSkipCandidate;
        type = kMbP16x16;
    }

    if (type <= kMbP8x16) {
        for (int q = 0; q < 4; ++q) {
            const int from = type == kMbP16x16 ? 0 : type == kMbP16x8 ? (q & 2) : (q & 1);
            refs[q] = in.type == kMbSkipCandidate ? 0 : in.ref[from];
            neighbours_.ref[1 + (q >> 1)][1 + (q & 1)] = refs[q];
        }
        access_->SelectPredictor(type);
        for (int k = 0; k < kEncPartitionCount[type]; ++k) {
            const int x = type == kMbP8x16 ? 8 * k : 0, y = type == kMbP16x8 ? 8 * k : 0;
            const int w = type == kMbP8x16 ? 8 : 16, h = type == kMbP16x8 ? 8 : 16;
            const uint32_t v = in.mv[kEncPartitionMvdBlock[type][k]];
            const int r = refs[kEncPartitionRefBlock[type][k]];
            uint32_t pred = 0;
            access_->PredictPartition(k, x, y, w, &pred);
            take(x, y, w, h, v, pred);
            MotionCompensate(x, y, w, h, r, v);
            krvWeightInterPartition(mc_, weighted_, x, y, w, h, r);
        }
        StoreInter(type, in.type);
        return 0;
    }

    // P 8x8: each block's reference makes it available to the predictions of the blocks
    // after it, so the later blocks start as missing.
    neighbours_.ref[1][2] = neighbours_.ref[2][1] = neighbours_.ref[2][2] = kRefMissing;
    for (int q = 0; q < 4; ++q) {
        const int r = type == kMbP8x8Ref0 ? 0 : in.ref[q];
        refs[q] = int8_t(r);
        neighbours_.ref[1 + (q >> 1)][1 + (q & 1)] = int8_t(r);
        const uint8_t sub = in.sub_mb_type[q] & 3;
        context_->sub_mb_type[q] = sub;
        const int qx = 8 * (q & 1), qy = 8 * (q >> 1);
        const int sw = sub == 0 || sub == 1 ? 8 : 4, sh = sub == 0 || sub == 2 ? 8 : 4;
        for (int j = 0; j < kEncSubPartitionCount[sub]; ++j) {
            const int b = kFirstOf8x8[q] + kEncSubPartitionOffset[sub][j];
            const int x = 4 * (b & 3), y = 4 * (b >> 2);
            const uint32_t v = in.mv[b];
            uint32_t pred = 0;
            access_->PredictSubMv(x, y, sw, r, &pred);
            take(x, y, sw, sh, v, pred);
            MotionCompensate(x, y, sw, sh, r, v);
        }
        krvWeightInterPartition(mc_, weighted_, qx, qy, 8, 8, r);
    }
    StoreInter(type, in.type);
    return 0;
}

void krvCTrcScModeDecision::StoreInter(uint8_t type, uint8_t decoded) {
    krvMbInfoCursor& cursor = **cursor_;
    // CABAC has no P_8x8ref0: the same macroblock is P_8x8 with its references written as 0.
    const uint8_t written = type == kMbP8x8Ref0 && cabac_ ? kMbP8x8 : type;
    *cursor.mb_type = written;
    if (cursor.neighbour_value) *cursor.neighbour_value = 0;
    if (context_->analysis_type) *context_->analysis_type = decoded == kMbSkipCandidate ? decoded : written;
    context_->mb_qp = uint8_t(qp_);
    context_->cbp = context_->cbp_luma = context_->cbp_chroma = 0;
    context_->transform_size_8x8_flag = 0;
    if (context_->distortion) *context_->distortion = 0;
    *context_->mv_field = (*cursor.mv)[0];
    // The prediction is in the reconstruction planes.
    for (int p = 0; p < 3; ++p) {
        context_->pred[p] = context_->recon[p];
        context_->pred_stride[p] = p ? context_->recon_stride / 2 : context_->recon_stride;
    }
    SetBest(written, 0);
}

uint32_t krvCTrcScModeDecision::DecideSkip() {
    if (!input_) return kMdNoTranscodeRecord;
    p_slice_ = true;
    level_ = 1;
    if (const uint32_t prepared = PrepareInterMb()) return prepared;
    input_->type = kMbPSkip;
    return InheritInter();
}

uint32_t krvCTrcScModeDecision::EncodeBlackIntra() {
    if (!input_ || !input_->map) return kMdNoTranscodeRecord;
    krvMbInfoCursor& cursor = **cursor_;
    access_->UpdateNeighbourAvailability();
    access_->UpdateIntraNeighbourFlags(0);
    access_->LoadNeighbourMbTypes();
    LoadIntraNeighbours();
    *cursor.mb_type = kMbI16x16;
    std::fill_n(*cursor.intra_modes, 16, uint8_t(0));
    std::fill_n(*cursor.ref, 4, int8_t(-1));
    if (cursor.neighbour_value) *cursor.neighbour_value = 0;

    const bool top = context_->avail & kAvailTop, left = context_->avail & kAvailLeft;
    const uint32_t* map = input_->map;
    int16_t luma_dc[16] = {};
    int16_t chroma_dc[2][4] = {};
    int qp = input_->slice_qp;
    uint8_t i16_mode = 2, chroma_mode = 0;
    // A black neighbour predicts black exactly: nothing to code.
    if (top && krvTrcMapKind(map[-context_->width_mbs]) == kTrcMapBlack) {
        i16_mode = 0;  // vertical
        chroma_mode = 2;
    } else if (left && krvTrcMapKind(map[-1]) == kTrcMapBlack) {
        i16_mode = 1;  // horizontal
        chroma_mode = 1;
    } else if (top || left) {
        // DC prediction taken away exactly: at QP 10 a luma DC level L gives a residual of
        // (8L + 32) >> 6, so −8p gives −p; the chroma DC levels at chroma QP 10 give back the
        // four differences d they are the 2x2 transform of.
        qp = 10;
        uint8_t* buf = pred16_candidate_;
        intra_->Pred16x16Buf[dc16x16_mode(top, left)](buf, *scratch_ + kScratchNbY);
        luma_dc[0] = int16_t(-8 * buf[0]);
        for (int p = 0; p < 2; ++p) {
            intra_->PredChromaBuf[dc_chroma_mode(top, left)](buf, *scratch_ + (p ? kScratchNbCr : kScratchNbCb));
            const int c00 = 128 - buf[0], c01 = 128 - buf[4], c10 = 128 - buf[32], c11 = 128 - buf[36];
            chroma_dc[p][0] = int16_t(c00 + c01 + c10 + c11);
            chroma_dc[p][1] = int16_t(c00 - c01 + c10 - c11);
            chroma_dc[p][2] = int16_t(c00 + c01 - c10 - c11);
            chroma_dc[p][3] = int16_t(c00 - c01 - c10 + c11);
        }
    } else {
        // Nothing to predict from: 128 everywhere, and at QP 34 the level −64 gives −128.
        qp = 34;
        luma_dc[0] = -64;
    }
    tq_->SetLuma16x16DcLevels(luma_dc);
    const uint8_t cb = tq_->SetChromaDcLevels(0, chroma_dc[0]);
    const uint8_t cr = tq_->SetChromaDcLevels(1, chroma_dc[1]);

    qp_ = qp;
    *cursor.qp = uint8_t(qp);
    context_->mb_qp = uint8_t(qp);
    context_->intra16x16_mode = i16_mode;
    context_->chroma_pred_mode = chroma_mode;
    context_->cbp_luma = 0;
    context_->cbp_chroma = std::max(cb, cr);
    context_->chroma_dc_ac[0] = cb;
    context_->chroma_dc_ac[1] = cr;
    context_->cbp = uint8_t(context_->cbp_chroma << 4);
    context_->transform_size_8x8_flag = 0;
    if (context_->analysis_type) *context_->analysis_type = kMbI16x16;
    SetBest(kMbI16x16, 0);

    const int32_t s = context_->recon_stride;
    for (int y = 0; y < 16; ++y)
        std::memset(context_->recon[0] + y * s, 0, 16);
    for (int p = 1; p <= 2; ++p)
        for (int y = 0; y < 8; ++y)
            std::memset(context_->recon[p] + y * (s / 2), 128, 8);
    for (int p = 0; p < 3; ++p) {
        context_->pred[p] = context_->recon[p];
        context_->pred_stride[p] = p ? s / 2 : s;
    }
    return 0;
}

}  // namespace ns_avc
