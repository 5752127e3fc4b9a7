// A Direct3D 11 draw context on a described machine, and the steps the context and picture
// tests repeat: making it, drawing one frame of pictures, reading its back buffer.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "os/gpu/d3d11.h"
#include "os/gpu/gl_context.h"
#include "source/global_context.h"
#include "source/windows/draw_d3d11.h"
#include "support/temp_dir.h"

namespace Corvane::test {

namespace g = os::gpu;

inline g::adapter_info Adapter(const char* name, uint32_t vendor, uint32_t device, g::monitor_handle m) {
    g::adapter_info a;
    a.description = name;
    a.vendor_id = vendor;
    a.device_id = device;
    a.id = {static_cast<uint32_t>(0x200 + m), 7};
    a.driver_version = "1.2.3.4";
    a.outputs = {{"\\\\.\\DISPLAY" + std::to_string(m), m}};
    return a;
}
inline g::adapter_info Gpu(g::monitor_handle m) { return Adapter("GPU", 0x10DE, 0x1234, m); }
inline g::adapter_info Basic(g::monitor_handle m) {
    return Adapter("Basic Render", g::kBasicRenderVendor, g::kBasicRenderDevice, m);
}

// Two monitors side by side, each shown by its own adapter.
inline g::topology TwoAdapters(g::adapter_info first = Gpu(1), g::adapter_info second = Gpu(2)) {
    g::topology t;
    t.monitors = {{{0, 0, 1920, 1080}, true}, {{1920, 0, 1280, 1024}, false}};
    t.adapters = {std::move(first), std::move(second)};
    return t;
}

struct Released {
    template <class C>
    void operator()(C* c) const {
        if (c != nullptr) c->Release();
    }
};
template <class C>
using Held = std::unique_ptr<C, Released>;

class D3d11Test : public testing::Test {
protected:
    void SetUp() override {
        std::string why;
        if (!g::gl45_available(&why)) GTEST_SKIP() << "no OpenGL 4.5 core here: " << why;
        g::set_topology(TwoAdapters());
    }
    void TearDown() override { global_.Uninit(); }

    // The framework initialised with this "render" section.
    void Configure(const std::string& renderSection) {
        global_.Uninit();
        std::filesystem::create_directories(std::filesystem::path(home_.path()) / "Vexo/data");
        std::ofstream(std::filesystem::path(home_.path()) / "Vexo/data/corvane.ini") << "[render]\n" << renderSection;
        ASSERT_TRUE(global_.Init());
    }

    static Held<CDrawCtx_D3d11> Make(const CorvaneRect& view, bool flip = false) {
        auto* c = new CDrawCtx_D3d11();
        c->AddRef();
        if (!c->Init(0, view, false, flip)) {
            c->Release();
            return nullptr;
        }
        return Held<CDrawCtx_D3d11>(c);
    }

    CGlobalContext& global_ = CGlobalContext::Instance();
    g::injection_scope injection_;
    miravon::test::temp_dir home_;
    miravon::test::scoped_env configHome_{"XDG_CONFIG_HOME", home_.path()};
};

// The back buffer's BGRA rows (the reference is given back before any resize).
inline std::vector<uint8_t> ReadBack(CDrawCtx_D3d11* c) {
    std::shared_ptr<g::texture2d> back;
    if (c->SwapChain() == nullptr || g::hr::failed(c->SwapChain()->get_buffer(0, &back))) return {};
    const uint32_t w = back->desc().width, h = back->desc().height;
    std::vector<uint8_t> out(size_t(w) * h * 4);
    if (!g::read_texture(*c->Device(), back, 0, out.data(), w * 4)) return {};
    return out;
}

// One frame: every picture placed and rendered, then the back buffer read.
struct Placed {
    IDrawPicture* picture;
    CorvaneRect source, dest;
    uint32_t rotation = 0;
    uint8_t vflip = 0, hflip = 0, alpha = 255, blend = 0;
    uint32_t flags = 0;
};
inline std::vector<uint8_t> DrawFrame(CDrawCtx_D3d11* c, std::initializer_list<Placed> pictures) {
    if (c->BeginDraw() != 1) return {};
    // Drawing is clipped to the scissor rectangle: the whole back buffer, as a window clips.
    const g::swap_chain_desc& chain = c->SwapChain()->desc();
    c->SetClipRect({0, 0, int32_t(chain.width), int32_t(chain.height)});
    for (const Placed& p : pictures) {
        p.picture->SetDrawFlags(p.flags);
        p.picture->Draw(p.source, p.rotation, p.vflip, p.hflip, p.alpha, p.dest);
        p.picture->SetAlphaBlend(p.blend);
        p.picture->Render();
    }
    const int32_t shown = c->EndDraw();
    if (shown != 0) ADD_FAILURE() << "EndDraw " << shown;
    return ReadBack(c);
}

inline Held<IDrawPicture> Picture(IDrawContext* c, uint32_t format, uint32_t range, CorvaneSize size,
                                  CorvaneRect source, uint32_t uploadMode = 1, uint32_t kind = 0) {
    IDrawPicture* made = nullptr;
    EXPECT_EQ(c->CreateDrawPicture(format, range, size, source, uploadMode, kind, &made), CORVANE_OK);
    return Held<IDrawPicture>(made);
}

inline std::vector<uint8_t> RandomBytes(size_t n, uint32_t seed) {
    std::mt19937 random(seed);
    std::vector<uint8_t> out(n);
    for (auto& b : out)
        b = uint8_t(random());
    return out;
}

// A shareable texture of `producer` holding `bytes` (rows `pitch` apart).
inline std::shared_ptr<g::texture2d> SharedTexture(g::device& producer, g::format f, uint32_t w, uint32_t h,
                                                   const std::vector<uint8_t>& bytes, uint32_t pitch) {
    g::texture2d_desc d;
    d.width = w, d.height = h, d.fmt = f, d.bind_flags = g::bind::shader_resource, d.misc_flags = g::misc::shared;
    std::shared_ptr<g::texture2d> t;
    EXPECT_EQ(producer.create_texture2d(d, bytes.data(), pitch, &t), g::hr::ok);
    return t;
}

// Another device, as a decoder would have, for textures shared by handle.
inline std::shared_ptr<g::device> MakeProducer() {
    const g::feature_level levels[] = {g::feature_level::level_11_0};
    std::shared_ptr<g::device> producer;
    EXPECT_EQ(g::create_device(nullptr, g::driver_type::hardware, levels, 1, &producer, nullptr), g::hr::ok);
    return producer;
}

// A random BGRX and a random NV12 picture of w × h, in memory and as shareable textures.
struct SharedPictures {
    struct Row {
        uint32_t format;
        const std::vector<uint8_t>* memory;
        uint64_t handle;
    };
    SharedPictures(g::device& producer, uint32_t w, uint32_t h)
        : bgrx(RandomBytes(size_t(w) * h * 4, 2)), nv12(RandomBytes(size_t(w) * h * 3 / 2, 3)),
          bgrxTexture(SharedTexture(producer, g::format::b8g8r8a8, w, h, bgrx, w * 4)),
          nv12Texture(SharedTexture(producer, g::format::nv12, w, h, nv12, w)) {}
    std::vector<Row> Rows() const {
        return {{DrawPixelFormat_BGRX32, &bgrx, bgrxTexture->shared_handle()},
                {DrawPixelFormat_NV12, &nv12, nv12Texture->shared_handle()}};
    }

    std::vector<uint8_t> bgrx, nv12;
    std::shared_ptr<g::texture2d> bgrxTexture, nv12Texture;
};

}  // namespace Corvane::test
