// A window renderer that draws on the CPU: each I420 frame is converted to 32-bit pixels
// (BT.601, limited range), laid into the window by the fit mode over the background
// colour, and put on the window from the delivering thread through a window_dc of its
// own. It stands in for the framework's accelerated renderers, with their interface, so
// that received pictures can be seen.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "os/gdi/memory_dc.h"
#include "os/gdi/window_dc.h"
#include "os/ui/geometry.h"
#include "source/renderer_interfaces.h"
#include "source/tvn_unknown.h"

namespace Corvane {

class CBlitVideoRenderer final : public CTvnUnknown, public IVideoRenderer, public IVideoRendererWin {
public:
    // A renderer on `window` with one reference: CORVANE_E_INVALIDARG for a null out,
    // CORVANE_E_FAIL when the window cannot be drawn on, CORVANE_E_OUTOFMEMORY.
    static int32_t Create(os::ui::window_handle window, IVideoRenderer** out);

    explicit CBlitVideoRenderer(std::unique_ptr<os::gdi::window_dc> dc);

    // Answers IVideoRenderer (and IVideoInput, its base, at the same place) and
    // IVideoRendererWin.
    TVN_DECLARE_UNKNOWN

    int32_t Deliver(IContainer* frame) override;
    int32_t ClearFrame() override;
    int32_t Repaint() override;
    int32_t SetBkColor(const uint8_t* rgba) override;
    int32_t SetFitMode(uint32_t mode) override;

    int32_t OnDisplayChange() override;
    int32_t OnSize() override;

    int32_t SetOverlayPic(uint32_t, const RenderPicDesc*) override { return CORVANE_E_NOTIMPL; }
    int32_t RemoveOverlayPic(uint32_t) override { return CORVANE_E_NOTIMPL; }
    int32_t GetOverlayPic(uint32_t, RenderPicDesc*) override { return CORVANE_E_NOTIMPL; }
    int32_t Lock() override { return CORVANE_E_NOTIMPL; }
    int32_t Unlock() override { return CORVANE_E_NOTIMPL; }
    int32_t GetBkColor(uint8_t*) override { return CORVANE_E_NOTIMPL; }
    int32_t SetUnderlayPic(uint32_t, const RenderPicDesc*) override { return CORVANE_E_NOTIMPL; }
    int32_t RemoveUnderlayPic(uint32_t) override { return CORVANE_E_NOTIMPL; }
    int32_t GetUnderlayPic(uint32_t, RenderPicDesc*) override { return CORVANE_E_NOTIMPL; }
    int32_t GetFitMode(uint32_t*) override { return CORVANE_E_NOTIMPL; }
    int32_t SetDrawOptions(uint8_t, uint8_t) override { return CORVANE_E_NOTIMPL; }
    int32_t GetDrawOptions(uint8_t*, uint8_t*) override { return CORVANE_E_NOTIMPL; }
    int32_t ResetDrawContext(uint32_t) override { return CORVANE_E_NOTIMPL; }
    int32_t IsHardwareDraw(uint32_t*) override { return CORVANE_E_NOTIMPL; }
    int32_t SetMode(uint32_t) override { return CORVANE_E_NOTIMPL; }
    int32_t GetMode(uint32_t*) override { return CORVANE_E_NOTIMPL; }
    int32_t SetFlags(uint32_t) override { return CORVANE_E_NOTIMPL; }
    int32_t GetFlags(uint32_t*) override { return CORVANE_E_NOTIMPL; }

    bool shared_memory() const;  // whether pictures reach the server through shared memory

private:
    ~CBlitVideoRenderer() override;
    void draw_locked();

    mutable std::mutex lock_;
    std::unique_ptr<os::gdi::window_dc> dc_;
    std::unique_ptr<os::gdi::memory_dc> picture_;  // the held picture, converted
    os::ui::size view_;
    uint32_t background_ = 0xFF000000;
    uint32_t fit_mode_ = 0;
};

// Makes the framework's video renderers CBlitVideoRenderers on the window they are asked
// for, whatever the mode (the start-up does this before the framework initialises); false
// takes that away again.
void UseBlitVideoRenderer(bool on);

// Converts the part (x, y, width, height) of an I420 picture into 32-bit pixels (blue,
// green, red, 0xFF in memory) at `out`: BT.601 with limited-range samples, each chroma
// sample shared by its 2 × 2 block of luma samples.
// Eight pixels at a time with SSE2 (every x86-64 processor has it), the same bytes as
// ConvertI420ToBgrxPlain for every input.
void ConvertI420ToBgrx(const uint8_t* y_plane, int32_t y_stride, const uint8_t* u_plane,
                       const uint8_t* v_plane, int32_t uv_stride, int32_t x, int32_t y, int32_t width,
                       int32_t height, uint8_t* out, int32_t out_stride);
// One pixel at a time: the reference the SSE2 form is checked against.
void ConvertI420ToBgrxPlain(const uint8_t* y_plane, int32_t y_stride, const uint8_t* u_plane,
                            const uint8_t* v_plane, int32_t uv_stride, int32_t x, int32_t y, int32_t width,
                            int32_t height, uint8_t* out, int32_t out_stride);

// Where a picture of `picture` size goes in `area` by fit mode: 1 keeps its aspect inside
// the area, 2 keeps it and covers the area, anything else stretches it over the area.
// Ratios within 0.01 of each other count as equal; the picture is centred.
os::ui::rect FitRect(uint32_t mode, os::ui::size picture, const os::ui::rect& area);

}  // namespace Corvane
