// Buffer pools: which free buffer serves a request under each policy, what a failed resize
// and a stray release leave behind, and the pooled allocator: its buffers come back from any
// thread, it outlives them, and it gives buffers idle for more than 10 s back to the heap on a
// later return, by a tick that may wrap.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <thread>
#include <vector>

#include "source/buffer_pool.h"
#include "source/recyclable_memory_buffer.h"

namespace buffer_pool_test {

using namespace Corvane;

// Free buffers of the given sizes (alignment 0, so sizes are what the blocks hold), returned
// in the order given: the last one is at the head of the free list.
template <class Pool>
std::vector<CSimpleBuffer*> pool_with_free(Pool& pool, std::initializer_list<uint32_t> sizes) {
    std::vector<CSimpleBuffer*> made;
    for (uint32_t size : sizes)
        made.push_back(pool.GetBuffer(size));
    for (CSimpleBuffer* b : made)
        b->Release();
    return made;
}

TEST(buffer_pool, serves_a_request_from_the_free_buffer_its_policy_picks) {
    constexpr int kNew = -1;
    struct pick_case {
        const char* name;
        bool strict;
        std::initializer_list<uint32_t> free;  // returned in this order
        uint32_t request;
        int expect;  // index into `free`, or kNew
    };
    const pick_case cases[] = {
        {"exact fit", false, {1000, 3000, 2000}, 3000, 1},
        {"smallest larger", false, {1000, 3000, 2000}, 1500, 2},
        {"smallest larger by one", false, {1000, 3000, 2000}, 999, 0},
        {"none larger: the one short by most", false, {1000, 3000, 2000}, 4000, 0},
        {"equal excess: the most recently returned", false, {2000, 2000}, 1500, 1},
        {"equal shortfall: the most recently returned", false, {500, 500}, 900, 1},
        {"strict: exact fit", true, {1000, 3000, 2000}, 2000, 2},
        {"strict: larger ones do not serve", true, {1000, 3000, 2000}, 1500, kNew},
        {"empty pool", false, {}, 100, kNew},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<CSimpleBufferPoolBase> pool;
        if (c.strict) {
            pool = std::make_unique<CSimpleBufferPoolStrictSize>("strict", 0);
        } else {
            pool = std::make_unique<CSimpleBufferPoolMostSharing>("sharing", 0);
        }
        const auto free = pool_with_free(*pool, c.free);
        const uint32_t free_before = pool->GetFreeCount();

        CSimpleBuffer* got = pool->GetBuffer(c.request);
        ASSERT_NE(got, nullptr);
        if (c.expect == kNew) {
            for (CSimpleBuffer* b : free)
                EXPECT_NE(got, b);
            EXPECT_EQ(pool->GetCreatedCount(), static_cast<int32_t>(c.free.size()) + 1);
            EXPECT_EQ(pool->GetFreeCount(), free_before);
        } else {
            EXPECT_EQ(got, free[c.expect]);
            EXPECT_EQ(pool->GetCreatedCount(), static_cast<int32_t>(c.free.size()));
            EXPECT_EQ(pool->GetFreeCount(), free_before - 1);
        }
        EXPECT_EQ(got->GetSize(), c.request);
        EXPECT_GE(got->GetReserved(), c.request) << "a short one is resized on the way out";
        EXPECT_EQ(got->GetLength(), 0u);
        EXPECT_EQ(got->GetRefCount(), 1);
        EXPECT_EQ(pool->GetInUseCount(), 1);
        std::memset(got->GetData(), 0x11, c.request);
        got->Release();
        EXPECT_EQ(pool->GetInUseCount(), 0);
    }
}

TEST(buffer_pool, counts_and_releases_come_back_to_the_pool_once) {
    CSimpleBufferPoolMostSharing pool("counts", 16);
    CSimpleBuffer* buffer = pool.GetBuffer(64);
    ASSERT_NE(buffer, nullptr);
    EXPECT_EQ(pool.GetName(), "counts");
    EXPECT_EQ(buffer->AddRef(), 2);
    EXPECT_EQ(buffer->Release(), 1);
    EXPECT_EQ(pool.GetFreeCount(), 0u);
    EXPECT_TRUE(buffer->SetLength(64));
    EXPECT_FALSE(buffer->SetLength(65));
    EXPECT_EQ(buffer->GetLength(), 64u);

    EXPECT_EQ(buffer->Release(), 0);
    EXPECT_EQ(pool.GetFreeCount(), 1u);
    EXPECT_EQ(buffer->Release(), -1) << "already in the pool";
    EXPECT_EQ(pool.GetFreeCount(), 1u);
    EXPECT_EQ(pool.GetInUseCount(), 0);

    // A free buffer that cannot be sized for the request goes back to the free list.
    EXPECT_EQ(pool.GetBuffer(0xFFFFFFF8u), nullptr);
    EXPECT_EQ(pool.GetFreeCount(), 1u);
    EXPECT_EQ(pool.GetInUseCount(), 0);
    EXPECT_EQ(pool.GetCreatedCount(), 1);

    std::vector<CSimpleBuffer*> list = {pool.GetBuffer(10), pool.GetBuffer(20), pool.GetBuffer(30)};
    EXPECT_EQ(pool.GetInUseCount(), 3);
    ReleaseBufferList(list);
    EXPECT_TRUE(list.empty());
    EXPECT_EQ(pool.GetFreeCount(), 3u);
    EXPECT_EQ(pool.GetInUseCount(), 0);
}

// --- the pooled allocator -----------------------------------------------------------------

std::atomic<uint32_t> g_tick{0};
uint32_t fake_tick() {
    return g_tick.load();
}

class pooled_allocator : public testing::Test {
protected:
    void SetUp() override { live_ = GetLiveObjectCount(); }
    void TearDown() override { EXPECT_EQ(GetLiveObjectCount(), live_); }

    // A new allocator whose clock reads g_tick, which starts at `now`.
    CTvnPtr<IMemoryBufferAllocator> make(uint32_t now) {
        g_tick = now;
        IMemoryBufferAllocator* a = nullptr;
        EXPECT_EQ(CreateRecyclableMemoryBufferAllocator(64, "CTest::m_pAllocator", &a, &fake_tick), CORVANE_OK);
        return CTvnPtr<IMemoryBufferAllocator>(a);
    }
    static CRecyclableMemoryBufferAllocator* pool(const CTvnPtr<IMemoryBufferAllocator>& a) {
        return static_cast<CRecyclableMemoryBufferAllocator*>(a.get());
    }
    static IMemoryBuffer* take(const CTvnPtr<IMemoryBufferAllocator>& a, uint32_t length) {
        IMemoryBuffer* b = nullptr;
        EXPECT_EQ(a->Alloc(length, &b), CORVANE_OK);
        return b;
    }

    int32_t live_ = 0;
};

TEST_F(pooled_allocator, a_buffer_released_on_another_thread_returns_to_its_pool) {
    auto allocator = make(0);
    IMemoryBuffer* buffer = take(allocator, 4096);
    ASSERT_NE(buffer, nullptr);
    uint8_t* data = nullptr;
    buffer->GetData(&data);
    std::memset(data, 0x42, 4096);
    std::thread([buffer] { buffer->Release(); }).join();
    EXPECT_EQ(pool(allocator)->GetFreeCount(), 1u);
    EXPECT_EQ(pool(allocator)->GetInUseCount(), 0);
    IMemoryBuffer* again = take(allocator, 4096);
    EXPECT_EQ(again, buffer) << "the same buffer, taken from the pool";
    EXPECT_EQ(pool(allocator)->GetCreatedCount(), 1);
    again->Release();
}

TEST_F(pooled_allocator, outlives_the_buffers_it_handed_out) {
    auto allocator = make(0);
    IMemoryBuffer* first = take(allocator, 100);
    IMemoryBuffer* second = take(allocator, 200);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    allocator->AddRef();
    EXPECT_EQ(allocator->Release(), 3u) << "the owner's reference and one per buffer out";
    allocator.Reset();

    // The owner let go: the buffers still work, and reach their allocator.
    IMemoryBufferAllocator* through = nullptr;
    ASSERT_EQ(first->GetAllocator(&through), CORVANE_OK);
    IMemoryBuffer* third = nullptr;
    ASSERT_EQ(through->Alloc(300, &third), CORVANE_OK);
    through->Release();
    first->Release();
    third->Release();
    EXPECT_GT(GetLiveObjectCount(), live_) << "one buffer is still out";
    uint8_t* data = nullptr;
    second->GetData(&data);
    std::memset(data, 0x17, 200);
    second->Release();  // the last: the allocator and its free buffers go (TearDown checks)
}

TEST_F(pooled_allocator, gives_buffers_idle_for_more_than_10_s_back_at_a_later_return) {
    auto allocator = make(0);
    // x serves the steady traffic; y and z sit in the pool. Requests of x's size take x
    // (an exact fit) and leave the others alone.
    IMemoryBuffer* x = take(allocator, 100);
    IMemoryBuffer* y = take(allocator, 5000);
    IMemoryBuffer* z = take(allocator, 9000);
    struct step {
        uint32_t now;
        IMemoryBuffer** returned;  // null: take x and return it
        uint32_t free_after;
    };
    const step steps[] = {
        {1000, &y, 1},
        // Nothing came back for 15 s: y's idle time restarts rather than y going.
        {16000, &x, 2},
        {17000, &z, 3},
        {18000, nullptr, 3},
        // 10 s after the restart exactly: no purge yet.
        {26000, nullptr, 3},
        // The purge: y is 11 s idle and goes; z, exactly 10 s idle, stays.
        {27000, nullptr, 2},
        // The next purge comes no sooner than 10 s later.
        {37000, nullptr, 2},
        {37001, nullptr, 1},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(testing::Message() << "at " << s.now);
        g_tick = s.now;
        if (s.returned != nullptr) {
            (*s.returned)->Release();
        } else {
            IMemoryBuffer* b = take(allocator, 100);
            EXPECT_EQ(b, x);
            b->Release();
        }
        EXPECT_EQ(pool(allocator)->GetFreeCount(), s.free_after);
    }
}

TEST_F(pooled_allocator, the_tick_wrapping_between_two_returns_is_no_gap) {
    constexpr uint32_t kStart = 0u - 9000;  // 9 s before the wrap
    auto allocator = make(kStart);
    IMemoryBuffer* x = take(allocator, 100);
    IMemoryBuffer* y = take(allocator, 5000);
    g_tick = kStart + 1000;
    y->Release();
    g_tick = kStart + 8000;
    x->Release();
    // Just past the wrap, 1.5 s after the last return: no gap, no purge.
    g_tick = kStart + 9500;
    take(allocator, 100)->Release();
    EXPECT_EQ(pool(allocator)->GetFreeCount(), 2u);
    // 11.5 s after the start a purge is due, and y is 10.5 s idle.
    g_tick = kStart + 11500;
    take(allocator, 100)->Release();
    EXPECT_EQ(pool(allocator)->GetFreeCount(), 1u);
}

}  // namespace
