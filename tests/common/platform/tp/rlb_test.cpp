// The reliable datagram layer between two package-socket stand-ins: windows, in-order
// delivery across the sequence wrap, duplicates and the window's edges, malformed packets,
// the pass-through of a retry limit of 0, retransmission timing and budget, the failure
// ladder, ack lists, round-trip samples, stream mode and the metric lines.
#include "common/platform/tp/rlb.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

#include "common/platform/tp/src/pkg_socket/channel_slots.h"
#include "common/platform/tp/src/pkg_socket/pkg_socket.h"
#include "common/platform/tp/src/pkg_socket/tp_monitor.h"
#include "common/platform/util/byte_order.h"
#include "common/platform/util/clock.h"
#include "common/platform/util/logger_file.h"
#include "common/platform/util/monitor_log.h"
#include "support/temp_dir.h"
#include "tests/common/platform/tp/rlb_fakes.h"

namespace rlb_test {

using namespace tvn;
using tp_test::ack_packet;
using tp_test::bytes;
using tp_test::chain_of;
using tp_test::data_packet;
using tp_test::fake_lower;
using tp_test::parse;
using tp_test::rlb_pair;

void feed(rlb_t* to, const bytes& packet) {
    to->on_data_indicate(chain_of(packet), nullptr, nullptr);
}

// Every sequence number the ack packets waiting in `lower` cover; the packets are taken.
std::vector<uint16_t> acked(fake_lower* lower, bool timestamps = false) {
    std::vector<uint16_t> out;
    for (const bytes& b : lower->sent) {
        const auto p = parse(b, timestamps);
        for (size_t i = 0; i + 1 < p.acks.size(); i += 2)
            for (uint16_t s = p.acks[i];; ++s) {
                // s is 16 bits wide and the loop ends on equality, so a range such as 65534 to 1
                // is followed over the wrap as 65534, 65535, 0, 1. A test for s <= last would stop
                // at once there.
                out.push_back(s);
                if (s == p.acks[i + 1]) break;
            }
    }
    lower->sent.clear();
    // Padding pairs repeat numbers that are already covered: {0, 2, 0, 0, 0, 0} yields 0, 1, 2, 0,
    // 0, which ends as 0, 1, 2.
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

bool contains(const std::vector<uint16_t>& v, uint16_t s) {
    return std::find(v.begin(), v.end(), s) != v.end();
}

// Ack ticks until the receiver's ack list is empty.
void drain_acks(rlb_pair& p) {
    // A number leaves the ack list after nine lists, so twelve ack ticks are enough to empty it.
    // The clock moves on by 600 ms in doing so.
    for (int i = 0; i < 12; ++i)
        p.tick(50);
    p.clower->sent.clear();
    p.slower->sent.clear();
}

TEST(rlb, window_sizes_and_the_context_version) {
    struct slot_case {
        uint32_t requested, slots;
    } slots[] = {{0, 16}, {17, 16}, {5000, 4096}, {64, 64}, {100, 64}, {4096, 4096}};
    // The table shows the rounding: down to a power of two, 100 to 64 and 17 to 16, with 16 as the
    // least and 4096 as the most.
    for (const auto& c : slots)
        EXPECT_EQ(rlb_t::window_slots(c.requested), c.slots) << c.requested;

    struct session_case {
        int32_t version;
        uint16_t rcv, snd;
        uint32_t want_rcv, want_snd;
        bool datagrams, timestamps;
    } sessions[] = {
        {2, 128, 256, 64, 64, true, false},     // below version 3 both windows are 64
        {3, 128, 256, 128, 256, true, true},    // version 3 takes the context's, timestamps in retransmit mode
        {3, 17, 5000, 16, 4096, false, false},  // a stream has no timestamps
    };
    for (const auto& c : sessions) {
        SCOPED_TRACE(testing::Message() << "version " << c.version << " rcv " << c.rcv << " snd " << c.snd);
        ref_auto_ptr<fake_lower> lower(new fake_lower(c.datagrams, c.version, c.rcv, c.snd));
        ref_auto_ptr<tp_test::recording_sink> sink(new tp_test::recording_sink);
        uuid_t uid;
        uid.generate();
        ref_auto_ptr<rlb_cli_t> s(new rlb_cli_t(0, uid, sink.get(), 10));
        s->on_connect_exx(0, lower.get(), nullptr, lower->ctx.get(), &uid);
        EXPECT_EQ(s->recv_window_size(), c.want_rcv);
        EXPECT_EQ(s->send_window_size(), c.want_snd);
        // Retransmission follows the transport and not the version: with a non-zero retry limit it
        // is on for datagrams and off for a stream.
        EXPECT_EQ(s->retransmit_mode(), c.datagrams);
        EXPECT_EQ(s->timestamps(), c.timestamps);
        EXPECT_EQ(sink->connects, std::vector<int32_t>{0});
        s->close(0);
    }
}

TEST(rlb, messages_cross_numbered_and_in_order_despite_loss_and_reordering) {
    rlb_pair p(true, 3);
    // The fixed seed makes the same packets disappear on every run, so a failure can be repeated.
    std::mt19937 random(136);
    // A third of the packets is lost, both ways, retransmissions and acks included.
    const auto lossy = [&](const bytes&) { return random() % 3 != 0; };
    // One step of the lossy network: the client's packets arrive last first, about two thirds get
    // through in either direction, and then 200 ms pass so that the ack and retransmission timers
    // can act.
    const auto round = [&] {
        std::reverse(p.clower->sent.begin(), p.clower->sent.end());  // the last first
        p.pump(lossy);
        p.tick(200);
    };
    std::vector<bytes> sent;
    for (int i = 0; i < 300; ++i) {
        // Lengths run from 1 to 50 and the fill byte follows i, so neighbouring messages differ:
        // message 57 is eight bytes of value 57. A swapped or lost message shows up in the final
        // comparison.
        sent.push_back(bytes(1 + i % 50, static_cast<uint8_t>(i)));
        int r = rlb_pair::send(p.client.get(), sent.back());
        for (int wait = 0; r == 11 && wait < 100; ++wait) {
            round();  // the window is full until acks come back
            // The refused message was released by send, so a new chain is built from the stored
            // bytes for the next attempt.
            r = rlb_pair::send(p.client.get(), sent.back());
        }
        ASSERT_EQ(r, 19) << i;
        if (i % 10 == 9) round();
    }
    // Delivery alone is not the end: the last acks can be lost as well, so the rounds go on until
    // the client has nothing in flight, with 200 as the limit.
    for (int r = 0; r < 200 && (p.ssink->messages.size() < sent.size() || p.client->in_flight()); ++r)
        round();
    EXPECT_EQ(p.ssink->messages, sent);
    EXPECT_EQ(p.client->in_flight(), 0u) << "everything acknowledged";
}

TEST(rlb, delivery_stays_in_order_across_the_sequence_wrap) {
    rlb_pair p(true, 2);
    // Numbers 0 to 65533 bring the receiver to 65534, the number it expects next. From there a few
    // packets are enough to cross the wrap.
    for (uint32_t s = 0; s < 65534; ++s)
        feed(p.server.get(), data_packet(static_cast<uint16_t>(s), {}));
    ASSERT_EQ(p.server->latest(), 65534);
    p.ssink->messages.clear();
    // 1, 65535 and 0 arrive ahead of 65534 and are held back. A plain comparison of numbers would
    // take 0 and 1 for old ones.
    feed(p.server.get(), data_packet(1, {'d'}));
    feed(p.server.get(), data_packet(65535, {'b'}));
    feed(p.server.get(), data_packet(0, {'c'}));
    EXPECT_TRUE(p.ssink->messages.empty()) << "65534 is still missing";
    feed(p.server.get(), data_packet(65534, {'a'}));
    EXPECT_EQ(p.ssink->messages, (std::vector<bytes>{{'a'}, {'b'}, {'c'}, {'d'}}));
    // Four messages on from 65534 is 65538, which is 2 in 16 bits.
    EXPECT_EQ(p.server->latest(), 2);
}

TEST(rlb, a_duplicate_is_acknowledged_again_and_delivered_once) {
    rlb_pair p(true, 2);
    feed(p.server.get(), data_packet(0, {'x'}));
    // Takes the first arrival's number out of the ack list. An ack seen after the second copy can
    // then only be due to that copy.
    drain_acks(p);
    feed(p.server.get(), data_packet(0, {'x'}));
    p.tick(50);
    EXPECT_TRUE(contains(acked(p.slower.get()), 0));
    EXPECT_EQ(p.ssink->messages.size(), 1u);
    EXPECT_EQ(p.server->counters().duplicates, 1u);
}

TEST(rlb, an_arrival_out_of_order_is_acknowledged_at_once_and_in_order_every_fifth) {
    // For {0, 2, 1} the 2 opens a hole and is acknowledged at once as the pairs 0-0 and 2-2; the 1
    // then closes it and the second ack carries the single range 0-2. Lists are filled up to three
    // pairs with numbers they already cover, so the padding acknowledges nothing new.
    struct arrival_case {
        std::vector<uint16_t> arrivals;
        size_t acks;                     // ack packets sent on the arrivals, no tick
        std::vector<uint16_t> last_ack;  // the pairs of the last of them
    } cases[] = {
        {{0, 1, 2, 3}, 0, {}},
        {{0, 1, 2, 3, 4}, 1, {0, 4, 0, 0, 0, 0}},
        {{0, 2}, 1, {0, 0, 2, 2, 2, 2}},             // a hole opened
        {{0, 2, 1}, 2, {0, 2, 0, 0, 0, 0}},          // and filled
        {{0, 0}, 1, {0, 0, 0, 0, 0, 0}},             // a copy again: its ack was lost
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.arrivals));
        // A fresh pair for each case, because the count towards the fifth in-order arrival and the
        // ack list would otherwise carry over.
        rlb_pair p(true, 2);
        for (uint16_t s : c.arrivals)
            feed(p.server.get(), data_packet(s, {'a'}));
        ASSERT_EQ(p.slower->sent.size(), c.acks);
        if (c.acks) {
            EXPECT_EQ(parse(p.slower->sent.back(), false).acks, c.last_ack);
        }
    }
}

TEST(rlb, a_lost_packet_is_sent_again_once_a_later_one_is_acknowledged_not_on_the_timer) {
    struct loss_case {
        const char* name;
        uint32_t copies_lost;  // of sequence number 1
        uint32_t repairs;
    } cases[] = {
        {"the first copy", 1, 1},
        // The repair is lost too: the next message's ack shows it.
        {"the first copy and its repair", 2, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        rlb_pair p(true, 2);
        uint32_t lost = 0;
        // Drops copies of number 1 until the case's count is reached. The type has to be checked
        // as well, since seq means nothing in an ack packet.
        const auto keep = [&](const bytes& b) {
            const auto packet = parse(b, false);
            if (packet.type == 13 && packet.seq == 1 && lost < c.copies_lost) {
                ++lost;
                return false;
            }
            return true;
        };
        std::vector<bytes> sent;
        for (uint8_t i = 0; i < 8; ++i) {
            sent.push_back({i});
            ASSERT_EQ(rlb_pair::send(p.client.get(), sent.back()), 19);
            // Message 2 arrives without 1 before it, so its ack names 0 and 2 and the client sends
            // 1 again within the same pump. If that copy is lost too, the ack for message 3 brings
            // the second repair.
            p.pump(keep);  // the clock stands still: no tick runs
        }
        EXPECT_EQ(p.ssink->messages, sent);
        EXPECT_EQ(p.client->counters().repaired, c.repairs);
        EXPECT_EQ(p.client->counters().retransmitted, c.repairs) << "nothing that arrived went again";
        EXPECT_EQ(p.client->sends_of(1), 0u) << "acknowledged";
    }
}

TEST(rlb, the_window_edges_decide_what_is_stored_and_acknowledged) {
    rlb_pair p(true, 2);  // a 64-slot window
    for (uint16_t s = 0; s < 100; ++s)
        feed(p.server.get(), data_packet(s, {}));
    ASSERT_EQ(p.server->latest(), 100);
    // Numbers 0 to 99 are still in the ack list here. Without this the duplicate 36 would appear
    // as acknowledged because of its first arrival.
    drain_acks(p);
    // With 100 expected next and 64 slots, 36 to 163 are accepted: 35 and 164 lie just outside and
    // must not be acknowledged, since an ack for a dropped packet would make the sender forget it.
    struct edge_case {
        uint16_t seq;
        bool acknowledged;
    } cases[] = {
        {100 - 64 - 1, false},  // one below m_latest - size: dropped
        {100 - 64, true},       // the window's lower edge: a duplicate, acknowledged again
        {100 + 64 - 1, true},   // the upper edge: stored
        {100 + 64, false},      // beyond it: dropped
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.seq);
        feed(p.server.get(), data_packet(c.seq, {'e'}));
        p.tick(50);
        EXPECT_EQ(contains(acked(p.slower.get()), c.seq), c.acknowledged);
        drain_acks(p);
    }
    // 163 was stored and acknowledged, but 100 to 162 are missing before it, so nothing could be
    // delivered.
    EXPECT_EQ(p.server->latest(), 100) << "nothing new delivered";
}

TEST(rlb, malformed_packets_are_dropped_on_datagrams_and_end_a_stream) {
    // 32 is an even count, so this case is refused for the length of its list and not for an
    // unpaired entry.
    const std::vector<uint16_t> thirty_two(32, 1);
    struct bad_case {
        const char* name;
        bytes packet;
    } cases[] = {
        {"odd ack count", data_packet(0, {'p'}, {1, 2, 3})},
        {"32 entries in a plain data packet", data_packet(0, {'p'}, thirty_two)},
        {"odd count in an ack packet", ack_packet({4, 5, 6})},
        {"unknown type", {99, 0, 0}},
        {"cut short", {13, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        {
            rlb_pair p(true, 2);
            feed(p.server.get(), c.packet);
            EXPECT_TRUE(p.ssink->errors.empty());
            EXPECT_TRUE(p.ssink->closes.empty());
            EXPECT_FALSE(p.slower->closed);
            // Uses number 0 once more. Two of the bad packets carried that number, and had one
            // been noted as received, this packet would be dropped as a duplicate.
            feed(p.server.get(), data_packet(0, {'o', 'k'}));
            EXPECT_EQ(p.ssink->messages, (std::vector<bytes>{{'o', 'k'}})) << "the session goes on";
        }
        {
            rlb_pair p(false, 2);
            feed(p.server.get(), c.packet);
            // On a stream the same input is fatal: the user gets 524 both as an error and as the
            // close, and the lower socket is closed with it.
            EXPECT_EQ(p.ssink->errors, std::vector<int32_t>{524});
            EXPECT_EQ(p.ssink->closes, std::vector<int32_t>{524});
            EXPECT_TRUE(p.slower->closed);
            EXPECT_EQ(p.slower->close_reason, 524);
        }
    }
}

TEST(rlb, a_retry_limit_of_zero_passes_messages_through_without_a_timer) {
    rlb_pair p(true, 3, /*retries=*/0);
    EXPECT_FALSE(p.client->timer_running());
    EXPECT_FALSE(p.server->timer_running());
    // The result is 0 and not 19: the session keeps no copy to repeat, so send releases the
    // message itself.
    EXPECT_EQ(rlb_pair::send(p.client.get(), {'a', 'b', 'c'}), 0);
    ASSERT_EQ(p.clower->sent.size(), 1u);
    EXPECT_EQ(p.clower->sent[0], (bytes{'a', 'b', 'c'})) << "no number, no header";
    feed(p.server.get(), {'x', 'y'});
    EXPECT_EQ(p.ssink->messages, (std::vector<bytes>{{'x', 'y'}}));
    // 1000 ms is well past the 150 ms after which a session with retransmission would first send
    // again.
    p.tick(1000);
    EXPECT_EQ(p.clower->sent.size(), 1u) << "nothing is sent again";
}

TEST(rlb, a_packet_times_out_after_sends_times_rtt_plus_100_up_to_the_ceiling) {
    rlb_pair p(true, 2);
    ASSERT_EQ(rlb_pair::send(p.client.get(), {'m'}), 19);
    p.clower->sent.clear();  // lost
    // The cases build on one another, because each expiry adds a send to the same packet. Their
    // order therefore matters: the third case is the third send, 3 x 1000 + 100 = 3100, which is
    // cut to 2000.
    struct wait_case {
        uint32_t rtt_sample;  // 0: keep
        uint32_t due_after;
    } cases[] = {
        {0, 150},     // 1 x 50 + 100
        {0, 200},     // 2 x 50 + 100
        {1000, 2000}, // 3 x 1000 + 100 above the 2000 ms ceiling
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.due_after);
        if (c.rtt_sample) {
            uint32_t v = c.rtt_sample;
            // Option 9 feeds the session a round-trip sample. A rising one is taken as it is, so
            // the round-trip time is 1000 from here on.
            p.client->set_opt(9, &v);
        }
        // Stops one millisecond short of the deadline and then steps onto it, so the test fails if
        // the wait is off by one in either direction.
        rlb_pair::clock += c.due_after - 1;
        p.client->timer_work();
        EXPECT_TRUE(p.clower->sent.empty()) << "not yet";
        rlb_pair::clock += 1;
        p.client->timer_work();
        ASSERT_EQ(p.clower->sent.size(), 1u);
        EXPECT_EQ(parse(p.clower->sent[0], false).seq, 0);
        p.clower->sent.clear();
    }
}

TEST(rlb, the_retransmission_budget_falls_from_8_to_4_to_2) {
    rlb_pair p(true, 2);
    for (int i = 0; i < 20; ++i)
        ASSERT_EQ(rlb_pair::send(p.client.get(), {static_cast<uint8_t>(i)}), 19);
    p.clower->sent.clear();
    std::vector<size_t> per_tick;
    for (int t = 0; t < 12; ++t) {
        // 2000 ms is the longest wait there is, so all 20 packets are due on every tick and the
        // number sent shows the budget alone.
        p.tick(2000);
        per_tick.push_back(p.clower->sent.size());
        p.clower->sent.clear();
    }
    EXPECT_EQ(per_tick, (std::vector<size_t>{8, 8, 8, 8, 8, 4, 4, 4, 4, 4, 2, 2}));
    EXPECT_EQ(p.client->budget(), 2u);
}

TEST(rlb, late_odd_attempts_go_out_inverted_with_timestamps) {
    rlb_pair p(true, 3);
    ASSERT_TRUE(p.client->timestamps());
    const bytes payload = {0x00, 0x5A, 0xFF};
    ASSERT_EQ(rlb_pair::send(p.client.get(), payload), 19);
    p.clower->sent.clear();
    for (uint32_t sends = 1; sends <= 14; ++sends) {
        SCOPED_TRACE(sends);
        p.tick(2000);
        ASSERT_EQ(p.clower->sent.size(), 1u);
        const auto packet = parse(p.clower->sent[0], true);
        p.clower->sent.clear();
        // sends is the number of times the packet has gone out before this tick. Within the 14
        // rounds that makes 11 and 13 the inverted ones, marked by type 82 so the receiver knows
        // to turn them back.
        const bool inverted = sends > 10 && sends % 2 == 1;
        EXPECT_EQ(packet.type, inverted ? 82 : 13);
        bytes expect = payload;
        if (inverted)
            for (auto& b : expect)
                b = static_cast<uint8_t>(~b);
        EXPECT_EQ(packet.payload, expect);
    }
    // The receiver turns the payload back.
    rlb_pair q(true, 3);
    // Here the bytes are inverted by hand, 0x5A as 0xA5, so the receiver is checked without
    // relying on the sender's own inversion.
    feed(q.server.get(), data_packet(0, {0xFF, 0xA5, 0x00}, {}, true, 82));
    EXPECT_EQ(q.ssink->messages, std::vector<bytes>{payload});
}

TEST(rlb, sixty_sends_fail_the_connection_three_times_then_close_it) {
    rlb_pair p(true, 2);
    ASSERT_EQ(rlb_pair::send(p.server.get(), {'z'}), 19);
    std::vector<int32_t> failures;
    for (int round = 0; round < 4; ++round) {
        SCOPED_TRACE(round);
        int ticks = 0;
        // Runs until the session stops its timer. The bound of 100 ends the loop if it does not
        // stop.
        while (p.server->timer_running() && ticks < 100) {
            p.tick(2000);
            ++ticks;
        }
        // The first send happened before the ticks, so 59 more reach 60. A reconnection sets the
        // count to 30, which leaves 30 for each later round.
        EXPECT_EQ(ticks, round == 0 ? 59 : 30) << "up to 60 sends, then from 30 again";
        if (round < 3) {
            EXPECT_EQ(p.ssink->sends.back(), 509);
            EXPECT_EQ(p.server->failures(), static_cast<uint32_t>(round + 1));
            EXPECT_EQ(p.slower->close_reason, 509);
            // The client comes back on a new socket.
            p.slower = new fake_lower(true, 2);
            p.server->on_connect_ex(510, p.slower.get(), nullptr, nullptr);
            EXPECT_TRUE(p.server->timer_running());
            EXPECT_EQ(p.server->sends_of(0), 30u);
        }
    }
    // The fourth time the 60 sends are used up there is no further 509 to wait on: the session
    // closes with 517.
    EXPECT_EQ(p.ssink->closes, std::vector<int32_t>{517});
}

TEST(rlb, ack_lists_are_bounded_padded_and_repeated_nine_times) {
    rlb_pair p(true, 3, 1000, 256);
    // Every other number: each one a pair of its own. Each arrival opens a hole and would be
    // acknowledged at once; the lower socket refuses the first of those acks, and no other is
    // built while it waits, so the list keeps its entries for the lists below.
    p.slower->refuse = 11;
    // Numbers 0, 2, ... 254 are 128 ranges of a single number, 256 entries in all. That is more
    // than any of the lists below may carry, so the limits are what the sizes show.
    for (uint16_t s = 0; s < 256; s += 2)
        feed(p.server.get(), data_packet(s, {}, {}, true));
    EXPECT_EQ(p.server->counters().acks_at_once, 1u);
    p.slower->refuse = 0;
    msg_db_t* handshake = nullptr;
    // Option 12 builds the ack that goes into a handshake and gives the caller a chain to release.
    // Its 16 entries are 8 ranges.
    ASSERT_EQ(p.server->get_opt(12, &handshake), 0);
    EXPECT_EQ(parse(tp_test::bytes_of(handshake), true).acks.size(), 16u) << "a handshake ack carries 16";
    handshake->release();
    p.tick(50);
    ASSERT_EQ(p.slower->sent.size(), 2u) << "the waiting ack, then the tick's";
    EXPECT_EQ(parse(p.slower->sent[1], true).acks.size(), 128u) << "an ack packet carries 128";
    p.slower->sent.clear();
    ASSERT_EQ(rlb_pair::send(p.server.get(), {'d'}), 19);
    ASSERT_EQ(p.slower->sent.size(), 1u);
    EXPECT_EQ(parse(p.slower->sent[0], true).acks.size(), 8u) << "a data packet carries 8 entries";
    p.slower->sent.clear();

    // One number alone: an ack packet pads to 3 pairs, and the number leaves after 9 lists.
    rlb_pair q(true, 2);
    feed(q.server.get(), data_packet(0, {}));
    std::vector<size_t> lists;
    // Eleven ticks for nine expected lists: the last two show that nothing more is sent once the
    // number has left.
    for (int i = 0; i < 11; ++i) {
        q.tick(50);
        for (const bytes& b : q.slower->sent) {
            const auto packet = parse(b, false);
            EXPECT_EQ(packet.acks, (std::vector<uint16_t>{0, 0, 0, 0, 0, 0}));
        }
        lists.push_back(q.slower->sent.size());
        q.slower->sent.clear();
    }
    EXPECT_EQ(lists, (std::vector<size_t>{1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0}));
}

TEST(rlb, round_trip_samples_are_clamped_and_a_falling_one_averaged) {
    rlb_pair p(true, 2);
    // Samples are held between 40 and 1000, and the rows run in sequence. After 1000 the 500 gives
    // (1000 + 500) / 2 = 750, and the final 40 gives (750 + 40) / 2 = 395.
    struct rtt_case {
        uint32_t sample, rtt;
    } cases[] = {{10, 40}, {2000, 1000}, {500, 750}, {750, 750}, {40, 395}};
    for (const auto& c : cases) {
        uint32_t v = c.sample;
        p.client->set_opt(9, &v);
        EXPECT_EQ(p.client->rtt(), c.rtt) << c.sample;
        EXPECT_EQ(p.csink->rtts.back(), c.rtt) << "the user hears the result";
    }
}

TEST(rlb, a_stream_resends_only_after_a_reconnection_and_fails_after_a_30_s_stall) {
    // The monitor log is looked for under the configuration directory, so it is moved to a
    // temporary one before the session exists. home is declared first and therefore outlives the
    // variable that names it.
    miravon::test::temp_dir home;
    miravon::test::scoped_env config("XDG_CONFIG_HOME", home.path());
    rlb_pair p(false, 2);
    for (uint8_t i = 0; i < 3; ++i)
        ASSERT_EQ(rlb_pair::send(p.server.get(), {i}), 19);
    p.slower->sent.clear();
    // 29990 and then 10 ms make exactly 30 s, so the first check covers the last moment before the
    // stall is reported.
    p.tick(29990);
    EXPECT_TRUE(p.slower->sent.empty()) << "no retransmission on a stream";
    p.tick(10);
    EXPECT_EQ(p.ssink->sends, std::vector<int32_t>{509});
    EXPECT_EQ(p.slower->close_reason, 509);
    ASSERT_NE(monitor_log_file(), nullptr);
    std::ifstream log(monitor_log_file()->file_name());
    std::stringstream text;
    text << log.rdbuf();
    EXPECT_NE(text.str().find(",RLB-SENDBUF,0,"), std::string::npos) << text.str();

    p.slower = new fake_lower(false, 2);
    p.server->on_connect_ex(510, p.slower.get(), nullptr, nullptr);
    std::vector<uint16_t> resent;
    for (const bytes& b : p.slower->sent)
        resent.push_back(parse(b, false).seq);
    // The three packets go out with the reconnection itself; no tick has run since the new socket
    // arrived.
    EXPECT_EQ(resent, (std::vector<uint16_t>{0, 1, 2})) << "everything in flight, oldest first";
    EXPECT_EQ(p.ssink->sends, (std::vector<int32_t>{509, 510, 0}));
}

TEST(rlb, a_fourth_stream_reconnection_within_10_s_is_reported) {
    // The first and the fourth reconnection are three gaps apart: 3 x 3000 is 9 s and falls within
    // the 10 s, 3 x 3400 is 10.2 s and does not.
    struct burst_case {
        uint32_t gap_ms;
        bool reported;
    } cases[] = {{3000, true}, {3400, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.gap_ms);
        rlb_pair p(false, 2);
        for (int i = 0; i < 4; ++i) {
            // Reports the reconnection to the session the way its lower socket would, without
            // replacing that socket.
            p.client->on_send(510, nullptr);
            rlb_pair::clock += c.gap_ms;
        }
        EXPECT_EQ(std::count(p.csink->sends.begin(), p.csink->sends.end(), 519), c.reported ? 1 : 0);
    }
}

TEST(rlb, metric_lines_carry_the_fields_in_order_within_the_token_budget) {
    rlb_pair p(true, 3);
    ASSERT_TRUE(p.server->metrics_running());
    // Plants a known sample, so the thread-CPU field can be compared with a fixed text.
    thread_cpu_t::instance()->sample(now_ms() + 2000, 7);
    // The manager is one for the whole process, so its tokens and its count of refused lines
    // depend on the tests before this one. The refill and take_refused bring both to a known
    // state.
    monitor_mgr* mgr = monitor_mgr::instance();
    mgr->tick(now_ms() + 1800000);  // a full refill: two tokens
    mgr->take_refused();
    p.server->on_send(509, nullptr);
    p.server->on_send(510, nullptr);
    p.server->on_send(509, nullptr);  // no token left
    ASSERT_EQ(p.ssink->monitor_lines.size(), 2u);
    // Lies at least one further full period after the first refill, so there is a token again for
    // the third line.
    mgr->tick(now_ms() + 2 * 1800000 + 10);
    p.server->on_send(510, nullptr);
    ASSERT_EQ(p.ssink->monitor_lines.size(), 3u);

    std::vector<std::vector<std::string>> lines;
    for (const std::string& l : p.ssink->monitor_lines) {
        std::vector<std::string> fields;
        std::stringstream in(l);
        // getline yields no extra empty field for the comma at the end of a line, which is why
        // that comma is checked separately and the count is 11.
        for (std::string f; std::getline(in, f, ',');)
            fields.push_back(f);
        lines.push_back(fields);
        EXPECT_EQ(l.back(), ',');
    }
    EXPECT_EQ(lines[0][0], "TP_S_METRIC");
    EXPECT_EQ(lines[0][1], p.server->uid().to_string());
    EXPECT_EQ(lines[0][2], "509");
    EXPECT_EQ(lines[1][2], "510");
    EXPECT_EQ(lines[0][3], "0");
    EXPECT_EQ(lines[2][3], "1") << "the refused line is counted in the next one";
    ASSERT_EQ(lines[0].size(), 11u) << "tag, uid, code, refused, rtt, loss, two bandwidths, empty, cpu, queues";
    EXPECT_EQ(lines[0][8], "");
    EXPECT_EQ(lines[0][9], "|7|") << "the thread-CPU text";
}

// ---- the package sockets in mode 2, joined through in-memory inner sockets

using tp_test::fake_inner;
using tp_test::recording_sink;

// The connector's side of a package client: each reconnect is a fresh in-memory inner socket.
class fake_owner final : public counted_interfaces_t<ref_count_t<null_lock>, pkg_owner_it> {
public:
    explicit fake_owner(int32_t kind_bits) : kind_(kind_bits) {}
    bool auth_pending() override { return auth; }
    void on_given_up(int32_t code) override { given_up.push_back(code); }
    int reconnect() override {
        if (!client) return 9;
        // Counted before the outcome is known, so a failed attempt shows in reconnects as well.
        ++reconnects;
        if (unreachable) {
            // The failure arrives inside the call, before reconnect returns 0: starting the
            // attempt worked, the connection did not.
            client->on_connect_ex(502, nullptr, nullptr, nullptr);
            return 0;
        }
        inner = new fake_inner(kind_);
        // Version and retry limit are in the context before the client hears of the connection,
        // because the session is set up from them.
        inner->local->m_version = 3;
        inner->local->m_retries = 1000;
        client->on_connect_ex(0, inner.get(), nullptr, inner->peer.get());
        return 0;
    }
    void detach() override { client = nullptr; }

    // A plain pointer without a reference. detach clears it, and from then on reconnect answers 9.
    tvn::pkg_cli_t* client = nullptr;
    ref_auto_ptr<fake_inner> inner;
    std::vector<int32_t> given_up;
    bool auth = false;         // a proxy on the way waits for credentials
    bool unreachable = false;  // every new connection fails
    int reconnects = 0;

private:
    int32_t kind_;
};

// One package server socket of the channel's server side, as an acceptor makes them.
struct server_leg {
    // peer_port: the port its client sends from.
    explicit server_leg(int32_t kind_bits, uint16_t peer_port = 9001)
        : server(new pkg_svr_t(0)), inner(new fake_inner(kind_bits)), sink(new recording_sink) {
        // The peer's address and port are replaced before the connection is reported, since a
        // pinned channel is compared against them when a client comes back.
        inner->peer = socket_ctx_t::create("127.0.0.1", peer_port, kind_bits, 0, 0, nullptr);
        server->set_clock(&rlb_pair::now);
        server->set_sink(sink.get());
        server->on_connect_ex(0, inner.get(), nullptr, nullptr);
    }
    ref_auto_ptr<pkg_svr_t> server;
    ref_auto_ptr<fake_inner> inner;
    ref_auto_ptr<recording_sink> sink;
};

struct reliable_pair {
    explicit reliable_pair(int32_t kind_bits)
        : kind(kind_bits),
          owner(new fake_owner(kind_bits)),
          client(new pkg_cli_t(kModeReliable, owner.get())),
          csink(new recording_sink),
          leg(new server_leg(kind_bits)) {
        // The client needs its owner at construction, so the link in the other direction can only
        // be made afterwards.
        owner->client = client.get();
        client->set_clock(&rlb_pair::now);
        client->set_sink(csink.get());
        owner->inner = new fake_inner(kind_bits);
        owner->inner->local->m_version = 3;
        owner->inner->local->m_retries = 1000;
    }
    ~reliable_pair() {
        // The sessions close before the package sockets that carry them. leg is used here without
        // a check, so a test that moves it away has to put a new one in its place.
        if (csink->socket) csink->socket->close(0);
        if (leg->sink->socket) leg->sink->socket->close(0);
        client->close(0);
        leg->server->close(0);
    }
    void connect() { client->on_connect_ex(0, owner->inner.get(), nullptr, owner->inner->peer.get()); }
    void pump() {
        for (int round = 0; round < 30 && (!owner->inner->sent.empty() || !leg->inner->sent.empty()); ++round) {
            move(owner->inner.get(), leg->server.get());
            move(leg->inner.get(), client.get());
        }
    }
    static void move(fake_inner* from, pkg_t* to) {
        std::vector<bytes> units;
        units.swap(from->sent);
        for (const bytes& u : units)
            to->on_data_indicate(chain_of(u), nullptr, nullptr);
    }
    // Through the session sockets the users were given.
    static int send(recording_sink* user, const bytes& payload) {
        msg_db_t* m = chain_of(payload);
        async_socket_param_t param;
        const int r = user->socket->send_post(m, nullptr, &param);
        if (r != 19) m->release();
        return r;
    }

    int32_t kind;
    ref_auto_ptr<fake_owner> owner;
    ref_auto_ptr<pkg_cli_t> client;
    ref_auto_ptr<recording_sink> csink;
    // Held by pointer so that a test can set the old server side apart and let the client come
    // back to a new one.
    std::unique_ptr<server_leg> leg;
};

TEST(pkg_reliable, a_new_channel_gets_a_session_on_both_sides_and_the_next_slot) {
    for (int32_t kind_bits : {kind::pkg, kind::pkg | kind::tcp}) {
        SCOPED_TRACE(kind_bits);
        // Takes a slot and holds it through the handshake, which makes the next channel number
        // predictable: it has to be before + 1. It is given back once the channel exists.
        const uint32_t before = channel_slots_t::instance()->allocate();
        reliable_pair p(kind_bits);
        p.connect();
        p.pump();
        channel_slots_t::instance()->release(before);
        ASSERT_EQ(p.csink->connects, std::vector<int32_t>{0});
        ASSERT_EQ(p.leg->sink->connects, std::vector<int32_t>{0});
        // The casts show that the users were handed the reliable sessions and not the package
        // sockets below them.
        EXPECT_NE(dynamic_cast<rlb_cli_t*>(p.csink->socket.get()), nullptr);
        EXPECT_NE(dynamic_cast<rlb_svr_t*>(p.leg->sink->socket.get()), nullptr);
        EXPECT_EQ(p.leg->server->channel_id(), before + 1);
        EXPECT_EQ(p.client->channel_id(), before + 1);
        EXPECT_EQ(rlb_svr_t::find_by_id(before + 1, false).get(), p.leg->sink->socket.get()) << "registered";
        EXPECT_TRUE(p.client->extended());
        EXPECT_TRUE(static_cast<rlb_t*>(p.leg->sink->socket.get())->extended());
        for (uint8_t i = 0; i < 5; ++i) {
            ASSERT_EQ(reliable_pair::send(p.csink.get(), {'u', i}), 19);
            ASSERT_EQ(reliable_pair::send(p.leg->sink.get(), {'d', i}), 19);
        }
        p.pump();
        ASSERT_EQ(p.leg->sink->messages.size(), 5u);
        ASSERT_EQ(p.csink->messages.size(), 5u);
        EXPECT_EQ(p.leg->sink->messages[4], (bytes{'u', 4}));
        EXPECT_EQ(p.csink->messages[4], (bytes{'d', 4}));
    }
}

TEST(pkg_reliable, a_broken_inner_socket_reconnects_the_channel_and_the_transfer_resumes) {
    for (int32_t kind_bits : {kind::pkg, kind::pkg | kind::tcp}) {
        SCOPED_TRACE(kind_bits);
        reliable_pair p(kind_bits);
        p.connect();
        p.pump();
        ASSERT_EQ(p.csink->connects, std::vector<int32_t>{0});
        const uint32_t channel = p.client->channel_id();
        ASSERT_EQ(reliable_pair::send(p.csink.get(), {'a'}), 19);
        // The client has counted 'a' as sent but it will not arrive, so only a retransmission over
        // the new connection can deliver it.
        p.owner->inner->sent.clear();  // lost with the connection
        // The inner socket dies: the client's session reconnects through the owner.
        ref_auto_ptr<fake_inner> dead = p.owner->inner;
        p.client->on_close(502, dead.get());
        EXPECT_EQ(p.csink->sends, std::vector<int32_t>{509});
        ASSERT_NE(p.owner->inner.get(), dead.get()) << "a new inner socket";
        EXPECT_EQ(p.client->state(), pkg_t::handshaking);
        ASSERT_EQ(reliable_pair::send(p.csink.get(), {'b'}), 19) << "kept while reconnecting";
        // The reconnecting request reaches a fresh server socket, which finds the session.
        auto old_leg = std::move(p.leg);
        p.leg = std::make_unique<server_leg>(kind_bits);
        p.pump();
        EXPECT_EQ(p.client->state(), pkg_t::established);
        EXPECT_EQ(p.client->channel_id(), channel);
        EXPECT_EQ(p.leg->server->channel_id(), channel);
        EXPECT_EQ(p.leg->sink->connects, std::vector<int32_t>{510})
            << "the new socket's user is only told that the connection went to its channel's session";
        EXPECT_TRUE(old_leg->inner->closed);
        EXPECT_NE(std::find(old_leg->sink->sends.begin(), old_leg->sink->sends.end(), 510), old_leg->sink->sends.end());
        EXPECT_NE(std::find(p.csink->sends.begin(), p.csink->sends.end(), 510), p.csink->sends.end());
        for (int i = 0; i < 20 && old_leg->sink->messages.size() < 2; ++i) {
            p.leg->server->timer_work();
            // 2000 ms is the longest retransmission wait, so a packet still in flight is due on
            // every pass. The timers are run by hand, for the package sockets and for both
            // sessions.
            rlb_pair::clock += 2000;
            p.client->timer_work();
            static_cast<rlb_t*>(p.csink->socket.get())->timer_work();
            static_cast<rlb_t*>(old_leg->sink->socket.get())->timer_work();
            p.pump();
        }
        EXPECT_EQ(old_leg->sink->messages, (std::vector<bytes>{{'a'}, {'b'}})) << "nothing lost";
        // The pair's destructor closes just the leg it holds at the end, so the one set apart is
        // closed here.
        if (old_leg->sink->socket) old_leg->sink->socket->close(0);
        old_leg->server->close(0);
    }
}

TEST(pkg_reliable, an_unreachable_peer_is_given_up_then_tried_again_or_ends_in_silence) {
    // A reconnection whose connection fails waits for the give-up timer. Within the keep-alive
    // period the session then tries again; past it the channel has gone silent and the user
    // hears so.
    for (const bool past_alive : {false, true}) {
        SCOPED_TRACE(past_alive);
        reliable_pair p(kind::pkg);
        p.connect();
        p.pump();
        ASSERT_EQ(p.csink->connects, std::vector<int32_t>{0});
        // Set before the socket is lost, so that the first reconnection already fails.
        p.owner->unreachable = true;
        p.client->on_close(502, p.owner->inner.get());
        ASSERT_EQ(p.owner->reconnects, 1);
        EXPECT_TRUE(p.client->giving_up()) << "the failed connection is not given up at once";
        EXPECT_TRUE(p.csink->closes.empty());
        // Both steps are long enough for the give-up timer; just the 120 s one also passes the
        // keep-alive period. That difference decides between a second attempt and the close.
        rlb_pair::clock += past_alive ? 120000 : pkg_cli_t::kGiveUpMs;
        p.client->giveup_work();
        EXPECT_NE(std::find(p.owner->given_up.begin(), p.owner->given_up.end(), 509), p.owner->given_up.end());
        if (past_alive) {
            EXPECT_EQ(p.owner->reconnects, 1) << "no further attempt";
            ASSERT_FALSE(p.csink->closes.empty());
            EXPECT_EQ(p.csink->closes.back(), pkg_rc::silent);
        } else {
            EXPECT_EQ(p.owner->reconnects, 2) << "tried again";
            EXPECT_TRUE(p.csink->closes.empty());
            EXPECT_TRUE(p.client->giving_up());
        }
        p.owner->unreachable = false;
    }
}

TEST(pkg_reliable, the_keep_alive_clock_holds_still_while_a_proxy_waits_for_credentials) {
    reliable_pair p(kind::pkg);
    p.connect();
    p.pump();
    ASSERT_EQ(p.client->state(), pkg_t::established);
    p.owner->auth = true;
    rlb_pair::clock += 120000;
    p.client->timer_work();
    EXPECT_EQ(p.client->state(), pkg_t::established) << "silence is not counted while credentials are asked";
    EXPECT_TRUE(p.csink->closes.empty());
    p.owner->auth = false;
    // The clock has not moved since the last run. The 120 s that passed during the wait are still
    // there and count as soon as auth_pending answers false.
    p.client->timer_work();
    EXPECT_NE(p.client->state(), pkg_t::established) << "once they are given, the silence counts";
}

TEST(pkg_reliable, a_data_pdu_of_a_known_channel_on_a_new_socket_asks_its_client_to_reconnect) {
    reliable_pair p(kind::pkg);
    p.connect();
    p.pump();
    const uint32_t channel = p.client->channel_id();
    ASSERT_NE(rlb_svr_t::find_by_id(channel, false).get(), nullptr);
    // The client now sends from another port: a new server socket gets the channel's data.
    for (const uint32_t to : {channel, channel + 1000}) {
        SCOPED_TRACE(to);
        server_leg stranger(kind::pkg);
        // Type 5, a two-byte number 1, the channel in four bytes with the high one first, a zero
        // flags byte, then the payload. There is no length, as this is a datagram.
        const bytes data = {5,
                            0,
                            1,
                            static_cast<uint8_t>(to >> 24),
                            static_cast<uint8_t>(to >> 16),
                            static_cast<uint8_t>(to >> 8),
                            static_cast<uint8_t>(to),
                            0,
                            'h',
                            'e',
                            'l',
                            'l',
                            'o'};
        stranger.server->on_data_indicate(chain_of(data), nullptr, nullptr);
        if (to == channel) {
            // A close pdu, reason 509 (reconnect), for the channel.
            const auto& sent = stranger.inner->sent;
            EXPECT_NE(std::find_if(sent.begin(), sent.end(),
                                   [&](const bytes& b) {
                                       // Nine bytes are the type, a four-byte reason and a
                                       // four-byte channel. The size is tested first so that both
                                       // loads stay inside the pdu.
                                       return b.size() >= 9 && b[0] == 7 && load_be32(b.data() + 1) == 509u &&
                                              load_be32(b.data() + 5) == channel;
                                   }),
                      sent.end());
        } else {
            EXPECT_TRUE(stranger.inner->sent.empty()) << "an unknown channel is not answered";
        }
        EXPECT_TRUE(stranger.sink->messages.empty());
        EXPECT_TRUE(p.leg->sink->messages.empty()) << "the session does not take data from an unproven socket";
        stranger.server->close(0);
    }
}

// A session its user pinned to its peer (a bound share data connection) is not resumed from
// another port of the address; one not pinned, or the same sender again, is.
TEST(pkg_reliable, a_channel_pinned_to_its_peer_resumes_only_from_its_own_address_and_port) {
    const struct {
        const char* name;
        bool pin;
        uint16_t port;
        bool resumed;
    } cases[] = {
        {"pinned, the same sender", true, 9001, true},
        {"pinned, another port", true, 9002, false},
        {"not pinned, another port", false, 9002, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        reliable_pair p(kind::pkg);
        p.connect();
        p.pump();
        ASSERT_NE(p.leg->sink->socket.get(), nullptr);
        if (c.pin) {
            ASSERT_EQ(p.leg->sink->socket->set_opt(sock_opt::pin_peer, nullptr), 0);
        }
        p.client->on_close(502, p.owner->inner.get());
        auto old_leg = std::move(p.leg);
        // The first leg used the default port 9001, so a case with 9002 looks like the same
        // address with a different sender.
        p.leg = std::make_unique<server_leg>(kind::pkg, c.port);
        p.pump();
        // The client's user hears 510 when the channel has been resumed; a refusal reaches it as a
        // close with 513 instead.
        const bool resumed =
            std::find(p.csink->sends.begin(), p.csink->sends.end(), 510) != p.csink->sends.end();
        EXPECT_EQ(resumed, c.resumed);
        if (!c.resumed) {
            ASSERT_FALSE(p.csink->closes.empty());
            EXPECT_EQ(p.csink->closes.back(), 513);
            EXPECT_TRUE(old_leg->sink->closes.empty()) << "the pinned session itself is not touched";
        }
        if (old_leg->sink->socket) old_leg->sink->socket->close(0);
        old_leg->server->close(0);
    }
}

TEST(pkg_reliable, a_channel_whose_session_ended_is_refused_on_reconnect) {
    reliable_pair p(kind::pkg);
    p.connect();
    p.pump();
    ASSERT_NE(p.leg->sink->socket.get(), nullptr);
    p.leg->sink->socket->close(0);  // the server's user ends the session…
    p.leg->sink->socket.release();
    // Without this the close would reach the client in the pump below, and the test would not show
    // what the refused reconnection does.
    p.leg->inner->sent.clear();  // …and its close pdu is lost
    EXPECT_TRUE(p.csink->closes.empty());
    p.client->on_close(502, p.owner->inner.get());
    p.leg = std::make_unique<server_leg>(kind::pkg);
    p.pump();
    ASSERT_FALSE(p.csink->closes.empty());
    // The new server socket finds no session for the channel and the client's user is told 513,
    // the same result as for a pinned channel approached from another port.
    EXPECT_EQ(p.csink->closes.back(), 513);
}

}  // namespace
