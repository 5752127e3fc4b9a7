/*
 * Codes the output picture's slices into a bitstream, macroblock by macroblock, from the decoded
 * picture, from an earlier picture given by SetPrevious, or from black filler around the decoded
 * area, with overlay regions composed on top where the map asks for them. Init, SetOutputSize,
 * SetParameterSets, SetOutputPicture, SetBitWriter and FillSliceHeader come before StartPicture
 * and the slice calls. For each macroblock PlaceMb and PlaceReferences aim the shared records mb_,
 * enc_ and input_ at its position, a source is chosen, the encoder runs, and FinishMb prepares the
 * loop filter. The map word of a macroblock decides which layers make up its source.
 */
#include "codec/avc/krv_trc_slice_data.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "codec/avc/krv_mb_decoder.h"
#include "codec/util/krv_cpu.h"
#include "codec/util/krv_memory.h"

namespace ns_avc {

namespace {

// Only the low 16 bits tell failure, so a result with nothing but high bits set counts as success.
// kTrcReflistNoBlocks, 0xff7dffef, has 0xffef there and fails.
bool failed(krv_result rc) {
    return (rc & 0xFFFF) != 0;
}

}  // namespace

// The buffer is 384 bytes: 256 of luma, then 64 for each chroma plane at 256 and 320. The result
// only points into it, so the buffer must outlive the planes.
krvTrcMbPlanes krvTrcBufferPlanes(const uint8_t* buffer) {
    return {{buffer, buffer + 256, buffer + 320}, {16, 8}};
}

// Each sample is a weighted mean with rounding, in 1/256 steps. Alpha 0 gives the lower sample
// exactly, and equal inputs stay unchanged at every alpha; alpha 255 keeps 1/256 of the lower one,
// so 0 under 255 becomes (255 * 255 + 128) >> 8 = 254.
void krvTrcAlphaBlend_c(uint8_t* out, const krvTrcMbPlanes& under, const krvTrcMbPlanes& region,
                        const uint8_t* alpha, int32_t alpha_stride) {
    const auto mix = [](int u, int r, int a) { return uint8_t((u * (256 - a) + r * a + 128) >> 8); };
    for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 16; ++x)
            out[16 * y + x] = mix(under.plane[0][y * under.stride[0] + x], region.plane[0][y * region.stride[0] + x],
                                  alpha[y * alpha_stride + x]);
    // Chroma has half the resolution and no alpha of its own: each sample takes the alpha of the
    // top left luma sample of its 2x2 block.
    for (int c = 1; c < 3; ++c)
        for (int y = 0; y < 8; ++y)
            for (int x = 0; x < 8; ++x)
                out[256 + 64 * (c - 1) + 8 * y + x] =
                    mix(under.plane[c][y * under.stride[1] + x], region.plane[c][y * region.stride[1] + x],
                        alpha[2 * y * alpha_stride + 2 * x]);
}

krvTrcBlendFn krvTrcChooseAlphaBlend(uint32_t cpu_flags) {
    return cpu_flags & ns_util::krv_cpu::sse2 ? krvTrcAlphaBlend_sse2 : krvTrcAlphaBlend_c;
}

// x and y count macroblocks, not samples; one macroblock is 16 luma and 8 chroma samples on each
// axis.
krvTrcMbPlanes krvTrcPictureMb(const krvCYuvPicture& p, int x, int y) {
    const int luma = 16 * y * p.luma_stride() + 16 * x, chroma = 8 * y * p.chroma_stride() + 8 * x;
    return {{p.y() + luma, p.u() + chroma, p.v() + chroma}, {p.luma_stride(), p.chroma_stride()}};
}

// ---- the macroblock encoder

krv_result krvCTrcScMbEncoder::Init() {
    // The base class is initialised first; its mode decision is then replaced by the transcoder's,
    // which shares this encoder's context, scratch memory, cursor and reconstruction.
    krv_result rc = krvCMbEncoder::Init();
    if (failed(rc)) return rc;
    uint32_t made = 0;
    md_.reset(krvCTrcScModeDecision::Create(&made, owner_, cpu_flags_, ctx_, &scratch_, nullptr, &cursor_ptr_,
                                            &recon_, tq_.get()));
    // Creation may fail with or without a code in made; the fallback code keeps a null decision
    // from being reported as success.
    if (!md_) {
        Uninit();
        return failed(made) ? made : kTrcMbEncNoDecision;
    }
    return 0;
}

krv_result krvCTrcScMbEncoder::SetPicture(const krvLayerEncodeConfig* params, int slice_qp) {
    const krv_result rc = krvCMbEncoder::SetPicture(params, slice_qp);
    if (failed(rc)) return rc;
    // The level is set between the two calls, so that the decision receives a picture_ the base
    // class has filled and that already holds level 1.
    picture_.md_level = 1;
    return md_->SetPicture(&picture_, slice_qp);
}

// Accepts P (0) and I (2) slices only. EncodeBlackIntra leaves its mode, prediction and
// coefficients in the shared context, and WriteBlackIntra turns them into syntax, so the two must
// run in this order.
krv_result krvCTrcScMbEncoder::EncodeFiller(int type) {
    // Filler of P slices is coded as black intra 16x16 as well: exact in every
    // neighbourhood, and what a P slice's filler becomes wherever its reference showed
    // content.
    if (type != 0 && type != 2) return kMbEncBadSliceType;
    const krv_result rc = Decision()->EncodeBlackIntra();
    if (failed(rc)) return rc;
    return WriteBlackIntra();
}

// Writes the macroblock in the order the H.264 syntax fixes: skip information, type, chroma mode,
// QP delta, residual. The QP and modes are also stored through the cursor into the picture's
// per-macroblock arrays.
krv_result krvCTrcScMbEncoder::WriteBlackIntra() {
    qp_ = ctx_->mb_qp;
    chroma_qp_ = krvChromaQp(qp_ + ctx_->chroma_qp_offset);
    *cursor.qp = uint8_t(qp_);
    if (cursor.qp_chroma) *cursor.qp_chroma = uint8_t(chroma_qp_);
    if (cursor.i16_mode) *cursor.i16_mode = ctx_->intra16x16_mode;
    ctx_->avail = ctx_->access->avail;
    residual_->SetIntra(1);
    if (!i_slice) WriteNotSkipped();
    const int offset = i_slice ? 0 : 5;
    syntax_->WriteMbType(offset + 1 + ctx_->intra16x16_mode + 4 * ctx_->cbp_chroma, i_slice);
    syntax_->WriteChromaPredMode(ctx_->chroma_pred_mode);
    // CABAC picks its contexts for these two elements from the neighbouring macroblocks, so later
    // macroblocks need the values stored.
    if (cabac_) {
        *cursor.chroma_pred_mode = ctx_->chroma_pred_mode;
        *cursor.cbp = ctx_->cbp;
    }
    syntax_->WriteQpDelta(qp_ - ctx_->qp_pred);
    krv_result rc = residual_->WriteLuma16x16();
    if (ctx_->cbp_chroma) rc = residual_->WriteChroma();
    return rc;
}

// ---- the slice data

krvCTrcScSliceData::krvCTrcScSliceData(uintptr_t owner, uint32_t cpu_flags)
    : owner_(owner), cpu_flags_(cpu_flags), blend_(krvTrcChooseAlphaBlend(cpu_flags)) {
    // The two records describe the same macroblock from two sides; the encoder reaches mb_ through
    // enc_, which is why PlaceMb keeps both in step.
    enc_.access = &mb_;
    // Luma 0 and chroma 128 (no colour) in the layout krvTrcBufferPlanes expects.
    std::memset(black_, 0, 256);
    std::memset(black_ + 256, 128, 128);
}

// The frame buffers come from SetOutputSize and are released before the encoder goes; encoder_ is
// null when Init failed or never ran.
krvCTrcScSliceData::~krvCTrcScSliceData() {
    if (encoder_) encoder_->FreeFrameBuffers();
}

krv_result krvCTrcScSliceData::Init() {
    encoder_ = ns_util::krv_make_unique<krvCTrcScMbEncoder>(owner_, 0, cpu_flags_, &enc_);
    if (!encoder_) return kTrcSliceInitFailed;
    const krv_result rc = encoder_->Init();
    if (failed(rc)) {
        // Dropping the half-built encoder makes the null checks in the later calls refuse work
        // instead of using it.
        encoder_.reset();
        return rc;
    }
    header_.Set(3, 5);
    return 0;
}

// May be called again for a new size: the old frame buffers are freed before new ones are
// allocated, and a failed allocation leaves none. The sizes must be multiples of 16, as the
// division drops any rest; 1920x1088 gives 120x68 macroblocks. params is kept by pointer and read
// again at each picture, so it must stay alive.
krv_result krvCTrcScSliceData::SetOutputSize(int aligned_width, int aligned_height,
                                             const krvLayerEncodeConfig* params) {
    if (!encoder_) return kTrcSliceInitFailed;
    if (params == nullptr) return kMbEncNoPicture;
    params_ = params;
    width_mbs_ = aligned_width / 16;
    height_mbs_ = aligned_height / 16;
    mb_.width = enc_.width = uint16_t(aligned_width);
    mb_.height = enc_.height = uint16_t(aligned_height);
    mb_.width_mbs = enc_.width_mbs = uint16_t(width_mbs_);
    enc_.height_mbs = uint16_t(height_mbs_);
    input_.max_vmv_r = params->search_range;
    encoder_->FreeFrameBuffers();
    const krv_result rc = encoder_->AllocFrameBuffers(aligned_width, aligned_height);
    if (failed(rc)) encoder_->FreeFrameBuffers();
    return rc;
}

krv_result krvCTrcScSliceData::SetOutputPicture(const krvTrcOutputPicture& output) {
    const krvCYuvPicture* p = output.picture;
    if (p == nullptr || p->y() == nullptr || p->u() == nullptr || p->v() == nullptr || output.map == nullptr ||
        output.motion == nullptr)
        return kTrcSliceNoPicture;
    // The slice numbers are required because PlaceMb derives from them which neighbours may be
    // used.
    if (output.arrays == nullptr || output.arrays->slice_num == nullptr) return kTrcSliceNoArrays;
    out_ = output;
    mb_.stride = enc_.recon_stride = p->luma_stride();
    mb_.mb_qp = output.arrays->qp;
    mb_.neighbour_costs = output.arrays->neighbour_value;
    return 0;
}

krv_result krvCTrcScSliceData::SetBitWriter(krvCEncBitstream* bits) {
    if (bits == nullptr) return kTrcSliceNoWriter;
    bits_ = bits;
    return 0;
}

// The flags are copied into both macroblock records, while the sets themselves are kept by pointer
// for the headers. A changed PPS therefore needs a new call, or records and headers disagree.
krv_result krvCTrcScSliceData::SetParameterSets(const krvCSpsNal* sps, const krvCPpsNal* pps) {
    if (sps == nullptr || pps == nullptr) return kTrcSliceNoParameterSets;
    header_.SetSps(sps);
    header_.SetPps(pps);
    pps_ = pps;
    mb_.constrained_intra_pred_flag = uint8_t(pps->constrained_intra_pred_flag);
    mb_.transform_8x8_mode_flag = uint8_t(pps->transform_8x8_mode_flag);
    mb_.chroma_qp_index_offset = int8_t(pps->chroma_qp_index_offset);
    enc_.transform8x8_enabled = mb_.transform_8x8_mode_flag;
    enc_.chroma_qp_offset = mb_.chroma_qp_index_offset;
    return encoder_ ? encoder_->SetQuantMatrixMode(0, nullptr, nullptr) : kTrcSliceInitFailed;
}

// Reads the slice QP delta from header_ and the initial QP from the PPS, so it must follow
// FillSliceHeader and SetParameterSets. An initial offset of 0 and a delta of -4 give slice QP 22.
krv_result krvCTrcScSliceData::StartPicture() {
    not_reencoded = 0;
    const krvCPpsNal* pps = pps_;
    slice_qp_ = 26 + (pps ? pps->pic_init_qp_minus26 : 0) + header_.slice_qp_delta;
    return encoder_->SetPicture(params_, slice_qp_);
}

// With a null input the slice type, QP delta and CABAC table of the previous call stay in force;
// the numbering always comes from the arguments, since the output counts its own pictures.
void krvCTrcScSliceData::FillSliceHeader(const krvCSliceNalHeader* input, bool idr, int nal_ref_idc, int idr_pic_id,
                                         int frame_num, int poc_lsb) {
    if (input) {
        header_.nal_unit_type = input->nal_unit_type;
        // Types 5 to 9 mean the same as 0 to 4 with the added promise that the whole picture
        // shares the type. The output makes no such promise, so 7 becomes 2.
        header_.slice_type = input->slice_type % 5;
        header_.slice_qp_delta = input->slice_qp_delta;
        header_.cabac_init_idc = input->cabac_init_idc;
    }
    header_.nal_ref_idc = nal_ref_idc;
    header_.pic_parameter_set_id = pps_ ? pps_->pic_parameter_set_id : 0;
    header_.frame_num = frame_num;
    header_.pic_order_cnt_lsb = poc_lsb;
    header_.idr_pic_id = idr_pic_id;
    // The header states its own active reference count instead of relying on the default in the
    // PPS.
    header_.num_ref_idx_active_override_flag = 1;
    // Applied last so that it overrides both the input's values and the caller's nal_ref_idc: an
    // IDR picture is an intra reference picture whatever the input said.
    if (idr) {
        header_.nal_ref_idc = 3;
        header_.nal_unit_type = 5;
        header_.slice_type = krvCSliceNalHeader::kSliceI;
    }
}

// header_ is shared by all slices of the picture, and only the first macroblock changes here. The
// NAL header must reach the writer before the slice header.
void krvCTrcScSliceData::WriteSliceHeader(int first) {
    nal_.Set(header_.nal_ref_idc, header_.nal_unit_type);
    nal_.Process(bits_);
    header_.first_mb_in_slice = first;
    header_.Process(bits_);
}

// Needs current_ set to the slice's first macroblock and the slice header already written, since
// CABAC data starts right behind it.
krv_result krvCTrcScSliceData::StartSlice() {
    slice_type_ = header_.slice_type % 5;
    encoder_->slice_type = slice_type_;
    encoder_->i_slice = slice_type_ == krvCSliceNalHeader::kSliceI ? 1 : 0;
    // One more than the first macroblock's index, so tags differ between the slices of a picture
    // and are never 0.
    slice_tag_ = current_ + 1;
    mb_.slice_num = enc_.slice_number = slice_tag_;
    if (pps_ && pps_->entropy_coding_mode_flag) {
        bits_->AlignWithOnes();  // cabac_alignment_one_bit
        encoder_->StartCabac(encoder_->i_slice ? 3 : header_.cabac_init_idc, (slice_qp_ + 52) % 52);
    }
    const krv_result rc = encoder_->StartSlice(bits_);
    if (failed(rc)) return rc;
    encoder_->width_mbs = width_mbs_;
    enc_.skip_run = 0;
    // The first QP delta of a slice is taken against the slice QP, so the prediction restarts
    // here; the skip run must not carry over from the slice before either.
    enc_.qp_pred = uint8_t(slice_qp_);
    enc_.prev_qp_delta_nonzero = 0;
    enc_.ref_count_l0 = mb_.num_ref_idx_l0_active = uint8_t(header_.num_ref_idx_l0_active_minus1 + 1);
    input_.slice_qp = uint8_t(slice_qp_);
    return 0;
}

// Skipped macroblocks at the end of a slice are still only counted in skip_run and would be
// missing from the stream if not written now. The stop bit is added here only without CABAC.
void krvCTrcScSliceData::EndSlice() {
    if (enc_.skip_run > 0) encoder_->WritePendingSkipRun();
    if (!(pps_ && pps_->entropy_coding_mode_flag)) bits_->AlignWithStopBit();
    bits_->FlushBits();
    bits_->MarkNalEnd();
}

// Aims every per-macroblock pointer at output macroblock n. In a picture 10 macroblocks wide, n =
// 23 is column 3 of row 2, with neighbours 22 (left), 13 (top), 12 (top left) and 14 (top right).
void krvCTrcScSliceData::PlaceMb(int n) {
    const int x = n % width_mbs_, y = n / width_mbs_;
    encoder_->SetMbInfoPointers(*out_.arrays, n);
    mb_.mb_index = enc_.mb_index = n;
    mb_.mb_x = enc_.mb_x = uint16_t(x);
    mb_.mb_y = enc_.mb_y = uint16_t(y);
    const krvCYuvPicture& p = *out_.picture;
    const int luma = 16 * y * p.luma_stride() + 16 * x, chroma = 8 * y * p.chroma_stride() + 8 * x;
    mb_.plane[0] = enc_.recon[0] = p.y() + luma;
    mb_.plane[1] = enc_.recon[1] = p.u() + chroma;
    mb_.plane[2] = enc_.recon[2] = p.v() + chroma;
    // Neighbours count where this slice has coded them.
    const int32_t* tags = out_.arrays->slice_num;
    // The tags are read through krvLoadSliceNum because workers coding other slices may be writing
    // theirs at the same time.
    const auto same = [&](int m) { return krvLoadSliceNum(tags + m) == slice_tag_; };
    uint8_t avail = 0;
    if (x > 0 && same(n - 1)) avail |= kAvailLeft;
    if (y > 0) {
        if (same(n - width_mbs_)) avail |= kAvailTop;
        if (x > 0 && same(n - width_mbs_ - 1)) avail |= kAvailTopLeft;
        // The column check matters at the right edge: with width 10 and n = 29 the index would be
        // 20, the start of the current row, which may carry this slice's tag and would pass as a
        // top right neighbour.
        if (x + 1 < width_mbs_ && same(n - width_mbs_ + 1)) avail |= kAvailTopRight;
    }
    enc_.avail = mb_.avail = avail;
    enc_.mv_field = out_.motion + n;
    enc_.analysis_type = nullptr;
    input_.map = out_.map + n;
    // The decision is given the address of input_, and callers go on filling that record after
    // this call.
    encoder_->Decision()->SetInput(&input_);
}

// Codes count macroblocks from current_ on and leaves current_ behind the last one coded, so a
// caller can continue from there. end_slice is false when more macroblocks of the same slice
// follow.
krv_result krvCTrcScSliceData::EncodeFiller(int count, bool end_slice) {
    for (int k = 0; k < count; ++k, ++current_) {
        PlaceMb(current_);
        krv_result rc = 0;
        if (const uint32_t word = out_.map[current_]; krvTrcMapKind(word) != kTrcMapBlack) {
            // A region over the filler: coded from its pixels, decided afresh.
            PlaceReferences(current_);
            krvTrcMbPlanes composed;
            rc = ComposeRegions(word, enc_.mb_x, enc_.mb_y, DecodedLayer(enc_.mb_x, enc_.mb_y), 1, &composed);
            if (failed(rc)) return rc;
            SetSource(composed);
            // Only inherit is changed for this macroblock; the copy brings the record back
            // afterwards.
            const krvTrcScMbInput decoded = input_;
            input_.inherit = 0;
            rc = EncodeMb(current_, kTrcFillerQp);
            input_ = decoded;
        } else {
            PlaceReferences(current_);
            if (slice_type_ == krvCSliceNalHeader::kSliceP && ref_count_ > 0 && input_.ref_map[0] &&
                krvTrcMapKind(*input_.ref_map[0]) == kTrcMapBlack) {
                rc = EncodeSkipFiller(current_);
            } else {
                out_.arrays->qp[current_] = uint8_t(kTrcFillerQp);
                encoder_->StartMb();
                rc = encoder_->EncodeFiller(slice_type_);
                encoder_->EndMb();
            }
        }
        if (failed(rc)) {
            not_reencoded = 1;
            return rc;
        }
        encoder_->EndOfSlice(end_slice && k == count - 1);
        FinishMb();
    }
    return 0;
}

// input_ is borrowed to describe a motionless skip and then restored, map pointers included.
krv_result krvCTrcScSliceData::EncodeSkipFiller(int n) {
    // Decided as a decoded P_Skip of vector 0 would be: skipped where the neighbours predict
    // no motion, else coded with that vector, which takes the reference's filler as it is.
    const krvTrcScMbInput kept = input_;
    input_.type = kMbPSkip;
    input_.inherit = 1;
    input_.qp24 = 0;
    std::fill_n(input_.mv, 16, 0u);
    std::fill_n(input_.ref, 4, int8_t(0));
    std::fill_n(input_.sub_mb_type, 4, uint8_t(0));
    SetSource(krvTrcBufferPlanes(black_));
    const krv_result rc = EncodeMb(n, kTrcFillerQp);
    input_ = kept;
    return rc;
}

// Makes a complete slice of its own. current_ must be set before StartSlice, which derives the
// slice tag from it. The slice is closed even after an error, and an overflowing writer takes
// precedence over any other result.
krv_result krvCTrcScSliceData::FillerSlice(int first, int count) {
    if (!encoder_ || !bits_ || !out_.picture) return kTrcSliceNoPicture;
    current_ = first;
    WriteSliceHeader(first);
    krv_result rc = StartSlice();
    if (!failed(rc)) rc = EncodeFiller(count, true);
    EndSlice();
    return bits_->Overflowed() ? kTrcSliceOverflow : rc;
}

krv_result krvCTrcScSliceData::SetDecoded(const krvTrcDecodedPicture& decoded) {
    const krvCYuvPicture* p = decoded.picture;
    if (p == nullptr || p->y() == nullptr || decoded.arrays == nullptr || decoded.arrays->mb_type == nullptr)
        return kTrcSliceNoDecoded;
    in_ = decoded;
    return 0;
}

krv_result krvCTrcScSliceData::SetReferences(krvCYuvPicture* const* list, int count) {
    if (count < 0 || count > 16) return kTrcSliceBadReference;
    for (int i = 0; i < count; ++i) {
        krvCYuvPicture* r = list ? list[i] : nullptr;
        // The record is required because PlaceReferences reads the picture's map through it for
        // every macroblock.
        if (r == nullptr || r->y() == nullptr || r->picture_record == nullptr) return kTrcSliceBadReference;
        refs_[i] = r;
    }
    ref_count_ = count;
    return 0;
}

// The widths of the filler borders, counted in output macroblocks.
void krvCTrcScSliceData::SetPlacement(int top, int bottom, int left, int right) {
    top_ = top;
    bottom_ = bottom;
    left_ = left;
    right_ = right;
}

// With an input 4 wide, an output 6 wide and borders of 1, input macroblock 5 (column 1, row 1)
// becomes 2 * 6 + 2 = 14. At a slice start an input macroblock in column 0 maps to the beginning
// of the output row instead, so macroblock 4 gives 12 rather than 13 and the slice takes in the
// left filler.
int krvCTrcScSliceData::MapInputMb(int input_mb, bool slice_start) const {
    const int iw = std::max(in_.width_mbs, 1);
    const int x = input_mb % iw, y = input_mb / iw;
    return (y + top_) * width_mbs_ + (slice_start && x == 0 ? 0 : x + left_);
}

// H.264 extends a picture by repeating its edge samples, but in the output filler lies there, so a
// prediction crossing the decoded area's edge would differ. The margin of 3 covers the reach of
// the six-tap interpolation filter, and vectors are in quarter samples. For a decoded width of 64
// the block's left edge must lie within 3 to 45; a motionless block at 0 or 48 already counts
// where that side has filler.
bool krvCTrcScSliceData::SkipReachesFiller(int input_mb, uint32_t mv) const {
    const int iw = std::max(in_.width_mbs, 1);
    const int x = 16 * (input_mb % iw) + krvMvX(mv) / 4, y = 16 * (input_mb / iw) + krvMvY(mv) / 4;
    const int w = 16 * in_.width_mbs, h = 16 * in_.height_mbs;
    return (left_ > 0 && x < 3) || (right_ > 0 && x > w - 19) || (top_ > 0 && y < 3) || (bottom_ > 0 && y > h - 19);
}

// Fills both records for the same position n in every reference. mb_ orders the planes by
// reference, enc_ by plane: the second chroma plane of reference 2 is at 16 * 2 + 2 = 34.
void krvCTrcScSliceData::PlaceReferences(int n) {
    const int x = n % width_mbs_, y = n / width_mbs_;
    for (int i = 0; i < ref_count_; ++i) {
        const krvCYuvPicture& r = *refs_[i];
        const int luma = 16 * y * r.luma_stride() + 16 * x, chroma = 8 * y * r.chroma_stride() + 8 * x;
        uint8_t* planes[3] = {r.y() + luma, r.u() + chroma, r.v() + chroma};
        for (int p = 0; p < 3; ++p) {
            mb_.ref_plane[i][p] = planes[p];
            enc_.ref_plane[16 * p + i] = planes[p];
        }
        mb_.ref_state[i] = enc_.ref_usable[i] = 2;
        mb_.ref_pic_id[i] = int8_t(i);
        input_.ref_map[i] = static_cast<const krvTrcPictureBlock*>(r.picture_record)->map + n;
    }
    // Entries left from a longer list are cleared, so that they cannot be taken for usable
    // references.
    for (int i = ref_count_; i < 16; ++i) {
        input_.ref_map[i] = nullptr;
        enc_.ref_usable[i] = mb_.ref_state[i] = 0;
    }
}

// Must run after the macroblock is coded, as it reads the type and reference indices recorded by
// then. Intra macroblocks get -1, no reference.
void krvCTrcScSliceData::FinishMb() {
    // The loop filter tells pictures apart by these: each list index is its own picture.
    const int n = enc_.mb_index;
    if (out_.arrays->ref_pic) {
        const bool intra = krvIsIntraMb(out_.arrays->mb_type[n]);
        for (int b = 0; b < 4; ++b)
            out_.arrays->ref_pic[n][b] = intra ? int8_t(-1) : out_.arrays->ref[n][b];
    }
    if (deblock_ && deblock_->Mode != 0) {
        // Output slices are coded in parallel: a neighbour in another slice may be written by
        // another worker right now. Only this slice's own edges are worked out here; the
        // edges into other slices are once every slice is done.
        const int32_t* tag = encoder_->cursor.slice_num;
        const int32_t own = krvLoadSliceNum(tag);
        const bool left = enc_.mb_x > 0 && krvLoadSliceNum(tag - 1) == own;
        const bool top = enc_.mb_y > 0 && krvLoadSliceNum(tag - deblock_->WidthMbs) == own;
        deblock_->ComputeMbStrength(encoder_->cursor, enc_.mb_index, encoder_->transform8x8, left, top);
    }
}

// Codes one decoded macroblock at its output position, offering the decoder's type, vectors and
// modes to the decision so that they can be followed instead of searched for. Pixels come from the
// decoded picture, or from the composed layers where the map shows a region.
krv_result krvCTrcScSliceData::EncodeDecodedMb(int input_mb, int out) {
    PlaceMb(out);
    PlaceReferences(out);
    const int iw = in_.width_mbs, ix = input_mb % iw, iy = input_mb / iw;
    const krvTrcMbPlanes decoded = krvTrcPictureMb(*in_.picture, ix, iy);
    SetSource(decoded);
    if (const uint32_t word = out_.map[out]; krvTrcMapKind(word) >= kTrcMapOpaque) {
        krvTrcMbPlanes composed;
        if (krv_result rc = ComposeRegions(word, enc_.mb_x, enc_.mb_y, decoded, 1, &composed); failed(rc)) return rc;
        SetSource(composed);
    }

    // The decoded macroblock's decisions, which a remote sender's stream gave.
    const krvMbInfoArrays& a = *in_.arrays;
    krvTrcScMbInput& in = input_;
    in.type = a.mb_type[input_mb];
    std::memcpy(in.mv, a.mv[input_mb], sizeof in.mv);
    std::memcpy(in.ref, a.ref[input_mb], sizeof in.ref);
    std::memcpy(in.intra4x4_modes, a.intra_modes[input_mb], sizeof in.intra4x4_modes);
    in.i16_mode = a.i16_mode ? a.i16_mode[input_mb] : 0;
    in.chroma_mode = a.chroma_pred_mode ? a.chroma_pred_mode[input_mb] : 0;
    // The records keep no sub-macroblock types: each 8x8 block takes the largest partition
    // its vectors allow, which predicts the same samples.
    for (int q = 0; q < 4; ++q) {
        // Vectors are stored in raster order, four to a row, so the 8x8 blocks start at 0, 2, 8
        // and 10.
        const uint32_t* v = in.mv + 8 * (q >> 1) + 2 * (q & 1);
        const bool rows = v[0] == v[1] && v[4] == v[5], cols = v[0] == v[4] && v[1] == v[5];
        // Equal vectors within both rows and both columns give one 8x8 (0), within the rows only
        // two 8x4 (1), within the columns only two 4x8 (2), otherwise four 4x4 (3). Vectors a a
        // over b b give 1.
        in.sub_mb_type[q] = uint8_t(rows && cols ? 0 : rows ? 1 : cols ? 2 : 3);
    }
    in.qp24 = 0;
    in.inherit = encoder_->inherit;
    // When only reference 0 may be used, vectors into another picture do not fit it. The
    // macroblock is decided afresh with its indices set to 0, which has to follow the assignment
    // of inherit above.
    if (encoder_->ref0_only && in.type <= kMbPSkip && in.type != kMbP8x8Ref0 && in.ref[0] > 0) {
        in.inherit = 0;
        std::fill_n(in.ref, 4, int8_t(0));
    }
    int qp = a.qp[input_mb];
    if (in.type == kMbText) {
        qp = 18;
    } else if (qp == 0) {
        // A lossless-looking QP 0 is not worth its bits in the output.
        qp = 18;
        if (in.type == kMbP16x16) in.type = kMbPSkip;
    }
    // Comes after the QP step, which may just have made a skip out of a P16x16. As P16x16 the
    // vector is coded explicitly, so the skip is not relied on where its prediction would touch
    // filler.
    if (in.type == kMbPSkip && SkipReachesFiller(input_mb, in.mv[0])) in.type = kMbP16x16;
    return EncodeMb(out, qp);
}

// Codes input macroblocks first to first + count - 1 with the filler around them. A 4x2 input with
// borders of 1 in a 6x4 output gives three slices: filler 0 to 5, then 6 to 17 with each decoded
// row between its left and right filler, then filler 18 to 23. Only the call with the first input
// macroblock writes the top filler and only the one reaching the last writes the bottom, so calls
// covering the picture in parts code the filler once.
krv_result krvCTrcScSliceData::ReencodeFromDecoded(int first, int count) {
    if (!encoder_ || !bits_ || !out_.picture) return kTrcSliceNoPicture;
    if (!in_.picture) return kTrcSliceNoDecoded;
    const int iw = in_.width_mbs, last_input = iw * in_.height_mbs - 1;
    if (count <= 0 || first < 0 || first + count - 1 > last_input) return kTrcSliceBadRange;
    if (first == 0 && top_ > 0)
        if (krv_result rc = FillerSlice(0, top_ * width_mbs_); failed(rc)) return rc;
    current_ = MapInputMb(first, true);
    WriteSliceHeader(current_);
    krv_result rc = StartSlice();
    if (!failed(rc) && first % iw == 0 && left_ > 0) rc = EncodeFiller(left_, false);
    for (int k = 0; k < count && !failed(rc); ++k) {
        const int n = first + k;
        const bool last = k == count - 1, row_end = n % iw == iw - 1;
        current_ = MapInputMb(n, false);
        rc = EncodeDecodedMb(n, current_);
        if (failed(rc)) break;
        // If right filler still follows the last decoded macroblock, the slice ends there, and
        // EncodeFiller signals it.
        encoder_->EndOfSlice(last && !(row_end && right_ > 0));
        FinishMb();
        if (!row_end) continue;
        // The right filler starts behind the row's last decoded macroblock. After it current_
        // stands at the start of the next row, where the next left filler belongs.
        current_ = MapInputMb(n, false) + 1;
        if (right_ > 0) rc = EncodeFiller(right_, last);
        if (!failed(rc) && !last && left_ > 0) rc = EncodeFiller(left_, false);
    }
    EndSlice();
    if (bits_->Overflowed()) return kTrcSliceOverflow;
    if (failed(rc)) return rc;
    if (first + count - 1 == last_input && bottom_ > 0)
        return FillerSlice((in_.height_mbs + top_) * width_mbs_, bottom_ * width_mbs_);
    return 0;
}

krv_result krvCTrcScSliceData::SetPrevious(const krvCYuvPicture* previous) {
    if (previous == nullptr || previous->y() == nullptr || previous->u() == nullptr || previous->v() == nullptr)
        return kTrcSliceBadReference;
    previous_ = previous;
    return 0;
}

krv_result krvCTrcScSliceData::StartPreviousSlice(int first, int count, int slice_type) {
    if (!encoder_ || !bits_ || !out_.picture) return kTrcSliceNoPicture;
    if (!previous_) return kTrcSliceBadReference;
    if (slice_type != krvCSliceNalHeader::kSliceI && ref_count_ < 1) return kTrcSliceBadReference;
    if (count <= 0 || first < 0 || first + count > width_mbs_ * height_mbs_) return kTrcSliceBadRange;
    header_.slice_type = slice_type;
    // Weighted prediction is on in the output's parameter set: these slices weigh nothing.
    header_.pred_weight_table = {};
    current_ = first;
    WriteSliceHeader(first);
    // No decoded macroblock guides these slices. The record still holds the decisions of
    // the last macroblock a kind-1 slice of this worker loaded; kept, they would be followed
    // here for a macroblock that shows something else.
    input_ = krvTrcScMbInput{};
    // The reset also cleared the search range that SetOutputSize had stored, so it is put back.
    input_.max_vmv_r = params_ ? params_->search_range : 0;
    input_.type = slice_type == krvCSliceNalHeader::kSliceI ? uint8_t(kMbI16x16) : uint8_t(kMbPSkip);
    return StartSlice();
}

krv_result krvCTrcScSliceData::EncodeOverPrevious(int first, int count, bool with_regions) {
    return EncodePreviousSlice(first, count, krvCSliceNalHeader::kSliceP, with_regions);
}

// Re-sends the previous picture's pixels without any reference; map words are not consulted for
// the source.
krv_result krvCTrcScSliceData::EncodeIntraCopy(int first, int count) {
    return EncodePreviousSlice(first, count, krvCSliceNalHeader::kSliceI, false);
}

krv_result krvCTrcScSliceData::EncodePreviousSlice(int first, int count, int slice_type, bool with_regions) {
    krv_result rc = StartPreviousSlice(first, count, slice_type);
    if (failed(rc)) return rc;
    for (int k = 0; k < count && !failed(rc); ++k, ++current_) {
        rc = EncodePreviousMb(current_, with_regions);
        if (failed(rc)) break;
        encoder_->EndOfSlice(k == count - 1);
        FinishMb();
    }
    EndSlice();
    return bits_->Overflowed() ? kTrcSliceOverflow : rc;
}

// The source is the previous picture unless regions matter: a region shown now is composed over
// its lower layers, and where reference 0 showed one that is now gone, the decoded or black layer
// beneath is coded. The QP is the slice's, as no decoded macroblock supplies one.
krv_result krvCTrcScSliceData::EncodePreviousMb(int n, bool with_regions) {
    PlaceMb(n);
    PlaceReferences(n);
    const int x = n % width_mbs_, y = n / width_mbs_;
    SetSource(krvTrcPictureMb(*previous_, x, y));
    if (with_regions) {
        const uint32_t word = out_.map[n];
        if (krvTrcMapKind(word) >= kTrcMapOpaque) {
            krvTrcMbPlanes composed;
            if (krv_result rc = ComposeRegions(word, x, y, DecodedLayer(x, y), 2, &composed); failed(rc)) return rc;
            SetSource(composed);
        } else if (ref_count_ > 0 && input_.ref_map[0] && krvTrcMapKind(*input_.ref_map[0]) >= kTrcMapOpaque) {
            // A region the previous picture showed is gone: what lies below it comes back.
            SetSource(krvTrcMapKind(word) == kTrcMapDecoded ? DecodedLayer(x, y) : krvTrcBufferPlanes(black_));
        }
    }
    return EncodeMb(n, slice_qp_);
}

// Only the luma stride is handed on; the encoder is given no separate one for chroma.
void krvCTrcScSliceData::SetSource(const krvTrcMbPlanes& source) {
    for (int p = 0; p < 3; ++p)
        enc_.src[p] = const_cast<uint8_t*>(source.plane[p]);
    enc_.src_stride = source.stride[0];
}

// The QP is entered in the picture's array, which mb_.mb_qp also points to, before the macroblock
// starts. A failure sets not_reencoded, which stays set until the next StartPicture.
krv_result krvCTrcScSliceData::EncodeMb(int n, int qp) {
    out_.arrays->qp[n] = uint8_t(qp);
    encoder_->StartMb();
    const krv_result rc = encoder_->EncodeMb(slice_type_);
    encoder_->EndMb();
    if (failed(rc)) not_reencoded = 1;
    return rc;
}

// ---- regions

krv_result krvCTrcScSliceData::SetRegions(const krvTrcRegion* regions, int count) {
    if (regions == nullptr && count > 0) return kTrcSliceNoRegions;
    // The regions are not copied, so the caller's array must stay valid while slices are coded.
    regions_ = regions;
    region_count_ = std::clamp(count, 0, kTrcMaxRegions);
    return 0;
}

bool krvCTrcScSliceData::InsideDecoded(int x, int y) const {
    return x >= left_ && x < width_mbs_ - right_ && y >= top_ && y < height_mbs_ - bottom_;
}

// Takes output macroblock coordinates. Filler positions, or a missing decoded picture, yield
// black, so callers need no check of their own.
krvTrcMbPlanes krvCTrcScSliceData::DecodedLayer(int x, int y) const {
    if (!in_.picture || !InsideDecoded(x, y)) return krvTrcBufferPlanes(black_);
    return krvTrcPictureMb(*in_.picture, x - left_, y - top_);
}

krv_result krvCTrcScSliceData::ComposeRegions(uint32_t word, int x, int y, const krvTrcMbPlanes& decoded,
                                              int job_kind, krvTrcMbPlanes* out) {
    // The job kind affects only which error codes are returned.
    const bool repeat = job_kind == 2;
    const auto region = [&](uint32_t i) { return int(i) < region_count_ ? &regions_[i] : nullptr; };
    const krvTrcMbPlanes black = krvTrcBufferPlanes(black_);
    // Four-bit fields of the word: bits 4 to 7 the top region, 8 to 11 the kind of layer under it,
    // 12 to 15 the region below, 16 to 19 the kind beneath that. 0x52130 holds 3, 1, 2 and 5 in
    // that order.
    const krvTrcRegion* top = region(word >> 4 & 15);
    krvTrcMbPlanes under;
    switch (word >> 8 & 15) {
        case kTrcMapBlack:
            under = black;
            break;
        case kTrcMapDecoded:
            under = decoded;
            break;
        case kTrcMapOpaque: {
            const krvTrcRegion* below = region(word >> 12 & 15);
            const uint32_t below_below = word >> 16 & 15;
            // At most two regions are stacked this way: beneath the lower one only black or the
            // decoded picture is accepted.
            if (below == nullptr || below_below > kTrcMapDecoded)
                return repeat ? kTrcBadUnderLayerRepeat : kTrcBadUnderLayerDecoded;
            const krvTrcMbPlanes& base = below_below == kTrcMapDecoded ? decoded : black;
            under = RegionLayer(*below, x, y, base, base, layers_[0], layers_[1]);
            break;
        }
        default:
            return repeat ? kTrcBadLayerRepeat : kTrcBadLayerDecoded;
    }
    if (top == nullptr) return repeat ? kTrcBadLayerRepeat : kTrcBadLayerDecoded;
    // Every layer works in its own pair of buffers, because the result of the one below is still
    // read while this one is built.
    krvTrcMbPlanes source = RegionLayer(*top, x, y, under, under, layers_[2], layers_[3]);
    if (krvTrcMapKind(word) == kTrcMapPair) {
        // The pair's second picture over the first, filled from the layer below both. Where
        // it does not reach, the first shows alone.
        const krvTrcRegion* second = region((word >> 4 & 15) + 1);
        // The second picture's bounds are in macroblocks. It is blended over the first one's
        // result, but its missing samples are filled from under.
        if (second && x >= second->x && x < second->x + second->w && y >= second->y && y < second->y + second->h)
            source = RegionLayer(*second, x, y, under, source, layers_[4], layers_[5]);
    }
    *out = source;
    return 0;
}

// Copies the region's samples into copy, fills the rest from fill_from, and with an alpha plane
// blends that over the layer below into blended. The returned planes point into one of these
// buffers. The macroblock must not lie left of or above the region, since the offsets into its
// planes would be negative.
krvTrcMbPlanes krvCTrcScSliceData::RegionLayer(const krvTrcRegion& r, int x, int y, const krvTrcMbPlanes& fill_from,
                                               const krvTrcMbPlanes& over, uint8_t* copy, uint8_t* blended) {
    // The samples the region picture has in this macroblock; the rest is filled here, in the
    // slice's own buffer, never in the caller's picture.
    const int rx = x - r.x, ry = y - r.y;
    // The region's size is in samples, its position in macroblocks. A width of 40 leaves 40 - 32 =
    // 8 columns for its third macroblock: 8 are copied and 8 filled, in chroma 4 and 4.
    const int cols = std::clamp(r.width - 16 * rx, 0, 16), rows = std::clamp(r.height - 16 * ry, 0, 16);
    const krvTrcMbPlanes fill = InsideDecoded(x, y) ? fill_from : krvTrcBufferPlanes(black_);
    const krvTrcMbPlanes to = krvTrcBufferPlanes(copy);
    for (int p = 0; p < 3; ++p) {
        const int size = p ? 8 : 16, c = p ? 1 : 0;
        const int have_cols = p ? cols / 2 : cols, have_rows = p ? rows / 2 : rows;
        const ptrdiff_t stride = p ? r.chroma_stride : r.luma_stride;
        uint8_t* dst = const_cast<uint8_t*>(to.plane[p]);
        for (int row = 0; row < size; ++row) {
            // Rows below the region's last one take nothing from it and are filled over their
            // whole width.
            const int have = row < have_rows ? have_cols : 0;
            if (have > 0) std::memcpy(dst + row * size, r.plane[p] + (size * ry + row) * stride + size * rx, size_t(have));
            std::memcpy(dst + row * size + have, fill.plane[p] + row * fill.stride[c] + have, size_t(size - have));
        }
    }
    // Without an alpha plane the region is opaque, and the copy is already the result.
    if (r.alpha == nullptr) return to;
    // Filled samples are shown as filled.
    for (int row = 0; row < 16; ++row) {
        const int have = row < rows ? cols : 0;
        // The alpha plane has the size of the luma plane and shares its stride.
        if (have > 0) std::memcpy(alpha_ + 16 * row, r.alpha + ptrdiff_t(16 * ry + row) * r.luma_stride + 16 * rx, size_t(have));
        std::memset(alpha_ + 16 * row + have, 255, size_t(16 - have));
    }
    blend_(blended, over, to, alpha_, 16);
    return krvTrcBufferPlanes(blended);
}

}  // namespace ns_avc
