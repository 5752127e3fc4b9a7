// The read-only lookup tables an encoder instance consults in its inner loops: the rate of a
// motion-vector difference per quantiser (one row per QP, so that pricing a candidate vector
// is two table reads) and the block of quantisation-matrix tables that the transform and
// quantisation object fills. Each owner (an encode configuration, the screen-content
// transcoder) builds its own set once and frees it when it goes; any number of threads may
// read a built set. Also the H.264 level table that level choice and limits read.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ns_avc {

inline constexpr uint32_t kEncTablesNoMemory = 0xfde9ffef;

inline constexpr int kMvCostRange = 8344;                         // largest |difference|, quarter samples
inline constexpr int kMvCostRowEntries = 2 * kMvCostRange + 1;    // differences −8344..+8344
inline constexpr int kMvCostRows = 52;                            // QP 0..51
inline constexpr size_t kMvCostBytes = size_t{kMvCostRows} * kMvCostRowEntries * sizeof(uint16_t);
inline constexpr size_t kMatrixTableBytes = 33280;

struct krvEncTables {
    uint16_t* mv_cost;                // the whole cost block, 32-byte aligned
    uint16_t* mv_cost_row[kMvCostRows];  // per QP: the entry of difference 0
    int32_t range;                    // kMvCostRange
    uint16_t* matrix_tables;          // kMatrixTableBytes, filled by krvCEncTransQuant::InitTables
    // Regions of the matrix-table block: per list (intra, inter) and QP, 16 or 64 entries.
    uint16_t* bias4x4;
    uint16_t* mf4x4;
    uint16_t* bias8x8;
    uint16_t* mf8x8;
};

// Allocates (with `owner` in each block's header) and fills both blocks. 0, or
// kEncTablesNoMemory with whichever block was obtained left in the record for
// krvFreeEncTables.
uint32_t krvInitEncTables(krvEncTables* tables, uintptr_t owner);
// Fills the 52 rows of an allocated motion-vector cost block and their row pointers.
void krvFillMvCostTable(krvEncTables* tables);
// Frees both blocks (either may be null) and clears their pointers.
void krvFreeEncTables(krvEncTables* tables);

// Lagrangian rate weight of a quantiser, applied to a difference's code length.
int krvMvCostLambda(int qp);

// One row of the H.264 level limits. level_idc is what a stream carries (9 for level 1b).
// MaxBR is in 1000 bit/s, max_vmv_range the half-range of vertical vectors in full samples.
struct krvLevelLimits {
    const char* name;
    int32_t level_idc;
    int32_t max_mbps;
    int32_t max_fs;
    int32_t max_dpb_mbs;
    int32_t max_br;
    int32_t max_vmv_range;
};

inline constexpr int kLevelCount = 20;
// Levels 1, 1b, 1.1 … 6.2 in increasing order. Rows 17–19 (levels 6–6.2) serve only
// layers that allow the extended levels.
extern const krvLevelLimits kKrvLevelTable[kLevelCount];

}  // namespace ns_avc
