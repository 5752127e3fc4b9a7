// Channel ids handed out to reliable channels, and the registries of their server sessions.
#include "common/platform/tp/src/pkg_socket/channel_slots.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "common/platform/tp/src/pkg_socket/svr_socket_container.h"

namespace channel_slots_test {

using namespace tvn;

// A start of zero still begins at id 1, so the pool covers 1 to 100000 and range_end() is 100001,
// one past it. That value itself is skipped: the first id counted after the pool is 100002.
TEST(channel_slots, start_zero_hands_out_one_to_one_hundred_thousand_then_counts_on) {
    channel_slots_t slots(0);
    EXPECT_EQ(slots.range_end(), 100001u);
    EXPECT_EQ(slots.allocate(), 1u);
    for (uint32_t id = 2; id <= 100000; ++id)
        ASSERT_EQ(slots.allocate(), id);
    EXPECT_EQ(slots.allocate(), 100002u) << "past the pool: the range's end + 1";
    EXPECT_EQ(slots.allocate(), 100003u);
}

TEST(channel_slots, released_ids_return_once_in_release_order_after_the_pool) {
    channel_slots_t slots(500);
    const uint32_t a = slots.allocate(), b = slots.allocate(), c = slots.allocate();
    EXPECT_EQ(a, 500u);
    // The free ids form a queue, so c and then a come back in that order once the rest of the pool
    // is used up. Had the repeated release queued c again, the last allocate() would return c
    // instead of range_end() + 1.
    slots.release(c);
    slots.release(a);
    slots.release(c);  // a second release is no release
    for (uint32_t i = 3; i < channel_slots_t::kPoolSize; ++i)
        ASSERT_EQ(slots.allocate(), 500 + i);
    EXPECT_EQ(slots.allocate(), c);
    EXPECT_EQ(slots.allocate(), a);
    EXPECT_EQ(slots.allocate(), slots.range_end() + 1);
    EXPECT_EQ(b, 501u);
}

TEST(channel_slots, ids_never_handed_out_are_free_already_and_counted_ids_come_back) {
    channel_slots_t slots(10);
    // If 10 were queued here a second time, it would come out after the pool and ahead of 5, and
    // the check for 5 would fail.
    slots.release(10);  // still in the pool
    slots.release(5);   // below the range, never handed out: it joins the pool's back
    EXPECT_EQ(slots.allocate(), 10u) << "the pool's front is unchanged";
    for (uint32_t i = 1; i < channel_slots_t::kPoolSize; ++i)
        ASSERT_EQ(slots.allocate(), 10 + i);
    EXPECT_EQ(slots.allocate(), 5u);
    const uint32_t counted = slots.allocate();
    EXPECT_EQ(counted, slots.range_end() + 1);
    // Counted ids join the same free queue: the double release gives this one back once, and the
    // call after that counts on.
    slots.release(counted);
    slots.release(counted);
    EXPECT_EQ(slots.allocate(), counted);
    EXPECT_EQ(slots.allocate(), counted + 1);
}

// The returned holder has the only reference, so count() is 1 until a registry takes its own.
ref_auto_ptr<rlb_svr_t> session(uint32_t id) {
    return ref_auto_ptr<rlb_svr_t>(new rlb_svr_t(id, uuid_t{}, nullptr, 0, nullptr));
}

TEST(svr_socket_registry, add_twice_keeps_the_first_and_remove_of_absent_is_not_found) {
    svr_socket_container_st reg;
    auto first = session(7), second = session(7);
    EXPECT_EQ(reg.add(7, first), 0);
    EXPECT_EQ(reg.add(7, second), 10);
    EXPECT_EQ(reg.find(7).get(), first.get());
    EXPECT_EQ(first->count(), 2) << "ours and the registry's";
    EXPECT_EQ(second->count(), 1) << "refused, no reference kept";
    EXPECT_EQ(reg.remove(8), 5);
    EXPECT_EQ(reg.remove(7), 0);
    EXPECT_EQ(first->count(), 1);
    EXPECT_FALSE(reg.find(7));
    EXPECT_TRUE(reg.is_empty());
}

TEST(svr_socket_registry, ids_sharing_a_map_stay_apart) {
    svr_socket_container_st reg;
    // Each id has one bit set, in a different byte, and all three fold to map 1; a lookup must
    // therefore still tell whole ids apart within one map.
    const uint32_t ids[] = {0x00000001, 0x00000100, 0x01000000};
    for (uint32_t id : ids) {
        EXPECT_EQ(svr_socket_container_t::map_index(id), 1u) << std::hex << id;
        ASSERT_EQ(reg.add(id, session(id)), 0);
    }
    EXPECT_EQ(reg.maps().map_size(1), 3u);
    for (uint32_t id : ids)
        EXPECT_EQ(reg.find(id)->channel_id(), id);
    EXPECT_EQ(svr_socket_container_t::map_index(0x00010203), (0x03 | (0x02 ^ 0x01)) & 0xFFu);
}

TEST(svr_socket_registry, thread_registry_goes_with_its_last_session_and_returns) {
    // A new thread starts without a registry of its own, whatever ran on the main thread before.
    // The last argument picks the registry: false for the calling thread's, true for the
    // process-wide one.
    std::thread([] {
        EXPECT_EQ(svr_socket_container_st::current(), nullptr);
        auto a = session(11), b = session(12);
        ASSERT_EQ(register_rlb_session(11, a, false), 0);
        ASSERT_EQ(register_rlb_session(12, b, false), 0);
        EXPECT_EQ(rlb_svr_t::find_by_id(12, false).get(), b.get());
        EXPECT_FALSE(rlb_svr_t::find_by_id(12, true)) << "not in the process-wide registry";
        EXPECT_EQ(unregister_rlb_session(11, false), 0);
        EXPECT_NE(svr_socket_container_st::current(), nullptr);
        EXPECT_EQ(unregister_rlb_session(12, false), 0);
        EXPECT_EQ(svr_socket_container_st::current(), nullptr) << "gone with the last session";
        EXPECT_EQ(b->count(), 1);
        // Registering again builds a new thread registry. The temporary holder is gone after this
        // line, so the registry alone keeps the session alive.
        ASSERT_EQ(register_rlb_session(13, session(13), false), 0);
        ASSERT_NE(svr_socket_container_st::current(), nullptr);
        EXPECT_EQ(rlb_svr_t::find_by_id(13, false)->channel_id(), 13u);
        // The thread ends holding a registry with a session: its exit releases both.
    }).join();
    EXPECT_FALSE(rlb_svr_t::find_by_id(13, false)) << "another thread's registry";
}

TEST(svr_socket_registry, process_wide_registry_serves_four_threads) {
    constexpr uint32_t kPerThread = 2000;
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (uint32_t t = 0; t < 4; ++t) {
        threads.emplace_back([t, &failures] {
            // The ranges don't overlap: thread 1 starts 2000 ids above thread 0, so no thread can
            // remove another's session.
            const uint32_t base = 0x40000000u + t * kPerThread;
            for (uint32_t i = 0; i < kPerThread; ++i)
                if (register_rlb_session(base + i, session(base + i), true) != 0) ++failures;
            for (uint32_t i = 0; i < kPerThread; ++i) {
                auto s = rlb_svr_t::find_by_id(base + i, true);
                if (!s || s->channel_id() != base + i) ++failures;
            }
            // Even offsets go and odd ones stay; the next loop checks this while other threads may
            // still be changing the registry.
            for (uint32_t i = 0; i < kPerThread; i += 2)
                if (unregister_rlb_session(base + i, true) != 0) ++failures;
            for (uint32_t i = 0; i < kPerThread; ++i)
                if (static_cast<bool>(rlb_svr_t::find_by_id(base + i, true)) != (i % 2 == 1)) ++failures;
        });
    }
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(failures.load(), 0);
    auto* reg = svr_socket_container_mt::instance();
    EXPECT_FALSE(reg->is_empty()) << "the process-wide registry never says empty";
    // Offset 0 was removed by its thread, hence 5 for not found, while offset 1 is still there.
    // clear() then drops the remaining odd ones, which would otherwise outlive this test.
    EXPECT_EQ(reg->remove(0x40000000u), 5);
    EXPECT_EQ(reg->remove(0x40000001u), 0);
    reg->clear();
    EXPECT_FALSE(rlb_svr_t::find_by_id(0x40000003u, true));
}

}  // namespace
