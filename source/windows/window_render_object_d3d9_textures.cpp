/*
 * Holds one video picture in Direct3D 9 resources and copies changed rectangles of a frame into
 * them. EnsureTextures first prepares the storage: plane textures when shaders draw, otherwise one
 * plain surface with a render target beside it. UploadPicture then fills that storage, so it
 * depends on an earlier successful EnsureTextures for the same picture format. Both upload paths
 * turn the rectangles into copy jobs, lock the joint area of these jobs, copy each one and unlock.
 * The texture size, placement and format stored by the first step decide where the second one
 * writes.
 */
#include "source/windows/window_render_object_d3d9_textures.h"

#include <algorithm>

#include "source/image_kernels.h"
#include "source/windows/draw_d3d9.h"
#include "source/windows/draw_d3d9_picture.h"

namespace Corvane {

namespace d9 = os::gpu::d3d9;

namespace {

// Two neighbouring pixels share four bytes in these formats, so the plane texture is half as wide
// as the picture and one texel carries a pixel pair.
bool IsPacked422(uint32_t format) {
    return format == RenderPixelFormat_YUY2 || format == RenderPixelFormat_UYVY;
}
// Formats whose edge is repeated into the texture's spare columns and rows.
bool RepeatsEdge(uint32_t format) {
    return IsPlanar420(format) || IsPacked422(format) || format == RenderPixelFormat_NV12;
}

// A FourCC surface format has letters in its second byte; the D3DFORMAT numbers do not.
bool IsFourccFormat(d9::format f) {
    // For example YUY2 has the letter U (0x55) there, while X8R8G8B8 is the number 22 and gives 0.
    return ((static_cast<uint32_t>(f) >> 8) & 0xFF) != 0;
}

// The plane layout of a plain surface from its format, its pitch P and height H.
struct SurfaceLayout {
    // Unsupported remains when LayoutOf knows no layout for the format, and UploadToSurface then
    // refuses before it locks anything.
    enum Kind { Unsupported, Rgb32, Yuy2, Uyvy, Planar, Nv12 } kind = Unsupported;
    // Byte offsets of the chroma planes from the start of the surface. For Nv12 only u is set, to
    // the plane of interleaved pairs; the packed and RGB kinds leave both at 0.
    size_t u = 0, v = 0;
    // Bytes from one chroma row to the next, which is not always half the luma pitch: the IMC
    // layouts and NV12 step by the full pitch.
    int32_t chromaPitch = 0;
};

// Rounds up to a multiple of 16: 1080 becomes 1095 / 16 * 16 = 1088, and 1088 stays as it is.
size_t Align16(size_t n) {
    return (n + 15) / 16 * 16;
}

// The kind depends on the format alone, the offsets also on pitch and height. A call with pitch 0
// therefore answers only the question of the kind; usable offsets need the pitch that the lock
// returned.
SurfaceLayout LayoutOf(d9::format f, int32_t pitch, uint32_t height) {
    const size_t P = size_t(pitch), H = height;
    SurfaceLayout l;
    auto planar = [&](size_t u, size_t v, int32_t chromaPitch) {
        l.kind = SurfaceLayout::Planar;
        l.u = u, l.v = v, l.chromaPitch = chromaPitch;
    };
    // The only RGB format accepted. A plain surface that fell back to another back-buffer format
    // ends up as Unsupported.
    if (f == d9::format::x8r8g8b8) {
        l.kind = SurfaceLayout::Rgb32;
        return l;
    }
    switch (static_cast<uint32_t>(f)) {
        case MakeFourCC("YUY2"):
        case MakeFourCC("YUNV"):
        case MakeFourCC("YUYV"):
        case MakeFourCC("V422"):
            l.kind = SurfaceLayout::Yuy2;
            break;
        case MakeFourCC("UYVY"):
        case MakeFourCC("Y422"):
        case MakeFourCC("UYNV"):
        case MakeFourCC("HDYC"):
            l.kind = SurfaceLayout::Uyvy;
            break;
        case MakeFourCC("I420"):
        case MakeFourCC("IYUV"):
            // U follows the luma and V follows U, each with half the pitch and half the rows. With
            // pitch 640 and height 480, U starts at 307200 and V at 384000, which is 76800 bytes
            // (320 x 240) later.
            planar(H * P, H * P * 5 / 4, pitch / 2);
            break;
        case MakeFourCC("YV12"):
            // Same geometry as I420 with the two chroma planes exchanged: V comes first in memory.
            planar(H * P * 5 / 4, H * P, pitch / 2);
            break;
        case MakeFourCC("IMC1"):
            // Chroma rows keep the full pitch and the planes start at rows that are multiples of
            // 16. For height 1080, V starts at row 1088 and U at row 1632, the rounded value of
            // 1620.
            planar(Align16(3 * H / 2) * P, Align16(H) * P, pitch);
            break;
        case MakeFourCC("IMC3"):
            planar(Align16(H) * P, Align16(3 * H / 2) * P, pitch);
            break;
        case MakeFourCC("IMC2"):
            // Both chroma planes share the same rows: V takes the left half of each row and U the
            // right half, hence the offset of P / 2. IMC4 below swaps the halves.
            planar(Align16(H) * P + P / 2, Align16(H) * P, pitch);
            break;
        case MakeFourCC("IMC4"):
            planar(Align16(H) * P, Align16(H) * P + P / 2, pitch);
            break;
        case MakeFourCC("NV12"):
            l.kind = SurfaceLayout::Nv12;
            l.u = H * P;
            l.chromaPitch = pitch;
            break;
        default:
            break;
    }
    return l;
}

// Only the first argument may be empty, which lets a loop start from a default area. An empty
// second one would stretch the result towards its own coordinates, so callers add only jobs with a
// positive width and height.
CorvaneEdges Union(const CorvaneEdges& a, const CorvaneEdges& b) {
    if (a.empty()) return b;
    return {std::min(a.left, b.left), std::min(a.top, b.top), std::max(a.right, b.right),
            std::max(a.bottom, b.bottom)};
}

}  // namespace

// A side of 0 is raised to 1 before the size is derived from the device's caps. The result may be
// larger than the picture, and MakeJob's edge padding deals with the spare part.
CorvaneSize D3d9RenderTextureSize(const d9::caps& caps, uint32_t width, uint32_t height, bool mipmap) {
    uint32_t w = 0, h = 0;
    GetD3d9TextureSize(caps, std::max(width, 1u), std::max(height, 1u), mipmap, &w, &h);
    return {int32_t(w), int32_t(h)};
}

// Writes the FourCC codes to try for a plain surface and returns their number. RGB formats give 0,
// which sends EnsurePlainSurface straight to the back-buffer format.
uint32_t D3d9PlainSurfaceCandidates(uint32_t renderFormat, FourCC* out) {
    switch (renderFormat) {
        case RenderPixelFormat_I420:
            return GetFourccCandidates(MakeFourCC("I420"), out);
        case RenderPixelFormat_YV12:
            return GetFourccCandidates(MakeFourCC("YV12"), out);
        case RenderPixelFormat_YUY2:
            return GetFourccCandidates(MakeFourCC("YUY2"), out);
        case RenderPixelFormat_UYVY:
            return GetFourccCandidates(MakeFourCC("UYVY"), out);
        case RenderPixelFormat_NV12:
            return GetFourccCandidates(MakeFourCC("NV12"), out);
        case RenderPixelFormat_I444:
            return GetFourccCandidates(MakeFourCC("I444"), out);
        default:
            return 0;
    }
}

// ---- resources -----------------------------------------------------------------------------

void CD3d9PictureTextures::Attach(std::shared_ptr<d9::direct3d> d3d, std::shared_ptr<d9::device> device,
                                  const d9::caps& caps, d9::format backBuffer, bool mipmap, bool dcc) {
    // Must come first: the textures held so far belong to the previous device, and were sized and
    // formatted by the caps, back-buffer format and options replaced below.
    ReleaseTextures();
    m_d3d = std::move(d3d);
    m_device = std::move(device);
    m_caps = caps;
    m_backBuffer = backBuffer;
    m_mipmap = mipmap;
    m_dccOption = dcc;
}

void CD3d9PictureTextures::Detach() {
    ReleaseTextures();
    m_device.reset();
    m_d3d.reset();
    m_caps = {};
}

// Negative sides become 0 before the cast; otherwise -1 would turn into 4294967295 as an unsigned
// width.
CorvaneSize CD3d9PictureTextures::T(int32_t width, int32_t height) const {
    return D3d9RenderTextureSize(m_caps, uint32_t(std::max(width, 0)), uint32_t(std::max(height, 0)), m_mipmap);
}

// Makes the storage fit the frame and keeps what already fits. The recreated flag is set when a
// surface, plane set or doubling target is made anew, and in the shader path also when the
// placement changes its size while the format stays.
bool CD3d9PictureTextures::EnsureTextures(const RenderFrameDesc& frame, bool shaders, bool wantIntermediate,
                                          bool* recreated) {
    *recreated = false;
    if (m_device == nullptr) return false;
    CorvaneRect placement;
    CorvaneSize size;
    CalcTextureRect(frame.format, frame.valid, &placement, &size);

    if (!shaders) {
        // The surface may have any of several FourCC formats, so its own format is checked only
        // for being a FourCC or still the back buffer's. The picture format is compared
        // separately, because surfaces of different picture formats can have equal sizes.
        const bool reuse = m_plain != nullptr && int32_t(m_plainDesc.width) == size.width &&
                           int32_t(m_plainDesc.height) == size.height && frame.format == m_pictureFormat &&
                           (IsFourccFormat(m_plainDesc.fmt) || m_plainDesc.fmt == m_backBuffer);
        if (!reuse) {
            m_plain.reset();
            m_plainDesc = {};
            m_placement = {};
            if (!EnsurePlainSurface(frame, recreated)) return false;
        }
        // Stored only once a surface of this size exists, since MakeJob computes its targets and
        // limits from these two values.
        m_placement = placement;
        m_textureSize = size;
        // The render target takes the size the device's caps allow, which may exceed that of the
        // plain surface.
        const CorvaneSize t = T(size.width, size.height);
        return EnsureIntermediate(uint32_t(t.width), uint32_t(t.height), m_mipmap);
    }

    if (m_planes[0] != nullptr || m_dcc[0] != nullptr) {
        // EnsurePlaneSet could not notice this change by itself: I420, YV12 and I444 have the same
        // first plane, an L8 texture of full size, and only that plane is compared there.
        if (frame.format != m_pictureFormat) {
            ReleasePlanes();
            ReleaseDcc();
        } else if (placement.width != m_placement.width || placement.height != m_placement.height) {
            *recreated = true;
        }
    }
    m_textureSize = size;  // the set is sized from it
    if (!EnsurePlaneSet(frame.format, wantIntermediate, recreated)) return false;
    // Recorded only after success. If the planes were made but a later step failed, the old format
    // stays here, so the next call for the new format sees a difference and drops them.
    m_pictureFormat = frame.format;
    m_placement = placement;
    return true;
}

bool CD3d9PictureTextures::EnsurePlaneSet(uint32_t format, bool wantIntermediate, bool* recreated) {
    if (!IsRenderPictureFormat(format)) return false;
    const CorvaneSize full = T(m_textureSize.width, m_textureSize.height);
    // A packed 720 pixel wide picture asks for 360 texels, as each texel carries two pixels.
    const CorvaneSize required = IsPacked422(format) ? T(m_textureSize.width / 2, m_textureSize.height) : full;
    const d9::surface_desc& d = m_planeDescs[0];
    // The first plane stands for the whole set, because CreatePlanes leaves either every plane or
    // none. Its format matters only for RGB, which follows the back buffer; the test relies on the
    // RGB formats being numbered up to RGB24 and the YUV ones above it.
    const bool reuse = m_planes[0] != nullptr && int32_t(d.width) == required.width &&
                       int32_t(d.height) == required.height && (format > RenderPixelFormat_RGB24 || d.fmt == m_backBuffer);
    if (!reuse) {
        *recreated = true;
        ReleasePlanes();
        if (!CreatePlaneSet(format)) return false;
    }
    // Packed pictures need the intermediate target whatever the options say; the other formats
    // need it only for mipmaps or on request, and it is released when no longer wanted.
    if (IsPacked422(format) || m_mipmap || wantIntermediate) {
        if (!EnsureIntermediate(uint32_t(full.width), uint32_t(full.height), m_mipmap)) return false;
    } else {
        ReleaseIntermediate();
    }
    if (IsPlanar420(format) && m_dccOption) return EnsureDccTargets(full, recreated);
    return true;
}

// Chooses size and texel format per plane, then tries the two ways of filling them: dynamic
// textures locked directly, or plain ones fed from system-memory copies. A failed first attempt
// has released everything, so the second starts from empty slots.
bool CD3d9PictureTextures::CreatePlaneSet(uint32_t format) {
    const CorvaneSize t = T(m_textureSize.width, m_textureSize.height);
    const CorvaneSize half{t.width / 2, t.height / 2};
    CorvaneSize sizes[kPlanes];
    d9::format formats[kPlanes];
    uint32_t count = 0;
    switch (format) {
        case RenderPixelFormat_RGB32:
        case RenderPixelFormat_RGB24:
            sizes[0] = t, formats[0] = m_backBuffer, count = 1;
            break;
        case RenderPixelFormat_I420:
        case RenderPixelFormat_YV12:
            sizes[0] = t, sizes[1] = sizes[2] = half;
            formats[0] = formats[1] = formats[2] = d9::format::l8;
            count = 3;
            break;
        case RenderPixelFormat_YUY2:
        case RenderPixelFormat_UYVY:
            // The four bytes of a pixel pair travel as the four channels of one texel; the shader
            // has to take them apart again.
            sizes[0] = T(m_textureSize.width / 2, m_textureSize.height), formats[0] = d9::format::a8r8g8b8;
            count = 1;
            break;
        case RenderPixelFormat_NV12:
            // The two-channel format keeps both chroma bytes of a pair in one texel, so the second
            // plane has half the luma's width in texels but the same width in bytes.
            sizes[0] = t, sizes[1] = half, formats[0] = d9::format::l8, formats[1] = d9::format::a8l8;
            count = 2;
            break;
        case RenderPixelFormat_I444:
            sizes[0] = sizes[1] = sizes[2] = t;
            formats[0] = formats[1] = formats[2] = d9::format::l8;
            count = 3;
            break;
        default:
            return false;
    }
    if ((m_caps.caps2 & d9::caps2::dynamic_textures) && CreatePlanes(sizes, formats, count, true)) return true;
    return CreatePlanes(sizes, formats, count, false);
}

bool CD3d9PictureTextures::CreatePlanes(const CorvaneSize* sizes, const d9::format* formats, uint32_t count,
                                        bool dynamic) {
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t w = uint32_t(sizes[i].width), h = uint32_t(sizes[i].height);
        bool ok = D3d9Guarded([&] {
                      return m_device->create_texture(w, h, 1, dynamic ? d9::usage::dynamic : 0, formats[i],
                                                      d9::pool::default_pool, &m_planes[i]);
                  }) == d9::hr::ok;
        // A texture in the default pool that is not dynamic cannot be locked, so each plane gets a
        // twin in system memory, stored kPlanes slots further on. UploadToTextures writes the twin
        // and has the device copy it over.
        if (ok && !dynamic)
            ok = D3d9Guarded([&] {
                     return m_device->create_texture(w, h, 1, 0, formats[i], d9::pool::systemmem, &m_planes[kPlanes + i]);
                 }) == d9::hr::ok;
        if (!ok) {
            // Also drops the planes made in earlier rounds, so a partial set never stays behind.
            ReleasePlanes();
            return false;
        }
    }
    for (uint32_t i = 0; i < 2 * kPlanes; ++i)
        if (m_planes[i] != nullptr) m_planes[i]->get_level_desc(0, &m_planeDescs[i]);
    return true;
}

// The first target is the sign for all three: they are created together, and a failure on any of
// them releases the others. Two have the luma texture's size and the third twice each side, so 640
// x 480 luma gives a 1280 x 960 target.
bool CD3d9PictureTextures::EnsureDccTargets(const CorvaneSize& luma, bool* recreated) {
    if (m_dcc[Dcc_Difference] != nullptr && int32_t(m_dccDesc.width) == luma.width &&
        int32_t(m_dccDesc.height) == luma.height)
        return true;
    *recreated = true;
    // New targets hold no doubled luma yet, so the passes have to run again even if the picture
    // itself has not changed.
    m_dccPending = true;
    ReleaseDcc();
    if (!(m_caps.caps2 & d9::caps2::dynamic_textures)) return false;
    const CorvaneSize sizes[3] = {luma, luma, {luma.width * 2, luma.height * 2}};
    for (uint32_t i = 0; i < 3; ++i) {
        if (D3d9Guarded([&] {
                return m_device->create_texture(uint32_t(sizes[i].width), uint32_t(sizes[i].height), 1,
                                                d9::usage::render_target, d9::format::a8r8g8b8,
                                                d9::pool::default_pool, &m_dcc[i]);
            }) != d9::hr::ok) {
            ReleaseDcc();
            return false;
        }
    }
    m_dcc[Dcc_Difference]->get_level_desc(0, &m_dccDesc);
    return true;
}

bool CD3d9PictureTextures::EnsureIntermediate(uint32_t width, uint32_t height, bool mipmap) {
    // The mipmap wish is not compared here. Callers pass m_mipmap, and Attach releases the old
    // target before it sets that option.
    if (m_intermediateSurface != nullptr && m_intermediateDesc.width == width && m_intermediateDesc.height == height &&
        m_intermediateDesc.fmt == m_backBuffer)
        return true;
    ReleaseIntermediate();
    if (m_device == nullptr) return false;
    // The adapter can veto mipmaps; the target is then made with a single level instead of
    // failing.
    if (mipmap && m_d3d != nullptr && !IsMipmapAdapterAllowed(*m_d3d, m_caps.adapter_ordinal)) mipmap = false;
    const uint32_t use = d9::usage::render_target | (mipmap ? d9::usage::autogen_mipmap : 0);
    std::shared_ptr<d9::texture> texture;
    std::shared_ptr<d9::surface> surface;
    // Level count 0 asks for the full chain down to 1 x 1, which the autogen usage lets the driver
    // fill from level 0. The members are set only after both the texture and its top surface were
    // obtained, so a failure leaves no half-made target.
    if (D3d9Guarded([&] {
            return m_device->create_texture(width, height, mipmap ? 0 : 1, use, m_backBuffer, d9::pool::default_pool,
                                            &texture);
        }) != d9::hr::ok ||
        texture->get_surface_level(0, &surface) != d9::hr::ok)
        return false;
    m_intermediate = std::move(texture);
    m_intermediateSurface = std::move(surface);
    m_intermediateDesc = m_intermediateSurface->desc();
    return true;
}

// Tries the FourCC formats in the order the candidate list gives them and settles for the
// back-buffer format if the device takes none. The description read afterwards tells
// UploadToSurface which format it got, and thereby which conversion to run.
bool CD3d9PictureTextures::EnsurePlainSurface(const RenderFrameDesc& frame, bool* recreated) {
    if (!IsRenderPictureFormat(frame.format)) return false;
    FourCC candidates[kMaxFourccCandidates];
    const uint32_t n = D3d9PlainSurfaceCandidates(frame.format, candidates);
    CorvaneRect placement;
    CorvaneSize size;
    CalcTextureRect(frame.format, frame.valid, &placement, &size);
    auto make = [&](d9::format f) {
        return D3d9Guarded([&] {
                   return m_device->create_offscreen_plain_surface(uint32_t(size.width), uint32_t(size.height), f,
                                                                   d9::pool::default_pool, &m_plain);
               }) == d9::hr::ok;
    };
    bool made = false;
    for (uint32_t i = 0; i < n && !made; ++i)
        made = make(static_cast<d9::format>(candidates[i]));
    if (!made && !make(m_backBuffer)) {
        m_plain.reset();
        return false;
    }
    m_plainDesc = m_plain->desc();
    *recreated = true;
    m_pictureFormat = frame.format;
    return true;
}

// Both halves of the table must go together: a leftover system-memory twin would make
// UploadToTextures take the staged path for a set that is dynamic.
void CD3d9PictureTextures::ReleasePlanes() {
    for (uint32_t i = 0; i < 2 * kPlanes; ++i) {
        m_planes[i].reset();
        m_planeDescs[i] = {};
    }
}

void CD3d9PictureTextures::ReleaseDcc() {
    for (auto& t : m_dcc)
        t.reset();
    m_dccDesc = {};
}

void CD3d9PictureTextures::ReleaseIntermediate() {
    m_intermediateSurface.reset();
    m_intermediate.reset();
    m_intermediateDesc = {};
}

// The stored picture format and texture size survive this, but both upload paths test their
// texture or surface for null and refuse until EnsureTextures has run again.
void CD3d9PictureTextures::ReleaseTextures() {
    m_plain.reset();
    m_plainDesc = {};
    ReleasePlanes();
    ReleaseDcc();
    m_placement = {};
    ReleaseIntermediate();
}

// ---- uploads -------------------------------------------------------------------------------

// One rectangle's copy: the picture area read, where it lands (in picture pixels of the
// texture) and how many edge columns and rows are repeated after it.
struct CD3d9PictureTextures::CopyJob {
    // Given in pixels of the whole frame, not relative to its valid part.
    CorvaneRect source;
    CorvanePoint target;
    CorvaneSize size;
    int32_t padRight = 0, padBottom = 0;
    // Includes the repeated columns and rows, so the memory locked from it also covers what the
    // padding copies write.
    CorvaneEdges Area() const {
        return {target.x, target.y, target.x + size.width + padRight, target.y + size.height + padBottom};
    }
};

// Translates a rectangle relative to the valid area into frame and texture coordinates. With
// valid.x 8, placement.x 0 and rect.x 16, it reads from column 24 and writes to column 16.
CD3d9PictureTextures::CopyJob CD3d9PictureTextures::MakeJob(const RenderFrameDesc& frame, const CorvaneRect& rect,
                                                            bool padded) const {
    CopyJob j;
    j.source = {frame.valid.x + rect.x, frame.valid.y + rect.y, rect.width, rect.height};
    CorvaneRect target{m_placement.x + rect.x, m_placement.y + rect.y, 0, 0};
    j.size = {rect.width, rect.height};
    // May alter source, target and size together, so the limits below have to be computed from the
    // adjusted origins.
    AlignOddOrigin(frame.format, frame.format, &j.source, &target, &j.size);
    // Even sizes may reach one past an odd picture; the copy stops at the picture and texture.
    j.size.width = std::min({j.size.width, frame.width - j.source.x, m_textureSize.width - target.x});
    // The size can end up zero or negative when the origin lies beyond the picture or texture.
    // Both upload loops skip such jobs and leave them out of the locked area.
    j.size.height = std::min({j.size.height, frame.height - j.source.y, m_textureSize.height - target.y});
    j.target = {target.x, target.y};
    if (padded && RepeatsEdge(frame.format)) {
        // Counted in picture pixels: a packed texture of 512 texels spans 1024 pixels.
        const int32_t texelWidth = int32_t(m_planeDescs[0].width) * (IsPacked422(frame.format) ? 2 : 1);
        const int32_t texelHeight = int32_t(m_planeDescs[0].height);
        // Only a job that touches the picture's last column pads it. A picture 1000 wide in a 1024
        // wide texture has 24 spare columns and gets 2 of them filled, so that filtering at the
        // edge blends with repeated pixels instead of whatever the spare texels hold.
        if (j.target.x + j.size.width == m_textureSize.width && texelWidth > m_textureSize.width)
            j.padRight = std::min(texelWidth - m_textureSize.width, 2);
        if (j.target.y + j.size.height == m_textureSize.height && texelHeight > m_textureSize.height)
            j.padBottom = std::min(texelHeight - m_textureSize.height, 2);
    }
    return j;
}

bool CD3d9PictureTextures::UploadPicture(CRenderObjectBaseImp& converter, const RenderFrameDesc& frame,
                                         const CorvaneRect* rects, uint32_t count, const CorvaneEdges&, bool shaders) {
    if (m_device == nullptr || rects == nullptr || count == 0 || !IsRenderFrameReadable(frame)) return false;
    const bool ok = shaders ? UploadToTextures(converter, frame, rects, count)
                            : UploadToSurface(converter, frame, rects, count);
    if (!ok) return false;
    // Changed only after a complete upload, so the range describes the picture now stored. New
    // 4:2:0 luma also makes the doubled luma stale, which the pending flag below records.
    m_colorRange = frame.colorRange;
    if (IsPlanar420(m_pictureFormat)) m_dccPending = true;
    return true;
}

bool CD3d9PictureTextures::UploadToTextures(CRenderObjectBaseImp& converter, const RenderFrameDesc& frame,
                                            const CorvaneRect* rects, uint32_t count) {
    const uint32_t format = m_pictureFormat;
    if (format != frame.format || m_planes[0] == nullptr) return false;
    const bool staging = m_planes[kPlanes] != nullptr;
    // True only for a single rectangle that covers the whole valid area; just then may the old
    // texture contents be thrown away.
    const bool full = count == 1 && rects[0].x == 0 && rects[0].y == 0 && rects[0].width == frame.valid.width &&
                      rects[0].height == frame.valid.height;
    std::vector<CopyJob> jobs(count);
    CorvaneEdges area;
    for (uint32_t i = 0; i < count; ++i) {
        jobs[i] = MakeJob(frame, rects[i], true);
        if (jobs[i].size.width > 0 && jobs[i].size.height > 0) area = Union(area, jobs[i].Area());
    }
    if (area.empty()) return true;

    // A picture-pixel area of the texture in the texels of plane `i`.
    const bool halvedChroma = IsPlanar420(format) || format == RenderPixelFormat_NV12;
    // Halving rounds outwards so that no touched chroma is left out: columns 3 to 7 become texels
    // 1 to 4. The limit to the plane's size then catches an end rounded past the last texel.
    auto texels = [&](uint32_t i, const CorvaneEdges& e) {
        CorvaneEdges t = e;
        if (IsPacked422(format) || (i > 0 && halvedChroma))
            t.left /= 2, t.right = (t.right + 1) / 2;
        if (i > 0 && halvedChroma) t.top /= 2, t.bottom = (t.bottom + 1) / 2;
        const d9::surface_desc& d = m_planeDescs[i];
        t.right = std::min(t.right, int32_t(d.width));
        t.bottom = std::min(t.bottom, int32_t(d.height));
        return t;
    };
    auto texelBytes = [&](uint32_t i) -> int32_t {
        switch (m_planeDescs[i].fmt) {
            case d9::format::l8: return 1;
            case d9::format::a8l8: return 2;
            default: return 4;
        }
    };

    uint32_t planes = 0;
    while (planes < kPlanes && m_planes[planes] != nullptr)
        ++planes;
    d9::locked_rect locked[kPlanes];
    CorvaneEdges lockedArea[kPlanes];
    // Takes the number of planes to unlock, so a lock that fails at plane i undoes exactly the
    // ones before it.
    auto unlockAll = [&](uint32_t n) {
        for (uint32_t i = 0; i < n; ++i)
            D3d9Guarded([&] { return m_planes[staging ? kPlanes + i : i]->unlock_rect(0); });
    };
    for (uint32_t i = 0; i < planes; ++i) {
        const std::shared_ptr<d9::texture>& t = m_planes[staging ? kPlanes + i : i];
        // Discard hands out fresh memory with undefined contents, so it is combined with a lock of
        // the entire level and used only when the full picture is rewritten. Partial updates keep
        // the rest of the texture.
        const bool whole = full && !staging;
        lockedArea[i] = whole ? CorvaneEdges{0, 0, int32_t(m_planeDescs[i].width), int32_t(m_planeDescs[i].height)}
                              : texels(i, area);
        const d9::rect r{lockedArea[i].left, lockedArea[i].top, lockedArea[i].right, lockedArea[i].bottom};
        // The staged lock marks nothing as changed. Each job adds its own dirty rectangle later,
        // so the gaps between distant jobs inside the joint area are not copied to the device.
        const uint32_t flags = staging ? d9::lock::no_dirty_update : whole ? d9::lock::discard : 0;
        if (D3d9Guarded([&] { return t->lock_rect(0, &locked[i], whole ? nullptr : &r, flags); }) != d9::hr::ok) {
            unlockAll(i);
            return false;
        }
    }
    // Where picture pixel (x, y) of the texture lands in plane i's locked memory.
    auto at = [&](uint32_t i, int32_t x, int32_t y) {
        // The locked pointer refers to the corner of the locked rectangle, so its origin is
        // subtracted in texels. For packed data, x 10 is texel 5; with a locked left edge of 4
        // that is texel 1, or 4 bytes in.
        if (IsPacked422(format) || (i > 0 && halvedChroma)) x /= 2;
        if (i > 0 && halvedChroma) y /= 2;
        return locked[i].bits + ptrdiff_t(y - lockedArea[i].top) * locked[i].pitch +
               ptrdiff_t(x - lockedArea[i].left) * texelBytes(i);
    };

    bool failed = false;
    for (const CopyJob& j : jobs) {
        if (failed) break;
        if (j.size.width <= 0 || j.size.height <= 0) continue;
        const int32_t x = j.target.x, y = j.target.y, w = j.size.width, h = j.size.height;
        const uint32_t pr = uint32_t(j.padRight), pb = uint32_t(j.padBottom);
        const bool pad = pr != 0 || pb != 0;
        PlanarPicture src;
        // RGB pictures have no planes to look up; the converter reads them from the frame itself.
        if (format > RenderPixelFormat_RGB24 && !GetRenderFramePlanes(frame, j.source, &src)) {
            failed = true;
            break;
        }
        PlanarTarget dst;
        for (uint32_t i = 0; i < planes; ++i) {
            dst.plane[i] = at(i, x, y);
            dst.stride[i] = locked[i].pitch;
        }
        switch (format) {
            case RenderPixelFormat_RGB32:
            case RenderPixelFormat_RGB24:
                // The conversion writes 32-bit pixels, so a texture in any other back-buffer
                // format cannot take them. This break leaves only the switch; the flag then ends
                // the loop at the next job.
                if (m_planeDescs[0].fmt != d9::format::x8r8g8b8) {
                    failed = true;
                    break;
                }
                converter.ConvertToRgb32(frame, j.source, w, h, dst.plane[0], dst.stride[0], &failed);
                break;
            case RenderPixelFormat_I420:
            case RenderPixelFormat_YV12:
                if (pad)
                    CopyI420Padded(src.plane[0], src.stride[0], src.plane[1], src.stride[1], src.plane[2], src.stride[2],
                                   dst.plane[0], dst.stride[0], dst.plane[1], dst.stride[1], dst.plane[2],
                                   dst.stride[2], uint32_t(w), uint32_t(h), pr, pb);
                else
                    CopyI420Planes(src, dst, w, h, &failed);
                break;
            case RenderPixelFormat_YUY2:
            case RenderPixelFormat_UYVY:
                if (!pad)
                    CopyPackedRows16(src.plane[0], src.stride[0], dst.plane[0], dst.stride[0], uint32_t(w), uint32_t(h));
                else if (format == RenderPixelFormat_YUY2)
                    CopyPacked422Padded(src.plane[0], src.stride[0], dst.plane[0], dst.stride[0], uint32_t(w),
                                        uint32_t(h), pr, pb);
                else
                    CopyPacked422PaddedAlt(src.plane[0], src.stride[0], dst.plane[0], dst.stride[0], uint32_t(w),
                                           uint32_t(h), pr, pb);
                break;
            case RenderPixelFormat_NV12:
                if (pad)
                    CopyNV12Padded(src.plane[0], src.stride[0], src.plane[1], src.stride[1], dst.plane[0],
                                   dst.stride[0], dst.plane[1], dst.stride[1], uint32_t(w), uint32_t(h), pr, pb);
                else
                    CopyNv12Planes(src, dst, w, h, &failed);
                break;
            case RenderPixelFormat_I444:
                // Needs no padded variant: RepeatsEdge excludes this format, so its jobs carry no
                // padding.
                CopyI444Planes(src, dst, w, h, &failed);
                break;
            default:
                failed = true;
                break;
        }
        if (staging && !failed)
            for (uint32_t i = 0; i < planes; ++i) {
                const CorvaneEdges e = texels(i, j.Area());
                const d9::rect r{e.left, e.top, e.right, e.bottom};
                m_planes[kPlanes + i]->add_dirty_rect(&r);
            }
    }
    // Has to precede the update, which cannot read a texture that is still locked, and runs after
    // a failed copy too.
    unlockAll(planes);
    if (failed) return false;
    if (staging)
        for (uint32_t i = 0; i < planes; ++i)
            if (D3d9Guarded([&] { return m_device->update_texture(m_planes[kPlanes + i], m_planes[i]); }) != d9::hr::ok)
                return false;
    return true;
}

// Fills the plain surface in whatever format the device accepted, converting from the picture
// format where they differ. The surface has exactly the picture's texture size, so its jobs ask
// for no padding.
bool CD3d9PictureTextures::UploadToSurface(CRenderObjectBaseImp& converter, const RenderFrameDesc& frame,
                                           const CorvaneRect* rects, uint32_t count) {
    if (m_plain == nullptr) return false;
    std::vector<CopyJob> jobs(count);
    CorvaneEdges area;
    for (uint32_t i = 0; i < count; ++i) {
        jobs[i] = MakeJob(frame, rects[i], false);
        if (jobs[i].size.width > 0 && jobs[i].size.height > 0) area = Union(area, jobs[i].Area());
    }
    if (area.empty()) return true;
    // Planar surfaces are addressed from their start: their chroma planes follow the luma.
    SurfaceLayout layout = LayoutOf(m_plainDesc.fmt, 0, m_plainDesc.height);
    if (layout.kind == SurfaceLayout::Unsupported) return false;
    const bool fromStart = layout.kind == SurfaceLayout::Planar || layout.kind == SurfaceLayout::Nv12;
    const d9::rect r{area.left, area.top, area.right, area.bottom};
    d9::locked_rect locked;
    if (D3d9Guarded([&] { return m_plain->lock_rect(&locked, fromStart ? nullptr : &r, 0); }) != d9::hr::ok)
        return false;
    layout = LayoutOf(m_plainDesc.fmt, locked.pitch, m_plainDesc.height);
    const int32_t P = locked.pitch;
    const int32_t originX = fromStart ? 0 : area.left, originY = fromStart ? 0 : area.top;
    // Bytes per pixel in the first plane: 4 for RGB, 1 for the luma of planar and NV12 surfaces, 2
    // for packed ones.
    const int32_t bytes = layout.kind == SurfaceLayout::Rgb32 ? 4 : fromStart ? 1 : 2;

    bool failed = false;
    for (const CopyJob& j : jobs) {
        if (failed) break;
        if (j.size.width <= 0 || j.size.height <= 0) continue;
        const int32_t x = j.target.x, y = j.target.y, w = j.size.width, h = j.size.height;
        uint8_t* luma = locked.bits + ptrdiff_t(y - originY) * P + ptrdiff_t(x - originX) * bytes;
        switch (layout.kind) {
            case SurfaceLayout::Rgb32:
                converter.ConvertToRgb32(frame, j.source, w, h, luma, P, &failed);
                break;
            case SurfaceLayout::Yuy2:
                converter.ConvertToYuy2(frame, j.source, w, h, luma, P, &failed);
                break;
            case SurfaceLayout::Uyvy:
                converter.ConvertToUyvy(frame, j.source, w, h, luma, P, &failed);
                break;
            case SurfaceLayout::Planar: {
                PlanarTarget t;
                t.plane[0] = luma;
                // One chroma sample serves 2 x 2 pixels. For x 10 and y 6 with a chroma pitch of
                // 320, the sample lies 3 * 320 + 5 = 965 bytes into its plane.
                t.plane[1] = locked.bits + layout.u + ptrdiff_t(y / 2) * layout.chromaPitch + x / 2;
                t.plane[2] = locked.bits + layout.v + ptrdiff_t(y / 2) * layout.chromaPitch + x / 2;
                t.stride[0] = P, t.stride[1] = t.stride[2] = layout.chromaPitch;
                CopyFrameToI420Planes(frame, j.source, {w, h}, t, &failed);
                break;
            }
            case SurfaceLayout::Nv12: {
                PlanarTarget t;
                t.plane[0] = luma;
                // The column is not halved here: the pair for x 10 is number 5 and takes two
                // bytes, so it starts at byte 10 again. This holds for an even x.
                t.plane[1] = locked.bits + layout.u + ptrdiff_t(y / 2) * P + x;
                t.stride[0] = t.stride[1] = P;
                CopyFrameToNv12(frame, j.source, {w, h}, t, &failed);
                break;
            }
            default:
                failed = true;
                break;
        }
    }
    // Reached after a failed job as well, because the jobs only set the flag and never return from
    // inside the lock.
    D3d9Guarded([&] { return m_plain->unlock_rect(); });
    return !failed;
}

}  // namespace Corvane
