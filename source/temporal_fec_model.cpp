/*
 * Picks a temporal layer count by running the stream's bitrate through three candidates. Decide
 * calls Evaluate for each; Evaluate splits a period's bits into packets per layer, gets repair
 * counts from RepairPackets, and turns both into decode probabilities for EffectiveRate. The
 * repair counts come from tables that BuildRows fills on first use with differences between loss
 * classes. Decide needs a bitrate set first, and useful scores need a positive frame rate.
 */
#include "source/temporal_fec_model.h"

#include <algorithm>
#include <cmath>

namespace Corvane {

namespace {

constexpr uint32_t kMaxRepair = 128;
constexpr int kMaxCandidates = 3;

// The share of one period's bitrate that a frame of each temporal layer takes.
constexpr double kFrameShare[kMaxCandidates][kMaxCandidates] = {{1.0}, {0.6, 0.4}, {0.4, 0.3, 0.15}};
// Fewer temporal layers are worth more at the same rate.
constexpr double kCandidateWeight[kMaxCandidates] = {1.0, 0.9, 0.8};
// Loss never reads as certain, so a lost base frame always ends.
constexpr double kMaxLoss = 0.99999;

// The repair count of each class grows with the class and with the media packets, so each
// search starts from the larger of the two counts next to it.
void BuildRows(const double* targets, int rows, uint8_t* cells) {
    for (int row = 0; row < rows; ++row) {
        uint32_t counts[kLossLevels][kLevelTableColumns + 1] = {};
        for (int level = 0; level < kLossLevels; ++level) {
            for (uint32_t media = 1; media <= kLevelTableColumns; ++media) {
                const uint32_t below = level > 0 ? counts[level - 1][media] : 0;
                uint32_t repair = std::max(below, counts[level][media - 1]);
                // At 2 % loss and a 0.95 target, 2 media packets alone reach 0.98^2 = 0.960 and
                // need no repair; 3 reach 0.941, so one repair packet is tried, and 4 packets with
                // at most one lost reach 0.998.
                while (repair < kMaxRepair &&
                       DecodableProbability(media, repair, kLossLevelThresholds[level]) < targets[row])
                    ++repair;
                counts[level][media] = repair;
                cells[row * kLevelTablePlane + level * kLevelTableColumns + media - 1] =
                    static_cast<uint8_t>(repair - below);
            }
        }
    }
}

template <int Rows>
struct BuiltTable {
    explicit BuiltTable(const double (&targets)[Rows]) { BuildRows(targets, Rows, cells); }
    uint8_t cells[Rows * kLevelTablePlane] = {};
};

// Rounding can push a summed probability just above 1, which would make the loss negative.
double Clamp(double v) {
    return std::clamp(v, 0.0, kMaxLoss);
}

}  // namespace

const ProtectionTable& DefaultProtectionTable() {
    static const BuiltTable<kDefaultProtectionRows> built(kDefaultProtectionTargets);
    static const ProtectionTable table{built.cells, kDefaultProtectionRows};
    return table;
}

const ProtectionTable& ExplicitProtectionTable() {
    static const BuiltTable<kExplicitProtectionRows> built(kExplicitProtectionTargets);
    static const ProtectionTable table{built.cells, kExplicitProtectionRows};
    return table;
}

uint8_t LookupLevelTableValue(int layers, int temporalLayer, uint32_t protectionMode) {
    // Mode 0 puts the base layer on row 1 (target 0.98), other modes on row 0 (0.95).
    static constexpr uint8_t kRows[2][kMaxCandidates] = {{1, 2, 3}, {0, 2, 3}};
    if (temporalLayer < 0 || temporalLayer >= layers || temporalLayer >= kMaxCandidates)
        return kNoProtectionRow;
    return kRows[protectionMode != 0][temporalLayer];
}

double DecodableProbability(uint32_t media, uint32_t repair, uint32_t lossPerMille) {
    const uint32_t n = media + repair;
    if (lossPerMille == 0 || n == 0) return 1.0;
    if (lossPerMille >= 1000) return repair >= n ? 1.0 : 0.0;
    const double loss = lossPerMille / 1000.0;
    const double keep = (1000 - lossPerMille) / 1000.0;
    // Binomial terms C(n, j) loss^j keep^(n - j), each from the one before.
    double term = std::pow(keep, n);
    double sum = term;
    for (uint32_t j = 1; j <= repair; ++j) {
        term *= static_cast<double>(n - j + 1) / j * loss / keep;
        sum += term;
    }
    return sum;
}

void TemporalFecModel::Reset() {
    // The byte array belongs to the owner; the assignment below would null the pointer to it.
    const uint8_t* const protection = m_protection;
    *this = TemporalFecModel{};
    m_protection = protection;
}

uint32_t TemporalFecModel::RepairPackets(int layers, int layer, uint32_t media) const {
    // Without protection bytes, 0xFF has the default-row flag set. Under that flag the byte's
    // other bits are ignored: the row follows from the layer and the mode.
    const uint8_t byte = m_protection != nullptr ? m_protection[layer] : 0xFF;
    const ProtectionTable* table = &ExplicitProtectionTable();
    uint32_t row = byte;
    if (byte & kDefaultRowFlag) {
        row = LookupLevelTableValue(layers, layer, m_protectionMode);
        if (row == kNoProtectionRow) return 0;
        table = &DefaultProtectionTable();
    }
    if (row >= static_cast<uint32_t>(table->rows)) return 0;
    return SumLevelTableColumn(table->cells, static_cast<uint8_t>(row), static_cast<uint8_t>(m_lossClass),
                               media);
}

bool TemporalFecModel::Evaluate(int layers, TemporalCandidate* out) const {
    *out = TemporalCandidate{};
    out->layers = layers;
    if (layers < 1 || layers > kMaxCandidates || !(m_frameRate > 0)) return false;

    // Three layers at 600000 bit/s and 15 frames a second make a 4-frame period of 160000 bits, or
    // 20000 bytes; the base frame takes 0.4 of it, 8000 bytes, which is 7 packets of 1300.
    const double periodBits = static_cast<double>(1u << (layers - 1)) * m_bitrate / m_frameRate;
    const uint32_t payload = std::max(m_payload, 1u);
    const uint32_t smallPayload = std::max(m_smallPayload, 1u);
    // With repair off the loss reads as 0, so each candidate keeps the full frame rate and the
    // weights favour one layer.
    const uint32_t loss = m_fecEnabled ? kLossLevelThresholds[m_lossClass] : 0;
    uint32_t allMedia = 0, allRepair = 0;
    for (int i = 0; i < layers; ++i) {
        const auto bytes = static_cast<uint32_t>(periodBits / 8 * kFrameShare[layers - 1][i]);
        uint32_t packets = (bytes + payload - 1) / payload;
        // A small base frame goes out in smaller packets, so that one loss costs less of it.
        if (i == 0 && packets < kMaxSmallPackets)
            packets = std::min((bytes + smallPayload - 1) / smallPayload, kMaxSmallPackets);
        const uint32_t repair = m_fecEnabled ? RepairPackets(layers, i, packets) : 0;
        out->packets[i] = packets;
        out->repair[i] = repair;
        out->decodable[i] = DecodableProbability(packets, repair, loss);
        allMedia += packets;
        allRepair += repair;
    }
    out->overhead = allMedia + allRepair == 0 ? 0.0 : static_cast<double>(allRepair) / (allMedia + allRepair);

    out->rate = EffectiveRate(layers, m_stallFrames, m_frameRate, out->decodable);
    return true;
}

double TemporalFecModel::EffectiveRate(int layers, uint32_t stallFrames, double frameRate,
                                       const double decodable[3]) {
    if (!(frameRate > 0) || layers < 1 || layers > kMaxCandidates) return -1;
    // A lost base frame costs the stall frames; a lost upper frame only itself.
    const double stall = stallFrames == 0 ? 1.0 : stallFrames;
    const double interval = 1000.0 / frameRate;
    const double c = Clamp(1.0 - decodable[0]);
    // A base frame is lost c / (1 - c) times on average before one gets through. With c = 0.1 and
    // a stall of 4 that adds 0.44 frames, so one layer at 30 frames a second shows 30 / 1.44 =
    // 20.8.
    const double s = stall * c / (1.0 - c);
    double frames = s + 1;
    double shown = 1;
    if (layers == 2) {
        frames = s + 2;
        shown = 2 - Clamp(1.0 - decodable[1]);
    } else if (layers == 3) {
        const double k1 = 1 - Clamp(1.0 - decodable[1]);
        const double k2 = 1 - Clamp(1.0 - decodable[2]);
        frames = s + 4;
        // One top-layer frame counts with its own chance k2; the other also needs the middle
        // frame, hence k1 * k2.
        shown = k2 + k1 + k1 * k2 + 1;
    }
    return 1000.0 / (frames / shown * interval);
}

bool TemporalFecModel::Decide(int* candidate, uint8_t* overheadPercent) {
    if (!m_ready) return false;
    TemporalCandidate c[kMaxCandidates];
    for (int t = 0; t < kMaxCandidates; ++t)
        Evaluate(t + 1, &c[t]);
    const double base = 1.0 - c[0].overhead;
    int best = 0;
    double bestScore = 0;
    for (int t = 0; t < kMaxCandidates; ++t) {
        const double media = 1.0 - c[t].overhead;
        // Overheads of 0.2 for one layer and 0.1 for two give two layers (0.9 - 0.8) / 0.8 + 0.9 =
        // 1.025 against 1.0, so they win at equal rates.
        const double score = ((media - base) / base + kCandidateWeight[t]) * c[t].rate;
        // A tie stays with fewer layers. Without a frame rate the scores are negative, so one
        // layer stands and the result is -1.
        if (score > bestScore) {
            best = t;
            bestScore = score;
        }
    }
    m_result = c[best].rate;
    *candidate = best + 1;
    *overheadPercent = static_cast<uint8_t>(std::lround(100.0 * c[best].overhead));
    return true;
}

uint32_t TemporalFecModel::StallFramesFor(float frameRate, uint32_t rttMs) {
    // The 0.99999 rounds up: 30 frames a second and 100 ms give 7.5 frames, returned as 8.
    const double frames =
        static_cast<double>(frameRate) * (static_cast<double>(rttMs) + 150.0) / 1000.0 + 0.99999;
    if (!(frames >= 1.0)) return 1;
    return frames >= 4294967295.0 ? 0xFFFFFFFFu : static_cast<uint32_t>(frames);
}

}  // namespace Corvane
