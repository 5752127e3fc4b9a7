/*
 * Runs the compositing and mask operations of the special method on pictures handed in by the
 * caller. SetParam stores the standing inputs (base picture, mask description, rectangle, mask
 * picture), and ProcessEx picks an operation by number. A typical composition reads the input's
 * side description, gets an I420 view, sets the rectangle and erosion level, prepares the work
 * planes, builds a mask and blends the scaled input over the base. The rectangle, level, current
 * block map and work buffers are members reused from call to call, so calls on one object must not
 * overlap, and a base has to be set before the operations that compose on one.
 */
#include "codec/vpp/krv_special_method.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>

#include "codec/util/krv_memory.h"
#include "codec/vpp/krv_mat_blend.h"
#include "codec/vpp/krv_vpp_result.h"

namespace ns_vpp {

namespace rc = krv_vpp_rc;
using ns_util::VIDEOFMT_I420;

namespace {

// A reader takes only the records its side block's tag covers.
const krvOverlayDesc* OverlayOf(const krvPicture& p) {
    // The size tag tells how far the side block reaches: the overlay pointer needs the long tag,
    // the mask pointer just kKrvSideInfoTag. Testing it before the cast keeps the read within the
    // records present. Callers turn the null result into their own code.
    if (p.side_info == nullptr || p.side_info_size < kKrvSideInfoLongTag) return nullptr;
    return static_cast<const krvVppSideInfo*>(p.side_info)->overlay;
}
const krvMaskDesc* MaskDescOf(const krvPicture& p) {
    if (p.side_info == nullptr || p.side_info_size < kKrvSideInfoTag) return nullptr;
    return static_cast<const krvVppSideInfo*>(p.side_info)->mask;
}
// A map counts as absent when both dimensions are -1. With just one at -1 this still answers true,
// and the same-source path of ComposeOverlay or MaskInto then rejects it for a size not above 0.
bool HasBlockMap(const krvOverlayDesc& d) {
    return !(d.map.block_width == -1 && d.map.block_height == -1);
}
// An id of -1 matches nothing: two records that both carry it are still treated as different
// sources.
bool SameSource(const krvOverlayDesc& a, const krvOverlayDesc& b) {
    return a.source_id != -1 && a.source_id == b.source_id;
}
bool SameReference(const krvOverlayDesc& a, const krvOverlayDesc& b) {
    return a.reference_width == b.reference_width && a.reference_height == b.reference_height;
}
// A shallow copy that shares the planes, so a caller can aim a scaler or blend at a rectangle
// without disturbing the region of the original record.
krvPicture WithRegion(const krvPicture& p, const int32_t r[4]) {
    krvPicture q = p;
    q.region_x = r[0], q.region_y = r[1], q.region_width = r[2], q.region_height = r[3];
    return q;
}
// The w × h rows of a single plane set to v.
void FillPlane(uint8_t* p, int32_t stride, int32_t w, int32_t h, uint8_t v) {
    // A negative width is raised to 0 before the cast, because as size_t it would become a huge
    // length. A height of 0 or less skips the loop.
    for (int32_t y = 0; y < h; ++y)
        std::memset(p + int64_t(y) * stride, v, size_t(std::max(w, 0)));
}

}  // namespace

// Returns null when the allocation fails instead of throwing, so the result has to be tested.
krvCSpecialMethod* krvCSpecialMethod::Create(uint32_t cpu_flags) {
    return new (std::nothrow) krvCSpecialMethod(cpu_flags);  // the caller owns it
}

// The kernel table is chosen once from the CPU flags; the same flags are kept for the converters,
// scalers and helper that are created later, on first use.
krvCSpecialMethod::krvCSpecialMethod(uint32_t cpu_flags)
    : krvIVppAlgoBase(kMethod), flags_(cpu_flags), k_(krv_sm_kernels_for(cpu_flags)) {}

krvCSpecialMethod::~krvCSpecialMethod() = default;

// Stores one input for later operations. What is stored stays in force from call to call until it
// is replaced, apart from the mask description, which BlankBackground consumes. An unknown id is
// accepted and ignored with result 0.
krv_result krvCSpecialMethod::SetParam(int32_t id, void* value) {
    switch (id) {
        case 2: {
            if (value == nullptr) return rc::sm_base_null;
            auto* p = static_cast<krvPicture*>(value);
            if (!krv_picture_complete(*p)) return rc::sm_base_incomplete;
            if (p->format == VIDEOFMT_I420) {
                // An I420 base is borrowed, not copied: the record and its planes must stay valid
                // for as long as operations use this base, and changes made to it show in the next
                // composition.
                base_ = p;
                return 0;
            }
            // A copy: the caller's picture may change after this call.
            if (p->width <= 0 || p->height <= 0) return rc::sm_copy_zero_size;
            if (!base_copy_.Ensure(I420Bytes(p->width, p->height))) return rc::sm_copy_no_memory;
            if (!converter_) converter_.reset(krvCColorSpaceCvt::Create(flags_));
            if (!converter_) return rc::sm_copy_no_converter;
            krvPicture copy = *p;
            // The converted base drops the side block, so the stored record keeps no pointer to
            // the caller's descriptions.
            copy.side_info = nullptr, copy.side_info_size = 0;
            LayOutI420(&copy, base_copy_.p);
            if (const krv_result r = converter_->Process(p, &copy); r != 0) return r;
            base_record_ = copy;
            base_ = &base_record_;
            return 0;
        }
        case 6:
            if (value == nullptr) return rc::sm_mask_desc_null;
            // Copies the description but not the mask samples it points to; those must still be
            // there when BlankBackground or ColourBackground runs.
            std::memcpy(&mask_desc_, value, sizeof mask_desc_);
            return 0;
        case 12:
            if (value == nullptr) return rc::sm_rect_null;
            std::memcpy(rect_, value, sizeof rect_);
            return 0;
        case 13:
            // The pointer is stored even when it is null, so passing null both reports an error
            // and removes the earlier mask; ComposeExternal then stops with its own code.
            mask_picture_ = static_cast<const krvPicture*>(value);
            return value == nullptr ? rc::sm_mask_picture_null : 0;
        default:
            return 0;
    }
}

// Routes an operation number to its method. The input's real type depends on the number: a picture
// for most, a krvMaskSource for 0, two integers for 4 and an array of three pictures for 15. An
// unknown number does nothing and returns 0.
krv_result krvCSpecialMethod::ProcessEx(int32_t operation, void* input, void* output) {
    if (input == nullptr || output == nullptr) return rc::sm_null_argument;
    // The output argument is the address of a pointer, not the object itself. The pointer found
    // there may be null; the cases or the methods they call test for that.
    void* out = *static_cast<void**>(output);
    auto* in_picture = static_cast<krvPicture*>(input);
    auto* out_picture = static_cast<krvPicture*>(out);
    switch (operation) {
        case 0:
            return BuildBlockMap(static_cast<const krvMaskSource*>(input),
                                 static_cast<krvBlockMapDesc*>(out));
        case 1:
            return ComposeOverlay(in_picture, out_picture);
        case 3:
            return ComposeWithMask(in_picture, out_picture);
        case 4: {
            if (out == nullptr) return rc::sm_fit_no_output;
            // The input is a width and height pair, and the output is a rectangle of four integers
            // that is read as the request and overwritten with the result.
            const int32_t* size = static_cast<const int32_t*>(input);
            return FitRegion(size[0], size[1], static_cast<int32_t*>(out));
        }
        case 7:
            return BlankBackground(in_picture, out_picture);
        case 8:
            return ComposeAlpha(in_picture, out_picture);
        case 9:
            return MakeMask(in_picture, out_picture);
        case 10:
            return KeyMatte(in_picture, out_picture);
        case 11:
            return ComposeExternal(in_picture, out_picture);
        case 14:
            if (out == nullptr) return rc::sm_scale_no_output;
            if (const krv_result r = EnsureSubAlgorithms(); r != 0) return r;
            return ScalePicture(in_picture, out_picture);
        case 15:
            return BlendThree(in_picture, out_picture);
        case 16:
            return ColourBackground(in_picture, out_picture);
        default:
            return 0;
    }
}

// The call's I420 view of the input: the picture itself, or its converted copy.
krv_result krvCSpecialMethod::InputView(const krvPicture* input, krvPicture* view) {
    // An I420 input is passed through as a shallow copy, so writing to the view's planes would
    // change the caller's picture. A converted view lives in the shared conversion buffer and
    // lasts until the next conversion.
    if (input->format == VIDEOFMT_I420) {
        *view = *input;
        return 0;
    }
    return ToI420(*input, view);
}

// Places the input over the base in the rectangle its overlay description gives. The first
// matching case wins: colour mode 1 has the helper make the mask, no block map means a green key,
// a map from the same source is refined or copied block by block, and a map from another source
// lets the whole scaled input through.
krv_result krvCSpecialMethod::ComposeOverlay(const krvPicture* input, krvPicture* output) {
    if (output == nullptr) return rc::sm_overlay_no_output;
    if (input->side_info == nullptr) return rc::sm_overlay_no_side;
    const krvOverlayDesc* d = OverlayOf(*input);
    if (d == nullptr) return rc::sm_overlay_no_desc;
    if (!krv_picture_complete(*input) || !krv_picture_complete(*output)) return rc::sm_overlay_incomplete;
    if (output->side_info == nullptr) return rc::sm_overlay_no_out_side;
    const krvOverlayDesc* od = OverlayOf(*output);
    if (od == nullptr) return rc::sm_overlay_no_out_desc;
    if (!SameReference(*d, *od)) return rc::sm_overlay_reference;
    krvPicture view;
    if (const krv_result r = InputView(input, &view); r != 0) return r;
    // Takes four consecutive fields starting at x: left, top, width and height. They replace any
    // rectangle set through SetParam.
    std::memcpy(rect_, &d->x, sizeof rect_);
    // The level is doubled here and halved again in ErodeHalf, which works on the half-size mask:
    // a description level of 3 becomes 6 here and radius 3 there. Zero erodes nothing.
    level_ = 2 * d->level;
    // Moves the region's origin into the plane pointers, since BuildKeyMask reads from the start
    // of the planes and would otherwise key the wrong area. With origin (10, 6) and strides 640
    // and 320, luma advances by 6 * 640 + 10 = 3850 bytes and each chroma plane by 3 * 320 + 5 =
    // 965.
    if (view.region_x != 0 || view.region_y != 0) {
        for (int i = 0; i < 3; ++i)
            view.plane[i] += i == 0 ? int64_t(view.region_y) * view.stride[0] + view.region_x
                                    : int64_t(view.region_y / 2) * view.stride[i] + view.region_x / 2;
        view.region_x = view.region_y = 0;
    }
    if (level_ > 6) return rc::sm_overlay_level;
    if (base_ == nullptr) return rc::sm_overlay_no_base;
    const krvPicture& base = *base_;
    const bool complete =
        krv_picture_complete(view) && krv_picture_complete(*output) && krv_picture_complete(base);
    // The output seen through the rectangle. It gives the second pair of work pictures their size,
    // and in the last case it is also the scaler's target.
    krvPicture in_rect = WithRegion(*output, rect_);

    if (d->colour_mode == 1) {
        if (!complete || d->map.block_width == 0 || d->map.block_height == 0 || d->map.map == nullptr)
            return rc::sm_overlay_colour_missing;
        if (const krv_result r = CheckRect(*output, base, &d->map); r != 0) return r;
        if (const krv_result r = PrepareWorkPlanes(view, in_rect); r != 0) return r;
        // The description lists blocks column by column in alternating directions. This step
        // rewrites them in row order into the current map, which the helper is then given, so it
        // has to come first.
        if (const krv_result r = ReorderBlockMap(d->map); r != 0) return r;
        if (!helper_) helper_ = ns_util::krv_make_unique<krvCBlockMapHelper>(flags_);
        if (!helper_) return rc::sm_overlay_no_helper;
        // The helper outlives this call while the view does not, so map, input and key colour are
        // set again before each run.
        helper_->SetBlockMap(&map_);
        helper_->SetInput(&view);
        helper_->SetKeyColour(d->key[0], d->key[1], d->key[2]);
        if (const krv_result r = helper_->Run(&work_[0]); r != 0) return r;
        return ComposeInRect(*output, view, work_[0], base);
    }
    if (!HasBlockMap(*d)) {
        if (!complete) return rc::sm_overlay_key_missing;
        if (const krv_result r = CheckRect(*output, base); r != 0) return r;
        if (const krv_result r = PrepareWorkPlanes(view, in_rect); r != 0) return r;
        // The key mask goes into the full-size plane of the first work picture. Its half-size
        // steps use the same pair of work pictures, so PrepareWorkPlanes must have laid them out
        // for this view.
        if (const krv_result r = BuildKeyMask(work_[0].plane[0], work_[0].stride[0], view); r != 0) return r;
        return ComposeInRect(*output, view, work_[0], base);
    }
    if (SameSource(*d, *od)) {
        if (!complete || d->map.map == nullptr || d->map.block_width <= 0 || d->map.block_height <= 0)
            return rc::sm_overlay_block_missing;
        if (const krv_result r = CheckRect(*output, base, &d->map); r != 0) return r;
        // Decides between two results: an input narrow against the rectangle gets a block mask
        // refined pixel by pixel and blended, a wider one has its marked blocks copied over the
        // base without blending. BuildBlockMask also reads the member, so it must be set before
        // that call.
        small_input_ = IsSmallInput(view.region_width, rect_[2]);
        if (small_input_) {
            if (const krv_result r = PrepareWorkPlanes(view, in_rect); r != 0) return r;
            if (const krv_result r = BuildBlockMask(work_[0], view, d->map, base); r != 0) return r;
            return ComposeInRect(*output, view, work_[0], base);
        }
        if (const krv_result r = ReorderBlockMap(d->map); r != 0) return r;
        return BlockComposite(*output, view, base);
    }
    // Another picture's block map: the whole input counts as foreground.
    if (const krv_result r = CheckRect(*output, base); r != 0) return r;
    // The base goes in first because the scaled input then overwrites the rectangle; the other
    // order would lose the foreground.
    if (const krv_result r = CopyPictureRegion(base, *output); r != 0) return r;
    return ScalePicture(&view, &in_rect);
}

// Blends the input over the base by a mask the caller supplies. The mask must match the input's
// region exactly, and is scaled separately when the rectangle has another size.
krv_result krvCSpecialMethod::ComposeWithMask(const krvPicture* input, krvPicture* output) {
    if (output == nullptr) return rc::sm_mask_no_output;
    if (input->side_info == nullptr) return rc::sm_mask_no_side;
    const krvMaskDesc* d = MaskDescOf(*input);
    if (d == nullptr) return rc::sm_mask_no_desc;
    krvPicture view;
    if (const krv_result r = InputView(input, &view); r != 0) return r;
    std::memcpy(rect_, &d->x, sizeof rect_);
    if (d->mask == nullptr || d->mask_width != view.region_width || d->mask_height != view.region_height)
        return rc::sm_mask_size;
    if (base_ == nullptr) return rc::sm_mask_no_base;
    level_ = 0;
    const krvPicture& base = *base_;
    if (!krv_picture_complete(view) || !krv_picture_complete(*output) || !krv_picture_complete(base))
        return rc::sm_mask_incomplete;
    if (const krv_result r = CheckRect(*output, base); r != 0) return r;
    if (const krv_result r = CopyPictureRegion(base, *output); r != 0) return r;
    // The input is scaled straight into the output's rectangle, which then serves as both
    // foreground and target of the blend. The background is therefore read from the base and not
    // from the output.
    krvPicture o = WithRegion(*output, rect_);
    if (const krv_result r = ScalePicture(&view, &o); r != 0) return r;
    if (const krv_result r = PrepareWorkPlanes(view, o); r != 0) return r;
    krvPicture alpha = MaskPicture(d->mask, d->mask_stride, d->mask_width, d->mask_height);
    // A mask already of the rectangle's size is read in place; otherwise it is scaled into the
    // third work picture, whose region PrepareWorkPlanes set to the rectangle's size.
    if (d->mask_width != rect_[2] || d->mask_height != rect_[3]) {
        krvPicture mask = alpha;
        alpha = work_[2];
        if (const krv_result r = ScalePicture(&mask, &alpha); r != 0) return r;
    }
    return Blend(alpha, o, WithRegion(base, rect_), o);
}

// Works in place: the clearing kernels write the input's planes, and the output is just checked
// for completeness. The stored mask is inverted so that 255 marks background, optionally eroded,
// and then used at full size for luma and at half size for chroma.
krv_result krvCSpecialMethod::BlankBackground(krvPicture* input, krvPicture* output) {
    if (output == nullptr) return rc::sm_blank_no_output;
    if (!krv_picture_complete(*input) || !krv_picture_complete(*output)) return rc::sm_blank_incomplete;
    // A copy by value, because the stored description is reset below while its fields are still
    // needed. A call that fails the mask check leaves the stored one in place.
    const krvMaskDesc d = mask_desc_;
    // Only the three erosion radii exist: any other level erodes nothing.
    level_ = d.level >= 0 && d.level <= 3 ? 2 * d.level : 0;
    const int32_t w = input->region_width, h = input->region_height, hw = w / 2, hh = h / 2;
    if (d.mask == nullptr || d.mask_width < w || d.mask_height < h) return rc::sm_blank_mask;
    mask_desc_ = krvMaskDesc{};  // it serves one call
    if (const krv_result r = EnsureSubAlgorithms(); r != 0) return r;
    if (const krv_result r = PrepareWorkPlanes(*input, *input); r != 0) return r;
    // A picture under two samples wide or high has no half-size mask, so nothing is cleared.
    if (hw == 0 || hh == 0) return 0;

    // The mask at half size, kept at its reference aspect inside a cleared plane when the
    // input's aspect differs.
    krvPicture& work = work_[2];
    // Wraps the half-size plane of the third work picture as a picture of its own, so the scaler
    // can write there directly.
    krvPicture half = MaskPicture(work.plane[1], work.stride[1], hw, hh);
    const int32_t rw = d.reference_width, rh = d.reference_height;
    // Aspects less than 0.01 apart count as equal and the mask fills the plane. Testing that the
    // sizes are at least 2 also keeps the divisions away from zero.
    if (w >= 2 && h >= 2 && rw >= 2 && rh >= 2 && std::fabs(double(w) / h - double(rw) / rh) >= 0.01) {
        FillPlane(half.plane[0], half.stride[0], hw, hh, 0);
        const double aspect = double(rw) / rh;
        if (int64_t(w) * rh > int64_t(h) * rw) {
            // The input is wider than the reference, so the mask gets bars left and right. For a
            // 1280 × 720 input and a 640 × 480 reference, the width is 960 (rounded up to a
            // multiple of 8); at half size that is offset 80 and width 480 of 640.
            const int32_t sw = std::min((int32_t(aspect * h) + 7) & ~7, w);
            half.region_x = ((w - sw) / 2 + 1) / 2;
            half.region_width = std::min(sw / 2, hw - half.region_x);
        } else {
            // The input is taller, so the bars lie above and below. For a 640 × 480 input and a
            // 1280 × 720 reference, the height is 360; at half size that is offset 30 and height
            // 180 of 240.
            const int32_t sh = std::min((int32_t(w / aspect) + 1) & ~1, h);
            half.region_y = ((h - sh) / 2 + 1) / 2;
            half.region_height = std::min(sh / 2, hh - half.region_y);
        }
    }
    krvPicture mask = MaskPicture(d.mask, d.mask_stride, d.mask_width, d.mask_height);
    if (half.region_width > 0 && half.region_height > 0)
        if (const krv_result r = ScalePicture(&mask, &half); r != 0) return r;
    // Turns foreground 255 into 0 and the cleared bars into 255, so the bars count as background.
    // Inverting before the erosion also makes it act on the background area rather than on the
    // foreground.
    for (int32_t y = 0; y < hh; ++y) {
        uint8_t* row = half.plane[0] + int64_t(y) * half.stride[0];
        for (int32_t x = 0; x < hw; ++x)
            row[x] = uint8_t(255 - row[x]);
    }
    const uint8_t* hp = work.plane[1];
    int32_t hs = work.stride[1];
    if (level_ >= 2) {
        // Index 1 of the tile counts belongs to work pictures 2 and 3, and index 0 to the first
        // two. Mixing them up would pad and erode the wrong grid when the pairs differ in size.
        ErodeHalf(work, work_[3], hw, hh, strips_[1], bands_[1]);
        hp = work_[3].plane[1], hs = work_[3].stride[1];
    }
    UpsampleHalf(work.plane[0], work.stride[0], hp, hs, w, h);
    k_.clear_where_full(input->plane[0], input->stride[0], work.plane[0], work.stride[0], w, h);
    k_.clear_where_full(input->plane[1], input->stride[1], hp, hs, hw, hh);
    k_.clear_where_full(input->plane[2], input->stride[2], hp, hs, hw, hh);
    return 0;
}

// The input's foreground mask at its own size into `out`: its green key, its block map
// (refined when the input is small against the rectangle), all 255 for another picture's
// block map, all 0 when the two descriptions measure in different sizes.
krv_result krvCSpecialMethod::MaskInto(const krvPicture& view, const krvOverlayDesc& d,
                                       const krvOverlayDesc& od, krvPicture& out, const mask_codes& codes) {
    const int32_t w = view.region_width, h = view.region_height;
    // Decided before the level and base checks, so differing reference sizes give an empty mask
    // even when no base has been set.
    if (!SameReference(d, od)) {
        FillPlane(out.plane[0], out.stride[0], w, h, 0);
        return 0;
    }
    // The result codes come from the caller, so the same failure is reported under the operation
    // that was asked for.
    if (level_ > 6) return codes.level;
    if (base_ == nullptr) return codes.no_base;
    const krvPicture& base = *base_;
    if (!HasBlockMap(d)) {
        if (!krv_picture_complete(view) || out.plane[0] == nullptr || !krv_picture_complete(base))
            return codes.key_missing;
        // No composed picture exists here, so the base stands in for both pictures of the
        // rectangle check.
        if (const krv_result r = CheckRect(base, base); r != 0) return r;
        if (const krv_result r = PrepareWorkPlanes(view, view); r != 0) return r;
        return BuildKeyMask(out.plane[0], out.stride[0], view);
    }
    if (!SameSource(d, od)) {
        FillPlane(out.plane[0], out.stride[0], w, h, 255);
        return 0;
    }
    if (!krv_picture_complete(view) || !krv_picture_complete(out) || !krv_picture_complete(base) ||
        d.map.map == nullptr || d.map.block_width <= 0 || d.map.block_height <= 0)
        return codes.block_missing;
    if (const krv_result r = CheckRect(base, base, &d.map); r != 0) return r;
    // A picture without planes is enough: PrepareWorkPlanes reads just the region size from it.
    krvPicture target = MaskPicture(nullptr, 0, rect_[2], rect_[3]);
    if (const krv_result r = PrepareWorkPlanes(view, target); r != 0) return r;
    small_input_ = IsSmallInput(w, rect_[2]);
    // Marks the caller's own record as single-plane, so the scaler that fills it does not treat it
    // as a picture with separate chroma.
    out.format = kKrvFormatLuma;
    krvPicture mask = out;
    mask.region_x = mask.region_y = 0, mask.region_width = w, mask.region_height = h;
    if (small_input_) return BuildBlockMask(mask, view, d.map, base);
    if (const krv_result r = ReorderBlockMap(d.map); r != 0) return r;
    krvPicture& rm = work_[2];
    // FillBlockMask writes 255 over marked blocks and leaves the rest alone, so marks from an
    // earlier call would remain without this clearing. It covers the whole tile grid, not just the
    // rectangle.
    FillPlane(rm.plane[0], rm.stride[0], rm.width, rm.height, 0);
    if (const krv_result r = FillBlockMask(rect_[2], rect_[3]); r != 0) return r;
    krvPicture rect_mask = rm;
    rect_mask.region_width = rect_[2], rect_mask.region_height = rect_[3];
    // The blocks are drawn at the rectangle's size, where the block grid is defined, and only then
    // scaled to the input's size.
    return ScalePicture(&rect_mask, &mask);
}

// The output's luma plane holds the mask, and one luma-plane size after its start the
// input's luma scaled to the output's size; the chroma planes are the output's own.
krv_result krvCSpecialMethod::ComposeAlpha(const krvPicture* input, krvPicture* output) {
    if (output == nullptr) return rc::sm_alpha_no_output;
    if (input->side_info == nullptr) return rc::sm_alpha_no_side;
    const krvOverlayDesc* d = OverlayOf(*input);
    if (d == nullptr) return rc::sm_alpha_no_desc;
    if (!krv_picture_complete(*input) || !krv_picture_complete(*output)) return rc::sm_alpha_incomplete;
    krvPicture view;
    if (const krv_result r = InputView(input, &view); r != 0) return r;
    std::memcpy(rect_, &d->x, sizeof rect_);
    level_ = 2 * d->level;
    if (output->side_info == nullptr) return rc::sm_alpha_no_out_side;
    const krvOverlayDesc* od = OverlayOf(*output);
    if (od == nullptr) return rc::sm_alpha_no_out_desc;
    if (const krv_result r = EnsureSubAlgorithms(); r != 0) return r;
    // The mask at the input's size in picture A (the refinement uses B), then scaled to the
    // output's size.
    if (const krv_result r = AllocRefineBuffers(view.region_width, view.region_height); r != 0) return r;
    // This mask uses picture A's memory directly. BuildBlockMask asks for the refinement buffers
    // again, but at the same size, so the buffer is not replaced and the pointer stays valid.
    krvPicture mask =
        MaskPicture(picture_a_.plane[0], picture_a_.stride[0], view.region_width, view.region_height);
    if (const krv_result r = MaskInto(
            view, *d, *od, mask,
            {rc::sm_alpha_level, rc::sm_alpha_no_base, rc::sm_alpha_key_missing, rc::sm_alpha_key_missing});
        r != 0)
        return r;
    // Goes by the output's full width and height; its region is not used.
    krvPicture alpha = MaskPicture(output->plane[0], output->stride[0], output->width, output->height);
    if (const krv_result r = ScalePicture(&mask, &alpha); r != 0) return r;
    krvPicture luma = *output;
    // The luma buffer must have room for a second picture after plane_size[0] bytes. That size
    // must also cover the mask's rows at the output's stride, or the luma written next would
    // overlap the mask.
    luma.plane[0] += output->plane_size[0];
    luma.region_x = luma.region_y = 0, luma.region_width = output->width, luma.region_height = output->height;
    return ScalePicture(&view, &luma);
}

krv_result krvCSpecialMethod::MakeMask(const krvPicture* input, krvPicture* output) {
    if (output == nullptr) return rc::sm_make_no_output;
    if (input->side_info == nullptr) return rc::sm_make_no_side;
    const krvOverlayDesc* d = OverlayOf(*input);
    if (d == nullptr) return rc::sm_make_no_desc;
    if (!krv_picture_complete(*input) || output->plane[0] == nullptr) return rc::sm_make_incomplete;
    krvPicture view;
    if (const krv_result r = InputView(input, &view); r != 0) return r;
    // The mask is written at the input's size.
    if (output->width < view.region_width || output->height < view.region_height)
        return rc::sm_make_incomplete;
    std::memcpy(rect_, &d->x, sizeof rect_);
    level_ = 2 * d->level;
    if (output->side_info == nullptr) return rc::sm_make_no_out_side;
    const krvOverlayDesc* od = OverlayOf(*output);
    if (od == nullptr) return rc::sm_make_no_out_desc;
    // Unlike ComposeAlpha, this writes straight into the output and gives a missing block map a
    // code of its own.
    return MaskInto(
        view, *d, *od, *output,
        {rc::sm_make_level, rc::sm_make_no_base, rc::sm_make_key_missing, rc::sm_make_block_missing});
}

// Writes the helper's result for the block map and key colour directly into the output. It needs
// no base, no rectangle and no description on the output.
krv_result krvCSpecialMethod::KeyMatte(const krvPicture* input, krvPicture* output) {
    if (output == nullptr) return rc::sm_matte_no_output;
    if (input->side_info == nullptr) return rc::sm_matte_no_side;
    const krvOverlayDesc* d = OverlayOf(*input);
    if (d == nullptr) return rc::sm_matte_no_desc;
    if (!krv_picture_complete(*input) || output->plane[0] == nullptr) return rc::sm_matte_incomplete;
    krvPicture view;
    if (const krv_result r = InputView(input, &view); r != 0)
        return (r & 0xffff) == 0 ? rc::sm_matte_converter : r;
    // One dimension of -1 is enough here, whereas HasBlockMap wants both. The output is left
    // untouched and the call succeeds.
    if (d->map.block_width == -1 || d->map.block_height == -1) return 0;
    if (const krv_result r = ReorderBlockMap(d->map); r != 0) return r;
    if (!helper_) helper_ = ns_util::krv_make_unique<krvCBlockMapHelper>(flags_);
    if (!helper_) return rc::sm_matte_no_helper;
    helper_->SetBlockMap(&map_);
    helper_->SetInput(&view);
    helper_->SetKeyColour(d->key[0], d->key[1], d->key[2]);
    return helper_->Run(output);
}

// Blends with the mask picture and rectangle set through SetParam. ComposeOverlay and other
// operations overwrite the same rectangle, so it must be set again when they ran in between.
krv_result krvCSpecialMethod::ComposeExternal(krvPicture* input, krvPicture* output) {
    if (output == nullptr) return rc::sm_external_no_output;
    if (base_ == nullptr) return rc::sm_external_no_base;
    if (mask_picture_ == nullptr) return rc::sm_external_no_mask;
    const int32_t x = rect_[0], y = rect_[1], w = rect_[2], h = rect_[3];
    // Combining the four values with OR tests them for oddness at once: a single odd one sets the
    // lowest bit. Even values are needed because chroma is addressed at half the luma position.
    if (x < 0 || y < 0 || w <= 0 || h <= 0 || (x | y | w | h) & 1) return rc::sm_external_rect;
    // Inside both pictures: the blend writes the output's rectangle and reads the base's.
    for (const krvPicture* p : {output, base_})
        if (int64_t(x) + w > p->width || int64_t(y) + h > p->height) return rc::sm_external_rect;
    const krvPicture& base = *base_;
    if (const krv_result r = EnsureSubAlgorithms(); r != 0) return r;
    // Must precede the work planes, which take the size of their second pair from picture A's
    // region.
    if (const krv_result r = AllocWorkPictureA(w, h); r != 0) return r;
    if (const krv_result r = PrepareWorkPlanes(*input, picture_a_); r != 0) return r;
    // When base and output share their luma plane, the output already holds the background and the
    // copy is skipped.
    if (base.plane[0] != output->plane[0])
        if (const krv_result r = CopyPictureRegion(base, *output); r != 0) return r;
    // The input is scaled into picture A instead of the output, so the background under the
    // rectangle is still intact for the blend when base and output are the same picture.
    if (const krv_result r = ScalePicture(input, &picture_a_); r != 0) return r;
    krvPicture mask = *mask_picture_, rm = work_[2];
    if (const krv_result r = ScalePicture(&mask, &rm); r != 0) return r;
    krvPicture o = WithRegion(*output, rect_);
    return Blend(rm, picture_a_, WithRegion(base, rect_), o);
}

// Replaces the background with a solid colour: the mask is brought to the input's size, the
// input's luma is darkened, and both go with the solid picture to BlendThree. The stored mask
// description is not consumed, so it serves further calls.
krv_result krvCSpecialMethod::ColourBackground(krvPicture* input, krvPicture* output) {
    const krvMaskDesc& d = mask_desc_;
    if (d.mode != 2) return rc::sm_colour_mode;
    if (d.mask == nullptr) return rc::sm_colour_no_mask;
    if (const krv_result r = EnsureSubAlgorithms(); r != 0) return r;
    const int32_t w = input->region_width, h = input->region_height;
    if (const krv_result r = AllocWorkPictureA(w, h); r != 0) return r;
    const int64_t bytes = w > 0 && h > 0 ? I420Bytes(w, h) : 0;
    if (bytes == 0) return rc::sm_copy_zero_size;
    if (!solid_.Ensure(bytes)) return rc::sm_copy_no_memory;
    // Refilled only when its colour or size changes.
    if (bytes != fill_cache_bytes_ || std::memcmp(fill_cache_, d.fill, 3) != 0) {
        solid_record_ = krvPicture{};
        solid_record_.width = solid_record_.region_width = w;
        solid_record_.height = solid_record_.region_height = h;
        LayOutI420(&solid_record_, solid_.p);
        for (int i = 0; i < 3; ++i)
            std::memset(solid_record_.plane[i], d.fill[i], size_t(solid_record_.plane_size[i]));
        std::memcpy(fill_cache_, d.fill, 3);
        fill_cache_bytes_ = bytes;
        ++fills_;
    }
    krvPicture mask = MaskPicture(d.mask, d.mask_stride, d.mask_width, d.mask_height);
    if (d.mask_width != w || d.mask_height != h) {
        // Picture A's luma plane holds the scaled mask. The letterboxing clears it first, so bars
        // get 0: a 640 × 480 mask for a 1280 × 720 input becomes 960 × 720 at offset 160.
        krvPicture scaled = MaskPicture(picture_a_.plane[0], picture_a_.stride[0], w, h);
        if (const krv_result r = ScaleLetterboxed(&mask, &scaled); r != 0) return r;
        mask = scaled;
    }
    // Changes the caller's picture in place. It has to run before the blend, whose foreground
    // record shares these planes.
    k_.darken(input->plane[0] + int64_t(input->region_y) * input->stride[0] + input->region_x,
              input->stride[0], w, h);
    krvPicture three[3] = {*input, mask, solid_record_};
    return BlendThree(three, output);
}

// Compares an input width with the rectangle width; the allowed share grows with the rectangle.
// The limits are 320 for a width of 960, 640 for 1280 and 1280 for 1920, and an input exactly at
// its limit is not small.
int32_t krvCSpecialMethod::IsSmallInput(int32_t a, int32_t b) {
    if (b <= 960) return a < b / 3;
    if (b <= 1280) return a < int32_t(uint32_t(b) >> 1);
    return a < 2 * b / 3;
}

// Finds a high level of the histogram while passing over sparse outliers. It walks down from the
// highest filled bin until the bins below it hold more than 1/128 of n, and returns the upper end
// of the run of filled bins reached there. An empty histogram gives 0.
int32_t krvCSpecialMethod::TopLevel(const int32_t* histogram, int32_t bins, int64_t n) {
    int32_t top = bins - 1;
    while (top > 0 && histogram[top] == 0)
        --top;
    int32_t r = top;
    int64_t total = 0;
    for (int32_t i = top - 1; i >= 0; --i) {
        if (histogram[i] == 0) continue;
        total += histogram[i];
        // A gap above this bin starts a new run, so the result moves down to it. With n = 1280 and
        // counts of 3 in bin 9, 4 in bin 8 and 20 in bin 5, bin 8 keeps the result at 9; bin 5
        // sets it to 5 and ends the walk, as 128 * 24 = 3072 exceeds 1280.
        if (histogram[i + 1] == 0) r = i;
        if (128 * total > n) break;
    }
    return r;
}

// Shrinks and shifts a requested rectangle, in place, to lie inside a picture while keeping its
// aspect. In a 1280 × 720 picture, a request at (100, 51) of 2000 × 1000 has aspect 2, becomes
// 1280 × 640, and ends at (0, 50).
krv_result krvCSpecialMethod::FitRegion(int32_t width, int32_t height, int32_t* rect) {
    int32_t& x = rect[0];
    int32_t& y = rect[1];
    int32_t& w = rect[2];
    int32_t& h = rect[3];
    if (w > 4096 || h > 2196) return rc::sm_fit_too_large;
    if (width < 3 || height < 3 || w < 2 || h < 2) return rc::sm_fit_too_small;
    const int32_t W = width & ~1, H = height & ~1;
    x = std::max(x, 0), y = std::max(y, 0);
    const double r = double(w) / double(h);
    int32_t nw = w, nh = h;
    if (W < w) nw = W, nh = int32_t(W / r);
    // Tests the height already reduced for the width. If it is still too tall, both sides are
    // computed anew from the picture's height, which makes the width smaller again, so the first
    // limit still holds.
    if (H < nh) nh = H, nw = int32_t(r * H);
    // Rounding comes before the shifts below: the picture's sides are even too, so a shifted
    // corner stays even and does not fall below 0.
    x &= ~1, y &= ~1, nw &= ~1, nh &= ~1;
    if (W < nw + x) x = W - nw;
    if (H < nh + y) y = H - nh;
    w = nw, h = nh;
    return 0;
}

// Reduces a mask to one byte per block, in the column order that ReorderBlockMap later undoes. The
// caller provides the grid and a buffer of columns * rows bytes.
krv_result krvCSpecialMethod::BuildBlockMap(const krvMaskSource* source, krvBlockMapDesc* map) {
    if (map == nullptr) return rc::sm_map_no_output;
    if (source->mask == nullptr || map->map == nullptr) return rc::sm_map_no_planes;
    const int64_t bytes = int64_t(source->work_width) * source->work_height;
    if (!work_mask_.Ensure(bytes)) return rc::sm_map_no_memory;
    if (const krv_result r = EnsureSubAlgorithms(); r != 0) return r;
    const bool three = source->mode == 2;
    krvPicture mask = MaskPicture(source->mask, source->mask_stride, source->mask_width, source->mask_height);
    if (source->mask_width != source->work_width || source->mask_height != source->work_height) {
        krvPicture work =
            MaskPicture(work_mask_.p, source->work_width, source->work_width, source->work_height);
        // Mode 2 keeps the mask's aspect and leaves zero bars, which turn into empty blocks; the
        // other modes stretch it.
        const krv_result r = three ? ScaleLetterboxed(&mask, &work) : ScalePicture(&mask, &work);
        if (r != 0) return r;
        mask = work;
    }
    const int32_t W = mask.region_width, H = mask.region_height;
    const int32_t nc = map->columns, nr = map->rows, bw = map->block_width, bh = map->block_height;
    // How far the grid reaches past the mask: it must cover the mask and may exceed it by at most
    // one block. With 16-sample blocks and a height of 1080, 68 rows reach 1088, so the excess is
    // 8 and the last row is summed over 8 samples.
    const int64_t ox = int64_t(bw) * nc - W, oy = int64_t(bh) * nr - H;
    if (ox < 0 || ox > bw || oy < 0 || oy > bh || nc <= 0 || nr <= 0)
        return three ? rc::sm_map_grid_mode2 : rc::sm_map_grid;
    // Column by column, down the even columns and up the odd ones.
    uint8_t* out = map->map;
    for (int32_t c = 0; c < nc; ++c) {
        const int32_t w = c == nc - 1 && ox > 0 ? bw - int32_t(ox) : bw;
        for (int32_t i = 0; i < nr; ++i) {
            const int32_t r = c % 2 == 0 ? i : nr - 1 - i;
            const int32_t h = r == nr - 1 && oy > 0 ? bh - int32_t(oy) : bh;
            const int64_t s = k_.block_sum(mask.plane[0] + int64_t(r) * bh * mask.stride[0] + int64_t(c) * bw,
                                           mask.stride[0], w, h);
            // In mode 2 a sum up to 16 counts as empty, a block with all samples at 255 gives 2
            // (65280 for 16 × 16), and anything between gives 1. In other modes a single non-zero
            // sample marks the block.
            if (three)
                *out++ = s <= 16 ? 0 : s == 255 * int64_t(w) * h ? 2 : 1;
            else
                *out++ = s > 0;
        }
    }
    return 0;
}

// Expects foreground, mask and background in this order in one array. Nothing is scaled here: the
// three regions must match the output's region exactly, or the call is refused.
krv_result krvCSpecialMethod::BlendThree(krvPicture* p, krvPicture* output) {
    if (output == nullptr) return rc::sm_blend_no_output;
    const krvPicture &fg = p[0], &alpha = p[1], &bg = p[2];
    if (fg.format != VIDEOFMT_I420 || alpha.format != kKrvFormatLuma || bg.format != VIDEOFMT_I420)
        return rc::sm_blend_formats;
    const int32_t w = output->region_width, h = output->region_height;
    for (const krvPicture* q : {&fg, &alpha, &bg})
        if (q->region_width != w || q->region_height != h) return rc::sm_blend_sizes;
    if (const krv_result r = EnsureSubAlgorithms(); r != 0) return r;
    // Each picture from its region's origin.
    const auto luma = [](const krvPicture& q, int i) {
        return q.plane[i] + (i == 0 ? int64_t(q.region_y) * q.stride[0] + q.region_x
                                    : int64_t(q.region_y / 2) * q.stride[i] + q.region_x / 2);
    };
    // Each picture's own chroma strides: a record need not keep them at half its luma stride.
    const krv_mat_strides strides{alpha.stride[0], fg.stride[0],      fg.stride[1],     bg.stride[0],
                                  bg.stride[1],    output->stride[0], output->stride[1]};
    krv_mat_blend_i420_strided(luma(alpha, 0), luma(fg, 0), luma(fg, 1), luma(fg, 2), luma(bg, 0),
                               luma(bg, 1), luma(bg, 2), luma(*output, 0), luma(*output, 1), luma(*output, 2),
                               strides, w, h);
    return 0;
}

}  // namespace ns_vpp
