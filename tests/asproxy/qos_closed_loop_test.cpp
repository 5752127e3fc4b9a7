// The QoS receiver and the sender's retransmission cache over an in-memory relay that loses,
// reorders and duplicates packets (seeded), with the receiver's NACKs and reports travelling
// back; the sender either sends at a fixed pace or at the rate its controller hands out.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <random>
#include <vector>

#include "asproxy/congestion_control.h"
#include "asproxy/group_control.h"
#include "asproxy/qos_receiver.h"
#include "common/platform/util/byte_order.h"

namespace qos_closed_loop_test {

using namespace tvn;

struct datagram {
    qos_packet_header_t header;
    std::vector<uint8_t> bytes;
};

class loop final : public qos_receiver_sink_it {
public:
    // `loss` gives the relay's loss rate at a time.
    loop(uint32_t seed, std::function<double(uint32_t)> loss) : rng_(seed), loss_(std::move(loss)) {}
    loop(uint32_t seed, double loss) : loop(seed, [loss](uint32_t) { return loss; }) {}

    int on_command(uint8_t, const qos_command_block_t&) override { return 0; }
    int send(int, uint8_t, msg_db_t* message) override {
        pdu_stream_t s(message);
        pdu_base_t header;
        header.read_header(s, false);
        auto pdu = make_qos_pdu(header);
        if (pdu && pdu->decode(s, true) == 0) {
            if (header.type() == kQosNack) nacks_.push_back(static_cast<nack_t&>(*pdu).sequences);
            // The monitor line takes the counters: its given-up count (the 13th after the tag)
            // adds to the run's.
            if (header.type() == kQosMonitor) {
                const std::string& text = static_cast<qos_monitor_pdu_t&>(*pdu).text;
                size_t at = text.find(",CRLPS,");
                for (int field = 0; field < 13 && at != std::string::npos; ++field) at = text.find(',', at + 1);
                if (at != std::string::npos) monitored_given_up_ += static_cast<uint32_t>(std::stoul(text.substr(at + 1)));
            }
            if (header.type() == kQosReportMany) {
                cc_batch_t batch;
                for (const auto& e : static_cast<qos_recv_report_pdu_t&>(*pdu).entries) {
                    expected += e.record.expected;
                    lost += e.record.lost;
                    batch.interval = e.record.duration;
                    // The round trip counts from the report's arrival at the sender.
                    batch.entries.push_back(entry_from_record(e.record, now + kBackMs));
                }
                pending_reports_.emplace(now + kBackMs, std::move(batch));
            }
        }
        message->release();
        return 0;
    }

    // Through the relay: lost, delayed by up to 8 ms (neighbours swap places), sometimes twice.
    // Packets still on their way when a report is made count as lost in it, so a longer
    // reordering adds its own share to the measured loss.
    void relay(const datagram& d) {
        if (uniform_(rng_) < loss_(now)) return;
        in_flight_.emplace(now + static_cast<uint32_t>(uniform_(rng_) * 8), d);
        if (uniform_(rng_) < 0.03) in_flight_.emplace(now + static_cast<uint32_t>(uniform_(rng_) * 8), d);
    }

    // Sends `packets` packets, one every 5 ms; with a controller, sends for `duration` ms at the
    // rate it hands out (its probe rate while it probes or measures), packets of 1000 bytes.
    void run(uint16_t packets, congestion_control_t* cc = nullptr, uint32_t duration = 0) {
        retransmit_cache_t cache(
            2, 0,
            [&](uint8_t, uint32_t, const std::vector<uint8_t>& bytes, uint32_t, uint32_t, uint32_t, uint8_t) {
                datagram d;
                d.header = header_of(load_be16(bytes.data()));
                d.header.flags |= 1;
                d.bytes = bytes;
                relay(d);
            });
        qos_receiver_t receiver(
            this, [this] { return now; }, false);
        uint16_t sent = 0;
        uint32_t next_send = 0;
        for (; now < 1000000; ++now) {
            const bool send_now = cc ? now < duration && now >= next_send : sent < packets && now % 5 == 0;
            if (send_now) {
                datagram d;
                d.header = header_of(sent);
                d.header.timestamp = now;
                d.bytes.assign(cc ? 1000 : 4, 0);
                d.bytes[0] = static_cast<uint8_t>(sent >> 8);
                d.bytes[1] = static_cast<uint8_t>(sent);
                if (cc) {
                    next_send = now + 1000u * 8000 / rate;
                    rates.emplace_back(now, rate);
                }
                cache.store(d.header, d.bytes.data(), d.bytes.size(), 1, 0, now);
                relay(d);
                ++sent;
            }
            for (auto it = in_flight_.begin(); it != in_flight_.end() && it->first <= now;) {
                datagram d = it->second;
                it = in_flight_.erase(it);
                uint8_t drop = 0;
                uint32_t count = 0;
                const qos_packet_view_t* out = nullptr;
                receiver.on_packet(now, d.header, d.bytes.data(), d.bytes.size(), &drop, &count, &out, 0);
                if (drop == 0) released.push_back(load_be16(d.bytes.data()));
                for (uint32_t i = 0; i < count; ++i)
                    released.push_back(load_be16(out[i].data));
            }
            if (now % 50 == 0 && receiver.loss_control(2)) receiver.loss_control(2)->tick();
            // NACKs reach the sender 10 ms later, without loss.
            for (auto& n : nacks_)
                pending_nacks_.emplace(now + kBackMs, nack_t(2, n));
            nacks_.clear();
            for (auto it = pending_nacks_.begin(); it != pending_nacks_.end() && it->first <= now;) {
                cache.on_nack(it->second, now);
                it = pending_nacks_.erase(it);
            }
            for (auto it = pending_reports_.begin(); it != pending_reports_.end() && it->first <= now;) {
                if (cc) pace(*cc, it->second);
                it = pending_reports_.erase(it);
            }
            const bool done = cc ? now >= duration : sent == packets;
            if (done && in_flight_.empty() && pending_nacks_.empty() && now % 1000 == 0) break;
        }
        given_up = monitored_given_up_ + receiver.loss_control(2)->counters().given_up;
    }

    uint32_t now = 0;
    uint32_t rate = congestion_control_t::kStart;  // the controller's, while it paces the sender
    std::vector<std::pair<uint32_t, uint32_t>> rates;  // (time, rate) of every packet sent
    uint32_t decreases = 0;
    std::vector<uint16_t> released;
    uint64_t expected = 0, lost = 0;
    uint32_t given_up = 0;

private:
    static constexpr uint32_t kBackMs = 10;  // NACKs and reports reach the sender 10 ms later, without loss

    // The owner of the controller: its first and second rates are what the receiver reported,
    // its fourth the rate it sends at, its source could send 2 Mbit/s, and it confirms every
    // loss the controller asks about.
    void pace(congestion_control_t& cc, const cc_batch_t& batch) {
        uint32_t received = 0;
        for (const auto& e : batch.entries) received += e.rate;
        cc.owner().first_rate = cc.owner().second_rate = received;
        cc.owner().fourth_rate = rate;
        cc.owner().source_rate = 2000000;
        const auto r = cc.update(now, false, batch);
        if (r.confirmation_request) cc.owner().confirmed = true;
        if (r.state == congestion_control_t::kDecrease) ++decreases;
        rate = r.flag == 4 ? r.probe_rate : r.target;
    }

    static qos_packet_header_t header_of(uint16_t sequence) {
        qos_packet_header_t h;
        h.byte0 = 2 << 5 | 2 << 2;
        h.sequence = sequence;
        h.flags = 2;
        return h;
    }

    std::mt19937 rng_;
    std::uniform_real_distribution<double> uniform_{0.0, 1.0};
    std::function<double(uint32_t)> loss_;
    std::multimap<uint32_t, datagram> in_flight_;
    std::vector<std::vector<uint16_t>> nacks_;
    std::multimap<uint32_t, nack_t> pending_nacks_;
    std::multimap<uint32_t, cc_batch_t> pending_reports_;
    uint32_t monitored_given_up_ = 0;
};

// In order, each once; what is missing before the last one was given up (a loss at the very
// end has no later packet to reveal it).
void expect_released_once_in_order(const loop& l, uint16_t last_sent) {
    for (size_t i = 1; i < l.released.size(); ++i)
        ASSERT_LT(l.released[i - 1], l.released[i]) << i;
    ASSERT_GT(l.released.back(), last_sent - 10);
    EXPECT_EQ(l.released.size() + l.given_up, l.released.back() + 1u);
}

TEST(qos_closed_loop, every_packet_arrives_once_and_in_order_and_reports_see_the_loss) {
    for (uint32_t seed : {1u, 2u, 3u}) {
        SCOPED_TRACE(seed);
        loop l(seed, 0.10);
        l.run(4000);
        expect_released_once_in_order(l, 4000);
        ASSERT_GT(l.expected, 3000u);
        const auto per_mille = static_cast<int64_t>(l.lost * 1000 / l.expected);
        EXPECT_NEAR(per_mille, 100, 20);
    }
}

// The controller paces the sender through loss steps of 5 %, 20 % and 5 % again. At 20 % the
// heavy loss asks for a decrease, and the sender measures at a reduced rate; a measurement
// that finds the loss does not depend on the rate sends it back to its target, or probing up.
TEST(qos_closed_loop, the_controller_paces_the_sender_through_loss_steps) {
    for (uint32_t seed : {1u, 2u}) {
        SCOPED_TRACE(seed);
        loop l(seed, [](uint32_t now) { return now >= 40000 && now < 80000 ? 0.20 : 0.05; });
        congestion_control_t cc(1);
        congestion_control_t::probe_result_t start;
        start.probe_rate = start.received = 1000000;
        start.expected = 100;
        congestion_control_t::probe_code_t code;
        cc.evaluate_probe(start, &code);
        l.run(0, &cc, 140000);
        ASSERT_FALSE(l.rates.empty());
        auto rate_at = [&](uint32_t t) {
            auto it = std::upper_bound(l.rates.begin(), l.rates.end(), std::make_pair(t, UINT32_MAX));
            return std::prev(it)->second;
        };
        uint32_t lowest = UINT32_MAX;
        for (const auto& [t, r] : l.rates)
            if (t >= 40000 && t < 80000) lowest = std::min(lowest, r);
        // 5 % loss is neither light (no base loss learnt yet) nor heavy (50 is not above 80):
        // the target stays 1e6, handed out as 0.9 × 1e6.
        EXPECT_EQ(rate_at(40000), 900000u);
        // 20 %: a loss decrease measures at the share of 900000 that got through.
        EXPECT_GE(l.decreases, 1u);
        EXPECT_LE(lowest, 810000u);
        // And the sender returns to (or probes above) its rate.
        EXPECT_GE(rate_at(80000), 900000u);
        EXPECT_GE(rate_at(140000), 900000u);
        expect_released_once_in_order(l, static_cast<uint16_t>(l.rates.size() - 1));
    }
}

}  // namespace
