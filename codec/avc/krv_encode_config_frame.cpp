// Before every frame: the frame's own values are checked and taken in, the configuration
// derives again only when something the derivation reads changed, and the
// region-of-interest maps of every layer are made for the frame. Also the codec API's small
// setters and the reset after a frame.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "codec/avc/krv_enc_test_control.h"
#include "codec/avc/krv_encode_config.h"
#include "codec/avc/krv_trc_vid_helper.h"
#include "codec/util/krv_memory.h"

namespace ns_avc {

using ns_util::krv_failed;

namespace {

// A region-of-interest map holds one byte per block of the layer; a request beyond this is
// refused as an allocation failure instead of reaching the allocator.
constexpr int64_t kMaxRoiMapBytes = int64_t{1} << 26;

constexpr int32_t kYuvFormatBits = 0xf00;

// Rounds up for a non-negative a and a positive b: 17 over 8 gives 24 / 8 = 3, and 0 gives 0.
int64_t ceil_div(int64_t a, int64_t b) {
    return (a + b - 1) / b;
}

// The region must hold at least one pixel and lie wholly within width by height. The sums are made
// in 64 bits so that a large x plus a large width cannot wrap around and pass.
bool inside(const krvEncRegion& r, int width, int height) {
    return r.x >= 0 && r.x < width && r.y >= 0 && r.y < height && r.width >= 1 && r.height >= 1 &&
           int64_t{r.x} + r.width <= width && int64_t{r.y} + r.height <= height;
}

}  // namespace

// The layer's area picks a unit u; the rectangle's width over 8u, rounded to nearest, gives the
// block size in steps of 8, held between 8 and 48. A width of 960 on a 960x540 layer (area 518400,
// u = 80) gives (960 + 320) / 640 = 2, so blocks of 16.
int krvCalcRoiBlockSize(int rect_width, int64_t layer_area) {
    const int64_t u = layer_area <= 57599 ? 40 : layer_area <= 230399 ? 60 : layer_area < 921600 ? 80 : 160;
    const int64_t v = (int64_t{rect_width} + 4 * u) / (8 * u);
    return v == 0 ? 8 : v > 6 ? 48 : static_cast<int>(8 * v);
}

// ---- the frame's values

krv_result krvCEncodeConfig::CheckFrameInput(const krvEncFrameInput* f, frame_fix* fix) const {
    // The check changes no member, so a refused frame leaves the configuration as it was. Its two
    // findings go out through fix, which may be null when just the verdict is wanted.
    if (!f) return 0xf2bcffc0;
    const int w = f->width, h = f->height;
    if (w <= 0 || h <= 0) return 0xf2b6ffbd;
    // The low bit of the OR is set when either size is odd, so one test covers both.
    if ((w | h) & 1) return 0xf2aeffbd;
    if ((f->crop_x | f->crop_y) & 1) return 0xf2a6ffbd;
    if (f->crop_x < 0 || f->crop_x > w - 1 || f->crop_y < 0 || f->crop_y > h - 1) return 0xf29bffbd;
    if (f->crop_width <= 0 || int64_t{f->crop_x} + f->crop_width > w) return 0xf29bffbd;
    if (f->crop_height <= 0 || int64_t{f->crop_y} + f->crop_height > h) return 0xf29bffbd;
    // Modes 2 and up may pass an odd crop size; PrepareFrame takes it in through krvEvenUp.
    if (mode_ <= 1 && ((f->crop_width | f->crop_height) & 1)) return 0xf291ffbd;

    const krvEncFrameSideInfo* side = f->side;
    if (!side) return 0xf289ffbf;
    // The unsigned cast turns a negative mode into a large number, so one comparison refuses both
    // ends.
    if (uint32_t(side->region_mode) > 1) return 0xf283ffba;
    if (side->region_count < 0) return 0xf27dffba;
    if (side->region_count > 0 && !side->regions) return 0xf277ffbf;

    int count = side->region_count;
    bool whole_crop = false;
    if (mode_ >= 2) {
        // A whole-picture frame (or the first list after one) stands for the whole crop.
        if (side->region_mode == 0 || input_.region_mode == 0) {
            // The list is cut to one region. If its size differs from the crop, PrepareFrame
            // replaces it; if the size matches, the check below still demands offset 0,0, since
            // any other offset would leave the crop. input_.region_mode is still the previous
            // frame's value here.
            count = std::min(count, 1);
            whole_crop = count == 1 && (side->regions[0].width != f->crop_width ||
                                        side->regions[0].height != f->crop_height);
        }
        // Region 0 is left unchecked when it is going to be replaced by the whole crop.
        for (int i = whole_crop ? 1 : 0; i < count; ++i)
            if (!inside(side->regions[i], f->crop_width, f->crop_height)) return 0xf23fffbd;
    } else {
        // Modes 0 and 1 take neither region mode 1 nor a region list.
        if (side->region_mode == 1) return 0xf236ffba;
        if (count > 0) return 0xf230ffba;
    }

    if (uint32_t(side->rotation) > 3) return 0xf229ffba;
    // The colour range is checked just for formats with one of these bits set, and a range of 0
    // passes there for usage 1 alone.
    const bool yuv = (f->color_format & kYuvFormatBits) != 0;
    if (yuv && side->color_range > 2) return 0xf223ffba;
    if (usage() != 1 && yuv && side->color_range == 0) return 0xf21dffba;

    if (const krvEncRectTable* t = side->rect_table) {
        if (mode_ > 1 || usage() < 2 || checked_.subtype_a != 0) return 0xf1fbffbf;
        // A negative count also fails here, because it is compared as unsigned. A count of 0
        // passes and still counts as a table in PrepareRoiMaps.
        if (uint32_t(t->count) > kEncMaxRoiRects) return 0xf213ffba;
        for (int i = 0; i < t->count; ++i) {
            const krvEncRoiRect& r = t->rects[i];
            // Written so that a value that is not a number fails.
            if (!(r.x0 >= -1.0f && r.y0 >= -1.0f && r.x1 <= 2.0f && r.y1 <= 2.0f && r.x1 - r.x0 >= 1e-6f &&
                  r.y1 - r.y0 >= 1e-6f))
                return 0xf205ffbd;
        }
    }

    if (const krvEncRoiDescriptor* d = side->roi) {
        if (d->x < 0 || d->y < 0 || d->width < 0 || d->height < 0) return 0xf1eeffbd;
        if (uint32_t(d->type) > 2) return 0xf1e3ffba;
        // Relative descriptors (absolute 0) go with modes up to 3 and absolute ones with modes
        // from 2, so modes 2 and 3 accept both. A relative one must also carry a mask, whatever
        // its type.
        const bool absolute_ok = (d->absolute == 0 && mode_ <= 3) || (d->absolute == 1 && mode_ >= 2);
        if (!absolute_ok) return 0xf1daffba;
        if (d->ref_width < 0 || d->ref_height < 0 || d->value < 0 || d->strength < 0 ||
            (d->absolute == 0 && !d->mask))
            return 0xf1d0ffbd;
    }
    if (fix) {
        fix->count = count;
        fix->whole_crop = whole_crop;
    }
    return 0;
}

// The order matters: the check reads input_.region_mode of the previous frame, so it has to run
// before input_ is overwritten. The check and the buffers also come before the first write to
// frame_ and input_, so a failure in either returns before a half-taken frame can arise here.
krv_result krvCEncodeConfig::PrepareFrame(const krvEncFrameInput* f) {
    if (!ready_) return 0xfb19fff6;
    frame_fix fix;
    krv_result rc = CheckFrameInput(f, &fix);
    if (krv_failed(rc)) return rc;
    // Called with the corrected count, not the caller's, and ahead of the writes to regions_ and
    // region_flags_ below.
    if (krv_failed(rc = EnsureRegionBuffers(fix.count))) return rc;
    const krvEncFrameSideInfo& side = *f->side;

    frame_.crop_x = f->crop_x;
    frame_.crop_y = f->crop_y;
    input_.crop_width = krvEvenUp(f->crop_width);
    input_.crop_height = krvEvenUp(f->crop_height);
    input_.color_format = f->color_format;
    input_.region_mode = side.region_mode;
    frame_.region_count = fix.count;

    auto* regions = reinterpret_cast<krvEncRegion*>(regions_);
    if (fix.count > 0) std::memcpy(regions, side.regions, sizeof(krvEncRegion) * size_t(fix.count));
    // This has to follow the copy, which would otherwise overwrite it. The region uses the crop
    // size as given, not the one passed through krvEvenUp.
    if (fix.whole_crop) regions[0] = {0, 0, f->crop_width, f->crop_height};
    if (fix.count > 0) std::memset(region_flags_, 0, sizeof(int32_t) * size_t(fix.count));

    bool large = false;
    // In region mode 1 the change is large when the summed region areas exceed half the frame,
    // with overlaps counted twice. For 1920x1080 half is 1036800: one 1280x720 region (921600) is
    // not large, two are. In mode 0 any region makes it large.
    if (side.region_mode == 1) {
        int64_t area = 0;
        for (int i = 0; i < fix.count; ++i)
            area += int64_t{regions[i].width} * regions[i].height;
        large = area > int64_t{f->width} * f->height / 2;
    } else {
        large = fix.count > 0;
    }
    for (layer_state& s : state_) {
        // large_change reads regions_present before this frame is added to it, so regions left
        // from an earlier, uncleared frame make the change large. With the two lines swapped,
        // every frame with regions would count as large. Both flags gather until
        // ClearFrameRequests.
        s.large_change |= large || s.regions_present;
        s.regions_present |= fix.count > 0;
    }

    frame_.rotation = side.rotation;
    input_.rotation = side.rotation;
    frame_.color_range = side.color_range;
    input_.color_flag = (f->color_format & kYuvFormatBits) && side.color_range != 0;
    // A count of -1 marks that there is no table, which keeps it apart from an empty table with
    // count 0.
    if (side.rect_table)
        frame_.rects = *side.rect_table;
    else
        frame_.rects.count = -1;

    // The descriptor is kept by pointer, so it must stay alive and writable through Update: the
    // clamp here and the mask map setup both write into the caller's object.
    frame_.roi = side.roi;
    if (frame_.roi) frame_.roi->map_kind = std::clamp(frame_.roi->map_kind, 0, 3);
    // The value -1 stands for no descriptor, so adding or removing one shows up in
    // FrameValuesChanged like a change of type.
    input_.roi_type = frame_.roi ? frame_.roi->type : -1;
    frame_.time_us = Now();
    return 0;
}

// ---- update

bool krvCEncodeConfig::FrameValuesChanged() const {
    // Compares the current values with the snapshot taken by RememberFrameValues. A field added to
    // one of the two functions must be added to the other, or its change goes unnoticed.
    const compared& c = compared_;
    return c.usage_high != checked_.usage_high || c.source_level_arg != checked_.source_level_arg ||
           c.crop_width != input_.crop_width || c.crop_height != input_.crop_height ||
           c.region_mode != input_.region_mode || c.rotation != input_.rotation || c.direct_set != direct_set_ ||
           c.roi_type != input_.roi_type;
}

void krvCEncodeConfig::RememberFrameValues() {
    // The values are matched to the fields of compared by position, so their order here must
    // follow the struct.
    compared_ = {checked_.usage_high, checked_.source_level_arg, input_.crop_width, input_.crop_height,
                 input_.region_mode,  input_.rotation,           direct_set_,       input_.roi_type};
}

krv_result krvCEncodeConfig::Update() {
    if (!ready_) return kEncConfigNotReady;
    // Nothing to derive from before the first block was taken in.
    if (current_.nSpatialLayerNum < 1) return kEncConfigNoParams;
    // A derivation runs the first time, when the parameter block differs from the previous one, or
    // when a remembered frame value moved. Otherwise the frame goes straight on to its maps.
    if (!derived_once_ || current_.IsDifferent(previous_) || FrameValuesChanged()) {
        const krv_result rc = Derive();
        if (krv_failed(rc)) return rc;
        // The old kind is still needed to see whether hardware encoders must be given back, so it
        // is overwritten just after this call.
        OnHwKindChange(previous_max_layer_kind_);
        previous_max_layer_kind_ = checked_.max_layer_kind;
    }
    std::fill(std::begin(side_values_), std::end(side_values_), 0);
    const krv_result rc = PrepareRoiMaps();
    if (krv_failed(rc)) return rc;
    std::fill(std::begin(hw_active_), std::end(hw_active_), 0);
    // The encoders are asked for again on every frame of these kinds, so a layer can pick one up
    // later if none was ready before.
    if (checked_.max_layer_kind == 2 || checked_.max_layer_kind == 3) AcquireHwEncoders();
    return 0;
}

void krvCEncodeConfig::PrintOut() {
    if (test_control_) test_control_->Print(current_, seq_, layers_, print_out());
}

// ---- region-of-interest maps

krv_result krvCEncodeConfig::PrepareRoiMaps() {
    for (int l = 0; l < current_.nSpatialLayerNum; ++l) {
        krvLayerEncodeConfig& c = layers_[l];
        // A rectangle table turns this on outside test mode; a descriptor turns it on further down
        // in either mode.
        c.roi = frame_.rects.count >= 0 && !test_mode_;
        roi_map_ptr_[l] = nullptr;
        krvEncRoiDescriptor* d = frame_.roi;
        if (!d) continue;
        krvEncRoiMap& m = roi_maps_[l];
        // The values are copied even when the map is re-used, because IsRoiChanged does not
        // compare them.
        std::memcpy(m.values, d->values, sizeof m.values);
        roi_build& built = roi_built_[l];
        if (!IsRoiChanged(l, *d)) {
            // The map stands as built; a mask map still tells the caller its scaled size.
            if (d->type == 2 && d->absolute != 1) {
                // All layers write into the one descriptor, so after the loop it holds the top
                // layer's scaled size.
                d->width = built.descriptor.width;
                d->height = built.descriptor.height;
                d->fill_y = m.fill_y;
                d->fill_u = m.fill_u;
                d->fill_v = m.fill_v;
            }
            roi_map_ptr_[l] = &m;
            c.roi = 1;
            continue;
        }
        // The record stays invalid until the build is complete. If a setup below fails, the next
        // frame builds again instead of re-using a half-made map.
        built.valid = false;
        m.fill = 0;
        if (d->absolute == 1) {
            m.rect = {d->x, d->y, d->width, d->height};
            // An absolute descriptor leaves the block size at 0, while a relative one of type 0
            // gets -1, so the two cases can be told apart.
            m.block_width = m.block_height = 0;
            m.level = 0;
        } else if (d->type == 2) {
            const krv_result rc = SetupMaskMap(l, d);
            if (krv_failed(rc)) return rc;
        } else if (d->type == 1) {
            const krv_result rc = SetupBlockMap(l, d);
            if (krv_failed(rc)) return rc;
        } else {
            m.rect = {d->x, d->y, d->width, d->height};
            m.block_width = m.block_height = -1;
            // Strength weighs less on layers wider than the reference; narrow layers get more.
            const double w = c.width;
            // For a layer 320 wide, reference 640 and strength 2, this is 2 * 320 / 640 = 1.0 and
            // narrow is 2 - 320 / 240 = 0.67, so the level is trunc(2.17) = 2. At width 1280 it is
            // 4.0 and the level is held at 0. narrow reaches 0 at width 480, so there is no jump
            // there.
            const double strength = d->ref_width > 0 ? std::max(0, d->strength) * w / d->ref_width : 0.0;
            const double narrow = c.width > 480 ? 0.0 : 2.0 - w / 240.0;
            m.level = static_cast<int32_t>(std::max(0.0, std::trunc(2.0 - strength + narrow + 0.5)));
        }
        // The descriptor is copied after the setup wrote into it. For a mask map the saved copy
        // therefore holds the scaled size that later frames hand back to the caller.
        built = {true, *d, c.width, c.height, built.builds + 1};
        roi_map_ptr_[l] = &m;
        c.roi = 1;
    }
    return 0;
}

// A new layer size forces a build even with an unchanged descriptor, because the level and the
// block grid are worked out from it.
int krvCEncodeConfig::IsRoiChanged(int l, const krvEncRoiDescriptor& d) const {
    const roi_build& b = roi_built_[l];
    if (!b.valid || b.width != layers_[l].width || b.height != layers_[l].height) return 1;
    const krvEncRoiDescriptor& p = b.descriptor;
    if (d.type != p.type || d.absolute != p.absolute || d.x != p.x || d.y != p.y || d.ref_width != p.ref_width ||
        d.ref_height != p.ref_height || d.value != p.value || d.strength != p.strength || d.mask != p.mask ||
        d.map_kind != p.map_kind)
        return 1;
    // A mask map writes its scaled size and fill bytes into the descriptor: those are its
    // outputs, not what it is built from.
    if (d.type == 2 && d.absolute != 1) return 0;
    return d.width != p.width || d.height != p.height ? 1 : 0;
}

// The buffer only grows, and old contents are not carried over when it does. On failure the
// pointer is null and the capacity 0, so the next call tries again. The result is 1 rather than an
// error code; the callers return their own.
krv_result krvCEncodeConfig::EnsureRoiMap(int l, int64_t bytes) {
    if (bytes <= roi_map_capacity_[l]) return 0;
    ns_util::krv_aligned_free(roi_maps_[l].map);
    roi_maps_[l].map = nullptr;
    roi_map_capacity_[l] = 0;
    if (bytes > kMaxRoiMapBytes) return 1;
    roi_maps_[l].map = static_cast<uint8_t*>(ns_util::krv_aligned_calloc(size_t(bytes), owner_, 0));
    if (!roi_maps_[l].map) return 1;
    roi_map_capacity_[l] = bytes;
    return 0;
}

krv_result krvCEncodeConfig::SetupMaskMap(int l, krvEncRoiDescriptor* d) {
    const krvLayerEncodeConfig& c = layers_[l];
    krvEncRoiMap& m = roi_maps_[l];
    d->fill_y = m.fill_y = 255;
    d->fill_u = m.fill_u = 128;
    d->fill_v = m.fill_v = 128;
    // The scale has 16 fraction bits, so 65536 means 1:1, and adding 32768 rounds to nearest. With
    // s = 32768 a 1280x720 reference becomes 640x360; at a layer width of 640 the blocks are 16,
    // which gives 40 columns and 23 rows, or 920 bytes.
    const int s = krvCalcFitScale(d->ref_width, d->ref_height, c.width, c.height);
    d->width = krvEvenUp(static_cast<int>((int64_t{d->ref_width} * s + 32768) >> 16));
    d->height = krvEvenUp(static_cast<int>((int64_t{d->ref_height} * s + 32768) >> 16));
    const int block = c.width < 640 ? 8 : 16;
    m.columns = static_cast<int32_t>(ceil_div(d->width, block));
    m.rows = static_cast<int32_t>(ceil_div(d->height, block));
    if (EnsureRoiMap(l, int64_t{m.columns} * m.rows) != 0) return 0xf9b5fff0;
    m.block_width = m.block_height = block;
    // The rectangle is left empty here; the grid is sized from the scaled reference instead.
    m.rect = {};
    m.fill = 1;
    m.level = 0;
    return 0;
}

krv_result krvCEncodeConfig::SetupBlockMap(int l, const krvEncRoiDescriptor* d) {
    const krvLayerEncodeConfig& c = layers_[l];
    krvEncRoiMap& m = roi_maps_[l];
    m.rect = {d->x, d->y, d->width, d->height};
    // A 200x100 rectangle on a 1280x720 layer gets blocks of 8, so 25 columns and 13 rows. An
    // empty rectangle needs 0 bytes and passes without an allocation.
    const int block = krvCalcRoiBlockSize(d->width, int64_t{c.width} * c.height);
    m.columns = static_cast<int32_t>(ceil_div(d->width, block));
    m.rows = static_cast<int32_t>(ceil_div(d->height, block));
    if (EnsureRoiMap(l, int64_t{m.columns} * m.rows) != 0) return 0xf990fff0;
    m.block_width = m.block_height = block;
    m.level = 0;
    return 0;
}

void krvCEncodeConfig::FreeRoiMaps() {
    for (int l = 0; l < 5; ++l) {
        ns_util::krv_aligned_free(roi_maps_[l].map);
        roi_maps_[l].map = nullptr;
        roi_map_capacity_[l] = 0;
        // Without this, IsRoiChanged could report an unchanged map whose buffer is gone.
        roi_built_[l].valid = false;
    }
}

// ---- after a frame

void krvCEncodeConfig::EndFrame() {
    restart_ = 0;
    for (int j = 0; j < 5; ++j)
        slot_codes_[j] = slot_in_use_[j] ? 1 : 0;
    for (layer_state& s : state_)
        s.frame_due = 0;
    seq_.region_mode_changed = 0;
    seq_.content_flag = 0;
    seq_.content_map = nullptr;
    direct_input_ = nullptr;
    // A direct source lasts for one frame; SetDirectBitstream has to be called again before the
    // next one.
    direct_set_ = 0;
    if (checked_.max_layer_kind == 4) ResetRequests();
    std::fill(std::begin(output_records_), std::end(output_records_), nullptr);
}

void krvCEncodeConfig::ResetRequests() {
    motion_hints_ = nullptr;
    std::fill(std::begin(hint_flags_), std::end(hint_flags_), 0);
}

// ---- setters

krv_result krvCEncodeConfig::SetDirectBitstream(const krvTrcDecoderSide* source) {
    // Direct input needs usage 1 and a mode up to 1. Setting direct_set_ also changes a value that
    // FrameValuesChanged compares, so the next Update sees the switch.
    if (!ready_) return 0xfba5fff6;
    if (usage() != 1 || mode_ > 1) return 0xfba1fff5;
    if (!helper_->enc_) return 0xfb99fff5;
    helper_->SetMode(1);
    helper_->enc_->source = source;
    direct_set_ = 1;
    return 0;
}

uint32_t krvCEncodeConfig::UpdateFromTranscodeInput() {
    const krvTrcEncoderSide* input = DirectInput();
    // The index follows the source picture's tag unless an auxiliary record with a non-zero third
    // word is set; then the last index stands.
    if (input && (!input->aux || input->aux[2] == 0)) picture_index_ = input->source->picture->tag;
    return picture_index_ & 0xffff;
}

krv_result krvCEncodeConfig::SetDirectBitstreamAux(const int32_t* record) {
    if (!ready_) return 0xfb8cfff6;
    if (usage() != 1 || mode_ > 1) return 0xfb88fff5;
    if (!helper_->enc_) return 0xfb85fff5;
    // The record is kept by pointer, and just when its third word is non-zero; any other record
    // clears the earlier one.
    helper_->enc_->aux = record && record[2] != 0 ? record : nullptr;
    return 0;
}

krv_result krvCEncodeConfig::SyncDirectInput() {
    krvTrcEncoderSide* direct = DirectInput();
    if (!direct) return 0;
    direct->layer_offset_x = layers_[0].x_offset;
    direct->layer_offset_y = layers_[0].y_offset;
    // The helper fits the decoded picture into layer 0, decides what of it can be re-used and
    // sizes its per-macroblock records for layer 0's grid.
    return helper_->ResetMbInfo(layers_[0].width, layers_[0].height, nullptr, 0);
}

// A non-null result promises that both the source and its picture are present, so callers follow
// e->source->picture without further tests.
krvTrcEncoderSide* krvCEncodeConfig::DirectInput() const {
    if (!direct_set_ || !helper_ || !helper_->enc_) return nullptr;
    krvTrcEncoderSide* e = helper_->enc_;
    return e->source && e->source->picture ? e : nullptr;
}

void krvCEncodeConfig::KeepSourceFrameNumber() {
    // A key or refresh picture starts over from the source's current frame: nothing before it
    // is re-used.
    if (krvTrcEncoderSide* e = DirectInput()) e->last_tag = e->source->picture->tag;
}

krv_result krvCEncodeConfig::SetExternalMeHints(const krvMotionHintRequest* request) {
    if (!ready_) return 0xfb79fff6;
    if (!request || !request->source || !*request->source) return 0xfb76ffbf;
    const int layer = request->layer;
    if (!LayerIndexOk(layer) || current_.pSpatialLayer[layer].nCodecMode != 4) return 0xfb73fff5;
    const krvMotionHintDesc& hints = **request->source;
    if (hints.kind == 0 || hints.kind == 1) {
        if (!hints.buffers[0] || !hints.buffers[1]) return 0xfb67ffbf;
    } else if (hints.kind == 2) {
        if (hints.entry_count <= 0 || !hints.entries) return 0xfb62ffbf;
        for (int i = 0; i < hints.entry_count; ++i)
            if (!hints.entries[i]) return 0xfb5cffbf;
    }
    // The caller's object is kept by address and must outlive the frame. A new call replaces the
    // hints of the last one, so one layer at a time has them.
    motion_hints_ = &hints;
    std::fill(std::begin(hint_flags_), std::end(hint_flags_), 0);
    hint_flags_[layer] = 1;
    return 0;
}

krv_result krvCEncodeConfig::SetHwEncoderHint(const void* record) {
    if (!ready_) return 0xfb4cfff6;
    if (!record) return 0xfb49ffbf;
    // Both areas are filled from the start of the same record, and the word from byte 24. The
    // record must be long enough for the largest of the three reads.
    std::memcpy(bits_info_, record, sizeof bits_info_);
    std::memcpy(hw_hint_area_, record, sizeof hw_hint_area_);
    std::memcpy(&hw_hint_word_, static_cast<const uint8_t*>(record) + 24, sizeof hw_hint_word_);
    return 0;
}

krv_result krvCEncodeConfig::SetQpRanges(const krvQpRangeList* list) {
    if (!ready_) return 0xfb3dfff6;
    if (!list || (list->count > 0 && !list->entries)) return 0xfb3affbf;
    // One entry per layer: a longer list is cut to the five layers there are.
    const int count = std::min<int>(list->count, 5);
    for (int i = 0; i < count; ++i) {
        const krvQpRangeEntry& e = list->entries[i];
        // All entries are checked before the first member is written, so a bad list leaves the old
        // ranges in place. 51 is the highest QP of 8-bit H.264.
        if (e.upper > 51 || e.lower > e.upper) return 0xfb34ffbd;
    }
    qp_range_count_ = count;
    for (int i = 0; i < 5; ++i) {
        const bool set = i < count && list->entries[i].set;
        // Layers beyond the list, and entries not marked as set, fall back to a default range
        // instead of keeping an old one.
        qp_range_[i] = set ? qp_range{list->entries[i].lower, list->entries[i].upper} : qp_range{};
    }
    return 0;
}

krv_result krvCEncodeConfig::SetLayerOutputRecords(ns_util::krvPicture* records) {
    if (!ready_) return 0xfb26fff6;
    for (int i = 0; i < 5; ++i)
        output_records_[i] = records ? records + i : nullptr;
    return 0;
}

}  // namespace ns_avc
