#include "codec/avc/krv_trc_slice_data.h"

#include <cstring>
#include <new>

#include "codec/avc/krv_mb_decoder.h"

namespace ns_avc {

namespace {

bool failed(krv_result rc) {
    return (rc & 0xFFFF) != 0;
}

// mb_qp_delta must lie in −26..25: a QP step beyond that is the same QP reached the other way
// round the 52 values.
int wrap_qp_delta(int delta) {
    return delta > 25 ? delta - 52 : delta < -26 ? delta + 52 : delta;
}

}  // namespace

// ---- the macroblock encoder

krv_result krvCTrcScMbEncoder::Init() {
    krv_result rc = krvCMbEncoder::Init();
    if (failed(rc)) return rc;
    uint32_t made = 0;
    md_.reset(krvCTrcScModeDecision::Create(&made, owner_, cpu_flags_, ctx_, &scratch_, nullptr, &cursor_ptr_,
                                            &recon_, tq_.get()));
    if (!md_) {
        Uninit();
        return failed(made) ? made : kTrcMbEncNoDecision;
    }
    return 0;
}

krv_result krvCTrcScMbEncoder::SetPicture(const krvLayerEncodeConfig* params, int slice_qp) {
    const krv_result rc = krvCMbEncoder::SetPicture(params, slice_qp);
    if (failed(rc)) return rc;
    picture_.md_level = 1;
    return md_->SetPicture(&picture_, slice_qp);
}

krv_result krvCTrcScMbEncoder::EncodeFiller(int type) {
    // Filler of P slices is coded as black intra 16x16 as well: exact in every
    // neighbourhood, and what a P slice's filler becomes wherever its reference showed
    // content.
    if (type != 0 && type != 2) return kMbEncBadSliceType;
    const krv_result rc = Decision()->EncodeBlackIntra();
    if (failed(rc)) return rc;
    return WriteBlackIntra();
}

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
    if (cabac_) {
        *cursor.chroma_pred_mode = ctx_->chroma_pred_mode;
        *cursor.cbp = ctx_->cbp;
    }
    syntax_->WriteQpDelta(wrap_qp_delta(qp_ - ctx_->qp_pred));
    krv_result rc = residual_->WriteLuma16x16();
    if (ctx_->cbp_chroma) rc = residual_->WriteChroma();
    return rc;
}

// ---- the slice data

krvCTrcScSliceData::krvCTrcScSliceData(uintptr_t owner, uint32_t cpu_flags) : owner_(owner), cpu_flags_(cpu_flags) {
    enc_.access = &mb_;
}

krvCTrcScSliceData::~krvCTrcScSliceData() {
    if (encoder_) encoder_->FreeFrameBuffers();
}

krv_result krvCTrcScSliceData::Init() {
    encoder_.reset(new (std::nothrow) krvCTrcScMbEncoder(owner_, 0, cpu_flags_, &enc_));
    if (!encoder_) return kTrcSliceInitFailed;
    const krv_result rc = encoder_->Init();
    if (failed(rc)) {
        encoder_.reset();
        return rc;
    }
    header_.Set(3, 5);
    return 0;
}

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

krv_result krvCTrcScSliceData::StartPicture() {
    not_reencoded = 0;
    const krvCPpsNal* pps = pps_;
    slice_qp_ = 26 + (pps ? pps->pic_init_qp_minus26 : 0) + header_.slice_qp_delta;
    return encoder_->SetPicture(params_, slice_qp_);
}

void krvCTrcScSliceData::FillSliceHeader(const krvCSliceNalHeader* input, bool idr, int nal_ref_idc, int idr_pic_id,
                                         int frame_num, int poc_lsb) {
    if (input) {
        header_.nal_unit_type = input->nal_unit_type;
        header_.slice_type = input->slice_type % 5;
        header_.slice_qp_delta = input->slice_qp_delta;
        header_.cabac_init_idc = input->cabac_init_idc;
    }
    header_.nal_ref_idc = nal_ref_idc;
    header_.pic_parameter_set_id = pps_ ? pps_->pic_parameter_set_id : 0;
    header_.frame_num = frame_num;
    header_.pic_order_cnt_lsb = poc_lsb;
    header_.idr_pic_id = idr_pic_id;
    header_.num_ref_idx_active_override_flag = 1;
    if (idr) {
        header_.nal_ref_idc = 3;
        header_.nal_unit_type = 5;
        header_.slice_type = krvCSliceNalHeader::kSliceI;
    }
}

void krvCTrcScSliceData::WriteSliceHeader(int first) {
    nal_.Set(header_.nal_ref_idc, header_.nal_unit_type);
    nal_.Process(bits_);
    header_.first_mb_in_slice = first;
    header_.Process(bits_);
}

krv_result krvCTrcScSliceData::StartSlice() {
    slice_type_ = header_.slice_type % 5;
    encoder_->slice_type = slice_type_;
    encoder_->i_slice = slice_type_ == krvCSliceNalHeader::kSliceI ? 1 : 0;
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
    enc_.qp_pred = uint8_t(slice_qp_);
    enc_.prev_qp_delta_nonzero = 0;
    enc_.ref_count_l0 = mb_.num_ref_idx_l0_active = uint8_t(header_.num_ref_idx_l0_active_minus1 + 1);
    input_.slice_qp = uint8_t(slice_qp_);
    return 0;
}

void krvCTrcScSliceData::EndSlice() {
    if (enc_.skip_run > 0) encoder_->WritePendingSkipRun();
    if (!(pps_ && pps_->entropy_coding_mode_flag)) bits_->AlignWithStopBit();
    bits_->FlushBits();
    bits_->MarkNalEnd();
}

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
    const auto same = [&](int m) { return krvLoadSliceNum(tags + m) == slice_tag_; };
    uint8_t avail = 0;
    if (x > 0 && same(n - 1)) avail |= kAvailLeft;
    if (y > 0) {
        if (same(n - width_mbs_)) avail |= kAvailTop;
        if (x > 0 && same(n - width_mbs_ - 1)) avail |= kAvailTopLeft;
        if (x + 1 < width_mbs_ && same(n - width_mbs_ + 1)) avail |= kAvailTopRight;
    }
    enc_.avail = mb_.avail = avail;
    enc_.mv_field = out_.motion + n;
    enc_.analysis_type = nullptr;
    input_.map = out_.map + n;
    encoder_->Decision()->SetInput(&input_);
}

krv_result krvCTrcScSliceData::EncodeFiller(int count, bool end_slice) {
    for (int k = 0; k < count; ++k, ++current_) {
        PlaceMb(current_);
        out_.arrays->qp[current_] = uint8_t(kTrcFillerQp);
        encoder_->StartMb();
        krv_result rc = encoder_->EncodeFiller(slice_type_);
        encoder_->EndMb();
        if (failed(rc)) {
            not_reencoded = 1;
            return rc;
        }
        encoder_->EndOfSlice(end_slice && k == count - 1);
    }
    return 0;
}

krv_result krvCTrcScSliceData::FillerSlice(int first, int count) {
    if (!encoder_ || !bits_ || !out_.picture) return kTrcSliceNoPicture;
    current_ = first;
    WriteSliceHeader(first);
    krv_result rc = StartSlice();
    if (!failed(rc)) rc = EncodeFiller(count, true);
    EndSlice();
    return bits_->Overflowed() ? kTrcSliceOverflow : rc;
}

}  // namespace ns_avc
