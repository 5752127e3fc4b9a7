// One jitter-buffer instance at a chosen rate with its concealment state at its start values
// and a master/slave block of its own, plus a speech history (565 m samples) and the test
// signals the concealment and time-stretching tests feed it.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "audio/jitter_buf.h"
#include "audio/jitter_buf_expand.h"
#include "audio/jitter_buf_inst.h"

namespace miravon::test::jsig {

class signal_instance {
public:
    explicit signal_instance(int32_t rate = 8000, int32_t role = 0)
        : m(rate / 8000), history(size_t(565 * m)) {
        int32_t size = 0;
        JitterBuf_AssignSize(&size);
        memory_.resize(size_t(size) / sizeof(std::max_align_t) + 1);
        EXPECT_EQ(JitterBuf_Assign(&inst_, memory_.data()), 0);
        EXPECT_EQ(JitterBuf_Init(inst_, rate, 0), 0);
        JitterBuf_ConcealmentInit(inst_);
        block.role = role;
        inst_->signal.masterSlave = &block;
    }
    JitterBufInst* get() { return inst_; }
    JitterBufSignalHalf& sig() { return inst_->signal; }
    JitterBufConcealment& conceal() { return inst_->signal.conceal; }

    // One Expand call over the history; the output of the call.
    std::vector<int16_t> expand(bool backgroundOnly = false, int16_t request = 0, int* result = nullptr) {
        std::vector<int16_t> out(kJitterBufExpandMaxOut);
        int16_t length = request;
        const int r = JitterBuf_Expand(inst_, history.data(), int32_t(history.size()), out.data(), &length,
                                       backgroundOnly);
        if (result != nullptr) *result = r;
        EXPECT_TRUE(result != nullptr || r == 0) << r;
        out.resize(r == 0 ? size_t(length) : 0);
        return out;
    }

    int m;
    std::vector<int16_t> history;
    JitterBufMasterSlaveInfo block{};

private:
    std::vector<std::max_align_t> memory_;
    JitterBufInst* inst_ = nullptr;
};

// amplitude sin(2 pi (start + i) / period), i < n.
inline std::vector<int16_t> Sine(double amplitude, double period, size_t n, size_t start = 0) {
    std::vector<int16_t> x(n);
    for (size_t i = 0; i < n; ++i)
        x[i] = int16_t(std::lround(amplitude * std::sin(2 * M_PI * double(start + i) / period)));
    return x;
}

// Gaussian noise of the given RMS through a one-pole low-pass of coefficient `pole` (0: white).
inline std::vector<int16_t> Noise(double rms, double pole, size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<double> g(0.0, 1.0);
    std::vector<double> v(n);
    double y = 0, s = 0;
    for (auto& x : v) {
        y = pole * y + g(rng);
        x = y;
        s += y * y;
    }
    const double k = rms / std::sqrt(s / double(n));
    std::vector<int16_t> out(n);
    for (size_t i = 0; i < n; ++i)
        out[i] = int16_t(std::lround(v[i] * k));
    return out;
}

inline double MeanSquare(const std::vector<int16_t>& x) {
    double s = 0;
    for (int16_t v : x)
        s += double(v) * v;
    return x.empty() ? 0 : s / double(x.size());
}

// Normalised correlation of a with b over the shorter length.
inline double Similarity(const std::vector<int16_t>& a, const std::vector<int16_t>& b) {
    double ab = 0, aa = 0, bb = 0;
    for (size_t i = 0; i < std::min(a.size(), b.size()); ++i) {
        ab += double(a[i]) * b[i];
        aa += double(a[i]) * a[i];
        bb += double(b[i]) * b[i];
    }
    return aa > 0 && bb > 0 ? ab / std::sqrt(aa * bb) : 0;
}

// Lag-k autocorrelation over the whole vector, normalised.
inline double Rho(const std::vector<int16_t>& x, int lag) {
    double s0 = 0, s = 0;
    for (size_t i = 0; i + size_t(lag) < x.size(); ++i) {
        s0 += double(x[i]) * x[i];
        s += double(x[i]) * x[i + size_t(lag)];
    }
    return s0 > 0 ? s / s0 : 0;
}

}  // namespace miravon::test::jsig
