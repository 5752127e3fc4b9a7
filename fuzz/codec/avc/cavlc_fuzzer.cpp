// Fuzzed bytes as CAVLC slice data: control bytes pick the syntax slot, nC and
// maxNumCoeff, plain or screen-content class; every result is 0 or a listed code, and no
// read leaves the exact-size data (the reader delivers zeros past it, and the level_prefix
// count is capped, so each call ends).
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "codec/avc/krv_dec_mb_syntax.h"

namespace {

bool listed(uint32_t rc) {
    using namespace ns_avc;
    switch (rc) {
        case 0:
        case kCavlcBadCoeffToken:
        case kCavlcLevelPrefixTooLong:
        case kCavlcTooManyCoeffs:
        case kCavlcNegativeZeros:
        case kCavlcRunPastStart:
        case kCavlcPositionBelowZero:
        case kCavlcDcTooManyCoeffs:
        case kCavlcDcNegativeZeros:
        case kCavlcDcPositionBelowZero:
        case kCavlcDcRunTooLong:
            return true;
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2 || size > (1u << 16)) return 0;
    const size_t controls = data[0] % 32;
    if (1 + controls > size) return 0;
    const uint8_t* ops = data + 1;
    const int32_t length = static_cast<int32_t>(size - 1 - controls);
    auto unit = std::make_unique<uint8_t[]>(static_cast<size_t>(length));  // exact size for ASan
    std::memcpy(unit.get(), data + 1 + controls, static_cast<size_t>(length));

    ns_avc::krvCDecBitstream reader;
    reader.Init(unit.get(), length);
    ns_avc::krvCAVLCDecMBSyntax plain;
    ns_avc::krvScCAVLCDecMBSyntax sc;
    plain.bits = sc.bits = &reader;
    for (size_t i = 0; i < controls && reader.BitsConsumed() <= 8 * int64_t{length}; ++i) {
        ns_avc::krvCAVLCDecMBSyntax& s =
            ops[i] & 0x80 ? static_cast<ns_avc::krvCAVLCDecMBSyntax&>(sc) : plain;
        int16_t coefficients[16] = {};
        ns_avc::krvCoeffBlock block{coefficients, 0, 0};
        const int nc = static_cast<int>((ops[i] >> 2) % 19) - 1;  // −1 .. 17
        uint32_t rc = 0;
        switch (ops[i] & 3) {
            case 0:
                rc = s.ReadResidualBlockCavlc(&block, nc < 0 ? 0 : nc, ops[i] & 0x40 ? 15 : 16);
                break;
            case 1:
                rc = s.ReadChromaDcCavlc(&block);
                break;
            case 2: {
                int16_t mvd[2];
                uint8_t sub[4];
                s.ReadMbType(0);
                s.ReadCodedBlockPattern();
                s.ReadMbQpDelta();
                s.ReadRefIdx(nc < 0 ? 1 : nc, 0);
                s.ReadMvd(0, mvd);
                s.ReadSubMbTypes(sub);
                s.ReadTextResidualFlag();
                s.ReadBits(ops[i] >> 3);
                break;
            }
            default:
                s.ReadEndOfSlice();
                break;
        }
        if (!listed(rc)) std::abort();
        if (block.count > 16) std::abort();
    }
    return 0;
}
