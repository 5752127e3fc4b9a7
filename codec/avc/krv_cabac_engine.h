// The arithmetic decoding engine of CABAC and the context states it works on.
//
// The offset register holds the standard's 9-bit codIOffset followed by `count` look-ahead
// bits, so a renormalisation only lowers the count, and the engine appends two bytes at a
// time once the count has run out. Every comparison is made against the range shifted left
// by the count. A context is one state byte: 2 · pStateIdx + valMPS.
//
// The engine never reads outside its data: bytes past the end read as zeros, and the
// position advances as though they were there, so a caller sees an overrun by comparing
// BitsConsumed with the data's length.
#pragma once

#include <cstdint>

namespace ns_avc {

inline constexpr int kCabacContexts = 460;  // ctxIdx 0..459: frame-coded 4:2:0 with the 8x8 transform
inline constexpr int kCabacModels = 4;      // cabac_init_idc 0..2 of P slices, then I slices
inline constexpr int kCabacQps = 52;
inline constexpr int kCabacModelI = 3;
// Initial states by QP, then model, then ctxIdx.
inline constexpr int kCabacContextTableBytes = kCabacQps * kCabacModels * kCabacContexts;  // 95,680

// The standard's initialisation values (m, n): [model][ctxIdx].
extern const int8_t kCabacInitValues[kCabacModels][kCabacContexts][2];
struct krv_cabac_tables_t {
    // The next state byte, by 2 · state byte + bin: transIdxMPS and transIdxLPS, with valMPS
    // switching after an LPS at pStateIdx 0.
    uint8_t transition[256];
    // Renormalisation shift by range / 8, for a range of 6..511 after a decision.
    uint8_t renorm_shift[64];
    // rangeTabLPS by 4 · pStateIdx + ((codIRange >> 6) & 3).
    uint8_t lps_by_range[256];
};
extern const krv_cabac_tables_t g_krvCabacTables;

// The initial state byte of one context at one slice QP.
constexpr uint8_t krv_cabac_initial_state(int m, int n, int qp) {
    int pre = ((m * qp) >> 4) + n;  // arithmetic shift, as the standard's Clip3 formula
    pre = pre < 1 ? 1 : pre > 126 ? 126 : pre;
    return static_cast<uint8_t>(pre <= 63 ? 2 * (63 - pre) : 2 * (pre - 64) + 1);
}

// Fills the 95,680-byte table of initial states.
void krv_cabac_fill_context_table(uint8_t* table);

struct krvCabacEngine {
    uint32_t range;   // codIRange, 256..510 between operations
    uint32_t offset;  // codIOffset, then `count` look-ahead bits
    int32_t count;    // look-ahead bits, 1..16 between operations
    int32_t next;     // offset of the next byte to append; past length after an overrun
    int32_t length;
    const uint8_t* data;

    // Starts decoding at byte `position` of the data (the slice data's first byte, or the
    // byte after I_PCM samples): range 510, nine offset bits and fifteen look-ahead bits.
    void Start(const uint8_t* data, int32_t length, int32_t position);

    // Bits of the data the standard's decoder has read so far: the offset's own nine bits
    // end here.
    int64_t BitsConsumed() const { return static_cast<int64_t>(next) * 8 - count; }

    void Refill() {
        uint32_t pair;
        if (next <= length - 2) {
            pair = static_cast<uint32_t>(data[next]) << 8 | data[next + 1];
        } else {
            pair = next < length && next >= 0 ? static_cast<uint32_t>(data[next]) << 8 : 0u;
        }
        offset = offset << 16 | pair;
        count += 16;
        next += 2;
    }

    uint32_t Bypass() {
        --count;
        const uint32_t scaled = range << count;
        uint32_t bin = 0;
        if (offset >= scaled) {
            offset -= scaled;
            bin = 1;
        }
        if (count == 0) Refill();
        return bin;
    }

    // The decision before termination (end_of_slice_flag, and I_PCM after mb_type's first
    // bin): 1 leaves the position as it is, for the caller to end or restart the engine.
    // The range is kept within 256..510 even then, so that a caller reading on over corrupt
    // data still addresses the tables inside their bounds.
    uint32_t Terminate() {
        range -= 2;
        const bool end = offset >= range << count;
        if (range < 256) {
            range <<= 1;
            if (end) return 1;
            if (--count == 0) Refill();
        }
        return end ? 1 : 0;
    }
};

// A decision with the context byte at `state`: the bin, with the engine and the state moved on.
using krvCabacDecisionFn = uint32_t (*)(krvCabacEngine* engine, uint8_t* state);

// The plain form.
uint32_t krv_cabac_decision_c(krvCabacEngine* engine, uint8_t* state);
// The same decision without a branch on the bin: the LPS path is chosen by masks, which
// suits processors that mispredict the bins of well-compressed data. Chosen by bit 0 of the
// CPU-flag word.
uint32_t krv_cabac_decision_asm(krvCabacEngine* engine, uint8_t* state);

inline krvCabacDecisionFn krv_cabac_decision_for(uint32_t cpu_flags) {
    return cpu_flags & 1 ? krv_cabac_decision_asm : krv_cabac_decision_c;
}

}  // namespace ns_avc
