/*
 * Codes a contiguous range of macroblocks into one or more H.264 slices, either in order on the
 * calling thread or row by row on a pool. The calls build on each other: Init makes the objects,
 * Open sizes them, the setters store the picture's inputs, PrepareFrame picks the thread mode, and
 * EncodeRange loops over EncodeOneSlice until the range is used up. In the row mode the tasks
 * share the macroblock records and two kinds of counters: one per row, which the row below waits
 * on, and one of finished rows, which the writer waits on.
 */
#include "codec/avc/krv_enc_slice.h"

#include <algorithm>
#include <atomic>
#include <iterator>
#include <new>

#include "codec/util/krv_cpu.h"
#include "codec/util/krv_memory.h"

namespace ns_avc {

namespace {

// Only the low 16 bits decide: 0xfe5dfff5 leaves 0xfff5 and is a failure, while a code whose low
// half is zero passes as success whatever its high half holds.
bool failed(krv_result rc) {
    return (rc & 0xFFFF) != 0;
}

bool is_reference_state(int32_t state) {
    return state == kPicReference || state == kPicNonExisting;
}

}  // namespace

// Init runs here and not in the constructor, so that its code can reach the caller; a slice whose
// Init failed is destroyed and null is returned. The error is written on success too.
std::unique_ptr<krvCEncSlice> krvCEncSlice::Create(uintptr_t owner, int kind, uint32_t cpu_flags,
                                                   krvCNalHdrWriter* nal_header, krvCSliceHdrWriter* header_template,
                                                   krvCDeblock* filter, ns_util::krvCThreadMgrWrapper* threads,
                                                   krv_result* error) {
    std::unique_ptr<krvCEncSlice> slice;
    if (kind == 1)
        slice = ns_util::krv_make_unique<krvCScEncSlice>(owner, kind, cpu_flags, nal_header, header_template,
                                                         filter, threads);
    else
        slice = ns_util::krv_make_unique<krvCEncSlice>(owner, kind, cpu_flags, nal_header, header_template,
                                                       filter, threads);
    krv_result rc = slice ? slice->Init() : kEncSliceCreateFailed;
    if (error) *error = rc;
    if (failed(rc)) slice.reset();
    return slice;
}

// Stores the pointers without taking ownership: the NAL writer, header template, filter and pool
// wrapper are used until the last EncodeRange and are not deleted here.
krvCEncSlice::krvCEncSlice(uintptr_t owner, int kind, uint32_t cpu_flags, krvCNalHdrWriter* nal_header,
                           krvCSliceHdrWriter* header_template, krvCDeblock* filter,
                           ns_util::krvCThreadMgrWrapper* threads)
    : owner_(owner),
      nal_header_(nal_header),
      header_template_(header_template),
      filter_(filter),
      kind_(kind),
      cpu_flags_(cpu_flags),
      threads_(threads) {}

// Close comes first because it finds the frame buffers through the slice data and the writer,
// which Release destroys.
krvCEncSlice::~krvCEncSlice() {
    Close();
    Release();
}

krv_result krvCEncSlice::MakeSliceData(std::unique_ptr<krvCEncSliceData>* out) {
    krv_result rc = 0;
    *out = krvCreateEncSliceData(owner_, kind_, cpu_flags_, filter_, &row_sync_, &rc);
    // An object that was made counts as success whatever the code says; a missing object without a
    // failure code still becomes a failure, so callers can rely on the return value alone.
    if (*out) return 0;
    return failed(rc) ? rc : kEncSliceCreateFailed;
}

// Makes a single slice data, enough for coding in order; CreateRowWorkers adds the others when a
// row-parallel picture first needs them. Any failure releases what was built, so the object is
// either complete or empty.
krv_result krvCEncSlice::Init() {
    Release();
    krv_result rc = MakeSliceData(&data_[0]);
    if (!failed(rc)) {
        data_count_ = created_count_ = 1;
        header_ = krvCSliceHdrWriter::Create(&rc);
        if (!header_ && !failed(rc)) rc = kEncSliceCreateFailed;
    }
    if (!failed(rc)) {
        collector_ = krvCEncCollector::Create();
        stats_detail_ = 0;
        row_bits_ = krvCEncBitstream::Create();
        if (!collector_ || !row_bits_) rc = kEncSliceCreateFailed;
    }
    if (!failed(rc)) {
        // The writer only writes syntax: the CPU flags choose nothing for it.
        writer_ = krvCreateWppBsWriter(owner_, 0, cpu_flags_, &rc);
        if (!writer_ && !failed(rc)) rc = kEncSliceCreateFailed;
    }
    if (failed(rc)) {
        Release();
        return rc;
    }
    initialised_ = 1;
    return rc;
}

// Drops the owned objects only. The rate controller, macroblock records and reference lists set
// from outside stay as they are.
krv_result krvCEncSlice::Release() {
    header_.reset();
    collector_.reset();
    row_bits_.reset();
    writer_.reset();
    for (auto& data : data_)
        data.reset();
    data_count_ = created_count_ = 0;
    row_sync_.SetWord(0);
    thread_mode_ = 0;
    initialised_ = 0;
    return 0;
}

krv_result krvCEncSlice::Open(const krvLayerEncodeConfig* config) {
    Close();
    width_mbs_ = static_cast<uint16_t>(config->aligned_width >> 4);
    // Goes by created_count_, not data_count_: a picture coded in order lowers data_count_ to 1,
    // yet row workers made earlier may be used again and need the new size too.
    for (int i = 0; i < created_count_; ++i) {
        const krv_result rc = data_[i]->SetFrameSize(config->aligned_width, config->aligned_height);
        if (failed(rc)) {
            Close();
            return rc;
        }
    }
    if (writer_) {
        const krv_result rc = writer_->AllocFrameBuffers(config->aligned_width, config->aligned_height);
        if (failed(rc)) {
            Close();
            return rc;
        }
    }
    return 0;
}

krv_result krvCEncSlice::Close() {
    for (int i = 0; i < created_count_; ++i)
        if (data_[i] && data_[i]->mb_encoder()) data_[i]->mb_encoder()->FreeFrameBuffers();
    if (writer_) writer_->FreeFrameBuffers();
    return 0;
}

krv_result krvCEncSlice::SetRateCtrl(krvCRateCtrlBase* rate) {
    if (!rate) return kEncSliceNoRateCtrl;
    rate_ = rate;
    for (int i = 0; i < data_count_; ++i)
        data_[i]->SetRateController(rate);
    // The writer gets the slice index as it stands now; PrepareRowWriter hands over controller and
    // index again for each row-parallel slice.
    if (writer_) writer_->SetRateCtrl(rate, rc_index_);
    return 0;
}

// The deferred records may be null here; PrepareFrame refuses that only when the picture is to be
// coded in rows.
krv_result krvCEncSlice::SetSharedMbInfo(krvMbInfoArrays* info, krvEncMbDeferredInfo* deferred) {
    if (!info || !info->slice_num) return kEncSliceNoMbInfo;
    mb_info_ = info;
    deferred_ = deferred;
    for (int i = 0; i < data_count_; ++i)
        data_[i]->SetMbInfoArrays(info);
    if (writer_) writer_->SetRecords(info, deferred);
    return 0;
}

krv_result krvCEncSlice::SetRefList(krvCYuvPicture* const* pictures, uint8_t count, int list0) {
    // 16 is the size of ref0_ and ref1_. A count of 0 with a null array is valid and empties the
    // list.
    if (count > 16 || (count && !pictures)) return kEncSliceBadRefList;
    for (int i = 0; i < count; ++i) {
        const krvCYuvPicture* p = pictures[i];
        if (!p) return kEncSliceBadRefList;
        // Planes and record are demanded only of pictures in one of the two reference states;
        // others may sit in the list without them.
        if (is_reference_state(p->state) && (!p->y() || !p->u() || !p->v() || !p->picture_record))
            return kEncSliceBadRefList;
    }
    krvCYuvPicture** list = list0 ? ref0_ : ref1_;
    (list0 ? ref0_count_ : ref1_count_) = count;
    std::copy(pictures, pictures + count, list);
    return 0;
}

krv_result krvCEncSlice::SetWeightedPredRef(krvCYuvPicture* reference, int32_t value) {
    weighted_value_ = value;
    // Only the luma weight flag of the first list 0 entry makes a reference necessary; with the
    // flag clear, a null one is accepted and stored.
    if (header_template_ && header_template_->pred_weight_table.luma_weight_l0_flag[0] &&
        (!reference || !reference->y()))
        return kEncSliceNoWeightTable;
    weighted_ref_ = reference;
    return 0;
}

// Needs SetSharedMbInfo beforehand for a row-parallel picture, and stores the configuration by
// pointer, so it must live until the range is coded.
krv_result krvCEncSlice::PrepareFrame(const krvLayerEncodeConfig* config) {
    config_ = config;
    // A non-zero value keeps WriteRows from filtering rows; it has no effect on pictures coded in
    // order here.
    deblock_off_ = config->thread.row_filter;
    thread_mode_ = config->thread.row_parallel;
    // Screen content has no row-parallel form: its writer has no text or copy macroblocks.
    if (thread_mode_ == 1 && kind_ == 1) return kEncSliceBadWorkerCount;
    if (thread_mode_ == 1 && config->slice.mode == 2) {
        // A row-parallel slice is one H.264 slice, written after its rows are coded: it
        // cannot end where a byte budget falls. A picture with a budget is coded in order,
        // by a loop that takes itself for no row thread.
        in_order_config_ = *config;
        // The change is made in a private copy, so the layer's own configuration keeps its
        // row-parallel flag for later pictures.
        in_order_config_.thread.row_parallel = 0;
        config_ = &in_order_config_;
        thread_mode_ = 0;
    }
    if (thread_mode_ != 1) {
        data_count_ = 1;
        return 0;
    }
    if (!initialised_) return kEncSliceNotInitialised;
    if (!deferred_ || !deferred_->array(0)) return kEncSliceNoDeferred;
    // One thread is set aside for the writer task: 4 threads give 3 row workers. With at most 8
    // workers, thread counts from 2 to 9 are accepted.
    const int workers = config->thread.threads - 1;
    if (workers < 1 || workers > kMaxRowWorkers) return kEncSliceBadWorkerCount;
    data_count_ = workers;
    const krv_result rc = CreateRowWorkers();
    if (failed(rc)) return rc;
    row_sync_.SetWord(1);
    return writer_->SetPicture(config, 0);
}

// Adds only what is lacking: with 1 slice data present and 3 wanted, numbers 1 and 2 are made. New
// ones missed the earlier Open and setter calls, so they get the size, macroblock records and rate
// controller here.
krv_result krvCEncSlice::CreateRowWorkers() {
    for (int i = created_count_; i < data_count_; ++i) {
        krv_result rc = MakeSliceData(&data_[i]);
        if (!failed(rc)) rc = data_[i]->SetFrameSize(config_->aligned_width, config_->aligned_height);
        if (failed(rc)) {
            // Releases everything, slice data 0 included, so after a failure the object needs Init
            // and Open again.
            Release();
            return rc ? rc : kEncSliceNoRowWorker;
        }
        data_[i]->SetMbInfoArrays(mb_info_);
        if (rate_) data_[i]->SetRateController(rate_);
    }
    created_count_ = std::max(created_count_, data_count_);
    return 0;
}

krv_result krvCEncSlice::EncodeRange(krvCYuvPicture* source, krvCYuvPicture* recon, krvCEncBitstream* bits) {
    if (!initialised_) return kEncSliceNotInitialised;
    job_source_ = source;
    job_recon_ = recon;
    // A range of one macroblock (first == last) is a whole slice too: only a range that
    // ends before it starts is empty.
    if (range_first_ > range_last_) return 0;
    *header_ = *header_template_;
    // Cleared once per range, not per H.264 slice, so the counters add up over all slices the
    // range is split into.
    collector_->Clear();
    for (;;) {
        const krv_result rc = EncodeOneSlice(source, recon, bits);
        if (failed(rc)) return rc;
        ++collector_->words[0];
        if (frame_info_.last_coded_mb >= range_last_) return rc;
        // The next slice starts right behind the last coded macroblock: in a range 0 to 3599 whose
        // first slice stopped at 1199, the second runs from 1200.
        range_first_ = frame_info_.last_coded_mb + 1;
    }
}

// Writes one H.264 slice in bitstream order: NAL header, slice header, then macroblock data. It
// leaves the last macroblock coded in frame_info_, from which EncodeRange decides whether to go
// on.
krv_result krvCEncSlice::EncodeOneSlice(krvCYuvPicture* source, krvCYuvPicture* recon, krvCEncBitstream* bits) {
    const krvCPpsNal* pps = Pps();
    if (!pps) return thread_mode_ == 1 ? kEncSliceRowsNoPps : kEncSliceNoPps;
    if (!rate_) return kEncSliceNoRateCtrl;
    const int frame_type = frame_info_.frame_type;
    krv_result rc = rate_->StartSlice(frame_type, rc_index_, range_first_, range_last_, bits);
    if (failed(rc)) return rc;
    rc = nal_header_->Process(bits);
    if (failed(rc)) return rc;
    header_->first_mb_in_slice = range_first_;
    // The header carries the QP relative to the PPS: a frame QP of 30 with pic_init_qp_minus26 of
    // 0 gives 4. It is read after StartSlice and must be set before the header is written.
    header_->slice_qp_delta = int{rate_->GetFrameQp()} - pps->pic_init_qp_minus26 - 26;
    rc = header_->Process(bits);
    if (failed(rc)) return rc;

    if (thread_mode_ == 0) {
        rc = PrepareSliceData(frame_type, bits);
        if (failed(rc)) return rc;
        krvCEncSliceData& data = *data_[0];
        rc = data.EncodeSlice(source, recon, frame_type, range_first_ + 1, bits);
        // Stands before the check of the return code so that the failure path runs it as well.
        ns_util::krv_emms();
        if (failed(rc)) return rc;
        if (!pps->entropy_coding_mode_flag) bits->PutOne();  // rbsp_stop_one_bit; CABAC ends its own
        bits->FlushBits();
        bits->MarkNalEnd();
        frame_info_.last_coded_mb = data.last_mb();
    } else if (thread_mode_ == 1) {
        rc = EncodeRows(frame_type, bits);
        if (failed(rc)) return rc;
        // A row-parallel slice covers the whole range, so this ends EncodeRange's loop after one
        // pass.
        frame_info_.last_coded_mb = range_last_;
    }
    return rate_->EndSlice(frame_type, rc_index_, bits);
}

krv_result krvCEncSlice::PrepareOne(krvCEncSliceData* data, int frame_type) {
    const krvCPpsNal& pps = *Pps();
    krv_result rc = data->SetPictureParams(config_);
    if (failed(rc)) return rc;
    // Passes the range as inclusive row numbers: with 120 macroblocks per row, 0 to 3599 becomes
    // rows 0 to 29. A width of zero gives 0 and -1, an empty span, instead of a division by zero.
    data->SetSlice(slice_number_, width_mbs_ ? range_first_ / width_mbs_ : 0, rc_index_,
                   width_mbs_ ? range_last_ / width_mbs_ : -1);
    data->SetMbArrays({analysis_.ltr_flags, analysis_.ltr_values, analysis_.aq_offsets}, analysis_.aq_max_qp);
    data->SetTranscoderRecords(direct_ ? reinterpret_cast<const uint8_t*>(direct_->records) : nullptr);
    // Level 1 follows the decoded macroblocks where both of their records are there.
    data->SetGuidedRecords(direct_ && direct_->guidance ? direct_->records : nullptr,
                           direct_ ? direct_->guidance : nullptr);
    const uint8_t* const* lists = pps.scaling_list;
    // The PPS keeps its 4x4 scaling lists in entries 0 to 5 and the 8x8 lists from entry 6 on,
    // hence the two starting points.
    rc = data->mb_encoder()->SetQuantMatrixMode(pps.pic_scaling_matrix_present_flag, lists, lists + 6);
    if (failed(rc)) return rc;
    data->SetPpsBytes(pps.constrained_intra_pred_flag, pps.transform_8x8_mode_flag, pps.chroma_qp_index_offset);
    // Points at the shared collector, which suits one thread only; PrepareRowWorkers replaces it
    // afterwards with a record per worker.
    data->SetStatsRecord(reinterpret_cast<uint32_t*>(collector_->words));
    data->EnableStats(stats_detail_);
    (void)frame_type;
    return 0;
}

krv_result krvCEncSlice::PrepareRefs(krvCEncSliceData* data, int frame_type) {
    if (frame_type == 2) {
        // An intra picture predicts from nothing; the lists of an earlier picture may name
        // pictures that a reopened layer has freed since.
        data->SetRefList0(nullptr, 0);
        data->SetRefList1(nullptr, 0);
        return 0;
    }
    krv_result rc = data->SetRefList0(ref0_, ref0_count_);
    if (!failed(rc)) rc = data->SetRefList1(ref1_, ref1_count_);
    if (failed(rc)) return rc;
    // The table comes from this object's header copy, which EncodeRange filled from the template
    // before any slice began.
    data->SetWeightTable(&header_->pred_weight_table);
    return data->SetWeightedRef0(weighted_ref_, weighted_value_);
}

krv_result krvCEncSlice::PrepareSliceData(int frame_type, krvCEncBitstream* bits) {
    const krvCPpsNal* pps = Pps();
    if (!pps) return kEncSliceNoPps;
    krvCEncSliceData* data = data_[0].get();
    data->SetDeferredInfo(nullptr);  // a row-parallel picture before left it deferred
    krv_result rc = PrepareOne(data, frame_type);
    if (!failed(rc)) rc = PrepareRefs(data, frame_type);
    if (failed(rc)) return rc;
    if (pps->entropy_coding_mode_flag) {
        const int init_idc = header_->SliceTypeMod5() == 2 ? 3 : header_->cabac_init_idc;
        // 78 is 26 plus 52; the extra 52 keeps the sum positive before the modulo. A delta of 4
        // gives 82 % 52 = 30, and a delta of -16 gives 62 % 52 = 10, both with a PPS value of 0.
        const int qp = (header_->slice_qp_delta + pps->pic_init_qp_minus26 + 78) % 52;
        data->StartCabacSlice(bits, init_idc, qp);
    }
    data->SetRun(range_first_, range_last_);
    return 0;
}

krv_result krvCEncSlice::AcquireTask(krvEncSliceTask** task) {
    for (krvEncSliceTask& t : tasks_) {
        // Set anew for each slot, because a failed exchange overwrites it with the value it found.
        int32_t free_word = 0;
        if (std::atomic_ref<int32_t>(t.in_use).compare_exchange_strong(free_word, 1, std::memory_order_acquire)) {
            *task = &t;
            return 0;
        }
    }
    *task = nullptr;
    // A slice takes at most 9 slots, 8 workers and the writer, out of 10, so running out means
    // that tasks of earlier use still hold theirs.
    return kEncSliceNoFreeTask;
}

// ---- row-parallel slices

krvCEncSlice::row_geometry krvCEncSlice::Rows() const {
    // The end row is exclusive: at width 120, a range 2400 to 3599 gives rows 20 up to 30. A
    // row-parallel range must therefore start and end on row borders, since a partial last row is
    // rounded away.
    const int width = std::max<int>(width_mbs_, 1);
    return {width, config_ ? config_->aligned_height >> 4 : 0, range_first_ / width, (range_last_ + 1) / width};
}

krv_result krvCEncSlice::Run(void* param) {
    if (!param) return kEncSliceNullTask;
    auto* task = static_cast<krvEncSliceTask*>(param);
    const krv_result rc = task->writer ? WriteRows() : RunRowWorker(*task);
    // The last access to the task: once the slot is free, AcquireTask may hand it out again. The
    // release pairs with the acquire there.
    std::atomic_ref<int32_t>(task->in_use).store(0, std::memory_order_release);
    return rc;
}

// Rows are dealt out in turn: with 3 workers and first row 0, worker 1 codes rows 1, 4, 7 and so
// on. Neighbouring rows thus run at once on different slice data.
krv_result krvCEncSlice::RunRowWorker(const krvEncSliceTask& task) {
    const int k = task.worker;
    if (k < 0 || k >= data_count_) return kEncSliceBadWorker;
    const row_geometry g = Rows();
    krvCEncSliceData& data = *data_[k];
    for (int r = g.first_row + k; r < g.end_row; r += data_count_) {
        ns_util::krvCCondVariableBasic* own = row_sync_.GetCondVar(r);
        own->Reset();
        data.SetRun(r * g.width, (r + 1) * g.width - 1);
        // All rows pass the same slice number, the range's first macroblock plus one, which
        // PrepareRowWriter also gives the writer, so that they count as one slice. The stream
        // passed is a shared internal one, not the output.
        const krv_result rc = data.EncodeSlice(job_source_, job_recon_, task.frame_type, range_first_ + 1,
                                               row_bits_.get());
        ns_util::krv_emms();
        // Stopped by another task's failure, failed, or told to stop: the rows this worker
        // will not code must not be waited for (the row below its next row would wait for
        // ever), so every row counter ends, and the writer's with them.
        if (krvIsRowAbort(rc)) {
            AbortRows();
            break;
        }
        // A count above the picture's height in rows cannot come from finished rows; it marks a
        // counter that was ended. This is how a worker learns that the writer failed.
        if (failed(rc) || row_counter_.Wait(-1) > g.height) {
            task_results_[k + 1] = rc;
            AbortRows();
            break;
        }
        // A plain count is enough for the writer: each row stays behind the one above it, so a
        // count of n means that the first n rows are coded.
        row_counter_.NotifyOne();
    }
    return task_results_[k + 1];
}

krv_result krvCEncSlice::PrepareRowWorkers(int frame_type, krvCEncBitstream* bits) {
    if (!Pps()) return kEncSliceRowsNoPps;
    // The controller is asked here, before the rows run at once under one rate-control
    // index: its choice for the slice's first macroblock is the QP of every row.
    int rows_qp = 0;
    const krv_result asked = rate_->GetMbQp(rc_index_, range_first_, &rows_qp, bits);
    if (failed(asked)) return asked;
    for (int k = 0; k < data_count_; ++k) {
        krvCEncSliceData* data = data_[k].get();
        const krv_result rc = PrepareOne(data, frame_type);
        if (failed(rc)) return rc;
        // The rows count concurrently: each into its own record, added up afterwards.
        std::fill(std::begin(row_stats_[k]), std::end(row_stats_[k]), 0);
        // Must follow PrepareOne, which has just set the shared collector as the target.
        data->SetStatsRecord(reinterpret_cast<uint32_t*>(row_stats_[k]));
        // Makes the slice data leave its results in the deferred records for the writer;
        // PrepareSliceData clears this again for a picture coded in order.
        data->SetDeferredInfo(deferred_);
        data->SetRowsQp(rows_qp);
    }
    for (int k = 0; k < data_count_; ++k) {
        const krv_result rc = PrepareRefs(data_[k].get(), frame_type);
        if (failed(rc)) return rc;
    }
    return 0;
}

// Runs after the slice header is in the stream and before any task starts. Alignment and CABAC
// start must come in this order, as CABAC data begins on a byte border.
krv_result krvCEncSlice::PrepareRowWriter(int frame_type, krvCEncBitstream* bits) {
    const krvCPpsNal* pps = Pps();
    if (!pps) return kEncSliceWriterNoPps;
    krvCEncWppBsWriter& w = *writer_;
    w.SetRecords(mb_info_, deferred_);
    krv_result rc = w.SetRateCtrl(rate_, rc_index_);
    if (failed(rc)) return rc;
    const int slice_type = header_->SliceTypeMod5();
    w.SetSlice({slice_type, range_first_ + 1, pps->transform_8x8_mode_flag, pps->chroma_qp_index_offset,
                frame_type == 2 ? 0 : ref0_count_, job_recon_});
    if (pps->entropy_coding_mode_flag) {
        bits->AlignWithOnes();  // cabac_alignment_one_bit
        // The same table choice and QP formula as in PrepareSliceData; the two must stay alike,
        // since both have to match the slice header a decoder reads.
        w.StartCabac(slice_type == 2 ? 3 : header_->cabac_init_idc,
                     (header_->slice_qp_delta + pps->pic_init_qp_minus26 + 78) % 52);
    }
    rc = w.StartSlice(bits);
    if (failed(rc)) return rc;
    w.SetRange(range_first_, range_last_);
    return 0;
}

// Ends the writer's counter and every row's, as the caller cannot know which of them another task
// is waiting on.
void krvCEncSlice::AbortRows() {
    row_counter_.NotifyEnd();
    for (int r = 0; r < ns_util::krvCThreadCvWrapper::kCounters; ++r)
        row_sync_.GetCondVar(r)->NotifyEnd();
}

krv_result krvCEncSlice::EncodeRows(int frame_type, krvCEncBitstream* bits) {
    ns_util::krvCThreadMgr* pool = threads_ ? threads_->GetThreadMgr() : nullptr;
    if (!pool) return kEncSliceNoPool;
    // The writer waits for rows and every row for the one above: a pool that cannot run all
    // tasks at once would hold a task back that the running ones wait for, for ever.
    if (pool->GetThreadNum() < data_count_ + 1) return kEncSliceBadWorkerCount;
    krv_result rc = PrepareRowWorkers(frame_type, bits);
    if (!failed(rc)) rc = PrepareRowWriter(frame_type, bits);
    if (failed(rc)) return rc;
    row_counter_.Reset();
    row_sync_.ResetCounters();
    // Entry 0 belongs to the writer and entry k + 1 to row worker k.
    std::fill(task_results_, task_results_ + data_count_ + 1, 0);
    // The writer first, then row worker 0 .. n-1.
    for (int k = -1; k < data_count_; ++k) {
        krvEncSliceTask* task = nullptr;
        rc = AcquireTask(&task);
        if (failed(rc)) break;
        task->worker = std::max(k, 0);
        task->frame_type = frame_type;
        task->writer = k < 0 ? 1 : 0;
        rc = pool->Run(this, task);
        if (rc != 0) {
            // The pool did not take this task, so Run will never free its slot.
            std::atomic_ref<int32_t>(task->in_use).store(0, std::memory_order_relaxed);
            break;
        }
    }
    if (rc != 0) {
        // What runs already must not wait for rows that will never come.
        AbortRows();
        // The running tasks use this object and the caller's pictures, so even a failed slice
        // returns only after they have ended.
        pool->Wait(-1);
        pool->GetResult();
        return rc;
    }
    rc = pool->Wait(-1);
    // The tasks' results are read from task_results_: none stays behind in the pool for
    // whoever waits on it next.
    pool->GetResult();
    ns_util::krv_emms();
    if (rc != 0) return rc;
    // Word 4 is merged by OR, the others by addition: workers holding 1 and 3 give 3 in word 4 but
    // 4 elsewhere. Word 0 is left out because EncodeRange counts the slices there.
    for (int k = 0; k < data_count_; ++k)
        for (int i = 1; i < krvCEncCollector::kWords; ++i)
            collector_->words[i] = i == 4 ? collector_->words[i] | row_stats_[k][i]
                                          : collector_->words[i] + row_stats_[k][i];
    // A real failure wins over the stops it caused in the other tasks.
    krv_result stopped = 0;
    for (int k = 0; k <= data_count_; ++k) {
        const krv_result r = task_results_[k];
        if (krvIsRowAbort(r)) {
            if (!stopped) stopped = r;
        } else if (failed(r)) {
            return r;
        }
    }
    if (stopped) return stopped;
    // Reached only when the writer and all workers succeeded; the slice is closed on the calling
    // thread, with no task still writing.
    return writer_->FinishSlice();
}

// Takes the rows strictly from top to bottom, writing each one as soon as the count of finished
// rows covers it, and filters one row behind.
krv_result krvCEncSlice::WriteRows() {
    const row_geometry g = Rows();
    for (int i = g.first_row;;) {
        const int finished = row_counter_.Wait(-1);
        // Returns 0 because the worker that failed has stored its own code in task_results_.
        if (finished > g.height) return 0;  // a row worker failed
        // Compares relative to the first row: in a slice starting at row 20, row 22 needs a count
        // of at least 3. Otherwise it waits on the count just read and then reads again, so that
        // an ended counter is noticed too.
        if (i - g.first_row >= finished) {
            row_counter_.Wait(finished);
            continue;
        }
        // The argument is the macroblock one past the row: row 2 at width 120 gives 360.
        krv_result rc = writer_->EncodeRange((i + 1) * g.width);
        // Row i - 1 is filtered only now: row i's intra prediction read its unfiltered
        // samples. The range's last row has no row below to wait for.
        if (!failed(rc) && !deblock_off_) {
            if (i > g.first_row) rc = DeblockRow(i - 1);
            if (!failed(rc) && i == range_last_ / g.width) rc = DeblockRow(i);
        }
        if (failed(rc)) {
            task_results_[0] = rc;
            // The result is stored first, then the counter is ended. Workers see that after their
            // current row and call AbortRows, which wakes those waiting on a row.
            row_counter_.NotifyEnd();
            return rc;
        }
        if (++i == g.end_row) return 0;
    }
}

krv_result krvCEncSlice::DeblockRow(int row) {
    // With no filter or any mode but 2 the row is left alone, and its QPs are not settled either.
    if (!filter_ || filter_->Mode != 2) return 0;
    krvCEncSliceData& data = *data_[0];
    // The writer has written the row: a macroblock without residual now has its predictor's
    // QP, which the filter must use.
    data.InheritRowQp(row * width_mbs_);
    return data.DeblockMbRow(row, *job_recon_);
}

// ---- screen content

krv_result krvCScEncSlice::SetScreenRefInfo(const void* const* record) {
    // Both the record and its first word must be set; only the address is kept, so the record has
    // to outlive its use.
    if (!record || !*record) return kEncSliceNoScreenRef;
    screen_ref_ = record;
    return 0;
}

// Keeps the map addresses without copying; PrepareSliceData passes them on for each H.264 slice,
// so they must stay valid until the range is coded.
void krvCScEncSlice::SetScreenParams(const uint8_t* match_map, const uint32_t* pointer_map, const uint8_t* ref_map,
                                     int32_t value) {
    match_map_ = match_map;
    pointer_map_ = pointer_map;
    ref_map_ = ref_map;
    screen_value_ = value;
}

krv_result krvCScEncSlice::PrepareSliceData(int frame_type, krvCEncBitstream* bits) {
    const krv_result rc = krvCEncSlice::PrepareSliceData(frame_type, bits);
    if (failed(rc)) return rc;
    // The cast relies on kind 1 having been given to the slice data's factory. Slice data 0 is
    // enough, as PrepareFrame refuses the row-parallel mode for screen content.
    auto* data = static_cast<krvCScEncSliceData*>(data_[0].get());
    data->SetScMotionClasses(match_map_);
    data->SetScMotionVectors(pointer_map_);
    data->SetScMbBytes(ref_map_);
    return rc;
}

}  // namespace ns_avc
