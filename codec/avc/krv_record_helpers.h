// Small operations on records the decoder, the transcoder and the encoder share: a compact
// copy of a picture's planes and geometry, and the hand-over of reference-list tables into
// the slice header a transcoder slice is writing.
#pragma once

#include <cstdint>

#include "codec/avc/krv_ref_records.h"
#include "codec/util/krv_picture.h"

namespace ns_avc {

class krvCTrcScSliceData;

// What a picture's consumers read of it, without its plane sizes and format.
struct krvPictureParams {
    uint8_t* y;
    uint8_t* u;
    uint8_t* v;
    void* side_info;  // the producer's side information, as the picture carries it
    int32_t width;
    int32_t height;
    int32_t luma_stride;
    int32_t chroma_stride;
    int32_t region_x;
    int32_t region_y;
    int32_t region_width;
    int32_t region_height;
};

void krvCopyPictureParams(krvPictureParams* out, const ns_util::krvPicture& picture);

// The modification and marking tables become those of the slice header `slice` writes next.
void krvSetCurrentSliceRefTables(krvCTrcScSliceData* slice, const krvRefListModification& modification,
                                 const krvDecRefPicMarking& marking);

}  // namespace ns_avc
