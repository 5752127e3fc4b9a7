// The QoS receiver and the sender's retransmission cache over an in-memory relay that loses,
// reorders and duplicates packets (seeded), with the receiver's NACKs travelling back.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <vector>

#include "asproxy/group_control.h"
#include "asproxy/qos_receiver.h"
#include "common/platform/util/byte_order.h"

namespace {

using namespace tvn;

struct datagram {
    qos_packet_header_t header;
    std::vector<uint8_t> bytes;
};

class loop final : public qos_receiver_sink_it {
public:
    explicit loop(uint32_t seed, double loss) : rng_(seed), loss_(loss) {}

    int on_command(uint8_t, const qos_command_block_t&) override { return 0; }
    int send(int, uint8_t, msg_db_t* message) override {
        pdu_stream_t s(message);
        pdu_base_t header;
        header.read_header(s, false);
        auto pdu = make_qos_pdu(header);
        if (pdu && pdu->decode(s, true) == 0) {
            if (header.type() == kQosNack) nacks_.push_back(static_cast<nack_t&>(*pdu).sequences);
            if (header.type() == kQosReportMany)
                for (const auto& e : static_cast<qos_recv_report_pdu_t&>(*pdu).entries) {
                    expected += e.record.expected;
                    lost += e.record.lost;
                }
        }
        message->release();
        return 0;
    }

    // Through the relay: lost, delayed by up to 8 ms (neighbours swap places), sometimes twice.
    // Packets still on their way when a report is made count as lost in it, so a longer
    // reordering adds its own share to the measured loss.
    void relay(const datagram& d) {
        if (uniform_(rng_) < loss_) return;
        in_flight_.emplace(now + static_cast<uint32_t>(uniform_(rng_) * 8), d);
        if (uniform_(rng_) < 0.03) in_flight_.emplace(now + static_cast<uint32_t>(uniform_(rng_) * 8), d);
    }

    void run(uint16_t packets) {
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
        for (; now < 1000000; ++now) {
            if (sent < packets && now % 5 == 0) {
                datagram d;
                d.header = header_of(sent);
                d.bytes = {static_cast<uint8_t>(sent >> 8), static_cast<uint8_t>(sent), 0, 0};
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
                pending_nacks_.emplace(now + 10, nack_t(2, n));
            nacks_.clear();
            for (auto it = pending_nacks_.begin(); it != pending_nacks_.end() && it->first <= now;) {
                cache.on_nack(it->second, now);
                it = pending_nacks_.erase(it);
            }
            if (sent == packets && in_flight_.empty() && pending_nacks_.empty() && now % 1000 == 0) break;
        }
        given_up = receiver.loss_control(2)->counters().given_up;
    }

    uint32_t now = 0;
    std::vector<uint16_t> released;
    uint64_t expected = 0, lost = 0;
    uint32_t given_up = 0;

private:
    static qos_packet_header_t header_of(uint16_t sequence) {
        qos_packet_header_t h;
        h.byte0 = 2 << 5 | 2 << 2;
        h.sequence = sequence;
        h.flags = 2;
        return h;
    }

    std::mt19937 rng_;
    std::uniform_real_distribution<double> uniform_{0.0, 1.0};
    double loss_;
    std::multimap<uint32_t, datagram> in_flight_;
    std::vector<std::vector<uint16_t>> nacks_;
    std::multimap<uint32_t, nack_t> pending_nacks_;
};

TEST(qos_closed_loop, every_packet_arrives_once_and_in_order_and_reports_see_the_loss) {
    for (uint32_t seed : {1u, 2u, 3u}) {
        SCOPED_TRACE(seed);
        loop l(seed, 0.10);
        l.run(4000);
        // In order, each once; what is missing before the last one was given up (a loss at the
        // very end has no later packet to reveal it).
        for (size_t i = 1; i < l.released.size(); ++i)
            ASSERT_LT(l.released[i - 1], l.released[i]) << i;
        ASSERT_GT(l.released.back(), 3990);
        EXPECT_EQ(l.released.size() + l.given_up, l.released.back() + 1u);
        ASSERT_GT(l.expected, 3000u);
        const auto per_mille = static_cast<int64_t>(l.lost * 1000 / l.expected);
        EXPECT_NEAR(per_mille, 100, 20);
    }
}

}  // namespace
