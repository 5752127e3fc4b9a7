// What the Direct3D window render-object tests share: the process's global context with a
// settings file of the test's own and the Direct3D 9 runtime slot, a described machine (one
// or two monitors, each on its own adapter), and a picture to draw.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "os/gpu/d3d9.h"
#include "os/gpu/gl_context.h"
#include "source/global_context.h"
#include "source/windows/draw_d3d9.h"
#include "source/windows/window_render_object.h"
#include "support/temp_dir.h"

namespace Corvane::test {

inline os::gpu::adapter_info Adapter(const char* description, os::gpu::monitor_handle monitor) {
    os::gpu::adapter_info a;
    a.description = description;
    a.vendor_id = 0x10DE;
    a.device_id = 0x1234;
    a.id = {static_cast<uint32_t>(0x100 + monitor), 0};
    a.driver_version = "1.2.3.4";
    a.outputs = {{"\\\\.\\DISPLAY" + std::to_string(monitor), monitor}};
    return a;
}

// Two monitors side by side, each on its own adapter.
inline os::gpu::topology TwoMonitors(const char* first = "GPU", const char* second = "GPU") {
    os::gpu::topology t;
    t.monitors = {{{0, 0, 1920, 1080}, true}, {{1920, 0, 1280, 1024}, false}};
    t.adapters = {Adapter(first, 1), Adapter(second, 2)};
    return t;
}

// An RGB32 picture: blue a gradient across, green down, red a constant.
struct RgbPicture {
    std::vector<uint8_t> bytes;
    RenderFrameDesc desc;
    RgbPicture(int32_t w, int32_t h, uint8_t red = 60) : bytes(size_t(w) * h * 4) {
        for (int32_t y = 0; y < h; ++y)
            for (int32_t x = 0; x < w; ++x) {
                uint8_t* p = &bytes[(size_t(y) * w + x) * 4];
                p[0] = uint8_t(x * 4), p[1] = uint8_t(y * 4), p[2] = red, p[3] = 255;
            }
        desc.data = bytes.data();
        desc.format = 0;
        desc.width = w;
        desc.height = h;
        desc.valid = {0, 0, w, h};
    }
};

class RenderObjectD3d9Test : public testing::Test {
protected:
    void Configure(const std::string& renderSection) {
        context_.Uninit();
        std::filesystem::create_directories(home_ / "Vexo/data");
        miravon::test::write_file(home_ / "Vexo/data/corvane.ini", "[render]\n" + renderSection);
        ASSERT_TRUE(context_.Init());
        ExternalSlotMakers makers;
        makers.d3d9Loader = &CD3d9Loader::Make;
        context_.SetExternalSlotMakers(makers);
    }
    void SetUp() override {
        std::string why;
        if (!os::gpu::gl45_available(&why)) GTEST_SKIP() << "no OpenGL 4.5 core here: " << why;
        Configure("");
    }
    void TearDown() override {
        scope_.reset();
        context_.Uninit();
        context_.SetExternalSlotMakers({});
    }
    // The machine for the rest of the test.
    void Machine(const os::gpu::d3d9::machine_plan& plan, const os::gpu::topology& topology = TwoMonitors()) {
        scope_.reset();
        scope_ = std::make_unique<os::gpu::d3d9::machine_scope>(plan);
        os::gpu::set_topology(topology);
    }
    // The back buffer of a device as BGRA rows.
    static std::vector<uint8_t> ReadBack(os::gpu::d3d9::device& device) {
        std::shared_ptr<os::gpu::d3d9::surface> bb;
        EXPECT_EQ(device.get_back_buffer(&bb), os::gpu::d3d9::hr::ok);
        const os::gpu::d3d9::surface_desc& d = bb->desc();
        std::vector<uint8_t> out(size_t(d.width) * d.height * 4);
        EXPECT_TRUE(os::gpu::d3d9::read_surface(device, bb, out.data(), d.width * 4));
        return out;
    }

    CGlobalContext& context_ = CGlobalContext::Instance();
    miravon::test::temp_dir home_;
    miravon::test::scoped_env configHome_{"XDG_CONFIG_HOME", home_.path()};
    std::unique_ptr<os::gpu::d3d9::machine_scope> scope_;
};

}  // namespace Corvane::test
