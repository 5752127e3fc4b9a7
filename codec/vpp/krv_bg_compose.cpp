// The output of a frame, block by block by class: a backdrop block is the replacement, a
// foreground block the camera (with a solid backdrop's cast taken out where the guided
// coefficients were applied), a mixed block the camera blended over the replacement by its
// smoothed mask. With a mask picture set the caller gets the mask apart and the output keeps
// the camera picture: nothing is blended, backdrop blocks included, at the frame's bottom
// edge as everywhere else.
#include <algorithm>
#include <cstring>

#include "codec/util/krv_picture_helpers.h"
#include "codec/vpp/krv_background_extraction.h"

namespace ns_vpp {

using ns_util::krv_failed;

namespace {

struct i420_at {
    uint8_t* plane[3];
    int32_t stride;  // luma; chroma at half of it
};

i420_at At(const krvPicture& p, int32_t x, int32_t y) {
    const int32_t s = p.stride[0], cs = s / 2, px = p.region_x + x, py = p.region_y + y;
    return {{p.plane[0] + int64_t(py) * s + px, p.plane[1] + int64_t(py / 2) * cs + px / 2,
             p.plane[2] + int64_t(py / 2) * cs + px / 2},
            s};
}

// A block's place in the output, the camera and the replacement.
struct block_io {
    i420_at out, camera, rep;
};

block_io IoAt(const krvPicture& out, const krvPicture& camera, const krvPicture& rep, int32_t x, int32_t y) {
    return {At(out, x, y), At(camera, x, y), At(rep, x, y)};
}

// `width` × `rows` luma bytes and their chroma between two I420 blocks.
void CopyRows(const i420_at& to, const i420_at& from, int32_t width, int32_t rows) {
    for (int32_t y = 0; y < rows; ++y)
        std::memcpy(to.plane[0] + int64_t(y) * to.stride, from.plane[0] + int64_t(y) * from.stride,
                    size_t(width));
    for (int32_t k = 1; k < 3; ++k)
        for (int32_t y = 0; y < rows / 2; ++y)
            std::memcpy(to.plane[k] + int64_t(y) * (to.stride / 2),
                        from.plane[k] + int64_t(y) * (from.stride / 2), size_t(width / 2));
}

}  // namespace

void krvCBackgroundExtraction::ComposeSliced() {
    ChooseOutputCopy();
    if (!threading_ || krv_failed(RunSliced(kBgJobCompose))) ComposeSingle();
}

void krvCBackgroundExtraction::ComposeSingle() {
    ChooseOutputCopy();
    const krvBgRect frame{0, 0, block_columns_ * 16, block_rows_ * 16};
    if (current_in_->format == ns_util::VIDEOFMT_I420)
        ComposeI420(frame, true);
    else
        ComposeGeneral(frame);
}

// The output rows take the aligned block copy only where the caller's picture allows it.
void krvCBackgroundExtraction::ChooseOutputCopy() {
    const krvPicture& out = *current_out_;
    const uintptr_t origin = reinterpret_cast<uintptr_t>(out.plane[0]) +
                             uintptr_t(int64_t(out.region_y) * out.stride[0] + out.region_x);
    copy_out_ = ((origin | uintptr_t(out.stride[0])) & 15) == 0 ? kernels_.copy_block_i420
                                                                : &ns_util::krv_copy_mb_i420_c;
}

void krvCBackgroundExtraction::ComposeI420(const krvBgRect& rect, bool last_slice) {
    const int32_t first = rect.y / 16, end = (rect.y + rect.height) / 16;
    const int32_t full_end = last_slice ? end - 1 : end;
    for (int32_t row = first; row < full_end; ++row)
        for (int32_t column = 0; column < block_columns_; ++column)
            ComposeBlockI420(Block(column, row), column * 16, row * 16);
    if (!last_slice || end <= first) return;
    // The picture's last block row: only its own rows, and the last block only its columns.
    const int32_t y = (end - 1) * 16, rows = working_.region_height - y;
    for (int32_t column = 0; column < block_columns_; ++column) {
        const int32_t width = column == block_columns_ - 1 ? working_.region_width - aligned_width_ + 16 : 16;
        ComposeEdgeBlockI420(Block(column, end - 1), column * 16, y, width, rows);
    }
}

void krvCBackgroundExtraction::ComposeGeneral(const krvBgRect& rect) {
    for (int32_t row = rect.y / 16; row < (rect.y + rect.height) / 16; ++row)
        for (int32_t column = 0; column < block_columns_; ++column)
            ComposeBlockGeneral(Block(column, row), column * 16, row * 16);
}

const krvPicture& krvCBackgroundExtraction::ReplacementPicture() const {
    return staged_.plane[0] != nullptr ? staged_ : replacement_;
}

void krvCBackgroundExtraction::ComposeBlockI420(krvBgBlock* block, int32_t x, int32_t y) {
    const int32_t c = block->blockClass;
    block->composedClass = uint8_t(c);
    const block_io io = IoAt(*current_out_, *current_in_, ReplacementPicture(), x, y);
    const i420_at &out = io.out, &camera = io.camera;
    const uint8_t* const* rep = io.rep.plane;
    const int32_t rs = io.rep.stride;
    const int32_t os = out.stride, cs = camera.stride;
    const bool keep_camera = mask_set_;
    if (c == kBgClassBackdrop && !keep_camera) {
        copy_out_(out.plane[0], rep[0], os, rs, out.plane[1], rep[1], out.plane[2], rep[2]);
        return;
    }
    if (c == kBgClassForeground) {
        if (block->guidedApplied)
            Despill(block, out.plane, os, camera.plane, cs);
        else
            copy_out_(out.plane[0], camera.plane[0], os, cs, out.plane[1], camera.plane[1], out.plane[2],
                      camera.plane[2]);
        return;
    }
    uint8_t* smoothed = work_mask_ + (block->maskBlock - mask_);
    kernels_.mask_neighbour_mean16(smoothed, mask_stride_, block->maskBlock, mask_stride_);
    const uint8_t* fg[3] = {camera.plane[0], camera.plane[1], camera.plane[2]};
    int32_t fs = cs;
    if (block->guidedApplied) {
        Despill(block, out.plane, os, camera.plane, cs);
        for (int32_t k = 0; k < 3; ++k)
            fg[k] = out.plane[k];
        fs = os;
    } else if (keep_camera) {
        copy_out_(out.plane[0], camera.plane[0], os, cs, out.plane[1], camera.plane[1], out.plane[2],
                  camera.plane[2]);
    }
    if (!keep_camera)
        kernels_.blend_block_i420(out.plane[0], out.plane[1], out.plane[2], os, fg[0], fg[1], fg[2], fs,
                                  rep[0], rep[1], rep[2], rs, smoothed, mask_stride_);
}

// The block goes through a 16 × 16 scratch block, so that only the picture's own rows and
// columns of the output are written.
void krvCBackgroundExtraction::ComposeEdgeBlockI420(krvBgBlock* block, int32_t x, int32_t y, int32_t width,
                                                    int32_t rows) {
    const int32_t c = block->blockClass;
    block->composedClass = uint8_t(c);
    const block_io io = IoAt(*current_out_, *current_in_, ReplacementPicture(), x, y);
    const i420_at &out = io.out, &camera = io.camera;
    const uint8_t* const* rep = io.rep.plane;
    const int32_t rs = io.rep.stride;
    const bool keep_camera = mask_set_;
    if (c == kBgClassBackdrop && !keep_camera) {
        kernels_.copy_block_planes(out.plane[0], rep[0], out.stride, rs, out.plane[1], rep[1], out.plane[2],
                                   rep[2], rows);
        return;
    }
    alignas(32) uint8_t luma[16 * 16] = {}, cb[8 * 8] = {}, cr[8 * 8] = {};
    const i420_at scratch = {{luma, cb, cr}, 16};
    CopyRows(scratch, camera, width, rows);
    if (block->guidedApplied) Despill(block, scratch.plane, 16, scratch.plane, 16);
    if (c != kBgClassForeground) {
        uint8_t* smoothed = work_mask_ + (block->maskBlock - mask_);
        kernels_.mask_neighbour_mean16(smoothed, mask_stride_, block->maskBlock, mask_stride_);
        if (!keep_camera)
            kernels_.blend_block_i420(luma, cb, cr, 16, luma, cb, cr, 16, rep[0], rep[1], rep[2], rs,
                                      smoothed, mask_stride_);
    }
    CopyRows(out, scratch, width, rows);
}

void krvCBackgroundExtraction::ComposeBlockGeneral(krvBgBlock* block, int32_t x, int32_t y) {
    const int32_t c = block->blockClass;
    block->composedClass = uint8_t(c);
    const i420_at out = At(*current_out_, x, y), replacement = At(ReplacementPicture(), x, y);
    const uint8_t* const* rep = replacement.plane;
    const int32_t rs = replacement.stride;
    const int32_t os = out.stride;
    if (c == kBgClassBackdrop && !mask_set_) {
        copy_out_(out.plane[0], rep[0], os, rs, out.plane[1], rep[1], out.plane[2], rep[2]);
        return;
    }
    kernels_.rgb_to_i420_block(block->input[0], block->input[1], block->input[2], aligned_width_,
                               out.plane[0], out.plane[1], out.plane[2], 16, 16, os, os / 2);
    if (block->guidedApplied) Despill(block, out.plane, os, out.plane, os);
    if (c == kBgClassForeground) return;
    uint8_t* smoothed = work_mask_ + (block->maskBlock - mask_);
    kernels_.mask_neighbour_mean16(smoothed, mask_stride_, block->maskBlock, mask_stride_);
    if (c == kBgClassMixed && !mask_set_)
        kernels_.blend_block_i420(out.plane[0], out.plane[1], out.plane[2], os, out.plane[0], out.plane[1],
                                  out.plane[2], os, rep[0], rep[1], rep[2], rs, smoothed, mask_stride_);
}

// The key colour's cast out of a block: the guided alpha up-sampled to every pixel and the
// spill to every chroma sample.
void krvCBackgroundExtraction::Despill(krvBgBlock* block, uint8_t* const out[3], int32_t out_stride,
                                       const uint8_t* const src[3], int32_t src_stride) {
    alignas(32) uint8_t alpha[16 * 16];
    alignas(32) uint8_t saturation[8 * 8];
    kernels_.upsample4(alpha, 16, block->guidedAlpha, quarter_stride_);
    kernels_.upsample2(saturation, 8, block->spillAlpha, quarter_stride_, 4, 4);
    kernels_.despill_i420(out[0], out[1], out[2], out_stride, src[0], src[1], src[2], src_stride, alpha, 16,
                          key_offset_ + 4, saturation);
}

}  // namespace ns_vpp
