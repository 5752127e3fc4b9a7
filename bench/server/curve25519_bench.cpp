// X25519 and Ed25519 operations per second, ours beside libsodium's on the same inputs.
#include "server/curve25519.h"
#include "support/bench_goal.h"

#include <benchmark/benchmark.h>
#include <sodium.h>

#include <cstdlib>
#include <cstring>

namespace {

// The pairing steps agree on a key and check a signature per connection: each within 1.5
// times libsodium's time.
[[maybe_unused]] const bool goal_x25519 = bench_goal("x25519", 1 / 1.5, "libsodium");
// The value is a speed ratio: 1.5 times libsodium's time is 1/1.5, about 0.67, of its speed. The
// first argument repeats the part before the slash in the names registered below, and the last
// repeats the part after it, so renaming a benchmark means changing its goal too.
[[maybe_unused]] const bool goal_verify = bench_goal("ed25519_verify", 1 / 1.5, "libsodium");

// One random set of inputs, made by libsodium and read by both sides, so a pair differs in the
// implementation alone.
struct inputs {
    uint8_t scalar[32], u[32], seed[32], pk[32], sk[64], message[64], sig[64];
    inputs() {
        // sodium_init returns 1 when the library is already initialised, which happens if
        // batch_inputs was built earlier; a negative result alone is failure.
        if (sodium_init() < 0) std::abort();
        randombytes_buf(scalar, 32);
        // u is the public key of the same scalar, hence a valid curve point. With arbitrary bytes,
        // crypto_scalarmult could meet a low-order point and return an error.
        crypto_scalarmult_base(u, scalar);
        randombytes_buf(seed, 32);
        // libsodium's 64-byte sk is the seed followed by the public key. Our signing call takes
        // those two halves separately, as seed and pk.
        crypto_sign_seed_keypair(pk, sk, seed);
        randombytes_buf(message, sizeof(message));
        crypto_sign_detached(sig, nullptr, message, sizeof(message), sk);
    }
};

// Built on the first call and shared by the single-operation benchmarks; later calls just test the
// static's guard, a cost both sides pay.
const inputs& in() {
    static const inputs i;
    return i;
}

void x25519_miravon(benchmark::State& state) {
    uint8_t out[32];
    for (auto _ : state) {
        x25519_scalar_mult(out, in().scalar, in().u);
        benchmark::DoNotOptimize(out);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(x25519_miravon)->Name("x25519/miravon");

void x25519_sodium(benchmark::State& state) {
    uint8_t out[32];
    for (auto _ : state) {
        benchmark::DoNotOptimize(crypto_scalarmult(out, in().scalar, in().u));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(x25519_sodium)->Name("x25519/libsodium");

void x25519_base_miravon(benchmark::State& state) {
    uint8_t out[32];
    for (auto _ : state) {
        x25519_scalar_base_mult(out, in().scalar);
        benchmark::DoNotOptimize(out);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(x25519_base_miravon)->Name("x25519_base/miravon");

void x25519_base_sodium(benchmark::State& state) {
    uint8_t out[32];
    for (auto _ : state) {
        benchmark::DoNotOptimize(crypto_scalarmult_base(out, in().scalar));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(x25519_base_sodium)->Name("x25519_base/libsodium");

void ed25519_keygen_miravon(benchmark::State& state) {
    uint8_t pk[32];
    for (auto _ : state) {
        ed25519_derive_public_key(in().seed, pk);
        benchmark::DoNotOptimize(pk);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(ed25519_keygen_miravon)->Name("ed25519_keygen/miravon");

void ed25519_keygen_sodium(benchmark::State& state) {
    uint8_t pk[32], sk[64];
    for (auto _ : state) {
        // This also fills sk, a copy of the seed and public key that our derivation is not asked
        // for; the curve multiplication dominates either way.
        benchmark::DoNotOptimize(crypto_sign_seed_keypair(pk, sk, in().seed));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(ed25519_keygen_sodium)->Name("ed25519_keygen/libsodium");

void ed25519_sign_miravon(benchmark::State& state) {
    uint8_t sig[64];
    for (auto _ : state) {
        // Ed25519 signing is deterministic, so repeating it on the same message and seed does the
        // same work and yields the same 64 bytes in each iteration.
        ed25519_create_signature(in().message, sizeof(in().message), in().seed, in().pk, sig);
        benchmark::DoNotOptimize(sig);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(ed25519_sign_miravon)->Name("ed25519_sign/miravon");

void ed25519_sign_sodium(benchmark::State& state) {
    uint8_t sig[64];
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            crypto_sign_detached(sig, nullptr, in().message, sizeof(in().message), in().sk));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(ed25519_sign_sodium)->Name("ed25519_sign/libsodium");

void ed25519_verify_miravon(benchmark::State& state) {
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            ed25519_check_signature(in().message, sizeof(in().message), in().pk, in().sig));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(ed25519_verify_miravon)->Name("ed25519_verify/miravon");

void ed25519_verify_sodium(benchmark::State& state) {
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            crypto_sign_verify_detached(in().sig, in().message, sizeof(in().message), in().pk));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(ed25519_verify_sodium)->Name("ed25519_verify/libsodium");

// 64 signatures by 64 distinct keys over 64 distinct messages, made by libsodium: checked
// together by ours against 64 single checks of libsodium. Identical entries would let a
// batch check skip work that real traffic never repeats.
struct batch_inputs {
    static constexpr int kCount = 64;
    uint8_t pk[kCount][32], message[kCount][64], sig[kCount][64];
    // The pointer arrays give the batch call its argument form and point into this same object. A
    // copied batch_inputs would still refer to the original's storage, so it stays in one static
    // and is handed out by reference.
    const uint8_t* messages[kCount];
    const uint8_t* keys[kCount];
    const uint8_t* sigs[kCount];
    size_t lengths[kCount];
    batch_inputs() {
        if (sodium_init() < 0) std::abort();
        for (int i = 0; i < kCount; ++i) {
            uint8_t sk[64];
            crypto_sign_keypair(pk[i], sk);
            randombytes_buf(message[i], sizeof message[i]);
            crypto_sign_detached(sig[i], nullptr, message[i], sizeof message[i], sk);
            messages[i] = message[i];
            keys[i] = pk[i];
            sigs[i] = sig[i];
            lengths[i] = sizeof message[i];
        }
    }
};

const batch_inputs& batch() {
    static const batch_inputs b;
    return b;
}

void ed25519_batch64_miravon(benchmark::State& state) {
    // Fetched before the loop, so generating 64 keys and signatures stays outside the measured
    // time.
    const batch_inputs& b = batch();
    int valid[batch_inputs::kCount];
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            ed25519_check_batch(b.messages, b.lengths, b.keys, b.sigs, batch_inputs::kCount, valid));
    }
    // An untimed repeat after the loop: a batch that refused valid signatures might return early
    // and look fast, so a nonzero result is reported as an error.
    if (ed25519_check_batch(b.messages, b.lengths, b.keys, b.sigs, batch_inputs::kCount, valid) != 0)
        state.SkipWithError("a valid signature was refused");
    // One iteration checks 64 signatures, so 1,000 iterations count as 64,000 items and the rate
    // compares directly with ed25519_verify.
    state.SetItemsProcessed(state.iterations() * batch_inputs::kCount);
}
BENCHMARK(ed25519_batch64_miravon)->Name("ed25519_verify64/miravon");

void ed25519_batch64_sodium(benchmark::State& state) {
    const batch_inputs& b = batch();
    for (auto _ : state) {
        // All 64 checks belong to one iteration, which keeps the time per iteration comparable
        // with one batch call.
        for (int i = 0; i < batch_inputs::kCount; ++i) {
            benchmark::DoNotOptimize(
                crypto_sign_verify_detached(b.sig[i], b.message[i], b.lengths[i], b.pk[i]));
        }
    }
    state.SetItemsProcessed(state.iterations() * batch_inputs::kCount);
}
BENCHMARK(ed25519_batch64_sodium)->Name("ed25519_verify64/libsodium");

}  // namespace
