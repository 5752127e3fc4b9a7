/*
 * Replaces the backdrop of video frames, and here drives each frame and owns its memory. SetParam
 * stores the replacement picture, mask, fill colour and learned model. Process then takes the
 * frame's region of interest, picks a slice count, sizes the buffers, stages the background,
 * converts the input and runs the solid or the general path. The buffers follow the frame size
 * rounded up to 16, and a grid of block records points into them, so both are rebuilt together.
 * Block statistics run on the calling thread or as slice jobs that a pool hands to Run.
 */
#include "codec/vpp/krv_background_extraction.h"

#include <algorithm>
#include <cstring>

#include "codec/vpp/krv_bilinear.h"
#include "codec/vpp/krv_color_space_cvt.h"
#include "codec/vpp/krv_rotate.h"
#include "codec/vpp/krv_upsample_bilinear.h"
#include "codec/vpp/krv_vpp_result.h"
#include "codec/vpp/krv_vpp_side.h"

namespace ns_vpp {

namespace rc = krv_vpp_rc;
using ns_util::krv_failed;

// An I420 picture of width × height in one buffer: luma rows `stride` apart, `rows` of them
// before the chroma planes, chroma at half the stride.
void krv_bg_describe_i420(krvPicture* p, uint8_t* buffer, int32_t width, int32_t height, int32_t stride,
                          int32_t rows) {
    // Multiplied in 64 bits before narrowing. A 640 × 360 picture with stride 656 and 384 rows has
    // 251904 luma bytes, so U starts there and V at 251904 + 62976 = 314880. Stride and rows must
    // be even for the quarter-size chroma planes to come out whole.
    const int64_t luma = int64_t(stride) * rows;
    *p = {};
    p->plane[0] = buffer;
    p->plane[1] = buffer + luma;
    p->plane[2] = buffer + luma + luma / 4;
    p->plane_size[0] = int32_t(luma);
    p->plane_size[1] = p->plane_size[2] = int32_t(luma / 4);
    p->stride[0] = stride;
    p->stride[1] = p->stride[2] = stride / 2;
    p->width = p->region_width = width;
    p->height = p->region_height = height;
    p->bit_depth = 8;
    p->format = ns_util::VIDEOFMT_I420;
}

krvCBackgroundExtraction* krvCBackgroundExtraction::Create(uint32_t cpu_flags) {
    return new (std::nothrow) krvCBackgroundExtraction(cpu_flags);  // the caller owns it
}

krvCBackgroundExtraction::krvCBackgroundExtraction(uint32_t cpu_flags)
    : krvIVppAlgoBase(kMethodId), cpu_flags_(cpu_flags), kernels_(krv_bgx_kernels_for(cpu_flags)) {
    slices_ = thread_mgr_.DefaultThreadNum();
    Reset();
}

krvCBackgroundExtraction::~krvCBackgroundExtraction() {
    // FreeBuffers also runs at every change of frame size. The background and rotation buffers are
    // not tied to that size, so they are freed separately here.
    FreeBuffers();
    FreeTables();
    ns_util::krv_aligned_free(background_buffer_);
    ns_util::krv_aligned_free(rotation_buffer_);
}

void krvCBackgroundExtraction::Reset() {
    static constexpr uint8_t kWhite[3] = {255, 255, 255};
    SetFillColour(kWhite);
    background_changed_ = false;  // white is the start, not a change
    roi_ = {0, 0, 320, 180};
    // -1 means that no request is parked, which leaves 0 free to be parked as a real value.
    saved_gpu_request_ = -1;
    ResetMask();
    regions_.reserve(128);
    mark_regions_.reserve(128);
}

namespace {

// Planar RGB and formats with a bit in 0xF00 need all three planes; for other formats only the
// first is required. PreparePicture applies the same rule to the replacement picture.
bool HasPlanes(const krvPicture& p) {
    const bool three = p.format == ns_util::VIDEOFMT_RGB_PLANAR || (p.format & 0xF00) != 0;
    return p.plane[0] != nullptr && (!three || (p.plane[1] != nullptr && p.plane[2] != nullptr));
}

// The region-of-interest block of a frame's side record (tag 28, or its long form), or null:
// the mask description the record's seventh word points at. The sixth word is a face
// record's place and is no region.
krvBgRoiBlock* RoiBlockOf(const krvPicture& in) {
    if (in.side_info == nullptr || (in.side_info_size != kKrvSideInfoTag && in.side_info_size != kKrvSideInfoLongTag))
        return nullptr;
    // The block is the caller's to hand over: its state word is written back.
    const krvMaskDesc* desc = static_cast<const krvVppSideInfo*>(in.side_info)->mask;
    return reinterpret_cast<krvBgRoiBlock*>(const_cast<krvMaskDesc*>(desc));
}

}  // namespace

krv_result krvCBackgroundExtraction::Process(krvPicture* in, krvPicture* out) {
    // A model has to be learned through SetParam before the first frame; until then frames are
    // refused before anything else is touched.
    if (!model_learned_) return rc::bgx_no_model;
    if (in == nullptr || out == nullptr) return rc::bgx_no_planes;
    // The composition writes whole 16 × 16 blocks of the input's region into the output.
    const int64_t aligned_width = (int64_t(in->region_width) + 15) & ~int64_t(15);
    // A 640 × 360 region is written as 640 × 368. With region_y 0 and an output stride of 704, the
    // luma plane therefore has to hold 368 · 704 = 259072 bytes, not just the 360 visible rows.
    const int64_t aligned_height = (int64_t(in->region_height) + 15) & ~int64_t(15);
    if (out->format != ns_util::VIDEOFMT_I420 || out->stride[0] < out->region_x + aligned_width ||
        out->plane_size[0] < (out->region_y + aligned_height) * out->stride[0])
        return rc::bgx_bad_output;

    krv_result result = TakeRegionOfInterest(*in);
    if (krv_failed(result)) return result;

    ChooseSlices(in->region_width, in->region_height);
    result = EnsureHelpers();
    if (krv_failed(result)) return result;
    // Tested after TakeRegionOfInterest, which may have put a parked request back on this very
    // frame.
    if (gpu_wrapper_ != nullptr && gpu_request_ != 0 &&
        (in->region_width < kReferenceWidth || in->region_height < kReferenceHeight))
        gpu_request_ = 0;  // for good: a small picture is not worth the GPU
    if (!HasPlanes(*in) || !HasPlanes(*out) || in->region_width <= 0 || in->region_height <= 0)
        return rc::bgx_no_planes;
    // Has to come before staging and converting: a new size replaces the buffers both write to and
    // raises background_changed_, as the old replacement picture is gone with them.
    result = EnsureSize(in->region_width, in->region_height);
    if (krv_failed(result)) return result;
    result = StageBackgroundPicture();
    if (krv_failed(result)) return result;
    krvPicture *converted = nullptr, *second = nullptr;
    result = ConvertInput(&converted, &second, in, out);
    if (krv_failed(result)) return result;
    result = solid_backdrop_ ? ProcessFrameSolid() : ProcessFrameGeneral();
    // Callers see either a failure or exactly 0; other success codes of the two paths are not
    // passed on.
    return krv_failed(result) ? result : 0;
}

// The frame's region of interest from its side record: the part of the replacement picture
// it shows and the caller's mask for it. A frame with one, or with a mask picture, runs on
// the CPU; the GPU request waits parked until a frame has neither.
krv_result krvCBackgroundExtraction::TakeRegionOfInterest(const krvPicture& in) {
    krvBgRoiBlock* block = RoiBlockOf(in);
    const bool had_crop = frame_roi_;
    if (block != nullptr) {
        const krvBgRect rect{block->x, block->y, block->width, block->height};
        SetFrameRegionOfInterest(&rect);
        block->state = kBgRoiTaken;
    } else {
        SetFrameRegionOfInterest(nullptr);
    }
    if (frame_roi_ != had_crop) background_changed_ = true;  // the crop comes or goes: stage anew

    // With request 1, the first such frame saves 1 and clears the request. The next one finds
    // request 0 and a saved 1 and leaves both alone. The first frame with neither region nor mask
    // restores 1 and resets the saved value to -1.
    if (frame_roi_ || mask_set_) {
        // Parked once: a request already parked stays until a new one comes to replace it.
        if (gpu_request_ != 0 || saved_gpu_request_ == -1) saved_gpu_request_ = gpu_request_;
        gpu_request_ = 0;
    } else if (saved_gpu_request_ != -1) {
        gpu_request_ = saved_gpu_request_;
        saved_gpu_request_ = -1;
    }
    // A frame with a region overwrites mask_picture_ with its own mask, so the one given through
    // SetParam is kept in mask_param_ and put back here.
    if (!frame_roi_) {
        SetCropRectangle(nullptr);
        if (mask_set_) mask_picture_ = mask_param_;
        return 0;
    }
    const krvBgRect& r = roi_;
    // One OR tests all four values for oddness: any odd value leaves bit 0 set, as 321 does in {2,
    // 0, 321, 180}. Odd values are refused because I420 chroma has half the resolution. The sums
    // are made in 64 bits so that a huge offset cannot wrap past the comparison.
    if (((r.x | r.y | r.width | r.height) & 1) != 0 || r.x < 0 || r.y < 0 || r.width <= 0 || r.height <= 0 ||
        int64_t(r.x) + r.width > background_.region_width || int64_t(r.y) + r.height > background_.region_height)
        return rc::bgx_bad_roi;
    // block is used without a null test, which relies on SetFrameRegionOfInterest(nullptr) leaving
    // frame_roi_ false.
    if (block->mask == nullptr) return rc::bgx_roi_no_mask;
    SetCropRectangle(&roi_);
    mask_picture_ = {};
    // Only the pointer is taken, so the caller's mask memory has to stay valid while the frame is
    // processed.
    mask_picture_.plane[0] = block->mask;
    mask_picture_.width = mask_picture_.region_width = block->maskWidth;
    mask_picture_.height = mask_picture_.region_height = block->maskHeight;
    mask_picture_.stride[0] = block->maskStride;
    mask_picture_.bit_depth = 8;
    mask_picture_.format = kKrvFormatLuma;
    return 0;
}

// ---- parameters

krv_result krvCBackgroundExtraction::SetParam(int32_t id, void* value) {
    // Null has a meaning only for the platform, where it withdraws the GPU request; the other ids
    // read through the pointer or store it.
    if (value == nullptr && id != kParamPlatform) return rc::bgx_null_value;
    switch (id) {
        case kParamBackground:
            return PreparePicture(*static_cast<const krvPicture*>(value));
        case kParamRotation:
            SetRotation(*static_cast<const int32_t*>(value));
            return 0;
        case kParamMask: {
            const krvPicture& mask = *static_cast<const krvPicture*>(value);
            if (mask.plane[0] == nullptr || mask.region_width <= 0 || mask.region_height <= 0)
                return rc::bgx_bad_mask;
            // The record is copied but its planes are not, so the mask memory must outlive the
            // later Process calls that use it.
            mask_picture_ = mask_param_ = mask;
            mask_set_ = true;  // an output from now on; nothing clears it
            return 0;
        }
        // The colour and picture cases below supply the learned model that Process insists on.
        case kParamColourModel:
            return LearnFromColour(*static_cast<const BackdropColour*>(value));
        case kParamLearnAtPoint:
        case kParamLearnKey:
        case kParamLearnKeyStrict:
            return LearnFromPicture(id, *static_cast<const krvPicture*>(value));
        case kParamFillColour:
            SetFillColour(static_cast<const uint8_t*>(value));
            return 0;
        case kParamGpuRequest:
            gpu_request_ = *static_cast<const int32_t*>(value);
            return 0;
        // A null platform clears the request but leaves platform_ as it was.
        case kParamPlatform:
            if (value != nullptr)
                platform_ = static_cast<rhqPlatform*>(value);
            else
                gpu_request_ = 0;
            return 0;
        case krv_vpp_param::thread_mgr:
            thread_mgr_.ShareThreadMgr(
                static_cast<ns_util::krvCThreadMgrWrapper*>(value));  // may fail: own pool
            return 0;
        case krv_vpp_param::err_help:
            err_help_ = static_cast<ns_util::krvCErrHelp*>(value);
            return 0;
        default:  // 6, 7 and anything else
            return rc::bgx_unknown_param;
    }
}

krv_result krvCBackgroundExtraction::PreparePicture(const krvPicture& picture) {
    const bool three_planes = picture.format == ns_util::VIDEOFMT_RGB_PLANAR || (picture.format & 0xF00) != 0;
    if (picture.plane[0] == nullptr ||
        (three_planes && (picture.plane[1] == nullptr || picture.plane[2] == nullptr)))
        return rc::bgx_background_no_planes;
    if (picture.region_width < 4 || picture.region_height < 4) return rc::bgx_background_too_small;
    // Size is only reported here; a large picture is still converted and used.
    if (int64_t(picture.width) * picture.height > kLargePicturePixels && err_help_ != nullptr)
        err_help_->Report(0, "[P]=%d, inputPicSize: width %d height %d", int32_t(rc::bgx_background_large),
                          picture.width, picture.height);

    // I420 needs even sizes, so 641 × 361 becomes 640 × 360. The minimum of 4 checked above keeps
    // the result from reaching zero.
    const int32_t width = picture.region_width & ~1, height = picture.region_height & ~1;
    krv_result result = SizeBackground(width, height);
    if (krv_failed(result)) return result;
    if (converter_ == nullptr) {
        converter_ = krv_aligned_make<krvCColorSpaceCvt>(cpu_flags_);
        if (converter_ == nullptr) return rc::bgx_background_no_converter;
    }
    // Trimming works on a local copy, so the caller's record keeps its own region.
    krvPicture source = picture;
    source.region_width = width;
    source.region_height = height;
    result = converter_->Process(&source, &background_);
    if (krv_failed(result)) return result;
    // Raised only after a successful conversion. One flag calls for staging the picture again, the
    // other marks the uploaded copy as out of date.
    background_changed_ = true;
    background_uploaded_ = false;
    return 0;
}

// The background picture is I420 of the even region size, in a buffer of that size rounded
// up to 16 plus 16 each way; the buffer only grows.
krv_result krvCBackgroundExtraction::SizeBackground(int32_t width, int32_t height) {
    // For 640 × 360 the stride is 656 and the rows are 368 + 16 = 384, which makes 251904 luma
    // bytes and 377856 altogether.
    const int32_t stride = ((width + 15) & ~15) + 16, rows = ((height + 15) & ~15) + 16;
    const int64_t luma = int64_t(stride) * rows, bytes = luma * 3 / 2;
    if (bytes > background_capacity_) {
        ns_util::krv_aligned_free(background_buffer_);
        background_buffer_ = static_cast<uint8_t*>(ns_util::krv_aligned_calloc(size_t(bytes), 0, 0));
        // Capacity 0 after a failed allocation makes the next call try again. background_ is
        // cleared as well, since its planes pointed into the buffer just freed.
        background_capacity_ = background_buffer_ != nullptr ? bytes : 0;
        if (background_buffer_ == nullptr) {
            background_ = {};
            return rc::bgx_background_no_buffer;
        }
    }
    krv_bg_describe_i420(&background_, background_buffer_, width, height, stride, rows);
    return 0;
}

// The replacement is rotated the other way round: quarter turns 1 and 3 swap.
void krvCBackgroundExtraction::SetRotation(int32_t code) {
    // Compares the caller's code with the last caller's code. rotation_ holds the swapped value
    // and cannot be used for this: code 1 is stored there as 3.
    if (code != last_rotation_) {
        background_changed_ = true;
        background_uploaded_ = false;
    }
    last_rotation_ = code;
    rotation_ = code == 1 ? 3 : code == 3 ? 1 : code;
}

void krvCBackgroundExtraction::SetFillColour(const uint8_t* rgb) {
    const int32_t r = rgb[0], g = rgb[1], b = rgb[2];
    std::memcpy(fill_rgb_, rgb, 3);
    // The luma weights add up to 256, so white gives (255 · 256 + 128) >> 8 = 255. In the chroma
    // lines (b + 1) · 128 is 128 · b plus the rounding half. Pure blue reaches 128 + 128 = 256
    // there, which the clamp brings back to 255 instead of wrapping to 0.
    fill_yuv_[0] = uint8_t(std::min(255, (77 * r + 150 * g + 29 * b + 128) >> 8));
    fill_yuv_[1] = uint8_t(std::clamp((((b + 1) * 128 - 43 * r - 85 * g) >> 8) + 128, 0, 255));
    fill_yuv_[2] = uint8_t(std::clamp((((r + 1) * 128 - 107 * g - 21 * b) >> 8) + 128, 0, 255));
    background_changed_ = true;
}

// ---- slices

void krvCBackgroundExtraction::ChooseSlices(int32_t width, int32_t height) {
    if (threading_) {
        const int32_t active = thread_mgr_.CalcThreadNum(0, kReferenceWidth, kReferenceHeight, width, height);
        if (active > 1) {
            // The job and list arrays have fixed sizes, so the thread manager's answer is capped
            // before it is used as a slice count.
            slices_ = std::min(active, kMaxSlices);
            return;
        }
    }
    // One small picture is enough: a picture that needs no threads keeps the object on the
    // calling thread from then on.
    slices_ = 1;
    threading_ = false;
}

// Called by the pool once per job. A statistics job covers the full width of its own block rows
// and reports through its own list and sums, so slices need no lock between them.
krv_result krvCBackgroundExtraction::Run(void* job) {
    krvBgJob& j = *static_cast<krvBgJob*>(job);
    switch (j.type) {
        case kBgJobBlockStats:
            ComputeBlockStatsSlice({0, j.rowStart, block_columns_ * 16, j.rowEnd - j.rowStart}, j.list,
                                   &j.sumR, &j.sumG, &j.sumB);
            break;
        default:  // the mask stages' jobs
            RunMaskJob(&j);
            break;
    }
    return 0;
}

// ---- sizes, tables and buffers

krv_result krvCBackgroundExtraction::EnsureSize(int32_t width, int32_t height) {
    // The tables do not depend on the frame size and are built once. After a failure the flag
    // stays false and the next frame tries again.
    if (!tables_ready_) {
        const krv_result result = BuildTables();
        if (krv_failed(result)) return result;
        tables_ready_ = true;
    }
    const int32_t aligned_width = (width + 15) & ~15, aligned_height = (height + 15) & ~15;
    // Only the rounded size counts: going from 640 × 360 to 640 × 368 keeps the buffers. A failed
    // allocation leaves both members 0, so the next frame allocates anew.
    if (aligned_width != aligned_width_ || aligned_height != aligned_height_) {
        const krv_result result = AllocBuffers(aligned_width, aligned_height);
        if (krv_failed(result)) return result;
        // LinkBlocks stores addresses derived from the block grid, frame and replacement pointers,
        // so LayOutFrame has to set those first.
        LayOutFrame();
        LinkBlocks();
        const size_t n = size_t(BlockCount());
        texture_list_.reserve(n / 2);
        // Starts at 1 because slice 0 writes straight into texture_list_.
        for (int32_t i = 1; i < kMaxJobs; ++i)
            slice_lists_[i].reserve(size_t(block_rows_ / std::max(slices_, 1) + 1) * size_t(block_columns_));
        background_changed_ = true;
    }
    // Set on every frame, since the visible size may change while the rounded size stays the same.
    converted_.region_width = working_.region_width = second_.region_width = width;
    converted_.region_height = working_.region_height = second_.region_height = height;
    return 0;
}

namespace {

// The rounded square root, n never lying half-way between two squares: for every n, ⌊√n⌋ = r
// rounds up exactly when n > r² + r.
template <class T>
void FillRoots(T* table, int32_t entries, int32_t cap) {
    // r carries over from one entry to the next and only grows, so a table is filled in one pass
    // without computing a root.
    int32_t r = 0;
    for (int32_t n = 0; n < entries; ++n) {
        while ((r + 1) * (r + 1) <= n)
            ++r;
        // With r = 2, r² + r is 6: entry 6 stays at 2 and entry 7 becomes 3. The cap matters at
        // the end of a table: 65535 would round to 256, which a byte would store as 0, and is held
        // at 255.
        table[n] = T(std::min(n > r * r + r ? r + 1 : r, cap));
    }
}

}  // namespace

krv_result krvCBackgroundExtraction::BuildTables() {
    static constexpr size_t kBytes[kTableCount] = {
        65536,                    // 8-bit square roots
        1048576 * 2,              // 10-bit square roots
        2 * 260 * 2,              // two distance histograms
        (6 * 361 + 181) * 2,      // hue histograms and marks
        361 * 724,                // hue rows
        4 * 288 * sizeof(float),  // float profiles
        4 * 832,                  // byte profiles
    };
    for (int t = 0; t < kTableCount; ++t) {
        tables_[t] = ns_util::krv_aligned_calloc(kBytes[t], 0, 0);
        if (tables_[t] == nullptr) {
            // Drops the tables already allocated, so that a later attempt starts from empty slots
            // and leaks nothing.
            FreeTables();
            return rc::bgx_no_tables;
        }
    }
    sqrt8_ = static_cast<uint8_t*>(tables_[kSqrt8]);
    sqrt10_ = static_cast<uint16_t*>(tables_[kSqrt10]);
    FillRoots(sqrt8_, 65536, 255);
    FillRoots(sqrt10_, 1048576, 1023);
    return 0;
}

void krvCBackgroundExtraction::FreeTables() {
    for (void*& t : tables_) {
        ns_util::krv_aligned_free(t);
        // Slots are nulled because the destructor calls this again after a failed BuildTables.
        t = nullptr;
    }
    sqrt8_ = nullptr;
    sqrt10_ = nullptr;
}

krv_result krvCBackgroundExtraction::AllocBuffers(int32_t aligned_width, int32_t aligned_height) {
    // The old buffers go first, so two sets are never held at once; their contents are lost with
    // any change of size.
    FreeBuffers();
    const int64_t aw = aligned_width, ah = aligned_height, pixels = aw * ah;
    // For 640 × 368 there are 40 × 23 = 920 blocks and columns16 is 48. A quarter plane is then
    // 164 × 96 = 15744 entries and a block plane 64 × 39 = 2496, borders included.
    const int64_t columns = aw / 16, rows = ah / 16, n = columns * rows;
    const int64_t columns16 = (columns + 15) & ~int64_t(15);
    const int64_t q = (columns * 4 + 4) * (rows * 4 + 4);  // a quarter plane with its border
    const int64_t b = (rows + 16) * (columns16 + 16);      // a block plane with its border
    const int64_t bytes[kBufferCount] = {
        n * int64_t(sizeof(krvBgBlock)),  // block grid
        n,
        n,           // two block byte maps
        pixels * 3,  // converted input frame
        (aw + 32) * (ah + 8),
        (aw + 32) * (ah + 8),  // two padded planes
        pixels * 3,            // second three-plane frame
        4 * q * 4,             // quarter integer planes
        pixels * 3,            // working picture
        pixels * 3 / 2,        // replacement picture
        6 * q,
        q,  // quarter byte planes
        pixels / 4,
        pixels,  // half-size plane, full-size mask
        4 * b,   // block planes
        9 * b * 2,
        13 * columns16 * rows * 4,
        4 * columns16 * rows * 4,  // block work planes
        (columns16 + 16) * 8,
        (columns16 + 16) * 16,  // row work arrays
    };
    // Sizes are matched to buffers by position, so the list above has to keep the order of the
    // buffer indices.
    for (int k = 0; k < kBufferCount; ++k) {
        buffers_[k] = ns_util::krv_aligned_calloc(size_t(bytes[k]), 0, 0);
        if (buffers_[k] == nullptr) {
            FreeBuffers();
            return rc::bgx_no_buffers;
        }
    }
    // The working picture's third plane starts at 255; the replacement at Y 29, U 255, V 107.
    std::memset(static_cast<uint8_t*>(buffers_[kWorking]) + 2 * pixels, 255, size_t(pixels));
    uint8_t* replacement = static_cast<uint8_t*>(buffers_[kReplacementBuffer]);
    // These are the values SetFillColour computes for pure blue (0, 0, 255): Y = (29 · 255 + 128)
    // >> 8 = 29, U = 256 clamped to 255, and V = ((128 - 21 · 255) >> 8) + 128 = 107.
    std::memset(replacement, 29, size_t(pixels));
    std::memset(replacement + pixels, 255, size_t(pixels / 4));
    std::memset(replacement + pixels * 5 / 4, 107, size_t(pixels / 4));

    // Set before AllocMaskBuffers, which is given no size as an argument. If it fails, FreeBuffers
    // returns these members to 0.
    aligned_width_ = aligned_width;
    aligned_height_ = aligned_height;
    block_columns_ = int32_t(columns);
    block_rows_ = int32_t(rows);
    quarter_stride_ = int32_t(columns * 4 + 4);
    quarter_rows_ = int32_t(rows * 4 + 4);
    block_plane_stride_ = int32_t(columns16 + 16);
    block_plane_rows_ = int32_t(rows + 16);
    if (krv_failed(AllocMaskBuffers())) {
        FreeBuffers();
        return rc::bgx_no_buffers;
    }
    return 0;
}

void krvCBackgroundExtraction::FreeBuffers() {
    FreeMaskBuffers();
    for (void*& block : buffers_) {
        ns_util::krv_aligned_free(block);
        block = nullptr;
    }
    // Zero sizes match no real frame, so the next EnsureSize is bound to allocate. The pointers
    // and picture records below are cleared because they referred to the freed memory.
    aligned_width_ = aligned_height_ = 0;
    block_columns_ = block_rows_ = 0;
    blocks_ = nullptr;
    frames_[0] = frames_[1] = nullptr;
    std::fill(std::begin(quarter_), std::end(quarter_), nullptr);
    std::fill(std::begin(block_plane_), std::end(block_plane_), nullptr);
    converted_ = working_ = replacement_ = second_ = {};
    texture_list_.clear();  // its entries pointed into the grid
    for (krvBgBlockList& list : slice_lists_)
        list.clear();
}

// Where the planes of the new size lie, and the pictures that describe them.
void krvCBackgroundExtraction::LayOutFrame() {
    const int64_t q = int64_t(quarter_stride_) * quarter_rows_;
    const int64_t b = int64_t(block_plane_stride_) * block_plane_rows_;
    blocks_ = static_cast<krvBgBlock*>(buffers_[kBlockGrid]);
    frames_[0] = static_cast<uint8_t*>(buffers_[kConvertedFrame]);
    frames_[1] = static_cast<uint8_t*>(buffers_[kSecondFrame]);
    uint8_t* quarter = static_cast<uint8_t*>(buffers_[kQuarterBytes]);
    // Each quarter plane has a border of 2 cells, so at stride 164 the first real cell is at 2 ·
    // 164 + 2 = 330. The block planes below have a border of 8, which at stride 64 puts the first
    // entry at 520.
    for (int32_t k = 0; k < 3; ++k)
        quarter_[k] = quarter + k * q + 2 * quarter_stride_ + 2;
    uint8_t* planes = static_cast<uint8_t*>(buffers_[kBlockPlanes]);
    for (int32_t k = 0; k < 4; ++k)
        block_plane_[k] = planes + k * b + 8 * block_plane_stride_ + 8;

    // double_buffer_ says which of the two frames receives the current input; the other one is
    // described as second_.
    DescribePlanar(&converted_, frames_[double_buffer_]);
    DescribePlanar(&second_, frames_[1 - double_buffer_]);
    DescribePlanar(&working_, static_cast<uint8_t*>(buffers_[kWorking]));

    krv_bg_describe_i420(&replacement_, static_cast<uint8_t*>(buffers_[kReplacementBuffer]), aligned_width_,
                         aligned_height_, aligned_width_, aligned_height_);
    LayOutMaskPlanes();
}

// Lays three full-size planes back to back. The region size stays 0 here and is filled in at the
// end of EnsureSize.
void krvCBackgroundExtraction::DescribePlanar(krvPicture* picture, uint8_t* buffer) const {
    const int32_t plane = aligned_width_ * aligned_height_;
    *picture = {};
    for (int32_t k = 0; k < 3; ++k) {
        picture->plane[k] = buffer + int64_t(k) * plane;
        picture->plane_size[k] = plane;
        picture->stride[k] = aligned_width_;
    }
    picture->width = aligned_width_;
    picture->height = aligned_height_;
    picture->bit_depth = 8;
    picture->format = ns_util::VIDEOFMT_RGB_PLANAR;
}

void krvCBackgroundExtraction::LinkBlocks() {
    const int32_t aw = aligned_width_, plane = aligned_width_ * aligned_height_;
    const int32_t last_column = block_columns_ - 1, last_row = block_rows_ - 1;
    for (int32_t row = 0; row < block_rows_; ++row)
        for (int32_t column = 0; column < block_columns_; ++column) {
            krvBgBlock* b = Block(column, row);
            b->column = int16_t(column);
            b->row = int16_t(row);
            b->regionIndex = kBgNoRegion;
            b->secondRegionIndex = kBgNoRegion;
            // Byte offset of the block's first luma pixel: with aw 640, row 2 and column 3 give 2
            // · 16 · 640 + 48 = 20528. Its chroma offset below is 2 · 8 · 320 + 24 = 5144.
            const int64_t at = int64_t(row) * 16 * aw + column * 16;
            // Addresses for both frames are stored once, so switching double_buffer_ later only
            // means choosing between them.
            for (int32_t f = 0; f < 2; ++f)
                for (int32_t k = 0; k < 3; ++k)
                    b->frameInput[f][k] = frames_[f] + int64_t(k) * plane + at;
            for (int32_t k = 0; k < 3; ++k)
                b->input[k] = b->frameInput[double_buffer_][k];
            const int64_t chroma_at = int64_t(row) * 8 * (aw / 2) + column * 8;
            b->replacement[0] = replacement_.plane[0] + at;
            b->replacement[1] = replacement_.plane[1] + chroma_at;
            b->replacement[2] = replacement_.plane[2] + chroma_at;
            // The first statistics pass copies this into previousClass, so a new grid starts with
            // a defined previous class.
            b->blockClass = kBgClassMixed;
            // Steps that would leave the grid become 0, so neighbours are never null. The top left
            // block is its own left, up and up-left neighbour, and its up-right neighbour is
            // simply the block to its right.
            const int32_t dx_left = column > 0 ? -1 : 0, dx_right = column < last_column ? 1 : 0;
            const int32_t dy_up = row > 0 ? -1 : 0, dy_down = row < last_row ? 1 : 0;
            b->neighbours[kBgLeft] = Block(column + dx_left, row);
            b->neighbours[kBgRight] = Block(column + dx_right, row);
            b->neighbours[kBgUp] = Block(column, row + dy_up);
            b->neighbours[kBgDown] = Block(column, row + dy_down);
            b->neighbours[kBgUpLeft] = Block(column + dx_left, row + dy_up);
            b->neighbours[kBgDownRight] = Block(column + dx_right, row + dy_down);
            b->neighbours[kBgDownLeft] = Block(column + dx_left, row + dy_down);
            b->neighbours[kBgUpRight] = Block(column + dx_right, row + dy_up);
        }
}

// ---- block statistics

krv_result krvCBackgroundExtraction::ComputeBlockStats() {
    // Both ways leave the same results: texture_list_, mean_colour_, and the preceding mean in
    // previous_mean_colour_.
    if (threading_) return ComputeBlockStatsThreaded();
    ComputeBlockStatsSingle();
    return 0;
}

namespace {

// Adds half the count to round to nearest: a sum of 103 over 4 blocks gives 105 / 4 = 26. An empty
// grid gives 0 rather than a division by zero.
uint8_t RoundedMean(int64_t sum, int64_t count) {
    return count > 0 ? uint8_t((sum + count / 2) / count) : 0;
}

}  // namespace

ns_util::krvCThreadMgr* krvCBackgroundExtraction::SlicePool(krv_result* result) {
    ns_util::krvCThreadMgr* pool = thread_mgr_.CreateThreadMgr(slices_, result);
    if (pool != nullptr) pool->SetThreadNum(slices_);  // a shared pool may have been left with fewer
    return pool;
}

// Slice i covers block rows i·q .. (i + 1)·q − 1 with q = rows / slices, the last one to the
// last row; with `first` given, slice 0 lists into it and the others into their own lists,
// all emptied.
void krvCBackgroundExtraction::LaySliceJobs(krv_bg_job type, krvBgBlockList* first, void** jobs) {
    // With 23 block rows and 4 slices q is 5, so the slices begin at luma rows 0, 80, 160 and 240
    // and the last runs to 368, taking 8 block rows. With more slices than rows q is 0 and the
    // last slice gets everything.
    const int32_t rows_per_slice = block_rows_ / slices_;
    for (int32_t i = 0; i < slices_; ++i) {
        krvBgJob& job = jobs_[i];
        // Clearing the record also zeroes its sums and drops the list pointer of an earlier use.
        job = {};
        job.type = type;
        job.rowStart = i * rows_per_slice * 16;
        job.rowEnd = (i == slices_ - 1 ? block_rows_ : (i + 1) * rows_per_slice) * 16;
        job.sliceIndex = i;
        if (first != nullptr) {
            job.list = i == 0 ? first : &slice_lists_[i];
            job.list->clear();
        }
        jobs[i] = &job;
    }
}

krv_result krvCBackgroundExtraction::ComputeBlockStatsThreaded() {
    krv_result result = 0;
    ns_util::krvCThreadMgr* pool = SlicePool(&result);
    if (pool == nullptr) return result;
    void* jobs[kMaxJobs];
    LaySliceJobs(kBgJobBlockStats, &texture_list_, jobs);
    // The job table is on this stack frame and the sums are read right afterwards, so this relies
    // on every slice having finished when the call returns.
    result = krv_vpp_run_jobs(pool, this, jobs, slices_);
    if (krv_failed(result)) return result;

    int64_t sums[3] = {};
    for (int32_t i = 0; i < slices_; ++i) {
        // Lists are appended in slice order, which keeps the blocks in the same row-by-row order
        // as the single-threaded pass.
        if (i > 0) texture_list_.insert(texture_list_.end(), slice_lists_[i].begin(), slice_lists_[i].end());
        sums[0] += jobs_[i].sumR;
        sums[1] += jobs_[i].sumG;
        sums[2] += jobs_[i].sumB;
    }
    // The old mean has to be saved before the loop overwrites it; a failed run returned earlier
    // and left both untouched.
    std::memcpy(previous_mean_colour_, mean_colour_, 3);
    for (int32_t k = 0; k < 3; ++k)
        mean_colour_[k] = RoundedMean(sums[k], BlockCount());
    return 0;
}

void krvCBackgroundExtraction::ComputeBlockStatsSingle() {
    texture_list_.clear();
    // 32 bits are ample, as each block adds at most 255: 920 blocks stay below 234601.
    int32_t sums[3] = {};
    ComputeBlockStatsSlice({0, 0, block_columns_ * 16, block_rows_ * 16}, &texture_list_, &sums[0], &sums[1],
                           &sums[2]);
    std::memcpy(previous_mean_colour_, mean_colour_, 3);
    for (int32_t k = 0; k < 3; ++k)
        mean_colour_[k] = RoundedMean(sums[k], BlockCount());
}

void krvCBackgroundExtraction::ComputeBlockStatsSlice(const krvBgRect& slice, krvBgBlockList* list,
                                                      int32_t* sumR, int32_t* sumG, int32_t* sumB) {
    // slice.y has to be a multiple of 16. Start row 80 then maps to quarter row 20 and block row
    // 5, and each slice reads and writes only rows of its own.
    const int32_t first_row = slice.y / 16, rows = slice.height / 16;
    // Means: 4 × 4 cells into the quarter planes, their 4 × 4 groups into the block planes.
    for (int32_t k = 0; k < 3; ++k) {
        const int32_t stride = converted_.stride[k];
        const uint8_t* source =
            converted_.plane[k] + int64_t(converted_.region_y + slice.y) * stride + converted_.region_x;
        uint8_t* quarter = quarter_[k] + int64_t(slice.y / 4) * quarter_stride_;
        kernels_.downsample4(source, stride, quarter, quarter_stride_, block_columns_ * 4, slice.height / 4);
        // Reads the quarter cells written by the call above, so the order of the two calls
        // matters. Applying the same reduction twice yields one value per 16 × 16 block.
        kernels_.downsample4(quarter, quarter_stride_,
                             block_plane_[k] + int64_t(first_row) * block_plane_stride_, block_plane_stride_,
                             block_columns_, rows);
    }
    int32_t sums[3] = {};
    for (int32_t row = first_row; row < first_row + rows; ++row)
        for (int32_t column = 0; column < block_columns_; ++column) {
            krvBgBlock* b = Block(column, row);
            b->regionIndex = kBgNoRegion;
            b->edgeFlags = 0;
            b->secondRegionIndex = kBgNoRegion;
            // Must precede the reset on the next line, or the class found in the last frame would
            // be lost.
            b->previousClass = b->blockClass;
            b->blockClass = kBgClassMixed;
            if (backdrop_block_count_ <= 0) b->mostlyBackdrop = 0;  // no backdrop last frame: nothing to keep
            b->temporalDone = 0;
            for (int32_t k = 0; k < 3; ++k)
                b->input[k] = b->frameInput[double_buffer_][k];
            // Fills lumaVariation and chromaVariation as well, which the list test at the end of
            // this loop reads.
            b->textured = uint8_t(TestBlockTexture(b, b->input, converted_.stride[0]));

            const int64_t at = int64_t(row) * block_plane_stride_ + column;
            b->meanR = block_plane_[0][at];
            b->meanG = block_plane_[1][at];
            b->meanB = block_plane_[2][at];
            sums[0] += b->meanR;
            sums[1] += b->meanG;
            sums[2] += b->meanB;
            b->hue = uint16_t(krv_bg_hue(b->meanR, b->meanG, b->meanB));
            b->chroma = uint8_t(krv_bg_chroma(sqrt10_, b->meanR, b->meanG, b->meanB));
            b->luma = uint8_t(krv_bg_block_luma(b->meanR, b->meanG, b->meanB));
            // Picks the stronger textures. A block with luma variation 60 and chroma variation 100
            // counts as textured but is not listed, since 60 lies between the limits 48 and 84.
            // For chroma the two tests agree: the rounded root exceeds 20 exactly from 421 on.
            if (b->textured && (b->lumaVariation > 84 || b->chromaVariation > 420)) list->push_back(b);
        }
    *sumR = sums[0];
    *sumG = sums[1];
    *sumB = sums[2];
}

int32_t krvCBackgroundExtraction::TestBlockTexture(krvBgBlock* block, uint8_t* const planes[3],
                                                   int32_t stride) {
    int32_t luma = 0, chroma = 0;
    kernels_.block_variation(&luma, &chroma, planes[0], planes[1], planes[2], stride);
    block->lumaVariation = uint16_t(luma);
    block->chromaVariation = uint16_t(chroma);
    // The root comes from sqrt10_, so the tables must exist and chroma must stay below its 1048576
    // entries. For example, 420 has the rounded root 20 and does not count, while 421 gives 21 and
    // does.
    return luma > 48 || sqrt10_[chroma] > 20 ? 1 : 0;
}

}  // namespace ns_vpp
