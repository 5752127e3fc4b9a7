/*
 * Decodes screen-content macroblocks by overriding steps of the plain macroblock decoder: text
 * built from palette records, copies from the picture being decoded, and inter residuals without a
 * transform. Init builds a text object for each entropy coder and SelectEntropy picks one; both
 * work on the same current and previous palette records, which change places after a text
 * macroblock. The copy flag and the text residual flag are read only at screen level 2. Once a
 * macroblock is reconstructed, FinishMb works out its static entry and from that, or from the text
 * type, decides whether the loop filter sees QP 0.
 */
#include <cstring>
#include <new>
#include <utility>

#include "codec/avc/krv_dec_collector.h"
#include "codec/avc/krv_mb_decoder.h"

namespace ns_avc {

#define KRV_RETURN_IF(rc) \
    if (const uint32_t krv_rc_ = (rc)) return krv_rc_

namespace {

constexpr uint8_t kTextMbType = 26;  // the I-slice mb_type of text macroblocks (31 in P slices)

}  // namespace

krvCScMbDecoder::krvCScMbDecoder(uintptr_t alloc_context, int kind, uint32_t cpu_flags, krvMbContext* context,
                                 uint32_t* result)
    : krvCMbDecoder(alloc_context, kind, cpu_flags, context, result) {
    p_type_limit_ = 31;
    p_type_error_ = kScMbPMbTypeTooLarge;
}

krvCScMbDecoder::~krvCScMbDecoder() {
    ReleaseTextObjects();
}

// text_ and the palette pointers point into the two text objects, so they are cleared before their
// owners go. A null text_ also tells InitCabac and SetTextStride that there is nothing to set up.
void krvCScMbDecoder::ReleaseTextObjects() {
    text_ = nullptr;
    palette_current_ = palette_previous_ = nullptr;
    cavlc_text_.reset();
    cabac_text_.reset();
}

// The base runs first because the text parsers are built on its syntax objects. If either text
// object cannot be made, both are dropped, and a missing object without an error code is still
// reported as a failure.
uint32_t krvCScMbDecoder::Init() {
    ReleaseTextObjects();
    KRV_RETURN_IF(krvCMbDecoder::Init());
    uint32_t rc = 0;
    cavlc_text_ = krvCDecTextParseReconCavlc::Create(&rc, cavlc_syntax_.get());
    if (cavlc_text_ && rc == 0) cabac_text_ = krvCDecTextParseReconCabac::Create(alloc_context_, &rc, cabac_syntax_.get());
    if (!cavlc_text_ || !cabac_text_ || rc) {
        ReleaseTextObjects();
        return rc ? rc : kScMbNoTextObjects;
    }
    // The records belong to the CAVLC object but serve the CABAC one too, so a change of entropy
    // coder keeps the palette history.
    palette_current_ = &cavlc_text_->Current();
    palette_previous_ = &cavlc_text_->Previous();
    SelectEntropy(0, sc_level_);
    return 0;
}

uint32_t krvCScMbDecoder::InitCabac(int model, int qp) {
    KRV_RETURN_IF(krvCMbDecoder::InitCabac(model, qp));
    if (text_) text_->InitContexts();
    return 0;
}

void krvCScMbDecoder::SelectEntropy(int use_cabac, int level) {
    krvCMbDecoder::SelectEntropy(use_cabac, level);
    text_ = use_cabac ? static_cast<krvCDecTextParseRecon*>(cabac_text_.get()) : cavlc_text_.get();
    sc_level_ = static_cast<uint8_t>(level);
    if (cabac_syntax_) cabac_syntax_->SetScMode(level);
}

// The stride goes only to the text object selected at the moment, so call this after
// SelectEntropy.
void krvCScMbDecoder::SetTextStride(int stride) {
    if (text_) text_->SetLumaStride(stride);
}

uint32_t krvCScMbDecoder::StartMb() {
    KRV_RETURN_IF(krvCMbDecoder::StartMb());
    context_->text_residual = 0;
    context_->intra_copy = 0;
    static_flag_ = 0;
    return 0;
}

void krvCScMbDecoder::ResetMbInfo() {
    krvCMbDecoder::ResetMbInfo();
    // Intra copies take their neighbours' vectors, so no macroblock may keep an old one.
    if (sc_level_ == 2) std::memset(cursor_->mv[0], 0, 64);
}

uint32_t krvCScMbDecoder::DecodeIMb() {
    const uint32_t mb_type = syntax_->ReadMbType(1);
    if (mb_type > kTextMbType) return kScMbIMbTypeTooLarge;
    residual_->intra = 1;
    if (mb_type == kTextMbType && i_slice && sc_level_ == 2 && syntax_->ReadIntraCopyFlag()) {
        context_->intra_copy = 1;
        return DecodeIntraCopyMb();
    }
    return DecodeIntraMb(mb_type);
}

uint32_t krvCScMbDecoder::DecodeIntraMb(uint32_t mb_type) {
    if (mb_type == kTextMbType) return DecodeTextMb();
    return krvCMbDecoder::DecodeIntraMb(mb_type);
}

uint32_t krvCScMbDecoder::DecodeTextMb() {
    access_->LoadNeighbourMbTypes();  // the text neighbours' samples continue into this one
    *cursor_->mb_type = kMbText;
    access_->UpdateNeighbourAvailability();
    access_->SetupIntraNeighbourPixels();
    context_->intra_avail = context_->avail;
    context_->cbp = context_->cbp_luma = context_->cbp_chroma = 0;
    // Each plane is decoded against the same plane of the previous text macroblock. A failing
    // plane returns before the swap below, so palette_previous_ still points at the last text
    // macroblock that was completed.
    for (int p = 0; p < 3; ++p) {
        krvTextPlaneRecord& r = palette_current_->plane[p];
        r.left = context_->text_pixels_left[p];
        r.top = context_->text_pixels_top[p];
        KRV_RETURN_IF(text_->DecodePlane(&r, &palette_previous_->plane[p], context_->plane[p], p));
    }
    // The record just filled becomes the predictor of the next text macroblock, and it is also the
    // one CollectMbInfo reports.
    std::swap(palette_current_, palette_previous_);
    // Text carries no coefficients, but later neighbours predict from the counts, so the 16 luma
    // and 8 chroma counts must read zero.
    std::memset(cursor_->total_coeff[0], 0, 24);
    ClearLumaCounts();
    for (int k = 0; k < 4; ++k)
        context_->nnz[kNnzCbCell[k]] = context_->nnz[kNnzCrCell[k]] = 0;
    return 0;
}

// Tells whether every sample the copy needs lies inside the picture and in macroblocks already
// decoded. With mb_x 2 and mvx -70, the whole part is -18 and the fraction 2, so x runs from 32 -
// 18 - 2 = 12 to 32 - 18 + 15 + 3 = 32, which touches macroblock columns 0, 1 and 2.
bool krvCScMbDecoder::IntraCopySourceDecoded() const {
    const krvMbContext& c = *context_;
    const uint32_t v = cursor_->mv[0][0];
    const int mvx = krvMvX(v), mvy = krvMvY(v);
    // A fractional vector's filter reaches 2 samples before and 3 after the block.
    const int x0 = 16 * c.mb_x + (mvx >> 2) - ((mvx & 3) ? 2 : 0);
    const int y0 = 16 * c.mb_y + (mvy >> 2) - ((mvy & 3) ? 2 : 0);
    const int x1 = 16 * c.mb_x + (mvx >> 2) + 15 + ((mvx & 3) ? 3 : 0);
    const int y1 = 16 * c.mb_y + (mvy >> 2) + 15 + ((mvy & 3) ? 3 : 0);
    if (x0 < 0 || y0 < 0 || x1 >= c.width || y1 >= c.height) return false;
    const int32_t* slice = arrays_->slice_num;
    for (int my = y0 >> 4; my <= y1 >> 4; ++my)
        for (int mx = x0 >> 4; mx <= x1 >> 4; ++mx) {
            const int m = my * c.width_mbs + mx;
            // A slice number of zero marks a macroblock as not yet decoded. The current one is
            // refused by its index, whatever its slice number says.
            if (m == c.mb_index || krvLoadSliceNum(slice + m) == 0) return false;
        }
    return true;
}

// There are two forms. With the neighbour flag set, the vector is the candidate itself and no
// residual follows; otherwise a vector difference, the coded block pattern and its residual are
// read. In both, the source is checked after parsing and before any sample is copied.
uint32_t krvCScMbDecoder::DecodeIntraCopyMb() {
    krvMbInfoCursor& cur = *cursor_;
    *cur.mb_type = kMbP16x16;
    std::memset(context_->sub_mb_type, 0, 4);
    // Reference 0 is the picture being decoded; every 8x8 block names it, as the loop
    // filter and the static map read all four.
    std::memset(cur.ref[0], 0, 4);
    if (cur.ref_pic) std::memset(cur.ref_pic[0], kRefPicCurrent, 4);
    uint32_t candidate = 0;
    access_->GetNeighbourMvCandidate(&candidate);
    if (syntax_->ReadNeighbourVectorFlag()) {
        cur.mv[0][0] = candidate;
        if (cabac) cur.mvd[0][0] = candidate;
        context_->cbp = context_->cbp_luma = context_->cbp_chroma = 0;
        residual_->LoadNeighbourCounts();
        ClearLumaCounts();
        // No QP delta was read, and CABAC picks the context of the next delta by whether the
        // previous one was nonzero.
        if (cabac) context_->prev_qp_delta_nonzero = 0;
        // Parsing alone touches no samples, so the source check is not needed.
        if (parse_only_) return 0;
        if (!IntraCopySourceDecoded()) return kScMbIntraCopyOutside;
        ReconstructP16x16();
        return 0;
    }
    int16_t d[2];
    syntax_->ReadMvd(0, d);
    // Whole-sample vectors, in quarter samples.
    const int dx = 4 * d[0], dy = 4 * d[1];
    // The difference is coded in whole samples: a candidate x of -64 and a coded -3 give dx -12
    // and a vector of -76, 19 samples to the left.
    const uint32_t v = krvPackMv(krvMvX(candidate) + dx, krvMvY(candidate) + dy);
    const uint32_t dv = krvPackMv(dx, dy);
    // The vector is stored for each of the 16 blocks, since later neighbours take their candidates
    // from them.
    for (int b = 0; b < 16; ++b) {
        cur.mv[0][b] = v;
        if (cabac) cur.mvd[0][b] = dv;
    }
    KRV_RETURN_IF(ParseCbp(0));
    KRV_RETURN_IF(ParseResidualAfterCbp(0, context_->transform_8x8_mode_flag != 0));
    if (parse_only_) return 0;
    if (!IntraCopySourceDecoded()) return kScMbIntraCopyOutside;
    if (context_->cbp)
        ReconstructInter();
    else
        ReconstructP16x16();
    return 0;
}

// The flag exists only at level 2 with a nonzero coded block pattern, the same condition under
// which the encoder writes it. For a text residual no transform size is read; the QP delta, luma
// and chroma follow in that order.
uint32_t krvCScMbDecoder::ParseInterResidual(bool may_choose_8x8) {
    if (sc_level_ != 2 || context_->cbp == 0) return krvCMbDecoder::ParseInterResidual(may_choose_8x8);
    context_->text_residual = static_cast<int32_t>(syntax_->ReadTextResidualFlag());
    if (!context_->text_residual) return krvCMbDecoder::ParseInterResidual(may_choose_8x8);
    residual_->LoadNeighbourCounts();
    ZeroCoefficients();
    KRV_RETURN_IF(ParseQpDelta());
    if (context_->cbp_luma) {
        KRV_RETURN_IF(residual_->ParseTextLuma());
    } else {
        ClearLumaCounts();
    }
    if (context_->cbp_chroma) KRV_RETURN_IF(residual_->ParseTextChroma());
    return 0;
}

void krvCScMbDecoder::ReconstructInter() {
    if (!context_->text_residual) {
        krvCMbDecoder::ReconstructInter();
        return;
    }
    PredictInter();
    // The text residual has no transform and no scaling matrices: the plain screen-content
    // reconstruction adds it.
    const int stride = context_->stride, cstride = stride / 2;
    // The prediction already sits in the picture, so source and destination are the same planes
    // and the residual is added in place.
    if (context_->cbp_luma)
        plain_recon_->ScReconstructLuma(context_->plane[0], stride, context_->plane[0], stride, context_->qp,
                                        context_->cbp_luma);
    if (context_->cbp_chroma) {
        const int cqp = *cursor_->qp_chroma;
        plain_recon_->ScReconstructChroma(context_->plane[1], cstride, context_->plane[1], cstride, 0, cqp,
                                          context_->cbp_chroma);
        plain_recon_->ScReconstructChroma(context_->plane[2], cstride, context_->plane[2], cstride, 5, cqp,
                                          context_->cbp_chroma);
    }
}

// Returns 1 for text, intra copies and text residuals, and for an inter macroblock without
// residual whose displaced area covers only nonzero entries of the reference. The entry pointer
// stands at the current macroblock's place in the reference map, so offsets may be negative; the
// bounds check must therefore come before the reads.
uint32_t krvCScMbDecoder::StaticEntry() const {
    const krvMbContext& c = *context_;
    const uint8_t type = *cursor_->mb_type;
    if (type == kMbText || c.intra_copy || c.text_residual) return 1;
    if (type > kMbPSkip || c.cbp != 0) return 0;
    const int ref = cursor_->ref[0][0];
    const uint32_t* entry = ref >= 0 && ref < 16 ? c.ref_static_entry[ref] : nullptr;
    if (!entry) return 0;
    const uint32_t v = cursor_->mv[0][0];
    int first[2], count[2];
    const int mv[2] = {krvMvX(v), krvMvY(v)};
    // A vector component of -20 is -5 samples: first is -1 and count 2, as the block straddles two
    // macroblocks. A component of 64 is 16 samples: first 1, count 1.
    for (int i = 0; i < 2; ++i) {
        const int whole = mv[i] >> 2;
        first[i] = whole >> 4;
        count[i] = (whole & 15) ? 2 : 1;
    }
    const int width_mbs = c.width_mbs, height_mbs = c.height / 16;
    const int x0 = c.mb_x + first[0], y0 = c.mb_y + first[1];
    if (x0 < 0 || y0 < 0 || x0 + count[0] - 1 >= width_mbs || y0 + count[1] - 1 >= height_mbs) return 0;
    for (int dy = 0; dy < count[1]; ++dy)
        for (int dx = 0; dx < count[0]; ++dx)
            if (entry[(first[1] + dy) * width_mbs + first[0] + dx] == 0) return 0;
    return 1;
}

uint32_t krvCScMbDecoder::FinishMb() {
    KRV_RETURN_IF(krvCMbDecoder::FinishMb());
    const uint8_t type = *cursor_->mb_type;
    static_flag_ = 0;
    if (type <= kMbPSkip) {
        for (int k = 0; k < 4; ++k) {
            const int ref = cursor_->ref[0][k];
            if (ref >= 0 && ref < 16 && context_->ref_screen_flag[ref]) static_flag_ = 1;
        }
    } else if (type == kMbText) {
        // Text sets the flag when the luma step stays below 64 while a chroma step exceeds 8:
        // steps of 40, 12 and 3 set it, 70, 12 and 3 do not.
        const uint32_t* step = text_->largest_step;
        static_flag_ = step[0] < 64 && (step[1] > 8 || step[2] > 8) ? 1 : 0;
    }
    // At level 2 this entry decides about QP 0 below, so unchanged inter macroblocks qualify as
    // well as text; at other levels only the text type does.
    const uint32_t entry = StaticEntry();
    if (context_->static_entry) *context_->static_entry = entry;
    // The loop filter leaves screen content alone: QP 0 for it, while the next
    // macroblock's QP still follows this one's.
    if ((sc_level_ == 2 && entry) || (sc_level_ != 2 && type == kMbText)) {
        *cursor_->qp = 0;
        *cursor_->qp_chroma = static_cast<uint8_t>(krvChromaQp(context_->chroma_qp_index_offset));
    }
    return 0;
}

// DecodeTextMb has already swapped the records, so the last one used is the previous one. For a
// macroblock that is not text, the fields repeat those of the last text macroblock.
void krvCScMbDecoder::CollectMbInfo() {
    krvCMbDecoder::CollectMbInfo();
    uint8_t* r = StatsRecord();
    if (!r || !palette_previous_) return;
    // The line fields of the palette state the last text macroblock used.
    const krvTextPlaneRecord& y = palette_previous_->plane[0];
    r[2030] = y.line_mode;
    std::memcpy(r + 2032, &y.line_mask, 2);
    // The field in the statistics record is four bytes wide, so the value is widened before the
    // copy.
    const uint32_t coded = y.coded_lines;
    std::memcpy(r + 2036, &coded, 4);
    const uint8_t tail[4] = {y.first_line, y.neighbour_copy, y.flat, y.shared_colour};
    std::memcpy(r + 2040, tail, 4);
}

#undef KRV_RETURN_IF

}  // namespace ns_avc
