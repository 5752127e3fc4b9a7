// A Direct3D-11/DXGI-shaped device layer over OpenGL 4.5, of only the calls the video
// draw back-ends make. Objects are shared_ptr-held as COM objects are reference-counted;
// results are the HRESULT values callers test. Textures keep Direct3D's memory layouts at
// the CPU boundary (Map, UpdateSubresource, staging copies): rows from the top, mapped
// pitches aligned to 256 bytes, NV12 as a luma plane followed by the interleaved chroma
// plane at the same pitch, and the packed 4:2:2 formats as pairs of pixels in 4 bytes.
// On the GPU the packed formats are held one texel a pixel, r = U, g = Y, b = V, which is
// what sampling them yields; NV12 is two textures, viewed through an R8 or an R8G8 view.
// Staging textures live in CPU memory; copies into them read the GPU texture back.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "os/gpu/gl_context.h"
#include "os/gpu/shaders.h"
#include "os/gpu/topology.h"

namespace os::gpu {

namespace hr {
constexpr hresult ok = 0;
constexpr hresult fail = static_cast<int32_t>(0x80004005);
constexpr hresult invalid_arg = static_cast<int32_t>(0x80070057);
constexpr hresult out_of_memory = static_cast<int32_t>(0x8007000E);
constexpr hresult no_interface = static_cast<int32_t>(0x80004002);
constexpr hresult dxgi_invalid_call = static_cast<int32_t>(0x887A0001);
constexpr hresult dxgi_not_found = static_cast<int32_t>(0x887A0002);
constexpr hresult dxgi_unsupported = static_cast<int32_t>(0x887A0004);
constexpr hresult dxgi_device_removed = static_cast<int32_t>(0x887A0005);
constexpr hresult dxgi_device_reset = static_cast<int32_t>(0x887A0007);
constexpr hresult d3d_device_removed = static_cast<int32_t>(0x88760870);  // D3DDDIERR_DEVICEREMOVED
constexpr hresult dxgi_status_occluded = 0x087A0001;
inline bool failed(hresult r) { return r < 0; }
}  // namespace hr

enum class feature_level : uint32_t { level_10_0 = 0xa000, level_10_1 = 0xa100, level_11_0 = 0xb000, level_11_1 = 0xb100 };
enum class driver_type : uint32_t { unknown = 0, hardware = 1 };

// DXGI's numbers.
enum class format : uint32_t {
    unknown = 0,
    r8g8b8a8 = 28,
    r8g8 = 49,
    r8 = 61,
    r8g8_b8g8 = 68,  // U Y0 V Y1 (UYVY)
    g8r8_g8b8 = 69,  // Y0 U Y1 V (YUY2)
    b8g8r8a8 = 87,
    b8g8r8x8 = 88,
    nv12 = 103,
};

enum class usage : uint32_t { default_usage = 0, dynamic = 2, staging = 3 };
namespace bind {
constexpr uint32_t vertex_buffer = 0x1, constant_buffer = 0x4, shader_resource = 0x8, render_target = 0x20,
                   unordered_access = 0x80;
}
namespace cpu_access {
constexpr uint32_t write = 0x10000, read = 0x20000;
}
namespace misc {
constexpr uint32_t generate_mips = 0x1, shared = 0x2;
}
enum class map_type : uint32_t { read = 1, write = 2, write_discard = 4 };
constexpr uint32_t kPitchAlignment = 256;

struct texture2d_desc {
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t mip_levels = 1;  // 0: the full chain
    format fmt = format::unknown;
    usage use = usage::default_usage;
    uint32_t bind_flags = 0;
    uint32_t cpu_access_flags = 0;
    uint32_t misc_flags = 0;
};

struct buffer_desc {
    uint32_t byte_width = 0;
    usage use = usage::default_usage;
    uint32_t bind_flags = 0;
    uint32_t cpu_access_flags = 0;
};

struct mapped_subresource {
    uint8_t* data = nullptr;
    uint32_t row_pitch = 0;
    uint32_t depth_pitch = 0;
};

struct box {
    uint32_t left = 0, top = 0, front = 0, right = 0, bottom = 0, back = 1;
};
struct viewport {
    float x = 0, y = 0, width = 0, height = 0, min_depth = 0, max_depth = 1;
};
struct scissor_rect {
    int32_t left = 0, top = 0, right = 0, bottom = 0;
};

enum class filter { min_mag_mip_point, min_mag_mip_linear };
struct sampler_desc {
    filter f = filter::min_mag_mip_linear;  // addressing is always clamp
};
enum class blend_factor { zero, one, src_alpha, inv_src_alpha };
struct blend_desc {
    bool enable = false;
    blend_factor src = blend_factor::one, dest = blend_factor::zero;
    blend_factor src_alpha = blend_factor::one, dest_alpha = blend_factor::zero;
};
struct rasterizer_desc {
    bool scissor_enable = false;
};

class device;
class gl_context;
class texture2d;
bool read_texture(device& d, const std::shared_ptr<texture2d>& t, uint32_t subresource, uint8_t* out, uint32_t pitch);
struct texture_storage;

class texture2d {
public:
    const texture2d_desc& desc() const { return desc_; }
    // The handle another device opens this texture by; 0 unless made shareable.
    uint64_t shared_handle() const { return handle_; }
    device* owner() const { return owner_; }

private:
    friend class device;
    friend class device_context;
    friend class swap_chain;
    friend bool read_texture(device&, const std::shared_ptr<texture2d>&, uint32_t, uint8_t*, uint32_t);
    texture2d_desc desc_;
    device* owner_ = nullptr;
    uint64_t handle_ = 0;
    std::shared_ptr<texture_storage> storage_;
};

class buffer {
public:
    const buffer_desc& desc() const { return desc_; }

private:
    friend class device;
    friend class device_context;
    buffer_desc desc_;
    std::shared_ptr<gl_context> context_;
    unsigned name_ = 0;
    std::vector<uint8_t> shadow_;  // dynamic buffers, between Map and Unmap
public:
    ~buffer();
};

class shader_resource_view {
public:
    const std::shared_ptr<texture2d>& texture() const { return texture_; }
    format view_format() const { return format_; }

private:
    friend class device;
    friend class device_context;
    std::shared_ptr<texture2d> texture_;
    format format_ = format::unknown;
    int plane_ = 0;
};

class render_target_view {
public:
    const std::shared_ptr<texture2d>& texture() const { return texture_; }
    ~render_target_view();

private:
    friend class device;
    friend class device_context;
    std::shared_ptr<texture2d> texture_;
    std::shared_ptr<gl_context> context_;
    unsigned framebuffer_ = 0;
};

class unordered_access_view {
public:
    const std::shared_ptr<texture2d>& texture() const { return texture_; }

private:
    friend class device;
    friend class device_context;
    std::shared_ptr<texture2d> texture_;
};

// A built-in program of the shader set (shaders.h) created on a device.
class shader {
public:
    program id() const { return id_; }

private:
    friend class device;
    friend class device_context;
    program id_ = program::vs_placement;
    unsigned name_ = 0;
};

class sampler_state {
public:
    ~sampler_state();

private:
    friend class device;
    friend class device_context;
    std::shared_ptr<gl_context> context_;
    unsigned name_ = 0;
};

class blend_state {
private:
    friend class device;
    friend class device_context;
    blend_desc desc_;
};

class rasterizer_state {
private:
    friend class device;
    friend class device_context;
    rasterizer_desc desc_;
};

class adapter;

// The immediate context: pipeline state and the operations that read or write resources.
class device_context {
public:
    hresult map(const std::shared_ptr<texture2d>& t, uint32_t subresource, map_type type, mapped_subresource* out);
    void unmap(const std::shared_ptr<texture2d>& t, uint32_t subresource);
    hresult map(const std::shared_ptr<buffer>& b, map_type type, mapped_subresource* out);
    void unmap(const std::shared_ptr<buffer>& b);
    // Writes `data` (rows `row_pitch` apart) into the subresource or the box of it; a
    // buffer takes the whole of its width.
    void update_subresource(const std::shared_ptr<texture2d>& t, uint32_t subresource, const box* region,
                            const void* data, uint32_t row_pitch);
    void update_subresource(const std::shared_ptr<buffer>& b, const void* data);
    void copy_resource(const std::shared_ptr<texture2d>& dst, const std::shared_ptr<texture2d>& src);
    void copy_subresource_region(const std::shared_ptr<texture2d>& dst, uint32_t dst_subresource, uint32_t x,
                                 uint32_t y, const std::shared_ptr<texture2d>& src, uint32_t src_subresource,
                                 const box* region);
    void generate_mips(const std::shared_ptr<shader_resource_view>& view);

    void om_set_render_target(const std::shared_ptr<render_target_view>& rtv);  // null unbinds
    std::shared_ptr<render_target_view> om_get_render_target() const { return rtv_; }
    void om_set_blend_state(const std::shared_ptr<blend_state>& state);  // null: no blending
    void rs_set_viewport(const viewport& v) { viewport_ = v; }
    viewport rs_get_viewport() const { return viewport_; }
    void rs_set_scissor_rect(const scissor_rect& r) { scissor_ = r; }
    scissor_rect rs_get_scissor_rect() const { return scissor_; }
    void rs_set_state(const std::shared_ptr<rasterizer_state>& state) { rasterizer_ = state; }
    void ia_set_vertex_buffer(const std::shared_ptr<buffer>& b, uint32_t stride, uint32_t offset);
    void vs_set_shader(const std::shared_ptr<shader>& s) { vs_ = s; }
    std::shared_ptr<shader> vs_get_shader() const { return vs_; }
    void ps_set_shader(const std::shared_ptr<shader>& s) { ps_ = s; }
    void cs_set_shader(const std::shared_ptr<shader>& s) { cs_ = s; }
    void vs_set_constant_buffer(uint32_t slot, const std::shared_ptr<buffer>& b);
    std::shared_ptr<buffer> vs_get_constant_buffer(uint32_t slot) const;
    void ps_set_constant_buffer(uint32_t slot, const std::shared_ptr<buffer>& b);
    void cs_set_constant_buffer(uint32_t slot, const std::shared_ptr<buffer>& b);
    void ps_set_shader_resources(uint32_t slot, uint32_t count, const std::shared_ptr<shader_resource_view>* views);
    void cs_set_shader_resources(uint32_t slot, uint32_t count, const std::shared_ptr<shader_resource_view>* views);
    void cs_set_unordered_access_view(uint32_t slot, const std::shared_ptr<unordered_access_view>& view);
    void ps_set_sampler(uint32_t slot, const std::shared_ptr<sampler_state>& s);
    void clear_render_target_view(const std::shared_ptr<render_target_view>& rtv, const std::array<float, 4>& rgba);
    // A triangle strip of `count` vertices with the bound state.
    void draw(uint32_t count, uint32_t start);
    void dispatch(uint32_t x, uint32_t y, uint32_t z);
    void flush();

    static constexpr uint32_t kSlots = 16;

private:
    friend class device;
    friend hresult create_device(const std::shared_ptr<adapter>&, driver_type, const feature_level*, uint32_t,
                                 std::shared_ptr<device>*, feature_level*);
    explicit device_context(device* d) : device_(d) {}
    gl_context::scope enter();

    device* device_;
    unsigned vertex_array_ = 0;
    unsigned pipeline_ = 0;
    std::shared_ptr<render_target_view> rtv_;
    std::shared_ptr<blend_state> blend_;
    std::shared_ptr<rasterizer_state> rasterizer_;
    viewport viewport_;
    scissor_rect scissor_;
    std::shared_ptr<buffer> vertex_buffer_;
    uint32_t stride_ = 0, offset_ = 0;
    std::shared_ptr<shader> vs_, ps_, cs_;
    std::array<std::shared_ptr<buffer>, 4> vs_cb_, ps_cb_, cs_cb_;
    std::array<std::shared_ptr<shader_resource_view>, kSlots> ps_srv_, cs_srv_;
    std::array<std::shared_ptr<sampler_state>, kSlots> ps_sampler_;
    std::shared_ptr<unordered_access_view> cs_uav_;
};

class device {
public:
    ~device();
    device(const device&) = delete;
    device& operator=(const device&) = delete;

    feature_level level() const { return level_; }
    device_context* immediate_context() { return context_.get(); }
    // The adapter the device runs on (IDXGIDevice::GetAdapter).
    std::shared_ptr<adapter> get_adapter() const { return adapter_; }
    // S_OK, or the code the removal was reported with.
    hresult get_device_removed_reason() const { return removed_; }

    // `initial`, when given, holds the top level's rows `initial_pitch` apart.
    hresult create_texture2d(const texture2d_desc& desc, const void* initial, uint32_t initial_pitch,
                             std::shared_ptr<texture2d>* out);
    hresult create_buffer(const buffer_desc& desc, const void* initial, std::shared_ptr<buffer>* out);
    // `view_format` unknown: the texture's own; an NV12 texture needs r8 (luma) or r8g8 (chroma).
    hresult create_shader_resource_view(const std::shared_ptr<texture2d>& t, format view_format,
                                        std::shared_ptr<shader_resource_view>* out);
    hresult create_render_target_view(const std::shared_ptr<texture2d>& t, std::shared_ptr<render_target_view>* out);
    hresult create_unordered_access_view(const std::shared_ptr<texture2d>& t,
                                         std::shared_ptr<unordered_access_view>* out);
    hresult create_vertex_shader(program p, std::shared_ptr<shader>* out);
    hresult create_pixel_shader(program p, std::shared_ptr<shader>* out);
    hresult create_compute_shader(program p, std::shared_ptr<shader>* out);
    hresult create_sampler_state(const sampler_desc& desc, std::shared_ptr<sampler_state>* out);
    hresult create_blend_state(const blend_desc& desc, std::shared_ptr<blend_state>* out);
    hresult create_rasterizer_state(const rasterizer_desc& desc, std::shared_ptr<rasterizer_state>* out);
    // A texture another device made with misc::shared, by its handle; E_INVALIDARG for a
    // handle that names none.
    hresult open_shared_resource(uint64_t handle, std::shared_ptr<texture2d>* out);

private:
    friend class device_context;
    friend class swap_chain;
    friend hresult create_device(const std::shared_ptr<adapter>&, driver_type, const feature_level*, uint32_t,
                                 std::shared_ptr<device>*, feature_level*);
    friend bool read_texture(device&, const std::shared_ptr<texture2d>&, uint32_t, uint8_t*, uint32_t);
    device() = default;
    hresult create_shader(program p, stage s, const char* call, std::shared_ptr<shader>* out);
    gl_context::scope enter();

    std::shared_ptr<gl_context> gl_;
    std::unique_ptr<device_context> context_;
    std::shared_ptr<adapter> adapter_;
    feature_level level_ = feature_level::level_11_0;
    hresult removed_ = hr::ok;
};

// D3D11CreateDevice: `a` null takes the default adapter with driver type hardware; a
// given adapter needs driver type unknown. The first level of `levels` the device reaches.
hresult create_device(const std::shared_ptr<adapter>& a, driver_type type, const feature_level* levels,
                      uint32_t level_count, std::shared_ptr<device>* out, feature_level* level);

class output {
public:
    const output_info& desc() const { return info_; }
    os::ui::rect desktop_coordinates() const;

private:
    friend class adapter;
    output_info info_;
};

class adapter {
public:
    const adapter_info& desc() const { return info_; }
    hresult enum_outputs(uint32_t index, std::shared_ptr<output>* out) const;
    explicit adapter(adapter_info info) : info_(std::move(info)) {}

private:
    adapter_info info_;
};

enum class swap_effect : uint32_t { discard = 0, sequential = 1, flip_sequential = 3, flip_discard = 4 };
constexpr uint32_t kPresentTest = 0x1;

struct swap_chain_desc {
    uint32_t width = 0;
    uint32_t height = 0;
    format fmt = format::b8g8r8a8;
    uint32_t buffer_count = 1;
    swap_effect effect = swap_effect::discard;
    unsigned long window = 0;  // an X window; 0 shows nothing (headless)
    bool windowed = true;
};

class swap_chain {
public:
    const swap_chain_desc& desc() const { return desc_; }
    // Shows back buffer 0 on the window. Results and faults as configured (topology.h).
    hresult present(uint32_t sync_interval, uint32_t flags);
    // DXGI_ERROR_INVALID_CALL while a view or another reference to the back buffer is held.
    hresult resize_buffers(uint32_t count, uint32_t width, uint32_t height, format fmt, uint32_t flags);
    hresult get_buffer(uint32_t index, std::shared_ptr<texture2d>* out);
    uint64_t presents() const { return presents_; }

private:
    friend class factory;
    hresult make_back_buffer();

    swap_chain_desc desc_;
    std::shared_ptr<device> device_;
    std::shared_ptr<texture2d> back_buffer_;
    uint64_t presents_ = 0;
};

class factory {
public:
    // CreateDXGIFactory.
    static hresult create(std::shared_ptr<factory>* out);
    // The adapters of the topology in force when the factory was made.
    hresult enum_adapters(uint32_t index, std::shared_ptr<adapter>* out) const;
    hresult create_swap_chain(const std::shared_ptr<device>& d, const swap_chain_desc& desc,
                              std::shared_ptr<swap_chain>* out);
    hresult make_window_association(unsigned long window, uint32_t flags) { return hr::ok; }

private:
    topology topology_;
};

// Reads a whole subresource back into rows of `pitch` bytes, in the texture's memory
// layout (tests and the GDI read-back). False for a texture the layer cannot read.
bool read_texture(device& d, const std::shared_ptr<texture2d>& t, uint32_t subresource, uint8_t* out, uint32_t pitch);

}  // namespace os::gpu
