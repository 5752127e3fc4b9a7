/*
 * Builds the CABAC lookup tables at compile time, fills the initial context states and decodes
 * bins from a byte buffer. Start loads the offset register, after which either decision function
 * splits the range with the context's state, picks the bin, advances the context byte and
 * renormalises by lowering the look-ahead count. Both decision functions read the same constant
 * tables and leave the engine in the same form, so they share its Refill and the same contexts.
 */
#include "codec/avc/krv_cabac_engine.h"

namespace ns_avc {

namespace {

// clang-format off
// rangeTabLPS by pStateIdx and (codIRange >> 6) & 3.
constexpr uint8_t kRangeLps[64][4] = {
    {128, 176, 208, 240}, {128, 167, 197, 227}, {128, 158, 187, 216}, {123, 150, 178, 205},
    {116, 142, 169, 195}, {111, 135, 160, 185}, {105, 128, 152, 175}, {100, 122, 144, 166},
    {95, 116, 137, 158},  {90, 110, 130, 150},  {85, 104, 123, 142},  {81, 99, 117, 135},
    {77, 94, 111, 128},   {73, 89, 105, 122},   {69, 85, 100, 116},   {66, 80, 95, 110},
    {62, 76, 90, 104},    {59, 72, 86, 99},     {56, 69, 81, 94},     {53, 65, 77, 89},
    {51, 62, 73, 85},     {48, 59, 69, 80},     {46, 56, 66, 76},     {43, 53, 63, 72},
    {41, 50, 59, 69},     {39, 48, 56, 65},     {37, 45, 54, 62},     {35, 43, 51, 59},
    {33, 41, 48, 56},     {32, 39, 46, 53},     {30, 37, 43, 50},     {29, 35, 41, 48},
    {27, 33, 39, 45},     {26, 31, 37, 43},     {24, 30, 35, 41},     {23, 28, 33, 39},
    {22, 27, 32, 37},     {21, 26, 30, 35},     {20, 24, 29, 33},     {19, 23, 27, 31},
    {18, 22, 26, 30},     {17, 21, 25, 28},     {16, 20, 23, 27},     {15, 19, 22, 25},
    {14, 18, 21, 24},     {14, 17, 20, 23},     {13, 16, 19, 22},     {12, 15, 18, 21},
    {12, 14, 17, 20},     {11, 14, 16, 19},     {11, 13, 15, 18},     {10, 12, 15, 17},
    {10, 12, 14, 16},     {9, 11, 13, 15},      {9, 11, 12, 14},      {8, 10, 12, 14},
    {8, 9, 11, 13},       {7, 9, 11, 12},       {7, 9, 10, 12},       {7, 8, 10, 11},
    {6, 8, 9, 11},        {6, 7, 9, 10},        {6, 7, 8, 9},         {2, 2, 2, 2},
};
// clang-format on

constexpr uint8_t kTransIdxLps[64] = {0,  0,  1,  2,  2,  4,  4,  5,  6,  7,  8,  9,  9,  11, 11, 12,
                                      13, 13, 15, 15, 16, 16, 18, 18, 19, 19, 21, 21, 22, 22, 23, 24,
                                      24, 25, 26, 26, 27, 27, 28, 29, 29, 30, 30, 30, 31, 32, 32, 33,
                                      33, 33, 34, 34, 35, 35, 35, 36, 36, 36, 37, 37, 37, 38, 38, 63};

constexpr krv_cabac_tables_t make_tables() {
    krv_cabac_tables_t t{};
    for (int state = 0; state < 128; ++state) {
        const int p = state >> 1, mps = state & 1;
        // The MPS step saturates at 62, and state 63 maps to itself on both paths, so adaptation
        // never enters it from a lower state.
        const int after_mps = 2 * (p < 62 ? p + 1 : p) + mps;
        // Only at pStateIdx 0 does an LPS flip valMPS: state byte 0 becomes 1, and 1 becomes 0.
        const int after_lps = 2 * kTransIdxLps[p] + (p == 0 ? 1 - mps : mps);
        t.transition[2 * state + mps] = static_cast<uint8_t>(after_mps);
        t.transition[2 * state + (1 - mps)] = static_cast<uint8_t>(after_lps);
    }
    for (int i = 0; i < 64; ++i) {
        // One shift serves a whole group because its eight ranges need equally many doublings:
        // 8..15 all take 5, giving 256..480. Group 0 starts at 6, since a start of zero would
        // never reach 256 and the loop would not end.
        int range = i == 0 ? 6 : i * 8;  // the smallest range of the group
        int n = 0;
        for (; range < 256; range <<= 1)
            ++n;
        t.renorm_shift[i] = static_cast<uint8_t>(n);
    }
    for (int p = 0; p < 64; ++p)
        for (int q = 0; q < 4; ++q)
            t.lps_by_range[4 * p + q] = kRangeLps[p][q];
    return t;
}

}  // namespace

// Constant initialisation matters: the encoder's combined LPS table is filled by a constructor at
// start-up and reads these entries, whatever the order of the source files.
constinit const krv_cabac_tables_t g_krvCabacTables = make_tables();

// The caller provides kCabacContextTableBytes bytes. The row for QP 26 and model 3, for example,
// starts at (26 * 4 + 3) * 460 = 49,220.
void krv_cabac_fill_context_table(uint8_t* table) {
    for (int qp = 0; qp < kCabacQps; ++qp)
        for (int model = 0; model < kCabacModels; ++model) {
            uint8_t* row = table + (qp * kCabacModels + model) * kCabacContexts;
            for (int ctx = 0; ctx < kCabacContexts; ++ctx)
                row[ctx] = krv_cabac_initial_state(kCabacInitValues[model][ctx][0], kCabacInitValues[model][ctx][1], qp);
        }
}

void krvCabacEngine::Start(const uint8_t* bytes, int32_t size, int32_t position) {
    data = bytes;
    length = size > 0 ? size : 0;
    next = position;
    offset = 0;
    // Three bytes give 24 bits, the nine of the offset plus 15 of look-ahead, which is why the
    // count starts at 15. Positions outside the data contribute zeros but still advance `next`.
    for (int i = 0; i < 3; ++i, ++next)
        offset = offset << 8 | (next >= 0 && next < length ? data[next] : 0u);
    count = 15;
    range = 510;
}

uint32_t krv_cabac_decision_c(krvCabacEngine* e, uint8_t* state) {
    const uint32_t s = *state;
    const uint32_t lps = g_krvCabacTables.lps_by_range[4 * (s >> 1) + ((e->range >> 6) & 3)];
    uint32_t range = e->range - lps;
    // The range is scaled up instead of the offset being shifted down. At the start, with state
    // byte 0, the LPS range is 240 and the MPS range 270, so the offset is compared with 270 <<
    // 15.
    const uint32_t scaled = range << e->count;
    uint32_t bin;
    if (e->offset < scaled) {
        bin = s & 1;
    } else {
        e->offset -= scaled;
        range = lps;
        bin = (s & 1) ^ 1;
    }
    *state = g_krvCabacTables.transition[2 * s + bin];
    const int shift = g_krvCabacTables.renorm_shift[range >> 3];
    e->range = range << shift;
    e->count -= shift;
    // The count may fall below zero here: 3 less a shift of 5 is -2, and the refill brings it to
    // 14. It must happen before the next decision, which shifts by the count.
    if (e->count <= 0) e->Refill();
    return bin;
}

uint32_t krv_cabac_decision_asm(krvCabacEngine* e, uint8_t* state) {
    const uint32_t s = *state;
    // Subtracting 4 replaces the mask of the plain form and relies on a range of 256..510, where
    // range >> 6 is 4..7.
    const uint32_t lps = g_krvCabacTables.lps_by_range[4 * (s >> 1) + (e->range >> 6) - 4];
    const uint32_t mps_range = e->range - lps;
    const uint32_t scaled = mps_range << e->count;
    // Both outcomes are renormalised before the comparison picks one, so that only a mask
    // stands between it and the next decision. Ranges are 2..510: leading zeros give the
    // shift without a table load.
    const uint32_t mps_shift = static_cast<uint32_t>(__builtin_clz(mps_range)) - 23;
    // An LPS range of 240 has 24 leading zeros, so it shifts by 1 to 480. The table holds no zero,
    // for which the builtin would be undefined.
    const uint32_t lps_shift = static_cast<uint32_t>(__builtin_clz(lps)) - 23;
    const uint32_t mps_next = mps_range << mps_shift;
    const uint32_t lps_next = lps << lps_shift;
    // All ones when the offset lies in the LPS interval.
    const uint32_t is_lps = 0u - static_cast<uint32_t>(e->offset >= scaled);
    e->offset -= scaled & is_lps;
    // With a zero mask the XOR leaves the MPS value; with all ones it cancels that value and
    // leaves the LPS one.
    e->range = mps_next ^ ((mps_next ^ lps_next) & is_lps);
    const int shift = static_cast<int>(mps_shift ^ ((mps_shift ^ lps_shift) & is_lps));
    const uint32_t bin = (s ^ is_lps) & 1;
    *state = g_krvCabacTables.transition[2 * s + bin];
    e->count -= shift;
    if (e->count <= 0) e->Refill();
    return bin;
}

}  // namespace ns_avc
