// A Direct3D-9/9Ex-shaped device layer over OpenGL 4.5, of only the calls the Direct3D 9
// draw back-ends make: adapters and their monitors, capability profiles, format checks,
// textures in the three pools with their locks and updates, render targets with generated
// mip levels, pre-transformed (XYZRHW) quads, the sixteen pixel-shader slots and the
// lost-device rules of both device kinds. Objects are shared_ptr-held as COM objects are
// reference-counted; results are the HRESULT values callers test.
//
// Memory layouts at the CPU boundary are Direct3D 9's: rows from the top, A8R8G8B8 as bytes
// B, G, R, A, A8L8 as L, A. Positions are render-target pixels whose centres sit on integer
// coordinates, so a quad from (−0.5, −0.5) to (w − 0.5, h − 0.5) with texture coordinates
// 0..1 covers a w × h target texel for texel. The viewport clips; it does not move vertices.
//
// What a real machine decides (adapter caps, missing formats, lost and hung devices,
// presentation statuses) comes from the machine plan, which tests replace.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "os/gpu/gl_context.h"
#include "os/gpu/topology.h"

namespace os::gpu {
class gl_context;
}

namespace os::gpu::d3d9 {

namespace hr {
constexpr hresult ok = 0;
constexpr hresult fail = static_cast<int32_t>(0x80004005);
constexpr hresult out_of_memory = static_cast<int32_t>(0x8007000E);
constexpr hresult device_lost = static_cast<int32_t>(0x88760868);
constexpr hresult device_not_reset = static_cast<int32_t>(0x88760869);
constexpr hresult not_available = static_cast<int32_t>(0x8876086A);
constexpr hresult invalid_call = static_cast<int32_t>(0x8876086C);
constexpr hresult device_removed = static_cast<int32_t>(0x88760870);
constexpr hresult driver_invalid_call = static_cast<int32_t>(0x88760872);
constexpr hresult device_hung = static_cast<int32_t>(0x88760874);
constexpr hresult ok_no_autogen = 0x0876086F;
constexpr hresult present_mode_changed = 0x08760877;
constexpr hresult present_occluded = 0x08760878;
inline bool failed(hresult r) { return r < 0; }
}  // namespace hr

constexpr uint32_t kSdkVersion = 32;

enum class format : uint32_t { unknown = 0, a8r8g8b8 = 21, x8r8g8b8 = 22, l8 = 50, a8l8 = 51 };
// A FourCC surface format: the four letters as a little-endian 32-bit value.
constexpr uint32_t fourcc(const char (&s)[5]) {
    return uint32_t(uint8_t(s[0])) | uint32_t(uint8_t(s[1])) << 8 | uint32_t(uint8_t(s[2])) << 16 |
           uint32_t(uint8_t(s[3])) << 24;
}
constexpr format fourcc_format(const char (&s)[5]) { return static_cast<format>(fourcc(s)); }
enum class pool : uint32_t { default_pool = 0, managed = 1, systemmem = 2 };
enum class resource_type : uint32_t { surface = 1, texture = 3 };

namespace usage {
constexpr uint32_t render_target = 0x1, write_only = 0x8, dynamic = 0x200, autogen_mipmap = 0x400;
}
namespace lock {
constexpr uint32_t read_only = 0x10, discard = 0x2000, no_dirty_update = 0x8000;
}
namespace texture_caps {
constexpr uint32_t pow2 = 0x2, alpha = 0x4, square_only = 0x20, nonpow2_conditional = 0x100, mipmap = 0x4000;
}
namespace caps2 {
constexpr uint32_t dynamic_textures = 0x20000000, can_autogen_mipmap = 0x40000000;
}
namespace filter_caps {
constexpr uint32_t min_linear = 0x200, mag_linear = 0x2000000;
}
namespace dev_caps {
constexpr uint32_t hw_transform_and_light = 0x10000;
}
namespace create {
constexpr uint32_t fpu_preserve = 0x2, multithreaded = 0x4, software_vertexprocessing = 0x20,
                   hardware_vertexprocessing = 0x40, no_window_changes = 0x800;
}
constexpr uint32_t kPs20 = 0xFFFF0200;
constexpr uint32_t kPs30 = 0xFFFF0300;

// Flexible vertex formats: XYZRHW with an optional diffuse colour and 1..4 texture sets.
namespace fvf {
constexpr uint32_t xyzrhw = 0x4, diffuse = 0x40, tex1 = 0x100, tex2 = 0x200, tex3 = 0x300, tex4 = 0x400;
}
enum class primitive : uint32_t { triangle_list = 4, triangle_strip = 5 };

namespace rs {  // render states
constexpr uint32_t z_enable = 7, src_blend = 19, dest_blend = 20, cull_mode = 22, alpha_blend_enable = 27,
                   lighting = 137;
}
namespace blend {
constexpr uint32_t zero = 1, one = 2, src_alpha = 5, inv_src_alpha = 6;
}
namespace ss {  // sampler states
constexpr uint32_t address_u = 1, address_v = 2, address_w = 3, mag_filter = 5, min_filter = 6, mip_filter = 7;
}
namespace texf {
constexpr uint32_t none = 0, point = 1, linear = 2;
}
namespace address {
constexpr uint32_t wrap = 1, clamp = 3;
}
namespace clear_flags {
constexpr uint32_t target = 0x1;
}
namespace tss {  // texture-stage states of the fixed-function stage
constexpr uint32_t color_op = 1, color_arg1 = 2, color_arg2 = 3, alpha_op = 4, alpha_arg1 = 5, alpha_arg2 = 6;
}
namespace top {
constexpr uint32_t disable = 1, select_arg1 = 2, modulate = 4;
}
namespace ta {
constexpr uint32_t diffuse = 0, texture = 2;
}

struct caps {
    uint32_t adapter_ordinal = 0;
    uint32_t dev_caps = 0;
    uint32_t caps2 = 0;
    uint32_t texture_caps = 0;
    uint32_t pixel_shader_version = 0;
    uint32_t max_texture_width = 0;
    uint32_t max_texture_height = 0;
    uint32_t texture_filter_caps = 0;
};

// What a device of an adapter can do, as one row a test picks.
struct caps_profile {
    uint32_t dev_caps = dev_caps::hw_transform_and_light;
    uint32_t caps2 = caps2::dynamic_textures | caps2::can_autogen_mipmap;
    uint32_t texture_caps = texture_caps::alpha | texture_caps::mipmap;
    uint32_t pixel_shader_version = kPs30;
    uint32_t max_texture_size = 8192;
    bool l8 = true;
    bool a8l8 = true;
    bool autogen_mipmap = true;  // false: CheckDeviceFormat answers D3DOK_NOAUTOGEN
    uint32_t texture_filter_caps = filter_caps::min_linear | filter_caps::mag_linear;
    // FourCC formats of offscreen plain surfaces that StretchRect converts (BT.601, video
    // range) into RGB targets; zero-terminated. None by default.
    std::array<uint32_t, 8> fourcc_surfaces{};
};

// An old part: powers of two only (optionally the conditional exception), no dynamic
// textures, ps_2_0, vertex processing in software.
constexpr caps_profile ps20_profile(uint32_t texture_caps_bits) {
    caps_profile p;
    p.dev_caps = 0;
    p.caps2 = caps2::can_autogen_mipmap;
    p.texture_caps = texture_caps_bits | texture_caps::alpha | texture_caps::mipmap;
    p.pixel_shader_version = kPs20;
    p.max_texture_size = 2048;
    return p;
}

struct adapter_identifier {
    std::string description;
    uint32_t vendor_id = 0, device_id = 0, subsys_id = 0, revision = 0;
    uint64_t driver_version = 0;  // four 16-bit numbers, the first in the top word
};

struct display_mode {
    uint32_t width = 0, height = 0, refresh_rate = 0;
    format fmt = format::unknown;
};

// The machine's Direct3D 9 runtime as tests describe it. Scripts are consumed one result a
// call; once empty, the device's own state answers.
struct machine_plan {
    bool has_create9 = true;    // the runtime exports Direct3DCreate9
    bool has_create9ex = true;  // ... and Direct3DCreate9Ex
    hresult create9ex_result = 0;
    caps_profile profile;
    hresult create_device_result = 0;
    uint32_t failing_shader_slots = 0;  // bit s: CreatePixelShader of slot s answers E_FAIL
    hresult reset_result = 0;           // nonzero: every Reset/ResetEx answers this
    std::vector<hresult> present_script;
    std::vector<hresult> cooperative_script;   // TestCooperativeLevel
    std::vector<hresult> device_state_script;  // CheckDeviceState
    uint32_t lost_polls = 1;  // TestCooperativeLevel calls answering DEVICELOST before NOTRESET
};

void set_machine(const machine_plan& plan);
machine_plan current_machine();
void clear_machine();

// A machine plan (and, through injection_scope, a topology and faults) for a scope.
class machine_scope : public injection_scope {
public:
    explicit machine_scope(const machine_plan& plan) { set_machine(plan); }
    ~machine_scope() { clear_machine(); }
};

struct present_parameters {
    uint32_t back_buffer_width = 0, back_buffer_height = 0;
    format back_buffer_format = format::unknown;  // unknown: the display's
    uint32_t back_buffer_count = 0;
    uint32_t swap_effect = 1;  // discard
    unsigned long window = 0;
    bool windowed = true;
    uint32_t flags = 0;
    uint32_t presentation_interval = 0;
};

struct viewport {
    uint32_t x = 0, y = 0, width = 0, height = 0;
    float min_z = 0, max_z = 1;
};

struct rect {
    int32_t left = 0, top = 0, right = 0, bottom = 0;
};

struct surface_desc {
    format fmt = format::unknown;
    resource_type type = resource_type::surface;
    uint32_t usage = 0;
    pool where = pool::default_pool;
    uint32_t width = 0, height = 0;
};

struct locked_rect {
    int32_t pitch = 0;
    uint8_t* bits = nullptr;
};

class device;
struct texture_store;
class texture;

// A level of a texture, or the back buffer.
class surface {
public:
    const surface_desc& desc() const { return desc_; }
    // Offscreen plain surfaces only. A FourCC surface's pitch is its luma (or packed) row;
    // `area` moves the pointer to its top-left luma (or packed) byte.
    hresult lock_rect(locked_rect* out, const rect* area, uint32_t flags);
    hresult unlock_rect();
    // The device that made the surface (IDirect3DResource9::GetDevice); D3DERR_INVALIDCALL
    // once that device is gone or for the back buffer.
    hresult get_device(std::shared_ptr<device>* out) const;

private:
    friend class device;
    friend class texture;
    friend bool read_surface(device&, const std::shared_ptr<surface>&, uint8_t*, uint32_t);
    surface_desc desc_;
    std::shared_ptr<texture_store> store_;
    uint32_t level_ = 0;
};

class texture {
public:
    uint32_t level_count() const;
    hresult get_level_desc(uint32_t level, surface_desc* out) const;
    hresult lock_rect(uint32_t level, locked_rect* out, const rect* area, uint32_t flags);
    hresult unlock_rect(uint32_t level);
    hresult get_surface_level(uint32_t level, std::shared_ptr<surface>* out);
    // SYSTEMMEM textures: what the next UpdateTexture copies. A lock without
    // NO_DIRTY_UPDATE adds its area; null adds the whole texture.
    hresult add_dirty_rect(const rect* area);

private:
    friend class device;
    std::shared_ptr<texture_store> store_;
};

class vertex_buffer {
public:
    ~vertex_buffer();
    uint32_t length() const { return static_cast<uint32_t>(shadow_.size()); }
    hresult lock(uint32_t offset, uint32_t size, void** out, uint32_t flags);
    hresult unlock();

private:
    friend class device;
    std::shared_ptr<gl_context> gl_;
    std::shared_ptr<int> default_live_;
    pool where_ = pool::default_pool;
    unsigned name_ = 0;
    uint32_t fvf_ = 0;
    std::vector<uint8_t> shadow_;
};

// A pixel shader of one of the slots the draw back-ends use (see the device's
// create_pixel_shader).
class pixel_shader {
public:
    uint32_t slot() const { return slot_; }

private:
    friend class device;
    uint32_t slot_ = 0;
    unsigned name_ = 0;
};

enum class device_condition { operational, lost, not_reset, hung, removed };

class device : public std::enable_shared_from_this<device> {
public:
    ~device();
    device(const device&) = delete;
    device& operator=(const device&) = delete;

    bool is_ex() const { return ex_; }
    caps get_device_caps() const { return caps_; }
    const present_parameters& parameters() const { return pp_; }
    device_condition condition() const { return condition_; }
    // DEFAULT-pool textures and vertex buffers alive: a plain device refuses Reset while any is.
    int default_pool_resources() const { return *default_live_; }

    hresult create_texture(uint32_t width, uint32_t height, uint32_t levels, uint32_t usage, format f, pool p,
                           std::shared_ptr<texture>* out);
    hresult create_vertex_buffer(uint32_t length, uint32_t usage, uint32_t fvf, pool p,
                                 std::shared_ptr<vertex_buffer>* out);
    // Slots 0–9: YUV to RGB (0 planar, 1 planar + alpha, 2 YUY2 and 3 UYVY through an A8L8
    // luma view and an A8R8G8B8 chroma view, 4 NV12 through L8 + A8L8; 5–9 the same in
    // limited range); 10 the texel; 11 texel × diffuse; 12–14 the DCC passes; 15 the cubic
    // scaler; 16 YUY2 and 17 UYVY from one A8R8G8B8 texel a pixel pair (c0.x the texture
    // width in texels; 18, 19 the same in limited range). 0–11 and 16–19 need ps_2_0,
    // 12–15 ps_3_0 (D3DERR_INVALIDCALL otherwise).
    hresult create_pixel_shader(uint32_t slot, std::shared_ptr<pixel_shader>* out);
    hresult update_texture(const std::shared_ptr<texture>& source, const std::shared_ptr<texture>& destination);
    hresult color_fill(const std::shared_ptr<surface>& s, const rect* area, uint32_t argb);
    hresult clear(uint32_t flags, uint32_t argb);

    hresult get_render_target(uint32_t index, std::shared_ptr<surface>* out);
    // Resets the viewport to the whole of the new target, as Direct3D 9 does.
    hresult set_render_target(uint32_t index, const std::shared_ptr<surface>& s);
    hresult get_back_buffer(std::shared_ptr<surface>* out);
    hresult set_viewport(const viewport& v);
    hresult get_viewport(viewport* out) const;
    hresult set_render_state(uint32_t state, uint32_t value);
    hresult set_sampler_state(uint32_t stage, uint32_t state, uint32_t value);
    hresult set_texture(uint32_t stage, const std::shared_ptr<texture>& t);
    hresult set_pixel_shader(const std::shared_ptr<pixel_shader>& s);
    hresult set_pixel_shader_constant_f(uint32_t start, const float* values, uint32_t registers);
    hresult set_stream_source(uint32_t stream, const std::shared_ptr<vertex_buffer>& b, uint32_t offset,
                              uint32_t stride);
    hresult set_fvf(uint32_t fvf);
    hresult draw_primitive(primitive type, uint32_t start, uint32_t count);
    hresult begin_scene();
    hresult end_scene();

    // The back buffer's `source` part shown on the window's `destination`.
    hresult present(const rect* source, const rect* destination);
    hresult present_ex(const rect* source, const rect* destination, uint32_t flags);
    hresult reset(present_parameters* pp);
    hresult reset_ex(present_parameters* pp);
    hresult test_cooperative_level();
    hresult check_device_state(unsigned long window);
    uint64_t presents() const { return presents_; }

    // 9Ex: a one-level SYSTEMMEM texture over the caller's pixels (rows of width × texel
    // bytes), which must outlive it; the shared-handle argument of CreateTexture.
    hresult create_texture(uint32_t width, uint32_t height, uint32_t levels, uint32_t usage, format f, pool p,
                           std::shared_ptr<texture>* out, const void* shared_pixels);
    uint64_t textures_over_caller_memory() const { return borrowed_; }
    // 9Ex: CreateTexture asked for a shared handle; DEFAULT pool only. The handle names the
    // texture for as long as it lives and is never 0.
    hresult create_shared_texture(uint32_t width, uint32_t height, uint32_t levels, uint32_t usage, format f,
                                  pool p, std::shared_ptr<texture>* out, uint64_t* shared_handle);
    // A plain surface in an RGB format or a FourCC format of the profile, in CPU memory.
    hresult create_offscreen_plain_surface(uint32_t width, uint32_t height, format f, pool p,
                                           std::shared_ptr<surface>* out);
    // From a plain surface into a render target (point or linear filter, both sampled at
    // the nearest texel here); FourCC sources are converted to RGB.
    hresult stretch_rect(const std::shared_ptr<surface>& source, const rect* source_rect,
                         const std::shared_ptr<surface>& destination, const rect* destination_rect,
                         uint32_t filter);
    // Vertices from the caller's memory; stream 0 is unset afterwards.
    hresult draw_primitive_up(primitive type, uint32_t count, const void* vertices, uint32_t stride);
    // Stored: with the default stage setup (colour and alpha modulated by the diffuse
    // colour, which is white for vertices without one) every combination the callers use
    // computes texture × diffuse.
    hresult set_texture_stage_state(uint32_t stage, uint32_t state, uint32_t value);

    static constexpr uint32_t kStages = 8;

private:
    friend class direct3d;
    friend bool read_surface(device&, const std::shared_ptr<surface>&, uint8_t*, uint32_t);
    device() = default;
    gl_context::scope enter();
    hresult make_back_buffer();
    hresult present_common(const char* call, bool ex);
    hresult reset_common(const char* call, present_parameters* pp, bool ex);
    void note_present_result(hresult r);

    struct stage_state {
        std::shared_ptr<texture> tex;
        uint32_t mag = texf::point, min = texf::point, mip = texf::none;
        uint32_t address_u = address::wrap, address_v = address::wrap;
    };

    std::shared_ptr<gl_context> gl_;
    std::shared_ptr<int> default_live_ = std::make_shared<int>(0);
    bool ex_ = false;
    caps caps_;
    caps_profile profile_;
    present_parameters pp_;
    device_condition condition_ = device_condition::operational;
    uint32_t lost_polls_ = 0;
    uint64_t presents_ = 0;
    bool in_scene_ = false;

    std::shared_ptr<surface> back_buffer_;
    std::shared_ptr<surface> target_;
    viewport viewport_;
    std::array<stage_state, kStages> stages_;
    std::shared_ptr<pixel_shader> shader_;
    std::array<float, 16> constants_{};
    std::shared_ptr<vertex_buffer> stream_;
    uint32_t stream_offset_ = 0, stream_stride_ = 0, fvf_ = 0;
    bool blend_ = false;
    uint32_t src_blend_ = blend::one, dest_blend_ = blend::zero;
    unsigned vertex_arrays_ = 0, pipeline_ = 0, framebuffer_ = 0, constants_buffer_ = 0, target_buffer_ = 0;
    std::array<unsigned, kStages> samplers_{};
    std::shared_ptr<vertex_buffer> up_buffer_;
    uint64_t borrowed_ = 0;
};

// IDirect3D9 and IDirect3D9Ex: the adapters are the outputs of the topology in force, in
// order, each with its adapter's identifier and LUID.
class direct3d {
public:
    bool is_ex() const { return ex_; }
    uint32_t get_adapter_count() const { return static_cast<uint32_t>(adapters_.size()); }
    monitor_handle get_adapter_monitor(uint32_t adapter) const;
    hresult get_adapter_identifier(uint32_t adapter, uint32_t flags, adapter_identifier* out) const;
    hresult get_adapter_display_mode(uint32_t adapter, display_mode* out) const;
    hresult get_adapter_display_mode_ex(uint32_t adapter, display_mode* out) const;  // 9Ex only
    hresult get_adapter_luid(uint32_t adapter, luid* out) const;  // 9Ex only
    hresult get_device_caps(uint32_t adapter, caps* out) const;
    // D3D_OK, D3DERR_NOTAVAILABLE, or D3DOK_NOAUTOGEN for an AUTOGENMIPMAP query the
    // format allows but the driver cannot generate.
    hresult check_device_format(uint32_t adapter, format adapter_format, uint32_t usage, resource_type type,
                                format f) const;
    // Fills pp's back-buffer format when unknown.
    hresult create_device(uint32_t adapter, uint32_t behaviour, present_parameters* pp, std::shared_ptr<device>* out);
    hresult create_device_ex(uint32_t adapter, uint32_t behaviour, present_parameters* pp,
                             std::shared_ptr<device>* out);

private:
    friend std::shared_ptr<direct3d> direct3d_create9(uint32_t);
    friend hresult direct3d_create9ex(uint32_t, std::shared_ptr<direct3d>*);
    static std::shared_ptr<direct3d> make(bool ex);
    struct ordinal {
        adapter_info adapter;
        monitor_handle monitor = 0;
    };
    hresult make_device(const char* call, bool ex, uint32_t adapter, present_parameters* pp,
                        std::shared_ptr<device>* out);

    bool ex_ = false;
    caps_profile profile_;
    std::vector<ordinal> adapters_;
};

// The runtime's entry points; null / a failure when the machine plan removes them.
std::shared_ptr<direct3d> direct3d_create9(uint32_t sdk_version);
hresult direct3d_create9ex(uint32_t sdk_version, std::shared_ptr<direct3d>* out);
bool has_direct3d_create9();
bool has_direct3d_create9ex();

// Reads a surface back into rows of `pitch` bytes in its format's memory layout (tests).
bool read_surface(device& d, const std::shared_ptr<surface>& s, uint8_t* out, uint32_t pitch);

}  // namespace os::gpu::d3d9
