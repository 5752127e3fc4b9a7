// The buffers a hardware decode core hands the video device for one H.264 picture, in the
// published DXVA layouts that the device layer translates (os/hwcodec_dxva.h), and the
// filling that does not need the parser's picture records: the bitstream with start codes
// and emulation prevention restored, the slice-control locations with the padding rule, and
// the matrices in zigzag order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "codec/util/krv_result.h"
#include "os/hwcodec_dxva.h"

namespace ns_avc {

class krvCPpsNal;
class krvCSpsNal;
class krvCSliceNalHeader;
class krvCYuvPicture;

// The tag that links a parser picture to a decode surface: 'W', 'H', 0, the surface index.
inline constexpr int kDxvaSurfaces = 20;
constexpr uint32_t krvHwSurfaceTag(int index) {
    return 0x57480000u + static_cast<uint32_t>(index);
}
constexpr bool krvHwTagValid(uint32_t tag) {
    return ((tag >> 16) & 0xFF) == 0x48 && (tag >> 24) == 0x57 && (tag & 0xFF) < kDxvaSurfaces;
}

// The device records (os/hwcodec_dxva.h) under the codec's names.
using krvDxvaPicEntry = os::hwcodec::dxva_pic_entry;
using krvDxvaPicParamsH264 = os::hwcodec::dxva_pic_params_h264;
using krvDxvaQMatrixH264 = os::hwcodec::dxva_qmatrix_h264;
using krvDxvaSliceShort = os::hwcodec::dxva_slice_short;
using krvDxvaSliceLong = os::hwcodec::dxva_slice_long;

inline constexpr int kDxvaBuiltInSlices = 20;
inline constexpr size_t kDxvaBitstreamAlign = 128;

// The slice control and bitstream of one picture. The slice NAL units come without their
// emulation-prevention bytes (as the parser holds them); the bitstream gets them back.
class krvCDxvaBuffers {
public:
    krvCDxvaBuffers() = default;
    krvCDxvaBuffers(const krvCDxvaBuffers&) = delete;
    krvCDxvaBuffers& operator=(const krvCDxvaBuffers&) = delete;

    // Before each access unit: no bitstream, no slice control.
    void Clear();

    // Records where each slice needs emulation prevention, makes room for its slice control
    // (heap arrays beyond 20 slices) and the bitstream. Errors: 128 without slices or when
    // the bitstream would reach 1.5 bytes per pixel of the decoder's size, 17 when memory
    // runs out.
    ns_util::krv_result PrepareSlices(std::span<const std::span<const uint8_t>> slices, int decoder_width,
                                      int decoder_height);

    // Writes every slice after a start code with its emulation prevention restored, sets its
    // location fields in the short or the long slice control, and pads the bitstream with
    // zeros to a multiple of 128 (counted in the last short slice, not in a long one).
    void BuildSliceData(std::span<const std::span<const uint8_t>> slices, bool long_format);

    // All 16 without matrices in the SPS or the PPS; else the PPS record's six 4x4 and first
    // two 8x8 lists in zigzag order.
    static void FillQMatrix(krvDxvaQMatrixH264* q, bool sps_matrices, const krvCPpsNal& pps);

    // The picture parameters that come from the parameter sets and the picture's first
    // slice (the reference lists, picture numbers and surfaces come from the parser's
    // pictures). `feedback` is the status-report number of this picture.
    static void FillPicParams(krvDxvaPicParamsH264* pp, const krvCSpsNal& sps, const krvCPpsNal& pps,
                              const krvCSliceNalHeader& first, uint32_t feedback);

    // The long slice control of slice s from its header; `header_bits` are the bits the
    // parser read for the header after the one-byte NAL header. RefPicList stays for the
    // reference filling.
    void FillLongSlice(int s, const krvCSliceNalHeader& header, const krvCPpsNal& pps, int header_bits);

    // The reference frames of a picture that is not IDR: short-term references first, then
    // long-term ones (index with bit 7), each with its frame number (or long-term index) and
    // its picture number as both order counts; marks their surfaces in *surface_mask. The
    // picture's own number goes into CurrFieldOrderCnt. Error 50 for a reference without a
    // valid tag, or for more references than the 16 entries hold (a damaged stream's marking
    // can leave up to 20 in the parser's buffer).
    static ns_util::krv_result FillReferences(krvDxvaPicParamsH264* pp, krvCYuvPicture* const* shorts,
                                              int short_count, krvCYuvPicture* const* longs, int long_count,
                                              bool idr, int32_t picture_number, uint32_t* surface_mask);
    // The lowest surface no reference occupies; -1 when all 20 do.
    static int ChooseSurface(uint32_t surface_mask);

    // Slice s's reference list 0 (entries of the parser's list): unless the slice is I or
    // SP, every entry must carry a valid tag and be among the picture's reference frames
    // (error 178). In the long format, and unless the picture is IDR, list 0 gets each
    // entry's position in RefFrameList; the rest of both lists is 0xFF.
    ns_util::krv_result FillRefLists(int s, krvCYuvPicture* const* list0, int count, int slice_type_mod5,
                                     bool long_format, bool idr, const krvDxvaPicParamsH264& pp);

    int SliceCount() const { return slice_count_; }
    int SliceCapacity() const { return capacity_; }
    krvDxvaSliceShort* ShortSlices() { return short_; }
    krvDxvaSliceLong* LongSlices() { return long_; }
    const uint8_t* Bitstream() const { return bitstream_.data(); }
    size_t BitstreamLength() const { return length_; }
    const std::vector<uint32_t>& Positions(int slice) const { return positions_[slice]; }

private:
    krvDxvaSliceShort builtin_short_[kDxvaBuiltInSlices] = {};
    krvDxvaSliceLong builtin_long_[kDxvaBuiltInSlices] = {};
    std::unique_ptr<krvDxvaSliceShort[]> heap_short_;
    std::unique_ptr<krvDxvaSliceLong[]> heap_long_;
    krvDxvaSliceShort* short_ = builtin_short_;
    krvDxvaSliceLong* long_ = builtin_long_;
    int capacity_ = kDxvaBuiltInSlices;
    int slice_count_ = 0;
    std::vector<std::vector<uint32_t>> positions_;
    std::vector<uint8_t> bitstream_;
    size_t length_ = 0;
};

}  // namespace ns_avc
