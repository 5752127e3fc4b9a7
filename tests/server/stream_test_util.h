// A sink that keeps copies of the media items a stream pushes and answers with a chosen
// result, and a test sender's AES-128 counter mode built from single OpenSSL block
// encryptions with the counter kept here, so that it shares no code path with the receiver.
#pragma once

#include <openssl/evp.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <vector>

#include "server/stream_item.h"

namespace miravon::test {

struct kept_item {
    int32_t media_type;
    int32_t sample_bits;
    int32_t sequence;
    int64_t timestamp;
    std::vector<uint8_t> data;
};

class recording_sink final : public stream_item_sink {
public:
    int32_t push(const stream_item& item) override {
        items.push_back({item.media_type, item.sample_bits, item.sequence, item.timestamp,
                         std::vector<uint8_t>(item.data, item.data + item.length)});
        if (results.empty()) return 0;
        const int32_t r = results.front();
        results.pop_front();
        return r;
    }
    std::vector<kept_item> items;
    std::deque<int32_t> results;  // answers to the next pushes; 0 once used up
};

// AES-128 of one block, for the test side's own modes.
inline void aes128_block(const uint8_t key[16], const uint8_t in[16], uint8_t out[16]) {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int n = 0;
    ASSERT_EQ(EVP_EncryptInit_ex(ctx, EVP_aes_128_ecb(), nullptr, key, nullptr), 1);
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    ASSERT_EQ(EVP_EncryptUpdate(ctx, out, &n, in, 16), 1);
    EVP_CIPHER_CTX_free(ctx);
}

// Counter mode whose key stream runs on from one call to the next; the counter is one
// 128-bit big-endian number.
class ctr_key_stream {
public:
    ctr_key_stream(const uint8_t key[16], const uint8_t iv[16]) {
        std::copy(key, key + 16, key_);
        std::copy(iv, iv + 16, counter_);
    }
    std::vector<uint8_t> apply(std::vector<uint8_t> bytes) {
        for (uint8_t& b : bytes) {
            if (used_ == 16) next_block();
            b ^= block_[used_++];
        }
        return bytes;
    }

private:
    void next_block() {
        aes128_block(key_, counter_, block_);
        for (int i = 15; i >= 0 && ++counter_[i] == 0; --i) {
        }
        used_ = 0;
    }
    uint8_t key_[16];
    uint8_t counter_[16];
    uint8_t block_[16] = {};
    int used_ = 16;
};

}  // namespace miravon::test
