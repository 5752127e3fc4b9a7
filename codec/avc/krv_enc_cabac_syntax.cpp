/*
 * Turns H.264 macroblock syntax elements into CABAC bins and codes them straight into a bit
 * writer's buffer. Each writer picks a context from the current and neighbouring macroblock
 * records, then sends bins through Decision(), Bypass() or Terminate(), which share one engine
 * state and the bit writer's byte cursor. AllocTables() has to succeed before InitContexts(), and
 * SetBitWriter() has to supply a buffer before anything is coded. Writers that call Room() reserve
 * output space; the others draw on the latest reservation, so they must follow one. The
 * screen-content class adds six contexts and bypass-coded values on the same engine.
 */
#include "codec/avc/krv_enc_cabac_syntax.h"

#include <cstring>
#include <new>

#include "codec/avc/krv_cabac_engine.h"
#include "codec/avc/krv_cabac_residual_tables.h"
#include "codec/avc/krv_dec_cabac_syntax.h"
#include "codec/util/krv_memory.h"

namespace ns_avc {

namespace {

// Residual contexts by ctxBlockCat 0-4: coded_block_flag, significance, last and level bases,
// and the last scan position that is coded (the one after it is inferred).
constexpr int kCbfBase[5] = {85, 89, 93, 97, 101};
constexpr int kSigBase[5] = {105, 120, 134, 149, 152};
constexpr int kLastBase[5] = {166, 181, 195, 210, 213};
constexpr int kLevelBase[5] = {227, 237, 247, 257, 266};
constexpr int kMaxIndex[5] = {14, 13, 14, 2, 13};  // maxNumCoeff − 2

using namespace krv_cabac_residual;

// The most an element (with the elements up to the next check) can write; a residual block
// counts every bin as an LPS of six output bits and its levels at the largest suffix.
constexpr int kRoomHeader = 256;
constexpr int kRoomPattern = 96;
constexpr int kRoomMvd = 64;
constexpr int kRoomBlock4x4 = 320;
constexpr int kRoomBlock8x8 = 1216;
constexpr int kRoomEnd = 16;
constexpr int kRoomElement = 16;  // one screen-content element: at most 64 bypass bins
// Has to exceed the largest reservation, kRoomBlock8x8 at 1216 bytes, because Room() rewinds to
// the start of this area before an element and nothing checks the end of it afterwards.
constexpr int kSpillBytes = 4096;

// In 4x4 and chroma blocks the context increment equals the scan position. Passing that as a table
// lets WriteBlockBody() serve these blocks and the 8x8 ones, whose increments come from real
// lookup tables.
constexpr uint8_t kIdentityInc[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};

constexpr bool is_skip(uint8_t type) {
    return type == kMbPSkip || type == kMbSkipCandidate;
}

// Contexts of the I binarisation after its first bin and the terminate bin: luma pattern,
// chroma pattern, its second bin, then the two prediction-mode bins with and without chroma.
constexpr uint8_t kIContextsISlice[5] = {6, 7, 8, 9, 10};
constexpr uint8_t kIContextsPSlice[5] = {18, 19, 19, 20, 20};

}  // namespace

krvCABACEncMBSyntax::krvCABACEncMBSyntax(uintptr_t owner, uint32_t cpu_flags, krvEncMbContext* context,
                                         krvEncMbInfoCursor* cursor)
    : encode_(krvChooseEncodeDecision(cpu_flags)), owner_(owner), context_(context), cursor_(cursor) {}

// The six bytes past kCabacContexts hold the screen-content states. They are allocated for the
// plain writer too, so SaveMb() and RestoreMb() can copy one fixed size for either class.
krv_result krvCABACEncMBSyntax::AllocTables() {
    table_ = ns_util::krv_make_unique_for_overwrite<uint8_t>(kCabacContextTableBytes);
    states_ = ns_util::krv_make_unique_array<uint8_t>(kCabacContexts + 6);
    spill_ = ns_util::krv_make_unique_for_overwrite<uint8_t>(kSpillBytes);
    if (!table_ || !states_ || !spill_) return kCabacSyntaxNoTables;
    krv_cabac_fill_context_table(table_.get());
    return 0;
}

// The table is laid out by QP first, then model, so one row of kCabacContexts bytes is copied.
// Both arguments index it directly and have to lie within the table. The I_PCM history and the QP
// delta history start over as well, since neither may carry into a new slice.
krv_result krvCABACEncMBSyntax::InitContexts(int32_t model, int32_t qp) {
    std::memcpy(states_.get(), table_.get() + (qp * kCabacModels + model) * kCabacContexts, kCabacContexts);
    state_ = {510, 0, 9, 0, 0};
    not_ipcm_ = prev_not_ipcm_ = 1;
    context_->prev_qp_delta_nonzero = 0;
    return 0;
}

krv_result krvCABACEncMBSyntax::SetBitWriter(krvCEncBitstream* bits) {
    if (bits == nullptr) return kCabacSyntaxNullBitWriter;
    bits_ = bits;
    krvCEncBitstream::Range range;
    bits->GetBuffer(&range);
    if (range.buffer == nullptr) return 0;
    // Only this line and RestoreMb() can end spilling. An overflow therefore lasts through
    // RestartAfterPcm() and every later element until a writer with a buffer is set or an earlier
    // snapshot is restored.
    spilling_ = false;
    StartCode();
    return 0;
}

void krvCABACEncMBSyntax::RestartAfterPcm() {
    StartCode();
}

// The QP delta history in context_ and the coded-block-flags word in cursor_ are not part of the
// snapshot. A second attempt at the macroblock starts from whatever those records hold at that
// time.
void krvCABACEncMBSyntax::SaveMb(mb_snapshot* to) const {
    to->engine = state_;
    to->not_ipcm = not_ipcm_;
    to->prev_not_ipcm = prev_not_ipcm_;
    to->spilling = spilling_;
    std::memcpy(to->states, states_.get(), sizeof to->states);
}

void krvCABACEncMBSyntax::RestoreMb(const mb_snapshot& from) {
    state_ = from.engine;
    not_ipcm_ = from.not_ipcm;
    prev_not_ipcm_ = from.prev_not_ipcm;
    spilling_ = from.spilling;
    std::memcpy(states_.get(), from.states, sizeof from.states);
}

uint64_t krvCABACEncMBSyntax::CodedBits() const {
    const uint8_t* p = *bits_->ByteCursor();
    // While spilling, the cursor points into spill_, so its distance from BufferStart() would mean
    // nothing.
    if (spilling_) return bits_->GetBitPos();
    // The pending word counts 16 bits, each held word 16 more, and bits − 9 is the number of
    // shifts since the last word. With the cursor 10 bytes in, one held word and bits at 12, the
    // result is 80 + 16 + 16 + 3 = 115.
    return uint64_t(p - bits_->BufferStart()) * 8 + 16 + 16 * uint64_t(state_.outstanding) +
           uint64_t(state_.bits - 9);
}

void krvCABACEncMBSyntax::StartCode() {
    bits_->FlushBits();
    // A reference to the bit writer's own cursor, so assigning to p below redirects all further
    // output, not just a local copy.
    uint8_t*& p = *bits_->ByteCursor();
    // The code starts by taking back the last two bytes written, which must be there.
    if (spilling_ || bits_->Overflowed() || p - bits_->BufferStart() < 2 || p > bits_->BufferEnd()) {
        bits_->MarkOverflow();
        spilling_ = true;
        // Two bytes in, so that taking back two bytes lands on the first byte of the scratch area
        // and not before it.
        p = spill_.get() + 2;
    }
    krvCabacStart(&state_, &p);
}

void krvCABACEncMBSyntax::Room(int need) {
    uint8_t*& p = *bits_->ByteCursor();
    if (!spilling_) {
        // The pending word and the held ones go out before anything new, and the
        // branch-light kernel stores one word past its output.
        const int64_t owed = 2 * (int64_t{state_.outstanding} + 1) + 2;
        // With three held words and need at 64, owed is 2 * 4 + 2 = 10, so 74 free bytes are
        // required. Held words must be counted because a single later carry decision releases them
        // all at once.
        if (!bits_->Overflowed() && bits_->BufferEnd() - p >= need + owed) [[likely]] {
            return;
        }
        bits_->MarkOverflow();
        spilling_ = true;
    }
    p = spill_.get();
    // Held words are dropped, as they would otherwise be written on top of the element's own bytes
    // and could run past the scratch area. The code is already lost by now, so its content no
    // longer matters.
    state_.outstanding = 0;
}

void krvCABACEncMBSyntax::EncodeUnary(int count, int first, int next) {
    if (count == 0) {
        Decision(0, first);
        return;
    }
    Decision(1, first);
    for (int i = 1; i < count; ++i)
        Decision(1, next);
    Decision(0, next);
}

// Each leading 1 takes 2^k off the value and raises k; a 0 ends the prefix and k plain bits
// follow, highest first. Value 11 with k = 3 gives 1 (leaving 3, k = 4), then 0, then 0011.
void krvCABACEncMBSyntax::EncodeExpGolombSuffix(uint32_t value, int k) {
    while (value >= (1u << k)) {
        Bypass(1);
        value -= 1u << k;
        ++k;
    }
    Bypass(0);
    while (k--)
        Bypass(value >> k & 1);
}

uint32_t krvCABACEncMBSyntax::NeighbourCbf(int neighbour, int bit, uint32_t missing) const {
    const uint8_t which = static_cast<uint8_t>(neighbour);
    if (!Available(which)) return missing;
    return cursor_->cbf[Offset(which)] >> bit & 1;
}

// ---- macroblock header

void krvCABACEncMBSyntax::WriteIMbTypeBins(int32_t type, int first_ctx, const uint8_t* contexts) {
    if (type == 0) {
        Decision(0, first_ctx);
        return;
    }
    Decision(1, first_ctx);
    // Type 25 is I_PCM. Its terminate bin of 1 closes the arithmetic code, so raw samples can
    // follow and RestartAfterPcm() has to open a new code after them.
    if (type == 25) {
        Terminate(1);
        return;
    }
    Terminate(0);
    // Types 1 to 24 pack the prediction mode, chroma pattern and luma flag as mode + 4 * chroma +
    // 12 * luma + 1. Type 15 gives t = 14, so mode 2, chroma 0, luma 1, and the bins after the
    // terminate bin are 1, 0, 1, 0.
    const int t = type - 1;
    const int mode = t & 3, chroma_pattern = (t >> 2) % 3, luma = t >= 12;
    Decision(static_cast<uint32_t>(luma), contexts[0]);
    Decision(chroma_pattern != 0, contexts[1]);
    if (chroma_pattern != 0) Decision(chroma_pattern == 2, contexts[2]);
    Decision(static_cast<uint32_t>(mode >> 1), contexts[3]);
    Decision(static_cast<uint32_t>(mode & 1), contexts[4]);
}

krv_result krvCABACEncMBSyntax::WriteMbType(int32_t mb_type, int32_t i_slice) {
    Room(kRoomHeader);
    // The history has to shift before not_ipcm_ is overwritten: WriteQpDelta() runs later in the
    // same macroblock and needs to know about the previous one.
    prev_not_ipcm_ = not_ipcm_;
    if (i_slice) {
        not_ipcm_ = mb_type != 25;
        int inc = 0;
        for (const uint8_t n : {kAvailLeft, kAvailTop})
            if (Available(n) && cursor_->mb_type[Offset(n)] != kMbI4x4 &&
                cursor_->mb_type[Offset(n)] != kMbI8x8)
                ++inc;
        WriteIMbTypeBins(mb_type, 3 + inc, kIContextsISlice);
        return 0;
    }
    // In P slices the intra types follow the five inter ones, so I_PCM is 5 + 25 = 30 and the
    // intra binarisation receives mb_type − 5.
    not_ipcm_ = mb_type != 30;
    if (mb_type >= 5) {
        Decision(1, 14);
        WriteIMbTypeBins(mb_type - 5, 17, kIContextsPSlice);
        return 0;
    }
    // P_L0_16x16 000, 16x8 011, 8x16 010, 8x8 001.
    static constexpr uint8_t kBins[4] = {0, 3, 2, 1};
    const uint32_t bins = kBins[mb_type & 3];
    Decision(0, 14);
    Decision(bins >> 1, 15);
    Decision(bins & 1, bins >> 1 ? 17 : 16);
    return 0;
}

krv_result krvCABACEncMBSyntax::WriteSkipFlag(int32_t flag) {
    Room(kRoomHeader);
    int inc = 0;
    for (const uint8_t n : {kAvailLeft, kAvailTop})
        if (Available(n) && !is_skip(cursor_->mb_type[Offset(n)])) ++inc;
    Decision(static_cast<uint32_t>(flag), 11 + inc);
    // A skipped macroblock carries no QP delta, so the next delta must choose its context as if
    // this one had been zero.
    if (flag) context_->prev_qp_delta_nonzero = 0;
    return 0;
}

krv_result krvCABACEncMBSyntax::WriteCodedBlockPattern(int32_t pattern) {
    Room(kRoomPattern);
    // Luma: a neighbour 8x8 block with residual, a missing neighbour and I_PCM give 0; one
    // without residual and a skipped macroblock give 1.
    auto outer = [&](uint8_t n, int b8) -> int {
        if (!Available(n)) return 0;
        const int32_t at = Offset(n);
        const uint8_t type = cursor_->mb_type[at];
        if (type == kMbIPcm) return 0;
        if (is_skip(type)) return 1;
        return (cursor_->cbp[at] >> b8 & 1) == 0;
    };
    // Blocks inside the macroblock look at bits of this pattern, border blocks at the facing
    // column or row of the neighbour. With luma pattern 0001, block 3 sees blocks 2 and 1 both
    // empty, so a = b = 1 and the context is 73 + 1 + 2 = 76.
    for (int b8 = 0; b8 < 4; ++b8) {
        const int a = b8 & 1 ? (pattern >> (b8 - 1) & 1) == 0 : outer(kAvailLeft, b8 + 1);
        const int b = b8 & 2 ? (pattern >> (b8 - 2) & 1) == 0 : outer(kAvailTop, b8 + 2);
        Decision(pattern >> b8 & 1, 73 + a + 2 * b);
    }
    // Chroma: a neighbour counts when it is I_PCM or its chroma pattern passes the bin's test.
    auto chroma = [&](uint8_t n, int least) -> int {
        if (!Available(n)) return 0;
        const int32_t at = Offset(n);
        const uint8_t type = cursor_->mb_type[at];
        if (type == kMbIPcm) return 1;
        if (is_skip(type)) return 0;
        return static_cast<int>(cursor_->cbp[at] >> 4) >= least;
    };
    const int c = pattern >> 4;
    Decision(c != 0, 77 + chroma(kAvailLeft, 1) + 2 * chroma(kAvailTop, 1));
    if (c != 0) Decision(c == 2, 81 + chroma(kAvailLeft, 2) + 2 * chroma(kAvailTop, 2));
    // With no residual at all no QP delta is sent, so the history is cleared here in place of
    // WriteQpDelta().
    if (pattern == 0) context_->prev_qp_delta_nonzero = 0;
    return 0;
}

krv_result krvCABACEncMBSyntax::WriteQpDelta(int32_t delta) {
    // After wrapping, the signed delta maps to a count: positive d to 2d − 1, others to −2d. It is
    // coded as that many 1 bins and a closing 0. A delta of −2 gives k = 4: a 1 at the first
    // context, a 1 at 62, two at 63, then the 0 at 63.
    delta = krvWrapQpDelta(delta);
    const int k = delta > 0 ? 2 * delta - 1 : -2 * delta;
    const int first = 60 + (context_->prev_qp_delta_nonzero && prev_not_ipcm_ ? 1 : 0);
    if (k == 0) {
        Decision(0, first);
    } else {
        Decision(1, first);
        Decision(k > 1, 62);
        if (k > 1) {
            for (int i = 2; i < k; ++i)
                Decision(1, 63);
            Decision(0, 63);
        }
    }
    context_->prev_qp_delta_nonzero = delta != 0;
    return 0;
}

krv_result krvCABACEncMBSyntax::WriteTransform8x8Flag(int32_t flag) {
    const int inc = static_cast<int>(NeighbourCbf(kAvailLeft, 31, 0) + NeighbourCbf(kAvailTop, 31, 0));
    Decision(static_cast<uint32_t>(flag), 399 + inc);
    // Kept in the flags word so that the macroblocks to the right and below find it through
    // NeighbourCbf() at bit 31.
    if (flag) cursor_->cbf[0] |= kCbfTransform8x8;
    return 0;
}

krv_result krvCABACEncMBSyntax::WriteRemIntraPredMode(int32_t mode) {
    // Lowest bit first, unlike the bypass fields: mode 6 goes out as 0, 1, 1.
    for (int i = 0; i < 3; ++i)
        Decision(static_cast<uint32_t>(mode >> i & 1), 69);
    return 0;
}

krv_result krvCABACEncMBSyntax::WriteChromaPredMode(int32_t mode) {
    int inc = 0;
    for (const uint8_t n : {kAvailLeft, kAvailTop}) {
        if (!Available(n)) continue;
        const int32_t at = Offset(n);
        const uint8_t type = cursor_->mb_type[at];
        if (krvIsIntraMb(type) && type != kMbIPcm && cursor_->chroma_pred_mode[at] != 0) ++inc;
    }
    Decision(mode != 0, 64 + inc);
    // Truncated unary with a maximum of 3, so mode 2 is 1, 1, 0 while mode 3 is 1, 1, 1 with no
    // closing 0.
    if (mode != 0) {
        Decision(mode > 1, 67);
        if (mode > 1) Decision(mode > 2, 67);
    }
    return 0;
}

krv_result krvCABACEncMBSyntax::WriteRefIdx(int32_t, int32_t ref_idx, int32_t block8x8) {
    // A neighbouring partition counts when it refers past reference 0 (not in a skipped
    // macroblock, whose reference is inferred).
    auto cond = [&](uint8_t n, bool inside, int b8) -> int {
        if (inside) return cursor_->ref[0][b8] > 0;
        if (!Available(n)) return 0;
        const int32_t at = Offset(n);
        if (is_skip(cursor_->mb_type[at])) return 0;
        return cursor_->ref[at][b8] > 0;
    };
    // Partitions to the left and above inside this macroblock are read from the current record, so
    // the caller has to store their reference indices before coding this one.
    const int a = block8x8 & 1 ? cond(kAvailLeft, true, block8x8 - 1) : cond(kAvailLeft, false, block8x8 + 1);
    const int b = block8x8 & 2 ? cond(kAvailTop, true, block8x8 - 2) : cond(kAvailTop, false, block8x8 + 2);
    const int first = 54 + a + 2 * b;
    if (ref_idx == 0) {
        Decision(0, first);
        return 0;
    }
    Decision(1, first);
    Decision(ref_idx > 1, 58);
    if (ref_idx > 1) {
        for (int i = 2; i < ref_idx; ++i)
            Decision(1, 59);
        Decision(0, 59);
    }
    return 0;
}

// Codes x, then y. The vector differences of blocks already coded in this macroblock are read from
// its record, which this method does not fill; the caller has to store each one before a later
// block uses it.
krv_result krvCABACEncMBSyntax::WriteMvd(int32_t block4x4, int32_t mvd) {
    Room(kRoomMvd);
    const int x = block4x4 & 3, y = block4x4 >> 2;
    const uint32_t left = x > 0                   ? cursor_->mvd[0][block4x4 - 1]
                          : Available(kAvailLeft) ? cursor_->mvd[-1][block4x4 + 3]
                                                  : 0;
    const uint32_t top = y > 0 ? cursor_->mvd[0][block4x4 - 4]
                         : Available(kAvailTop)
                             ? cursor_->mvd[-static_cast<int32_t>(context_->width_mbs)][block4x4 + 12]
                             : 0;
    for (int comp = 0; comp < 2; ++comp) {
        const int base = comp ? 47 : 40;
        const int value = comp ? krvMvdY(static_cast<int32_t>(mvd)) : krvMvdX(static_cast<int32_t>(mvd));
        const int na = comp ? krvMvdY(static_cast<int32_t>(left)) : krvMvdX(static_cast<int32_t>(left));
        const int nb = comp ? krvMvdY(static_cast<int32_t>(top)) : krvMvdX(static_cast<int32_t>(top));
        const int sum = (na < 0 ? -na : na) + (nb < 0 ? -nb : nb);
        const int magnitude = value < 0 ? -value : value;
        // The sum of the neighbours' magnitudes picks one of three contexts: 0 to 2, 3 to 32, or
        // above 32.
        const int first = base + (sum > 2) + (sum > 32);
        if (magnitude == 0) {
            Decision(0, first);
            continue;
        }
        // Unary prefix up to 9, contexts 3, 4, 5, 6, 6, ... after the first; then the
        // third-order Exp-Golomb suffix and the sign in bypass.
        Decision(1, first);
        const int prefix = magnitude < 9 ? magnitude : 9;
        for (int i = 1; i < prefix; ++i)
            Decision(1, base + (i < 4 ? i + 2 : 6));
        if (magnitude < 9) {
            Decision(0, base + (prefix < 4 ? prefix + 2 : 6));
        } else {
            // The prefix has no closing 0 once it reaches nine, since the suffix follows by rule.
            // Magnitude 20 is nine 1 bins and then the suffix for 11.
            EncodeExpGolombSuffix(static_cast<uint32_t>(magnitude - 9), 3);
        }
        Bypass(value < 0);
    }
    return 0;
}

krv_result krvCABACEncMBSyntax::WriteSubMbTypes(const uint8_t* types) {
    // The bin strings are 1 for type 0, 00 for type 1, 011 for type 2 and 010 for type 3.
    for (int i = 0; i < 4; ++i) {
        switch (types[i]) {
            case 0:
                Decision(1, 21);
                break;
            case 1:
                Decision(0, 21), Decision(0, 22);
                break;
            default:
                Decision(0, 21), Decision(1, 22), Decision(types[i] == 2, 23);
                break;
        }
    }
    return 0;
}

krv_result krvCABACEncMBSyntax::WriteEndOfSlice(int32_t last) {
    Room(kRoomEnd);
    Terminate(static_cast<uint32_t>(last));
    return 0;
}

// ---- residual

void krvCABACEncMBSyntax::WriteBlockBody(const int16_t* c, int32_t count, int max_index, int sig_base,
                                         int last_base, int level_base, const uint8_t* sig_inc,
                                         const uint8_t* last_inc) {
    // Significance map: a flag per position until the count-th coefficient; the position
    // after max_index is significant by inference.
    int positions[64];
    // count must equal the number of nonzero coefficients up to position max_index + 1. For 5, 0,
    // −1 with count 2 the bins are significant 1, last 0, significant 0, significant 1, last 1,
    // and no position after that is coded.
    int found = 0;
    for (int i = 0; i <= max_index && found < count; ++i) {
        const uint32_t significant = c[i] != 0;
        Decision(significant, sig_base + sig_inc[i]);
        if (!significant) continue;
        positions[found++] = i;
        Decision(found == count, last_base + last_inc[i]);
    }
    // The loop ran out with one coefficient still due, so it can only sit at the final position,
    // for example 15 when max_index is 14. Nothing is written for it.
    if (found < count) positions[found++] = max_index + 1;

    // Levels go out from the highest frequency down. s summarises the magnitudes already coded in
    // this block and selects the contexts of the next one, so the order cannot change.
    int s = 0;
    for (int k = found - 1; k >= 0; --k) {
        const int level = c[positions[k]];
        const uint32_t magnitude = static_cast<uint32_t>(level < 0 ? -level : level);
        if (magnitude == 1) {
            Decision(0, level_base + kLevelFirstInc[s]);
            s = kLevelAfterOne[s];
        } else {
            Decision(1, level_base + kLevelFirstInc[s]);
            const int ctx = level_base + kLevelPrefixInc[s];
            // The first bin already said the magnitude is above 1, hence the final − 1. Magnitude
            // 5 gives three more 1 bins and a 0. From 15 up the prefix is fourteen 1 bins in
            // total, without a 0, and the suffix carries magnitude − 15.
            const uint32_t ones = (magnitude - 1 < 14 ? magnitude - 1 : 14) - 1;
            for (uint32_t i = 0; i < ones; ++i)
                Decision(1, ctx);
            if (magnitude - 1 < 14) {
                Decision(0, ctx);
            } else {
                EncodeExpGolombSuffix(magnitude - 15, 0);
            }
            s = kLevelAfterMore[s];
        }
        Bypass(level < 0);
    }
}

krv_result krvCABACEncMBSyntax::WriteResidualBlockCabac(const int16_t* coefficients, int32_t count,
                                                        int32_t cat, int32_t block, int32_t intra) {
    Room(kRoomBlock4x4);
    // A neighbour outside the slice counts as coded for an intra macroblock and as empty for an
    // inter one.
    const uint32_t missing = intra ? 1 : 0;
    uint32_t a = 0, b = 0;
    int bit = 0;
    const uint32_t cbf = cursor_->cbf[0];
    switch (cat) {
        case 0:
            bit = 24;
            a = NeighbourCbf(kAvailLeft, 24, missing);
            b = NeighbourCbf(kAvailTop, 24, missing);
            break;
        case 1:
        case 2: {
            bit = block;
            const int x = block & 3, y = block >> 2;
            // Luma bits are in raster order. Block 5 looks at bits 4 and 1 of this macroblock;
            // block 4 is in the left column and looks at bit 7 of the left neighbour.
            a = x > 0 ? cbf >> (block - 1) & 1 : NeighbourCbf(kAvailLeft, block + 3, missing);
            b = y > 0 ? cbf >> (block - 4) & 1 : NeighbourCbf(kAvailTop, block + 12, missing);
            break;
        }
        case 3:
            bit = 25 + block;
            a = NeighbourCbf(kAvailLeft, bit, missing);
            b = NeighbourCbf(kAvailTop, bit, missing);
            break;
        default: {
            bit = 16 + block;
            // Each chroma plane owns four bits forming a 2x2 square, so odd k has its left block
            // inside the macroblock and k of 2 or 3 its upper one.
            const int plane = block >> 2, k = block & 3;
            a = k & 1 ? cbf >> (bit - 1) & 1 : NeighbourCbf(kAvailLeft, 16 + 4 * plane + k + 1, missing);
            b = k & 2 ? cbf >> (bit - 2) & 1 : NeighbourCbf(kAvailTop, 16 + 4 * plane + k + 2, missing);
            break;
        }
    }
    const int ctx = kCbfBase[cat] + static_cast<int>(a + 2 * b);
    if (count == 0) {
        Decision(0, ctx);
        return 0;
    }
    Decision(1, ctx);
    // The bit is only ever set, never cleared, so the word must not hold stale luma or chroma bits
    // when a macroblock begins.
    cursor_->cbf[0] = cbf | 1u << bit;
    WriteBlockBody(coefficients, count, kMaxIndex[cat], kSigBase[cat], kLastBase[cat], kLevelBase[cat],
                   kIdentityInc, kIdentityInc);
    return 0;
}

krv_result krvCABACEncMBSyntax::WriteResidualBlock8x8Cabac(const int16_t* coefficients, int32_t count,
                                                           int32_t block, int32_t) {
    if (count == 0) return 0;
    Room(kRoomBlock8x8);
    // No coded_block_flag: an 8x8 block's is inferred; its four 4x4 bits serve the
    // neighbours' coded_block_flag contexts.
    static constexpr uint32_t kQuadrantBits[4] = {0x0033, 0x00cc, 0x3300, 0xcc00};
    // block counts in 4x4 units, so 4 selects the second quadrant, whose mask 0x00cc covers raster
    // blocks 2, 3, 6 and 7.
    cursor_->cbf[0] |= kQuadrantBits[block >> 2];
    WriteBlockBody(coefficients, count, 62, 402, 417, 426, kSig8x8Inc, kLast8x8Inc);
    return 0;
}

// ---- screen content

krv_result krvScCABACEncMBSyntax::InitContexts(int32_t model, int32_t qp) {
    krvCABACEncMBSyntax::InitContexts(model, qp);
    // The first three extra states serve the text macroblock bin, chosen by its neighbours; the
    // other three serve one flag each through ScBin().
    std::memcpy(states_.get() + kCabacContexts, kScTextFlagStates, 3);
    std::memset(states_.get() + kCabacContexts + 3, kScFlagState, 3);
    return 0;
}

void krvScCABACEncMBSyntax::WriteIMbTypeBins(int32_t type, int first_ctx, const uint8_t* contexts) {
    if (text_mode_ != 0) {
        int inc = 0;
        for (const uint8_t n : {kAvailLeft, kAvailTop})
            if (Available(n) && cursor_->mb_type[Offset(n)] == kMbText) ++inc;
        // This bin precedes every intra type while the mode is on, in P slices too. Type 26 must
        // not reach the base method: there it would yield mode 1, chroma 0, luma 1, the same bins
        // as type 14.
        Decision(type == 26, kCabacContexts + inc);
        if (type == 26) return;
    }
    krvCABACEncMBSyntax::WriteIMbTypeBins(type, first_ctx, contexts);
}

krv_result krvScCABACEncMBSyntax::WriteFlag(int32_t bit) {
    Room(kRoomElement);
    Bypass(static_cast<uint32_t>(bit) & 1);
    return 0;
}

krv_result krvScCABACEncMBSyntax::WriteContextBin(int32_t bin, uint8_t* context) {
    Room(kRoomElement);
    // The adapted state stays in the caller's memory, while SaveMb() copies only states_, so
    // taking back a macroblock leaves this context to the caller.
    encode_(static_cast<uint32_t>(bin), &state_, bits_->ByteCursor(), context);
    return 0;
}

krv_result krvScCABACEncMBSyntax::WriteBits(int32_t count, uint32_t value) {
    Room(kRoomElement);
    for (int i = count - 1; i >= 0; --i)
        Bypass(value >> i & 1);
    return 0;
}

krv_result krvScCABACEncMBSyntax::WriteSignedValue(int32_t value) {
    Room(kRoomElement);
    // Positive values take the odd codes and the rest the even ones: 3 becomes 5, coded 11010, and
    // −3 becomes 6.
    EncodeExpGolombSuffix(value > 0 ? 2 * static_cast<uint32_t>(value) - 1 : 2 * static_cast<uint32_t>(-value), 0);
    return 0;
}

krv_result krvScCABACEncMBSyntax::WriteScResidualBlock(const int16_t* coefficients, int32_t count, int32_t kind,
                                                       int32_t block) {
    Room(kRoomBlock4x4);
    const uint32_t cbf = cursor_->cbf[0];
    int bit;
    uint32_t a, b;
    if (kind == 0) {
        bit = block;
        // Missing neighbours count as empty here whatever the macroblock type, unlike in
        // WriteResidualBlockCabac().
        a = block & 3 ? cbf >> (bit - 1) & 1 : NeighbourCbf(kAvailLeft, bit + 3, 0);
        b = block >> 2 ? cbf >> (bit - 4) & 1 : NeighbourCbf(kAvailTop, bit + 12, 0);
    } else {
        const int k = block & 3;
        bit = 16 + block;
        a = k & 1 ? cbf >> (bit - 1) & 1 : NeighbourCbf(kAvailLeft, bit + 1, 0);
        b = k & 2 ? cbf >> (bit - 2) & 1 : NeighbourCbf(kAvailTop, bit + 2, 0);
    }
    const int ctx = (kind == 0 ? 93 : 101) + static_cast<int>(a + 2 * b);
    if (count == 0) {
        Decision(0, ctx);
        return 0;
    }
    Decision(1, ctx);
    cursor_->cbf[0] = cbf | 1u << bit;
    if (kind == 0) {
        WriteBlockBody(coefficients, count, 14, 134, 195, 247, kIdentityInc, kIdentityInc);
    } else {
        // Sixteen coefficients are coded, one more than in a chroma AC block. The significance and
        // last bases are therefore one below those of category 4, so position 1 shares its
        // contexts with the first AC position.
        WriteBlockBody(coefficients, count, 14, 151, 212, 266, kIdentityInc, kIdentityInc);
    }
    return 0;
}

// context and cursor are kept as plain pointers and must outlive the writer. On failure of
// AllocTables() the half-built object is freed on return, and the caller sees only the code in
// *result.
std::unique_ptr<krvCABACEncMBSyntax> krvCreateCabacMbSyntax(uintptr_t owner, uint32_t cpu_flags,
                                                            krv_result* result, int kind, krvEncMbContext* context,
                                                            krvEncMbInfoCursor* cursor) {
    std::unique_ptr<krvCABACEncMBSyntax> w;
    if (kind == 1)
        w = ns_util::krv_make_unique<krvScCABACEncMBSyntax>(owner, cpu_flags, context, cursor);
    else
        w = ns_util::krv_make_unique<krvCABACEncMBSyntax>(owner, cpu_flags, context, cursor);
    if (!w) {
        *result = kCabacSyntaxNoObject;
        return nullptr;
    }
    *result = w->AllocTables();
    if (*result) return nullptr;
    return w;
}

}  // namespace ns_avc
