/*
 * Turns arithmetic-decoded bins into the values of macroblock syntax elements. Create allocates
 * the context states, InitSlice loads them and starts the engine at the reader's position, and the
 * reads follow in stream order. Many of them choose a context from the record of the left and top
 * macroblocks or from blocks already read. The coded block pattern, coded flags and chroma
 * prediction mode are written back to that record here, while macroblock types, reference indices
 * and vector differences are only read, so the caller must store them in time. The screen-content
 * class adds its own states but shares the engine and the block routines.
 */
#include "codec/avc/krv_dec_cabac_syntax.h"

#include <cstring>
#include <memory>
#include <new>

#include "codec/avc/krv_cabac_residual_tables.h"

namespace ns_avc {

namespace {

// Bounds of the loops whose length the data decides; each admits every value the standard
// allows for its element.
constexpr int kMaxQpDeltaCode = 53;     // mb_qp_delta −26..25 is codeNum 0..52
// One more than the largest index, so an overlong run of ones comes out as 32, outside the range.
constexpr int kMaxRefIdxCode = 32;      // ref_idx 0..31
// Eleven ones reach 16376 + 16383 = 32759, and 9 more from the prefix make 32768. The limit is 12
// so that the zero ending an eleven-one prefix is still read.
constexpr int kMaxMvdSuffixPrefix = 12;  // |mvd| up to 2^15 in the third-order suffix
// Magnitude 2^15 needs fourteen ones; the fifteenth turn of the loop reads the zero that ends
// them.
constexpr int kMaxLevelSuffixPrefix = 15;  // |level| up to 2^15 in the zero-order suffix
// With 31 ones the largest value is 2^32 − 2, which still fits in 32 bits, and no shift reaches
// 32.
constexpr int kMaxRawPrefix = 31;

constexpr int kLeft = 0;
constexpr int kTop = 1;

// Residual block categories: 0 Intra16x16 DC, 1 Intra16x16 AC, 2 luma 4x4, 3 chroma DC,
// 4 chroma AC, 5 luma 8x8.
struct category_t {
    // First contexts of the significance flags, last flags and level bins; the increments are
    // added to these.
    uint16_t sig, last, abs;
    uint8_t max_index;   // the last levelListIdx: scan positions counted from first_scan
    uint8_t first_scan;  // 1 for the AC blocks, whose scan starts after the DC
};
// A block has max_index + 1 coefficients: 16, 15 for AC, 4 for chroma DC and 64 for 8x8.
constexpr category_t kCategories[6] = {
    {105, 166, 227, 15, 0}, {120, 181, 237, 14, 1}, {134, 195, 247, 15, 0},
    {149, 210, 257, 3, 0},  {152, 213, 266, 14, 1}, {402, 417, 426, 63, 0},
};

using namespace krv_cabac_residual;

// Built at compile time, so the tables need no initialisation order or locking.
struct scan_tables {
    uint8_t ac4x4[15];     // AC scan positions 1..15
    uint8_t counting[64];  // levelListIdx: the increment of the 4x4 flags, and chroma DC's storage
    constexpr scan_tables() : ac4x4{}, counting{} {
        for (int i = 0; i < 15; ++i)
            ac4x4[i] = kZigzag4x4[i + 1];
        for (int i = 0; i < 64; ++i)
            counting[i] = static_cast<uint8_t>(i);
    }
};
constexpr scan_tables kScans;

// Maps levelListIdx to the place in the coefficient array. For AC blocks index 0 goes to scan
// position 1, which leaves the DC's place untouched.
const uint8_t* storage_of(int category) {
    switch (category) {
        case 1:
        case 4:
            return kScans.ac4x4;
        case 3:
            return kScans.counting;
        case 5:
            return kZigzag8x8.data();
        default:
            return kZigzag4x4.data();
    }
}

// A flag of element 11 for each 4x4 raster position of an 8x8 block.
constexpr uint32_t luma8x8_bits(int block8x8) {
    // Block 3 starts at raster position 8 + 2 = 10, so the mask sets bits 10, 11, 14 and 15.
    const int first = (block8x8 >> 1) * 8 + (block8x8 & 1) * 2;
    return 0x33u << first;
}

bool is_skip(uint8_t code) {
    return code == kMbPSkip || code == kMbSkipCandidate;
}

}  // namespace

// ---- creation

std::unique_ptr<krvCABACDecMBSyntax> krvCABACDecMBSyntax::Create(uintptr_t alloc_context, uint32_t* result,
                                                                 krvMbContext* context, krvMbInfoCursor** cursor,
                                                                 uint32_t cpu_flags, int kind) {
    // The constructors are not public; `syntax` owns the object made, then the caller.
    std::unique_ptr<krvCABACDecMBSyntax> syntax;
    if (kind == 1)
        syntax.reset(new (std::nothrow) krvScCABACDecMBSyntax(context, cursor, cpu_flags));
    else
        syntax.reset(new (std::nothrow) krvCABACDecMBSyntax(context, cursor, cpu_flags));
    // A failed object and failed state memory give different codes; in both cases the caller gets
    // null, and the code too if it passed a place for it.
    const uint32_t rc = syntax ? syntax->Allocate(alloc_context) : kCabacSyntaxCreateFailed;
    if (rc) syntax.reset();
    if (result) *result = rc;
    return syntax;
}

// Neither pointer is owned. The cursor is held through a second pointer and followed at each read,
// so the caller can move to another macroblock without telling this object.
krvCABACDecMBSyntax::krvCABACDecMBSyntax(krvMbContext* context, krvMbInfoCursor** cursor, uint32_t cpu_flags)
    : decide_(krv_cabac_decision_for(cpu_flags)), context_(context), cursor_(cursor) {}

// The initial states are the same for every decoder: one table for the process, filled on
// first use, instead of 95 kB worked out again for every macroblock decoder a session starts.
static const uint8_t* SharedContextTable() {
    alignas(64) static uint8_t table[kCabacContextTableBytes];
    // Initialisation of a function-local static runs once even when several threads arrive
    // together; the others wait until the table is full.
    static const bool filled = (krv_cabac_fill_context_table(table), true);
    (void)filled;
    return table;
}

uint32_t krvCABACDecMBSyntax::Allocate(uintptr_t alloc_context) {
    table_ = SharedContextTable();
    states_ = static_cast<uint8_t*>(ns_util::krv_aligned_malloc(kCabacContexts, alloc_context, 0));
    if (!states_) return kCabacSyntaxNoMemory;
    std::memcpy(states_, table_ + kCabacModelI * kCabacContexts, kCabacContexts);
    return 0;
}

krvCABACDecMBSyntax::~krvCABACDecMBSyntax() {
    // The initial table is shared by the whole process and must not be freed here.
    ns_util::krv_aligned_free(states_);
}

// ---- slice and engine

uint32_t krvCABACDecMBSyntax::InitSlice(int model, int qp) {
    model = model < 0 ? 0 : model >= kCabacModels ? kCabacModelI : model;
    qp = qp < 0 ? 0 : qp >= kCabacQps ? kCabacQps - 1 : qp;
    // The table is ordered by QP, then model, then context, so one contiguous row holds the whole
    // set.
    std::memcpy(states_, table_ + (qp * kCabacModels + model) * kCabacContexts, kCabacContexts);
    context_->prev_qp_delta_nonzero = 0;
    not_ipcm_ = prev_not_ipcm_ = 1;
    // The engine starts where the reader stands, so the slice header must have been read from it
    // by now.
    RestartEngine();
    return 0;
}

void krvCABACDecMBSyntax::RestartEngine() {
    krvCDecBitstream::Range range;
    bits->GetRange(&range);
    // Rounds up to a whole byte: after 13 bits the engine starts at byte 2. A reader that has
    // overrun is held at the end of the data, which also keeps the narrowing cast in range.
    const int64_t byte = (bits->BitsConsumed() + 7) >> 3;
    engine_.Start(range.data, range.length, static_cast<int32_t>(byte < range.length ? byte : range.length));
}

void krvCABACDecMBSyntax::HandBackToReader() {
    // The seek must come first, since the alignment works on the reader's new position: an engine
    // at bit 13 leaves the reader at bit 16. The context states are not touched, so they carry on
    // after the samples.
    bits->SeekBits(engine_.BitsConsumed());
    bits->ByteAlign();
}

// Each leading one adds 2^k and raises k; a zero ends the prefix, and k suffix bits follow, most
// significant first. With k = 3 the bins 1 0 0101 give 8 + 5 = 13. When max_prefix ones have been
// read, no ending zero is consumed.
uint32_t krvCABACDecMBSyntax::ExpGolombBypass(int k, int max_prefix) {
    uint32_t value = 0;
    for (int ones = 0; ones < max_prefix && Bypass(); ++ones) {
        value += 1u << k;
        ++k;
    }
    while (k-- > 0)
        value += Bypass() << k;
    return value;
}

// ---- neighbours

bool krvCABACDecMBSyntax::Exists(int neighbour) const {
    return context_->avail & (neighbour == kLeft ? kAvailLeft : kAvailTop);
}

// Layout of the flags: bits 0..15 luma 4x4 blocks by raster position, 16..23 chroma AC, 24
// Intra16x16 DC, from 25 chroma DC by plane, 31 the 8x8 transform flag. The neighbour's type is
// not looked at, so an I_PCM macroblock counts as coded only if its bits were set when it was
// recorded.
uint32_t krvCABACDecMBSyntax::NeighbourCbf(int neighbour, int bit, uint32_t missing) const {
    if (!Exists(neighbour)) return missing;
    const uint32_t flags = neighbour == kLeft ? cursor().cbf[-1] : cursor().cbf[-width_mbs()];
    return (flags >> bit) & 1;
}

// ---- macroblock header

uint32_t krvCABACDecMBSyntax::ReadMbType(int i_slice) {
    uint32_t type;
    bool pcm;
    if (i_slice) {
        const krvMbInfoCursor& c = cursor();
        int inc = 0;
        // Contexts 3..5 count the existing neighbours that are neither I4x4 nor I8x8.
        if (Exists(kLeft) && c.mb_type[-1] != kMbI4x4 && c.mb_type[-1] != kMbI8x8) ++inc;
        if (Exists(kTop) && c.mb_type[-width_mbs()] != kMbI4x4 && c.mb_type[-width_mbs()] != kMbI8x8) ++inc;
        const uint16_t contexts[6] = {static_cast<uint16_t>(3 + inc), 6, 7, 8, 9, 10};
        type = ReadIMbTypeBins(contexts);
        pcm = type == 25;
    } else if (Decide(14)) {
        // In P slices the intra types come after the five P types, hence the offset of 5, which
        // makes I_PCM 30. Their first bin has one fixed context, so the neighbours play no part.
        static constexpr uint16_t kIntraInP[6] = {17, 18, 19, 19, 20, 20};
        type = ReadIMbTypeBins(kIntraInP) + 5;
        pcm = type == 30;
    } else {
        pcm = false;
        if (Decide(15))
            type = Decide(17) ? 1 : 2;  // P_L0_L0_16x8 : P_L0_L0_8x16
        else
            type = Decide(16) ? 3 : 0;  // P_8x8 : P_L0_16x16
    }
    // ReadMbQpDelta needs to know about the previous macroblock, so the old value is moved aside
    // before it is overwritten. A second call for the same macroblock would lose it.
    prev_not_ipcm_ = not_ipcm_;
    not_ipcm_ = pcm ? 0 : 1;
    return type;
}

uint32_t krvCABACDecMBSyntax::ReadIMbTypeBins(const uint16_t* contexts) {
    if (!Decide(contexts[0])) return 0;  // I_NxN
    // I_PCM is told apart by a terminate bin, which uses no adaptive context.
    if (engine_.Terminate()) return 25;  // I_PCM
    const uint32_t luma = Decide(contexts[1]);
    uint32_t chroma = 0;
    if (Decide(contexts[2])) chroma = Decide(contexts[3]) ? 2 : 1;
    uint32_t prediction = Decide(contexts[4]) << 1;
    prediction |= Decide(contexts[5]);
    // Luma 1, chroma 2 and prediction 3 give 1 + 3 + 8 + 12 = 24, the last I_16x16 type.
    return 1 + prediction + 4 * chroma + 12 * luma;
}

uint32_t krvCABACDecMBSyntax::ReadMbSkipFlag() {
    const krvMbInfoCursor& c = cursor();
    const int inc = (Exists(kLeft) && !is_skip(c.mb_type[-1])) + (Exists(kTop) && !is_skip(c.mb_type[-width_mbs()]));
    const uint32_t skip = Decide(11 + inc);
    // A skipped macroblock carries no mb_qp_delta, so the next one must see a delta of zero.
    if (skip) context_->prev_qp_delta_nonzero = 0;
    return skip;
}

uint32_t krvCABACDecMBSyntax::ReadSubMbTypes(uint8_t* out) {
    for (int i = 0; i < 4; ++i) {
        // The bins 1, 00, 011 and 010 give types 0, 1, 2 and 3.
        if (Decide(21))
            out[i] = 0;  // P_L0_8x8
        else if (!Decide(22))
            out[i] = 1;  // P_L0_8x4
        else
            out[i] = Decide(23) ? 2 : 3;  // P_L0_4x8 : P_L0_4x4
    }
    return 0;
}

uint32_t krvCABACDecMBSyntax::ReadCodedBlockPattern() {
    krvMbInfoCursor& c = **cursor_;
    const int w = width_mbs();
    const bool left = Exists(kLeft), top = Exists(kTop);
    // A luma bit of a neighbour counts when it is clear; a missing neighbour counts as all set.
    const uint32_t lc = left ? c.cbp[-1] : 15u;
    const uint32_t tc = top ? c.cbp[-w] : 15u;
    const auto clear = [](uint32_t pattern, int bit) { return ((pattern >> bit) & 1) ^ 1; };
    // The four bins must be read in this order, as later ones use the bits of earlier ones. Block
    // 0 looks at block 1 of the left macroblock and block 2 of the top one: if the former is clear
    // and there is no top, the context is 74.
    uint32_t luma = Decide(73 + clear(lc, 1) + 2 * clear(tc, 2));
    luma |= Decide(73 + clear(luma, 0) + 2 * clear(tc, 3)) << 1;
    luma |= Decide(73 + clear(lc, 3) + 2 * clear(luma, 0)) << 2;
    luma |= Decide(73 + clear(luma, 2) + 2 * clear(luma, 1)) << 3;

    // Chroma of a neighbour: I_PCM counts as 2, a missing or skipped one as 0.
    const auto chroma_of = [&](bool exists, int at) -> uint32_t {
        if (!exists) return 0;
        // Only I_PCM is tested by type; a skipped neighbour yields 0 through its stored pattern,
        // which must therefore be 0.
        return c.mb_type[at] == kMbIPcm ? 2 : (c.cbp[at] >> 4) & 3;
    };
    const uint32_t ca = chroma_of(left, -1), cb = chroma_of(top, -w);
    uint32_t chroma = 0;
    if (Decide(77 + (ca != 0) + 2 * (cb != 0))) chroma = Decide(81 + (ca == 2) + 2 * (cb == 2)) ? 2 : 1;

    const uint32_t pattern = luma | chroma << 4;
    // Stored for the macroblocks to the right and below, whose contexts depend on it.
    c.cbp[0] = pattern;
    if (pattern == 0) context_->prev_qp_delta_nonzero = 0;
    return pattern;
}

int32_t krvCABACDecMBSyntax::ReadMbQpDelta() {
    // Context 61 is used only if the last delta was nonzero and the previous macroblock was not
    // I_PCM, which has no delta and leaves the stored flag stale.
    if (!Decide(60 + (context_->prev_qp_delta_nonzero && prev_not_ipcm_))) {
        context_->prev_qp_delta_nonzero = 0;
        return 0;
    }
    int code = 1;
    if (Decide(62)) {
        code = 2;
        while (code < kMaxQpDeltaCode && Decide(63))
            ++code;
    }
    context_->prev_qp_delta_nonzero = 1;
    // Codes 1, 2, 3 become 1, −1, 2, and code 52 becomes −26. A run stopped at 53 gives 27,
    // outside the valid range.
    return code & 1 ? (code + 1) / 2 : -(code / 2);
}

uint32_t krvCABACDecMBSyntax::ReadTransformSize8x8Flag() {
    const uint32_t inc = NeighbourCbf(kLeft, 31, 0) + NeighbourCbf(kTop, 31, 0);
    const uint32_t flag = Decide(399 + static_cast<int>(inc));
    uint32_t& cbf = (*cursor_)->cbf[0];
    // Replaces bit 31 alone; the other bits belong to the coded block flags.
    cbf = (cbf & 0x7fffffffu) | flag << 31;
    return flag;
}

uint32_t krvCABACDecMBSyntax::ReadRemIntraPredMode() {
    // Least significant bit first, all with one context: the bins 1, 1, 0 give mode 3.
    uint32_t mode = Decide(69);
    mode |= Decide(69) << 1;
    mode |= Decide(69) << 2;
    return mode;
}

uint32_t krvCABACDecMBSyntax::ReadIntraChromaPredMode() {
    krvMbInfoCursor& c = **cursor_;
    const int w = width_mbs();
    const auto counts = [&](bool exists, int at) {
        // Inter macroblocks are not tested for, so their stored mode has to be 0 if they are not
        // to count.
        return exists && c.chroma_pred_mode[at] != 0 && c.mb_type[at] != kMbIPcm ? 1 : 0;
    };
    const int inc = counts(Exists(kLeft), -1) + counts(Exists(kTop), -w);
    uint32_t mode = 0;
    if (Decide(64 + inc)) {
        mode = 1;
        if (Decide(67)) mode = Decide(67) ? 3 : 2;
    }
    c.chroma_pred_mode[0] = static_cast<uint8_t>(mode);
    return mode;
}

// Blocks inside the macroblock look at ref[0], so each index must be stored before the next is
// read. The value is the number of ones before the zero: 1 1 1 0 gives 3. The first argument is
// ignored.
uint32_t krvCABACDecMBSyntax::ReadRefIdx(int, int block8x8) {
    const krvMbInfoCursor& c = cursor();
    const int w = width_mbs();
    // A neighbour counts when its reference index is above 0; skipped macroblocks never count.
    const auto above_zero = [&](int at, int block) {
        return !is_skip(c.mb_type[at]) && c.ref[at][block] > 0 ? 1 : 0;
    };
    int a = 0, b = 0;
    if (block8x8 & 1)
        a = c.ref[0][block8x8 - 1] > 0;
    else if (Exists(kLeft))
        a = above_zero(-1, block8x8 + 1);
    if (block8x8 & 2)
        b = c.ref[0][block8x8 - 2] > 0;
    else if (Exists(kTop))
        b = above_zero(-w, block8x8 + 2);
    if (!Decide(54 + a + 2 * b)) return 0;
    if (!Decide(58)) return 1;
    uint32_t code = 2;
    while (code < kMaxRefIdxCode && Decide(59))
        ++code;
    return code;
}

// `block` is a raster 4x4 position: block 5 looks at blocks 4 and 1, block 0 at block 3 of the
// left and block 12 of the top macroblock. The differences of a partition must therefore be stored
// for every 4x4 block it covers before the next is read.
uint32_t krvCABACDecMBSyntax::ReadMvd(int block, int16_t* out) {
    const krvMbInfoCursor& c = cursor();
    const int x = block & 3, y = block >> 2;
    uint32_t a = 0, b = 0;
    if (x)
        a = c.mvd[0][block - 1];
    else if (Exists(kLeft))
        a = c.mvd[-1][block + 3];
    if (y)
        b = c.mvd[0][block - 4];
    else if (Exists(kTop))
        b = c.mvd[-width_mbs()][block + 12];
    for (int component = 0; component < 2; ++component) {
        const int da = component ? krvMvY(a) : krvMvX(a);
        const int db = component ? krvMvY(b) : krvMvX(b);
        const int sum = (da < 0 ? -da : da) + (db < 0 ? -db : db);
        const int base = component ? 47 : 40;
        int value = 0;
        // The first context follows the neighbours' summed magnitudes: 0..2, 3..32, or more. With
        // −5 and 30 the sum is 35, so the horizontal component uses context 42.
        if (Decide(base + (sum < 3 ? 0 : sum <= 32 ? 1 : 2))) {
            value = 1;
            // The following bins use increments 3, 4, 5 and then 6 throughout. Nine ones lead to
            // the bypass suffix: a suffix of 13 makes the magnitude 22.
            while (value < 9 && Decide(base + (value + 2 < 6 ? value + 2 : 6)))
                ++value;
            if (value == 9) value += static_cast<int>(ExpGolombBypass(3, kMaxMvdSuffixPrefix));
            if (Bypass()) value = -value;
        }
        out[component] = static_cast<int16_t>(value);
    }
    return 0;
}

// ---- residual

uint32_t krvCABACDecMBSyntax::ReadResidualBlockCabac(krvCoeffBlock* block, int category, int index, int intra) {
    const category_t& cat = kCategories[category];
    // The residual reads only set bits in this element, so it must have been cleared for the
    // macroblock before its first block.
    uint32_t& flags = (*cursor_)->cbf[0];
    if (category == 5) {
        // An 8x8 block has no coded_block_flag of its own here; its four 4x4 flags are set
        // for the neighbours that look at them.
        flags |= luma8x8_bits(index);
        return ReadBlockBody(block, cat.sig, cat.last, cat.abs, cat.max_index, kSig8x8Inc, kLast8x8Inc,
                             kZigzag8x8.data());
    }
    // With no neighbour, an intra macroblock assumes a coded block and an inter one an uncoded
    // block.
    const uint32_t missing = intra ? 1 : 0;
    int bit, a, b;
    switch (category) {
        case 0:
            bit = 24;
            a = NeighbourCbf(kLeft, bit, missing);
            b = NeighbourCbf(kTop, bit, missing);
            break;
        case 3:
            bit = 25 + index;
            a = NeighbourCbf(kLeft, bit, missing);
            b = NeighbourCbf(kTop, bit, missing);
            break;
        case 4: {
            // Indices 0..3 are the first plane and 4..7 the second, each a 2x2 square. Index 5 has
            // bit 21; its left neighbour is bit 20 here, its top one bit 23 of the macroblock
            // above.
            const int k = index & 3;
            bit = 16 + index;
            a = k & 1 ? (flags >> (bit - 1)) & 1 : NeighbourCbf(kLeft, bit + 1, missing);
            b = k & 2 ? (flags >> (bit - 2)) & 1 : NeighbourCbf(kTop, bit + 2, missing);
            break;
        }
        default:  // 1 and 2: luma 4x4 blocks by raster position
            bit = index;
            a = index & 3 ? (flags >> (bit - 1)) & 1 : NeighbourCbf(kLeft, bit + 3, missing);
            b = index >> 2 ? (flags >> (bit - 4)) & 1 : NeighbourCbf(kTop, bit + 12, missing);
            break;
    }
    // Each category has four contexts: category 2 with both neighbours coded uses 85 + 8 + 1 + 2 =
    // 96.
    const uint32_t coded = Decide(85 + 4 * category + a + 2 * b);
    flags |= coded << bit;
    // Only the count is set for an uncoded block; its coefficients and `last` keep what they held.
    if (!coded) {
        block->count = 0;
        return 0;
    }
    // Counting increments also suit chroma DC, since its flags stop at index 2.
    return ReadBlockBody(block, cat.sig, cat.last, cat.abs, cat.max_index, kScans.counting, kScans.counting,
                         storage_of(category));
}

uint32_t krvCABACDecMBSyntax::ReadBlockBody(krvCoeffBlock* block, int sig_base, int last_base, int abs_base,
                                            int max_index, const uint8_t* sig_inc, const uint8_t* last_inc,
                                            const uint8_t* storage) {
    uint8_t positions[64];
    int count = 0;
    int i = 0;
    // A set last flag leaves the loop with i below max_index; otherwise the final position is
    // inferred without a bin. Either way count is at least 1, which ReadLevels relies on, and at
    // most 64, the size of the array.
    for (; i < max_index; ++i) {
        if (!Decide(sig_base + sig_inc[i])) continue;
        positions[count++] = static_cast<uint8_t>(i);
        if (Decide(last_base + last_inc[i])) break;
    }
    // Without a last flag before it, the highest position is significant.
    if (i == max_index) positions[count++] = static_cast<uint8_t>(max_index);
    ReadLevels(block, positions, count, abs_base, storage);
    return 0;
}

void krvCABACDecMBSyntax::ReadLevels(krvCoeffBlock* block, const uint8_t* positions, int count, int abs_base,
                                     const uint8_t* storage) {
    int state = 0;
    // Levels arrive from the highest position down, and `state` carries what the earlier ones were
    // like into the context choice, so the order cannot change.
    for (int j = count - 1; j >= 0; --j) {
        int level = 1;
        if (Decide(abs_base + kLevelFirstInc[state])) {
            const int ctx = abs_base + kLevelPrefixInc[state];
            int prefix = 1;
            // The first bin and two more ones before a zero make prefix 3 and level 4. Fourteen
            // ones make 15, to which the suffix is added.
            while (prefix < 14 && Decide(ctx))
                ++prefix;
            level += prefix;
            if (prefix == 14) level += static_cast<int>(ExpGolombBypass(0, kMaxLevelSuffixPrefix));
        }
        state = level == 1 ? kLevelAfterOne[state] : kLevelAfterMore[state];
        if (Bypass()) level = -level;
        // Only nonzero coefficients are written, so the caller has to supply a zeroed block.
        block->coefficients[storage[positions[j]]] = static_cast<int16_t>(level);
    }
    // A place in the coefficient array, not a scan index.
    block->last = storage[positions[count - 1]];
    block->count = static_cast<uint8_t>(count);
}

// ---- screen content

uint32_t krvScCABACDecMBSyntax::InitSlice(int model, int qp) {
    krvCABACDecMBSyntax::InitSlice(model, qp);
    // These states start the same for every model and QP. The screen-content level is left as
    // SetScMode put it.
    std::memcpy(sc_states_, kScTextFlagStates, 3);
    std::memset(sc_states_ + 3, kScFlagState, 3);
    return 0;
}

uint32_t krvScCABACDecMBSyntax::ReadIMbTypeBins(const uint16_t* contexts) {
    if (sc_level_ != 0) {
        const krvMbInfoCursor& c = cursor();
        const int text = (Exists(kLeft) && c.mb_type[-1] == kMbText) + (Exists(kTop) && c.mb_type[-width_mbs()] == kMbText);
        // The text flag comes before the standard bins and is absent at level 0. In P slices
        // ReadMbType turns 26 into 31; neither value is taken for I_PCM.
        if (ReadBin(&sc_states_[text])) return 26;
    }
    return krvCABACDecMBSyntax::ReadIMbTypeBins(contexts);
}

// Most significant bit first: 1, 0, 1 gives 5. For n = 0 nothing is read and the result is 0.
uint32_t krvScCABACDecMBSyntax::ReadRawBits(int n) {
    uint32_t value = 0;
    for (int i = 0; i < n; ++i)
        value = value << 1 | Bypass();
    return value;
}

int32_t krvScCABACDecMBSyntax::ReadRawSe() {
    const uint32_t code = ExpGolombBypass(0, kMaxRawPrefix);
    // Codes 1, 2, 3 map to 1, −1, 2. The prefix limit keeps the magnitude at 2^31 − 1 or less, so
    // the casts do not overflow.
    return code & 1 ? static_cast<int32_t>((code + 1) / 2) : -static_cast<int32_t>(code / 2);
}

// Uses the same flag bits as the standard luma 4x4 and chroma AC blocks, so either kind of
// macroblock can be the other's neighbour. A missing neighbour counts as uncoded.
uint32_t krvScCABACDecMBSyntax::ReadScResidualBlockCabac(krvCoeffBlock* block, int plane, int index) {
    uint32_t& flags = (*cursor_)->cbf[0];
    int bit, a, b;
    if (plane == 0) {
        bit = index;
        a = index & 3 ? (flags >> (bit - 1)) & 1 : NeighbourCbf(kLeft, bit + 3, 0);
        b = index >> 2 ? (flags >> (bit - 4)) & 1 : NeighbourCbf(kTop, bit + 12, 0);
    } else {
        const int k = index & 3;
        bit = 16 + index;
        a = k & 1 ? (flags >> (bit - 1)) & 1 : NeighbourCbf(kLeft, bit + 1, 0);
        b = k & 2 ? (flags >> (bit - 2)) & 1 : NeighbourCbf(kTop, bit + 2, 0);
    }
    // 93 and 101 are the coded flag contexts of categories 2 and 4, so both kinds of block adapt
    // the same states.
    const uint32_t coded = Decide((plane == 0 ? 93 : 101) + a + 2 * b);
    flags |= coded << bit;
    if (!coded) {
        block->count = 0;
        return 0;
    }
    // Luma uses the bases of category 2. The chroma significance and last bases lie one below
    // those of category 4, so scan position 1 meets context 152, as the first AC coefficient does
    // there, and the DC takes 151.
    if (plane == 0)
        return ReadBlockBody(block, 134, 195, 247, 15, kScans.counting, kScans.counting, kZigzag4x4.data());
    // A chroma block of sixteen coefficients, its DC included.
    return ReadBlockBody(block, 151, 212, 266, 15, kScans.counting, kScans.counting, kZigzag4x4.data());
}

}  // namespace ns_avc
