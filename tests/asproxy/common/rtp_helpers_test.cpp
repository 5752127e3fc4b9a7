#include "asproxy/common/rtp_helpers.h"

#include <gtest/gtest.h>

namespace {

TEST(rtp_header, fields_read_big_endian_without_the_marker_bit) {
    const uint8_t packet[12] = {0x80, 0xe0, 0x12, 0x34, 0xde, 0xad, 0xbe, 0xef, 0, 0, 0, 1};
    EXPECT_EQ(rtp_get_payload_type(packet), 0x60);
    EXPECT_EQ(rtp_get_sequence(packet), 0x1234);
    EXPECT_EQ(rtp_get_timestamp(packet), 0xdeadbeefu);
}

// The three shifts truncate separately: values just under a whole second come out above the
// exact quotient, and the seconds of the upper half reach the result through all three terms.
TEST(ntp_time, milliseconds_by_three_truncated_shifts) {
    struct {
        uint32_t high, low;
        int64_t ms;
    } const cases[] = {
        {0, 0, 0},
        {1, 0x80000000u, 1500},
        {0, 0xffffffffu, 1001},
        {0, 0x00400000u, 1},
        {0xffffffffu, 0xffffffffu, 4294967296001LL},
        {3913056000u, 0, 3913056000000LL},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.high << ":" << c.low);
        EXPECT_EQ(ntp64_to_ms(c.low, c.high), c.ms);
    }
}

}  // namespace
