// One slice object of the encoder core: it turns a contiguous range of macroblocks of the
// current picture into H.264 slices (NAL header, slice header, macroblock data, trailing
// bits). Per picture it runs in one of two thread modes, chosen by the layer's row-parallel
// flag:
//  - mode 0: one slice-data loop codes the range in order; a byte budget may end an H.264
//    slice early, so one range can become several slices;
//  - mode 1: the range is one H.264 slice whose macroblock rows are coded in wavefront order
//    by row workers on the core's pool, while one writer task puts the finished rows into
//    the bitstream in order and deblocks each row once the row below it is coded. Such a
//    slice cannot end early: a layer that asks for byte budgets is coded in mode 0.
// The object is itself the routine its pool tasks run (Run).
#pragma once

#include <cstdint>
#include <memory>

#include "codec/avc/krv_deblock.h"
#include "codec/avc/krv_enc_bitstream.h"
#include "codec/avc/krv_enc_mb_records.h"
#include "codec/avc/krv_enc_slice_data.h"
#include "codec/avc/krv_enc_wpp_writer.h"
#include "codec/avc/krv_encode_config.h"
#include "codec/avc/krv_mb_info.h"
#include "codec/avc/krv_rate_ctrl.h"
#include "codec/avc/krv_sc_scene_analysis.h"
#include "codec/avc/krv_syntax_writer.h"
#include "codec/avc/krv_trc_vid_helper.h"
#include "codec/util/krv_thread.h"
#include "codec/util/krv_thread_pool.h"

namespace ns_avc {

inline constexpr krv_result kEncSliceCreateFailed = 0xff7cffee;
inline constexpr krv_result kEncSliceNoMbInfo = 0xff3affbf;
inline constexpr krv_result kEncSliceNoRateCtrl = 0xff2affbf;
inline constexpr krv_result kEncSliceBadRefList = 0xff1affbf;
inline constexpr krv_result kEncSliceNoWeightTable = 0xff02ffbf;
inline constexpr krv_result kEncSliceNoDeferred = 0xfee4ffbf;
inline constexpr krv_result kEncSliceBadWorkerCount = 0xfeddfff5;
inline constexpr krv_result kEncSliceNoRowWorker = 0xfeb2ffee;
inline constexpr krv_result kEncSliceNotInitialised = 0xfea8fff6;
inline constexpr krv_result kEncSliceNoPool = 0xfe5dfff5;
inline constexpr krv_result kEncSliceNoPps = 0xfdf0ff7f;
inline constexpr krv_result kEncSliceRowsNoPps = 0xfd90ff7f;
inline constexpr krv_result kEncSliceWriterNoPps = 0xfd4cff7f;
inline constexpr krv_result kEncSliceNoFreeTask = 0xfd1bffbf;
inline constexpr krv_result kEncSliceNullTask = 0xfd0fffbf;
inline constexpr krv_result kEncSliceBadWorker = 0xfcf1fff5;
inline constexpr krv_result kEncSliceNoScreenRef = 0xfc82ffbf;

// What the core tells every slice about the picture: the slice count, two words (the
// second becomes the last macroblock an H.264 slice coded), and the PPS class, which is the
// frame type (0 P, 2 I).
struct krvEncFrameSliceInfo {
    int32_t slice_count = 0;
    int32_t word1 = 0;
    int32_t last_coded_mb = 0;
    int32_t frame_type = 2;
};

// The per-picture analysis inputs, per macroblock in raster order. For pictures other than P
// and skipped pictures only the adaptive-quantisation values are set.
struct krvEncSliceAnalysis {
    const int32_t* ltr_flags = nullptr;   // long-term-reference background: flag map
    const int8_t* ltr_values = nullptr;   // its QP offsets (signed bytes)
    const uint8_t* background = nullptr;  // background detection's map
    const int8_t* aq_offsets = nullptr;   // adaptive quantisation's offsets
    uint8_t aq_max_qp = 51;               // adaptive quantisation's QP ceiling
    const uint32_t* block_sad = nullptr;  // the picture statistics' block SADs
};

// The transcoder's input for a picture coded straight from a decoded one: a value and its
// two per-macroblock arrays (the decoder's records and the encoder's hints).
struct krvEncDirectInput {
    uint16_t value = 1;
    const krvTrcMbRecord* records = nullptr;
    const krvTrcHintRecord* hints = nullptr;
    const krvTrcGuidanceRecord* guidance = nullptr;  // the guided decision's reading of the hints
};

// One task of a row-parallel slice on the pool. `in_use` is taken by the slice's thread and
// given back by the pool thread that ran the task (atomically, through std::atomic_ref).
struct krvEncSliceTask {
    int32_t worker = 0;
    int32_t frame_type = 2;
    int32_t in_use = 0;
    int32_t writer = 0;
};

class krvCEncSlice : public ns_util::krvIThreadRoutine {
public:
    static constexpr int kMaxRowWorkers = 8;
    static constexpr int kTasks = 10;

    // kind 1 makes the screen-content slice. Runs Init; null when it fails (*error, when
    // given, holds the code).
    static std::unique_ptr<krvCEncSlice> Create(uintptr_t owner, int kind, uint32_t cpu_flags,
                                                krvCNalHdrWriter* nal_header, krvCSliceHdrWriter* header_template,
                                                krvCDeblock* filter, ns_util::krvCThreadMgrWrapper* threads,
                                                krv_result* error = nullptr);
    krvCEncSlice(uintptr_t owner, int kind, uint32_t cpu_flags, krvCNalHdrWriter* nal_header,
                 krvCSliceHdrWriter* header_template, krvCDeblock* filter, ns_util::krvCThreadMgrWrapper* threads);
    ~krvCEncSlice() override;
    krvCEncSlice(const krvCEncSlice&) = delete;
    krvCEncSlice& operator=(const krvCEncSlice&) = delete;

    // A pool task: the writer task, or row worker `worker` of a row-parallel slice.
    krv_result Run(void* task) override;
    // Screen content only (the plain slice ignores them): the core's screen-content
    // reference record (its first word must be set), and the three screen-content maps
    // (match, pointer and reference-index map) with a fourth value.
    virtual krv_result SetScreenRefInfo(const void* const* record) {
        (void)record;
        return 0;
    }
    virtual void SetScreenParams(const uint8_t* match_map, const uint32_t* pointer_map, const uint8_t* ref_map,
                                 int32_t value) {
        (void)match_map, (void)pointer_map, (void)ref_map, (void)value;
    }
    void SetStatsDetail(int on) { stats_detail_ = on; }

    krv_result Init();
    krv_result Release();
    // Per sequence: the picture size of every slice data; the first failure after Close.
    krv_result Open(const krvLayerEncodeConfig* config);
    krv_result Close();

    krv_result SetRateCtrl(krvCRateCtrlBase* rate);
    krv_result SetSharedMbInfo(krvMbInfoArrays* info, krvEncMbDeferredInfo* deferred);
    // List 0 (list0 non-zero) or list 1: every entry present, and a reference with its
    // planes and its macroblock record; a failure leaves the list as it was.
    krv_result SetRefList(krvCYuvPicture* const* pictures, uint8_t count, int list0);
    krv_result SetWeightedPredRef(krvCYuvPicture* reference, int32_t value);
    void SetAnalysisInfo(const krvEncSliceAnalysis& analysis) { analysis_ = analysis; }
    void SetDirectInput(const krvEncDirectInput* input) { direct_ = input; }

    // Per picture, before EncodeRange.
    krv_result PrepareFrame(const krvLayerEncodeConfig* config);
    krv_result CreateRowWorkers();
    void SetSliceNumber(int number) { slice_number_ = number; }
    // First and last macroblock, both inclusive.
    void SetRange(int first_mb, int last_mb) {
        range_first_ = first_mb;
        range_last_ = last_mb;
    }
    void SetRcSliceIndex(int index) { rc_index_ = index; }
    void SetFrameSliceInfo(const krvEncFrameSliceInfo& info) { frame_info_ = info; }

    // Codes the whole range into `bits`: 0, or the first failure. A range whose first
    // macroblock lies beyond its last codes nothing.
    krv_result EncodeRange(krvCYuvPicture* source, krvCYuvPicture* recon, krvCEncBitstream* bits);

    // The 38 counters of the last range; the first counts the H.264 slices written.
    const int32_t* Stats() const { return collector_ ? collector_->words : nullptr; }
    const krvEncFrameSliceInfo& FrameSliceInfo() const { return frame_info_; }
    int FirstMb() const { return range_first_; }
    int ThreadMode() const { return thread_mode_; }
    int SliceDataCount() const { return data_count_; }
    krvCEncSliceData* SliceData(int i) { return data_[i].get(); }
    krvEncSliceTask* TaskForTest(int i) { return &tasks_[i]; }
    krv_result AcquireTask(krvEncSliceTask** task);
    static void ResetTask(krvEncSliceTask* task) { *task = krvEncSliceTask{}; }

protected:
    virtual krv_result PrepareSliceData(int frame_type, krvCEncBitstream* bits);

    krv_result EncodeOneSlice(krvCYuvPicture* source, krvCYuvPicture* recon, krvCEncBitstream* bits);
    // Thread mode 1: the writer task and the row-worker tasks on the pool, their results
    // merged (the first real failure wins over a stop caused by it).
    krv_result EncodeRows(int frame_type, krvCEncBitstream* bits);
    krv_result PrepareRowWorkers(int frame_type, krvCEncBitstream* bits);
    krv_result PrepareRowWriter(int frame_type, krvCEncBitstream* bits);
    krv_result RunRowWorker(const krvEncSliceTask& task);
    krv_result WriteRows();
    // Settles the QPs of row `row`'s macroblocks without residual, then filters the row.
    krv_result DeblockRow(int row);
    // Wakes every task that waits for a row: the slice is abandoned.
    void AbortRows();
    struct row_geometry {
        int width, height, first_row, end_row;
    };
    row_geometry Rows() const;
    // The set-up every slice data takes per H.264 slice (steps shared by both modes).
    krv_result PrepareOne(krvCEncSliceData* data, int frame_type);
    krv_result PrepareRefs(krvCEncSliceData* data, int frame_type);
    const krvCPpsNal* Pps() const { return header_template_ ? header_template_->Pps() : nullptr; }
    krv_result MakeSliceData(std::unique_ptr<krvCEncSliceData>* out);

    uintptr_t owner_;
    krvCNalHdrWriter* nal_header_;
    krvCSliceHdrWriter* header_template_;
    krvCDeblock* filter_;
    std::unique_ptr<krvCSliceHdrWriter> header_;
    krvCRateCtrlBase* rate_ = nullptr;
    int kind_;
    uint32_t cpu_flags_;
    krvMbInfoArrays* mb_info_ = nullptr;
    krvEncMbDeferredInfo* deferred_ = nullptr;
    const krvLayerEncodeConfig* config_ = nullptr;
    // The layer's configuration as a picture coded in order sees it, where a row-parallel
    // layer asks for byte budgets.
    krvLayerEncodeConfig in_order_config_{};
    uint16_t width_mbs_ = 0;
    int thread_mode_ = 0;
    int slice_number_ = 0;
    int range_first_ = 0, range_last_ = 0;
    krvEncSliceAnalysis analysis_;
    const krvEncDirectInput* direct_ = nullptr;
    int rc_index_ = 0;
    krvEncFrameSliceInfo frame_info_;
    int initialised_ = 0;
    krvCYuvPicture* ref0_[16] = {};
    uint8_t ref0_count_ = 0;
    krvCYuvPicture* ref1_[16] = {};
    uint8_t ref1_count_ = 0;
    krvCYuvPicture* weighted_ref_ = nullptr;
    int32_t weighted_value_ = 0;
    std::unique_ptr<krvCEncCollector> collector_;
    int stats_detail_ = 0;
    std::unique_ptr<krvCEncSliceData> data_[kMaxRowWorkers];
    krv_result task_results_[kMaxRowWorkers + 1] = {};
    int data_count_ = 0;
    int created_count_ = 0;
    krvCYuvPicture* job_source_ = nullptr;
    krvCYuvPicture* job_recon_ = nullptr;
    ns_util::krvCThreadCvWrapper row_sync_;
    ns_util::krvCCondVariableBasic row_counter_;
    std::unique_ptr<krvCEncBitstream> row_bits_;
    std::unique_ptr<krvCEncWppBsWriter> writer_;
    // Each row worker counts into its own record; they are added up after the rows.
    int32_t row_stats_[kMaxRowWorkers][krvCEncCollector::kWords] = {};
    ns_util::krvCThreadMgrWrapper* threads_;
    krvEncSliceTask tasks_[kTasks];
    int deblock_off_ = 0;
};

// Screen content: four values and a reference record for the screen-content slice data.
class krvCScEncSlice final : public krvCEncSlice {
public:
    using krvCEncSlice::krvCEncSlice;

    krv_result SetScreenRefInfo(const void* const* record) override;
    void SetScreenParams(const uint8_t* match_map, const uint32_t* pointer_map, const uint8_t* ref_map,
                         int32_t value) override;

    const void* const* ScreenRefInfo() const { return screen_ref_; }
    int32_t ScreenValue() const { return screen_value_; }

protected:
    krv_result PrepareSliceData(int frame_type, krvCEncBitstream* bits) override;

private:
    const uint8_t* match_map_ = nullptr;
    const uint32_t* pointer_map_ = nullptr;
    const uint8_t* ref_map_ = nullptr;
    int32_t screen_value_ = 0;
    const void* const* screen_ref_ = nullptr;
};

}  // namespace ns_avc
