// Rate control: one controller per spatial layer chooses the QP of each frame before it is
// coded, hands out a QP for every macroblock while the slices are coded, and learns from the
// sizes that come back. krvCRateCtrlBase holds what every controller shares (the frame's
// settings, the QP limits, the per-slice bit positions); krvCDisableRateCtrl codes at a fixed
// QP (mode 0); the bit-rate controller of modes 1 and 2 is krvCVideoRateCtrl
// (krv_video_rate_ctrl.h).
//
// Threads: the frame-level operations run on the encoder core's thread. With parallel slices
// StartSlice, EndSlice, GetMbQp, EndMb and their wavefront forms run on several slice threads
// at once, each only with its own slice index: every per-slice array is indexed by slice, so
// no lock is taken. GetFrameQp and GetQpLimits only read.
#pragma once

#include <cstdint>
#include <memory>

#include "codec/avc/krv_enc_bitstream.h"
#include "codec/avc/krv_encode_config.h"
#include "codec/util/krv_memory.h"
#include "codec/util/krv_thread_pool.h"

namespace ns_avc {

inline constexpr krv_result kRateCtrlBadMode = 0xffccffee;
inline constexpr krv_result kRateCtrlNoFrameRate = 0xfeeafff5;
inline constexpr krv_result kRateCtrlNoAnalysis = 0xfef4ffbf;
inline constexpr krv_result kRateCtrlNoMemory = 0xf89effef;

// The picture statistics of a frame (per-macroblock sums and differences).
struct krvPicStatsRecord;

// Quantiser steps in units of 1/1024, 2^((QP - 4) / 6) x 1024 rounded.
uint32_t krvQpToQstepQ10(int qp);
int krvQstepQ10ToQp(uint32_t step);  // the QP whose step first reaches `step`, 0..51

// Bytes of the QP-limit block.
enum krv_qp_limit : int {
    kQpLimitInitial = 0,
    kQpLimitMin = 1,  // the floor of every macroblock QP
    kQpLimitMax = 2,
    kQpLimitIntraMin = 3,
    kQpLimitIntraMax = 4,
    kQpLimitBasicUnitStep = 5,
    kQpLimitFrameStep = 6,
    kQpLimitBasicUnitDistance = 9,
    kQpLimitDownAllowance = 10,
    kQpLimitUpAllowance = 11,
    kQpLimitBytes = 12,
};

class krvCRateCtrlBase : public ns_util::krv_aligned_object {
public:
    // `owner` is handed to the aligned allocator as the owner of every block allocated here.
    explicit krvCRateCtrlBase(uintptr_t owner);
    virtual ~krvCRateCtrlBase();
    krvCRateCtrlBase(const krvCRateCtrlBase&) = delete;
    krvCRateCtrlBase& operator=(const krvCRateCtrlBase&) = delete;

    virtual krv_result Init(const krvLayerEncodeConfig* layer);
    virtual krv_result SetMaxParallelSlices(int n);
    virtual krv_result SetParallelSlices(int n);  // at most the maximum, at least 1 then
    virtual krv_result StartFrame(const krvLayerEncodeConfig* layer, int intra, int skipped_copied,
                                  int skipped_coded, int temporal_id, int8_t ref_qp, int ref_idr);
    virtual krv_result EndFrame(int temporal_id, int* frames_to_skip, int frame_bits);
    virtual krv_result StartSlice(int unused, int slice, int first_mb, int last_mb,
                                  const krvCEncBitstream* bits);
    virtual krv_result EndSlice(int unused, int slice, const krvCEncBitstream* bits);
    virtual krv_result GetMbQp(int slice, int mb_addr, int* qp, const krvCEncBitstream* bits);
    virtual krv_result EndMb(int slice_type, int slice, int mb_addr, int qp, const krvCEncBitstream* bits);
    virtual krv_result GetMbQpWpp(int slice, int mb_addr, int* qp, const krvCEncBitstream* row_bits);
    virtual krv_result EndMbWpp(int slice_type, int slice, int mb_addr, int qp,
                                const krvCEncBitstream* row_bits);
    // 1 when the frame should be coded once more. The acceptable flag and the score are the
    // frame evaluation's; the controllers here do not use them.
    virtual int CheckReencode(int frame_bits, int acceptable, int score);
    virtual void RaiseQpForReencode(int score, int unused);
    virtual krv_result SetFrameRate(uint32_t fps_q10) = 0;  // frames per second x 1024
    virtual krv_result SetBitrate(uint32_t bps) = 0;
    virtual krv_result SetTemporalLayers(int n);
    virtual uint8_t GetFrameQp();
    // The adaptive quantisation's mean offset: it stays until the next one.
    virtual krv_result SetQpOffset(int8_t offset);
    virtual int GetSliceBits(int slice, const krvCEncBitstream* bits);
    virtual krv_result SetAnalysis(int intra, const krvPicStatsRecord* analysis);  // not owned
    virtual uint8_t ClampQp(int forced, uint8_t qp) = 0;
    // One (first, last macroblock) pair per slice; the layout is not owned.
    virtual krv_result SetSlices(int n, const ns_util::krvCPairList* layout);
    virtual void SetFrameSad(int value);
    virtual void SetTranscodeHint(const krvDirectInputFrame* frame);  // not owned; null clears
    virtual void SetLtrValue(int value);
    virtual int GetMode();
    virtual const uint8_t* GetQpLimits();
    virtual uint8_t GetLastQp();
    virtual krv_result AllocSliceArrays(int n);
    virtual void FreeSliceArrays();

    // The position a controller measures bits by.
    static int BitPosition(const krvCEncBitstream* bits) { return static_cast<int>(bits->GetBitPos()); }

    int slice_capacity() const { return slice_capacity_; }
    int slice_count() const { return slice_count_; }
    int parallel_slices() const { return parallel_slices_; }
    int8_t forced_qp() const { return forced_qp_; }
    int forced_switch() const { return forced_switch_; }
    uint32_t configured_frame_rate() const { return configured_frame_rate_; }

protected:
    // The frame fields every controller stores at the start of a frame.
    void StartFrameFields(const krvLayerEncodeConfig* layer, int intra, int skipped_copied, int8_t ref_qp,
                          int ref_idr);

    uintptr_t owner_;
    int mode_ = 0;
    uint32_t frame_rate_ = 30720;
    uint32_t target_bitrate_ = 512000;
    uint8_t temporal_period_ = 4;
    uint8_t highest_temporal_id_ = 0;
    const krvPicStatsRecord* analysis_ = nullptr;
    int last_frame_bits_ = 0;
    int32_t* slice_start_ = nullptr;
    int32_t* mb_start_ = nullptr;
    int32_t* slice_bits_ = nullptr;
    int32_t* mb_bits_ = nullptr;
    int ltr_value_ = 0;
    uint8_t frame_qp_ = 28;
    uint8_t qp_limits_[kQpLimitBytes] = {};
    int8_t qp_offset_ = 0;
    uint8_t previous_frame_qp_ = 28;
    uint8_t last_reported_qp_ = 28;
    int8_t history_qp_ = -1;
    uint8_t fixed_qp_ = 0;
    int intra_ = 0;
    int forced_switch_ = 0;
    int8_t forced_qp_ = -1;
    int max_parallel_slices_ = 0;
    int parallel_slices_ = 0;
    const krvDirectInputFrame* direct_frame_ = nullptr;
    int skipped_copied_ = 0;
    uint32_t configured_frame_rate_ = 0;
    int8_t ref_qp_ = 0;
    int ref_idr_ = 0;
    int frame_qp_only_ = 0;
    const ns_util::krvCPairList* slice_layout_ = nullptr;
    int slice_count_ = 0;
    int slice_capacity_ = 0;
};

// Codes every macroblock of a frame at one QP: the layer's fixed QP (28 for 0), finer for
// lower temporal layers and shifted for intra frames, within the QP limits.
class krvCDisableRateCtrl final : public krvCRateCtrlBase {
public:
    explicit krvCDisableRateCtrl(uintptr_t owner);

    krv_result Init(const krvLayerEncodeConfig* layer) override;
    krv_result StartFrame(const krvLayerEncodeConfig* layer, int intra, int skipped_copied, int skipped_coded,
                          int temporal_id, int8_t ref_qp, int ref_idr) override;
    krv_result EndFrame(int temporal_id, int* frames_to_skip, int frame_bits) override;
    krv_result GetMbQp(int slice, int mb_addr, int* qp, const krvCEncBitstream* bits) override;
    krv_result EndMb(int slice_type, int slice, int mb_addr, int qp, const krvCEncBitstream* bits) override;
    int CheckReencode(int frame_bits, int acceptable, int score) override;
    void RaiseQpForReencode(int score, int unused) override;
    krv_result SetFrameRate(uint32_t fps_q10) override;
    krv_result SetBitrate(uint32_t bps) override;
    uint8_t GetFrameQp() override;
    uint8_t ClampQp(int forced, uint8_t qp) override;
};

// A frame this large is coded again at a coarser QP.
inline constexpr int kFixedQpReencodeBits = 1000000;

// The controller for `mode`: `current` itself when it is of the right kind (fixed QP for mode
// 0, bit rate for modes 1 and 2, which switch without a new object), else a new one (the old
// one is deleted). Null with *result = kRateCtrlBadMode for a mode without a controller or when
// none could be made.
std::unique_ptr<krvCRateCtrlBase> krvCreateRateCtrl(uintptr_t owner, krv_result* result, int mode,
                                                    std::unique_ptr<krvCRateCtrlBase> current);

}  // namespace ns_avc
