// The QoS receiver's per-packet work: 1 M loss-controlled packets of 1200 bytes, 1 ms apart,
// with 1 % and 10 % of them lost (seeded, never retransmitted, so gaps wait for the timer to
// give them up and the packets behind them are queued), the 50 ms tick run in between. As on
// the share road, each packet lies in a buffer of the receive channel's packet pool (there
// decryption wrote it; here the pool's buffers were written before the run) and is lent to
// loss control, which keeps that buffer for a packet it holds back.
//
// Beside it the work no receiver avoids, on the same footing: each packet written once into a
// buffer taken from the same pool and given back, as decryption writes it on the road. Both
// rows pay the pool's lend and return, so the ratio sets what loss control does against one
// copy of the packet. Goal: at most 1.2 times that (at least 0.83 of its throughput). The
// copy into a message block, which takes its memory from the allocator's thread cache rather
// than the pool, stays beside them for comparison with earlier runs.
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <vector>

#include "asproxy/ds_session.h"
#include "asproxy/qos_receiver.h"
#include "support/bench_goal.h"

namespace {

using namespace tvn;

constexpr uint32_t kPackets = 1000000;
constexpr size_t kBytes = 1200;

constexpr double kGoal = 1.0 / 1.2;
[[maybe_unused]] const bool goal_1 = bench_goal("qos_on_packet_1pct", kGoal, "pool_buffer_copy");
[[maybe_unused]] const bool goal_10 = bench_goal("qos_on_packet_10pct", kGoal, "pool_buffer_copy");

class null_sink final : public qos_receiver_sink_it {
public:
    int on_command(uint8_t, const qos_command_block_t&) override { return 0; }
    int send(int, uint8_t, msg_db_t* message) override {
        message->release();
        return 0;
    }
};

std::vector<bool> losses(double rate) {
    std::mt19937 rng(7);
    std::bernoulli_distribution lost(rate);
    std::vector<bool> l(kPackets);
    for (auto&& x : l)
        x = lost(rng);
    return l;
}

void receiver_run(benchmark::State& state, double rate) {
    const auto lost = losses(rate);
    std::vector<uint8_t> packet(kBytes, 0x5a);
    Corvane::CSimpleBufferPoolMostSharing pool("bench packets", 0);
    {
        // More buffers than loss control ever holds, each with the packet's bytes.
        std::vector<Corvane::PacketRef> written(2 * loss_control_receiver_t::kWindow + 64);
        for (auto& buffer : written) {
            buffer = Corvane::PacketRef::Adopt(pool.GetBuffer(Corvane::kDSPacketBufferSize));
            std::memcpy(buffer.Get()->GetData(), packet.data(), kBytes);
        }
    }
    for (auto _ : state) {
        uint32_t now = 1;
        null_sink sink;
        qos_receiver_t receiver(
            &sink, [&] { return now; }, false);
        qos_packet_header_t h;
        h.byte0 = 2 << 5 | 2 << 2;
        h.flags = 2;
        uint64_t out_bytes = 0;
        for (uint32_t i = 0; i < kPackets; ++i, ++now) {
            if (now % 50 == 0)
                if (auto* loss = receiver.loss_control(2)) loss->tick();
            if (lost[i]) continue;
            h.sequence = static_cast<uint16_t>(i);
            h.timestamp = now;
            uint8_t drop = 0;
            uint32_t count = 0;
            const qos_packet_view_t* out = nullptr;
            Corvane::PacketRef lent = Corvane::PacketRef::Adopt(pool.GetBuffer(Corvane::kDSPacketBufferSize));
            lent.Get()->SetLength(kBytes);
            receiver.on_packet(now, h, lent.Get()->GetData(), kBytes, &drop, &count, &out, 0, &lent);
            out_bytes += count + (drop == 0);
        }
        benchmark::DoNotOptimize(out_bytes);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kPackets);
}

void pool_copy_run(benchmark::State& state, double rate) {
    const auto lost = losses(rate);
    std::vector<uint8_t> packet(kBytes, 0x5a);
    Corvane::CSimpleBufferPoolMostSharing pool("bench packets", 0);
    for (auto _ : state) {
        for (uint32_t i = 0; i < kPackets; ++i) {
            if (lost[i]) continue;
            Corvane::PacketRef lent = Corvane::PacketRef::Adopt(pool.GetBuffer(Corvane::kDSPacketBufferSize));
            std::memcpy(lent.Get()->GetData(), packet.data(), kBytes);
            lent.Get()->SetLength(kBytes);
            benchmark::DoNotOptimize(lent.Get()->GetData());
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kPackets);
}

void copy_run(benchmark::State& state, double rate) {
    const auto lost = losses(rate);
    std::vector<uint8_t> packet(kBytes, 0x5a);
    for (auto _ : state) {
        for (uint32_t i = 0; i < kPackets; ++i) {
            if (lost[i]) continue;
            msg_db_t* block = msg_db_t::alloc(static_cast<int32_t>(kBytes));
            uint32_t written = 0;
            block->write(packet.data(), static_cast<uint32_t>(kBytes), &written);
            benchmark::DoNotOptimize(block->rd_ptr());
            block->release();
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kPackets);
}

}  // namespace

BENCHMARK_CAPTURE(receiver_run, r1, 0.01)->Name("qos_on_packet_1pct/miravon")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(pool_copy_run, p1, 0.01)
    ->Name("qos_on_packet_1pct/pool_buffer_copy")
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(copy_run, c1, 0.01)
    ->Name("qos_on_packet_1pct/message_block_copy")
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(receiver_run, r10, 0.10)
    ->Name("qos_on_packet_10pct/miravon")
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(pool_copy_run, p10, 0.10)
    ->Name("qos_on_packet_10pct/pool_buffer_copy")
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(copy_run, c10, 0.10)
    ->Name("qos_on_packet_10pct/message_block_copy")
    ->Unit(benchmark::kMillisecond);
