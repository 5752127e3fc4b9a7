// Fuzzed bytes as CABAC slice data: the first bytes pick the class (plain or screen
// content), the decision routine, the initialisation model and QP, the neighbours of a
// macroblock and a list of syntax slots to read in that order; the rest is the slice data,
// in an exact-size copy. Every read must end (each loop stops at its element's range, and
// the engine reads zeros past the data) without touching memory outside that copy, and
// every residual block must stay within its size.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "codec/avc/krv_dec_cabac_syntax.h"

namespace {

using namespace ns_avc;

// Six macroblocks as two rows of three, matching the width_mbs of 3 set below. The current one is
// entry 4, the middle of the second row, so its left neighbour (3) and the one above (1) both lie
// inside every array.
struct record {
    static constexpr int kCount = 6, kCurrent = 4;
    int32_t slice[kCount] = {};
    uint8_t type[kCount] = {};
    uint8_t modes[kCount][16] = {};
    uint8_t edge[kCount][8] = {};
    uint8_t qp[kCount] = {}, qp_chroma[kCount] = {};
    uint32_t mv[kCount][16] = {};
    int8_t ref[kCount][4] = {};
    uint8_t total[kCount][24] = {};
    uint32_t value[kCount] = {}, cbp[kCount] = {}, cbf[kCount] = {};
    uint32_t mvd[kCount][16] = {};
    uint8_t chroma_mode[kCount] = {}, i16_mode[kCount] = {};
    int8_t ref_pic[kCount][4] = {};
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 8 || size > (1u << 16)) return 0;
    const uint8_t mode = data[0];
    const size_t slots = data[1] % 64;
    const int qp = data[2] % 56;  // a few beyond 51: the start clamps them
    // Seven fixed bytes come before the slots, so this leaves at least one byte of slice data:
    // with 10 slots the smallest input is 18 bytes and length is 1.
    if (4 + slots + 4 > size) return 0;
    const uint8_t* neighbours = data + 3;  // types, availability, flags
    const uint8_t* ops = data + 7;
    const uint8_t* rest = ops + slots;
    const int32_t length = static_cast<int32_t>(size - (rest - data));
    auto unit = std::make_unique<uint8_t[]>(static_cast<size_t>(length > 0 ? length : 1));
    std::memcpy(unit.get(), rest, static_cast<size_t>(length));

    // One object per class and routine, made once: creation fills the 95,680-byte table.
    static record r;
    // The cached objects are created with the addresses of context and cursor_ptr, so these must
    // outlive a single call. They are static and refilled in place for each input.
    static krvMbInfoCursor cursor;
    static krvMbInfoCursor* cursor_ptr = &cursor;
    static krvMbContext context;
    static std::unique_ptr<krvCABACDecMBSyntax> objects[4];
    r = record{};
    for (int i = 0; i < record::kCount; ++i) {
        // Entries 2 and 3 take the high nibble, the others the whole byte, and the remainder keeps
        // types within 0..14. With neighbours[1] = 0x9C (156), the entry above gets 156 % 15 = 6
        // and the left one gets 9.
        r.type[i] = static_cast<uint8_t>((neighbours[i & 1] >> (4 * (i >> 1 & 1))) % 15);
        r.cbp[i] = neighbours[2] >> (i & 3);
        // The multiplication repeats the byte in all four bytes of the word: 0xA5 gives
        // 0xA5A5A5A5.
        r.cbf[i] = static_cast<uint32_t>(neighbours[2]) * 0x01010101u;
        r.chroma_mode[i] = neighbours[3] & 3;
        r.ref[i][0] = r.ref[i][1] = r.ref[i][2] = r.ref[i][3] = static_cast<int8_t>(neighbours[3] >> 4);
        r.mvd[i][3] = r.mvd[i][12] = krvPackMv(neighbours[0], -neighbours[1]);
    }
    const int n = record::kCurrent;
    // The initialisers are positional, so their order must follow the member order of
    // krvMbInfoCursor.
    cursor = {&r.slice[n], &r.type[n],  &r.modes[n], &r.edge[n],        &r.qp[n],       &r.qp_chroma[n],
                              &r.mv[n],    &r.ref[n],   &r.total[n], &r.value[n],       &r.cbp[n],      &r.cbf[n],
                              &r.mvd[n],   &r.chroma_mode[n], &r.i16_mode[n], &r.ref_pic[n]};
    context = krvMbContext{};
    context.width_mbs = 3;
    context.avail = static_cast<uint8_t>(mode & (kAvailLeft | kAvailTop));

    // Bits 2 and 3 form the index and are also the two flags passed to Create, so a cached object
    // always matches the flags asked for: mode 0x0C uses slot 3 with both flags 1.
    std::unique_ptr<krvCABACDecMBSyntax>& syntax = objects[mode >> 2 & 3];
    if (!syntax) {
        uint32_t rc = 0;
        syntax = krvCABACDecMBSyntax::Create(0, &rc, &context, &cursor_ptr, mode >> 2 & 1, mode >> 3 & 1);
        if (!syntax) std::abort();
    }
    krvCDecBitstream reader;
    reader.Init(unit.get(), length);
    // The reader is local to this call while the object is kept, so the pointer must be set again
    // before anything reads through it.
    syntax->bits = &reader;
    syntax->InitSlice(mode >> 4 & 3, qp);
    // The cast gives null for the plain class, which has no screen-content mode to set.
    krvScCABACDecMBSyntax* sc = dynamic_cast<krvScCABACDecMBSyntax*>(syntax.get());
    if (sc) sc->SetScMode(mode >> 6);

    // In bits: 100 bytes of data give 800 + 32768 = 33568. The test runs before each slot, so a
    // single read may still go beyond it.
    const int64_t bound = 8 * int64_t{length} + 8 * 4096;  // plenty past the data
    for (size_t i = 0; i < slots && syntax->BitsConsumed() <= bound; ++i) {
        const uint8_t op = ops[i];
        int16_t coefficients[64] = {};
        krvCoeffBlock block{coefficients, 0, 0};
        int16_t pair[2];
        uint8_t four[4];
        // The same byte picks the slot and, through its upper or lowest bits, the arguments;
        // remainders 21 to 23 read nothing.
        switch (op % 24) {
            case 0: {
                const uint32_t t = syntax->ReadMbType(op >> 7);
                if (t > 31) std::abort();
                if (t == 25 || t == 30) {
                    syntax->HandBackToReader();
                    for (int k = 0; k < 384; ++k)
                        reader.ReadBits(8);
                    syntax->RestartEngine();
                }
                break;
            }
            case 1: syntax->ReadTextResidualFlag(); break;
            case 2: syntax->ReadIntraCopyFlag(); break;
            case 3: syntax->ReadNeighbourVectorFlag(); break;
            case 4:
                // The largest value is 15 for the four luma bits plus 16 * 2 for chroma.
                if (syntax->ReadCodedBlockPattern() > 47) std::abort();
                break;
            case 5: {
                const int32_t d = syntax->ReadMbQpDelta();
                if (d < -26 || d > 27) std::abort();
                break;
            }
            case 6: syntax->ReadTransformSize8x8Flag(); break;
            case 7: syntax->ReadPrevIntraPredModeFlag(); break;
            case 8: syntax->ReadRemIntraPredMode(); break;
            case 9:
                if (syntax->ReadIntraChromaPredMode() > 3) std::abort();
                break;
            case 10:
                if (syntax->ReadRefIdx(op >> 5, op >> 6) > 32) std::abort();
                break;
            case 11: syntax->ReadMvd(op >> 4, pair); break;
            case 12:
                syntax->ReadSubMbTypes(four);
                for (uint8_t v : four)
                    if (v > 3) std::abort();
                break;
            case 13: {
                // The three top bits give 0..7, so 6 and 7 wrap to categories 0 and 1.
                const int category = (op >> 5) % 6;
                const int index = category == 3 ? op >> 7 : category == 4 ? (op >> 5) & 7 : category == 5 ? op >> 6 : op >> 4;
                syntax->ReadResidualBlockCabac(&block, category, index & (category == 5 ? 3 : 15), op & 1);
                // Category 5 is an 8x8 luma block with 64 coefficients and category 3 a chroma DC
                // block with 4; the others have at most 16.
                if (block.count > (category == 5 ? 64 : category == 3 ? 4 : 16)) std::abort();
                break;
            }
            case 14:
                syntax->ReadScResidualBlockCabac(&block, op >> 7, (op >> 5) & 3);
                if (block.count > 16) std::abort();
                break;
            case 15: syntax->ReadMbSkipFlag(); break;
            case 16: syntax->ReadEndOfSlice(); break;
            case 17: syntax->ReadRawBin(); break;
            case 18: syntax->ReadRawBits(op >> 3); break;
            case 19: syntax->ReadRawSe(); break;
            // Starts the slice state again in the middle of the data, with a model of 0..3 and a
            // QP of up to 63, wider than the first start's 55.
            case 20: syntax->InitSlice(op >> 6, op >> 2); break;
            default: break;
        }
    }
    return 0;
}
