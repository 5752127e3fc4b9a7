// Described machines for the Direct3D 9 draw back-end's tests: adapters and two-monitor
// topologies, a fixture that writes the render settings and hands the global context the
// d3d9 loader, and contexts made and held for a test.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "os/gpu/d3d9.h"
#include "os/gpu/gl_context.h"
#include "source/global_context.h"
#include "source/windows/draw_d3d9.h"
#include "support/temp_dir.h"

namespace d3d9_test {

using namespace Corvane;
namespace g = os::gpu;
namespace d9 = os::gpu::d3d9;

inline g::adapter_info adapter(const char* name, uint32_t vendor, uint32_t device, uint32_t subsys,
                               g::monitor_handle m) {
    g::adapter_info a;
    a.description = name;
    a.vendor_id = vendor;
    a.device_id = device;
    a.subsys_id = subsys;
    a.id = {static_cast<uint32_t>(0x100 + m), 0};
    a.driver_version = "1.2.3.4";
    a.outputs = {{"\\\\.\\DISPLAY" + std::to_string(m), m}};
    return a;
}

// Two monitors side by side, each on its own adapter.
inline g::topology machine(g::adapter_info first, g::adapter_info second) {
    g::topology t;
    t.monitors = {{{0, 0, 1920, 1080}, true}, {{1920, 0, 1280, 1024}, false}};
    t.adapters = {std::move(first), std::move(second)};
    return t;
}
inline g::adapter_info gpu(g::monitor_handle m) {
    return adapter("GPU", 0x10DE, 0x1234, 0, m);
}
inline g::adapter_info basic(g::monitor_handle m) {
    return adapter("Basic Render", g::kBasicRenderVendor, g::kBasicRenderDevice, 0, m);
}
// One of the adapters whose generated mips are not trusted.
inline g::adapter_info listed(g::monitor_handle m) {
    return adapter("Listed", 0x1002, 0x68D9, 0xE142174B, m);
}

inline const CorvaneRect kView{100, 100, 64, 48};

class draw_d3d9 : public testing::Test {
protected:
    void Configure(const std::string& render_section) {
        context_.Uninit();
        std::filesystem::create_directories(home_ / "Vexo/data");
        miravon::test::write_file(home_ / "Vexo/data/corvane.ini", "[render]\n" + render_section);
        ASSERT_TRUE(context_.Init());
        ExternalSlotMakers makers;
        makers.d3d9Loader = &CD3d9Loader::Make;
        context_.SetExternalSlotMakers(makers);
    }
    // One described machine: the render settings, the runtime's plan and the topology; the
    // scope puts the machine back.
    std::unique_ptr<d9::machine_scope> Describe(const std::string& render_section,
                                                const std::function<void(d9::machine_plan&)>& edit,
                                                const g::topology& topo) {
        Configure(render_section);
        d9::machine_plan plan;
        edit(plan);
        auto scope = std::make_unique<d9::machine_scope>(plan);
        g::set_topology(topo);
        return scope;
    }
    void SetUp() override {
        std::string why;
        if (!g::gl45_available(&why)) GTEST_SKIP() << "no OpenGL 4.5 core here: " << why;
        Configure("");
    }
    void TearDown() override {
        context_.Uninit();
        context_.SetExternalSlotMakers({});
    }

    // A context of the kind asked for, initialised; null when Init failed.
    template <class Context>
    static Context* Make(const CorvaneRect& view = kView) {
        auto* c = new Context();
        c->AddRef();
        if (!c->Init(0, view, true)) {
            c->Release();
            return nullptr;
        }
        return c;
    }

    CGlobalContext& context_ = CGlobalContext::Instance();
    miravon::test::temp_dir home_;
    miravon::test::scoped_env config_home_{"XDG_CONFIG_HOME", home_.path()};
};

struct released {
    template <class T>
    void operator()(T* c) const {
        if (c != nullptr) c->Release();
    }
};
template <class C>
using held = std::unique_ptr<C, released>;

// The back buffer as rows of B, G, R, X.
inline std::vector<uint8_t> back_buffer(CDrawCtx_D3d9& c) {
    std::shared_ptr<d9::surface> bb;
    EXPECT_EQ(c.Device()->get_back_buffer(&bb), d9::hr::ok);
    if (bb == nullptr) return {};
    std::vector<uint8_t> out(size_t(bb->desc().width) * bb->desc().height * 4);
    EXPECT_TRUE(d9::read_surface(*c.Device(), bb, out.data(), bb->desc().width * 4));
    return out;
}

}  // namespace d3d9_test
