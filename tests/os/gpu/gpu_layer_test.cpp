// The device layer's resources and results: every format survives the CPU → GPU → CPU
// trip at Direct3D's pitches, copies move the right rectangle, shared handles reach other
// devices, and injected faults come out as the HRESULTs callers test.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>

#include "os/gpu/d3d11.h"
#include "os/gpu/d3d9.h"
#include "os/gpu/gpu_test_support.h"
#include "os/gpu/topology.h"

namespace g = os::gpu;
namespace d9 = os::gpu::d3d9;
using namespace miravon::test::gpu;

namespace gpu_layer_test {

// A format's rows in CPU memory: bytes a pixel and rows in memory (NV12's chroma after its luma).
struct format_case {
    const char* name;
    g::format fmt;
    uint32_t bytes_per_pixel;
    bool nv12;
};
// The region-copy test picks entries 2, 4 and 5 by index, so a new format goes at the end, or
// those indices change with it.
const format_case kFormats[] = {
    {"R8", g::format::r8, 1, false},
    {"R8G8", g::format::r8g8, 2, false},
    {"B8G8R8A8", g::format::b8g8r8a8, 4, false},
    {"B8G8R8X8", g::format::b8g8r8x8, 4, false},
    {"NV12", g::format::nv12, 1, true},
    {"YUY2 (G8R8_G8B8)", g::format::g8r8_g8b8, 2, false},
    {"UYVY (R8G8_B8G8)", g::format::r8g8_b8g8, 2, false},
};

// NV12's chroma is half as many rows, each as many bytes wide as a luma row, so it can be counted
// as extra rows: a height of 10 gives 10 + 5 = 15. An odd height would round down.
uint32_t rows_of(const format_case& f, uint32_t h) { return f.nv12 ? h + h / 2 : h; }

// Bytes that differ along rows and between rows (a packed 4:2:2 pair's U and V are held
// once for both of its texels, so they too come back as they went).
std::vector<uint8_t> pattern(const format_case& f, uint32_t w, uint32_t h, uint32_t seed) {
    // For NV12 at 38 × 10 this is 38 * 1 * 15 = 570 bytes, tightly packed with no padding between
    // rows.
    std::vector<uint8_t> p(static_cast<size_t>(w) * f.bytes_per_pixel * rows_of(f, h));
    // Neighbouring seeds differ by 31 in every byte, so data left over from an earlier step cannot
    // pass for the new data. The i >> 5 term stops the sequence from repeating every 256 bytes.
    // With seed 1, byte 32 is 224 + 31 + 1 = 256, which wraps to 0.
    for (size_t i = 0; i < p.size(); ++i)
        p[i] = static_cast<uint8_t>((i * 7 + seed * 31 + (i >> 5)) & 0xFF);
    return p;
}

// Creates a texture without initial data. A failure is recorded with EXPECT_EQ because gtest's
// ASSERT macros need a function returning void; the caller then gets whatever pointer the call
// left, so a test that depends on the texture has to check it.
std::shared_ptr<g::texture2d> texture_of(g::device& d, g::format f, uint32_t w, uint32_t h, g::usage u,
                                         uint32_t cpu = 0, uint32_t bind = 0, uint32_t misc = 0) {
    g::texture2d_desc desc;
    desc.width = w;
    desc.height = h;
    desc.fmt = f;
    desc.use = u;
    desc.cpu_access_flags = cpu;
    desc.bind_flags = bind;
    desc.misc_flags = misc;
    std::shared_ptr<g::texture2d> t;
    EXPECT_EQ(d.create_texture2d(desc, nullptr, 0, &t), g::hr::ok);
    return t;
}

// Fills a texture from tightly packed rows. A failed ASSERT here leaves this function but not the
// test that called it; the test carries on with its failure already recorded.
void write_mapped(g::device_context& c, const std::shared_ptr<g::texture2d>& t, g::map_type type,
                  const std::vector<uint8_t>& rows, uint32_t row_bytes, uint32_t count) {
    g::mapped_subresource m;
    ASSERT_EQ(c.map(t, 0, type, &m), g::hr::ok);
    ASSERT_EQ(m.row_pitch % g::kPitchAlignment, 0u);
    ASSERT_GE(m.row_pitch, row_bytes);
    // The mapping has its own pitch, so one large memcpy would shift each row after the first.
    // With 38-byte rows and a pitch of 256, row 2 is read from offset 76 and written at offset
    // 512.
    for (uint32_t r = 0; r < count; ++r)
        std::memcpy(m.data + static_cast<size_t>(r) * m.row_pitch, &rows[static_cast<size_t>(r) * row_bytes], row_bytes);
    c.unmap(t, 0);
}

// The counterpart of write_mapped: drops the pitch padding and returns packed rows, which can be
// compared directly with what pattern() made.
std::vector<uint8_t> read_mapped(g::device_context& c, const std::shared_ptr<g::texture2d>& t, uint32_t row_bytes,
                                 uint32_t count) {
    g::mapped_subresource m;
    EXPECT_EQ(c.map(t, 0, g::map_type::read, &m), g::hr::ok);
    std::vector<uint8_t> rows(static_cast<size_t>(row_bytes) * count);
    // After a failed map the result is all zeros of the full size, so a caller comparing or
    // indexing it gets a mismatch and not an out-of-range read.
    if (m.data == nullptr) return rows;
    EXPECT_EQ(m.row_pitch % g::kPitchAlignment, 0u);
    for (uint32_t r = 0; r < count; ++r)
        std::memcpy(&rows[static_cast<size_t>(r) * row_bytes], m.data + static_cast<size_t>(r) * m.row_pitch, row_bytes);
    c.unmap(t, 0);
    return rows;
}

// Dynamic map with discard → GPU texture → staging → map for reading, and the other way
// through a writable staging texture and UpdateSubresource at an odd pitch; the bytes that
// come back are the bytes that went in.
TEST(gpu_layer, every_format_round_trips_at_direct3d_pitches) {
    MIRAVON_REQUIRE_GL45();
    auto d = make_device();
    ASSERT_NE(d, nullptr);
    g::device_context& c = *d->immediate_context();
    // Both are even because NV12 halves its chroma in each direction and the 4:2:2 formats hold
    // texels in pairs.
    const uint32_t w = 38, h = 10;  // rows of 38..152 bytes: the mapped pitch is never the width
    for (const format_case& f : kFormats) {
        SCOPED_TRACE(f.name);
        const std::vector<uint8_t> in = pattern(f, w, h, 1);
        const uint32_t row = w * f.bytes_per_pixel, rows = rows_of(f, h);

        // The default-usage texture cannot be mapped, so the bytes enter through one CPU-writable
        // texture and leave through another that is CPU-readable. Each copy_resource therefore has
        // to carry every row, NV12's chroma included.
        auto dynamic = texture_of(*d, f.fmt, w, h, g::usage::dynamic, g::cpu_access::write, g::bind::shader_resource);
        auto gpu = texture_of(*d, f.fmt, w, h, g::usage::default_usage, 0, g::bind::shader_resource);
        auto readable = texture_of(*d, f.fmt, w, h, g::usage::staging, g::cpu_access::read);
        ASSERT_TRUE(dynamic && gpu && readable);
        write_mapped(c, dynamic, g::map_type::write_discard, in, row, rows);
        c.copy_resource(gpu, dynamic);
        c.copy_resource(readable, gpu);
        EXPECT_EQ(read_mapped(c, readable, row, rows), in) << "dynamic → default → staging";

        // UpdateSubresource from rows 3 bytes longer than the picture's.
        const std::vector<uint8_t> second = pattern(f, w, h, 2);
        // The filler makes a wrong pitch visible: if the source were read as packed, 0xEE bytes
        // would land inside the picture. For R8, row 1 starts at byte 41 here and at byte 38 in
        // second.
        std::vector<uint8_t> padded(static_cast<size_t>(row + 3) * rows, 0xEE);
        for (uint32_t r = 0; r < rows; ++r)
            std::memcpy(&padded[static_cast<size_t>(r) * (row + 3)], &second[static_cast<size_t>(r) * row], row);
        // The null box means the whole texture. For NV12 the chroma is taken from the same pointer
        // after the luma rows, at 10 * 41 = 410. The texture still holds the first pattern, so an
        // update that did nothing would fail the comparison.
        c.update_subresource(gpu, 0, nullptr, padded.data(), row + 3);
        c.copy_resource(readable, gpu);
        EXPECT_EQ(read_mapped(c, readable, row, rows), second) << "UpdateSubresource at an odd pitch";

        // Staging written by the CPU, copied in, read back.
        auto writable = texture_of(*d, f.fmt, w, h, g::usage::staging, g::cpu_access::write);
        const std::vector<uint8_t> third = pattern(f, w, h, 3);
        write_mapped(c, writable, g::map_type::write, third, row, rows);
        c.copy_resource(gpu, writable);
        c.copy_resource(readable, gpu);
        EXPECT_EQ(read_mapped(c, readable, row, rows), third) << "staging → default → staging";
    }
}

// Between GPU textures, and into and out of staging memory (whose NV12 chroma rows sit after
// the whole picture's luma, not after the box's).
TEST(gpu_layer, region_copies_move_the_box_and_leave_the_rest) {
    MIRAVON_REQUIRE_GL45();
    auto d = make_device();
    ASSERT_NE(d, nullptr);
    g::device_context& c = *d->immediate_context();
    struct route {
        const char* name;
        bool from_staging, to_staging;
    };
    const route kRoutes[] = {{"default → default", false, false},
                             {"staging → default", true, false},
                             {"default → staging", false, true},
                             {"staging → staging", true, true}};
    for (const format_case& f : {kFormats[2], kFormats[4], kFormats[5]}) {  // BGRA, NV12's two planes, YUY2's pairs
        for (const route& way : kRoutes) {
            SCOPED_TRACE(std::string(f.name) + ", " + way.name);
            const uint32_t w = 16, h = 8, row = w * f.bytes_per_pixel, rows = rows_of(f, h);
            // Builds a source or destination with its contents already in place, so this test
            // depends on the initial-data path of create_texture2d, with the packed row length as
            // pitch.
            auto make = [&](bool staging, const std::vector<uint8_t>& bytes) {
                g::texture2d_desc desc;
                desc.width = w, desc.height = h, desc.fmt = f.fmt;
                // Staging gets both kinds of CPU access, as a staging destination is later mapped
                // for reading directly. It gets no bind flags, which a staging texture may not
                // have.
                if (staging) {
                    desc.use = g::usage::staging;
                    desc.cpu_access_flags = g::cpu_access::read | g::cpu_access::write;
                } else {
                    desc.bind_flags = g::bind::shader_resource;
                }
                std::shared_ptr<g::texture2d> t;
                EXPECT_EQ(d->create_texture2d(desc, bytes.data(), row, &t), g::hr::ok);
                return t;
            };
            const std::vector<uint8_t> src_bytes = pattern(f, w, h, 5);
            auto src = make(way.from_staging, src_bytes);
            // A zeroed destination lets the loops below check the bytes outside the box as well:
            // each of them must still be 0.
            auto dst = make(way.to_staging, std::vector<uint8_t>(static_cast<size_t>(row) * rows, 0));
            ASSERT_TRUE(src && dst);
            // The fields run left, top, front, right, bottom, back, with the far edges exclusive:
            // 8 - 2 = 6 wide, 8 - 4 = 4 high, one slice deep. All offsets are even, so the box
            // cuts through neither a chroma sample nor a 4:2:2 pair. At x = 10 it ends exactly at
            // the right edge, 16.
            const g::box b{2, 4, 0, 8, 8, 1};  // 6 × 4 from (2, 4), to (10, 2)
            c.copy_subresource_region(dst, 0, 10, 2, src, 0, &b);
            // A staging destination is read as it is; a default one first needs a copy into a
            // readable texture.
            auto readable = dst;
            if (!way.to_staging) {
                readable = texture_of(*d, f.fmt, w, h, g::usage::staging, g::cpu_access::read);
                c.copy_resource(readable, dst);
            }
            const std::vector<uint8_t> got = read_mapped(c, readable, row, rows);
            const uint32_t bpp = f.bytes_per_pixel;
            for (uint32_t y = 0; y < h; ++y)
                for (uint32_t x = 0; x < w; ++x) {
                    // Works backwards from the destination: the box moved by (+8, -2), so pixel
                    // (x, y) came from (x - 8, y + 2). For BGRA, destination (10, 2) came from (2,
                    // 4), at source byte 4 * 64 + 2 * 4 = 264.
                    const bool inside = x >= 10 && x < 16 && y >= 2 && y < 6;
                    for (uint32_t k = 0; k < bpp; ++k) {
                        const uint8_t want = inside ? src_bytes[(y + 2) * row + (x - 8) * bpp + k] : 0;
                        ASSERT_EQ(got[y * row + x * bpp + k], want) << x << "," << y;
                    }
                }
            if (f.nv12) {  // chroma rows follow the luma: the box halved, from (1, 2) to (5, 1)
                // Rows are halved but byte columns are not, since one U and V pair takes two bytes
                // and covers two pixels across. Chroma row 1, byte 10 came from chroma row 2, byte
                // 2: (8 + 1 + 1) * 16 + 10 - 8 = 162. The offset h is the full luma height,
                // whatever the size of the box.
                for (uint32_t y = 0; y < h / 2; ++y)
                    for (uint32_t x = 0; x < w; ++x) {
                        const bool inside = x >= 10 && x < 16 && y >= 1 && y < 3;
                        const uint8_t want = inside ? src_bytes[(h + y + 1) * row + x - 8] : 0;
                        ASSERT_EQ(got[(h + y) * row + x], want) << "chroma " << x << "," << y;
                    }
            }
        }
    }
}

TEST(gpu_layer, mapping_follows_usage_and_access) {
    MIRAVON_REQUIRE_GL45();
    auto d = make_device();
    ASSERT_NE(d, nullptr);
    g::device_context& c = *d->immediate_context();
    g::mapped_subresource m;
    auto gpu = texture_of(*d, g::format::r8, 4, 4, g::usage::default_usage, 0, g::bind::shader_resource);
    auto dynamic = texture_of(*d, g::format::r8, 4, 4, g::usage::dynamic, g::cpu_access::write, g::bind::shader_resource);
    auto readable = texture_of(*d, g::format::r8, 4, 4, g::usage::staging, g::cpu_access::read);
    // Four refusals, each for its own reason: default usage has no CPU mapping, dynamic cannot be
    // read, this staging texture was made without write access, and subresource 1 does not exist.
    EXPECT_EQ(c.map(gpu, 0, g::map_type::write_discard, &m), g::hr::invalid_arg);
    EXPECT_EQ(c.map(dynamic, 0, g::map_type::read, &m), g::hr::invalid_arg);
    EXPECT_EQ(c.map(readable, 0, g::map_type::write, &m), g::hr::invalid_arg);
    EXPECT_EQ(c.map(readable, 1, g::map_type::read, &m), g::hr::invalid_arg);
    EXPECT_EQ(c.map(readable, 0, g::map_type::read, &m), g::hr::ok);
    // A row of 4 bytes still gets a pitch of 256, which is why callers must step by row_pitch and
    // not by width.
    EXPECT_EQ(m.row_pitch, 256u);

    g::texture2d_desc bad;
    // One descriptor is changed step by step through the three refusals, so each case inherits the
    // fields set before it.
    bad.width = 5, bad.height = 4, bad.fmt = g::format::nv12, bad.bind_flags = g::bind::shader_resource;
    std::shared_ptr<g::texture2d> t;
    EXPECT_EQ(d->create_texture2d(bad, nullptr, 0, &t), g::hr::invalid_arg) << "NV12 of odd width";
    bad.fmt = g::format::b8g8r8a8, bad.width = 0;
    EXPECT_EQ(d->create_texture2d(bad, nullptr, 0, &t), g::hr::invalid_arg);
    // The shader_resource binding is still set from the NV12 case, and that is what makes this a
    // staging texture with a binding.
    bad.width = 4, bad.use = g::usage::staging;
    EXPECT_EQ(d->create_texture2d(bad, nullptr, 0, &t), g::hr::invalid_arg) << "staging with binding";

    auto nv12 = texture_of(*d, g::format::nv12, 4, 4, g::usage::default_usage, 0, g::bind::shader_resource);
    std::shared_ptr<g::shader_resource_view> v;
    // The view's format selects the plane of an NV12 texture: r8 reads the luma, r8g8 the
    // interleaved chroma. A format that names neither plane is refused.
    EXPECT_EQ(d->create_shader_resource_view(nv12, g::format::r8, &v), g::hr::ok);
    EXPECT_EQ(d->create_shader_resource_view(nv12, g::format::r8g8, &v), g::hr::ok);
    EXPECT_EQ(d->create_shader_resource_view(nv12, g::format::unknown, &v), g::hr::invalid_arg);
}

TEST(gpu_layer, shared_handles_open_on_other_devices_until_released) {
    MIRAVON_REQUIRE_GL45();
    auto producer = make_device();
    auto consumer = make_device();
    ASSERT_TRUE(producer && consumer);
    const uint32_t w = 8, h = 4;
    std::vector<uint8_t> bytes(w * 4 * h);
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<uint8_t>(i * 3);
    g::texture2d_desc desc;
    desc.width = w, desc.height = h, desc.fmt = g::format::b8g8r8a8, desc.bind_flags = g::bind::shader_resource;
    // The misc flag is what asks for a texture that other devices can open; the handle is then
    // expected to be nonzero.
    desc.misc_flags = g::misc::shared;
    std::shared_ptr<g::texture2d> shared;
    ASSERT_EQ(producer->create_texture2d(desc, bytes.data(), w * 4, &shared), g::hr::ok);
    const uint64_t handle = shared->shared_handle();
    ASSERT_NE(handle, 0u);

    std::shared_ptr<g::texture2d> opened;
    ASSERT_EQ(consumer->open_shared_resource(handle, &opened), g::hr::ok);
    // The opened texture belongs to the device that opened it, not to the one that made it, so it
    // can be used with the consumer's own context and textures.
    EXPECT_EQ(opened->owner(), consumer.get());
    auto readable = texture_of(*consumer, g::format::b8g8r8a8, w, h, g::usage::staging, g::cpu_access::read);
    consumer->immediate_context()->copy_resource(readable, opened);
    EXPECT_EQ(read_mapped(*consumer->immediate_context(), readable, w * 4, h), bytes);

    std::shared_ptr<g::texture2d> none;
    EXPECT_EQ(consumer->open_shared_resource(handle + 1, &none), g::hr::invalid_arg) << "a handle never made";
    // Both the producer's texture and the consumer's opened one are dropped before the handle is
    // tried again. The test therefore settles nothing about a handle whose opened texture is still
    // held.
    shared.reset();
    opened.reset();
    EXPECT_EQ(consumer->open_shared_resource(handle, &none), g::hr::invalid_arg) << "a handle of a released texture";
}

TEST(gpu_layer, swap_chain_resizes_only_when_the_back_buffer_is_free) {
    MIRAVON_REQUIRE_GL45();
    auto d = make_device();
    ASSERT_NE(d, nullptr);
    std::shared_ptr<g::factory> f;
    ASSERT_EQ(g::factory::create(&f), g::hr::ok);
    g::swap_chain_desc desc;
    desc.width = 64, desc.height = 32;
    std::shared_ptr<g::swap_chain> sc;
    ASSERT_EQ(f->create_swap_chain(d, desc, &sc), g::hr::ok);
    std::shared_ptr<g::texture2d> back;
    ASSERT_EQ(sc->get_buffer(0, &back), g::hr::ok);
    // The reference in back blocks the resize. A buffer count of 0 and an unknown format mean that
    // the current ones are kept, so the size is the one thing that changes.
    EXPECT_EQ(sc->resize_buffers(0, 80, 40, g::format::unknown, 0), g::hr::dxgi_invalid_call);
    back.reset();
    EXPECT_EQ(sc->resize_buffers(0, 80, 40, g::format::unknown, 0), g::hr::ok);
    // The buffer has to be fetched again after a resize; the new one reports the new size.
    ASSERT_EQ(sc->get_buffer(0, &back), g::hr::ok);
    EXPECT_EQ(back->desc().width, 80u);
    EXPECT_EQ(back->desc().height, 40u);
    EXPECT_EQ(sc->present(0, 0), g::hr::ok);
    EXPECT_EQ(sc->presents(), 1u);
    // buffer_count was never set in desc, so the descriptor's initial count is what the flip model
    // refuses here.
    desc.effect = g::swap_effect::flip_discard;
    EXPECT_EQ(f->create_swap_chain(d, desc, &sc), g::hr::dxgi_invalid_call) << "flip model needs two buffers";
}

// Each injected fault, the call it shows in, and what that call answers.
TEST(gpu_layer, injected_faults_answer_with_their_codes) {
    MIRAVON_REQUIRE_GL45();
    using levels_t = std::vector<g::feature_level>;
    // Highest level first, since device creation takes the first level in the list that it can
    // give.
    const levels_t with_11_1 = {g::feature_level::level_11_1, g::feature_level::level_11_0,
                                g::feature_level::level_10_1, g::feature_level::level_10_0};
    auto create = [](const levels_t& l, std::shared_ptr<g::device>* d, g::feature_level* got = nullptr) {
        return g::create_device(nullptr, g::driver_type::hardware, l.data(), static_cast<uint32_t>(l.size()), d, got);
    };
    // Two buffers satisfy the flip model's own minimum, so a refusal in these cases comes from the
    // injected fault and not from the descriptor.
    auto swap_chain_with = [](g::swap_effect e) {
        std::shared_ptr<g::device> d = make_device();
        std::shared_ptr<g::factory> f;
        g::factory::create(&f);
        g::swap_chain_desc desc;
        desc.width = 16, desc.height = 16, desc.buffer_count = 2, desc.effect = e;
        std::shared_ptr<g::swap_chain> sc;
        return f->create_swap_chain(d, desc, &sc);
    };
    // Presents once under the plan in force. The plan is copied and cleared while the device and
    // swap chain are made, then put back, so that the fault can show in present and not in the
    // setup. The copy must be taken before clear_faults.
    auto present_with = [](uint32_t flags, g::hresult* removed_reason = nullptr) {
        g::fault_plan saved = g::current_faults();
        g::clear_faults();
        std::shared_ptr<g::device> d = make_device();
        std::shared_ptr<g::factory> f;
        g::factory::create(&f);
        g::swap_chain_desc desc;
        desc.width = 16, desc.height = 16;
        std::shared_ptr<g::swap_chain> sc;
        f->create_swap_chain(d, desc, &sc);
        g::set_faults(saved);
        const g::hresult r = sc->present(1, flags);
        // Read after the present, because it is the present that meets the injected removal.
        if (removed_reason != nullptr) *removed_reason = d->get_device_removed_reason();
        return r;
    };
    struct fault_case {
        const char* name;
        g::fault_plan plan;
        // Runs later, in the loop at the end, once the case's plan is set. The lambdas capture
        // this test's locals by reference, which holds because the loop is in the same function.
        std::function<g::hresult()> call;
        g::hresult expect;
    };
    // Each plan changes a single field, so a case's answer can be traced to one fault.
    g::fault_plan reject_11_1, level_10_1, no_flip_discard, no_flip, occluded, removed, removed_9, test_occluded,
        no_device;
    reject_11_1.reject_feature_level_11_1 = true;
    // A ceiling, not a refusal: with 0xa100 the list 11_1, 11_0, 10_1, 10_0 passes over its first
    // two entries and gives a device at level_10_1.
    level_10_1.max_feature_level = 0xa100;
    no_flip_discard.refuse_flip_discard = true;
    no_flip.refuse_flip_model = true;
    occluded.present_result = g::hr::dxgi_status_occluded;
    removed.present_result = g::hr::dxgi_device_removed;
    removed_9.present_result = g::hr::d3d_device_removed;
    test_occluded.test_present_result = g::hr::dxgi_status_occluded;
    no_device.device_creation_result = g::hr::dxgi_unsupported;
    const fault_case cases[] = {
        {"11_1 rejected", reject_11_1, [&] { std::shared_ptr<g::device> d; return create(with_11_1, &d); },
         g::hr::invalid_arg},
        {"11_1 rejected, retried without it", reject_11_1,
         [&] {
             std::shared_ptr<g::device> d;
             g::feature_level got{};
             // Drops 11_1 from the front of the list. With it present the whole call answers
             // invalid_arg and does not fall through to 11_0, so a caller has to retry with the
             // shorter list.
             const g::hresult r = create(levels_t(with_11_1.begin() + 1, with_11_1.end()), &d, &got);
             // Folds the level check into the one result that a case can report: a device at the
             // wrong level comes out as fail, which does not match the expected ok.
             return r == g::hr::ok && got == g::feature_level::level_11_0 ? r : g::hr::fail;
         },
         g::hr::ok},
        {"10_1 device: no compute", level_10_1,
         [&] {
             std::shared_ptr<g::device> d;
             g::feature_level got{};
             // Answers fail and not invalid_arg, so that a problem in the setup cannot be mistaken
             // for the refusal expected from create_compute_shader.
             if (create(with_11_1, &d, &got) != g::hr::ok || got != g::feature_level::level_10_1) return g::hr::fail;
             std::shared_ptr<g::shader> cs;
             return d->create_compute_shader(g::program::cs_dcc, &cs);
         },
         g::hr::invalid_arg},
        {"no device at all", no_device, [&] { std::shared_ptr<g::device> d; return create(with_11_1, &d); },
         g::hr::dxgi_unsupported},
        {"FLIP_DISCARD refused", no_flip_discard, [&] { return swap_chain_with(g::swap_effect::flip_discard); },
         g::hr::dxgi_invalid_call},
        {"FLIP_SEQUENTIAL still made", no_flip_discard,
         [&] { return swap_chain_with(g::swap_effect::flip_sequential); }, g::hr::ok},
        {"no flip model", no_flip, [&] { return swap_chain_with(g::swap_effect::flip_sequential); },
         g::hr::dxgi_invalid_call},
        {"present occluded", occluded, [&] { return present_with(0); }, g::hr::dxgi_status_occluded},
        {"occluded present test", test_occluded, [&] { return present_with(g::kPresentTest); },
         g::hr::dxgi_status_occluded},
        {"present with the device removed", removed,
         [&] {
             g::hresult reason = 0;
             const g::hresult r = present_with(0, &reason);
             // The code from present and the device's removed reason must agree; if they differ,
             // the case reports fail.
             return reason == r ? r : g::hr::fail;
         },
         g::hr::dxgi_device_removed},
        {"present with 0x88760870", removed_9, [&] { return present_with(0); }, g::hr::d3d_device_removed},
    };
    for (const fault_case& fc : cases) {
        SCOPED_TRACE(fc.name);
        g::injection_scope scope;
        // Set just before the call, so that device creation inside a case's lambda already runs
        // under the plan; present_with is the exception that sets it aside.
        g::set_faults(fc.plan);
        EXPECT_EQ(fc.call(), fc.expect);
    }
}

TEST(gpu_layer, a_named_call_raises_and_others_do_not) {
    MIRAVON_REQUIRE_GL45();
    auto d = make_device();
    ASSERT_NE(d, nullptr);
    g::injection_scope scope;
    g::fault_plan plan;
    plan.raise_in = "CreatePixelShader";
    g::set_faults(plan);
    std::shared_ptr<g::shader> s;
    // Called with the fault armed, to show that raise_in matches a single call by name and lets
    // the others through.
    EXPECT_EQ(d->create_vertex_shader(g::program::vs_placement, &s), g::hr::ok);
    try {
        d->create_pixel_shader(g::program::ps_yuv_full, &s);
        // Reached if the call returns normally; without it a missing exception would go unnoticed.
        ADD_FAILURE() << "no fault raised";
    } catch (const g::injected_fault& f) {
        EXPECT_STREQ(f.call, "CreatePixelShader");
    }
    g::clear_faults();
    // The same call with the same program succeeds once the plan is cleared, so the exception came
    // from the plan.
    EXPECT_EQ(d->create_pixel_shader(g::program::ps_yuv_full, &s), g::hr::ok);
}

TEST(gpu_topology, monitors_belong_to_adapters_and_rectangles_find_them) {
    g::injection_scope scope;
    const g::topology machine = g::current_topology();
    ASSERT_FALSE(machine.monitors.empty());
    ASSERT_FALSE(machine.adapters.empty());
    EXPECT_EQ(machine.adapters.front().outputs.size(), machine.monitors.size()) << "one adapter shows every monitor";

    g::topology two;
    // Rectangles are x, y, width, height: the second monitor starts where the first ends, at 1920,
    // and reaches 3200. The flag marks the primary one.
    two.monitors = {{{0, 0, 1920, 1080}, true}, {{1920, 0, 1280, 1024}, false}};
    g::adapter_info a, b;
    // The number beside each output name is the monitor's handle, counted from 1 in the order of
    // two.monitors; 0 is left to mean no monitor.
    a.description = "first", a.vendor_id = 0x10DE, a.device_id = 0x1234, a.id = {0x100, 0}, a.outputs = {{"\\\\.\\DISPLAY1", 1}};
    b.description = "second", b.vendor_id = 0x1002, b.device_id = 0x5678, b.id = {0x200, 1}, b.outputs = {{"\\\\.\\DISPLAY2", 2}};
    two.adapters = {a, b};
    g::set_topology(two);

    EXPECT_EQ(g::monitor_from_rect({100, 100, 200, 200}), 1u);
    // Spans 1800 to 2200: 120 columns on the first monitor and 280 on the second.
    EXPECT_EQ(g::monitor_from_rect({1800, 0, 400, 300}), 2u) << "the monitor with most of it";
    // Spans 1900 to 1940, which puts 20 columns on each monitor.
    EXPECT_EQ(g::monitor_from_rect({1900, 10, 40, 10}), 1u) << "a tie goes to the first";
    EXPECT_EQ(g::monitor_from_rect({4000, 0, 100, 100}), 0u) << "on no monitor";
    EXPECT_EQ(g::monitor_from_rect({-50, -50, 10, 10}), 0u);
    EXPECT_EQ(g::primary_monitor(), 1u);

    std::shared_ptr<g::factory> f;
    ASSERT_EQ(g::factory::create(&f), g::hr::ok);
    std::shared_ptr<g::adapter> second;
    ASSERT_EQ(f->enum_adapters(1, &second), g::hr::ok);
    EXPECT_EQ(second->desc().id, (g::luid{0x200, 1}));
    std::shared_ptr<g::output> out;
    ASSERT_EQ(second->enum_outputs(0, &out), g::hr::ok);
    // The adapter's output leads back to its monitor by handle: output 0 of the second adapter is
    // monitor 2, so its rectangle is the one starting at 1920.
    EXPECT_EQ(out->desktop_coordinates(), (os::ui::rect{1920, 0, 1280, 1024}));
    EXPECT_EQ(second->enum_outputs(1, &out), g::hr::dxgi_not_found);
    EXPECT_EQ(f->enum_adapters(2, &second), g::hr::dxgi_not_found);

    os::ui::rect r{5, 6, 7, 8};
    g::map_window_points(0, &r);
    EXPECT_EQ(r, (os::ui::rect{5, 6, 7, 8})) << "no window: screen coordinates already";
}

TEST(gpu_topology, a_device_runs_on_the_adapter_it_was_made_on) {
    MIRAVON_REQUIRE_GL45();
    g::injection_scope scope;
    g::topology t = g::current_topology();
    // A copy of the first adapter, so the two differ in description and id alone; the id is what
    // tells below which one a device runs on.
    g::adapter_info second = t.adapters.front();
    second.description = "second";
    second.id = {0x7777, 0};
    t.adapters.push_back(second);
    g::set_topology(t);
    std::shared_ptr<g::factory> f;
    ASSERT_EQ(g::factory::create(&f), g::hr::ok);
    std::shared_ptr<g::adapter> a;
    ASSERT_EQ(f->enum_adapters(1, &a), g::hr::ok);
    std::shared_ptr<g::device> d;
    // An explicit adapter must come with driver_type::unknown, as in Direct3D 11; naming a driver
    // type as well is a contradiction and is refused.
    EXPECT_EQ(g::create_device(a, g::driver_type::hardware, nullptr, 0, &d, nullptr), g::hr::invalid_arg)
        << "an adapter with the hardware driver type";
    ASSERT_EQ(g::create_device(a, g::driver_type::unknown, nullptr, 0, &d, nullptr), g::hr::ok);
    EXPECT_EQ(d->get_adapter()->desc().id, (g::luid{0x7777, 0}));
    ASSERT_EQ(g::create_device(nullptr, g::driver_type::hardware, nullptr, 0, &d, nullptr), g::hr::ok);
    EXPECT_EQ(d->get_adapter()->desc().id, t.adapters.front().id) << "no adapter: the default one";
}

TEST(gpu_topology, renderer_strings_of_software_rasterisers_are_known) {
    // The hardware strings include one that mentions LLVM, because AMD's Mesa driver reports its
    // compiler version, so matching on "LLVM" alone would be wrong. The zink strings show that the
    // rasteriser's name can sit inside another driver's.
    const struct {
        const char* renderer;
        bool software;
    } cases[] = {
        {"llvmpipe (LLVM 15.0.6, 256 bits)", true},
        {"softpipe", true},
        {"zink Vulkan 1.3(llvmpipe (LLVM 15.0.6, 256 bits) (MESA_LLVMPIPE))", true},
        {"zink (lavapipe)", true},
        {"Mesa Intel(R) UHD Graphics 620 (KBL GT2)", false},
        {"AMD Radeon RX 6600 (navi23, LLVM 15.0.6, DRM 3.49, 6.1.0-18-amd64)", false},
        {"NVIDIA GeForce RTX 3060/PCIe/SSE2", false},
        {"", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(g::is_software_renderer(c.renderer), c.software) << c.renderer;
}

// On a software rasteriser neither device layer has a hardware device, as on a machine
// without a GPU, unless the test switch or the environment allows it; the switch outranks
// the environment.
TEST(gpu_topology, a_software_rasteriser_makes_devices_only_when_allowed) {
    MIRAVON_REQUIRE_GL45();
    if (!g::gl_context::software_renderer()) GTEST_SKIP() << "a hardware driver here: " << g::gl_context::renderer();
    // Restores the process-wide state from a destructor, so that it happens however the test ends.
    // It is declared after the skip above, as a skipped test has changed nothing.
    struct restore {
        ~restore() {
            unsetenv(g::kSoftwareDevicesVariable);
            g::allow_software_devices(true);  // how this suite runs
        }
    } restore_after;
    const auto d3d11 = [] {
        std::shared_ptr<g::device> d;
        const g::hresult r = g::create_device(nullptr, g::driver_type::hardware, nullptr, 0, &d, nullptr);
        // The result and the pointer must agree: ok comes with a device, and any failure leaves
        // the pointer null.
        EXPECT_EQ(r == g::hr::ok, d != nullptr);
        return r;
    };
    // Naming the adapter is a separate way into create_device, and it has to obey the same rule as
    // the default one.
    const auto d3d11_on_adapter = [] {
        std::shared_ptr<g::factory> f;
        std::shared_ptr<g::adapter> a;
        EXPECT_EQ(g::factory::create(&f), g::hr::ok);
        EXPECT_EQ(f->enum_adapters(0, &a), g::hr::ok);
        std::shared_ptr<g::device> d;
        return g::create_device(a, g::driver_type::unknown, nullptr, 0, &d, nullptr);
    };
    // The Direct3D 9 layer follows the same rule but answers with its own code, not_available
    // instead of dxgi_unsupported. A missing direct3d object gives fail, which none of the checks
    // below expects.
    const auto d3d9 = []() -> g::hresult {
        const std::shared_ptr<d9::direct3d> d3d = d9::direct3d_create9(d9::kSdkVersion);
        if (d3d == nullptr) return d9::hr::fail;
        d9::present_parameters pp;
        pp.back_buffer_width = pp.back_buffer_height = 16;
        std::shared_ptr<d9::device> d;
        return d3d->create_device(0, d9::create::hardware_vertexprocessing, &pp, &d);
    };

    g::allow_software_devices(false);
    EXPECT_FALSE(g::device_allowed());
    EXPECT_EQ(d3d11(), g::hr::dxgi_unsupported);
    EXPECT_EQ(d3d11_on_adapter(), g::hr::dxgi_unsupported);
    EXPECT_EQ(d3d9(), d9::hr::not_available);
    // The last argument makes setenv replace a value that is already there.
    setenv(g::kSoftwareDevicesVariable, "1", 1);
    EXPECT_EQ(d3d11(), g::hr::dxgi_unsupported) << "the switch outranks the environment";

    // With the switch cleared, and not merely set to false, the environment variable set to "1"
    // above takes effect.
    g::clear_software_devices_override();
    EXPECT_EQ(d3d11(), g::hr::ok) << g::kSoftwareDevicesVariable << "=1";
    EXPECT_EQ(d3d9(), d9::hr::ok);
    // Setting the variable is not enough: "1" allowed devices above, while "0" and "yes" do not.
    for (const char* value : {"0", "", "yes"}) {
        setenv(g::kSoftwareDevicesVariable, value, 1);
        EXPECT_EQ(d3d11(), g::hr::dxgi_unsupported) << g::kSoftwareDevicesVariable << "=" << value;
    }
    unsetenv(g::kSoftwareDevicesVariable);
    EXPECT_EQ(d3d11(), g::hr::dxgi_unsupported) << "by default";

    // The variable is unset by now, so the switch alone is what allows devices on all three paths.
    g::allow_software_devices(true);
    EXPECT_EQ(d3d11(), g::hr::ok);
    EXPECT_EQ(d3d11_on_adapter(), g::hr::ok);
    EXPECT_EQ(d3d9(), d9::hr::ok);
}

}  // namespace
