#include "asproxy/loss_control.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "asproxy/common/rtp_helpers.h"
#include "asproxy/group_control.h"
#include "common/platform/util/byte_order.h"

namespace loss_control_test {

using namespace tvn;

struct fake_clock {
    uint32_t now = 1000;
    qos_clock_fn fn() {
        return [this] { return now; };
    }
};

class recording_sink final : public loss_control_receiver_sink_it {
public:
    int send_nack(const nack_t& pdu) override {
        nacks.push_back(pdu.sequences);
        order += "n";
        return 0;
    }
    int send_group_ack(const group_ack_t& pdu) override {
        acks.push_back(pdu.entries);
        order += "g";
        return 0;
    }
    std::vector<std::vector<uint16_t>> nacks;
    std::vector<std::vector<group_ack_entry_t>> acks;
    std::string order;
};

// A data pdu: header, media offset, extension flags 0x02 with the group field (first, count),
// then an RTP packet of the given payload type, SSRC 0x1234, whose first payload byte is `b0`.
std::vector<uint8_t> data_pdu(uint16_t sequence, uint16_t first, uint8_t count, uint8_t pt = 99,
                              uint8_t b0 = 0) {
    std::vector<uint8_t> p(24, 0);
    p[0] = 9;
    p[1] = 1;
    p[6] = 24;
    p[20] = 0x02;
    store_be(p.data() + 21, first);
    p[23] = count;
    rtp_header_t h;
    h.marker_pt = static_cast<uint8_t>(pt << 1);
    h.sequence = sequence;
    h.ssrc = 0x1234;
    const uint8_t payload[4] = {b0, 1, 2, 3};
    uint8_t rtp[64];
    size_t size = 0;
    rtp_build(sizeof rtp, rtp, h, nullptr, 0, payload, sizeof payload, 0, &size);
    p.insert(p.end(), rtp, rtp + size);
    return p;
}

// Feeds loss-controlled packets and collects what comes out, in order.
struct harness {
    fake_clock clock;
    recording_sink sink;
    loss_control_receiver_t lc;
    std::vector<uint16_t> released;

    // Interval unit 0: NACKs are repeated after the estimator's first 100 ms.
    explicit harness(uint8_t retry) : lc(&sink, 2, retry, clock.fn(), false) { lc.set_interval_unit(0); }

    // The packet carries its number in its first two bytes, so the output can be read back.
    bool feed(uint16_t s, uint8_t flags = 2) {
        uint8_t bytes[2];
        store_be(bytes, s);
        uint8_t drop = 0;
        uint32_t count = 0;
        const qos_packet_view_t* out = nullptr;
        const bool taken = lc.on_packet(s, flags, bytes, sizeof bytes, &drop, &count, &out);
        if (drop == 0) released.push_back(s);
        for (uint32_t i = 0; i < count; ++i)
            released.push_back(load_be16(out[i].data));
        last_drop = drop;
        return taken;
    }
    void feed_run(uint16_t first, uint16_t last) {
        for (uint32_t s = first; s <= last; ++s)
            feed(static_cast<uint16_t>(s));
    }
    void tick(uint32_t ms) {
        clock.now += ms;
        lc.tick();
    }
    uint8_t last_drop = 0;
};

TEST(loss_control, gaps_are_asked_for_three_numbers_later) {
    harness h(3);
    h.feed_run(0, 11);
    h.feed(14);
    EXPECT_TRUE(h.sink.nacks.empty());  // the scan of 14 covers 9-11
    h.feed(15);
    ASSERT_EQ(h.sink.nacks.size(), 1u);
    EXPECT_EQ(h.sink.nacks[0], std::vector<uint16_t>{12});
    h.feed(16);
    ASSERT_EQ(h.sink.nacks.size(), 2u);
    EXPECT_EQ(h.sink.nacks[1], std::vector<uint16_t>{13});
    EXPECT_EQ(h.lc.outstanding(), 2u);
    // The retransmissions fill the gaps and everything leaves in order.
    h.feed(12, 3);
    h.feed(13, 3);
    EXPECT_EQ(h.lc.outstanding(), 0u);
    std::vector<uint16_t> all;
    for (uint16_t s = 0; s <= 16; ++s)
        all.push_back(s);
    EXPECT_EQ(h.released, all);
}

TEST(loss_control, retry_limit_0_asks_once_and_gives_up_after_a_fresh_packet) {
    harness h(0);
    h.feed_run(0, 4);
    h.feed_run(6, 8);  // 8 reveals 5
    ASSERT_EQ(h.sink.nacks.size(), 1u);
    h.tick(150);  // fresh packets came since the last tick: given up
    EXPECT_EQ(h.sink.nacks.size(), 1u);
    EXPECT_EQ(h.lc.counters().given_up, 1u);
    EXPECT_EQ(h.released, (std::vector<uint16_t>{0, 1, 2, 3, 4}));
    h.feed(9);  // the marker let 6-8 go with it
    EXPECT_EQ(h.released, (std::vector<uint16_t>{0, 1, 2, 3, 4, 6, 7, 8, 9}));
    // A retransmitted copy of the given-up packet is a duplicate.
    EXPECT_FALSE(h.feed(5, 3));
    EXPECT_EQ(h.last_drop, 255);
    EXPECT_EQ(h.lc.counters().duplicates, 1u);
}

TEST(loss_control, retry_limit_3_asks_three_times_then_counts_until_14) {
    harness h(3);
    h.feed_run(0, 4);
    h.feed_run(6, 8);
    h.tick(10);  // clears the fresh flag; too early to ask again
    ASSERT_EQ(h.sink.nacks.size(), 1u);
    int ticks = 0;
    while (h.lc.counters().given_up == 0 && ticks < 100) {
        h.tick(200);
        ++ticks;
    }
    EXPECT_EQ(h.sink.nacks.size(), 3u);  // once by the packet, twice by the timer
    // Counts 3 to 15 take 13 ticks after the two asking ones; the tick that finds 15 gives up.
    EXPECT_EQ(ticks, 2 + 12 + 1);
}

TEST(loss_control, a_gap_above_50_hands_everything_on) {
    harness h(3);
    h.feed_run(0, 4);
    h.feed_run(6, 10);
    const size_t nacks = h.sink.nacks.size();
    h.feed(10 + 52);
    EXPECT_EQ(h.sink.nacks.size(), nacks);
    EXPECT_EQ(h.released, (std::vector<uint16_t>{0, 1, 2, 3, 4, 6, 7, 8, 9, 10, 62}));
    EXPECT_EQ(h.lc.outstanding(), 0u);
    h.feed(63);
    EXPECT_EQ(h.released.back(), 63);

    // A jump of nearly half the number space: the new packet's number shares its place in the
    // reorder ring with a held one, and both leave intact.
    harness far(3);
    far.feed(0);
    far.feed_run(2, 10);
    far.feed(0x8002);
    EXPECT_EQ(far.released, (std::vector<uint16_t>{0, 2, 3, 4, 5, 6, 7, 8, 9, 10, 0x8002}));
    far.feed(0x8003);
    EXPECT_EQ(far.released.back(), 0x8003);
}

TEST(loss_control, a_queue_of_1025_releases_from_its_first_number) {
    harness h(15);
    h.feed(0);
    // 1 stays missing; 2 onwards arrive, 50 at a time so that no jump flushes them.
    for (uint16_t s = 2; s <= 1026; ++s)
        h.feed(s);
    ASSERT_GT(h.released.size(), 1u);
    EXPECT_EQ(h.released[0], 0);
    EXPECT_EQ(h.released[1], 2);
    EXPECT_EQ(h.released.back(), 1025);  // one call hands out at most 1024
    h.feed(1027);
    EXPECT_EQ(h.released.back(), 1027);
    EXPECT_EQ(h.released.size(), 1 + 1026u);
}

// Packets in lent buffers: a packet held back keeps its buffer and leaves in it, without a
// copy; a packet that goes on at once, or arrived without a buffer, leaves the buffer with the
// caller. Loss control lets its reference go at its next call.
TEST(loss_control, a_packet_held_back_keeps_its_lent_buffer_and_leaves_in_it) {
    Corvane::CSimpleBufferPoolMostSharing pool("lent", 0);  // outlives what loss control holds
    harness h(3);
    std::vector<const Corvane::CSimpleBuffer*> lent_out;  // buffer of each released view
    std::vector<uint16_t> released;
    const auto feed = [&](uint16_t s, bool in_buffer, bool* kept = nullptr) {
        Corvane::PacketRef lent = Corvane::PacketRef::Adopt(pool.GetBuffer(64));
        uint8_t copy[2];
        uint8_t* bytes = in_buffer ? lent.Get()->GetData() : copy;
        store_be(bytes, s);
        lent.Get()->SetLength(2);
        uint8_t drop = 0;
        uint32_t count = 0;
        const qos_packet_view_t* out = nullptr;
        h.lc.on_packet(s, 2, bytes, 2, &drop, &count, &out, in_buffer ? &lent : nullptr);
        if (kept != nullptr) *kept = !lent;
        if (drop == 0) released.push_back(s);
        for (uint32_t i = 0; i < count; ++i) {
            released.push_back(load_be16(out[i].data));
            lent_out.push_back(out[i].buffer);
            if (out[i].buffer != nullptr) {
                EXPECT_EQ(out[i].data, out[i].buffer->GetData());
            }
            EXPECT_EQ(out[i].length, 2u);
        }
    };
    bool kept = true;
    feed(0, true, &kept);
    EXPECT_FALSE(kept);  // went on at once: the caller still has its buffer
    feed(2, true, &kept);
    EXPECT_TRUE(kept);
    feed(3, false);  // held as a copy of its bytes
    EXPECT_EQ(pool.GetInUseCount(), 1);
    feed(1, true);
    EXPECT_EQ(released, (std::vector<uint16_t>{0, 1, 2, 3}));
    ASSERT_EQ(lent_out.size(), 2u);
    EXPECT_NE(lent_out[0], nullptr);     // 2 in the buffer it came in
    EXPECT_EQ(lent_out[1], nullptr);     // 3 copied
    EXPECT_EQ(pool.GetInUseCount(), 1);  // 2's buffer, until the next call
    feed(4, true);
    EXPECT_EQ(pool.GetInUseCount(), 0);

    // A jump far ahead hands the held packets and itself on in their buffers.
    feed(6, true);
    feed(6 + 60, true, &kept);
    EXPECT_TRUE(kept);
    EXPECT_EQ(released.back(), 66);
    ASSERT_EQ(lent_out.size(), 4u);
    EXPECT_NE(lent_out[2], nullptr);
    EXPECT_NE(lent_out[3], nullptr);
}

TEST(loss_control, after_5_s_of_silence_the_next_packet_goes_on_at_once) {
    harness h(3);
    h.feed_run(0, 4);
    h.feed(8);
    h.clock.now += 5001;
    h.feed(500);
    EXPECT_EQ(h.released.back(), 500);
    EXPECT_EQ(h.last_drop, 0);
    EXPECT_EQ(h.lc.outstanding(), 0u);
}

TEST(loss_control, nack_interval_comes_from_the_unit_and_the_estimate) {
    struct {
        uint8_t unit;
        uint32_t interval;
    } const cases[] = {{0, 100}, {1, 100}, {2, 100}, {3, 120}, {0x83, 120}};
    for (const auto& c : cases) {
        harness h(3);
        h.lc.set_interval_unit(c.unit);
        h.feed_run(0, 4);
        h.feed_run(6, 8);
        h.tick(1);
        // The estimate starts at 100 ms: the unit's 30, 48 and 80 ms stay below it.
        EXPECT_EQ(h.lc.nack_interval(), c.interval) << int(c.unit);
    }
}

TEST(loss_control, nack_lists_hold_512_and_repeat) {
    harness h(3);
    h.lc.set_repeat(2);
    h.lc.set_repeat(9);  // ignored
    // Every number but the multiples of 3 is lost: 680 gaps, each asked for once by a packet.
    for (uint16_t s = 0; s <= 1020; s = static_cast<uint16_t>(s + 3))
        h.feed(s);
    const size_t by_packets = h.sink.nacks.size();
    ASSERT_GT(by_packets, 0u);
    EXPECT_EQ(h.sink.nacks[0], h.sink.nacks[1]);  // each list twice
    h.tick(150);
    ASSERT_EQ(h.sink.nacks.size(), by_packets + 4);
    EXPECT_EQ(h.sink.nacks[by_packets].size(), 512u);
    EXPECT_EQ(h.sink.nacks[by_packets + 1].size(), 512u);
    // 1018 and 1019 are not asked for yet: the packet that revealed them did not scan them.
    EXPECT_EQ(h.sink.nacks[by_packets + 2].size(), 678u - 512);
    EXPECT_EQ(h.sink.nacks[by_packets + 3].size(), 678u - 512);
}

TEST(retrans_delay, estimate_follows_the_upper_tail) {
    retrans_delay_estimator_t e;
    uint32_t now = 0;
    // Fresh 0 and 2: 1 is missing at time 0; its retransmission 120 ms later is a sample.
    auto sample = [&](uint16_t base, uint32_t delay) {
        e.update(base, now, true);
        e.update(static_cast<uint16_t>(base + 2), now, true);
        e.update(static_cast<uint16_t>(base + 1), now + delay, false);
        now += 500;
    };
    for (int i = 0; i < 10; ++i)
        sample(static_cast<uint16_t>(3 * i), i < 6 ? 120 : 420);
    EXPECT_EQ(e.estimate(), 100u);  // the window is not 5 s old yet
    for (int i = 10; i < 25; ++i)
        sample(static_cast<uint16_t>(3 * i), 120);
    // Each 5 s window holds 11 samples (fewer than 20: the half rule); the 420 ms ones are a
    // minority, so the estimate is the 120 ms bucket's upper edge.
    EXPECT_EQ(e.estimate(), 150u);
}

TEST(retrans_delay, twenty_samples_switch_to_the_fifth_rule) {
    retrans_delay_estimator_t e;
    uint32_t now = 0;
    // 15 samples of 60 ms, then 5 of 250 ms: a quarter of 20 lies in the 250 ms bucket, more
    // than the fifth that 20 samples need (the half rule would have kept 100).
    for (int i = 0; i < 20; ++i) {
        const auto base = static_cast<uint16_t>(3 * i);
        e.update(base, now, true);
        e.update(static_cast<uint16_t>(base + 2), now, true);
        e.update(static_cast<uint16_t>(base + 1), now + (i < 15 ? 60 : 250), false);
        now += 260;
    }
    EXPECT_EQ(e.estimate(), 300u);
}

TEST(group_control, a_group_completes_once_and_fec_covers_its_gaps) {
    std::vector<group_ack_entry_t> pending;
    group_control_receiver_t g(&pending);
    const auto a = data_pdu(10, 10, 3), b = data_pdu(11, 10, 3), c = data_pdu(12, 10, 3),
               d = data_pdu(13, 10, 3);
    EXPECT_EQ(g.feed(10, a.data(), a.size(), 0), 0);
    EXPECT_EQ(g.feed(11, b.data(), b.size(), 0), 0);
    EXPECT_EQ(g.feed(12, c.data(), c.size(), 0), 3);
    EXPECT_EQ(pending, (std::vector<group_ack_entry_t>{{10, 0x1234}}));
    EXPECT_EQ(g.feed(13, d.data(), d.size(), 0), 0);

    // An FEC packet (PT 110, first payload byte 4) at 100 covers 100-104; its group is known
    // complete only when its count is reached.
    std::vector<group_ack_entry_t> pending2;
    group_control_receiver_t f(&pending2);
    const auto fec = data_pdu(100, 96, 2, 110, 4);
    f.feed(100, fec.data(), fec.size(), 0);
    EXPECT_FALSE(f.is_recoverable(101 & 0x3ff, 101));  // group not complete: still asked for
    const auto media = data_pdu(96, 96, 2);
    EXPECT_EQ(f.feed(96, media.data(), media.size(), 0), 2);
    for (uint16_t s = 100; s <= 104; ++s)
        EXPECT_TRUE(f.is_recoverable(s & 0x3ff, s)) << s;
    EXPECT_FALSE(f.is_recoverable(105 & 0x3ff, 105));
    EXPECT_FALSE(f.is_recoverable(1024, 100));

    // Sources idle for 300 s go at the next purge.
    EXPECT_EQ(f.source_count(), 1u);
    const auto other = data_pdu(1, 1, 5);
    f.feed(1, other.data(), other.size(), 300000);
    EXPECT_EQ(f.source_count(), 1u);
    EXPECT_FALSE(f.is_recoverable(100 & 0x3ff, 100));
}

TEST(group_control, pending_acknowledgements_stay_at_1020_on_a_loss_free_stream) {
    harness h(3);
    h.lc.set_fec_option(1);
    h.lc.set_peer_fec(true);
    uint8_t drop = 0;
    uint32_t count = 0;
    const qos_packet_view_t* out = nullptr;
    // 16000 packets in groups of 8: 2000 groups complete, and no NACK ever takes them along.
    for (uint32_t s = 0; s < 16000; ++s) {
        auto p = data_pdu(static_cast<uint16_t>(s), static_cast<uint16_t>(s / 8 * 8), 8);
        h.lc.on_packet(static_cast<uint16_t>(s), 2, p.data(), p.size(), &drop, &count, &out);
    }
    EXPECT_EQ(h.lc.counters().fec_groups, 2000u);
    EXPECT_EQ(h.lc.pending_acks(), loss_control_receiver_t::kMaxPendingAcks);
    // The next NACK carries the oldest kept ones first, 170 at a time.
    h.lc.on_packet(16004, 2, nullptr, 0, &drop, &count, &out);
    h.lc.on_packet(16005, 2, nullptr, 0, &drop, &count, &out);
    ASSERT_FALSE(h.sink.acks.empty());
    EXPECT_EQ(h.sink.acks[0].size(), 170u);
    EXPECT_EQ(h.sink.acks[0][0].first, (2000 - 1020) * 8);
    EXPECT_EQ(h.sink.order.substr(0, 2), "gn");
}

TEST(retransmit_cache, one_retransmission_per_35_ms_and_two_generations) {
    std::vector<std::pair<uint32_t, uint32_t>> sent;  // (slot, now)
    retransmit_cache_t cache(2, 0,
                             [&](uint8_t, uint32_t slot, const std::vector<uint8_t>&, uint32_t, uint32_t,
                                 uint32_t now, uint8_t) { sent.emplace_back(slot, now); });
    qos_packet_header_t h;
    const auto p = data_pdu(5, 5, 1);
    h.sequence = 5;
    cache.store(h, p.data(), p.size(), 1, 0, 0);
    h.sequence = 5 + 512;  // same slot, 1 s later: the first moves to the older generation
    cache.store(h, p.data(), p.size(), 1, 0, 1000);
    cache.on_nack(nack_t(2, {5, 5 + 512}), 1100);
    cache.on_nack(nack_t(2, {5}), 1130);  // within 35 ms: skipped
    cache.on_nack(nack_t(2, {5}), 1140);
    EXPECT_EQ(sent.size(), 3u);
    h.sequence = 5 + 1024;  // 2 s after the slot's packet: both generations are emptied
    cache.store(h, p.data(), p.size(), 1, 0, 3001);
    EXPECT_FALSE(cache.retransmit(5, 3002));
    EXPECT_TRUE(cache.retransmit(5 + 1024, 3002));
    EXPECT_FALSE(cache.is_acknowledged(5 + 1024));
    cache.on_nack(nack_t(2, {5 + 1024}), 3100);  // learns the packet's group
    cache.on_group_ack(group_ack_t(2, {{5, 0x1234}}), 3100);
    EXPECT_TRUE(cache.is_acknowledged(5 + 1024));
}

}  // namespace
