#include "codec/avc/krv_enc_tables.h"

#include <algorithm>
#include <cstring>

#include "codec/avc/krv_enc_trans_quant.h"
#include "codec/util/krv_memory.h"

namespace ns_avc {

namespace {

constexpr uint8_t kLambda[kMvCostRows] = {1,  1,  1,  1,  1,  1,  1,  1,  1,  1,  1,  1,  1,  1,  1,  1,  2,  2,
                                          2,  2,  3,  3,  3,  4,  4,  4,  5,  6,  6,  7,  8,  9,  10, 11, 13, 14,
                                          16, 18, 20, 23, 25, 29, 32, 36, 40, 45, 51, 57, 64, 72, 81, 91};

}  // namespace

// Level 4.2 keeps MaxMBPS 491,520 and MaxFS 8,192 where the standard has 522,240 and
// 8,704: the automatic choice then moves to level 5 a little early, which still conforms.
const krvLevelLimits kKrvLevelTable[kLevelCount] = {
    {"1", 10, 1485, 99, 396, 64, 64},
    {"1b", 9, 1485, 99, 396, 128, 64},
    {"1.1", 11, 3000, 396, 900, 192, 128},
    {"1.2", 12, 6000, 396, 2376, 384, 128},
    {"1.3", 13, 11880, 396, 2376, 768, 128},
    {"2", 20, 11880, 396, 2376, 2000, 128},
    {"2.1", 21, 19800, 792, 4752, 4000, 256},
    {"2.2", 22, 20250, 1620, 8100, 4000, 256},
    {"3", 30, 40500, 1620, 8100, 10000, 256},
    {"3.1", 31, 108000, 3600, 18000, 14000, 512},
    {"3.2", 32, 216000, 5120, 20480, 20000, 512},
    {"4", 40, 245760, 8192, 32768, 20000, 512},
    {"4.1", 41, 245760, 8192, 32768, 50000, 512},
    {"4.2", 42, 491520, 8192, 34816, 50000, 512},
    {"5", 50, 589824, 22080, 110400, 135000, 512},
    {"5.1", 51, 983040, 36864, 184320, 240000, 512},
    {"5.2", 52, 2073600, 36864, 184320, 240000, 512},
    {"6", 60, 4177920, 139264, 696320, 240000, 8192},
    {"6.1", 61, 8355840, 139264, 696320, 480000, 8192},
    {"6.2", 62, 16711680, 139264, 696320, 800000, 8192},
};

int krvMvCostLambda(int qp) {
    return kLambda[qp];
}

uint32_t krvInitEncTables(krvEncTables* tables, uintptr_t owner) {
    *tables = {};
    tables->range = kMvCostRange;
    tables->mv_cost = static_cast<uint16_t*>(ns_util::krv_aligned_malloc(kMvCostBytes, owner, 0));
    tables->matrix_tables = static_cast<uint16_t*>(ns_util::krv_aligned_malloc(kMatrixTableBytes, owner, 0));
    if (!tables->mv_cost || !tables->matrix_tables) return kEncTablesNoMemory;

    krvFillMvCostTable(tables);
    krvCEncTransQuant::InitTables(tables);
    return 0;
}

void krvFillMvCostTable(krvEncTables* tables) {
    // A difference's signed Exp-Golomb code is 2k + 1 bits long for |d| in [2^(k-1), 2^k),
    // so a row is a few runs of one cost each side of 0, and a row whose lambda equals the
    // previous row's is a copy of it.
    for (int qp = 0; qp < kMvCostRows; ++qp) {
        uint16_t* zero = tables->mv_cost + size_t(qp) * kMvCostRowEntries + kMvCostRange;
        tables->mv_cost_row[qp] = zero;
        if (qp > 0 && kLambda[qp] == kLambda[qp - 1]) {
            std::memcpy(zero - kMvCostRange, tables->mv_cost_row[qp - 1] - kMvCostRange,
                        kMvCostRowEntries * sizeof(uint16_t));
            continue;
        }
        zero[0] = kLambda[qp];
        for (int k = 1, lo = 1; lo <= kMvCostRange; ++k, lo *= 2) {
            const int hi = std::min(2 * lo - 1, kMvCostRange);
            const auto cost = static_cast<uint16_t>(kLambda[qp] * (2 * k + 1));
            std::fill(zero + lo, zero + hi + 1, cost);
            std::fill(zero - hi, zero - lo + 1, cost);
        }
    }
}

void krvFreeEncTables(krvEncTables* tables) {
    ns_util::krv_aligned_free(tables->mv_cost);
    ns_util::krv_aligned_free(tables->matrix_tables);
    tables->mv_cost = nullptr;
    tables->matrix_tables = nullptr;
}

}  // namespace ns_avc
