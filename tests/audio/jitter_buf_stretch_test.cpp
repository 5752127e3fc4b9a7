// Time stretching: a voiced block loses or gains exactly one pitch period and keeps its
// pitch, a quiet block is stretched whatever its voicing, blocks too short or protected stay
// as they are, a slave stretches by its master's period, and the no-decode forms.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "audio/jitter_buf_stretch.h"
#include "tests/audio/jitter_signal_fixture.h"

namespace jitter_buf_stretch_test {

using namespace miravon::test::jsig;

struct result {
    int code;
    int16_t mode;
    std::vector<int16_t> out;
};

result Accelerate(signal_instance& s, const std::vector<int16_t>& x, bool noDecode = false) {
    result r{0, -1, std::vector<int16_t>(x.size() + 1000, 0x5A5A)};
    int16_t length = -1;
    r.code =
        JitterBuf_Accelerate(s.get(), x.data(), int16_t(x.size()), r.out.data(), &length, &r.mode, noDecode);
    r.out.resize(length < 0 ? 0 : size_t(length));
    return r;
}

result Preemptive(signal_instance& s, const std::vector<int16_t>& x, int16_t protectedCount,
                  bool noDecode = false) {
    result r{0, -1, std::vector<int16_t>(x.size() + 1000, 0x5A5A)};
    int16_t length = -1;
    r.code = JitterBuf_PreemptiveExpand(s.get(), x.data(), int16_t(x.size()), protectedCount, r.out.data(),
                                        &length, &r.mode, noDecode);
    r.out.resize(length < 0 ? 0 : size_t(length));
    return r;
}

// Goertzel power of x at `hz`.
double Power(const std::vector<int16_t>& x, double hz, double rate) {
    const double w = 2 * M_PI * hz / rate, c = 2 * std::cos(w);
    double s1 = 0, s2 = 0;
    for (int16_t v : x) {
        const double s0 = v + c * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    return s1 * s1 + s2 * s2 - c * s1 * s2;
}

// 30 ms of a 100 Hz sine starting at `phase` (in periods).
std::vector<int16_t> Block100Hz(int m, double phase, size_t n = 0) {
    std::vector<int16_t> x(n ? n : size_t(240 * m));
    for (size_t i = 0; i < x.size(); ++i)
        x[i] = int16_t(std::lround(10000 * std::sin(2 * M_PI * (double(i) / (80.0 * m) + phase))));
    return x;
}

// The pitch estimate correlates 50 samples at 4 kHz, 1.25 periods of 100 Hz, so the lag it
// finds leans with the sine's phase by up to 2 samples at 8 kHz (2 m at m times the rate);
// at phase 1/8 the window sits evenly on the waveform and the lag is exact.
TEST(time_stretch, accelerate_removes_one_period_of_a_sine) {
    EXPECT_EQ(
        [] {
            signal_instance s;
            return Accelerate(s, Block100Hz(1, 0.125)).out.size();
        }(),
        160u);
    for (int32_t rate : {8000, 16000, 48000}) {
        for (double phase : {0.0, 0.125, 0.25}) {
            signal_instance s(rate);
            const int m = s.m;
            const auto x = Block100Hz(m, phase);
            const auto r = Accelerate(s, x);
            ASSERT_EQ(r.code, 0) << rate;
            EXPECT_EQ(r.mode, jbstretch::kAccelerated) << rate;
            const int removed = int(x.size() - r.out.size());
            EXPECT_NEAR(removed, 80 * m, 2 * m) << rate << " phase " << phase;
            EXPECT_EQ(s.sig().counters.acceleratedSamples, uint32_t(removed));
            // Still 100 Hz, and continuous: the first 15 ms unchanged, then the sine again.
            EXPECT_TRUE(std::equal(x.begin(), x.begin() + 120 * m - removed, r.out.begin()));
            const double p100 = Power(r.out, 100, rate);
            EXPECT_GT(p100, 20 * Power(r.out, 150, rate)) << rate;
            EXPECT_GT(p100, 20 * Power(r.out, 300, rate)) << rate;
            EXPECT_GT(Similarity(r.out, Block100Hz(m, phase, r.out.size())), 0.99)
                << rate << " phase " << phase;
        }
    }
}

TEST(time_stretch, quiet_block_is_stretched_whatever_its_voicing) {
    signal_instance s;
    ASSERT_EQ(JitterBuf_BgnEnergy(s.get()), 75000);  // no model yet
    const std::vector<int16_t> silence(240, 0);
    const auto r = Accelerate(s, silence);
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.mode, jbstretch::kAcceleratedQuiet);
    EXPECT_LT(r.out.size(), 240u - 19);
    // Noise at 4 B per sample is quiet too; at 16 B it is not, and not voiced either.
    for (const auto& [rms, mode] : {std::pair{std::sqrt(4.0 * 75000), jbstretch::kAcceleratedQuiet},
                                    std::pair{std::sqrt(16.0 * 75000), jbstretch::kAccelerateNotDone}}) {
        const auto noise = Noise(rms, 0.0, 240, 3);
        const auto n = Accelerate(s, noise);
        EXPECT_EQ(n.mode, mode) << rms;
        if (mode == jbstretch::kAccelerateNotDone) {
            EXPECT_EQ(n.out, noise);
        }
    }
    const auto pre = Preemptive(s, silence, 0);
    EXPECT_EQ(pre.mode, jbstretch::kPreemptiveQuiet);
    EXPECT_GT(pre.out.size(), 240u + 19);
}

TEST(time_stretch, short_or_protected_blocks_stay_as_they_are) {
    signal_instance s;
    const auto shortBlock = Sine(10000, 80, 238);
    auto r = Accelerate(s, shortBlock);
    EXPECT_EQ(r.code, -1000);
    EXPECT_EQ(r.mode, jbstretch::kAccelerateNotDone);
    EXPECT_EQ(r.out, shortBlock);
    r = Preemptive(s, shortBlock, 0);
    EXPECT_EQ(r.code, -1000);
    EXPECT_EQ(r.out, shortBlock);

    const auto voiced = Block100Hz(1, 0.125);
    r = Preemptive(s, voiced, 121);  // the insertion would fall in what was played
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.mode, jbstretch::kPreemptiveNotDone);
    EXPECT_EQ(r.out, voiced);
    r = Preemptive(s, voiced, 236);  // nothing left past the overlap
    EXPECT_EQ(r.code, -1000);

    s.sig().masterSlave = nullptr;
    r = Accelerate(s, voiced);
    EXPECT_EQ(r.code, -1007);
    EXPECT_TRUE(std::all_of(r.out.begin(), r.out.end(), [](int16_t v) { return v == 0x5A5A; }));
}

TEST(time_stretch, preemptive_expand_inserts_one_period) {
    for (int32_t rate : {8000, 32000}) {
        for (int16_t protectedCount : {0, 100}) {
            signal_instance s(rate);
            const int m = s.m;
            const auto x = Block100Hz(m, 0.125);
            const auto r = Preemptive(s, x, int16_t(protectedCount * m));
            ASSERT_EQ(r.code, 0);
            EXPECT_EQ(r.mode, jbstretch::kPreemptiveDone);
            const int inserted = int(r.out.size() - x.size());
            EXPECT_NEAR(inserted, 80 * m, 2 * m) << rate;
            EXPECT_TRUE(std::equal(x.begin(), x.begin() + 120 * m, r.out.begin()));
            EXPECT_TRUE(std::equal(x.begin() + 120 * m, x.end(), r.out.begin() + 120 * m + inserted));
            EXPECT_GT(Similarity(r.out, Block100Hz(m, 0.125, r.out.size())), 0.99) << rate;
            EXPECT_EQ(s.sig().counters.preemptiveSamples, uint32_t(inserted));
        }
    }
}

TEST(time_stretch, slave_follows_its_master) {
    // The master's block is voiced at period 73; the slave's is noise it would not touch.
    signal_instance master(8000, 1), slave(8000, 2);
    const auto voiced = Sine(10000, 73, 240);
    const auto noise = Noise(3000, 0.0, 240, 9);
    auto r = Accelerate(master, voiced);
    ASSERT_EQ(r.mode, jbstretch::kAccelerated);
    const int lag = 240 - int(r.out.size());
    EXPECT_NEAR(lag, 73, 1);
    EXPECT_EQ(master.block.stretchLag, lag);
    slave.block = master.block;
    slave.block.role = 2;
    r = Accelerate(slave, noise);
    EXPECT_EQ(r.out.size(), size_t(240 - lag));

    // A master that does not accelerate says so, and its slave keeps its block.
    master.block = {};
    master.block.role = 1;
    r = Accelerate(master, noise);
    EXPECT_EQ(r.mode, jbstretch::kAccelerateNotDone);
    EXPECT_EQ(master.block.extra, 1);
    slave.block = master.block;
    slave.block.role = 2;
    r = Accelerate(slave, voiced);
    EXPECT_EQ(r.mode, jbstretch::kAccelerateNotDone);
    EXPECT_EQ(r.out, voiced);

    // The same for pre-emptive expand, with extra information 2.
    master.block = {};
    master.block.role = 1;
    r = Preemptive(master, noise, 0);
    EXPECT_EQ(r.mode, jbstretch::kPreemptiveNotDone);
    EXPECT_EQ(master.block.extra, 2);
}

TEST(time_stretch, no_decode_forms_drop_or_repeat_64m_samples) {
    for (int32_t rate : {8000, 32000}) {
        signal_instance s(rate);
        const int m = s.m;
        const auto x = Noise(1000, 0.0, size_t(100 * m), 4);
        auto r = Accelerate(s, x, true);
        EXPECT_EQ(r.mode, jbstretch::kAcceleratedQuiet);
        EXPECT_EQ(r.out, std::vector<int16_t>(x.begin(), x.end() - 64 * m));
        r = Preemptive(s, x, 0, true);
        EXPECT_EQ(r.mode, jbstretch::kPreemptiveQuiet);
        auto want = x;
        want.insert(want.end(), x.begin(), x.begin() + 64 * m);
        EXPECT_EQ(r.out, want);
        EXPECT_EQ(s.sig().counters.acceleratedSamples, uint32_t(64 * m));
        EXPECT_EQ(s.sig().counters.preemptiveSamples, uint32_t(64 * m));

        const std::vector<int16_t> tiny(size_t(63 * m), 5);
        EXPECT_EQ(Accelerate(s, tiny, true).code, -1000);
        EXPECT_EQ(Preemptive(s, tiny, 0, true).out, tiny);
    }
}

}  // namespace
