/*
 * Shapes captured frames by rewriting attributes: the crop path reads the valid rectangle,
 * computes an aspect crop or reuses the remembered one, and writes it back, while rotation stamps
 * an angle.
 */
#include "source/video_cap_shaping.h"

#include <algorithm>
#include <numeric>

namespace Corvane {

bool CropRectToAspect(uint32_t aw, uint32_t ah, const TvnRect& r, TvnRect* out) {
    if (aw == 0 || ah == 0 || r.width < 0 || r.height < 0) return false;
    // The smallest multiple of the aspect with two even sides.
    uint32_t uw = std::lcm(aw, 2u);
    uint32_t uh = (uw / aw) * ah;
    const uint32_t k = std::lcm(uh, 2u) / uh;
    uw *= k;
    uh = std::lcm(uh, 2u);
    const auto w = static_cast<uint32_t>(r.width), h = static_cast<uint32_t>(r.height);
    if (w < uw || h < uh) return false;
    // Counting whole units keeps the ratio exact and both sides even: 4:3 gives a unit of 8x6, so
    // 1280x720 holds min(160, 120) = 120 units, a 960x720 crop at x 160.
    const uint32_t n = std::min(w / uw, h / uh);
    const uint32_t cw = uw * n, ch = uh * n;
    *out = {static_cast<int32_t>((static_cast<uint32_t>(r.x) + (w - cw) / 2) & ~1u),
            static_cast<int32_t>((static_cast<uint32_t>(r.y) + (h - ch) / 2) & ~1u), static_cast<int32_t>(cw),
            static_cast<int32_t>(ch)};
    return true;
}

bool CVideoCapCropping::ComputeCrop(const TvnRect& r, TvnRect* out) {
    // A failed crop is remembered too; SetMode marks the result stale because the same rectangle
    // then needs another aspect.
    if (m_stale || r.x != m_for.x || r.y != m_for.y || r.width != m_for.width || r.height != m_for.height) {
        m_for = r;
        m_result = m_mode == 1 ? CropRectToAspect(4, 3, r, &m_crop) : CropRectToAspect(16, 9, r, &m_crop);
        m_stale = false;
    }
    if (m_result) *out = m_crop;
    return m_result;
}

void CVideoCapCropping::Apply(IContainer* frame) {
    if (m_mode != 1 && m_mode != 2) return;
    TvnRect crop;
    if (ComputeCrop(GetVideoFrameValidRect(frame), &crop)) SetVideoFrameValidRect(frame, crop);
}

void CVideoCapRotation::Apply(IContainer* frame) {
    SetVideoFrameRotation(frame, m_mode <= 3 ? m_mode * 90 : 0);
}

}  // namespace Corvane
