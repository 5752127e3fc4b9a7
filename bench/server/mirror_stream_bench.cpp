// The mirroring stream's reassembly and decryption beside a plain OpenSSL EVP AES-128-CTR pass
// over the same bytes in the same deliveries: TCP segments of 1448 bytes, and whole packets.
// The stream is 48 video frames of 8 to 120 KiB (several NAL units each) with a codec
// configuration and heartbeats, about 3 MiB in all. Our side reassembles, deciphers into
// its frame area, rewrites the NAL lengths and pushes each frame to a sink that keeps
// nothing; theirs deciphers every delivered byte into a frame-sized area. Throughput goal:
// at least 0.9 of the plain pass.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <memory>
#include <random>
#include <vector>

#include "server/mirror_stream.h"
#include "support/bench_goal.h"

namespace {

using bytes = std::vector<uint8_t>;

const uint8_t kKey[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
const uint8_t kIv[16] = {9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9};

[[maybe_unused]] const bool goal_segments = bench_goal("mirror_feed_1448", 0.9);
[[maybe_unused]] const bool goal_packets = bench_goal("mirror_feed_packet", 0.9);

void put_header(bytes* out, uint32_t size, uint8_t type, uint64_t time) {
    const size_t at = out->size();
    out->resize(at + 128, 0);
    for (int i = 0; i < 4; ++i)
        (*out)[at + i] = static_cast<uint8_t>(size >> (8 * i));
    (*out)[at + 4] = type;
    for (int i = 0; i < 8; ++i)
        (*out)[at + 8 + i] = static_cast<uint8_t>(time >> (8 * i));
}

struct test_stream {
    bytes data;
    std::vector<size_t> packet_ends;  // where each packet ends, for whole-packet deliveries
};

// Made once: a sender's stream with its video payloads enciphered by OpenSSL.
const test_stream& stream() {
    static const test_stream s = [] {
        test_stream t;
        std::mt19937 rng(59);
        EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
        EVP_EncryptInit_ex(ctx, EVP_aes_128_ctr(), nullptr, kKey, kIv);
        const bytes config = {1, 0x64, 0, 0x28, 0xff, 0xe1, 0,    4,    0x67, 0x64,
                              0, 0x28, 1, 0,    4,    0x68, 0xee, 0x3c, 0x80};
        put_header(&t.data, static_cast<uint32_t>(config.size()), 1, 0);
        t.data.insert(t.data.end(), config.begin(), config.end());
        t.packet_ends.push_back(t.data.size());
        for (int frame = 0; frame < 48; ++frame) {
            bytes plain;
            const size_t target = 8192 + rng() % (120 * 1024);
            while (plain.size() < target) {
                const uint32_t n =
                    static_cast<uint32_t>(std::min<size_t>(target - plain.size(), 1000 + rng() % 30000));
                plain.insert(plain.end(), {static_cast<uint8_t>(n >> 24), static_cast<uint8_t>(n >> 16),
                                           static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)});
                for (uint32_t i = 0; i < n; ++i)
                    plain.push_back(static_cast<uint8_t>(rng()));
            }
            bytes cipher(plain.size());
            int n = 0;
            EVP_EncryptUpdate(ctx, cipher.data(), &n, plain.data(), static_cast<int>(plain.size()));
            put_header(&t.data, static_cast<uint32_t>(cipher.size()), 0, static_cast<uint64_t>(frame) << 29);
            t.data.insert(t.data.end(), cipher.begin(), cipher.end());
            t.packet_ends.push_back(t.data.size());
            if (frame % 8 == 7) {
                put_header(&t.data, 0, 2, 0);
                t.packet_ends.push_back(t.data.size());
            }
        }
        EVP_CIPHER_CTX_free(ctx);
        return t;
    }();
    return s;
}

class discarding_sink final : public stream_item_sink {
public:
    int32_t push(const stream_item& item) override {
        benchmark::DoNotOptimize(item.data);
        return 0;
    }
};

// Calls `deliver(offset, length)` for each delivery of the stream: `segment` bytes each, or
// one packet each when `segment` is 0.
template <class Deliver>
void for_each_delivery(size_t segment, Deliver deliver) {
    const test_stream& s = stream();
    if (segment == 0) {
        size_t at = 0;
        for (size_t end : s.packet_ends) {
            deliver(at, end - at);
            at = end;
        }
        return;
    }
    for (size_t at = 0; at < s.data.size(); at += segment)
        deliver(at, std::min(segment, s.data.size() - at));
}

void run_miravon(benchmark::State& state, size_t segment) {
    const test_stream& s = stream();
    auto mirror = std::make_unique<mirror_stream>();
    discarding_sink sink;
    for (auto _ : state) {
        if (mirror->start(kKey, kIv) != 0) {
            state.SkipWithError("key refused");
            return;
        }
        int failures = 0;
        for_each_delivery(segment, [&](size_t at, size_t n) {
            failures += mirror->mirror_feed(s.data.data() + at, n, &sink) != 0;
        });
        if (failures != 0) {
            state.SkipWithError("the stream was refused");
            return;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.data.size()));
}

void run_evp(benchmark::State& state, size_t segment) {
    const test_stream& s = stream();
    bytes out(mirror_stream::kOutputBytes);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    for (auto _ : state) {
        EVP_EncryptInit_ex(ctx, EVP_aes_128_ctr(), nullptr, kKey, kIv);
        size_t written = 0;
        for_each_delivery(segment, [&](size_t at, size_t n) {
            if (written + n > out.size()) written = 0;
            int done = 0;
            EVP_EncryptUpdate(ctx, out.data() + written, &done, s.data.data() + at, static_cast<int>(n));
            written += n;
        });
        benchmark::DoNotOptimize(out.data());
    }
    EVP_CIPHER_CTX_free(ctx);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.data.size()));
}

void mirror_feed_1448_miravon(benchmark::State& state) {
    run_miravon(state, 1448);
}
void mirror_feed_1448_evp(benchmark::State& state) {
    run_evp(state, 1448);
}
void mirror_feed_packet_miravon(benchmark::State& state) {
    run_miravon(state, 0);
}
void mirror_feed_packet_evp(benchmark::State& state) {
    run_evp(state, 0);
}
BENCHMARK(mirror_feed_1448_miravon)->Name("mirror_feed_1448/miravon")->Unit(benchmark::kMicrosecond);
BENCHMARK(mirror_feed_1448_evp)->Name("mirror_feed_1448/openssl_evp")->Unit(benchmark::kMicrosecond);
BENCHMARK(mirror_feed_packet_miravon)->Name("mirror_feed_packet/miravon")->Unit(benchmark::kMicrosecond);
BENCHMARK(mirror_feed_packet_evp)->Name("mirror_feed_packet/openssl_evp")->Unit(benchmark::kMicrosecond);

}  // namespace
