// A device on the default adapter and the few steps every drawing test repeats: textures
// from bytes, a render target to read back, and one textured quad drawn with a program of
// the shader set.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "os/gpu/d3d11.h"
#include "os/gpu/gl_context.h"

// Gives drawing tests a skip check, object factories and one draw call, so that a test states just
// its inputs and expected pixels. The macro goes first and straight into the test body, because
// GTEST_SKIP returns from the function it stands in. A device comes next, then textures, views,
// constants and a quad, which a quad_draw gathers and draw binds and renders into a target. The
// factories report failure without stopping, so a test must itself check any pointer it cannot do
// without.
#define MIRAVON_REQUIRE_GL45()                                                   \
    do {                                                                         \
        std::string why_;                                                        \
        if (!os::gpu::gl45_available(&why_)) GTEST_SKIP() << "no OpenGL 4.5 core here: " << why_; \
    } while (0)

namespace miravon::test::gpu {

namespace g = os::gpu;

// Asks for level 11.1 first and 11.0 second, in order of preference. A failed creation is recorded
// but does not end the test, so callers assert that the pointer is not null before using it.
inline std::shared_ptr<g::device> make_device(g::feature_level* level = nullptr) {
    const g::feature_level levels[] = {g::feature_level::level_11_1, g::feature_level::level_11_0};
    std::shared_ptr<g::device> d;
    EXPECT_EQ(g::create_device(nullptr, g::driver_type::hardware, levels, 2, &d, level), g::hr::ok);
    return d;
}

// The pitch is the length of a row in bytes. Textures filled later by the GPU pass null data and a
// pitch of 0, along with the bind flags for their use.
inline std::shared_ptr<g::texture2d> make_texture(g::device& d, g::format f, uint32_t w, uint32_t h,
                                                  const void* data, uint32_t pitch,
                                                  uint32_t bind = g::bind::shader_resource) {
    g::texture2d_desc desc;
    desc.width = w;
    desc.height = h;
    desc.fmt = f;
    desc.bind_flags = bind;
    std::shared_ptr<g::texture2d> t;
    EXPECT_EQ(d.create_texture2d(desc, data, pitch, &t), g::hr::ok);
    return t;
}

// The unknown format means the texture's own, following Direct3D. NV12 needs an explicit format,
// since that is what picks the plane.
inline std::shared_ptr<g::shader_resource_view> make_view(g::device& d, const std::shared_ptr<g::texture2d>& t,
                                                          g::format f = g::format::unknown) {
    std::shared_ptr<g::shader_resource_view> v;
    EXPECT_EQ(d.create_shader_resource_view(t, f, &v), g::hr::ok);
    return v;
}

// Direct3D 11 wants constant buffer sizes in multiples of 16 bytes, so pass whole groups of four
// floats or integers.
inline std::shared_ptr<g::buffer> make_constants(g::device& d, const void* data, uint32_t bytes) {
    g::buffer_desc desc;
    desc.byte_width = bytes;
    desc.bind_flags = g::bind::constant_buffer;
    std::shared_ptr<g::buffer> b;
    EXPECT_EQ(d.create_buffer(desc, data, &b), g::hr::ok);
    return b;
}

// Position, colour and texture coordinate in ten floats, 40 bytes. draw passes this size as the
// stride, so the field order must fit the input the vertex programs read.
struct vertex {
    float x, y, z, w;
    float r, g, b, a;
    float u, v;
};

// The quad of corners (±1, ±1), top-left, top-right, bottom-left, bottom-right.
inline std::shared_ptr<g::buffer> make_quad(g::device& d, float tint = 1.0f) {
    // Texture row 0 belongs to y = 1, the top edge, which keeps pictures upright. The tint fills
    // alpha as well as the colours.
    const vertex q[4] = {{-1, 1, 0.5f, 1, tint, tint, tint, tint, 0, 0},
                         {1, 1, 0.5f, 1, tint, tint, tint, tint, 1, 0},
                         {-1, -1, 0.5f, 1, tint, tint, tint, tint, 0, 1},
                         {1, -1, 0.5f, 1, tint, tint, tint, tint, 1, 1}};
    g::buffer_desc desc;
    desc.byte_width = sizeof q;
    desc.bind_flags = g::bind::vertex_buffer;
    std::shared_ptr<g::buffer> b;
    EXPECT_EQ(d.create_buffer(desc, q, &b), g::hr::ok);
    return b;
}

// A BGRA target of w × h cleared to `clear`, with its view.
struct target {
    std::shared_ptr<g::texture2d> texture;
    std::shared_ptr<g::render_target_view> view;
    uint32_t w = 0, h = 0;
    target(g::device& d, uint32_t width, uint32_t height, g::format f = g::format::b8g8r8a8,
           std::array<float, 4> clear = {0, 0, 0, 0})
        : w(width), h(height) {
        // Both bind flags are needed: a target written in one pass can be read through a view in
        // the next, as the luma doubling passes do.
        texture = make_texture(d, f, w, h, nullptr, 0, g::bind::render_target | g::bind::shader_resource);
        EXPECT_EQ(d.create_render_target_view(texture, &view), g::hr::ok);
        // Clearing on construction gives the pixels a draw does not touch a known value to test
        // for.
        d.immediate_context()->clear_render_target_view(view, clear);
    }
    // Reads tightly packed rows of four bytes per pixel, so the target's format must have that
    // size.
    std::vector<uint8_t> read(g::device& d) const {
        std::vector<uint8_t> out(static_cast<size_t>(w) * h * 4);
        EXPECT_TRUE(g::read_texture(d, texture, 0, out.data(), w * 4));
        return out;
    }
};

// Draws the quad with `vs` and `ps`, the views in t0.., `sampler` in `sampler_slot`,
// vertex constants (slot 0, 1) and pixel constants (slot 0), over the viewport (0, 0, w, h).
struct quad_draw {
    g::program vs = g::program::vs_placement;
    g::program ps = g::program::ps_bgra_tinted;
    // The position in the vector is the register number, so the order must match what the pixel
    // program expects.
    std::vector<std::shared_ptr<g::shader_resource_view>> views;
    std::shared_ptr<g::sampler_state> sampler;
    uint32_t sampler_slot = 0;
    // Buffers left null are bound as null; the passes with the pass-through vertex program set no
    // vertex constants.
    std::shared_ptr<g::buffer> vs_cb0, vs_cb1, ps_cb0;
    std::shared_ptr<g::buffer> vertices;
    // Null stands for the default state, in which drawing replaces the target's content.
    std::shared_ptr<g::blend_state> blend;
};

// Sets each state named in quad_draw on every call, so nothing of that kind carries over from the
// draw before. Rasterizer state and scissor rectangle are left as the caller set them. A failed
// assertion returns from here only, and the test continues.
inline void draw(g::device& d, const target& t, const quad_draw& q) {
    std::shared_ptr<g::shader> vs, ps;
    ASSERT_EQ(d.create_vertex_shader(q.vs, &vs), g::hr::ok);
    ASSERT_EQ(d.create_pixel_shader(q.ps, &ps), g::hr::ok);
    g::device_context& c = *d.immediate_context();
    // Binding the new target first releases the previous one, which may be among the views bound
    // below; Direct3D does not allow a texture to be written and sampled at once.
    c.om_set_render_target(t.view);
    c.rs_set_viewport({0, 0, static_cast<float>(t.w), static_cast<float>(t.h), 0, 1});
    c.vs_set_shader(vs);
    c.ps_set_shader(ps);
    c.vs_set_constant_buffer(0, q.vs_cb0);
    c.vs_set_constant_buffer(1, q.vs_cb1);
    c.ps_set_constant_buffer(0, q.ps_cb0);
    c.ps_set_shader_resources(0, static_cast<uint32_t>(q.views.size()), q.views.data());
    c.ps_set_sampler(q.sampler_slot, q.sampler);
    c.om_set_blend_state(q.blend);
    c.ia_set_vertex_buffer(q.vertices, sizeof(vertex), 0);
    c.draw(4, 0);
    // Null views clear the slots just used, so that these textures can serve as render targets in
    // a later draw.
    std::vector<std::shared_ptr<g::shader_resource_view>> none(q.views.size());
    c.ps_set_shader_resources(0, static_cast<uint32_t>(none.size()), none.data());
}

inline std::shared_ptr<g::sampler_state> make_sampler(g::device& d, g::filter f) {
    std::shared_ptr<g::sampler_state> s;
    EXPECT_EQ(d.create_sampler_state({f}, &s), g::hr::ok);
    return s;
}

}  // namespace miravon::test::gpu
