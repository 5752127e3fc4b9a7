// The temporal-layer model: the protection tables' telling values and their ordering, the
// default rows, packets per frame, the effective rate and the choice. The tables and the
// model's probabilities are checked cell by cell against exact fractions by
// tests/peers/source/temporal_fec_fractions.py.
#include <gtest/gtest.h>

#include <cmath>

#include "source/temporal_fec_model.h"

namespace temporal_fec_model_test {

using namespace Corvane;

uint32_t RepairCount(const ProtectionTable& table, int row, int lossClass, uint32_t media) {
    return SumLevelTableColumn(table.cells, static_cast<uint8_t>(row), static_cast<uint8_t>(lossClass),
                               media);
}

TEST(protection_tables, row_zero_adds_zero_to_three_packets_at_the_lowest_loss) {
    const struct {
        uint32_t fromMedia, toMedia, repair;
    } bands[] = {{1, 2, 0}, {3, 17, 1}, {18, 39, 2}, {40, 64, 3}};
    for (const ProtectionTable* table : {&DefaultProtectionTable(), &ExplicitProtectionTable()})
        for (const auto& band : bands)
            for (uint32_t m = band.fromMedia; m <= band.toMedia; ++m)
                EXPECT_EQ(RepairCount(*table, 0, 0, m), band.repair)
                    << m << " media packets, table of " << table->rows;
}

TEST(protection_tables, counts_grow_with_loss_media_and_row_and_stop_at_128) {
    for (const ProtectionTable* table : {&DefaultProtectionTable(), &ExplicitProtectionTable()}) {
        SCOPED_TRACE(table->rows);
        for (int row = 0; row < table->rows; ++row)
            for (int level = 0; level < kLossLevels; ++level)
                for (uint32_t m = 1; m <= 64; ++m) {
                    SCOPED_TRACE(testing::Message() << "row " << row << " class " << level << " media " << m);
                    const uint32_t n = RepairCount(*table, row, level, m);
                    ASSERT_LE(n, 128u);
                    ASSERT_GE(n, level > 0 ? RepairCount(*table, row, level - 1, m) : 0);
                    ASSERT_GE(n, m > 1 ? RepairCount(*table, row, level, m - 1) : 0);
                    ASSERT_GE(n, row > 0 ? RepairCount(*table, row - 1, level, m) : 0);
                }
        // 65 % loss on 64 packets needs more than the cap allows.
        EXPECT_EQ(RepairCount(*table, table->rows - 1, 9, 64), 128u);
    }
    // Frames beyond the table read its last column; an empty frame needs nothing.
    const ProtectionTable& t = ExplicitProtectionTable();
    EXPECT_EQ(RepairCount(t, 3, 5, 300), RepairCount(t, 3, 5, 64));
    EXPECT_EQ(RepairCount(t, 3, 5, 0), 0u);
    // Each count reaches its row's target and one fewer does not.
    for (const auto& c :
         {std::make_tuple(0, 0, 17u), std::make_tuple(4, 6, 30u), std::make_tuple(6, 2, 5u)}) {
        const auto [row, level, m] = c;
        const uint32_t k = RepairCount(t, row, level, m);
        EXPECT_GE(DecodableProbability(m, k, kLossLevelThresholds[level]), kExplicitProtectionTargets[row]);
        EXPECT_LT(DecodableProbability(m, k - 1, kLossLevelThresholds[level]),
                  kExplicitProtectionTargets[row]);
    }
}

TEST(protection_tables, default_rows_by_protection_mode) {
    const struct {
        int layers, layer;
        uint32_t mode;
        uint8_t row;
    } cases[] = {{1, 0, 1, 0}, {2, 0, 1, 0}, {2, 1, 1, 2},   {3, 2, 7, 3},   {1, 0, 0, 1},  {2, 1, 0, 2},
                 {3, 0, 0, 1}, {3, 2, 0, 3}, {1, 1, 1, 255}, {2, 2, 0, 255}, {3, 3, 1, 255}};
    for (const auto& c : cases)
        EXPECT_EQ(LookupLevelTableValue(c.layers, c.layer, c.mode), c.row)
            << c.layers << " layers, layer " << c.layer << ", mode " << c.mode;
}

TemporalFecModel ModelAt(uint32_t bitrate, double fps, bool fec, uint16_t lossClass, const uint8_t* bytes) {
    TemporalFecModel model;
    model.Reset();
    model.SetProtectionBytes(bytes);
    model.SetBitrate(bitrate);
    model.SetFrameRate(fps);
    model.SetFecEnabled(fec);
    model.SetLossClass(lossClass);
    return model;
}

TEST(temporal_fec_model, packets_per_frame_and_small_base_packets) {
    const uint8_t bytes[4] = {0xFF, 0xFF, 0xFF, 0xFF};
    const struct {
        uint32_t bitrate;
        double fps;
        int layers;
        uint32_t packets[3];
    } cases[] = {
        {100000, 30, 1, {1}},         // 416 bytes: one small packet
        {1000000, 30, 1, {5}},        // 4166 bytes: 4 large packets, so at most 5 small ones
        {400000, 30, 1, {4}},         // 1666 bytes: 2 large, 4 small
        {2000000, 30, 1, {7}},        // 8333 bytes: 7 large
        {1000000, 30, 2, {5, 3}},     // 5000 and 3333 bytes: the base in small packets
        {1000000, 30, 3, {6, 4, 2}},  // 6666, 5000 and 2500 bytes
        {0, 30, 3, {0, 0, 0}},
    };
    for (const auto& c : cases) {
        const TemporalFecModel model = ModelAt(c.bitrate, c.fps, false, 0, bytes);
        TemporalCandidate out;
        ASSERT_TRUE(model.Evaluate(c.layers, &out));
        for (int i = 0; i < c.layers; ++i)
            EXPECT_EQ(out.packets[i], c.packets[i])
                << c.bitrate << " bit/s, " << c.layers << " layers, layer " << i;
    }
    TemporalCandidate out;
    EXPECT_FALSE(ModelAt(400000, 0, true, 3, bytes).Evaluate(1, &out)) << "no frame rate";
    EXPECT_EQ(out.rate, -1);
    EXPECT_EQ(out.packets[0], 0u);
}

TEST(temporal_fec_model, effective_rate_of_a_stalling_base_layer) {
    const double p[3] = {0.9, 1.0, 1.0};
    const double s = 5 * 0.1 / 0.9;
    EXPECT_NEAR(TemporalFecModel::EffectiveRate(1, 5, 30, p), 30 / (s + 1), 1e-12);
    EXPECT_NEAR(TemporalFecModel::EffectiveRate(2, 5, 30, p), 30 * 2 / (s + 2), 1e-12);
    EXPECT_NEAR(TemporalFecModel::EffectiveRate(3, 5, 30, p), 30 * 4 / (s + 4), 1e-12);
    // Upper layers that lose frames lower the rate only by their own frames.
    const double q[3] = {1.0, 0.5, 0.8};
    EXPECT_NEAR(TemporalFecModel::EffectiveRate(2, 5, 30, q), 30 * 1.5 / 2, 1e-12);
    EXPECT_NEAR(TemporalFecModel::EffectiveRate(3, 5, 30, q), 30 * (0.8 + 0.5 + 0.4 + 1) / 4, 1e-12);
    // A stall of 0 frames counts as one; a certain loss still ends.
    const double lost[3] = {0.0, 1.0, 1.0};
    EXPECT_NEAR(TemporalFecModel::EffectiveRate(1, 0, 30, p), 30 / (0.1 / 0.9 + 1), 1e-12);
    EXPECT_GT(TemporalFecModel::EffectiveRate(1, 5, 30, lost), 0);
    EXPECT_EQ(TemporalFecModel::EffectiveRate(1, 5, 0, p), -1);
}

TEST(temporal_fec_model, stall_frames_from_the_round_trip) {
    const struct {
        float fps;
        uint32_t rtt, frames;
    } cases[] = {{30, 0, 5}, {30, 1000, 35}, {15, 50, 3}, {7.5f, 0, 2}, {0, 300, 1}, {30, 10, 5}};
    for (const auto& c : cases)
        EXPECT_EQ(TemporalFecModel::StallFramesFor(c.fps, c.rtt), c.frames) << c.fps << " " << c.rtt;
}

TEST(temporal_fec_model, chooses_by_weight_without_repair_and_by_rate_with_it) {
    const uint8_t bytes[4] = {0xFF, 0xFF, 0xFF, 0xFF};
    int candidate = 0;
    uint8_t overhead = 99;
    TemporalFecModel model;
    model.Reset();
    EXPECT_FALSE(model.Decide(&candidate, &overhead)) << "not ready before a bitrate";

    // Without repair every frame arrives: all candidates run at the full rate.
    model = ModelAt(600000, 30, false, 5, bytes);
    model.SetStallFrames(5);
    TemporalCandidate c[3];
    for (int t = 0; t < 3; ++t) {
        ASSERT_TRUE(model.Evaluate(t + 1, &c[t]));
        EXPECT_DOUBLE_EQ(c[t].rate, 30) << t + 1;
        EXPECT_EQ(c[t].overhead, 0) << t + 1;
    }
    ASSERT_TRUE(model.Decide(&candidate, &overhead));
    EXPECT_EQ(candidate, 1);
    EXPECT_EQ(overhead, 0);
    EXPECT_DOUBLE_EQ(model.GetResult(), 30);

    // Loss with long stalls: more temporal layers keep more frames.
    model = ModelAt(600000, 30, true, 5, bytes);
    model.SetStallFrames(30);
    ASSERT_TRUE(model.Decide(&candidate, &overhead));
    for (int t = 0; t < 3; ++t)
        model.Evaluate(t + 1, &c[t]);
    EXPECT_GT(c[2].rate, c[0].rate);
    EXPECT_EQ(candidate, 3);
    EXPECT_EQ(overhead, static_cast<uint8_t>(std::lround(100 * c[2].overhead)));
    EXPECT_DOUBLE_EQ(model.GetResult(), c[2].rate);

    // No frame rate: no candidate scores, one layer stays.
    model = ModelAt(600000, 0, true, 9, bytes);
    ASSERT_TRUE(model.Decide(&candidate, &overhead));
    EXPECT_EQ(candidate, 1);
}

}  // namespace
