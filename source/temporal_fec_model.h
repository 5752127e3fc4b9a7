// How many temporal layers a one-layer stream should carry on a lossy network. For one,
// two and three temporal layers (1, 2 or 4 frames a period) the model estimates the packets
// a frame of each layer needs, the repair (FEC) packets the protection tables add for the
// loss class, the chance that a frame of each layer arrives decodable, and the frame rate
// the receiver sees when a lost base frame stalls decoding for a round trip. The candidate
// with the best score, weighted towards fewer layers and less repair overhead, wins.
//
// The protection tables. An entry [row][loss class][media packets] is the number of repair
// packets that class adds over the class before: the repair count for class L and m media
// packets (entries of classes 0..L summed, capped at 128) is the fewest packets k for which
// a frame of m + k packets, each lost independently with the class's loss rate, still has at
// most k lost with at least the row's target probability (any k media packets of m + k
// decode). Row 0 of both tables asks for 0.95; the higher rows ask for more. At class 0 (2 %)
// row 0 gives 0 repair packets for 1-2 media packets, 1 for 3-17, 2 for 18-39, 3 for 40-64.
#pragma once

#include <cstdint>

#include "source/rate_meter.h"

namespace Corvane {

inline constexpr int kDefaultProtectionRows = 4;
inline constexpr int kExplicitProtectionRows = 7;
inline constexpr double kDefaultProtectionTargets[kDefaultProtectionRows] = {0.95, 0.98, 0.99, 0.995};
inline constexpr double kExplicitProtectionTargets[kExplicitProtectionRows] = {0.95,  0.97,  0.98, 0.99,
                                                                               0.995, 0.998, 0.999};
// A default row that protects nothing.
inline constexpr uint8_t kNoProtectionRow = 255;
// A protection byte with this bit set reads its row from the default rows.
inline constexpr uint8_t kDefaultRowFlag = 0x80;

// rows x kLevelTablePlane entries, built once on first use.
struct ProtectionTable {
    const uint8_t* cells;
    int rows;
};
const ProtectionTable& DefaultProtectionTable();
const ProtectionTable& ExplicitProtectionTable();

// The default row of temporal layer `temporalLayer` of a stream of `layers` temporal layers;
// kNoProtectionRow for a layer the stream does not have.
uint8_t LookupLevelTableValue(int layers, int temporalLayer, uint32_t protectionMode);

// The chance that at most `repair` of `media` + `repair` packets are lost, each with
// probability lossPerMille / 1000.
double DecodableProbability(uint32_t media, uint32_t repair, uint32_t lossPerMille);

// One candidate as the model sees it; layers beyond `layers` are zero.
struct TemporalCandidate {
    int layers = 0;
    uint32_t packets[3] = {};
    uint32_t repair[3] = {};
    double decodable[3] = {};
    double overhead = 0;  // repair share of all packets
    double rate = -1;     // frames a second the receiver sees; -1 without a frame rate
};

class TemporalFecModel {
public:
    static constexpr uint32_t kPacketPayload = 1300;
    static constexpr uint32_t kSmallPacketPayload = 500;
    static constexpr uint32_t kMaxSmallPackets = 5;

    // Not ready, repair off, loss class 0, protection mode 1, the standard payloads.
    void Reset();

    void SetLossClass(uint16_t lossClass) {
        m_lossClass = lossClass < kLossLevels ? lossClass : kLossLevels - 1;
    }
    void SetFecEnabled(bool enabled) { m_fecEnabled = enabled; }
    // The layer-0 bitrate of the level in use; the model is ready from then on.
    void SetBitrate(uint32_t bitrate) {
        m_bitrate = bitrate;
        m_ready = true;
    }
    void SetFrameRate(double frameRate) { m_frameRate = frameRate; }
    void SetPacketSizes(uint32_t payload, uint32_t smallPayload) {
        m_payload = payload;
        m_smallPayload = smallPayload;
    }
    void SetStallFrames(uint32_t frames) { m_stallFrames = frames; }
    void SetProtectionMode(uint32_t mode) { m_protectionMode = mode; }
    // Four per-temporal-layer bytes: a row of the explicit table, or kDefaultRowFlag set for
    // the default rows. The owner keeps them.
    void SetProtectionBytes(const uint8_t* bytes) { m_protection = bytes; }

    bool IsReady() const { return m_ready; }
    uint32_t GetBitrate() const { return m_bitrate; }
    double GetFrameRate() const { return m_frameRate; }
    uint32_t GetStallFrames() const { return m_stallFrames; }
    uint16_t GetLossClass() const { return m_lossClass; }
    bool IsFecEnabled() const { return m_fecEnabled; }
    uint32_t GetProtectionMode() const { return m_protectionMode; }
    // The effective frame rate of the last winner.
    double GetResult() const { return m_result; }

    // Fills `out` for a candidate of 1-3 temporal layers; false when there is no frame rate.
    bool Evaluate(int layers, TemporalCandidate* out) const;
    // The winning candidate (1-3) and its repair overhead in percent; false when not ready.
    bool Decide(int* candidate, uint8_t* overheadPercent);

    // The frame rate the receiver sees for `layers` temporal layers at `frameRate` when a
    // frame of layer i arrives decodable with probability decodable[i] and a lost base frame
    // costs `stallFrames` (0 reads as 1); -1 without a frame rate.
    static double EffectiveRate(int layers, uint32_t stallFrames, double frameRate,
                                const double decodable[3]);
    // Frames lost while a lost base frame is recovered over a round trip of `rttMs`, at
    // least 1.
    static uint32_t StallFramesFor(float frameRate, uint32_t rttMs);

private:
    uint32_t RepairPackets(int layers, int layer, uint32_t media) const;

    bool m_ready = false;
    uint32_t m_bitrate = 0;
    double m_frameRate = 0;
    uint32_t m_stallFrames = 0;
    uint16_t m_lossClass = 0;
    uint32_t m_protectionMode = 1;
    bool m_fecEnabled = false;
    uint32_t m_payload = kPacketPayload;
    uint32_t m_smallPayload = kSmallPacketPayload;
    double m_result = 0;
    const uint8_t* m_protection = nullptr;
};

}  // namespace Corvane
