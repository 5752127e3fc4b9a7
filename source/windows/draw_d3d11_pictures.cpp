// The Direct3D 11 draw pictures: one class per pixel-format family holding the textures of
// one picture's aligned source rectangle, with variants for an alpha-mask plane, shared GPU
// textures (Accel), a two-pass path through an intermediate target (Processing) and the DCC
// luma upscaler (WithDcc).
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "source/windows/draw_d3d11.h"
#include "source/windows/draw_gdi.h"
#include "source/windows/render_helpers.h"

namespace Corvane {

namespace g = os::gpu;
using g::hresult;

namespace {

// Equals 518400 pixels. UsesDccPath compares areas, not sides, and the bound is inclusive, so a
// 960x540 source still qualifies.
constexpr int32_t kDccMaxSourceArea = 960 * 540;

// Texture coordinates of the quad's corners (top-left, top-right, bottom-left,
// bottom-right) for a source of edges L, T, R, B: the rotation first, then the flips.
void ComputeQuadTexCoords(float l, float t, float r, float b, uint32_t rotation, bool vflip, bool hflip,
                          float (*uv)[2]) {
    // Each row lists the source corner shown at the top-left, top-right, bottom-left and
    // bottom-right of the quad. Row 1 puts the source's bottom-left (l, b) at the top-left, a
    // quarter turn clockwise; row 2 is a half turn and row 3 a quarter turn counterclockwise.
    const float rotations[4][4][2] = {
        {{l, t}, {r, t}, {l, b}, {r, b}},
        {{l, b}, {l, t}, {r, b}, {r, t}},
        {{r, b}, {l, b}, {r, t}, {l, t}},
        {{r, t}, {r, b}, {l, t}, {l, b}},
    };
    // The mask keeps the index inside the table, so a rotation of 5 reads row 1.
    std::memcpy(uv, rotations[rotation & 3], sizeof rotations[0]);
    auto swap = [&](int a, int c) {
        std::swap(uv[a][0], uv[c][0]);
        std::swap(uv[a][1], uv[c][1]);
    };
    // The flips swap corners of the already rotated quad, so they mirror what is seen on screen
    // and not the source. With rotation 1 and hflip the top-left corner goes from (l, b) to (l,
    // t). Flipping before the rotation would mirror the other axis for quarter turns.
    if (vflip) swap(0, 2), swap(1, 3);
    if (hflip) swap(0, 1), swap(2, 3);
}

// Returns null on failure instead of an error code, so callers need only test the pointer. With a
// null initial pointer the buffer has no defined content until an update fills it.
std::shared_ptr<g::buffer> MakeBuffer(g::device* d, uint32_t bytes, uint32_t bind, const void* initial) {
    g::buffer_desc desc;
    desc.byte_width = bytes;
    desc.bind_flags = bind;
    std::shared_ptr<g::buffer> b;
    return g::hr::failed(d->create_buffer(desc, initial, &b)) ? nullptr : b;
}

std::shared_ptr<g::buffer> MakeFixedQuad(g::device* d) {
    // The quad spans the whole clip space from -1 to 1, with a white tint and texture coordinates
    // from 0 to 1, so a pass drawn with it covers its full viewport and leaves colours unscaled.
    // The corner order matches the one ComputeQuadTexCoords writes.
    const D3d11Vertex quad[4] = {{-1, 1, 0.5f, 1, 1, 1, 1, 1, 0, 0},
                                 {1, 1, 0.5f, 1, 1, 1, 1, 1, 1, 0},
                                 {-1, -1, 0.5f, 1, 1, 1, 1, 1, 0, 1},
                                 {1, -1, 0.5f, 1, 1, 1, 1, 1, 1, 1}};
    return MakeBuffer(d, sizeof quad, g::bind::vertex_buffer, quad);
}

// Gives null on failure, as MakeBuffer does. A mip count of 0 asks Direct3D for the full chain
// down to 1x1, which the mipmapped intermediate texture uses; the default is a single level.
std::shared_ptr<g::texture2d> MakeTexture(g::device* d, g::format f, uint32_t w, uint32_t h, g::usage use,
                                          uint32_t bind, uint32_t cpu, uint32_t mips = 1, uint32_t misc = 0) {
    g::texture2d_desc desc;
    desc.width = w;
    desc.height = h;
    desc.mip_levels = mips;
    desc.fmt = f;
    desc.use = use;
    desc.bind_flags = bind;
    desc.cpu_access_flags = cpu;
    desc.misc_flags = misc;
    std::shared_ptr<g::texture2d> t;
    return g::hr::failed(d->create_texture2d(desc, nullptr, 0, &t)) ? nullptr : t;
}

}  // namespace

bool UsesDccPath(bool shadersAllowed, const CorvaneRect& source, const CorvaneRect& dest, bool dccAllowed) {
    // The product is taken in 64 bits because two large int32 sides can overflow 32 bits. The
    // absolute value lets a rectangle with a negative side count by its size.
    const int64_t src = std::llabs(int64_t(source.width) * source.height);
    const int64_t dst = std::llabs(int64_t(dest.width) * dest.height);
    // The picture must grow in area: 640x360 (230400) drawn into 1280x720 (921600) takes the path,
    // while the same size or a smaller one does not. A 1280x720 source is over the limit however
    // large its destination is.
    return shadersAllowed && src < dst && src <= kDccMaxSourceArea && dccAllowed;
}

bool CubicScalerActive(uint32_t rotation, int32_t textureWidth, int32_t textureHeight, const CorvaneRect& dest) {
    double dw = std::abs(dest.width), dh = std::abs(dest.height);
    // After a quarter turn the texture's width runs along the destination's height, so the
    // destination sides are exchanged before the ratios are taken.
    if (rotation == 1 || rotation == 3) std::swap(dw, dh);
    // An empty destination has no ratio; leaving here avoids the divisions by zero below.
    if (dw == 0 || dh == 0) return false;
    const double ratio = std::min(textureWidth / dw, textureHeight / dh);
    // The axis that shrinks least decides, and both bounds are exclusive. A 1920x1080 texture
    // drawn at 960x540 gives 2 and is active; drawn at 480x270 it gives 4 and is not. At 960x1080
    // the ratios are 2 and 1, so the minimum of 1 leaves the scaler off.
    return ratio > 1 && ratio < 4;
}

// ---- the base --------------------------------------------------------------------------

// The picture description.
class CDrawPic_D3d11_Common {
public:
    virtual ~CDrawPic_D3d11_Common() = default;

protected:
    // Read by the classes that fill textures from CPU planes; the shared-texture classes ignore
    // it.
    uint32_t m_uploadMode = 0;
    // A plain pointer that holds no reference. The destructors release their resources through it,
    // so the context must outlive the picture.
    CDrawCtx_D3d11* m_context = nullptr;
    uint32_t m_format = 0;
    uint32_t m_colorRange = 0;
    // The size of the whole picture in the caller's buffer. Row strides and plane offsets are
    // computed from it, not from the smaller aligned rectangle.
    CorvaneSize m_size;
    CorvaneRect m_source;
    // The aligned rectangle's top-left pixel within the whole picture; uploads start reading
    // there.
    CorvanePoint m_origin;  // x', y'
    // Added to the source position of a draw to turn it into a texel position in textures that
    // begin at the aligned corner.
    CorvanePoint m_shifts;
    // The aligned rectangle's size, which is also the size of the full-resolution textures.
    CorvaneSize m_texture;  // w', h'
};

// Holds the life of a picture. Init makes the textures and buffers, UpdateContent fills the
// textures, Draw stores only the placement in the vertex and constant buffers, and Render issues
// the draw through RenderPicture, Describe and Submit. Derived classes supply the textures, the
// upload and the description. Almost any failure ends in SetLost on the shared context, after
// which the calls return early, so a picture has no error state of its own.
class CDrawPic_D3d11_Base : public CTvnUnknown, public CDrawPic_D3d11_Common, public IDrawPicture {
public:
    CDrawPic_D3d11_Base(uint32_t uploadMode, CDrawCtx_D3d11* context) {
        m_uploadMode = uploadMode;
        m_context = context;
    }

    TVN_DECLARE_UNKNOWN

    // Succeeds in every case: a picture whose resources cannot be made marks the context lost.
    bool Init(uint32_t format, uint32_t colorRange, const CorvaneSize& size, const CorvaneRect& source) {
        // With a lost context the picture stays without resources. It is still a valid object,
        // because the public calls test Lost before they touch any of them.
        if (m_context->Lost()) return true;
        m_format = format;
        m_colorRange = colorRange;
        m_size = size;
        m_source = source;
        // Must come before the textures are made, since their size is the aligned size written
        // here. The format must be stored earlier still, because some Planes overrides read it.
        AlignPictureRect(format, source, &m_origin, &m_texture, &m_shifts);
        if (!CreateTextures(uint32_t(m_texture.width), uint32_t(m_texture.height)) || !CreateBuffers())
            m_context->SetLost();
        return true;
    }

    int32_t UpdateContent(const void* content) override {
        // Reports success without looking at the content, whereas the calls that go through
        // Forward return 0 for a lost context.
        if (m_context->Lost()) return 1;
        const bool ok = Upload(content);
        if (!ok) m_context->SetLost();
        return ok ? 1 : 0;
    }
    int32_t SetDrawFlags(uint32_t flags) override { return Forward([&] { return SetFlags(flags); }); }
    // Writes the placement and draws nothing. The values stay in the buffers, so one Draw can
    // serve several Render calls.
    int32_t Draw(const CorvaneRect& source, uint32_t rotation, uint8_t vflip, uint8_t hflip, uint8_t alpha,
                 const CorvaneRect& dest) override {
        return Forward([&] { return Place(source, rotation, vflip, hflip, alpha, dest); });
    }
    int32_t SetAlphaBlend(uint8_t blend) override { return Forward([&] { return SetBlend(blend); }); }
    int32_t Render() override { return Forward([&] { return RenderPicture(); }); }

protected:
    // Protected, so that outside code ends the object through Release and cannot delete it.
    // Derived destructors run first and release their own views and textures while m_context is
    // still valid.
    ~CDrawPic_D3d11_Base() override {
        m_context->SafeReleaseObject(&m_vertices);
        m_context->SafeReleaseObject(&m_picture);
    }

    // Common frame of the calls that may touch the device: it skips the operation when the context
    // is already lost, and turns a false result into a lost context and a return of 0.
    template <class Op>
    int32_t Forward(Op&& op) {
        if (m_context->Lost()) return 0;
        if (!op()) {
            m_context->SetLost();
            return 0;
        }
        return 1;
    }

    // Both buffers start without content, so Place has to run before the first draw. The 16 bytes
    // hold the four floats of the destination rectangle.
    virtual bool CreateBuffers() {
        m_vertices = MakeBuffer(m_context->Device(), 4 * sizeof(D3d11Vertex), g::bind::vertex_buffer, nullptr);
        m_picture = MakeBuffer(m_context->Device(), 16, g::bind::constant_buffer, nullptr);
        return m_vertices != nullptr && m_picture != nullptr;
    }
    virtual bool Place(const CorvaneRect& source, uint32_t rotation, uint8_t vflip, uint8_t hflip, uint8_t alpha,
                       const CorvaneRect& dest) {
        if (m_vertices == nullptr || m_picture == nullptr) return false;
        // The position is moved into texture space first, and the edges are then divided by the
        // texture size. With a 320x180 texture, no shift and a source of 0, 0, 160, 90, the right
        // and bottom coordinates are both 0.5.
        const CorvaneEdges e = XywhToRect({source.x + m_shifts.x, source.y + m_shifts.y, source.width, source.height});
        const float w = float(m_texture.width), h = float(m_texture.height);
        float uv[4][2];
        ComputeQuadTexCoords(e.left / w, e.top / h, e.right / w, e.bottom / h, rotation, vflip != 0, hflip != 0, uv);
        // An alpha of 255 gives 1 and 128 gives about 0.502. The value goes into all four tint
        // components of each vertex, not into alpha alone.
        const float a = float(alpha & 255) / 255.0f;
        // The corners are always those of the full clip space; the real destination travels
        // separately in the placement buffer. Only the texture coordinates and the tint differ
        // between draws.
        const float corners[4][2] = {{-1, 1}, {1, 1}, {-1, -1}, {1, -1}};
        D3d11Vertex v[4];
        for (int i = 0; i < 4; ++i)
            v[i] = {corners[i][0], corners[i][1], 0.5f, 1, a, a, a, a, uv[i][0], uv[i][1]};
        // The update helper reports trouble through this flag, which belongs to the context. It is
        // tested after each update so that a failed vertex update is not followed by the second
        // one.
        int32_t* flag = m_context->ExceptionFlag();
        SafeUpdateSubresource(m_context->Immediate(), m_vertices, v, flag);
        if (*flag != 0) return false;
        const float placement[4] = {float(dest.x), float(dest.y), float(dest.width), float(dest.height)};
        SafeUpdateSubresource(m_context->Immediate(), m_picture, placement, flag);
        return *flag == 0;
    }
    virtual bool CreateTextures(uint32_t w, uint32_t h) = 0;
    virtual bool Upload(const void* content) = 0;
    virtual bool SetFlags(uint32_t) { return true; }
    // Only remembers the wish. It takes effect at the next Render, in the classes whose Describe
    // reads m_blend.
    virtual bool SetBlend(uint8_t blend) {
        m_blend = blend != 0;
        return true;
    }
    // Describing and submitting are separate steps so that a two-pass class can replace Submit and
    // keep the picture's own views and shader.
    virtual bool RenderPicture() {
        D3d11DrawQuadDesc desc;
        if (!Describe(&desc)) return false;
        return Submit(desc);
    }
    virtual bool Submit(const D3d11DrawQuadDesc& desc) { return m_context->DrawQuad(desc); }
    // The record of one plain draw of the picture: its views, shader and blending.
    virtual bool Describe(D3d11DrawQuadDesc* desc) = 0;

    // Leaves the views, the pixel shader and the blending to the caller. Canvas and target are
    // read from the context at each render, so a target changed between two renders is picked up.
    void DescribeCommon(D3d11DrawQuadDesc* desc) const {
        desc->vertexBuffer = m_vertices;
        desc->picture = m_picture;
        desc->canvas = m_context->Canvas();
        desc->samplerSlot = 0;
        desc->sampler = m_context->LinearSampler();
        desc->target = m_context->Target();
    }
    // Every other range value counts as full range.
    bool Limited() const { return m_colorRange == DrawColorRange_Limited; }

    std::shared_ptr<g::buffer> m_vertices;
    std::shared_ptr<g::buffer> m_picture;
    bool m_blend = false;
};

int32_t CDrawPic_D3d11_Base::QueryInterface(const TVNGUID& iid, void** out) {
    if (out == nullptr) return CORVANE_E_POINTER;
    // The cast matters: with several bases the IDrawPicture part may lie at another address than
    // the object itself, so the bare this pointer must not be handed out.
    if (IsEqualTvnGuid(iid, IID_IDrawPicture)) return CopyOut(static_cast<IDrawPicture*>(this), out);
    return CTvnUnknown::QueryInterface(iid, out);
}

// ---- pictures of CPU planes ------------------------------------------------------------

// Textures filled from the picture's pixel buffer: through staging textures and a GPU copy
// (upload mode 0) or by mapping dynamic textures with discard (upload mode 1).
class CDrawPic_D3d11_Planes : public CDrawPic_D3d11_Base {
public:
    using CDrawPic_D3d11_Base::CDrawPic_D3d11_Base;

protected:
    // Describes one texture to create. Planes returns these in the order of the shader's view
    // slots, and the upload uses the same index.
    struct Plane {
        g::format fmt;
        uint32_t width, height;  // in texels
        uint32_t bytesPerTexel;  // in memory: the packed 4:2:2 formats hold 2 bytes a pixel
    };

    ~CDrawPic_D3d11_Planes() override {
        // Goes through all slots and not just m_planeCount. Slots that were never filled hold null
        // pointers, so a picture whose creation stopped halfway is released by the same loop.
        for (size_t i = 0; i < kMaxPlanes; ++i) {
            m_context->SafeReleaseObject(&m_views[i]);
            m_context->SafeReleaseObject(&m_textures[i]);
            m_context->SafeReleaseObject(&m_staging[i]);
        }
    }

    virtual std::vector<Plane> Planes(uint32_t w, uint32_t h) const = 0;
    // The planes UpdateContent fills (an alpha mask comes separately).
    virtual uint32_t ContentPlanes() const { return m_planeCount; }

    // Stops at the first failure and leaves what was made so far to the destructor. Init then
    // marks the context lost.
    bool CreateTextures(uint32_t w, uint32_t h) override {
        const std::vector<Plane> planes = Planes(w, h);
        m_planeCount = uint32_t(planes.size());
        g::device* d = m_context->Device();
        const bool dynamic = m_uploadMode == 1;
        for (uint32_t i = 0; i < m_planeCount; ++i) {
            const Plane& p = planes[i];
            // Remembered for WritePlane, which needs it to turn texels into bytes for both the row
            // length and the horizontal start.
            m_bytesPerTexel[i] = p.bytesPerTexel;
            // A dynamic texture can be mapped for writing and sampled directly. A default-usage
            // texture cannot be mapped this way, so that mode needs the staging twins made below.
            m_textures[i] = MakeTexture(d, p.fmt, p.width, p.height, dynamic ? g::usage::dynamic : g::usage::default_usage,
                                        g::bind::shader_resource, dynamic ? g::cpu_access::write : 0);
            if (m_textures[i] == nullptr) return false;
            // The unknown format makes the view take the texture's own format.
            const hresult r = SafeCreateShaderResourceView(d, m_textures[i], g::format::unknown, &m_views[i],
                                                           m_context->ExceptionFlag());
            // A failure can arrive either as a raised flag on the context or as a failed result,
            // so both are tested.
            if (m_context->Raised() || g::hr::failed(r)) return false;
        }
        // Staging textures have no bind flags because they cannot be bound to the pipeline. Format
        // and size equal those of the sampled texture, as a whole-resource copy requires.
        if (!dynamic)
            for (uint32_t i = 0; i < m_planeCount; ++i) {
                m_staging[i] = MakeTexture(d, planes[i].fmt, planes[i].width, planes[i].height, g::usage::staging, 0,
                                           g::cpu_access::write);
                if (m_staging[i] == nullptr) return false;
            }
        return true;
    }

    // The rows of plane `i` written into mapped memory of `pitch` bytes a row.
    virtual bool WritePlane(uint32_t i, const uint8_t* content, uint8_t* dst, uint32_t pitch) {
        DrawPictureLayout layout;
        // The layout comes from the whole picture's size, since the caller's buffer holds the
        // whole picture even when the textures cover only a part of it.
        if (!GetDrawPictureLayout(m_format, m_size.width, m_size.height, &layout)) return false;
        const uint32_t div = SubsampledPlane(i) ? 2 : 1;
        const g::texture2d_desc& d = m_textures[i]->desc();
        // The visible length of a row, which can be shorter than both the source stride and the
        // mapped pitch.
        const uint32_t rowBytes = d.width * m_bytesPerTexel[i];
        // Moves to the aligned corner within this plane. For NV12 with an origin of (64, 32),
        // plane 1 starts 16 rows down and 32 texels in, and at 2 bytes a texel that is 64 bytes.
        // The halving truncates, so an odd origin would shift the chroma against the luma.
        const uint8_t* src = content + layout.offset[i] + size_t(m_origin.y / div) * layout.stride[i] +
                             size_t(m_origin.x / div) * m_bytesPerTexel[i];
        // Copied row by row because the driver chooses the mapped pitch, which need not equal the
        // source stride.
        for (uint32_t row = 0; row < d.height; ++row)
            std::memcpy(dst + size_t(row) * pitch, src + size_t(row) * layout.stride[i], rowBytes);
        return true;
    }
    // The 4:2:0 chroma planes, a row and a column of which cover two of the picture's.
    bool SubsampledPlane(uint32_t i) const {
        // Plane 1 is the only chroma plane of NV12, holding U and V together.
        if (m_format == DrawPixelFormat_NV12) return i == 1;
        const bool planar420 =
            m_format == DrawPixelFormat_I420 || m_format == DrawPixelFormat_YV12 || m_format == DrawPixelFormat_I420A;
        // In the format with alpha, plane 3 is full size and so is not counted here. The packed
        // 4:2:2 and planar 4:4:4 formats also end up false, since none of their textures is
        // halved.
        return planar420 && (i == 1 || i == 2);
    }

    bool Upload(const void* content) override {
        // Null content is a failure like any other, so UpdateContent marks the context lost for
        // it.
        if (content == nullptr) return false;
        return UploadPlanes(static_cast<const uint8_t*>(content), 0, ContentPlanes(),
                            [&](uint32_t i, const uint8_t* c, uint8_t* dst, uint32_t pitch) {
                                return WritePlane(i, c, dst, pitch);
                            });
    }

    // Fills the planes from first up to but not including end, and calls write once for each with
    // its mapped memory and pitch. Taking a range lets the alpha mask be uploaded alone, as 3 to
    // 4, without touching the colour planes.
    template <class Write>
    bool UploadPlanes(const uint8_t* content, uint32_t first, uint32_t end, Write&& write) {
        g::device_context* c = m_context->Immediate();
        const bool dynamic = m_uploadMode == 1;
        try {
            for (uint32_t i = first; i < end; ++i) {
                const std::shared_ptr<g::texture2d>& t = dynamic ? m_textures[i] : m_staging[i];
                if (t == nullptr) return false;
                g::mapped_subresource m;
                // Discard hands out fresh memory without waiting for draws that still read the old
                // content, but the old texels are gone. The writer must therefore fill the whole
                // plane.
                if (g::hr::failed(c->map(t, 0, dynamic ? g::map_type::write_discard : g::map_type::write, &m)))
                    return false;
                const bool ok = write(i, content, m.data, m.row_pitch);
                // Unmapped before the result is tested, so that a failed write does not leave the
                // texture mapped.
                c->unmap(t, 0);
                if (!ok) return false;
            }
            // The copies start only after all staging planes are written. If one write fails, the
            // sampled textures still hold the complete previous frame instead of a mix of two.
            if (!dynamic)
                for (uint32_t i = first; i < end; ++i)
                    c->copy_resource(m_textures[i], m_staging[i]);
        } catch (const g::injected_fault&) {
            return false;
        }
        return true;
    }

    // A draw of the first `count` views with the shader of the picture's range.
    bool DescribePlanar(D3d11DrawQuadDesc* desc, uint32_t count, uint32_t fullShader, uint32_t limitedShader,
                        std::shared_ptr<g::blend_state> blend = nullptr) const {
        DescribeCommon(desc);
        DescribeViews(desc, count);
        // The colour range is resolved here, by choosing between two shaders, so no range constant
        // is needed.
        desc->pixelShader = m_context->PixelShader(Limited() ? limitedShader : fullShader);
        desc->blend = std::move(blend);
        return true;
    }
    // Y, U, V of 4:2:0 and a full-size alpha plane.
    static std::vector<Plane> PlanesWithAlpha(uint32_t w, uint32_t h) {
        // The order is fixed by its users: the alpha plane must be number 3, which UpdateAlphaMask
        // writes, and the shader reads four views in this order. For 640x360 the chroma planes are
        // 320x180. Halving truncates, so the aligned size is expected to be even.
        return {{g::format::r8, w, h, 1},
                {g::format::r8, w / 2, h / 2, 1},
                {g::format::r8, w / 2, h / 2, 1},
                {g::format::r8, w, h, 1}};
    }

    void DescribeViews(D3d11DrawQuadDesc* desc, uint32_t count) const {
        desc->resourceCount = count;
        for (uint32_t i = 0; i < count; ++i)
            desc->resources[i] = m_views[i];
    }

    // The largest set is Y, U, V and alpha. A class with more planes would write past the arrays
    // below.
    static constexpr size_t kMaxPlanes = 4;
    uint32_t m_planeCount = 0;
    uint32_t m_bytesPerTexel[kMaxPlanes] = {};
    std::shared_ptr<g::texture2d> m_textures[kMaxPlanes];
    // Filled in upload mode 0 only; in mode 1 the entries stay null.
    std::shared_ptr<g::texture2d> m_staging[kMaxPlanes];
    std::shared_ptr<g::shader_resource_view> m_views[kMaxPlanes];
};

// Formats 1-5: one BGRA texture drawn with the tinted shader.
class CDrawPic_D3d11_RGB : public CDrawPic_D3d11_Planes {
public:
    using CDrawPic_D3d11_Planes::CDrawPic_D3d11_Planes;

protected:
    // The texture is 32-bit for the 24-bit formats too, because WritePlane expands their pixels
    // during the upload.
    std::vector<Plane> Planes(uint32_t w, uint32_t h) const override { return {{g::format::b8g8r8a8, w, h, 4}}; }
    bool WritePlane(uint32_t i, const uint8_t* content, uint8_t* dst, uint32_t pitch) override {
        const int32_t w = m_texture.width, h = m_texture.height;
        bool fault = false;
        if (m_format == DrawPixelFormat_BGR24 || m_format == DrawPixelFormat_BGR24VFlip) {
            // Rows of 24-bit pixels are padded to a multiple of 4 bytes. A width of 5 needs 15
            // bytes, and (120 + 31) / 32 * 4 gives 16.
            const int32_t stride = (m_size.width * 24 + 31) / 32 * 4;
            // Bottom-up rows: the picture's row y lies at row (height − 1 − y) of the buffer.
            const bool bottomUp = m_format == DrawPixelFormat_BGR24VFlip;
            // With a height of 100 and an origin at row 10, the bottom-up buffer is entered at row
            // 89.
            const int32_t firstRow = bottomUp ? m_size.height - 1 - m_origin.y : m_origin.y;
            const uint8_t* src = content + size_t(firstRow) * stride + size_t(m_origin.x) * 3;
            // The negative stride then walks towards lower addresses, so the texture comes out
            // top-down for both orders. The pointer already stands on the topmost wanted row, and
            // the stride's sign is what keeps the reads inside the buffer.
            ConvertRgb24ToRgb32(src, bottomUp ? -stride : stride, dst, int32_t(pitch), w, h, &fault);
        } else {
            // Rows of 32-bit pixels are naturally aligned, so the stride is the plain width times
            // 4.
            const int32_t stride = m_size.width * 4;
            const uint8_t* src = content + size_t(m_origin.y) * stride + size_t(m_origin.x) * 4;
            CopyPixelRows32(src, stride, dst, int32_t(pitch), w, h, &fault);
        }
        // The row helpers report a problem through the flag. Returning false makes the upload fail
        // and the context lost.
        return !fault;
    }
    bool Describe(D3d11DrawQuadDesc* desc) override {
        // The same shader is passed for both ranges, so the colour range has no effect on RGB
        // pictures.
        return DescribePlanar(desc, 1, D3d11Shader_Bgra, D3d11Shader_Bgra, BlendState());
    }
    // Blending needs both the request and a format with alpha. For the other RGB formats the
    // request is ignored and the picture is drawn opaque.
    std::shared_ptr<g::blend_state> BlendState() const {
        if (!m_blend) return nullptr;
        if (m_format == DrawPixelFormat_BGRA32) return m_context->BlendStraight();
        if (m_format == DrawPixelFormat_BGRA32Premul) return m_context->BlendPremultiplied();
        return nullptr;
    }
};

// Formats 6 and 7: Y, U and V textures.
class CDrawPic_D3d11_YUV420Planar : public CDrawPic_D3d11_Planes {
public:
    using CDrawPic_D3d11_Planes::CDrawPic_D3d11_Planes;

protected:
    std::vector<Plane> Planes(uint32_t w, uint32_t h) const override {
        return {{g::format::r8, w, h, 1}, {g::format::r8, w / 2, h / 2, 1}, {g::format::r8, w / 2, h / 2, 1}};
    }
    // No blend state is passed, so SetAlphaBlend is accepted but leaves these pictures opaque.
    bool Describe(D3d11DrawQuadDesc* desc) override {
        return DescribePlanar(desc, 3, D3d11Shader_YuvFull, D3d11Shader_YuvLimited);
    }
};

// Format 12: the planes of I420 and an alpha plane, blended with straight alpha on request.
class CDrawPic_D3d11_AYUV420Planar : public CDrawPic_D3d11_Planes {
public:
    using CDrawPic_D3d11_Planes::CDrawPic_D3d11_Planes;

protected:
    std::vector<Plane> Planes(uint32_t w, uint32_t h) const override { return PlanesWithAlpha(w, h); }
    bool Describe(D3d11DrawQuadDesc* desc) override {
        // Without the blend request the alpha plane is still bound and sampled, because the shader
        // stays the same, but the draw replaces the target's pixels.
        return DescribePlanar(desc, 4, D3d11Shader_YuvaFull, D3d11Shader_YuvaLimited,
                              m_blend ? m_context->BlendStraight() : nullptr);
    }
};

// Format 6 with its alpha as a separate plane of the aligned source size, rows packed.
class CDrawPic_D3d11_YUV420Planar_WithAlphaMask final : public CDrawPic_D3d11_Planes, public IDrawPicture_AlphaMask {
public:
    using CDrawPic_D3d11_Planes::CDrawPic_D3d11_Planes;

    int32_t QueryInterface(const TVNGUID& iid, void** out) override {
        if (out == nullptr) return CORVANE_E_POINTER;
        // The mask interface is answered here and the rest goes to the base, so a caller holding
        // the IDrawPicture can ask it for the mask interface.
        if (IsEqualTvnGuid(iid, IID_IDrawPicture_AlphaMask)) return CopyOut(static_cast<IDrawPicture_AlphaMask*>(this), out);
        return CDrawPic_D3d11_Planes::QueryInterface(iid, out);
    }
    // Both interface bases declare the counting methods. Forwarding them to the one count of
    // CTvnUnknown makes references taken through either interface keep the same object alive.
    uint32_t AddRef() override { return CTvnUnknown::AddRef(); }
    uint32_t Release() override { return CTvnUnknown::Release(); }

    // Replaces the mask without touching Y, U and V, so mask and content can change at different
    // rates. As with UpdateContent, a null pointer marks the context lost and an already lost
    // context returns 1.
    int32_t UpdateAlphaMask(const uint8_t* plane) override {
        if (m_context->Lost()) return 1;
        const bool ok = plane != nullptr && UploadPlanes(plane, 3, 4, [&](uint32_t, const uint8_t* c, uint8_t* dst,
                                                                            uint32_t pitch) {
            const uint32_t w = uint32_t(m_texture.width);
            // The mask has the aligned size already, so there is no origin to skip, and its rows
            // follow each other every w bytes. For 640x360 that is 230400 bytes read from the
            // caller.
            for (int32_t row = 0; row < m_texture.height; ++row)
                std::memcpy(dst + size_t(row) * pitch, c + size_t(row) * w, w);
            return true;
        });
        if (!ok) m_context->SetLost();
        return ok ? 1 : 0;
    }

protected:
    std::vector<Plane> Planes(uint32_t w, uint32_t h) const override { return PlanesWithAlpha(w, h); }
    // Leaves out the alpha plane: the picture's content has no fourth plane, and UpdateContent
    // must keep the mask last set.
    uint32_t ContentPlanes() const override { return 3; }
    bool Describe(D3d11DrawQuadDesc* desc) override {
        // Blends on every draw. SetAlphaBlend does not matter here, since m_blend is not read.
        return DescribePlanar(desc, 4, D3d11Shader_YuvaFull, D3d11Shader_YuvaLimited, m_context->BlendStraight());
    }
};

// Format 10: a luma texture and an R8G8 texture of the U, V pairs.
class CDrawPic_D3d11_NV12 : public CDrawPic_D3d11_Planes {
public:
    using CDrawPic_D3d11_Planes::CDrawPic_D3d11_Planes;

protected:
    std::vector<Plane> Planes(uint32_t w, uint32_t h) const override {
        // A chroma texel is a U and V pair of 2 bytes, so a chroma row of w / 2 texels is w bytes,
        // as long as a luma row.
        return {{g::format::r8, w, h, 1}, {g::format::r8g8, w / 2, h / 2, 2}};
    }
    bool Describe(D3d11DrawQuadDesc* desc) override {
        return DescribePlanar(desc, 2, D3d11Shader_Nv12Full, D3d11Shader_Nv12Limited);
    }
};

// Formats 8 and 9: one packed 4:2:2 texture, a texel a pixel.
class CDrawPic_D3d11_YUV422Packed : public CDrawPic_D3d11_Planes {
public:
    using CDrawPic_D3d11_Planes::CDrawPic_D3d11_Planes;

protected:
    std::vector<Plane> Planes(uint32_t w, uint32_t h) const override {
        // Four bytes in memory describe two neighbouring pixels that share one U and V, hence 2
        // bytes a pixel: a 640 wide row is 1280 bytes. The two texture formats differ in whether
        // luma or chroma comes first, and the choice relies on m_format being set before the
        // textures are made.
        return {{m_format == DrawPixelFormat_YUY2 ? g::format::g8r8_g8b8 : g::format::r8g8_b8g8, w, h, 2}};
    }
    bool Describe(D3d11DrawQuadDesc* desc) override {
        const bool yuy2 = m_format == DrawPixelFormat_YUY2;
        // The shader has to follow the same format test as the texture, otherwise luma and chroma
        // would be read from each other's channels.
        return DescribePlanar(desc, 1, yuy2 ? D3d11Shader_Yuy2Full : D3d11Shader_UyvyFull,
                              yuy2 ? D3d11Shader_Yuy2Limited : D3d11Shader_UyvyLimited);
    }
};

// Format 11: three full-size planes.
class CDrawPic_D3d11_YUV444Planar : public CDrawPic_D3d11_Planes {
public:
    using CDrawPic_D3d11_Planes::CDrawPic_D3d11_Planes;

protected:
    std::vector<Plane> Planes(uint32_t w, uint32_t h) const override {
        return {{g::format::r8, w, h, 1}, {g::format::r8, w, h, 1}, {g::format::r8, w, h, 1}};
    }
    bool Describe(D3d11DrawQuadDesc* desc) override {
        // Uses the 4:2:0 shaders unchanged. Texture coordinates run from 0 to 1 for each view, so
        // the shader need not know whether the chroma planes are halved.
        return DescribePlanar(desc, 3, D3d11Shader_YuvFull, D3d11Shader_YuvLimited);
    }
};

// ---- pictures of shared GPU textures ---------------------------------------------------

// The content is a shared texture's handle; its aligned source box is copied in. A handle
// that does not open leaves the previous content and is not a device failure.
class CDrawPic_D3d11_SharedBase : public CDrawPic_D3d11_Base {
public:
    using CDrawPic_D3d11_Base::CDrawPic_D3d11_Base;

protected:
    ~CDrawPic_D3d11_SharedBase() override {
        // Views go before the texture they refer to. An unused second entry is simply null.
        for (auto& v : m_views)
            m_context->SafeReleaseObject(&v);
        m_context->SafeReleaseObject(&m_texture2d);
    }
    bool Upload(const void* content) override {
        const os::ui::rect box{m_origin.x, m_origin.y, m_texture.width, m_texture.height};
        // The content pointer is not read as memory: its value is the handle. The copy's outcome
        // is not looked at, which is why the function returns true and keeps the context usable
        // when a handle does not open.
        CopySharedTextureRegionToTexture(reinterpret_cast<uintptr_t>(content), 0, &box, m_texture2d);
        return true;
    }
    // Makes one texture and a view for each format given, in slot order. The list may hold two
    // formats at most, the size of m_views.
    bool MakeTexture2d(g::format f, uint32_t w, uint32_t h, std::initializer_list<g::format> views) {
        g::device* d = m_context->Device();
        // The texture is written by a GPU copy, so it needs no CPU access and no staging twin.
        m_texture2d = MakeTexture(d, f, w, h, g::usage::default_usage, g::bind::shader_resource, 0);
        if (m_texture2d == nullptr) return false;
        size_t i = 0;
        for (g::format v : views) {
            const hresult r = SafeCreateShaderResourceView(d, m_texture2d, v, &m_views[i++], m_context->ExceptionFlag());
            if (m_context->Raised() || g::hr::failed(r)) return false;
        }
        return true;
    }

    std::shared_ptr<g::texture2d> m_texture2d;
    std::shared_ptr<g::shader_resource_view> m_views[2];
};

class CDrawPic_D3d11_RGB_Accel final : public CDrawPic_D3d11_SharedBase {
public:
    using CDrawPic_D3d11_SharedBase::CDrawPic_D3d11_SharedBase;

protected:
    bool CreateTextures(uint32_t w, uint32_t h) override {
        // One view in the texture's own format.
        return MakeTexture2d(g::format::b8g8r8a8, w, h, {g::format::unknown});
    }
    bool Describe(D3d11DrawQuadDesc* desc) override {
        DescribeCommon(desc);
        desc->resourceCount = 1;
        desc->resources[0] = m_views[0];
        desc->pixelShader = m_context->PixelShader(D3d11Shader_Bgra);
        return true;
    }
};

class CDrawPic_D3d11_NV12_Accel final : public CDrawPic_D3d11_SharedBase {
public:
    using CDrawPic_D3d11_SharedBase::CDrawPic_D3d11_SharedBase;

protected:
    bool CreateTextures(uint32_t w, uint32_t h) override {
        // A single NV12 texture holds both planes, and the view's format selects one: R8 reads the
        // luma and R8G8 the half-size chroma pairs. The two views then fill the same slots as the
        // two textures of the CPU-plane version.
        return MakeTexture2d(g::format::nv12, w, h, {g::format::r8, g::format::r8g8});
    }
    bool Describe(D3d11DrawQuadDesc* desc) override {
        DescribeCommon(desc);
        desc->resourceCount = 2;
        desc->resources[0] = m_views[0];
        desc->resources[1] = m_views[1];
        desc->pixelShader = m_context->PixelShader(Limited() ? D3d11Shader_Nv12Limited : D3d11Shader_Nv12Full);
        return true;
    }
};

// ---- the two-pass path -----------------------------------------------------------------

// The picture is first drawn 1:1 into an intermediate BGRX texture (with a mip chain for
// mipmapped downscaling), which the second pass scales into the target with the cubic
// scaler or the linear sampler. The intermediate has no alpha: per-pixel alpha is not kept.
class CDrawPic_D3d11_Processing {
protected:
    // Builds what both passes need, in the size of the picture's textures. False means a resource
    // is missing, and the caller then marks the context lost.
    bool InitProcessing(CDrawCtx_D3d11* context, uint32_t w, uint32_t h, bool mipmap, bool customScaler) {
        m_processingContext = context;
        m_width = w;
        m_height = h;
        m_mipmap = mipmap;
        m_customScaler = customScaler;
        g::device* d = context->Device();
        // Generating mips requires that the texture can be both sampled and rendered to, and that
        // it carries the misc flag. A level count of 0 then allocates the whole chain; without
        // mipmapping there is one level.
        m_intermediate = MakeTexture(d, g::format::b8g8r8x8, w, h, g::usage::default_usage,
                                     g::bind::shader_resource | g::bind::render_target, 0, mipmap ? 0 : 1,
                                     mipmap ? g::misc::generate_mips : 0);
        if (m_intermediate == nullptr) return false;
        const hresult r =
            SafeCreateShaderResourceView(d, m_intermediate, g::format::unknown, &m_intermediateView, context->ExceptionFlag());
        if (context->Raised() || g::hr::failed(r)) return false;
        if (g::hr::failed(d->create_render_target_view(m_intermediate, &m_intermediateTarget))) return false;
        // The first pass places a picture of w by h at 0, 0 on a canvas of the same size, so each
        // source texel lands on exactly one intermediate pixel.
        const float picture[4] = {0, 0, float(w), float(h)}, canvas[4] = {float(w), float(h), 0, 0};
        m_quad = MakeFixedQuad(d);
        m_quadPicture = MakeBuffer(d, 16, g::bind::constant_buffer, picture);
        m_quadCanvas = MakeBuffer(d, 16, g::bind::constant_buffer, canvas);
        // Has no content until UpdateScaler writes it, and is bound only when the scaler is
        // active.
        m_param = MakeBuffer(d, 16, g::bind::constant_buffer, nullptr);
        return m_quad && m_quadPicture && m_quadCanvas && m_param;
    }

    ~CDrawPic_D3d11_Processing() {
        // Without a context InitProcessing never got started, so there is nothing to release.
        if (m_processingContext == nullptr) return;
        for (auto* b : {&m_quad, &m_quadPicture, &m_quadCanvas, &m_param})
            m_processingContext->SafeReleaseObject(b);
        m_processingContext->SafeReleaseObject(&m_intermediateTarget);
        m_processingContext->SafeReleaseObject(&m_intermediateView);
        m_processingContext->SafeReleaseObject(&m_intermediate);
    }

    bool UpdateScaler(uint32_t rotation, const CorvaneRect& dest) {
        // The choice between cubic and linear scaling is made at placement time and kept, so
        // Render works with the destination of the last Draw.
        m_scalerActive = CubicScalerActive(rotation, int32_t(m_width), int32_t(m_height), dest);
        // When the scaler is off, the old constants may stay, because the second pass does not
        // bind them.
        if (!m_scalerActive) return true;
        const float param[4] = {float(m_width), float(m_height), float(std::abs(dest.width)), float(std::abs(dest.height))};
        int32_t* flag = m_processingContext->ExceptionFlag();
        SafeUpdateSubresource(m_processingContext->Immediate(), m_param, param, flag);
        return *flag == 0;
    }

    // Takes the picture's own draw record and makes two of it. The first copy keeps the views and
    // the shader and converts the full texture into the intermediate. The second keeps the
    // vertices, placement, target and sampler, so cropping, rotation, flips and alpha are applied
    // there once.
    bool SubmitTwoPass(const D3d11DrawQuadDesc& record) {
        CDrawCtx_D3d11* ctx = m_processingContext;
        g::device_context* c = ctx->Immediate();
        if (m_intermediateTarget == nullptr) return false;
        // The viewport and the scissor belong to the caller's target. They are saved because the
        // first pass needs ones that match the intermediate.
        const g::scissor_rect scissor = c->rs_get_scissor_rect();
        const g::viewport viewport = c->rs_get_viewport();
        c->rs_set_viewport({0, 0, float(m_width), float(m_height), 0, 1});
        c->rs_set_scissor_rect({0, 0, int32_t(m_width), int32_t(m_height)});
        D3d11DrawQuadDesc first = record;
        first.vertexBuffer = m_quad;
        first.picture = m_quadPicture;
        first.canvas = m_quadCanvas;
        first.samplerSlot = 0;
        // At 1:1 no filtering is wanted, and a linear sampler could soften the picture before it
        // is scaled.
        first.sampler = ctx->PointSampler();
        // The intermediate has no earlier content worth blending with. Any blend state in the
        // record is left for the second pass.
        first.blend = nullptr;
        first.target = m_intermediateTarget;
        const bool drawn = ctx->DrawQuad(first);
        // The lower levels are derived from the one just drawn, so they must be rebuilt after
        // every first pass.
        if (drawn && m_mipmap) c->generate_mips(m_intermediateView);
        // Restored before the result is tested, so a failed first pass also leaves the caller's
        // state as it was.
        c->rs_set_viewport(viewport);
        c->rs_set_scissor_rect(scissor);
        if (!drawn) return false;
        D3d11DrawQuadDesc second = record;
        second.resourceCount = 1;
        // Assigning the whole list also clears the entries for the picture's planes, which the
        // second pass must not bind.
        second.resources = {m_intermediateView};
        if (m_customScaler && m_scalerActive) {
            // The cubic shader gets the texture and destination sizes from slot 0 and does its own
            // filtering, hence the point sampler in slot 8. This branch drops the blend state.
            c->ps_set_constant_buffer(0, m_param);
            second.samplerSlot = 8;
            second.sampler = ctx->PointSampler();
            second.blend = nullptr;
            second.pixelShader = ctx->PixelShader(D3d11Shader_Cubic);
        } else {
            // The linear branch keeps the record's sampler and blending. With a mip chain present,
            // the sampler can read a lower level when the picture shrinks a lot.
            second.pixelShader = ctx->PixelShader(D3d11Shader_Bgra);
        }
        return ctx->DrawQuad(second);
    }

    // Kept separately because this class has no picture base of its own from which to take the
    // context.
    CDrawCtx_D3d11* m_processingContext = nullptr;
    std::shared_ptr<g::texture2d> m_intermediate;
    std::shared_ptr<g::shader_resource_view> m_intermediateView;
    std::shared_ptr<g::render_target_view> m_intermediateTarget;
    std::shared_ptr<g::buffer> m_quad, m_quadPicture, m_quadCanvas, m_param;
    bool m_scalerActive = false;
    uint32_t m_width = 0, m_height = 0;
    bool m_mipmap = false;
    bool m_customScaler = false;
};

// A picture class with the two-pass path.
template <class Picture>
class ProcessingOf final : public Picture, public CDrawPic_D3d11_Processing {
public:
    // The two wishes are only stored. The intermediate cannot be made yet, since the aligned size
    // is unknown until Init has run.
    ProcessingOf(uint32_t uploadMode, CDrawCtx_D3d11* context, bool mipmap, bool customScaler)
        : Picture(uploadMode, context), m_wantMipmap(mipmap), m_wantCustomScaler(customScaler) {}

    // Must follow Init, which sets m_texture. Like Init it succeeds in every case and reports
    // failure by marking the context lost.
    bool InitProcessing() {
        if (this->m_context->Lost()) return true;
        if (!CDrawPic_D3d11_Processing::InitProcessing(this->m_context, uint32_t(this->m_texture.width),
                                                       uint32_t(this->m_texture.height), m_wantMipmap,
                                                       m_wantCustomScaler))
            this->m_context->SetLost();
        return true;
    }

protected:
    bool Place(const CorvaneRect& source, uint32_t rotation, uint8_t vflip, uint8_t hflip, uint8_t alpha,
               const CorvaneRect& dest) override {
        // The picture's own placement comes first. If it fails, the scaler constants are not
        // touched.
        return Picture::Place(source, rotation, vflip, hflip, alpha, dest) && UpdateScaler(rotation, dest);
    }
    // The one change to rendering: the picture still describes its plain draw, and that record is
    // then drawn in two passes.
    bool Submit(const D3d11DrawQuadDesc& desc) override { return SubmitTwoPass(desc); }

private:
    bool m_wantMipmap, m_wantCustomScaler;
};

using CDrawPic_D3d11_RGB_Processing = ProcessingOf<CDrawPic_D3d11_RGB>;
using CDrawPic_D3d11_YUV420Planar_Processing = ProcessingOf<CDrawPic_D3d11_YUV420Planar>;
using CDrawPic_D3d11_YUV444Planar_Processing = ProcessingOf<CDrawPic_D3d11_YUV444Planar>;

// ---- the DCC luma upscaler -------------------------------------------------------------

// Doubles the luma with directional cubic convolution once per new frame, in one compute
// dispatch or in three pixel-shader passes, then draws the doubled luma with the chroma.
class CDrawPic_D3d11_YUV420Planar_WithDcc final : public CDrawPic_D3d11_YUV420Planar {
public:
    using CDrawPic_D3d11_YUV420Planar::CDrawPic_D3d11_YUV420Planar;

protected:
    ~CDrawPic_D3d11_YUV420Planar_WithDcc() override {
        // Covers the resources of both the compute and the pixel-shader path. A picture has made
        // only one set, and the other pointers are null.
        for (auto* b : {&m_dccQuad, &m_dccBuffers[0], &m_dccBuffers[1], &m_dccBuffers[2]})
            m_context->SafeReleaseObject(b);
        for (auto* t : {&m_dccLuma, &m_diff, &m_step2, &m_result})
            m_context->SafeReleaseObject(t);
        for (auto* v : {&m_dccLumaView, &m_diffView, &m_step2View, &m_resultView})
            m_context->SafeReleaseObject(v);
        for (auto* v : {&m_diffTarget, &m_step2Target, &m_resultTarget})
            m_context->SafeReleaseObject(v);
    }

    bool CreateTextures(uint32_t w, uint32_t h) override {
        if (!CDrawPic_D3d11_YUV420Planar::CreateTextures(w, h)) return false;
        g::device* d = m_context->Device();
        // Whether the context has a compute shader decides which set is made. RenderPicture asks
        // the same question, so the answer must not change during the picture's life.
        if (m_context->ComputeShader()) {
            // The shader writes this texture through an unordered access view, and the final draw
            // samples it in place of the luma plane.
            m_dccLuma = MakeTexture(d, g::format::r8, 2 * w, 2 * h, g::usage::default_usage,
                                    g::bind::shader_resource | g::bind::unordered_access, 0);
            if (!m_dccLuma || !View(m_dccLuma, &m_dccLumaView) ||
                g::hr::failed(d->create_unordered_access_view(m_dccLuma, &m_dccLumaAccess)))
                return false;
        } else {
            const uint32_t bind = g::bind::shader_resource | g::bind::render_target;
            // The first two passes work at the picture's size and only the third writes the
            // doubled size. The compute variant gets by with a single doubled texture.
            m_diff = MakeTexture(d, g::format::b8g8r8a8, w, h, g::usage::default_usage, bind, 0);
            m_step2 = MakeTexture(d, g::format::b8g8r8a8, w, h, g::usage::default_usage, bind, 0);
            m_result = MakeTexture(d, g::format::b8g8r8a8, 2 * w, 2 * h, g::usage::default_usage, bind, 0);
            if (!m_diff || !m_step2 || !m_result || !View(m_diff, &m_diffView) || !View(m_step2, &m_step2View) ||
                !View(m_result, &m_resultView) || g::hr::failed(d->create_render_target_view(m_diff, &m_diffTarget)) ||
                g::hr::failed(d->create_render_target_view(m_step2, &m_step2Target)) ||
                g::hr::failed(d->create_render_target_view(m_result, &m_resultTarget)))
                return false;
        }
        return CreateDccBuffers();
    }
    bool CreateDccBuffers() {
        g::device* d = m_context->Device();
        m_dccQuad = MakeFixedQuad(d);
        m_dccBuffers[0] = MakeBuffer(d, 16, g::bind::constant_buffer, nullptr);
        m_dccBuffers[1] = MakeBuffer(d, 16, g::bind::constant_buffer, nullptr);
        // Twice the size of the others, because step 3 gets eight floats.
        m_dccBuffers[2] = MakeBuffer(d, 32, g::bind::constant_buffer, nullptr);
        return m_dccQuad && m_dccBuffers[0] && m_dccBuffers[1] && m_dccBuffers[2];
    }
    bool UpdateDccConstants(uint32_t w, uint32_t h) {
        const float fw = float(w), fh = float(h);
        // The texture size and the size of one texel. For 640x360 this is 640, 360, 1/640 and
        // 1/360.
        const float one[4] = {fw, fh, 1 / fw, 1 / fh};
        // Offsets of one and of two texels in each direction.
        const float two[4] = {1 / fw, 1 / fh, 2 / fw, 2 / fh};
        // The centres of the first four texels of the doubled texture. With a width of 640 the
        // horizontal values are 0.5, 1.5, 2.5 and 3.5 divided by 1280.
        const float three[8] = {0.5f / (2 * fw), 0.5f / (2 * fh), 1.5f / (2 * fw), 1.5f / (2 * fh),
                                2.5f / (2 * fw), 2.5f / (2 * fh), 3.5f / (2 * fw), 3.5f / (2 * fh)};
        int32_t* flag = m_context->ExceptionFlag();
        const void* data[3] = {one, two, three};
        for (int i = 0; i < 3; ++i) {
            SafeUpdateSubresource(m_context->Immediate(), m_dccBuffers[i], data[i], flag);
            if (*flag != 0) return false;
        }
        return true;
    }
    bool Place(const CorvaneRect& source, uint32_t rotation, uint8_t vflip, uint8_t hflip, uint8_t alpha,
               const CorvaneRect& dest) override {
        if (!CDrawPic_D3d11_YUV420Planar::Place(source, rotation, vflip, hflip, alpha, dest)) return false;
        // Kept because the choice of path compares source and destination areas, and that happens
        // later, in RenderPicture.
        m_placedSource = source;
        m_placedDest = dest;
        return UpdateDccConstants(uint32_t(m_texture.width), uint32_t(m_texture.height));
    }
    bool SetFlags(uint32_t flags) override {
        // Other bits are ignored. The new setting counts from the next Render, and no resources
        // change with it.
        m_dccAllowed = (flags & kDrawFlagDccUpscale) != 0;
        return true;
    }
    bool Upload(const void* content) override {
        if (!CDrawPic_D3d11_YUV420Planar::Upload(content)) return false;
        // Set only after a successful upload. The doubling then runs once at the next render that
        // uses it, however often the frame is drawn.
        m_contentChanged = true;
        return true;
    }
    bool RenderPicture() override {
        // Decided anew at every render, since the flag, the placement and the monitor's answer can
        // all change. The plain path does not clear m_contentChanged, so a frame first drawn
        // plainly is still doubled when the path switches back.
        if (UsesDccPath(m_context->ShaderMonitor().ShaderAllowed(), m_placedSource, m_placedDest, m_dccAllowed))
            return m_context->ComputeShader() ? RenderDccCompute() : RenderDccPasses();
        return CDrawPic_D3d11_YUV420Planar::RenderPicture();
    }

private:
    bool View(const std::shared_ptr<g::texture2d>& t, std::shared_ptr<g::shader_resource_view>* out) {
        const hresult r = SafeCreateShaderResourceView(m_context->Device(), t, g::format::unknown, out,
                                                       m_context->ExceptionFlag());
        return !m_context->Raised() && !g::hr::failed(r);
    }

    // The doubled luma with the picture's own chroma, placed as the picture.
    bool DrawDoubled(const std::shared_ptr<g::shader_resource_view>& luma) {
        D3d11DrawQuadDesc desc;
        // The plain description supplies chroma, shader and placement, and only slot 0 is
        // exchanged. The doubled luma needs no new coordinates, as they are relative to the
        // texture's size.
        Describe(&desc);
        desc.resources[0] = luma;
        desc.blend = nullptr;
        return m_context->DrawQuad(desc);
    }

    bool RenderDccCompute() {
        m_context->ShaderMonitor().SetUsedIndex(1);
        g::device_context* c = m_context->Immediate();
        // For an unchanged frame the doubled luma of the last dispatch is used again.
        if (m_contentChanged) {
            // The largest valid column and row as integers: 639 and 359 for 640x360. Place writes
            // floats for the pixel-shader path into this same buffer, so it has to be rewritten
            // here before the dispatch.
            const int32_t size[4] = {m_texture.width - 1, m_texture.height - 1, 0, 0};
            SafeUpdateSubresource(c, m_dccBuffers[0], size, m_context->ExceptionFlag());
            if (m_context->Raised()) return false;
            c->cs_set_shader_resources(0, 1, &m_views[0]);
            c->cs_set_unordered_access_view(0, m_dccLumaAccess);
            c->cs_set_constant_buffer(0, m_dccBuffers[0]);
            c->cs_set_shader(m_context->ComputeShader());
            // One group for each 16x16 block of source pixels, rounded up so the edges are
            // covered. 1000x540 gives 63 by 34 groups; rounding down would leave the last 8
            // columns and 12 rows undone.
            c->dispatch((uint32_t(m_texture.width) + 15) / 16, (uint32_t(m_texture.height) + 15) / 16, 1);
            // The doubled texture is about to be sampled, and Direct3D does not let a resource be
            // bound for writing and reading at once. Leaving the access view bound would make the
            // draw read an empty slot.
            const std::shared_ptr<g::shader_resource_view> none[3];
            c->cs_set_shader_resources(0, 3, none);
            c->cs_set_unordered_access_view(0, nullptr);
        }
        // Set even when the dispatch is skipped, because the draw below relies on the shader that
        // places the quad.
        c->vs_set_shader(m_context->PlacementShader());
        m_contentChanged = false;
        return DrawDoubled(m_dccLumaView);
    }

    // Does in three draws what the compute path does in one dispatch: luma to m_diff, luma and
    // m_diff to m_step2, and m_step2 to the doubled m_result. Around them it saves and restores
    // the pipeline state, since the passes use their own targets and viewports.
    bool RenderDccPasses() {
        m_context->ShaderMonitor().SetUsedIndex(1);
        g::device_context* c = m_context->Immediate();
        const g::scissor_rect scissor = c->rs_get_scissor_rect();
        const g::viewport viewport = c->rs_get_viewport();
        const std::shared_ptr<g::shader> vs = c->vs_get_shader();
        const std::shared_ptr<g::buffer> vsConstants = c->vs_get_constant_buffer(0);
        const std::shared_ptr<g::render_target_view> target = c->om_get_render_target();
        // The passes fill their whole target, so they use a vertex shader other than the placing
        // one.
        c->vs_set_shader(m_context->PassThroughShader());
        bool ok = true;
        if (m_contentChanged) {
            const uint32_t w = uint32_t(m_texture.width), h = uint32_t(m_texture.height);
            // The order is fixed by the data, as each step reads the output of the one before. The
            // chain stops at the first failed pass, and nothing is drawn to the screen then.
            ok = Pass(m_diffTarget, w, h, 0, {m_views[0]}, D3d11Shader_DccStep1) &&
                 Pass(m_step2Target, w, h, 1, {m_views[0], m_diffView}, D3d11Shader_DccStep2) &&
                 Pass(m_resultTarget, 2 * w, 2 * h, 2, {m_step2View}, D3d11Shader_DccStep3);
        }
        // Put back before the visible draw and also after a failed pass, because the passes have
        // left their own target, viewport and scissor behind.
        c->om_set_render_target(target);
        c->rs_set_viewport(viewport);
        c->rs_set_scissor_rect(scissor);
        c->vs_set_shader(m_context->PlacementShader());
        ok = ok && DrawDoubled(m_resultView);
        // The caller's vertex shader and constants are put back once the draw has used its own.
        // After a raised exception the device context is left alone.
        if (!m_context->Raised()) {
            c->vs_set_shader(vs);
            c->vs_set_constant_buffer(0, vsConstants);
            c->rs_set_scissor_rect(scissor);
        }
        m_contentChanged = false;
        return ok;
    }

    // Runs one step over the full target. The buffer index selects the constants and the views
    // fill slots from 0 upwards.
    bool Pass(const std::shared_ptr<g::render_target_view>& target, uint32_t w, uint32_t h, int buffer,
              std::initializer_list<std::shared_ptr<g::shader_resource_view>> views, uint32_t shader) {
        g::device_context* c = m_context->Immediate();
        c->rs_set_viewport({0, 0, float(w), float(h), 0, 1});
        c->rs_set_scissor_rect({0, 0, int32_t(w), int32_t(h)});
        c->om_set_render_target(target);
        c->ia_set_vertex_buffer(m_dccQuad, sizeof(D3d11Vertex), 0);
        c->ps_set_constant_buffer(0, m_dccBuffers[buffer]);
        const std::vector<std::shared_ptr<g::shader_resource_view>> bound(views);
        SafePSSetShaderResources(c, 0, uint32_t(bound.size()), bound.data(), m_context->ExceptionFlag());
        if (m_context->Raised()) return false;
        c->ps_set_sampler(8, m_context->PointSampler());
        c->ps_set_shader(m_context->PixelShader(shader));
        // A step's output is data for the next one and must be stored unblended.
        c->om_set_blend_state(nullptr);
        c->draw(4, 0);
        // Clears all three slots a draw may have filled, more than any step binds. A texture still
        // bound for reading could not serve as a target when the steps run again.
        const std::shared_ptr<g::shader_resource_view> none[3];
        SafePSSetShaderResources(c, 0, 3, none, m_context->ExceptionFlag());
        return !m_context->Raised();
    }

    std::shared_ptr<g::texture2d> m_dccLuma, m_diff, m_step2, m_result;
    std::shared_ptr<g::shader_resource_view> m_dccLumaView, m_diffView, m_step2View, m_resultView;
    std::shared_ptr<g::unordered_access_view> m_dccLumaAccess;
    std::shared_ptr<g::render_target_view> m_diffTarget, m_step2Target, m_resultTarget;
    std::shared_ptr<g::buffer> m_dccQuad;
    std::shared_ptr<g::buffer> m_dccBuffers[3];
    CorvaneRect m_placedSource, m_placedDest;
    bool m_dccAllowed = false;
    // Starts true, so the first doubled draw computes its luma instead of showing an empty
    // texture.
    bool m_contentChanged = true;
};

// ---- factories -------------------------------------------------------------------------

namespace {

bool FormatIn(uint32_t format, std::initializer_list<uint32_t> formats) {
    for (uint32_t f : formats)
        if (f == format) return true;
    return false;
}

// The shared body of all factories: checks the arguments, builds and initialises the picture, and
// returns it as an IDrawPicture. A context that is or becomes lost is no error here: the caller
// still gets a picture and learns of the loss from the context. Any extra arguments go to the
// constructor and also switch on InitProcessing.
template <class Picture, class... Extra>
int32_t MakePicture(std::initializer_list<uint32_t> formats, uint32_t format, uint32_t colorRange,
                    const CorvaneSize& size, const CorvaneRect& sourceRect, uint32_t uploadMode,
                    CDrawCtx_D3d11* context, IDrawPicture** out, Extra... extra) {
    // Nothing is written to the output in this case, since the pointer itself may be the null
    // argument.
    if (out == nullptr || context == nullptr || !FormatIn(format, formats)) return CORVANE_E_INVALIDARG;
    *out = nullptr;
    // A source rectangle that, aligned, leaves the picture would make the uploads read
    // outside the caller's buffer.
    if (!IsPictureRectInside(format, size, sourceRect)) return CORVANE_E_INVALIDARG;
    // Owned by its count; the caller ends with it.
    auto* picture = new (std::nothrow) Picture(uploadMode, context, extra...);
    if (picture == nullptr) return CORVANE_E_OUTOFMEMORY;
    // Takes a temporary reference, so that the object survives initialisation and the interface
    // query.
    picture->AddRef();
    bool ready = picture->Init(format, colorRange, size, sourceRect);
    // Decided at compile time, since the plain picture classes have no InitProcessing that could
    // be called.
    if constexpr (sizeof...(Extra) > 0) ready = ready && picture->InitProcessing();
    int32_t result = CORVANE_E_FAIL;
    if (ready) {
        void* made = nullptr;
        result = picture->QueryInterface(IID_IDrawPicture, &made);
        *out = static_cast<IDrawPicture*>(made);
    }
    // Gives up the temporary reference. After success the one from QueryInterface remains and
    // belongs to the caller; after a failure this call destroys the picture.
    picture->Release();
    return result;
}

constexpr std::initializer_list<uint32_t> kRgbFormats = {1, 2, 3, 4, 5};
// Both formats share one class. Which plane comes first in memory is left to the layout that
// WritePlane asks for.
constexpr std::initializer_list<uint32_t> kPlanar420Formats = {6, 7};

}  // namespace

int32_t CreateDrawPicD3d11Rgb(uint32_t format, uint32_t colorRange, const CorvaneSize& size,
                              const CorvaneRect& sourceRect, uint32_t uploadMode, CDrawCtx_D3d11* context,
                              IDrawPicture** out) {
    return MakePicture<CDrawPic_D3d11_RGB>(kRgbFormats, format, colorRange, size, sourceRect, uploadMode, context, out);
}
int32_t CreateDrawPicD3d11RgbProcessing(uint32_t format, uint32_t colorRange, const CorvaneSize& size,
                                        const CorvaneRect& sourceRect, uint32_t uploadMode, CDrawCtx_D3d11* context,
                                        bool mipmap, bool customScaler, IDrawPicture** out) {
    return MakePicture<CDrawPic_D3d11_RGB_Processing>(kRgbFormats, format, colorRange, size, sourceRect, uploadMode,
                                                      context, out, mipmap, customScaler);
}
// The upload mode is accepted for a uniform signature but has no effect, because the content
// arrives as a shared texture handle.
int32_t CreateDrawPicD3d11RgbAccel(uint32_t format, uint32_t colorRange, const CorvaneSize& size,
                                   const CorvaneRect& sourceRect, uint32_t uploadMode, CDrawCtx_D3d11* context,
                                   IDrawPicture** out) {
    return MakePicture<CDrawPic_D3d11_RGB_Accel>({1}, format, colorRange, size, sourceRect, uploadMode, context, out);
}
int32_t CreateDrawPicD3d11Nv12(uint32_t format, uint32_t colorRange, const CorvaneSize& size,
                               const CorvaneRect& sourceRect, uint32_t uploadMode, CDrawCtx_D3d11* context,
                               IDrawPicture** out) {
    return MakePicture<CDrawPic_D3d11_NV12>({10}, format, colorRange, size, sourceRect, uploadMode, context, out);
}
// UpdateContent of this picture expects a shared texture handle, not pixels, unlike the picture
// from CreateDrawPicD3d11Nv12.
int32_t CreateDrawPicD3d11Nv12Accel(uint32_t format, uint32_t colorRange, const CorvaneSize& size,
                                    const CorvaneRect& sourceRect, uint32_t uploadMode, CDrawCtx_D3d11* context,
                                    IDrawPicture** out) {
    return MakePicture<CDrawPic_D3d11_NV12_Accel>({10}, format, colorRange, size, sourceRect, uploadMode, context,
                                                  out);
}
int32_t CreateDrawPicD3d11Yuv422Packed(uint32_t format, uint32_t colorRange, const CorvaneSize& size,
                                       const CorvaneRect& sourceRect, uint32_t uploadMode, CDrawCtx_D3d11* context,
                                       IDrawPicture** out) {
    // The list matters beyond the check: the class treats every format other than YUY2 as UYVY.
    return MakePicture<CDrawPic_D3d11_YUV422Packed>({8, 9}, format, colorRange, size, sourceRect, uploadMode, context,
                                                    out);
}
int32_t CreateDrawPicD3d11Yuv420Planar(uint32_t format, uint32_t colorRange, const CorvaneSize& size,
                                       const CorvaneRect& sourceRect, uint32_t uploadMode, CDrawCtx_D3d11* context,
                                       IDrawPicture** out) {
    return MakePicture<CDrawPic_D3d11_YUV420Planar>(kPlanar420Formats, format, colorRange, size, sourceRect,
                                                    uploadMode, context, out);
}
// The result is handed out as an IDrawPicture. To set the mask, the caller must query it for the
// mask interface.
int32_t CreateDrawPicD3d11Yuv420PlanarWithAlphaMask(uint32_t format, uint32_t colorRange, const CorvaneSize& size,
                                                    const CorvaneRect& sourceRect, uint32_t uploadMode,
                                                    CDrawCtx_D3d11* context, IDrawPicture** out) {
    return MakePicture<CDrawPic_D3d11_YUV420Planar_WithAlphaMask>({6}, format, colorRange, size, sourceRect,
                                                                  uploadMode, context, out);
}
int32_t CreateDrawPicD3d11Yuv420PlanarProcessing(uint32_t format, uint32_t colorRange, const CorvaneSize& size,
                                                 const CorvaneRect& sourceRect, uint32_t uploadMode,
                                                 CDrawCtx_D3d11* context, bool mipmap, bool customScaler,
                                                 IDrawPicture** out) {
    // The two flags must keep this order, because they are passed on by position to the
    // constructor, and both are plain bool.
    return MakePicture<CDrawPic_D3d11_YUV420Planar_Processing>(kPlanar420Formats, format, colorRange, size, sourceRect,
                                                               uploadMode, context, out, mipmap, customScaler);
}
// The picture starts without upscaling. Until SetDrawFlags turns it on, it draws like the plain
// planar picture, although its extra textures are already allocated.
int32_t CreateDrawPicD3d11Yuv420PlanarWithDcc(uint32_t format, uint32_t colorRange, const CorvaneSize& size,
                                              const CorvaneRect& sourceRect, uint32_t uploadMode,
                                              CDrawCtx_D3d11* context, IDrawPicture** out) {
    return MakePicture<CDrawPic_D3d11_YUV420Planar_WithDcc>(kPlanar420Formats, format, colorRange, size, sourceRect,
                                                            uploadMode, context, out);
}
// Takes the alpha plane from the same content buffer as the colour, whereas the mask variant
// receives it in a separate call.
int32_t CreateDrawPicD3d11Ayuv420Planar(uint32_t format, uint32_t colorRange, const CorvaneSize& size,
                                        const CorvaneRect& sourceRect, uint32_t uploadMode, CDrawCtx_D3d11* context,
                                        IDrawPicture** out) {
    return MakePicture<CDrawPic_D3d11_AYUV420Planar>({12}, format, colorRange, size, sourceRect, uploadMode, context,
                                                     out);
}
int32_t CreateDrawPicD3d11Yuv444Planar(uint32_t format, uint32_t colorRange, const CorvaneSize& size,
                                       const CorvaneRect& sourceRect, uint32_t uploadMode, CDrawCtx_D3d11* context,
                                       IDrawPicture** out) {
    return MakePicture<CDrawPic_D3d11_YUV444Planar>({11}, format, colorRange, size, sourceRect, uploadMode, context,
                                                    out);
}
int32_t CreateDrawPicD3d11Yuv444PlanarProcessing(uint32_t format, uint32_t colorRange, const CorvaneSize& size,
                                                 const CorvaneRect& sourceRect, uint32_t uploadMode,
                                                 CDrawCtx_D3d11* context, bool mipmap, bool customScaler,
                                                 IDrawPicture** out) {
    return MakePicture<CDrawPic_D3d11_YUV444Planar_Processing>({11}, format, colorRange, size, sourceRect, uploadMode,
                                                               context, out, mipmap, customScaler);
}

}  // namespace Corvane
