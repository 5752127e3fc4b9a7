// What a capturer does to each frame before it delivers it, as two mix-ins: a crop of the
// valid rectangle to 4:3 or 16:9, centred, and a rotation stamp. Only frame attributes
// change, never pixels. The owning capturer guards the modes with its own lock.
#pragma once

#include <cstdint>

#include "source/frame_attributes.h"

namespace Corvane {

// The largest rectangle of the aspect aw:ah with even sides inside r, centred and on even
// coordinates; false when not even the smallest such rectangle fits.
bool CropRectToAspect(uint32_t aw, uint32_t ah, const TvnRect& r, TvnRect* out);

class CVideoCapCropping {
public:
    virtual ~CVideoCapCropping() = default;

    // 0 none, 1 4:3, 2 16:9; any other value crops nothing.
    void SetMode(uint32_t mode) {
        m_mode = mode;
        m_stale = true;
    }
    uint32_t GetMode() const { return m_mode; }
    // In modes 1 and 2, the frame's valid rectangle (the whole frame without one) cropped.
    void Apply(IContainer* frame);
    // The crop of r, remembered for the last rectangle asked.
    bool ComputeCrop(const TvnRect& r, TvnRect* out);

private:
    bool m_stale = true;
    TvnRect m_for;
    bool m_result = false;
    TvnRect m_crop;
    uint32_t m_mode = 0;
};

class CVideoCapRotation {
public:
    virtual ~CVideoCapRotation() = default;

    // 0-3: 0, 90, 180, 270 degrees; another value stamps 0.
    void SetMode(uint32_t mode) { m_mode = mode; }
    uint32_t GetMode() const { return m_mode; }
    void Apply(IContainer* frame);

private:
    uint32_t m_mode = 0;
};

}  // namespace Corvane
