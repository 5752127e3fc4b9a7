// The units of one access unit: the codec's SEI messages, SPS and PPS on intra pictures,
// then the slices, which run as jobs inline or on the session's worker pool.
#include <algorithm>
#include <atomic>
#include <cstring>

#include "codec/avc/krv_adapt_quant.h"
#include "codec/avc/krv_background_detect.h"
#include "codec/avc/krv_enc_core.h"
#include "codec/avc/krv_enc_weighted_pred.h"
#include "codec/avc/krv_ltr_background.h"
#include "codec/avc/krv_pic_stats.h"
#include "codec/avc/krv_sc_scene_analysis.h"

namespace ns_avc {

using ns_util::krv_failed;

namespace {

// PPS variants: entropy_coding_mode_flag, weighted_pred_flag, transform_8x8_mode_flag.
struct pps_variant {
    int8_t cabac, weighted, t8x8;
};
constexpr pps_variant kPpsVariants[6] = {{0, 0, 0}, {0, 1, 0}, {0, 1, 1}, {1, 1, 0}, {1, 1, 1}, {1, 0, 0}};

// rbsp_trailing_bits and the end of the unit.
void end_unit(krvCEncBitstream* bits) {
    bits->PutOne();
    bits->FlushBits();
    bits->MarkNalEnd();
}

krv_result write_header_as(krvCNalHdrWriter* header, krvCEncBitstream* bits, int unit_type, int ref_idc) {
    header->Set(ref_idc, unit_type);
    return header->Process(bits);
}

}  // namespace

krv_result krvCEncoderCore::WriteFrameNals(krvCYuvPicture* frame, krvCEncBitstream** writers,
                                           krvEncFrameOutput* out) {
    krvCEncBitstream* bits = writers[0] = bits_[0].get();
    if (krv_result rc = WriteSeiUnits(bits); krv_failed(rc)) return rc;
    if (picture_type_ == kEncPicIdr || picture_type_ == kEncPicRefresh) {
        if (layer_->high_usage && roi_ != nullptr && roi_->assist != nullptr && roi_->frame != nullptr) {
            krvCNalHdrWriter header = *nal_header_;
            if (krv_result rc = krvWriteVideoAssistInfoSeiNal(&header, bits, assist_sei_.get(), *roi_->assist,
                                                              *roi_->frame);
                krv_failed(rc))
                return rc;
        }
        if (krv_result rc = WriteSps(bits, nal_header_.get()); krv_failed(rc)) return rc;
        if (krv_result rc = WritePpsSet(bits, nal_header_.get()); krv_failed(rc)) return rc;
    }
    pps_id_ = SelectPpsId();
    frame_pps_ = FindPpsWriter(pps_id_);
    if (frame_pps_ == nullptr) return kCoreNoPpsWriter;
    // The slices code with the entropy coder of the PPS they name: CABAC with 8x8 transforms
    // and no weighting has no variant of its own and names PPS 0, so such a picture is coded
    // with CAVLC, which a decoder holding that PPS reads.
    slice_layer_ = *layer_;
    slice_layer_.cavlc = frame_pps_->entropy_coding_mode_flag ? 0 : 1;
    const int idr = picture_type_ == kEncPicIdr;
    if (krv_result rc = PrepareSliceHeader(slice_count_, idr ? 5 : 1, nal_ref_idc_); krv_failed(rc)) return rc;
    return idr ? EncodeSlices(frame, writers, out) : EncodeSliceJobs(frame, writers, out);
}

krv_result krvCEncoderCore::EncodeSlices(krvCYuvPicture* frame, krvCEncBitstream** writers, krvEncFrameOutput* out) {
    return EncodeSliceJobs(frame, writers, out);
}

krvSeiEncoderSettings krvBitsInfoSettings(const krvLayerEncodeConfig& layer) {
    krvSeiEncoderSettings settings = {};
    settings.bitsInfoOn = layer.restricted_encoding != 0;
    const int32_t source[10] = {layer.profile_idc, layer.width,       layer.height,          layer.level_idc,
                                0,                 layer.slice.bytes, 0,                     layer.temporal_layers,
                                layer.rc_mode,     layer.ref_frames};
    std::copy(std::begin(source), std::end(source), settings.bitsInfoSource);
    settings.targetBitrate = layer.bitrate;
    return settings;
}

// The bits info when due, then the region-of-interest message.
krv_result krvCEncoderCore::WriteSeiUnits(krvCEncBitstream* bits) {
    const float rate = layer_->frame_rate > 0 ? layer_->frame_rate : 1.0f;
    bits_info_timing_.now += static_cast<uint32_t>(1000 / rate);
    if (layer_->restricted_encoding) {
        const krvSeiEncoderSettings settings = krvBitsInfoSettings(*layer_);
        krvCNalHdrWriter header = *nal_header_;
        int written = 0;
        if (krv_result rc = krvWriteBitsInfoSeiNal(bits, &header, bits_info_sei_.get(), settings, picture_type_,
                                                   &bits_info_timing_, &written);
            krv_failed(rc))
            return rc;
    }
    if (layer_->roi && roi_ != nullptr && roi_->frame != nullptr) {
        krvCNalHdrWriter header = *nal_header_;
        if (krv_result rc = krvWritePicRoiInfoSeiNal(&header, bits, roi_sei_.get(), *roi_->frame); krv_failed(rc))
            return rc;
    }
    return 0;
}

void krvCEncoderCore::ComputeCropping(krvEncCropping* out, const int32_t size[2], const krvLayerEncodeConfig& layer) {
    const int dx = layer.aligned_width - size[0], dy = layer.aligned_height - size[1];
    *out = {};
    if (dx >= 0 && dy >= 0 && (dx > 0 || dy > 0)) {
        out->flag = 1;
        out->right = dx / 2;
        out->bottom = dy / 2;
    }
}

krv_result krvCEncoderCore::WriteSps(krvCEncBitstream* bits, krvCNalHdrWriter* header) {
    if (krv_result rc = write_header_as(header, bits, 7, 3); krv_failed(rc)) return rc;
    krvCSpsWriter& s = *sps_;
    const int32_t size[2] = {layer_->width, layer_->height};
    ComputeCropping(&cropping_, size, *layer_);
    s.SetCropping({cropping_.flag, cropping_.left, cropping_.right, cropping_.top, cropping_.bottom});
    s.profile_idc = layer_->profile_idc;
    // The three bits after the five constraint flags say how far the stream leaves the
    // standard (the codec's own decoder reads them).
    s.constraint_tail = layer_->md_non_standard & 7;
    s.level_idc = layer_->level_idc;
    s.seq_parameter_set_id = 0;
    s.SetMaxNumRefFrames(layer_->ref_frames);
    s.gaps_in_frame_num_value_allowed_flag = 1;
    s.SetPicWidthInMbsMinus1(layer_->aligned_width < 32 ? 0 : (layer_->aligned_width >> 4) - 1);
    s.SetPicHeightInMapUnitsMinus1(layer_->aligned_height < 32 ? 0 : (layer_->aligned_height >> 4) - 1);
    s.direct_8x8_inference_flag = 1;
    vui_ = {};
    s.vui_parameters_present_flag = layer_->usage0 || layer_->high_usage_or_subtype;
    if (layer_->usage0) {
        vui_.aspect_ratio_info_present_flag = 1;
        vui_.aspect_ratio_idc = 1;
    }
    if (layer_->high_usage_or_subtype) {
        vui_.video_signal_type_present_flag = 1;
        vui_.video_format = 5;
        vui_.video_full_range_flag = layer_->color_range;
    }
    s.SetVui(&vui_);
    if (krv_result rc = s.Process(bits); krv_failed(rc)) return rc;
    end_unit(bits);
    return 0;
}

krv_result krvCEncoderCore::WritePpsSet(krvCEncBitstream* bits, krvCNalHdrWriter* header) {
    static constexpr int kAll[] = {0, 1, 2, 3, 4, 5};
    static constexpr int kMain[] = {0, 1, 3, 5};
    const int profile = layer_->profile_idc;
    int one[1] = {0};
    const int* variants = one;
    int count = 1;
    if (MultiPps()) {
        if (profile == 77) {
            variants = kMain;
            count = 4;
        } else if (profile == 100) {
            variants = kAll;
            count = 6;
        } else if (profile != 66) {
            return kCorePpsSetBadProfile;
        }
    } else if (profile == 77 || profile == 100) {
        one[0] = layer_->cavlc ? (layer_->wp ? 1 : 0) : (layer_->wp ? 3 : 5);
    } else if (profile != 66) {
        return kCorePpsBadProfile;
    }
    for (int i = 0; i < count; ++i)
        if (krv_result rc = WritePps(bits, header, i, variants[i]); krv_failed(rc)) return rc;
    return 0;
}

krv_result krvCEncoderCore::WritePps(krvCEncBitstream* bits, krvCNalHdrWriter* header, int index, int variant) {
    const pps_variant& v = kPpsVariants[variant];
    return WritePpsUnit(bits, header, index, MultiPps() ? variant : 0, {v.cabac, v.weighted, v.t8x8, 0});
}

krv_result krvCEncoderCore::WritePpsUnit(krvCEncBitstream* bits, krvCNalHdrWriter* header, int index, int id,
                                         const krvEncPpsFlags& flags) {
    if (!sps_) return kCorePpsNoSps;
    if (krv_result rc = write_header_as(header, bits, 8, 3); krv_failed(rc)) return rc;
    krvCPpsWriter& p = *pps_[index % kPpsWriters];
    if (krv_result rc = p.SetSpsWriter(sps_.get()); krv_failed(rc)) return kCorePpsNoSps;
    // The matrices are the ones the quantiser uses when the picture's PPS carries them.
    if (flags.matrices) p.SetDefaultScalingLists();
    p.pic_parameter_set_id = id;
    p.seq_parameter_set_id = 0;
    p.entropy_coding_mode_flag = flags.cabac;
    p.weighted_pred_flag = flags.weighted;
    p.transform_8x8_mode_flag = flags.t8x8;
    p.num_ref_idx_l0_default_active_minus1 = std::max(0, layer_->ref_frames - 1);
    p.extension_present = layer_->profile_idc == 100;
    p.pic_scaling_matrix_present_flag = flags.matrices;
    p.deblocking_filter_control_present_flag = 1;
    if (krv_result rc = p.Process(bits); krv_failed(rc)) return rc;
    end_unit(bits);
    return 0;
}

int krvCEncoderCore::SelectPpsId() const {
    if (!MultiPps() || layer_->q_matrix_active) return 0;
    const bool cabac = layer_->cavlc == 0, t8x8 = layer_->trans == 2;
    if (layer_->wp) return cabac ? (t8x8 ? 4 : 3) : (t8x8 ? 2 : 1);
    // CABAC without weighting and with 8x8 transforms has no variant of its own: the plain
    // CAVLC set stands in for it.
    return cabac && !t8x8 ? 5 : 0;
}

krvCPpsWriter* krvCEncoderCore::FindPpsWriter(int id) const {
    for (const auto& p : pps_)
        if (p && p->pic_parameter_set_id == id) return p.get();
    return nullptr;
}

krv_result krvCEncoderCore::PrepareSliceHeader(int slice_count, int nal_unit_type, int nal_ref_idc) {
    nal_header_->Set(nal_ref_idc, nal_unit_type);
    krvCSliceHdrWriter& h = *slice_header_;
    h.Set(nal_ref_idc, nal_unit_type);
    if (krv_failed(h.SetSps(sps_.get()))) return kCoreHeaderNoSps;
    if (frame_pps_ == nullptr || krv_failed(h.SetPps(frame_pps_))) return kCoreHeaderNoPps;
    h.first_mb_in_slice = 0;
    h.slice_type = pps_class_;
    h.pic_parameter_set_id = frame_pps_->pic_parameter_set_id;
    h.frame_num = frame_num_;
    h.idr_pic_id = idr_pic_id_;
    h.pic_order_cnt_lsb = poc_;
    h.num_ref_idx_active_override_flag = 1;
    h.num_ref_idx_l0_active_minus1 = reflist_ ? std::max(0, reflist_->list0_size() - 1) : 0;
    h.CopyRefListModification(modification_);
    h.CopyDecRefPicMarking(marking_record_);
    h.disable_deblocking_filter_idc = deblock_idc_;
    h.slice_alpha_c0_offset_div2 = alpha_div2_;
    h.slice_beta_offset_div2 = beta_div2_;

    const int made = PartitionRows(slice_count);
    if (rate_)
        if (krv_result rc = rate_->SetSlices(made, &rows_); krv_failed(rc)) return rc;
    slice_info_ = {};
    slice_info_.slice_count = made;
    slice_info_.frame_type = pps_class_;
    return 0;
}

int krvCEncoderCore::PartitionRows(int slice_count) {
    // Slice boundaries move by one row between frames, so that no row edge stays a slice
    // edge (and unpredicted) for long.
    const int width_mbs = layer_->aligned_width >> 4, height_mbs = layer_->aligned_height >> 4;
    const int parity = frame_num_;
    int made = slice_count > 0 ? slice_count : slice_count_;
    rows_.SetMode(1);
    rows_.Partition(uint32_t(width_mbs), uint32_t(height_mbs), &made, parity);
    slices_made_ = made;
    return made;
}

// ---- slice jobs

krv_result krvCEncoderCore::EncodeSliceJobs(krvCYuvPicture* frame, krvCEncBitstream** writers,
                                            krvEncFrameOutput* out) {
    ResetJobStats();
    const auto run_inline = [&](int i) -> krv_result {
        writers[i] = bits_[i].get();
        if (krv_result rc = PrepareJob(i, frame); krv_failed(rc)) return rc;
        return RunJob(current_job_);
    };
    if (slices_made_ <= 1) {
        if (krv_result rc = run_inline(0); krv_failed(rc)) return rc;
    } else if (layer_->thread.row_parallel == 1 || workers_ == 1) {
        for (int i = 0; i < slices_made_; ++i)
            if (krv_result rc = run_inline(i); krv_failed(rc)) return rc;
    } else {
        ns_util::krvCThreadMgr* pool = threads_ ? threads_->GetThreadMgr() : nullptr;
        if (pool == nullptr) return kCoreNoPool;
        MarkSliceTopRows(true);
        krv_result first = 0;
        for (int i = 0; i < slices_made_ && first == 0; ++i) {
            writers[i] = bits_[i].get();
            first = PrepareJob(i, frame);
            if (first == 0) first = pool->Run(this, current_job_);
            if (!krv_failed(first)) first = 0;
        }
        pool->Wait(-1);
        const krv_result jobs = pool->GetResult();
        if (first == 0 && krv_failed(jobs)) first = jobs;
        if (first != 0) {
            for (krvEncSliceJob& job : jobs_)
                job.busy = 0;
            return first;
        }
    }
    SumJobStats(&out->nal_count, out);
    return 0;
}

// The loop filter's edge strengths above a slice's first row need the last row of the slice
// above, which a parallel slice may still be coding: while the slices run, those rows filter
// as if across no slice edge (so nothing of the row above is read), and the frame's end puts
// the layer's choice back before it works their top edges out. Byte-budget slices run on one
// thread and keep their rows as they are.
void krvCEncoderCore::MarkSliceTopRows(bool running) {
    if (!deblock_ || !deblock_->Deferred || deblock_->Mode == 0 || deblock_idc_ != 0 || layer_->slice.bytes > 0)
        return;
    const int wmb = PicturesWide();
    for (int i = 1; i < slices_made_; ++i) {
        const int first_row = int(rows_.Pairs()[size_t(i)].start) / wmb;
        deblock_->FillMbFlags(running ? 2 : deblock_idc_, (2 * alpha_div2_ + 12) & 0xff, (2 * beta_div2_ + 12) & 0xff,
                              first_row * wmb, wmb);
    }
}

void krvCEncoderCore::ResetJobStats() {
    if (collector_) {
        collector_->words[2] = 0;
        collector_->words[3] = 0;
        collector_->words[4] = 0;
    }
    for (krvEncSliceJob& job : jobs_) {
        job.busy = 0;
        job.slice_index = 0;
        if (job.counters) *job.counters = {};
    }
}

// A worker gives its job record back while the dispatcher looks for a free one: the flag is
// read and written atomically, the worker's counters published with its release.
krv_result krvCEncoderCore::AcquireJob(krvEncSliceJob** out) {
    for (krvEncSliceJob& job : jobs_)
        if (std::atomic_ref<int32_t>(job.busy).load(std::memory_order_acquire) == 0) {
            job.busy = 1;
            *out = &job;
            return 0;
        }
    return kCoreNoFreeJob;
}

krv_result krvCEncoderCore::PrepareJob(int slice, krvCYuvPicture* frame) {
    if (krv_result rc = AcquireJob(&current_job_); krv_failed(rc)) return rc;
    krvEncSliceJob& job = *current_job_;
    job.slice_index = slice;
    job.frame = frame;
    job.recon = recon_;
    job.bits = bits_[slice].get();
    job.slice = slices_[slice].get();
    if (job.slice == nullptr) return kCoreNullJob;
    krvCEncSlice& s = *job.slice;
    if (krv_result rc = s.PrepareFrame(&slice_layer_); krv_failed(rc)) return rc;
    s.SetSliceNumber(slice);
    const auto& range = rows_.Pairs()[size_t(slice)];
    s.SetRange(int(range.start), int(range.end));
    s.SetRcSliceIndex(slice);
    AttachAnalysisMaps(slice);
    s.SetDirectInput(direct_mb_input());
    if (picture_type_ == kEncPicP || picture_type_ == kEncPicSkipped) {
        if (krv_result rc = s.SetRefList(reflist_->list0(), uint8_t(reflist_->list0_size()), 1); krv_failed(rc))
            return rc;
        if (krv_result rc = s.SetRefList(srclist_->list1(), uint8_t(srclist_->list1_size()), 0); krv_failed(rc))
            return rc;
        if (slice_header_->pred_weight_table.luma_weight_l0_flag[0]) {
            if (weighted_ref_ == nullptr || weighted_ref_->y() == nullptr) return kCoreNoWeightedRef;
            if (krv_result rc = s.SetWeightedPredRef(weighted_ref_, weighting_on_); krv_failed(rc)) return rc;
        }
    }
    s.SetFrameSliceInfo(slice_info_);
    return 0;
}

krv_result krvCEncoderCore::RunJob(krvEncSliceJob* job) {
    if (job == nullptr) return kCoreNullJob;
    // Entries beyond the partition's count are cleared; every entry within it holds at
    // least one macroblock, a picture of one macroblock too.
    if (job->slice_index >= slices_made_) return 0;
    krvCEncBitstream* bits = job->bits;
    const uint32_t before = bits->GetBitPos();
    krv_result rc = EncodeSliceRange(job);
    if (!krv_failed(rc)) {
        // A record given back may carry a later slice of the same frame: its counters add up.
        krvEncJobCounters& c = *job->counters;
        c.slices += 1;
        c.nal_units += bits->NalCount();
        c.bits += int32_t(bits->GetBitPos() - before);
    }
    std::atomic_ref<int32_t>(job->busy).store(0, std::memory_order_release);
    return krv_failed(rc) ? rc : 0;
}

void krvCEncoderCore::SumJobStats(int32_t* nal_count, krvEncFrameOutput* out) {
    int slices = 0, nals = 0, bits = 0, second = 0, flags = 0;
    for (const krvEncSliceJob& job : jobs_) {
        const krvEncJobCounters& c = *job.counters;
        if (c.bits == 0) continue;
        slices += c.slices;
        nals += c.nal_units;
        bits += c.bits;
        second += c.second;
        flags |= c.flags;
    }
    out->slice_count = slices;
    *nal_count = nals;
    if (collector_) {
        collector_->words[2] = bits;
        collector_->words[3] = second;
        collector_->words[4] = flags;
    }
}

// The analysis inputs of the slice's macroblocks: adaptive quantisation always, the
// background and long-term-reference maps and the block SADs for P and skipped pictures.
void krvCEncoderCore::AttachAnalysisMaps(int slice) {
    krvEncSliceAnalysis a;
    a.aq_offsets = aq_->map();
    a.aq_max_qp = aq_->qp_ceiling();
    if (picture_type_ == kEncPicP || picture_type_ == kEncPicSkipped) {
        a.ltr_flags = ltr_bg_->flag_map();
        a.ltr_values = ltr_bg_->value_map();
        a.background = bgd_->map();
    }
    slices_[slice]->SetAnalysisInfo(a);
}

krv_result krvCEncoderCore::EncodeSliceRange(krvEncSliceJob* job) {
    if (job->slice == nullptr) return kCoreNullJob;
    const krv_result rc = job->slice->EncodeRange(job->frame, job->recon, job->bits);
    if (krv_failed(rc)) return rc;
    if (const int32_t* stats = job->slice->Stats()) {
        job->counters->second += stats[3];
        job->counters->flags |= stats[4];
    }
    return 0;
}

}  // namespace ns_avc
