/*
 * Keeps an 8-bit I420 picture whose planes point either into one padded buffer from an allocator
 * or at a caller's memory. Init clears the state and picks the border kernels. Then either the
 * geometry is computed and a buffer split into planes, or a record's planes are taken over. The
 * copy, pad and load methods write visible pixels, or black beside them, and ExtendBorders has to
 * run after them to bring the borders up to date. The external flag decides whether the release
 * methods and the destructor may touch the buffer.
 */
#include "codec/util/krv_yuv_pic.h"

#include <emmintrin.h>

#include <cstdio>
#include <cstring>

#include "codec/util/krv_cpu.h"
#include "codec/util/krv_picture_helpers.h"

namespace ns_util {

namespace {

// set_padded_geometry has twice this border built into its constant (95 = 2 · 32 + 31), so the two
// must change together.
constexpr int kLumaBorder = 32;
constexpr int kChromaBorder = 16;
constexpr const char* kReferenceFile = "codec_decoder_ref_[ 640x 368]_2012_09_18_17_25_07.yuv";

// Copies the first row (with its side borders) up and the last one down.
void copy_top_bottom(uint8_t* plane, int width, int height, int stride, int bx, int by) {
    // The side borders must already be filled, because the corners come from the ends of these two
    // rows. With width 640 and bx 32 each copy is 704 bytes, exactly one stride of a 640-wide
    // padded picture; a stride below the row size would make neighbouring copies overlap.
    const size_t row_bytes = static_cast<size_t>(width) + 2 * static_cast<size_t>(bx);
    const uint8_t* first = plane - bx;
    const uint8_t* last = plane + static_cast<ptrdiff_t>(height - 1) * stride - bx;
    for (int r = 1; r <= by; ++r) {
        std::memcpy(const_cast<uint8_t*>(last) + static_cast<ptrdiff_t>(r) * stride, last, row_bytes);
        std::memcpy(const_cast<uint8_t*>(first) - static_cast<ptrdiff_t>(r) * stride, first, row_bytes);
    }
}

// The SSE2 kernels: side borders with 16-byte stores (aligned on the left for luma), then
// the top and bottom rows copied whole, so that every width gets every border byte.
template <int kBorder, bool kAlignedLeft>
void extend_plane_sse2(uint8_t* plane, int width, int height, int stride) {
    for (int r = 0; r < height; ++r) {
        uint8_t* row = plane + static_cast<ptrdiff_t>(r) * stride;
        const __m128i left = _mm_set1_epi8(static_cast<char>(row[0]));
        const __m128i right = _mm_set1_epi8(static_cast<char>(row[width - 1]));
        // A border of 32 takes two 16-byte stores per side and one of 16 takes a single store. The
        // right side starts at row + width, which can be any address, so its store is unaligned in
        // both variants.
        for (int k = 0; k < kBorder; k += 16) {
            if constexpr (kAlignedLeft)
                _mm_store_si128(reinterpret_cast<__m128i*>(row - kBorder + k), left);
            else
                _mm_storeu_si128(reinterpret_cast<__m128i*>(row - kBorder + k), left);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(row + width + k), right);
        }
    }
    copy_top_bottom(plane, width, height, stride, kBorder, kBorder);
}

}  // namespace

void krv_extend_plane_generic(uint8_t* plane, int width, int height, int stride, int border_x, int border_y) {
    if (width <= 0 || height <= 0) return;
    for (int r = 0; r < height; ++r) {
        uint8_t* row = plane + static_cast<ptrdiff_t>(r) * stride;
        std::memset(row - border_x, row[0], static_cast<size_t>(border_x));
        std::memset(row + width, row[width - 1], static_cast<size_t>(border_x));
    }
    copy_top_bottom(plane, width, height, stride, border_x, border_y);
}

void krv_extend_plane32_sse2(uint8_t* plane, int width, int height, int stride, int, int) {
    if (width <= 0 || height <= 0) return;
    // Wrapped planes need not be aligned; the aligned left stores would fault on them.
    if (((reinterpret_cast<uintptr_t>(plane) | static_cast<uintptr_t>(stride)) & 15) != 0)
        return krv_extend_plane_generic(plane, width, height, stride, kLumaBorder, kLumaBorder);
    extend_plane_sse2<kLumaBorder, true>(plane, width, height, stride);
}

// Chroma needs no alignment test like the luma kernel's, since this instance uses unaligned stores
// on both sides.
void krv_extend_plane16_sse2(uint8_t* plane, int width, int height, int stride, int, int) {
    if (width <= 0 || height <= 0) return;
    extend_plane_sse2<kChromaBorder, false>(plane, width, height, stride);
}

void krv_pad_plane_black(uint8_t* plane, int width, int height, int stride, int extra_width, int extra_height,
                         bool chroma) {
    const int fill = chroma ? 128 : 0;
    // Fills the strip below the picture over its own width only; the corner at the lower right is
    // left to the next loop.
    if (extra_height > 0 && width > 0)
        for (int r = height; r < height + extra_height; ++r)
            std::memset(plane + static_cast<ptrdiff_t>(r) * stride, fill, static_cast<size_t>(width));
    // Runs over the added rows too and so blackens the corner. Going from 636 × 360 to 640 × 368,
    // it writes 4 bytes in each of 368 rows.
    if (extra_width > 0)
        for (int r = 0; r < height + extra_height; ++r)
            std::memset(plane + static_cast<ptrdiff_t>(r) * stride + width, fill, static_cast<size_t>(extra_width));
}

bool krv_check_picture_record(const krvPicture& p) {
    return p.plane[0] != nullptr && p.plane[1] != nullptr && p.plane[2] != nullptr &&
           p.width <= p.region_width && p.height <= p.region_height && p.region_x < p.region_width &&
           p.region_y < p.region_height;
}

krvCYuvPicBase::krvCYuvPicBase() {
    krvCYuvPicBase::Init();
}

krvCYuvPicBase::krvCYuvPicBase(krvCAllocator* allocator, int width, int height, int bit_depth, int format,
                               int alignment, krv_result* error) {
    // The class name fixes the call to this class's Init, as virtual dispatch does not reach a
    // derived class during construction. It also leaves a cleared picture behind when a check
    // below fails.
    krvCYuvPicBase::Init();
    if (bit_depth != 8 || format != VIDEOFMT_I420 || alignment != 32) {
        *error = krv_rc::pic_bad_params;
        return;
    }
    set_padded_geometry(width, height);
    *error = krv_rc::ok;
    // Having no allocator is no error: the geometry is complete, and SetAllocator followed by
    // AllocBuffer can supply the planes later.
    if (allocator == nullptr) return;
    allocator_ = allocator;
    int unsplit = 0;
    buffer_ = static_cast<uint8_t*>(allocator->Alloc(&unsplit, buffer_size_));
    if (buffer_ == nullptr) {
        *error = krv_rc::pic_no_buffer;
        return;
    }
    lay_out_planes(buffer_, unsplit, &y_, &u_, &v_);
}

krvCYuvPicBase::krvCYuvPicBase(const krvPicture& picture, krv_result* error) {
    krvCYuvPicBase::Init();
    if (!krv_check_picture_record(picture)) {
        *error = krv_rc::pic_bad_record;
        return;
    }
    SetFromPicture(picture);
    // SetFromPicture does not set this flag itself. Without it FreeBuffer and ReleaseAll would not
    // refuse the caller's planes.
    flags_ |= kExternalPlanes;
    *error = krv_rc::ok;
}

krvCYuvPicBase::~krvCYuvPicBase() {
    // A picture marked by SetExternal leaves its buffer unreleased here, even one it allocated
    // itself, so whoever sets the flag takes over the release.
    if (allocator_ != nullptr && buffer_ != nullptr && !IsExternal()) {
        allocator_->ReleaseBuffer(buffer_, 0);
        buffer_ = nullptr;
        allocator_ = nullptr;
    }
    y_ = u_ = v_ = nullptr;
}

std::unique_ptr<krvCYuvPicBase> krvCYuvPicBase::Create() {
    return std::make_unique<krvCYuvPicBase>();
}

std::unique_ptr<krvCYuvPicBase> krvCYuvPicBase::Create(krvCAllocator* allocator, int width, int height,
                                                       int bit_depth, int format, int alignment) {
    krv_result error = krv_rc::ok;
    auto picture = std::make_unique<krvCYuvPicBase>(allocator, width, height, bit_depth, format, alignment, &error);
    // The conditional builds a new unique_ptr from its chosen branch, so without the move it would
    // try to copy picture, which does not compile.
    return krv_failed(error) ? nullptr : std::move(picture);
}

std::unique_ptr<krvCYuvPicBase> krvCYuvPicBase::Create(const krvPicture& record) {
    krv_result error = krv_rc::ok;
    auto picture = std::make_unique<krvCYuvPicBase>(record, &error);
    return krv_failed(error) ? nullptr : std::move(picture);
}

void krvCYuvPicBase::Init() {
    Init(g_krvCpuFlags);
}

// Level 0 sets the generic kernels, SSE2 replaces both, and other levels leave the choice as it
// stands. The buffer pointer is cleared without a release, so a picture that owns a buffer must
// call FreeBuffer before it is initialised again.
void krvCYuvPicBase::Init(uint32_t cpu_flags) {
    krv_choose_kernels(cpu_flags, [this](uint32_t level) {
        if (level == 0) {
            chroma_kernel_ = luma_kernel_ = krv_extend_plane_generic;
        } else if (level == krv_cpu::sse2) {
            chroma_kernel_ = krv_extend_plane16_sse2;
            luma_kernel_ = krv_extend_plane32_sse2;
        }
    });
    allocator_ = nullptr;
    y_ = u_ = v_ = nullptr;
    buffer_ = nullptr;
    buffer_size_ = 0;
    width_ = height_ = 0;
    region_x_ = region_y_ = region_width_ = region_height_ = 0;
    luma_stride_ = chroma_stride_ = luma_plane_size_ = 0;
    format_ = VIDEOFMT_I420;
    flags_ = 0;
}

void krvCYuvPicBase::SetFromPicture(const krvPicture& p) {
    y_ = p.plane[0];
    u_ = p.plane[1];
    v_ = p.plane[2];
    format_ = p.format;
    width_ = p.width;
    height_ = p.height;
    region_x_ = p.region_x;
    region_y_ = p.region_y;
    region_width_ = p.region_width;
    region_height_ = p.region_height;
    // The total comes from the record's plane sizes, not from stride and height. Both chroma
    // planes use stride[1]; stride[2] is not read, so the record's chroma strides have to be
    // equal.
    buffer_size_ = p.plane_size[0] + p.plane_size[1] + p.plane_size[2];
    luma_stride_ = p.stride[0];
    chroma_stride_ = p.stride[1];
}

krv_result krvCYuvPicBase::ExtendBorders() {
    if (y_ == nullptr || u_ == nullptr || v_ == nullptr) return krv_rc::pic_extend_no_plane;
    luma_kernel_(y_, width_, height_, luma_stride_, kLumaBorder, kLumaBorder);
    // Halving rounds down: a 641-wide picture has its chroma border start after 320 samples.
    chroma_kernel_(u_, width_ / 2, height_ / 2, chroma_stride_, kChromaBorder, kChromaBorder);
    chroma_kernel_(v_, width_ / 2, height_ / 2, chroma_stride_, kChromaBorder, kChromaBorder);
    flags_ |= kBordersExtended;
    return krv_rc::ok;
}

krv_result krvCYuvPicBase::CopyFrom(const krvCYuvPicBase& other) {
    if (other.format_ != VIDEOFMT_I420) return krv_rc::pic_copy_bad_format;
    if (width_ < other.width_ || height_ < other.height_) return krv_rc::pic_copy_too_large;
    // The source may be smaller than this picture. Its size sets the copied area at the top left,
    // while this picture's own size, flags and borders stay as they were.
    krv_copy_i420_planes(y_, u_, v_, luma_stride_, chroma_stride_, other.y_, other.u_, other.v_, other.luma_stride_,
                         other.chroma_stride_, other.width_, other.height_);
    return krv_rc::ok;
}

krv_result krvCYuvPicBase::CopyFromPicture(const krvPicture& p) {
    if (p.format != VIDEOFMT_I420) return krv_rc::pic_copy_from_bad_format;
    if (width_ < p.width || height_ < p.height) return krv_rc::pic_copy_from_too_large;
    krv_copy_i420_planes(y_, u_, v_, luma_stride_, chroma_stride_, p.plane[0], p.plane[1], p.plane[2], p.stride[0],
                         p.stride[1], p.width, p.height);
    return krv_rc::ok;
}

krv_result krvCYuvPicBase::CopyToPicture(const krvPicture& p) const {
    if (p.format != VIDEOFMT_I420) return krv_rc::pic_copy_to_bad_format;
    if (p.width < width_ || p.height < height_) return krv_rc::pic_copy_to_too_small;
    krv_copy_i420_planes(p.plane[0], p.plane[1], p.plane[2], p.stride[0], p.stride[1], y_, u_, v_, luma_stride_,
                         chroma_stride_, width_, height_);
    return krv_rc::ok;
}

krv_result krvCYuvPicBase::PadBlack(int extra_width, int extra_height) {
    if (y_ == nullptr || u_ == nullptr || v_ == nullptr) return krv_rc::pic_pad_no_plane;
    // width_ and height_ do not grow, so the black lands outside the visible size and the buffer
    // must have room there. A later ExtendBorders starts from the same edges and overwrites it
    // with replicated pixels.
    krv_pad_plane_black(y_, width_, height_, luma_stride_, extra_width, extra_height, false);
    for (uint8_t* plane : {u_, v_})
        krv_pad_plane_black(plane, width_ >> 1, height_ >> 1, chroma_stride_, extra_width >> 1, extra_height >> 1,
                            true);
    flags_ |= kPaddedBlack;
    return krv_rc::ok;
}

krv_result krvCYuvPicBase::AllocBuffer() {
    if (allocator_ == nullptr) return krv_rc::pic_alloc_no_allocator;
    int unsplit = 0;
    // buffer_size_ must have been set by earlier geometry, and a buffer still held should be given
    // back first, because its pointer is replaced here.
    buffer_ = static_cast<uint8_t*>(allocator_->Alloc(&unsplit, buffer_size_));
    if (buffer_ == nullptr) return krv_rc::pic_alloc_no_buffer;
    lay_out_planes(buffer_, unsplit, &y_, &u_, &v_);
    return krv_rc::ok;
}

krv_result krvCYuvPicBase::FreeBuffer() {
    if (IsExternal()) return krv_rc::pic_free_external;
    if (allocator_ == nullptr) return krv_rc::pic_free_no_allocator;
    if (buffer_ == nullptr) return krv_rc::ok;
    // The allocator and the geometry are kept, so AllocBuffer can be called again on the same
    // picture.
    allocator_->ReleaseBuffer(buffer_, 0);
    buffer_ = nullptr;
    y_ = u_ = v_ = nullptr;
    return krv_rc::ok;
}

krv_result krvCYuvPicBase::ReleaseAll() {
    if (IsExternal()) return krv_rc::pic_release_external;
    if (allocator_ == nullptr) return krv_rc::pic_release_no_allocator;
    if (buffer_ == nullptr) return krv_rc::ok;
    allocator_->ReleaseBuffer(buffer_, 1);
    allocator_->ReleaseBuffer(buffer_, 0);
    buffer_ = nullptr;
    y_ = u_ = v_ = nullptr;
    return krv_rc::ok;
}

krv_result krvCYuvPicBase::AddRefBuffer() {
    if (IsExternal()) return krv_rc::pic_addref_external;
    if (allocator_ == nullptr || buffer_ == nullptr) return krv_rc::pic_addref_no_buffer;
    return allocator_->AddRefBuffer(buffer_);
}

krv_result krvCYuvPicBase::AllocPictureRecord(krvPicture* p) {
    // The padded buffer is luma · 3/2, so two thirds are luma and a sixth is each chroma plane:
    // 473088 bytes give 315392 and twice 78848. These fields are written even if the allocation
    // below fails; the planes are not.
    p->plane_size[0] = buffer_size_ * 2 / 3;
    p->plane_size[1] = p->plane_size[2] = buffer_size_ / 6;
    p->format = format_;
    p->width = width_;
    p->height = height_;
    p->stride[0] = luma_stride_;
    p->stride[1] = p->stride[2] = chroma_stride_;
    if (allocator_ == nullptr) return krv_rc::pic_record_no_buffer;
    int unsplit = 0;
    auto* buffer = static_cast<uint8_t*>(allocator_->Alloc(&unsplit, buffer_size_));
    if (buffer == nullptr) return krv_rc::pic_record_no_buffer;
    lay_out_planes(buffer, unsplit, &p->plane[0], &p->plane[1], &p->plane[2]);
    return krv_rc::ok;
}

krv_result krvCYuvPicBase::FreePictureRecord(const krvPicture& p) {
    if (allocator_ == nullptr) return krv_rc::pic_free_record_no_allocator;
    if (p.plane[0] == nullptr) return krv_rc::ok;
    // Undoes the luma offset of lay_out_planes to find the address that was allocated. At stride
    // 704 it steps back (704 + 1) · 32 = 22560 bytes, which is 32 rows and 32 columns.
    uint8_t* start = p.plane[0] - static_cast<ptrdiff_t>(p.stride[0] + 1) * kLumaBorder;
    allocator_->ReleaseBuffer(start, 0);
    return krv_rc::ok;
}

void krvCYuvPicBase::GetPaddedPicture(krvPicture* p) const {
    p->plane[0] = y_ - static_cast<ptrdiff_t>(kLumaBorder) * luma_stride_ - kLumaBorder;
    p->plane[1] = u_ - static_cast<ptrdiff_t>(kChromaBorder) * chroma_stride_ - kChromaBorder;
    p->plane[2] = v_ - static_cast<ptrdiff_t>(kChromaBorder) * chroma_stride_ - kChromaBorder;
    // The full stride counts as width, so a 640 × 368 picture is described as 704 × 432 with its
    // visible region moved by 32 both ways.
    p->width = luma_stride_;
    p->height = height_ + 2 * kLumaBorder;
    p->region_x = region_x_ + kLumaBorder;
    p->region_y = region_y_ + kLumaBorder;
    p->region_width = region_width_;
    p->region_height = region_height_;
    p->plane_size[0] = buffer_size_ * 2 / 3;
    p->plane_size[1] = p->plane_size[2] = buffer_size_ / 6;
    p->stride[0] = luma_stride_;
    p->stride[1] = p->stride[2] = chroma_stride_;
    p->format = format_;
}

krv_result krvCYuvPicBase::LoadReference() {
    std::FILE* file = std::fopen(kReferenceFile, "rb");
    if (file == nullptr) return krv_rc::pic_no_reference_file;
    // The file holds rows without borders, so each row is read separately at its stride. At the
    // end of the file the loop stops and the remaining rows keep their old bytes.
    auto read_rows = [file](uint8_t* plane, int stride, int width, int rows) {
        for (int r = 0; r < rows; ++r)
            if (std::fread(plane + static_cast<ptrdiff_t>(r) * stride, 1, static_cast<size_t>(width), file) == 0) break;
    };
    read_rows(y_, luma_stride_, width_, height_);
    read_rows(u_, chroma_stride_, width_ / 2, height_ / 2);
    read_rows(v_, chroma_stride_, width_ / 2, height_ / 2);
    std::fclose(file);
    return ExtendBorders();
}

void krvCYuvPicBase::set_padded_geometry(int width, int height) {
    width_ = region_width_ = width;
    height_ = region_height_ = height;
    region_x_ = region_y_ = 0;
    // Adds 64 for the two borders and rounds up to 32. For 640 × 368 the stride is 735 & ~31 = 704
    // and the rows are 463 & ~31 = 448, giving 315392 luma bytes and 473088 in all.
    luma_stride_ = (width + 95) & ~31;
    chroma_stride_ = luma_stride_ / 2;
    luma_plane_size_ = luma_stride_ * ((height + 95) & ~31);
    buffer_size_ = luma_plane_size_ * 3 / 2;
    format_ = VIDEOFMT_I420;
}

void krvCYuvPicBase::lay_out_planes(uint8_t* buffer, int unsplit, uint8_t** y, uint8_t** u, uint8_t** v) const {
    if (unsplit != 0) {
        *y = *u = *v = buffer;
        return;
    }
    // For 640 × 368 the chroma stride is 352 and this offset 16 · 352 + 16 = 5648, so U begins at
    // 315392 + 5648 = 321040 and V 78848 bytes later.
    const ptrdiff_t chroma_offset = static_cast<ptrdiff_t>(kChromaBorder) * chroma_stride_ + kChromaBorder;
    *y = buffer + static_cast<ptrdiff_t>(kLumaBorder) * luma_stride_ + kLumaBorder;
    *u = buffer + luma_plane_size_ + chroma_offset;
    *v = buffer + luma_plane_size_ + luma_plane_size_ / 4 + chroma_offset;
}

}  // namespace ns_util
