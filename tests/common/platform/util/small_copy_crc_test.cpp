/*
 * Checks byte copying, the CRC updates and timeval subtraction against known answers and against
 * each other. The CRC functions keep their running state in the caller's variable, so a test can
 * feed the same data whole or in pieces. The CRC-16 tables also register a clean-up in the
 * process-wide singleton registry, and the test that runs it needs that registry to hold nothing
 * else.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <numeric>
#include <vector>

#include "common/platform/util/crc.h"
#include "common/platform/util/fast_memcpy.h"
#include "common/platform/util/singleton_life.h"
#include "common/platform/util/timeval_diff.h"

namespace small_copy_crc_test {

TEST(fast_memcpy, copies_exactly_the_length_for_every_table_entry_and_beyond) {
    // Guard bytes around the destination catch a routine that copies one byte too many or
    // too few; odd offsets catch alignment assumptions.
    std::vector<uint8_t> src(200);
    // The source bytes run from 1 to 200 and so never equal the guard value 0xEE (238).
    std::iota(src.begin(), src.end(), uint8_t(1));
    for (size_t offset : {0, 1, 3}) {
        for (size_t n = 0; n <= 130; ++n) {
            SCOPED_TRACE(testing::Message() << "length " << n << " offset " << offset);
            // Eight guard bytes lie on each side: for n = 5 the copy fills 8 to 12, and 0 to 7 and
            // 13 to 20 must stay 0xEE.
            std::vector<uint8_t> dst(n + 16, 0xEE);
            tvn::fast_memcpy(dst.data() + 8, src.data() + offset, n);
            EXPECT_EQ(std::memcmp(dst.data() + 8, src.data() + offset, n), 0);
            for (size_t i = 0; i < 8; ++i) {
                EXPECT_EQ(dst[i], 0xEE);
                EXPECT_EQ(dst[8 + n + i], 0xEE);
            }
        }
    }
}

TEST(fast_memcpy, bounded_copy_ignores_null_pointers) {
    uint8_t dst[4] = {9, 9, 9, 9};
    tvn::memcpy_checked(nullptr, dst, 4);
    tvn::memcpy_checked("abcd", nullptr, 4);
    tvn::fast_memcpy(dst, nullptr, 0);
    EXPECT_EQ(dst[0], 9);
}

TEST(crc, check_values_of_the_nine_digits) {
    const char* digits = "123456789";
    uint32_t c32 = 0xFFFFFFFF;
    // The update leaves out CRC-32's final inversion, so the caller inverts. The CRC-16 below
    // starts at 0 and needs none.
    EXPECT_EQ(~tvn::crc32_update(c32, digits, 9), 0xCBF43926u);
    EXPECT_EQ(~c32, 0xCBF43926u) << "the state is stored too";
    uint16_t c16 = 0;
    EXPECT_EQ(tvn::crc16_update(c16, digits, 9), 0xBB3D);
    EXPECT_EQ(c16, 0xBB3D);
}

TEST(crc, split_updates_equal_one_update_and_zero_length_keeps_state) {
    std::vector<uint8_t> data(1000);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = uint8_t(i * 131 + 7);
    uint32_t whole32 = 0x12345678;
    uint16_t whole16 = 0xBEEF;
    tvn::crc32_update(whole32, data.data(), data.size());
    tvn::crc16_update(whole16, data.data(), data.size());
    // The cuts cover an empty first piece, lengths around eight bytes and a last piece of one
    // byte.
    for (size_t cut : {0, 1, 7, 8, 9, 500, 999}) {
        uint32_t s32 = 0x12345678;
        uint16_t s16 = 0xBEEF;
        tvn::crc32_update(s32, data.data(), cut);
        tvn::crc32_update(s32, data.data() + cut, data.size() - cut);
        tvn::crc16_update(s16, data.data(), cut);
        tvn::crc16_update(s16, data.data() + cut, data.size() - cut);
        EXPECT_EQ(s32, whole32) << "cut " << cut;
        EXPECT_EQ(s16, whole16) << "cut " << cut;
    }
    uint32_t s = 0xDEADBEEF;
    EXPECT_EQ(tvn::crc32_update(s, nullptr, 0), 0xDEADBEEFu);
}

TEST(crc, crc16_tables_register_their_cleanup_and_still_answer_after_it) {
    uint16_t before = 0;
    tvn::crc16_update(before, "123456789", 9);
    EXPECT_EQ(tvn::singleton_life_t::count(), 1u) << "the tables registered their clean-up";
    tvn::singleton_life_t::run_all();
    uint16_t after = 0;
    EXPECT_EQ(tvn::crc16_update(after, "123456789", 9), 0xBB3D);
    EXPECT_EQ(tvn::singleton_life_t::count(), 0u) << "not rebuilt after shut-down";
}

TEST(timeval_diff, borrows_microseconds) {
    struct diff_case {
        timeval a, b, expect;
    };
    // First row: 100 - 200 is negative, so a second is borrowed, giving 1 s and 999900 µs. The
    // last row shows that microseconds stay positive when the result is negative: -3 s + 999999 µs
    // is -2.000001 s.
    const diff_case cases[] = {
        {{5, 100}, {3, 200}, {1, 999900}},
        {{5, 300}, {3, 200}, {2, 100}},
        {{3, 200}, {3, 200}, {0, 0}},
        {{3, 0}, {5, 1}, {-3, 999999}},
    };
    for (const auto& c : cases) {
        const timeval d = tvn::timeval_diff(c.a, c.b);
        EXPECT_EQ(d.tv_sec, c.expect.tv_sec);
        EXPECT_EQ(d.tv_usec, c.expect.tv_usec);
    }
}

}  // namespace
