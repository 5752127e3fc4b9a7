// The graphics layer beside plain OpenGL, and the two forms of DCC luma doubling beside each
// other, on llvmpipe:
// - a 1080p I420 frame into three dynamic textures through Map(WRITE_DISCARD) at Direct3D's
//   pitch and Unmap, beside glTexSubImage2D of the same planes (goal: at most 1.3 × its time);
// - 960 × 540 luma doubled by the compute program in one dispatch, beside the three
//   pixel-shader passes (goal: at most the passes' time).
// Each iteration ends by reading one texel back through a staging texture, which waits for
// the GPU in both cases alike.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <vector>

#include "os/gpu/d3d11.h"
#include "os/gpu/gl_api.h"
#include "os/gpu/gl_context.h"
#include "support/bench_goal.h"

namespace g = os::gpu;

namespace {

constexpr uint32_t kW = 1920, kH = 1080;

// A 1080p I420 frame takes 1920 × 1080 × 3 / 2 = 3110400 bytes. The pattern depends only on the
// index, so both upload benchmarks send the same data.
std::vector<uint8_t> frame_bytes() {
    std::vector<uint8_t> f(kW * kH * 3 / 2);
    for (size_t i = 0; i < f.size(); ++i)
        f[i] = static_cast<uint8_t>(i * 7 + (i >> 11));
    return f;
}

// The result code is not looked at; the pointer stays null when no device was made, and callers
// test that to skip the benchmark.
std::shared_ptr<g::device> make_device() {
    std::shared_ptr<g::device> d;
    g::create_device(nullptr, g::driver_type::hardware, nullptr, 0, &d, nullptr);
    return d;
}

std::shared_ptr<g::texture2d> texture(g::device& d, g::format f, uint32_t w, uint32_t h, g::usage u, uint32_t bind,
                                      uint32_t cpu = 0) {
    g::texture2d_desc desc;
    desc.width = w, desc.height = h, desc.fmt = f, desc.use = u, desc.bind_flags = bind, desc.cpu_access_flags = cpu;
    std::shared_ptr<g::texture2d> t;
    d.create_texture2d(desc, nullptr, 0, &t);
    return t;
}

// Waits for the GPU the Direct3D way: one texel copied to a staging texture and mapped.
struct gpu_wait {
    std::shared_ptr<g::texture2d> staging;
    // The staging texture takes the format of the texture it will be copied from, so each
    // benchmark passes the format of its own output. Its 2 × 2 size matches the box copied below.
    gpu_wait(g::device& d, g::format f) : staging(texture(d, f, 2, 2, g::usage::staging, 0, g::cpu_access::read)) {}
    void operator()(g::device& d, const std::shared_ptr<g::texture2d>& of) const {
        const g::box one{0, 0, 0, 2, 2, 1};
        g::device_context& c = *d.immediate_context();
        c.copy_subresource_region(staging, 0, 0, 0, of, 0, &one);
        g::mapped_subresource m;
        // Mapping for reading cannot finish before the copy has, and the copy comes after the work
        // that wrote the source. That is what makes the iteration include the GPU's time.
        if (c.map(staging, 0, g::map_type::read, &m) == g::hr::ok) {
            benchmark::DoNotOptimize(m.data[0]);
            c.unmap(staging, 0);
        }
    }
};

void upload_layer(benchmark::State& state) {
    auto d = make_device();
    if (d == nullptr) return state.SkipWithError("no OpenGL 4.5 device");
    const std::vector<uint8_t> frame = frame_bytes();
    const uint32_t w[3] = {kW, kW / 2, kW / 2}, h[3] = {kH, kH / 2, kH / 2};
    // The planes lie one after another: Y at 0, U at 2073600 and V at 2592000. V's 960 × 540 bytes
    // then end exactly at the frame's 3110400.
    const size_t offset[3] = {0, kW * kH, kW * kH * 5 / 4};
    std::shared_ptr<g::texture2d> planes[3];
    for (int p = 0; p < 3; ++p)
        planes[p] = texture(*d, g::format::r8, w[p], h[p], g::usage::dynamic, g::bind::shader_resource, g::cpu_access::write);
    gpu_wait wait(*d, g::format::r8);
    g::device_context& c = *d->immediate_context();
    for (auto _ : state) {
        for (int p = 0; p < 3; ++p) {
            g::mapped_subresource m;
            if (c.map(planes[p], 0, g::map_type::write_discard, &m) != g::hr::ok) return state.SkipWithError("map");
            // Rows are copied one at a time because the mapped pitch may be larger than the
            // plane's width, while the source rows are packed without gaps.
            for (uint32_t r = 0; r < h[p]; ++r)
                std::memcpy(m.data + static_cast<size_t>(r) * m.row_pitch, &frame[offset[p] + static_cast<size_t>(r) * w[p]], w[p]);
            c.unmap(planes[p], 0);
        }
        wait(*d, planes[0]);
    }
}

void upload_gl(benchmark::State& state) {
    auto gl = g::gl_context::create();
    if (gl == nullptr || !gl->make_current()) return state.SkipWithError("no OpenGL 4.5 context");
    const std::vector<uint8_t> frame = frame_bytes();
    const GLsizei w[3] = {kW, kW / 2, kW / 2}, h[3] = {kH, kH / 2, kH / 2};
    const size_t offset[3] = {0, kW * kH, kW * kH * 5 / 4};
    GLuint planes[3];
    glCreateTextures(GL_TEXTURE_2D, 3, planes);
    for (int p = 0; p < 3; ++p)
        glTextureStorage2D(planes[p], 1, GL_R8, w[p], h[p]);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    // With the default alignment of 4, the second 2-byte row read back would start at byte 4 and
    // need 6 bytes in all, more than texel holds. With 1 the 2 × 2 block takes exactly 4.
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    uint8_t texel[4];
    for (auto _ : state) {
        for (int p = 0; p < 3; ++p)
            glTextureSubImage2D(planes[p], 0, 0, 0, w[p], h[p], GL_RED, GL_UNSIGNED_BYTE, &frame[offset[p]]);
        // Reads the same 2 × 2 corner that gpu_wait copies, so both sides pay for a read-back of
        // equal size.
        glGetTextureSubImage(planes[0], 0, 0, 0, 0, 2, 2, 1, GL_RED, GL_UNSIGNED_BYTE, sizeof texel, texel);
        benchmark::DoNotOptimize(texel[0]);
    }
    glDeleteTextures(3, planes);
}

constexpr uint32_t kDccW = 960, kDccH = 540;

// Holds the device and the luma input that both doubling benchmarks start from. ok turns true only
// when the device, the texture and its view all exist, so callers must test it before using any
// member.
struct dcc_setup {
    std::shared_ptr<g::device> d = make_device();
    std::shared_ptr<g::texture2d> luma;
    std::shared_ptr<g::shader_resource_view> luma_view;
    bool ok = false;
    dcc_setup() {
        if (d == nullptr) return;
        std::vector<uint8_t> bytes(kDccW * kDccH);
        // Slopes across and down plus a small repeating disturbance, cut to 8 bits: at column 1,
        // row 1 the index is 961 and the value 3 + 5 + 15 = 23.
        for (size_t i = 0; i < bytes.size(); ++i)
            bytes[i] = static_cast<uint8_t>((i % kDccW) * 3 + (i / kDccW) * 5 + (i * 13 % 17));
        g::texture2d_desc desc;
        desc.width = kDccW, desc.height = kDccH, desc.fmt = g::format::r8, desc.bind_flags = g::bind::shader_resource;
        ok = d->create_texture2d(desc, bytes.data(), kDccW, &luma) == g::hr::ok &&
             d->create_shader_resource_view(luma, g::format::unknown, &luma_view) == g::hr::ok;
    }
    std::shared_ptr<g::buffer> constants(const void* data, uint32_t bytes) {
        g::buffer_desc desc;
        desc.byte_width = bytes, desc.bind_flags = g::bind::constant_buffer;
        std::shared_ptr<g::buffer> b;
        d->create_buffer(desc, data, &b);
        return b;
    }
};

void dcc_compute(benchmark::State& state) {
    dcc_setup s;
    if (!s.ok) return state.SkipWithError("no OpenGL 4.5 device");
    auto out = texture(*s.d, g::format::r8, 2 * kDccW, 2 * kDccH, g::usage::default_usage,
                       g::bind::shader_resource | g::bind::unordered_access);
    std::shared_ptr<g::unordered_access_view> uav;
    std::shared_ptr<g::shader> cs;
    if (s.d->create_unordered_access_view(out, &uav) != g::hr::ok ||
        s.d->create_compute_shader(g::program::cs_dcc, &cs) != g::hr::ok)
        return state.SkipWithError("no compute");
    // The last valid column and row of the source, 959 and 539, padded with zeros to the 16 bytes
    // of one constant register.
    const int32_t size[4] = {kDccW - 1, kDccH - 1, 0, 0};
    auto cb = s.constants(size, sizeof size);
    gpu_wait wait(*s.d, g::format::r8);
    g::device_context& c = *s.d->immediate_context();
    for (auto _ : state) {
        c.cs_set_shader(cs);
        c.cs_set_shader_resources(0, 1, &s.luma_view);
        c.cs_set_unordered_access_view(0, uav);
        c.cs_set_constant_buffer(0, cb);
        // One group for each 16 × 16 block of the source, rounded up so that the partial last row
        // is covered: 960 gives 60 groups and 540 gives 34, since 33 would reach only 528 rows.
        c.dispatch((kDccW + 15) / 16, (kDccH + 15) / 16, 1);
        wait(*s.d, out);
    }
}

void dcc_three_pass(benchmark::State& state) {
    dcc_setup s;
    if (!s.ok) return state.SkipWithError("no OpenGL 4.5 device");
    const uint32_t rt = g::bind::shader_resource | g::bind::render_target;
    // The first two targets have the source's size and hold intermediate results; only the third
    // has the doubled size. Each is bound as a target in one pass, and the first two are read
    // again in the next.
    std::shared_ptr<g::texture2d> tex[3] = {
        texture(*s.d, g::format::b8g8r8a8, kDccW, kDccH, g::usage::default_usage, rt),
        texture(*s.d, g::format::b8g8r8a8, kDccW, kDccH, g::usage::default_usage, rt),
        texture(*s.d, g::format::b8g8r8a8, 2 * kDccW, 2 * kDccH, g::usage::default_usage, rt)};
    std::shared_ptr<g::render_target_view> rtv[3];
    std::shared_ptr<g::shader_resource_view> srv[3];
    for (int i = 0; i < 3; ++i) {
        s.d->create_render_target_view(tex[i], &rtv[i]);
        s.d->create_shader_resource_view(tex[i], g::format::unknown, &srv[i]);
    }
    std::shared_ptr<g::shader> vs, ps[3];
    s.d->create_vertex_shader(g::program::vs_pass_through, &vs);
    s.d->create_pixel_shader(g::program::ps_dcc_gradients, &ps[0]);
    s.d->create_pixel_shader(g::program::ps_dcc_centres, &ps[1]);
    s.d->create_pixel_shader(g::program::ps_dcc_doubled, &ps[2]);
    const float fw = kDccW, fh = kDccH;
    const float p1[4] = {fw, fh, 1 / fw, 1 / fh}, p2[4] = {1 / fw, 1 / fh, 2 / fw, 2 / fh};
    float p3[8];
    // Fills four pairs with the centres of the first four columns and rows of the doubled image: i
    // = 0 gives 0.5 / 1920 and i = 3 gives 1.5 / 1080.
    for (int i = 0; i < 8; ++i)
        p3[i] = (0.5f + static_cast<float>(i / 2)) / (i % 2 == 0 ? 2 * fw : 2 * fh);
    std::shared_ptr<g::buffer> cb[3] = {s.constants(p1, sizeof p1), s.constants(p2, sizeof p2), s.constants(p3, sizeof p3)};
    // Four corners of ten floats each: a position of four, four ones, and a texture coordinate of
    // two. That makes the 40-byte stride used when the buffer is bound. The order is top left, top
    // right, bottom left, bottom right.
    const float quad[40] = {-1, 1, 0.5f, 1, 1, 1, 1, 1, 0, 0, 1, 1, 0.5f, 1, 1, 1, 1, 1, 1, 0,
                            -1, -1, 0.5f, 1, 1, 1, 1, 1, 0, 1, 1, -1, 0.5f, 1, 1, 1, 1, 1, 1, 1};
    g::buffer_desc vdesc;
    vdesc.byte_width = sizeof quad, vdesc.bind_flags = g::bind::vertex_buffer;
    std::shared_ptr<g::buffer> vertices;
    s.d->create_buffer(vdesc, quad, &vertices);
    std::shared_ptr<g::sampler_state> point;
    s.d->create_sampler_state({g::filter::min_mag_mip_point}, &point);
    gpu_wait wait(*s.d, g::format::b8g8r8a8);
    g::device_context& c = *s.d->immediate_context();
    // The chain of passes: the first reads the luma, the second the luma and the first result, the
    // third only the second result. The null entries are never bound, because counts limits how
    // many views each pass sets.
    const std::shared_ptr<g::shader_resource_view> inputs[3][2] = {
        {s.luma_view, nullptr}, {s.luma_view, srv[0]}, {srv[1], nullptr}};
    const uint32_t counts[3] = {1, 2, 1};
    for (auto _ : state) {
        c.vs_set_shader(vs);
        c.ia_set_vertex_buffer(vertices, 40, 0);
        c.ps_set_sampler(8, point);
        for (int pass = 0; pass < 3; ++pass) {
            const float scale = pass == 2 ? 2.0f : 1.0f;
            c.om_set_render_target(rtv[pass]);
            c.rs_set_viewport({0, 0, fw * scale, fh * scale, 0, 1});
            c.ps_set_shader(ps[pass]);
            c.ps_set_constant_buffer(0, cb[pass]);
            c.ps_set_shader_resources(0, counts[pass], inputs[pass]);
            c.draw(4, 0);
            // Clears both inputs after each draw, since a texture must not be read and rendered to
            // at once. Without it, the first result would still sit in slot 1 when the next
            // iteration makes it the target again.
            const std::shared_ptr<g::shader_resource_view> none[2];
            c.ps_set_shader_resources(0, 2, none);
        }
        // The last target depends on all three passes, so waiting for it waits for the whole
        // chain.
        wait(*s.d, tex[2]);
    }
}

// The initialiser runs during static initialisation, so the benchmarks and goals are registered
// before main starts.
const bool kRegistered = [] {
    benchmark::RegisterBenchmark("upload_1080p_i420/miravon", upload_layer)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("upload_1080p_i420/gl", upload_gl)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("dcc_960x540/miravon", dcc_compute)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("dcc_960x540/three_pass", dcc_three_pass)->Unit(benchmark::kMillisecond);
    // The goal is a ratio of speeds, so at most 1.3 times the time becomes at least 1 / 1.3, about
    // 0.77, of the speed.
    bench_goal("upload_1080p_i420", 1.0 / 1.3);
    bench_goal("dcc_960x540", 1.0);
    return true;
}();

}  // namespace
