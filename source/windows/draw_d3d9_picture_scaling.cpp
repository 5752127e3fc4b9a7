/*
 * Draws pictures in several steps by way of off-screen render targets. One path draws the picture
 * into a target in the back buffer's format, then draws that target to the frame with a cubic,
 * linear or mipmapped reduction. The other enlarges the luma plane of a 4:2:0 picture to twice its
 * size in three shader passes and lets the usual YUV shader combine the result with the untouched
 * chroma planes. Both save the frame's target and viewport first and put them back before the draw
 * that reaches the frame. Vertices must be updated before rendering, since the choice of path
 * depends on the rectangles noted then.
 */
#include "source/windows/draw_d3d9_picture_scaling.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

namespace Corvane {

namespace d9 = os::gpu::d3d9;
using os::gpu::hresult;

namespace {

// The cubic scaler reads exact texels of level 0.
constexpr D3d9StatePair kPointClamp[] = {
    {d9::ss::mag_filter, d9::texf::point},   {d9::ss::min_filter, d9::texf::point},
    {d9::ss::mip_filter, d9::texf::point},   {d9::ss::address_u, d9::address::clamp},
    {d9::ss::address_v, d9::address::clamp}, {d9::ss::address_w, d9::address::clamp},
};
// The DCC passes read exact texels and have no mips.
constexpr D3d9StatePair kDccSampling[] = {
    {d9::ss::mag_filter, d9::texf::point},   {d9::ss::min_filter, d9::texf::point},
    {d9::ss::mip_filter, d9::texf::none},    {d9::ss::address_u, d9::address::clamp},
    {d9::ss::address_v, d9::address::clamp}, {d9::ss::address_w, d9::address::clamp},
};
// Four position floats and two coordinate floats: 16 + 8 = 24 bytes. It has to agree with the
// xyzrhw and tex1 vertex format used at creation and at drawing.
constexpr uint32_t kTargetQuadStride = 24;  // XYZRHW + one coordinate set
constexpr uint32_t kDccQuadStride = 40;     // XYZRHW + three coordinate sets

// A quad of one stage on the current render target, opaque.
D3d9DrawCall QuadCall(const std::shared_ptr<d9::vertex_buffer>& vertices, uint32_t stride, uint32_t fvf,
                      const std::shared_ptr<d9::pixel_shader>& shader, const D3d9TextureBinding* bindings,
                      uint32_t count) {
    D3d9DrawCall call;
    call.vertexBuffer = vertices;
    call.stride = stride;
    call.fvf = fvf;
    call.shader = shader;
    call.textureCount = count;
    // The pointer is stored, not the array, so the caller's bindings must stay alive until
    // DrawQuad has returned.
    call.textures = bindings;
    call.renderStateCount = D3d9StateCount(kD3d9Opaque);
    call.renderStates = kD3d9Opaque;
    call.primitiveCount = 2;
    return call;
}

D3d9TextureBinding Binding(uint32_t stage, const std::shared_ptr<d9::texture>& texture,
                           const D3d9StatePair* states, uint32_t count) {
    D3d9TextureBinding b;
    b.stage = stage;
    b.texture = texture;
    b.samplerStateCount = count;
    b.samplerStates = states;
    return b;
}

// The frame's render target and viewport, put back when the passes are done. A pass that
// fails leaves them to the broken context.
struct SavedTarget {
    std::shared_ptr<d9::surface> target;
    d9::viewport viewport;
    bool Save(d9::device& d) {
        // Has to run before the first change of render target, which would overwrite the viewport
        // to be saved.
        return !d9::hr::failed(d.get_render_target(0, &target)) && !d9::hr::failed(d.get_viewport(&viewport));
    }
    bool Restore(d9::device& d) {
        // The target goes first: setting render target 0 resets the viewport to the whole surface,
        // so the opposite order would lose the saved clip rectangle.
        return !d9::hr::failed(d.set_render_target(0, target)) && !d9::hr::failed(d.set_viewport(viewport));
    }
};

// A pre-transformed quad of w × h pixels from (0, 0) whose three coordinate sets run 0..1.
bool WriteFullQuad(const std::shared_ptr<d9::vertex_buffer>& buffer, uint32_t width, uint32_t height) {
    // Direct3D 9 puts pixel centres at whole coordinates and texel centres at halves. Moving the
    // quad by half a pixel lines them up: for width 640, x runs from -0.5 to 639.5, so pixel 0
    // samples at 0.5/640, the centre of texel 0.
    const float w = float(width) - 0.5f, h = float(height) - 0.5f;
    const float corners[4][4] = {{-0.5f, -0.5f, 0, 0}, {w, -0.5f, 1, 0}, {-0.5f, h, 0, 1}, {w, h, 1, 1}};
    uint8_t bytes[4 * kDccQuadStride];
    for (int v = 0; v < 4; ++v) {
        // Ten floats fill the 40-byte stride: x, y, z, rhw, then the same coordinate pair three
        // times. The same rhw at the four corners keeps interpolation linear across the quad.
        const float vertex[10] = {corners[v][0], corners[v][1], 0.5f,          2.0f,          corners[v][2],
                                  corners[v][3], corners[v][2], corners[v][3], corners[v][2], corners[v][3]};
        std::memcpy(bytes + v * kDccQuadStride, vertex, sizeof vertex);
    }
    void* locked = nullptr;
    if (d9::hr::failed(D3d9Guarded([&] { return buffer->lock(0, sizeof bytes, &locked, 0); })) ||
        locked == nullptr)
        return false;
    std::memcpy(locked, bytes, sizeof bytes);
    return !d9::hr::failed(D3d9Guarded([&] { return buffer->unlock(); }));
}

}  // namespace

// ---- Processing ----------------------------------------------------------------------------

bool CDrawPic_D3d9_Processing::CreateTarget(CDrawCtx_D3d9& context, const d9::surface_desc& first) {
    d9::device& d = *context.Device();
    const uint32_t usage =
        m_mipmap ? d9::usage::render_target | d9::usage::autogen_mipmap : d9::usage::render_target;
    // Zero levels asks for the whole mip chain, which the autogen usage has the runtime fill from
    // level 0; without mipmapping there is one level.
    const uint32_t levels = m_mipmap ? 0 : 1;
    const d9::format format = d.parameters().back_buffer_format;
    hresult r = D3d9Guarded([&] {
        return d.create_texture(first.width, first.height, levels, usage, format, d9::pool::default_pool,
                                &m_target);
    });
    if (d9::hr::failed(r) || m_target == nullptr) return false;
    // The size is read back from the texture itself, because the viewport of the first draw is
    // built from it.
    if (d9::hr::failed(m_target->get_level_desc(0, &m_targetDesc)) ||
        d9::hr::failed(m_target->get_surface_level(0, &m_targetSurface)))
        return false;
    r = D3d9Guarded([&] {
        return d.create_vertex_buffer(4 * kTargetQuadStride, d9::usage::write_only,
                                      d9::fvf::xyzrhw | d9::fvf::tex1, d9::pool::default_pool,
                                      &m_targetVertices);
    });
    return !d9::hr::failed(r) && m_targetVertices != nullptr;
}

// Picks the cubic scaler when both axes shrink and the smaller reduction lies strictly between 1
// and 4. A 1920 × 1080 source into 960 × 540 gives min(2, 2) = 2 and is accepted; into 960 × 1080
// it gives min(2, 1) = 1 and is not, and into 480 × 270 it gives 4 and is not.
void CDrawPic_D3d9_Processing::ChooseScaler(const CorvaneRect& sourceRect, uint32_t rotation,
                                            const CorvaneRect& destRect) {
    // Quarter turns lay the source's width along the destination's height.
    const bool turned = rotation == 1 || rotation == 3;
    const float sw = float(sourceRect.width), sh = float(sourceRect.height);
    // With rotation 1, a 1920 × 1080 source drawn into 540 × 960 is compared with 960 × 540, so
    // the ratio is 2 on both axes.
    const float dw = float(turned ? destRect.height : destRect.width);
    const float dh = float(turned ? destRect.width : destRect.height);
    const float ratio = std::min(sw / dw, sh / dh);
    m_customScalerActive = ratio > 1.0f && ratio < 4.0f;
    // Magnitudes are stored because two negative sizes on one axis still give a positive ratio.
    // The values are left alone when the scaler is inactive, as they are uploaded just for the
    // cubic shader.
    if (m_customScalerActive) m_scale = {std::fabs(sw), std::fabs(sh), std::fabs(dw), std::fabs(dh)};
}

// Draws the picture's own call into the target, then the target into the frame. The target's quad
// must already be written to m_targetVertices.
bool CDrawPic_D3d9_Processing::DrawThroughTarget(CDrawCtx_D3d9& context, const D3d9DrawCall& call) {
    d9::device& d = *context.Device();
    SavedTarget saved;
    if (!saved.Save(d)) return false;
    // The viewport is widened to the whole target so that the frame's clip rectangle does not cut
    // the intermediate picture; clipping applies to the second draw, after the restore.
    if (d9::hr::failed(d.set_render_target(0, m_targetSurface)) ||
        d9::hr::failed(d.set_viewport({0, 0, m_targetDesc.width, m_targetDesc.height, 0.0f, 1.0f})))
        return false;
    if (!context.DrawQuad(call)) return false;  // the target stays bound: the context breaks
    if (!saved.Restore(d)) return false;

    const bool cubic = m_customScaler && m_customScalerActive;
    // Register c0 receives source width and height, then destination width and height, for
    // instance {1920, 1080, 960, 540}.
    if (cubic && d9::hr::failed(d.set_pixel_shader_constant_f(0, m_scale.data(), 1))) return false;
    // The cubic shader does its own weighting and needs unfiltered texels. Otherwise the linear
    // states apply, whose mip filter also blends between levels when the target has a chain.
    const D3d9TextureBinding binding =
        Binding(0, m_target, cubic ? kPointClamp : kD3d9LinearClamp,
                cubic ? D3d9StateCount(kPointClamp) : D3d9StateCount(kD3d9LinearClamp));
    return context.DrawQuad(QuadCall(m_targetVertices, kTargetQuadStride, d9::fvf::xyzrhw | d9::fvf::tex1,
                                     context.Shader(cubic ? D3d9Shader_Cubic : D3d9Shader_Texel), &binding,
                                     1));
}

// These live in the default pool, which a plain Direct3D 9 device requires to be empty before a
// reset. The surface has to go too, since it keeps its texture alive.
void CDrawPic_D3d9_Processing::ReleaseTarget() {
    m_targetVertices.reset();
    m_target.reset();
    m_targetSurface.reset();
}

// ---- DCC -----------------------------------------------------------------------------------

bool CDrawPic_D3d9_YUV420Planar_WithDcc::Init(uint32_t format, uint32_t colorRange, const CorvaneSize& size,
                                              const CorvaneRect& sourceRect) {
    CDrawPic_D3d9_YUV420Planar::Init(format, colorRange, size, sourceRect);
    // Without the gradient shader the quads and targets stay null. UpdateVertices and
    // RenderPicture test for that, and the picture draws as a plain 4:2:0 one.
    if (m_context->Broken() || m_context->Shader(D3d9Shader_DccGradients) == nullptr) return true;
    // The texture's size is used, not the picture's, so that normalised coordinates mean the same
    // place in the luma plane, the intermediates and the doubled result.
    m_dccWidth = m_planes[0].desc.width;
    m_dccHeight = m_planes[0].desc.height;
    // A 9Ex device has no managed pool. The render targets below use the default pool on either
    // device, because managed textures cannot be render targets.
    const d9::pool where = m_context->IsEx() ? d9::pool::default_pool : d9::pool::managed;
    d9::device& d = Device();
    auto quad = [&](std::shared_ptr<d9::vertex_buffer>* out) {
        return !d9::hr::failed(D3d9Guarded([&] {
            return d.create_vertex_buffer(4 * kDccQuadStride, d9::usage::write_only,
                                          d9::fvf::xyzrhw | d9::fvf::tex3, where, out);
        }));
    };
    // A failure is reported by breaking the context, while Init itself still returns true.
    if (!MakeTarget(m_dccWidth, m_dccHeight, &m_diff) || !MakeTarget(m_dccWidth, m_dccHeight, &m_dst) ||
        !MakeTarget(2 * m_dccWidth, 2 * m_dccHeight, &m_up) || !quad(&m_quad) || !quad(&m_quadDoubled))
        m_context->SetBroken();
    return true;
}

CDrawPic_D3d9_YUV420Planar_WithDcc::~CDrawPic_D3d9_YUV420Planar_WithDcc() {
    m_quad.reset();
    m_quadDoubled.reset();
    m_diff = {}, m_dst = {}, m_up = {};
}

bool CDrawPic_D3d9_YUV420Planar_WithDcc::MakeTarget(uint32_t width, uint32_t height, RenderTexture* out) {
    d9::device& d = Device();
    const hresult r = D3d9Guarded([&] {
        return d.create_texture(width, height, 1, d9::usage::render_target, d9::format::a8r8g8b8,
                                d9::pool::default_pool, &out->texture);
    });
    return !d9::hr::failed(r) && out->texture != nullptr &&
           !d9::hr::failed(out->texture->get_surface_level(0, &out->level));
}

bool CDrawPic_D3d9_YUV420Planar_WithDcc::ApplyDrawFlags(uint32_t flags) {
    m_dccRequested = (flags & kDrawFlagDccUpscale) != 0;
    return true;
}

bool CDrawPic_D3d9_YUV420Planar_WithDcc::UploadContent(const uint8_t* pixels) {
    if (!CDrawPic_D3d9_YUV420Planar::UploadContent(pixels)) return false;
    // Set after the planes hold the new pixels. It stays set through plain draws, so the passes
    // run at the next DCC draw however much later that is.
    m_contentChanged = true;
    return true;
}

bool CDrawPic_D3d9_YUV420Planar_WithDcc::UpdateVertices(const CorvanePoint& offset,
                                                        const CorvaneRect& sourceRect, uint32_t rotation,
                                                        bool verticalFlip, bool horizontalFlip, uint8_t alpha,
                                                        const CorvaneRect& destRect) {
    if (!CDrawPic_D3d9_YUV420Planar::UpdateVertices(offset, sourceRect, rotation, verticalFlip,
                                                    horizontalFlip, alpha, destRect))
        return false;
    // These quads cover whole textures and ignore the rectangles, rotation and flips, which take
    // effect through m_vertices in the final draw.
    if (m_quad != nullptr && (!WriteFullQuad(m_quad, m_dccWidth, m_dccHeight) ||
                              !WriteFullQuad(m_quadDoubled, 2 * m_dccWidth, 2 * m_dccHeight)))
        return false;
    m_lastSource = sourceRect;
    m_lastDest = destRect;
    return true;
}

bool CDrawPic_D3d9_YUV420Planar_WithDcc::RenderPicture() {
    // Areas are computed in 64 bits to avoid overflow and made positive because a rectangle's
    // sizes can be negative. Going from 640 × 360 to 1280 × 720 compares 230400 with 921600 and
    // counts as enlargement; equal areas take the plain path.
    const int64_t source = std::llabs(int64_t(m_lastSource.width) * m_lastSource.height);
    const int64_t dest = std::llabs(int64_t(m_lastDest.width) * m_lastDest.height);
    const bool dcc = m_context->ShaderMonitor().ShaderAllowed() && source < dest &&
                     source <= kMaxSourceArea && m_dccRequested &&
                     m_context->Shader(D3d9Shader_DccGradients) != nullptr && m_diff.texture != nullptr;
    return dcc ? RenderDcc() : CDrawPic_D3d9_YUV420Planar::RenderPicture();
}

bool CDrawPic_D3d9_YUV420Planar_WithDcc::RenderDcc() {
    m_context->ShaderMonitor().SetUsedIndex(1);
    d9::device& d = Device();
    // Changing render targets resets the viewport: the frame's clip rectangle is saved with
    // the target and comes back with it, so later pictures of the frame stay clipped.
    SavedTarget saved;
    if (!saved.Save(d)) return false;
    // Redrawing unchanged content reuses the enlarged luma in m_up and costs one draw.
    if (m_contentChanged && !RunPasses()) return false;
    if (!saved.Restore(d)) return false;

    // The enlarged luma stands in for plane 0. Its size is doubled but its normalised coordinates
    // are unchanged, so the picture's ordinary quad and YUV shader work as they are.
    const D3d9TextureBinding bindings[3] = {
        Binding(0, m_up.texture, kD3d9LinearClamp, D3d9StateCount(kD3d9LinearClamp)),
        Binding(1, m_planes[1].texture, kD3d9LinearClamp, D3d9StateCount(kD3d9LinearClamp)),
        Binding(2, m_planes[2].texture, kD3d9LinearClamp, D3d9StateCount(kD3d9LinearClamp)),
    };
    const uint32_t slot = Limited() ? D3d9Shader_Yuv420 + D3d9Shader_LimitedOffset : D3d9Shader_Yuv420;
    if (!m_context->DrawQuad(QuadCall(m_vertices, m_stride, m_fvf, m_context->Shader(slot), bindings, 3)))
        return false;
    // Cleared after the last draw succeeded, so a failure on the way leaves the passes due.
    m_contentChanged = false;
    return true;
}

bool CDrawPic_D3d9_YUV420Planar_WithDcc::RunPasses() {
    d9::device& d = Device();
    const float w = float(m_dccWidth), h = float(m_dccHeight);
    struct Pass {
        const RenderTexture& into;
        uint32_t slot;
        std::array<float, 8> constants;
        uint32_t registers;
        std::shared_ptr<d9::texture> stage0, stage1;
        const std::shared_ptr<d9::vertex_buffer>& quad;
    };
    // The order matters: the second pass reads m_diff from the first, and the third reads m_dst
    // from the second. No pass samples the texture it renders into. The constants are texel steps
    // of the luma texture; in the third pass 0.25 / w is half a texel of the doubled target, and
    // the following offsets advance by one of its texels.
    const Pass passes[] = {
        {m_diff, D3d9Shader_DccGradients, {w, h, 1 / w, 1 / h}, 1, m_planes[0].texture, nullptr, m_quad},
        {m_dst,
         D3d9Shader_DccDiagonal,
         {1 / w, 1 / h, 2 / w, 2 / h},
         1,
         m_planes[0].texture,
         m_diff.texture,
         m_quad},
        {m_up,
         D3d9Shader_DccAssembly,
         {0.25f / w, 0.25f / h, 0.75f / w, 0.75f / h, 1.25f / w, 1.25f / h, 1.75f / w, 1.75f / h},
         2,
         m_dst.texture,
         nullptr,
         m_quadDoubled},
    };
    for (const Pass& p : passes) {
        // Setting the target also sets the viewport to its full size, which lets the third pass
        // cover the doubled surface without a separate call.
        if (d9::hr::failed(d.set_render_target(0, p.into.level)) ||
            d9::hr::failed(d.set_pixel_shader_constant_f(0, p.constants.data(), p.registers)))
            return false;
        const D3d9TextureBinding bindings[2] = {
            Binding(0, p.stage0, kDccSampling, D3d9StateCount(kDccSampling)),
            Binding(1, p.stage1, kDccSampling, D3d9StateCount(kDccSampling))};
        // A pass without a second texture passes a count of 1, so its null binding is left out.
        if (!m_context->DrawQuad(QuadCall(p.quad, kDccQuadStride, d9::fvf::xyzrhw | d9::fvf::tex3,
                                          m_context->Shader(p.slot), bindings, p.stage1 != nullptr ? 2 : 1)))
            return false;
    }
    ++m_passRuns;
    return true;
}

}  // namespace Corvane
