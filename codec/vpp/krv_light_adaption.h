// Light adaption (method 28): brightens dark I420 pictures with a logarithmic tone curve that
// follows the scene. Each picture's brightness statistics (dark point, bright point and
// log-average of a quarter-size max(R, G, B) map) move three smoothed values 1/32 of the way;
// these give a gain per luma value, applied to luma and, averaged over each 2 × 2 block, to
// chroma. A region of interest (a detected face) steers the key and the bright point, and
// keeps steering once seen. A manual mode replaces the measured key by the caller's level.
// One instance serves one stream; runs on the caller's thread.
#pragma once

#include <cstdint>
#include <memory>

#include "codec/vpp/krv_vpp_algo.h"

namespace ns_vpp {

class krvCColorSpaceCvt;

// The planes of one apply call: region starts and strides of both pictures.
struct krv_la_planes {
    uint8_t* out_y;
    uint8_t* out_u;
    uint8_t* out_v;
    int32_t out_y_stride, out_u_stride, out_v_stride;
    const uint8_t* in_y;
    const uint8_t* in_u;
    const uint8_t* in_v;
    int32_t in_y_stride, in_u_stride, in_v_stride;
};

// (planes, pair table, width, height): for every 2 × 2 luma block, y' = (y · gain[y]) >> 8
// and each chroma c' = (((c − 128) · s) >> 6) + 128 within 0..255, s = (sum of the four gains
// + 1042) >> 5. The pair table's entry k holds gain[k >> 8] << 16 | gain[k & 255].
using krv_la_apply_fn = void (*)(const krv_la_planes& planes, const uint32_t* pairs, int32_t width, int32_t height);

void krv_la_apply(const krv_la_planes&, const uint32_t*, int32_t, int32_t);
void krv_la_apply_sse2(const krv_la_planes&, const uint32_t*, int32_t, int32_t);
void krv_la_apply_avx2(const krv_la_planes&, const uint32_t*, int32_t, int32_t);
// The plain blocks of columns first..end − 1 (chroma) of block row `row`; the SIMD members'
// tails.
void krv_la_apply_blocks(const krv_la_planes& planes, const uint32_t* pairs, int32_t row, int32_t first, int32_t end);

// ln(i + 1) rounded to six places, i = 1..255 (entry 0 unused).
double krv_la_log(int i);

class krvCLightAdaption final : public krvIVppAlgoBase {
public:
    static constexpr int32_t kParamAutomatic = 0;  // one byte: 0 manual, else automatic
    static constexpr int32_t kParamLevel = 1;      // a double, 0..1

    static krvCLightAdaption* Create(uint32_t cpu_flags);  // null when memory runs out
    explicit krvCLightAdaption(uint32_t cpu_flags);
    ~krvCLightAdaption() override;

    krv_result Process(krvPicture* in, krvPicture* out) override;
    krv_result SetParam(int32_t id, void* value) override;

    // The statistics of one brightness histogram (exposed for the tests).
    struct stats {
        int32_t dark, bright, log_average;
    };
    static stats Measure(const int32_t* histogram, int32_t samples);

    krv_la_apply_fn Apply() const { return apply_; }
    double SmoothedDark() const { return dark_; }
    double SmoothedBright() const { return bright_; }
    double SmoothedKey() const { return key_; }
    bool Manual() const { return manual_; }
    int32_t ManualKey() const { return manual_key_; }
    double HighlightMultiplier() const { return highlight_; }
    double Level() const { return level_; }
    const int32_t* Gain() const { return gain_; }

private:
    krv_result SetUp(int32_t w, int32_t h);
    void FreeBuffers();
    void Statistics(const krvPicture& in, int32_t w, int32_t h);
    void Curve();
    static void Histogram(const uint8_t* plane, int32_t stride, int32_t w, int32_t h, int32_t* histogram,
                          int32_t* samples);

    krv_la_apply_fn apply_;
    uint32_t cpu_flags_;
    uint8_t* plane_ = nullptr;  // brightness, one sample per 2 × 2 block
    int32_t plane_stride_ = 0, width_ = 0, height_ = 0;
    uint32_t* tables_ = nullptr;  // histogram, gain curve, pair table
    int32_t* histogram_ = nullptr;
    int32_t* gain_ = nullptr;
    uint32_t* pairs_ = nullptr;
    double dark_ = 4.0, bright_ = 251.0, key_ = 200.0;
    int32_t region_log_average_ = 0;
    bool region_seen_ = false;
    std::unique_ptr<krvCColorSpaceCvt> converter_;
    uint8_t region_[1004] = {};
    bool manual_ = false;
    int32_t manual_key_ = 200;
    double highlight_ = 1.0;
    double level_ = 0.0;
};

}  // namespace ns_vpp
