// Identifier texts and the fixed-width hexadecimal helper, against printf.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <string>

#include "common/platform/util/uuid.h"

namespace uuid_test {

// Takes the groups from the top bits down: hi gives 32, 16 and 16 bits, lo gives 16 and 48. A hi
// of 0x0123456789ABCDEF starts the text with 01234567-89AB-CDEF. The casts match %llX, as uint64_t
// may be unsigned long.
std::string printf_uuid(uint64_t hi, uint64_t lo) {
    char buf[64];
    std::snprintf(
        buf, sizeof buf, "%08llX-%04llX-%04llX-%04llX-%012llX", static_cast<unsigned long long>(hi >> 32),
        static_cast<unsigned long long>((hi >> 16) & 0xFFFF), static_cast<unsigned long long>(hi & 0xFFFF),
        static_cast<unsigned long long>(lo >> 48), static_cast<unsigned long long>(lo & 0xFFFFFFFFFFFFull));
    return buf;
}

TEST(uuid, text_is_upper_case_8_4_4_4_12) {
    std::mt19937_64 rng(9);
    // Zero tests the leading zeros. In the last fixed value no two groups are alike, so swapped
    // groups would show.
    std::vector<tvn::uuid_t> ids = {{0, 0}, {~0ull, ~0ull}, {0x0123456789abcdefull, 0xfedcba9876543210ull}};
    for (int i = 0; i < 1000; ++i)
        ids.push_back({rng(), rng()});
    for (const auto& id : ids) {
        const std::string text = id.to_string();
        ASSERT_EQ(text.size(), 36u);
        ASSERT_EQ(text, printf_uuid(id.hi, id.lo));
    }
}

// length goes in as the buffer size and comes out as the size needed, 17 for 16 digits and the
// NUL, on success as well as on failure. A buffer that is too small answers 3 and keeps its
// content.
TEST(uuid, hex_helper_needs_seventeen_bytes) {
    struct c {
        uint32_t length;
        int rc;
        const char* text;
    };
    const c cases[] = {
        {0, 3, "untouched"}, {16, 3, "untouched"}, {17, 0, "00F00BA4DEADBEEF"}, {64, 0, "00F00BA4DEADBEEF"}};
    for (const auto& t : cases) {
        char buf[64];
        std::strcpy(buf, "untouched");
        uint32_t length = t.length;
        EXPECT_EQ(tvn::u64_to_hex_upper(0x00F00BA4DEADBEEFull, buf, &length), t.rc);
        EXPECT_EQ(length, 17u);
        EXPECT_STREQ(buf, t.text);
    }
    std::mt19937_64 rng(3);
    for (int i = 0; i < 1000; ++i) {
        // The random shift of 0 to 63 bits gives values of many lengths, so the padding with
        // leading zeros is checked too.
        const uint64_t v = rng() >> (rng() % 64);
        char buf[17], ref[32];
        uint32_t length = sizeof buf;
        ASSERT_EQ(tvn::u64_to_hex_upper(v, buf, &length), 0);
        std::snprintf(ref, sizeof ref, "%016llX", static_cast<unsigned long long>(v));
        ASSERT_STREQ(buf, ref);
    }
}

TEST(uuid, parse_reads_either_case_and_refuses_malformed_text) {
    tvn::uuid_t id;
    // Reading ends after the 36 characters of the identifier, so text behind them is ignored.
    ASSERT_TRUE(tvn::uuid_t::parse("01234567-89ab-CDEF-fedc-ba9876543210;rest", &id));
    EXPECT_EQ(id.hi, 0x0123456789ABCDEFull);
    EXPECT_EQ(id.lo, 0xFEDCBA9876543210ull);
    const char* bad[] = {"01234567-89ab-cdef-fedc-ba987654321",   // one digit short
                         "01234567_89ab-cdef-fedc-ba9876543210",  // wrong separator
                         "0123456g-89ab-cdef-fedc-ba9876543210",  // not a digit
                         ""};
    for (const char* text : bad)
        EXPECT_FALSE(tvn::uuid_t::parse(text, &id)) << text;
    // Round trip through the text form.
    tvn::uuid_t r;
    ASSERT_EQ(r.generate(), 0);
    ASSERT_TRUE(tvn::uuid_t::parse(r.to_string(), &id));
    EXPECT_TRUE(id.equals(r));
}

}  // namespace
