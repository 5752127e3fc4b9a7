// Mask records: the header's place and the record's size, and the header's rectangle mapped
// onto a picture size as the overlay code maps it, wrapping products and all.
#include "source/mask_record.h"

#include <gtest/gtest.h>

#include "os/byte_order.h"

namespace Corvane {
namespace mask_record_test {

MaskRecordHeader Header(TvnRect r, uint32_t referenceWidth, uint32_t referenceHeight) {
    MaskRecordHeader h{};
    os::store_le32(h.bytes + 0, static_cast<uint32_t>(r.x));
    os::store_le32(h.bytes + 4, static_cast<uint32_t>(r.y));
    os::store_le32(h.bytes + 8, static_cast<uint32_t>(r.width));
    os::store_le32(h.bytes + 12, static_cast<uint32_t>(r.height));
    os::store_le32(h.bytes + 16, 999);  // mask width, height, stride: not used by the mapping
    os::store_le32(h.bytes + 52, referenceWidth);
    os::store_le32(h.bytes + 56, referenceHeight);
    return h;
}

TEST(mask_record, header_and_size) {
    EXPECT_EQ(MaskRecordHeaderSize(), 72u);
    uint8_t record[80] = {};
    EXPECT_EQ(MaskRecordData(record), record + 72);
    uint32_t bytes = 0;
    ASSERT_TRUE(MaskRecordSize({4, 3}, &bytes));
    EXPECT_EQ(bytes, 84u);
    // 65536 x 65536 + 72 bytes do not fit in 32 bits.
    EXPECT_FALSE(MaskRecordSize({65536, 65536}, &bytes));
    EXPECT_EQ(bytes, 84u);
}

TEST(mask_record, maps_its_rectangle_onto_a_size) {
    struct {
        const char* name;
        TvnRect rect;
        uint32_t referenceWidth, referenceHeight;
        TvnSize size;
        TvnRect expected;
    } const kCases[] = {
        {"halved", {10, 20, 30, 40}, 100, 200, {50, 100}, {5, 10, 15, 20}},
        {"truncated", {2, 1, 2, 1}, 3, 3, {2, 2}, {1, 0, 1, 0}},
        // 70000 x 70000 is 4 900 000 000, kept modulo 2^32: 605 032 704.
        {"products wrap at 32 bits", {70000, 0, 1, 1}, 1, 1, {70000, 1}, {605032704, 0, 70000, 1}},
        {"no reference width", {10, 20, 30, 40}, 0, 200, {50, 100}, {0, 0, 0, 0}},
        {"no reference height", {10, 20, 30, 40}, 100, 0, {50, 100}, {0, 0, 0, 0}},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        const TvnRect r = MapRectToSize(Header(c.rect, c.referenceWidth, c.referenceHeight), c.size);
        EXPECT_EQ(r.x, c.expected.x);
        EXPECT_EQ(r.y, c.expected.y);
        EXPECT_EQ(r.width, c.expected.width);
        EXPECT_EQ(r.height, c.expected.height);
    }
}

}  // namespace
}  // namespace Corvane
