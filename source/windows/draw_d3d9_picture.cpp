/*
 * Turns pixel buffers in RGB and YUV layouts into textured quads on a Direct3D 9 device. A factory
 * picks a picture class by format and variant, and Init creates one texture for each plane of the
 * layout plus a vertex buffer for four corners. After that, UpdateContent copies pixels into the
 * textures, Draw writes only the quad's geometry, and Render submits what both left behind, so
 * content and geometry must be in place before Render. The plane descriptions tie the steps
 * together: texture sizes read back from the device decide both the upload padding and the texture
 * coordinates. A step that fails marks the shared context broken, which silences the other
 * pictures on that context as well.
 */
#include "source/windows/draw_d3d9_picture.h"

#include <algorithm>
#include <cstring>

#include "source/image_kernels.h"
#include "source/windows/draw_d3d9_picture_scaling.h"
#include "source/windows/draw_gdi.h"
#include "source/windows/render_helpers.h"

namespace Corvane {

namespace d9 = os::gpu::d3d9;
using os::gpu::hresult;

namespace {

// Depth and reciprocal w are the same at all four corners. The positions are already in screen
// pixels (xyzrhw), so equal rhw values keep the texture interpolation linear across the quad.
constexpr float kVertexZ = 0.5f;
constexpr float kVertexRhw = 2.0f;

// Smallest power of two not below v: 640 gives 1024, 512 stays 512, and 0 gives 1. v must not
// exceed 0x80000000, since beyond that p would shift to zero and the loop would not end.
uint32_t NextPow2(uint32_t v) {
    uint32_t p = 1;
    while (p < v)
        p <<= 1;
    return p;
}

// Result = source × alpha + target × (1 − alpha). With alpha 0.25, a source of 0.8 over a target
// of 0.4 gives 0.2 + 0.3 = 0.5.
constexpr D3d9StatePair kStraightAlpha[] = {{d9::rs::alpha_blend_enable, 1},
                                            {d9::rs::src_blend, d9::blend::src_alpha},
                                            {d9::rs::dest_blend, d9::blend::inv_src_alpha}};
// The colour already contains its alpha, so the source factor is one. The same pixel as above is
// stored as 0.2 and again gives 0.2 + 0.3 = 0.5; the straight factors would apply alpha twice.
constexpr D3d9StatePair kPremultipliedAlpha[] = {{d9::rs::alpha_blend_enable, 1},
                                                 {d9::rs::src_blend, d9::blend::one},
                                                 {d9::rs::dest_blend, d9::blend::inv_src_alpha}};

// The full-range slot of a layout plus the limited-range offset where it applies.
uint32_t RangeSlot(uint32_t fullSlot, bool limited) {
    // Holds just for the five YUV slots 0 to 4, whose limited-range partners are 5 to 9: Nv12 goes
    // from 4 to 9. The slots from 10 up have no such partner and must not be passed here.
    return limited ? fullSlot + D3d9Shader_LimitedOffset : fullSlot;
}

}  // namespace

// Rounds a wanted size up to one the device accepts, so a texture may be larger than its picture.
// The uploads pad the surplus where needed, and the texture coordinates are divided by the real
// size.
void GetD3d9TextureSize(const d9::caps& caps, uint32_t width, uint32_t height, bool forcePow2,
                        uint32_t* textureWidth, uint32_t* textureHeight) {
    uint32_t w = width, h = height;
    const uint32_t tc = caps.texture_caps;
    // A device with nonpow2_conditional takes other sizes under restrictions, so it is rounded
    // only when the caller forces it. A device with pow2 alone is always rounded: 640×360 becomes
    // 1024×512.
    if ((tc & d9::texture_caps::pow2) && (!(tc & d9::texture_caps::nonpow2_conditional) || forcePow2)) {
        w = NextPow2(w);
        h = NextPow2(h);
    }
    // Comes after the rounding, so the common side is still a power of two where one is required:
    // 1024×512 becomes 1024×1024.
    if (tc & d9::texture_caps::square_only) w = h = std::max(w, h);
    *textureWidth = w;
    *textureHeight = h;
}

// ---- common part ---------------------------------------------------------------------------

void CDrawPic_D3d9_Common::InitCommon(uint32_t format, uint32_t colorRange, const CorvaneSize& size,
                                      const CorvaneRect& sourceRect) {
    m_format = format;
    m_colorRange = colorRange;
    m_size = size;
    m_source = sourceRect;
    // The three results have separate uses: uploads start reading the source at m_aligned, the
    // textures are sized from m_alignedSize, and Draw shifts its source rectangle by m_odd to find
    // the wanted pixels inside the aligned area.
    AlignPictureRect(format, sourceRect, &m_aligned, &m_alignedSize, &m_odd);
}

// ---- base: guards, storage, geometry -------------------------------------------------------

CDrawPic_D3d9_Base::~CDrawPic_D3d9_Base() {
    // The vertex buffer, then the twins, then the textures.
    m_vertices.reset();
    // Twins exist for Twin storage alone; for the other storages this loop resets null pointers.
    for (D3d9Plane& p : m_planes)
        p.twin.reset();
    for (D3d9Plane& p : m_planes)
        p.texture.reset();
}

int32_t CDrawPic_D3d9_Base::QueryInterface(const TVNGUID& iid, void** out) {
    if (out == nullptr) return CORVANE_E_POINTER;
    // The cast selects the IDrawPicture base before the pointer becomes a void*. Without it the
    // caller could receive the address of a different base of this object.
    if (IsEqualTvnGuid(iid, IID_IDrawPicture)) return CopyOut(static_cast<IDrawPicture*>(this), out);
    return CTvnUnknown::QueryInterface(iid, out);
}

// Runs after construction because CreateTextures is supplied by the concrete picture and would not
// be reached from the base constructor. It answers true even when the device fails: the caller
// gets a picture that does nothing, and the failure shows in the context's broken state.
bool CDrawPic_D3d9_Base::Init(uint32_t format, uint32_t colorRange, const CorvaneSize& size,
                              const CorvaneRect& sourceRect) {
    // Leaves the picture without planes or geometry. That holds up because the broken state is
    // never cleared by a picture and the drawing calls below test it before they touch either.
    if (m_context->Broken()) return true;
    InitCommon(format, colorRange, size, sourceRect);
    if (!CreateTextures(static_cast<uint32_t>(m_alignedSize.width),
                        static_cast<uint32_t>(m_alignedSize.height)) ||
        !CreateVertexBuffer())
        m_context->SetBroken();
    return true;
}

// Answers 1 for success and 0 for failure, not a CORVANE code. Only the call that breaks the
// context reports 0; later calls return 1 without looking at the content.
int32_t CDrawPic_D3d9_Base::UpdateContent(const void* content) {
    if (m_context->Broken()) return 1;
    // A missing buffer is a copy that faults.
    const bool ok = content != nullptr && UploadContent(static_cast<const uint8_t*>(content));
    if (!ok) m_context->SetBroken();
    return ok ? 1 : 0;
}

// The same pattern serves Draw, SetAlphaBlend and Render: the call that fails marks the context
// broken and returns CORVANE_E_FAIL, and later calls return CORVANE_OK and do nothing. A caller
// therefore can't take CORVANE_OK as proof that something was drawn.
int32_t CDrawPic_D3d9_Base::SetDrawFlags(uint32_t flags) {
    if (m_context->Broken()) return CORVANE_OK;
    if (ApplyDrawFlags(flags)) return CORVANE_OK;
    m_context->SetBroken();
    return CORVANE_E_FAIL;
}

// Nothing reaches the screen here: the four vertices are rewritten and stay in the buffer until
// Render uses them. A picture that doesn't move can thus be rendered again without another Draw.
int32_t CDrawPic_D3d9_Base::Draw(const CorvaneRect& sourceRect, uint32_t rotation, uint8_t verticalFlip,
                                 uint8_t horizontalFlip, uint8_t alpha, const CorvaneRect& destRect) {
    if (m_context->Broken()) return CORVANE_OK;
    // The rotation counts quarter turns and is reduced to 0 to 3, so 5 acts as 1. Flips are taken
    // as true for any non-zero byte.
    if (UpdateVertices(m_odd, sourceRect, rotation & 3, verticalFlip != 0, horizontalFlip != 0, alpha,
                       destRect))
        return CORVANE_OK;
    m_context->SetBroken();
    return CORVANE_E_FAIL;
}

int32_t CDrawPic_D3d9_Base::SetAlphaBlend(uint8_t blend) {
    if (m_context->Broken()) return CORVANE_OK;
    if (ApplyAlphaBlend(blend)) return CORVANE_OK;
    m_context->SetBroken();
    return CORVANE_E_FAIL;
}

int32_t CDrawPic_D3d9_Base::Render() {
    if (m_context->Broken()) return CORVANE_OK;
    if (RenderPicture()) return CORVANE_OK;
    m_context->SetBroken();
    return CORVANE_E_FAIL;
}

// Creates the planes with one storage for all of them. Upload mode 1 tries dynamic textures and
// falls back to twins; other modes use twins on a 9Ex device, which has no managed pool, and
// managed textures on a plain Direct3D 9 device.
bool CDrawPic_D3d9_Base::CreatePlanes(std::initializer_list<PlaneDesc> planes) {
    d9::device& d = Device();
    // One attempt with one storage. It starts from an empty list and sets m_storage, which
    // LockPlane, UnlockPlane and UploadPlanes later read to know which texture takes the pixels. A
    // false result can leave earlier planes in the list.
    auto make = [&](D3d9Storage storage) {
        m_planes.clear();
        m_storage = storage;
        for (const PlaneDesc& s : planes) {
            D3d9Plane p;
            p.coordDivX = s.coordDivX;
            p.coordDivY = s.coordDivY;
            GetTextureSize(s.width, s.height, &p.desc.width, &p.desc.height);
            // Copied out because get_level_desc overwrites p.desc further down.
            const uint32_t w = p.desc.width, h = p.desc.height;
            hresult r = d9::hr::fail;
            switch (storage) {
                case D3d9Storage::Dynamic:
                    // Dynamic textures sit in the default pool and can be locked directly, so no
                    // second copy is needed.
                    r = D3d9Guarded([&] {
                        return d.create_texture(w, h, 1, d9::usage::dynamic, s.format, d9::pool::default_pool,
                                                &p.texture);
                    });
                    break;
                case D3d9Storage::Twin:
                    // A default-pool texture that isn't dynamic can't be locked. The shader
                    // samples this one, and the pixels are written to a system-memory twin.
                    r = D3d9Guarded([&] {
                        return d.create_texture(w, h, 1, 0, s.format, d9::pool::default_pool, &p.texture);
                    });
                    // The twin has the same size, format and level count, as update_texture
                    // requires. The test keeps the first failure from being overwritten by a
                    // successful second call.
                    if (!d9::hr::failed(r))
                        r = D3d9Guarded([&] {
                            return d.create_texture(w, h, 1, 0, s.format, d9::pool::systemmem, &p.twin);
                        });
                    break;
                case D3d9Storage::Managed:
                    r = D3d9Guarded([&] {
                        return d.create_texture(w, h, 1, 0, s.format, d9::pool::managed, &p.texture);
                    });
                    break;
            }
            // Reads the size back from the created texture, since the device may have made it
            // other than asked. Padding and coordinate scales rely on this description, so a
            // failed query counts as a failed creation.
            if (d9::hr::failed(r) || p.texture == nullptr ||
                d9::hr::failed(D3d9Guarded([&] { return p.texture->get_level_desc(0, &p.desc); })))
                return false;
            m_planes.push_back(std::move(p));
        }
        return true;
    };
    if (m_uploadMode == 1) {
        // The capability alone isn't enough: if one dynamic texture can't be made, the whole set
        // is made again as twins, because m_storage applies to all planes at once.
        if ((m_context->Caps().caps2 & d9::caps2::dynamic_textures) && make(D3d9Storage::Dynamic))
            return true;
        m_planes.clear();  // the dynamic textures made so far go
        return make(D3d9Storage::Twin);
    }
    return make(m_context->IsEx() ? D3d9Storage::Twin : D3d9Storage::Managed);
}

// Locks the whole top level of the texture that the CPU writes: the twin for Twin storage,
// otherwise the sampled texture itself. A successful call must be paired with UnlockPlane.
bool CDrawPic_D3d9_Base::LockPlane(D3d9Plane& plane, d9::locked_rect* locked) {
    d9::texture& t = m_storage == D3d9Storage::Twin ? *plane.twin : *plane.texture;
    // The discard flag is valid only for dynamic textures. It drops the old pixels so that the CPU
    // need not wait for the GPU, which means an upload can't rely on anything from the previous
    // picture.
    const uint32_t flags = m_storage == D3d9Storage::Dynamic ? d9::lock::discard : 0;
    *locked = {};
    return !d9::hr::failed(D3d9Guarded([&] { return t.lock_rect(0, locked, nullptr, flags); })) &&
           locked->bits != nullptr;
}

// Must choose the same texture as LockPlane; both decide by m_storage.
bool CDrawPic_D3d9_Base::UnlockPlane(D3d9Plane& plane) {
    d9::texture& t = m_storage == D3d9Storage::Twin ? *plane.twin : *plane.texture;
    return !d9::hr::failed(D3d9Guarded([&] { return t.unlock_rect(0); }));
}

// Fills planes first to first + count − 1. The callback gets the plane index, the locked bits and
// the pitch, and has no way to stop the upload, so a copy that can fail must record that itself,
// as the RGB upload does.
template <class Copy>
bool CDrawPic_D3d9_Base::UploadPlanes(size_t first, size_t count, Copy&& copy) {
    // Also covers a picture whose texture creation failed and left too few planes.
    if (first + count > m_planes.size()) return false;
    for (size_t i = first; i < first + count; ++i) {
        D3d9Plane& p = m_planes[i];
        d9::locked_rect locked;
        if (!LockPlane(p, &locked)) return false;
        copy(i, locked.bits, locked.pitch);
        if (!UnlockPlane(p)) return false;
    }
    // Dynamic and managed textures were written directly and are ready for drawing.
    if (m_storage != D3d9Storage::Twin) return true;
    d9::device& d = Device();
    // A separate pass, begun once all twins are written and unlocked. If a lock fails above, none
    // of the sampled textures has changed yet.
    for (size_t i = first; i < first + count; ++i) {
        D3d9Plane& p = m_planes[i];
        if (d9::hr::failed(D3d9Guarded([&] { return d.update_texture(p.twin, p.texture); }))) return false;
    }
    return true;
}

// Uploads planar and semi-planar YUV. Entry i of copies tells how plane i is laid out, and its
// position in the source comes from the layout of the full picture, not of the aligned part.
bool CDrawPic_D3d9_Base::UploadPaddedPlanes(const uint8_t* pixels, std::initializer_list<PlaneCopy> copies) {
    DrawPictureLayout layout;
    if (!GetDrawPictureLayout(m_format, m_size.width, m_size.height, &layout) ||
        layout.planes < copies.size() || m_planes.size() < copies.size())
        return false;
    const uint32_t w = uint32_t(m_alignedSize.width), h = uint32_t(m_alignedSize.height);
    const size_t x = size_t(m_aligned.x), y = size_t(m_aligned.y);
    // The luma texture's room decides the padding; the chroma copies halve it.
    const uint32_t padRight = Padding(m_planes[0].desc.width, w),
                   padBottom = Padding(m_planes[0].desc.height, h);
    // The start of each plane depends on its sampling. For an aligned origin of x = 4, y = 6, luma
    // starts at row 6, byte 4; a quarter-size chroma plane at row 3, byte 2; interleaved chroma at
    // row 3, byte 4, as two pixels share a two-byte pair. The halves are exact only for even x and
    // y.
    return UploadPlanes(0, copies.size(), [&](size_t i, uint8_t* bits, int32_t pitch) {
        const uint8_t* plane = pixels + layout.offset[i];
        const int32_t stride = int32_t(layout.stride[i]);
        switch (copies.begin()[i]) {
            case PlaneCopy::Luma:
                CopyPlanePadded(plane + y * layout.stride[i] + x, stride, bits, pitch, w, h, padRight,
                                padBottom);
                break;
            case PlaneCopy::Chroma420:
                CopyChromaPlanePadded(plane + y / 2 * layout.stride[i] + x / 2, stride, bits, pitch, w, h,
                                      padRight, padBottom);
                break;
            case PlaneCopy::InterleavedChroma:
                CopyInterleavedChromaPadded(plane + y / 2 * layout.stride[i] + x, stride, bits, pitch, w, h,
                                            padRight, padBottom);
                break;
        }
    });
}

// Room for exactly four vertices of m_stride bytes. The pool follows the same rule as the
// textures: a 9Ex device has no managed pool, while on plain Direct3D 9 the managed pool lets the
// buffer survive a reset.
bool CDrawPic_D3d9_Base::CreateVertexBuffer() {
    const d9::pool where = m_context->IsEx() ? d9::pool::default_pool : d9::pool::managed;
    d9::device& d = Device();
    const hresult r = D3d9Guarded([&] {
        return d.create_vertex_buffer(4 * m_stride, d9::usage::write_only, m_fvf, where, &m_vertices);
    });
    return !d9::hr::failed(r) && m_vertices != nullptr;
}

// The default for pictures whose vertices carry no colour. The alpha argument is left unnamed
// because there is nowhere in the vertex to put it; the RGB picture overrides this method to use
// it.
bool CDrawPic_D3d9_Base::UpdateVertices(const CorvanePoint& offset, const CorvaneRect& sourceRect,
                                        uint32_t rotation, bool verticalFlip, bool horizontalFlip, uint8_t,
                                        const CorvaneRect& destRect) {
    return WritePlaneVertices(offset, sourceRect, rotation, verticalFlip, horizontalFlip, nullptr, destRect);
}

// Gives each plane a scale in picture pixels, so one source rectangle serves planes of different
// resolution. With 640×360 I420 rounded to powers of two, luma is 1024 wide and chroma 512 × 2 =
// 1024, so pixel 640 maps to 0.625 in both.
bool CDrawPic_D3d9_Base::WritePlaneVertices(const CorvanePoint& offset, const CorvaneRect& sourceRect,
                                            uint32_t rotation, bool verticalFlip, bool horizontalFlip,
                                            const uint32_t* diffuse, const CorvaneRect& destRect) {
    CoordScale scales[4];
    // WriteVertices emits one coordinate pair for each set, so this count has to agree with the
    // number of texture sets in m_fvf.
    const size_t sets = std::min<size_t>(m_planes.size(), 4);
    for (size_t i = 0; i < sets; ++i)
        scales[i] = {float(m_planes[i].desc.width) * float(m_planes[i].coordDivX),
                     float(m_planes[i].desc.height) * float(m_planes[i].coordDivY)};
    return WriteVertices(m_vertices, scales, sets, offset, sourceRect, rotation, verticalFlip, horizontalFlip,
                         diffuse, destRect);
}

// Writes the quad for any buffer and set of scales. Rotation and flips change which source corner
// a vertex shows, never where the vertex lies, so the destination rectangle stays as given.
bool CDrawPic_D3d9_Base::WriteVertices(const std::shared_ptr<d9::vertex_buffer>& buffer,
                                       const CoordScale* scales, size_t planes, const CorvanePoint& offset,
                                       const CorvaneRect& sourceRect, uint32_t rotation, bool verticalFlip,
                                       bool horizontalFlip, const uint32_t* diffuse,
                                       const CorvaneRect& destRect) {
    if (buffer == nullptr) return false;
    // 16 bytes of position, 4 of colour if present, 8 for each coordinate pair. This must equal
    // the stride given to the constructor: 28 for RGB, 32 for two planes, 40 for three and 48 for
    // four.
    const uint32_t stride = 16 + (diffuse != nullptr ? 4 : 0) + 8 * static_cast<uint32_t>(planes);
    if (4 * stride > buffer->length()) return false;

    // Corners in strip order: top-left, top-right, bottom-left, bottom-right; −0.5 puts a
    // 1:1 quad on the pixel centres.
    const CorvaneEdges dst = XywhToRect(destRect);
    // Edges at 0 and 640 become −0.5 and 639.5.
    const float x[4] = {dst.left - 0.5f, dst.right - 0.5f, dst.left - 0.5f, dst.right - 0.5f};
    const float y[4] = {dst.top - 0.5f, dst.top - 0.5f, dst.bottom - 0.5f, dst.bottom - 0.5f};

    // Which corner of the source each vertex shows, as (right?, bottom?), by rotation, then
    // the flips exchange vertices 1↔3, 2↔4 (vertical) and 1↔2, 3↔4 (horizontal).
    static constexpr uint8_t kCorner[4][4][2] = {
        {{0, 0}, {1, 0}, {0, 1}, {1, 1}},
        {{0, 1}, {0, 0}, {1, 1}, {1, 0}},
        {{1, 1}, {0, 1}, {1, 0}, {0, 0}},
        {{1, 0}, {1, 1}, {0, 0}, {0, 1}},
    };
    // A local copy, since the flips rearrange it. Turn 1 shows the source's bottom-left corner at
    // the top left and its top-left corner at the top right, which is a clockwise quarter turn.
    uint8_t corner[4][2];
    std::memcpy(corner, kCorner[rotation & 3], sizeof corner);
    // The flips exchange screen corners after the rotation, so they mirror the picture as it is
    // seen, not as it is stored. With both set, the result is a further half turn.
    if (verticalFlip) {
        std::swap(corner[0], corner[2]);
        std::swap(corner[1], corner[3]);
    }
    if (horizontalFlip) {
        std::swap(corner[0], corner[1]);
        std::swap(corner[2], corner[3]);
    }

    // Moves the rectangle from the caller's coordinates into those of the textures. With an offset
    // of 1, source column 0 is texture column 1.
    CorvaneRect moved = sourceRect;
    moved.x += offset.x;
    moved.y += offset.y;
    const CorvaneEdges src = XywhToRect(moved);
    // The quad is put together in ordinary memory and goes into the write-only buffer with a
    // single copy.
    std::vector<uint8_t> bytes(4 * stride);
    for (int v = 0; v < 4; ++v) {
        uint8_t* p = &bytes[size_t(v) * stride];
        const float position[4] = {x[v], y[v], kVertexZ, kVertexRhw};
        std::memcpy(p, position, sizeof position);
        p += sizeof position;
        if (diffuse != nullptr) {
            std::memcpy(p, diffuse, 4);
            p += 4;
        }
        // One pair for each plane, in plane order, because texture stage i reads coordinate set i.
        for (size_t i = 0; i < planes; ++i, p += 8) {
            const float uv[2] = {static_cast<float>(corner[v][0] ? src.right : src.left) / scales[i].width,
                                 static_cast<float>(corner[v][1] ? src.bottom : src.top) / scales[i].height};
            std::memcpy(p, uv, sizeof uv);
        }
    }
    void* locked = nullptr;
    // Locks just the four vertices written here; the buffer may be longer.
    if (d9::hr::failed(D3d9Guarded([&] { return buffer->lock(0, 4 * stride, &locked, 0); })) ||
        locked == nullptr)
        return false;
    std::memcpy(locked, bytes.data(), bytes.size());
    return !d9::hr::failed(D3d9Guarded([&] { return buffer->unlock(); }));
}

// Binds plane i to stage i and draws the quad with the given shader and render states. With submit
// the call goes through SubmitDrawCall; without it, as for NV12 and packed 4:2:2, it goes straight
// to the context's DrawQuad.
bool CDrawPic_D3d9_Base::DrawPlanes(uint32_t shaderSlot, const D3d9StatePair* states, uint32_t stateCount,
                                    bool submit) {
    D3d9TextureBinding bindings[4];
    const uint32_t count = static_cast<uint32_t>(std::min<size_t>(m_planes.size(), 4));
    for (uint32_t i = 0; i < count; ++i) {
        bindings[i].stage = i;
        bindings[i].texture = m_planes[i].texture;
        bindings[i].samplerStateCount = D3d9StateCount(kD3d9LinearClamp);
        bindings[i].samplerStates = kD3d9LinearClamp;
    }
    // The call points into the local bindings array and at the caller's states, so whoever
    // receives it must be done with those pointers when it returns.
    D3d9DrawCall call;
    call.vertexBuffer = m_vertices;
    call.stride = m_stride;
    call.fvf = m_fvf;
    call.shader = m_context->Shader(shaderSlot);
    call.textureCount = count;
    call.textures = bindings;
    call.renderStateCount = stateCount;
    call.renderStates = states;
    // Four vertices in strip order make two triangles; the strip type and start vertex 0 are the
    // struct's defaults.
    call.primitiveCount = 2;
    return submit ? SubmitDrawCall(call) : m_context->DrawQuad(call);
}

// ---- RGB -----------------------------------------------------------------------------------

CDrawPic_D3d9_RGB::CDrawPic_D3d9_RGB(uint32_t uploadMode, CDrawCtx_D3d9* context)
    : CDrawPic_D3d9_Base_A(uploadMode, context, d9::fvf::xyzrhw | d9::fvf::diffuse | d9::fvf::tex1, 28) {
    // The 28 bytes of a vertex are 16 of position, 4 of colour and 8 of one coordinate pair.
    m_hasDiffuse = true;
}

// All RGB formats share this 32-bit texture; 24-bit pixels are widened during the upload.
bool CDrawPic_D3d9_RGB::CreateTextures(uint32_t width, uint32_t height) {
    return CreatePlanes({{d9::format::a8r8g8b8, width, height, 1, 1}});
}

bool CDrawPic_D3d9_RGB::UploadContent(const uint8_t* pixels) {
    DrawPictureLayout layout;
    if (!GetDrawPictureLayout(m_format, m_size.width, m_size.height, &layout)) return false;
    const int32_t stride = static_cast<int32_t>(layout.stride[0]);
    const size_t x = size_t(m_aligned.x), y = size_t(m_aligned.y);
    const int32_t w = m_alignedSize.width, h = m_alignedSize.height;
    // The row copies report a bad read through this flag instead of leaving the callback, so the
    // texture is still unlocked in the normal way and the failure is added to the result at the
    // end.
    bool fault = false;
    const bool uploaded = UploadPlanes(0, 1, [&](size_t, uint8_t* bits, int32_t pitch) {
        switch (m_format) {
            case DrawPixelFormat_BGRX32:
            case DrawPixelFormat_BGRA32:
            case DrawPixelFormat_BGRA32Premul:
                CopyPixelRows32(pixels + y * layout.stride[0] + x * 4, stride, bits, pitch, w, h, &fault);
                break;
            case DrawPixelFormat_BGR24:
                ConvertRgb24ToRgb32(pixels + y * layout.stride[0] + x * 3, stride, bits, pitch, w, h, &fault);
                break;
            case DrawPixelFormat_BGR24VFlip:  // the picture's top row is stored last
                // Starts at the row that holds the wanted top line and walks backwards with a
                // negative stride. With a height of 360, y = 0 starts at stored row 359 and y = 10
                // at row 349.
                ConvertRgb24ToRgb32(pixels + (size_t(m_size.height) - 1 - y) * layout.stride[0] + x * 3,
                                    -stride, bits, pitch, w, h, &fault);
                break;
            default:
                break;
        }
    });
    return uploaded && !fault;
}

bool CDrawPic_D3d9_RGB::UpdateVertices(const CorvanePoint& offset, const CorvaneRect& sourceRect,
                                       uint32_t rotation, bool verticalFlip, bool horizontalFlip,
                                       uint8_t alpha, const CorvaneRect& destRect) {
    // The shader multiplies by the vertex colour: alpha in every channel fades the picture.
    const uint32_t diffuse = alpha * 0x01010101u;
    // An alpha of 128 makes the colour 0x80808080, about half in each channel; 255 makes
    // 0xFFFFFFFF, which leaves the texels as they are.
    return WritePlaneVertices(offset, sourceRect, rotation, verticalFlip, horizontalFlip, &diffuse, destRect);
}

// Blending needs both the switch and a format with an alpha channel. BGRX32 and the 24-bit formats
// are drawn opaque even with the switch on, since their fourth byte holds no alpha.
bool CDrawPic_D3d9_RGB::RenderPicture() {
    if (m_alphaBlend && m_format == DrawPixelFormat_BGRA32)
        return DrawPlanes(D3d9Shader_Modulated, kStraightAlpha, D3d9StateCount(kStraightAlpha), true);
    if (m_alphaBlend && m_format == DrawPixelFormat_BGRA32Premul)
        return DrawPlanes(D3d9Shader_Modulated, kPremultipliedAlpha, D3d9StateCount(kPremultipliedAlpha),
                          true);
    return DrawPlanes(D3d9Shader_Modulated, kD3d9Opaque, D3d9StateCount(kD3d9Opaque), true);
}

// ---- I420 / YV12 ---------------------------------------------------------------------------

CDrawPic_D3d9_YUV420Planar::CDrawPic_D3d9_YUV420Planar(uint32_t uploadMode, CDrawCtx_D3d9* context)
    : CDrawPic_D3d9_Base(uploadMode, context, d9::fvf::xyzrhw | d9::fvf::tex3, 40) {}

// Chroma has half the resolution both ways, and the divisors 2, 2 bring it back to picture pixels
// for the coordinates. Odd sizes would lose a chroma column or row here, so the aligned size is
// used.
bool CDrawPic_D3d9_YUV420Planar::CreateTextures(uint32_t width, uint32_t height) {
    return CreatePlanes({{d9::format::l8, width, height, 1, 1},
                         {d9::format::l8, width / 2, height / 2, 2, 2},
                         {d9::format::l8, width / 2, height / 2, 2, 2}});
}

bool CDrawPic_D3d9_YUV420Planar::UploadContent(const uint8_t* pixels) {
    return UploadYuv420(pixels);
}

bool CDrawPic_D3d9_YUV420Planar::UploadYuv420(const uint8_t* pixels) {
    // Three entries fill planes 0 to 2 only. The alpha-mask picture inherits this and has a fourth
    // plane, which a content update therefore leaves alone.
    return UploadPaddedPlanes(pixels, {PlaneCopy::Luma, PlaneCopy::Chroma420, PlaneCopy::Chroma420});
}

bool CDrawPic_D3d9_YUV420Planar::RenderPicture() {
    return DrawPlanes(RangeSlot(D3d9Shader_Yuv420, Limited()), kD3d9Opaque, D3d9StateCount(kD3d9Opaque),
                      true);
}

// ---- I420 with an alpha plane --------------------------------------------------------------

CDrawPic_D3d9_AYUV420Planar::CDrawPic_D3d9_AYUV420Planar(uint32_t uploadMode, CDrawCtx_D3d9* context)
    : CDrawPic_D3d9_Base_A(uploadMode, context, d9::fvf::xyzrhw | d9::fvf::tex4, 48) {}

// The fourth plane is the alpha at full resolution, so it has divisors 1, 1 and is copied by the
// luma rule.
bool CDrawPic_D3d9_AYUV420Planar::CreateTextures(uint32_t width, uint32_t height) {
    return CreatePlanes({{d9::format::l8, width, height, 1, 1},
                         {d9::format::l8, width / 2, height / 2, 2, 2},
                         {d9::format::l8, width / 2, height / 2, 2, 2},
                         {d9::format::l8, width, height, 1, 1}});
}

bool CDrawPic_D3d9_AYUV420Planar::UploadContent(const uint8_t* pixels) {
    return UploadPaddedPlanes(pixels,
                              {PlaneCopy::Luma, PlaneCopy::Chroma420, PlaneCopy::Chroma420, PlaneCopy::Luma});
}

// The alpha shader runs in both cases; only the render states decide whether its alpha reaches the
// target.
bool CDrawPic_D3d9_AYUV420Planar::RenderPicture() {
    if (m_alphaBlend)
        return DrawPlanes(RangeSlot(D3d9Shader_Yuv420Alpha, Limited()), kStraightAlpha,
                          D3d9StateCount(kStraightAlpha), true);
    return DrawPlanes(RangeSlot(D3d9Shader_Yuv420Alpha, Limited()), kD3d9Opaque, D3d9StateCount(kD3d9Opaque),
                      true);
}

// ---- I420 with a separate alpha mask -------------------------------------------------------

CDrawPic_D3d9_YUV420Planar_WithAlphaMask::CDrawPic_D3d9_YUV420Planar_WithAlphaMask(uint32_t uploadMode,
                                                                                   CDrawCtx_D3d9* context)
    : CDrawPic_D3d9_YUV420Planar(uploadMode, context, d9::fvf::xyzrhw | d9::fvf::tex4, 48) {}

int32_t CDrawPic_D3d9_YUV420Planar_WithAlphaMask::QueryInterface(const TVNGUID& iid, void** out) {
    if (out == nullptr) return CORVANE_E_POINTER;
    // Answers the mask interface itself and leaves the rest to the parent. The cast is needed
    // because this interface is a different base from IDrawPicture, with its own address.
    if (IsEqualTvnGuid(iid, IID_IDrawPicture_AlphaMask))
        return CopyOut(static_cast<IDrawPicture_AlphaMask*>(this), out);
    return CDrawPic_D3d9_YUV420Planar::QueryInterface(iid, out);
}

bool CDrawPic_D3d9_YUV420Planar_WithAlphaMask::CreateTextures(uint32_t width, uint32_t height) {
    // The mask follows the picture's storage, as the fourth plane.
    return CreatePlanes({{d9::format::l8, width, height, 1, 1},
                         {d9::format::l8, width / 2, height / 2, 2, 2},
                         {d9::format::l8, width / 2, height / 2, 2, 2},
                         {d9::format::l8, width, height, 1, 1}});
}

// Replaces the mask without touching the picture planes, so the two can be updated independently.
// The return values follow UpdateContent: 1 for success or an already broken context, 0 for the
// failure that breaks it.
int32_t CDrawPic_D3d9_YUV420Planar_WithAlphaMask::UpdateAlphaMask(const uint8_t* plane) {
    if (m_context->Broken()) return 1;
    const uint32_t w = uint32_t(m_alignedSize.width), h = uint32_t(m_alignedSize.height);
    const bool ok = plane != nullptr && m_planes.size() == 4 &&
                    UploadPlanes(3, 1, [&](size_t, uint8_t* bits, int32_t pitch) {
                        // The mask is read from its first byte with the aligned width as stride.
                        // It must therefore cover the aligned area, tightly packed, and not the
                        // full picture.
                        CopyPlaneRows(plane, int32_t(w), bits, pitch, w, h);
                    });
    if (!ok) m_context->SetBroken();
    return ok ? 1 : 0;
}

// Blends whatever SetAlphaBlend was given, as the mask is the purpose of this picture. Its colour
// is not premultiplied, hence the straight factors.
bool CDrawPic_D3d9_YUV420Planar_WithAlphaMask::RenderPicture() {
    return DrawPlanes(RangeSlot(D3d9Shader_Yuv420Alpha, Limited()), kStraightAlpha,
                      D3d9StateCount(kStraightAlpha), true);
}

// ---- NV12 ----------------------------------------------------------------------------------

CDrawPic_D3d9_NV12::CDrawPic_D3d9_NV12(uint32_t uploadMode, CDrawCtx_D3d9* context)
    : CDrawPic_D3d9_Base(uploadMode, context, d9::fvf::xyzrhw | d9::fvf::tex2, 32) {}

// The chroma texture holds two bytes a texel, one interleaved pair, so a 640×360 picture needs
// 320×180 texels.
bool CDrawPic_D3d9_NV12::CreateTextures(uint32_t width, uint32_t height) {
    return CreatePlanes(
        {{d9::format::l8, width, height, 1, 1}, {d9::format::a8l8, width / 2, height / 2, 2, 2}});
}

bool CDrawPic_D3d9_NV12::UploadContent(const uint8_t* pixels) {
    return UploadPaddedPlanes(pixels, {PlaneCopy::Luma, PlaneCopy::InterleavedChroma});
}

bool CDrawPic_D3d9_NV12::RenderPicture() {
    return DrawPlanes(RangeSlot(D3d9Shader_Nv12, Limited()), kD3d9Opaque, D3d9StateCount(kD3d9Opaque), false);
}

// ---- YUY2 / UYVY ---------------------------------------------------------------------------

CDrawPic_D3d9_YUV422Packed::CDrawPic_D3d9_YUV422Packed(uint32_t uploadMode, CDrawCtx_D3d9* context)
    : CDrawPic_D3d9_Base(uploadMode, context, d9::fvf::xyzrhw | d9::fvf::tex2, 32) {}

// The same bytes are viewed twice. At two bytes a texel, each pixel has its own luma; at four
// bytes a texel, one texel holds a pair of pixels with both chroma samples. For 640 pixels, that
// is 640 and 320 texels, 1280 bytes a row in both. The chroma is halved across only, hence the
// divisors 2, 1.
bool CDrawPic_D3d9_YUV422Packed::CreateTextures(uint32_t width, uint32_t height) {
    return CreatePlanes(
        {{d9::format::a8l8, width, height, 1, 1}, {d9::format::a8r8g8b8, width / 2, height, 2, 1}});
}

bool CDrawPic_D3d9_YUV422Packed::UploadContent(const uint8_t* pixels) {
    const uint32_t w = uint32_t(m_alignedSize.width), h = uint32_t(m_alignedSize.height);
    // Rows are taken as tightly packed, two bytes a pixel. The aligned x has to be even, or the
    // copy would start in the middle of a two-pixel group.
    const size_t stride = size_t(m_size.width) * 2;
    const uint8_t* first = pixels + size_t(m_aligned.y) * stride + size_t(m_aligned.x) * 2;
    // Both functions have the same signature and differ in the byte order they expect, which
    // matters when the last pixels are repeated as padding.
    auto copy = m_format == DrawPixelFormat_UYVY ? &CopyPacked422PaddedAlt : &CopyPacked422Padded;
    return UploadPlanes(0, 2, [&](size_t i, uint8_t* bits, int32_t pitch) {
        // Pixels the texture's rows hold: one a texel in the luma view, two in the chroma view.
        const uint32_t pixelsWide = m_planes[i].desc.width * (i == 0 ? 1 : 2);
        copy(first, int32_t(stride), bits, pitch, w, h, Padding(pixelsWide, w),
             Padding(m_planes[i].desc.height, h));
    });
}

bool CDrawPic_D3d9_YUV422Packed::RenderPicture() {
    // Slot 3 for UYVY and 2 for YUY2, or 8 and 7 for limited range.
    const uint32_t slot = m_format == DrawPixelFormat_UYVY ? D3d9Shader_Uyvy : D3d9Shader_Yuy2;
    return DrawPlanes(RangeSlot(slot, Limited()), kD3d9Opaque, D3d9StateCount(kD3d9Opaque), false);
}

// ---- I444 ----------------------------------------------------------------------------------

bool CDrawPic_D3d9_YUV444Planar::CreateTextures(uint32_t width, uint32_t height) {
    // No subsampling: three planes of the same size, all with divisors 1, 1.
    return CreatePlanes({{d9::format::l8, width, height, 1, 1},
                         {d9::format::l8, width, height, 1, 1},
                         {d9::format::l8, width, height, 1, 1}});
}

bool CDrawPic_D3d9_YUV444Planar::UploadContent(const uint8_t* pixels) {
    DrawPictureLayout layout;
    if (!GetDrawPictureLayout(m_format, m_size.width, m_size.height, &layout) || layout.planes < 3)
        return false;
    const uint32_t w = uint32_t(m_alignedSize.width), h = uint32_t(m_alignedSize.height);
    // The same start serves all three planes, since they have equal dimensions. It counts rows of
    // the full picture's width, so the planes must be packed without gaps between rows.
    const size_t at = size_t(m_aligned.y) * size_t(m_size.width) + size_t(m_aligned.x);
    return UploadPlanes(0, 3, [&](size_t i, uint8_t* bits, int32_t pitch) {
        CopyPlaneRows(pixels + layout.offset[i] + at, int32_t(layout.stride[i]), bits, pitch, w, h);
    });
}

// ---- factories -----------------------------------------------------------------------------

namespace {

// Constructs the picture with its upload mode, context and extra arguments, then lets Init finish
// it. As Init answers true on a device failure, such a failure doesn't surface in this return
// value. The lambda captures by reference and must run before this function returns.
template <class Picture, class... Extra>
int32_t MakePicture(IDrawPicture** out, CDrawCtx_D3d9* context, uint32_t uploadMode, uint32_t format,
                    uint32_t colorRange, const CorvaneSize& size, const CorvaneRect& sourceRect,
                    Extra... extra) {
    return CreateTvnInterface<Picture>(
        IID_IDrawPicture, out, [&](Picture& p) { return p.Init(format, colorRange, size, sourceRect); },
        uploadMode, context, extra...);
}

}  // namespace

// Chooses the class by format first, then by variant. A variant that a format has no class for is
// ignored and gives the plain picture, for example variant 1 with RGB or variant 3 with NV12.
int32_t CreateD3d9DrawPicture(CDrawCtx_D3d9* context, uint32_t variant, uint32_t format, uint32_t colorRange,
                              const CorvaneSize& size, const CorvaneRect& sourceRect, uint32_t uploadMode,
                              IDrawPicture** out) {
    if (out == nullptr) return CORVANE_E_INVALIDARG;
    *out = nullptr;
    // Processing variants: (mipmap, cubic) by variant 2, 3, 4.
    const bool processing = variant >= 2 && variant <= 4;
    // Variant 2 is mipmap alone, 3 cubic alone, and 4 both.
    const bool mipmap = variant == 2 || variant == 4, cubic = variant == 3 || variant == 4;
    switch (format) {
        case DrawPixelFormat_BGRX32:
        case DrawPixelFormat_BGR24:
        case DrawPixelFormat_BGR24VFlip:
        case DrawPixelFormat_BGRA32:
        case DrawPixelFormat_BGRA32Premul:
            // RGB pictures carry no colour range.
            if (processing)
                return MakePicture<CDrawPic_D3d9_RGB_Processing>(out, context, uploadMode, format, 0, size,
                                                                 sourceRect, mipmap, cubic);
            return MakePicture<CDrawPic_D3d9_RGB>(out, context, uploadMode, format, 0, size, sourceRect);
        case DrawPixelFormat_I420:
        case DrawPixelFormat_YV12:
            // Variant 1 has a class of its own for these two formats only, and it takes no mipmap
            // or cubic choice.
            if (variant == 1)
                return MakePicture<CDrawPic_D3d9_YUV420Planar_WithDcc>(out, context, uploadMode, format,
                                                                       colorRange, size, sourceRect);
            if (processing)
                return MakePicture<CDrawPic_D3d9_YUV420Planar_Processing>(
                    out, context, uploadMode, format, colorRange, size, sourceRect, mipmap, cubic);
            return MakePicture<CDrawPic_D3d9_YUV420Planar>(out, context, uploadMode, format, colorRange, size,
                                                           sourceRect);
        case DrawPixelFormat_YUY2:
        case DrawPixelFormat_UYVY:
            return MakePicture<CDrawPic_D3d9_YUV422Packed>(out, context, uploadMode, format, colorRange, size,
                                                           sourceRect);
        case DrawPixelFormat_NV12:
            return MakePicture<CDrawPic_D3d9_NV12>(out, context, uploadMode, format, colorRange, size,
                                                   sourceRect);
        case DrawPixelFormat_I444:
            if (processing)
                return MakePicture<CDrawPic_D3d9_YUV444Planar_Processing>(
                    out, context, uploadMode, format, colorRange, size, sourceRect, mipmap, cubic);
            return MakePicture<CDrawPic_D3d9_YUV444Planar>(out, context, uploadMode, format, colorRange, size,
                                                           sourceRect);
        case DrawPixelFormat_I420A:
            return MakePicture<CDrawPic_D3d9_AYUV420Planar>(out, context, uploadMode, format, colorRange,
                                                            size, sourceRect);
        // *out was set to null above, so the caller never sees a stale pointer along with this
        // error.
        default:
            return CORVANE_E_INVALIDARG;
    }
}

// The format is fixed to I420 because the mask class builds on the three-plane picture and uses
// the fourth plane for the mask.
int32_t CreateD3d9AlphaMaskDrawPicture(CDrawCtx_D3d9* context, uint32_t colorRange, const CorvaneSize& size,
                                       const CorvaneRect& sourceRect, uint32_t uploadMode,
                                       IDrawPicture** out) {
    return MakePicture<CDrawPic_D3d9_YUV420Planar_WithAlphaMask>(
        out, context, uploadMode, DrawPixelFormat_I420, colorRange, size, sourceRect);
}

}  // namespace Corvane
