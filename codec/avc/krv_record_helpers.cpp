/*
 * Two plain transfers between shared records: a picture's plane pointers and geometry into a
 * compact record, and reference-list tables into the header writer that belongs to a slice.
 */
#include "codec/avc/krv_record_helpers.h"

#include "codec/avc/krv_trc_slice_data.h"

namespace ns_avc {

// Planes and side information are passed on as pointers, so `out` must not be used after the
// picture's buffers are released.
void krvCopyPictureParams(krvPictureParams* out, const ns_util::krvPicture& p) {
    out->y = p.plane[0];
    out->u = p.plane[1];
    out->v = p.plane[2];
    out->side_info = p.side_info;
    out->width = p.width;
    out->height = p.height;
    out->luma_stride = p.stride[0];
    out->chroma_stride = p.stride[1];
    out->region_x = p.region_x;
    out->region_y = p.region_y;
    out->region_width = p.region_width;
    out->region_height = p.region_height;
}

void krvSetCurrentSliceRefTables(krvCTrcScSliceData* slice, const krvRefListModification& modification,
                                 const krvDecRefPicMarking& marking) {
    krvCSliceHdrWriter& header = slice->Header();
    header.CopyRefListModification(modification);
    header.CopyDecRefPicMarking(marking);
}

}  // namespace ns_avc
