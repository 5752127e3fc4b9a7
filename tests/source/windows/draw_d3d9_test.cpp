// The Direct3D 9 and 9Ex draw contexts on described machines: which context initialises
// for which settings and caps, which picture variants each kind gives, and every step of
// presentation, loss, moves between adapters and the broken state.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "draw_d3d9_test_support.h"

using namespace d3d9_test;

// Creates the plain and the 9Ex context side by side on each machine. A missing or failing
// Direct3DCreate9Ex costs only the 9Ex one, while missing texture formats, missing pixel shaders
// or a failed device creation rule out both. The basic render adapter is refused unless d3dapi is
// 9, and a failing ps_3_0 shader is tolerated where a ps_2_0 one is not.
TEST_F(draw_d3d9, the_context_that_initialises_follows_settings_entries_and_caps) {
    struct row {
        const char* name;
        const char* ini;
        g::topology topo;
        std::function<void(d9::machine_plan&)> plan;
        bool plain, ex;
    } rows[] = {
        {"a GPU", "", machine(gpu(1), gpu(2)), [](d9::machine_plan&) {}, true, true},
        {"no Direct3DCreate9Ex", "", machine(gpu(1), gpu(2)), [](d9::machine_plan& p) { p.has_create9ex = false; },
         true, false},
        {"Direct3DCreate9Ex fails", "", machine(gpu(1), gpu(2)),
         [](d9::machine_plan& p) { p.create9ex_result = d9::hr::not_available; }, true, false},
        {"basic render adapter", "", machine(basic(1), gpu(2)), [](d9::machine_plan&) {}, false, false},
        {"basic render adapter, d3dapi 11", "d3dapi=11\n", machine(basic(1), gpu(2)), [](d9::machine_plan&) {}, false,
         false},
        {"basic render adapter, d3dapi 9", "d3dapi=9\n", machine(basic(1), gpu(2)), [](d9::machine_plan&) {}, true,
         true},
        {"no L8", "", machine(gpu(1), gpu(2)), [](d9::machine_plan& p) { p.profile.l8 = false; }, false, false},
        {"no A8L8", "", machine(gpu(1), gpu(2)), [](d9::machine_plan& p) { p.profile.a8l8 = false; }, false, false},
        {"no pixel shaders", "", machine(gpu(1), gpu(2)),
         [](d9::machine_plan& p) { p.profile.pixel_shader_version = 0; }, false, false},
        {"a ps_2_0 shader fails", "", machine(gpu(1), gpu(2)),
         [](d9::machine_plan& p) { p.failing_shader_slots = 1u << 3; }, false, false},
        {"a ps_3_0 shader fails", "", machine(gpu(1), gpu(2)),
         [](d9::machine_plan& p) { p.failing_shader_slots = 1u << 15; }, true, true},
        {"device creation fails", "", machine(gpu(1), gpu(2)),
         [](d9::machine_plan& p) { p.create_device_result = d9::hr::not_available; }, false, false},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        const auto scope = Describe(r.ini, r.plan, r.topo);
        // Both start as null so that the checks below also prove that a failed creation hands out
        // no object.
        IDrawContext* plain = nullptr;
        IDrawContext* ex = nullptr;
        EXPECT_EQ(CreateDrawCtx_D3d9(0, kView, true, &plain), r.plain ? 0 : CORVANE_E_FAIL);
        EXPECT_EQ(CreateDrawCtx_D3d9Ex(0, kView, true, &ex), r.ex ? 0 : CORVANE_E_FAIL);
        EXPECT_EQ(plain != nullptr, r.plain);
        EXPECT_EQ(ex != nullptr, r.ex);
        if (plain != nullptr) plain->Release();
        if (ex != nullptr) ex->Release();
    }
    // A null out pointer is reported as a bad argument, not as the general failure the table
    // expects.
    EXPECT_EQ(CreateDrawCtx_D3d9(0, kView, true, nullptr), CORVANE_E_INVALIDARG);
}

// Asks one context for the variant it would use for each requested kind. With ps_3_0 and no
// restriction each kind maps to itself; otherwise it falls back to a simpler one.
TEST_F(draw_d3d9, picture_kinds_follow_shaders_settings_and_the_adapter_list) {
    struct row {
        const char* name;
        const char* ini;
        g::adapter_info first;
        uint32_t shader_version;
        // Kind 4 shows the fallback best: it becomes 3 when mipmapping is off, 2 when only ps_2_0
        // is there, and 0 when both hold. A listed adapter counts as having mipmapping off unless
        // the settings enable it explicitly.
        uint32_t variants[5];  // for kinds 0 to 4
    } rows[] = {
        {"ps_3_0, no settings", "", gpu(1), d9::kPs30, {0, 1, 2, 3, 4}},
        {"ps_2_0 only", "", gpu(1), d9::kPs20, {0, 0, 2, 0, 2}},
        {"listed adapter, mipmap absent", "", listed(1), d9::kPs30, {0, 1, 0, 3, 3}},
        {"listed adapter, mipmap enable", "mipmap=enable\n", listed(1), d9::kPs30, {0, 1, 2, 3, 4}},
        {"mipmap disable", "mipmap=disable\n", gpu(1), d9::kPs30, {0, 1, 0, 3, 3}},
        {"listed adapter, ps_2_0, mipmap absent", "", listed(1), d9::kPs20, {0, 0, 0, 0, 0}},
        {"all disabled", "mipmap=disable\ndccupsample=disable\ncustomblt=disable\n", gpu(1), d9::kPs30,
         {0, 0, 0, 0, 0}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        Configure(r.ini);
        d9::machine_plan plan;
        plan.profile.pixel_shader_version = r.shader_version;
        d9::machine_scope scope(plan);
        g::set_topology(machine(r.first, gpu(2)));
        // Made last, after the settings, the caps and the adapters are in place, because the
        // answers below depend on all three.
        held<CDrawCtx_D3d9> c(Make<CDrawCtx_D3d9>());
        ASSERT_NE(c, nullptr);
        for (uint32_t kind = 0; kind < 5; ++kind)
            EXPECT_EQ(c->PictureVariant(kind), r.variants[kind]) << "kind " << kind;
    }
}

TEST_F(draw_d3d9, plain_device_presents_loses_and_resets) {
    d9::machine_plan plan;
    // Each present takes the next status, so the three frames below meet these in order and the
    // fourth finds the script used up and succeeds.
    plan.present_script = {d9::hr::fail, d9::hr::driver_invalid_call, d9::hr::device_lost};
    d9::machine_scope scope(plan);
    g::set_topology(machine(gpu(1), gpu(2)));
    held<CDrawCtx_D3d9> c(Make<CDrawCtx_D3d9>());
    ASSERT_NE(c, nullptr);
    uint32_t kind = 9, state = 9;
    c->GetDeviceKind(&kind);
    EXPECT_EQ(kind, 0u);
    // E_FAIL and 0x88760872 still count as presented.
    for (int frame = 0; frame < 2; ++frame) {
        ASSERT_EQ(c->BeginDraw(), 1);
        EXPECT_EQ(c->EndDraw(), 0) << frame;
    }
    ASSERT_EQ(c->BeginDraw(), 1);
    EXPECT_EQ(c->EndDraw(), 1);  // lost
    // The first poll after the loss still finds the device lost, so the frame is skipped; only the
    // second poll reports that a reset is possible. The state comes back both as the result and
    // through the pointer.
    EXPECT_EQ(c->GetDeviceState(&state), uint32_t(DrawDeviceState_SkipFrame));
    EXPECT_EQ(state, uint32_t(DrawDeviceState_SkipFrame));
    EXPECT_EQ(c->GetDeviceState(&state), uint32_t(DrawDeviceState_LostOrReset));
    // ResetDevice answers 1 for success, unlike EndDraw, where 0 is the good result.
    ASSERT_EQ(c->ResetDevice(), 1);
    EXPECT_EQ(c->GetDeviceState(&state), uint32_t(DrawDeviceState_Ready));
    // Drawing again proves that the reset left a usable device, beyond merely reporting ready.
    ASSERT_EQ(c->BeginDraw(), 1);
    EXPECT_EQ(c->EndDraw(), 0);
}

// Direct3D 9 refuses to reset a device while resources in the default pool are alive. The context
// cannot release a texture it does not know about, so its reset fails, and that failure is final.
TEST_F(draw_d3d9, plain_reset_with_live_default_pool_resources_breaks_the_context) {
    d9::machine_plan plan;
    plan.present_script = {d9::hr::device_lost};
    // With no lost polls the very first state query already offers the reset, without the skipped
    // frame seen in the previous test.
    plan.lost_polls = 0;
    d9::machine_scope scope(plan);
    g::set_topology(machine(gpu(1), gpu(2)));
    held<CDrawCtx_D3d9> c(Make<CDrawCtx_D3d9>());
    ASSERT_NE(c, nullptr);
    // Held by the test until its end, so the texture is still alive when ResetDevice runs.
    std::shared_ptr<d9::texture> leaked;
    ASSERT_EQ(c->Device()->create_texture(8, 8, 1, 0, d9::format::l8, d9::pool::default_pool, &leaked), d9::hr::ok);
    c->BeginDraw();
    EXPECT_EQ(c->EndDraw(), 1);
    uint32_t state = 0;
    EXPECT_EQ(c->GetDeviceState(&state), uint32_t(DrawDeviceState_LostOrReset));
    EXPECT_EQ(c->ResetDevice(), 0);
    EXPECT_TRUE(c->Broken());
    // The state has moved from LostOrReset to Lost, so a caller is no longer invited to try the
    // reset again.
    EXPECT_EQ(c->GetDeviceState(&state), uint32_t(DrawDeviceState_Lost));
}

// Follows one 9Ex context from the first adapter to the second and then off every monitor. The
// adapter LUID shows which adapter the device belongs to: 0x101 for the first, 0x102 for the
// second.
TEST_F(draw_d3d9, views_on_another_adapter_or_no_monitor) {
    g::set_topology(machine(gpu(1), gpu(2)));
    held<CDrawCtx_D3d9Ex> c(Make<CDrawCtx_D3d9Ex>());
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->AdapterLuid(), (g::luid{0x101, 0}));
    const CorvaneRect on_second{2000, 100, 64, 48};
    // The move itself succeeds; the mismatch between view and device surfaces in the next EndDraw,
    // which returns 1, and in the state after it.
    ASSERT_EQ(c->SetViewRect(on_second), 1);
    c->BeginDraw();
    EXPECT_EQ(c->EndDraw(), 1);
    uint32_t state = 0;
    EXPECT_EQ(c->GetDeviceState(&state), uint32_t(DrawDeviceState_Recreate));
    EXPECT_EQ(c->GetDeviceState(&state), uint32_t(DrawDeviceState_Recreate)) << "until recreated";
    ASSERT_EQ(c->RecreateDevice(), 1);
    EXPECT_EQ(c->AdapterLuid(), (g::luid{0x102, 0}));
    EXPECT_EQ(c->GetDeviceState(&state), uint32_t(DrawDeviceState_Ready));
    c->BeginDraw();
    EXPECT_EQ(c->EndDraw(), 0);
    // With no monitor under the view there is no adapter to recreate on, so the frame is only
    // skipped.
    ASSERT_EQ(c->SetViewRect({-5000, -5000, 64, 48}), 1);
    EXPECT_EQ(c->GetDeviceState(&state), uint32_t(DrawDeviceState_SkipFrame));
}

// Scripts what the present and the later device state query return, and checks how the context
// translates the pair into an EndDraw result and a state.
TEST_F(draw_d3d9, ex_device_statuses) {
    struct row {
        const char* name;
        // The present status is met in EndDraw and the device state in the query after it. A hung
        // device gives Recreate even with nothing scripted for the query, while an occluded
        // present followed by an unexpected status turns into Lost.
        std::vector<g::hresult> present, device_state;
        // 0 means presented, 1 means the caller has to look at the device state, and
        // CORVANE_E_FAIL is the result for a removed device.
        int32_t end_draw;
        uint32_t state;
    } rows[] = {
        {"normal", {}, {}, 0, DrawDeviceState_Ready},
        {"mode changed", {d9::hr::present_mode_changed}, {d9::hr::present_mode_changed}, 1, DrawDeviceState_LostOrReset},
        {"occluded", {d9::hr::present_occluded}, {d9::hr::present_occluded}, 1, DrawDeviceState_SkipFrame},
        {"hung", {d9::hr::device_hung}, {}, 1, DrawDeviceState_Recreate},
        {"lost", {d9::hr::device_lost}, {d9::hr::device_lost}, 1, DrawDeviceState_Recreate},
        {"E_FAIL presented", {d9::hr::fail}, {}, 0, DrawDeviceState_Ready},
        {"removed", {d9::hr::device_removed}, {}, CORVANE_E_FAIL, DrawDeviceState_Lost},
        {"unexpected state", {d9::hr::present_occluded}, {d9::hr::out_of_memory}, 1, DrawDeviceState_Lost},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        d9::machine_plan plan;
        plan.present_script = r.present;
        plan.device_state_script = r.device_state;
        d9::machine_scope scope(plan);
        g::set_topology(machine(gpu(1), gpu(2)));
        held<CDrawCtx_D3d9Ex> c(Make<CDrawCtx_D3d9Ex>());
        ASSERT_NE(c, nullptr);
        c->BeginDraw();
        EXPECT_EQ(c->EndDraw(), r.end_draw);
        uint32_t state = 9;
        EXPECT_EQ(c->GetDeviceState(&state), r.state);
        // Only the mode change row gets here: it is the one state that a reset can answer, and the
        // device must be ready afterwards.
        if (r.state == DrawDeviceState_LostOrReset) {
            ASSERT_EQ(c->ResetDevice(), 1);
            EXPECT_EQ(c->GetDeviceState(&state), uint32_t(DrawDeviceState_Ready));
        }
    }
}

// One faulting fill marks the context broken, and from then on every operation tried here is
// refused, including both ways of repairing the device.
TEST_F(draw_d3d9, a_failed_operation_breaks_the_context_for_good) {
    g::set_topology(machine(gpu(1), gpu(2)));
    held<CDrawCtx_D3d9> c(Make<CDrawCtx_D3d9>());
    ASSERT_NE(c, nullptr);
    {
        // Limits the fault to this block, so the refusals below come from the remembered broken
        // state and not from new faults.
        g::injection_scope scope;
        g::fault_plan f;
        f.raise_in = "ColorFill";
        g::set_faults(f);
        const uint8_t red[3] = {255, 0, 0};
        EXPECT_EQ(c->FillRect({0, 0, 8, 8}, red), 0);
    }
    EXPECT_TRUE(c->Broken());
    EXPECT_EQ(c->BeginDraw(), 0);
    EXPECT_EQ(c->EndDraw(), CORVANE_E_FAIL);
    uint32_t state = 0;
    EXPECT_EQ(c->GetDeviceState(&state), uint32_t(DrawDeviceState_Lost));
    EXPECT_EQ(c->SetClipRect({0, 0, 8, 8}), 0);
    EXPECT_EQ(c->RecreateDevice(), 0);
    EXPECT_EQ(c->ResetDevice(), 0);
    // Taken before the move so that the later comparison can show that SetViewRect did not
    // present.
    const uint32_t presents = c->Device()->presents();
    const CorvaneRect moved{10, 20, 30, 40};
    EXPECT_EQ(c->SetViewRect(moved), 0);
    EXPECT_EQ(c->ViewRect(), moved);  // stored, device untouched
    // A resize would have made the back buffer 30 wide; it keeps the width of the starting view.
    EXPECT_EQ(c->Device()->parameters().back_buffer_width, uint32_t(kView.width));
    EXPECT_EQ(c->Device()->presents(), presents);
}

// The draw record the pictures hand over: states and textures applied, the quad drawn, the
// stages and the shader unbound afterwards; a draw that faults leaves them bound.
TEST_F(draw_d3d9, draw_quad_applies_the_record_and_unbinds_after_it) {
    g::set_topology(machine(gpu(1), gpu(2)));
    // A view of 4 by 2 matches the texture size, so each texel should land on exactly one pixel
    // and the two can be compared byte for byte.
    held<CDrawCtx_D3d9> c(Make<CDrawCtx_D3d9>(CorvaneRect{100, 100, 4, 2}));
    ASSERT_NE(c, nullptr);
    d9::device& d = *c->Device();
    std::shared_ptr<d9::texture> tex;
    ASSERT_EQ(d.create_texture(4, 2, 1, d9::usage::dynamic, d9::format::a8r8g8b8, d9::pool::default_pool, &tex),
              d9::hr::ok);
    const uint8_t texels[2][16] = {{1, 2, 3, 255, 4, 5, 6, 255, 7, 8, 9, 255, 10, 11, 12, 255},
                                   {13, 14, 15, 255, 16, 17, 18, 255, 19, 20, 21, 255, 22, 23, 24, 255}};
    d9::locked_rect lr;
    ASSERT_EQ(tex->lock_rect(0, &lr, nullptr, d9::lock::discard), d9::hr::ok);
    // Copied row by row because the pitch of a locked texture may be larger than the 16 bytes of a
    // row.
    for (int r = 0; r < 2; ++r)
        std::memcpy(lr.bits + r * lr.pitch, texels[r], 16);
    ASSERT_EQ(tex->unlock_rect(0), d9::hr::ok);
    struct vertex {
        float x, y, z, rhw, u, v;
    };
    // Direct3D 9 puts pixel centres at whole coordinates, so the quad is moved by half a pixel.
    // Pixel 0 is then 0.5 of the 4 pixels into the quad, giving u = 0.125, the centre of the first
    // texel; without the shift sampling would fall on texel edges.
    const vertex quad[4] = {{-0.5f, -0.5f, 0, 1, 0, 0}, {3.5f, -0.5f, 0, 1, 1, 0}, {-0.5f, 1.5f, 0, 1, 0, 1},
                            {3.5f, 1.5f, 0, 1, 1, 1}};
    std::shared_ptr<d9::vertex_buffer> vb;
    ASSERT_EQ(d.create_vertex_buffer(sizeof quad, d9::usage::write_only, 0x104, d9::pool::default_pool, &vb),
              d9::hr::ok);
    void* out = nullptr;
    ASSERT_EQ(vb->lock(0, sizeof quad, &out, 0), d9::hr::ok);
    std::memcpy(out, quad, sizeof quad);
    ASSERT_EQ(vb->unlock(), d9::hr::ok);
    // Point filtering and clamping keep neighbouring texels from being mixed, which the exact
    // comparison needs.
    const D3d9StatePair sampler[] = {{d9::ss::mag_filter, d9::texf::point}, {d9::ss::min_filter, d9::texf::point},
                                     {d9::ss::address_u, d9::address::clamp}, {d9::ss::address_v, d9::address::clamp}};
    // With blending off, the result does not depend on what the back buffer held before.
    const D3d9StatePair states[] = {{d9::rs::alpha_blend_enable, 0}};
    D3d9TextureBinding binding;
    binding.texture = tex;
    // The record refers to the state arrays by pointer and count, so the count must match the
    // array, and the arrays must live until the last DrawQuad below.
    binding.samplerStateCount = 4;
    binding.samplerStates = sampler;
    D3d9DrawCall call;
    call.vertexBuffer = vb;
    call.stride = sizeof(vertex);
    // The same vertex format the buffer was created with; together with the stride it must
    // describe the vertex struct above.
    call.fvf = 0x104;
    call.shader = c->Shader(D3d9Shader_Texel);
    call.textureCount = 1;
    call.textures = &binding;
    call.renderStateCount = 1;
    call.renderStates = states;
    call.primitiveCount = 2;

    ASSERT_EQ(c->BeginDraw(), 1);
    ASSERT_TRUE(c->DrawQuad(call));
    // A texture still bound to the device would add a third reference.
    EXPECT_EQ(tex.use_count(), 2) << "stage 0 unbound: only this test and the record hold it";
    std::shared_ptr<d9::surface> bb;
    ASSERT_EQ(d.get_back_buffer(&bb), d9::hr::ok);
    uint8_t shown[2][16];
    // Read before EndDraw, so the comparison sees the draw itself and not whatever a present
    // leaves in the back buffer.
    ASSERT_TRUE(d9::read_surface(d, bb, &shown[0][0], 16));
    EXPECT_EQ(std::memcmp(shown, texels, sizeof shown), 0);
    EXPECT_EQ(c->EndDraw(), 0);

    // Starts only after the good draw, and the same record is used again, so the fault is the only
    // thing that changes.
    g::injection_scope scope;
    g::fault_plan f;
    f.raise_in = "DrawPrimitive";
    g::set_faults(f);
    EXPECT_FALSE(c->DrawQuad(call));
    // The third reference is the device's own, from the stage that was set before the draw
    // faulted.
    EXPECT_EQ(tex.use_count(), 3) << "a faulting draw leaves the texture bound";
}
