// Scrolling detection (method 6): for screen content, the vertical distance by which the
// content of each of a list of rectangles moved between a reference picture (normally the
// previous one) and the current picture. In the middle half of a rectangle's width it picks
// a row with visible detail near the middle and looks for the same row in the reference,
// nearest first, accepting a candidate only when 33 rows around it match exactly in all
// three planes. Writes no picture; runs on the caller's thread.
#pragma once

#include <cstdint>

#include "codec/vpp/krv_vpp_algo.h"

namespace ns_vpp {

// Parameter 1: the caller's rectangles (four int32 each: x, y, width, height relative to the
// picture region) and one result word per rectangle. A result word is two int16 in memory
// order: 0, then the offset (reference row minus current row; positive when the content
// moved up), 0 when nothing moved or nothing matched.
struct krvScrollList {
    const int32_t* rects;
    int32_t* results;
    int32_t count;
};

class krvCScrollingDetect final : public krvIVppAlgoBase {
public:
    static constexpr int32_t kParamReference = 0;  // krvPicture*, kept by address
    static constexpr int32_t kParamList = 1;       // krvScrollList*, copied

    static krvCScrollingDetect* Create(uint32_t cpu_flags);  // null when memory runs out
    explicit krvCScrollingDetect(uint32_t cpu_flags);

    // `in` is the current I420 picture; `out` is not used.
    krv_result Process(krvPicture* in, krvPicture* out) override;
    krv_result SetParam(int32_t id, void* value) override;

    // Per plane (Y, U, V): 1 when the last accepted match of the last rectangle covered it.
    const int32_t* PlaneMatched() const { return matched_; }

private:
    struct strip {
        int32_t x, y, w, h;  // in picture coordinates
    };
    // The offset for one rectangle, 0 when none.
    int32_t Offset(const krvPicture& cur, const int32_t* rect);
    bool Match(const krvPicture& cur, const strip& s, int32_t a, int32_t r);

    krvScrollList list_{};
    const krvPicture* reference_ = nullptr;
    int32_t matched_[3] = {};
};

}  // namespace ns_vpp
