// Message-block chains: every operation against a plain model of blocks held in std::string,
// allocation failures at every step, and the cases the rules single out.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "common/platform/util/allocator.h"
#include "common/platform/util/msg_db.h"
#include "common/platform/util/text_stream.h"

namespace msg_db_test {

using tvn::msg_db_t;

// Exact-size blocks from malloc (so the address sanitizer sees any overrun), every live
// block remembered with its size, and an injectable failure after a number of allocations.
struct test_allocator final : tvn::i8_allocator_it {
    uint8_t* alloc(uint32_t size) override {
        // Zero means the budget is used up. A negative fail_after passes both tests and is not
        // counted down, so the default of -1 sets no limit.
        if (fail_after == 0 || size == fail_size) return nullptr;
        if (fail_after > 0) --fail_after;
        // malloc(0) may return null, which would look like a failure, so at least one byte is
        // asked for. The size remembered is still the one requested, because free must be called
        // with the same number.
        auto* p = static_cast<uint8_t*>(std::malloc(size ? size : 1));
        live[p] = size;
        return p;
    }
    int free(void* block, uint32_t size) override {
        const auto it = live.find(block);
        EXPECT_NE(it, live.end()) << "freed a block it did not hand out";
        // An unknown pointer is reported but not passed to std::free, so a double free ends in a
        // failed expectation instead of a crash.
        if (it == live.end()) return 0;
        EXPECT_EQ(it->second, size) << "freed with another size than asked";
        live.erase(it);
        std::free(block);
        return 0;
    }
    // The destructor is the leak check of the tests that use this allocator. It has to outlive
    // their chains, so it is declared before them and every chain is released before it goes out
    // of scope.
    ~test_allocator() override {
        EXPECT_TRUE(live.empty()) << live.size() << " blocks leaked";
        for (auto& [p, size] : live)
            std::free(p);
    }
    int fail_after = -1;              // allocations still allowed; -1 for no limit
    uint32_t fail_size = 0xFFFFFFFF;  // and allocations of this size fail
    std::map<void*, uint32_t> live;
};

// The model: one std::string buffer per block with its read and write offsets.
struct model_block {
    std::string buffer;
    // Readable bytes are [rd, wr) and the room left is buffer.size() - wr, with rd <= wr <=
    // buffer.size().
    size_t rd = 0, wr = 0;
};
using model = std::vector<model_block>;

std::string readable(const model& m) {
    std::string out;
    for (const auto& b : m)
        out += b.buffer.substr(b.rd, b.wr - b.rd);
    return out;
}

// Reads the chain through its links and pointers only, not through read(), so a fault in read()
// cannot hide itself. A null chain gives "".
std::string readable(const msg_db_t* chain) {
    std::string out;
    for (const msg_db_t* b = chain; b; b = b->next())
        out.append(reinterpret_cast<const char*>(b->rd_ptr()), b->block_length());
    return out;
}

// Blocks of the sizes given, each filled to `filled` bytes of which `consumed` were read.
struct block_spec {
    int32_t size;
    int32_t filled;
    int32_t consumed;
};

// Builds the same blocks twice, as a chain and as the model. Models are appended to m, so a test
// that builds several chains with one m has all their blocks in it and must not compare m with a
// single chain. An empty list of specs returns null.
msg_db_t* build(test_allocator& a, const std::vector<block_spec>& specs, model& m, std::mt19937& rng) {
    msg_db_t* head = nullptr;
    for (const auto& s : specs) {
        msg_db_t* b = msg_db_t::create(s.size, nullptr, 0, 0, &a);
        EXPECT_NE(b, nullptr);
        model_block mb;
        mb.buffer.assign(static_cast<size_t>(s.size), '\0');
        for (int i = 0; i < s.filled; ++i)
            mb.buffer[static_cast<size_t>(i)] = static_cast<char>(rng());
        uint32_t written = 0;
        // The block is filled before it is linked. write() goes on into the following blocks, so
        // filling through the chain could put bytes into a block other than the one the model has
        // them in.
        b->write(mb.buffer.data(), static_cast<uint32_t>(s.filled), &written);
        b->rd_skip(static_cast<uint32_t>(s.consumed));
        mb.rd = static_cast<size_t>(s.consumed);
        mb.wr = static_cast<size_t>(s.filled);
        m.push_back(mb);
        if (head) {
            head->append(b);
        } else {
            head = b;
        }
    }
    return head;
}

std::vector<block_spec> random_specs(std::mt19937& rng) {
    // One to five blocks of 0 to 39 bytes. Blocks without a buffer size, without bytes and fully
    // read ones all occur, and those are the ones that walks along the chain have to step over.
    std::vector<block_spec> specs(1 + rng() % 5);
    for (auto& s : specs) {
        s.size = static_cast<int32_t>(rng() % 40);
        s.filled = s.size ? static_cast<int32_t>(rng() % (s.size + 1)) : 0;
        s.consumed = s.filled ? static_cast<int32_t>(rng() % (s.filled + 1)) : 0;
    }
    return specs;
}

std::string random_bytes(std::mt19937& rng, size_t n) {
    std::string s(n, '\0');
    for (auto& c : s)
        c = static_cast<char>(rng());
    return s;
}

// A bitwise CRC over the model's bytes, independent of the library's tables.
uint32_t crc32_bitwise(uint32_t state, const std::string& bytes) {
    // The state is neither inverted at the start nor at the end, as the library functions also
    // take and return the raw state. An empty string returns the state unchanged.
    for (unsigned char c : bytes) {
        state ^= c;
        // 0 - (state & 1) is all ones when the low bit is set and zero otherwise, so the
        // polynomial is applied without a branch. It is the bit-reversed CRC-32 polynomial, which
        // goes with shifting right.
        for (int k = 0; k < 8; ++k)
            state = (state >> 1) ^ (0xEDB88320u & (0u - (state & 1)));
    }
    return state;
}

// The same loop with the bit-reversed CRC-16 polynomial. The cast brings the result back to 16
// bits after the arithmetic was done in a wider type.
uint16_t crc16_bitwise(uint16_t state, const std::string& bytes) {
    for (unsigned char c : bytes) {
        state ^= c;
        for (int k = 0; k < 8; ++k)
            state = static_cast<uint16_t>((state >> 1) ^ (0xA001u & (0u - (state & 1))));
    }
    return state;
}

TEST(msg_db, operations_agree_with_a_model_of_the_blocks) {
    // A fixed seed repeats the same rounds in each run, so the round number in the trace is enough
    // to find a failing case again.
    std::mt19937 rng(11);
    for (int round = 0; round < 3000; ++round) {
        test_allocator a;
        model m;
        msg_db_t* chain = build(a, random_specs(rng), m, rng);
        const uint32_t len = static_cast<uint32_t>(readable(m).size());
        ASSERT_EQ(chain->length(), len);
        // n runs from 0 to len + 2, so the empty request, the exact length and requests just past
        // the end all come up.
        const uint32_t n = static_cast<uint32_t>(rng() % (len + 3));
        const std::string before = readable(m);
        SCOPED_TRACE("round " + std::to_string(round) + " n " + std::to_string(n));
        switch (rng() % 9) {
            case 0: {  // read, consuming or not
                const bool consume = rng() % 2;
                std::string out(n, '\0');
                // A value that the call must replace. The following substr would show it if copied
                // were left alone.
                uint32_t copied = 99;
                EXPECT_EQ(chain->read(out.data(), n, &copied, consume), n > len ? 11 : 0);
                // substr stops at the end of the text, so a request past the end expects the len
                // bytes that exist along with the result 11.
                EXPECT_EQ(out.substr(0, copied), before.substr(0, n));
                // The min is needed because std::string::substr throws when its start lies past
                // the end, as it would for n = len + 1.
                EXPECT_EQ(readable(chain), consume ? before.substr(std::min(n, len)) : before);
                break;
            }
            case 1: {  // write fills each block's room in order
                const std::string data = random_bytes(rng, n);
                // Room counts only the bytes behind each write position; bytes already read do not
                // become free again.
                uint32_t room = 0;
                for (const auto& b : m)
                    room += static_cast<uint32_t>(b.buffer.size() - b.wr);
                uint32_t written = 0;
                EXPECT_EQ(chain->write(data.data(), n, &written), n > room ? 11 : 0);
                size_t at = 0;
                for (auto& b : m) {
                    // The model gives each block as much as fits before it goes on to the next.
                    // For room 2 and 5 and 4 bytes of data, the first block takes 2 and the second
                    // the other 2.
                    const size_t k = std::min(b.buffer.size() - b.wr, data.size() - at);
                    b.buffer.replace(b.wr, k, data, at, k);
                    b.wr += k;
                    at += k;
                }
                EXPECT_EQ(written, at);
                EXPECT_EQ(readable(chain), readable(m));
                break;
            }
            case 2: {  // take
                msg_db_t* taken = chain->take(n);
                // take is all or nothing: for 0 or more than len it returns null and the chain
                // stays whole. For n = len the chain is left without readable bytes but still
                // exists, so the release after the switch holds for this case too.
                if (n == 0 || n > len) {
                    EXPECT_EQ(taken, nullptr);
                    EXPECT_EQ(readable(chain), before);
                } else {
                    ASSERT_NE(taken, nullptr);
                    EXPECT_EQ(readable(taken), before.substr(0, n));
                    EXPECT_EQ(readable(chain), before.substr(n));
                    taken->release();
                }
                break;
            }
            case 3: {  // rd_skip then rd_back: one byte back from the first block with bytes
                EXPECT_EQ(chain->rd_skip(n), n > len ? 8 : 0);
                // A skip past the end returns 8 and still consumes everything there is, so the
                // model below has to move as well.
                EXPECT_EQ(readable(chain), before.substr(std::min(n, len)));
                uint32_t left = n;
                for (auto& b : m) {
                    const size_t k = std::min<size_t>(b.wr - b.rd, left);
                    b.rd += k;
                    left -= static_cast<uint32_t>(k);
                }
                // The walk finds the first block with readable bytes, or the last block if there
                // are none, and then goes back over blocks whose read offset is 0. One block of 1
                // byte, fully read, before an untouched block: the walk stops at the second, steps
                // back to the first and sets its offset from 1 to 0. If it ends on a block with
                // offset 0 there is nothing to take back and the result is 8.
                size_t j = 0;
                while (j + 1 < m.size() && m[j].rd == m[j].wr) ++j;
                while (j > 0 && m[j].rd == 0) --j;
                const bool moves = m[j].rd > 0;
                if (moves) --m[j].rd;
                EXPECT_EQ(chain->rd_back(), moves ? 0 : 8);
                EXPECT_EQ(readable(chain), readable(m));
                break;
            }
            case 4: {  // copies hold the same bytes and share (or not) as designed
                msg_db_t* dup = chain->duplicate();
                msg_db_t* cl = chain->clone();
                msg_db_t* flat = chain->flatten();
                ASSERT_TRUE(dup && cl && flat);
                EXPECT_EQ(readable(dup), before);
                EXPECT_EQ(readable(cl), before);
                EXPECT_EQ(readable(flat), before);
                EXPECT_EQ(dup->count(), chain->count());
                EXPECT_EQ(cl->count(), chain->count());
                EXPECT_TRUE(dup->equals(chain) && cl->equals(chain) && flat->equals(chain) &&
                            chain->equals(flat));
                // Only dup and cl are looked at after the change. flatten may share the first
                // block or copy, depending on the chain, so neither outcome could be expected of
                // flat in all rounds.
                if (len) {  // a write through the original shows in the duplicate only
                    chain->invert();
                    std::string inverted = before;
                    for (auto& c : inverted)
                        c = static_cast<char>(~c);
                    EXPECT_EQ(readable(dup), inverted);
                    EXPECT_EQ(readable(cl), before);
                    EXPECT_FALSE(cl->equals(chain));
                }
                dup->release();
                cl->release();
                flat->release();
                break;
            }
            case 5: {  // checksums over a window
                const uint32_t offset = static_cast<uint32_t>(rng() % (len + 2));
                // offset can be len + 1, where substr would throw, so windows that start at or
                // past the end are set to "". A window that runs over the end is cut there, as the
                // library must do too.
                const std::string window = offset < len ? before.substr(offset, n) : "";
                EXPECT_EQ(chain->crc32(0xFFFFFFFF, offset, n), crc32_bitwise(0xFFFFFFFF, window));
                EXPECT_EQ(chain->crc16(0x1234, offset, n), crc16_bitwise(0x1234, window));
                break;
            }
            case 6: {  // read_at / write_at
                const uint32_t offset = static_cast<uint32_t>(rng() % (len + 2));
                // The sum is made in 64 bits, so it cannot wrap around and make a range past the
                // end look as if it fitted.
                const bool fits = uint64_t{offset} + n <= len;
                std::string out(n, '\0');
                // The two calls differ for n = 0: reading nothing is refused with 2, while writing
                // nothing succeeds as long as the offset lies within the length.
                EXPECT_EQ(chain->read_at(out.data(), n, offset), fits && n ? 0 : 2);
                if (fits && n) {
                    EXPECT_EQ(out, before.substr(offset, n));
                }
                const std::string data = random_bytes(rng, n);
                // write_at replaces bytes that are already readable. It does not use free room or
                // move the write position, so the length stays and a range past the end changes
                // nothing.
                EXPECT_EQ(chain->write_at(data.data(), n, offset), fits ? 0 : 2);
                EXPECT_EQ(readable(chain), fits ? std::string(before).replace(offset, n, data) : before);
                EXPECT_EQ(chain->length(), len);
                break;
            }
            case 7: {  // the same bytes split differently are equal; one byte changed is not
                model other_model;
                std::vector<block_spec> specs;
                // Cuts len bytes into random pieces of at least 1, each block with 0 to 2 bytes to
                // spare. Block borders and spare room thus differ from those of the original
                // chain.
                for (uint32_t left = len; left;) {
                    const auto k = static_cast<int32_t>(1 + rng() % left);
                    specs.push_back({k + static_cast<int32_t>(rng() % 3), k, 0});
                    left -= static_cast<uint32_t>(k);
                }
                // An empty block at the end must not affect equality. It also gives build a block
                // when len is 0; without it other would be null.
                specs.push_back({4, 0, 0});
                msg_db_t* other = build(a, specs, other_model, rng);
                // build filled the blocks with random bytes, and this puts the original text over
                // them across the block borders.
                other->write_at(before.data(), len, 0);
                EXPECT_TRUE(chain->equals(other));
                if (len) {
                    // Flipping one bit changes the byte whatever its value. n % len stays inside
                    // the text and is reached only when len is not 0.
                    const uint8_t flipped = static_cast<uint8_t>(before[n % len] ^ 0x40);
                    other->write_at(&flipped, 1, n % len);
                    EXPECT_FALSE(chain->equals(other));
                }
                other->release();
                break;
            }
            case 8: {  // write_chain of a copy into a fresh block
                // Between 0 and len + 3 bytes of room, so the copy sometimes fits and sometimes
                // has to stop early.
                msg_db_t* dst = msg_db_t::create(static_cast<int32_t>(rng() % (len + 4)), nullptr, 0, 0, &a);
                // limit is len or len + 1. The larger one asks for a byte the source does not
                // have, so it ends in 11 even with enough room. A limit of 0 comes up only for an
                // empty source and is an error.
                const uint32_t limit = len + static_cast<uint32_t>(rng() % 2);
                uint32_t written = 0;
                const int r = dst->write_chain(chain, limit, &written);
                if (limit == 0) {
                    EXPECT_EQ(r, 2);
                } else {
                    // space() is read after the call, so adding written gives the room the block
                    // had before it.
                    const uint32_t can = std::min(len, dst->space() + written);
                    EXPECT_EQ(written, can);
                    EXPECT_EQ(r, written == limit ? 0 : 11);
                    EXPECT_EQ(readable(dst), before.substr(0, written));
                }
                EXPECT_EQ(readable(chain), before) << "the source is not consumed";
                dst->release();
                break;
            }
        }
        // Needed before the round ends, because the allocator's destructor then counts what is
        // still allocated.
        chain->release();
    }
}

// Every copying operation, with the allocator failing at each of its allocations in turn:
// null, nothing leaked, the source unchanged.
TEST(msg_db, allocation_failures_leave_nothing_behind) {
    using op = msg_db_t* (*)(msg_db_t*);
    // take asks for all but one byte, so the cut falls inside the last block, the one over the
    // caller's buffer. That makes it copy across several blocks and split one as well.
    const std::pair<const char*, op> ops[] = {
        {"duplicate", [](msg_db_t* c) { return c->duplicate(); }},
        {"clone", [](msg_db_t* c) { return c->clone(); }},
        {"take", [](msg_db_t* c) { return c->take(c->length() - 1); }},
        {"flatten", [](msg_db_t* c) { return c->flatten(); }},
        {"clone_inverted", [](msg_db_t* c) { return c->clone_inverted(); }},
    };
    char caller[16] = "caller's bytes";
    for (const auto& [name, fn] : ops) {
        SCOPED_TRACE(name);
        // Allows 0, 1, 2 and more allocations until the operation succeeds, so the failure falls
        // on each of its allocations once without the test knowing how many there are.
        for (int allowed = 0;; ++allowed) {
            // A new allocator and the same seed in each turn, so all turns start from the same
            // chain and the leak check belongs to one turn.
            test_allocator a;
            std::mt19937 rng(3);
            model m;
            msg_db_t* chain = build(a, {{10, 8, 2}, {20, 20, 0}, {5, 3, 0}}, m, rng);
            // 15 bytes are the 14 characters of the text and its terminating zero. The block over
            // the caller's buffer brings the caller_owned case into the copying operations.
            chain->append(msg_db_t::create(16, caller, 15, msg_db_t::caller_owned, &a));
            const std::string before = readable(chain);
            const size_t live = a.live.size();
            a.fail_after = allowed;
            msg_db_t* result = fn(chain);
            // The limit is lifted before the checks and releases, so only the operation under test
            // runs short of memory.
            a.fail_after = -1;
            // A successful take of length - 1 leaves the last byte in the source. In the other
            // cases, a failed take included, the source must read as before.
            EXPECT_EQ(readable(chain),
                      name == std::string("take") && result ? before.substr(before.size() - 1) : before);
            if (result) {
                result->release();
                chain->release();
                break;
            }
            // The same number of live blocks as before the call means that the parts of an
            // unfinished copy were given back.
            EXPECT_EQ(a.live.size(), live) << "allowed " << allowed;
            chain->release();
            // Ends the loop if an operation fails even with plenty of allocations allowed.
            ASSERT_LT(allowed, 20);
        }
    }
}

TEST(msg_db, create_without_memory) {
    test_allocator a;
    a.fail_after = 0;
    EXPECT_EQ(msg_db_t::create(10, nullptr, 0, 0, &a), nullptr);
    // The two blocks already allocated have to be freed on the way out; the allocator's destructor
    // would report them.
    a.fail_after = 2;  // the data block and its buffer, but no descriptor
    EXPECT_EQ(msg_db_t::create(1000, nullptr, 0, 0, &a), nullptr);
    a.fail_after = -1;
    // Failure of the buffer alone is not a failure of create. The caller gets a block of size 0
    // with a null base, so a non-null result does not promise room, and write and read answer with
    // 11.
    a.fail_size = 1000;  // everything but the buffer
    msg_db_t* b = msg_db_t::create(1000, nullptr, 0, 0, &a);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->data_block()->size(), 0);
    EXPECT_EQ(b->base(), nullptr);
    uint32_t n = 0;
    char c = 'x';
    EXPECT_EQ(b->write(&c, 1, &n), 11);
    EXPECT_EQ(b->read(&c, 1, &n, true), 11);
    b->release();
}

TEST(msg_db, read_edges) {
    test_allocator a;
    std::mt19937 rng(1);
    model m;
    msg_db_t* chain = build(a, {{3, 3, 0}, {4, 4, 0}}, m, rng);
    uint32_t copied = 99;
    EXPECT_EQ(chain->read(nullptr, 2, &copied, false), 2);
    // With a null destination the consume flag decides: without it the call has no effect to offer
    // and gives 2, with it the bytes are skipped. Two of the 7 bytes go, leaving 5.
    EXPECT_EQ(chain->read(nullptr, 2, &copied, true), 0);
    EXPECT_EQ(copied, 0u) << "skipped, nothing copied";
    EXPECT_EQ(chain->length(), 5u);
    char out[10];
    EXPECT_EQ(chain->read(out, 10, &copied, true), 11);
    EXPECT_EQ(copied, 5u) << "what was there is copied and consumed";
    EXPECT_EQ(chain->length(), 0u);
    chain->release();
}

TEST(msg_db, blocks_that_may_not_be_read_or_written) {
    test_allocator a;
    char bytes[8] = "abcdefg";
    // Both blocks lie over the same caller buffer with 4 bytes counted as written, but each has
    // its own positions and flags. What one writes is therefore visible in the bytes of the other.
    msg_db_t* ro = msg_db_t::create(8, bytes, 4, msg_db_t::caller_owned | msg_db_t::not_writable, &a);
    msg_db_t* wo = msg_db_t::create(8, bytes, 4, msg_db_t::caller_owned | msg_db_t::not_readable, &a);
    uint32_t n = 0;
    char c[4];
    EXPECT_EQ(ro->write("x", 1, &n), 12);
    EXPECT_EQ(ro->read(c, 4, &n, false), 0);
    EXPECT_EQ(wo->read(c, 4, &n, false), 12);
    // wo writes at offset 4, over the "e". After its reset ro writes at offset 0, over the "a",
    // which gives "xbcdxfg".
    EXPECT_EQ(wo->write("x", 1, &n), 0);
    ro->reset();
    // reset does more than rewind the positions: the block that refused a write with 12 above now
    // takes one. Code that relies on not_writable has to set it again after a reset.
    EXPECT_EQ(ro->write("x", 1, &n), 0) << "reset clears bit 2";
    EXPECT_EQ(ro->write(nullptr, 1, &n), 2);
    ro->release();
    wo->release();
    EXPECT_STREQ(bytes, "xbcdxfg") << "the caller's buffer was written in place and not freed";
}

TEST(msg_db, caller_bytes_survive_their_buffer_in_a_copy) {
    test_allocator a;
    auto caller = std::make_unique<char[]>(32);
    std::strcpy(caller.get(), "0123456789");
    msg_db_t* b = msg_db_t::create(32, caller.get(), 10, msg_db_t::caller_owned, &a);
    b->rd_skip(3);
    msg_db_t* dup = b->dup_block();
    msg_db_t* dups = b->duplicate();
    // take comes after the two duplicates, as it moves the read position of b. They keep all of
    // "3456789" and this one gets the first four bytes.
    msg_db_t* taken = b->take(4);
    b->release();
    // The buffer is overwritten and then freed while the copies are alive. A copy that still
    // pointed into it would read "X" or trip the address sanitizer.
    std::memset(caller.get(), 'X', 32);
    caller.reset();
    EXPECT_EQ(readable(dup), "3456789");
    EXPECT_EQ(dup->rd_ptr() - dup->base(), 3) << "offsets from the base are kept";
    // The copy has a buffer of its own, so the flag must be gone, or that buffer would not be
    // freed with it.
    EXPECT_EQ(dup->flags() & msg_db_t::caller_owned, 0u);
    EXPECT_EQ(readable(dups), "3456789");
    EXPECT_EQ(readable(taken), "3456");
    dup->release();
    dups->release();
    taken->release();
}

TEST(msg_db, duplicate_shares_and_flatten_copies_only_when_needed) {
    test_allocator a;
    std::mt19937 rng(2);
    model m;
    msg_db_t* one = build(a, {{16, 10, 0}}, m, rng);
    msg_db_t* flat = one->flatten();
    EXPECT_EQ(flat->data_block(), one->data_block()) << "all bytes in the first block: a shared copy";
    // One count for the original and one for flat. A write through either would show in the other,
    // so flatten does not promise a private copy.
    EXPECT_EQ(one->data_block()->count(), 2);
    flat->release();

    msg_db_t* two = build(a, {{16, 10, 0}, {16, 10, 0}}, m, rng);
    flat = two->flatten();
    // With bytes in two blocks the result is one new block of 10 + 10 = 20 bytes that shares no
    // data with the source.
    EXPECT_EQ(flat->count(), 1u);
    EXPECT_NE(flat->data_block(), two->data_block());
    EXPECT_EQ(flat->length(), 20u);
    EXPECT_TRUE(flat->equals(two));
    flat->release();
    one->release();
    two->release();
}

// A view reads the bytes where they lie when one block holds them all, whatever empty blocks
// stand around it, and a copy of the same bytes otherwise.
TEST(msg_db, view_is_in_place_for_one_holding_block_and_a_copy_otherwise) {
    struct view_case {
        const char* name;
        std::vector<block_spec> blocks;
        int holder;  // the block the view lies over; -1 for a copy (or nothing, when empty)
    };
    // Only blocks with readable bytes count. A fully read block such as {8, 5, 5} is as good as
    // empty, while one byte left in a second block, as in {16, 9, 8}, already forces a copy.
    const view_case kCases[] = {
        {"one block", {{16, 10, 0}}, 0},
        {"one block, partly read", {{16, 10, 4}}, 0},
        {"empty blocks around the one", {{8, 0, 0}, {16, 10, 3}, {8, 5, 5}}, 1},
        {"two blocks hold bytes", {{16, 10, 0}, {16, 6, 0}}, -1},
        {"split by an empty block", {{16, 1, 0}, {8, 0, 0}, {16, 9, 8}}, -1},
        {"nothing readable", {{8, 0, 0}, {8, 4, 4}}, -1},
    };
    test_allocator a;
    std::mt19937 rng(7);
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        model m;
        msg_db_t* chain = build(a, c.blocks, m, rng);
        const tvn::msg_db_view view(chain);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(view.data()), view.size()), readable(m));
        if (c.holder >= 0) {
            msg_db_t* holder = chain;
            for (int i = 0; i < c.holder; ++i)
                holder = holder->next();
            EXPECT_EQ(view.data(), holder->rd_ptr());
            EXPECT_FALSE(view.copied());
        } else {
            // With nothing readable there is nothing to copy, so copied() is false and the view is
            // simply empty.
            EXPECT_EQ(view.copied(), !readable(m).empty());
        }
        // Nothing reads the view after this release, because an in-place view points into the
        // blocks given back here.
        chain->release();
    }
    const tvn::msg_db_view none(nullptr);
    EXPECT_TRUE(none.empty());
    EXPECT_EQ(none.data(), nullptr);
}

TEST(msg_db, links) {
    test_allocator a;
    // The count of bytes written is not wanted here, so write gets a null pointer for it.
    auto block = [&](char c) {
        msg_db_t* b = msg_db_t::create(4, nullptr, 0, 0, &a);
        b->write(&c, 1, nullptr);
        return b;
    };
    msg_db_t* chain = block('a');
    msg_db_t* b = block('b');
    msg_db_t* c = block('c');
    EXPECT_EQ(chain->append(b), 0);
    EXPECT_EQ(chain->append(c), 0);
    // Appending a block that already is the first or the last of the chain would close a loop, and
    // walks along the chain would not end. Both are refused with 2, a null block with 12, and the
    // chain stays as it was.
    EXPECT_EQ(chain->append(c), 2) << "the last block again";
    EXPECT_EQ(chain->append(chain), 2) << "the first block again";
    EXPECT_EQ(chain->append(nullptr), 12);
    EXPECT_EQ(readable(chain), "abc");

    msg_db_t* x = block('x');
    x->append(block('y'));
    // x brings its own follower along: both x and y go between b and c.
    EXPECT_EQ(b->insert_after(x), 0);
    EXPECT_EQ(readable(chain), "abxyc");
    // The insertion is made in front of b, in the middle of the chain, so the links of a, w and b
    // all have to be set.
    EXPECT_EQ(b->insert_before(block('w')), 0);
    EXPECT_EQ(readable(chain), "awbxyc");
    EXPECT_EQ(b->insert_before(b), 2);
    EXPECT_EQ(b->insert_after(nullptr), 2);
    EXPECT_EQ(chain->count(), 6u);

    // x alone leaves the chain and its neighbours b and y are joined. x must not be used
    // afterwards; the returned block is the way to go on.
    EXPECT_EQ(readable(x->release_block()), "yc") << "returns the next block";
    EXPECT_EQ(readable(chain), "awbyc");
    b->rd_skip(1);
    chain->rd_skip(1);
    // drop_empty takes the address of the pointer because the head itself may go. Here a and b are
    // fully read, so the new head is w and the old pointer in chain is no longer valid.
    msg_db_t* dropped = chain;
    msg_db_t::drop_empty(&dropped);
    EXPECT_EQ(readable(dropped), "wyc");
    EXPECT_EQ(dropped->count(), 3u);
    // The chain falls into two, and each half now needs a release of its own. The second half
    // starts cleanly, with no link back to w.
    msg_db_t* rest = dropped->detach_next();
    EXPECT_EQ(readable(dropped), "w");
    EXPECT_EQ(readable(rest), "yc");
    EXPECT_EQ(rest->prev(), nullptr);
    // The block of c stays linked but has neither bytes nor room left, so a later write cannot
    // land in it.
    rest->next()->drop_data();
    EXPECT_EQ(readable(rest), "y");
    EXPECT_EQ(rest->next()->block_space(), 0u);
    msg_db_t::release_ptr(&rest);
    EXPECT_EQ(rest, nullptr);
    // release_ptr has set the pointer to null, and calling it again with a null pointer does
    // nothing.
    msg_db_t::release_ptr(&rest);
    dropped->release();
}

TEST(msg_db, positions) {
    test_allocator a;
    std::mt19937 rng(4);
    model m;
    msg_db_t* chain = build(a, {{1, 1, 0}, {3, 2, 0}, {4, 0, 0}}, m, rng);
    // The skipped byte was the last of its block.
    EXPECT_EQ(chain->rd_skip(1), 0);
    EXPECT_EQ(chain->rd_back(), 0);
    EXPECT_EQ(readable(chain), readable(m));
    EXPECT_EQ(chain->rd_back(), 8) << "already at the start";
    // 3 bytes are readable, so asking for 5 consumes all of them and still returns 8. The step
    // back that follows has to pass the third block, which never held a byte, to reach the second.
    EXPECT_EQ(chain->rd_skip(5), 8);
    EXPECT_EQ(chain->length(), 0u);
    EXPECT_EQ(chain->rd_back(), 0) << "from the last block back into the earlier ones";
    EXPECT_EQ(chain->length(), 1u);

    // Room is 0 + 1 + 4 = 5. Advancing by 2 uses the last byte of the second block and one byte of
    // the third, leaving 3.
    EXPECT_EQ(chain->space(), 5u);
    EXPECT_EQ(chain->wr_advance(2), 0);
    EXPECT_EQ(chain->space(), 3u);
    // 4 is more than the 3 left. Like rd_skip, the call goes as far as it can and reports 8, so
    // after an error the positions have still moved.
    EXPECT_EQ(chain->wr_advance(4), 8);
    EXPECT_EQ(chain->space(), 0u) << "all room marked written";
    chain->reset();
    EXPECT_EQ(chain->length(), 0u);
    // reset gives back the whole size of the blocks, 1 + 3 + 4 = 8, in all blocks and not only in
    // the first.
    EXPECT_EQ(chain->space(), 8u);
    chain->release();
}

TEST(msg_db, write_chain_results) {
    test_allocator a;
    std::mt19937 rng(6);
    model ms, md;
    msg_db_t* src = build(a, {{4, 4, 1}, {4, 4, 0}}, ms, rng);  // 7 readable bytes
    struct c {
        std::vector<block_spec> dst;
        uint32_t limit;
        int rc;
        uint32_t written;
    };
    // The source has 3 + 4 = 7 bytes. A limit of 0 is an error, and a limit of 6 is below the
    // length and gives 24 with nothing written. Room for 3 + 3 takes 6 bytes and returns 11. A
    // limit of 8 copies all 7 and returns 11 too, since the limit was not reached. So after 11 the
    // written count is needed to know what arrived, while 24 means the target is untouched.
    const c cases[] = {
        {{{10, 0, 0}}, 0, 2, 0},           {{{10, 0, 0}}, 6, 24, 0},           {{{10, 0, 0}}, 7, 0, 7},
        {{{3, 0, 0}, {4, 0, 0}}, 7, 0, 7}, {{{3, 0, 0}, {3, 0, 0}}, 7, 11, 6}, {{{10, 0, 0}}, 8, 11, 7},
    };
    for (const auto& t : cases) {
        // All targets add their blocks to md, which is never compared; it is there because build
        // needs a model.
        msg_db_t* dst = build(a, t.dst, md, rng);
        uint32_t written = 99;
        EXPECT_EQ(dst->write_chain(src, t.limit, &written), t.rc);
        EXPECT_EQ(written, t.written);
        EXPECT_EQ(readable(dst), readable(src).substr(0, t.written));
        dst->release();
    }
    EXPECT_EQ(src->write_chain(nullptr, 5, nullptr), 2);
    src->release();
}

TEST(msg_db, to_buffers_describes_the_non_empty_blocks) {
    test_allocator a;
    std::mt19937 rng(7);
    model m;
    msg_db_t* chain = build(a, {{4, 4, 0}, {4, 0, 0}, {4, 3, 1}, {4, 1, 0}}, m, rng);
    iovec v[4];
    // n goes in as the number of entries in v and comes back as the number filled, so it has to be
    // set again before each call.
    uint32_t n = 2, total = 0;
    // The first two blocks with bytes are the 4-byte one and the one with 3 - 1 = 2, in total 6.
    // The empty block between them uses no entry. The block returned is the first one not
    // described, where a next call would go on; null means that all of them are covered.
    msg_db_t* rest = chain->to_buffers(v, &n, &total);
    EXPECT_EQ(n, 2u);
    EXPECT_EQ(total, 6u);
    // The entries point into the blocks themselves, behind the bytes already read, so they are
    // valid only while the chain is neither changed nor released.
    EXPECT_EQ(v[1].iov_base, chain->next()->next()->rd_ptr());
    EXPECT_EQ(rest, chain->next()->next()->next());
    n = 4;
    EXPECT_EQ(chain->to_buffers(v, &n, &total), nullptr);
    EXPECT_EQ(n, 3u);
    EXPECT_EQ(total, 7u);
    chain->release();
}

TEST(msg_db, crc32_is_the_standard_one_after_inversion) {
    test_allocator a;
    msg_db_t* chain = msg_db_t::create(4, nullptr, 0, 0, &a);
    chain->append(msg_db_t::create(5, nullptr, 0, 0, &a));
    // The text runs over the border between the blocks of 4 and 5 bytes, so the state has to be
    // carried from one block to the next.
    chain->write("123456789", 9, nullptr);
    // 0xCBF43926 and 0xBB3D are the published check values for "123456789". CRC-32 needs the final
    // inversion, which the library leaves to its caller; that is what lets a caller continue with
    // the raw state.
    EXPECT_EQ(~chain->crc32(0xFFFFFFFF, 0, 9), 0xCBF43926u);
    EXPECT_EQ(chain->crc16(0, 0, 9), 0xBB3D);
    // An empty window gives back the state it was given.
    EXPECT_EQ(chain->crc32(0xFFFFFFFF, 0, 0), 0xFFFFFFFFu);
    chain->release();
}

TEST(msg_db, inversion) {
    test_allocator a;
    std::mt19937 rng(8);
    model m;
    msg_db_t* chain = build(a, {{4, 4, 1}, {6, 5, 0}}, m, rng);
    const std::string before = readable(chain);
    msg_db_t* inv = chain->clone_inverted();
    // The two blocks have 4 - 1 = 3 and 5 readable bytes, which the copy joins in one buffer of 8.
    ASSERT_EQ(inv->count(), 1u);
    EXPECT_EQ(inv->block_space(), 0u) << "a buffer of exactly the length";
    // invert changes the bytes in place and returns the chain it was called on, so the result must
    // not be released separately. A second inversion brings back the original bytes.
    EXPECT_EQ(readable(chain->invert()), readable(inv));
    EXPECT_EQ(readable(inv->invert()), before);
    chain->release();
    inv->release();
}

TEST(msg_db, writer_continues_and_keeps_the_first_error) {
    test_allocator a;
    msg_db_t* chain = msg_db_t::create(4, nullptr, 0, 0, &a);
    chain->append(msg_db_t::create(4, nullptr, 0, 0, &a));
    tvn::msg_db_writer w(chain);
    // Each call goes on behind the bytes of the one before: "abc" and the "d" fill the first
    // block, "ef" starts the second, and 6 of the 8 bytes are used.
    w.write("abc", 3).write("def", 3);
    EXPECT_EQ(w.result(), 0);
    // Only 2 bytes are free, so "gh" is stored and the "i" is lost. The partial write is counted
    // in written(), so a caller must look at result() to notice it.
    w.write("ghi", 3);
    EXPECT_EQ(w.result(), 11) << "room ran out";
    EXPECT_EQ(w.written(), 8u);
    w.write("j", 1);
    EXPECT_EQ(w.written(), 8u) << "nothing after an error";
    EXPECT_EQ(readable(chain), "abcdefgh");
    // The chain is full here, yet null data gives 2 and not 11, which shows that the arguments are
    // checked before the room.
    EXPECT_EQ(tvn::msg_db_writer(chain).write(nullptr, 1).result(), 2);
    EXPECT_EQ(tvn::msg_db_writer(nullptr).write("x", 1).result(), 2);
    char ro[4];
    msg_db_t* read_only = msg_db_t::create(4, ro, 0, msg_db_t::caller_owned | msg_db_t::not_writable, &a);
    EXPECT_EQ(tvn::msg_db_writer(read_only).write("x", 1).result(), 12);
    read_only->release();
    chain->release();
}

TEST(msg_db, text_stream_dumps_a_chain_in_hexadecimal) {
    test_allocator a;
    msg_db_t* chain = msg_db_t::create(2, nullptr, 0, 0, &a);
    chain->append(msg_db_t::create(3, nullptr, 0, 0, &a));
    // The bytes include a zero and cross from the block of 2 into the block of 3, so the dump must
    // go by length and treat the blocks as one text.
    chain->write("\x01\xab\x7f\x00\xff", 5, nullptr);
    char buf[64];
    tvn::text_stream_t s(buf, sizeof buf);
    s << int32_t(1) << " ";
    // The dump is in hexadecimal whatever the radix of the stream is, and the radix must be the
    // same afterwards so that later numbers are not affected.
    s.set_radix(8);
    s << *chain;
    EXPECT_STREQ(buf, "1 01AB7F00FF");
    EXPECT_EQ(s.radix(), 8);
    // 6 bytes hold 5 characters and the terminator. After "01AB" one character is free, too little
    // for a pair, so no half pair is written and the "!" still fits.
    tvn::text_stream_t small(buf, 6);  // room for two pairs
    small << *chain << "!";
    EXPECT_STREQ(buf, "01AB!");
    chain->release();
}

TEST(msg_db, process_allocator_serves_both_objects_from_one_class) {
    msg_db_t* b = msg_db_t::alloc(100);
    ASSERT_NE(b, nullptr);
    // alloc takes no allocator argument and uses the process-wide one, so such blocks are outside
    // the leak check of test_allocator.
    EXPECT_EQ(b->allocator(), tvn::tvn_allocator_t::instance());
    // Both objects have to stay within the same size class. A new member that makes either of them
    // larger can move it to another class and fail here.
    EXPECT_EQ(tvn::size_class_of(sizeof(msg_db_t)), 1);
    EXPECT_EQ(tvn::size_class_of(sizeof(tvn::data_block_t)), 1);
    EXPECT_EQ(b->space(), 100u);
    b->write("hello", 5, nullptr);
    tvn::data_block_t* db = tvn::data_block_t::create(8);
    // The block is laid over an existing data block without copying, and the reference from create
    // goes with it. The test itself drops only the one it adds with hold, and over->release() ends
    // the other.
    msg_db_t* over = msg_db_t::create_over(db);
    EXPECT_EQ(over->space(), 8u);
    // hold adds a reference and drop takes it away again. drop returns the block while somebody
    // still holds it, so its result tells the caller whether the block lives on.
    EXPECT_EQ(tvn::data_block_t::drop(tvn::data_block_t::hold(db)), db) << "the descriptor still holds it";
    over->release();
    b->release();
}

}  // namespace
