#include "codec/avc/krv_dec_bitstream.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "codec/util/krv_result.h"

using ns_avc::krvCDecBitstream;

namespace krv_dec_bitstream_test {

// Bytes from a string of '0' and '1' (other characters ignored), zero-padded to whole bytes.
std::vector<uint8_t> bits(const std::string& text) {
    std::vector<uint8_t> out;
    int n = 0;
    for (char c : text) {
        if (c != '0' && c != '1') continue;
        if (n % 8 == 0) out.push_back(0);
        if (c == '1') out.back() |= static_cast<uint8_t>(0x80 >> (n % 8));
        ++n;
    }
    return out;
}

// The Exp-Golomb code of value with k-th order: leading zeros, a one, the suffix.
std::string exp_golomb(uint64_t value, int k = 0) {
    const uint64_t shifted = (value >> k) + 1;
    int width = 0;
    while ((shifted >> width) > 1)
        ++width;
    std::string code(static_cast<size_t>(width), '0');
    for (int i = width; i >= 0; --i)
        code += (shifted >> i) & 1 ? '1' : '0';
    for (int i = k - 1; i >= 0; --i)
        code += (value >> i) & 1 ? '1' : '0';
    return code;
}

std::vector<uint8_t> hex(std::initializer_list<int> bytes) {
    return std::vector<uint8_t>(bytes.begin(), bytes.end());
}

TEST(bit_reader, reads_bits_most_significant_first) {
    const auto data = hex({0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC});
    krvCDecBitstream reader;
    reader.Init(data.data(), static_cast<int32_t>(data.size()));
    EXPECT_EQ(reader.ShowBits(4), 0x1u);
    EXPECT_EQ(reader.ReadBits(16), 0x1234u);
    EXPECT_EQ(reader.ReadBits(16), 0x5678u);
    EXPECT_EQ(reader.ReadBits(16), 0x9ABCu);
    EXPECT_EQ(reader.BitsLeft(), 0);

    reader.Init(data.data(), static_cast<int32_t>(data.size()));
    EXPECT_EQ(reader.ReadBit(), 0u);
    EXPECT_EQ(reader.ReadBits(3), 1u);
    EXPECT_EQ(reader.Read32(), 0x23456789u);  // across the cache and the next four bytes
    EXPECT_EQ(reader.ReadBits(12), 0xABCu);
    EXPECT_EQ(reader.BitsConsumed(), 48);
}

TEST(bit_reader, exp_golomb_codes) {
    const auto data = bits("1 010 011 00100 " "1 010 011 00100");
    krvCDecBitstream reader;
    reader.Init(data.data(), static_cast<int32_t>(data.size()));
    for (uint32_t v : {0u, 1u, 2u, 3u})
        EXPECT_EQ(reader.ReadUe(), v);
    for (int32_t v : {0, 1, -1, 2})
        EXPECT_EQ(reader.ReadSe(), v);

    // te(v): one inverted bit for a range of 1, ue(v) above.
    const auto te = bits("0 1 00100");
    reader.Init(te.data(), static_cast<int32_t>(te.size()));
    EXPECT_EQ(reader.ReadTe(1), 1u);
    EXPECT_EQ(reader.ReadTe(0), 0u);
    EXPECT_EQ(reader.ReadTe(5), 3u);
}

// Every length of code, from one bit to the longest valid one: the value, and the position
// afterwards equals what ReadBits of the same total length reaches.
TEST(bit_reader, long_codes_read_exactly_and_leave_the_reader_where_read_bits_would) {
    std::vector<uint64_t> values = {0, 1, 30, 31, 65'534, 65'535, 65'536, (1u << 20) - 1, (1u << 31) - 2};
    for (int z = 0; z <= 30; ++z)
        values.push_back((uint64_t{1} << z) - 1);
    for (uint64_t value : values) {
        for (int offset : {0, 3, 13}) {  // the code starting at different cache fills
            SCOPED_TRACE("value " + std::to_string(value) + " at bit " + std::to_string(offset));
            const std::string code = exp_golomb(value);
            const auto data = bits(std::string(static_cast<size_t>(offset), '1') + code + "1011");
            for (int form = 0; form < 4; ++form) {
                krvCDecBitstream reader;
                reader.Init(data.data(), static_cast<int32_t>(data.size()));
                if (offset) reader.SkipBits(offset);
                switch (form) {
                case 0: EXPECT_EQ(reader.ReadUeLong(), value); break;
                case 1: EXPECT_EQ(reader.ReadUe(), value); break;  // 16-30 zeros take the long form
                case 2: {
                    const int64_t se = value & 1 ? static_cast<int64_t>((value + 1) / 2) : -static_cast<int64_t>(value / 2);
                    EXPECT_EQ(reader.ReadSeLong(), se);
                    break;
                }
                case 3: {
                    int used = 0;
                    EXPECT_EQ(reader.ReadExpGolombK(0, &used), value);
                    EXPECT_EQ(used, static_cast<int>(code.size()));
                    break;
                }
                }
                EXPECT_EQ(reader.BitsConsumed(), offset + static_cast<int64_t>(code.size()));
                EXPECT_EQ(reader.ReadBits(4), 0xBu);
            }
        }
    }
}

TEST(bit_reader, codes_of_31_or_more_leading_zeros_give_values_every_check_refuses) {
    const auto data = bits(std::string(31, '0') + "1" + std::string(31, '0'));
    krvCDecBitstream reader;
    reader.Init(data.data(), static_cast<int32_t>(data.size()));
    EXPECT_EQ(reader.ReadUe(), krvCDecBitstream::kBadUe);
    reader.Init(data.data(), static_cast<int32_t>(data.size()));
    EXPECT_EQ(reader.ReadSeLong(), krvCDecBitstream::kBadSe);
}

// k-th order codes: a picture-ROI run needs up to 20 suffix bits; up to 31 are read exactly
// and a longer code reports a length no budget admits.
TEST(bit_reader, kth_order_codes_report_their_length) {
    struct kcase {
        uint64_t value;
        int k;
    };
    const kcase cases[] = {{0, 0}, {5, 1}, {3, 3}, {1'000'000, 1}, {(1u << 20) + 7, 4}, {(1ull << 31) - 3, 0},
                           {0x7fffffff, 16}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.value) + " k=" + std::to_string(c.k));
        const std::string code = exp_golomb(c.value, c.k);
        const auto data = bits(code + "101");
        krvCDecBitstream reader;
        reader.Init(data.data(), static_cast<int32_t>(data.size()));
        int used = 0;
        EXPECT_EQ(reader.ReadExpGolombK(c.k, &used), c.value);
        EXPECT_EQ(used, static_cast<int>(code.size()));
        EXPECT_EQ(reader.ReadBits(3), 5u);
    }
    // 31 zeros: a suffix of 32 bits; and nothing but zero bits.
    for (const std::string& text : {std::string(31, '0') + "1" + std::string(32, '1'), std::string(64, '0')}) {
        const auto data = bits(text);
        krvCDecBitstream reader;
        reader.Init(data.data(), static_cast<int32_t>(data.size()));
        int used = 0;
        reader.ReadExpGolombK(1, &used);
        EXPECT_EQ(used, krvCDecBitstream::kBadCodeBits);
    }
}

TEST(bit_reader, more_rbsp_data_stops_at_the_stop_bit) {
    const auto data = hex({0xA5, 0x80});
    krvCDecBitstream reader;
    reader.Init(data.data(), 2);
    EXPECT_EQ(reader.MoreRbspData(), 1);  // the byte before the last
    reader.SkipBits(7);
    EXPECT_EQ(reader.MoreRbspData(), 1);
    reader.SkipBits(1);
    EXPECT_EQ(reader.MoreRbspData(), 0);  // at the last 0x80
    reader.SkipBits(8);
    EXPECT_EQ(reader.MoreRbspData(), 0);  // nothing left

    const auto padded = hex({0xA5, 0x80, 0x00});  // trailing zero bytes count as data
    reader.Init(padded.data(), 3);
    reader.SkipBits(8);
    EXPECT_EQ(reader.MoreRbspData(), 1);

    const auto odd = bits("1101 1000");  // stop bit inside a byte
    reader.Init(odd.data(), 1);
    reader.SkipBits(3);
    EXPECT_EQ(reader.MoreRbspData(), 1);
    reader.SkipBits(1);
    EXPECT_EQ(reader.MoreRbspData(), 0);
}

TEST(bit_reader, byte_align_and_set_cache) {
    const auto data = hex({0xFF, 0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 0xDE, 0xF0, 0x42});
    krvCDecBitstream reader;
    reader.Init(data.data(), 6);
    reader.SkipBits(3);
    reader.ByteAlign();
    EXPECT_EQ(reader.BitsConsumed(), 8);
    reader.ByteAlign();
    EXPECT_EQ(reader.BitsConsumed(), 8);
    reader.SkipBits(16);
    reader.ByteAlign();  // with the cache refilled in between
    EXPECT_EQ(reader.ReadBits(8), 0x56u);

    // Restoring a position: the cache bits given, the rest from the bytes after them.
    reader.Init(data.data(), 10);
    reader.SetCache(0x5, 3);
    EXPECT_EQ(reader.ReadBits(3), 5u);
    EXPECT_EQ(reader.ReadBits(8), 0xF0u);  // the byte after the eight Init loaded

    krvCDecBitstream::Range range{};
    reader.GetRange(&range);
    EXPECT_EQ(range.data, data.data());
    EXPECT_EQ(range.length, 10);
    reader.Clear();
    reader.GetRange(&range);
    EXPECT_EQ(range.data, nullptr);
}

TEST(bit_reader, creation_over_no_data) {
    EXPECT_EQ(krvCDecBitstream::Create(nullptr, 4), nullptr);
    const auto data = hex({0x80});
    auto reader = krvCDecBitstream::Create(data.data(), 1);
    ASSERT_NE(reader, nullptr);
    EXPECT_EQ(reader->ReadBit(), 1u);

    ns_util::krv_result code = 1;
    krvCDecBitstream none(nullptr, 4, &code);
    EXPECT_EQ(ns_util::krv_error_number(code), 65u);
    EXPECT_EQ(none.ReadBits(16), 0u);  // reads nothing
    krvCDecBitstream some(data.data(), 1, &code);
    EXPECT_EQ(code, 0u);
}

// Owners hand over buffers of exactly the unit's size: every read, including Read32 and
// long codes at the end, stays inside them (AddressSanitizer sees any byte beyond), past
// the end delivers zeros, and the consumed count tells the caller that it overran.
// Sizes on both sides of the eight-byte loads: the last bytes come one at a time.
TEST(bit_reader, exact_size_buffers_are_never_read_beyond) {
    for (int size = 1; size <= 17; ++size) {
        SCOPED_TRACE(size);
        std::vector<uint8_t> unit(static_cast<size_t>(size), 0xFF);
        auto heap = std::make_unique<uint8_t[]>(static_cast<size_t>(size));  // nothing after it
        std::copy(unit.begin(), unit.end(), heap.get());
        krvCDecBitstream reader;
        reader.Init(heap.get(), size);
        EXPECT_EQ(reader.ReadBits(8), 0xFFu);
        const int present = std::min(size - 1, 4);  // bytes of the next word inside the data
        EXPECT_EQ(reader.Read32(), static_cast<uint32_t>(uint64_t{0xFFFFFFFF} << (8 * (4 - present))));
        for (int byte = 5; byte < size; ++byte)
            ASSERT_EQ(reader.ReadBits(8), 0xFFu) << byte;
        EXPECT_EQ(reader.BitsLeft(), std::min(0, 8 * size - 40));
        reader.ReadUeLong();
        int used = 0;
        reader.ReadExpGolombK(3, &used);
        reader.ReadBits(16);
        EXPECT_GT(reader.BitsConsumed(), 8 * size);
        EXPECT_EQ(reader.MoreRbspData(), 0);
    }
}

TEST(rbsp_conversion, drops_emulation_prevention_bytes) {
    struct ccase {
        const char* name;
        std::vector<uint8_t> in;
        int mode;
        std::vector<uint8_t> out;
    };
    const ccase cases[] = {
        {"escaped start code", hex({0, 0, 3, 1}), 0, hex({0, 0, 1})},
        {"escaped 03", hex({0, 0, 3, 3}), 0, hex({0, 0, 3})},
        {"three zeros keep the 03", hex({0, 0, 0, 3}), 0, hex({0, 0, 0, 3})},
        {"trailing zeros stripped in mode 2", hex({0x25, 0, 0, 3}), 2, hex({0x25})},
        {"trailing zeros kept otherwise", hex({0x25, 0, 0, 3}), 0, hex({0x25, 0, 0})},
        {"count restarts after a dropped byte", hex({0, 0, 3, 0, 0, 3, 0}), 0, hex({0, 0, 0, 0, 0})},
        {"byte after a dropped 03 copied", hex({0, 0, 3, 3, 0, 0, 3, 5}), 0, hex({0, 0, 3, 0, 0, 5})},
        {"zeros stripped down to nothing", hex({0, 0, 0}), 2, {}},
        {"long run without zeros", hex({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 0, 0, 3, 2, 13}), 0,
         hex({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 0, 0, 2, 13})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> out(c.in.size() + 1, 0xEE);
        int32_t length = -1;
        ASSERT_EQ(ns_avc::krvEbspToRbsp(out.data(), c.in.data(), &length, static_cast<int32_t>(c.in.size()), c.mode),
                  0u);
        EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + length), c.out);
    }
    uint8_t byte = 0;
    int32_t length = 7;
    EXPECT_EQ(ns_util::krv_error_number(ns_avc::krvEbspToRbsp(nullptr, &byte, &length, 1, 0)), 65u);
    EXPECT_EQ(ns_util::krv_error_number(ns_avc::krvEbspToRbsp(&byte, &byte, &length, 0, 0)), 67u);
    EXPECT_EQ(length, 7);
}

// Against a byte-by-byte form of the rule, on random data dense in zeros and threes, and on
// long data where zero pairs are rare, so the block scan runs whole blocks and stops at a pair
// anywhere in a block or in the tail.
TEST(rbsp_conversion, block_scan_agrees_with_the_byte_rule) {
    std::mt19937 random(7);
    for (int round = 0; round < 600; ++round) {
        const bool sparse = round % 2 == 1;
        std::vector<uint8_t> in(1 + random() % (sparse ? 400 : 80));
        for (auto& b : in) {
            const uint32_t r = random() % (sparse ? 160 : 8);
            b = r < 4 ? 0 : r < 6 ? 3 : static_cast<uint8_t>(random() | 1);
        }
        std::vector<uint8_t> expect;
        int zeros = 0;
        for (uint8_t b : in) {
            if (zeros == 2 && b == 3) {
                zeros = 0;
                continue;
            }
            expect.push_back(b);
            zeros = b == 0 ? zeros + 1 : 0;
        }
        std::vector<uint8_t> out(in.size());
        int32_t length = 0;
        ns_avc::krvEbspToRbsp(out.data(), in.data(), &length, static_cast<int32_t>(in.size()), 0);
        ASSERT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + length), expect) << "round " << round;
    }
}

TEST(rbsp_conversion, extracts_the_first_unit_of_a_byte_stream) {
    struct ecase {
        const char* name;
        std::vector<uint8_t> in;
        std::vector<uint8_t> out;
        int32_t consumed;
    };
    const ecase cases[] = {
        {"leading start code skipped, next one ends", hex({0, 0, 0, 1, 0x67, 0x42, 0, 0, 1, 0x68}), hex({0x67, 0x42}),
         9},
        {"three-byte start codes", hex({0, 0, 1, 0x68, 0xCE, 0, 0, 0, 1, 0x65}), hex({0x68, 0xCE}), 9},
        {"no start code at all", hex({0x65, 0x88, 0, 0, 3, 1}), hex({0x65, 0x88, 0, 0, 1}), 6},
        {"03 after three zeros kept", hex({0x65, 0, 0, 0, 3}), hex({0x65, 0, 0, 0, 3}), 5},
        {"unit without a leading start code", hex({0x67, 0, 0, 1, 0x68}), hex({0x67}), 4},
        {"empty unit between start codes", hex({0, 0, 1, 0, 0, 1, 0x68}), {}, 6},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> out(c.in.size());
        int32_t length = -1;
        int32_t consumed = -1;
        ASSERT_EQ(ns_avc::krvExtractNalRbsp(c.in.data(), out.data(), &length, &consumed,
                                            static_cast<int32_t>(c.in.size()), 0),
                  0u);
        EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + length), c.out);
        EXPECT_EQ(consumed, c.consumed);
    }
    uint8_t byte = 0;
    int32_t length = 0;
    int32_t consumed = 0;
    EXPECT_EQ(ns_util::krv_error_number(ns_avc::krvExtractNalRbsp(&byte, nullptr, &length, &consumed, 1, 0)), 65u);
    EXPECT_EQ(ns_util::krv_error_number(ns_avc::krvExtractNalRbsp(&byte, &byte, &length, &consumed, -1, 0)), 67u);
}

}  // namespace
