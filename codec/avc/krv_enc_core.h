// The encoder core of one spatial layer: it owns every per-layer tool (picture buffers,
// source and reference lists, picture analysis, rate control, parameter-set and SEI
// writers, the loop filter, the slices and their job records) and turns one source picture
// into the NAL units of one access unit.
//
// Life: construct (nothing allocated) → Init (tools) → Open (buffers for one layer
// configuration) → EncodeFrame any number of times, SetLayerConfig before each → Open
// again when size, profile or references change → Close → Uninit. Init and Open begin by
// undoing their own earlier effect, so either may run again.
//
// Threads: everything here runs on the session's thread except the slice jobs, which the
// dispatcher hands to the session's worker pool and waits for; a job touches only its own
// slice, bit writer and counters.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <vector>

#include "codec/avc/krv_dec_picture.h"
#include "codec/avc/krv_enc_bitstream.h"
#include "codec/avc/krv_enc_reflist.h"
#include "codec/avc/krv_enc_slice.h"
#include "codec/avc/krv_enc_source_list.h"
#include "codec/avc/krv_mb_info.h"
#include "codec/avc/krv_encode_config.h"
#include "codec/avc/krv_rate_ctrl.h"
#include "codec/avc/krv_ref_records.h"
#include "codec/avc/krv_sei.h"
#include "codec/avc/krv_sei_buf_writer.h"
#include "codec/avc/krv_syntax_writer.h"
#include "codec/util/krv_buffer_pool.h"
#include "codec/util/krv_thread_pool.h"

namespace ns_avc {

class krvCPicStats;
class krvCAdaptQuant;
class krvCBackgroundDetect;
class krvCLtrBackground;
class krvCEncWeightedPred;
class krvCDeblock;
class krvCEncCollector;
class krvCTrcVidHelper;
struct krvPicStatsRecord;
struct krvScreenMoveList;

// ---- result codes

inline constexpr krv_result kCoreInitNoReflist = 0xffd2ffee;
inline constexpr krv_result kCoreInitNoSrclist = 0xffd0ffee;
inline constexpr krv_result kCoreInitNoAq = 0xff99ffee;
inline constexpr krv_result kCoreInitNoDistortion = 0xff9fffee;
inline constexpr krv_result kCoreInitFailed = 0xfe29ffee;
inline constexpr krv_result kCoreOpenFailed = 0xfdb4ffee;
inline constexpr krv_result kCoreSlicesFailed = 0xfd7affee;
inline constexpr krv_result kCoreSlicesNoRateCtrl = 0xff2affbf;
inline constexpr krv_result kCoreTooManySlices = 0xf4f2fff5;
inline constexpr krv_result kCoreBgdNoPool = 0xff7dffbf;
inline constexpr krv_result kCoreJobNoMemory = 0xf522ffee;
inline constexpr krv_result kCoreMbBuffersNoMemory = 0xf858ffef;
inline constexpr krv_result kCoreExtMbBuffersNoMemory = 0xf7eeffef;
inline constexpr krv_result kCoreBitstreamsNoMemory = 0xf7aaffef;
inline constexpr krv_result kCoreGetSourceNoList = 0xfd33fff6;
inline constexpr krv_result kCoreAdvanceSourceNoList = 0xfd2efff6;
inline constexpr krv_result kCoreReleaseSourceNoList = 0xfd24fff6;
inline constexpr krv_result kCoreFindSourceNoList = 0xfd17fff6;
inline constexpr krv_result kCoreCtrlIdrIdNull = 0xfae5ffc0;
inline constexpr krv_result kCoreCtrlBitsInfoNull = 0xfadcffc0;
inline constexpr krv_result kCoreCtrlNoBitsInfoWriter = 0xfad8fff8;
inline constexpr krv_result kCoreCtrlRoiNull = 0xfad1ffc0;
inline constexpr krv_result kCoreCtrlReconNull = 0xfabbffc0;
inline constexpr krv_result kCoreCtrlFrameInfoNull = 0xfab2ffc0;
inline constexpr krv_result kCoreCtrlStaticNull = 0xfa97ffc0;
inline constexpr krv_result kCoreCtrlSlicesNull = 0xfa8effc0;
inline constexpr krv_result kCoreCtrlDroppedNull = 0xfa85ffc0;
// Parameter sets, SEI and slice dispatch.
inline constexpr krv_result kCoreNoPpsWriter = 0xfc1dfff5;
inline constexpr krv_result kCorePpsSetBadProfile = 0xf9b1ffaf;
inline constexpr krv_result kCorePpsBadProfile = 0xf985ffaf;
inline constexpr krv_result kCorePpsNoSps = 0xffaeffbf;
inline constexpr krv_result kCoreHeaderNoSps = 0xff8bffbf;
inline constexpr krv_result kCoreHeaderNoPps = 0xff83ffbf;
inline constexpr krv_result kCoreNoPool = 0xfb5bffbf;
inline constexpr krv_result kCoreNoFreeJob = 0xf542ffbf;
inline constexpr krv_result kCoreNullJob = 0xfb28ffbf;
inline constexpr krv_result kCoreNoWeightedRef = 0xff02ffbf;
inline constexpr krv_result kCoreMbInfoMissing = 0xff3affbf;
// The frame flow.
inline constexpr krv_result kCoreRefsNotReady = 0xfbebfff6;
inline constexpr krv_result kCoreOutputTooSmall = 0xfbebff80;
inline constexpr krv_result kCoreReconNotReady = 0xfeb9fff6;
inline constexpr krv_result kCoreReconBusy = 0xfeb4fff3;
inline constexpr krv_result kCoreReconNull = 0xf5d2fff5;
inline constexpr krv_result kCoreNoPreviousSource = 0xf6e7fff3;
inline constexpr krv_result kCoreNoPreviousSourceSkip = 0xf664fff3;
inline constexpr krv_result kCoreBadReuseMode = 0xf495ffa4;
inline constexpr krv_result kCoreNoGuidanceRecords = 0xf48cffef;  // no memory for a decoded input's guidance

// Control ids.
namespace krv_enc_core_control {
inline constexpr uint32_t kDirectInput = 0x800001;
inline constexpr uint32_t kIdrPicId = 0x800002;
inline constexpr uint32_t kBitsInfo = 0x800003;
inline constexpr uint32_t kRoiData = 0x800004;
inline constexpr uint32_t kReconOutput = 0x810001;
inline constexpr uint32_t kFrameInfo = 0x810002;
inline constexpr uint32_t kStaticMbs = 0x810003;
inline constexpr uint32_t kSliceCount = 0x810004;
inline constexpr uint32_t kFrameDropped = 0x810005;
}  // namespace krv_enc_core_control

// What the bits-info SEI of a layer's frames says of the layer: on with the restricted-
// encoding flag, its profile, size, level, slice bytes, temporal layers, rate-control mode,
// references and target bit rate. The core's own units and the session's passed-through
// frames write the same.
krvSeiEncoderSettings krvBitsInfoSettings(const krvLayerEncodeConfig& layer);

// What EncodeFrame reports: slices whose writers carry NAL units, NAL units, and (input)
// the caller's output capacity in bytes.
struct krvEncFrameOutput {
    int32_t slice_count = 0;
    int32_t nal_count = 0;
    int32_t capacity = 0;
};

// Answer of control 0x810002.
struct krvEncFrameInfo {
    uint16_t frame_time;
    uint8_t layer;
    uint8_t temporal_id;
    uint8_t key_picture;
    uint8_t base_temporal_layer;
    uint16_t reference_time;
    uint8_t idr;
    uint8_t intra_class;  // 2 IDR, 1 refresh, 0 other
    uint8_t qp;
    uint8_t spare;
};

// The ROI and video-assist record the session attaches with control 0x800004: the assist
// values and words, the extras, the frame's regions and mask (the SEI writers' records).
struct krvEncRoiAssist {
    const krvSeiFrameSource* assist;
    const krvSeiFrameInfo* frame;
    // Screen content: the regions the capture saw change or move this frame (null: none
    // known).
    const krvScreenMoveList* moves = nullptr;
};

// The counters a slice job adds to: NAL units, slices, bits, the second slice counter (what
// the statistics word 3 of a slice counts), the OR of the slices' flags.
struct krvEncJobCounters {
    int32_t nal_units;
    int32_t slices;
    int32_t bits;
    int32_t second;
    int32_t flags;
    int32_t more[3];
};

struct krvEncSliceJob {
    int32_t busy = 0;
    int32_t slice_index = 0;
    krvCYuvPicture* frame = nullptr;
    krvCYuvPicture* recon = nullptr;
    krvCEncBitstream* bits = nullptr;
    krvCEncSlice* slice = nullptr;
    krvEncJobCounters* counters = nullptr;  // 32-byte aligned block, owned
};

// The flags that tell a PPS variant: entropy_coding_mode_flag, weighted_pred_flag,
// transform_8x8_mode_flag, pic_scaling_matrix_present_flag (the default matrices).
struct krvEncPpsFlags {
    int8_t cabac, weighted, t8x8, matrices;
};

// The cropping a layer's aligned size asks of the SPS.
struct krvEncCropping {
    int32_t flag, left, right, top, bottom;
};

// One picture type's three stage routines.
class krvCEncoderCore;
using krv_core_stage_fn = krv_result (krvCEncoderCore::*)(krvCYuvPicture* frame);

class krvIEncoderCore {
public:
    virtual ~krvIEncoderCore() = default;
    virtual krv_result Open(krvLayerEncodeConfig* layer) = 0;
    virtual krv_result Close() = 0;
    virtual krv_result SetLayerConfig(krvLayerEncodeConfig* layer) = 0;
    virtual krv_result GetSourcePicture(krvCYuvPicture** out) = 0;
    virtual krv_result AdvanceSourcePicture(krvCYuvPicture* picture) = 0;
    virtual krv_result ReleaseSourcePicture(krvCYuvPicture* picture) = 0;
    virtual krv_result FindSourcePicture(krvCYuvPicture** out, int by_time, int32_t time) = 0;
    virtual krv_result EncodeFrame(krvCYuvPicture* frame, krvCEncBitstream** writers, krvEncFrameOutput* out) = 0;
    virtual krv_result Control(uint32_t id, void* in, void* out) = 0;
    virtual krv_result Init() = 0;
    virtual krv_result Uninit() = 0;
};

class krvCEncoderCore : public krvIEncoderCore, public ns_util::krvIThreadRoutine {
public:
    static constexpr int kMaxSlices = 8;
    static constexpr int kPpsWriters = 10;
    static constexpr int kOutputBytesPerMb = 512;
    static constexpr int kPoolMaxBuffers = 35;

    // Kind: its low nibble 1 makes the screen-content core (krvCScEncoderCore), any other
    // the plain one. Null with *code on failure.
    static std::unique_ptr<krvCEncoderCore> Create(int kind, ns_util::krvCThreadMgrWrapper* threads,
                                                   krv_result* code);

    krvCEncoderCore(int kind, ns_util::krvCThreadMgrWrapper* threads, uint32_t cpu_flags);
    ~krvCEncoderCore() override;
    krvCEncoderCore(const krvCEncoderCore&) = delete;
    krvCEncoderCore& operator=(const krvCEncoderCore&) = delete;

    krv_result Open(krvLayerEncodeConfig* layer) override;
    krv_result Close() override;
    krv_result SetLayerConfig(krvLayerEncodeConfig* layer) override;
    krv_result GetSourcePicture(krvCYuvPicture** out) override;
    krv_result AdvanceSourcePicture(krvCYuvPicture* picture) override;
    krv_result ReleaseSourcePicture(krvCYuvPicture* picture) override;
    krv_result FindSourcePicture(krvCYuvPicture** out, int by_time, int32_t time) override;
    krv_result EncodeFrame(krvCYuvPicture* frame, krvCEncBitstream** writers, krvEncFrameOutput* out) override;
    krv_result Control(uint32_t id, void* in, void* out) override;
    krv_result Init() override;
    krv_result Uninit() override;

    // The slice job routine of the worker pool (also run inline).
    krv_result Run(void* job) override { return RunJob(static_cast<krvEncSliceJob*>(job)); }

    // Two records of a layer's reference state (kRefStateWords values): 1 when they differ
    // in anything but their word 17, which does not decide the references.
    static constexpr int kRefStateWords = 19;
    static int CompareRefState(const int32_t* a, const int32_t* b);

    // The clock and print-out the bit-rate controller reads (the encode configuration's).
    void SetRateEnvironment(ns_util::krv_clock_fn clock, FILE* print_out);
    // A decoded stream re-encoded picture for picture: the transcoder's per-macroblock
    // records and hints of the next pictures (null: none). They guide the slices only while
    // they cover the layer's macroblock grid; the input stays the caller's.
    void SetDirectMbInput(const krvTrcEncoderSide* input) { direct_mb_ = input; }
    const krvEncDirectInput* direct_mb_input() const { return slice_direct_.records ? &slice_direct_ : nullptr; }

    // ---- set-up
    virtual krv_result SetupThreads();
    krv_result GrowJobs(int k);
    void ClearJobs();
    krv_result CreateSlices(int open, int rate_control_changed);
    void DeleteSlices();
    krv_result AllocBitstreams(int mb_count);
    void FreeBitstreams();
    virtual krv_result AllocMbBuffers(int mb_count);
    krv_result AllocExtMbBuffers(int mb_count);
    virtual void FreeMbBuffers();
    krv_result AllocDeblock(int mb_count);

    // ---- parameter sets, SEI and slice dispatch
    krv_result WriteFrameNals(krvCYuvPicture* frame, krvCEncBitstream** writers, krvEncFrameOutput* out);
    krv_result WriteSps(krvCEncBitstream* bits, krvCNalHdrWriter* header);
    virtual krv_result WritePpsSet(krvCEncBitstream* bits, krvCNalHdrWriter* header);
    virtual krv_result WritePps(krvCEncBitstream* bits, krvCNalHdrWriter* header, int index, int variant);
    // One PPS unit from PPS writer `index` with the given id and flags.
    krv_result WritePpsUnit(krvCEncBitstream* bits, krvCNalHdrWriter* header, int index, int id,
                            const krvEncPpsFlags& flags);
    virtual int SelectPpsId() const;
    krvCPpsWriter* FindPpsWriter(int id) const;
    static void ComputeCropping(krvEncCropping* out, const int32_t size[2], const krvLayerEncodeConfig& layer);
    krv_result PrepareSliceHeader(int slice_count, int nal_unit_type, int nal_ref_idc);
    // The picture's rows for the slices (0: the layer's count): the number of slices made.
    int PartitionRows(int slice_count = 0);
    krv_result EncodeSliceJobs(krvCYuvPicture* frame, krvCEncBitstream** writers, krvEncFrameOutput* out);
    // The slices of an IDR picture: here EncodeSliceJobs; the screen-content core may code
    // them more than once.
    virtual krv_result EncodeSlices(krvCYuvPicture* frame, krvCEncBitstream** writers, krvEncFrameOutput* out);
    krv_result PrepareJob(int slice, krvCYuvPicture* frame);
    krv_result PrepareDirectMbInput();
    krv_result AcquireJob(krvEncSliceJob** out);
    krv_result RunJob(krvEncSliceJob* job);
    // Codes the rows of the job's partition entry into its bit writer.
    krv_result EncodeSliceRange(krvEncSliceJob* job);
    void ResetJobStats();
    void SumJobStats(int32_t* nal_count, krvEncFrameOutput* out);

    // ---- the frame flow
    virtual krv_result PrepareFrame(krvCYuvPicture* frame);
    virtual krv_result SetupReferences(krvCYuvPicture* frame);
    // What every reference setup starts with: the frame's numbers, the reconstruction
    // picture, and both lists told of the new frame.
    krv_result BeginReferences(krvCYuvPicture* frame);
    // The picture's type, temporal layer and marking as `from` has them, given to `to` as
    // well; the frame takes the reconstruction's frame number.
    krv_result SettlePictureKind(krvCYuvPicture* frame, const krvCYuvPicture& from, krvCYuvPicture& to);
    virtual krv_result AcquireReconPicture();
    void ReleaseReconPicture();
    virtual int ChooseNalRefIdc(int temporal_layers, int temporal_id) const;
    krv_result FinishFrame(krvCYuvPicture* frame, krvEncFrameOutput* out);
    static int SelectModeTable(int cavlc, int pps_class, int workers, int md, int me);
    int CountStaticMbs() const;
    void MarkSliceTopRows(bool running);

    // ---- what tests and the session read
    krvCDpbMgr* dpb_a() const { return dpb_a_.get(); }
    krvCDpbMgr* dpb_b() const { return dpb_b_.get(); }
    krvCEncReflist* reflist() const { return reflist_.get(); }
    krvCEncSrclist* srclist() const { return srclist_.get(); }
    ns_util::krvCAllocator* allocator() const { return allocator_.get(); }
    krvCRateCtrlBase* rate_ctrl() const { return rate_.get(); }
    krvCDeblock* deblock() const { return deblock_.get(); }
    const krvCSpsWriter* sps_writer() const { return sps_.get(); }
    const krvCSliceHdrWriter* slice_header() const { return slice_header_.get(); }
    const krvCPpsWriter* frame_pps() const { return frame_pps_; }
    const ns_util::krvCPairList& partition() const { return rows_; }
    const std::vector<krvEncSliceJob>& jobs() const { return jobs_; }
    krvCEncBitstream* bitstream(int i) const { return bits_[i].get(); }
    int slice_count() const { return slice_count_; }
    int slices_made() const { return slices_made_; }
    int slices_created() const { return slices_created_; }
    int workers() const { return workers_; }
    int frame_num() const { return frame_num_; }
    int poc() const { return poc_; }
    int idr_pic_id() const { return idr_pic_id_; }
    // Test hook: the picture counters where a long run of reference pictures leaves them, so
    // that a test reaches their 16-bit wrap without coding 65,536 pictures.
    void SetCountersForTest(int frame_num, int poc) {
        frame_num_ = frame_num & (frame_num_modulus_ - 1);
        poc_ = poc & (poc_modulus_ - 1);
    }
    int nal_ref_idc() const { return nal_ref_idc_; }
    int pps_class() const { return pps_class_; }
    uint8_t picture_type() const { return picture_type_; }
    int32_t output_capacity() const { return output_capacity_; }
    int mb_capacity() const { return mb_capacity_; }
    int ext_mb_capacity() const { return ext_mb_capacity_; }
    int kind() const { return kind_; }
    // What the rate controller asked of the last frame: frames the session should drop.
    int frames_to_skip() const { return frames_to_skip_; }
    krvCYuvPicture* recon() const { return recon_; }
    const krvMbInfoArrays* shared_mb_arrays() const { return mb_arrays(); }
    const krvPicStatsRecord* analysis() const { return analysis_; }
    krvCYuvPicture* weighted_ref() const { return weighted_ref_; }
    int weighting_on() const { return weighting_on_; }
    krvLayerEncodeConfig* layer() const { return layer_; }
    const krvEncFrameSliceInfo& slice_info() const { return slice_info_; }
    // The tools Init makes: one bit per tool that exists.
    uint32_t ToolMask() const;

protected:
    const krvCYuvPicture* PreviousSource(const krvCYuvPicture* frame) const;
    virtual krv_result PrepareIntraRefs(krvCYuvPicture* frame);
    virtual krv_result PrepareInterRefs(krvCYuvPicture* frame);
    // What every inter preparation ends with once its list is modified: the reported
    // reference times, and a skipped picture's copy of the previous source picture.
    krv_result FinishInterRefs(krvCYuvPicture* frame);
    virtual krv_result AnalyseIntraFrame(krvCYuvPicture* frame);
    virtual krv_result AnalyseInterFrame(krvCYuvPicture* frame);
    krv_result AnalyseSkipFrame(krvCYuvPicture* frame);
    krv_result QuantAnalyseIntra(krvCYuvPicture* frame);
    krv_result QuantAnalyseInter(krvCYuvPicture* frame);
    krv_result UpdateContentMode();
    krv_result WriteSeiUnits(krvCEncBitstream* bits);
    virtual void AttachAnalysisMaps(int slice);
    virtual krv_result AttachMbInfo(krvCEncSlice* slice);
    const krvMbInfoArrays* mb_arrays() const;
    int32_t* weight_words();
    krv_result ReplaceRateCtrl();
    int MultiPps() const { return layer_ != nullptr && layer_->usage_ge2 != 0; }
    int PicturesWide() const;
    int PicturesHigh() const;

    // Identity.
    int kind_;
    uint32_t cpu_flags_;
    ns_util::krvCThreadMgrWrapper* threads_;
    uintptr_t owner_ = 0;
    std::unique_ptr<ns_util::krvCAllocator> allocator_;
    krv_core_stage_fn stages_[3][5] = {};

    // Picture buffers and lists.
    std::unique_ptr<krvCDpbMgr> dpb_a_, dpb_b_;
    std::unique_ptr<krvCEncSrclist> srclist_;
    std::unique_ptr<krvCEncReflist> reflist_;

    // Analysis and control.
    std::unique_ptr<krvCEncCollector> collector_;
    std::unique_ptr<krvCPicStats> stats_a_, stats_b_;
    std::unique_ptr<krvCRateCtrlBase> rate_;
    const krvPicStatsRecord* analysis_ = nullptr;
    int32_t motion_value_ = 0;
    std::unique_ptr<krvCAdaptQuant> aq_;
    std::unique_ptr<krvCBackgroundDetect> bgd_;
    std::unique_ptr<krvCLtrBackground> ltr_bg_;
    std::unique_ptr<krvCEncWeightedPred> wp_;
    int weighting_on_ = 0;
    krvCYuvPicture* weighted_ref_ = nullptr;
    ns_util::krv_clock_fn rate_clock_ = nullptr;
    FILE* rate_print_out_ = nullptr;

    // Bitstream writers.
    std::unique_ptr<krvCNalHdrWriter> nal_header_;
    std::unique_ptr<krvCSpsWriter> sps_;
    std::unique_ptr<krvCPpsWriter> pps_[kPpsWriters];
    krvCPpsWriter* frame_pps_ = nullptr;
    std::unique_ptr<krvCSliceHdrWriter> slice_header_;
    std::unique_ptr<krvCVideoAssistInfoSEIWriter> assist_sei_;
    std::unique_ptr<krvCBitsInfoSEIWriter> bits_info_sei_;
    std::unique_ptr<krvCPicRoiInfoSEIWriter> roi_sei_;
    std::unique_ptr<krvCDeblock> deblock_;
    krvVuiParameters vui_ = {};

    // Slices and jobs.
    std::unique_ptr<krvCEncSlice> slices_[kMaxSlices];
    int slice_count_ = 1;
    int slices_made_ = 0;     // by the partition of the current picture
    int slices_created_ = 0;  // slice objects
    int workers_ = 1;
    std::vector<krvEncSliceJob> jobs_;
    ns_util::krvCPairList rows_;
    krvEncSliceJob* current_job_ = nullptr;
    krvEncFrameSliceInfo slice_info_ = {};

    // Output.
    std::unique_ptr<krvCEncBitstream> bits_[kMaxSlices];
    int bit_writer_count_ = 0;
    uint8_t* output_ = nullptr;
    int32_t output_capacity_ = 0;

    // Per-macroblock information shared with the slices and the loop filter.
    struct mb_buffers {
        krvMbInfoArrays arrays = {};
        void* blocks[16] = {};
        krvEncMbDeferredInfo deferred;  // row-parallel slices only
        ~mb_buffers();
        bool Alloc(int n, uintptr_t owner);
    };
    std::unique_ptr<mb_buffers> mb_;
    int mb_capacity_ = 0;
    int ext_mb_capacity_ = 0;

    // Per-frame picture state.
    uint16_t frame_time_ = 0;
    uint16_t reported_time_[2] = {};
    uint8_t picture_type_ = 0;
    uint8_t marking_ = 0;
    uint8_t layer_index_ = 0xff;
    uint8_t temporal_id_ = 0xff;
    int nal_ref_idc_ = 0;
    int frame_num_ = 0;
    int poc_ = 0;
    int idr_pic_id_ = 2;
    int frame_num_modulus_ = 0x10000;
    int poc_modulus_ = 0x10000;
    int pps_id_ = 0;
    int pps_class_ = 0;
    int rate_kind_ = 0;
    krvEncCropping cropping_ = {};
    int32_t slice_block_[20] = {};
    int32_t thread_block_[20] = {};
    krvRefListModification modification_ = {};
    krvDecRefPicMarking marking_record_ = {};

    // Deblocking of the layer.
    uint8_t deblock_idc_ = 0;
    int32_t alpha_div2_ = 0, beta_div2_ = 0;

    // Attached through Control.
    krvDirectInputRefs* direct_ = nullptr;
    const krvTrcEncoderSide* direct_mb_ = nullptr;
    // What the slices of the current picture get of it: the records, the hints and the
    // guidance records made from the hints.
    krvEncDirectInput slice_direct_ = {};
    std::unique_ptr<krvTrcGuidanceRecord[]> guidance_;
    int guidance_capacity_ = 0;
    const krvDirectInputFrame* direct_frame_ = nullptr;
    const krvEncRoiAssist* roi_ = nullptr;
    ns_util::krvPicture* recon_output_ = nullptr;
    krvSeiTiming bits_info_timing_ = {};
    uint8_t bits_info_payload_[28] = {};

    krvLayerEncodeConfig* layer_ = nullptr;
    krvLayerEncodeConfig slice_layer_{};  // the layer as the frame's slices code it
    krvCYuvPicture* recon_ = nullptr;
    int static_mbs_ = 0;
    int frames_to_skip_ = 0;
};

}  // namespace ns_avc
