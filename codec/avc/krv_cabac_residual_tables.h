// The context increments of CABAC residual coding that the decoder and the encoder share:
// the coeff_abs_level_minus1 state machine and the significance and last increments of
// frame-coded 8x8 blocks.
#pragma once

#include <cstdint>

namespace ns_avc::krv_cabac_residual {

// coeff_abs_level_minus1: the first bin's and the other prefix bins' increments by state, and
// the state after a level of 1 or of more (the standard's numDecodAbsLevelEq1/Gt1 rule).
inline constexpr uint8_t kLevelFirstInc[8] = {1, 2, 3, 4, 0, 0, 0, 0};
inline constexpr uint8_t kLevelPrefixInc[8] = {5, 5, 5, 5, 6, 7, 8, 9};
inline constexpr uint8_t kLevelAfterOne[8] = {1, 2, 3, 3, 4, 5, 6, 7};
inline constexpr uint8_t kLevelAfterMore[8] = {4, 4, 4, 4, 5, 6, 7, 7};

// Increments of significant_coeff_flag and last_significant_coeff_flag of frame-coded 8x8
// blocks, by scan position.
inline constexpr uint8_t kSig8x8Inc[63] = {0,  1,  2,  3,  4,  5,  5,  4, 4,  3,  3,  4,  4,  4,  5, 5,
                                           4,  4,  4,  4,  3,  3,  6,  7, 7,  7,  8,  9,  10, 9,  8, 7,
                                           7,  6,  11, 12, 13, 11, 6,  7, 8,  9,  14, 10, 9,  8,  6, 11,
                                           12, 13, 11, 6,  9,  14, 10, 9, 11, 12, 13, 11, 14, 10, 12};
inline constexpr uint8_t kLast8x8Inc[63] = {0, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 2, 2, 2, 2, 2,
                                            2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 3, 3, 3, 3, 3, 3, 3, 3, 4, 4,
                                            4, 4, 4, 4, 4, 4, 5, 5, 5, 5, 6, 6, 6, 6, 7, 7, 7, 7, 8, 8, 8};

}  // namespace ns_avc::krv_cabac_residual
