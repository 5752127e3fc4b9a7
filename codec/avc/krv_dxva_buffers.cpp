#include "codec/avc/krv_dxva_buffers.h"

#include <cstring>
#include <new>

#include "codec/avc/krv_pps.h"
#include "codec/avc/krv_scan.h"

namespace ns_avc {

using ns_util::krv_result;

namespace {

constexpr uint32_t kNoMemory = 17;
constexpr uint32_t kNotForHardware = 128;

}  // namespace

void krvCDxvaBuffers::Clear() {
    length_ = 0;
    slice_count_ = 0;
    std::memset(short_, 0, sizeof(krvDxvaSliceShort) * capacity_);
    std::memset(long_, 0, sizeof(krvDxvaSliceLong) * capacity_);
}

krv_result krvCDxvaBuffers::PrepareSlices(std::span<const std::span<const uint8_t>> slices, int decoder_width,
                                          int decoder_height) {
    const int n = static_cast<int>(slices.size());
    if (n < 1) return KRV_ERROR(kNotForHardware);
    if (n > capacity_) {
        heap_short_.reset(new (std::nothrow) krvDxvaSliceShort[n]());
        heap_long_.reset(new (std::nothrow) krvDxvaSliceLong[n]());
        if (!heap_short_ || !heap_long_) {
            heap_short_.reset();
            heap_long_.reset();
            short_ = builtin_short_, long_ = builtin_long_, capacity_ = kDxvaBuiltInSlices;
            return KRV_ERROR(kNoMemory);
        }
        short_ = heap_short_.get(), long_ = heap_long_.get(), capacity_ = n;
    }
    positions_.resize(n);
    size_t total = 0;
    for (int s = 0; s < n; ++s) {
        // Two zeros followed by a byte of at most 3 would read as a start code or an escape:
        // an emulation-prevention byte goes after the second zero.
        const std::span<const uint8_t> nal = slices[s];
        std::vector<uint32_t>& at = positions_[s];
        at.clear();
        for (size_t i = 1; i + 1 < nal.size();) {
            if (nal[i - 1] == 0 && nal[i] == 0 && nal[i + 1] <= 3) {
                at.push_back(static_cast<uint32_t>(i));
                i += 2;
            } else {
                i += 1;
            }
        }
        total += 3 + nal.size() + at.size();
    }
    total = (total + kDxvaBitstreamAlign - 1) / kDxvaBitstreamAlign * kDxvaBitstreamAlign;
    if (total >= static_cast<size_t>(decoder_width) * decoder_height * 3 / 2) return KRV_ERROR(kNotForHardware);
    if (bitstream_.size() < total) {
        try {
            bitstream_.resize(total);
        } catch (const std::bad_alloc&) {
            return KRV_ERROR(kNoMemory);
        }
    }
    slice_count_ = n;
    return 0;
}

void krvCDxvaBuffers::BuildSliceData(std::span<const std::span<const uint8_t>> slices, bool long_format) {
    length_ = 0;
    uint8_t* out = bitstream_.data();
    for (int s = 0; s < slice_count_; ++s) {
        const std::span<const uint8_t> nal = slices[s];
        const size_t start = length_;
        out[length_++] = 0, out[length_++] = 0, out[length_++] = 1;
        size_t from = 0;
        for (const uint32_t pos : positions_[s]) {
            std::memcpy(out + length_, nal.data() + from, pos + 1 - from);
            length_ += pos + 1 - from;
            out[length_++] = 3;
            from = pos + 1;
        }
        std::memcpy(out + length_, nal.data() + from, nal.size() - from);
        length_ += nal.size() - from;
        const uint32_t bytes = static_cast<uint32_t>(length_ - start);
        if (long_format) {
            long_[s].BSNALunitDataLocation = static_cast<uint32_t>(start);
            long_[s].SliceBytesInBuffer = bytes;
            long_[s].wBadSliceChopping = 0;
        } else {
            short_[s].BSNALunitDataLocation = static_cast<uint32_t>(start);
            short_[s].SliceBytesInBuffer = bytes;
            short_[s].wBadSliceChopping = 0;
        }
    }
    const size_t padded = (length_ + kDxvaBitstreamAlign - 1) / kDxvaBitstreamAlign * kDxvaBitstreamAlign;
    std::memset(out + length_, 0, padded - length_);
    if (!long_format && slice_count_ > 0)
        short_[slice_count_ - 1].SliceBytesInBuffer += static_cast<uint32_t>(padded - length_);
    length_ = padded;
}

void krvCDxvaBuffers::FillQMatrix(krvDxvaQMatrixH264* q, bool sps_matrices, const krvCPpsNal& pps) {
    if (!sps_matrices && !pps.pic_scaling_matrix_present_flag) {
        std::memset(q, 16, sizeof *q);
        return;
    }
    // The lists are stored column by column; the device takes them in zigzag scan order.
    for (int list = 0; list < 6; ++list)
        for (int k = 0; k < 16; ++k)
            q->bScalingLists4x4[list][k] = pps.scaling_list[list][kZigzag4x4[k]];
    for (int list = 0; list < 2; ++list)
        for (int k = 0; k < 64; ++k)
            q->bScalingLists8x8[list][k] = pps.scaling_list[6 + list][kZigzag8x8[k]];
}

}  // namespace ns_avc
