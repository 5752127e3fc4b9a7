// The Direct3D-9-shaped layer: adapters and format checks by caps profile, the texture
// rules of each profile, every format's trip through the three pools, quads that land
// texel for texel, the sixteen shader slots against the CPU formulas, and the lost-device
// rules of both device kinds with scripted and injected results.
#include <gtest/gtest.h>

#include <functional>

#include "os/gpu/d3d9.h"
#include "os/gpu/gpu_test_support.h"
#include "os/gpu/shader_reference.h"

namespace g = os::gpu;
namespace d9 = os::gpu::d3d9;
using miravon::test::gpu::cubic_scale;
using miravon::test::gpu::dcc_three_pass;
using miravon::test::gpu::yuv_to_rgb_full;
using miravon::test::gpu::yuv_to_rgb_limited;

namespace gpu_d3d9_test {

// Two adapters: the first drives monitor 1, the second (the software basic render
// adapter) monitor 2 to its right.
g::topology two_adapters() {
    // Adapter indices in the tests follow the order of the adapters list, and each output's number
    // is the monitor that get_adapter_monitor reports. Adapter 1 therefore answers monitor 2, and
    // its display mode is that monitor's 1280 × 1024, so a change here must be matched in the
    // adapter test.
    g::topology t;
    t.monitors = {{{0, 0, 1920, 1080}, true}, {{1920, 0, 1280, 1024}, false}};
    g::adapter_info a;
    a.description = "Radeon";
    a.vendor_id = 0x1002;
    a.device_id = 0x68A0;
    a.subsys_id = 0x043A1028;
    a.id = {0x1234, 0};
    a.driver_version = "8.17.10.1129";
    a.outputs = {{"\\\\.\\DISPLAY1", 1}};
    g::adapter_info b;
    b.description = "Basic Render";
    b.vendor_id = g::kBasicRenderVendor;
    b.device_id = g::kBasicRenderDevice;
    b.id = {0x5678, 1};
    b.driver_version = "10.0.0.1";
    b.outputs = {{"\\\\.\\DISPLAY2", 2}};
    t.adapters = {a, b};
    return t;
}

// Gives a device of either kind, or null when the entry point gives no interface. EXPECT is used
// because ASSERT would need a void function, so callers check the result themselves. The interface
// pointer is dropped on return, while the device goes on being used.
std::shared_ptr<d9::device> make_device(bool ex, uint32_t w = 64, uint32_t h = 64) {
    std::shared_ptr<d9::direct3d> d3d;
    if (ex)
        EXPECT_EQ(d9::direct3d_create9ex(d9::kSdkVersion, &d3d), d9::hr::ok);
    else
        d3d = d9::direct3d_create9(d9::kSdkVersion);
    if (d3d == nullptr) return nullptr;
    d9::present_parameters pp;
    pp.back_buffer_width = w;
    pp.back_buffer_height = h;
    std::shared_ptr<d9::device> d;
    const uint32_t flags = d9::create::hardware_vertexprocessing | 0x806;
    EXPECT_EQ(ex ? d3d->create_device_ex(0, flags, &pp, &d) : d3d->create_device(0, flags, &pp, &d), d9::hr::ok);
    // No format was put in the parameters above, so this checks what creation leaves there. The
    // four-byte pixel it names is what back_buffer relies on when it sizes its result.
    EXPECT_EQ(pp.back_buffer_format, d9::format::x8r8g8b8);
    return d;
}

// Any format other than the two luminance ones counts as four bytes, so a new narrower format
// needs its own case here before the helpers below can take it.
uint32_t bpp(d9::format f) { return f == d9::format::l8 ? 1 : f == d9::format::a8l8 ? 2 : 4; }

// Multiplying by 13 alone would repeat after 256 bytes; the shifted index breaks that cycle. With
// seed 5, byte 0 is 145 and byte 256 is 145 + 4 = 149, so a row landing 256 bytes off is noticed.
// The result depends only on length and seed, so failures repeat exactly.
std::vector<uint8_t> pattern(uint32_t bytes, uint32_t seed) {
    std::vector<uint8_t> p(bytes);
    for (uint32_t i = 0; i < bytes; ++i)
        p[i] = static_cast<uint8_t>((i * 13 + seed * 29 + (i >> 6)) & 0xFF);
    return p;
}

// Writes packed rows into level 0 through a lock.
void write_level(d9::texture& t, const std::vector<uint8_t>& rows, uint32_t row_bytes, uint32_t flags = 0) {
    // Expects rows to hold the level's height times row_bytes, tightly packed. An ASSERT that
    // fails here only returns from this helper: the test is marked failed, but the caller goes on.
    d9::surface_desc desc;
    ASSERT_EQ(t.get_level_desc(0, &desc), d9::hr::ok);
    d9::locked_rect lr;
    ASSERT_EQ(t.lock_rect(0, &lr, nullptr, flags), d9::hr::ok);
    ASSERT_NE(lr.bits, nullptr);
    // The pitch may be larger than a packed row, so the copy steps by pitch in the texture and by
    // row_bytes in the source. One memcpy of the whole block would shear the picture as soon as
    // rows are padded.
    ASSERT_GE(static_cast<uint32_t>(lr.pitch), row_bytes);
    for (uint32_t r = 0; r < desc.height; ++r)
        std::memcpy(lr.bits + static_cast<size_t>(r) * lr.pitch, &rows[static_cast<size_t>(r) * row_bytes], row_bytes);
    ASSERT_EQ(t.unlock_rect(0), d9::hr::ok);
}

// Reads through the level's surface and not through a lock, so it also works for default-pool
// textures that refuse locking. The result is packed with no padding and can be compared directly
// with what write_level was given. If the read fails the buffer stays zeroed.
std::vector<uint8_t> read_level(d9::device& d, d9::texture& t, uint32_t row_bytes, uint32_t rows) {
    std::shared_ptr<d9::surface> s;
    EXPECT_EQ(t.get_surface_level(0, &s), d9::hr::ok);
    std::vector<uint8_t> out(static_cast<size_t>(row_bytes) * rows);
    EXPECT_TRUE(d9::read_surface(d, s, out.data(), row_bytes));
    return out;
}

std::shared_ptr<d9::texture> texture_with(d9::device& d, d9::format f, uint32_t w, uint32_t h,
                                          const std::vector<uint8_t>& rows) {
    // The dynamic usage is what permits the discard lock below. A profile without dynamic textures
    // refuses this creation, so the helper suits tests that run on the default profile. On failure
    // it returns null after recording the error.
    std::shared_ptr<d9::texture> t;
    EXPECT_EQ(d.create_texture(w, h, 1, d9::usage::dynamic, f, d9::pool::default_pool, &t), d9::hr::ok);
    if (t != nullptr) write_level(*t, rows, w * bpp(f), d9::lock::discard);
    return t;
}

struct xyzrhw_tex {
    float x, y, z, rhw;
    float uv[4][2];
};

// The quad (−0.5, −0.5) .. (w − 0.5, h − 0.5), strip order, `sets` coordinate sets 0..1.
std::shared_ptr<d9::vertex_buffer> quad(d9::device& d, float w, float h, uint32_t sets, uint32_t* stride,
                                        uint32_t diffuse = 0) {
    // A diffuse of 0 means the vertices carry no colour at all, not a transparent black one. The
    // layout must agree with the vertex format code in use: one coordinate set takes 16 + 8 = 24
    // bytes, or 28 with a colour.
    const bool with_colour = diffuse != 0;
    *stride = 16 + (with_colour ? 4 : 0) + 8 * sets;
    std::vector<uint8_t> bytes(*stride * 4);
    // Direct3D 9 puts pixel centres at whole coordinates, so the half-pixel shift lines texels up
    // with pixels. At width 8 the quad runs from −0.5 to 7.5; pixel 0 gets u = 0.5 / 8, the centre
    // of texel 0. Without the shift, samples would fall on texel borders.
    const float corners[4][4] = {{-0.5f, -0.5f, 0, 0}, {w - 0.5f, -0.5f, 1, 0}, {-0.5f, h - 0.5f, 0, 1},
                                 {w - 0.5f, h - 0.5f, 1, 1}};
    for (int v = 0; v < 4; ++v) {
        uint8_t* p = &bytes[v * *stride];
        // The positions are already in screen space; an rhw of 1 for each vertex keeps the
        // coordinates interpolated linearly across the quad.
        const float pos[4] = {corners[v][0], corners[v][1], 0.5f, 1.0f};
        std::memcpy(p, pos, 16);
        p += 16;
        // The colour goes between position and coordinates, the order the vertex format
        // prescribes. The comma keeps the pointer step under the same condition, so without a
        // colour the coordinates follow the position directly.
        if (with_colour) std::memcpy(p, &diffuse, 4), p += 4;
        // Each set receives the same corner coordinates, so a shader reads the same place
        // whichever set it takes for a given texture.
        for (uint32_t s = 0; s < sets; ++s, p += 8)
            std::memcpy(p, &corners[v][2], 8);
    }
    std::shared_ptr<d9::vertex_buffer> b;
    EXPECT_EQ(d.create_vertex_buffer(static_cast<uint32_t>(bytes.size()), d9::usage::write_only, 0,
                                     d9::pool::default_pool, &b),
              d9::hr::ok);
    void* out = nullptr;
    EXPECT_EQ(b->lock(0, static_cast<uint32_t>(bytes.size()), &out, 0), d9::hr::ok);
    std::memcpy(out, bytes.data(), bytes.size());
    EXPECT_EQ(b->unlock(), d9::hr::ok);
    return b;
}

// Draws a quad over the whole render target with the slot's shader and point sampling.
void draw_slot(d9::device& d, uint32_t slot, const std::vector<std::shared_ptr<d9::texture>>& textures,
               uint32_t fvf_code, uint32_t diffuse = 0) {
    // Everything bound here stays on the device after the draw: shader, textures, clamping, stream
    // and vertex format. Filters are not touched, so a test that changed them earlier would also
    // change the sampling here.
    std::shared_ptr<d9::pixel_shader> ps;
    ASSERT_EQ(d.create_pixel_shader(slot, &ps), d9::hr::ok);
    std::shared_ptr<d9::surface> target;
    ASSERT_EQ(d.get_render_target(0, &target), d9::hr::ok);
    // The quad takes its size from the current render target, so the target must be set before
    // this call. A smaller viewport does not shrink the quad; it only cuts it.
    const uint32_t w = target->desc().width, h = target->desc().height;
    uint32_t stride = 0;
    // Bits 8 to 11 of the code hold the number of coordinate sets: 0x304 gives 3, 0x144 gives 1.
    // The colour bit 0x40 is not looked at here, so the caller must pass a non-zero diffuse
    // exactly when the code has that bit, or stride and format disagree.
    auto vb = quad(d, static_cast<float>(w), static_cast<float>(h), (fvf_code >> 8) & 0xF, &stride, diffuse);
    ASSERT_EQ(d.set_pixel_shader(ps), d9::hr::ok);
    // Only the stages given are replaced. A texture bound to a higher stage by an earlier draw
    // remains there until someone clears it.
    for (uint32_t i = 0; i < textures.size(); ++i) {
        ASSERT_EQ(d.set_texture(i, textures[i]), d9::hr::ok);
        // The Direct3D 9 default is to wrap. A shader that reads neighbouring texels would then
        // fetch the opposite edge at the border, where the CPU references repeat the edge.
        for (uint32_t state : {d9::ss::address_u, d9::ss::address_v})
            d.set_sampler_state(i, state, d9::address::clamp);
    }
    ASSERT_EQ(d.set_stream_source(0, vb, 0, stride), d9::hr::ok);
    ASSERT_EQ(d.set_fvf(fvf_code), d9::hr::ok);
    ASSERT_EQ(d.draw_primitive(d9::primitive::triangle_strip, 0, 2), d9::hr::ok);
}

// Returns packed rows of four bytes per pixel in the order blue, green, red, alpha, so red is at
// offset 2. The tests index the result on that basis.
std::vector<uint8_t> back_buffer(d9::device& d) {
    std::shared_ptr<d9::surface> bb;
    EXPECT_EQ(d.get_back_buffer(&bb), d9::hr::ok);
    std::vector<uint8_t> out(static_cast<size_t>(bb->desc().width) * bb->desc().height * 4);
    EXPECT_TRUE(d9::read_surface(d, bb, out.data(), bb->desc().width * 4));
    return out;
}

TEST(D3d9Layer, AdaptersFollowTheTopologyAndOnlyExReadsLuids) {
    g::injection_scope scope;
    g::set_topology(two_adapters());
    std::shared_ptr<d9::direct3d> plain = d9::direct3d_create9(d9::kSdkVersion), ex;
    ASSERT_NE(plain, nullptr);
    ASSERT_EQ(d9::direct3d_create9ex(d9::kSdkVersion, &ex), d9::hr::ok);
    ASSERT_EQ(plain->get_adapter_count(), 2u);
    EXPECT_EQ(plain->get_adapter_monitor(1), 2u);
    // Index 2 is one past the last adapter. This call has no status to return, so it answers
    // monitor 0, while the identifier query at the end of the test reports the same index as an
    // invalid call.
    EXPECT_EQ(plain->get_adapter_monitor(2), 0u);
    d9::adapter_identifier id;
    ASSERT_EQ(plain->get_adapter_identifier(1, 0, &id), d9::hr::ok);
    EXPECT_EQ(id.vendor_id, g::kBasicRenderVendor);
    ASSERT_EQ(plain->get_adapter_identifier(0, 0, &id), d9::hr::ok);
    EXPECT_EQ(id.subsys_id, 0x043A1028u);
    // The four parts of the version text become 16-bit fields, the first one highest: 8.17.10.1129
    // packs to 0x0008'0011'000A'0469.
    EXPECT_EQ(id.driver_version, (8ull << 48) | (17ull << 32) | (10ull << 16) | 1129u);
    d9::display_mode mode;
    ASSERT_EQ(plain->get_adapter_display_mode(1, &mode), d9::hr::ok);
    EXPECT_EQ(mode.width, 1280u);
    EXPECT_EQ(mode.height, 1024u);
    g::luid l;
    // The same query is refused on the plain interface and answered on the extended one, although
    // both were created under the same topology.
    EXPECT_EQ(plain->get_adapter_luid(0, &l), d9::hr::invalid_call);
    ASSERT_EQ(ex->get_adapter_luid(1, &l), d9::hr::ok);
    EXPECT_EQ(l, (g::luid{0x5678, 1}));
    EXPECT_EQ(ex->get_adapter_identifier(2, 0, &id), d9::hr::invalid_call);
}

TEST(D3d9Layer, EntryPointsAndCreationFailuresAreInjectable) {
    // Each row edits a fresh default plan, then says whether the plain and the extended entry
    // point should give an interface. The two are judged separately, since losing one must leave
    // the other working.
    struct row {
        const char* name;
        std::function<void(d9::machine_plan&)> change;
        bool plain, ex;
    } rows[] = {
        {"normal", [](d9::machine_plan&) {}, true, true},
        {"no Direct3DCreate9Ex", [](d9::machine_plan& p) { p.has_create9ex = false; }, true, false},
        {"no Direct3DCreate9", [](d9::machine_plan& p) { p.has_create9 = false; }, false, true},
        {"Direct3DCreate9Ex fails", [](d9::machine_plan& p) { p.create9ex_result = d9::hr::not_available; }, true, false},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        d9::machine_plan plan;
        r.change(plan);
        d9::machine_scope scope(plan);
        EXPECT_EQ(d9::direct3d_create9(d9::kSdkVersion) != nullptr, r.plain);
        std::shared_ptr<d9::direct3d> ex;
        // The plain entry point signals failure with a null pointer, the extended one with a
        // result code. A missing extended entry point and one that returns an error therefore look
        // alike to this check.
        EXPECT_EQ(d9::hr::failed(d9::direct3d_create9ex(d9::kSdkVersion, &ex)), !r.ex);
    }
    {
        g::injection_scope scope;
        g::fault_plan f;
        // An injected raise leaves the entry point as a C++ exception, not as a failing result, so
        // code that only looks at the returned status would not catch it.
        f.raise_in = "Direct3DCreate9Ex";
        g::set_faults(f);
        std::shared_ptr<d9::direct3d> ex;
        EXPECT_THROW(d9::direct3d_create9ex(d9::kSdkVersion, &ex), g::injected_fault);
    }
    // Only creating a device needs this requirement. Placed here, it lets the entry-point checks
    // above run on machines that do not meet it.
    MIRAVON_REQUIRE_GL45();
    d9::machine_plan plan;
    // The interface itself is still created; just the device creation is scripted to fail. The
    // scripted code must come back unchanged and the output pointer must remain null.
    plan.create_device_result = d9::hr::not_available;
    d9::machine_scope scope(plan);
    auto d3d = d9::direct3d_create9(d9::kSdkVersion);
    d9::present_parameters pp;
    pp.back_buffer_width = pp.back_buffer_height = 16;
    std::shared_ptr<d9::device> d;
    EXPECT_EQ(d3d->create_device(0, 0x826, &pp, &d), d9::hr::not_available);
    EXPECT_EQ(d, nullptr);
}

TEST(D3d9Layer, FormatChecksFollowTheCapsProfile) {
    // Each profile differs from the full one in a single capability, so a changed answer in the
    // table can be put down to that capability alone.
    d9::caps_profile no_l8, no_a8l8, no_autogen;
    no_l8.l8 = false;
    no_a8l8.a8l8 = false;
    no_autogen.autogen_mipmap = false;
    const d9::caps_profile full;
    // The exact result is compared, not just success or failure. When mip generation is missing
    // the answer is ok_no_autogen, a success code: the format is usable, but no mip chain will be
    // generated for it.
    struct row {
        const char* name;
        d9::caps_profile profile;
        uint32_t use;
        d9::format f;
        g::hresult expected;
    } rows[] = {
        {"L8", full, 0, d9::format::l8, d9::hr::ok},
        {"A8L8", full, 0, d9::format::a8l8, d9::hr::ok},
        {"no L8", no_l8, 0, d9::format::l8, d9::hr::not_available},
        {"no A8L8", no_a8l8, 0, d9::format::a8l8, d9::hr::not_available},
        {"ARGB target", full, d9::usage::render_target, d9::format::a8r8g8b8, d9::hr::ok},
        {"XRGB target", full, d9::usage::render_target, d9::format::x8r8g8b8, d9::hr::ok},
        {"L8 target", full, d9::usage::render_target, d9::format::l8, d9::hr::not_available},
        {"autogen", full, d9::usage::render_target | d9::usage::autogen_mipmap, d9::format::a8r8g8b8, d9::hr::ok},
        {"autogen refused", no_autogen, d9::usage::render_target | d9::usage::autogen_mipmap, d9::format::a8r8g8b8,
         d9::hr::ok_no_autogen},
        {"unknown", full, 0, d9::format::unknown, d9::hr::not_available},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        d9::machine_plan plan;
        plan.profile = r.profile;
        // The plan has to be in force before the interface is created and while it is queried. No
        // device is made in this test, so it has no graphics requirement.
        d9::machine_scope scope(plan);
        auto d3d = d9::direct3d_create9(d9::kSdkVersion);
        ASSERT_NE(d3d, nullptr);
        EXPECT_EQ(d3d->check_device_format(0, d9::format::x8r8g8b8, r.use, d9::resource_type::texture, r.f),
                  r.expected);
    }
}

TEST(D3d9Layer, TextureRulesOfEachProfile) {
    MIRAVON_REQUIRE_GL45();
    const d9::caps_profile full;
    // The profiles restrict sizes step by step: powers of two only, then other sizes under
    // conditions, then square ones only. The conditional profile takes 640 × 360 with one level,
    // but refuses it with a chain or with generated mips.
    const d9::caps_profile pow2 = d9::ps20_profile(d9::texture_caps::pow2);
    const d9::caps_profile conditional =
        d9::ps20_profile(d9::texture_caps::pow2 | d9::texture_caps::nonpow2_conditional);
    const d9::caps_profile square = d9::ps20_profile(d9::texture_caps::pow2 | d9::texture_caps::square_only);
    using d9::pool;
    namespace u = d9::usage;
    // A level count of 0 asks for the full mip chain. Refused rows are chosen to isolate a rule
    // where possible: 1024 × 512 fails the square profile despite being powers of two, and 4096 ×
    // 4096 is both square and a power of two, so only the size limit can refuse it.
    struct row {
        const char* name;
        d9::caps_profile profile;
        uint32_t w, h, levels, use;
        d9::format f;
        pool p;
        g::hresult expected;
    } rows[] = {
        {"any size", full, 640, 360, 1, 0, d9::format::l8, pool::managed, d9::hr::ok},
        {"pow2: 640 x 360 refused", pow2, 640, 360, 1, 0, d9::format::l8, pool::managed, d9::hr::invalid_call},
        {"pow2: 1024 x 512", pow2, 1024, 512, 1, 0, d9::format::l8, pool::managed, d9::hr::ok},
        {"conditional: one level", conditional, 640, 360, 1, 0, d9::format::l8, pool::managed, d9::hr::ok},
        {"conditional: no chain", conditional, 640, 360, 0, 0, d9::format::l8, pool::managed, d9::hr::invalid_call},
        {"conditional: no autogen", conditional, 640, 360, 0, u::render_target | u::autogen_mipmap,
         d9::format::a8r8g8b8, pool::default_pool, d9::hr::invalid_call},
        {"square only", square, 1024, 512, 1, 0, d9::format::l8, pool::managed, d9::hr::invalid_call},
        {"square", square, 512, 512, 1, 0, d9::format::l8, pool::managed, d9::hr::ok},
        {"no dynamic textures", pow2, 256, 256, 1, u::dynamic, d9::format::l8, pool::default_pool,
         d9::hr::invalid_call},
        {"dynamic", full, 640, 360, 1, u::dynamic, d9::format::a8l8, pool::default_pool, d9::hr::ok},
        {"managed target", full, 64, 64, 1, u::render_target, d9::format::a8r8g8b8, pool::managed,
         d9::hr::invalid_call},
        {"L8 target", full, 64, 64, 1, u::render_target, d9::format::l8, pool::default_pool, d9::hr::invalid_call},
        {"autogen in system memory", full, 64, 64, 0, u::autogen_mipmap, d9::format::a8r8g8b8, pool::systemmem,
         d9::hr::invalid_call},
        {"too large", pow2, 4096, 4096, 1, 0, d9::format::l8, pool::managed, d9::hr::invalid_call},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        d9::machine_plan plan;
        plan.profile = r.profile;
        // Declared before the device and the texture, the scope is destroyed after them, so
        // neither outlives the plan it was created under.
        d9::machine_scope scope(plan);
        auto d = make_device(false);
        ASSERT_NE(d, nullptr);
        std::shared_ptr<d9::texture> t;
        EXPECT_EQ(d->create_texture(r.w, r.h, r.levels, r.use, r.f, r.p, &t), r.expected);
    }
}

TEST(D3d9Layer, EveryFormatSurvivesEachPoolsPath) {
    MIRAVON_REQUIRE_GL45();
    auto d = make_device(false);
    ASSERT_NE(d, nullptr);
    const uint32_t w = 37, h = 19;  // odd sizes: pitches are padded
    for (d9::format f : {d9::format::l8, d9::format::a8l8, d9::format::a8r8g8b8, d9::format::x8r8g8b8}) {
        const uint32_t row = w * bpp(f);
        // Seeding with the format's number gives each format its own bytes, so data left over from
        // the previous round cannot pass. The fourth byte of x8r8g8b8 is compared too, which means
        // the path must carry it through unchanged.
        const auto data = pattern(row * h, static_cast<uint32_t>(f));
        SCOPED_TRACE(static_cast<int>(f));
        {
            SCOPED_TRACE("dynamic, discard lock");
            auto t = texture_with(*d, f, w, h, data);
            EXPECT_EQ(read_level(*d, *t, row, h), data);
        }
        {
            SCOPED_TRACE("system-memory twin and UpdateTexture");
            // A default-pool texture without dynamic usage cannot be written directly. Its
            // contents come from a system-memory twin of the same size and format, and the copy
            // goes in that direction only.
            std::shared_ptr<d9::texture> twin, gpu;
            ASSERT_EQ(d->create_texture(w, h, 1, 0, f, d9::pool::systemmem, &twin), d9::hr::ok);
            ASSERT_EQ(d->create_texture(w, h, 1, 0, f, d9::pool::default_pool, &gpu), d9::hr::ok);
            write_level(*twin, data, row);
            d9::locked_rect lr;
            EXPECT_EQ(gpu->lock_rect(0, &lr, nullptr, 0), d9::hr::invalid_call);  // not lockable
            // Discard is reserved for dynamic textures. As this refused lock comes between the
            // write and the update, the comparison below also shows that it left the twin's
            // contents alone.
            EXPECT_EQ(twin->lock_rect(0, &lr, nullptr, d9::lock::discard), d9::hr::invalid_call);
            ASSERT_EQ(d->update_texture(twin, gpu), d9::hr::ok);
            EXPECT_EQ(read_level(*d, *gpu, row, h), data);
            EXPECT_EQ(d->update_texture(gpu, twin), d9::hr::invalid_call);
        }
        {
            SCOPED_TRACE("managed");
            std::shared_ptr<d9::texture> t;
            ASSERT_EQ(d->create_texture(w, h, 1, 0, f, d9::pool::managed, &t), d9::hr::ok);
            write_level(*t, data, row);
            EXPECT_EQ(read_level(*d, *t, row, h), data);
        }
    }
}

TEST(D3d9Layer, QuadsLandTexelForTexelInEveryVertexFormat) {
    MIRAVON_REQUIRE_GL45();
    const uint32_t w = 23, h = 17;
    auto d = make_device(false, w, h);
    ASSERT_NE(d, nullptr);
    auto data = pattern(w * h * 4, 5);
    // With opaque alpha throughout, the whole buffers can be compared byte for byte, whether the
    // shader passes the texture's alpha on or writes full alpha itself.
    for (size_t i = 3; i < data.size(); i += 4)
        data[i] = 255;
    auto t = texture_with(*d, d9::format::a8r8g8b8, w, h, data);
    // These codes carry one to four coordinate sets, giving strides of 24, 32, 40 and 48 bytes.
    for (uint32_t code : {0x104u, 0x204u, 0x304u, 0x404u}) {
        SCOPED_TRACE(code);
        // Each round should produce the same picture, so without the clear a draw that did nothing
        // would pass on the pixels of the round before.
        ASSERT_EQ(d->clear(d9::clear_flags::target, 0xFF000000), d9::hr::ok);
        draw_slot(*d, 10, {t}, code);
        EXPECT_EQ(back_buffer(*d), data);
    }
    // Slot 11 with a diffuse colour (FVF 0x144): half of every channel but alpha kept.
    draw_slot(*d, 11, {t}, 0x144, 0xFF808080);
    const auto tinted = back_buffer(*d);
    for (size_t i = 0; i < data.size(); ++i)
        if (i % 4 != 3) {
            // The factor is 0x80 / 255, slightly more than half: a byte of 200 becomes about
            // 100.4, and both 100 and 101 are accepted.
            ASSERT_NEAR(tinted[i], data[i] * 128.0 / 255.0, 1.0) << i;
        }
}

// A draw reads only vertices inside its buffer, whatever the range's arithmetic would wrap to.
TEST(D3d9Layer, DrawsAreRefusedOutsideTheirVertexBuffer) {
    MIRAVON_REQUIRE_GL45();
    auto d = make_device(false);
    ASSERT_NE(d, nullptr);
    uint32_t stride = 0;
    // The buffer is 4 × 24 = 96 bytes. Starting at vertex 1 or at offset 24 would need 120 bytes,
    // and a list of two triangles 6 × 24 = 144.
    auto vb = quad(*d, 64, 64, 1, &stride);  // four vertices of 24 bytes
    ASSERT_EQ(d->set_fvf(d9::fvf::xyzrhw | d9::fvf::tex1), d9::hr::ok);
    struct range_case {
        const char* name;
        d9::primitive type;
        uint32_t offset, stride, start, count;
        g::hresult expected;
    };
    // The short stride is 20 bytes, so its vertices would still fit in the 96 bytes. That row is
    // refused because the vertex format needs 24 bytes, not because the range is too long.
    const range_case cases[] = {
        {"the whole strip", d9::primitive::triangle_strip, 0, stride, 0, 2, d9::hr::ok},
        {"one vertex past the end", d9::primitive::triangle_strip, 0, stride, 1, 2, d9::hr::invalid_call},
        {"offset by a vertex", d9::primitive::triangle_strip, stride, stride, 0, 2, d9::hr::invalid_call},
        {"a list needs six vertices", d9::primitive::triangle_list, 0, stride, 0, 2, d9::hr::invalid_call},
        {"stride shorter than the format", d9::primitive::triangle_strip, 0, stride - 4, 0, 2,
         d9::hr::invalid_call},
        // (2³² − 1 + 2³² + 1) × 2³¹ is 2⁶⁴: a product taken in 64 bits comes out 0.
        {"a range that wraps 64 bits", d9::primitive::triangle_strip, 0, 0x80000000u, 0xFFFFFFFFu, 0xFFFFFFFFu,
         d9::hr::invalid_call},
    };
    for (const range_case& c : cases) {
        SCOPED_TRACE(c.name);
        // Binding succeeds for each offset and stride in the table; the range is judged only at
        // the draw, when start, count and vertex format are known together.
        ASSERT_EQ(d->set_stream_source(0, vb, c.offset, c.stride), d9::hr::ok);
        EXPECT_EQ(d->draw_primitive(c.type, c.start, c.count), c.expected);
    }
}

TEST(D3d9Layer, ViewportClipsAndChangingTheTargetResetsIt) {
    MIRAVON_REQUIRE_GL45();
    const uint32_t w = 16, h = 16;
    auto d = make_device(false, w, h);
    ASSERT_NE(d, nullptr);
    std::vector<uint8_t> white(w * h * 4, 255);
    auto t = texture_with(*d, d9::format::a8r8g8b8, w, h, white);
    // This comes before the viewport is set because a Direct3D 9 clear is limited to the viewport.
    // Cleared later, the pixels outside it would have no known value.
    ASSERT_EQ(d->clear(d9::clear_flags::target, 0xFF000000), d9::hr::ok);
    ASSERT_EQ(d->set_viewport({4, 2, 8, 6, 0, 1}), d9::hr::ok);
    // 12 + 8 = 20 goes past the 16-pixel target. The refused call must leave the earlier viewport
    // in force, which the pixel check below confirms: columns 4 to 11 and rows 2 to 7 are white,
    // the rest black.
    EXPECT_EQ(d->set_viewport({12, 0, 8, 6, 0, 1}), d9::hr::invalid_call);
    draw_slot(*d, 10, {t}, 0x104);
    const auto pixels = back_buffer(*d);
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x)
            ASSERT_EQ(pixels[(y * w + x) * 4], x >= 4 && x < 12 && y >= 2 && y < 8 ? 255 : 0) << x << "," << y;

    std::shared_ptr<d9::texture> rt;
    // The new target is wider and lower than the back buffer, so neither dimension can match by
    // coincidence once the viewport has been reset.
    ASSERT_EQ(d->create_texture(32, 8, 1, d9::usage::render_target, d9::format::a8r8g8b8, d9::pool::default_pool, &rt),
              d9::hr::ok);
    std::shared_ptr<d9::surface> level, saved;
    ASSERT_EQ(rt->get_surface_level(0, &level), d9::hr::ok);
    ASSERT_EQ(d->get_render_target(0, &saved), d9::hr::ok);
    ASSERT_EQ(d->set_render_target(0, level), d9::hr::ok);
    d9::viewport v;
    ASSERT_EQ(d->get_viewport(&v), d9::hr::ok);
    EXPECT_EQ(std::tie(v.x, v.y, v.width, v.height), std::make_tuple(0u, 0u, 32u, 8u));
    // Going back to the first target gives a viewport of its full size again, not the smaller one
    // that was set while it was last bound.
    ASSERT_EQ(d->set_render_target(0, saved), d9::hr::ok);
    ASSERT_EQ(d->get_viewport(&v), d9::hr::ok);
    EXPECT_EQ(std::tie(v.width, v.height), std::make_tuple(w, h));
}

// One 8 × 4 image in every layout the slots read, checked against the CPU formulas.
TEST(D3d9Layer, ShaderSlotsConvertEveryLayoutInBothRanges) {
    MIRAVON_REQUIRE_GL45();
    const uint32_t w = 8, h = 4;
    auto d = make_device(false, w, h);
    ASSERT_NE(d, nullptr);
    std::vector<uint8_t> y(w * h), u(w / 2 * h / 2), v(w / 2 * h / 2), a(w * h);
    // The steps are small enough that nothing wraps: luma runs from 16 to 16 + 31 × 7 = 233, alpha
    // from 255 down to 100. The chroma below stays between 40 and 201 and between 87 and 220.
    for (uint32_t i = 0; i < y.size(); ++i)
        y[i] = static_cast<uint8_t>(16 + i * 7), a[i] = static_cast<uint8_t>(255 - i * 5);
    for (uint32_t i = 0; i < u.size(); ++i)
        u[i] = static_cast<uint8_t>(40 + i * 23), v[i] = static_cast<uint8_t>(220 - i * 19);
    // 4:2:2 rows sharing the 4:2:0 chroma of their row pair; NV12's interleaved chroma.
    std::vector<uint8_t> yuy2(w * h * 2), uyvy(w * h * 2), uv(w * h / 2);
    for (uint32_t r = 0; r < h; ++r)
        for (uint32_t x = 0; x < w; x += 2) {
            // The chroma index is worked out from left to right, so the row is halved before it is
            // multiplied. At r = 3, x = 2 it is 1 × 8 / 2 + 1 = 5; regrouping the divisions could
            // change the result.
            const uint8_t cu = u[r / 2 * w / 2 + x / 2], cv = v[r / 2 * w / 2 + x / 2];
            const uint8_t y0 = y[r * w + x], y1 = y[r * w + x + 1];
            uint8_t* p = &yuy2[(r * w + x) * 2];
            p[0] = y0, p[1] = cu, p[2] = y1, p[3] = cv;
            uint8_t* q = &uyvy[(r * w + x) * 2];
            q[0] = cu, q[1] = y0, q[2] = cv, q[3] = y1;
        }
    for (uint32_t i = 0; i < u.size(); ++i)
        uv[i * 2] = u[i], uv[i * 2 + 1] = v[i];
    const auto ty = texture_with(*d, d9::format::l8, w, h, y), tu = texture_with(*d, d9::format::l8, w / 2, h / 2, u),
               tv = texture_with(*d, d9::format::l8, w / 2, h / 2, v), ta = texture_with(*d, d9::format::l8, w, h, a);
    // The same bytes are uploaded twice. As a8l8 each pixel has its own texel and so its own luma;
    // as a8r8g8b8 at half width one texel holds a whole pair with both chroma values. Both views
    // have 16-byte rows.
    const auto yuy2_l = texture_with(*d, d9::format::a8l8, w, h, yuy2),
               yuy2_c = texture_with(*d, d9::format::a8r8g8b8, w / 2, h, yuy2);
    const auto uyvy_l = texture_with(*d, d9::format::a8l8, w, h, uyvy),
               uyvy_c = texture_with(*d, d9::format::a8r8g8b8, w / 2, h, uyvy);
    const auto tuv = texture_with(*d, d9::format::a8l8, w / 2, h / 2, uv);
    struct row {
        const char* name;
        uint32_t slot;
        std::vector<std::shared_ptr<d9::texture>> textures;
        bool alpha;
    } rows[] = {
        {"planar", 0, {ty, tu, tv}, false},    {"planar + alpha", 1, {ty, tu, tv, ta}, true},
        {"YUY2", 2, {yuy2_l, yuy2_c}, false},  {"UYVY", 3, {uyvy_l, uyvy_c}, false},
        {"NV12", 4, {ty, tuv}, false},
    };
    for (const row& r : rows)
        for (bool limited : {false, true}) {
            SCOPED_TRACE(std::string(r.name) + (limited ? " limited" : " full"));
            // Full-range conversions are in slots 0 to 4 and the limited ones in the same order
            // five higher, so limited NV12 is slot 9. Four coordinate sets are supplied because
            // the planar layout with alpha binds four textures.
            draw_slot(*d, r.slot + (limited ? 5 : 0), r.textures, 0x404);
            const auto out = back_buffer(*d);
            for (uint32_t py = 0; py < h; ++py)
                for (uint32_t px = 0; px < w; ++px) {
                    // Chroma is taken from the nearest sample without blending: the pixel at x =
                    // 5, y = 3 uses entry 4 + 2 = 6. Linear filtering in the draw would break the
                    // agreement with this index.
                    const uint32_t c = py / 2 * w / 2 + px / 2;
                    const auto rgb = limited ? yuv_to_rgb_limited(y[py * w + px], u[c], v[c])
                                             : yuv_to_rgb_full(y[py * w + px], u[c], v[c]);
                    const uint8_t* p = &out[(py * w + px) * 4];
                    ASSERT_NEAR(p[2], rgb[0], 1) << px << "," << py;
                    ASSERT_NEAR(p[1], rgb[1], 1) << px << "," << py;
                    ASSERT_NEAR(p[0], rgb[2], 1) << px << "," << py;
                    // Alpha is copied and not computed, so it must match exactly. Layouts without
                    // an alpha plane must come out opaque.
                    ASSERT_EQ(p[3], r.alpha ? a[py * w + px] : 255);
                }
        }
}

TEST(D3d9Layer, ShaderSlotsNeedTheirShaderModel) {
    MIRAVON_REQUIRE_GL45();
    // The failing column is a bit mask by slot, so 1 << 4 makes only slot 4 fail. An injected
    // failure returns fail, while an unsupported or unknown slot is an invalid call, which lets
    // callers tell the two apart.
    struct row {
        const char* name;
        uint32_t version;
        uint32_t failing;
        uint32_t slot;
        g::hresult expected;
    } rows[] = {
        {"ps_3_0 cubic", d9::kPs30, 0, 15, d9::hr::ok},
        {"ps_3_0 DCC", d9::kPs30, 0, 12, d9::hr::ok},
        {"ps_2_0 conversion", d9::kPs20, 0, 0, d9::hr::ok},
        {"ps_2_0 has no DCC", d9::kPs20, 0, 12, d9::hr::invalid_call},
        {"no shaders", 0, 0, 10, d9::hr::invalid_call},
        {"injected failure", d9::kPs30, 1u << 4, 4, d9::hr::fail},
        {"ps_2_0 packed pairs", d9::kPs20, 0, 17, d9::hr::ok},
        {"slot out of range", d9::kPs30, 0, 20, d9::hr::invalid_call},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        d9::machine_plan plan;
        plan.profile.pixel_shader_version = r.version;
        plan.failing_shader_slots = r.failing;
        d9::machine_scope scope(plan);
        // The device must be created even when the profile reports no pixel shaders at all; the
        // refusal comes later, from create_pixel_shader.
        auto d = make_device(false);
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(d->get_device_caps().pixel_shader_version, r.version);
        std::shared_ptr<d9::pixel_shader> s;
        EXPECT_EQ(d->create_pixel_shader(r.slot, &s), r.expected);
    }
}

TEST(D3d9Layer, PlainResetWaitsForTheDefaultPoolAndTheCooperativeLevel) {
    MIRAVON_REQUIRE_GL45();
    d9::machine_plan plan;
    // The script holds a single lost result. After it the device itself keeps the lost state,
    // through two polls that still report it, until the third says that a reset is possible.
    plan.present_script = {d9::hr::device_lost};
    plan.lost_polls = 2;
    d9::machine_scope scope(plan);
    auto d = make_device(false);
    ASSERT_NE(d, nullptr);
    std::shared_ptr<d9::texture> gpu, kept;
    ASSERT_EQ(d->create_texture(16, 16, 1, 0, d9::format::l8, d9::pool::default_pool, &gpu), d9::hr::ok);
    ASSERT_EQ(d->create_texture(16, 16, 1, 0, d9::format::l8, d9::pool::managed, &kept), d9::hr::ok);
    // Only the default-pool texture counts; the managed one and the device's own back buffer do
    // not.
    EXPECT_EQ(d->default_pool_resources(), 1);

    EXPECT_EQ(d->present(nullptr, nullptr), d9::hr::device_lost);
    EXPECT_EQ(d->present(nullptr, nullptr), d9::hr::device_lost);  // stays lost
    d9::present_parameters pp = d->parameters();
    // Before the polls have run out the answer is device_lost, and afterwards, with a default-pool
    // texture alive, invalid_call. Callers need this order: poll, release default-pool resources,
    // then reset.
    EXPECT_EQ(d->reset(&pp), d9::hr::device_lost);  // not yet resettable
    EXPECT_EQ(d->test_cooperative_level(), d9::hr::device_lost);
    EXPECT_EQ(d->test_cooperative_level(), d9::hr::device_lost);
    EXPECT_EQ(d->test_cooperative_level(), d9::hr::device_not_reset);
    EXPECT_EQ(d->reset(&pp), d9::hr::invalid_call);  // a DEFAULT-pool texture lives
    EXPECT_EQ(d->test_cooperative_level(), d9::hr::device_not_reset);
    // This drops the last reference to the texture and is not a device reset. Any other holder of
    // the pointer would keep the count at 1 and the reset refused.
    gpu.reset();
    EXPECT_EQ(d->default_pool_resources(), 0);
    // A different width proves that the reset applies the new parameters and does not merely clear
    // the lost state.
    pp.back_buffer_width = 40;
    ASSERT_EQ(d->reset(&pp), d9::hr::ok);
    EXPECT_EQ(d->test_cooperative_level(), d9::hr::ok);
    EXPECT_EQ(d->present(nullptr, nullptr), d9::hr::ok);
    std::shared_ptr<d9::surface> bb;
    ASSERT_EQ(d->get_back_buffer(&bb), d9::hr::ok);
    EXPECT_EQ(bb->desc().width, 40u);
    d9::locked_rect lr;  // the managed texture came through
    EXPECT_EQ(kept->lock_rect(0, &lr, nullptr, 0), d9::hr::ok);
    // The extended calls exist on a plain device too, but answer with an invalid call even when
    // the device is in good health.
    EXPECT_EQ(d->present_ex(nullptr, nullptr, 0), d9::hr::invalid_call);
    EXPECT_EQ(d->check_device_state(0), d9::hr::invalid_call);
}

TEST(D3d9Layer, ExDevicesResetFreelyAndReportScriptedStatuses) {
    MIRAVON_REQUIRE_GL45();
    d9::machine_plan plan;
    // The results come back one per present, in this order. The last one, device_hung, also
    // becomes the device's lasting state, so the present after the script has run out reports it
    // again.
    plan.present_script = {d9::hr::present_mode_changed, d9::hr::present_occluded, d9::hr::fail,
                           d9::hr::driver_invalid_call, d9::hr::device_hung};
    // A scripted state hides the device's own for a single query. The next check shows the hang
    // that the last present left behind.
    plan.device_state_script = {d9::hr::present_occluded};
    d9::machine_scope scope(plan);
    auto d = make_device(true);
    ASSERT_NE(d, nullptr);
    ASSERT_TRUE(d->is_ex());
    std::shared_ptr<d9::texture> gpu;
    ASSERT_EQ(d->create_texture(16, 16, 1, 0, d9::format::l8, d9::pool::default_pool, &gpu), d9::hr::ok);
    d9::present_parameters pp = d->parameters();
    EXPECT_EQ(d->reset_ex(&pp), d9::hr::ok);  // DEFAULT-pool resources may stay
    for (g::hresult expected : plan.present_script)
        EXPECT_EQ(d->present_ex(nullptr, nullptr, 0), expected);
    EXPECT_EQ(d->check_device_state(0), d9::hr::present_occluded);  // scripted first
    EXPECT_EQ(d->check_device_state(0), d9::hr::device_hung);       // then the device's own
    EXPECT_EQ(d->present_ex(nullptr, nullptr, 0), d9::hr::device_hung);

    // The device is already hung at this point, yet the injected fault takes precedence: the call
    // throws and does not return device_hung.
    g::fault_plan f;
    f.raise_in = "PresentEx";
    g::set_faults(f);
    EXPECT_THROW(d->present_ex(nullptr, nullptr, 0), g::injected_fault);
}

TEST(D3d9Layer, ScriptedCooperativeLevelsAndResetsOverrideTheDevice) {
    MIRAVON_REQUIRE_GL45();
    d9::machine_plan plan;
    // The scripted status is reported once and leaves no trace, as the second poll is ok. A
    // scripted reset failure does leave one: the healthy device is lost afterwards.
    plan.cooperative_script = {d9::hr::driver_invalid_call};
    plan.reset_result = d9::hr::device_lost;
    d9::machine_scope scope(plan);
    auto d = make_device(false);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->test_cooperative_level(), d9::hr::driver_invalid_call);
    EXPECT_EQ(d->test_cooperative_level(), d9::hr::ok);
    d9::present_parameters pp = d->parameters();
    EXPECT_EQ(d->reset(&pp), d9::hr::device_lost);
    EXPECT_EQ(d->condition(), d9::device_condition::lost);
}

TEST(D3d9Layer, ColorFillAndGeneratedMips) {
    MIRAVON_REQUIRE_GL45();
    auto d = make_device(false, 8, 8);
    ASSERT_NE(d, nullptr);
    std::shared_ptr<d9::texture> rt;
    ASSERT_EQ(d->create_texture(8, 8, 0, d9::usage::render_target | d9::usage::autogen_mipmap, d9::format::a8r8g8b8,
                                d9::pool::default_pool, &rt),
              d9::hr::ok);
    EXPECT_EQ(rt->level_count(), 1u);  // the chain stays the runtime's
    std::shared_ptr<d9::surface> s;
    ASSERT_EQ(rt->get_surface_level(0, &s), d9::hr::ok);
    // The texture is filled with blue and then its left half with red, so a complete reduction to
    // one texel gives 127.5 in both channels.
    ASSERT_EQ(d->color_fill(s, nullptr, 0xFF0000FF), d9::hr::ok);
    const d9::rect left{0, 0, 4, 8};
    ASSERT_EQ(d->color_fill(s, &left, 0xFFFF0000), d9::hr::ok);
    // The right edge at 9 is past the 8-pixel surface. The call must be refused outright and not
    // clipped; any pixels it wrote would also pull down the averages checked below.
    const d9::rect outside{0, 0, 9, 8};
    EXPECT_EQ(d->color_fill(s, &outside, 0), d9::hr::invalid_call);
    // Sampled through the chain's 1 × 1 level, the two halves average.
    ASSERT_EQ(d->clear(d9::clear_flags::target, 0xFF000000), d9::hr::ok);
    // The Direct3D 9 default uses no mip filter and reads level 0 only. With point, shrinking 8 ×
    // 8 texels onto one pixel selects level log2(8) = 3, the 1 × 1 level.
    d->set_sampler_state(0, d9::ss::mip_filter, d9::texf::point);
    std::vector<uint8_t> px(8 * 8 * 4);
    std::shared_ptr<d9::surface> bb;
    ASSERT_EQ(d->get_back_buffer(&bb), d9::hr::ok);
    // A 1 × 1 destination samples the last level.
    std::shared_ptr<d9::pixel_shader> ps;
    ASSERT_EQ(d->create_pixel_shader(10, &ps), d9::hr::ok);
    uint32_t stride = 0;
    // The quad spans −0.5 to 0.5 and covers just pixel (0, 0) of the 8 × 8 target. draw_slot is
    // not used because it would fill the target, where the texture maps one to one and level 0
    // would be read.
    auto vb = quad(*d, 1, 1, 1, &stride);
    ASSERT_EQ(d->set_pixel_shader(ps), d9::hr::ok);
    ASSERT_EQ(d->set_texture(0, rt), d9::hr::ok);
    d->set_sampler_state(0, d9::ss::min_filter, d9::texf::linear);
    d->set_sampler_state(0, d9::ss::mag_filter, d9::texf::linear);
    ASSERT_EQ(d->set_stream_source(0, vb, 0, stride), d9::hr::ok);
    ASSERT_EQ(d->set_fvf(0x104), d9::hr::ok);
    ASSERT_EQ(d->draw_primitive(d9::primitive::triangle_strip, 0, 2), d9::hr::ok);
    ASSERT_TRUE(d9::read_surface(*d, bb, px.data(), 32));
    // Halving is rounded at each generated level, so the result may drift slightly from 127.5;
    // hence the margin of 2.
    EXPECT_NEAR(px[0], 128, 2);  // blue
    EXPECT_NEAR(px[2], 128, 2);  // red
    EXPECT_EQ(px[4 * 1 + 2], 0);  // the next pixel untouched
}

// A render-target texture of w × h and its level-0 surface.
struct render_texture {
    std::shared_ptr<d9::texture> tex;
    std::shared_ptr<d9::surface> level;
    // A constructor cannot use ASSERT, so a failed creation is recorded and both pointers stay
    // null. Callers that go on to use the level need the creation to have succeeded.
    render_texture(d9::device& d, uint32_t w, uint32_t h) {
        EXPECT_EQ(d.create_texture(w, h, 1, d9::usage::render_target, d9::format::a8r8g8b8, d9::pool::default_pool,
                                   &tex),
                  d9::hr::ok);
        if (tex != nullptr) {
            EXPECT_EQ(tex->get_surface_level(0, &level), d9::hr::ok);
        }
    }
    std::vector<uint8_t> read(d9::device& d) const {
        std::vector<uint8_t> out(static_cast<size_t>(level->desc().width) * level->desc().height * 4);
        EXPECT_TRUE(d9::read_surface(d, level, out.data(), level->desc().width * 4));
        return out;
    }
};

void constants(d9::device& d, std::initializer_list<float> values) {
    // The count is in registers of four floats: eight values fill registers 0 and 1. The division
    // rounds down, so the values of an incomplete last group would be dropped.
    ASSERT_EQ(d.set_pixel_shader_constant_f(0, values.begin(), static_cast<uint32_t>(values.size() / 4)), d9::hr::ok);
}

// The three DCC passes in the order and with the constants the draw pictures use, and the
// cubic scaler, against the CPU statements of their formulas.
TEST(D3d9Layer, DccPassesAndCubicScalerMatchTheirReferences) {
    MIRAVON_REQUIRE_GL45();
    const uint32_t w = 12, h = 9;
    auto d = make_device(false, 2 * w, 2 * h);
    ASSERT_NE(d, nullptr);
    std::vector<uint8_t> luma(w * h);
    // The product term adds jumps of 40 to the two ramps, so the image has edges in several
    // directions. At x = 3, y = 2 the value is 111 + 22 + 40 = 173.
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x)
            luma[y * w + x] = static_cast<uint8_t>((x * 37 + y * 11 + (x * y % 5) * 40) & 0xFF);
    const auto ty = texture_with(*d, d9::format::l8, w, h, luma);
    render_texture diff(*d, w, h), dst(*d, w, h), up(*d, 2 * w, 2 * h);
    const float fw = w, fh = h;
    // Each pass sets its target before the draw, since draw_slot sizes the quad by it. Constants
    // go to the device separately and must be replaced before each pass, or the shader would run
    // with those of the one before.
    ASSERT_EQ(d->set_render_target(0, diff.level), d9::hr::ok);
    constants(*d, {fw, fh, 1 / fw, 1 / fh});
    draw_slot(*d, 12, {ty}, 0x304);
    ASSERT_EQ(d->set_render_target(0, dst.level), d9::hr::ok);
    constants(*d, {1 / fw, 1 / fh, 2 / fw, 2 / fh});
    draw_slot(*d, 13, {ty, diff.tex}, 0x304);
    // Stage 1 still holds the first pass's result, because the next draw supplies only stage 0 and
    // leaves the others as they are.
    ASSERT_EQ(d->set_texture(1, nullptr), d9::hr::ok);
    // The target moves on before dst is bound as a texture in the draw below, so dst is never read
    // and rendered to at once.
    ASSERT_EQ(d->set_render_target(0, up.level), d9::hr::ok);
    // At twice the size, an output pixel's centre lies a quarter texel from the nearest source
    // centre and 0.75, 1.25 and 1.75 from the next ones along an axis. These are the offsets here,
    // divided by the source size to give texture coordinates.
    constants(*d, {0.25f / fw, 0.25f / fh, 0.75f / fw, 0.75f / fh, 1.25f / fw, 1.25f / fh, 1.75f / fw, 1.75f / fh});
    draw_slot(*d, 14, {dst.tex}, 0x304);
    const auto doubled = up.read(*d);
    std::vector<bool> ties;
    // The reference also fills one flag per output pixel, and flagged pixels are left out of the
    // comparison. Only red is compared for the rest, at offset 2 of each pixel.
    const auto expected = dcc_three_pass(luma, w, h, &ties);
    for (uint32_t i = 0; i < expected.size(); ++i)
        if (!ties[i]) {
            ASSERT_NEAR(doubled[i * 4 + 2], expected[i], 1) << "pixel " << i;
        }

    // Cubic: 20 × 14 down to 8 × 6 (a ratio between 1 and 4).
    const uint32_t sw = 20, sh = 14, dw = 8, dh = 6;
    auto bgra = pattern(sw * sh * 4, 9);
    for (size_t i = 3; i < bgra.size(); i += 4)
        bgra[i] = 255;
    const auto source = texture_with(*d, d9::format::a8r8g8b8, sw, sh, bgra);
    render_texture scaled(*d, dw, dh);
    ASSERT_EQ(d->set_render_target(0, scaled.level), d9::hr::ok);
    // Source size first, then destination size. The second pair must match the target set above,
    // because the quad takes its size from that target and not from these values.
    constants(*d, {float(sw), float(sh), float(dw), float(dh)});
    draw_slot(*d, 15, {source}, 0x104);
    const auto got = scaled.read(*d), want = cubic_scale(bgra, sw, sh, dw, dh);
    // Alpha is part of this comparison, so scaling an opaque source must leave it opaque to within
    // one step.
    for (size_t i = 0; i < want.size(); ++i)
        ASSERT_NEAR(got[i], want[i], 1) << "byte " << i;
}

}  // namespace
