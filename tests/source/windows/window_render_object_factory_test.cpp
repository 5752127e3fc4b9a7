// The window render-object factories under settings and machines: which object each gives,
// with which options, what it never tries, and that objects that fail are destroyed.
#include <gtest/gtest.h>

#include <functional>

#include "os/sysinfo.h"
#include "source/gpu_loaders.h"
#include "source/windows/pixel_converter.h"
#include "source/windows/render_context.h"
#include "source/windows/window_render_object_d3d11.h"
#include "source/windows/window_render_object_d3d9ex.h"
#include "source/windows/window_render_object_factory.h"
#include "source/windows/window_render_object_gdi.h"
#include "tests/source/windows/render_object_d3d9_fixture.h"

using namespace Corvane;
using namespace Corvane::test;
namespace d9 = os::gpu::d3d9;

namespace window_render_object_factory_test {

// Both numbers are positions in the context's slot table and must follow it; otherwise the user
// counts below would be read from some other slot.
constexpr uint32_t kD3d9LoaderSlot = 18;
constexpr uint32_t kD3d11LoaderSlot = 19;

// None stands both for no object and for an object of a class not listed here.
enum class Kind { None, Plain, Ex, D3d11 };

// The order of the casts matters. A 9Ex object is also a plain Direct3D 9 object, so testing for
// the plain class first would report each 9Ex object as Plain.
Kind KindOf(const CRenderObject* o) {
    if (o == nullptr) return Kind::None;
    if (dynamic_cast<const CRenderObject_Direct3D11*>(o) != nullptr) return Kind::D3d11;
    if (dynamic_cast<const CRenderObject_Direct3D9Ex*>(o) != nullptr) return Kind::Ex;
    return dynamic_cast<const CRenderObject_Direct3D9*>(o) != nullptr ? Kind::Plain : Kind::None;
}

class render_object_factory : public RenderObjectD3d9Test {
protected:
    // The session override and the facts source are not owned by the fixture and would reach later
    // tests. They are cleared here so that this also happens when an ASSERT ends a body early.
    void TearDown() override {
        os::clear_remote_session_override();
        SetRenderFactsSource({});
        RenderObjectD3d9Test::TearDown();
    }
    CPixelConverter converter_;
};

TEST_F(render_object_factory, the_direct3d_factories_choose_by_settings_machine_and_session) {
    using Factory = std::unique_ptr<CRenderObject> (*)(os::ui::window_handle, IPixelConverter*);
    struct Case {
        const char* name;
        const char* ini;
        bool remote;
        // Edits a default plan, so each case states just what its machine lacks.
        std::function<void(d9::machine_plan&)> machine;
        Factory factory;
        Kind kind;
        // Not looked at when no object is expected; the zeros in those cases are fillers.
        uint32_t mipmap, customBlit, dcc;
    } const cases[] = {
        {"defaults", "", false, [](d9::machine_plan&) {}, CreateRenderObjectD3d, Kind::Ex, 0, 0, 1},
        {"dccupsample disabled in any case", "dccupsample=DisAble\n", false, [](d9::machine_plan&) {},
         CreateRenderObjectD3d, Kind::Ex, 0, 0, 0},
        {"dccupsample enabled", "dccupsample=enable\n", false, [](d9::machine_plan&) {}, CreateRenderObjectD3d,
         Kind::Ex, 0, 0, 1},
        {"enhanced", "", false, [](d9::machine_plan&) {}, CreateRenderObjectD3dEnhanced, Kind::Ex, 1, 1, 0},
        {"enhanced, mipmap disabled", "mipmap=disable\n", false, [](d9::machine_plan&) {},
         CreateRenderObjectD3dEnhanced, Kind::Ex, 0, 1, 0},
        {"enhanced, customblt disabled", "customblt=DISABLE\n", false, [](d9::machine_plan&) {},
         CreateRenderObjectD3dEnhanced, Kind::Ex, 1, 0, 0},
        {"d3dapi 9", "d3dapi=9\n", false, [](d9::machine_plan&) {}, CreateRenderObjectD3d, Kind::Ex, 0, 0, 1},
        {"no 9Ex runtime: the plain object", "", false, [](d9::machine_plan& p) { p.has_create9ex = false; },
         CreateRenderObjectD3d, Kind::Plain, 0, 0, 1},
        {"9Ex creation fails: the plain object", "", false,
         [](d9::machine_plan& p) { p.create9ex_result = d9::hr::not_available; }, CreateRenderObjectD3dEnhanced,
         Kind::Plain, 1, 1, 0},
        {"no runtime at all", "", false,
         [](d9::machine_plan& p) { p.has_create9ex = p.has_create9 = false; }, CreateRenderObjectD3d, Kind::None, 0,
         0, 0},
        {"method gdi", "method=GDI\n", false, [](d9::machine_plan&) {}, CreateRenderObjectD3d, Kind::None, 0, 0, 0},
        {"remote session", "", true, [](d9::machine_plan&) {}, CreateRenderObjectD3dEnhanced, Kind::None, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Configure(c.ini);
        d9::machine_plan plan;
        // Settings, machine and session are all set before the factory is called, because the
        // choice is made inside that call.
        c.machine(plan);
        Machine(plan);
        os::force_remote_session(c.remote);
        std::unique_ptr<CRenderObject> o = c.factory(0, &converter_);
        ASSERT_EQ(KindOf(o.get()), c.kind);
        // Only the object returned holds the runtime: the failed ones are gone.
        EXPECT_EQ(context_.GetSlotUsers(kD3d9LoaderSlot), o != nullptr ? 1u : 0u);
        if (o == nullptr) continue;
        // A static cast is enough: the kind was asserted above, no case expects Direct3D 11, and
        // 9Ex derives from the plain object.
        const auto* d3d = static_cast<const CRenderObject_Direct3D9*>(o.get());
        EXPECT_EQ(d3d->MipmapOption(), c.mipmap);
        EXPECT_EQ(d3d->CustomBlitOption(), c.customBlit);
        EXPECT_EQ(d3d->DccOption(), c.dcc);
        // Destroying the object must give back its use of the loader; a count left at 1 would be a
        // leaked reference and would spoil the next case.
        o.reset();
        EXPECT_EQ(context_.GetSlotUsers(kD3d9LoaderSlot), 0u);
    }
}

TEST_F(render_object_factory, direct3d_11_goes_first_where_the_choice_allows_it_and_falls_through_when_it_fails) {
    struct Case {
        const char* name;
        const char* ini;
        const char* brand;
        bool d3d11Runtime;
        Kind kind;
    } const cases[] = {
        {"defaults on a current processor", "", "Intel(R) Core(TM) i7-8700 CPU @ 3.20GHz", true, Kind::D3d11},
        {"d3dapi 9", "d3dapi=9\n", "Intel(R) Core(TM) i7-8700 CPU @ 3.20GHz", true, Kind::Ex},
        {"an old dual core", "", "Pentium(R) Dual-Core  CPU      E5200  @ 2.50GHz", true, Kind::Ex},
        {"d3dapi 11 on an old dual core", "d3dapi=11\n", "Pentium(R) Dual-Core  CPU      E5200  @ 2.50GHz", true,
         Kind::D3d11},
        {"no Direct3D 11 runtime", "", "Intel(R) Core(TM) i7-8700 CPU @ 3.20GHz", false, Kind::Ex},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Configure(c.ini);
        // Without these makers the context gets no Direct3D 11 loader from this test, which is how
        // the last case stands for a machine that lacks the runtime. The Direct3D 9 loader is
        // named as well, since the refused cases expect a 9Ex object from the same context.
        if (c.d3d11Runtime) {
            ExternalSlotMakers makers;
            makers.d3d9Loader = &CD3d9Loader::Make;
            makers.d3d11Loader = &CD3d11Loader::Make;
            makers.dxgiLoader = &CDxgiLoader::Make;
            context_.SetExternalSlotMakers(makers);
        }
        // The facts come from the settings just configured, and the processor name alone is
        // replaced, so the outcome does not hang on the machine that runs the test.
        RenderFacts facts = GatherRenderFacts();
        facts.cpuBrand = c.brand;
        // The facts are captured by value, so the source stays valid after the local variable is
        // gone.
        SetRenderFactsSource([facts] { return facts; });
        Machine(d9::machine_plan());
        std::unique_ptr<CRenderObject> o = CreateRenderObjectD3d(0, &converter_);
        EXPECT_EQ(KindOf(o.get()), c.kind);
        // The object returned holds its runtime; one that failed or was never tried holds none.
        EXPECT_EQ(context_.GetSlotUsers(kD3d11LoaderSlot), c.kind == Kind::D3d11 ? 1u : 0u);
        // Checking both slots shows that a choice of 11 does not touch the Direct3D 9 runtime, and
        // that a fall to 9Ex leaves nothing of 11 behind.
        EXPECT_EQ(context_.GetSlotUsers(kD3d9LoaderSlot), c.kind == Kind::Ex ? 1u : 0u);
        // The next case gathers its facts again, and it has to do so without this case's processor
        // name in the way.
        SetRenderFactsSource({});
    }
}

TEST_F(render_object_factory, the_gdi_factories_always_give_a_gdi_object) {
    // Both this setting and the remote session make the Direct3D factories return nothing, yet the
    // GDI factories must still deliver.
    Configure("method=gdi\n");
    os::force_remote_session(true);
    for (auto factory : {CreateRenderObjectGdi, CreateRenderObjectGdiAlt}) {
        std::unique_ptr<CRenderObject> o = factory(0, &converter_);
        // The cast gives null for a null object too, so one check covers a missing object and one
        // of the wrong class.
        EXPECT_NE(dynamic_cast<CRenderObject_GDI*>(o.get()), nullptr);
    }
}

TEST(render_object_factory_choice, direct3d_11_is_tried_unless_9_is_asked_for_or_the_processor_is_an_old_dual_core) {
    // With 0 the processor name decides, and an empty name counts as current. A 1 refuses even on
    // a current processor, and a 2 tries even on an old dual core, so a stated choice outranks the
    // name.
    struct Case {
        uint32_t api;
        const char* brand;
        bool tried;
    } const cases[] = {
        {0, "Intel(R) Core(TM) i7-8700 CPU @ 3.20GHz", true},
        {0, "Intel(R) Core(TM)2 Duo CPU E8400 @ 3.00GHz", false},
        {0, "Pentium(R) Dual-Core  CPU      E5200  @ 2.50GHz", false},
        {2, "Pentium(R) Dual-Core  CPU      E5200  @ 2.50GHz", true},
        {1, "AMD Ryzen 7 5800X 8-Core Processor", false},
        {0, "", true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ShouldTryDirect3D11(c.api, c.brand), c.tried) << c.api << " " << c.brand;
}

}  // namespace
