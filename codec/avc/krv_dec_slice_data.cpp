#include "codec/avc/krv_dec_slice_data.h"

#include <cstring>
#include <new>

namespace ns_avc {

krvCDecSliceData::krvCDecSliceData(uintptr_t alloc_context, ns_util::krvCThreadMgrWrapper* threads,
                                   uint32_t cpu_flags, krvCDeblock* deblock)
    : alloc_context_(alloc_context), threads_(threads), cpu_flags_(cpu_flags), deblock_(deblock) {}

krvCDecSliceData::~krvCDecSliceData() {
    FreeRowBuffers();
    Uninit();
}

ns_util::krv_result krvCDecSliceData::Run(void*) {
    return 0;
}

uint32_t krvCDecSliceData::Init(int kind) {
    uint32_t rc = 0;
    decoder_.reset(krvCreateMbDecoder(alloc_context_, kind, cpu_flags_, &context_, &rc));
    if (decoder_) collector_ = krvCDecCollector::Create(alloc_context_, &rc);
    if (!decoder_ || !collector_) {
        Uninit();
        return rc ? rc : kSliceDataInitFailed;
    }
    return 0;
}

void krvCDecSliceData::Uninit() {
    collector_.reset();
    decoder_.reset();
}

void krvCDecSliceData::SetCoreStats(krvDecStats* stats, const int32_t* enabled) {
    core_stats_ = stats;
    core_enabled_ = enabled;
    decoder_->core_stats = stats;
    decoder_->core_enabled = enabled;
}

void krvCDecSliceData::FreeRowBuffers() {
    if (decoder_) decoder_->FreeRowBuffers();
}

uint32_t krvCDecSliceData::SetPictureSize(const krvCSpsNal* sps, int) {
    FreeRowBuffers();
    width_mbs_ = sps->pic_width_in_mbs_minus1 + 1;
    height_mbs_ = sps->pic_height_in_map_units_minus1 + 1;
    width_ = 16 * width_mbs_;
    height_ = 16 * height_mbs_;
    mb_count_ = width_mbs_ * height_mbs_;
    context_.width = static_cast<uint16_t>(width_);
    context_.height = static_cast<uint16_t>(height_);
    context_.width_mbs = static_cast<uint16_t>(width_mbs_);
    const uint32_t rc = decoder_->AllocRowBuffers(width_);
    if (rc) FreeRowBuffers();
    return rc;
}

uint32_t krvCDecSliceData::SetPps(const krvCPpsNal* pps) {
    if (!pps) return kSliceDataNullPps;
    pps_ = pps;
    decoder_->SelectEntropy(pps->entropy_coding_mode_flag, 0);
    const uint8_t* const* lists = pps->scaling_list;
    uint32_t rc = decoder_->SelectReconstruction(pps->pic_scaling_matrix_present_flag, lists, lists + 6);
    decoder_->deferred = mode == 1;
    context_.constrained_intra_pred_flag = static_cast<uint8_t>(pps->constrained_intra_pred_flag);
    context_.transform_8x8_mode_flag = static_cast<uint8_t>(pps->transform_8x8_mode_flag);
    context_.chroma_qp_index_offset = static_cast<int8_t>(pps->chroma_qp_index_offset);
    return rc;
}

uint32_t krvCDecSliceData::SetTargetPicture(const krvCYuvPicture* picture) {
    if (!picture || !picture->y() || !picture->u() || !picture->v()) return kSliceDataNullPicture;
    target_[0] = picture->y();
    target_[1] = picture->u();
    target_[2] = picture->v();
    luma_stride_ = picture->luma_stride();
    return 0;
}

uint32_t krvCDecSliceData::SetRefList(krvCYuvPicture* const* list, const int8_t* slots, int count) {
    ref_count_ = count < 0 ? 0 : count > 16 ? 16 : count;
    for (int i = 0; i < ref_count_; ++i) {
        const krvCYuvPicture* p = list[i];
        if (!p) return kSliceDataNullReference;
        if ((p->state == kPicReference || p->state == kPicNonExisting) && (!p->y() || !p->u() || !p->v()))
            return kSliceDataNullReference;
        ref_[i][0] = p->y();
        ref_[i][1] = p->u();
        ref_[i][2] = p->v();
        context_.ref_state[i] = static_cast<uint8_t>(p->state == kPicNonExisting ? kPicReference : p->state);
        context_.ref_pic_id[i] = slots ? slots[i] : static_cast<int8_t>(i);
    }
    for (int i = ref_count_; i < 16; ++i)
        context_.ref_state[i] = 0;
    return 0;
}

uint32_t krvCDecSliceData::StartSlice(krvCDecBitstream* reader) {
    if (!pps_) return kSliceDataNoPps;
    const krvCSliceNalHeader& h = *header;
    context_.qp = static_cast<int8_t>(((pps_->pic_init_qp_minus26 + h.slice_qp_delta + 78) % 52 + 52) % 52);
    context_.num_ref_idx_l0_active = static_cast<uint8_t>(h.num_ref_idx_l0_active_minus1 + 1);
    context_.slice_num = h.first_mb_in_slice + 1;
    context_.skip_run = -1;
    context_.stride = luma_stride_;
    const int type = h.SliceTypeMod5();
    context_.weights = type == krvCSliceNalHeader::kSliceP && pps_->weighted_pred_flag ? &h.pred_weight_table : nullptr;
    decoder_->slice_type = type;
    current_ = h.first_mb_in_slice;
    if (!reader) return kSliceDataNullReader;
    decoder_->SetBitReader(reader);
    if (pps_->entropy_coding_mode_flag)
        return decoder_->InitCabac(type == krvCSliceNalHeader::kSliceI ? kCabacModelI : h.cabac_init_idc, context_.qp);
    return 0;
}

uint32_t krvCDecSliceData::StartMb(krvMbContext* c, krvCMbDecoder* decoder, int index) {
    if (index >= mb_count_) return kSliceDataMbBeyondPicture;
    if (index >= end_mb || index < first_mb) return kSliceDataMbOutsideSlice;
    const int column = index % width_mbs_, row = index / width_mbs_;
    const bool next_in_row = index > c->mb_index && index == c->mb_index + 1 && column > 0 &&
                             index > header->first_mb_in_slice;
    c->mb_index = index;
    c->mb_x = static_cast<uint16_t>(column);
    c->mb_y = static_cast<uint16_t>(row);
    const int refs = decoder->slice_type == krvCSliceNalHeader::kSliceI ? 0 : ref_count_;
    if (next_in_row) {
        c->plane[0] += 16;
        c->plane[1] += 8;
        c->plane[2] += 8;
        for (int i = 0; i < refs; ++i) {
            c->ref_plane[i][0] += 16;
            c->ref_plane[i][1] += 8;
            c->ref_plane[i][2] += 8;
        }
        decoder->AdvanceMbInfoCursor();
        return 0;
    }
    const ptrdiff_t luma = 16 * static_cast<ptrdiff_t>(row) * luma_stride_ + 16 * column;
    const ptrdiff_t chroma = 8 * static_cast<ptrdiff_t>(row) * (luma_stride_ / 2) + 8 * column;
    c->plane[0] = target_[0] + luma;
    c->plane[1] = target_[1] + chroma;
    c->plane[2] = target_[2] + chroma;
    for (int i = 0; i < refs; ++i) {
        c->ref_plane[i][0] = ref_[i][0] + luma;
        c->ref_plane[i][1] = ref_[i][1] + chroma;
        c->ref_plane[i][2] = ref_[i][2] + chroma;
    }
    decoder->SetMbInfoCursor(arrays, index, width_mbs_);
    return 0;
}

uint32_t krvCDecSliceData::FinishMb() {
    const krvMbContext& c = context_;
    uint32_t rc = 0;
    if (deblock_ && deblock_->Allocated) {
        deblock_->ComputeMbStrength(*decoder_->cursor(), c.mb_index, c.transform_8x8, c.mb_x > 0, c.mb_y > 0);
        if (deblock_->Mode != 1 && c.mb_x == width_mbs_ - 1) {
            const int row_start = c.mb_y * width_mbs_;
            const int cstride = luma_stride_ / 2;
            rc = deblock_->FilterRow(target_[0] + 16 * c.mb_y * static_cast<ptrdiff_t>(luma_stride_),
                                     target_[1] + 8 * c.mb_y * static_cast<ptrdiff_t>(cstride),
                                     target_[2] + 8 * c.mb_y * static_cast<ptrdiff_t>(cstride), arrays->qp + row_start,
                                     arrays->qp_chroma + row_start, arrays->mb_type + row_start, row_start);
        }
    }
    ++collector_->stats.decoded_mbs;
    collector_->stats.qp_sum += static_cast<uint32_t>(c.qp);
    ++current_;
    return rc;
}

uint32_t krvCDecSliceData::DecodeSlice(krvCDecBitstream* reader) {
    collector_->SetEnabled(0);
    if (mode != 0) return 0;
    context_.mb_index = -1;
    if (uint32_t rc = StartSlice(reader)) return rc;
    const int type = header->SliceTypeMod5();
    krvCDecBitstream::Range range;
    reader->GetRange(&range);
    const int64_t limit = range.length * int64_t{8};
    for (;;) {
        if (uint32_t rc = StartMb(&context_, decoder_.get(), current_)) return rc;
        const auto position = [&] {
            return decoder_->cabac ? decoder_->cabac_syntax()->BitsConsumed() : reader->BitsConsumed();
        };
        const bool stats = core_enabled_ && *core_enabled_ && core_stats_ && core_stats_->mb_records;
        const int64_t before = stats ? position() : 0;
        if (uint32_t rc = decoder_->DecodeMb(type)) return rc;
        // A skip run ends the macroblock without an end-of-slice test (CAVLC), as does a
        // skipped macroblock's (CABAC reads it after every macroblock).
        const bool pending = !decoder_->cabac && context_.skip_run > 0;
        const uint32_t ended = pending ? 0 : decoder_->syntax()->ReadEndOfSlice();
        const int64_t used = position();
        if (stats) {
            const auto bits = static_cast<uint32_t>(used - before);
            std::memcpy(core_stats_->mb_records + kMbRecordBytes * static_cast<size_t>(context_.mb_index) +
                            mb_record::kBits,
                        &bits, 4);
        }
        if (used > limit) return kSliceDataPastData;
        if (uint32_t rc = FinishMb()) return rc;
        if (ended) return 0;
    }
}

krvCDecSliceData* krvCreateDecSliceData(uintptr_t alloc_context, ns_util::krvCThreadMgrWrapper* threads, int kind,
                                        uint32_t cpu_flags, krvCDeblock* deblock, uint32_t* result) {
    auto* s = new (std::nothrow) krvCDecSliceData(alloc_context, threads, cpu_flags, deblock);
    uint32_t rc = s ? s->Init(kind) : kSliceDataNotCreated;
    if (s && (rc & 0xffff)) {
        delete s;
        s = nullptr;
    } else if (s) {
        rc = 0;
    }
    if (result) *result = rc;
    return s;
}

}  // namespace ns_avc
