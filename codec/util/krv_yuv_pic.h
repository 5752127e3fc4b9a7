// The codec's 8-bit I420 picture with replicated borders. Motion search and interpolation
// read outside the picture, so reference pictures carry 32 border pixels on every side of
// luma and 16 on every side of each chroma plane. A picture either owns a padded buffer
// from a krvCAllocator or wraps a caller's planes (flag 4), which it never releases.
//
// Padded layout of W × H: luma stride S = W + 64 rounded up to 32, R = (H + 95) & ~31 rows,
// luma plane L = S·R bytes, buffer L·3/2; chroma stride S/2; Y = buffer + 32·S + 32,
// U = buffer + L + 16·S/2 + 16, V = U + L/4. Rows stay 32-byte aligned for the kernels.
#pragma once

#include <cstdint>
#include <memory>

#include "codec/util/krv_buffer_pool.h"
#include "codec/util/krv_picture.h"
#include "codec/util/krv_result.h"

namespace ns_util {

// Border kernel: plane at its first visible pixel, plane width and height, stride, border
// columns and rows. Replicates edge pixels into the border around the plane.
using krv_extend_plane_fn = void (*)(uint8_t* plane, int width, int height, int stride, int border_x,
                                     int border_y);

void krv_extend_plane_generic(uint8_t* plane, int width, int height, int stride, int border_x, int border_y);
// The same bytes as the generic kernel with fixed borders of 32 (luma) and 16 (chroma); the
// border arguments are ignored. Planes whose rows are not 16-byte aligned take the generic
// kernel.
void krv_extend_plane32_sse2(uint8_t* plane, int width, int height, int stride, int border_x, int border_y);
void krv_extend_plane16_sse2(uint8_t* plane, int width, int height, int stride, int border_x, int border_y);

// Puts the w × h plane at the top left of a black (w + ew) × (h + eh) frame: 0 for luma,
// 128 for chroma.
void krv_pad_plane_black(uint8_t* plane, int width, int height, int stride, int extra_width, int extra_height,
                         bool chroma);

// True when a wrapping picture would accept the record: all three planes set and a layout
// no larger than its region, with the region's origin inside it.
bool krv_check_picture_record(const krvPicture& picture);

class krvCYuvPicBase {
public:
    enum : uint32_t { kBordersExtended = 1, kPaddedBlack = 2, kExternalPlanes = 4 };

    krvCYuvPicBase();
    // A padded picture; error 0, 0xff93ffc0 (not 8-bit I420 at alignment 32) or 0xff79ffc0
    // (no buffer). Without an allocator the picture has its geometry but no buffer.
    krvCYuvPicBase(krvCAllocator* allocator, int width, int height, int bit_depth, int format, int alignment,
                   krv_result* error);
    // Wraps the record's planes; error 0 or 0xffa3ffc0.
    krvCYuvPicBase(const krvPicture& picture, krv_result* error);
    krvCYuvPicBase(const krvCYuvPicBase&) = delete;
    krvCYuvPicBase& operator=(const krvCYuvPicBase&) = delete;
    virtual ~krvCYuvPicBase();

    // Null where the constructor reports a failure.
    static std::unique_ptr<krvCYuvPicBase> Create();
    static std::unique_ptr<krvCYuvPicBase> Create(krvCAllocator* allocator, int width, int height,
                                                  int bit_depth, int format, int alignment);
    static std::unique_ptr<krvCYuvPicBase> Create(const krvPicture& picture);

    // Clears the picture and picks the border kernels from the CPU-feature word.
    virtual void Init();
    void Init(uint32_t cpu_flags);  // the same for a given feature word (tests force levels)

    void SetFromPicture(const krvPicture& picture);  // takes planes and geometry, no copy
    krv_result ExtendBorders();
    krv_result CopyFrom(const krvCYuvPicBase& other);
    krv_result CopyFromPicture(const krvPicture& picture);
    krv_result CopyToPicture(const krvPicture& picture) const;
    krv_result PadBlack(int extra_width, int extra_height);
    krv_result AllocBuffer();
    krv_result FreeBuffer();
    krv_result ReleaseAll();  // the picture's reference and one added with AddRefBuffer
    krv_result AddRefBuffer();
    // A second padded buffer of this picture's size, described by the record.
    krv_result AllocPictureRecord(krvPicture* picture);
    krv_result FreePictureRecord(const krvPicture& picture);
    void GetPaddedPicture(krvPicture* picture) const;  // the whole buffer, region = visible
    // Debug: reads the reference decoder output file into the planes and extends borders;
    // 0xfb21fff5 when the file cannot be opened.
    krv_result LoadReference();

    void SetExternal() { flags_ |= kExternalPlanes; }
    // Replicates the luma plane's edges into a border of 32 samples on every side.
    void PadLuma32() { luma_kernel_(y_, width_, height_, luma_stride_, 32, 32); }
    // The buffer owner for later AllocBuffer calls (a picture-buffer manager hands its own
    // to the shells it makes), and the display region inside the picture.
    void SetAllocator(krvCAllocator* allocator) { allocator_ = allocator; }
    krvCAllocator* allocator() const { return allocator_; }
    void SetRegion(int x, int y, int width, int height) {
        region_x_ = x;
        region_y_ = y;
        region_width_ = width;
        region_height_ = height;
    }
    bool IsExternal() const { return (flags_ & kExternalPlanes) != 0; }

    uint8_t* y() const { return y_; }
    uint8_t* u() const { return u_; }
    uint8_t* v() const { return v_; }
    uint8_t* buffer() const { return buffer_; }
    int buffer_size() const { return buffer_size_; }
    int width() const { return width_; }
    int height() const { return height_; }
    int region_x() const { return region_x_; }
    int region_y() const { return region_y_; }
    int region_width() const { return region_width_; }
    int region_height() const { return region_height_; }
    int luma_stride() const { return luma_stride_; }
    int chroma_stride() const { return chroma_stride_; }
    int luma_plane_size() const { return luma_plane_size_; }
    int format() const { return format_; }
    uint32_t flags() const { return flags_; }

private:
    void set_padded_geometry(int width, int height);
    void lay_out_planes(uint8_t* buffer, int unsplit, uint8_t** y, uint8_t** u, uint8_t** v) const;

    krv_extend_plane_fn chroma_kernel_ = nullptr;
    krv_extend_plane_fn luma_kernel_ = nullptr;
    krvCAllocator* allocator_ = nullptr;
    uint8_t* y_ = nullptr;
    uint8_t* u_ = nullptr;
    uint8_t* v_ = nullptr;
    uint8_t* buffer_ = nullptr;
    int buffer_size_ = 0;
    int width_ = 0;
    int height_ = 0;
    int region_x_ = 0;
    int region_y_ = 0;
    int region_width_ = 0;
    int region_height_ = 0;
    int luma_stride_ = 0;
    int chroma_stride_ = 0;
    int luma_plane_size_ = 0;
    int format_ = VIDEOFMT_I420;
    uint32_t flags_ = 0;
};

}  // namespace ns_util
