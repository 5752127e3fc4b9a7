// H.264 decoding over VA-API: the translation of the DXVA records into VA-API's buffers, and
// the decoding device on an adapter's DRM render node. The VA libraries are the ones
// os/hwcodec loads at run time; nothing here links them.
#pragma once

#include <va/va.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "os/hwcodec.h"
#include "os/hwcodec_dxva.h"

namespace os::hwcodec {

// One picture's VA-API buffers. The slice data buffer is the DXVA bitstream itself: the
// slice parameters point into it past each start code.
struct va_picture {
    VAPictureParameterBufferH264 picture;
    VAIQMatrixBufferH264 matrices;
    std::vector<VASliceParameterBufferH264> slices;
};

// The DXVA records of one picture as VA-API's buffers. `slice_control` holds `slice_count`
// entries of `slice_format`; `surfaces` maps the records' surface indices to VA surface ids.
// False when a record names a surface beyond `surface_count` or a slice lies outside the
// bitstream.
bool translate_to_va(const dxva_pic_params_h264& pp, const dxva_qmatrix_h264& q, const void* slice_control,
                     int slice_count, int slice_format, uint32_t bitstream_length, const VASurfaceID* surfaces,
                     int surface_count, va_picture* out);

// The decoding device on `render_node` (its display opened and initialised; the libraries of
// os/hwcodec loaded), for the adapter identified by the LUID halves. Null when the node's
// driver does not decode H.264 (profiles High, Main or Constrained Baseline at the VLD entry
// point with NV12 surfaces).
std::unique_ptr<h264_decoder_device> open_decoder_device(const std::string& render_node, uint32_t luid_low,
                                                         int32_t luid_high);

}  // namespace os::hwcodec
