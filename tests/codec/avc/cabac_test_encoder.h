// The arithmetic encoder of the H.264 standard (clause 9.3.4.2 to 9.3.4.6), for tests that
// write crafted bin strings: bins with chosen contexts, bypass and terminate bins, raw
// bits after a flush (I_PCM samples). It shares nothing with the decoder but the context
// state byte's layout (2 · pStateIdx + valMPS); tests/peers/codec/avc/cabac_peer.py checks
// it against the Python encoder of the same clause.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

namespace miravon::test {

class cabac_test_encoder {
public:
    // The contexts start in the given 460 state bytes; more contexts can follow them.
    explicit cabac_test_encoder(const uint8_t* states, size_t count = 460) : states_(states, states + count) {}

    std::vector<uint8_t>& states() { return states_; }

    void decision(int ctx, int bin) {
        int p = states_[ctx] >> 1, mps = states_[ctx] & 1;
        const uint32_t lps = kRangeLps[p][(range_ >> 6) & 3];
        range_ -= lps;
        if (bin != mps) {
            low_ += range_;
            range_ = lps;
            if (p == 0) mps = 1 - mps;
            p = kTransLps[p];
        } else if (p < 62) {
            ++p;
        }
        states_[ctx] = static_cast<uint8_t>(2 * p + mps);
        renormalise();
    }

    // Bins of one context, most significant first.
    void decisions(int ctx, const char* bins) {
        for (; *bins; ++bins)
            if (*bins == '0' || *bins == '1') decision(ctx, *bins - '0');
    }

    void bypass(int bin) {
        low_ <<= 1;
        if (bin) low_ += range_;
        if (low_ >= 1024) {
            put_bit(1);
            low_ -= 1024;
        } else if (low_ < 512) {
            put_bit(0);
        } else {
            low_ -= 512;
            ++outstanding_;
        }
    }

    void terminate(int bin) {
        range_ -= 2;
        if (bin) {
            low_ += range_;
            range_ = 2;
            renormalise();
            put_bit((low_ >> 9) & 1);
            const uint32_t last = ((low_ >> 7) & 3) | 1;
            bits_.push_back((last >> 1) & 1);
            bits_.push_back(last & 1);
        } else {
            renormalise();
        }
    }

    // After a terminate bin of 1: zero bits to the byte boundary, raw bytes, and a fresh
    // encoder for what follows (I_PCM samples).
    void raw_bytes_after_flush(const std::vector<uint8_t>& bytes) {
        while (bits_.size() % 8)
            bits_.push_back(0);
        for (uint8_t v : bytes)
            for (int i = 7; i >= 0; --i)
                bits_.push_back((v >> i) & 1);
        low_ = 0;
        range_ = 510;
        first_bit_ = true;
        outstanding_ = 0;
    }

    size_t bit_count() const { return bits_.size(); }

    // The bits written so far, zero-padded to whole bytes.
    std::vector<uint8_t> bytes() const {
        std::vector<uint8_t> out((bits_.size() + 7) / 8);
        for (size_t i = 0; i < bits_.size(); ++i)
            if (bits_[i]) out[i / 8] |= static_cast<uint8_t>(0x80 >> (i % 8));
        return out;
    }

private:
    void put_bit(int b) {
        if (first_bit_) {
            first_bit_ = false;
        } else {
            bits_.push_back(static_cast<uint8_t>(b));
        }
        for (; outstanding_ > 0; --outstanding_)
            bits_.push_back(static_cast<uint8_t>(1 - b));
    }

    void renormalise() {
        while (range_ < 256) {
            if (low_ < 256) {
                put_bit(0);
            } else if (low_ >= 512) {
                low_ -= 512;
                put_bit(1);
            } else {
                low_ -= 256;
                ++outstanding_;
            }
            range_ <<= 1;
            low_ <<= 1;
        }
    }

    static constexpr uint8_t kRangeLps[64][4] = {
        {128, 176, 208, 240}, {128, 167, 197, 227}, {128, 158, 187, 216}, {123, 150, 178, 205},
        {116, 142, 169, 195}, {111, 135, 160, 185}, {105, 128, 152, 175}, {100, 122, 144, 166},
        {95, 116, 137, 158},  {90, 110, 130, 150},  {85, 104, 123, 142},  {81, 99, 117, 135},
        {77, 94, 111, 128},   {73, 89, 105, 122},   {69, 85, 100, 116},   {66, 80, 95, 110},
        {62, 76, 90, 104},    {59, 72, 86, 99},     {56, 69, 81, 94},     {53, 65, 77, 89},
        {51, 62, 73, 85},     {48, 59, 69, 80},     {46, 56, 66, 76},     {43, 53, 63, 72},
        {41, 50, 59, 69},     {39, 48, 56, 65},     {37, 45, 54, 62},     {35, 43, 51, 59},
        {33, 41, 48, 56},     {32, 39, 46, 53},     {30, 37, 43, 50},     {29, 35, 41, 48},
        {27, 33, 39, 45},     {26, 31, 37, 43},     {24, 30, 35, 41},     {23, 28, 33, 39},
        {22, 27, 32, 37},     {21, 26, 30, 35},     {20, 24, 29, 33},     {19, 23, 27, 31},
        {18, 22, 26, 30},     {17, 21, 25, 28},     {16, 20, 23, 27},     {15, 19, 22, 25},
        {14, 18, 21, 24},     {14, 17, 20, 23},     {13, 16, 19, 22},     {12, 15, 18, 21},
        {12, 14, 17, 20},     {11, 14, 16, 19},     {11, 13, 15, 18},     {10, 12, 15, 17},
        {10, 12, 14, 16},     {9, 11, 13, 15},      {9, 11, 12, 14},      {8, 10, 12, 14},
        {8, 9, 11, 13},       {7, 9, 11, 12},       {7, 9, 10, 12},       {7, 8, 10, 11},
        {6, 8, 9, 11},        {6, 7, 9, 10},        {6, 7, 8, 9},         {2, 2, 2, 2},
    };
    static constexpr uint8_t kTransLps[64] = {0,  0,  1,  2,  2,  4,  4,  5,  6,  7,  8,  9,  9,  11, 11, 12,
                                              13, 13, 15, 15, 16, 16, 18, 18, 19, 19, 21, 21, 22, 22, 23, 24,
                                              24, 25, 26, 26, 27, 27, 28, 29, 29, 30, 30, 30, 31, 32, 32, 33,
                                              33, 33, 34, 34, 35, 35, 35, 36, 36, 36, 37, 37, 37, 38, 38, 63};

    std::vector<uint8_t> states_;
    std::vector<uint8_t> bits_;
    uint32_t low_ = 0;
    uint32_t range_ = 510;
    bool first_bit_ = true;
    int outstanding_ = 0;
};

}  // namespace miravon::test
