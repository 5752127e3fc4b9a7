/*
 * Implements the state common to the rate controllers, the fixed-QP controller, the conversion
 * between QP and quantiser step, and the factory that picks a controller by mode. Init and
 * SetSlices come before coding; each frame then runs StartFrame, the slice and macroblock calls,
 * and EndFrame. In the base class, bits are measured by storing the stream position at a start
 * call and subtracting it at the matching end call, in arrays indexed by slice. The fixed-QP
 * controller settles fixed_qp_ in StartFrame and hands it to every macroblock, so only a re-encode
 * changes it within a frame.
 */
#include "codec/avc/krv_rate_ctrl.h"

#include <algorithm>
#include <cassert>
#include <new>

#include "codec/avc/krv_video_rate_ctrl.h"
#include "codec/util/krv_memory.h"

namespace ns_avc {

using ns_util::krv_failed;

namespace {

// Steps of QP 0..5; each further 6 QPs double the step.
constexpr uint32_t kQstepQ10[6] = {645, 724, 812, 912, 1024, 1149};
// The step of QP 50 by the table above: 50 % 6 = 2 and 50 / 6 = 8, so 812 << 8 = 207872.
constexpr uint32_t kQstepQp50 = 207872;
constexpr int kTagSliceArrays = 0;

uint8_t clamp_u8(uint8_t v, uint8_t low, uint8_t high) {
    return v < low ? low : (v > high ? high : v);
}

}  // namespace

uint32_t krvQpToQstepQ10(int qp) {
    // The remainder picks the table entry and the quotient the number of doublings: QP 28 gives
    // 1024 << 4 = 16384, a step of 16.0. The QP must not be negative, or the index would fall
    // before the table.
    return kQstepQ10[qp % 6] << (qp / 6);
}

int krvQstepQ10ToQp(uint32_t step) {
    if (step < kQstepQ10[0]) return 0;
    if (step >= kQstepQp50) return 51;
    int qp = 0;
    // Halving brings the step into the table's range, 6 QPs at a time: 16384 becomes 1024 after
    // four rounds, so qp is 24 and entry 4 makes it 28. Ending at 1149 or less also guarantees
    // that the search below stops within the six entries.
    while (step > kQstepQ10[5]) {
        step >>= 1;
        qp += 6;
    }
    int i = 0;
    while (kQstepQ10[i] < step)
        ++i;
    return qp + i;
}

// ---- shared state

krvCRateCtrlBase::krvCRateCtrlBase(uintptr_t owner) : owner_(owner) {}

krvCRateCtrlBase::~krvCRateCtrlBase() {
    // A virtual call in a destructor runs this class's own version, so an override of
    // FreeSliceArrays in a derived class is not reached from here.
    FreeSliceArrays();
}

krv_result krvCRateCtrlBase::Init(const krvLayerEncodeConfig* layer) {
    mode_ = layer->rc_mode;
    return 0;
}

krv_result krvCRateCtrlBase::SetMaxParallelSlices(int n) {
    max_parallel_slices_ = n;
    return 0;
}

krv_result krvCRateCtrlBase::SetParallelSlices(int n) {
    // Only a request above the maximum is changed: with the maximum still 0, asking for 4 gives 1.
    // Smaller values are stored as they come.
    parallel_slices_ = n > max_parallel_slices_ ? std::max(max_parallel_slices_, 1) : n;
    return 0;
}

void krvCRateCtrlBase::StartFrameFields(const krvLayerEncodeConfig* layer, int intra, int skipped_copied,
                                        int8_t ref_qp, int ref_idr) {
    forced_qp_ = static_cast<int8_t>(layer->ra_qp);
    forced_switch_ = layer->refresh_class > 0;
    intra_ = intra;
    skipped_copied_ = skipped_copied;
    // Frames per second x 1024, so 30 becomes 30720. The value is held between 1 and the largest
    // uint32_t, since converting a double outside the integer's range is undefined.
    const double rate = std::max(layer->frame_rate * 1024.0, 1.0);
    configured_frame_rate_ = rate < 4294967295.0 ? static_cast<uint32_t>(rate) : 4294967295u;
    ref_qp_ = ref_qp;
    ref_idr_ = ref_idr;
    frame_qp_only_ = layer->mb_qp_mode == 1;
}

krv_result krvCRateCtrlBase::StartFrame(const krvLayerEncodeConfig* layer, int intra, int skipped_copied,
                                        int /*skipped_coded*/, int /*temporal_id*/, int8_t ref_qp,
                                        int ref_idr) {
    StartFrameFields(layer, intra, skipped_copied, ref_qp, ref_idr);
    return 0;
}

krv_result krvCRateCtrlBase::EndFrame(int /*temporal_id*/, int* frames_to_skip, int frame_bits) {
    *frames_to_skip = 0;
    last_frame_bits_ = frame_bits;
    return 0;
}

krv_result krvCRateCtrlBase::StartSlice(int, int slice, int, int, const krvCEncBitstream* bits) {
    // SetSlices must already have made room for this index. The assert vanishes in builds with
    // NDEBUG, where a bad index would write outside the arrays.
    assert(slice >= 0 && slice < slice_capacity_);
    slice_start_[slice] = BitPosition(bits);
    return 0;
}

krv_result krvCRateCtrlBase::EndSlice(int, int slice, const krvCEncBitstream* bits) {
    assert(slice >= 0 && slice < slice_capacity_);
    slice_bits_[slice] = BitPosition(bits) - slice_start_[slice];
    return 0;
}

krv_result krvCRateCtrlBase::GetMbQp(int slice, int, int* qp, const krvCEncBitstream* bits) {
    assert(slice >= 0 && slice < slice_capacity_);
    // EndMb subtracts this position, so the two calls must come in pairs for a slice, with the
    // same bitstream.
    mb_start_[slice] = BitPosition(bits);
    *qp = 28;
    return 0;
}

krv_result krvCRateCtrlBase::EndMb(int, int slice, int, int, const krvCEncBitstream* bits) {
    assert(slice >= 0 && slice < slice_capacity_);
    mb_bits_[slice] = BitPosition(bits) - mb_start_[slice];
    return 0;
}

krv_result krvCRateCtrlBase::GetMbQpWpp(int, int, int*, const krvCEncBitstream*) {
    return 0;
}

krv_result krvCRateCtrlBase::EndMbWpp(int, int, int, int, const krvCEncBitstream*) {
    return 0;
}

int krvCRateCtrlBase::CheckReencode(int, int, int) {
    return 0;
}

void krvCRateCtrlBase::RaiseQpForReencode(int, int) {}

krv_result krvCRateCtrlBase::SetTemporalLayers(int n) {
    if (frame_rate_ == 0) return kRateCtrlNoFrameRate;
    n = std::max(n, 1);
    highest_temporal_id_ = static_cast<uint8_t>(n - 1);
    // The period is 2^(n - 1) pictures: three layers give a highest id of 2 and a period of 4. The
    // byte can hold it up to n = 8, which gives 128.
    temporal_period_ = static_cast<uint8_t>(1u << (n - 1));
    return 0;
}

uint8_t krvCRateCtrlBase::GetFrameQp() {
    const int8_t s = static_cast<int8_t>(frame_qp_ + qp_offset_);
    return s < 0 ? 0 : static_cast<uint8_t>(std::min<int>(s, 51));
}

krv_result krvCRateCtrlBase::SetQpOffset(int8_t offset) {
    qp_offset_ = offset;
    return 0;
}

int krvCRateCtrlBase::GetSliceBits(int slice, const krvCEncBitstream* bits) {
    assert(slice >= 0 && slice < slice_capacity_);
    return BitPosition(bits) - slice_start_[slice];
}

krv_result krvCRateCtrlBase::SetAnalysis(int, const krvPicStatsRecord* analysis) {
    // A null record is refused and the previous pointer stays in place. Only the pointer is kept,
    // so the record must outlive its use here.
    if (!analysis) return kRateCtrlNoAnalysis;
    analysis_ = analysis;
    return 0;
}

krv_result krvCRateCtrlBase::SetSlices(int n, const ns_util::krvCPairList* layout) {
    slice_layout_ = layout;
    // The arrays only grow: with room for 8, a call for 4 keeps them and just lowers the count.
    // Growing frees the old arrays first, which drops all recorded positions and sizes, so it must
    // not happen while slices are being coded.
    if (n > slice_capacity_) {
        FreeSliceArrays();
        // The capacity follows the arrays only once they exist, so that a failed allocation
        // is tried again rather than leaving a capacity without arrays behind.
        const krv_result rc = AllocSliceArrays(n);
        if (krv_failed(rc)) return rc;
        slice_capacity_ = n;
    }
    slice_count_ = n;
    return 0;
}

void krvCRateCtrlBase::SetFrameSad(int) {}

// Until null is passed, the fixed-QP controller's GetFrameQp reads from this frame, so it has to
// stay alive that long.
void krvCRateCtrlBase::SetTranscodeHint(const krvDirectInputFrame* frame) {
    direct_frame_ = frame;
}

void krvCRateCtrlBase::SetLtrValue(int value) {
    ltr_value_ = value;
}

int krvCRateCtrlBase::GetMode() {
    return mode_;
}

const uint8_t* krvCRateCtrlBase::GetQpLimits() {
    return qp_limits_;
}

uint8_t krvCRateCtrlBase::GetLastQp() {
    return last_reported_qp_;
}

krv_result krvCRateCtrlBase::AllocSliceArrays(int n) {
    int32_t** const arrays[4] = {&slice_start_, &mb_start_, &slice_bits_, &mb_bits_};
    // The pointers are overwritten without being freed, so any old arrays must be released first,
    // as SetSlices does. That also leaves the entries not yet reached null if an allocation fails
    // halfway.
    for (int32_t** a : arrays) {
        *a = static_cast<int32_t*>(
            ns_util::krv_aligned_calloc(size_t(n) * sizeof(int32_t), owner_, kTagSliceArrays));
        if (!*a) {
            FreeSliceArrays();
            return kRateCtrlNoMemory;
        }
    }
    return 0;
}

void krvCRateCtrlBase::FreeSliceArrays() {
    for (int32_t** a : {&slice_start_, &mb_start_, &slice_bits_, &mb_bits_}) {
        ns_util::krv_aligned_free(*a);
        *a = nullptr;
    }
    // Capacity and pointers are cleared together, so the next SetSlices with a positive count
    // allocates again.
    slice_capacity_ = 0;
}

// ---- fixed QP

krvCDisableRateCtrl::krvCDisableRateCtrl(uintptr_t owner) : krvCRateCtrlBase(owner) {
    qp_limits_[kQpLimitMin] = 12;
    qp_limits_[kQpLimitMax] = 51;
    qp_limits_[kQpLimitIntraMin] = 12;
    qp_limits_[kQpLimitIntraMax] = 51;
}

krv_result krvCDisableRateCtrl::Init(const krvLayerEncodeConfig* layer) {
    mode_ = layer->rc_mode;
    const krv_result rc = SetTemporalLayers(layer->temporal_layers);
    if (krv_failed(rc)) return rc;
    frame_qp_ = layer->fixed_qp == 0 ? 28 : static_cast<uint8_t>(layer->fixed_qp);
    return 0;
}

krv_result krvCDisableRateCtrl::StartFrame(const krvLayerEncodeConfig* layer, int intra, int skipped_copied,
                                           int /*skipped_coded*/, int temporal_id, int8_t ref_qp,
                                           int ref_idr) {
    StartFrameFields(layer, intra, skipped_copied, ref_qp, ref_idr);
    const int layers = std::max(layer->temporal_layers, 1);
    // The layer count may differ from the last frame's; comparing periods repeats the setup only
    // when it does. It must come before the QP step below, which uses highest_temporal_id_.
    if ((1u << (layers - 1)) != temporal_period_) {
        const krv_result rc = SetTemporalLayers(layers);
        if (krv_failed(rc)) return rc;
    }
    uint8_t q = layer->fixed_qp == 0 ? 28 : static_cast<uint8_t>(layer->fixed_qp);
    // The top temporal layer keeps the QP, each lower one is a step finer and the base layer
    // two steps more: the pictures most others refer to carry the detail.
    if (layer->temporal_qp_step && highest_temporal_id_ != 0) {
        // With three layers and a QP of 28, id 2 stays at 28, id 1 gets 27 and id 0 gets 28 - 2 -
        // 2 = 24.
        const int t = temporal_id == 0 ? -2 : temporal_id;
        q = static_cast<uint8_t>(q + t - highest_temporal_id_);
    }
    if (intra) q = static_cast<uint8_t>(q + layer->rc.intra_qp_offset);
    // Clamping comes last so that the limits hold after the temporal and intra shifts, and so that
    // a forced QP replaces the shifted value altogether.
    fixed_qp_ = ClampQp(forced_switch_, q);
    return 0;
}

krv_result krvCDisableRateCtrl::EndFrame(int temporal_id, int* frames_to_skip, int frame_bits) {
    krvCRateCtrlBase::EndFrame(temporal_id, frames_to_skip, frame_bits);
    // Runs after coding, so the stored QP includes any raise made for a re-encode as well as the
    // current offset.
    previous_frame_qp_ = last_reported_qp_ = GetFrameQp();
    return 0;
}

krv_result krvCDisableRateCtrl::GetMbQp(int, int, int* qp, const krvCEncBitstream*) {
    *qp = fixed_qp_;
    return 0;
}

krv_result krvCDisableRateCtrl::EndMb(int, int, int, int, const krvCEncBitstream*) {
    return 0;
}

int krvCDisableRateCtrl::CheckReencode(int frame_bits, int, int) {
    return frame_bits >= kFixedQpReencodeBits ? 1 : 0;
}

void krvCDisableRateCtrl::RaiseQpForReencode(int, int) {
    // One step coarser per call, stopping at the upper limit of 51. When a forced QP is in effect,
    // ClampQp returns that QP again and the raise changes nothing.
    fixed_qp_ = ClampQp(forced_switch_, static_cast<uint8_t>(fixed_qp_ + 1));
}

// The rate is ignored, so frame_rate_ keeps its default of 30720 and the zero test in
// SetTemporalLayers passes for this controller.
krv_result krvCDisableRateCtrl::SetFrameRate(uint32_t) {
    return 0;
}

krv_result krvCDisableRateCtrl::SetBitrate(uint32_t) {
    return 0;
}

uint8_t krvCDisableRateCtrl::GetFrameQp() {
    // The hinted frame's QP is returned as it is, without the offset or the limits. Without a hint
    // the offset shows only in this result, as GetMbQp hands out fixed_qp_ alone.
    if (direct_frame_) return direct_frame_->frame_qp;
    // A negative offset below QP 0 gives 0, not a wrapped byte.
    const int s = fixed_qp_ + qp_offset_;
    return static_cast<uint8_t>(std::clamp(s, 0, 51));
}

uint8_t krvCDisableRateCtrl::ClampQp(int forced, uint8_t qp) {
    uint8_t r = qp;
    // A forced QP of 0 or more replaces the input; a negative one means none was given, and the
    // intra limits apply instead. The general limits then bind in every case, so a forced QP of 8
    // still comes out as 12.
    if (forced)
        r = forced_qp_ >= 0 ? static_cast<uint8_t>(forced_qp_)
                            : clamp_u8(qp, qp_limits_[kQpLimitIntraMin], qp_limits_[kQpLimitIntraMax]);
    return clamp_u8(r, qp_limits_[kQpLimitMin], qp_limits_[kQpLimitMax]);
}

// ---- factory

std::unique_ptr<krvCRateCtrlBase> krvCreateRateCtrl(uintptr_t owner, krv_result* result, int mode,
                                                    std::unique_ptr<krvCRateCtrlBase> current) {
    *result = 0;
    // What matters is whether both modes are zero or both nonzero: going from 1 to 2 keeps the
    // object and its state, while going from 0 to 1 replaces it.
    if (current && (mode == 0) == (current->GetMode() == 0)) return current;
    // The old controller is destroyed before the new one is made, so a failure below leaves the
    // caller with none.
    current.reset();
    std::unique_ptr<krvCRateCtrlBase> made;
    if (mode == 0)
        made = ns_util::krv_make_unique<krvCDisableRateCtrl>(owner);
    else if (mode == 1 || mode == 2)
        made = ns_util::krv_make_unique<krvCVideoRateCtrl>(owner, result, mode);
    if (!made) {
        *result = kRateCtrlBadMode;
        return nullptr;
    }
    // A controller that reports a failure of its own making is not handed out.
    if ((*result & 0xffff) != 0) return nullptr;
    // Only the low 16 bits of the code were tested, so a result with nothing but higher bits set
    // still comes with a controller.
    return made;
}

}  // namespace ns_avc
