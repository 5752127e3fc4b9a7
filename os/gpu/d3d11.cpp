/*
 * Implements a Direct3D 11 style device, its immediate context and swap chains on OpenGL. The
 * device checks descriptions and creates objects that own GL names; the context's setters merely
 * record bindings, which draw and dispatch turn into GL state each time. GL work runs inside a
 * scope from enter(), which keeps the device's context current. Textures live in GL storage, in
 * CPU memory or in both, according to their usage, and can be opened by other devices through a
 * process-wide table of handles. Once a present reports removal, the device refuses new GL objects
 * and the context drops its commands.
 */
#include "os/gpu/d3d11.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <string>

#include "os/gpu/gl_api.h"
#include "os/gpu/gl_context.h"
#include "os/gpu/gl_texels.h"

namespace os::gpu {

// The GL names behind a texture; shared by every device that opened it.
struct texture_storage {
    std::shared_ptr<gl_context> context;  // the creator's, current while the names are deleted
    GLuint planes[2] = {0, 0};
    int plane_count = 0;
    std::vector<uint8_t> memory;  // staging: the texture itself; dynamic: what Map hands out
    uint32_t pitch = 0;
    // Staging textures have no planes and skip the context switch. The scope stays alive through
    // the delete call, and without a current context nothing is deleted.
    ~texture_storage() {
        if (const auto in_use = (plane_count > 0 && context) ? context->enter() : gl_context::none()) glDeleteTextures(plane_count, planes);
    }
};

namespace {

constexpr uint32_t kMaxSide = 16384;

bool is_packed_422(format f) { return f == format::g8r8_g8b8 || f == format::r8g8_b8g8; }

// Bytes a pixel takes in CPU memory (the luma plane for NV12).
uint32_t cpu_bytes_per_pixel(format f) {
    switch (f) {
        case format::r8:
        case format::nv12: return 1;
        case format::r8g8:
        case format::g8r8_g8b8:
        case format::r8g8_b8g8: return 2;
        case format::r8g8b8a8:
        case format::b8g8r8a8:
        case format::b8g8r8x8: return 4;
        // Zero marks a format that textures cannot have; create_texture2d refuses it.
        default: return 0;
    }
}

// Rounds the row up to a multiple of kPitchAlignment. A row that is already a multiple stays as it
// is, because adding the alignment less one does not reach the next multiple.
uint32_t aligned_pitch(format f, uint32_t width) {
    const uint32_t row = cpu_bytes_per_pixel(f) * width;
    return (row + kPitchAlignment - 1) / kPitchAlignment * kPitchAlignment;
}

// NV12 has one chroma row for two luma rows: a height of 1080 takes 1080 + 540 = 1620 rows.
uint32_t memory_rows(format f, uint32_t height) { return f == format::nv12 ? height + height / 2 : height; }

// Gives the storage format, the transfer format and the bytes per texel. The BGRA transfer lets GL
// reorder the channels while storage stays RGBA8. Packed 4:2:2 is stored expanded, one RGBA texel
// for each pixel, so its 4 bytes here differ from the 2 bytes in CPU memory.
gl_texel_format plane_format(format f, int plane) {
    switch (f) {
        case format::r8: return {GL_R8, GL_RED, 1};
        case format::r8g8: return {GL_RG8, GL_RG, 2};
        case format::nv12: return plane == 0 ? gl_texel_format{GL_R8, GL_RED, 1} : gl_texel_format{GL_RG8, GL_RG, 2};
        case format::b8g8r8a8:
        case format::b8g8r8x8: return {GL_RGBA8, GL_BGRA, 4};
        case format::r8g8b8a8:
        case format::g8r8_g8b8:
        case format::r8g8_b8g8: return {GL_RGBA8, GL_RGBA, 4};
        default: return {0, 0, 0};
    }
}

// The 4:2:2 pairs as texels r = U, g = Y, b = V (and back).
void expand_422(format f, const uint8_t* row, uint32_t pixels, uint8_t* texels) {
    // The two formats differ in which byte of each pair holds luma. Bytes 10 20 30 40 in g8r8_g8b8
    // give y0 = 10, u = 20, y1 = 30, v = 40, so the texels (20, 10, 40, 255) and (20, 30, 40,
    // 255).
    const bool yuy2 = f == format::g8r8_g8b8;
    for (uint32_t x = 0; x < pixels; x += 2, row += 4) {
        const uint8_t y0 = yuy2 ? row[0] : row[1], u = yuy2 ? row[1] : row[0];
        const uint8_t y1 = yuy2 ? row[2] : row[3], v = yuy2 ? row[3] : row[2];
        uint8_t* t = texels + x * 4;
        t[0] = u, t[1] = y0, t[2] = v, t[3] = 255;
        // With an odd count the last pair has one texel, and writing a second would run past the
        // row.
        if (x + 1 < pixels) t[4] = u, t[5] = y1, t[6] = v, t[7] = 255;
    }
}

// The reverse of expand_422. Chroma comes from the left texel of each pair and that of the right
// one is dropped, so texels whose chroma differs inside a pair do not come back unchanged.
void pack_422(format f, const uint8_t* texels, uint32_t pixels, uint8_t* row) {
    const bool yuy2 = f == format::g8r8_g8b8;
    for (uint32_t x = 0; x < pixels; x += 2, row += 4) {
        const uint8_t* t = texels + x * 4;
        // The last pixel of an odd row has no right neighbour, so its own luma fills the pair.
        const uint8_t y1 = x + 1 < pixels ? t[5] : t[1];
        if (yuy2)
            row[0] = t[1], row[1] = t[0], row[2] = y1, row[3] = t[2];
        else
            row[0] = t[0], row[1] = t[1], row[2] = t[2], row[3] = y1;
    }
}

// Memory in a format's CPU layout: rows `pitch` apart, NV12's chroma rows after `height`
// luma rows.
template <typename Byte>
struct cpu_image {
    Byte* base;
    uint32_t pitch;
    uint32_t height;
};

// Writes the w × h rectangle at (sx, sy) of a CPU image into (x, y) of the GPU texture,
// NV12's chroma rectangle (halved) beside its luma.
void upload_rect(const texture_storage& s, format f, uint32_t level, uint32_t x, uint32_t y, uint32_t w,
                 uint32_t h, cpu_image<const uint8_t> src, uint32_t sx, uint32_t sy) {
    const uint8_t* const data =
        src.base + static_cast<size_t>(sy) * src.pitch + static_cast<size_t>(sx) * cpu_bytes_per_pixel(f);
    if (is_packed_422(f)) {
        // Expanded into a tight temporary, w × 4 bytes a row, because GL cannot take the packed
        // pairs for an RGBA8 texture.
        std::vector<uint8_t> texels(static_cast<size_t>(w) * 4 * h);
        for (uint32_t r = 0; r < h; ++r)
            expand_422(f, data + static_cast<size_t>(r) * src.pitch, w, &texels[static_cast<size_t>(r) * w * 4]);
        upload_texels(s.planes[0], plane_format(f, 0), level, x, y, w, h, texels.data(), w * 4);
        return;
    }
    upload_texels(s.planes[0], plane_format(f, 0), level, x, y, w, h, data, src.pitch);
    // The chroma plane starts after src.height luma rows. Its byte offset is sx itself: sx / 2
    // pairs of 2 bytes. With height 1080, sx = 64 and sy = 100, reading starts 64 bytes into row
    // 1080 + 50 = 1130. This relies on even coordinates.
    if (f == format::nv12)
        upload_texels(s.planes[1], plane_format(f, 1), level, x / 2, y / 2, w / 2, h / 2,
                      src.base + static_cast<size_t>(src.height + sy / 2) * src.pitch + sx, src.pitch);
}

// Reads the w × h rectangle at (x, y) of the GPU texture straight into (dx, dy) of a CPU
// image, NV12's chroma rectangle (halved) beside its luma.
void read_rect(const texture_storage& s, format f, uint32_t level, uint32_t x, uint32_t y, uint32_t w, uint32_t h,
               cpu_image<uint8_t> dst, uint32_t dx, uint32_t dy) {
    uint8_t* const out =
        dst.base + static_cast<size_t>(dy) * dst.pitch + static_cast<size_t>(dx) * cpu_bytes_per_pixel(f);
    if (is_packed_422(f)) {
        // Texels have to be packed back into pairs, so they cannot be read straight into the
        // destination.
        std::vector<uint8_t> texels(static_cast<size_t>(w) * 4 * h);
        read_texels(s.planes[0], plane_format(f, 0), level, x, y, w, h, texels.data(), w * 4);
        for (uint32_t r = 0; r < h; ++r)
            pack_422(f, &texels[static_cast<size_t>(r) * w * 4], w, out + static_cast<size_t>(r) * dst.pitch);
        return;
    }
    read_texels(s.planes[0], plane_format(f, 0), level, x, y, w, h, out, dst.pitch);
    // The same offsets as in upload_rect, now on the destination side: chroma row dst.height + dy
    // / 2, byte dx.
    if (f == format::nv12)
        read_texels(s.planes[1], plane_format(f, 1), level, x / 2, y / 2, w / 2, h / 2,
                    dst.base + static_cast<size_t>(dst.height + dy / 2) * dst.pitch + dx, dst.pitch);
}

// Copies the w × h rectangle at (sx, sy) of one CPU image to (dx, dy) of another, with
// NV12's chroma rectangle (halved) beside its luma.
void copy_cpu_rect(format f, cpu_image<const uint8_t> src, uint32_t sx, uint32_t sy, cpu_image<uint8_t> dst,
                   uint32_t dx, uint32_t dy, uint32_t w, uint32_t h) {
    const uint32_t bpp = cpu_bytes_per_pixel(f);
    copy_rows(dst.base + static_cast<size_t>(dy) * dst.pitch + static_cast<size_t>(dx) * bpp, dst.pitch,
              src.base + static_cast<size_t>(sy) * src.pitch + static_cast<size_t>(sx) * bpp, src.pitch,
              static_cast<size_t>(w) * bpp, h);
    // A chroma row also takes w bytes: w / 2 pairs of 2 bytes each.
    if (f == format::nv12)
        copy_rows(dst.base + static_cast<size_t>(dst.height + dy / 2) * dst.pitch + dx, dst.pitch,
                  src.base + static_cast<size_t>(src.height + sy / 2) * src.pitch + sx, src.pitch, w, h / 2);
}

// Dynamic textures count as GPU textures although they keep CPU memory too; that memory is only
// where Map lets the caller write.
bool on_gpu(const texture2d_desc& d) { return d.use != usage::staging; }

// Shareable textures by handle, for every device of the process.
struct shared_registry {
    std::mutex lock;
    uint64_t next = 0x40000002;
    struct entry {
        // Weak, so the table does not keep a texture alive after its last user has gone.
        // open_shared_resource removes such entries when it meets them.
        std::weak_ptr<texture_storage> storage;
        texture2d_desc desc;
    };
    std::map<uint64_t, entry> entries;
};

// A function-local static is built at the first call, and C++ makes that initialisation
// thread-safe.
shared_registry& registry() {
    static shared_registry r;
    return r;
}

// Built programs are objects of the share group, made once for the process.
struct program_cache {
    std::mutex lock;
    GLuint names[kProgramCount] = {};
    // Set even when the build fails, so a broken program is not compiled again at every request.
    bool tried[kProgramCount] = {};
};

program_cache& programs() {
    static program_cache c;
    return c;
}

// Needs a current GL context, which create_shader provides. The lock is held during the build, so
// two threads asking for one program get a single GL object. A result of 0 means the build failed,
// now or earlier.
GLuint cached_program(program p) {
    program_cache& c = programs();
    std::lock_guard<std::mutex> hold(c.lock);
    const int i = static_cast<int>(p);
    if (c.tried[i]) return c.names[i];
    c.tried[i] = true;
    const program_info& info = program_source(p);
    const GLenum type = info.kind == stage::vertex  ? GL_VERTEX_SHADER
                        : info.kind == stage::pixel ? GL_FRAGMENT_SHADER
                                                    : GL_COMPUTE_SHADER;
    c.names[i] = build_program(type, info.glsl);
    return c.names[i];
}

GLenum gl_blend(blend_factor b) {
    switch (b) {
        case blend_factor::zero: return GL_ZERO;
        case blend_factor::one: return GL_ONE;
        case blend_factor::src_alpha: return GL_SRC_ALPHA;
        case blend_factor::inv_src_alpha: return GL_ONE_MINUS_SRC_ALPHA;
    }
    return GL_ONE;
}

// Tells the results that end a device for good from those that fail a single present; present
// stores the former in the device.
bool removal_code(hresult r) {
    return r == hr::dxgi_device_removed || r == hr::d3d_device_removed || r == hr::dxgi_device_reset;
}

}  // namespace

// ---- device creation ----

hresult create_device(const std::shared_ptr<adapter>& a, driver_type type, const feature_level* levels,
                      uint32_t level_count, std::shared_ptr<device>* out, feature_level* level) {
    fault_point("D3D11CreateDevice");
    const fault_plan faults = current_faults();
    // A configured failure wins over the argument checks below.
    if (faults.device_creation_result != 0) return faults.device_creation_result;
    // A null adapter goes only with the hardware type and a given adapter only with another type,
    // as in Direct3D.
    if ((a == nullptr) != (type == driver_type::hardware)) return hr::invalid_arg;
    static const feature_level kDefault[] = {feature_level::level_11_0, feature_level::level_10_1,
                                             feature_level::level_10_0};
    if (levels == nullptr || level_count == 0) levels = kDefault, level_count = 3;
    // The caller's order decides: the first level not above the maximum is taken. With 11_1, 11_0,
    // 10_1 and a maximum of 11_0 the result is 11_0. The loop goes on after a match, so a rejected
    // 11_1 fails the call even when it stands later in the list.
    const feature_level* chosen = nullptr;
    for (uint32_t i = 0; i < level_count; ++i) {
        if (levels[i] == feature_level::level_11_1 && faults.reject_feature_level_11_1) return hr::invalid_arg;
        if (chosen == nullptr && static_cast<uint32_t>(levels[i]) <= faults.max_feature_level) chosen = &levels[i];
    }
    if (chosen == nullptr) return hr::dxgi_unsupported;
    // Like a machine without a GPU: no adapter here has a hardware device.
    if (!device_allowed()) return hr::dxgi_unsupported;
    std::shared_ptr<adapter> on = a;
    // The default adapter is the first one of the current topology.
    if (on == nullptr) {
        const topology t = current_topology();
        if (t.adapters.empty()) return hr::dxgi_unsupported;
        on = std::make_shared<adapter>(t.adapters.front());
    }
    std::unique_ptr<gl_context> gl = gl_context::create();
    if (gl == nullptr) return hr::fail;
    if (!gl->enter()) return hr::fail;  // a context that cannot be made current is no device
    if (out == nullptr) return hr::ok;  // D3D's "can a device be made" probe
    std::shared_ptr<device> d(new device());  // private constructor; `d` and its copies own it
    d->gl_ = std::move(gl);
    // Declared after the device, so it lets the context go before a device that is not
    // handed out is destroyed.
    const auto in_use = d->gl_->enter();
    d->adapter_ = std::move(on);
    d->level_ = *chosen;
    d->context_.reset(new device_context(d.get()));  // private constructor; the device owns it
    device_context& c = *d->context_;
    // Direct3D's clip conventions: the origin at the upper left and depth from 0 to 1. The setting
    // belongs to the GL context and stays, so draw need not repeat it.
    glClipControl(GL_UPPER_LEFT, GL_ZERO_TO_ONE);
    glDisable(GL_CULL_FACE);
    glDisable(GL_DEPTH_TEST);
    glCreateVertexArrays(1, &c.vertex_array_);
    const GLuint vao = c.vertex_array_;
    // The one vertex layout there is: four floats at byte 0, four at 16 and two at 32, 40 bytes in
    // all. Every attribute reads binding 0, where draw attaches the current vertex buffer.
    const GLuint sizes[3] = {4, 4, 2}, offsets[3] = {0, 16, 32};
    for (GLuint i = 0; i < 3; ++i) {
        glEnableVertexArrayAttrib(vao, i);
        glVertexArrayAttribFormat(vao, i, sizes[i], GL_FLOAT, GL_FALSE, offsets[i]);
        glVertexArrayAttribBinding(vao, i, 0);
    }
    // A pipeline object lets draw combine separately built vertex and pixel programs without
    // linking each pair.
    glCreateProgramPipelines(1, &c.pipeline_);
    *out = std::move(d);
    if (level != nullptr) *level = *chosen;
    return hr::ok;
}

device::~device() {
    // Vertex arrays and program pipelines are not shared between GL contexts, so they must be
    // deleted while this device's own context is current.
    if (const auto in_use = enter(); in_use && context_) {
        glDeleteVertexArrays(1, &context_->vertex_array_);
        glDeleteProgramPipelines(1, &context_->pipeline_);
    }
    // Lets go of the resources still bound. Those with GL names hold their own reference to the GL
    // context and enter it themselves.
    context_.reset();
}

// Does not look at removed_, so destruction still works on a removed device; device_context::enter
// adds that check.
gl_context::scope device::enter() { return gl_ ? gl_->enter() : gl_context::none(); }

// Checks the description first, so a refused one has allocated nothing. Then it makes CPU memory,
// GL storage or both, fills level 0 from `initial`, and finally publishes a shared texture.
hresult device::create_texture2d(const texture2d_desc& desc, const void* initial, uint32_t initial_pitch,
                                 std::shared_ptr<texture2d>* out) {
    note_call("CreateTexture2D");
    if (out == nullptr) return hr::invalid_arg;
    if (removed_ != hr::ok) return removed_;
    const format f = desc.fmt;
    if (cpu_bytes_per_pixel(f) == 0 || desc.width == 0 || desc.height == 0 || desc.width > kMaxSide ||
        desc.height > kMaxSide)
        return hr::invalid_arg;
    // Chroma is halved, in both directions for NV12 and across for the packed pairs, so odd sizes
    // would leave half a sample.
    if ((f == format::nv12 && (desc.width % 2 != 0 || desc.height % 2 != 0)) || (is_packed_422(f) && desc.width % 2 != 0))
        return hr::invalid_arg;
    // A request for 0 levels means the full chain. The resolved number is stored in the texture's
    // description, so later level checks compare with a real count.
    const uint32_t levels = desc.mip_levels == 0 ? full_mip_chain(desc.width, desc.height) : desc.mip_levels;
    if (levels > full_mip_chain(desc.width, desc.height)) return hr::invalid_arg;
    switch (desc.use) {
        case usage::staging:
            if (desc.bind_flags != 0 || desc.cpu_access_flags == 0 || levels != 1) return hr::invalid_arg;
            break;
        case usage::dynamic:
            // Map and unmap handle the whole of level 0 of a dynamic texture and write only, hence
            // one level and no CPU reads.
            if (desc.cpu_access_flags != cpu_access::write || levels != 1 || (desc.bind_flags & bind::render_target))
                return hr::invalid_arg;
            break;
        case usage::default_usage:
            if (desc.cpu_access_flags != 0) return hr::invalid_arg;
            break;
    }
    // Compared with the whole mask because both flags are needed; a plain test for non-zero would
    // accept either one.
    if ((desc.misc_flags & misc::generate_mips) &&
        (desc.bind_flags & (bind::render_target | bind::shader_resource)) != (bind::render_target | bind::shader_resource))
        return hr::invalid_arg;
    // dispatch binds the view as a GL_R8 image, which only an r8 texture matches.
    if ((desc.bind_flags & bind::unordered_access) && (f != format::r8 || level_ < feature_level::level_11_0))
        return hr::invalid_arg;
    if ((desc.bind_flags & bind::render_target) && f != format::b8g8r8a8 && f != format::b8g8r8x8 &&
        f != format::r8 && f != format::r8g8)
        return hr::invalid_arg;
    const auto in_use = enter();
    if (!in_use) return hr::fail;

    auto storage = std::make_shared<texture_storage>();
    storage->context = gl_;
    texture2d_desc d = desc;
    d.mip_levels = levels;
    // Default textures have no CPU side: their memory stays empty and their pitch 0. The others
    // start out zeroed.
    if (d.use != usage::default_usage) {
        storage->pitch = aligned_pitch(f, d.width);
        storage->memory.assign(static_cast<size_t>(storage->pitch) * memory_rows(f, d.height), 0);
    }
    if (on_gpu(d)) {
        storage->plane_count = f == format::nv12 ? 2 : 1;
        for (int p = 0; p < storage->plane_count; ++p) {
            glCreateTextures(GL_TEXTURE_2D, 1, &storage->planes[p]);
            // Plane 1 exists for NV12 only and has half the size both ways: 1920 × 1080 gives 960
            // × 540 chroma pairs.
            const uint32_t div = p == 0 ? 1 : 2;
            glTextureStorage2D(storage->planes[p], static_cast<GLsizei>(levels), plane_format(f, p).internal,
                               d.width / div, d.height / div);
            // Sampling must not go past the levels that were allocated.
            glTextureParameteri(storage->planes[p], GL_TEXTURE_MAX_LEVEL, static_cast<GLint>(levels - 1));
            // The fourth byte of this format has no meaning, so shaders are made to read alpha as
            // 1.
            if (f == format::b8g8r8x8) glTextureParameteri(storage->planes[p], GL_TEXTURE_SWIZZLE_A, GL_ONE);
        }
        // Any GL error during allocation is reported as lack of memory. `storage` deletes the
        // names already made when it goes out of scope.
        if (glGetError() != GL_NO_ERROR) return hr::out_of_memory;
    }
    if (initial != nullptr) {
        const auto* src = static_cast<const uint8_t*>(initial);
        if (on_gpu(d)) {
            // A dynamic texture's initial pixels go to the GPU alone; the memory that Map hands
            // out stays zero.
            upload_rect(*storage, f, 0, 0, 0, d.width, d.height, {src, initial_pitch, d.height}, 0, 0);
        } else {
            copy_cpu_rect(f, {src, initial_pitch, d.height}, 0, 0, {storage->memory.data(), storage->pitch, d.height},
                          0, 0, d.width, d.height);
        }
    }
    auto t = std::make_shared<texture2d>();
    t->desc_ = d;
    t->owner_ = this;
    t->storage_ = std::move(storage);
    if (d.misc_flags & misc::shared) {
        shared_registry& r = registry();
        std::lock_guard<std::mutex> hold(r.lock);
        // Handle 0 means "not shared" throughout, and commands that write a texture test for it.
        // Handles grow by 4 under the registry's lock, so no two live textures get the same one.
        t->handle_ = r.next;
        r.next += 4;
        r.entries[t->handle_] = {t->storage_, d};
        // Another context may read the texture as soon as it has the handle, so the upload must be
        // complete by then.
        glFinish();
    }
    *out = std::move(t);
    return hr::ok;
}

buffer::~buffer() {
    if (const auto in_use = (name_ != 0 && context_) ? context_->enter() : gl_context::none()) glDeleteBuffers(1, &name_);
}

hresult device::create_buffer(const buffer_desc& desc, const void* initial, std::shared_ptr<buffer>* out) {
    if (out == nullptr || desc.byte_width == 0) return hr::invalid_arg;
    if (removed_ != hr::ok) return removed_;
    // Constant buffers consist of 16-byte registers: 32 bytes pass, 20 are refused.
    if ((desc.bind_flags & bind::constant_buffer) && desc.byte_width % 16 != 0) return hr::invalid_arg;
    // Dynamic usage and CPU write access must come together; either without the other is refused.
    if (desc.use == usage::staging || (desc.use == usage::dynamic) != (desc.cpu_access_flags == cpu_access::write))
        return hr::invalid_arg;
    const auto in_use = enter();
    if (!in_use) return hr::fail;
    auto b = std::make_shared<buffer>();
    b->desc_ = desc;
    b->context_ = gl_;
    glCreateBuffers(1, &b->name_);
    // The storage is immutable in size, and the flag is what allows glNamedBufferSubData to change
    // its contents later. Without `initial` the contents are undefined.
    glNamedBufferStorage(b->name_, desc.byte_width, initial, GL_DYNAMIC_STORAGE_BIT);
    // Map hands out this copy and unmap uploads it, so the GL buffer is never mapped itself.
    if (desc.use == usage::dynamic) b->shadow_.assign(desc.byte_width, 0);
    *out = std::move(b);
    return hr::ok;
}

hresult device::create_shader_resource_view(const std::shared_ptr<texture2d>& t, format view_format,
                                            std::shared_ptr<shader_resource_view>* out) {
    fault_point("CreateShaderResourceView");
    if (out == nullptr || t == nullptr || !(t->desc_.bind_flags & bind::shader_resource)) return hr::invalid_arg;
    if (removed_ != hr::ok) return removed_;
    int plane = 0;
    if (t->desc_.fmt == format::nv12) {
        if (view_format == format::r8g8)
            plane = 1;
        else if (view_format != format::r8)
            return hr::invalid_arg;
    } else if (view_format == format::unknown) {
        view_format = t->desc_.fmt;
    } else if (view_format != t->desc_.fmt) {
        return hr::invalid_arg;
    }
    auto v = std::make_shared<shader_resource_view>();
    v->texture_ = t;
    v->format_ = view_format;
    v->plane_ = plane;
    *out = std::move(v);
    return hr::ok;
}

render_target_view::~render_target_view() {
    if (const auto in_use = (framebuffer_ != 0 && context_) ? context_->enter() : gl_context::none()) glDeleteFramebuffers(1, &framebuffer_);
}

hresult device::create_render_target_view(const std::shared_ptr<texture2d>& t, std::shared_ptr<render_target_view>* out) {
    if (out == nullptr || t == nullptr || !(t->desc_.bind_flags & bind::render_target)) return hr::invalid_arg;
    if (removed_ != hr::ok) return removed_;
    const auto in_use = enter();
    if (!in_use) return hr::fail;
    auto v = std::make_shared<render_target_view>();
    v->texture_ = t;
    // Framebuffers are not shared between GL contexts, so the view keeps the one it was made in
    // for its destructor.
    v->context_ = gl_;
    glCreateFramebuffers(1, &v->framebuffer_);
    // Level 0 of the first plane is what gets drawn into.
    glNamedFramebufferTexture(v->framebuffer_, GL_COLOR_ATTACHMENT0, t->storage_->planes[0], 0);
    if (glCheckNamedFramebufferStatus(v->framebuffer_, GL_DRAW_FRAMEBUFFER) != GL_FRAMEBUFFER_COMPLETE)
        return hr::invalid_arg;
    *out = std::move(v);
    return hr::ok;
}

hresult device::create_unordered_access_view(const std::shared_ptr<texture2d>& t,
                                             std::shared_ptr<unordered_access_view>* out) {
    if (out == nullptr || t == nullptr || !(t->desc_.bind_flags & bind::unordered_access)) return hr::invalid_arg;
    if (removed_ != hr::ok) return removed_;
    // No GL object is needed here, as dispatch binds the texture's own name as an image.
    auto v = std::make_shared<unordered_access_view>();
    v->texture_ = t;
    *out = std::move(v);
    return hr::ok;
}

// The three public creators end here. `s` must be the stage the program was written for, and
// `call` is the name under which this step appears to fault_point.
hresult device::create_shader(program p, stage s, const char* call, std::shared_ptr<shader>* out) {
    fault_point(call);
    if (out == nullptr || program_source(p).kind != s) return hr::invalid_arg;
    if (removed_ != hr::ok) return removed_;
    // Compute shaders need feature level 11_0.
    if (s == stage::compute && level_ < feature_level::level_11_0) return hr::invalid_arg;
    const auto in_use = enter();
    if (!in_use) return hr::fail;
    const GLuint name = cached_program(p);
    if (name == 0) return hr::fail;
    auto sh = std::make_shared<shader>();
    sh->id_ = p;
    // The name belongs to the process-wide cache, so shader objects made from the same program
    // share it and must not delete it.
    sh->name_ = name;
    *out = std::move(sh);
    return hr::ok;
}

hresult device::create_vertex_shader(program p, std::shared_ptr<shader>* out) {
    return create_shader(p, stage::vertex, "CreateVertexShader", out);
}
hresult device::create_pixel_shader(program p, std::shared_ptr<shader>* out) {
    return create_shader(p, stage::pixel, "CreatePixelShader", out);
}
hresult device::create_compute_shader(program p, std::shared_ptr<shader>* out) {
    return create_shader(p, stage::compute, "CreateComputeShader", out);
}

sampler_state::~sampler_state() {
    if (const auto in_use = (name_ != 0 && context_) ? context_->enter() : gl_context::none()) glDeleteSamplers(1, &name_);
}

hresult device::create_sampler_state(const sampler_desc& desc, std::shared_ptr<sampler_state>* out) {
    if (out == nullptr) return hr::invalid_arg;
    if (removed_ != hr::ok) return removed_;
    const auto in_use = enter();
    if (!in_use) return hr::fail;
    auto s = std::make_shared<sampler_state>();
    s->context_ = gl_;
    glCreateSamplers(1, &s->name_);
    const bool linear = desc.f == filter::min_mag_mip_linear;
    // The linear filter also blends between mip levels, while the other takes the nearest texel of
    // the nearest level. GL has no mip choice for magnification.
    glSamplerParameteri(s->name_, GL_TEXTURE_MIN_FILTER, linear ? GL_LINEAR_MIPMAP_LINEAR : GL_NEAREST_MIPMAP_NEAREST);
    glSamplerParameteri(s->name_, GL_TEXTURE_MAG_FILTER, linear ? GL_LINEAR : GL_NEAREST);
    for (GLenum axis : {GL_TEXTURE_WRAP_S, GL_TEXTURE_WRAP_T, GL_TEXTURE_WRAP_R})
        glSamplerParameteri(s->name_, axis, GL_CLAMP_TO_EDGE);
    const float border[4] = {1, 1, 1, 1};
    glSamplerParameterfv(s->name_, GL_TEXTURE_BORDER_COLOR, border);
    *out = std::move(s);
    return hr::ok;
}

hresult device::create_blend_state(const blend_desc& desc, std::shared_ptr<blend_state>* out) {
    if (out == nullptr) return hr::invalid_arg;
    // A plain record; draw translates it into GL state, so no GL context is needed.
    auto b = std::make_shared<blend_state>();
    b->desc_ = desc;
    *out = std::move(b);
    return hr::ok;
}

hresult device::create_rasterizer_state(const rasterizer_desc& desc, std::shared_ptr<rasterizer_state>* out) {
    if (out == nullptr) return hr::invalid_arg;
    auto r = std::make_shared<rasterizer_state>();
    r->desc_ = desc;
    *out = std::move(r);
    return hr::ok;
}

hresult device::open_shared_resource(uint64_t handle, std::shared_ptr<texture2d>* out) {
    fault_point("OpenSharedResource");
    if (out == nullptr) return hr::invalid_arg;
    if (removed_ != hr::ok) return removed_;
    shared_registry& r = registry();
    // Held to the end, because `found` points into the table and another thread could change it.
    std::lock_guard<std::mutex> hold(r.lock);
    const auto found = r.entries.find(handle);
    if (found == r.entries.end()) return hr::invalid_arg;
    // Turns the weak reference into an owning one, which fails once every texture using the
    // storage has gone. The dead entry is then dropped and the handle treated as unknown.
    std::shared_ptr<texture_storage> storage = found->second.storage.lock();
    if (storage == nullptr) {
        r.entries.erase(found);
        return hr::invalid_arg;
    }
    auto t = std::make_shared<texture2d>();
    t->desc_ = found->second.desc;
    // The new object belongs to this device but shares the storage, so drawing through either is
    // seen by both.
    t->owner_ = this;
    t->handle_ = handle;
    t->storage_ = std::move(storage);
    *out = std::move(t);
    return hr::ok;
}

// ---- the immediate context ----

gl_context::scope device_context::enter() {
    // On a removed device the scope is empty, and commands that ask for one return without doing
    // anything.
    return device_->removed_ == hr::ok ? device_->enter() : gl_context::none();
}

hresult device_context::map(const std::shared_ptr<texture2d>& t, uint32_t subresource, map_type type,
                            mapped_subresource* out) {
    fault_point("Map");
    if (t == nullptr || out == nullptr || subresource != 0) return hr::invalid_arg;
    if (device_->removed_ != hr::ok) return device_->removed_;
    const texture2d_desc& d = t->desc_;
    const bool readable = (d.cpu_access_flags & cpu_access::read) != 0;
    const bool writable = (d.cpu_access_flags & cpu_access::write) != 0;
    // A staging texture's memory is the texture itself, so the pointer shows its real contents and
    // each access must be allowed by the CPU flags. A dynamic texture takes write_discard only,
    // since its memory is not read back from the GPU.
    if (d.use == usage::staging) {
        if ((type == map_type::read && !readable) || (type == map_type::write && !writable) ||
            type == map_type::write_discard)
            return hr::invalid_arg;
    } else if (d.use != usage::dynamic || type != map_type::write_discard) {
        return hr::invalid_arg;
    }
    out->data = t->storage_->memory.data();
    out->row_pitch = t->storage_->pitch;
    // The size of the whole allocation, including NV12's chroma rows and the padding of each row.
    out->depth_pitch = static_cast<uint32_t>(t->storage_->memory.size());
    return hr::ok;
}

void device_context::unmap(const std::shared_ptr<texture2d>& t, uint32_t subresource) {
    // Writes to a staging texture are already in place, so only dynamic ones need an upload.
    if (t == nullptr || subresource != 0 || t->desc_.use != usage::dynamic) return;
    const auto in_use = enter();
    if (!in_use) return;
    const texture_storage& s = *t->storage_;
    const texture2d_desc& d = t->desc_;
    // The whole texture is sent, not just what the caller changed. Parts left alone after map
    // carry whatever the memory held before.
    upload_rect(s, d.fmt, 0, 0, 0, d.width, d.height, {s.memory.data(), s.pitch, d.height}, 0, 0);
    // Devices that opened the texture have no other signal in this code that the pixels are ready,
    // so the upload is waited for.
    if (t->handle_ != 0) glFinish();
}

hresult device_context::map(const std::shared_ptr<buffer>& b, map_type type, mapped_subresource* out) {
    fault_point("Map");
    if (b == nullptr || out == nullptr || b->desc_.use != usage::dynamic || type != map_type::write_discard)
        return hr::invalid_arg;
    if (device_->removed_ != hr::ok) return device_->removed_;
    // The pointer stays the same between maps, because the shadow is sized once at creation.
    out->data = b->shadow_.data();
    out->row_pitch = out->depth_pitch = b->desc_.byte_width;
    return hr::ok;
}

void device_context::unmap(const std::shared_ptr<buffer>& b) {
    if (b == nullptr || b->desc_.use != usage::dynamic) return;
    const auto in_use = enter();
    if (!in_use) return;
    glNamedBufferSubData(b->name_, 0, b->desc_.byte_width, b->shadow_.data());
}

void device_context::update_subresource(const std::shared_ptr<texture2d>& t, uint32_t subresource, const box* region,
                                        const void* data, uint32_t row_pitch) {
    fault_point("UpdateSubresource");
    if (t == nullptr || data == nullptr || t->desc_.use != usage::default_usage || subresource >= t->desc_.mip_levels)
        return;
    const auto in_use = enter();
    if (!in_use) return;
    const uint32_t w = mip_size(t->desc_.width, subresource), h = mip_size(t->desc_.height, subresource);
    // Without a region the whole level is written, measured at that level's size rather than the
    // texture's.
    box b = region != nullptr ? *region : box{0, 0, 0, w, h, 1};
    // A box that is empty or reaches outside the level is refused whole, not clipped.
    if (b.right > w || b.bottom > h || b.left >= b.right || b.top >= b.bottom) return;
    // The data describes the box alone, so its height is passed as the image height. For an NV12
    // box of 64 × 32 the chroma is expected from row 32 of `data`.
    upload_rect(*t->storage_, t->desc_.fmt, subresource, b.left, b.top, b.right - b.left, b.bottom - b.top,
                {static_cast<const uint8_t*>(data), row_pitch, b.bottom - b.top}, 0, 0);
    if (t->handle_ != 0) glFinish();
}

void device_context::update_subresource(const std::shared_ptr<buffer>& b, const void* data) {
    fault_point("UpdateSubresource");
    if (b == nullptr || data == nullptr || b->desc_.use != usage::default_usage) return;
    const auto in_use = enter();
    if (!in_use) return;
    glNamedBufferSubData(b->name_, 0, b->desc_.byte_width, data);
}

void device_context::copy_resource(const std::shared_ptr<texture2d>& dst, const std::shared_ptr<texture2d>& src) {
    if (dst == nullptr || src == nullptr) return;
    const texture2d_desc &d = dst->desc_, &s = src->desc_;
    // Resources that do not match are skipped silently, as the call has no result to report with.
    if (d.width != s.width || d.height != s.height || d.fmt != s.fmt) return;
    copy_subresource_region(dst, 0, 0, 0, src, 0, nullptr);
    // Only levels both textures have are copied: 5 and 3 levels give level 0 above and levels 1
    // and 2 here.
    for (uint32_t level = 1; level < std::min(d.mip_levels, s.mip_levels); ++level)
        copy_subresource_region(dst, level, 0, 0, src, level, nullptr);
}

void device_context::copy_subresource_region(const std::shared_ptr<texture2d>& dst, uint32_t dst_subresource,
                                             uint32_t x, uint32_t y, const std::shared_ptr<texture2d>& src,
                                             uint32_t src_subresource, const box* region) {
    // A copy within one texture is refused, even between different levels.
    if (dst == nullptr || src == nullptr || dst == src) return;
    const auto in_use = enter();
    if (!in_use) return;
    const texture2d_desc &d = dst->desc_, &s = src->desc_;
    if (d.fmt != s.fmt || dst_subresource >= d.mip_levels || src_subresource >= s.mip_levels) return;
    if (d.use == usage::dynamic) return;  // Direct3D does not copy into dynamic textures
    const uint32_t sw = mip_size(s.width, src_subresource), sh = mip_size(s.height, src_subresource);
    const uint32_t dw = mip_size(d.width, dst_subresource), dh = mip_size(d.height, dst_subresource);
    const box b = region != nullptr ? *region : box{0, 0, 0, sw, sh, 1};
    if (b.left >= b.right || b.top >= b.bottom || b.right > sw || b.bottom > sh) return;
    const uint32_t w = b.right - b.left, h = b.bottom - b.top;
    // The destination is not clipped either: 32 pixels placed at x = 40 of a 64-wide level would
    // end at 72, so nothing is copied.
    if (x + w > dw || y + h > dh) return;
    const bool planar = s.fmt == format::nv12;
    // Each chroma sample covers 2 × 2 pixels, so odd positions or sizes would split one. The
    // halving in the copies below relies on this check.
    if (planar && (b.left % 2 || b.top % 2 || w % 2 || h % 2 || x % 2 || y % 2)) return;
    const texture_storage &ss = *src->storage_, &ds = *dst->storage_;
    const format f = s.fmt;
    // The path depends on where each side lives. Two GPU textures are copied by GL without going
    // through the CPU; for NV12 the chroma plane is copied with all its coordinates halved.
    if (on_gpu(s) && on_gpu(d)) {
        for (int p = 0; p < ss.plane_count; ++p) {
            const uint32_t div = p == 0 ? 1 : 2;
            glCopyImageSubData(ss.planes[p], GL_TEXTURE_2D, src_subresource, b.left / div, b.top / div, 0, ds.planes[p],
                               GL_TEXTURE_2D, dst_subresource, x / div, y / div, 0, w / div, h / div, 1);
        }
    } else if (on_gpu(s)) {
        // Into a staging texture: the GPU rectangle read straight into its memory.
        read_rect(ss, f, src_subresource, b.left, b.top, w, h, {dst->storage_->memory.data(), ds.pitch, dh}, x, y);
    } else if (on_gpu(d)) {
        // Out of a staging texture: its rectangle uploaded straight from its memory.
        upload_rect(ds, f, dst_subresource, x, y, w, h, {ss.memory.data(), ss.pitch, sh}, b.left, b.top);
    } else {
        // Both sides are staging memory. Each level height marks where that side's chroma rows
        // begin, so textures of different heights can be copied.
        copy_cpu_rect(f, {ss.memory.data(), ss.pitch, sh}, b.left, b.top, {dst->storage_->memory.data(), ds.pitch, dh},
                      x, y, w, h);
    }
    if (dst->handle_ != 0) glFinish();
}

void device_context::generate_mips(const std::shared_ptr<shader_resource_view>& view) {
    // The permission comes from the texture's creation flags, which also guarantee that it can be
    // drawn into and sampled.
    if (view == nullptr || !(view->texture_->desc_.misc_flags & misc::generate_mips)) return;
    const auto in_use = enter();
    if (!in_use) return;
    glGenerateTextureMipmap(view->texture_->storage_->planes[0]);
}

// The shared pointer keeps the view alive while it is bound, even after the caller has let go of
// it. GL sees the change at the next draw.
void device_context::om_set_render_target(const std::shared_ptr<render_target_view>& rtv) { rtv_ = rtv; }
void device_context::om_set_blend_state(const std::shared_ptr<blend_state>& state) { blend_ = state; }

void device_context::ia_set_vertex_buffer(const std::shared_ptr<buffer>& b, uint32_t stride, uint32_t offset) {
    vertex_buffer_ = b;
    stride_ = stride;
    offset_ = offset;
}

void device_context::vs_set_constant_buffer(uint32_t slot, const std::shared_ptr<buffer>& b) {
    // Slots out of range are ignored, and a null buffer unbinds the slot.
    if (slot < vs_cb_.size()) vs_cb_[slot] = b;
}
std::shared_ptr<buffer> device_context::vs_get_constant_buffer(uint32_t slot) const {
    return slot < vs_cb_.size() ? vs_cb_[slot] : nullptr;
}
void device_context::ps_set_constant_buffer(uint32_t slot, const std::shared_ptr<buffer>& b) {
    if (slot < ps_cb_.size()) ps_cb_[slot] = b;
}
void device_context::cs_set_constant_buffer(uint32_t slot, const std::shared_ptr<buffer>& b) {
    if (slot < cs_cb_.size()) cs_cb_[slot] = b;
}

void device_context::ps_set_shader_resources(uint32_t slot, uint32_t count,
                                             const std::shared_ptr<shader_resource_view>* views) {
    fault_point("PSSetShaderResources");
    // Slots past the last are dropped, and a null array clears the range. The binding keeps the
    // views alive, which also counts as use of a swap chain's buffer in resize_buffers.
    for (uint32_t i = 0; i < count && slot + i < kSlots; ++i)
        ps_srv_[slot + i] = views != nullptr ? views[i] : nullptr;
}

void device_context::cs_set_shader_resources(uint32_t slot, uint32_t count,
                                             const std::shared_ptr<shader_resource_view>* views) {
    for (uint32_t i = 0; i < count && slot + i < kSlots; ++i)
        cs_srv_[slot + i] = views != nullptr ? views[i] : nullptr;
}

void device_context::cs_set_unordered_access_view(uint32_t slot, const std::shared_ptr<unordered_access_view>& view) {
    // Only one writable slot exists; others are ignored.
    if (slot == 0) cs_uav_ = view;
}

void device_context::ps_set_sampler(uint32_t slot, const std::shared_ptr<sampler_state>& s) {
    if (slot < kSlots) ps_sampler_[slot] = s;
}

void device_context::clear_render_target_view(const std::shared_ptr<render_target_view>& rtv,
                                              const std::array<float, 4>& rgba) {
    if (rtv == nullptr) return;
    const auto in_use = enter();
    if (!in_use) return;
    // GL limits clears to the scissor box and the colour mask, whereas a Direct3D clear covers the
    // whole view. draw sets the scissor test again for itself.
    glDisable(GL_SCISSOR_TEST);
    glColorMaski(0, GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
    glClearNamedFramebufferfv(rtv->framebuffer_, GL_COLOR, 0, rgba.data());
}

void device_context::draw(uint32_t count, uint32_t start) {
    // Every recorded binding is applied again below, so nothing depends on the GL state a previous
    // command left behind. Missing shaders or a missing target make the draw do nothing.
    if (rtv_ == nullptr || vs_ == nullptr || ps_ == nullptr) return;
    const auto in_use = enter();
    if (!in_use) return;
    glBindFramebuffer(GL_DRAW_FRAMEBUFFER, rtv_->framebuffer_);
    glViewportIndexedf(0, viewport_.x, viewport_.y, viewport_.width, viewport_.height);
    glDepthRangeIndexed(0, viewport_.min_depth, viewport_.max_depth);
    if (rasterizer_ && rasterizer_->desc_.scissor_enable) {
        // GL takes a corner and a size where the record has edges: left 10 and right 50 become a
        // width of 40. An inverted rectangle becomes 0, since a negative size is a GL error and
        // would leave the old box in force.
        glEnable(GL_SCISSOR_TEST);
        glScissor(scissor_.left, scissor_.top, std::max(0, scissor_.right - scissor_.left),
                  std::max(0, scissor_.bottom - scissor_.top));
    } else {
        glDisable(GL_SCISSOR_TEST);
    }
    if (blend_ && blend_->desc_.enable) {
        const blend_desc& b = blend_->desc_;
        // Indexed calls touch draw buffer 0, the only one attached to a target view.
        glEnablei(GL_BLEND, 0);
        glBlendFuncSeparatei(0, gl_blend(b.src), gl_blend(b.dest), gl_blend(b.src_alpha), gl_blend(b.dest_alpha));
        glBlendEquationi(0, GL_FUNC_ADD);
    } else {
        glDisablei(GL_BLEND, 0);
    }
    // A program set with glUseProgram takes precedence over a bound pipeline, so it must be
    // cleared first.
    glUseProgram(0);
    glBindProgramPipeline(pipeline_);
    glUseProgramStages(pipeline_, GL_VERTEX_SHADER_BIT, vs_->name_);
    glUseProgramStages(pipeline_, GL_FRAGMENT_SHADER_BIT, ps_->name_);
    // GL pairs each texture unit with a sampler, while here the pixel shader names a single
    // sampler slot. That sampler is therefore bound to every unit that has a texture; with 0 the
    // texture's own parameters apply.
    const uint32_t sampler_slot = program_source(ps_->id_).sampler_slot;
    const GLuint sampler = ps_sampler_[sampler_slot] ? ps_sampler_[sampler_slot]->name_ : 0;
    for (uint32_t i = 0; i < kSlots; ++i) {
        const auto& v = ps_srv_[i];
        // For NV12 the view's plane decides whether the luma or the chroma texture is bound. Empty
        // slots are unbound, so no texture from an earlier draw remains.
        glBindTextureUnit(i, v ? v->texture_->storage_->planes[v->plane_] : 0);
        glBindSampler(i, v ? sampler : 0);
    }
    // GL has one set of uniform buffer points for all stages, so the stages are spread out: vertex
    // slot 1 goes to point 1, pixel slot 1 to point 5 and compute slot 1 to point 9 in dispatch.
    for (uint32_t s = 0; s < vs_cb_.size(); ++s) {
        glBindBufferBase(GL_UNIFORM_BUFFER, s, vs_cb_[s] ? vs_cb_[s]->name_ : 0);
        glBindBufferBase(GL_UNIFORM_BUFFER, 4 + s, ps_cb_[s] ? ps_cb_[s]->name_ : 0);
    }
    glBindVertexArray(vertex_array_);
    // Applied at draw time because the stride and offset belong to the binding, not to the vertex
    // array's attribute layout.
    glVertexArrayVertexBuffer(vertex_array_, 0, vertex_buffer_ ? vertex_buffer_->name_ : 0, offset_,
                              static_cast<GLsizei>(stride_));
    // Always a strip: 4 vertices make two triangles, enough for a rectangle.
    glDrawArrays(GL_TRIANGLE_STRIP, static_cast<GLint>(start), static_cast<GLsizei>(count));
    // Other devices may read a shared target next, so the drawing is completed before returning.
    if (rtv_->texture_->handle_ != 0) glFinish();
}

void device_context::dispatch(uint32_t x, uint32_t y, uint32_t z) {
    if (cs_ == nullptr) return;
    const auto in_use = enter();
    if (!in_use) return;
    // Compute runs through glUseProgram instead of the pipeline, and the program is cleared again
    // at the end.
    glBindProgramPipeline(0);
    glUseProgram(cs_->name_);
    for (uint32_t i = 0; i < kSlots; ++i) {
        const auto& v = cs_srv_[i];
        glBindTextureUnit(i, v ? v->texture_->storage_->planes[v->plane_] : 0);
        // No sampler objects for compute; a texture is read with its own parameters.
        glBindSampler(i, 0);
    }
    for (uint32_t s = 0; s < cs_cb_.size(); ++s)
        glBindBufferBase(GL_UNIFORM_BUFFER, 8 + s, cs_cb_[s] ? cs_cb_[s]->name_ : 0);
    // Image unit 0 gets level 0 for writing only, in the r8 format that create_texture2d demands
    // for unordered access.
    if (cs_uav_) glBindImageTexture(0, cs_uav_->texture_->storage_->planes[0], 0, GL_FALSE, 0, GL_WRITE_ONLY, GL_R8);
    glDispatchCompute(x, y, z);
    // Image writes are not ordered with later texture reads or copies by themselves; the barrier
    // makes them visible to whatever follows.
    glMemoryBarrier(GL_ALL_BARRIER_BITS);
    glUseProgram(0);
}

void device_context::flush() {
    if (const auto in_use = enter()) glFlush();
}

// ---- adapters, outputs, swap chains ----

os::ui::rect output::desktop_coordinates() const {
    os::ui::rect r;
    // Asked at each call, so the answer follows the monitor's present area. `r` keeps its initial
    // value if the query writes nothing.
    monitor_area(info_.monitor, &r);
    return r;
}

hresult adapter::enum_outputs(uint32_t index, std::shared_ptr<output>* out) const {
    if (out == nullptr) return hr::invalid_arg;
    // Callers count up from 0 until this result ends the list.
    if (index >= info_.outputs.size()) return hr::dxgi_not_found;
    auto o = std::make_shared<output>();
    o->info_ = info_.outputs[index];
    *out = std::move(o);
    return hr::ok;
}

hresult factory::create(std::shared_ptr<factory>* out) {
    if (out == nullptr) return hr::invalid_arg;
    auto f = std::make_shared<factory>();
    // A snapshot: adapters that appear or go later show up only in a newly created factory.
    f->topology_ = current_topology();
    *out = std::move(f);
    return hr::ok;
}

hresult factory::enum_adapters(uint32_t index, std::shared_ptr<adapter>* out) const {
    if (out == nullptr) return hr::invalid_arg;
    if (index >= topology_.adapters.size()) return hr::dxgi_not_found;
    *out = std::make_shared<adapter>(topology_.adapters[index]);
    return hr::ok;
}

hresult factory::create_swap_chain(const std::shared_ptr<device>& d, const swap_chain_desc& desc,
                                   std::shared_ptr<swap_chain>* out) {
    fault_point("CreateSwapChain");
    if (d == nullptr || out == nullptr || desc.width == 0 || desc.height == 0) return hr::invalid_arg;
    if (desc.fmt != format::b8g8r8a8 && desc.fmt != format::b8g8r8x8) return hr::invalid_arg;
    const bool flip = desc.effect == swap_effect::flip_discard || desc.effect == swap_effect::flip_sequential;
    // Flip presentation exchanges buffers, so a single one is refused, as DXGI does.
    if (flip && desc.buffer_count < 2) return hr::dxgi_invalid_call;
    const fault_plan faults = current_faults();
    // The two switches differ in reach: refuse_flip_discard refuses that effect alone,
    // refuse_flip_model refuses flip_sequential too.
    if ((desc.effect == swap_effect::flip_discard && (faults.refuse_flip_discard || faults.refuse_flip_model)) ||
        (desc.effect == swap_effect::flip_sequential && faults.refuse_flip_model))
        return hr::dxgi_invalid_call;
    auto sc = std::make_shared<swap_chain>();
    sc->desc_ = desc;
    sc->device_ = d;
    if (const hresult r = sc->make_back_buffer(); hr::failed(r)) return r;
    *out = std::move(sc);
    return hr::ok;
}

hresult swap_chain::make_back_buffer() {
    texture2d_desc t;
    t.width = desc_.width;
    t.height = desc_.height;
    t.fmt = desc_.fmt;
    t.bind_flags = bind::render_target | bind::shader_resource;
    // The old buffer is released before the new one is made, so both need not exist at once. If
    // creation fails the pointer stays null, which get_buffer and present check for.
    back_buffer_.reset();
    return device_->create_texture2d(t, nullptr, 0, &back_buffer_);
}

hresult swap_chain::get_buffer(uint32_t index, std::shared_ptr<texture2d>* out) {
    // Buffer 0 is the only one kept, whatever buffer_count says, and it stays the same object from
    // one present to the next.
    if (out == nullptr || index != 0 || back_buffer_ == nullptr) return hr::invalid_arg;
    *out = back_buffer_;
    return hr::ok;
}

hresult swap_chain::resize_buffers(uint32_t count, uint32_t width, uint32_t height, format fmt, uint32_t flags) {
    fault_point("ResizeBuffers");
    if (device_->removed_ != hr::ok) return device_->removed_;
    // A count above one means a caller, a view or a binding still holds the buffer. As in DXGI,
    // all of them must let go before a resize.
    if (back_buffer_.use_count() > 1) return hr::dxgi_invalid_call;
    // Zero, or an unknown format, keeps the present value: a resize to 0 × 720 changes the height
    // alone.
    if (count != 0) desc_.buffer_count = count;
    if (width != 0) desc_.width = width;
    if (height != 0) desc_.height = height;
    if (fmt != format::unknown) desc_.fmt = fmt;
    return make_back_buffer();
}

hresult swap_chain::present(uint32_t sync_interval, uint32_t flags) {
    fault_point("Present");
    if (device_->removed_ != hr::ok) return device_->removed_;
    const fault_plan faults = current_faults();
    // A test present shows nothing and is not counted.
    if (flags & kPresentTest) return faults.test_present_result;
    if (faults.present_result != 0) {
        // Stored in the device, so later creations and maps return the same code and the context
        // stops working. Other failures concern this present alone.
        if (removal_code(faults.present_result)) device_->removed_ = faults.present_result;
        return faults.present_result;
    }
    ++presents_;
    if (back_buffer_ == nullptr) return hr::ok;
    // Without a window (or its surface) there is nothing to show on; the present still counts.
    // A drawing framebuffer still bound when the window surface is first made current keeps
    // Mesa from setting the window's own framebuffer up: every later swap shows nothing.
    if (const auto in_use = device_->enter()) glBindFramebuffer(GL_FRAMEBUFFER, 0);
    // Whether the picture reached the window is not reported; the present succeeds either way.
    device_->gl_->present_texture(desc_.window, back_buffer_->storage_->planes[0], static_cast<int>(desc_.width),
                                  static_cast<int>(desc_.height));
    return hr::ok;
}

bool read_texture(device& d, const std::shared_ptr<texture2d>& t, uint32_t subresource, uint8_t* out, uint32_t pitch) {
    if (t == nullptr || out == nullptr || subresource >= t->desc().mip_levels) return false;
    const auto in_use = d.enter();
    if (!in_use) return false;
    const texture2d_desc& desc = t->desc();
    const uint32_t w = mip_size(desc.width, subresource), h = mip_size(desc.height, subresource);
    // A row of the level must fit in the caller's pitch; for NV12 the chroma row takes the same
    // number of bytes as the luma row.
    if (pitch < w * cpu_bytes_per_pixel(desc.fmt)) return false;
    // A staging texture is copied without GL. In both cases `out` must have room for the chroma
    // rows of NV12, which begin at row h.
    if (!on_gpu(desc)) {
        const texture_storage& s = *t->storage_;
        copy_cpu_rect(desc.fmt, {s.memory.data(), s.pitch, h}, 0, 0, {out, pitch, h}, 0, 0, w, h);
        return true;
    }
    read_rect(*t->storage_, desc.fmt, subresource, 0, 0, w, h, {out, pitch, h}, 0, 0);
    return true;
}

}  // namespace os::gpu
