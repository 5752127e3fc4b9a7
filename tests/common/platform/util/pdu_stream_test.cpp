// The pdu byte stream: big-endian fields across message blocks, with a sticky result.
#include "common/platform/util/pdu_stream.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pdu_stream_test {

using tvn::msg_db_t;
using tvn::pdu_stream_t;

// A chain of empty blocks with the given room each; released with the holder.
struct chain_holder {
    // The first block becomes the head and the others are linked behind it; releasing the head
    // then releases them all. An empty list leaves head null, which only the destructor checks
    // for.
    explicit chain_holder(std::vector<int32_t> rooms) {
        for (int32_t room : rooms) {
            msg_db_t* b = msg_db_t::alloc(room);
            if (!head) {
                head = b;
            } else {
                head->append(b);
            }
        }
    }
    // Blocks holding the bytes, cut at the given sizes.
    static chain_holder holding(const std::vector<uint8_t>& bytes, int32_t block) {
        std::vector<int32_t> rooms;
        // The number of blocks is rounded up: 3 bytes cut at 2 need two blocks. bytes must not be
        // empty, or there is no head to write through.
        for (size_t i = 0; i < bytes.size(); i += block)
            rooms.push_back(block);
        chain_holder c(rooms);
        uint32_t written = 0;
        c.head->write(bytes.data(), static_cast<uint32_t>(bytes.size()), &written);
        return c;
    }
    // Emptying the source leaves one owner, so the chain is released once. Declaring the move also
    // rules out copies, which would release it twice.
    chain_holder(chain_holder&& o) noexcept : head(o.head) { o.head = nullptr; }
    ~chain_holder() {
        if (head) head->release();
    }
    std::vector<uint8_t> bytes() const {
        std::vector<uint8_t> out(head->length());
        uint32_t copied = 0;
        head->read(out.data(), static_cast<uint32_t>(out.size()), &copied, false);
        return out;
    }
    msg_db_t* head = nullptr;
};

TEST(pdu_stream, writes_big_endian_fields_across_blocks) {
    // Room for 1 byte splits every wider field, 3 and 7 cut fields at uneven places, and 64 takes
    // all 43 bytes in one block.
    for (int32_t block : {1, 3, 7, 64}) {
        SCOPED_TRACE(block);
        // The extra block makes up for the rounded division: 64 / 7 is 9, and ten blocks give 70
        // bytes, enough for the 43 written.
        chain_holder c(std::vector<int32_t>(64 / block + 1, block));
        pdu_stream_t s(c.head);
        s << uint8_t{0xA5} << uint16_t{0x0102} << uint32_t{0x03040506} << uint64_t{0x0708090A0B0C0D0Eull}
          << tvn::uuid_t{0x1112131415161718ull, 0x191A1B1C1D1E1F20ull} << std::string("hi") << std::string();
        const uint8_t raw[] = {0xEE, 0xFF};
        s.write(raw, 2);
        EXPECT_EQ(s.result(), 0);
        // A string is preceded by its length in four bytes, so "hi" takes six and the empty string
        // is four zeros. The uuid goes out with hi first, and raw bytes get no length.
        const std::vector<uint8_t> expect = {0xA5, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A,
                                             0x0B, 0x0C, 0x0D, 0x0E, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17,
                                             0x18, 0x19, 0x1A, 0x1B, 0x1C, 0x1D, 0x1E, 0x1F, 0x20, 0x00, 0x00,
                                             0x00, 0x02, 'h',  'i',  0x00, 0x00, 0x00, 0x00, 0xEE, 0xFF};
        EXPECT_EQ(c.bytes(), expect);
    }
}

TEST(pdu_stream, reads_what_was_written_and_consumes_it) {
    // Ten blocks of 5 give 50 bytes for the 43 written. The 32-bit field covers offsets 3 to 6 and
    // so crosses the first border.
    chain_holder c({5, 5, 5, 5, 5, 5, 5, 5, 5, 5});
    pdu_stream_t w(c.head);
    const tvn::uuid_t id{0xFEDCBA9876543210ull, 0x0123456789ABCDEFull};
    w << uint8_t{200} << uint16_t{65535} << uint32_t{0x80000001u} << uint64_t{~0ull} << id
      << std::string("text") << std::string();
    ASSERT_EQ(w.result(), 0);
    pdu_stream_t r(c.head);
    uint8_t a = 0;
    uint16_t b = 0;
    uint32_t d = 0;
    uint64_t e = 0;
    tvn::uuid_t f;
    // h starts with text so that reading an empty string has to overwrite it, not just leave it
    // alone.
    std::string g, h = "stale";
    r >> a >> b >> d >> e >> f >> g >> h;
    EXPECT_EQ(r.result(), 0);
    EXPECT_EQ(a, 200);
    EXPECT_EQ(b, 65535);
    EXPECT_EQ(d, 0x80000001u);
    EXPECT_EQ(e, ~0ull);
    EXPECT_EQ(f.hi, id.hi);
    EXPECT_EQ(f.lo, id.lo);
    EXPECT_EQ(g, "text");
    EXPECT_EQ(h, "") << "a count of 0 reads as empty";
    EXPECT_EQ(r.length(), 0u) << "consumed";
}

TEST(pdu_stream, the_first_error_sticks) {
    struct sticky_case {
        const char* name;
        bool read_only_block;
        int rc;
        // A field is not all or nothing: the bytes that fitted before the error stay in the chain.
        size_t bytes_kept;  // written before the error
    };
    // With room for 3, three of the four bytes are written and the result is 11. In the second
    // case two bytes fill the first block, and the read-only block behind it stops the rest with
    // 12.
    const sticky_case cases[] = {
        {"room runs out", false, 11, 3},
        {"a block that may not be written", true, 12, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Declared before the chain that points to it, so it is destroyed after the chain.
        uint8_t fixed[4] = {9, 9, 9, 9};
        chain_holder chain({c.read_only_block ? 2 : 3});
        if (c.read_only_block) {
            chain.head->append(
                msg_db_t::create(4, fixed, 0, msg_db_t::caller_owned | msg_db_t::not_writable));
        }
        pdu_stream_t s(chain.head);
        s << uint32_t{0x01020304};
        EXPECT_EQ(s.result(), c.rc);
        s << uint8_t{7};
        s << std::string("more");
        EXPECT_EQ(s.result(), c.rc) << "later writes do nothing";
        EXPECT_EQ(chain.bytes().size(), c.bytes_kept);
        EXPECT_EQ(fixed[0], 9);
    }

    // Without a chain the stream starts in error 2, so even its first read leaves the target
    // alone.
    pdu_stream_t none(nullptr);
    EXPECT_EQ(none.result(), 2);
    uint8_t v = 5;
    none >> v;
    EXPECT_EQ(v, 5);

    chain_holder room({8});
    pdu_stream_t s(room.head);
    s.write(nullptr, 1);
    EXPECT_EQ(s.result(), 2) << "null data";
    // A new stream over the same block is needed, because the error from the null write stays with
    // s.
    pdu_stream_t r(room.head);
    r.read(nullptr, 1);
    EXPECT_EQ(r.result(), 2);
}

TEST(pdu_stream, short_data_sets_11_and_leaves_later_fields_alone) {
    struct short_case {
        const char* name;
        std::vector<uint8_t> bytes;
        // The two cases differ: the short integer uses up its three bytes before failing, while
        // the string takes only its 4-byte count and leaves "ab" unread.
        uint32_t left_after;  // readable bytes when the stream stopped
    };
    const short_case cases[] = {
        {"3 bytes for a 32-bit field", {1, 2, 3}, 0},
        {"a string count beyond the data", {0, 0, 0, 9, 'a', 'b'}, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto chain = chain_holder::holding(c.bytes, 2);
        pdu_stream_t s(chain.head);
        std::string text = "kept";
        uint32_t n = 77;
        if (c.bytes.size() == 3) {
            s >> n;
        } else {
            s >> text;
        }
        EXPECT_EQ(s.result(), 11);
        EXPECT_EQ(s.length(), c.left_after);
        EXPECT_EQ(text, "kept");
        EXPECT_EQ(n, 77u);
        // In the string case two bytes are still there to read, so an unchanged value proves that
        // the error stops the read, not a lack of data.
        uint8_t later = 1;
        s >> later;
        EXPECT_EQ(later, 1) << "no read after the error";
    }
}

TEST(pdu_stream, a_linked_chain_takes_writes_and_reads_after_the_first) {
    chain_holder first({2});
    // Once appended, the block belongs to the chain and is released through first, so the test
    // does not release it itself.
    msg_db_t* more = msg_db_t::alloc(8);
    pdu_stream_t s(first.head);
    s.append(more);
    s << uint32_t{0xDEADBEEF};
    EXPECT_EQ(s.result(), 0);
    // The 4-byte field fills the 2 bytes of the first block, and its other half goes into the
    // appended one.
    EXPECT_EQ(first.head->block_length(), 2u);
    EXPECT_EQ(more->block_length(), 2u);
    s.append(more);
    EXPECT_EQ(s.result(), 2) << "already part of the chain";
    // s is in error after the refused append, so reading back takes a stream with a fresh result.
    pdu_stream_t r(first.head);
    uint32_t v = 0;
    r >> v;
    EXPECT_EQ(v, 0xDEADBEEFu);
    pdu_stream_t n(first.head);
    n.append(nullptr);
    EXPECT_EQ(n.result(), 2);
}

}  // namespace
