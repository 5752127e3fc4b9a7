// The Direct3D 9 window render object on described machines: where it makes its device,
// what a lost device costs a frame on the owner thread and on another thread, the adapter
// it refuses, the surface size it reports, and what a frame leaves in the back buffer.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "os/ui/screen.h"
#include "source/windows/pixel_converter.h"
#include "source/windows/window_render_object_d3d9.h"
#include "source/windows/window_render_object_d3d9ex.h"
#include "tests/source/windows/render_object_d3d9_fixture.h"

using namespace Corvane;
using namespace Corvane::test;
namespace g = os::gpu;
namespace d9 = os::gpu::d3d9;

namespace window_render_object_d3d9_test {

// Counts the repaint requests instead of posting them to a window.
class CountingObject final : public CRenderObject_Direct3D9 {
public:
    using CRenderObject_Direct3D9::CRenderObject_Direct3D9;
    // Atomic because a frame may run on another thread in the loss test, which then raises this
    // count while the object belongs to the test's thread.
    std::atomic<int> repaints{0};

protected:
    // Replaces the base behaviour completely, so the tests can pass 0 as the window handle and
    // still see each request.
    void RequestRepaint() override { ++repaints; }
};

// Each test calls Machine before it makes an object, so the described machine is in place when
// Init runs. The objects are locals of the test bodies and therefore die before the fixture does.
class d3d9_render_object : public RenderObjectD3d9Test {
protected:
    // The default view has the same 64 x 48 size as most test pictures, so a frame needs no
    // scaling. The result of SetViewRect is dropped here; tests that care about it build their
    // object by hand and call it themselves.
    std::unique_ptr<CountingObject> Make(const CorvaneRect& view = {100, 100, 64, 48}) {
        auto o = std::make_unique<CountingObject>(0, &converter_, 0, 0, 0);
        EXPECT_EQ(o->Init(), 1);
        o->SetViewRect(view);
        return o;
    }
    // Objects keep being handed this address, so it lives in the fixture and outlasts them.
    CPixelConverter converter_;
};

TEST_F(d3d9_render_object, a_view_on_no_monitor_skips_the_frame_and_changes_nothing) {
    Machine({});
    auto o = Make({5000, 5000, 64, 48});
    const RgbPicture p(64, 48);
    // A frame that has nowhere to go still returns 1: skipping counts as success, unlike the 0
    // that a refused adapter gives further down. Redraw follows the same rule, and neither call
    // makes a device.
    EXPECT_EQ(o->DrawFrame(p.desc, nullptr, 0, nullptr), 1);
    EXPECT_EQ(o->Device(), nullptr);
    EXPECT_EQ(o->Redraw(), 1);
    EXPECT_EQ(o->Device(), nullptr);
}

TEST_F(d3d9_render_object, a_frame_leaves_the_picture_in_a_view_sized_back_buffer_with_the_background_around_it) {
    Machine({});
    auto o = Make({100, 100, 64, 64});
    o->SetFitMode(2, 2);  // aspect fit: 64 x 48 at y = 8
    // Green is the middle colour byte, so the checks at offset 1 hold whichever way round red and
    // blue are stored.
    o->SetBkColor(0x00FF00);
    const RgbPicture p(64, 48);
    ASSERT_EQ(o->DrawFrame(p.desc, nullptr, 0, nullptr), 1);
    ASSERT_NE(o->Device(), nullptr);
    EXPECT_EQ(o->Device()->presents(), 1u);
    const std::vector<uint8_t> out = ReadBack(*o->Device());
    ASSERT_EQ(out.size(), 64u * 64 * 4);
    EXPECT_EQ(out[1], 255) << "background above";
    // The first, a middle and the last picture row are sampled, each at both edges and inside.
    // Picture row 47 lands in row 55 of the view, so rows 56 to 63 are background again.
    for (int y : {0, 20, 47})
        for (int x : {0, 33, 63}) {
            // Both buffers have 64 pixels of 4 bytes in a row; only the 8 rows of top border
            // separate them. For x = 33 and y = 20 this reads byte (28 * 64 + 33) * 4 = 7300,
            // while the source byte is (20 * 64 + 33) * 4 = 5252.
            const uint8_t* got = &out[((8 + y) * 64 + x) * 4];
            const uint8_t* want = &p.bytes[(y * 64 + x) * 4];
            // The fourth byte is left out because it carries no colour, and a difference of 1 is
            // allowed for rounding while drawing.
            for (int k = 0; k < 3; ++k)
                EXPECT_NEAR(got[k], want[k], 1) << x << "," << y;
        }
    EXPECT_EQ(out[(60 * 64 + 5) * 4 + 1], 255) << "background below";
}

// The script answers successive presents, and presents succeed once it is used up. With one loss
// the first present fails, the device is reset and the second present shows the frame. With two
// losses the repeated present fails as well, and the frame is given up without a third attempt.
TEST_F(d3d9_render_object, a_loss_found_by_present_gets_one_more_check_and_draw_and_a_second_loss_skips) {
    struct Case {
        const char* name;
        std::vector<g::hresult> presents;
        uint64_t shown;
    } const cases[] = {
        {"one loss: reset and drawn again", {d9::hr::device_lost}, 1},
        {"two losses: skipped", {d9::hr::device_lost, d9::hr::device_lost}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        d9::machine_plan plan;
        plan.lost_polls = 0;  // the next poll after a loss allows the reset
        plan.present_script = c.presents;
        Machine(plan);
        auto o = Make();
        const RgbPicture p(64, 48);
        EXPECT_EQ(o->DrawFrame(p.desc, nullptr, 0, nullptr), 1);
        ASSERT_NE(o->Device(), nullptr);
        // The counter takes in successful presents alone, so the failed ones in the script do not
        // show up: 1 after one loss, 0 after two.
        EXPECT_EQ(o->Device()->presents(), c.shown);
        // The lost state must outlive a skipped frame, since the next frame relies on it to know
        // that a reset is due.
        EXPECT_EQ(o->DeviceLost(), c.shown == 0);
    }
}

TEST_F(d3d9_render_object, a_loss_seen_from_another_thread_skips_and_asks_for_a_repaint_only_with_composition) {
    struct Case {
        const char* name;
        int composition;  // as forced
        bool frame;       // DrawFrame asks for the back buffer, SetViewRect does not
        int repaints;
    } const cases[] = {
        {"composition on, a frame", 1, true, 1},
        {"composition off, a frame", 0, true, 0},
        {"no composition query, a frame", -1, true, 0},
        {"composition on, a view change", 1, false, 0},
    };
    // The forced composition state is not tied to a test object, and a failed ASSERT leaves the
    // body early, so a destructor puts it back on every way out.
    struct Restore {
        ~Restore() { os::ui::force_composition(2); }
    } restore;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        os::ui::force_composition(c.composition);
        d9::machine_plan plan;
        // Two losses are needed: after a single one the first frame would recover within the same
        // call, and the other thread would find a working device.
        plan.present_script = {d9::hr::device_lost, d9::hr::device_lost};
        Machine(plan);
        auto o = Make();
        const RgbPicture p(64, 48);
        ASSERT_EQ(o->DrawFrame(p.desc, nullptr, 0, nullptr), 1);
        ASSERT_TRUE(o->DeviceLost());
        // Starts at a value no branch is expected to return, so a result that was not written
        // cannot pass for success.
        int32_t result = -1;
        // Everything is captured by reference. The join below comes before any of it goes out of
        // scope, and it also orders the write to the result before the read.
        std::thread other([&] {
            result = c.frame ? o->DrawFrame(p.desc, nullptr, 0, nullptr) : o->SetViewRect({100, 100, 64, 48});
        });
        other.join();
        EXPECT_EQ(result, 1);
        EXPECT_EQ(o->repaints.load(), c.repaints);
        EXPECT_TRUE(o->DeviceLost()) << "nothing is reset off the owner thread";
    }
}

TEST_F(d3d9_render_object, the_basic_render_adapter_never_gets_a_device) {
    Machine({}, TwoMonitors("microsoft basic render driver"));
    auto o = std::make_unique<CountingObject>(0, &converter_, 0, 0, 0);
    ASSERT_EQ(o->Init(), 1);
    // The refusal already shows when the view is set, before any frame. That is why Make, which
    // drops this result, is not used here.
    EXPECT_EQ(o->SetViewRect({100, 100, 64, 48}), 0);
    EXPECT_EQ(o->CheckDevice(nullptr), 2);
    const RgbPicture p(64, 48);
    // Several frames are drawn to show that the refusal lasts: no later attempt slips through and
    // gets a device.
    for (int frame = 0; frame < 3; ++frame)
        EXPECT_EQ(o->DrawFrame(p.desc, nullptr, 0, nullptr), 0);
    EXPECT_EQ(o->Device(), nullptr);
    // The other monitor's adapter serves.
    EXPECT_EQ(o->SetViewRect({2000, 100, 64, 48}), 1);
    // The refusal belongs to the adapter and not to the object, so the same object works as soon
    // as its view lies on the other monitor.
    EXPECT_EQ(o->DrawFrame(p.desc, nullptr, 0, nullptr), 1);
}

TEST_F(d3d9_render_object, a_device_that_cannot_filter_linearly_is_refused_and_not_kept) {
    d9::machine_plan plan;
    // Linear filtering is offered for shrinking but not for enlarging, and half of the ability is
    // not enough.
    plan.profile.texture_filter_caps = d9::filter_caps::min_linear;
    Machine(plan);
    auto o = std::make_unique<CountingObject>(0, &converter_, 0, 0, 0);
    ASSERT_EQ(o->Init(), 1);
    EXPECT_EQ(o->SetViewRect({100, 100, 64, 48}), 0);
    EXPECT_EQ(o->Device(), nullptr);
    const RgbPicture p(64, 48);
    // Returns 0 and not the 1 of a skipped frame: nothing about waiting would make this device
    // usable.
    EXPECT_EQ(o->DrawFrame(p.desc, nullptr, 0, nullptr), 0);
}

TEST_F(d3d9_render_object, the_surface_size_is_the_largest_texture_once_a_device_exists) {
    d9::machine_plan plan;
    plan.profile.max_texture_size = 4096;
    Machine(plan);
    auto o = std::make_unique<CountingObject>(0, &converter_, 0, 0, 0);
    ASSERT_EQ(o->Init(), 1);
    CorvaneSize size;
    o->GetSurfaceSize(&size);
    // Without a device there is no limit to report, and -1 in both fields says so.
    EXPECT_EQ(size, (CorvaneSize{-1, -1}));
    // Setting the view is enough to make the device; the size is known before the first frame.
    o->SetViewRect({100, 100, 64, 48});
    o->GetSurfaceSize(&size);
    EXPECT_EQ(size, (CorvaneSize{4096, 4096}));
}

TEST_F(d3d9_render_object, a_move_to_another_monitor_makes_a_new_device_there_and_a_resize_resets) {
    Machine({});
    auto o = Make();
    const RgbPicture p(64, 48);
    ASSERT_EQ(o->DrawFrame(p.desc, nullptr, 0, nullptr), 1);
    // Held weakly, because a shared pointer in the test would keep the old device alive and the
    // expiry check at the end could not succeed.
    const std::weak_ptr<d9::device> first = o->Device();
    o->SetViewRect({100, 100, 80, 60});
    ASSERT_EQ(o->DrawFrame(p.desc, nullptr, 0, nullptr), 1);
    EXPECT_EQ(o->Device(), first.lock()) << "a resize keeps the device";
    EXPECT_EQ(o->Device()->parameters().back_buffer_width, 80u);
    o->SetViewRect({2000, 100, 80, 60});
    ASSERT_EQ(o->DrawFrame(p.desc, nullptr, 0, nullptr), 1);
    // Expiry proves more than a changed pointer would: no texture, surface or other helper of the
    // object still holds the old device.
    EXPECT_TRUE(first.expired());
}

TEST_F(d3d9_render_object, a_one_bit_cursor_pixel_with_both_bits_set_is_opaque_black) {
    Machine({});
    auto o = Make({100, 100, 64, 64});
    const RgbPicture p(64, 64, 255);
    // Columns 0-3 of every row: colour/mask bits 1/1, 0/1, 1/0, 0/0; rows padded to 2 bytes.
    const uint8_t colour[16] = {0xA0, 0, 0xA0, 0, 0xA0, 0, 0xA0, 0, 0xA0, 0, 0xA0, 0, 0xA0, 0, 0xA0, 0};
    // From the top bit down, 0xA0 is 1, 0, 1, 0 and 0xC0 is 1, 1, 0, 0, which gives the four
    // pairs. Eight rows of 2 bytes make 16 bytes.
    const uint8_t mask[16] = {0xC0, 0, 0xC0, 0, 0xC0, 0, 0xC0, 0, 0xC0, 0, 0xC0, 0, 0xC0, 0, 0xC0, 0};
    RenderCursorDesc cursor;
    cursor.identity = 1;
    cursor.width = 4, cursor.height = 8;
    // The shift binds tighter than the or, so this is 0x0101: a one in each of the two low bytes,
    // for one plane and one bit.
    cursor.planesAndBits = 1 | 1 << 8;
    cursor.andBits = mask;
    cursor.xorBits = colour;
    o->SetCursor(cursor, {0, 0, 4, 8});
    // The same size as the view, so cursor coordinates map to back buffer pixels one to one.
    const CorvaneSize space{64, 64};
    ASSERT_EQ(o->DrawFrame(p.desc, nullptr, 0, &space), 1);
    const std::vector<uint8_t> out = ReadBack(*o->Device());
    // Row 3 lies within the cursor's 8 rows, and the cursor starts at x = 0, so pixels 0 to 3 are
    // its four columns.
    const uint8_t* row = &out[(3 * 64) * 4];
    auto bgr = [&](int x) { return std::array<int, 3>{row[x * 4], row[x * 4 + 1], row[x * 4 + 2]}; };
    // With AND and XOR bits both set, a monochrome cursor normally inverts the screen below it;
    // this object draws opaque black instead.
    EXPECT_EQ(bgr(0), (std::array<int, 3>{0, 0, 0})) << "inverting: black";
    EXPECT_EQ(bgr(1), (std::array<int, 3>{4, 12, 255})) << "transparent: the picture";
    EXPECT_EQ(bgr(2), (std::array<int, 3>{255, 255, 255})) << "white";
    EXPECT_EQ(bgr(3), (std::array<int, 3>{0, 0, 0})) << "black";
}

// ---- the 9Ex object ------------------------------------------------------------------------

class d3d9ex_render_object : public RenderObjectD3d9Test {
protected:
    std::unique_ptr<CRenderObject_Direct3D9Ex> Make(const CorvaneRect& view = {100, 100, 64, 48}) {
        auto o = std::make_unique<CRenderObject_Direct3D9Ex>(0, &converter_, 0, 0, 0);
        EXPECT_EQ(o->Init(), 1);
        o->SetViewRect(view);
        return o;
    }
    CPixelConverter converter_;
    const RgbPicture picture_{64, 48};
};

TEST_F(d3d9ex_render_object, an_occluded_window_skips_frames_until_the_device_state_clears) {
    d9::machine_plan plan;
    plan.present_script = {d9::hr::present_occluded};
    // Together the scripts cover exactly two frames. The third finds the device state clear and
    // the present succeeding.
    plan.device_state_script = {d9::hr::present_occluded, d9::hr::present_occluded};
    Machine(plan);
    auto o = Make();
    for (int frame = 0; frame < 2; ++frame) {
        EXPECT_EQ(o->DrawFrame(picture_.desc, nullptr, 0, nullptr), 1);
        EXPECT_EQ(o->Device()->presents(), 0u) << frame;
        // This flag makes the next frame ask for the device state before it draws; without it the
        // window would not notice that it is visible again.
        EXPECT_TRUE(o->NeedsCheck());
    }
    EXPECT_EQ(o->DrawFrame(picture_.desc, nullptr, 0, nullptr), 1);
    EXPECT_EQ(o->Device()->presents(), 1u);
    EXPECT_FALSE(o->NeedsCheck());
}

TEST_F(d3d9ex_render_object, a_mode_change_resets_on_the_owner_thread_and_keeps_the_textures) {
    d9::machine_plan plan;
    // The second frame's present reports the change, and the state script confirms it, so the
    // frame resets and is presented again.
    plan.present_script = {d9::hr::ok, d9::hr::present_mode_changed};
    plan.device_state_script = {d9::hr::present_mode_changed};
    Machine(plan);
    auto o = Make();
    ASSERT_EQ(o->DrawFrame(picture_.desc, nullptr, 0, nullptr), 1);
    const std::weak_ptr<d9::device> device = o->Device();
    const std::weak_ptr<d9::texture> plane = o->Textures().Plane(0);
    std::shared_ptr<d9::surface> bb;
    ASSERT_EQ(o->Device()->get_back_buffer(&bb), d9::hr::ok);
    const std::weak_ptr<d9::surface> before = bb;
    // The test must drop its own reference, or the old back buffer would stay alive whatever the
    // reset does.
    bb.reset();

    ASSERT_EQ(o->DrawFrame(picture_.desc, nullptr, 0, nullptr), 1);
    EXPECT_TRUE(before.expired()) << "reset: a new back buffer";
    EXPECT_EQ(o->Device(), device.lock());
    EXPECT_FALSE(plane.expired()) << "the picture's textures survive a 9Ex reset";
    // One for the first frame and one for the repeated second frame; the present that reported the
    // mode change is not counted.
    EXPECT_EQ(o->Device()->presents(), 2u);
}

TEST_F(d3d9ex_render_object, a_hung_device_is_released_and_made_anew) {
    d9::machine_plan plan;
    plan.present_script = {d9::hr::ok, d9::hr::device_hung};
    Machine(plan);
    auto o = Make();
    ASSERT_EQ(o->DrawFrame(picture_.desc, nullptr, 0, nullptr), 1);
    const std::weak_ptr<d9::device> first = o->Device();
    ASSERT_EQ(o->DrawFrame(picture_.desc, nullptr, 0, nullptr), 1);
    EXPECT_TRUE(first.expired());
    ASSERT_NE(o->Device(), nullptr);
    // The new device starts its own count, so this 1 is the second frame drawn again after the
    // replacement.
    EXPECT_EQ(o->Device()->presents(), 1u);
    EXPECT_FALSE(o->NeedsCheck());
}

TEST_F(d3d9ex_render_object, an_overlay_of_a_valid_texture_size_is_uploaded_from_the_callers_memory) {
    struct Case {
        const char* name;
        uint32_t textureCaps;
        int32_t w, h;
        uint64_t inPlace;
    } const cases[] = {
        {"any size, 20 x 12", 0, 20, 12, 1},
        {"powers of two, 16 x 8", d9::texture_caps::pow2, 16, 8, 1},
        {"powers of two, 20 x 12", d9::texture_caps::pow2, 20, 12, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        d9::machine_plan plan;
        plan.profile.texture_caps |= c.textureCaps;
        Machine(plan);
        // A negative height makes the bitmap top-down, so row 0 is the top row. The image is
        // declared before the object and so is destroyed after it, which matters because the
        // overlay refers to it by pointer.
        std::unique_ptr<os::gdi::bitmap> image = os::gdi::bitmap::create_dib_section(c.w, -c.h, 32);
        for (int32_t y = 0; y < c.h; ++y)
            for (int32_t x = 0; x < c.w; ++x) {
                uint8_t* p = image->row(y) + x * 4;
                // Blue, green, red, alpha: opaque red.
                p[0] = 0, p[1] = 0, p[2] = 255, p[3] = 255;
            }
        auto o = Make({100, 100, 64, 64});
        RenderOverlayDesc overlay;
        overlay.image = image.get();
        // Right and bottom name the last column and row, not the one after: a 20 x 12 image gives
        // 19 and 11.
        overlay.right = c.w - 1, overlay.bottom = c.h - 1;
        o->SetOverlay(7, overlay);
        ASSERT_EQ(o->DrawFrame(picture_.desc, nullptr, 0, nullptr), 1);
        // A size of 20 x 12 is no pair of powers of two, so that device needs a larger texture and
        // the pixels are copied; 16 x 8 fits as it is.
        EXPECT_EQ(o->Device()->textures_over_caller_memory(), c.inPlace);
        const std::vector<uint8_t> out = ReadBack(*o->Device());
        EXPECT_EQ(out[2], 255) << "the overlay's red";
        EXPECT_EQ(out[0], 0);
    }
}

}  // namespace
