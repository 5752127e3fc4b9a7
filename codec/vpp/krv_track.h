// The face tracker: follows one face box from frame to frame between face detections. The
// face detector owns it, hands it a box that detection found (SetParam 1, ProcessEx 7) and
// asks it on every frame for the box's new place (ProcessEx 8, GetParam 2, 3, 4, 6).
//
// It estimates translation only; the box keeps the size of its last initialisation. Two
// models are learned at initialisation and never while tracking: a correlation filter over
// 18 orientation channels of 20 × 20 cells of an 80 × 80 grey patch cut around the face at
// twice its size, and colour histograms of the face centre against its surroundings. A
// strong (at least 0.3) or very weak (below 0.1) correlation peak decides alone; between
// them the colour model confirms or replaces it. Tracking stops when the box leaves the
// picture, when the confidence falls below 0.3, or on the 102nd tracking call after an
// initialisation. Everything runs on the caller's thread.
#pragma once

#include <cstdint>
#include <memory>

#include "codec/util/krv_err_help.h"
#include "codec/vpp/krv_track_kernels.h"
#include "codec/vpp/krv_vpp_algo.h"

namespace ns_vpp {

class krvCColorSpaceCvt;

// The box the face detector and the tracker exchange: edges as fractions of the picture
// region's width and height, and the detector's face id, kept unchanged.
struct krvTrackBox {
    float x0;
    float y0;
    float x1;
    float y1;
    int32_t id;
};

// How much of the tracked box a overlaps box b: the horizontal and the vertical overlap, each
// as a share of a's side, multiplied; −1 when they do not overlap horizontally. The face
// detector takes a value above 0.0625 for the same face.
float krv_track_overlap(const krvTrackBox& a, const krvTrackBox& b);

class krvCTrack final : public krvIVppAlgoBase, public ns_util::krvIThreadRoutine {
public:
    // SetParam ids (and 0x70002, the error reporter, not owned).
    static constexpr int32_t kParamTracking = 0;  // int32_t
    static constexpr int32_t kParamBox = 1;       // krvTrackBox
    // GetParam ids.
    static constexpr int32_t kGetTracking = 2;      // int32_t
    static constexpr int32_t kGetBox = 3;           // krvTrackBox
    static constexpr int32_t kGetConfidence = 4;    // float
    static constexpr int32_t kGetSearchWindow = 5;  // 4 floats: the working box doubled about its centre
    static constexpr int32_t kGetCount = 6;         // int32_t: tracking calls since the initialisation
    // ProcessEx types; the object is the frame's krvPicture, the argument of 8 a krvTrackBox**.
    static constexpr int32_t kInitialise = 7;
    static constexpr int32_t kTrack = 8;

    static constexpr int32_t kPatch = kTrkPatch;  // 80 × 80 pixels
    static constexpr int32_t kColourMap = 44;     // colour response, 44 × 44 patch pixels
    static constexpr int32_t kPriorMap = 88;
    static constexpr int32_t kAcosEntries = 10010;  // the table runs from −10010 to 10009

    // Null when memory runs out. Bit 0 of the CPU-flag word picks the SSE2 kernels.
    static krvCTrack* Create(uint32_t cpu_flags);
    explicit krvCTrack(uint32_t cpu_flags);
    ~krvCTrack() override;

    krv_result Process(krvPicture* in, krvPicture* out) override;  // nothing, 0
    krv_result SetParam(int32_t id, void* value) override;
    krv_result GetParam(int32_t id, void* value) override;
    krv_result ProcessEx(int32_t type, void* picture, void* out) override;
    krv_result Run(void* param) override;  // nothing, 0: no work goes to a pool

    // The 20 × 20 transforms: Fft2 the half spectrum of a plane whose rows 0 and 19 are 0,
    // Ifft2 back (the spectrum is overwritten); together they multiply the plane by 400.
    void Fft2(const float* plane, float* spectrum) const;
    void Ifft2(float* spectrum, float* plane) const;

    // An n × n Gaussian of σ = n / 2 · factor centred on cell (n / 2, n / 2).
    static void MakeGaussian(float* map, int32_t n, double factor);

    // The largest value of an n × n map, scanning rows top-down and each left to right (the
    // first of equal maxima wins), as offsets from cell (n / 2, n / 2), refined along an
    // axis by a parabola through its neighbours unless the peak sits on that axis's border.
    // A map with no positive value gives (0, 0) and 0.
    struct peak {
        float x;
        float y;
        float value;
    };
    static peak FindPeak(const float* map, int32_t n);

    // For tests: replaces the two scalers (taking them; null leaves the tracker without).
    void ReplaceScalers(krvIVppAlgoBase* scaler, krvIVppAlgoBase* upsampler);
    // For tests: the state and tables, null before the buffers exist.
    bool Ready() const { return ready_ != 0; }
    const krv_trk_kernels& Kernels() const { return kernels_; }
    const float* AcosTable() const;  // at its entry 0
    const float* CellWeights() const { return Floats(kCellWeights); }
    const float* HannWindow() const { return Floats(kHann); }
    const float* Label() const { return Floats(kLabel); }
    const float* LabelSpectrum() const { return Floats(kLabelSpectrum); }
    const float* Prior() const { return Floats(kPrior); }
    const float* Features() const { return Floats(kFeatures); }
    const float* Response() const { return Floats(kResponse); }
    const float* ColourResponse() const { return Floats(kColourResponse); }
    const krvPicture& GreyPatch() const { return grey_patch_; }
    const krvPicture& ColourPatch() const { return colour_patch_; }
    float PatchScale() const { return patch_scale_; }
    float LastDx() const { return last_dx_; }
    float LastDy() const { return last_dy_; }

private:
    // The buffers in the order they are allocated; each has its own allocation code.
    enum buffer : int {
        kScaledPatch,
        kColourPatch,
        kGreyPatch,
        kAcos,
        kCellWeights,
        kHann,
        kLabel,
        kLabelSpectrum,
        kFeatures,
        kModelSpectra,
        kScratchSpectrum,
        kFilter,
        kAccumulator,
        kResponse,
        kBgHistogram,
        kFgHistogram,
        kLikelihood,
        kColourResponse,
        kPrior,
        kMerged,
        kBufferCount
    };
    struct buffer_slot {
        size_t bytes;
        krv_result code;
        void (krvCTrack::*fill)();  // right after the allocation; may be null
    };
    static const buffer_slot kSlots[kBufferCount];

    using work_box = float[4];  // x0, y0, x1, y1

    krv_result AllocBuffers();
    void Release();
    krv_result Init(krvPicture* picture);
    krv_result Track(krvPicture* picture);
    krv_result ExtractPatch(const work_box& box, const krvPicture& picture);
    krv_result ScaleFallback(const krvPicture& source, krvIVppAlgoBase* scaler);
    void ExtractFeatures();
    void Detect();
    krv_result MakeColourPatch();
    void BuildHistograms();
    void ComputeColourResponse();
    peak MergeResponses(const peak& colour);
    void CheckBounds(float width, float height);

    // Fill steps of the buffers.
    void LayOutScaledPatch();
    void LayOutColourPatch();
    void LayOutGreyPatch();
    void FillAcosTable();
    void FillCellWeights();
    void FillHannWindow();
    void FillLabel();
    void FillLabelSpectrum();
    void FillPrior();

    float* Floats(buffer b) const { return static_cast<float*>(blocks_[b]); }
    uint16_t* Histogram(buffer b) const { return static_cast<uint16_t*>(blocks_[b]); }
    float* Spectrum(buffer b, int32_t index = 0) const { return Floats(b) + index * kTrkSpectrumFloats; }

    ns_util::krvCErrHelp* err_help_ = nullptr;  // not owned; may be null
    int32_t ready_ = 0;
    int32_t tracking_ = 0;
    krvTrackBox box_{};
    work_box work_box_{};
    float confidence_ = 0.0f;
    int32_t track_count_ = 0;
    float last_dx_ = 0.0f;
    float last_dy_ = 0.0f;
    float patch_scale_ = 0.0f;
    krvPicture scaled_patch_{};
    krvPicture fallback_picture_{};
    int64_t fallback_pixels_ = 0;  // width × height the fallback block was made for
    uint8_t* fallback_block_ = nullptr;
    krvPicture colour_patch_{};
    krvPicture grey_patch_{};
    std::unique_ptr<krvCColorSpaceCvt> converter_;
    std::unique_ptr<krvIVppAlgoBase> scaler_;     // crops larger than 80 pixels
    std::unique_ptr<krvIVppAlgoBase> upsampler_;  // crops of at most 80 pixels
    void* blocks_[kBufferCount] = {};
    krv_trk_kernels kernels_;
};

}  // namespace ns_vpp
