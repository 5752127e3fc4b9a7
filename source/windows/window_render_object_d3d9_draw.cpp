/*
 * Draws one frame into a back buffer: the picture, the cursor over it, background where the
 * picture leaves gaps, and the overlays on top. CreateShaders decides the path once per device:
 * after it succeeds, Render goes through pixel shaders, otherwise through fixed-function drawing
 * from a plain surface the driver converts. Either path gets its rectangles from Place, turns them
 * into four vertices with MakeQuad and Quad, and ends in Draw, which sets the device state, draws
 * and unbinds. When there is an intermediate target, picture and cursor are composed there first
 * and then scaled to the view together. Steps return false on failure, which ends the frame's
 * drawing, though Render still closes the scene.
 */
#include "source/windows/window_render_object_d3d9_draw.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace Corvane {

namespace d9 = os::gpu::d3d9;
using os::gpu::hresult;

namespace {

// The layer's pixel-shader slot of each of the object's shaders.
constexpr uint32_t kSlotOf[kD3d9ObjectShaders] = {0, 16, 17, 4, 5, 18, 19, 9, 10, 11, 15, 12, 13, 14};
// Creation order: the ps_2_0 set with the copy and modulate shaders first.
constexpr uint32_t kBaseOrder[] = {8, 9, 0, 1, 2, 3, 4, 5, 6, 7};

// Positions are already in screen pixels (xyzrhw), so no vertex transform applies. The Quad
// constructor derives its stride from these flags, so a new layout must also fit its word buffer.
constexpr uint32_t kFvfTextured = d9::fvf::xyzrhw | d9::fvf::tex1;
constexpr uint32_t kFvfBlended = d9::fvf::xyzrhw | d9::fvf::diffuse | d9::fvf::tex1;
constexpr uint32_t kFvfTwoPlanes = d9::fvf::xyzrhw | d9::fvf::tex2;
constexpr uint32_t kFvfThreePlanes = d9::fvf::xyzrhw | d9::fvf::tex3;

// Linear filters within and between mip levels; Point takes the nearest texel of the nearest
// level; PointNoMip reads the top level only.
enum Filter : uint32_t { Filter_Linear, Filter_Point, Filter_PointNoMip };

// Edges are floats so that halving an odd chroma edge keeps its fraction: 5 becomes 2.5, not 2.
struct EdgesF {
    float left, top, right, bottom;
};

EdgesF EdgesOf(const CorvaneRect& r) {
    const CorvaneEdges e = XywhToRect(r);
    return {float(e.left), float(e.top), float(e.right), float(e.bottom)};
}
EdgesF Halved(const EdgesF& e) {
    return {e.left / 2, e.top / 2, e.right / 2, e.bottom / 2};
}

// Corners in strip order: top-left, top-right, bottom-left, bottom-right.
struct Corners {
    // Holds either screen positions or texture coordinates; both use the same corner order, so
    // index i pairs them.
    float x[4], y[4];
};

// A quad's positions (the destination's corners, half a pixel up and left) and the texture
// coordinates of `source` over a texture of `width` × `height`. Reversed destination
// extents are put in order, taking the source along. With a turn, each destination corner
// takes the source point the inverse transform gives for it.
void MakeQuad(const os::gdi::xform* turn, const CorvaneRect& dest, EdgesF source, float width, float height,
              Corners* positions, Corners* coords) {
    CorvaneEdges d = XywhToRect(dest);
    // Swapping the source with the destination keeps the mirroring while the corner order stays
    // fixed: a destination from 100 to 20 showing 0 to 50 becomes 20 to 100 showing 50 to 0.
    if (d.right < d.left) std::swap(d.left, d.right), std::swap(source.left, source.right);
    if (d.bottom < d.top) std::swap(d.top, d.bottom), std::swap(source.top, source.bottom);
    static constexpr float kUnitX[4] = {0, 1, 0, 1}, kUnitY[4] = {0, 0, 1, 1};
    for (int i = 0; i < 4; ++i) {
        // Direct3D 9 puts pixel centres on whole coordinates but texel centres on halves. With a
        // 4-pixel destination over a 4-texel source, the shift makes pixel 0 sample 0.5 / 4 =
        // 0.125, the centre of texel 0; without it an unscaled picture would blur under linear
        // filtering.
        positions->x[i] = float(kUnitX[i] != 0 ? d.right : d.left) - 0.5f;
        positions->y[i] = float(kUnitY[i] != 0 ? d.bottom : d.top) - 0.5f;
        float s = kUnitX[i], t = kUnitY[i];
        // The transform works on the unit square, before the source rectangle is applied. With m21
        // = 1, m12 = -1, dy = 1 and the rest 0, the top-left corner (0, 0) reads (0, 1), the
        // source's bottom-left: a clockwise quarter turn.
        if (turn != nullptr) {
            const float ts = s * turn->m11 + t * turn->m21 + turn->dx;
            const float tt = s * turn->m12 + t * turn->m22 + turn->dy;
            s = ts, t = tt;
        }
        // Dividing by the texture's size, not the picture's, allows textures larger than their
        // content: 50 used columns of 64 end at 0.78125.
        coords->x[i] = (source.left + s * (source.right - source.left)) / width;
        coords->y[i] = (source.top + t * (source.bottom - source.top)) / height;
    }
}

bool Ok(hresult r) {
    return !d9::hr::failed(r);
}

}  // namespace

// Four vertices in one of the four layouts, and the shader constants of the draw.
struct CD3d9PictureRenderer::Quad {
    uint32_t fvf = kFvfTextured;
    uint32_t stride = 24;
    // Sized for the largest layout: four position floats and three coordinate pairs make 10 words
    // a vertex. The blended layout needs 7.
    std::array<float, 4 * 10> words{};
    float constants[8] = {};
    // Number of four-float registers to upload from the constants, at most 2; zero makes Draw skip
    // the upload.
    uint32_t registers = 0;

    Quad(uint32_t format, const Corners& positions) : fvf(format) {
        // Bits 8 to 11 of a vertex format hold the number of texture coordinate sets.
        const uint32_t sets = (format >> 8) & 0xF;
        // In bytes: 24 textured, 28 blended, 32 for two planes and 40 for three.
        stride = 16 + ((format & d9::fvf::diffuse) ? 4 : 0) + 8 * sets;
        for (int i = 0; i < 4; ++i) {
            float* v = Vertex(i);
            // The same depth and reciprocal w on all corners keeps texture interpolation linear
            // across the quad, without perspective.
            v[0] = positions.x[i], v[1] = positions.y[i], v[2] = 0.5f, v[3] = 2.0f;
        }
    }
    float* Vertex(int i) { return words.data() + i * (stride / 4); }
    void SetCoords(uint32_t set, const Corners& c) {
        // Coordinates follow the position and the optional colour word: set 0 starts at word 5
        // when blended, set 2 of three planes at word 8.
        const uint32_t at = 4 + ((fvf & d9::fvf::diffuse) ? 1 : 0) + 2 * set;
        for (int i = 0; i < 4; ++i)
            Vertex(i)[at] = c.x[i], Vertex(i)[at + 1] = c.y[i];
    }
    // Valid only for a layout with a diffuse colour; in the others word 4 is the first texture
    // coordinate and would be overwritten. The bits are copied, since converting the number to
    // float would change them.
    void SetColor(uint32_t color) {
        for (int i = 0; i < 4; ++i)
            std::memcpy(Vertex(i) + 4, &color, 4);
    }
};

// ---- shaders -------------------------------------------------------------------------------

bool CD3d9PictureRenderer::CreateShaders(d9::direct3d& d3d, uint32_t adapter, d9::format display) {
    // Starting from an empty set means that each early return below leaves m_ready false, and
    // Render then uses the fixed path.
    ReleaseShaders();
    if (m_device == nullptr) return false;
    const d9::caps caps = m_device->get_device_caps();
    // Pixel shader 2.0 and single-channel L8 textures are both required; lacking either means no
    // shader path at all.
    if (caps.pixel_shader_version < d9::kPs20 ||
        d3d.check_device_format(adapter, display, 0, d9::resource_type::texture, d9::format::l8) != d9::hr::ok)
        return false;
    const bool ps30 = caps.pixel_shader_version >= d9::kPs30;
    std::vector<uint32_t> order(std::begin(kBaseOrder), std::end(kBaseOrder));
    // The optional shaders need pixel shader 3.0. On lesser hardware their entries stay null, and
    // the drawing code tests for that before choosing them.
    if (m_customBlit && ps30) order.push_back(D3d9ObjectShader_Bicubic);
    if (m_dcc && ps30)
        order.insert(order.end(), {D3d9ObjectShader_DccDifference, D3d9ObjectShader_DccDiagonal,
                                   D3d9ObjectShader_DccDoubled});
    // One failed creation, even of an optional shader, drops the whole set, so m_ready vouches for
    // every shader that was asked for.
    for (uint32_t i : order) {
        if (!Ok(D3d9Guarded([&] { return m_device->create_pixel_shader(kSlotOf[i], &m_shaders[i]); }))) {
            ReleaseShaders();
            return false;
        }
    }
    // The monitor is given raw pointers here, and SelectShader later passes the same ones to say
    // which shader a frame used.
    m_monitor.SetShader(m_shaders[D3d9ObjectShader_Copy].get(), 0);
    if (m_shaders[D3d9ObjectShader_Bicubic] != nullptr) m_monitor.SetShader(m_shaders[D3d9ObjectShader_Bicubic].get(), 1);
    if (m_shaders[D3d9ObjectShader_DccDifference] != nullptr)
        m_monitor.SetShader(m_shaders[D3d9ObjectShader_DccDifference].get(), 1);
    m_ready = true;
    return true;
}

void CD3d9PictureRenderer::ReleaseShaders() {
    for (auto& s : m_shaders)
        s.reset();
    m_ready = false;
}

// ---- the frame -----------------------------------------------------------------------------

bool CD3d9PictureRenderer::Render(const std::shared_ptr<d9::surface>& backBuffer, uint32_t mode, uint32_t rotation,
                                  const CorvaneSize* cursorSpace) {
    if (m_device == nullptr || backBuffer == nullptr) return false;
    const CorvaneRect& v = m_object.ViewRect();
    // A bare background needs only a colour fill, so no scene is opened. With overlays present the
    // normal path runs, because they are drawn as quads.
    if (mode == Mode_Background && m_object.Overlays().empty()) return ClearBackground(backBuffer, {0, 0, v.width, v.height});
    if (!Ok(m_device->begin_scene())) return false;
    const bool drawn = m_ready ? RenderShaders(backBuffer, mode, rotation, cursorSpace)
                               : RenderFixed(backBuffer, mode, rotation, cursorSpace);
    // The scene is closed even when drawing failed; one left open would make the next begin_scene
    // fail.
    if (!Ok(m_device->end_scene())) return false;
    return drawn;
}

bool CD3d9PictureRenderer::ClearBackground(const std::shared_ptr<d9::surface>& surface, const CorvaneRect& rect) {
    const uint32_t c = m_object.BkColor();
    // The background colour keeps red in its low byte and the fill wants red in bits 16 to 23, so
    // the two ends swap: 0x00112233 becomes 0xFF332211.
    const uint32_t argb = 0xFF000000u | (c & 0xFF) << 16 | ((c >> 8) & 0xFF) << 8 | ((c >> 16) & 0xFF);
    const CorvaneEdges e = XywhToRect(rect);
    // The fill rectangle must lie within the surface: an 800 × 600 view on a 640 × 480 back buffer
    // is cut to 640 × 480.
    const d9::rect r{std::max(e.left, 0), std::max(e.top, 0), std::min(e.right, int32_t(surface->desc().width)),
                     std::min(e.bottom, int32_t(surface->desc().height))};
    // Nothing to fill counts as success, so an empty view does not fail the frame.
    if (r.right <= r.left || r.bottom <= r.top) return true;
    return Ok(D3d9Guarded([&] { return m_device->color_fill(surface, &r, argb); }));
}

int32_t CD3d9PictureRenderer::Place(const std::shared_ptr<d9::surface>& backBuffer, uint32_t rotation,
                                    Layout* layout) {
    // Works out where the picture goes and fills the view behind it. Returns -1 on failure, 0 when
    // there is nothing to draw and 1 when the layout is ready; callers go on to the overlays after
    // 0.
    const CorvaneRect view{0, 0, m_object.ViewRect().width, m_object.ViewRect().height};
    m_object.CalcRotatedLayout(rotation, m_textures.Placement(), view, &layout->source, &layout->dest);
    const CorvaneEdges d = XywhToRect(layout->dest), vv = XywhToRect(view);
    // The fill is skipped when the picture hides the whole view. An 800 × 450 picture in an 800 ×
    // 600 view leaves bars, so the whole view is filled and the picture drawn over it.
    const bool covers = d.left <= vv.left && d.top <= vv.top && d.right >= vv.right && d.bottom >= vv.bottom;
    if (!covers && !ClearBackground(backBuffer, view)) return -1;
    // Leaving here also keeps the scaling ratio in RenderShaders from dividing by zero.
    if (layout->dest.width == 0 || layout->dest.height == 0) return 0;
    layout->turned = rotation != 0;
    // Flips are applied exactly once: inside the inverse transform when the picture is turned,
    // otherwise by mirroring the source rectangle.
    if (layout->turned)
        MakeRotateMirrorXformInverse(rotation, m_object.HorizontalFlip(), m_object.VerticalFlip(), &layout->turn);
    else
        m_object.MirrorRect(&layout->source);
    return 1;
}

bool CD3d9PictureRenderer::RenderShaders(const std::shared_ptr<d9::surface>& backBuffer, uint32_t mode,
                                         uint32_t rotation, const CorvaneSize* cursorSpace) {
    const CorvaneRect view{0, 0, m_object.ViewRect().width, m_object.ViewRect().height};
    // The picture is converted at the intermediate's own size and the cursor drawn onto it, so
    // both are later scaled and turned as one image.
    if (mode == Mode_Frame && m_textures.IntermediateSurface() != nullptr) {
        const d9::surface_desc& t = m_textures.IntermediateDesc();
        const CorvaneRect whole{0, 0, int32_t(t.width), int32_t(t.height)};
        // The order matters: the target must be switched back to the back buffer before the
        // intermediate is sampled, as a texture cannot be read while it is being rendered to.
        if (!Ok(m_device->set_render_target(0, m_textures.IntermediateSurface())) ||
            !DrawPicture(nullptr, whole, whole) || !DrawCursor(cursorSpace, false) ||
            !Ok(m_device->set_render_target(0, backBuffer)))
            return false;
        Layout l;
        const int32_t placed = Place(backBuffer, rotation, &l);
        if (placed < 0) return false;
        if (placed > 0) {
            const CorvaneRect &source = l.source, &dest = l.dest;
            // Rotations 1 and 3 exchange the axes. A 1920 × 1080 intermediate shown 540 wide and
            // 960 high is compared as 960 × 540, giving a ratio of 2 both ways.
            const bool across = rotation == 1 || rotation == 3;
            const float dw = float(std::abs(across ? dest.height : dest.width));
            const float dh = float(std::abs(across ? dest.width : dest.height));
            const float ratio = std::min(float(t.width) / dw, float(t.height) / dh);
            const auto& bicubic = m_shaders[D3d9ObjectShader_Bicubic];
            const os::gdi::xform* tf = l.Turn();
            // The ratio is the smaller of the two axes, so bicubic needs both to shrink: 1920 ×
            // 1080 onto 1920 × 540 gives 1 and takes the copy. From a ratio of 4 upwards the copy
            // is used too, with its linear filtering between mip levels.
            if (bicubic != nullptr && m_scaleQuality == 1 && m_monitor.ShaderAllowed() && ratio > 1 && ratio < 4) {
                if (!DrawBicubic(m_textures.Intermediate(), t, tf, dest, source)) return false;
                m_monitor.SelectShader(bicubic.get());
            } else {
                if (!DrawCopy(m_textures.Intermediate(), t, tf, dest, source)) return false;
                m_monitor.SelectShader(m_shaders[D3d9ObjectShader_Copy].get());
            }
        }
    } else if (mode == Mode_Frame) {
        // Without an intermediate, conversion and scaling happen in a single draw onto the back
        // buffer.
        if (!Ok(m_device->set_render_target(0, backBuffer))) return false;
        Layout l;
        const int32_t placed = Place(backBuffer, rotation, &l);
        if (placed < 0 || (placed > 0 && !DrawPicture(l.Turn(), l.dest, l.source))) return false;
    } else {
        if (!Ok(m_device->set_render_target(0, backBuffer)) || !ClearBackground(backBuffer, view)) return false;
    }
    // Overlays come last and are placed in view coordinates, so the picture's scaling, rotation
    // and flips do not affect them.
    return DrawOverlays(false);
}

bool CD3d9PictureRenderer::RenderFixed(const std::shared_ptr<d9::surface>& backBuffer, uint32_t mode,
                                       uint32_t rotation, const CorvaneSize* cursorSpace) {
    const CorvaneRect view{0, 0, m_object.ViewRect().width, m_object.ViewRect().height};
    if (mode == Mode_Frame) {
        const std::shared_ptr<d9::surface>& plain = m_textures.PlainSurface();
        const std::shared_ptr<d9::surface>& inter = m_textures.IntermediateSurface();
        // This path needs both surfaces: the plain one holds the picture in its own format, and
        // the intermediate receives the converted result.
        if (plain == nullptr || inter == nullptr) return false;
        const d9::rect r{0, 0, int32_t(m_textures.PlainDesc().width), int32_t(m_textures.PlainDesc().height)};
        // Source and destination rectangles are equal, so the driver only converts the format
        // here; scaling waits for the quad below.
        if (!Ok(D3d9Guarded([&] { return m_device->stretch_rect(plain, &r, inter, &r, d9::texf::point); })) ||
            !Ok(m_device->set_render_target(0, inter)) || !DrawCursor(cursorSpace, true) ||
            !Ok(m_device->set_render_target(0, backBuffer)))
            return false;
        Layout l;
        const int32_t placed = Place(backBuffer, rotation, &l);
        if (placed < 0 ||
            (placed > 0 && !DrawQuadFixed(m_textures.Intermediate(), m_textures.IntermediateDesc(), l.Turn(), l.dest,
                                          l.source, 255)))
            return false;
    } else {
        if (!Ok(m_device->set_render_target(0, backBuffer)) || !ClearBackground(backBuffer, view)) return false;
    }
    return DrawOverlays(true);
}

bool CD3d9PictureRenderer::DrawCursor(const CorvaneSize* cursorSpace, bool fixed) {
    const RenderCursor* cursor = m_object.Cursor();
    // No cursor, no cached image or no cursor space is a normal frame, not an error.
    if (cursor == nullptr || cursor->cached == nullptr || cursorSpace == nullptr) return true;
    // The cast relies on the cache holding nothing but this renderer's own record type.
    const auto& image = static_cast<const D3d9ImageRecord&>(*cursor->cached);
    const CorvaneSize picture{m_textures.Placement().width, m_textures.Placement().height};
    CorvaneRect r;
    // The cursor's rectangle moves from the caller's cursor space to picture pixels, because the
    // current target is the intermediate.
    MapCursorRect(*cursorSpace, cursor->rect, picture, &r);
    if (r.width == 0 || r.height == 0) return true;
    return fixed ? DrawBlendedQuadFixed(image, r, 255) : DrawBlendedQuad(image, r, 255);
}

bool CD3d9PictureRenderer::DrawOverlays(bool fixed) {
    const CorvaneRect view{0, 0, m_object.ViewRect().width, m_object.ViewRect().height};
    // Entries are drawn in the container's order, so a later one covers an earlier one where they
    // overlap.
    for (const auto& [key, entry] : m_object.Overlays()) {
        if ((entry.desc.flags & RenderOverlayFlag_Hidden) || entry.cached == nullptr) continue;
        const auto& image = static_cast<const D3d9ImageRecord&>(*entry.cached);
        CorvaneRect r;
        CalcOverlayRect(view, entry.desc, &r);
        // Only the low byte counts, which keeps alpha within the 0 to 255 that the vertex colour
        // calculation needs.
        const uint32_t alpha = entry.desc.alpha & 0xFF;
        bool ok;
        if (!fixed)
            ok = DrawBlendedQuad(image, r, alpha);
        else if (image.desc.fmt == d9::format::a8r8g8b8)
            ok = DrawBlendedQuadFixed(image, r, alpha);
        else
            ok = DrawQuadFixed(image.texture, image.desc, nullptr, r, {0, 0, image.width, image.height}, alpha);
        // The first failed overlay ends the frame; those after it are not drawn.
        if (!ok) return false;
    }
    return true;
}

// ---- the picture ---------------------------------------------------------------------------

bool CD3d9PictureRenderer::DrawPicture(const os::gdi::xform* turn, const CorvaneRect& dest, const CorvaneRect& source) {
    // The video-range shaders sit a fixed distance after their full-range counterparts, so adding
    // this offset picks the right one for every YUV format below.
    const uint32_t range = m_textures.ColorRange() == 1 ? uint32_t(D3d9ObjectShader_VideoRangeOffset) : 0u;
    switch (m_textures.PictureFormat()) {
        case RenderPixelFormat_RGB32:
        case RenderPixelFormat_RGB24:
            return DrawCopy(m_textures.Plane(0), m_textures.PlaneDesc(0), turn, dest, source);
        case RenderPixelFormat_I420:
        case RenderPixelFormat_YV12: {
            // Extents can be negative when mirrored, hence the absolute value, and the product is
            // 64-bit because 50000 × 50000 exceeds a 32-bit integer.
            const int64_t from = std::abs(int64_t(source.width) * source.height);
            const int64_t to = std::abs(int64_t(dest.width) * dest.height);
            // Luma doubling is only for enlarging: 640 × 360 to 1280 × 720 qualifies if the pixel
            // limit allows it. Drawing into the intermediate never does, since source and
            // destination are the same size there.
            const bool dcc = m_dcc && m_shaders[D3d9ObjectShader_DccDoubled] != nullptr &&
                             m_textures.Dcc(CD3d9PictureTextures::Dcc_Doubled) != nullptr &&
                             m_monitor.ShaderAllowed() && from < to && from <= kD3d9DccMaxSourcePixels && m_enhanced;
            if (dcc) return DrawPlanarDcc(range + D3d9ObjectShader_PlanarFull, turn, dest, source);
            return DrawPlanar(range + D3d9ObjectShader_PlanarFull, m_textures.Plane(0), turn, dest, source);
        }
        case RenderPixelFormat_YUY2:
            return DrawPacked(range + D3d9ObjectShader_Yuy2Full, turn, dest, source);
        case RenderPixelFormat_UYVY:
            return DrawPacked(range + D3d9ObjectShader_UyvyFull, turn, dest, source);
        case RenderPixelFormat_NV12:
            return DrawNv12(range + D3d9ObjectShader_Nv12Full, turn, dest, source);
        // Shares the 4:2:0 shader; DrawPlanar makes the difference by not halving the chroma
        // coordinates.
        case RenderPixelFormat_I444:
            return DrawPlanar(range + D3d9ObjectShader_PlanarFull, m_textures.Plane(0), turn, dest, source);
        default:
            return false;
    }
}

bool CD3d9PictureRenderer::DrawCopy(const std::shared_ptr<d9::texture>& t, const d9::surface_desc& d,
                                    const os::gdi::xform* turn, const CorvaneRect& dest, const CorvaneRect& source) {
    Corners p, c;
    MakeQuad(turn, dest, EdgesOf(source), float(d.width), float(d.height), &p, &c);
    Quad q(kFvfTextured, p);
    q.SetCoords(0, c);
    return Draw(m_shaders[D3d9ObjectShader_Copy], false, &t, 1, Filter_Linear, q);
}

bool CD3d9PictureRenderer::DrawBicubic(const std::shared_ptr<d9::texture>& t, const d9::surface_desc& d,
                                       const os::gdi::xform* turn, const CorvaneRect& dest, const CorvaneRect& source) {
    Corners p, c;
    MakeQuad(turn, dest, EdgesOf(source), float(d.width), float(d.height), &p, &c);
    Quad q(kFvfTextured, p);
    q.SetCoords(0, c);
    // Register 0 carries source and destination sizes, made positive because mirrored rectangles
    // have negative extents. Point filtering hands the shader unblended texels.
    q.constants[0] = float(std::abs(source.width)), q.constants[1] = float(std::abs(source.height));
    q.constants[2] = float(std::abs(dest.width)), q.constants[3] = float(std::abs(dest.height));
    q.registers = 1;
    return Draw(m_shaders[D3d9ObjectShader_Bicubic], false, &t, 1, Filter_Point, q);
}

bool CD3d9PictureRenderer::DrawPacked(uint32_t shader, const os::gdi::xform* turn, const CorvaneRect& dest,
                                      const CorvaneRect& source) {
    const d9::surface_desc& d = m_textures.PlaneDesc(0);
    // One texel holds two neighbouring pixels, so horizontal values are halved: a 640-pixel row
    // spans 320 texels. Integer division takes an odd x down to the start of its pair.
    const CorvaneRect pairs{source.x / 2, source.y, source.width / 2, source.height};
    Corners p, c;
    MakeQuad(turn, dest, EdgesOf(pairs), float(d.width), float(d.height), &p, &c);
    Quad q(kFvfTextured, p);
    q.SetCoords(0, c);
    q.constants[0] = float(d.width), q.constants[1] = float(d.height);
    q.registers = 1;
    // Linear filtering would blend whole pixel pairs, mixing luma samples that are not neighbours,
    // so texels are read unfiltered.
    return Draw(m_shaders[shader], false, &m_textures.Plane(0), 1, Filter_Point, q);
}

bool CD3d9PictureRenderer::DrawPlanar(uint32_t shader, const std::shared_ptr<d9::texture>& luma,
                                      const os::gdi::xform* turn, const CorvaneRect& dest, const CorvaneRect& source) {
    const EdgesF full = EdgesOf(source);
    // In 4:2:0 the chroma planes have half the luma's width and height. Halving the edges to match
    // makes all planes cover the same part of the picture.
    const EdgesF chroma = m_textures.PictureFormat() == RenderPixelFormat_I444 ? full : Halved(full);
    Corners p, c[3];
    for (uint32_t i = 0; i < 3; ++i) {
        const d9::surface_desc& d = m_textures.PlaneDesc(i);
        // The positions are rewritten identically for each plane; only the coordinates differ.
        MakeQuad(turn, dest, i == 0 ? full : chroma, float(d.width), float(d.height), &p, &c[i]);
    }
    Quad q(kFvfThreePlanes, p);
    for (uint32_t i = 0; i < 3; ++i)
        q.SetCoords(i, c[i]);
    // The luma may be the doubled texture instead of plane 0. Its coordinates still come from
    // plane 0's size, which works because they are fractions of the texture.
    const std::shared_ptr<d9::texture> textures[3] = {luma, m_textures.Plane(1), m_textures.Plane(2)};
    return Draw(m_shaders[shader], false, textures, 3, Filter_Linear, q);
}

bool CD3d9PictureRenderer::DrawNv12(uint32_t shader, const os::gdi::xform* turn, const CorvaneRect& dest,
                                    const CorvaneRect& source) {
    const EdgesF full = EdgesOf(source);
    Corners p, c[2];
    for (uint32_t i = 0; i < 2; ++i) {
        const d9::surface_desc& d = m_textures.PlaneDesc(i);
        // The second plane holds both chroma components interleaved at half size, so two textures
        // are enough.
        MakeQuad(turn, dest, i == 0 ? full : Halved(full), float(d.width), float(d.height), &p, &c[i]);
    }
    Quad q(kFvfTwoPlanes, p);
    q.SetCoords(0, c[0]);
    q.SetCoords(1, c[1]);
    const std::shared_ptr<d9::texture> textures[2] = {m_textures.Plane(0), m_textures.Plane(1)};
    return Draw(m_shaders[shader], false, textures, 2, Filter_Linear, q);
}

bool CD3d9PictureRenderer::DrawPlanarDcc(uint32_t shader, const os::gdi::xform* turn, const CorvaneRect& dest,
                                         const CorvaneRect& source) {
    const float w = float(std::abs(source.width)), h = float(std::abs(source.height));
    using T = CD3d9PictureTextures;
    // The three passes run only while the flag is set; once it is cleared, later draws reuse the
    // doubled luma.
    if (m_textures.DccPending()) {
        const float first[4] = {w, h, 1 / w, 1 / h};
        const float second[4] = {1 / w, 1 / h, 2 / w, 2 / h};
        // Sampling offsets in source texels. The target is twice as large, so 0.25 / w is half a
        // target texel: for w = 320, 0.5 / 640.
        const float third[8] = {0.25f / w, 0.25f / h, 0.75f / w, 0.75f / h,
                                1.25f / w, 1.25f / h, 1.75f / w, 1.75f / h};
        const std::shared_ptr<d9::texture> luma[2] = {m_textures.Plane(0), m_textures.Dcc(T::Dcc_Difference)};
        const std::shared_ptr<d9::texture> diagonal[1] = {m_textures.Dcc(T::Dcc_Diagonal)};
        // Each pass feeds the next. This one is given only the first input, because the second is
        // the texture it is rendering into; the diagonal pass then reads both.
        if (!DccPass(D3d9ObjectShader_DccDifference, T::Dcc_Difference, luma, 1, w, h, first, 1)) return false;
        m_monitor.SelectShader(m_shaders[D3d9ObjectShader_DccDifference].get());
        if (!DccPass(D3d9ObjectShader_DccDiagonal, T::Dcc_Diagonal, luma, 2, w, h, second, 1) ||
            !DccPass(D3d9ObjectShader_DccDoubled, T::Dcc_Doubled, diagonal, 1, 2 * w, 2 * h, third, 2))
            return false;
    }
    if (!DrawPlanar(shader, m_textures.Dcc(T::Dcc_Doubled), turn, dest, source)) return false;
    // Cleared only after the final draw succeeds, so a failed frame computes the passes again.
    m_textures.SetDccPending(false);
    return true;
}

bool CD3d9PictureRenderer::DccPass(uint32_t shader, uint32_t target, const std::shared_ptr<d9::texture>* inputs,
                                   uint32_t inputCount, float width, float height, const float* constants,
                                   uint32_t registers) {
    std::shared_ptr<d9::surface> saved, surface;
    // The current target is remembered because these passes run in the middle of drawing the
    // picture, which must then continue on the same surface.
    if (!Ok(m_device->get_render_target(0, &saved)) ||
        !Ok(m_textures.Dcc(target)->get_surface_level(0, &surface)) ||
        !Ok(m_device->set_render_target(0, surface)))
        return false;
    Corners p, c;
    // With a texture size of 1 × 1 the coordinates run from 0 to 1, covering the whole input
    // whatever its size.
    MakeQuad(nullptr, {0, 0, int32_t(width), int32_t(height)}, {0, 0, 1, 1}, 1, 1, &p, &c);
    Quad q(kFvfTextured, p);
    q.SetCoords(0, c);
    std::copy(constants, constants + 4 * registers, q.constants);
    q.registers = registers;
    const bool drawn = Draw(m_shaders[shader], false, inputs, inputCount, Filter_PointNoMip, q);
    // Restoring stands first in the expression so that it also happens when the draw failed.
    return Ok(m_device->set_render_target(0, saved)) && drawn;
}

// ---- images and fixed-function quads -------------------------------------------------------

bool CD3d9PictureRenderer::DrawBlendedQuad(const D3d9ImageRecord& image, const CorvaneRect& dest, uint32_t alpha) {
    Corners p, c;
    MakeQuad(nullptr, dest, EdgesOf({0, 0, image.width, image.height}), float(image.desc.width),
             float(image.desc.height), &p, &c);
    Quad q(kFvfBlended, p);
    q.SetCoords(0, c);
    // Copies alpha into all four bytes: 128 gives 0x80808080. Colour and alpha must fade together
    // because the blend in Draw expects premultiplied colour.
    q.SetColor(alpha * 0x01010101u);
    return Draw(m_shaders[D3d9ObjectShader_Modulate], true, &image.texture, 1, Filter_Linear, q);
}

bool CD3d9PictureRenderer::DrawBlendedQuadFixed(const D3d9ImageRecord& image, const CorvaneRect& dest,
                                                uint32_t alpha) {
    Corners p, c;
    MakeQuad(nullptr, dest, EdgesOf({0, 0, image.width, image.height}), float(image.desc.width),
             float(image.desc.height), &p, &c);
    const bool opaque = alpha == 255;
    Quad q(opaque ? kFvfTextured : kFvfBlended, p);
    q.SetCoords(0, c);
    if (!opaque) q.SetColor(alpha * 0x01010101u);
    // Stage states persist between draws, so the opaque case must set the operation too, or it
    // would inherit a modulate from an earlier translucent image.
    if (opaque) {
        m_device->set_texture_stage_state(0, d9::tss::alpha_op, d9::top::select_arg1);
    } else {
        m_device->set_texture_stage_state(0, d9::tss::alpha_arg1, d9::ta::texture);
        m_device->set_texture_stage_state(0, d9::tss::alpha_arg2, d9::ta::diffuse);
        m_device->set_texture_stage_state(0, d9::tss::alpha_op, d9::top::modulate);
    }
    return Draw(nullptr, true, &image.texture, 1, Filter_Linear, q);
}

bool CD3d9PictureRenderer::DrawQuadFixed(const std::shared_ptr<d9::texture>& t, const d9::surface_desc& d,
                                         const os::gdi::xform* turn, const CorvaneRect& dest,
                                         const CorvaneRect& source, uint32_t alpha) {
    Corners p, c;
    MakeQuad(turn, dest, EdgesOf(source), float(d.width), float(d.height), &p, &c);
    const bool opaque = alpha == 255;
    Quad q(opaque ? kFvfTextured : kFvfBlended, p);
    q.SetCoords(0, c);
    // An opaque quad is drawn without blending, so its alpha stage does not matter and is left
    // alone.
    if (!opaque) {
        q.SetColor(alpha * 0x01010101u);
        m_device->set_texture_stage_state(0, d9::tss::alpha_arg1, d9::ta::texture);
        m_device->set_texture_stage_state(0, d9::tss::alpha_arg2, d9::ta::diffuse);
        m_device->set_texture_stage_state(0, d9::tss::alpha_op, d9::top::modulate);
    }
    return Draw(nullptr, !opaque, &t, 1, Filter_Linear, q);
}

bool CD3d9PictureRenderer::Draw(const std::shared_ptr<d9::pixel_shader>& shader, bool blend,
                                const std::shared_ptr<d9::texture>* textures, uint32_t textureCount, uint32_t filter,
                                const Quad& quad) {
    d9::device& d = *m_device;
    const uint32_t minMag = filter == Filter_Linear ? d9::texf::linear : d9::texf::point;
    const uint32_t mip = filter == Filter_Linear ? d9::texf::linear : filter == Filter_Point ? d9::texf::point
                                                                                           : d9::texf::none;
    // A null shader selects the fixed-function pipeline. Blending is set for every draw because
    // the device keeps the previous value.
    bool ok = Ok(d.set_pixel_shader(shader)) && Ok(d.set_render_state(d9::rs::alpha_blend_enable, blend ? 1 : 0));
    // Premultiplied blending: the source is added as it is to the target times one minus alpha. A
    // channel of 64 at alpha 128 over 200 gives 64 + 200 × 127 / 255, about 164.
    if (ok && blend)
        ok = Ok(d.set_render_state(d9::rs::src_blend, d9::blend::one)) &&
             Ok(d.set_render_state(d9::rs::dest_blend, d9::blend::inv_src_alpha));
    for (uint32_t i = 0; ok && i < textureCount; ++i) {
        // A missing texture fails the draw. Clamped addressing stops linear filtering at the
        // picture's edge from pulling in texels of the opposite edge.
        ok = textures[i] != nullptr && Ok(d.set_texture(i, textures[i]));
        for (uint32_t state : {d9::ss::address_u, d9::ss::address_v, d9::ss::address_w})
            ok = ok && Ok(d.set_sampler_state(i, state, d9::address::clamp));
        ok = ok && Ok(d.set_sampler_state(i, d9::ss::mag_filter, minMag)) &&
             Ok(d.set_sampler_state(i, d9::ss::min_filter, minMag)) && Ok(d.set_sampler_state(i, d9::ss::mip_filter, mip));
    }
    if (ok && quad.registers != 0) ok = Ok(d.set_pixel_shader_constant_f(0, quad.constants, quad.registers));
    // Two triangles in a strip use exactly the four vertices. The call copies them, so the quad
    // may live on the caller's stack.
    ok = ok && Ok(d.set_fvf(quad.fvf)) &&
         Ok(D3d9Guarded([&] {
             return d.draw_primitive_up(d9::primitive::triangle_strip, 2, quad.words.data(), quad.stride);
         }));
    // Runs after failures as well. A texture left bound would still be a sampler input when it
    // next becomes a render target, as the intermediate does each frame, and the device would keep
    // a reference to it.
    for (uint32_t i = 0; i < textureCount; ++i)
        d.set_texture(i, nullptr);
    d.set_pixel_shader(nullptr);
    return ok;
}

}  // namespace Corvane
