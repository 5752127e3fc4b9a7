/*
 * Emulates the Direct3D 9 objects over OpenGL: a direct3d object lists adapters and makes devices,
 * and a device makes the textures, surfaces, buffers and shaders that wrap GL objects. The state
 * setters just record values, and draw_primitive turns the recorded state into GL calls when
 * something is drawn. Textures and surfaces share their pixels through texture_store, so the
 * pixels live as long as the last handle to them. GL work runs inside a scope taken from the
 * context, which has to stay alive until the last GL call. A process-wide machine plan supplies
 * the capabilities and the scripted results, and present, reset and the polling calls move the
 * device between its operational, lost, not-reset, hung and removed conditions.
 */
#include "os/gpu/d3d9.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>
#include <string>

#include "os/gpu/gl_api.h"
#include "os/gpu/gl_context.h"
#include "os/gpu/gl_texels.h"
#include "os/gpu/shaders.h"

namespace os::gpu::d3d9 {

// A texture's levels: GL storage for the DEFAULT and MANAGED pools, CPU memory for the
// SYSTEMMEM pool and for what a lock hands out.
struct texture_store {
    // Shared ownership keeps the context alive until the destructor has deleted the texture name.
    // It stays null for caller memory and plain surfaces, which never get a GL name.
    std::shared_ptr<gl_context> gl;
    // The counter belongs jointly to the device and its resources, so a resource that outlives the
    // device can still decrement it. A non-Ex reset is refused while it is above zero.
    std::shared_ptr<int> default_live;  // set for DEFAULT-pool textures
    format fmt = format::unknown;
    pool where = pool::default_pool;
    uint32_t usage = 0;
    // `levels` is the count the caller sees. With autogen mipmaps it is 1, while `memory` and
    // `locked` are sized for the whole chain.
    uint32_t width = 0, height = 0, levels = 1;
    // Zero means the pixels exist in CPU memory alone; unlock_rect and read_surface branch on
    // this.
    GLuint name = 0;
    // SYSTEMMEM levels are allocated at creation. Levels backed by GL start empty and are
    // allocated by their first lock. A plain FourCC surface keeps its planes one after another in
    // memory[0].
    std::vector<std::vector<uint8_t>> memory;  // per level; rows `pitch(level)` apart
    std::vector<bool> locked;
    bool mips_stale = false;  // an autogen render target drawn into since its chain was made
    bool back_buffer = false;
    // SYSTEMMEM: what UpdateTexture copies (all, or the rectangles of level 0).
    bool dirty_all = true;
    // Rectangles are already clipped to level 0 and not empty. Overlaps and duplicates are kept,
    // which costs a repeated upload and nothing else. update_texture consumes the list.
    std::vector<rect> dirty;
    // Not owned: the caller has to keep these pixels alive for as long as the texture can be a
    // source of update_texture. Rows are tightly packed, unlike the padded rows of `memory`.
    const uint8_t* borrowed = nullptr;  // the caller's pixels instead of `memory`
    bool plain = false;                 // an offscreen plain surface
    // Weak, so that holding a surface does not keep its device alive; surface::get_device fails
    // once the device is gone.
    std::weak_ptr<device> owner;        // textures and plain surfaces
    ~texture_store() {
        if (default_live) --*default_live;
        // A store without a GL name takes the empty scope and makes no GL call. Otherwise the
        // context must be current here, because the last handle may be dropped while another
        // context is in use.
        if (const auto in_use = (name != 0 && gl) ? gl->enter() : gl_context::none()) glDeleteTextures(1, &name);
    }
};

namespace {

constexpr uint32_t kPitchAlignment = 64;

// Zero doubles as the test for "not a texture format": FourCC codes and unknown formats end there,
// and the creation calls refuse them on that basis.
uint32_t bytes_per_pixel(format f) {
    switch (f) {
        case format::l8: return 1;
        case format::a8l8: return 2;
        case format::a8r8g8b8:
        case format::x8r8g8b8: return 4;
        default: return 0;
    }
}

// A8R8G8B8 is a little-endian 32-bit value, so its bytes lie in memory as B, G, R, A; that is why
// the transfer format is GL_BGRA. The default case relies on callers having refused formats
// without a texel size.
gl_texel_format gl_of(format f) {
    switch (f) {
        case format::l8: return {GL_R8, GL_RED, 1};
        case format::a8l8: return {GL_RG8, GL_RG, 2};
        default: return {GL_RGBA8, GL_BGRA, 4};
    }
}

// Rounds the row size up to a multiple of 64 bytes. An L8 row of 100 texels gives (100 + 63) / 64
// × 64 = 128, and an A8R8G8B8 row of 100 texels needs 400 bytes and gets 448.
uint32_t pitch_of(format f, uint32_t width) {
    return (bytes_per_pixel(f) * width + kPitchAlignment - 1) / kPitchAlignment * kPitchAlignment;
}
// v & (v - 1) clears the lowest set bit, so a power of two leaves nothing: 64 & 63 is 0, while 96
// & 95 is 64. Zero needs its own test because it would pass the bit trick.
bool pow2(uint32_t v) { return v != 0 && (v & (v - 1)) == 0; }

uint32_t level_pitch(const texture_store& s, uint32_t level) {
    const uint32_t w = mip_size(s.width, level);
    return s.borrowed != nullptr ? w * bytes_per_pixel(s.fmt) : pitch_of(s.fmt, w);
}
// The level is ignored for caller memory, which is limited to a single level when the texture is
// created.
const uint8_t* level_bits(const texture_store& s, uint32_t level) {
    return s.borrowed != nullptr ? s.borrowed : s.memory[level].data();
}

// A level of `from`'s CPU memory into the GL texture `to` (its own, or an UpdateTexture
// destination of the same format and size).
void upload_level(GLuint to, const texture_store& from, uint32_t level) {
    // The caller must already hold the context. The size comes from the source, so the destination
    // needs storage of the same size at this level, and the source level must have its memory
    // allocated.
    const uint32_t w = mip_size(from.width, level), h = mip_size(from.height, level);
    upload_texels(to, gl_of(from.fmt), level, 0, 0, w, h, level_bits(from, level), level_pitch(from, level));
}

// ---- the machine ----

struct machine_state {
    // Guards `plan`. The mutex is not recursive, so code holding it must not call current_machine
    // or next_scripted.
    std::mutex lock;
    // Empty means no plan was set, in which case readers see a default-constructed one and no
    // script applies.
    std::optional<machine_plan> plan;
};

// A function-local static is built on first use, under the language's thread-safe initialisation,
// so the state can be reached from other static initialisers too.
machine_state& machine() {
    static machine_state m;
    return m;
}

// Takes the next scripted result of a call, if any.
std::optional<hresult> next_scripted(std::vector<hresult> machine_plan::*script) {
    // One lock spans the test, the read and the erase, so two threads cannot take the same entry.
    // The member pointer picks which of the plan's scripts to consume. A script of {device_lost,
    // ok} yields those two in turn and then nullopt, after which callers follow their normal path.
    std::lock_guard<std::mutex> hold(machine().lock);
    if (!machine().plan || (*machine().plan.*script).empty()) return std::nullopt;
    std::vector<hresult>& s = *machine().plan.*script;
    const hresult r = s.front();
    s.erase(s.begin());
    return r;
}

// ---- programs ----

// Pre-transformed vertices: positions in render-target pixels (centres on integers).
constexpr const char* kVertexProgram = R"(#version 450 core
layout(location = 0) in vec4 position;
layout(location = 1) in vec4 color;
layout(location = 2) in vec2 tex0;
layout(location = 3) in vec2 tex1;
layout(location = 4) in vec2 tex2;
layout(location = 5) in vec2 tex3;
layout(std140, binding = 0) uniform cbTarget { vec4 target; };
out gl_PerVertex { vec4 gl_Position; };
layout(location = 0) out vec4 v_color;
layout(location = 1) out vec2 v_tex;
layout(location = 2) out vec2 v_tex1;
layout(location = 3) out vec2 v_tex2;
layout(location = 4) out vec2 v_tex3;
void main() {
    float w = position.w != 0.0 ? 1.0 / position.w : 1.0;
    vec2 p = vec2(2.0 * (position.x + 0.5) * target.z - 1.0, 1.0 - 2.0 * (position.y + 0.5) * target.w);
    gl_Position = vec4(p * w, position.z * w, w);
    v_color = color;
    v_tex = tex0;
    v_tex1 = tex1;
    v_tex2 = tex2;
    v_tex3 = tex3;
}
)";

// Where slots 0–4 find Y, U, V and alpha; every texture has its own coordinate set. L8
// samples as (L, L, L, 1), A8L8 as (L, L, L, A), A8R8G8B8 as its channels.
constexpr const char* kCoordinateSets = R"(layout(location = 2) in vec2 v_tex1;
layout(location = 3) in vec2 v_tex2;
layout(location = 4) in vec2 v_tex3;
)";
// Each plane is a separate single-channel texture with its own coordinates, since padding can make
// the planes' widths differ in proportion. The text stops inside main with y, u, v and a defined;
// conversion_tail has to complete it.
constexpr const char* kFetchPlanar = R"(layout(binding = 0) uniform sampler2D TexY;
layout(binding = 1) uniform sampler2D TexU;
layout(binding = 2) uniform sampler2D TexV;
void main() {
    float y = texture(TexY, v_tex).r, u = texture(TexU, v_tex1).r, v = texture(TexV, v_tex2).r;
    float a = 1.0;
)";
// As the planar fetch, with a fourth plane supplying alpha instead of the constant 1.
constexpr const char* kFetchPlanarAlpha = R"(layout(binding = 0) uniform sampler2D TexY;
layout(binding = 1) uniform sampler2D TexU;
layout(binding = 2) uniform sampler2D TexV;
layout(binding = 3) uniform sampler2D TexA;
void main() {
    float y = texture(TexY, v_tex).r, u = texture(TexU, v_tex1).r, v = texture(TexV, v_tex2).r;
    float a = texture(TexA, v_tex3).r;
)";
// 4:2:2 pairs seen as A8L8 (a texel a pixel) and as A8R8G8B8 (a texel a pair).
constexpr const char* kFetchYuy2 = R"(layout(binding = 0) uniform sampler2D TexY;
layout(binding = 1) uniform sampler2D TexUV;
void main() {
    vec4 c = texture(TexUV, v_tex1);
    float y = texture(TexY, v_tex).r, u = c.g, v = c.a;
    float a = 1.0;
)";
// In UYVY the luma is the second byte of each two-byte texel, so it arrives in the A of A8L8. In
// the four-byte view the bytes are U, Y, V, Y, which puts U in blue and V in red.
constexpr const char* kFetchUyvy = R"(layout(binding = 0) uniform sampler2D TexY;
layout(binding = 1) uniform sampler2D TexUV;
void main() {
    vec4 c = texture(TexUV, v_tex1);
    float y = texture(TexY, v_tex).a, u = c.b, v = c.r;
    float a = 1.0;
)";
// The chroma plane is viewed as A8L8: U is the luminance, read through .r, and V is the alpha.
constexpr const char* kFetchNv12 = R"(layout(binding = 0) uniform sampler2D TexY;
layout(binding = 1) uniform sampler2D TexUV;
void main() {
    vec4 c = texture(TexUV, v_tex1);
    float y = texture(TexY, v_tex).r, u = c.r, v = c.a;
    float a = 1.0;
)";
// This one closes main itself, so slot_text adds no conversion tail to it.
constexpr const char* kTexel = R"(layout(binding = 0) uniform sampler2D Tex;
void main() {
    o_color = texture(Tex, v_tex);
}
)";

// 4:2:2 pairs in one A8R8G8B8 texel (blue, green, red, alpha = the pair's bytes in memory
// order); pixel n = trunc(2 × u × texture width) takes the pair's first luma when even.
constexpr const char* kFetchPairYuy2 = R"(layout(binding = 0) uniform sampler2D Tex;
layout(std140, binding = 4) uniform cbParam { vec4 Param; };
void main() {
    vec4 c = texture(Tex, v_tex);
    bool odd = (int(2.0 * v_tex.x * Param.x) & 1) != 0;
    float y = odd ? c.r : c.b, u = c.g, v = c.a;
    float a = 1.0;
)";
// Bytes U, Y0, V, Y1 arrive as blue, green, red and alpha. For a texture 4 texels wide, the centre
// of pixel 5 of 8 has u = 0.6875; 2 × 0.6875 × 4 = 5.5 truncates to 5, which is odd, so the second
// luma in alpha is taken. Param.x must hold the texture width in texels.
constexpr const char* kFetchPairUyvy = R"(layout(binding = 0) uniform sampler2D Tex;
layout(std140, binding = 4) uniform cbParam { vec4 Param; };
void main() {
    vec4 c = texture(Tex, v_tex);
    bool odd = (int(2.0 * v_tex.x * Param.x) & 1) != 0;
    float y = odd ? c.a : c.g, u = c.b, v = c.r;
    float a = 1.0;
)";

// create_pixel_shader tests a 32-bit mask with one bit per slot, so this count has to stay at 32
// or below.
constexpr uint32_t kSlots = 20;
// The vertex program takes the entry right after the pixel slots, which is why the tables in
// slot_program have kSlots + 1 entries.
constexpr int kVertexProgramIndex = kSlots;

// Maps a slot to its GLSL text. Slots 0–4 and 5–9 run through the same five fetches and differ in
// the flag given to conversion_tail: slot 7 is fetch 7 % 5 = 2, YUY2, with the flag set. Slots
// 16–19 repeat the idea for packed pairs, with even slots YUY2, odd slots UYVY and the flag set
// from 18 on.
std::string slot_text(uint32_t slot) {
    const std::string head = std::string(pixel_program_head()) + kCoordinateSets;
    static const char* const kFetches[] = {kFetchPlanar, kFetchPlanarAlpha, kFetchYuy2, kFetchUyvy, kFetchNv12};
    if (slot < 10) return head + kFetches[slot % 5] + conversion_tail(slot >= 5);
    switch (slot) {
        case 10: return head + kTexel;
        case 11: return program_source(program::ps_bgra_tinted).glsl;
        case 12: return program_source(program::ps_dcc_gradients).glsl;
        case 13: return program_source(program::ps_dcc_centres).glsl;
        case 14: return program_source(program::ps_dcc_doubled).glsl;
        case 15: return program_source(program::ps_cubic).glsl;
        default: return head + (slot % 2 == 0 ? kFetchPairYuy2 : kFetchPairUyvy) + conversion_tail(slot >= 18);
    }
}

// Programs are objects of the share group, built once for the process.
GLuint slot_program(int index) {
    // Held through the build, so two threads asking for the same program cannot both compile it.
    // The caller must have a context current, since build_program runs here on the first request.
    static std::mutex lock;
    static GLuint names[kSlots + 1] = {};
    static bool tried[kSlots + 1] = {};
    std::lock_guard<std::mutex> hold(lock);
    if (tried[index]) return names[index];
    // Marked before building, so a program that fails to build is not tried again: its name stays
    // 0 and later calls return that 0 at once.
    tried[index] = true;
    const std::string text = index == kVertexProgramIndex ? std::string(kVertexProgram) : slot_text(index);
    names[index] = build_program(index == kVertexProgramIndex ? GL_VERTEX_SHADER : GL_FRAGMENT_SHADER, text.c_str());
    return names[index];
}

// Factors outside the three listed cases fall back to GL_ONE instead of failing.
GLenum gl_blend(uint32_t b) {
    switch (b) {
        case blend::zero: return GL_ZERO;
        case blend::src_alpha: return GL_SRC_ALPHA;
        case blend::inv_src_alpha: return GL_ONE_MINUS_SRC_ALPHA;
        default: return GL_ONE;
    }
}

// The two four-byte colour formats. They are the formats accepted for render targets, colour fills
// and RGB plain surfaces, and the code that handles those relies on four bytes a pixel.
bool sample_rgb(format f) { return f == format::a8r8g8b8 || f == format::x8r8g8b8; }

}  // namespace

// Capabilities are copied when a direct3d object is made, so a new plan does not change the
// profile of existing objects. Scripts and forced results are read at each call and take effect
// immediately.
void set_machine(const machine_plan& plan) {
    std::lock_guard<std::mutex> hold(machine().lock);
    machine().plan = plan;
}

// Returns a copy, so callers can examine the plan without holding the lock while another thread
// replaces it.
machine_plan current_machine() {
    std::lock_guard<std::mutex> hold(machine().lock);
    return machine().plan ? *machine().plan : machine_plan{};
}

void clear_machine() {
    std::lock_guard<std::mutex> hold(machine().lock);
    machine().plan.reset();
}

bool has_direct3d_create9() { return current_machine().has_create9; }
bool has_direct3d_create9ex() { return current_machine().has_create9ex; }

// ---- IDirect3D9 ----

std::shared_ptr<direct3d> direct3d::make(bool ex) {
    const auto d = std::make_shared<direct3d>();
    d->ex_ = ex;
    // Snapshot of the profile; devices made from this object copy it in turn, which keeps the
    // reported capabilities and the creation checks in agreement.
    d->profile_ = current_machine().profile;
    // Ordinals count outputs, not adapters: a first adapter with two outputs takes ordinals 0 and
    // 1, and the next adapter starts at 2. An adapter without outputs gets no ordinal.
    for (const adapter_info& a : current_topology().adapters)
        for (const output_info& o : a.outputs)
            d->adapters_.push_back({a, o.monitor});
    return d;
}

// Failure has no code here; a missing entry point and a wrong SDK version both give null.
std::shared_ptr<direct3d> direct3d_create9(uint32_t sdk_version) {
    fault_point("Direct3DCreate9");
    if (!has_direct3d_create9() || sdk_version != kSdkVersion) return nullptr;
    return direct3d::make(false);
}

hresult direct3d_create9ex(uint32_t sdk_version, std::shared_ptr<direct3d>* out) {
    fault_point("Direct3DCreate9Ex");
    if (out == nullptr) return hr::fail;
    const machine_plan plan = current_machine();
    if (!plan.has_create9ex) return hr::fail;
    // The scripted result is tested before the SDK version, so it wins even when the version is
    // wrong. `out` is left untouched on the error paths.
    if (plan.create9ex_result != 0) return plan.create9ex_result;
    if (sdk_version != kSdkVersion) return hr::invalid_call;
    *out = direct3d::make(true);
    return hr::ok;
}

// An ordinal out of range gives 0, the null monitor handle, as there is no result code to return.
monitor_handle direct3d::get_adapter_monitor(uint32_t adapter) const {
    return adapter < adapters_.size() ? adapters_[adapter].monitor : 0;
}

hresult direct3d::get_adapter_identifier(uint32_t adapter, uint32_t, adapter_identifier* out) const {
    if (adapter >= adapters_.size() || out == nullptr) return hr::invalid_call;
    const adapter_info& a = adapters_[adapter].adapter;
    out->description = a.description;
    out->vendor_id = a.vendor_id;
    out->device_id = a.device_id;
    out->subsys_id = a.subsys_id;
    out->revision = a.revision;
    out->driver_version = 0;
    size_t at = 0;
    // Packs the dotted version text into 64 bits, 16 bits a part with the first part highest.
    // "31.0.15.4601" becomes 0x001F0000000F11F9. Parts after the fourth are ignored.
    for (int part = 0; part < 4; ++part) {
        const size_t dot = a.driver_version.find('.', at);
        const std::string piece = a.driver_version.substr(at, dot == std::string::npos ? std::string::npos : dot - at);
        uint64_t n = 0;
        // Characters other than digits are skipped. Clamping to 0xFFFF at each digit keeps the
        // running value small however long the text is, and stops a part from spilling into its
        // neighbour's 16 bits.
        for (char c : piece)
            if (c >= '0' && c <= '9') n = std::min<uint64_t>(n * 10 + static_cast<uint64_t>(c - '0'), 0xFFFF);
        out->driver_version |= n << (48 - 16 * part);
        // With fewer than four parts the remaining fields stay zero: "9.18" gives
        // 0x0009001200000000.
        if (dot == std::string::npos) break;
        at = dot + 1;
    }
    return hr::ok;
}

hresult direct3d::get_adapter_display_mode(uint32_t adapter, display_mode* out) const {
    if (adapter >= adapters_.size() || out == nullptr) return hr::invalid_call;
    // Preset size, which stands if monitor_area does not write the area. The refresh rate and the
    // format reported below are fixed.
    os::ui::rect area{0, 0, 1920, 1080};
    monitor_area(adapters_[adapter].monitor, &area);
    *out = {static_cast<uint32_t>(area.width), static_cast<uint32_t>(area.height), 60, format::x8r8g8b8};
    return hr::ok;
}

// The Ex queries refuse an object made by direct3d_create9, even though the underlying data is the
// same.
hresult direct3d::get_adapter_display_mode_ex(uint32_t adapter, display_mode* out) const {
    if (!ex_) return hr::invalid_call;
    return get_adapter_display_mode(adapter, out);
}

hresult direct3d::get_adapter_luid(uint32_t adapter, luid* out) const {
    if (!ex_ || adapter >= adapters_.size() || out == nullptr) return hr::invalid_call;
    *out = adapters_[adapter].adapter.id;
    return hr::ok;
}

hresult direct3d::get_device_caps(uint32_t adapter, caps* out) const {
    if (adapter >= adapters_.size() || out == nullptr) return hr::invalid_call;
    out->adapter_ordinal = adapter;
    out->dev_caps = profile_.dev_caps;
    out->caps2 = profile_.caps2;
    out->texture_caps = profile_.texture_caps;
    out->pixel_shader_version = profile_.pixel_shader_version;
    out->max_texture_width = out->max_texture_height = profile_.max_texture_size;
    out->texture_filter_caps = profile_.texture_filter_caps;
    return hr::ok;
}

hresult direct3d::check_device_format(uint32_t adapter, format, uint32_t usage, resource_type, format f) const {
    if (adapter >= adapters_.size()) return hr::invalid_call;
    // FourCC formats have no texel size and are therefore reported as unavailable. L8 and A8L8
    // depend on the profile, with the same test that create_texture applies.
    if (bytes_per_pixel(f) == 0 || (f == format::l8 && !profile_.l8) || (f == format::a8l8 && !profile_.a8l8))
        return hr::not_available;
    if ((usage & usage::render_target) && !sample_rgb(f)) return hr::not_available;
    // A success code with a reservation: the format can be used, but mipmaps will not be
    // generated. Testing the result with hr::failed alone does not reveal the difference.
    if ((usage & usage::autogen_mipmap) && !profile_.autogen_mipmap) return hr::ok_no_autogen;
    return hr::ok;
}

hresult direct3d::create_device(uint32_t adapter, uint32_t, present_parameters* pp, std::shared_ptr<device>* out) {
    // Passes false even for an Ex object, so the device that results follows the non-Ex rules for
    // loss and reset. Whether a device is Ex depends on the call, not on the object it came from.
    return make_device("CreateDevice", false, adapter, pp, out);
}

hresult direct3d::create_device_ex(uint32_t adapter, uint32_t, present_parameters* pp, std::shared_ptr<device>* out) {
    if (!ex_) return hr::invalid_call;
    return make_device("CreateDeviceEx", true, adapter, pp, out);
}

// Shared by both creation calls; `call` names the fault point. Arguments are checked first, then
// the plan's forced result, then the GL context, so a forced failure appears without any GL work.
hresult direct3d::make_device(const char* call, bool ex, uint32_t adapter, present_parameters* pp,
                              std::shared_ptr<device>* out) {
    fault_point(call);
    if (pp == nullptr || out == nullptr || adapter >= adapters_.size()) return hr::invalid_call;
    if (const hresult r = current_machine().create_device_result; r != 0) return r;
    if (!device_allowed()) return hr::not_available;  // no hardware device, as without a GPU
    std::unique_ptr<gl_context> gl = gl_context::create();
    if (gl == nullptr) return hr::not_available;
    // This scope is a temporary and ends with the condition. The lasting one is taken further
    // down, after the device owns the context.
    if (!gl->enter()) return hr::not_available;  // a context that cannot be made current is no device
    // Written back into the caller's structure, so the caller sees which format was chosen.
    if (pp->back_buffer_format == format::unknown) pp->back_buffer_format = format::x8r8g8b8;
    if (pp->back_buffer_width == 0 || pp->back_buffer_height == 0) return hr::invalid_call;
    std::shared_ptr<device> d(new device());  // private constructor; `d` and its copies own it
    d->gl_ = std::move(gl);
    // Declared after the device, so it lets the context go before a device that is not
    // handed out is destroyed.
    const auto in_use = d->gl_->enter();
    d->ex_ = ex;
    d->profile_ = profile_;
    get_device_caps(adapter, &d->caps_);
    d->pp_ = *pp;
    // Matches Direct3D's conventions: depth in clip space runs from 0 to 1, and the top of the
    // image lands in row 0 of the target. Uploads, fills and scissor rectangles count rows from
    // the top as well, so drawing must do the same.
    glClipControl(GL_UPPER_LEFT, GL_ZERO_TO_ONE);
    glDisable(GL_CULL_FACE);
    glDisable(GL_DEPTH_TEST);
    glCreateVertexArrays(1, &d->vertex_arrays_);
    glCreateProgramPipelines(1, &d->pipeline_);
    glCreateFramebuffers(1, &d->framebuffer_);
    glCreateBuffers(1, &d->constants_buffer_);
    // The storage is immutable, and without GL_DYNAMIC_STORAGE_BIT the glNamedBufferSubData calls
    // in draw_primitive would be rejected.
    glNamedBufferStorage(d->constants_buffer_, sizeof d->constants_, nullptr, GL_DYNAMIC_STORAGE_BIT);
    glCreateBuffers(1, &d->target_buffer_);
    // Sixteen bytes hold the one vec4 that the vertex program reads: target width, height and
    // their reciprocals.
    glNamedBufferStorage(d->target_buffer_, 16, nullptr, GL_DYNAMIC_STORAGE_BIT);
    glCreateSamplers(static_cast<GLsizei>(device::kStages), d->samplers_.data());
    if (const hresult r = d->make_back_buffer(); hr::failed(r)) return r;
    *out = std::move(d);
    return hr::ok;
}

// ---- resources ----

uint32_t texture::level_count() const { return store_->levels; }

// Sizes are those of the requested level. The usage and pool belong to the texture as a whole and
// are the same at each level.
hresult texture::get_level_desc(uint32_t level, surface_desc* out) const {
    if (out == nullptr || level >= store_->levels) return hr::invalid_call;
    *out = {store_->fmt, resource_type::surface, store_->usage, store_->where, mip_size(store_->width, level),
            mip_size(store_->height, level)};
    return hr::ok;
}

// Hands out CPU memory; GL sees the pixels when unlock_rect uploads them. The checks come before
// the locked flag is set, so a refused lock leaves the level lockable.
hresult texture::lock_rect(uint32_t level, locked_rect* out, const rect* area, uint32_t flags) {
    fault_point("LockRect");
    texture_store& s = *store_;
    if (out == nullptr || level >= s.levels || s.locked[level]) return hr::invalid_call;
    // DEFAULT-pool textures can be locked if they were created dynamic, and discard likewise needs
    // a dynamic texture. MANAGED and SYSTEMMEM textures lock without it.
    if (s.where == pool::default_pool && !(s.usage & usage::dynamic)) return hr::invalid_call;
    if ((flags & lock::discard) && !(s.usage & usage::dynamic)) return hr::invalid_call;
    if (s.borrowed != nullptr || s.plain) return hr::invalid_call;
    // The first lock of a level backed by GL creates its CPU copy, filled with zeros. The copy is
    // kept after unlocking, so a later partial lock still finds what earlier locks wrote, and the
    // full upload at unlock does not lose it.
    if (s.memory[level].empty())
        s.memory[level].assign(static_cast<size_t>(pitch_of(s.fmt, mip_size(s.width, level))) *
                                   mip_size(s.height, level),
                               0);
    const uint32_t pitch = pitch_of(s.fmt, mip_size(s.width, level));
    size_t offset = 0;
    if (area != nullptr) {
        // The rectangle has to lie inside the level and must not be empty; it is refused, not
        // clipped as add_dirty_rect does.
        if (area->left < 0 || area->top < 0 || area->right > static_cast<int32_t>(mip_size(s.width, level)) ||
            area->bottom > static_cast<int32_t>(mip_size(s.height, level)) || area->left >= area->right ||
            area->top >= area->bottom)
            return hr::invalid_call;
        // For A8R8G8B8 at width 100 the pitch is 448, so left 3 and top 2 give 2 × 448 + 3 × 4 =
        // 908 bytes. The returned pitch remains that of the full row.
        offset = static_cast<size_t>(area->top) * pitch + static_cast<size_t>(area->left) * bytes_per_pixel(s.fmt);
    }
    s.locked[level] = true;
    // Dirty rectangles describe level 0, so a lock of another level marks the whole texture dirty,
    // as does a lock without a rectangle.
    if (s.where == pool::systemmem && !(flags & lock::no_dirty_update)) add_dirty_rect(level == 0 ? area : nullptr);
    out->pitch = static_cast<int32_t>(pitch);
    out->bits = s.memory[level].data() + offset;
    return hr::ok;
}

hresult texture::unlock_rect(uint32_t level) {
    fault_point("UnlockRect");
    texture_store& s = *store_;
    if (level >= s.levels || !s.locked[level]) return hr::invalid_call;
    s.locked[level] = false;
    // SYSTEMMEM textures have no GL name and skip this step; their pixels travel through
    // update_texture. For the others the whole level is uploaded, whatever part was locked.
    if (const auto in_use = (s.name != 0 && s.gl) ? s.gl->enter() : gl_context::none()) {
        upload_level(s.name, s, level);
        // Level 0 has changed, so the hidden levels below it have to be rebuilt or minified
        // sampling would show the old image.
        if (s.usage & usage::autogen_mipmap) glGenerateTextureMipmap(s.name);
    }
    return hr::ok;
}

hresult texture::get_surface_level(uint32_t level, std::shared_ptr<surface>* out) {
    if (out == nullptr || level >= store_->levels) return hr::invalid_call;
    auto s = std::make_shared<surface>();
    get_level_desc(level, &s->desc_);
    // The surface shares the store, not the texture object. Holding a surface of a DEFAULT-pool
    // texture therefore keeps that texture counted as live and blocks a non-Ex reset.
    s->store_ = store_;
    s->level_ = level;
    *out = std::move(s);
    return hr::ok;
}

vertex_buffer::~vertex_buffer() {
    // The counter is touched for DEFAULT-pool buffers alone, matching the increment in
    // create_vertex_buffer. MANAGED buffers survive a reset and are not counted.
    if (where_ == pool::default_pool && default_live_) --*default_live_;
    if (const auto in_use = (name_ != 0 && gl_) ? gl_->enter() : gl_context::none()) glDeleteBuffers(1, &name_);
}

hresult vertex_buffer::lock(uint32_t offset, uint32_t size, void** out, uint32_t) {
    fault_point("Lock");
    // The offset is tested first so that the subtraction cannot wrap, and comparing size with the
    // remainder avoids an offset + size sum that could overflow.
    if (out == nullptr || offset > shadow_.size() || size > shadow_.size() - offset) return hr::invalid_call;
    *out = shadow_.data() + offset;
    return hr::ok;
}

hresult vertex_buffer::unlock() {
    fault_point("Unlock");
    // Uploads the whole shadow, not the range last locked, so writes made through pointers from
    // several lock calls arrive together.
    if (const auto in_use = (gl_) ? gl_->enter() : gl_context::none()) glNamedBufferSubData(name_, 0, static_cast<GLsizeiptr>(shadow_.size()), shadow_.data());
    return hr::ok;
}

// ---- the device ----

device::~device() {
    // Without a current context the names are left to disappear with the context itself. GL
    // ignores zero names on deletion, so a device whose setup stopped early can pass through here
    // too.
    if (const auto in_use = enter()) {
        glDeleteVertexArrays(1, &vertex_arrays_);
        glDeleteProgramPipelines(1, &pipeline_);
        glDeleteFramebuffers(1, &framebuffer_);
        glDeleteBuffers(1, &constants_buffer_);
        glDeleteBuffers(1, &target_buffer_);
        glDeleteSamplers(static_cast<GLsizei>(kStages), samplers_.data());
    }
}

// Keep the result in a named variable: the context is current for as long as the scope lives, and
// a discarded temporary would release it at the end of the statement. The scope tests false if GL
// cannot be used.
gl_context::scope device::enter() { return gl_ ? gl_->enter() : gl_context::none(); }

// Used at creation and again by a reset. Besides making the texture it selects it as the render
// target and restores a full viewport, so a target set before a reset does not persist.
hresult device::make_back_buffer() {
    const auto in_use = enter();
    if (!in_use) return hr::not_available;
    // The store's default_live is left unset on purpose of counting: the device's own back buffer
    // must not make reset_common believe that a resource is still alive.
    auto store = std::make_shared<texture_store>();
    store->gl = gl_;
    store->fmt = pp_.back_buffer_format;
    store->usage = usage::render_target;
    store->width = pp_.back_buffer_width;
    store->height = pp_.back_buffer_height;
    store->memory.resize(1);
    store->locked.assign(1, false);
    store->back_buffer = true;
    glCreateTextures(GL_TEXTURE_2D, 1, &store->name);
    glTextureStorage2D(store->name, 1, GL_RGBA8, static_cast<GLsizei>(store->width), static_cast<GLsizei>(store->height));
    // On this path the new store deletes its texture as it goes out of scope, and back_buffer_ has
    // not been replaced yet.
    if (glGetError() != GL_NO_ERROR) return hr::out_of_memory;
    back_buffer_ = std::make_shared<surface>();
    back_buffer_->desc_ = {store->fmt, resource_type::surface, usage::render_target, pool::default_pool, store->width,
                           store->height};
    back_buffer_->store_ = std::move(store);
    target_ = back_buffer_;
    viewport_ = {0, 0, pp_.back_buffer_width, pp_.back_buffer_height, 0, 1};
    return hr::ok;
}

hresult device::create_texture(uint32_t width, uint32_t height, uint32_t levels, uint32_t use, format f, pool p,
                               std::shared_ptr<texture>* out) {
    fault_point("CreateTexture");
    if (out == nullptr || bytes_per_pixel(f) == 0 || width == 0 || height == 0 ||
        width > profile_.max_texture_size || height > profile_.max_texture_size)
        return hr::invalid_call;
    if ((f == format::l8 && !profile_.l8) || (f == format::a8l8 && !profile_.a8l8)) return hr::invalid_call;
    const bool rt = use & usage::render_target, dynamic = use & usage::dynamic, autogen = use & usage::autogen_mipmap;
    // Render targets and dynamic textures belong in the DEFAULT pool; the one exception is a
    // dynamic texture in SYSTEMMEM.
    if ((rt || dynamic) && p != pool::default_pool && !(dynamic && p == pool::systemmem)) return hr::invalid_call;
    if (rt && !sample_rgb(f)) return hr::invalid_call;
    if (dynamic && !(profile_.caps2 & caps2::dynamic_textures)) return hr::invalid_call;
    if (autogen && (p == pool::systemmem || !profile_.autogen_mipmap)) return hr::invalid_call;
    const uint32_t chain = full_mip_chain(width, height);
    // Zero asks for the full chain. It is resolved here, before the size rules below, because
    // those depend on the real level count.
    if (levels == 0) levels = chain;
    if (autogen) levels = chain;  // the runtime keeps the whole chain behind one visible level
    if (levels > chain) return hr::invalid_call;
    const uint32_t tc = profile_.texture_caps;
    if ((tc & texture_caps::square_only) && width != height) return hr::invalid_call;
    // With the conditional capability a non-power-of-two texture is allowed with exactly one
    // level. A 100 × 100 texture requested with levels = 0 has become a 7-level chain by now and
    // is refused on such hardware.
    if ((tc & texture_caps::pow2) && (!pow2(width) || !pow2(height)) &&
        (!(tc & texture_caps::nonpow2_conditional) || levels != 1))
        return hr::invalid_call;
    const auto in_use = enter();
    if (!in_use) return hr::not_available;
    auto store = std::make_shared<texture_store>();
    store->gl = gl_;
    store->fmt = f;
    store->where = p;
    store->usage = use;
    store->width = width;
    store->height = height;
    store->levels = autogen ? 1 : levels;
    // Reserves one entry a level without pixels; for textures with GL storage the memory follows
    // at the first lock.
    store->memory.resize(levels);
    store->locked.assign(levels, false);
    if (p == pool::systemmem) {
        // SYSTEMMEM levels need their memory at once, because update_texture and read_surface read
        // it whether or not the texture was ever locked.
        for (uint32_t l = 0; l < levels; ++l)
            store->memory[l].assign(static_cast<size_t>(pitch_of(f, mip_size(width, l))) * mip_size(height, l), 0);
    } else {
        glCreateTextures(GL_TEXTURE_2D, 1, &store->name);
        glTextureStorage2D(store->name, static_cast<GLsizei>(levels), gl_of(f).internal, static_cast<GLsizei>(width),
                           static_cast<GLsizei>(height));
        glTextureParameteri(store->name, GL_TEXTURE_MAX_LEVEL, static_cast<GLint>(levels - 1));
        // GL would read a one-channel texture as (L, 0, 0, 1) and a two-channel one as (L, A, 0,
        // 1). The swizzles spread the luminance over the colour channels and move the second
        // channel to alpha, which the fetch shaders rely on.
        if (f == format::l8) {
            const GLint swizzle[4] = {GL_RED, GL_RED, GL_RED, GL_ONE};
            glTextureParameteriv(store->name, GL_TEXTURE_SWIZZLE_RGBA, swizzle);
        } else if (f == format::a8l8) {
            const GLint swizzle[4] = {GL_RED, GL_RED, GL_RED, GL_GREEN};
            glTextureParameteriv(store->name, GL_TEXTURE_SWIZZLE_RGBA, swizzle);
        } else if (f == format::x8r8g8b8) {
            // The fourth byte of X8R8G8B8 is padding with no defined value, so sampling must give
            // an opaque alpha instead of what is stored.
            glTextureParameteri(store->name, GL_TEXTURE_SWIZZLE_A, GL_ONE);
        }
        if (glGetError() != GL_NO_ERROR) return hr::out_of_memory;
        if (p == pool::default_pool) {
            // The pointer and the increment go together: the store's destructor decrements exactly
            // when the pointer is set. Doing this after the error check keeps a failed texture out
            // of the count.
            store->default_live = default_live_;
            ++*default_live_;
        }
    }
    // weak_from_this needs the device to be owned by a shared_ptr, which make_device arranges
    // before handing it out.
    store->owner = weak_from_this();
    auto t = std::make_shared<texture>();
    t->store_ = std::move(store);
    *out = std::move(t);
    return hr::ok;
}

hresult device::create_shared_texture(uint32_t width, uint32_t height, uint32_t levels, uint32_t use, format f,
                                      pool p, std::shared_ptr<texture>* out, uint64_t* shared_handle) {
    if (!ex_ || p != pool::default_pool || shared_handle == nullptr) return hr::invalid_call;
    const hresult r = create_texture(width, height, levels, use, f, p, out);
    if (hr::failed(r)) return r;
    // Shared by the devices of the process, hence atomic. The handles run 0xC0000002, 0xC0000006
    // and so on, so two textures never receive the same value until the counter wraps.
    static std::atomic<uint64_t> next{0xC0000002};
    *shared_handle = next.fetch_add(4, std::memory_order_relaxed);
    return r;
}

hresult device::create_vertex_buffer(uint32_t length, uint32_t, uint32_t fvf_code, pool p,
                                     std::shared_ptr<vertex_buffer>* out) {
    fault_point("CreateVertexBuffer");
    if (out == nullptr || length == 0 || p == pool::systemmem) return hr::invalid_call;
    const auto in_use = enter();
    if (!in_use) return hr::not_available;
    auto b = std::make_shared<vertex_buffer>();
    b->gl_ = gl_;
    b->where_ = p;
    b->fvf_ = fvf_code;
    // The shadow is the memory that lock hands out. The GL buffer is created without contents and
    // receives its first data at unlock.
    b->shadow_.assign(length, 0);
    glCreateBuffers(1, &b->name_);
    glNamedBufferStorage(b->name_, length, nullptr, GL_DYNAMIC_STORAGE_BIT);
    if (p == pool::default_pool) {
        b->default_live_ = default_live_;
        ++*default_live_;
    }
    *out = std::move(b);
    return hr::ok;
}

// Shaders are chosen by slot number from the fixed set in slot_text; no bytecode is involved.
hresult device::create_pixel_shader(uint32_t slot, std::shared_ptr<pixel_shader>* out) {
    fault_point("CreatePixelShader");
    if (out == nullptr || slot >= kSlots) return hr::invalid_call;
    // Slots 12 to 15 need pixel shader 3.0, the others 2.0. The device's own caps decide, so a
    // profile with a lower version sees creation fail as it would on such hardware.
    if (caps_.pixel_shader_version < (slot >= 12 && slot <= 15 ? kPs30 : kPs20)) return hr::invalid_call;
    // One bit a slot: slot 3 is refused when bit value 8 is set. The test comes before the build,
    // so a slot can fail even if its program was compiled earlier.
    if (current_machine().failing_shader_slots & (1u << slot)) return hr::fail;
    const auto in_use = enter();
    if (!in_use) return hr::not_available;
    const GLuint name = slot_program(static_cast<int>(slot));
    if (name == 0) return hr::fail;
    auto s = std::make_shared<pixel_shader>();
    s->slot_ = slot;
    // The name is borrowed from slot_program's table. Shader objects for the same slot share it,
    // so it must not be deleted with one of them.
    s->name_ = name;
    *out = std::move(s);
    return hr::ok;
}

hresult device::update_texture(const std::shared_ptr<texture>& source, const std::shared_ptr<texture>& destination) {
    fault_point("UpdateTexture");
    if (source == nullptr || destination == nullptr) return hr::invalid_call;
    const texture_store &s = *source->store_, &d = *destination->store_;
    if (s.where != pool::systemmem || d.where != pool::default_pool || s.fmt != d.fmt || s.width != d.width ||
        s.height != d.height)
        return hr::invalid_call;
    const auto in_use = enter();
    if (!in_use) return hr::not_available;
    // An autogen destination takes level 0 from the source and generates the others itself.
    // Otherwise the levels that both textures have are copied.
    const uint32_t levels = (d.usage & usage::autogen_mipmap) ? 1 : std::min(s.levels, d.levels);
    // The rectangles cover level 0 only, so as soon as several levels are involved everything is
    // copied. A new texture starts with dirty_all set, which makes its first update complete.
    if (s.dirty_all || levels > 1) {
        for (uint32_t l = 0; l < levels; ++l)
            upload_level(d.name, s, l);
    } else {
        // Each rectangle is read in place from the full-size source by moving the start pointer
        // and keeping the row pitch. With an empty list nothing is uploaded and the call still
        // succeeds.
        const uint32_t bpp = bytes_per_pixel(s.fmt), pitch = level_pitch(s, 0);
        for (const rect& r : s.dirty)
            upload_texels(d.name, gl_of(s.fmt), 0, static_cast<uint32_t>(r.left), static_cast<uint32_t>(r.top),
                          static_cast<uint32_t>(r.right - r.left), static_cast<uint32_t>(r.bottom - r.top),
                          level_bits(s, 0) + static_cast<size_t>(r.top) * pitch + static_cast<size_t>(r.left) * bpp,
                          pitch);
    }
    // The dirty state belongs to the source, not to a pair of textures: a second destination
    // updated afterwards gets just the changes made since this call. Clearing goes through
    // source->store_ because `s` is a const view.
    source->store_->dirty_all = false;
    source->store_->dirty.clear();
    if (d.usage & usage::autogen_mipmap) glGenerateTextureMipmap(d.name);
    return hr::ok;
}

hresult device::color_fill(const std::shared_ptr<surface>& s, const rect* area, uint32_t argb) {
    fault_point("ColorFill");
    if (s == nullptr || s->store_->where != pool::default_pool || !sample_rgb(s->desc_.fmt)) return hr::invalid_call;
    const rect whole{0, 0, static_cast<int32_t>(s->desc_.width), static_cast<int32_t>(s->desc_.height)};
    const rect r = area != nullptr ? *area : whole;
    // An empty rectangle is valid and fills nothing; an inverted one or one beyond the surface is
    // refused.
    if (r.left < 0 || r.top < 0 || r.right > whole.right || r.bottom > whole.bottom || r.left > r.right ||
        r.top > r.bottom)
        return hr::invalid_call;
    const auto in_use = enter();
    if (!in_use) return hr::not_available;
    // Splits the colour into bytes in memory order: 0xFF204060 becomes 60, 40, 20, FF, that is
    // blue, green, red, alpha.
    const uint8_t bgra[4] = {static_cast<uint8_t>(argb), static_cast<uint8_t>(argb >> 8),
                             static_cast<uint8_t>(argb >> 16), static_cast<uint8_t>(argb >> 24)};
    if (r.right > r.left && r.bottom > r.top)
        glClearTexSubImage(s->store_->name, static_cast<GLint>(s->level_), r.left, r.top, 0, r.right - r.left,
                           r.bottom - r.top, 1, GL_BGRA, GL_UNSIGNED_BYTE, bgra);
    // Set for surfaces in general; it has an effect for autogen textures, whose chain
    // draw_primitive rebuilds before sampling them.
    s->store_->mips_stale = true;
    return hr::ok;
}

// Clears the viewport area, not the whole target, by way of color_fill, so blending plays no part.
// The target flag is required, and other flags are ignored.
hresult device::clear(uint32_t flags, uint32_t argb) {
    if (!(flags & clear_flags::target) || target_ == nullptr) return hr::invalid_call;
    const rect r{static_cast<int32_t>(viewport_.x), static_cast<int32_t>(viewport_.y),
                 static_cast<int32_t>(viewport_.x + viewport_.width), static_cast<int32_t>(viewport_.y + viewport_.height)};
    return color_fill(target_, &r, argb);
}

hresult device::get_render_target(uint32_t index, std::shared_ptr<surface>* out) {
    if (index != 0 || out == nullptr) return hr::invalid_call;
    if (target_ == nullptr) return hr::not_available;
    *out = target_;
    return hr::ok;
}

hresult device::set_render_target(uint32_t index, const std::shared_ptr<surface>& s) {
    if (index != 0 || s == nullptr || !(s->desc_.usage & usage::render_target)) return hr::invalid_call;
    target_ = s;
    // Selecting a target resets the viewport to its full size, so a custom viewport has to be set
    // after the target, not before.
    viewport_ = {0, 0, s->desc_.width, s->desc_.height, 0, 1};
    return hr::ok;
}

hresult device::get_back_buffer(std::shared_ptr<surface>* out) {
    if (out == nullptr) return hr::invalid_call;
    *out = back_buffer_;
    return hr::ok;
}

hresult device::set_viewport(const viewport& v) {
    // The sums are formed in 64 bits; with 32 bits an x near the maximum plus a small width would
    // wrap to a small number and pass.
    if (target_ == nullptr || v.x + static_cast<uint64_t>(v.width) > target_->desc_.width ||
        v.y + static_cast<uint64_t>(v.height) > target_->desc_.height)
        return hr::invalid_call;
    viewport_ = v;
    return hr::ok;
}

hresult device::get_viewport(viewport* out) const {
    if (out == nullptr) return hr::invalid_call;
    *out = viewport_;
    return hr::ok;
}

// Recorded for the next draw. Unknown states are accepted and report success.
hresult device::set_render_state(uint32_t state, uint32_t value) {
    switch (state) {
        case rs::alpha_blend_enable: blend_ = value != 0; break;
        case rs::src_blend: src_blend_ = value; break;
        case rs::dest_blend: dest_blend_ = value; break;
        default: break;  // culling, lighting and depth are always off here
    }
    return hr::ok;
}

// Kept per stage and turned into GL sampler parameters when drawing. States without a case here
// are ignored with a success code.
hresult device::set_sampler_state(uint32_t stage, uint32_t state, uint32_t value) {
    if (stage >= kStages) return hr::invalid_call;
    stage_state& s = stages_[stage];
    switch (state) {
        case ss::mag_filter: s.mag = value; break;
        case ss::min_filter: s.min = value; break;
        case ss::mip_filter: s.mip = value; break;
        case ss::address_u: s.address_u = value; break;
        case ss::address_v: s.address_v = value; break;
        default: break;
    }
    return hr::ok;
}

hresult device::set_texture(uint32_t stage, const std::shared_ptr<texture>& t) {
    // SYSTEMMEM textures have no GL name to bind. A null texture is allowed and empties the stage.
    if (stage >= kStages || (t != nullptr && t->store_->where == pool::systemmem)) return hr::invalid_call;
    // The stage holds a shared reference, so a bound DEFAULT-pool texture stays alive and counted
    // until it is replaced here; it must be unbound before a non-Ex reset.
    stages_[stage].tex = t;
    return hr::ok;
}

hresult device::set_pixel_shader(const std::shared_ptr<pixel_shader>& s) {
    shader_ = s;
    return hr::ok;
}

hresult device::set_pixel_shader_constant_f(uint32_t start, const float* values, uint32_t registers) {
    // A register is four floats. The 64-bit sum keeps a large `start` from wrapping past the
    // limit.
    if (values == nullptr || start + static_cast<uint64_t>(registers) > constants_.size() / 4) return hr::invalid_call;
    // Registers are converted to floats: start 2 with 3 registers fills floats 8 to 19. The whole
    // array goes to GL at the next draw.
    std::copy(values, values + registers * 4, constants_.begin() + start * 4);
    return hr::ok;
}

hresult device::set_stream_source(uint32_t stream, const std::shared_ptr<vertex_buffer>& b, uint32_t offset,
                                  uint32_t stride) {
    // Stream 0 is the sole stream. Offset and stride are merely stored here, because their limits
    // depend on the vertex format and on the draw range; draw_primitive checks them.
    if (stream != 0) return hr::invalid_call;
    stream_ = b;
    stream_offset_ = offset;
    stream_stride_ = stride;
    return hr::ok;
}

hresult device::set_fvf(uint32_t code) {
    // Bits 8 to 11 of the code hold the number of texture coordinate sets.
    const uint32_t sets = (code >> 8) & 0xF;
    // Accepts pre-transformed positions with an optional diffuse colour and up to four coordinate
    // sets. Any other bit is refused, including those that change the size of a set, so
    // draw_primitive can count on two floats a set. 0x144, for example, is position, colour and
    // one set.
    if ((code & 0xE) != fvf::xyzrhw || (code & ~(0xEu | fvf::diffuse | 0xF00u)) != 0 || sets > 4)
        return hr::invalid_call;
    fvf_ = code;
    return hr::ok;
}

hresult device::begin_scene() {
    if (in_scene_) return hr::invalid_call;
    in_scene_ = true;
    return hr::ok;
}

hresult device::end_scene() {
    if (!in_scene_) return hr::invalid_call;
    in_scene_ = false;
    // Pushes the queued commands to the driver without waiting for them to finish.
    if (const auto in_use = enter()) glFlush();
    return hr::ok;
}

hresult device::draw_primitive(primitive type, uint32_t start, uint32_t count) {
    fault_point("DrawPrimitive");
    if (stream_ == nullptr || target_ == nullptr || fvf_ == 0 || count == 0) return hr::invalid_call;
    // A strip needs two vertices more than it has triangles, a list three a triangle: a strip of 2
    // triangles uses 4 vertices. The widening to 64 bits comes before the arithmetic.
    const uint64_t vertices = type == primitive::triangle_strip ? uint64_t(count) + 2 : uint64_t(count) * 3;
    const uint32_t sets = (fvf_ >> 8) & 0xF;
    // Bytes of a vertex: 16 for the position, 4 for a colour and 8 for each coordinate set, so
    // 0x144 needs 16 + 4 + 8 = 28. The stride may be larger but not smaller, which also rules out
    // a zero divisor below.
    const uint32_t size = 16 + ((fvf_ & fvf::diffuse) ? 4 : 0) + 8 * sets;
    // offset + (start + vertices) × stride ≤ length, without a product that can wrap.
    if (stream_stride_ < size || stream_offset_ > stream_->length() ||
        start + vertices > (stream_->length() - stream_offset_) / stream_stride_)
        return hr::invalid_call;
    const auto in_use = enter();
    if (!in_use) return hr::not_available;
    // Without a pixel shader, the fixed stage modulates stage 0 by the diffuse colour.
    const GLuint ps = shader_ != nullptr ? shader_->name_ : slot_program(11);
    // Both programs are fetched with the context current, because the first draw may be what
    // compiles them.
    const GLuint vs = slot_program(kVertexProgramIndex);
    if (ps == 0 || vs == 0) return hr::fail;

    texture_store& t = *target_->store_;
    // Attached at each draw, since the target or its level may have changed since the last one.
    glNamedFramebufferTexture(framebuffer_, GL_COLOR_ATTACHMENT0, t.name, static_cast<GLint>(target_->level_));
    glBindFramebuffer(GL_DRAW_FRAMEBUFFER, framebuffer_);
    const uint32_t tw = target_->desc_.width, th = target_->desc_.height;
    // The GL viewport spans the whole target because the vertex program converts target pixels to
    // clip space itself. The Direct3D viewport then acts as the scissor rectangle and the depth
    // range; using it here would scale the positions a second time.
    glViewport(0, 0, static_cast<GLsizei>(tw), static_cast<GLsizei>(th));
    glDepthRangef(viewport_.min_z, viewport_.max_z);
    glEnable(GL_SCISSOR_TEST);
    glScissor(static_cast<GLint>(viewport_.x), static_cast<GLint>(viewport_.y), static_cast<GLsizei>(viewport_.width),
              static_cast<GLsizei>(viewport_.height));
    if (blend_) {
        glEnablei(GL_BLEND, 0);
        glBlendFunci(0, gl_blend(src_blend_), gl_blend(dest_blend_));
        glBlendEquationi(0, GL_FUNC_ADD);
    } else {
        glDisablei(GL_BLEND, 0);
    }
    // The reciprocals spare the shader two divisions. On a target 200 pixels wide, x = 0 maps to 2
    // × 0.5 / 200 − 1 = −0.995, the centre of the first pixel.
    const float target_size[4] = {static_cast<float>(tw), static_cast<float>(th), 1.0f / static_cast<float>(tw),
                                  1.0f / static_cast<float>(th)};
    glNamedBufferSubData(target_buffer_, 0, sizeof target_size, target_size);
    glNamedBufferSubData(constants_buffer_, 0, sizeof constants_, constants_.data());
    glBindBufferBase(GL_UNIFORM_BUFFER, 0, target_buffer_);
    // Binding 4 is the cbParam block of the packed-pair shaders, so register 0 is the Param they
    // read.
    glBindBufferBase(GL_UNIFORM_BUFFER, 4, constants_buffer_);
    for (uint32_t i = 0; i < kStages; ++i) {
        const stage_state& s = stages_[i];
        if (s.tex == nullptr) {
            // Clears what an earlier draw bound to this unit, so a shader cannot pick up a stale
            // texture.
            glBindTextureUnit(i, 0);
            glBindSampler(i, 0);
            continue;
        }
        texture_store& ts = *s.tex->store_;
        // The chain is rebuilt when the texture is sampled, not after each draw into it, so a
        // series of draws costs one rebuild.
        if ((ts.usage & usage::autogen_mipmap) && ts.mips_stale) {
            glGenerateTextureMipmap(ts.name);
            ts.mips_stale = false;
        }
        const GLuint sampler = samplers_[i];
        const bool mag_linear = s.mag == texf::linear, min_linear = s.min == texf::linear;
        // Direct3D has separate minification and mip filters, and GL merges them into one value:
        // linear with mip point becomes GL_LINEAR_MIPMAP_NEAREST. With neither mip filter set, the
        // plain value remains and the base level alone is sampled.
        GLenum min = min_linear ? GL_LINEAR : GL_NEAREST;
        if (s.mip == texf::point) min = min_linear ? GL_LINEAR_MIPMAP_NEAREST : GL_NEAREST_MIPMAP_NEAREST;
        if (s.mip == texf::linear) min = min_linear ? GL_LINEAR_MIPMAP_LINEAR : GL_NEAREST_MIPMAP_LINEAR;
        glSamplerParameteri(sampler, GL_TEXTURE_MIN_FILTER, static_cast<GLint>(min));
        glSamplerParameteri(sampler, GL_TEXTURE_MAG_FILTER, mag_linear ? GL_LINEAR : GL_NEAREST);
        // Address modes other than clamp are treated as repeat.
        glSamplerParameteri(sampler, GL_TEXTURE_WRAP_S, s.address_u == address::clamp ? GL_CLAMP_TO_EDGE : GL_REPEAT);
        glSamplerParameteri(sampler, GL_TEXTURE_WRAP_T, s.address_v == address::clamp ? GL_CLAMP_TO_EDGE : GL_REPEAT);
        glBindTextureUnit(i, ts.name);
        glBindSampler(i, sampler);
    }
    const GLuint vao = vertex_arrays_;
    glEnableVertexArrayAttrib(vao, 0);
    glVertexArrayAttribFormat(vao, 0, 4, GL_FLOAT, GL_FALSE, 0);
    glVertexArrayAttribBinding(vao, 0, 0);
    uint32_t offset = 16;
    if (fvf_ & fvf::diffuse) {
        glEnableVertexArrayAttrib(vao, 1);
        // The colour is a 32-bit ARGB value with bytes B, G, R, A. GL_BGRA as the component count
        // reorders them, and normalising maps 255 to 1.0.
        glVertexArrayAttribFormat(vao, 1, GL_BGRA, GL_UNSIGNED_BYTE, GL_TRUE, offset);
        glVertexArrayAttribBinding(vao, 1, 0);
        offset += 4;
    } else {
        glDisableVertexArrayAttrib(vao, 1);
        // With the array disabled, GL supplies this constant to each vertex. White keeps a
        // modulating program from changing the texture's colours.
        glVertexAttrib4f(1, 1, 1, 1, 1);
    }
    // The attributes follow the order of the vertex format, so `offset` has to advance past the
    // colour first: with a colour the sets start at 20, without one at 16. Unused sets are
    // disabled because the vertex array object remembers them from earlier draws.
    for (uint32_t i = 0; i < 4; ++i) {
        if (i < sets) {
            glEnableVertexArrayAttrib(vao, 2 + i);
            glVertexArrayAttribFormat(vao, 2 + i, 2, GL_FLOAT, GL_FALSE, offset);
            glVertexArrayAttribBinding(vao, 2 + i, 0);
            offset += 8;
        } else {
            glDisableVertexArrayAttrib(vao, 2 + i);
        }
    }
    glVertexArrayVertexBuffer(vao, 0, stream_->name_, stream_offset_, static_cast<GLsizei>(stream_stride_));
    // A program made current with glUseProgram takes precedence over a bound pipeline, so it has
    // to be cleared for the pipeline to have any effect.
    glUseProgram(0);
    glBindProgramPipeline(pipeline_);
    glUseProgramStages(pipeline_, GL_VERTEX_SHADER_BIT, vs);
    glUseProgramStages(pipeline_, GL_FRAGMENT_SHADER_BIT, ps);
    glBindVertexArray(vao);
    glDrawArrays(type == primitive::triangle_strip ? GL_TRIANGLE_STRIP : GL_TRIANGLES, static_cast<GLint>(start),
                 static_cast<GLsizei>(vertices));
    // Scissoring is context state that would also clip later framebuffer clears and blits, so it
    // is not left on.
    glDisable(GL_SCISSOR_TEST);
    t.mips_stale = true;
    return hr::ok;
}

// ---- presentation and loss ----

void device::note_present_result(hresult r) {
    // Loss restarts the poll count, so the device goes through the full number of lost polls
    // again. Results other than these three leave the condition as it was.
    if (r == hr::device_lost) condition_ = device_condition::lost, lost_polls_ = 0;
    if (r == hr::device_hung) condition_ = device_condition::hung;
    if (r == hr::device_removed) condition_ = device_condition::removed;
}

hresult device::present_common(const char* call, bool ex) {
    fault_point(call);
    // A non-Ex device reports loss until it has been reset, whatever its exact condition, and
    // takes no entry from the script meanwhile. An Ex device passes this point and can present
    // while marked lost.
    if (!ex && condition_ != device_condition::operational) return hr::device_lost;
    // A scripted failure updates the condition and is returned at once. A scripted ok goes on to
    // the remaining checks and the actual presentation.
    if (const std::optional<hresult> scripted = next_scripted(&machine_plan::present_script)) {
        note_present_result(*scripted);
        if (*scripted != hr::ok) return *scripted;
    }
    if (condition_ == device_condition::hung) return hr::device_hung;
    if (condition_ == device_condition::removed) return hr::device_removed;
    ++presents_;
    // Without a window (or its surface) there is nothing to show on; the present still counts.
    gl_->present_texture(pp_.window, back_buffer_->store_->name, static_cast<int>(pp_.back_buffer_width),
                         static_cast<int>(pp_.back_buffer_height));
    return hr::ok;
}

// The rectangles are unused: the whole back buffer is presented. An Ex device follows the Ex rules
// for loss even through this older call.
hresult device::present(const rect*, const rect*) {
    if (ex_) return present_common("Present", true);
    return present_common("Present", false);
}

hresult device::present_ex(const rect*, const rect*, uint32_t) {
    if (!ex_) return hr::invalid_call;
    return present_common("PresentEx", true);
}

hresult device::reset_common(const char* call, present_parameters* pp, bool ex) {
    fault_point(call);
    if (pp == nullptr || pp->back_buffer_width == 0 || pp->back_buffer_height == 0) return hr::invalid_call;
    // A forced result ends the reset before anything has changed, apart from marking the device
    // lost when that is the result.
    if (const hresult r = current_machine().reset_result; r != 0) {
        if (r == hr::device_lost) condition_ = device_condition::lost;
        return r;
    }
    if (!ex) {
        // A lost device must first be polled through test_cooperative_level until it becomes
        // not_reset; resetting earlier keeps failing.
        if (condition_ == device_condition::lost) return hr::device_lost;
        // Live DEFAULT-pool textures and buffers block the reset, including those still bound to a
        // stage or stream, since the bindings are released further down. The caller has to drop
        // them and try again from the not_reset condition.
        if (*default_live_ > 0) {
            condition_ = device_condition::not_reset;
            return hr::invalid_call;
        }
    } else if (condition_ == device_condition::removed) {
        return hr::device_removed;
    }
    if (pp->back_buffer_format == format::unknown) pp->back_buffer_format = format::x8r8g8b8;
    pp_ = *pp;
    // Bindings are dropped once the reset is certain to go ahead, which frees the resources they
    // alone were holding.
    stages_ = {};
    shader_.reset();
    stream_.reset();
    if (const hresult r = make_back_buffer(); hr::failed(r)) return r;
    // Set after the back buffer exists, so a failed allocation does not leave the device marked
    // operational. For an Ex device this is also the way out of the hung condition.
    condition_ = device_condition::operational;
    return hr::ok;
}

hresult device::reset(present_parameters* pp) { return reset_common("Reset", pp, false); }

hresult device::reset_ex(present_parameters* pp) {
    if (!ex_) return hr::invalid_call;
    return reset_common("ResetEx", pp, true);
}

// This poll drives recovery as well as reporting it. A scripted result is returned without
// touching the condition.
hresult device::test_cooperative_level() {
    if (const std::optional<hresult> scripted = next_scripted(&machine_plan::cooperative_script)) return *scripted;
    switch (condition_) {
        case device_condition::operational: return hr::ok;
        case device_condition::lost:
            // With lost_polls at 2, the first two calls answer device_lost and the third moves the
            // device to not_reset, from where reset is accepted.
            if (lost_polls_ < current_machine().lost_polls) {
                ++lost_polls_;
                return hr::device_lost;
            }
            condition_ = device_condition::not_reset;
            return hr::device_not_reset;
        case device_condition::not_reset: return hr::device_not_reset;
        case device_condition::hung: return hr::device_hung;
        case device_condition::removed: return hr::device_removed;
    }
    return hr::fail;
}

// Reports the condition without advancing it, unlike test_cooperative_level. The window argument
// is unused, and not_reset counts as ok here.
hresult device::check_device_state(unsigned long) {
    if (!ex_) return hr::invalid_call;
    if (const std::optional<hresult> scripted = next_scripted(&machine_plan::device_state_script)) return *scripted;
    switch (condition_) {
        case device_condition::hung: return hr::device_hung;
        case device_condition::removed: return hr::device_removed;
        case device_condition::lost: return hr::device_lost;
        default: return hr::ok;
    }
}

// ---- dirty rectangles, caller memory, plain surfaces, vertices from memory ----

hresult texture::add_dirty_rect(const rect* area) {
    texture_store& s = *store_;
    if (s.where != pool::systemmem) return hr::invalid_call;
    if (area == nullptr) {
        s.dirty_all = true;
        return hr::ok;
    }
    // Clipping keeps update_texture inside the source memory. On a 64 × 64 texture, left −8, top
    // 0, right 16, bottom 100 becomes 0, 0, 16, 64. A rectangle wholly outside is dropped, and the
    // call still succeeds.
    const rect clipped{std::max(area->left, 0), std::max(area->top, 0),
                       std::min(area->right, static_cast<int32_t>(s.width)),
                       std::min(area->bottom, static_cast<int32_t>(s.height))};
    if (clipped.left < clipped.right && clipped.top < clipped.bottom) s.dirty.push_back(clipped);
    return hr::ok;
}

hresult device::create_texture(uint32_t width, uint32_t height, uint32_t levels, uint32_t use, format f, pool p,
                               std::shared_ptr<texture>* out, const void* shared_pixels) {
    if (shared_pixels == nullptr) return create_texture(width, height, levels, use, f, p, out);
    fault_point("CreateTexture");
    // Caller memory is accepted for an Ex device, in SYSTEMMEM and with one level, as there is one
    // pointer and no way to pass where further levels would start.
    if (!ex_ || p != pool::systemmem || levels != 1 || out == nullptr || bytes_per_pixel(f) == 0 || width == 0 ||
        height == 0)
        return hr::invalid_call;
    auto store = std::make_shared<texture_store>();
    store->fmt = f;
    store->where = p;
    store->usage = use;
    store->width = width;
    store->height = height;
    store->memory.resize(1);
    store->locked.assign(1, false);
    // The pointer is stored and the pixels are not copied. lock_rect refuses such a texture, so
    // after changing the pixels the caller has to report it through add_dirty_rect; otherwise
    // updates after the first transfer nothing.
    store->borrowed = static_cast<const uint8_t*>(shared_pixels);
    auto t = std::make_shared<texture>();
    t->store_ = std::move(store);
    *out = std::move(t);
    ++borrowed_;
    return hr::ok;
}

namespace {

// Where the planes of a FourCC surface lie, from its luma (or packed) pitch P and height H.
struct fourcc_layout {
    // `none` means layout_of has no FourCC layout for the format, which is also the answer for the
    // RGB formats.
    enum kind_t { none, yuyv, uyvy, planar, nv12 } kind = none;
    size_t u = 0, v = 0;  // planar chroma offsets
    uint32_t chroma_pitch = 0;
    // Size of the whole surface, chroma included; the allocation in create_offscreen_plain_surface
    // depends on it.
    size_t bytes = 0;
};

// Rounds up to a multiple of 16: 270 becomes 272, and 480 stays as it is.
size_t align16(size_t n) { return (n + 15) / 16 * 16; }

fourcc_layout layout_of(format f, uint32_t p, uint32_t h) {
    // Chroma rows are rounded up, so the last luma row of an odd height still has chroma.
    const size_t P = p, H = h, rows = (H + 1) / 2;
    fourcc_layout l;
    auto planar = [&](size_t u, size_t v, uint32_t chroma_pitch) {
        l.kind = fourcc_layout::planar;
        l.u = u, l.v = v, l.chroma_pitch = chroma_pitch;
        // The planes may come in either order, so the size is counted from the later one. I420
        // with P = 64 and H = 4 has U at 256, V at 320 and ends at 320 + 2 × 32 = 384.
        l.bytes = std::max(u, v) + rows * chroma_pitch;
    };
    switch (static_cast<uint32_t>(f)) {
        case fourcc("YUY2"): case fourcc("YUNV"): case fourcc("YUYV"): case fourcc("V422"):
            l.kind = fourcc_layout::yuyv, l.bytes = H * P;
            break;
        case fourcc("UYVY"): case fourcc("Y422"): case fourcc("UYNV"): case fourcc("HDYC"):
            l.kind = fourcc_layout::uyvy, l.bytes = H * P;
            break;
        case fourcc("I420"): case fourcc("IYUV"): planar(H * P, H * P * 5 / 4, p / 2); break;
        case fourcc("YV12"): planar(H * P * 5 / 4, H * P, p / 2); break;
        // IMC1 and IMC3 keep chroma at the full luma pitch and start each plane on a multiple of
        // 16 rows: at height 480, IMC1 has V at row 480 and U at row 720, and IMC3 swaps them.
        case fourcc("IMC1"): planar(align16(3 * H / 2) * P, align16(H) * P, p); break;
        case fourcc("IMC3"): planar(align16(H) * P, align16(3 * H / 2) * P, p); break;
        // IMC2 and IMC4 put both chroma planes side by side in the same rows, one in each half of
        // the pitch. They differ in which plane has the left half: V for IMC2, U for IMC4.
        case fourcc("IMC2"): planar(align16(H) * P + P / 2, align16(H) * P, p); break;
        case fourcc("IMC4"): planar(align16(H) * P, align16(H) * P + P / 2, p); break;
        case fourcc("NV12"):
            l.kind = fourcc_layout::nv12, l.u = H * P, l.chroma_pitch = p;
            l.bytes = H * P + rows * P;
            break;
        default: break;
    }
    return l;
}

// Bytes of one luma (or packed) sample in a plain surface's main plane.
uint32_t plain_bytes(format f) {
    if (bytes_per_pixel(f) != 0) return bytes_per_pixel(f);
    // The pitch and height passed here are arbitrary, since the result uses the kind alone. Packed
    // formats take 2 bytes a pixel; planar and NV12 luma takes 1.
    const fourcc_layout l = layout_of(f, 64, 2);
    return l.kind == fourcc_layout::yuyv || l.kind == fourcc_layout::uyvy ? 2 : 1;
}

// Adding 0.5 before the truncating cast rounds to the nearest value, and the clamp keeps the cast
// within range: 254.7 gives 255 and −3 gives 0.
uint8_t clamp_byte(float v) { return static_cast<uint8_t>(std::clamp(v + 0.5f, 0.0f, 255.0f)); }

// BT.601 video range, as display drivers convert FourCC surfaces.
void yuv_to_bgra(int y, int u, int v, uint8_t* out) {
    // Luma 16 is black and 235 is white: 1.164 × 219 is about 254.9, which rounds to 255. Chroma
    // is centred on 128, so U = V = 128 yields a grey.
    const float yl = 1.164f * static_cast<float>(y - 16), cu = static_cast<float>(u - 128),
                cv = static_cast<float>(v - 128);
    out[0] = clamp_byte(yl + 2.017f * cu);
    out[1] = clamp_byte(yl - 0.392f * cu - 0.813f * cv);
    out[2] = clamp_byte(yl + 1.596f * cv);
    out[3] = 255;
}

// One pixel of a plain surface as B, G, R, A.
void plain_pixel(const texture_store& s, const fourcc_layout& l, uint32_t x, uint32_t y, uint8_t* out) {
    const uint8_t* m = s.memory[0].data();
    // The pitch is computed from the row's byte count by passing it as an L8 width, because FourCC
    // formats have no size in bytes_per_pixel. Creation and surface::lock_rect use the same
    // formula, and the three must agree.
    const size_t P = pitch_of(format::l8, s.width * plain_bytes(s.fmt));
    switch (l.kind) {
        case fourcc_layout::none: {
            // RGB surfaces have four bytes a pixel. The stored alpha is replaced by 255, so both
            // RGB formats come out opaque.
            const uint8_t* p = m + y * P + x * 4;
            out[0] = p[0], out[1] = p[1], out[2] = p[2], out[3] = 255;
            return;
        }
        case fourcc_layout::yuyv:
        case fourcc_layout::uyvy: {
            // Two neighbouring pixels share four bytes, so x is rounded down to the even pixel.
            // For x = 5 the pair starts at byte 8, and a YUYV luma is its byte 2, the second luma.
            const uint8_t* p = m + y * P + (x & ~1u) * 2;
            const bool yuyv = l.kind == fourcc_layout::yuyv;
            const int luma = yuyv ? p[(x & 1) * 2] : p[1 + (x & 1) * 2];
            yuv_to_bgra(luma, yuyv ? p[1] : p[0], yuyv ? p[3] : p[2], out);
            return;
        }
        case fourcc_layout::planar:
            // Each chroma sample covers 2 × 2 pixels, so both coordinates are halved. Chroma is
            // not interpolated.
            yuv_to_bgra(m[y * P + x], m[l.u + (y / 2) * l.chroma_pitch + x / 2], m[l.v + (y / 2) * l.chroma_pitch + x / 2],
                        out);
            return;
        case fourcc_layout::nv12: {
            // U and V alternate in one plane at the luma pitch, so the pair for x = 5 starts at
            // byte 4 of the chroma row.
            const uint8_t* c = m + l.u + (y / 2) * P + (x & ~1u);
            yuv_to_bgra(m[y * P + x], c[0], c[1], out);
            return;
        }
    }
}

bool profile_offers(const caps_profile& p, format f) {
    // Zero entries are empty places in the profile's list and must not match a format whose value
    // is 0.
    for (uint32_t code : p.fourcc_surfaces)
        if (code != 0 && code == static_cast<uint32_t>(f)) return true;
    return false;
}

}  // namespace

hresult device::create_offscreen_plain_surface(uint32_t width, uint32_t height, format f, pool p,
                                               std::shared_ptr<surface>* out) {
    fault_point("CreateOffscreenPlainSurface");
    if (out == nullptr || width == 0 || height == 0 || p == pool::managed) return hr::invalid_call;
    const bool rgb = sample_rgb(f), fourcc = !rgb && profile_offers(profile_, f);
    if (!rgb && !fourcc) return hr::invalid_call;
    // A code the profile offers but layout_of cannot place gives not_available, whereas a format
    // that is not offered gives invalid_call.
    if (fourcc && layout_of(f, 64, 2).kind == fourcc_layout::none) return hr::not_available;
    auto store = std::make_shared<texture_store>();
    store->fmt = f;
    store->where = p;
    store->width = width;
    store->height = height;
    store->plain = true;
    store->owner = weak_from_this();
    store->locked.assign(1, false);
    const uint32_t pitch = pitch_of(format::l8, width * plain_bytes(f));
    // The pitch covers the main plane, and layout_of adds the chroma from it. YUY2 at width 100
    // has rows of 200 bytes, padded to 256.
    const size_t bytes = rgb ? static_cast<size_t>(pitch) * height : layout_of(f, pitch, height).bytes;
    store->memory.assign(1, std::vector<uint8_t>(bytes, 0));
    auto s = std::make_shared<surface>();
    s->desc_ = {f, resource_type::surface, 0, p, width, height};
    s->store_ = std::move(store);
    *out = std::move(s);
    return hr::ok;
}

hresult surface::get_device(std::shared_ptr<device>* out) const {
    if (out == nullptr) return hr::invalid_call;
    *out = store_->owner.lock();
    // When the device has already been destroyed, the caller gets a null pointer together with the
    // error.
    return *out != nullptr ? hr::ok : hr::invalid_call;
}

hresult surface::lock_rect(locked_rect* out, const rect* area, uint32_t) {
    fault_point("LockRect");
    texture_store& s = *store_;
    // For plain surfaces alone; the surface of a texture level has to be locked through its
    // texture. A second lock is refused until the first is released.
    if (out == nullptr || !s.plain || s.locked[0]) return hr::invalid_call;
    const uint32_t bpp = plain_bytes(s.fmt), pitch = pitch_of(format::l8, s.width * bpp);
    size_t offset = 0;
    if (area != nullptr) {
        if (area->left < 0 || area->top < 0 || area->right > static_cast<int32_t>(s.width) ||
            area->bottom > static_cast<int32_t>(s.height) || area->left >= area->right || area->top >= area->bottom)
            return hr::invalid_call;
        // The offset refers to the main plane. In planar formats the caller finds the chroma from
        // the start of the surface, so a lock without a rectangle suits it better.
        offset = static_cast<size_t>(area->top) * pitch + static_cast<size_t>(area->left) * bpp;
    }
    s.locked[0] = true;
    out->pitch = static_cast<int32_t>(pitch);
    out->bits = s.memory[0].data() + offset;
    return hr::ok;
}

hresult surface::unlock_rect() {
    fault_point("UnlockRect");
    if (!store_->plain || !store_->locked[0]) return hr::invalid_call;
    // Nothing is uploaded: the pixels stay in CPU memory until stretch_rect reads them.
    store_->locked[0] = false;
    return hr::ok;
}

hresult device::stretch_rect(const std::shared_ptr<surface>& source, const rect* source_rect,
                             const std::shared_ptr<surface>& destination, const rect* destination_rect, uint32_t) {
    fault_point("StretchRect");
    // The source is a plain surface that is not locked, so its pixels are not being written
    // meanwhile. The destination must be a render target, which plain surfaces never are, so the
    // two cannot be the same.
    if (source == nullptr || destination == nullptr || !source->store_->plain || source->store_->locked[0] ||
        !(destination->desc_.usage & usage::render_target))
        return hr::invalid_call;
    const texture_store& s = *source->store_;
    const rect sr = source_rect != nullptr ? *source_rect
                                           : rect{0, 0, static_cast<int32_t>(s.width), static_cast<int32_t>(s.height)};
    const rect dr = destination_rect != nullptr ? *destination_rect
                                                : rect{0, 0, static_cast<int32_t>(destination->desc_.width),
                                                       static_cast<int32_t>(destination->desc_.height)};
    // Unlike color_fill, this refuses empty rectangles, which also keeps the divisions by dw and
    // dh below from dividing by zero.
    auto inside = [](const rect& r, uint32_t w, uint32_t h) {
        return r.left >= 0 && r.top >= 0 && r.left < r.right && r.top < r.bottom &&
               r.right <= static_cast<int32_t>(w) && r.bottom <= static_cast<int32_t>(h);
    };
    if (!inside(sr, s.width, s.height) || !inside(dr, destination->desc_.width, destination->desc_.height))
        return hr::invalid_call;
    const auto in_use = enter();
    if (!in_use) return hr::not_available;
    const fourcc_layout l = layout_of(s.fmt, pitch_of(format::l8, s.width * plain_bytes(s.fmt)), s.height);
    const uint32_t dw = static_cast<uint32_t>(dr.right - dr.left), dh = static_cast<uint32_t>(dr.bottom - dr.top);
    const uint32_t sw = static_cast<uint32_t>(sr.right - sr.left), sh = static_cast<uint32_t>(sr.bottom - sr.top);
    std::vector<uint8_t> bgra(static_cast<size_t>(dw) * dh * 4);
    // Converts and scales on the CPU in one pass, taking the nearest source pixel at or before
    // each position: with 4 source and 8 destination columns, x = 5 reads column 5 × 4 / 8 = 2.
    // The filter argument is not used.
    for (uint32_t y = 0; y < dh; ++y)
        for (uint32_t x = 0; x < dw; ++x)
            plain_pixel(s, l, static_cast<uint32_t>(sr.left) + x * sw / dw, static_cast<uint32_t>(sr.top) + y * sh / dh,
                        &bgra[(static_cast<size_t>(y) * dw + x) * 4]);
    texture_store& d = *destination->store_;
    // The converted pixels are B, G, R, A without padding, which suits both render-target formats
    // whichever of them the destination has.
    upload_texels(d.name, gl_of(format::a8r8g8b8), destination->level_, static_cast<uint32_t>(dr.left),
                  static_cast<uint32_t>(dr.top), dw, dh, bgra.data(), dw * 4);
    d.mips_stale = true;
    return hr::ok;
}

// Draws from caller memory by copying it into an internal vertex buffer and running draw_primitive
// on that, so the vertex format and the other recorded state apply as usual.
hresult device::draw_primitive_up(primitive type, uint32_t count, const void* vertices, uint32_t stride) {
    fault_point("DrawPrimitiveUP");
    if (vertices == nullptr || stride == 0 || count == 0 || count > 0xFFFF) return hr::invalid_call;
    const uint64_t n = type == primitive::triangle_strip ? uint64_t(count) + 2 : uint64_t(count) * 3;
    const uint32_t bytes = static_cast<uint32_t>(n * stride);
    // The buffer is reused between calls and replaced when a larger one is needed, with at least
    // 1024 bytes so that small draws do not keep reallocating it.
    if (up_buffer_ == nullptr || up_buffer_->length() < bytes) {
        up_buffer_.reset();
        // The MANAGED pool keeps this internal buffer out of the live count, where it would block
        // a reset that the caller could do nothing about.
        if (const hresult r = create_vertex_buffer(std::max<uint32_t>(bytes, 1024), 0, fvf_, pool::managed, &up_buffer_);
            hr::failed(r))
            return r;
    }
    std::copy_n(static_cast<const uint8_t*>(vertices), bytes, up_buffer_->shadow_.data());
    // GL carries out this write after the draws already issued, so reusing one buffer does not
    // disturb earlier calls.
    if (const auto in_use = enter()) glNamedBufferSubData(up_buffer_->name_, 0, bytes, vertices);
    stream_ = up_buffer_;
    stream_offset_ = 0;
    stream_stride_ = stride;
    const hresult r = draw_primitive(type, 0, count);
    // The caller's previous stream is not restored: after this call set_stream_source is needed
    // again before draw_primitive.
    stream_.reset();
    stream_stride_ = 0;
    return r;
}

// Accepted and ignored: a draw without a pixel shader uses the one fixed modulating program
// whatever is set here.
hresult device::set_texture_stage_state(uint32_t stage, uint32_t, uint32_t) {
    return stage < kStages ? hr::ok : hr::invalid_call;
}

bool read_surface(device& d, const std::shared_ptr<surface>& s, uint8_t* out, uint32_t pitch) {
    if (s == nullptr || out == nullptr) return false;
    const texture_store& t = *s->store_;
    const uint32_t w = s->desc_.width, h = s->desc_.height, bpp = bytes_per_pixel(t.fmt);
    // The caller's rows must hold at least the pixels of one row; a larger pitch is allowed.
    if (pitch < w * bpp) return false;
    // No GL name means the pixels are in CPU memory, whose rows are padded; copy_rows moves them
    // from that pitch to the caller's without needing a context.
    if (t.name == 0) {
        copy_rows(out, pitch, t.memory[s->level_].data(), pitch_of(t.fmt, w), static_cast<size_t>(w) * bpp, h);
        return true;
    }
    const auto in_use = d.enter();
    if (!in_use) return false;
    read_texels(t.name, gl_of(t.fmt), s->level_, 0, 0, w, h, out, pitch);
    return true;
}

}  // namespace os::gpu::d3d9
