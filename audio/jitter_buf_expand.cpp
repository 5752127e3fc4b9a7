// Expand and the background-noise model.
#include "audio/jitter_buf_expand.h"

#include "audio/jitter_buf_inst.h"
#include "audio/jitter_buf_noise_tables.h"
#include "audio/jitter_buf_spl.h"

namespace {

// Rate multiple m = 1, 2, 4, 6 → row 0..3 of the per-rate tables; -1 for another rate.
int RateRow(int32_t rate) {
    switch (rate) {
        case 8000:
            return 0;
        case 16000:
            return 1;
        case 32000:
            return 2;
        case 48000:
            return 3;
        default:
            return -1;
    }
}

constexpr int16_t kFadeStart[4] = {27307, 29789, 31208, 31711};
constexpr int16_t kFadeStep[4] = {5461, 2979, 1560, 1057};

}  // namespace

bool JitterBuf_OverlapFade(int32_t rate, int16_t* start, int16_t* step) {
    const int row = RateRow(rate);
    if (row < 0) return false;
    *start = kFadeStart[row];
    *step = kFadeStep[row];
    return true;
}
