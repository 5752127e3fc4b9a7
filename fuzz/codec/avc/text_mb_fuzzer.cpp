// Fuzzed bytes as one text-macroblock plane: the first byte picks CAVLC or CABAC, the plane
// (16x16 or 8x8) and which neighbours are text macroblocks; the next ones are the previous
// macroblock's record (line mode, mask, flags, list and line colours) and the samples
// beside the macroblock; the rest is the plane's data, in an exact-size copy. A plane either
// decodes or fails with one of its codes, and nothing is read or written outside the data
// and the picture.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "codec/avc/krv_dec_text.h"

namespace {

using namespace ns_avc;

constexpr size_t kHeader = 1 + 9 + 32;

bool listed(uint32_t rc) {
    switch (rc) {
        case 0:
        case kTextEmptyLineMask:
        case kTextColourIndexBeyondSource:
        case kTextNoAlternative:
        case kTextSignedTooLargeCavlc:
        case kTextSignedTooLargeCabac:
            return true;
        default:
            return false;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < kHeader || size > (1u << 14)) return 0;
    const uint8_t choice = data[0];
    const bool cabac = choice & 1;
    const int plane = (choice >> 1) & 1;
    const int n = plane ? 8 : 16;
    const uint8_t* p = data + 1;
    krvTextPlaneRecord previous{};
    previous.line_mode = p[0] % 3;
    previous.line_mask = static_cast<uint16_t>(p[1] | p[2] << 8);
    previous.flat = p[3] & 1;
    previous.neighbour_copy = (p[3] >> 1) & 1;
    previous.shared_colour = (p[3] >> 2) & 1;
    previous.list_length = p[4] % 17;
    previous.line_colour_count = p[5] % 17;
    for (int i = 0; i < 256; ++i) {
        previous.colours[i] = static_cast<uint8_t>(p[6] + 37 * i);
        previous.line_colours[i] = static_cast<uint8_t>(p[7] + 53 * i);
    }
    const uint8_t* beside = data + 10;

    constexpr int kLumaStride = 48;
    const int stride = plane ? kLumaStride / 2 : kLumaStride;
    std::vector<uint8_t> picture(static_cast<size_t>(stride) * 32);
    uint8_t* mb = picture.data() + 8 * stride + 8;
    for (int i = 0; i < n; ++i) {
        mb[i * stride - 1] = beside[i];
        mb[i - stride] = beside[16 + i];
    }
    krvTextPlaneRecord current{};
    current.left = (choice >> 2) & 1 ? mb - 1 : nullptr;
    current.top = (choice >> 3) & 1 ? mb - stride : nullptr;

    const size_t length = size - kHeader;
    auto unit = std::make_unique<uint8_t[]>(length ? length : 1);
    std::memcpy(unit.get(), data + kHeader, length);
    krvCDecBitstream reader;
    reader.Init(unit.get(), static_cast<int32_t>(length));
    uint32_t rc = 0, made = 0;
    if (cabac) {
        static krvMbContext context{};
        static krvMbInfoCursor* cursor = nullptr;
        static auto syntax = krvCABACDecMBSyntax::Create(0, &made, &context, &cursor, 0, 1);
        syntax->bits = &reader;
        syntax->InitSlice(2, 26);
        auto text = krvCDecTextParseReconCabac::Create(0, &made, syntax.get());
        text->SetLumaStride(kLumaStride);
        rc = text->DecodePlane(&current, &previous, mb, plane);
    } else {
        static auto syntax = krvCAVLCDecMBSyntax::Create(1);
        syntax->bits = &reader;
        auto text = krvCDecTextParseReconCavlc::Create(&made, syntax.get());
        text->SetLumaStride(kLumaStride);
        rc = text->DecodePlane(&current, &previous, mb, plane);
    }
    if (!listed(rc)) std::abort();
    return 0;
}
