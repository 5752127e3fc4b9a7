// A slice object as the encoder core drives it, for tests and benchmarks alike: the
// parameter sets and the slice-header template, a fixed-QP rate controller, the picture's
// macroblock records, an optional loop filter and worker pool, and one bit writer per
// picture. It codes an IDR picture and then P pictures, each predicted from the one before,
// into an Annex-B stream, and keeps every reconstruction.
#pragma once

#include <algorithm>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "codec/avc/krv_enc_slice.h"
#include "enc_slice_harness.h"

namespace enc_test {

struct slice_options {
    bool cabac = false;
    bool t8x8 = false;
    int qp = 28;
    int md = 5;
    int slice_bytes = 0;  // a byte budget per slice (0: whole slices)
    bool deblock = false; // the loop filter, row by row, and in the slice headers
    int threads = 0;      // 0: thread mode 0; else thread mode 1 with threads - 1 row workers
    int kind = 0;         // 1: screen content
    int text_mode = 0;    // screen content: written in the SPS; 2 also lets I slices copy from themselves
    bool row_filter = false;  // thread mode 1: the row workers filter, not the writer
    // Thread mode 0: this many slice objects share the picture's rows; with pool_threads > 1
    // each one's range runs as a job on the pool, as the core runs them.
    int slices = 1;
    int pool_threads = 0;
    uint32_t cpu_flags = 0;  // the kernels the slices may use (0: the plain ones)
};

class slice_rig {
public:
    slice_rig(int wmb, int hmb, const slice_options& o)
        : w(wmb), h(hmb), opt(o) {
        krv_result code = 0;
        nal = krvCNalHdrWriter::Create(&code);
        templ = krvCSliceHdrWriter::Create(&code);
        sps = krvCSpsWriter::Create(krvCNalUnitHeader(), &code);
        pps = krvCPpsWriter::Create(krvCNalUnitHeader(), &code);
        sps->profile_idc = 100;
        sps->level_idc = 40;
        sps->seq_parameter_set_id = 0;
        sps->max_num_ref_frames = 1;
        sps->gaps_in_frame_num_value_allowed_flag = 0;
        sps->direct_8x8_inference_flag = 1;
        sps->SetPicWidthInMbsMinus1(w - 1);
        sps->SetPicHeightInMapUnitsMinus1(h - 1);
        sps->constraint_tail = o.text_mode;
        pps->pic_parameter_set_id = 0;
        pps->seq_parameter_set_id = 0;
        pps->entropy_coding_mode_flag = o.cabac ? 1 : 0;
        pps->extension_present = 1;
        pps->transform_8x8_mode_flag = o.t8x8 ? 1 : 0;
        pps->SetSpsWriter(sps.get());
        templ->SetSps(sps.get());
        templ->SetPps(pps.get());
        templ->pic_parameter_set_id = 0;
        templ->disable_deblocking_filter_idc = o.deblock ? 0 : 1;

        cfg.width = cfg.aligned_width = cfg.source_width = 16 * w;
        cfg.height = cfg.aligned_height = cfg.source_height = 16 * h;
        cfg.fixed_qp = o.qp;
        cfg.temporal_layers = 1;
        cfg.md = o.md;
        cfg.cavlc = o.cabac ? 0 : 1;
        cfg.trans = o.t8x8 ? 2 : 1;
        if (o.slice_bytes) {
            cfg.slice.mode = 2;
            cfg.slice.bytes = o.slice_bytes;
        }
        cfg.slice.intra_copy = o.text_mode == 2 ? 1 : 0;
        cfg.thread.row_parallel = o.threads ? 1 : 0;
        cfg.thread.threads = o.threads;
        cfg.thread.row_filter = o.row_filter ? 1 : 0;
        rate.Init(&cfg);
        rate.SetSlices(8, nullptr);

        if (o.deblock) {
            filter.reset(krvCDeblock::Create(0, 0, &pool));
            filter->Alloc(w * h);
        }
        if (o.threads || o.pool_threads > 1) {
            // As the core sets its pool up: as many workers as the layer's thread count.
            const int workers = std::clamp(o.threads ? o.threads : o.pool_threads, 1, 8);
            pool.CreateThreadMgr(workers, &code);
            pool.SetThreadCounts(workers, workers);
            deferred.Alloc(w * h);
        }
        for (int s = 0; s < std::max(o.slices, 1); ++s) {
            auto made = krvCEncSlice::Create(0, o.kind, o.cpu_flags, nal.get(), templ.get(), filter.get(),
                                             &pool, &created);
            if (!made) return;
            opened = made->Open(&cfg);
            if (opened == 0) opened = made->SetRateCtrl(&rate);
            if (opened != 0) return;
            (s ? more_slices.emplace_back() : slice) = std::move(made);
        }
        put_parameter_sets();
    }

    // Codes `src` as the next picture, macroblocks first..last (last < 0: to the end; one
    // slice object only): EncodeRange's result, the first failing one of several slices.
    krv_result code(yuv& src, int first = 0, int last = -1) {
        recs.push_back(std::make_unique<yuv>(w, h, 32));
        infos.push_back(std::make_unique<records>(size_t(w) * size_t(h)));
        return run(src, first, last, true);
    }
    // Codes `src` once more as the last picture (the same reference and frame number) into
    // its reconstruction; the stream stays as it was. Benchmarks repeat a picture so.
    krv_result recode(yuv& src) { return run(src, 0, -1, false); }

    yuv& reconstruction(size_t i) { return *recs[i]; }
    // The bit positions where this picture's NAL units end.
    std::vector<uint32_t> nal_ends() const { return {bits.NalEnds(), bits.NalEnds() + bits.NalCount()}; }

    const int w, h;
    const slice_options opt;
    krvLayerEncodeConfig cfg{};
    std::unique_ptr<krvCNalHdrWriter> nal;
    std::unique_ptr<krvCSliceHdrWriter> templ;
    std::unique_ptr<krvCSpsWriter> sps;
    std::unique_ptr<krvCPpsWriter> pps;
    krvCDisableRateCtrl rate{0};
    ns_util::krvCThreadMgrWrapper pool;
    std::unique_ptr<krvCDeblock> filter;
    std::vector<std::unique_ptr<records>> infos;
    krvEncMbDeferredInfo deferred;
    std::unique_ptr<krvCEncSlice> slice;
    std::vector<std::unique_ptr<krvCEncSlice>> more_slices;  // slices 1.. of the picture
    krv_result created = 1, opened = 1;
    std::vector<std::unique_ptr<yuv>> recs;
    std::vector<uint8_t> buffer;
    krvCEncBitstream bits;
    std::vector<std::vector<uint8_t>> slice_buffers;  // with several slices: one output each
    std::deque<krvCEncBitstream> slice_bits;
    std::string stream;  // Annex B, parameter sets first
    bool set_refs = true;  // code() gives the slice list 0 (the picture before)
    size_t output_bytes = 0;  // the picture's output window (0: room for any picture)

private:
    struct job {
        krvCEncSlice* slice;
        krvCYuvPicture *src, *rec;
        krvCEncBitstream* bits;
        krv_result rc;
    };
    // What the core's pool runs per slice: the slice's whole range.
    struct job_routine final : ns_util::krvIThreadRoutine {
        krv_result Run(void* param) override {
            job& j = *static_cast<job*>(param);
            return j.rc = j.slice->EncodeRange(j.src, j.rec, j.bits);
        }
    };

    krv_result run(yuv& src, int first, int last, bool append) {
        const bool intra = recs.size() == 1;
        const int frame = int(recs.size()) - 1;
        yuv& rec = *recs.back();
        nal->Set(3, intra ? 5 : 1);
        templ->Set(3, intra ? 5 : 1);
        templ->slice_type = intra ? 2 : 0;
        templ->frame_num = frame;
        templ->idr_pic_id = 0;
        templ->pic_order_cnt_lsb = 2 * frame;
        rate.StartFrame(&cfg, intra ? 1 : 0, 0, 0, 0, 28, 0);
        krvCYuvPicture* list[1] = {};
        if (!intra && set_refs) {
            yuv& ref = *recs[recs.size() - 2];
            ref.pic->state = kPicReference;
            ref.pic->picture_record = infos[infos.size() - 2].get();
            if (append) ref.pic->ExtendBorders();
            list[0] = ref.pic.get();
        }
        if (filter) {
            filter->SetGeometry(rec.pic->luma_stride(), rec.pic->chroma_stride(), w);
            filter->SetMode(1);
            filter->FillMbFlags(0, 12, 12, 0, w * h);
        }
        const int count = 1 + int(more_slices.size());
        for (int s = 0; s < count; ++s) {
            krvCEncSlice& sl = s ? *more_slices[size_t(s - 1)] : *slice;
            if (const krv_result rc = sl.SetSharedMbInfo(&infos.back()->arrays, opt.threads ? &deferred : nullptr))
                return rc;
            if (list[0])
                if (const krv_result rc = sl.SetRefList(list, 1, 1)) return rc;
            if (const krv_result rc = sl.PrepareFrame(&cfg)) return rc;
            sl.SetSliceNumber(s);
            if (count == 1)
                sl.SetRange(first, last < 0 ? w * h - 1 : last);
            else
                sl.SetRange(w * (h * s / count), w * (h * (s + 1) / count) - 1);
            sl.SetFrameSliceInfo({count, 0, 0, intra ? 2 : 0});
            sl.SetRcSliceIndex(s);
        }
        const size_t room = output_bytes ? output_bytes : size_t(w) * size_t(h) * 600 / size_t(count) + 4096;
        if (count == 1) {
            if (buffer.size() != room) buffer.assign(room, 0);
            bits.Init(buffer.data(), int32_t(buffer.size()));
            const krv_result rc = slice->EncodeRange(src.pic.get(), rec.pic.get(), &bits);
            if (rc == 0 && append) append_units(bits, buffer.data());
            return rc;
        }
        slice_buffers.resize(size_t(count));
        slice_bits.resize(size_t(count));
        std::vector<job> jobs;
        for (int s = 0; s < count; ++s) {
            if (slice_buffers[size_t(s)].size() != room) slice_buffers[size_t(s)].assign(room, 0);
            slice_bits[size_t(s)].Init(slice_buffers[size_t(s)].data(), int32_t(room));
            jobs.push_back({s ? more_slices[size_t(s - 1)].get() : slice.get(), src.pic.get(), rec.pic.get(),
                            &slice_bits[size_t(s)], 0});
        }
        ns_util::krvCThreadMgr* workers = opt.pool_threads > 1 ? pool.GetThreadMgr() : nullptr;
        job_routine routine;
        for (job& j : jobs)
            if (!workers || workers->Run(&routine, &j) != 0) routine.Run(&j);
        if (workers) {
            workers->Wait(-1);
            workers->GetResult();
        }
        for (int s = 0; s < count; ++s) {
            if (jobs[size_t(s)].rc != 0) return jobs[size_t(s)].rc;
            if (append) append_units(slice_bits[size_t(s)], slice_buffers[size_t(s)].data());
        }
        return 0;
    }

    void put_parameter_sets() {
        std::vector<uint8_t> data(4096);
        krvCEncBitstream out;
        out.Init(data.data(), int32_t(data.size()));
        for (int unit = 0; unit < 2; ++unit) {
            out.PutBits(8, unit ? 0x68 : 0x67);
            if (unit) {
                pps->Process(&out);
            } else {
                sps->Process(&out);
            }
            out.AlignWithStopBit();
            out.FlushBits();
            out.MarkNalEnd();
        }
        append_units(out, data.data());
    }
    void append_units(const krvCEncBitstream& out, const uint8_t* data) {
        std::vector<uint8_t> packed(size_t(out.GetBitPos() / 8) * 2 + 64);
        int32_t length = 0;
        if (krvPackNalUnits(out.NalEnds(), out.NalCount(), packed.data(), data, &length) == 0)
            stream.append(reinterpret_cast<const char*>(packed.data()), size_t(length));
    }
};

}  // namespace enc_test
