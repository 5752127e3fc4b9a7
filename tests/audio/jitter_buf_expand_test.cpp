// Concealment: a steady tone continues in phase and fades, noise continues as noise of the
// same colour, the background-noise modes over a long loss, the muting of a long loss, the
// limits and errors of a call, a slave following its master's lags, the peak search's
// refinement, and what the background-noise model learns from and ignores.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "tests/audio/jitter_signal_fixture.h"

namespace jitter_buf_expand_test {

using namespace miravon::test::jsig;

// Runs concealment on synthetic signals and judges the output by measures such as energy, likeness
// to the true continuation and neighbour correlation. A typical test fills an instance's history,
// calls `expand` as often as the loss lasts and reads the concealment or background-noise state
// beside the output. Successive calls on one instance form a single growing loss, so their order
// matters: lags are analysed at the first voiced call, and later calls fade. The background modes
// need a learnt noise model first, and a slave needs its master's call before its own.
TEST(expand, continues_a_sine_in_phase_and_fades) {
    for (int32_t rate : {8000, 16000, 48000}) {
        signal_instance s(rate);
        const double period = 80.0 * s.m;  // 100 Hz
        s.history = Sine(8000, period, s.history.size());
        std::vector<int16_t> played;
        std::vector<double> energies;
        for (int call = 0; call < 12; ++call) {
            const auto out = s.expand();
            ASSERT_FALSE(out.empty());
            if (call == 0) {
                for (int16_t lag : s.conceal().lags)
                    EXPECT_NEAR(lag, period, 2 * s.m) << rate;
                EXPECT_GT(s.conceal().voiceMixTarget, 16000) << rate;
            }
            played.insert(played.end(), out.begin(), out.end());
            energies.push_back(MeanSquare(out));
        }
        // The last argument starts the reference where the history ended, so a phase slip at the
        // join or between calls lowers the similarity.
        const auto truth = Sine(8000, period, played.size(), s.history.size());
        const std::vector<int16_t> first(played.begin(), played.begin() + long(3 * period));
        EXPECT_GE(Similarity(first, truth), 0.9) << rate;
        EXPECT_GE(Similarity(played, truth), 0.9) << rate;
        EXPECT_LT(energies.back(), 0.5 * energies.front()) << rate;
    }
}

TEST(expand, noise_continues_with_its_colour) {
    struct colour {
        const char* name;
        double pole;
    };
    for (const colour c : {colour{"white", 0.0}, colour{"low-passed", 0.8}}) {
        signal_instance s;
        s.history = Noise(2000, c.pole, s.history.size(), 7);
        std::vector<int16_t> played;
        for (int call = 0; call < 4; ++call) {
            const auto out = s.expand();
            played.insert(played.end(), out.begin(), out.end());
        }
        EXPECT_EQ(s.conceal().voiceMixTarget, 0) << c.name;
        // In one-pole noise neighbouring samples correlate by the pole itself, so 0.8 must come
        // back as about 0.8 and white noise as about 0.
        EXPECT_NEAR(Rho(played, 1), c.pole, 0.15) << c.name;
        // Quieter as the loss goes on, but not silent at its start.
        EXPECT_GT(MeanSquare(std::vector<int16_t>(played.begin(), played.begin() + 40)), 0.1 * 2000 * 2000)
            << c.name;
    }
}

// Learns a background of white noise at RMS 300 and returns its energy.
int32_t LearnBackground(signal_instance& s) {
    // This replaces the history, so a caller with a signal of its own must set it afterwards. The
    // energy is near 300 * 300 = 90,000, low enough to be learnt.
    s.history = Noise(300, 0.0, s.history.size(), 11);
    JitterBuf_BgnUpdate(s.get(), s.history.data(), int32_t(s.history.size()));
    EXPECT_EQ(s.sig().bgn.initialised, 1);
    return s.sig().bgn.energy;
}

TEST(expand, background_modes_over_a_long_loss) {
    struct mode_case {
        int32_t mode;
        bool audibleAtEnd;
        bool fadesAfter200;
    };
    for (const mode_case c :
         {mode_case{0, true, false}, mode_case{1, true, true}, mode_case{2, false, false}}) {
        signal_instance s;
        const int32_t energy = LearnBackground(s);
        JitterBuf_SetBgnMode(s.get(), c.mode);
        std::vector<double> level;
        std::vector<int16_t> mute;
        for (int call = 0; call < 250; ++call) {
            level.push_back(MeanSquare(s.expand()));
            mute.push_back(s.sig().bgn.muteFactor);
        }
        const double late = level[249];
        if (c.audibleAtEnd) {
            // By call 150 the concealed signal has long faded and only the background remains. 3
            // dB allow a factor of two in energy either way.
            EXPECT_NEAR(10 * std::log10(level[150] / energy), 0, 3) << c.mode;
            EXPECT_GT(late, 0.3 * energy) << c.mode;
        } else {
            EXPECT_EQ(late, 0) << c.mode;
        }
        EXPECT_EQ(mute[198], c.mode == 2 ? 0 : 16384) << c.mode;
        if (c.fadesAfter200) {
            // is_sorted with greater accepts equal neighbours, so a flat curve would pass here;
            // the next check asks for a real drop, more than 1,500 of the full 16384 in 50 calls.
            EXPECT_TRUE(std::is_sorted(mute.begin() + 199, mute.end(), std::greater<>())) << c.mode;
            EXPECT_LT(mute[249], mute[199] - 1500) << c.mode;
        } else {
            EXPECT_EQ(mute[249], mute[198]) << c.mode;
        }
    }
}

TEST(expand, long_loss_mutes_well_before_its_end) {
    for (int32_t rate : {8000, 48000}) {
        signal_instance s(rate);
        s.history = Sine(8000, 80.0 * s.m, s.history.size());
        int silentFrom = -1;
        for (int call = 0; call < 100; ++call) {
            s.expand();
            if (silentFrom < 0 && s.conceal().muteFactor == 0) silentFrom = call;
        }
        EXPECT_GE(silentFrom, 3) << rate;
        EXPECT_LT(silentFrom, 60) << rate;
        EXPECT_EQ(s.conceal().muteFactor, 0) << rate;
        // Muted calls still return a whole lag of samples, all zero, so the playout keeps its
        // time. No background was learnt here that could fill the silence.
        EXPECT_EQ(s.expand(), std::vector<int16_t>(s.conceal().lags[0], 0)) << rate;
    }
}

TEST(expand, limits_and_errors) {
    signal_instance s;
    LearnBackground(s);
    EXPECT_EQ(s.expand(true, 1000).size(), 750u);
    EXPECT_EQ(s.expand(true, 0).size(), 120u);
    EXPECT_EQ(s.expand(true, 200).size(), 200u);

    signal_instance fresh;
    int result = 0;
    int16_t out[750];
    int16_t length = 0;
    EXPECT_EQ(JitterBuf_Expand(fresh.get(), fresh.history.data(), 255, out, &length, false), -1000);
    EXPECT_EQ(fresh.conceal().consecutiveExpands, 0);
    fresh.sig().masterSlave = nullptr;
    EXPECT_EQ(JitterBuf_Expand(fresh.get(), fresh.history.data(), 565, out, &length, false), -1007);
    fresh.sig().masterSlave = &fresh.block;
    EXPECT_FALSE(fresh.expand(false, 0, &result).empty());
    EXPECT_EQ(result, 0);

    // Background-only calls first: the first voiced call still analyses, and makes a period.
    signal_instance faded;
    faded.history = Sine(8000, 80, faded.history.size());
    faded.expand(true, 80);
    EXPECT_EQ(faded.conceal().consecutiveExpands, 1);
    // Without a requested length a call returns about one period, so a size near 80 shows that the
    // lag was found although the counter already stood at 1.
    EXPECT_NEAR(faded.expand().size(), 80u, 2);

    // Filling calls background-only Expand until done.
    std::vector<int16_t> filled(2000, 7);
    EXPECT_EQ(JitterBuf_ExpandFill(s.get(), s.history.data(), 565, filled.data(), 2000), 0);
    EXPECT_GT(MeanSquare(filled), 0);
}

TEST(expand, slave_uses_its_masters_lags) {
    signal_instance master(8000, 1), slave(8000, 2);
    master.history = Sine(8000, 73, master.history.size());
    // Noise has no period of its own, so a lag equal to the master's, about 73, can only come
    // through the shared block.
    slave.history = Noise(2000, 0.0, slave.history.size(), 5);
    master.expand();
    EXPECT_NEAR(master.block.concealLag[0], 73, 2);
    slave.block = master.block;
    slave.block.role = 2;
    slave.expand();
    EXPECT_EQ(slave.conceal().lags[0], master.conceal().lags[0]);
    EXPECT_EQ(slave.conceal().maxLag, master.conceal().maxLag);
}

TEST(expand, peak_search_refines_to_the_parabolas_top) {
    // Samples of -(x - top)^2 around tops at 4 kHz positions; the refined position is in
    // full-rate samples, 2 m x position, to the nearest 1 / (2 m) of a 4 kHz sample.
    struct peak_case {
        double top;
        int m;
        int position;
    };
    // The expected position is 2 m times the top, rounded: 20.25 with m 2 gives 81, 19.8 with m 4
    // gives 158.4 and so 158, 30.4 with m 1 gives 60.8 and so 61.
    for (const peak_case c :
         {peak_case{20.0, 1, 40}, peak_case{20.25, 2, 81}, peak_case{19.8, 4, 158}, peak_case{30.4, 1, 61}}) {
        int16_t corr[51];
        // The curve stays inside 16 bits: at entry 0, farthest from the top of 30.4, it is about
        // 16000 - 36966 = -20966.
        for (int i = 0; i < 51; ++i)
            corr[i] = int16_t(std::lround(16000 - 40 * (i - c.top) * (i - c.top)));
        int16_t positions[1];
        int32_t values[1];
        ASSERT_EQ(JitterBuf_PeakSearch(corr, 51, 1, c.m, positions, values), 1);
        EXPECT_EQ(positions[0], c.position) << c.top << " m " << c.m;
        EXPECT_NEAR(values[0], 16000, 60) << c.top;
    }
    // Three peaks; each clears its neighbours, and one at the first entry is taken as it is.
    int16_t corr[51] = {};
    // The highest peak comes first, and entry 21 is not reported although 11990 is the second
    // largest value. It pulls the first top to about 20.5, position 41; entry 44 has equal
    // neighbours and stays at 88; entry 0 has no left neighbour to refine with.
    corr[0] = 9000, corr[1] = 8990, corr[20] = 12000, corr[21] = 11990, corr[44] = 10000;
    int16_t positions[3];
    int32_t values[3];
    ASSERT_EQ(JitterBuf_PeakSearch(corr, 51, 3, 1, positions, values), 3);
    EXPECT_NEAR(positions[0], 41, 1);
    EXPECT_NEAR(positions[1], 88, 1);
    EXPECT_EQ(positions[2], 0);
    EXPECT_EQ(values[2], 9000);
}

TEST(background_noise, learns_from_unpredictable_quiet_signals_only) {
    struct learn_case {
        const char* name;
        std::vector<int16_t> signal;
        bool vadActive;
        bool learns;
    };
    // The sine's mean square is 300 * 300 / 2 = 45,000, half that of the quiet noise, so it is
    // refused for being predictable and not for its level.
    const learn_case cases[] = {
        {"quiet white noise", Noise(300, 0.0, 565, 1), false, true},
        {"quiet sine: predictable", Sine(300, 37, 565), false, false},
        {"quiet noise while the detector hears speech", Noise(300, 0.0, 565, 1), true, false},
        {"loud noise: above the update threshold", Noise(3000, 0.0, 565, 1), false, false},
    };
    for (const auto& c : cases) {
        signal_instance s;
        s.sig().vadEnabled = c.vadActive;
        s.sig().lastVadDecision = c.vadActive;
        JitterBuf_BgnUpdate(s.get(), c.signal.data(), int32_t(c.signal.size()));
        EXPECT_EQ(s.sig().bgn.initialised, c.learns) << c.name;
        if (c.learns) {
            // The energy is taken over the last 256 samples of the signal, not over all 565.
            const std::vector<int16_t> window(c.signal.end() - 256, c.signal.end());
            EXPECT_NEAR(s.sig().bgn.energy, MeanSquare(window), 0.02 * MeanSquare(window)) << c.name;
            EXPECT_EQ(s.sig().bgn.updateThreshold, s.sig().bgn.energy) << c.name;
            EXPECT_EQ(JitterBuf_BgnEnergy(s.get()), s.sig().bgn.energy);
        } else {
            EXPECT_EQ(JitterBuf_BgnEnergy(s.get()), 75000) << c.name;
        }
    }
}

TEST(background_noise, threshold_creeps_up_under_loud_signals) {
    signal_instance s;
    const auto loud = Noise(3000, 0.0, 565, 2);
    JitterBufBackgroundNoise& b = s.sig().bgn;
    int64_t threshold = b.updateThreshold, low = 0;
    for (int i = 0; i < 3; ++i) {
        JitterBuf_BgnUpdate(s.get(), loud.data(), 565);
        // Each loud update raises the threshold by 229/65536, about 0.35 %, and the fraction lost
        // in the shift is carried in `low`. From 100,000 the product 22,900,000 would add 349 and
        // keep 27,936 for the next step.
        const int64_t grown = threshold * 229 + low;
        threshold += grown >> 16;
        low = grown & 0xFFFF;
        EXPECT_EQ(b.updateThreshold, threshold);
    }
    EXPECT_NEAR(b.maxEnergy, 3000.0 * 3000.0, 0.1 * 3000 * 3000);
    // Quiet noise then lowers the threshold to its own energy and is learnt.
    LearnBackground(s);
    EXPECT_LT(b.updateThreshold, 200000);
}

}  // namespace
