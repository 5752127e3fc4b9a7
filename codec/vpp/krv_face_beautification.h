// Face beautification (method 15): smooths the luma and copies the chroma, in one of two
// modes chosen by the strength parameter.
//
// Default mode (strength never set): the half-size luma is smoothed by a recursion guided by
// its own edges, across and back each row, then down and up each column; the result, enlarged
// again, is blended into the full-size luma with a weight that falls as a pixel departs from
// its smoothed value, plus a light sharpening. The outermost rows and columns stay as they
// were. Pictures larger than 640 × 360 run in bands on the worker pool: half-size rows first,
// then half-size columns, each column band reading the one smoothed column beside it that it
// needs, so that any band count gives the single band's bytes.
//
// Strength mode (strength 0.01 to 1): a guided filter at quarter size smooths the luma; the
// noise level and the headroom of the picture and of its first face (attached to the input or
// found by the class's own face detector) set the filter's noise level, its edge weight and a
// brightening factor, averaged over the last 16 frames. Runs on the calling thread.
//
// The object holds no lock: one thread at a time.
#pragma once

#include <cstdint>
#include <memory>

#include "codec/vpp/krv_face_detect.h"
#include "codec/vpp/krv_fb_kernels.h"
#include "codec/vpp/krv_vpp_algo.h"

namespace ns_vpp {

// The record an input picture's side_info may point at: a face list after five words of its
// producer's.
struct krvFbSideInfo {
    int32_t words[5];
    const krvFdResult* faces;  // null: no list attached
};

// The default mode's coefficients for a W × H picture: the horizontal and the vertical pair of
// the recursion and the blend table.
struct krvFbCoefs {
    int16_t a_h, b_h;
    int16_t a_v, b_v;
    krv_fb_blend_table table;
};
krvFbCoefs krv_fb_coefficients(int32_t width, int32_t height);

// The integer whose square is nearest to i, at most 255, for i = 0 … 65535.
void krv_fb_fill_sqrt_table(uint8_t* table);

// The noise level and the headroom of a w × h quarter-size luma with its window variance, over
// the first face of `faces` when it is large enough, else over the whole picture.
struct krvFbMeasure {
    int32_t noise;
    int32_t headroom;
};
krvFbMeasure krv_fb_measure_frame(const uint8_t* luma, int32_t luma_stride, const int16_t* var, int32_t var_stride,
                                  int32_t w, int32_t h, const krvFdResult& faces, const uint8_t* sqrt_table);

// What the strength mode filters with.
struct krvFbStrengthParams {
    float epsilon;
    float gain;
    int32_t slope;   // of the edge weight
    int32_t offset;  // of the edge weight
    float brightening;
};

// One band of the default mode.
struct krvFbJob {
    int32_t width, height;
    int32_t first, last;  // full-size rows (rows phase) or columns, last exclusive
    const uint8_t* in;
    int32_t in_stride;
    uint8_t* out;
    int32_t out_stride;
    int32_t rows;  // 1 rows phase, 0 columns phase
    int32_t index;
};

class krvCFaceBeautification final : public krvCVppBandedAlgo {
public:
    static constexpr int32_t kMethodId = 15;
    static constexpr int32_t kParamStrength = 0;  // a double
    static constexpr int32_t kSharpening = 18;
    static constexpr int32_t kMinSide = 180;
    static constexpr int32_t kRing = 16;
    static constexpr int32_t kMargin = 20;  // around the quarter-size luma

    static krvCFaceBeautification* Create(uint32_t cpu_flags);  // null when memory runs out
    explicit krvCFaceBeautification(uint32_t cpu_flags);
    ~krvCFaceBeautification() override;

    krv_result Process(krvPicture* in, krvPicture* out) override;
    // 0: the strength, within [0, 1], stored as at least 0.01; 0x70001: the instance's pool.
    krv_result SetParam(int32_t id, void* value) override;
    krv_result Run(void* job) override;

    // The rings take n (up to 15) and h (up to 32); the parameters follow from their averages.
    void UpdateStrengthParams(int32_t noise, int32_t headroom);

    const krv_fb_kernels& Kernels() const { return kernels_; }
    double Strength() const { return strength_; }
    const krvFbCoefs& Coefficients() const { return coefs_; }
    int32_t CoefficientUpdates() const { return coef_updates_; }
    int32_t Workers() const { return workers_; }
    const ns_util::krvCThreadMgrWrapper& ThreadMgr() const { return thread_mgr_; }
    const krvCFaceDetect* FaceDetector() const { return detector_.get(); }
    const krvFdResult& Faces() const { return faces_; }
    const krvFbStrengthParams& StrengthParams() const { return params_; }
    int32_t NoiseAverage() const { return noise_avg_; }
    int32_t HeadroomAverage() const { return headroom_avg_; }
    // Strength-mode planes of the last picture (quarter size w4 × h4, half size w2 × h2).
    const int16_t* Variance() const { return var_; }
    const uint8_t* QuarterMean() const { return mean4_; }
    const uint8_t* CoefA() const { return a4_; }
    const uint8_t* CoefB() const { return b4_; }
    const uint8_t* Smoothed() const { return s2_; }
    const uint8_t* Detail() const { return d2_; }

private:
    struct aligned_free {
        void operator()(void* p) const;
    };
    using block = std::unique_ptr<uint8_t, aligned_free>;

    krv_result ProcessDefault(krvPicture* in, krvPicture* out);
    krv_result ProcessStrength(krvPicture* in, krvPicture* out);
    krv_result DefaultBuffers(int32_t width, int32_t height, int32_t bands);
    void SmoothRows(const krvFbJob& job);
    void SmoothColumns(const krvFbJob& job);
    krv_result TakeFaces(krvPicture* in);
    krv_result StrengthBuffers(int32_t width, int32_t height);
    void FilterStrength(const uint8_t* in, int32_t in_stride, uint8_t* out, int32_t out_stride, int32_t width,
                        int32_t height);

    krv_fb_kernels kernels_;
    uint32_t cpu_flags_;
    double strength_ = 0.0;
    int32_t workers_ = 1;

    // Default mode.
    int32_t coef_width_ = 0, coef_height_ = 0, coef_updates_ = 0;
    krvFbCoefs coefs_{};
    block default_;
    size_t default_capacity_ = 0;
    uint8_t* half_ = nullptr;      // L, w2 × h2
    uint8_t* half_t_ = nullptr;    // L transposed, w2 lines of h2
    uint16_t* fwd_t_ = nullptr;    // the two sweeps across, transposed
    uint16_t* bwd_t_ = nullptr;
    uint16_t* across_ = nullptr;   // their average, w2 × h2
    // Per column band: the strip of half-size columns it smooths (its own and one each side).
    struct strip {
        int32_t first, width;
        uint16_t* fwd;
        uint16_t* bwd;
        uint8_t* smooth_half;
        uint8_t* smooth;  // enlarged, height × 2 · width
    };
    strip strips_[kMaxBands]{};

    // Strength mode.
    std::unique_ptr<krvCFaceDetect> detector_;
    krvFdResult faces_{};
    block sqrt_table_;
    block strength_planes_;
    size_t strength_capacity_ = 0;
    int32_t strength_width_ = 0, strength_height_ = 0;
    int32_t pad_stride_ = 0;
    uint8_t* l1_ = nullptr;
    uint8_t* padded_ = nullptr;
    uint32_t* sum_ = nullptr;
    uint64_t* sum_sq_ = nullptr;
    uint8_t* mean4_ = nullptr;
    int16_t* var_ = nullptr;
    uint8_t* a4_ = nullptr;
    uint8_t* b4_ = nullptr;
    uint8_t* a2_ = nullptr;
    uint8_t* b2_ = nullptr;
    uint8_t* mean2_ = nullptr;
    uint8_t* s2_ = nullptr;
    uint8_t* d2_ = nullptr;
    uint8_t* d_full_ = nullptr;
    krvFbStrengthParams params_{};
    int32_t noise_ring_[kRing]{}, headroom_ring_[kRing]{};
    int32_t noise_sum_ = 0, headroom_sum_ = 0;
    int32_t ring_pos_ = 0;
    bool ring_full_ = false;
    int32_t noise_avg_ = 0, headroom_avg_ = 0;
};

}  // namespace ns_vpp
