/*
 * Sizes mask records, finds their mask bytes and scales the header's rectangle to another frame
 * size. Header fields are read by word index as little-endian values, so the result does not
 * depend on the machine's byte order. The functions keep no state.
 */
#include "source/mask_record.h"

#include "os/byte_order.h"

namespace Corvane {
namespace {

uint32_t Word(const MaskRecordHeader& header, int index) {
    // Word 13, for example, starts at byte 52; the 72 bytes hold words 0 to 17.
    return os::load_le32(header.bytes + 4 * index);
}

constexpr int kReferenceWidthWord = 13;
constexpr int kReferenceHeightWord = 14;

}  // namespace

uint32_t MaskRecordHeaderSize() {
    return kMaskRecordHeaderBytes;
}

uint32_t MaskRecordAddressWord(const void* address) {
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(address));
}

uint8_t* MaskRecordData(uint8_t* record) {
    return record + kMaskRecordHeaderBytes;
}

const uint8_t* MaskRecordData(const uint8_t* record) {
    return record + kMaskRecordHeaderBytes;
}

bool MaskRecordSize(const TvnSize& size, uint32_t* out) {
    // Widened before multiplying: 65536 x 65536 gives 4294967368 and is refused, where 32-bit
    // arithmetic would wrap to 72.
    const uint64_t bytes = static_cast<uint64_t>(size.width) * size.height + kMaskRecordHeaderBytes;
    if (bytes > UINT32_MAX) return false;
    *out = static_cast<uint32_t>(bytes);
    return true;
}

TvnRect MapRectToSize(MaskRecordHeader header, const TvnSize& size) {
    const uint32_t referenceWidth = Word(header, kReferenceWidthWord);
    const uint32_t referenceHeight = Word(header, kReferenceHeightWord);
    if (referenceWidth == 0 || referenceHeight == 0) return {};
    const auto across = [&](int word) {
        // Multiplying before dividing keeps the precision: x 101 from a reference width of 1280
        // onto 640 is 64640 / 1280, truncated to 50.
        return static_cast<int32_t>(Word(header, word) * size.width / referenceWidth);
    };
    const auto down = [&](int word) {
        return static_cast<int32_t>(Word(header, word) * size.height / referenceHeight);
    };
    return {across(0), down(1), across(2), down(3)};
}

}  // namespace Corvane
