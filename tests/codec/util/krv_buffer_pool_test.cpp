// Aligned blocks and the picture-buffer pool: layout of a block, the pool's refills, limits,
// reuse and codes, and buffers that outlive a pool emptied under them.
#include "codec/util/krv_buffer_pool.h"
#include "codec/util/krv_memory.h"
#include "codec/util/krv_trace.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace krv_buffer_pool_test {

using namespace ns_util;

// Tests memory from the bottom up: single aligned blocks, the fill and copy helpers, the buffer
// pool, and the allocator that sits in front of a pool or a caller's callback. Addresses are
// compared as integers to check alignment, spacing and reuse. Much of the pool's behaviour is read
// from its counters after each step, so the order of gets and releases within a test matters. The
// injected allocation failure and the trace sink outlast a single call, so the tests that set them
// also clear them.
uintptr_t address(const void* p) {
    return reinterpret_cast<uintptr_t>(p);
}

// Reads the pointer stored in the bytes directly before the block, which is the start of the
// underlying allocation. The block must be non-null and come from the aligned allocator.
void* raw_of(void* block) {
    void* raw;
    std::memcpy(&raw, static_cast<uint8_t*>(block) - sizeof raw, sizeof raw);
    return raw;
}

TEST(aligned_block, is_32_aligned_with_its_raw_pointer_before_it_and_the_header_apart) {
    const struct {
        size_t size;
        uintptr_t owner;
        int tag;
    } kCases[] = {
        {0, 0, 0}, {1, 0, 200}, {100, 0x1234567887654321ull, 211}, {4096, 7, 0}, {3u << 20, 0, 232}};
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.size);
        void* block = krv_aligned_malloc(c.size, c.owner, c.tag);
        ASSERT_NE(block, nullptr);
        EXPECT_EQ(address(block) % 32, 0u);
        // The distance from the raw pointer to the block is the 16 bytes of header and back
        // pointer plus 0 to 31 bytes of padding. A raw address ending in 0x11 would give the most:
        // 0x11 + 16 = 0x21, rounded up to 0x40, is 47 bytes on.
        const uintptr_t raw = address(raw_of(block));
        // Two 32-bit header words, then the full back pointer: no overlap.
        EXPECT_GE(address(block), raw + 16);
        EXPECT_LE(address(block), raw + 47);
        if (c.owner != 0 || c.tag != 0) {
            uint32_t words[2];
            std::memcpy(words, reinterpret_cast<void*>(raw), sizeof words);
            // The header keeps only the low 32 bits of the owner: 0x1234567887654321 is stored as
            // 0x87654321.
            EXPECT_EQ(words[0], static_cast<uint32_t>(c.owner));
            EXPECT_EQ(words[1], static_cast<uint32_t>(c.tag));
        }
        std::memset(block, 0xee, c.size);  // the whole size is usable (the sanitizer build checks)
        krv_aligned_free(block);
    }
    // Freeing null has to be harmless, as with free().
    krv_aligned_free(nullptr);

    void* zeroed = krv_aligned_calloc(1000, 0, 0);
    ASSERT_NE(zeroed, nullptr);
    EXPECT_EQ(std::string(static_cast<char*>(zeroed), 1000), std::string(1000, '\0'));
    krv_aligned_free(zeroed);
    // With 47 bytes of overhead added, this size would wrap round to 36, and a tiny chunk would
    // pass for a huge one; the request has to fail instead.
    EXPECT_EQ(krv_aligned_malloc(SIZE_MAX - 10, 0, 0), nullptr);
}

TEST(aligned_block, leaves_the_header_as_the_allocator_gave_it_without_owner_or_tag) {
    // A recycled chunk of the same size starts with the allocator's own data (or the
    // sanitizer's fill), never with eight zero bytes; writing an empty header would leave
    // zeros there.
    void* recycled = std::malloc(100 + 47);
    // The chunk is 100 + 47 bytes because that is what a 100-byte aligned block takes from the
    // allocator with its overhead, which makes it likely that the same chunk is handed out again.
    ASSERT_NE(recycled, nullptr);
    std::memset(recycled, 0x5a, 100 + 47);
    std::free(recycled);
    void* block = krv_aligned_malloc(100, 0, 0);
    ASSERT_NE(block, nullptr);
    // Without the recycled chunk the header's earlier content is unknown, so the check would prove
    // nothing and the test is skipped.
    if (raw_of(block) != recycled) {
        krv_aligned_free(block);
        GTEST_SKIP() << "the allocator did not hand the same chunk back";
    }
    uint64_t header;
    std::memcpy(&header, raw_of(block), sizeof header);
    EXPECT_NE(header, 0u);
    krv_aligned_free(block);
}

TEST(aligned_block, an_injected_failure_hits_exactly_the_nth_call_once) {
    // Plain and zeroing allocations share one countdown: the malloc is call 1, the calloc call 2,
    // and the next calloc is the third and fails. The countdown is then spent, so the call after
    // it succeeds.
    krv_aligned_malloc_fail_nth(3);
    void* first = krv_aligned_malloc(8, 0, 0);
    void* second = krv_aligned_calloc(8, 0, 0);
    EXPECT_NE(first, nullptr);
    EXPECT_NE(second, nullptr);
    EXPECT_EQ(krv_aligned_calloc(8, 0, 0), nullptr);
    void* after = krv_aligned_malloc(8, 0, 0);
    EXPECT_NE(after, nullptr);
    krv_aligned_malloc_fail_nth(2);
    krv_aligned_malloc_fail_nth(0);  // cancelled
    void* not_failed[2] = {krv_aligned_malloc(8, 0, 0), krv_aligned_malloc(8, 0, 0)};
    // The cancelled countdown stood at 2, so the second allocation is the one that would have come
    // back null.
    EXPECT_NE(not_failed[1], nullptr);
    for (void* b : {first, second, after, not_failed[0], not_failed[1]}) krv_aligned_free(b);
}

// Each buffer has 48 guard bytes of 0xcc after the n bytes in use, and whole vectors are compared,
// so a single byte written too far shows up as a difference.
TEST(memory_helpers, fill_copy_and_compare_like_the_c_library_without_overrun) {
    constexpr size_t kGuard = 48;
    for (const size_t n : {0, 1, 2, 3, 4, 7, 8, 15, 16, 17, 31, 32, 64, 100, 256}) {
        SCOPED_TRACE(n);
        std::vector<uint8_t> expect(n + kGuard, 0xcc);
        std::memset(expect.data(), 0x3c, n);
        for (int order = 0; order < 3; ++order) {
            std::vector<uint8_t> got(n + kGuard, 0xcc);
            // This form takes the value before the destination, the reverse of the two below;
            // 0x1233c has to fill with 0x3c.
            if (order == 0) krv_memset(0x1233c, got.data(), n);  // only the low byte counts
            if (order == 1) krv_memset(got.data(), 0x3c, n);
            if (order == 2) krv_memset_plain(got.data(), 0x3c, n);
            EXPECT_EQ(got, expect) << "form " << order;
        }

        std::vector<uint8_t> filled(n + kGuard, 0xcc);
        krv_fill16(0x3c, filled.data(), n);
        // This fill works in whole 16-byte units and rounds the length up: n = 17 writes 32 bytes,
        // n = 0 writes none. A caller must leave room for up to 15 bytes past n, which the guard
        // covers here.
        const size_t whole = (n + 15) / 16 * 16;
        for (size_t i = 0; i < filled.size(); ++i)
            ASSERT_EQ(filled[i], i < whole ? 0x3c : 0xcc) << "byte " << i;

        std::vector<uint8_t> source(n + kGuard);
        for (size_t i = 0; i < source.size(); ++i)
            source[i] = static_cast<uint8_t>(i * 7 + 1);
        std::vector<uint8_t> copied(n + kGuard, 0xcc), reference(n + kGuard, 0xcc);
        krv_memcpy8(copied.data(), source.data(), n);
        std::memcpy(reference.data(), source.data(), n);
        EXPECT_EQ(copied, reference);
    }

    // The results are compared exactly, so the function must return -1, 0 or 1 and not just a
    // value of the right sign.
    const struct {
        const char* a;
        const char* b;
        size_t n;
        int expect;
    } kCompare[] = {{"abc", "abd", 3, -1},
                    {"abd", "abc", 3, 1},
                    {"abc", "abd", 2, 0},
                    {"\x80", "\x7f", 1, 1},  // bytes compare unsigned
                    {"", "", 0, 0}};
    for (const auto& c : kCompare)
        EXPECT_EQ(krv_memcmp(c.a, c.b, c.n), c.expect) << c.a << " vs " << c.b;
}

// Keeps each trace message as its level, a space and the text, so a test can check both with one
// string.
class recording_sink : public krvITraceCallBack {
public:
    krv_result OnTrace(int level, const char* text, int) override {
        lines.push_back(std::to_string(level) + " " + text);
        return 0;
    }
    std::vector<std::string> lines;
};

TEST(memory_helpers, checked_copy_refuses_null_pointers) {
    recording_sink sink;
    krv_set_trace(~0u, &sink);
    char destination[8];
    const char source[8] = "1234567";

    // The destination starts as all 'x', so the zeros expected below can only come from the
    // refused copy, which clears the destination when the source is null.
    std::memset(destination, 'x', sizeof destination);
    errno = 0;
    EXPECT_EQ(krv_memcpy_checked(destination, nullptr, 8), nullptr);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(std::string(destination, 8), std::string(8, '\0'));
    errno = 0;
    EXPECT_EQ(krv_memcpy_checked(nullptr, source, 8), nullptr);
    EXPECT_EQ(errno, EINVAL);
    ASSERT_EQ(sink.lines.size(), 2u);
    // rfind with position 0 matches only at the start, so this tests for a prefix: level 8, then
    // the function's name.
    EXPECT_EQ(sink.lines[0].rfind("8 krv_memcpy_checked", 0), 0u) << sink.lines[0];

    errno = 0;
    // A length of zero is a success even with a null source: the destination is returned, errno
    // stays 0 and nothing is traced.
    EXPECT_EQ(krv_memcpy_checked(destination, nullptr, 0), destination);
    EXPECT_EQ(krv_memcpy_checked(destination, source, 8), destination);
    EXPECT_STREQ(destination, "1234567");
    EXPECT_EQ(errno, 0);
    EXPECT_EQ(sink.lines.size(), 2u);
    // The sink lives on this test's stack, so tracing must be detached before it goes out of
    // scope, or a later message would reach a dead object.
    krv_set_trace(0, nullptr);
}

// ---- the pool

void* get(krvCNativeCallBack& pool, int size, krv_result* rc = nullptr) {
    void* buffer = nullptr;
    // Starts at -1 so that the 0 checked below must have been written by the pool. That check also
    // runs for refused requests, so the pool has to set the flag on failure too.
    int unsplit = -1;
    const krv_result r = pool.GetBuffer(&buffer, &unsplit, size, 32);
    if (rc) *rc = r;
    EXPECT_EQ(unsplit, 0);
    return buffer;
}

// Sets the limit and the refill size before the first request, because changing them later empties
// the pool.
std::unique_ptr<krvCNativeCallBack> make_pool(int max, int refill) {
    auto pool = std::make_unique<krvCNativeCallBack>();
    pool->SetMaxBufferNum(max);
    pool->SetBufferNumPerAlloc(refill);
    return pool;
}

// The calls run while the table is being initialised, in the order listed; the loop afterwards
// only compares stored codes. Alignments on both sides of 32 are refused, so a stricter one is no
// more welcome than a looser one.
TEST(buffer_pool, refuses_bad_requests_and_unknown_buffers) {
    krvCNativeCallBack pool;
    pool.SetBufferNumPerAlloc(1);
    int stranger = 0;
    const struct {
        const char* name;
        krv_result got;
        krv_result expect;
    } kCases[] = {
        {"size 0",
         [&] {
             void* b = nullptr;
             int u;
             return pool.GetBuffer(&b, &u, 0, 32);
         }(),
         krv_rc::pool_bad_size},
        {"size -5",
         [&] {
             void* b = nullptr;
             int u;
             return pool.GetBuffer(&b, &u, -5, 32);
         }(),
         krv_rc::pool_bad_size},
        {"alignment 16",
         [&] {
             void* b = nullptr;
             int u;
             return pool.GetBuffer(&b, &u, 64, 16);
         }(),
         krv_rc::pool_bad_alignment},
        {"alignment 64",
         [&] {
             void* b = nullptr;
             int u;
             return pool.GetBuffer(&b, &u, 64, 64);
         }(),
         krv_rc::pool_bad_alignment},
        {"add a reference to null", pool.AddRefBuffer(nullptr), krv_rc::pool_addref_null},
        {"add a reference to a stranger", pool.AddRefBuffer(&stranger), krv_rc::pool_addref_unknown},
        {"release null", pool.ReleaseBuffer(nullptr), krv_rc::pool_release_null},
        {"release a stranger", pool.ReleaseBuffer(&stranger), krv_rc::pool_release_unknown},
    };
    for (const auto& c : kCases) {
        EXPECT_EQ(c.got, c.expect) << c.name;
        EXPECT_TRUE(krv_failed(c.got)) << c.name;
    }
    // A refill of 1 is set, so a bad request that got through would have left a buffer counted
    // here.
    EXPECT_EQ(pool.total_count(), 0);
}

TEST(buffer_pool, grows_to_its_maximum_plus_one_refill_then_refuses) {
    auto pool_owner = make_pool(1, 1);
    krvCNativeCallBack& pool = *pool_owner;
    krv_result rc;
    void* first = get(pool, 4096, &rc);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(rc, krv_rc::ok);
    EXPECT_EQ(address(first) % 32, 0u);
    // One buffer exists and the maximum is 1, yet the pool still refills once, to 2. Only when the
    // total has passed the maximum is a request refused.
    void* second = get(pool, 4096, &rc);
    ASSERT_NE(second, nullptr);
    EXPECT_NE(second, first);
    EXPECT_EQ(pool.total_count(), 2);
    EXPECT_EQ(get(pool, 4096, &rc), nullptr);
    EXPECT_EQ(rc, krv_rc::pool_full);

    // Released buffers come back in the pool's order, without a new allocation.
    EXPECT_EQ(pool.ReleaseBuffer(second), krv_rc::ok);
    EXPECT_EQ(pool.ReleaseBuffer(first), krv_rc::ok);
    EXPECT_EQ(pool.free_count(), 2);
    EXPECT_EQ(get(pool, 4096), first);
    EXPECT_EQ(get(pool, 4096), second);
    EXPECT_EQ(pool.total_count(), 2);
    pool.ReleaseBuffer(first);
    pool.ReleaseBuffer(second);
}

TEST(buffer_pool, another_size_empties_the_pool) {
    auto pool_owner = make_pool(4, 2);
    krvCNativeCallBack& pool = *pool_owner;
    void* small = get(pool, 1000);
    void* small_second = get(pool, 1000);
    ASSERT_NE(small, nullptr);
    ASSERT_NE(small_second, nullptr);
    EXPECT_EQ(pool.total_count(), 2);
    pool.ReleaseBuffer(small);
    pool.ReleaseBuffer(small_second);
    // Both small buffers are back by now, so no reference holds the old block when the size
    // changes. The refill of 2 then makes two large buffers, of which one is handed out and one
    // stays free.
    void* large = get(pool, 2000);
    ASSERT_NE(large, nullptr);
    EXPECT_EQ(pool.pooled_size(), 2000);
    EXPECT_EQ(pool.total_count(), 2);
    EXPECT_EQ(pool.free_count(), 1);
    // The new block may reuse the freed block's address, so its first buffer may start where
    // the old first one did; no buffer of it starts where the old second one did.
    EXPECT_EQ(pool.ReleaseBuffer(small_second), krv_rc::pool_release_unknown);
    pool.ReleaseBuffer(large);
}

TEST(buffer_pool, references_keep_a_buffer_until_the_last_release) {
    // A maximum of 0 still allows the first refill, so the pool holds exactly one buffer.
    auto pool_owner = make_pool(0, 1);
    krvCNativeCallBack& pool = *pool_owner;
    void* buffer = get(pool, 4096);
    ASSERT_NE(buffer, nullptr);
    // The count goes from 1 to 2 here, so the first release leaves the buffer in use and the
    // second makes it free. A third is refused although the pool still owns the memory: a free
    // buffer counts as unknown to a release.
    EXPECT_EQ(pool.AddRefBuffer(buffer), krv_rc::ok);
    EXPECT_EQ(pool.ReleaseBuffer(buffer), krv_rc::ok);
    EXPECT_EQ(pool.free_count(), 0);
    EXPECT_EQ(pool.ReleaseBuffer(buffer), krv_rc::ok);
    EXPECT_EQ(pool.free_count(), 1);
    EXPECT_EQ(pool.ReleaseBuffer(buffer), krv_rc::pool_release_unknown);
    EXPECT_EQ(get(pool, 4096), buffer);
    pool.ReleaseBuffer(buffer);
}

TEST(buffer_pool, refills_in_blocks_of_at_most_12_mib) {
    // Blocks per refill follow from how many buffers fit in 12 MiB. A 20 MiB buffer does not fit
    // and gets a block of its own; at 4 MiB three fit, so a refill of 4 splits into 3 + 1; three
    // pictures of 3133440 bytes take 9400320 bytes and share one block.
    const struct {
        const char* name;
        int size;
        int refill;
        int expect_blocks;
    } kCases[] = {
        {"20 MiB: one block per buffer", 20 << 20, 2, 2},
        {"4 MiB: three to a block", 4 << 20, 4, 2},
        {"1080p pictures", 3133440, 3, 1},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        auto pool_owner = make_pool(c.refill, c.refill);
        krvCNativeCallBack& pool = *pool_owner;
        void* buffer = get(pool, c.size);
        ASSERT_NE(buffer, nullptr);
        EXPECT_EQ(pool.total_count(), c.refill);
        EXPECT_EQ(pool.free_count(), c.refill - 1);
        EXPECT_EQ(pool.block_count(), c.expect_blocks);
        // Buffers of one block lie back to back.
        if (c.size * 2 <= 12 << 20) {
            EXPECT_EQ(get(pool, c.size), static_cast<uint8_t*>(buffer) + c.size);
        }
    }
    // A refill size of 0 gives a null buffer with a success code, so a caller has to test the
    // pointer as well as the result.
    auto idle_owner = make_pool(1, 0);
    krvCNativeCallBack& idle = *idle_owner;
    krv_result rc;
    EXPECT_EQ(get(idle, 4096, &rc), nullptr);
    EXPECT_EQ(rc, krv_rc::ok);
}

TEST(buffer_pool, a_buffer_still_referenced_outlives_the_pool_being_emptied) {
    auto pool = std::make_unique<krvCNativeCallBack>();
    // With a refill of 2 both buffers lie in one block, so the reference on one of them keeps the
    // memory of both alive.
    pool->SetBufferNumPerAlloc(2);
    void* held = get(*pool, 4096);
    void* released = get(*pool, 4096);
    ASSERT_NE(held, nullptr);
    ASSERT_NE(released, nullptr);
    pool->ReleaseBuffer(released);

    pool->SetMaxBufferNum(1);  // empties the pool while a decoder still reads `held`
    EXPECT_EQ(pool->total_count(), 0);
    EXPECT_EQ(pool->free_count(), 0);
    EXPECT_EQ(pool->retired_block_count(), 1);
    std::memset(held, 0x42, 4096);  // still ours (the sanitizer build checks)

    // The new buffer comes from a new block, since the retired one cannot be reused while it is
    // held. Retired buffers are not in the total, which is 2 from this refill alone.
    void* fresh = get(*pool, 4096);
    EXPECT_NE(fresh, held);
    EXPECT_NE(fresh, released);
    EXPECT_EQ(pool->total_count(), 2);
    // A retired buffer still takes references: the count goes to 2, the first release leaves the
    // block in place and the second frees it. After that the address is unknown to the pool.
    EXPECT_EQ(pool->AddRefBuffer(held), krv_rc::ok);
    EXPECT_EQ(pool->ReleaseBuffer(held), krv_rc::ok);
    EXPECT_EQ(pool->retired_block_count(), 1);
    EXPECT_EQ(pool->ReleaseBuffer(held), krv_rc::ok);  // the last one frees the block
    EXPECT_EQ(pool->retired_block_count(), 0);
    EXPECT_EQ(pool->ReleaseBuffer(held), krv_rc::pool_release_unknown);

    // Destruction frees a retired block whose buffer was never released (the leak checker
    // of the sanitizer build would tell).
    pool->SetBufferNumPerAlloc(1);
    // Changing the refill size emptied the pool as well, and the unreleased `fresh` turned its
    // block into a retired one.
    EXPECT_EQ(pool->retired_block_count(), 1);
    pool.reset();
}

// Stands in for a caller's buffer source: it logs each call and hands out one fixed array. It sets
// the unsplit flag to 1 where the pool sets 0, which shows whose answer the allocator passed on.
class recording_callback : public krvIBufferCallBack {
public:
    krv_result GetBuffer(void** buffer, int* unsplit, int size, int alignment) override {
        calls.push_back("get " + std::to_string(size) + "/" + std::to_string(alignment));
        *buffer = size > 0 ? storage : nullptr;
        *unsplit = 1;
        return size > 0 ? 0 : krv_rc::pool_bad_size;
    }
    krv_result AddRefBuffer(void*) override {
        calls.push_back("addref");
        return 0;
    }
    krv_result ReleaseBuffer(void*) override {
        calls.push_back("release");
        return 0;
    }
    // Aligned to 32 because that is the alignment the allocator asks for.
    alignas(32) char storage[64];
    std::vector<std::string> calls;
};

TEST(buffer_allocator, uses_the_callers_callback_or_its_own_pool) {
    recording_callback callback;
    auto theirs = krvCAllocator::Create(&callback);
    // With a caller's callback these two settings have nothing to act on; the expected call list
    // shows that they cause no calls.
    theirs->SetMaxBufferNum(1);
    theirs->SetBufferNumPerAlloc(1);
    int unsplit = 0;
    EXPECT_EQ(theirs->Alloc(&unsplit, 64), callback.storage);
    EXPECT_EQ(unsplit, 1);
    EXPECT_EQ(theirs->Alloc(&unsplit, 0), nullptr);
    EXPECT_EQ(theirs->AddRefBuffer(callback.storage), krv_rc::ok);
    // A null buffer is accepted with a success code and never reaches the callback, unlike the
    // pool, which reports an error for null. The same holds for the release of null below.
    EXPECT_EQ(theirs->AddRefBuffer(nullptr), krv_rc::ok);
    EXPECT_EQ(theirs->ReleaseBuffer(callback.storage, 1), krv_rc::ok);
    EXPECT_EQ(theirs->ReleaseBuffer(nullptr, 0), krv_rc::ok);
    const std::vector<std::string> expect = {"get 64/32", "get 0/32", "addref", "release"};
    EXPECT_EQ(callback.calls, expect);

    auto own = krvCAllocator::Create(nullptr);
    // A new pool of the allocator's own has a refill of 0 and yields nothing, so the refill size
    // must be set before the first useful Alloc.
    EXPECT_EQ(own->Alloc(&unsplit, 4096), nullptr);  // refill 0
    own->SetMaxBufferNum(1);
    own->SetBufferNumPerAlloc(1);
    void* buffer = own->Alloc(&unsplit, 4096);
    ASSERT_NE(buffer, nullptr);
    EXPECT_EQ(address(buffer) % 32, 0u);
    // On the own pool only Alloc's reference counts.
    EXPECT_EQ(own->AddRefBuffer(buffer), krv_rc::ok);
    EXPECT_EQ(own->ReleaseBuffer(buffer, 1), krv_rc::ok);
    EXPECT_EQ(own->ReleaseBuffer(buffer, 0), krv_rc::ok);
    // Getting the same address back shows that the buffer had become free: with one buffer made
    // and a maximum of 1, the pool could otherwise have grown and returned another.
    EXPECT_EQ(own->Alloc(&unsplit, 4096), buffer);
    EXPECT_EQ(own->ReleaseBuffer(buffer, 0), krv_rc::ok);
    EXPECT_EQ(own->ReleaseBuffer(buffer, 0), krv_rc::pool_release_unknown);
}

}  // namespace
