// The share connection ciphers beside bare OpenSSL EVP loops over the same 1200-byte messages:
// an authenticated encrypt and decrypt (our IV counter, output buffers and layout against one
// context per direction with the IV set per message; also through a data connection's cipher
// with its replay checks), and the legacy block scheme's encrypt
// with its padding against EVP's own ECB padding. Goal for both: at most 1.2 times the bare
// loop's time (at least 1 / 1.2 of its throughput).
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstring>
#include <memory>
#include <vector>

#include "asproxy/share_cipher.h"
#include "support/bench_goal.h"

namespace {

constexpr size_t kMessage = 1200;
const uint8_t kKey[32] = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16,
                          17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};

[[maybe_unused]] const bool goal_aead = bench_goal("share_aead_1200", 1 / 1.2);
[[maybe_unused]] const bool goal_block = bench_goal("share_block_1200", 1 / 1.2);

std::vector<uint8_t> message() {
    std::vector<uint8_t> m(kMessage);
    for (size_t i = 0; i < m.size(); ++i)
        m[i] = static_cast<uint8_t>(i * 7);
    return m;
}

void share_aead_ours(benchmark::State& state) {
    const auto plain = message();
    auto enc = share_aead_encryptor_t::create(kKey);
    auto dec = share_aead_decryptor_t::create(kKey);
    for (auto _ : state) {
        const uint8_t* sealed = nullptr;
        const uint8_t* opened = nullptr;
        size_t n = 0, m = 0;
        if (!enc->encrypt(plain.data(), plain.size(), &sealed, &n) || !dec->decrypt(sealed, n, &opened, &m))
            state.SkipWithError("cipher failed");
        benchmark::DoNotOptimize(opened);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kMessage));
}

// The same through a data connection's cipher, which also keeps the key's IVs against replays
// (its own window and the guard every connection under the key shares).
void share_aead_connection(benchmark::State& state) {
    const auto plain = message();
    const share_key_material_t material{std::vector<uint8_t>(kKey, kKey + 32), {}};
    uint8_t key[32];
    share_derive_key(share_connection_cipher_t::connection::data, material, key);
    auto enc = share_aead_encryptor_t::create(key);
    share_connection_cipher_t dec(share_connection_cipher_t::connection::data, material, false,
                                  std::make_shared<share_replay_guard_t>());
    for (auto _ : state) {
        const uint8_t* sealed = nullptr;
        const uint8_t* opened = nullptr;
        size_t n = 0, m = 0;
        if (!enc->encrypt(plain.data(), plain.size(), &sealed, &n) ||
            dec.decrypt(sealed, n, &opened, &m) != share_connection_cipher_t::received::ok)
            state.SkipWithError("cipher failed");
        benchmark::DoNotOptimize(opened);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kMessage));
}

void share_aead_evp(benchmark::State& state) {
    const auto plain = message();
    EVP_CIPHER_CTX* enc = EVP_CIPHER_CTX_new();
    EVP_CIPHER_CTX* dec = EVP_CIPHER_CTX_new();
    for (EVP_CIPHER_CTX* c : {enc, dec}) {
        EVP_CipherInit_ex(c, EVP_aes_256_gcm(), nullptr, nullptr, nullptr, c == enc);
        EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_IVLEN, 12, nullptr);
        EVP_CipherInit_ex(c, nullptr, nullptr, kKey, nullptr, c == enc);
    }
    std::vector<uint8_t> sealed(kMessage + 16), opened(kMessage + 16);
    uint8_t iv[12] = {}, tag[16];
    for (auto _ : state) {
        ++iv[11];
        int n = 0, tail = 0;
        EVP_EncryptInit_ex(enc, nullptr, nullptr, nullptr, iv);
        EVP_EncryptUpdate(enc, sealed.data(), &n, plain.data(), static_cast<int>(kMessage));
        EVP_EncryptFinal_ex(enc, sealed.data() + n, &tail);
        EVP_CIPHER_CTX_ctrl(enc, EVP_CTRL_GCM_GET_TAG, 16, tag);
        EVP_DecryptInit_ex(dec, nullptr, nullptr, nullptr, iv);
        EVP_DecryptUpdate(dec, opened.data(), &n, sealed.data(), static_cast<int>(kMessage));
        EVP_CIPHER_CTX_ctrl(dec, EVP_CTRL_GCM_SET_TAG, 16, tag);
        if (EVP_DecryptFinal_ex(dec, opened.data() + n, &tail) != 1) state.SkipWithError("tag");
        benchmark::DoNotOptimize(opened.data());
    }
    EVP_CIPHER_CTX_free(enc);
    EVP_CIPHER_CTX_free(dec);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kMessage));
}

void share_block_ours(benchmark::State& state) {
    const auto plain = message();
    auto enc = share_legacy_block_cipher_t::create(true, {std::vector<uint8_t>(kKey, kKey + 32), {}});
    for (auto _ : state) {
        const uint8_t* out = nullptr;
        size_t n = 0;
        if (!enc->encrypt(plain.data(), plain.size(), &out, &n)) state.SkipWithError("cipher failed");
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kMessage));
}

void share_block_evp(benchmark::State& state) {
    const auto plain = message();
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(ctx, EVP_aes_256_ecb(), nullptr, kKey, nullptr);
    std::vector<uint8_t> out(kMessage + 32);
    for (auto _ : state) {
        int n = 0, tail = 0;
        EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, nullptr);  // the key schedule stays
        EVP_EncryptUpdate(ctx, out.data(), &n, plain.data(), static_cast<int>(kMessage));
        EVP_EncryptFinal_ex(ctx, out.data() + n, &tail);
        benchmark::DoNotOptimize(out.data());
    }
    EVP_CIPHER_CTX_free(ctx);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kMessage));
}

}  // namespace

BENCHMARK(share_aead_ours)->Name("share_aead_1200/miravon");
BENCHMARK(share_aead_connection)->Name("share_aead_1200/miravon_connection");
BENCHMARK(share_aead_evp)->Name("share_aead_1200/openssl_evp");
BENCHMARK(share_block_ours)->Name("share_block_1200/miravon");
BENCHMARK(share_block_evp)->Name("share_block_1200/openssl_evp");
