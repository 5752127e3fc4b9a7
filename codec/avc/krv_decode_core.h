// The software decode core: one per decoder instance, behind the wrapper. Each DecodeNals
// call takes one access unit as NAL units already free of emulation-prevention bytes,
// parses parameter sets, the codec's SEI messages and slice headers, checks that the slices
// form one picture, decodes them into a picture of the decoded-picture buffer (one after
// another, in parallel on the worker pool, or one large slice pipelined by rows), deblocks
// the picture, marks it as a reference and hands it out until ReleaseOutput.
//
// A core is driven by one thread at a time; slice jobs it queues on the pool have all ended
// before DecodeNals returns.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "codec/avc/krv_deblock.h"
#include "codec/avc/krv_dec_collector.h"
#include "codec/avc/krv_dec_reflist.h"
#include "codec/avc/krv_dec_slice_data.h"
#include "codec/avc/krv_decoder_services.h"
#include "codec/avc/krv_nal_manager.h"
#include "codec/avc/krv_pic_roi_sei.h"
#include "codec/avc/krv_sei.h"
#include "codec/avc/krv_trc_vid_helper.h"
#include "codec/util/krv_buffer_pool.h"
#include "codec/util/krv_err_help.h"
#include "codec/util/krv_thread_pool.h"

namespace ns_avc {

// Failure codes of the decode path.
namespace krv_core_error {
inline constexpr krv_result kNoReflist = 0xffccffee;
inline constexpr krv_result kInitFailed = 0xff48ffee;
inline constexpr krv_result kReadPastNal = 0xfe15ff3d;
inline constexpr krv_result kCollectPastNal = 0xfdf0ff3d;
inline constexpr krv_result kParameterSetsAfterSlices = 0xfe9dff44;
inline constexpr krv_result kWaitingForIdr = 0xfdfcff80;
inline constexpr krv_result kTooManyPps = 0xfdbffff5;
inline constexpr krv_result kPictureIncomplete = 0xfc8aff3e;
inline constexpr krv_result kDiffRefIdc = 0xf9d5ff42;
inline constexpr krv_result kDiffIdr = 0xf9ceff42;
inline constexpr krv_result kDiffFrameNum = 0xf9c9ff42;
inline constexpr krv_result kDiffPps = 0xf9c4ff42;
inline constexpr krv_result kDiffIdrPicId = 0xf9bdff42;
inline constexpr krv_result kDiffNoOutput = 0xf9b7ff42;
inline constexpr krv_result kDiffLongTerm = 0xf9b1ff42;
inline constexpr krv_result kDiffAdaptive = 0xf9abff42;
inline constexpr krv_result kMapPictureBusy = 0xf99dfff2;
inline constexpr krv_result kMapNotEmpty = 0xf997fff2;
inline constexpr krv_result kMapNoEntry = 0xf990ffbf;
inline constexpr krv_result kFirstMbTwice = 0xf980fff2;
inline constexpr krv_result kFirstMbMissing = 0xf977ff43;
inline constexpr krv_result kSizeChanged = 0xf96bff41;
inline constexpr krv_result kSpsNotActive = 0xf966ff41;
inline constexpr krv_result kNoPicture = 0xf858fff5;
inline constexpr krv_result kFrameNumGap = 0xf892ff40;
inline constexpr krv_result kNoRegionPicture = 0xff9bfff6;
inline constexpr krv_result kSequenceFailed = 0xfed5ffef;
inline constexpr krv_result kNoArrays = 0xfc6affbf;
inline constexpr krv_result kNoDeferredStore = 0xff16ffbf;
inline constexpr krv_result kNoSettings = 0xff1bffbf;
inline constexpr krv_result kStoreNoMemory = 0xfa14ffef;
inline constexpr krv_result kArraysNoMemory = 0xfa71ffef;
inline constexpr krv_result kNoPool = 0xfcdcffbf;
inline constexpr krv_result kSliceInMapTwice = 0xfc3efff2;
inline constexpr krv_result kSliceNotInMap = 0xfc36ff68;
inline constexpr krv_result kNoFreeJob = 0xf925ffbf;
inline constexpr krv_result kReflistNotReady = 0xfe45fff6;
inline constexpr krv_result kNoListEntry = 0xfc13ffbf;
inline constexpr krv_result kListEntryOtherSps = 0xfefcff3f;
inline constexpr krv_result kSliceRangeInvalid = 0xf817fff2;
inline constexpr krv_result kWorkerFailed = 0xf905ffee;
inline constexpr krv_result kNullJob = 0xfbf1ffbf;
inline constexpr krv_result kJobWithoutHeader = 0xfc3dffbf;
}  // namespace krv_core_error

// Kind word bits: the content type in the low nibble, the mode above it.
inline constexpr int kCoreScreenContent = 1;
inline constexpr int kCoreModeParseOnly = 2;

// Observer of a core's picture and slice events (the hardware core's parse-only companion).
class krvIInfoViewer {
public:
    virtual ~krvIInfoViewer() = default;
    // 0 and 1 once a picture's slices are verified, 2 per slice before it is decoded, 3 when
    // the picture is finished.
    virtual krv_result OnInfo(int event, int reserved, int slice_index) = 0;
};

// The buffer source of parse-only cores: every buffer is its one word, marked unsplit, so a
// picture never lays out planes.
class krvCFakePool final : public ns_util::krvIBufferCallBack {
public:
    krv_result GetBuffer(void** buffer, int* unsplit, int, int) override {
        *buffer = &word_;
        *unsplit = 1;
        return 0;
    }
    krv_result AddRefBuffer(void*) override { return 0; }
    krv_result ReleaseBuffer(void*) override { return 0; }

private:
    uint32_t word_ = 0;
};

// Control 0x810003.
struct krvPictureSummary {
    uint32_t size;           // width in the low 16 bits, height in the high 16 (macroblock-aligned)
    int32_t assistValue[2];  // of the last video-assist SEI
    uint8_t kind;            // 0 P picture, 2 IDR, 3 I picture that is not IDR
    const uint8_t* mbTypes;
    const uint8_t* mbQps;
    int32_t averageQp;
    // Parse-only cores.
    int32_t gapsAllowed;
    const krvCSpsNal* sps;
    int32_t ppsPosition;
    uint16_t referenceTag;
    int32_t idrPicId;
    int32_t sliceCount;
};

// Control 0x810006.
struct krvStreamDescription {
    int32_t sarWidth;
    int32_t sarHeight;
    int32_t darWidth;
    int32_t darHeight;
    uint8_t videoRange;  // 2 full, 1 limited
    int32_t assistValue[2];
    int32_t assistExtra[4];
    const krvCPicRoiInfoSEI* roi;
    int32_t roiCount;
};

// Control 0x70000022: where to look for a bits-info SEI.
struct krvBitsInfoQuery {
    int32_t kind;  // 0 and 1 are scanned
    int32_t reserved;
    const uint8_t* data;
    int32_t length;
};

// Control 0x70000023: one SPS unit, and what it answers.
struct krvSpsUnit {
    const uint8_t* data;
    int32_t length;
};

class krvCDecodeCore : public krvIDecoderCore, public ns_util::krvIThreadRoutine, public ns_util::krv_aligned_object {
public:
    // The results of one slice.
    struct accumulator {
        int32_t decoded;
        int32_t static_mbs;
        int32_t qp_sum;
    };
    struct slice_job {
        std::atomic<int32_t> busy = 0;  // set by the caller's thread, cleared by the job
        int32_t slice_index = 0;
        krvCDecBitstream* reader = nullptr;
        const krvCSliceHdrParser* header = nullptr;
        std::unique_ptr<krvCDecSliceData> data;
        accumulator results = {};
    };

    krvCDecodeCore(int kind, ns_util::krvCThreadMgrWrapper* threads, uint32_t cpu_flags);
    ~krvCDecodeCore() override;
    krvCDecodeCore(const krvCDecodeCore&) = delete;
    krvCDecodeCore& operator=(const krvCDecodeCore&) = delete;

    krv_result EbspToRbsp(uint8_t* dst, const uint8_t* src, int32_t* out_length, int32_t src_length,
                          int mode) override;
    krv_result SetDecodeParam(krvDecodeParams* params) override;
    krv_result DecodeNals(const krvNalSlot* items, int count, krvCYuvPicture** picture) override;
    krv_result ReleaseOutput() override;
    krv_result Control(uint32_t id, void* in, void* out) override;
    krv_result ResetPicture() override;
    krv_result Init() override;
    krv_result Uninit() override;

    virtual krv_result ParseNal(const krvNalSlot& item);
    virtual krv_result CollectSlice(const krvNalSlot& item);
    virtual krv_result ParseNalHeader(const krvNalSlot& item);
    virtual krv_result ParseSps(const krvNalSlot& item);
    virtual krv_result ParsePps(const krvNalSlot& item);
    virtual krv_result ParseSei(const krvNalSlot& item);
    virtual krv_result ParseSliceHeader(const krvNalSlot& item);
    virtual krv_result DecodeSlices();
    virtual krv_result StartPicture();
    virtual krv_result FinishPicture(krvCYuvPicture** out);
    virtual krv_result PrepareSliceWorkers(int count);
    virtual krv_result AllocMbBuffers(int mb_count);
    virtual void FreeMbBuffers();
    virtual krv_result ActivateSequence(bool changed);
    virtual krv_result NewPicture();
    virtual krv_result BuildRefLists();
    virtual krv_result GatherSliceResults();

    // Runs one slice job (a slice_job*) on the calling thread.
    krv_result Run(void* job) override;
    krv_result RunSliceJob(slice_job* job);
    void RecordReferences(const krvCYuvPicture& p);

    void SetViewer(krvIInfoViewer* viewer) { viewer_ = viewer; }

    // For tests and tools.
    int Kind() const { return kind_; }
    int Mode() const { return mode_; }
    int ThreadCount() const { return thread_count_; }
    int WorkerCount() const { return static_cast<int>(jobs_.size()); }
    int ActiveSpsId() const { return active_sps_id_; }
    const krvMbInfoArrays& MbArrays() const { return arrays_; }
    int MbCount() const { return mb_count_; }
    int Level() const { return level_; }
    bool Pipelined() const { return params_ && params_->perPicture == 1; }
    const krvCDpbMgr* Dpb() const { return dpb_.get(); }
    krvCDecCollector* Collector() { return collector_.get(); }
    ns_util::krvCAllocator* Allocator() { return allocator_.get(); }

protected:
    // Whether the access unit starting with `first` (re)activates its sequence: an IDR
    // picture with none in progress.
    virtual bool ActivatesSequence(const krvCSliceHdrParser& first) const;
    // The picture's slices must be decoded one after another.
    virtual bool SerialSlices() const { return false; }

    krv_result Reinitialise(const krvCSpsNal& sps);
    krv_result PrepareSlice(int index);
    krv_result DecidePipelining();
    krv_result SliceEnd(int first_mb, int* end) const;
    krv_result InitSteps();
    void EndAccessUnit();
    void ReleaseSequence();
    bool ReadPastEnd(const krvNalSlot& item) const;

    const int kind_;
    const int content_;
    const int mode_;
    const uint32_t cpu_flags_;
    ns_util::krvCThreadMgrWrapper* threads_;
    std::unique_ptr<ns_util::krvCThreadMgrWrapper> own_threads_;
    int thread_count_ = 1;
    krvDecodeParams* params_ = nullptr;
    int pipelining_allowed_ = 0;

    // Sequence.
    int active_sps_id_ = 32;
    int max_frame_num_ = 0;
    int gaps_allowed_ = 0;
    int max_refs_ = -1;
    int height_mbs_ = 0;
    int width_mbs_ = 0;
    int mb_count_ = 0;
    krvRegion region_ = {};

    // Access unit.
    std::vector<krvCDecBitstream*> readers_;
    std::vector<int32_t> slice_bytes_;
    int slice_count_ = 0;
    int dispatched_ = 0;
    int params_pending_ = 0;
    std::map<int, int> first_mbs_;
    int last_type_ = -1;
    int last_ref_idc_ = 0;
    int wait_idr_ = 0;

    // Picture.
    krvCYuvPicture* picture_ = nullptr;
    bool finished_ = false;  // the picture is the output, waiting for ReleaseOutput
    int remaining_ = 0;
    uint32_t qp_sum_ = 0;
    int average_qp_ = 0;
    int idr_ = 0;
    uint8_t picture_kind_ = 0;
    int frame_num_ = 0;
    int idr_pic_id_ = 0;
    int level_ = 0;
    uint16_t tag_ = 0;
    int validate_ranges_ = 0;
    std::vector<int> pps_ids_;
    uint8_t parse_control_ = 0;

    // Per-macroblock buffers.
    krvMbInfoArrays arrays_ = {};
    int capacity_ = 0;
    krvMbDeferredStore store_;
    int store_capacity_ = 0;
    int store_rows_ = 0;
    std::vector<std::unique_ptr<slice_job>> jobs_;
    slice_job* preparing_ = nullptr;  // the job whose list 0 BuildRefLists makes
    std::atomic<krv_result> job_failure_ = 0;  // the first failing slice job's code

    // Sub-objects.
    std::unique_ptr<krvCDecCollector> collector_;
    std::unique_ptr<krvCFakePool> fake_pool_;
    std::unique_ptr<ns_util::krvCAllocator> allocator_;
    std::unique_ptr<krvCDpbMgr> dpb_;
    std::unique_ptr<krvCDecReflist> reflist_;
    std::unique_ptr<krvCNalManager> nal_manager_;
    std::unique_ptr<krvCDeblock> deblock_;
    std::unique_ptr<krvCTrcVidHelper> trc_;
    // The store's picture record while the store is in mode 1 (taken at a sequence start).
    krvTrcPictureRecord* store_picture_ = nullptr;
    std::unique_ptr<krvCVideoAssistInfoSEIParser> assist_;
    std::unique_ptr<krvCBitsInfoSEIParser> bits_info_;
    std::unique_ptr<krvCPicRoiInfoSEIParser> roi_;
    std::unique_ptr<CSpsSizeParser> sps_size_;
    ns_util::krvCErrHelp* err_help_ = nullptr;
    krvIInfoViewer* viewer_ = nullptr;
};

inline constexpr krv_result kScCollectPastNal = 0xf71eff3d;

// The core of screen-share streams: screen-content macroblocks and reference list, a
// screen flag per finished picture (set when enough of its macroblocks are static), and a
// sequence that may start again at any I picture, as share senders restart at one.
class krvCScDecodeCore : public krvCDecodeCore {
public:
    using krvCDecodeCore::krvCDecodeCore;
    ~krvCScDecodeCore() override = default;

    krv_result Control(uint32_t id, void* in, void* out) override;
    krv_result CollectSlice(const krvNalSlot& item) override;
    krv_result FinishPicture(krvCYuvPicture** out) override;
    krv_result ActivateSequence(bool changed) override;
    krv_result NewPicture() override;
    krv_result GatherSliceResults() override;

    int ScreenFlag() const { return screen_flag_; }
    // 0 below min(100, 5 % of the picture's macroblocks) static macroblocks, else 1.
    static int ComputeScreenFlag(uint32_t static_mbs, int mb_count);

protected:
    bool ActivatesSequence(const krvCSliceHdrParser& first) const override;
    bool SerialSlices() const override;

private:
    int32_t screen_flag_ = 0;
};

// The parse-only companion of the hardware decoder's core. While it reports a picture to
// its viewer, the viewer reads the parsed picture here: the slices (NAL units without
// emulation prevention, their readers standing after the slice header until the slice is
// prepared), the reference state and the picture being decoded.
class krvCSwCoreParasite final : public krvCDecodeCore {
public:
    using krvCDecodeCore::krvCDecodeCore;
    ~krvCSwCoreParasite() override = default;

    int SliceCount() const { return slice_count_; }
    const krvCSliceHdrParser* SliceHeader(int i) const { return nal_manager_->GetRecordPayload(i); }
    const krvCDecBitstream* SliceReader(int i) const { return readers_[static_cast<size_t>(i)]; }
    bool IsIdr() const { return idr_ != 0; }
    krvCYuvPicture* CurrentPicture() const { return picture_; }
    krvCDpbMgr* PictureBuffer() const { return dpb_.get(); }
    const krvCDecReflist& References() const { return *reflist_; }
};

// A core of `kind` (content type in the low nibble, mode above), Init run; null when it
// cannot be made or its start-up fails. A null `threads` gives the core a wrapper of its own.
krvCDecodeCore* krvCreateDecoderCore(int kind, ns_util::krvCThreadMgrWrapper* threads, uint32_t cpu_flags);

}  // namespace ns_avc
