// The bit reader over the fuzz bytes, its operations picked by a control prefix, and both
// byte-stream conversions: no read leaves the exact-size unit, the position only grows, and
// a conversion never writes more bytes than it was given.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "codec/avc/krv_dec_bitstream.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2 || size > (1u << 16)) return 0;
    // The first byte says how many control bytes follow; the rest is the unit.
    const size_t controls = data[0] % 64;
    if (1 + controls > size) return 0;
    const uint8_t* ops = data + 1;
    const int32_t length = static_cast<int32_t>(size - 1 - controls);
    auto unit = std::make_unique<uint8_t[]>(static_cast<size_t>(length));  // exact size for ASan
    std::memcpy(unit.get(), data + 1 + controls, static_cast<size_t>(length));

    ns_avc::krvCDecBitstream reader;
    reader.Init(unit.get(), length);
    int64_t position = 0;
    for (size_t i = 0; i < controls; ++i) {
        const int arg = ops[i] >> 4;
        int used = 0;
        switch (ops[i] & 15) {
        case 0: reader.ReadBits(arg + 1); break;
        case 1: reader.ShowBits(arg + 1); break;
        case 2: reader.SkipBits(arg + 1); break;
        case 3: reader.ReadBit(); break;
        case 4: reader.Read32(); break;
        case 5: reader.ReadUe(); break;
        case 6: reader.ReadSe(); break;
        case 7: reader.ReadUeLong(); break;
        case 8: reader.ReadSeLong(); break;
        case 9: reader.ReadTe(arg); break;
        case 10:
            reader.ReadExpGolombK(arg, &used);
            if (used <= 0) std::abort();
            break;
        case 11: reader.ByteAlign(); break;
        case 12: reader.MoreRbspData(); break;
        case 13: reader.SetCache(static_cast<uint32_t>(position), arg + 1); break;
        default: reader.LeadingZeros(); break;
        }
        if (reader.BitsConsumed() < position) std::abort();
        position = reader.BitsConsumed();
    }

    if (length > 0) {
        auto out = std::make_unique<uint8_t[]>(static_cast<size_t>(length));
        int32_t written = -1;
        int32_t consumed = -1;
        if (ns_avc::krvEbspToRbsp(out.get(), unit.get(), &written, length, ops[0] & 2) != 0) std::abort();
        if (written < 0 || written > length) std::abort();
        if (ns_avc::krvExtractNalRbsp(unit.get(), out.get(), &written, &consumed, length, ops[0] & 2) != 0) std::abort();
        if (written < 0 || written > length || consumed < 0 || consumed > length) std::abort();
    }
    return 0;
}
