// The factories of window render objects: GDI always, or the best Direct3D object that
// initialises on this machine under the render settings ("corvane.ini", section "render").
#pragma once

#include <memory>
#include <string>

#include "source/windows/window_render_object.h"

namespace Corvane {

std::unique_ptr<CRenderObject> CreateRenderObjectGdi(os::ui::window_handle window, IPixelConverter* converter);
std::unique_ptr<CRenderObject> CreateRenderObjectGdiAlt(os::ui::window_handle window, IPixelConverter* converter);

// Null when the render method is GDI, in a remote session (no device is tried then) or
// when no Direct3D object initialises; the caller may then take a GDI object. Objects are
// tried best first and a failed one is destroyed. The plain factory doubles small planar
// pictures ("dccupsample"); the enhanced one mipmaps and scales down bicubically ("mipmap",
// "customblt"). Each setting is on unless it reads "disable".
std::unique_ptr<CRenderObject> CreateRenderObjectD3d(os::ui::window_handle window, IPixelConverter* converter);
std::unique_ptr<CRenderObject> CreateRenderObjectD3dEnhanced(os::ui::window_handle window,
                                                             IPixelConverter* converter);

// Whether Direct3D 11 is tried: "d3dapi" 11 (2), or neither 9 nor 11 and a processor other
// than the two old dual-core lines whose Direct3D 11 drivers draw badly.
bool ShouldTryDirect3D11(uint32_t d3dApi, const std::string& cpuBrand);

}  // namespace Corvane
