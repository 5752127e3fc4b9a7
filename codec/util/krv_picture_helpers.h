// Free functions around krvPicture records: allocate, copy, crop and pad 8-bit I420
// pictures, the scale rules for fitting a picture into a target size, and macroblock copies.
// Copies step both chroma planes of a record by its stride 1.
#pragma once

#include <cstdint>

#include "codec/util/krv_picture.h"
#include "codec/util/krv_result.h"

namespace ns_util {

struct krv_size {
    int width;
    int height;
};

// Gives the record a zeroed aligned block of w16 × h16 × 3/2 bytes (sizes rounded up to
// 16) in plane 0, reusing the block when the size is unchanged; lays I420 or NV12 out in it
// when the block is new or the format changes. 0 or 0xff0affef.
krv_result krv_ensure_picture_buffer(krvPicture* picture, krv_size size, int32_t format);
// Blackens what lies beyond the target size inside the record. 0 or 0xfe5fffbd.
krv_result krv_pad_picture(krvPicture* picture, krv_size target);
// Repeats the last column into extra_width bytes on the right, then the last row down.
void krv_extend_plane_edges(uint8_t* plane, int width, int height, int stride, int extra_width, int extra_height);
// Copies the source region to the destination region. 0, 0xfe10ffbb, 0xfe0dffbd.
krv_result krv_copy_picture_region(krvPicture* destination, const krvPicture& source);
// The luma part alone. 0, 0xfdcdffbb, 0xfdcaffbd.
krv_result krv_copy_luma_region(krvPicture* destination, const krvPicture& source);
// A record that addresses the source's region in place. 0 or 0xfd71ffc0.
krv_result krv_crop_picture_record(krvPicture* destination, const krvPicture& source);
int krv_copy_i420_planes(uint8_t* dst_y, uint8_t* dst_u, uint8_t* dst_v, int dst_luma_stride, int dst_chroma_stride,
                         const uint8_t* src_y, const uint8_t* src_u, const uint8_t* src_v, int src_luma_stride,
                         int src_chroma_stride, int width, int height);
int krv_copy_plane(uint8_t* destination, int destination_stride, const uint8_t* source, int source_stride, int width,
                   int height);
// The 16.16 factor that fits w × h into tw × th, limited by the tighter side.
int krv_calc_fit_scale(int width, int height, int target_width, int target_height);
bool krv_check_scaled_size(int factor, int width, int height, int target_width, int target_height);

// One 16 × 16 luma macroblock with its two 8 × 8 chroma blocks (chroma strides are half
// the given ones); destinations 16-byte aligned.
void krv_copy_mb_i420_sse2(uint8_t* dst_y, const uint8_t* src_y, int dst_stride, int src_stride, uint8_t* dst_u,
                           const uint8_t* src_u, uint8_t* dst_v, const uint8_t* src_v);
// Three 16 × 16 blocks at the same strides.
void krv_copy_mb_i444_sse2(uint8_t* dst0, const uint8_t* src0, int dst_stride, int src_stride, uint8_t* dst1,
                           const uint8_t* src1, uint8_t* dst2, const uint8_t* src2);
// The plain forms of the two, for checking and for machines without SSE2.
void krv_copy_mb_i420_c(uint8_t* dst_y, const uint8_t* src_y, int dst_stride, int src_stride, uint8_t* dst_u,
                        const uint8_t* src_u, uint8_t* dst_v, const uint8_t* src_v);
void krv_copy_mb_i444_c(uint8_t* dst0, const uint8_t* src0, int dst_stride, int src_stride, uint8_t* dst1,
                        const uint8_t* src1, uint8_t* dst2, const uint8_t* src2);

}  // namespace ns_util
