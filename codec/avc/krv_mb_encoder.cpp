#include "codec/avc/krv_mb_encoder.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "codec/avc/krv_mb_decoder.h"
#include "codec/avc/krv_sc_mb_encoder.h"
#include "codec/util/krv_memory.h"

namespace ns_avc {

namespace {

// coded_block_pattern to its CAVLC codeNum (H.264 Table 9-4, 4:2:0): intra NxN and inter.
constexpr uint8_t kCodeOfCbpIntra[48] = {3,  29, 30, 17, 31, 18, 37, 8,  32, 38, 19, 9,  20, 10, 11, 2,
                                         16, 33, 34, 21, 35, 22, 39, 4,  36, 40, 23, 5,  24, 6,  7,  1,
                                         41, 42, 43, 25, 44, 26, 46, 12, 45, 47, 27, 13, 28, 14, 15, 0};
constexpr uint8_t kCodeOfCbpInter[48] = {0,  2,  3,  7,  4,  8,  17, 13, 5,  18, 9,  14, 10, 15, 16, 11,
                                         1,  32, 33, 36, 34, 37, 44, 40, 35, 45, 38, 41, 39, 42, 43, 19,
                                         6,  24, 25, 20, 26, 21, 46, 28, 27, 47, 22, 29, 23, 30, 31, 12};

bool failed(krv_result rc) {
    return (rc & 0xFFFF) != 0;
}

}  // namespace

krvCMbEncoder::krvCMbEncoder(uintptr_t owner, int kind, uint32_t cpu_flags, krvEncMbContext* context)
    : owner_(owner), kind_(kind), cpu_flags_(cpu_flags), ctx_(context) {
    // Block k of each buffer belongs to descriptor k; the DC blocks come after the sixteen
    // luma blocks and after each plane's four chroma blocks.
    for (int k = 0; k < 17; ++k) {
        luma_[k].coefficients = luma_coef_ + 16 * k;
        luma_coded_[k] = {scanned_[k], levels_[k], runs_[k], 0, 0};
    }
    for (int k = 0; k < 10; ++k) {
        chroma_[k].coefficients = chroma_coef_[k / 5] + 16 * (k % 5);
        chroma_coded_[k] = {scanned_[17 + k], levels_[17 + k], runs_[17 + k], 0, 0};
    }
}

krvCMbEncoder::~krvCMbEncoder() {
    Uninit();
}

void krvCMbEncoder::Uninit() {
    md_.reset();
    cavlc_residual_.reset();
    cabac_residual_.reset();
    cavlc_.reset();
    cabac_syntax_.reset();
    recon_plain_.reset();
    recon_matrix_.reset();
    recon_ = nullptr;
    tq_.reset();
    syntax_ = nullptr;
    common_ = nullptr;
    residual_ = nullptr;
    krvFreeEncTables(&tables_);
}

krv_result krvCMbEncoder::Init() {
    Uninit();
    tq_.reset(krvCreateEncTransQuant(kind_, owner_, cpu_flags_, luma_, chroma_, luma_coded_, chroma_coded_,
                                     &nonzero_map_));
    if (!tq_) return kMbEncNoComponent;
    tq_->SelectQuantTables(1);
    tq_->SetEmptyBlockFlag(&empty_block_flag_);
    krv_result rc = CreateWriters();
    if (failed(rc)) {
        Uninit();
        return rc;
    }
    recon_plain_.reset(krvCreateReconstruction(owner_, kind_, cpu_flags_, 0, luma_, chroma_));
    recon_matrix_.reset(krvCreateReconstruction(owner_, kind_, cpu_flags_, 1, luma_, chroma_));
    if (!recon_plain_ || !recon_matrix_) {
        Uninit();
        return kMbEncNoComponent;
    }
    recon_ = recon_plain_.get();
    uint32_t md_rc = 0;
    md_.reset(krvCModeDecision::Create(owner_, &md_rc, cpu_flags_, ctx_, &scratch_, nullptr, &cursor_ptr_, &recon_,
                                       tq_.get()));
    if (!md_) {
        Uninit();
        return failed(md_rc) ? md_rc : kMdNoObject;
    }
    return 0;
}

krv_result krvCMbEncoder::CreateWriters() {
    cavlc_ = krvCreateCavlcMbSyntax(owner_, kind_);
    krv_result rc = 0;
    cabac_syntax_ = krvCreateCabacMbSyntax(owner_, cpu_flags_, &rc, kind_, ctx_, &cursor);
    if (!cavlc_ || !cabac_syntax_) return failed(rc) ? rc : kMbEncNoComponent;
    const auto residual = [&](krvIEncMBSyntax* syntax, int cabac) {
        const krvResidualWriterSetup setup{ctx_,           syntax,           luma_coded_,
                                           chroma_coded_,  cabac ? &cursor.total_coeff : cavlc_counts_,
                                           &ctx_->cbp_luma, &ctx_->cbp_chroma, &ctx_->avail};
        return krvCreateResidualWriter(setup, kind_, cabac);
    };
    cavlc_residual_ = residual(cavlc_.get(), 0);
    cabac_residual_ = residual(cabac_syntax_.get(), 1);
    if (!cavlc_residual_ || !cabac_residual_) return kMbEncNoComponent;
    syntax_ = cavlc_.get();
    common_ = cavlc_.get();
    residual_ = cavlc_residual_.get();
    return 0;
}

krv_result krvCMbEncoder::AllocFrameBuffers(int width, int /*height*/) {
    FreeFrameBuffers();
    line_words_ = std::max(1, width / 16);
    line_ = ns_util::krv_make_unique_array<uint32_t>(size_t(line_words_));
    return line_ ? 0 : kMbEncNoLine;
}

void krvCMbEncoder::FreeFrameBuffers() {
    line_.reset();
    line_words_ = 0;
}

krv_result krvCMbEncoder::SetPicture(const krvLayerEncodeConfig* params, int slice_qp) {
    if (params == nullptr) return kMbEncNoPicture;
    if (!md_) return kMbEncNoComponent;
    empty_block_flag_ = 0;
    // The encoder's own tables stand in for a picture that brings none, and are built only
    // then: the encode configuration's serve every layer and slice, and a set of one's own
    // is 1.7 MB to fill per encoder.
    if ((!params->matrix_tables || !params->mv_cost) && !tables_.mv_cost) {
        if (const uint32_t rc = krvInitEncTables(&tables_, owner_); failed(rc)) {
            krvFreeEncTables(&tables_);
            return rc;
        }
    }
    // The weighted quantiser tables: the picture's, or the encoder's own; and whether
    // cheap blocks are dropped.
    const krvMatrixTableSettings matrices{params->matrix_tables ? params->matrix_tables : tables_.matrix_tables,
                                          params->nz};
    if (failed(tq_->SetMatrixTables(&matrices))) return kMbEncNoMatrixTables;
    cabac_ = params->cavlc ? 0 : 1;
    tq_->SetEntropyMode(cabac_);
    syntax_ = cabac_ ? static_cast<krvIEncMBSyntax*>(cabac_syntax_.get()) : cavlc_.get();
    common_ = cabac_ ? static_cast<krvCommonEncMBSyntax*>(cabac_syntax_.get()) : cavlc_.get();
    residual_ = cabac_ ? cabac_residual_.get() : cavlc_residual_.get();
    // Level 1 follows a decoded stream's records (a macroblock without them is decided at
    // level 2); an unknown level is decided by the most thorough one.
    const int level = params->md >= 1 && params->md <= 5 ? params->md : 5;
    const int method = params->me >= 1 && params->me <= 5 ? params->me : 4;
    picture_ = {uint8_t(level),
                uint8_t(method),
                uint8_t(params->md_adaptive ? 1 : 0),
                uint8_t(cabac_ ? 0 : 1),
                0,
                params->mv_cost ? params->mv_cost : tables_.mv_cost,
                kMvCostRange,
                int16_t(params->search_range > 0 ? params->search_range : 32),
                0,
                0};
    return md_->SetPicture(&picture_, slice_qp);
}

krv_result krvCMbEncoder::SetQuantMatrixMode(int on, const uint8_t* const* lists4x4,
                                             const uint8_t* const* lists8x8) {
    if (!tq_) return on ? kMbEncNoComponent : 0;
    uint32_t rc = 0;
    if (on) {
        recon_matrix_->SetScalingMatrices(&rc, lists4x4, lists8x8);
        if (failed(rc)) on = 0;  // neither half switches when the lists are refused
    }
    recon_ = on ? recon_matrix_.get() : recon_plain_.get();
    tq_->SelectQuantTables(on ? 0 : 1);
    tq_->SetEmptyBlockFlag(&empty_block_flag_);
    return rc;
}

void krvCMbEncoder::StartCabac(int init_idc, int qp) {
    if (cabac_syntax_) cabac_syntax_->InitContexts(init_idc, qp);
}

krv_result krvCMbEncoder::StartSlice(krvCEncBitstream* bits) {
    bits_ = bits;
    if (bits) common_->SetBitWriter(bits);
    // The loop hands over the width after this call; the record has it from the frame size.
    width_mbs = ctx_->width_mbs;
    residual_->SetWidthInMbs(width_mbs);
    return 0;
}

void krvCMbEncoder::SetQp(int qp) {
    qp_ = qp;
    chroma_qp_ = krvChromaQp(qp + ctx_->chroma_qp_offset);
    *cursor.qp = uint8_t(qp);
    if (cursor.qp_chroma) *cursor.qp_chroma = uint8_t(chroma_qp_);
}

void krvCMbEncoder::StartMb() {
    krvMbInfoCursor& c = cursor;
    krvStoreSliceNum(c.slice_num, ctx_->slice_number);
    if (cabac_ || deferred_info_) {
        if (c.cbp) *c.cbp = 0;
        if (c.cbf) *c.cbf = 0;
        if (c.chroma_pred_mode) *c.chroma_pred_mode = 0;
        if (c.mvd) std::memset(*c.mvd, 0, sizeof *c.mvd);
    }
    // The 8x8 transform is tried where it pays: fine intra QPs, and by QP band in P slices.
    const int32_t t8 = ctx_->transform8x8_enabled ? 1 : 0;
    const int qp = *c.qp;
    ctx_->transform_flags[kTransformIntra] = slice_type == 2 && qp <= 30 ? t8 : 0;
    ctx_->transform_flags[kTransformInterHigh] = slice_type == 0 && qp > 32 ? t8 : 0;
    ctx_->transform_flags[kTransformInterLow] = slice_type == 0 && qp <= 32 ? t8 : 0;
    ctx_->transform_size_8x8_flag = 0;
    ctx_->nz_line = line_.get() + std::min<int>(ctx_->mb_x, line_words_ - 1);
    ctx_->cbp = ctx_->cbp_luma = ctx_->cbp_chroma = 0;
    ctx_->chroma_dc_ac[0] = ctx_->chroma_dc_ac[1] = 0;
    ctx_->ref_index = 0;
    nonzero_map_ = *c.total_coeff;
    std::memset(*c.total_coeff, 0, sizeof *c.total_coeff);
    SetQp(qp);
}

krv_result krvCMbEncoder::EncodeMb(int type) {
    if (type != 0 && type != 2) return kMbEncBadSliceType;
    if (bits_ == nullptr || deferred_info_) return type == 2 ? EncodeIMb() : EncodePMb();
    MarkMbStart();
    const krv_result rc = type == 2 ? EncodeIMb() : EncodePMb();
    if (failed(rc) || bits_->Overflowed()) return rc;
    uint64_t layer_bits = CodedBits() - mb_start_.coded_bits;
    // mb_skip_run belongs to the slice data, not to the macroblock layer (CABAC's
    // mb_skip_flag, a bin, is left in: it only makes the test a little stricter).
    if (!cabac_ && type == 0 && *cursor.mb_type != kMbPSkip)
        layer_bits -= krvCEncBitstream::UeLength(uint32_t(mb_start_.skip_run));
    if (layer_bits <= kMaxMbLayerBits) return rc;
    // Too large for any decoder's limit (noise at a fine QP): the source samples as they are.
    RewindToMbStart();
    return EncodeIpcm();
}

void krvCMbEncoder::MarkMbStart() {
    mb_start_.coded_bits = CodedBits();
    mb_start_.bit_pos = bits_->GetBitPos();
    mb_start_.skip_run = ctx_->skip_run;
    mb_start_.prev_qp_delta_nonzero = ctx_->prev_qp_delta_nonzero;
    if (cabac_) cabac_syntax_->SaveMb(&mb_start_.cabac);
}

void krvCMbEncoder::RewindToMbStart() {
    bits_->RewindToBit(mb_start_.bit_pos);
    ctx_->skip_run = mb_start_.skip_run;
    ctx_->prev_qp_delta_nonzero = mb_start_.prev_qp_delta_nonzero;
    if (cabac_) cabac_syntax_->RestoreMb(mb_start_.cabac);
}

uint64_t krvCMbEncoder::CodedBits() const {
    return cabac_ ? cabac_syntax_->CodedBits() : bits_->GetBitPos();
}

krv_result krvCMbEncoder::EncodeIpcm() {
    // The reconstruction is the source itself.
    const uint8_t* src = scratch_ + kScratchSrcY;
    for (int y = 0; y < 16; ++y)
        std::memcpy(ctx_->recon[0] + y * ctx_->recon_stride, src + 16 * y, 16);
    const int32_t chroma_stride = ctx_->recon_stride / 2;
    for (int p = 0; p < 2; ++p) {
        const uint8_t* plane = scratch_ + (p ? kScratchSrcCr : kScratchSrcCb);
        for (int y = 0; y < 8; ++y)
            std::memcpy(ctx_->recon[1 + p] + y * chroma_stride, plane + 8 * y, 8);
    }
    // The records of a macroblock without prediction: intra, no vectors, QP 0 for the loop
    // filter (the predictor stays: I_PCM carries no mb_qp_delta), every block full.
    krvMbInfoCursor& c = cursor;
    *c.mb_type = kMbIPcm;
    if (c.neighbour_value) *c.neighbour_value = 0;
    std::fill_n(*c.ref, 4, int8_t(-1));
    if (c.ref_pic) std::fill_n(*c.ref_pic, 4, int8_t(-1));
    if (c.mv) std::fill_n(*c.mv, 16, 0u);
    if (c.mvd) std::fill_n(*c.mvd, 16, 0u);
    if (ctx_->analysis_type) *ctx_->analysis_type = kMbIPcm;
    qp_ = 0;
    chroma_qp_ = krvChromaQp(ctx_->chroma_qp_offset);
    *c.qp = 0;
    if (c.qp_chroma) *c.qp_chroma = uint8_t(chroma_qp_);
    std::memset(*c.total_coeff, 16, sizeof *c.total_coeff);
    ctx_->cbp = 63;
    ctx_->cbp_luma = 15;
    ctx_->cbp_chroma = 2;
    ctx_->transform_size_8x8_flag = 0;
    if (c.cbp && (cabac_ || deferred_info_)) *c.cbp = 63;
    if (deferred_info_) {
        SaveDeferred();
        return 0;
    }
    WriteIpcmMb(src, 16, scratch_ + kScratchSrcCb, scratch_ + kScratchSrcCr, 8);
    return 0;
}

void krvCMbEncoder::WriteIpcmMb(const uint8_t* y, int32_t y_stride, const uint8_t* cb, const uint8_t* cr,
                                int32_t c_stride) {
    if (!i_slice) WriteNotSkipped();
    syntax_->WriteMbType(25 + (i_slice ? 0 : 5), i_slice);
    // CABAC's mb_type ended its code with a flush: the samples follow byte-aligned.
    if (!cabac_) common_->AlignZero();
    const auto put = [&](const uint8_t* samples, int32_t stride, int size) {
        for (int row = 0; row < size; ++row)
            for (int i = 0; i < size; ++i) {
                if (cabac_)
                    bits_->PutByte(samples[row * stride + i]);
                else
                    common_->WriteByte(samples[row * stride + i]);
            }
    };
    put(y, y_stride, 16);
    put(cb, c_stride, 8);
    put(cr, c_stride, 8);
    if (cabac_) {
        cabac_syntax_->RestartAfterPcm();
        if (cursor.cbf) *cursor.cbf = kCbfIpcm;
    }
    for (int row = 0; row < 4; ++row)
        std::memset(ctx_->nz_cache + krvNzLuma(0, row), 16, 4);
}

krv_result krvCMbEncoder::EncodeIMb() {
    const krv_result rc = md_->Decide(2);
    if (failed(rc)) return rc;
    ctx_->avail = ctx_->access->avail;
    residual_->SetIntra(1);
    return EncodeIntraMb();
}

krv_result krvCMbEncoder::EncodePMb() {
    const krv_result rc = md_->Decide(0);
    if (failed(rc)) return rc;
    ctx_->avail = ctx_->access->avail;
    residual_->SetIntra(0);
    if (*cursor.mb_type <= kMbPSkip) return EncodeInterMb();
    residual_->SetIntra(1);
    return EncodeIntraMb();
}

krv_result krvCMbEncoder::EncodeIntraMb() {
    switch (*cursor.mb_type) {
        case kMbI16x16:
            return EncodeIntra16x16();
        case kMbI4x4:
            return EncodeIntraNxN(false);
        case kMbI8x8:
            return EncodeIntraNxN(true);
        case kMbIPcm:
            return EncodeIpcm();
        default:
            return 0;
    }
}

void krvCMbEncoder::TransQuantChroma(int intra) {
    for (int p = 0; p < 2; ++p) {
        chroma_flags_[p] = 0;
        tq_->TransQuantChromaPlane(&chroma_flags_[p], scratch_ + (p ? kScratchSrcCr : kScratchSrcCb),
                                   ctx_->pred[1 + p], ctx_->pred_stride[1 + p], chroma_qp_, intra, p);
        ctx_->chroma_dc_ac[p] = chroma_flags_[p];
    }
    ctx_->cbp_chroma = std::max(chroma_flags_[0], chroma_flags_[1]);
    if (ctx_->cbp_chroma < 2) std::memset(nonzero_map_ + 16, 0, 8);
}

void krvCMbEncoder::ReconstructChroma(int inter) {
    const int32_t stride = ctx_->recon_stride / 2;
    for (int p = 0; p < 2; ++p)
        recon_->ReconstructChroma(ctx_->recon[1 + p], stride, ctx_->pred[1 + p], ctx_->pred_stride[1 + p], 5 * p,
                                  chroma_qp_, chroma_flags_[p], inter);
}

void krvCMbEncoder::LumaPredictionQuadrants(const uint8_t* pred[4], int32_t stride[4]) const {
    for (int q = 0; q < 4; ++q) {
        stride[q] = ctx_->pred_stride[0];
        pred[q] = ctx_->pred[0] + 8 * (q & 1) + 8 * (q >> 1) * stride[q];
    }
}

void krvCMbEncoder::TransQuantInter() {
    uint8_t pattern = 0;
    const uint8_t* pred[4];
    int32_t stride[4];
    LumaPredictionQuadrants(pred, stride);
    tq_->TransQuantLumaInter(&pattern, scratch_ + kScratchSrcY, pred, stride, qp_, ctx_->transform_size_8x8_flag,
                             cabac_);
    ctx_->cbp_luma = pattern & 15;
    TransQuantChroma(0);
    ctx_->cbp = uint8_t(ctx_->cbp_luma | ctx_->cbp_chroma << 4);
}

void krvCMbEncoder::ReconstructInter() {
    recon_->ReconstructInterLuma(ctx_->recon[0], ctx_->recon_stride, ctx_->pred[0], ctx_->pred_stride[0], qp_,
                                 ctx_->cbp_luma, ctx_->transform_size_8x8_flag);
    ReconstructChroma(1);
}

void krvCMbEncoder::ReconstructPredictionOnly() {
    // An early skip on a vector other than the skip vector is a P 16x16 without residual:
    // only its prediction, which the decision left aside, goes into the picture.
    ctx_->cbp = ctx_->cbp_luma = ctx_->cbp_chroma = 0;
    chroma_flags_[0] = chroma_flags_[1] = 0;
    ReconstructInter();
}

void krvCMbEncoder::ClearNonZeroRows() {
    for (int y = 0; y < 4; ++y)
        std::memset(ctx_->nz_cache + krvNzLuma(0, y), 0, 4);
}

krv_result krvCMbEncoder::EncodeIntra16x16() {
    uint8_t pattern = 0;
    tq_->TransQuantLuma16x16(&pattern, scratch_ + kScratchSrcY, ctx_->pred[0], ctx_->pred_stride[0], qp_);
    ctx_->cbp_luma = pattern ? 15 : 0;
    // Only coded AC blocks count for the neighbours' nC.
    if (!ctx_->cbp_luma) std::memset(nonzero_map_, 0, 16);
    recon_->ReconstructIntra16x16(ctx_->recon[0], ctx_->recon_stride, ctx_->pred[0], ctx_->pred_stride[0], qp_,
                                  ctx_->cbp_luma != 0);
    TransQuantChroma(1);
    ReconstructChroma(0);
    ctx_->cbp = uint8_t(ctx_->cbp_luma | ctx_->cbp_chroma << 4);
    if (deferred_info_) {
        SaveDeferred();
        return 0;
    }
    return WriteIntra16x16Mb();
}

krv_result krvCMbEncoder::WriteIntra16x16Mb() {
    if (!i_slice) WriteNotSkipped();
    const int offset = i_slice ? 0 : 5;
    const int mb_type =
        offset + 1 + ctx_->intra16x16_mode + 4 * ctx_->cbp_chroma + (ctx_->cbp_luma ? 12 : 0);
    syntax_->WriteMbType(mb_type, i_slice);
    syntax_->WriteChromaPredMode(ctx_->chroma_pred_mode);
    if (cabac_ && !records_stored_) {
        *cursor.chroma_pred_mode = ctx_->chroma_pred_mode;
        *cursor.cbp = ctx_->cbp;
    }
    syntax_->WriteQpDelta(qp_ - ctx_->qp_pred);
    krv_result rc = residual_->WriteLuma16x16();
    if (ctx_->cbp_chroma) rc = residual_->WriteChroma();
    return rc;
}

void krvCMbEncoder::WriteIntraNxNModes(bool eight) {
    for (int b = 0; b < 16; b += eight ? 4 : 1) {
        const int mode = eight ? ctx_->intra8x8_modes[b / 4] : (*cursor.intra_modes)[b];
        const int predicted = ctx_->predicted_modes[b];
        if (mode == predicted) {
            syntax_->WritePrevIntraPredFlag(1);
        } else {
            syntax_->WritePrevIntraPredFlag(0);
            syntax_->WriteRemIntraPredMode(predicted < mode ? mode - 1 : mode);
        }
    }
    syntax_->WriteChromaPredMode(ctx_->chroma_pred_mode);
    if (cabac_ && !records_stored_) *cursor.chroma_pred_mode = ctx_->chroma_pred_mode;
}

void krvCMbEncoder::WriteCodedBlockPattern(bool intra_nxn) {
    if (cabac_) {
        if (!records_stored_) *cursor.cbp = ctx_->cbp;
        syntax_->WriteCodedBlockPattern(ctx_->cbp);
        return;
    }
    syntax_->WriteCodedBlockPattern((intra_nxn ? kCodeOfCbpIntra : kCodeOfCbpInter)[ctx_->cbp]);
}

krv_result krvCMbEncoder::WritePatternResidual(bool eight) {
    if (ctx_->cbp == 0) {
        ClearNonZeroRows();
        return 0;
    }
    syntax_->WriteQpDelta(qp_ - ctx_->qp_pred);
    krv_result rc = 0;
    if (ctx_->cbp_luma)
        rc = residual_->WriteLuma(eight);
    else
        ClearNonZeroRows();
    if (ctx_->cbp_chroma) rc = residual_->WriteChroma();
    return rc;
}

krv_result krvCMbEncoder::EncodeIntraNxN(bool eight) {
    // The decision coded and reconstructed the luma blocks already. Intra 4x4's reconstruction
    // is still in the scratch block; in I slices 8x8's went to the picture, in P slices it
    // is in the scratch block, or kept aside while intra 4x4 was tried there.
    if (!eight || (!i_slice && ctx_->keep_recon8x8))
        md_->CopyScratchToReconstruction();
    else if (!i_slice)
        md_->CopySavedToReconstruction();
    ctx_->cbp_luma = ctx_->cbp & 15;
    ctx_->transform_size_8x8_flag = eight ? 1 : 0;
    transform8x8 = ctx_->transform_size_8x8_flag;
    TransQuantChroma(1);
    ReconstructChroma(0);
    ctx_->cbp = uint8_t(ctx_->cbp_luma | ctx_->cbp_chroma << 4);
    // Without residual the macroblock keeps the predictor's QP: no mb_qp_delta says otherwise.
    if (ctx_->cbp == 0) SetQp(ctx_->qp_pred);
    if (deferred_info_) {
        SaveDeferred();
        return 0;
    }
    return WriteIntraNxNMb(eight);
}

krv_result krvCMbEncoder::WriteIntraNxNMb(bool eight) {
    if (!i_slice) WriteNotSkipped();
    syntax_->WriteMbType(i_slice ? 0 : 5, i_slice);
    if (ctx_->transform8x8_enabled) syntax_->WriteTransform8x8Flag(eight ? 1 : 0);
    WriteIntraNxNModes(eight);
    WriteCodedBlockPattern(true);
    return WritePatternResidual(eight);
}

krv_result krvCMbEncoder::EncodeInterMb() {
    krv_result rc = 0;
    // The zero-motion early skip left its prediction in the picture and nothing to code.
    const bool early_skip = ctx_->analysis_type && *ctx_->analysis_type == kMbSkipCandidate;
    if (*cursor.mb_type != kMbPSkip && !early_skip) {
        TransQuantInter();
        rc = md_->ConvertToSkip();
        ReconstructInter();
    } else if (early_skip && *cursor.mb_type != kMbPSkip) {
        ReconstructPredictionOnly();
    }
    return FinishInterMb(rc);
}

krv_result krvCMbEncoder::FinishInterMb(krv_result rc) {
    const uint8_t type = *cursor.mb_type;
    // A decoder infers transform_size_8x8_flag 0 where no luma residual carries it.
    if (ctx_->cbp_luma == 0) ctx_->transform_size_8x8_flag = 0;
    // Without residual the macroblock keeps the predictor's QP: no mb_qp_delta says otherwise.
    if (ctx_->cbp == 0) SetQp(ctx_->qp_pred);
    if (deferred_info_) {
        SaveDeferred();
        return rc;
    }
    const krv_result written = WriteCodedInterMb();
    return type != kMbPSkip && ctx_->cbp ? written : rc;
}

krv_result krvCMbEncoder::WriteInterMb() {
    const uint8_t type = *cursor.mb_type;
    if (type == kMbPSkip) {
        if (cabac_)
            syntax_->WriteSkipFlag(1);
        else
            ++ctx_->skip_run;
        ClearNonZeroRows();
        return 0;
    }
    WriteCodedInterPrefix(type);
    return WriteInterResidual();
}

void krvCMbEncoder::WriteCodedInterPrefix(uint8_t type) {
    WriteNotSkipped();
    syntax_->WriteMbType(type, 0);
    if (type <= kMbP8x16)
        WriteMotionInfo(type);
    else
        WriteSubMbMotionInfo(type);
    WriteCodedBlockPattern(false);
}

krv_result krvCMbEncoder::WriteInterResidual() {
    // Every sub-macroblock is one 8x8 partition, so H.264 lets every inter type carry the flag.
    if (ctx_->cbp_luma && ctx_->transform8x8_enabled)
        syntax_->WriteTransform8x8Flag(ctx_->transform_size_8x8_flag);
    return WritePatternResidual(ctx_->transform_size_8x8_flag != 0);
}

namespace {

// Partitions of the macroblock types 16x16, 16x8 and 8x16: first 4x4 block (raster) and
// 8x8 block of each.
struct partition_start {
    uint8_t count, block4x4[2], block8x8[2];
};
constexpr partition_start kPartitionStarts[3] = {{1, {0, 0}, {0, 0}}, {2, {0, 8}, {0, 2}}, {2, {0, 2}, {0, 1}}};

// Sub-macroblock partitions by sub_mb_type (8x8, 8x4, 4x8, 4x4): raster offsets of their
// first 4x4 blocks inside the 8x8 block.
struct sub_partitions {
    uint8_t count, offset[4];
};
constexpr sub_partitions kSubPartitions[4] = {{1, {0}}, {2, {0, 4}}, {2, {0, 1}}, {4, {0, 1, 4, 5}}};
constexpr uint8_t kFirstBlockOf8x8[4] = {0, 2, 8, 10};

}  // namespace

void krvCMbEncoder::WriteMotionInfo(uint8_t type) {
    const partition_start& parts = kPartitionStarts[type];
    const int refs = ctx_->ref_count_l0;
    if (refs > 1)
        for (int k = 0; k < parts.count; ++k)
            syntax_->WriteRefIdx(refs - 1, (*cursor.ref)[parts.block8x8[k]], parts.block8x8[k]);
    // CABAC reads the differences of the neighbouring blocks, this macroblock's included.
    if (cabac_ && cursor.mvd) std::memcpy(*cursor.mvd, ctx_->mvd, sizeof ctx_->mvd);
    for (int k = 0; k < parts.count; ++k)
        syntax_->WriteMvd(parts.block4x4[k], ctx_->mvd[parts.block4x4[k]]);
}

void krvCMbEncoder::WriteSubMbMotionInfo(uint8_t type) {
    syntax_->WriteSubMbTypes(ctx_->sub_mb_type);
    const int refs = ctx_->ref_count_l0;
    if (refs > 1 && type != kMbP8x8Ref0)
        for (int b8 = 0; b8 < 4; ++b8)
            syntax_->WriteRefIdx(refs - 1, (*cursor.ref)[b8], b8);
    if (cabac_ && cursor.mvd) std::memcpy(*cursor.mvd, ctx_->mvd, sizeof ctx_->mvd);
    for (int b8 = 0; b8 < 4; ++b8) {
        const sub_partitions& sub = kSubPartitions[ctx_->sub_mb_type[b8] & 3];
        for (int k = 0; k < sub.count; ++k) {
            const int block = kFirstBlockOf8x8[b8] + sub.offset[k];
            syntax_->WriteMvd(block, ctx_->mvd[block]);
        }
    }
}

void krvCMbEncoder::EndMb() {
    const uint8_t type = *cursor.mb_type;
    if (type != kMbI4x4 && type != kMbI8x8) std::fill_n(*cursor.intra_modes, 16, uint8_t(2));
    if (cursor.intra_edge) {
        // What the next row and the next macroblock predict their modes from: the bottom
        // row, then the right column above the bottom-right block.
        uint8_t raster[16];
        for (int b = 0; b < 16; ++b)
            raster[kLumaRasterOfCoding[b]] = (*cursor.intra_modes)[b];
        uint8_t* edge = *cursor.intra_edge;
        for (int x = 0; x < 4; ++x)
            edge[x] = raster[12 + x];
        for (int y = 0; y < 3; ++y)
            edge[4 + y] = raster[4 * y + 3];
        edge[7] = 2;
    }
    // CABAC's neighbours read the pattern; the loop filter's QP rule reads it in both coders.
    if (cursor.cbp) *cursor.cbp = type == kMbIPcm ? 63 : ctx_->cbp;
    if (type != kMbIPcm && type != kMbText) ctx_->qp_pred = uint8_t(qp_);
    if (deferred_info_) {
        // The writer's CAVLC nC reads the counts as coded; the loop filter reads the record,
        // merged per coded 8x8 block as an immediate CAVLC writer leaves it.
        std::memcpy(deferred_cursor_.at[kDeferredNonZero], *cursor.total_coeff, 24);
        if (!cabac_ && ctx_->transform_size_8x8_flag && ctx_->cbp != 0 && type != kMbIPcm) {
            uint8_t* counts = *cursor.total_coeff;
            for (int q = 0; q < 4; ++q) {
                if (!(ctx_->cbp_luma & 1 << q)) continue;
                uint8_t merged = 0;
                for (int b = 4 * q; b < 4 * q + 4; ++b)
                    merged |= counts[kLumaRasterOfCoding[b]];
                for (int b = 4 * q; b < 4 * q + 4; ++b)
                    counts[kLumaRasterOfCoding[b]] = merged;
            }
        }
    } else if (!cabac_) {
        std::memcpy(ctx_->nz_line, ctx_->nz_cache + kNzBottomLumaRow, 4);
    }
    transform8x8 = ctx_->transform_size_8x8_flag;
}

namespace {

// Where each chroma descriptor's lists are kept in the deferred arrays: the eight AC blocks
// of 16 values, then the two DC blocks of 4.
constexpr int kDeferredChromaSlot[10] = {0, 1, 2, 3, 16, 4, 5, 6, 7, 17};
constexpr int deferred_chroma_values(int k) {
    return kDeferredChromaSlot[k] < 16 ? 16 * kDeferredChromaSlot[k] : 128 + 4 * (kDeferredChromaSlot[k] - 16);
}
static_assert(deferred_chroma_values(9) * 2 + 8 <= kEncDeferredBytes[kDeferredChromaScanned] &&
                  deferred_chroma_values(9) + 4 <= kEncDeferredBytes[kDeferredChromaRuns],
              "chroma lists fit their deferred arrays");

}  // namespace

void krvCMbEncoder::SaveDeferredLuma() {
    uint8_t* const* at = deferred_cursor_.at;
    std::memcpy(at[kDeferredLumaScanned], scanned_, kEncDeferredBytes[kDeferredLumaScanned]);
    std::memcpy(at[kDeferredLumaLevels], levels_, kEncDeferredBytes[kDeferredLumaLevels]);
    std::memcpy(at[kDeferredLumaRuns], runs_, kEncDeferredBytes[kDeferredLumaRuns]);
    for (int k = 0; k < 17; ++k) {
        at[kDeferredLumaCounts][2 * k] = luma_coded_[k].count;
        at[kDeferredLumaCounts][2 * k + 1] = luma_coded_[k].total_zeros;
    }
}

void krvCMbEncoder::SaveDeferredChroma() {
    uint8_t* const* at = deferred_cursor_.at;
    int16_t* scanned = reinterpret_cast<int16_t*>(at[kDeferredChromaScanned]);
    int16_t* levels = reinterpret_cast<int16_t*>(at[kDeferredChromaLevels]);
    for (int k = 0; k < 10; ++k) {
        const int v = deferred_chroma_values(k), n = kDeferredChromaSlot[k] < 16 ? 16 : 4;
        std::memcpy(scanned + v, scanned_[17 + k], 2 * size_t(n));
        std::memcpy(levels + v, levels_[17 + k], 2 * size_t(n));
        std::memcpy(at[kDeferredChromaRuns] + v, runs_[17 + k], size_t(n));
        at[kDeferredChromaCounts][2 * k] = chroma_coded_[k].count;
        at[kDeferredChromaCounts][2 * k + 1] = chroma_coded_[k].total_zeros;
    }
}

void krvCMbEncoder::SaveDeferred() {
    uint8_t* const* at = deferred_cursor_.at;
    const uint8_t type = *cursor.mb_type;
    *at[kDeferredAvail] = ctx_->avail;
    *at[kDeferredAvail2] = ctx_->avail2;
    switch (type) {
        case kMbIPcm:
            return;
        case kMbI16x16:
            if (cursor.i16_mode) *cursor.i16_mode = ctx_->intra16x16_mode;
            if (cursor.chroma_pred_mode) *cursor.chroma_pred_mode = ctx_->chroma_pred_mode;
            SaveDeferredLuma();
            if (ctx_->cbp_chroma) SaveDeferredChroma();
            return;
        case kMbI4x4:
        case kMbI8x8:
            std::memcpy(at[kDeferredModes8x8], ctx_->intra8x8_modes, 4);
            for (int b = 0; b < 16; ++b)
                at[kDeferredPredModes][b] = uint8_t(ctx_->predicted_modes[b]);
            if (cursor.chroma_pred_mode) *cursor.chroma_pred_mode = ctx_->chroma_pred_mode;
            break;
        default:
            std::memcpy(at[kDeferredSubMbTypes], ctx_->sub_mb_type, 4);
            if (type != kMbPSkip && cursor.mvd) std::memcpy(*cursor.mvd, ctx_->mvd, sizeof ctx_->mvd);
            if (ctx_->cbp_luma && ctx_->transform8x8_enabled && type <= kMbP8x8Ref0 &&
                ctx_->transform_size_8x8_flag && cursor.cbf)
                *cursor.cbf |= kCbfTransform8x8;
            break;
    }
    if (ctx_->cbp_luma) SaveDeferredLuma();
    if (ctx_->cbp_chroma) SaveDeferredChroma();
}

void krvCMbEncoder::LoadDeferredLuma(uint8_t* const* at) {
    int16_t* scanned = reinterpret_cast<int16_t*>(at[kDeferredLumaScanned]);
    int16_t* levels = reinterpret_cast<int16_t*>(at[kDeferredLumaLevels]);
    for (int k = 0; k < 17; ++k)
        luma_coded_[k] = {scanned + 16 * k, levels + 16 * k, at[kDeferredLumaRuns] + 16 * k,
                          at[kDeferredLumaCounts][2 * k], at[kDeferredLumaCounts][2 * k + 1]};
}

void krvCMbEncoder::LoadDeferredChroma(uint8_t* const* at) {
    int16_t* scanned = reinterpret_cast<int16_t*>(at[kDeferredChromaScanned]);
    int16_t* levels = reinterpret_cast<int16_t*>(at[kDeferredChromaLevels]);
    for (int k = 0; k < 10; ++k) {
        const int v = deferred_chroma_values(k);
        chroma_coded_[k] = {scanned + v, levels + v, at[kDeferredChromaRuns] + v, at[kDeferredChromaCounts][2 * k],
                            at[kDeferredChromaCounts][2 * k + 1]};
    }
}

void krvCMbEncoder::EndOfSlice(int last) {
    if (cabac_ && !deferred_info_) syntax_->WriteEndOfSlice(last);
}

// A size-limited slice takes its last macroblock back: the arithmetic coder returns to where
// it stood (the loop rewinds the bit writer; the slice then ends, so the context states
// may stay as they are). CAVLC keeps no state beyond the bit writer.
void krvCMbEncoder::SaveState() {
    syntax_->SaveState();
}

void krvCMbEncoder::RestoreState() {
    syntax_->RestoreState();
}

void krvCMbEncoder::WriteNotSkipped() {
    // A pending run of skipped macroblocks is written before the one that ends it.
    if (cabac_)
        syntax_->WriteSkipFlag(0);
    else
        WritePendingSkipRun();
}

void krvCMbEncoder::WritePendingSkipRun() {
    common_->WriteUe(uint32_t(ctx_->skip_run));
    ctx_->skip_run = 0;
}

std::unique_ptr<krvCMbEncoder> krvCreateMbEncoder(uintptr_t owner, int kind, uint32_t cpu_flags,
                                                  krvEncMbContext* context, krv_result* result) {
    std::unique_ptr<krvCMbEncoder> encoder;
    if (kind == 1)
        encoder = ns_util::krv_make_unique<krvCScMbEncoder>(owner, kind, cpu_flags, context);
    else
        encoder = ns_util::krv_make_unique<krvCMbEncoder>(owner, kind, cpu_flags, context);
    if (!encoder) {
        *result = kMbEncNoObject;
        return nullptr;
    }
    *result = encoder->Init();
    if (failed(*result)) return nullptr;
    return encoder;
}

}  // namespace ns_avc
