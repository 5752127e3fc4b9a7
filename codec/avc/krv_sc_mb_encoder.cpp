#include "codec/avc/krv_sc_mb_encoder.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "codec/avc/krv_mb_decoder.h"
#include "codec/avc/krv_sc_mode_decision.h"

namespace ns_avc {

namespace {

// Only the low 16 bits tell failure: 0xf459ffee fails, while a code with nothing but upper bits
// set passes.
bool failed(krv_result rc) {
    return (rc & 0xFFFF) != 0;
}

// How far a text macroblock's samples may move from the source, by QP: the coarser the QP,
// the fewer colours and the more flat lines a block keeps.
constexpr uint8_t kTextToleranceLuma[52] = {0,  0,  0,  0,  0,  1,  1,  2,  3,  3,  4,  4,  5,  5,  6,  7,  8,  9,
                                            10, 11, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30, 32, 35, 38, 41, 44, 47,
                                            50, 53, 56, 60, 64, 69, 74, 79, 84, 90, 96, 102, 108, 114, 120, 127};
// Equal to the luma table up to QP 20, then slower to grow: at QP 30 chroma allows 24 and luma 32,
// at QP 51 96 and 127.
constexpr uint8_t kTextToleranceChroma[52] = {0,  0,  0,  0,  0,  1,  1,  2,  3,  3,  4,  4,  5,  5,  6,  7,  8,  9,
                                              10, 11, 12, 12, 12, 13, 15, 16, 18, 19, 21, 22, 24, 26, 28, 30, 33, 35,
                                              37, 39, 42, 45, 48, 51, 55, 59, 63, 67, 72, 76, 81, 85, 90, 96};

constexpr int kScratchSource[3] = {kScratchSrcY, kScratchSrcCb, kScratchSrcCr};

}  // namespace

krv_result krvCScMbEncoder::Init() {
    // The text writers are built on the base's syntax writers, so they are released before the
    // base is initialised again.
    text_ = nullptr;
    text_cavlc_.reset();
    text_cabac_.reset();
    text_quant_.reset();
    krv_result rc = krvCMbEncoder::Init();
    if (failed(rc)) return rc;
    // Undoes a partly finished Init. A creator that returns nothing without an error code must not
    // look like success, so such a code becomes kScMbEncNoText.
    const auto fail = [&](krv_result code) {
        text_cavlc_.reset();
        text_cabac_.reset();
        text_quant_.reset();
        Uninit();
        return failed(code) ? code : kScMbEncNoText;
    };
    uint32_t md_rc = 0;
    // The screen decision takes the place of anything md_ held. It is given addresses of this
    // object's members, so it sees later changes to them and must not outlive the object.
    md_.reset(krvCScModeDecision::Create(owner_, &md_rc, cpu_flags_, ctx_, &scratch_, nullptr, &cursor_ptr_, &recon_,
                                         tq_.get(), cursors_));
    if (!md_) return fail(md_rc);
    text_quant_ = krvCEncTextQuantRecon::Create(&rc, owner_, cpu_flags_);
    if (!text_quant_) return fail(rc);
    text_cavlc_ = krvCreateTextWriterCavlc(&rc, cavlc_.get());
    if (!text_cavlc_) return fail(rc);
    text_cabac_ = krvCreateTextWriterCabac(&rc, cabac_syntax_.get());
    if (!text_cabac_) return fail(rc);
    text_ = text_cavlc_.get();
    return 0;
}

krv_result krvCScMbEncoder::SetPicture(const krvLayerEncodeConfig* params, int slice_qp) {
    if (params == nullptr) return kMbEncNoPicture;
    const bool plain = params->screen_plain_syntax != 0;
    // Plain syntax overrides the copy setting: with both set, the mode is 0 and neither text nor
    // copies are signalled.
    text_mode_ = plain ? 0 : params->slice.intra_copy ? 2 : 1;
    cabac_syntax_->SetTextMode(text_mode_);
    krv_result rc = krvCMbEncoder::SetPicture(params, slice_qp);
    if (failed(rc)) return rc;
    // Chosen after the base call, so that the text writer follows the entropy coder of this
    // picture.
    text_ = cabac_ ? text_cabac_.get() : text_cavlc_.get();
    // Region copies are what the copy flag of text mode 2 announces.
    picture_.region_copy = text_mode_ == 2 ? 1 : 0;
    picture_.content_class_enable = plain ? 0 : 1;
    // The base call came before the two fields above were filled in, so the decision is handed the
    // picture once they hold.
    return md_->SetPicture(&picture_, slice_qp);
}

void krvCScMbEncoder::StartCabac(int init_idc, int qp) {
    krvCMbEncoder::StartCabac(init_idc, qp);
    if (text_) text_->InitTextContexts();
    // Restarting at set 0 fixes which record set the next text macroblock fills.
    text_set_ = 0;
}

void krvCScMbEncoder::StartMb() {
    krvCMbEncoder::StartMb();
    // Screen residual replaces the 8x8 inter transform.
    ctx_->transform_flags[kTransformInterHigh] = ctx_->transform_flags[kTransformInterLow] = 0;
    ctx_->screen_residual = ctx_->region_copy = 0;
    // Region copies predict their vector from the neighbours': with text mode 2 the decoder
    // starts every macroblock from zero vectors, and so does this side.
    if (text_mode_ == 2 && cursor.mv) std::fill_n(*cursor.mv, 16, 0u);
    ctx_->screen_record = &text_quant_->records(text_set_)[0];
}

// Decides the type, then codes it. Types from kMbI4x4 to kMbText count as intra; anything else the
// decision returns is a copy, which carries an inter type and so has its residual coded as not
// intra.
krv_result krvCScMbEncoder::EncodeIMb() {
    const krv_result rc = md_->Decide(2);
    if (failed(rc)) return rc;
    ctx_->avail = ctx_->access->avail;
    const uint8_t type = *cursor.mb_type;
    residual_->SetIntra(type >= kMbI4x4 && type <= kMbText ? 1 : 0);
    return type >= kMbI4x4 && type <= kMbText ? EncodeIntraMb() : EncodeCopyMb();
}

krv_result krvCScMbEncoder::EncodeIntraMb() {
    return *cursor.mb_type == kMbText ? EncodeTextMb() : krvCMbEncoder::EncodeIntraMb();
}

// Quantises the three planes into the current record set, leaving the result in the
// reconstruction, then writes each plane against the previous set. This macroblock has no coded
// block pattern or residual.
krv_result krvCScMbEncoder::EncodeTextMb() {
    if (!i_slice) WriteNotSkipped();
    syntax_->WriteMbType(26 + (i_slice ? 0 : 5), i_slice);
    if (i_slice && text_mode_ == 2) syntax_->WriteScCopyFlag(0);
    krvTextRecord* current = text_quant_->records(text_set_);
    const krvTextRecord* previous = text_quant_->records(text_set_ ^ 1);
    // The QP indexes the 52-entry tolerance tables.
    const int qp = std::clamp<int>(*cursor.qp, 0, 51);
    text_quant_->SetLumaStride(ctx_->recon_stride);
    text_->SetLumaStride(ctx_->recon_stride);
    const krvMbContext& access = *ctx_->access;
    for (int p = 0; p < 3; ++p) {
        // The samples beside and above continue into this block where those are text too.
        current[p].row_neighbour = access.text_pixels_left[p];
        current[p].column_neighbour = access.text_pixels_top[p];
        text_quant_->Quantise(&current[p], ctx_->recon[p], scratch_ + kScratchSource[p], p,
                              p ? kTextToleranceChroma[qp] : kTextToleranceLuma[qp]);
    }
    for (int p = 0; p < 3; ++p)
        text_->WriteBlock(&current[p], &previous[p], ctx_->recon[p], p);
    // The two sets alternate: if this macroblock filled set 0 and predicted from set 1, the next
    // text macroblock fills set 1 and predicts from set 0. The decoder swaps its records at the
    // same point.
    text_set_ ^= 1;
    ctx_->cbp = ctx_->cbp_luma = ctx_->cbp_chroma = 0;
    ctx_->transform_size_8x8_flag = 0;
    // Neighbours predict their coefficient counts from these, and text has none.
    std::memset(*cursor.total_coeff, 0, sizeof *cursor.total_coeff);
    ClearNonZeroRows();
    return 0;
}

krv_result krvCScMbEncoder::EncodeCopyMb() {
    // The decision copied the luma and chroma into the reconstruction, which is also the
    // prediction: only chroma may add residual.
    ctx_->cbp = ctx_->cbp_luma = 0;
    TransQuantChroma(0);
    if (ctx_->cbp_chroma) ReconstructChroma(1);
    // The chroma pattern sits above the four luma bits, so a chroma value of 2 gives a pattern of
    // 32.
    ctx_->cbp = uint8_t(ctx_->cbp_chroma << 4);
    ctx_->transform_size_8x8_flag = 0;
    syntax_->WriteMbType(26, 1);
    syntax_->WriteScCopyFlag(1);
    const int32_t mvd = ctx_->mvd[0];
    krv_result rc = 0;
    // The short form means both no vector difference and no residual, so a zero difference with
    // chroma residual still needs the long one.
    if (mvd != 0 || ctx_->cbp != 0) {
        syntax_->WriteScNoDisplacementFlag(0);
        // The stored differences stay in quarter samples, while the stream carries whole ones: -12
        // is kept here and -3 is written, which the decoder multiplies back by 4.
        if (cabac_ && cursor.mvd) std::memcpy(*cursor.mvd, ctx_->mvd, sizeof ctx_->mvd);
        // Whole samples: the quarter-sample difference over 4.
        syntax_->WriteMvd(0, krvPackMvd(krvMvdX(mvd) >> 2, krvMvdY(mvd) >> 2));
        WriteCodedBlockPattern(false);
        // Without residual no QP delta is sent, so the decoder keeps the predicted QP and this
        // side must do the same.
        if (ctx_->cbp == 0) SetQp(ctx_->qp_pred);
        rc = WritePatternResidual(false);
    } else {
        // The vector is the neighbours' candidate and nothing is added.
        syntax_->WriteScNoDisplacementFlag(1);
        if (cabac_ && cursor.cbp) *cursor.cbp = 0;
        SetQp(ctx_->qp_pred);
    }
    ClearNonZeroRows();
    return rc;
}

// Transforms and reconstructs unless the macroblock is already a skip, is text, or was marked as a
// skip candidate by the analysis. A candidate with another type gets its prediction alone as
// reconstruction.
krv_result krvCScMbEncoder::EncodeInterMb() {
    krv_result rc = 0;
    // Only text mode 2 can say that a residual has no transform.
    if (text_mode_ != 2) ctx_->screen_residual = 0;
    const bool early_skip = ctx_->analysis_type && *ctx_->analysis_type == kMbSkipCandidate;
    if (*cursor.mb_type != kMbPSkip && *cursor.mb_type != kMbText && !early_skip) {
        if (ctx_->screen_residual) {
            uint8_t pattern = 0;
            const uint8_t* pred[4];
            int32_t stride[4];
            LumaPredictionQuadrants(pred, stride);
            tq_->ScEncodeLuma(&pattern, scratch_ + kScratchSrcY, 16, pred, stride, qp_);
            ctx_->cbp_luma = pattern & 15;
            uint8_t chroma = 0;
            for (int p = 0; p < 2; ++p)
                tq_->ScEncodeChroma(&chroma, scratch_ + (p ? kScratchSrcCr : kScratchSrcCb), 8, ctx_->pred[1 + p],
                                    ctx_->pred_stride[1 + p], chroma_qp_, p);
            // One value covers both chroma planes: if either has residual, the pattern is 2. With
            // luma quadrants 0 and 2 coded (5), the whole pattern is 5 | 2 << 4 = 37.
            ctx_->cbp_chroma = chroma ? 2 : 0;
            if (!ctx_->cbp_chroma) std::memset(nonzero_map_ + 16, 0, 8);
            ctx_->cbp = uint8_t(ctx_->cbp_luma | ctx_->cbp_chroma << 4);
            ctx_->transform_size_8x8_flag = 0;
        } else {
            TransQuantInter();
        }
        rc = md_->ConvertToSkip();
        // The flag is written only with a nonzero pattern, and CodedWord counts a screen residual
        // as unchanged content. Left set on an empty pattern, it would make this side's word
        // differ from the decoder's.
        if (ctx_->cbp == 0) ctx_->screen_residual = 0;
        if (ctx_->screen_residual) {
            // No transform and no scaling matrices: the plain reconstruction adds the residual.
            const int32_t cs = ctx_->recon_stride / 2;
            recon_plain_->ScReconstructLuma(ctx_->recon[0], ctx_->recon_stride, ctx_->pred[0], ctx_->pred_stride[0],
                                            qp_, ctx_->cbp_luma);
            for (int p = 0; p < 2; ++p)
                recon_plain_->ScReconstructChroma(ctx_->recon[1 + p], cs, ctx_->pred[1 + p], ctx_->pred_stride[1 + p],
                                                  5 * p, chroma_qp_, ctx_->cbp_chroma);
        } else {
            ReconstructInter();
        }
    } else if (early_skip && *cursor.mb_type != kMbPSkip) {
        ReconstructPredictionOnly();
    }
    return FinishInterMb(rc);
}

// The residual flag goes out only in text mode 2 with a nonzero pattern, just when the decoder's
// ParseInterResidual reads it. The QP delta, luma and chroma then follow in the decoder's order.
krv_result krvCScMbEncoder::WriteCodedInterMb() {
    const uint8_t type = *cursor.mb_type;
    if (type == kMbPSkip || text_mode_ != 2 || ctx_->cbp == 0) return WriteInterMb();
    WriteCodedInterPrefix(type);
    syntax_->WriteScResidualFlag(ctx_->screen_residual);
    if (!ctx_->screen_residual) return WriteInterResidual();
    syntax_->WriteQpDelta(qp_ - ctx_->qp_pred);
    krv_result rc = 0;
    if (ctx_->cbp_luma)
        rc = residual_->WriteScLuma();
    else
        ClearNonZeroRows();
    if (ctx_->cbp_chroma) rc = residual_->WriteScChroma();
    return rc;
}

void krvCScMbEncoder::EndMb() {
    krvCMbEncoder::EndMb();
    const uint32_t word = CodedWord();
    if (coded_words_) coded_words_[ctx_->mb_index] = word;
    const bool text = *cursor.mb_type == kMbText;
    // The loop filter leaves unchanged screen content alone, as the decoder does.
    if ((text_mode_ != 2 && text) || (text_mode_ == 2 && word == 1)) {
        *cursor.qp = 0;
        // The chroma QP belongs to a luma QP of 0, so it comes from the offset alone; an offset of
        // -3 is clamped to 0.
        if (cursor.qp_chroma) *cursor.qp_chroma = uint8_t(krvChromaQp(std::clamp<int>(ctx_->chroma_qp_offset, 0, 51)));
    }
}

// The counterpart of the decoder's StaticEntry: 1 for text, copies and screen residuals, or for an
// inter macroblock without residual that shows only unchanged reference content. The two must
// agree, because in text mode 2 the word decides the loop filter's QP.
uint32_t krvCScMbEncoder::CodedWord() const {
    const uint8_t type = *cursor.mb_type;
    if (type == kMbText || ctx_->screen_residual || ctx_->region_copy) return 1;
    if (type > kMbPSkip || ctx_->cbp != 0) return 0;
    const int ref = ctx_->ref_index;
    const uint32_t* col = ref >= 0 && ref < 16 ? ctx_->col_coded[ref] : nullptr;
    if (!col) return 0;
    // Where the skip map holds 1, the entry at the same position answers alone and the vector is
    // not looked at.
    if (ctx_->skip_map && *ctx_->skip_map == 1) return *col;
    // The displaced 16x16 area: every reference macroblock it touches must be unchanged.
    const uint32_t v = (*cursor.mv)[0];
    const int mv[2] = {krvMvX(v), krvMvY(v)};
    int first[2], count[2];
    // Vectors are in quarter samples, so a macroblock is 64 units: 70 gives first 1 and, being 17
    // samples, count 2; -64 gives first -1 and count 1.
    for (int i = 0; i < 2; ++i) {
        first[i] = mv[i] >> 6;
        count[i] = (mv[i] >> 2 & 15) ? 2 : 1;
    }
    const int x0 = ctx_->mb_x + first[0], y0 = ctx_->mb_y + first[1];
    // col points at this macroblock's own entry, so the offsets below stay inside the map only if
    // the area lies within the picture.
    if (x0 < 0 || y0 < 0 || x0 + count[0] > ctx_->width_mbs || y0 + count[1] > ctx_->height_mbs) return 0;
    for (int dy = 0; dy < count[1]; ++dy)
        for (int dx = 0; dx < count[0]; ++dx)
            if (col[(first[1] + dy) * ctx_->width_mbs + first[0] + dx] == 0) return 0;
    return 1;
}

}  // namespace ns_avc
