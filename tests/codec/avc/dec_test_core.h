// A test driver that plays the decode core's loop over an H.264 byte stream until the core
// exists: parameter sets and slice headers through the NAL manager, one picture of the
// picture buffer per access unit, list 0 per slice, the slices through a slice-data object,
// then whole-picture deblocking, borders and reference marking. It hands each finished
// picture's display region (I420) to the caller.
#pragma once

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "codec/avc/dec_test_support.h"
#include "codec/avc/krv_deblock.h"
#include "codec/avc/krv_dec_collector.h"
#include "codec/avc/krv_dec_bitstream.h"
#include "codec/avc/krv_dec_reflist.h"
#include "codec/avc/krv_dec_slice_data.h"
#include "codec/avc/krv_nal_manager.h"

namespace miravon::test {

// Decodes an H.264 byte stream picture by picture and passes each one, cropped, to a callback.
// Decode cuts the stream into NAL units and gives parameter sets and slice headers to the manager;
// a picture's first slice opens it through StartPicture, which has Setup size the buffers.
// DecodeSlice then fills the picture, and FinishPicture closes it at a delimiter, at the next
// slice that begins at macroblock 0, or at the end of the stream. in_picture_ and slice_count_
// hold the position between these steps, and the per-macroblock arrays carry slice results over to
// the deblocking. A failing step ends Decode with its code.
class dec_test_core {
public:
    using sink = std::function<void(const std::vector<uint8_t>& i420)>;

    // threads > 0: every picture pipelined (one slice each) on a pool of that many, the loop
    // filter following row by row.
    explicit dec_test_core(uint32_t cpu_flags = 0, int threads = 0) : cpu_flags_(cpu_flags), threads_(threads) {}
    // The slice-data object holds pointers into arrays_ and storage_, which are declared after it
    // and so would be destroyed before it; the reset makes it go first.
    ~dec_test_core() { slice_data_.reset(); }

    // Decodes the whole stream; the first failure's code, else 0.
    uint32_t Decode(const std::vector<uint8_t>& stream, const sink& out) {
        // One buffer serves every unit, so a slice must be fully decoded before the next
        // extraction overwrites the bytes its reader points at.
        std::vector<uint8_t> rbsp(stream.size() + 16);
        const auto total = static_cast<int32_t>(stream.size());
        int32_t at = 0;
        while (at < total) {
            int32_t length = 0, consumed = 0;
            // A failed extraction ends the loop, not the call: the picture decoded so far is still
            // finished and delivered below.
            if (ns_avc::krvExtractNalRbsp(stream.data() + at, rbsp.data(), &length, &consumed, total - at, 2) != 0)
                break;
            at += consumed;
            if (length == 0) continue;
            ns_avc::krvCDecBitstream reader;
            reader.Init(rbsp.data(), length);
            if (header_.Process(&reader) != 0) continue;
            const int type = header_.nal_unit_type;
            if (type == 9) {
                if (uint32_t rc = FinishPicture(out)) return rc;
                continue;
            }
            // Only the low 16 bits of a ParseNal result count as failure here; a code with only
            // higher bits set lets decoding go on.
            if (type == 7 || type == 8) {
                if (uint32_t rc = manager_.ParseNal(&reader, header_, 0); rc & 0xffff) return rc;
                continue;
            }
            // Other unit types, such as SEI (6), are dropped without closing the open picture.
            if (type != 1 && type != 5) continue;
            {
                // The first field of a slice header is its first macroblock. It is read from a
                // copy of the reader, so that ParseNal still starts at the beginning of the
                // header. A 0 while a picture is open means that a new picture begins, which also
                // separates pictures in streams without delimiters.
                ns_avc::krvCDecBitstream peek = reader;
                if (peek.ReadUe() == 0 && in_picture_) {
                    if (uint32_t rc = FinishPicture(out)) return rc;
                }
            }
            // The slice count doubles as the record index: the picture's first slice uses record
            // 0, the second record 1. FinishPicture must therefore run before this line when a new
            // picture starts, because it sets the count back to 0.
            if (uint32_t rc = manager_.ParseNal(&reader, header_, slice_count_); rc & 0xffff) return rc;
            ns_avc::krvCSliceHdrParser* h = manager_.GetRecordPayload(slice_count_);
            ++slice_count_;
            if (!in_picture_) {
                if (uint32_t rc = StartPicture(*h)) return rc;
            }
            if (uint32_t rc = DecodeSlice(*h, &reader)) return rc;
        }
        // No later unit closes the last picture, so the end of the stream does.
        return FinishPicture(out);
    }

    int pictures() const { return pictures_; }
    // Statistics with per-macroblock records, as the core's collector keeps them; the sink
    // may read the records of the picture it is given.
    void EnableStats() { collector_.SetEnabled(1); }
    const ns_avc::krvDecStats& stats() const { return collector_.stats; }
    ns_avc::krvCDecCollector& collector() { return collector_; }

private:
    uint32_t Setup(const ns_avc::krvCSpsNal& sps) {
        ns_avc::krvFrameSize coded{};
        ns_avc::krvCropRect crop{};
        sps.GetFrameSize(&coded, &crop);
        const int w = coded.width, h = coded.height;
        // Setup is called for every picture; an unchanged coded size returns here, so the picture
        // buffer and its references survive from one picture to the next.
        if (w == width_ && h == height_ && slice_data_) return 0;
        width_ = w;
        height_ = h;
        crop_ = crop;
        width_mbs_ = w / 16;
        height_mbs_ = h / 16;
        const int mbs = width_mbs_ * height_mbs_;
        // At least one reference is kept, and the buffer gets one picture more for the one being
        // decoded: a stream that declares 0 reference frames gets 2 pictures, one that declares 4
        // gets 5.
        const int refs = sps.max_num_ref_frames < 1 ? 1 : sps.max_num_ref_frames;
        if (uint32_t rc = dpb_.Init(w, h, {crop.x, crop.y, crop.width, crop.height}, refs + 1)) return rc;
        // The getter's value is 4 below the real exponent: 0 gives a MaxFrameNum of 16, and 4
        // gives 256.
        list_.MaxFrameNum = 1 << (sps.GetLog2MaxFrameNum() + 4);
        if (uint32_t rc = list_.Init(refs)) return rc;
        deblock_.reset(ns_avc::krvCDeblock::Create(0, cpu_flags_, nullptr));
        if (uint32_t rc = deblock_->Alloc(mbs)) return rc;
        deblock_->Deferred = threads_ > 0 ? 0 : 1;
        deblock_->SetMode(1);
        uint32_t rc = 0;
        if (threads_ > 0) {
            if (!wrapper_.CreateThreadMgr(threads_, &rc)) return rc;
            wrapper_.CalcThreadNum(threads_, 0, 0, w, h);
            if ((rc = store_.Alloc(mbs, height_mbs_))) return rc;
        }
        slice_data_.reset(ns_avc::krvCreateDecSliceData(0, &wrapper_, 0, cpu_flags_, deblock_.get(), &rc));
        if (!slice_data_) return rc;
        if ((rc = slice_data_->SetPictureSize(&sps, 0))) return rc;
        if ((rc = collector_.Alloc(mbs))) return rc;
        // The slice data gets the addresses of the collector's fields, so collector_ has to
        // outlive it.
        slice_data_->SetCoreStats(&collector_.stats, &collector_.enabled);
        storage_.clear();
        for (size_t i = 0; i < 15; ++i)
            storage_.emplace_back(ns_avc::kMbInfoElementSize[i] * static_cast<size_t>(mbs));
        // The sixteenth array, ref_pic, has four int8_t entries per macroblock: 396 bytes for a
        // 176x144 picture of 11 x 9 = 99 macroblocks. The pointers below are taken only once all
        // arrays exist, and any rebuild of storage_ must set them again.
        storage_.emplace_back(4 * static_cast<size_t>(mbs));
        auto* a = &arrays_;
        a->slice_num = reinterpret_cast<int32_t*>(storage_[0].data());
        a->mb_type = storage_[1].data();
        a->intra_modes = reinterpret_cast<uint8_t(*)[16]>(storage_[2].data());
        a->intra_edge = reinterpret_cast<uint8_t(*)[8]>(storage_[3].data());
        a->qp = storage_[4].data();
        a->qp_chroma = storage_[5].data();
        a->mv = reinterpret_cast<uint32_t(*)[16]>(storage_[6].data());
        a->ref = reinterpret_cast<int8_t(*)[4]>(storage_[7].data());
        a->total_coeff = reinterpret_cast<uint8_t(*)[24]>(storage_[8].data());
        a->neighbour_value = reinterpret_cast<uint32_t*>(storage_[9].data());
        a->cbp = reinterpret_cast<uint32_t*>(storage_[10].data());
        a->cbf = reinterpret_cast<uint32_t*>(storage_[11].data());
        a->mvd = reinterpret_cast<uint32_t(*)[16]>(storage_[12].data());
        a->chroma_pred_mode = storage_[13].data();
        a->i16_mode = storage_[14].data();
        a->ref_pic = reinterpret_cast<int8_t(*)[4]>(storage_[15].data());
        slice_data_->arrays = &arrays_;
        slice_data_->store = &store_;
        slice_data_->mode = threads_ > 0 ? 1 : 0;
        return 0;
    }

    uint32_t StartPicture(const ns_avc::krvCSliceHdrParser& h) {
        if (uint32_t rc = Setup(*h.Sps())) return rc;
        ns_avc::krvCYuvPicture* p = nullptr;
        if (uint32_t rc = list_.GetNewPicture(&p)) return rc;
        p->FrameNum = p->PicNum = h.frame_num;
        p->kind = h.nal_unit_type == 5 ? 2 : 0;
        picture_ = p;
        nal_ref_idc_ = h.nal_ref_idc;
        // Copied from the first slice, because FinishPicture clears the slice records before it
        // applies the marking.
        marking_ = h.dec_ref_pic_marking;
        // Wipes the slice numbers of the previous picture, so that its macroblocks do not look
        // like decoded neighbours in this one. The size comes from the storage, since the array
        // itself is only a pointer here.
        std::memset(arrays_.slice_num, 0, storage_[0].size());
        store_.ClearFlags();
        deblock_->SetGeometry(p->luma_stride(), p->chroma_stride(), width_mbs_);
        if (uint32_t rc = slice_data_->SetPps(h.Pps())) return rc;
        if (uint32_t rc = slice_data_->SetTargetPicture(p)) return rc;
        in_picture_ = true;
        return 0;
    }

    uint32_t DecodeSlice(const ns_avc::krvCSliceHdrParser& h, ns_avc::krvCDecBitstream* reader) {
        const int mbs = width_mbs_ * height_mbs_;
        // Only P slices need list 0; for other slice types the reference list is left as it is.
        if (h.SliceTypeMod5() == ns_avc::krvCSliceNalHeader::kSliceP) {
            if (uint32_t rc = list_.InitRefPicList0(h.frame_num)) return rc;
            const int active = h.num_ref_idx_l0_active_minus1 + 1;
            if (uint32_t rc = list_.ModifyRefPicList0(active, &h.ref_list_modification); rc & 0xffff) return rc;
            // Maps each list entry to its index in the picture buffer by comparing pointers. With
            // list 0 holding buffer pictures 2 and 0, slots starts 2, 0; an entry that matches no
            // picture keeps 0.
            int8_t slots[16] = {};
            for (int i = 0; i < active && i < 16; ++i)
                for (int k = 0; k < dpb_.count(); ++k)
                    if (dpb_.picture(k) == list_.list0[i]) slots[i] = static_cast<int8_t>(k);
            if (uint32_t rc = slice_data_->SetRefList(list_.list0, slots, active)) return rc;
        }
        slice_data_->header = &h;
        slice_data_->first_mb = h.first_mb_in_slice;
        slice_data_->end_mb = mbs;
        // The filter offsets are stored doubled and shifted by 12, so the standard's range of -6
        // to 6 becomes 0 to 24. Where the slice ends is not known yet, so its settings cover the
        // rest of the picture: with 99 macroblocks, a slice starting at 40 fills 59, and a
        // following slice overwrites its own part.
        deblock_->FillMbFlags(h.disable_deblocking_filter_idc, 2 * h.slice_alpha_c0_offset_div2 + 12,
                              2 * h.slice_beta_offset_div2 + 12, h.first_mb_in_slice, mbs - h.first_mb_in_slice);
        return slice_data_->DecodeSlice(reader);
    }

    uint32_t FinishPicture(const sink& out) {
        // With no picture open this does nothing, so a delimiter ahead of the first picture is
        // harmless.
        if (!in_picture_) return 0;
        in_picture_ = false;
        slice_count_ = 0;
        manager_.ClearSlices();
        ns_avc::krvCYuvPicture* p = picture_;
        // Filtering waits until all slices are decoded, because intra prediction needs unfiltered
        // neighbours. The borders come after it, since they must repeat the filtered edge samples
        // that later pictures predict from.
        if (deblock_->Mode == 1)
            deblock_->FilterMbRows(p->y(), p->u(), p->v(), arrays_.qp, arrays_.qp_chroma, arrays_.mb_type, height_mbs_);
        p->ExtendBorders();
        if (uint32_t rc = list_.MarkReference(&marking_, nal_ref_idc_ != 0); rc & 0xffff) return rc;
        std::vector<uint8_t> i420;
        // Appends a cropped plane row by row without the stride padding; a 1920x1080 region gives
        // one 1920x1080 plane, then two of 960x540.
        const auto plane = [&](const uint8_t* base, int stride, int x, int y, int w, int h) {
            for (int r = 0; r < h; ++r)
                i420.insert(i420.end(), base + (y + r) * stride + x, base + (y + r) * stride + x + w);
        };
        plane(p->y(), p->luma_stride(), crop_.x, crop_.y, crop_.width, crop_.height);
        plane(p->u(), p->chroma_stride(), crop_.x / 2, crop_.y / 2, crop_.width / 2, crop_.height / 2);
        plane(p->v(), p->chroma_stride(), crop_.x / 2, crop_.y / 2, crop_.width / 2, crop_.height / 2);
        out(i420);
        // Counted after the callback returns, so a callback that reads pictures() sees 0 during
        // the first picture.
        ++pictures_;
        p->allocator()->ReleaseBuffer(p->buffer(), 1);
        list_.SelectNextTarget();
        return 0;
    }

    uint32_t cpu_flags_;
    int threads_;
    ns_util::krvCThreadMgrWrapper wrapper_;
    ns_avc::krvMbDeferredStore store_;
    counting_callback callback_;
    // The declaration order matters from callback_ to list_: each initialiser uses the member
    // before it, and destruction runs the other way, so list_ goes before dpb_ and dpb_ before the
    // allocator.
    std::unique_ptr<ns_util::krvCAllocator> allocator_ = ns_util::krvCAllocator::Create(&callback_);
    ns_avc::krvCDpbMgr dpb_{allocator_.get()};
    ns_avc::krvCDecReflist list_{&dpb_};
    ns_avc::krvCNalManager manager_;
    ns_avc::krvCNalHdrParser header_;
    std::unique_ptr<ns_avc::krvCDeblock> deblock_;
    ns_avc::krvCDecCollector collector_{0};
    std::unique_ptr<ns_avc::krvCDecSliceData> slice_data_;
    std::vector<std::vector<uint8_t>> storage_;
    ns_avc::krvMbInfoArrays arrays_{};
    ns_avc::krvCYuvPicture* picture_ = nullptr;
    ns_avc::krvDecRefPicMarking marking_{};
    int nal_ref_idc_ = 0;
    int width_ = 0, height_ = 0, width_mbs_ = 0, height_mbs_ = 0;
    ns_avc::krvCropRect crop_{};
    int slice_count_ = 0;
    bool in_picture_ = false;
    int pictures_ = 0;
};

}  // namespace miravon::test
