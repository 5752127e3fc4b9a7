// The GDI drawing state of a memory context over selected DIB sections: what it refuses and
// how a bottom-up section is addressed.
#include <gtest/gtest.h>

#include <memory>

#include "os/gdi/bitmap.h"
#include "os/gdi/memory_dc.h"

namespace gdi_dc_test {

using os::gdi::bitmap;
using os::gdi::memory_dc;

TEST(gdi_dc, selected_sections_are_drawn_top_row_first_whatever_their_row_order) {
    auto up = bitmap::create_dib_section(3, 2, 32);    // bottom-up
    auto down = bitmap::create_dib_section(3, -2, 32);  // top-down
    auto dc = memory_dc::create_compatible();
    EXPECT_EQ(dc->width(), 0);
    EXPECT_FALSE(dc->bit_blt(0, 0, 1, 1, *dc, 0, 0));  // no picture yet
    for (bitmap* b : {up.get(), down.get()}) {
        SCOPED_TRACE(b->height());
        dc->select(b);
        ASSERT_EQ(dc->width(), 3);
        dc->fill({0, 0, 3, 1}, 0x102030);  // the top row
        EXPECT_EQ(b->row(0)[0], 0x30);
        EXPECT_EQ(b->row(1)[0], 0);
        EXPECT_EQ(dc->pixel(2, 0), 0x102030u);
    }
    // The bottom-up section keeps its top row last in memory.
    EXPECT_EQ(up->bits()[up->stride()], 0x30);
    EXPECT_EQ(dc->select(nullptr), down.get());
    EXPECT_EQ(dc->width(), 0);

    auto rgb = bitmap::create_dib_section(3, 2, 24);
    dc->select(rgb.get());
    EXPECT_EQ(dc->selected(), nullptr);  // only 32-bit sections are drawn into
}

TEST(gdi_dc, state_that_gdi_refuses) {
    auto target = bitmap::create_dib_section(4, 4, 32);
    auto source = bitmap::create_dib_section(2, 2, 32);
    auto dc = memory_dc::create_compatible();
    auto from = memory_dc::create_compatible();
    dc->select(target.get());
    from->select(source.get());
    from->fill({0, 0, 2, 2}, 0xFFFFFF);

    const os::gdi::xform turn{0, 1, -1, 0, 2, 0};
    EXPECT_FALSE(dc->set_world_transform(turn));  // only in advanced mode
    EXPECT_EQ(dc->world_transform(), os::gdi::xform{});
    EXPECT_FALSE(dc->set_advanced_mode(true));
    EXPECT_TRUE(dc->set_world_transform(turn));
    dc->reset_world_transform();
    EXPECT_EQ(dc->world_transform(), os::gdi::xform{});

    // AlphaBlend mirrors nothing: negative extents fail and draw nothing.
    EXPECT_FALSE(dc->alpha_blend(2, 0, -2, 2, *from, 0, 0, 2, 2, 255, false));
    EXPECT_FALSE(dc->alpha_blend(0, 0, 2, 2, *from, 1, 0, -2, 2, 255, false));
    EXPECT_EQ(dc->pixel(0, 0), 0u);
    EXPECT_TRUE(dc->alpha_blend(0, 0, 2, 2, *from, 0, 0, 2, 2, 255, false));
    EXPECT_EQ(dc->pixel(1, 1), 0xFFFFFFu);
}

}  // namespace
