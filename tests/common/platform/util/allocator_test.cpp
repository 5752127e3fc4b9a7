#include "common/platform/util/allocator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "common/platform/util/ring_queue.h"
#include "common/platform/util/thread_mgr.h"

namespace allocator_test {

using tvn::tvn_allocator_t;

template <class Ring>
void check_n_nodes_hold_n_minus_one_values_in_order() {
    for (uint32_t nodes : {1u, 2u, 5u, 64u}) {
        SCOPED_TRACE(nodes);
        Ring ring(nodes);
        int v = -1;
        EXPECT_EQ(ring.pop(v), 7);
        // Twice round the ring, so that the wrap is crossed.
        for (int round = 0; round < 2; ++round) {
            for (uint32_t i = 0; i + 1 < nodes; ++i)
                EXPECT_EQ(ring.push(int(i)), 0);
            EXPECT_EQ(ring.size(), nodes - 1);
            EXPECT_EQ(ring.push(99), 3);
            for (uint32_t i = 0; i + 1 < nodes; ++i) {
                ASSERT_EQ(ring.pop(v), 0);
                EXPECT_EQ(v, int(i));
            }
            EXPECT_EQ(ring.pop(v), 7);
        }
    }
}

TEST(ring_queue, n_nodes_hold_n_minus_one_values_in_order) {
    check_n_nodes_hold_n_minus_one_values_in_order<tvn::ring_queue_t<int>>();
    check_n_nodes_hold_n_minus_one_values_in_order<tvn::ring_queue_mpmc_t<int>>();
    tvn::ring_queue_t<int> ring(3);
    EXPECT_TRUE(ring.is_empty());
    ring.push(1);
    ring.push(2);
    EXPECT_TRUE(ring.is_full());
}

// Three writers and three readers through a ring of 8 nodes, so that it runs full and empty
// all the time: every value comes out exactly once.
TEST(ring_queue, the_lock_free_ring_hands_each_value_to_exactly_one_reader) {
    constexpr int kWriters = 3, kPerWriter = 20000;
    tvn::ring_queue_mpmc_t<int> ring(8);
    std::vector<std::atomic<int>> seen(kWriters * kPerWriter);
    std::atomic<int> taken{0};
    std::vector<std::thread> threads;
    for (int w = 0; w < kWriters; ++w) {
        threads.emplace_back([&, w] {
            for (int i = 0; i < kPerWriter; ++i) {
                while (ring.push(w * kPerWriter + i) != 0)
                    std::this_thread::yield();
            }
        });
    }
    for (int r = 0; r < 3; ++r) {
        threads.emplace_back([&] {
            int v;
            while (taken.load() < kWriters * kPerWriter) {
                if (ring.pop(v) != 0) {
                    std::this_thread::yield();
                    continue;
                }
                seen[v].fetch_add(1);
                taken.fetch_add(1);
            }
        });
    }
    for (auto& t : threads)
        t.join();
    int wrong = 0;
    for (auto& s : seen)
        wrong += s.load() != 1;
    EXPECT_EQ(wrong, 0);
    EXPECT_EQ(ring.size(), 0u);
}

TEST(allocator, size_classes) {
    struct class_case {
        uint32_t size;
        int size_class;
    };
    const class_case cases[] = {{0, 0},    {31, 0},   {32, 1},   {63, 1},    {64, 2},
                                {255, 3},  {256, 4},  {511, 4},  {1023, 5},  {1024, 6},
                                {2047, 6}, {2048, 7}, {4095, 7}, {4096, -1}, {100000, -1}};
    for (const auto& c : cases)
        EXPECT_EQ(tvn::size_class_of(c.size), c.size_class) << c.size;
    const uint32_t nodes[] = {256, 128, 64, 64, 64, 64, 64, 64};
    for (int c = 0; c < 8; ++c)
        EXPECT_EQ(tvn::class_ring_nodes(256, c), nodes[c]);
}

// Records what the shared cache asks of the heap behind it.
struct recording_heap final : tvn::i8_allocator_it {
    uint8_t* alloc(uint32_t size) override {
        sizes.push_back(size);
        return tvn::new_i8_allocator_t::instance().alloc(size);
    }
    int free(void* block, uint32_t size) override {
        ++frees;
        return tvn::new_i8_allocator_t::instance().free(block, size);
    }
    std::vector<uint32_t> sizes;
    int frees = 0;
};

TEST(allocator, shared_cache_takes_full_class_blocks_from_the_heap) {
    recording_heap heap;
    {
        tvn::cached_allocator<tvn::ring_queue_mpmc_t<uint8_t*>> shared(&heap);
        uint8_t* a = shared.alloc(0);
        uint8_t* b = shared.alloc(4095);
        uint8_t* c = shared.alloc(4096);
        uint8_t* d = shared.alloc(33);
        EXPECT_EQ(heap.sizes, (std::vector<uint32_t>{32, 4096, 4096, 64}));
        std::memset(b, 1, 4096);  // the whole class block is usable
        shared.free(a, 0);
        shared.free(b, 4095);
        shared.free(c, 4096);
        EXPECT_EQ(heap.frees, 1) << "only the unclassed block went back to the heap";
        EXPECT_EQ(shared.alloc(20), a) << "a cached block serves any request of its class";
        shared.free(a, 20);
        shared.free(d, 33);
        EXPECT_EQ(shared.cached(0), 1u);
        EXPECT_EQ(shared.cached(7), 1u);
    }
    EXPECT_EQ(heap.frees, 4) << "tear-down returns every cached block";
}

TEST(allocator, thread_cache_then_shared_cache_then_heap) {
    // On a fresh thread, so that its cache starts empty. Class 0 (32-byte blocks) has rings
    // of 256 nodes: 255 blocks in the thread's ring, 255 in the shared one.
    std::thread([] {
        auto* a = tvn_allocator_t::instance();
        auto& heap = tvn::new_i8_allocator_t::instance();
        std::vector<uint8_t*> blocks;
        for (int i = 0; i < 255 + 255 + 1; ++i)
            blocks.push_back(a->alloc(32 - 1 - i % 32));
        const uint64_t heap_frees = heap.frees();
        size_t i = 0;
        for (; i < 255; ++i)
            a->free(blocks[i], 32 - 1 - i % 32);
        EXPECT_EQ(a->thread_cached(0), 255u);
        EXPECT_EQ(a->shared_cached(0), 0u);
        for (; i < 510; ++i)
            a->free(blocks[i], 32 - 1 - i % 32);
        EXPECT_EQ(a->shared_cached(0), 255u);
        EXPECT_EQ(heap.frees(), heap_frees);
        a->free(blocks[i], 32 - 1 - i % 32);
        EXPECT_EQ(heap.frees(), heap_frees + 1) << "both caches full: the heap takes it";

        // With class 1 empty here and in the shared cache, a 40-byte request goes on to the
        // heap even though this thread's class-0 ring is full; freeing it fills ring 1.
        const uint64_t heap_allocs = heap.allocations();
        uint8_t* forty = a->alloc(40);
        EXPECT_EQ(heap.allocations(), heap_allocs + 1);
        EXPECT_EQ(a->thread_cached(0), 255u);
        a->free(forty, 40);
        EXPECT_EQ(a->thread_cached(1), 1u) << "freed into the thread's own ring";
        EXPECT_EQ(a->alloc(63), forty) << "and served from it for any size of the class";
        a->free(forty, 63);
    }).join();
}

// Blocks of the pool's class freed on other threads come back to it, beyond the caches'
// size, and serve the next requests; past its capacity, and for other sizes, it is the
// ordinary path.
TEST(allocator, a_class_pool_takes_back_blocks_freed_anywhere_up_to_its_capacity) {
    auto& heap = tvn::new_i8_allocator_t::instance();
    const uint64_t frees = heap.frees();
    {
        tvn::class_pool_t pool(2047, 300);
        std::vector<uint8_t*> blocks;
        for (int i = 0; i < 301; ++i)
            blocks.push_back(pool.alloc(1025 + i % 1023));  // all of class 6 (2048-byte blocks)
        std::memset(blocks.back(), 7, 2048);
        std::thread([&] {
            for (uint8_t* b : blocks)
                pool.free(b, 2047);
        }).join();
        EXPECT_EQ(pool.pooled(), 300u);
        EXPECT_EQ(heap.frees(), frees + 1) << "the block past the capacity went to the heap";
        std::vector<uint8_t*> again;
        for (int i = 0; i < 300; ++i)
            again.push_back(pool.alloc(2047));
        EXPECT_EQ(pool.pooled(), 0u);
        EXPECT_TRUE(std::is_permutation(again.begin(), again.end(), blocks.begin()));

        uint8_t* small = pool.alloc(40);  // another class: the process allocator's
        std::memset(small, 1, 64);
        pool.free(small, 40);
        EXPECT_EQ(pool.pooled(), 0u);
        for (size_t i = 0; i < 10; ++i)
            pool.free(again[i], 2047);
        std::thread([&] {
            for (size_t i = 10; i < again.size(); ++i)
                pool.free(again[i], 2047);
        }).join();
    }
    EXPECT_EQ(heap.frees(), frees + 301) << "tear-down returns the pooled blocks";
}

TEST(allocator, large_blocks_go_straight_to_the_heap) {
    auto* a = tvn_allocator_t::instance();
    auto& heap = tvn::new_i8_allocator_t::instance();
    const uint64_t allocs = heap.allocations(), frees = heap.frees();
    uint8_t* big = a->alloc(4096);
    std::memset(big, 0, 4096);
    a->free(big, 4096);
    EXPECT_EQ(heap.allocations(), allocs + 1);
    EXPECT_EQ(heap.frees(), frees + 1);
}

TEST(allocator, ending_thread_returns_its_cache_and_blocks_migrate_between_threads) {
    auto* a = tvn_allocator_t::instance();
    auto& heap = tvn::new_i8_allocator_t::instance();
    std::vector<uint8_t*> blocks;
    for (int i = 0; i < 10; ++i)
        blocks.push_back(a->alloc(100));
    const uint64_t frees = heap.frees();
    // Freed on another thread: they join that thread's cache; at its end they go to the heap.
    std::thread([&] {
        for (auto* b : blocks)
            a->free(b, 100);
        EXPECT_EQ(a->thread_cached(2), 10u);
        a->release_thread_cache();
        EXPECT_EQ(a->thread_cached(2), 0u);
    }).join();
    EXPECT_EQ(heap.frees(), frees + 10);

    blocks.clear();
    for (int i = 0; i < 10; ++i)
        blocks.push_back(a->alloc(300));
    const uint64_t before_exit = heap.frees();
    std::thread([&] {
        for (auto* b : blocks)
            a->free(b, 300);
    }).join();  // no explicit release: the thread's exit returns the cache
    EXPECT_EQ(heap.frees(), before_exit + 10);
    std::thread([&] { EXPECT_EQ(a->thread_cached(4), 0u) << "a new thread starts empty"; }).join();
}

// Blocks handed between threads carry their size in the first 4 bytes and a fill byte in
// the rest of the request: a block handed out twice or corrupted by the caches loses it.
template <class Ring>
uint8_t* take_block(Ring& channel, uint32_t& size) {
    uint8_t* b = nullptr;
    while (channel.pop(b) != 0)
        std::this_thread::yield();
    std::memcpy(&size, b, 4);
    return b;
}
bool fill_holds(const uint8_t* b, uint32_t request, uint8_t fill) {
    return std::all_of(b + 4, b + request, [fill](uint8_t v) { return v == fill; });
}

TEST(allocator, producer_consumer_blocks_stay_intact) {
    // Blocks allocated on producers and freed on consumers: a block handed out twice or
    // corrupted by the caches shows up as a wrong pattern.
    auto* a = tvn_allocator_t::instance();
    constexpr int kBlocks = 20000;
    tvn::ring_queue_mr_mw_t<uint8_t*> channel(1024);
    std::atomic<int> bad{0};
    std::vector<std::thread> threads;
    for (int p = 0; p < 2; ++p) {
        threads.emplace_back([&, p] {
            for (int i = 0; i < kBlocks; ++i) {
                const uint32_t size = uint32_t((i * 37 + p) % 600);
                uint8_t* b = a->alloc(size + 8);
                std::memcpy(b, &size, 4);
                std::memset(b + 4, uint8_t(size), size + 4);
                while (channel.push(b) != 0)
                    std::this_thread::yield();
                if (i % 64 == 0) a->free(a->alloc(size), size);  // some local traffic too
            }
        });
    }
    for (int c = 0; c < 2; ++c) {
        threads.emplace_back([&] {
            for (int i = 0; i < kBlocks; ++i) {
                uint32_t size;
                uint8_t* b = take_block(channel, size);
                bad += !fill_holds(b, size + 8, uint8_t(size));
                a->free(b, size + 8);
            }
        });
    }
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(bad.load(), 0);
}

// Short-lived producer and consumer threads hand blocks of every class (and some past the
// largest) across a ring, round after round, on an allocator of the test's own; most exit
// with blocks still parked in their caches, the others release them first. No block may be
// handed out twice or get lost: once the threads are gone, what the heap has outstanding
// is exactly what the shared cache holds, and after the allocator is gone nothing is.
TEST(allocator, cross_thread_churn_with_exiting_threads_loses_no_block) {
    auto& heap = tvn::new_i8_allocator_t::instance();
    const auto outstanding = [&] { return int64_t(heap.allocations() - heap.frees()); };
    const int64_t before = outstanding();
    {
        tvn_allocator_t a;
        constexpr int kRounds = 8, kPairs = 3, kPerProducer = 3000;
        std::atomic<int> bad{0};
        for (int round = 0; round < kRounds; ++round) {
            tvn::ring_queue_mpmc_t<uint8_t*> channel(64);
            std::vector<std::thread> threads;
            for (int p = 0; p < kPairs; ++p) {
                threads.emplace_back([&, p, round] {
                    for (int i = 0; i < kPerProducer; ++i) {
                        // Mostly classed sizes, now and then one with no class.
                        const uint32_t size = i % 97 == 0 ? 4096 + uint32_t(i % 13) : uint32_t((i * 131 + p) % 4090);
                        uint8_t* b = a.alloc(size + 5);
                        std::memcpy(b, &size, 4);
                        std::memset(b + 4, uint8_t(size ^ round), size + 1);
                        while (channel.push(b) != 0)
                            std::this_thread::yield();
                        if (i % 16 == 0) a.free(a.alloc(size), size);  // local traffic too
                    }
                    if (p == 0) a.release_thread_cache();
                });
                threads.emplace_back([&, p, round] {
                    for (int i = 0; i < kPerProducer; ++i) {
                        uint32_t size;
                        uint8_t* b = take_block(channel, size);
                        bad += !fill_holds(b, size + 5, uint8_t(size ^ round));
                        a.free(b, size + 5);
                    }
                    if (p == 1) a.release_thread_cache();
                });
            }
            for (auto& t : threads)
                t.join();
        }
        EXPECT_EQ(bad.load(), 0);
        int64_t shared = 0;
        for (int c = 0; c < int(tvn::kSizeClasses); ++c) {
            EXPECT_EQ(a.thread_cached(c), 0u) << "this thread took no block";
            shared += a.shared_cached(c);
        }
        EXPECT_GT(shared, 0) << "full thread caches passed blocks on to the shared cache";
        EXPECT_EQ(outstanding() - before, shared) << "exited threads' cached blocks went back to the heap";
    }
    EXPECT_EQ(outstanding(), before) << "tear-down returns the shared cache";
}

// Library shut-down leaves the process allocator to the threads it could not stop; a later
// start-up goes on with the same one.
TEST(allocator, the_process_allocator_outlives_library_shut_down) {
    ASSERT_EQ(tvn::util_init(), 0);
    auto* first = tvn_allocator_t::instance();
    ASSERT_NE(first, nullptr);
    first->free(first->alloc(64), 64);
    ASSERT_EQ(tvn::util_uninit(), 0);
    EXPECT_EQ(tvn_allocator_t::existing(), first);
    ASSERT_EQ(tvn::util_init(), 0);
    EXPECT_EQ(tvn_allocator_t::instance(), first);
    tvn::util_uninit();
}

}  // namespace
