// Decode statistics: a picture's counts (macroblocks, static macroblocks, QP sum) and, when
// enabled, one 2048-byte record per macroblock that the macroblock decoders fill as they
// finish each macroblock, for callers that inspect how a picture was coded.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace ns_avc {

inline constexpr uint32_t kCollectorNoMemory = 0xffaaffef;
inline constexpr size_t kMbRecordBytes = 2048;
inline constexpr size_t kRefRecordBytes = 68;

// Byte offsets in a per-macroblock record.
namespace mb_record {
inline constexpr size_t kIndex = 0, kColumn = 4, kRow = 8, kSliceTag = 12, kType = 16, kIntraModes = 17,
                        kCbpLuma = 33, kCbpChroma = 34, kQp = 35, kChromaQp = 36, kMv = 38, kRef = 102,
                        kLumaPrediction = 110, kCbPrediction = 366, kSecondChromaPrediction = 430,
                        kLumaCoefficients = 494, kChromaCoefficients = 1006, kZero = 1262, kBits = 2044;
}  // namespace mb_record

struct krvDecStats {
    uint16_t frame_num;
    uint8_t slice_type;  // of the first slice, + 8 for a long-term picture
    uint32_t picture_bytes;
    uint32_t decoded_mbs;
    uint32_t static_mbs;
    uint32_t qp_sum;
    uint8_t* reference_record;  // 68 bytes, filled by the core
    uint8_t* mb_records;        // 2048 bytes per macroblock
};

class krvCDecCollector {
public:
    static std::unique_ptr<krvCDecCollector> Create(uintptr_t alloc_context, uint32_t* result);
    explicit krvCDecCollector(uintptr_t alloc_context) : alloc_context_(alloc_context) {}
    virtual ~krvCDecCollector() { FreeBuffers(); }
    krvCDecCollector(const krvCDecCollector&) = delete;
    krvCDecCollector& operator=(const krvCDecCollector&) = delete;

    // Frees the records and zeroes the statistics.
    uint32_t SetEnabled(int flag);
    // The reference record and `mb_count` zeroed macroblock records when enabled.
    uint32_t Alloc(int mb_count);
    void FreeBuffers();

    krvDecStats stats{};
    int32_t enabled = 0;

private:
    uintptr_t alloc_context_;
};

}  // namespace ns_avc
