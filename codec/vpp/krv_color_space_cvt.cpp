/*
 * Converts a region of one picture into an equal region of another, between YUV and RGB layouts,
 * by passing each slice through one or two kernel steps. Process validates the regions, Prepare
 * sizes the work buffer, and Plan, which copies the intermediate stages Prepare has set, fixes
 * slices and route. RunBands hands slice numbers to Run, which walks the stage list and lets Step
 * pick the kernel. When the samples' range must change as well, a second algorithm rescales the
 * finished I420 picture last. Stages, buffer and slice results are members, so calls of Process on
 * one object must not overlap.
 */
#include "codec/vpp/krv_color_space_cvt.h"

#include <algorithm>
#include <new>

#include "codec/util/krv_memory.h"
#include "codec/util/krv_picture_helpers.h"
#include "codec/util/krv_thread_pool.h"
#include "codec/vpp/krv_vpp_result.h"
#include "codec/vpp/krv_vpp_side.h"

namespace ns_vpp {

namespace rc = krv_vpp_rc;
using namespace ns_util;  // the VIDEOFMT values
using stage = krvCColorSpaceCvt::stage;

namespace {

constexpr int32_t kMethodId = 1;
constexpr int kBufferTag = 0;

// Format codes carry their family in bits: one of bits 8 to 11 marks YUV, and a code without them
// but with a non-zero low nibble is RGB. A code with neither fits no family, which MoveTo reports
// as unknown.
bool IsYuv(int32_t f) {
    return (f & 0xf00) != 0;
}
bool IsRgb(int32_t f) {
    return !IsYuv(f) && (f & 0xf) != 0;
}
// Relies on packed formats having lower codes than RGB_PLANAR. Their codes double as indices into
// the kernel tables, so I420ToRgb and the I444 branch of Step test this before a lookup.
bool IsPackedRgb(int32_t f) {
    return IsRgb(f) && f <= VIDEOFMT_RGBA4444;
}
// The rgb_to_xyuv and rgb_to_i444 tables hold kernels for these four formats alone, so Step asks
// here before it calls through an entry.
bool IsRgb32(int32_t f) {
    return f == VIDEOFMT_BGRA || f == VIDEOFMT_ARGB || f == VIDEOFMT_RGBA || f == VIDEOFMT_ABGR;
}
bool IsNv(int32_t f) {
    return f == VIDEOFMT_NV12 || f == VIDEOFMT_NV21;
}
int32_t RgbBytes(int32_t f) {
    switch (f) {
        case VIDEOFMT_BGR888:
        case VIDEOFMT_RGB888:
            return 3;
        case VIDEOFMT_BGRA:
        case VIDEOFMT_ARGB:
        case VIDEOFMT_RGBA:
        case VIDEOFMT_ABGR:
            return 4;
        default:
            return 2;
    }
}

// Unused planes of a stage are null and must remain so; adding an offset to a null pointer is
// undefined.
uint8_t* Move(uint8_t* p, int64_t offset) {
    return p != nullptr ? p + offset : nullptr;
}

// The stage's planes moved to (x, y); 0 or the code of a format without an offset rule.
krv_result MoveTo(stage* s, int32_t x, int32_t y) {
    // Serves twice: Process moves both pictures to their regions' origins, and Run moves copies of
    // the stages down to a slice's first row. Strides 0 and 1 are enough, since U and V share one.
    const int32_t f = s->format;
    const int64_t row = int64_t(y) * s->stride[0];
    // 4:2:0 chroma has one row for two luma rows: y = 270 gives chroma row 135. Run passes even
    // rows, so a slice starts on the first row of a chroma block.
    const int64_t chroma_row = int64_t(y / 2) * s->stride[1];
    if (IsYuv(f)) {
        switch (f) {
            case VIDEOFMT_YUY2:
            case VIDEOFMT_YVYU:
            case VIDEOFMT_UYVY:
            case VIDEOFMT_YUYV:
                s->plane[0] = Move(s->plane[0], row + 2 * x);
                return 0;
            case VIDEOFMT_I420:
            case VIDEOFMT_YV12:
                s->plane[0] = Move(s->plane[0], row + x);
                s->plane[1] = Move(s->plane[1], chroma_row + x / 2);
                s->plane[2] = Move(s->plane[2], chroma_row + x / 2);
                return 0;
            case VIDEOFMT_I444:
                s->plane[0] = Move(s->plane[0], row + x);
                s->plane[1] = Move(s->plane[1], int64_t(y) * s->stride[1] + x);
                s->plane[2] = Move(s->plane[2], int64_t(y) * s->stride[1] + x);
                return 0;
            case VIDEOFMT_NV12:
            case VIDEOFMT_NV21:
                s->plane[0] = Move(s->plane[0], row + x);
                // A row holds x / 2 pairs of two bytes before column x, so the byte offset is x
                // again: 5 pairs, 10 bytes, for x = 10.
                s->plane[1] = Move(s->plane[1], chroma_row + x);
                return 0;
            case VIDEOFMT_xYUV:
                s->plane[0] = Move(s->plane[0], row + x);
                s->plane[3] = Move(s->plane[3], row + x);
                s->plane[1] = Move(s->plane[1], chroma_row + x / 2);
                s->plane[2] = Move(s->plane[2], chroma_row + x / 2);
                return 0;
            case VIDEOFMT_XYUV444:
                s->plane[0] = Move(s->plane[0], row + 4 * x);
                return 0;
            default:
                return rc::cvt_unsupported_yuv;
        }
    }
    if (!IsRgb(f)) return rc::cvt_unknown_format;
    if (f > VIDEOFMT_RGB_PLANAR) return rc::cvt_unsupported_rgb;
    if (f == VIDEOFMT_RGB_PLANAR) {
        for (int p = 0; p < 3; ++p)
            s->plane[p] = Move(s->plane[p], row + x);
        return 0;
    }
    s->plane[0] = Move(s->plane[0], row + int64_t(x) * RgbBytes(f));
    return 0;
}

// Must run before MoveTo: the luma plane of xYUV is found from the picture's own start and full
// height, not the region's. With stride 64 and height 48 it begins 3072 bytes after the x plane.
stage StageOf(const krvPicture& p) {
    stage s{{p.plane[0], p.plane[1], p.plane[2], nullptr}, {p.stride[0], p.stride[1], p.stride[2]}, p.format};
    // xYUV's luma plane is not in the record: it follows the x plane.
    if (p.format == VIDEOFMT_xYUV && p.plane[0] != nullptr)
        s.plane[3] = p.plane[0] + int64_t(p.stride[0]) * p.height;
    return s;
}

// An I420 picture of w × h in three consecutive planes of the buffer.
stage I420At(uint8_t* at, int32_t w, int32_t h) {
    // The planes are spaced a full area apart although each chroma plane fills a quarter of that.
    // For 640 × 480 they start at 0, 307200 and 614400, and Prepare therefore counts three areas
    // for such a picture.
    const int64_t area = int64_t(w) * h;
    return {{at, at + area, at + 2 * area, nullptr}, {w, w / 2, w / 2}, VIDEOFMT_I420};
}

void CopyPlanes(const stage& from, const stage& to, int planes, const int32_t (&bytes)[3],
                const int32_t (&rows)[3]) {
    for (int p = 0; p < planes; ++p)
        krv_copy_plane(to.plane[p], to.stride[p == 0 ? 0 : 1], from.plane[p], from.stride[p == 0 ? 0 : 1],
                       bytes[p], rows[p]);
}

}  // namespace

krvCColorSpaceCvt* krvCColorSpaceCvt::Create(uint32_t cpu_flags) {
    return new (std::nothrow) krvCColorSpaceCvt(cpu_flags);  // the caller owns it
}

krvCColorSpaceCvt::krvCColorSpaceCvt(uint32_t cpu_flags)
    : krvCVppBandedAlgo(kMethodId), kernels_(krv_color_kernels_for(cpu_flags)), cpu_flags_(cpu_flags) {
    default_threads_ = thread_mgr_.DefaultThreadNum();
    requested_threads_ = default_threads_;
}

krvCColorSpaceCvt::~krvCColorSpaceCvt() {
    krv_aligned_free(buffer_);
}

krv_result krvCColorSpaceCvt::SetParam(int32_t id, void* value) {
    if (value == nullptr) return rc::cvt_null_value;
    if (TakeThreadMgr(id, value)) return 0;
    const int32_t v = *static_cast<const int32_t*>(value);
    switch (id) {
        case kParamRange:
            // range_ is used directly as the first index of the kernel tables, so nothing but 0
            // and 1 may be stored.
            if (v != 0 && v != 1) return rc::cvt_bad_range;
            range_ = v;
            return 0;
        case kParamThreads:
            requested_threads_ = v > 0 ? v : default_threads_;
            return 0;
        default:
            return rc::cvt_unknown_param;
    }
}

krv_result krvCColorSpaceCvt::Process(krvPicture* in, krvPicture* out) {
    // An empty output region is a success that touches nothing, even with null planes, so this
    // comes before the plane checks.
    if (out->region_width == 0 || out->region_height == 0) return 0;
    if (in->plane[0] == nullptr) return rc::cvt_null_input;
    if (out->plane[0] == nullptr) return rc::cvt_null_output;
    const int32_t w = in->region_width, h = in->region_height;
    if ((w | h) & 1) return rc::cvt_odd_region;
    if (w != out->region_width || h != out->region_height) return rc::cvt_sizes_differ;
    // The sums are made in 64 bits: a large region_x plus its width could overflow int32_t and
    // pass as a small number.
    const auto outside = [](const krvPicture& p) {
        return p.region_x < 0 || p.region_y < 0 || int64_t(p.region_x) + p.region_width > p.width ||
               int64_t(p.region_y) + p.region_height > p.height;
    };
    if (outside(*in)) return rc::cvt_input_outside;
    if (outside(*out)) return rc::cvt_output_outside;

    bool adapt = false;
    if (const krv_result prepared = Prepare(*in, *out, w, h, &adapt); krv_failed(prepared)) return prepared;
    stage from = StageOf(*in), to = StageOf(*out);
    if (const krv_result moved = MoveTo(&from, in->region_x, in->region_y); krv_failed(moved)) return moved;
    if (const krv_result moved = MoveTo(&to, out->region_x, out->region_y); krv_failed(moved)) return moved;
    const stage destination = to;
    // When the range changes, the slices write to the work buffer at region size, and the real
    // destination is kept aside for the adaption below.
    if (adapt) to = range_i420_;
    if (const krv_result planned = Plan(from, to, w, h); krv_failed(planned)) return planned;

    void* jobs[kMaxBands];
    for (int32_t s = 0; s < slices_; ++s) {
        // Cleared so that a code from an earlier call is not returned by the check after RunBands.
        slice_results_[s] = 0;
        jobs[s] = reinterpret_cast<void*>(intptr_t(s));
    }
    const krv_result ran = RunBands(slices_, jobs);
    if (krv_failed(ran)) return ran;
    for (int32_t s = 0; s < slices_; ++s)
        if (krv_failed(slice_results_[s])) return slice_results_[s];
    if (!adapt) return 0;

    // The converted picture in the source's range, rescaled into the destination.
    if (const krv_result set = adaption_->SetParam(0, &adaption_mode_); krv_failed(set)) return set;
    // Both records describe the region as a whole picture with its origin at (0, 0). The
    // destination planes were already moved by MoveTo, so a region offset in b would be applied
    // twice.
    krvPicture a{}, b{};
    a.plane[0] = range_i420_.plane[0], a.plane[1] = range_i420_.plane[1], a.plane[2] = range_i420_.plane[2];
    a.stride[0] = w, a.stride[1] = a.stride[2] = w / 2;
    a.width = a.region_width = w, a.height = a.region_height = h, a.format = VIDEOFMT_I420;
    b = a;
    for (int p = 0; p < 3; ++p)
        b.plane[p] = destination.plane[p];
    b.stride[0] = destination.stride[0], b.stride[1] = b.stride[2] = destination.stride[1];
    return adaption_->Process(&a, &b);
}

// Steps 6 and 7: the range decision and the work buffer.
krv_result krvCColorSpaceCvt::Prepare(const krvPicture& in, const krvPicture& out, int32_t w, int32_t h,
                                      bool* adapt) {
    adaption_mode_ = -1;
    if (IsYuv(in.format) && IsYuv(out.format)) {
        // A side record of tag 28 states its samples' range; a null one states nothing.
        const auto* side = static_cast<const krvVppSideInfo*>(in.side_info);
        const int source =
            in.side_info_size == kKrvSideInfoTag && side != nullptr ? side->range : kKrvRangeUnstated;
        const int target = range_ == 0 ? kKrvRangeLimited : kKrvRangeFull;
        if (source != kKrvRangeUnstated && source != target) {
            // Samples stated as limited with range_ 1 give mode 1, towards full; full samples with
            // range_ 0 give mode 0. An unstated range, or one equal to the target, leaves -1 and
            // skips the rescaling.
            adaption_mode_ = target == kKrvRangeFull ? 1 : 0;
            if (out.format != VIDEOFMT_I420) return rc::cvt_adaption_needs_i420;
            if (adaption_ == nullptr) {
                adaption_.reset(krvCColorAdaption::Create(cpu_flags_));
                if (adaption_ == nullptr) return rc::cvt_no_adaption;
            }
        }
    }
    *adapt = adaption_mode_ != -1;
    const auto other_yuv = [](int32_t f) { return IsYuv(f) && f != VIDEOFMT_I420 && f != VIDEOFMT_I444; };
    // These tests may reserve more than Plan uses, never less: NV12 to RGB_PLANAR goes direct, yet
    // sets both a and c. A new route through an intermediate in Plan needs its condition here too.
    const bool a = (other_yuv(in.format) && out.format != VIDEOFMT_I420) ||
                   (other_yuv(out.format) && in.format != VIDEOFMT_I420);
    const bool c = (IsYuv(in.format) && out.format == VIDEOFMT_RGB_PLANAR) ||
                   (IsYuv(out.format) && in.format == VIDEOFMT_RGB_PLANAR);
    const int64_t area = int64_t(w) * h;
    // An I420 slot takes three areas and an RGBA slot four, so NV12 to RGB_PLANAR at 640 × 480
    // asks for 7 × 307200 = 2150400 bytes. The adaption slot comes alone, because it demands YUV
    // input and I420 output, for which a and c are both false.
    const int64_t need = area * ((a ? 3 : 0) + (*adapt ? 3 : 0) + (c ? 4 : 0));
    if (need > buffer_size_) {
        krv_aligned_free(buffer_);
        // Zeroed before the allocation: if that fails, the next call that needs a buffer sees size
        // 0 and tries again instead of using a null one.
        buffer_size_ = 0;
        buffer_ = static_cast<uint8_t*>(krv_aligned_malloc(size_t(need), 0, kBufferTag));
        if (buffer_ == nullptr) return rc::cvt_no_buffer;
        buffer_size_ = need;
    }
    uint8_t* at = buffer_;
    if (a) intermediate_i420_ = I420At(at, w, h), at += 3 * area;
    if (c)
        intermediate_rgba_ = {{at, nullptr, nullptr, nullptr}, {4 * w, 0, 0}, VIDEOFMT_RGBA}, at += 4 * area;
    if (*adapt) range_i420_ = I420At(at, w, h);
    return 0;
}

// Step 9: the slices and the route through at most one intermediate picture.
krv_result krvCColorSpaceCvt::Plan(stage from, stage to, int32_t w, int32_t h) {
    const int32_t f = from.format, t = to.format;
    // A picture copied into the same format is bound by memory, not by arithmetic: waking
    // the pool for it costs more than the bands save.
    int32_t n = requested_threads_ <= 1 || f == t ? 1 : std::min<int32_t>(requested_threads_, kMaxBands);
    if (n > 1) n = krv_calc_thread_num(n, kReferenceWidth, kReferenceHeight, w, h);
    // For 1080 rows and n = 8, 1080 % 16 is 8, so n becomes 4, and 1080 % 8 is 0, which gives four
    // slices of 270 rows. An odd slice would make two threads share a chroma row.
    while (n > 1 && h % (2 * n) != 0)
        n /= 2;  // every slice an even number of rows
    slices_ = std::max(n, 1);
    slice_rows_ = h / slices_;
    width_ = w;
    height_ = h;

    enum class via { none, i420, rgba };
    via route;
    if (IsYuv(f) && t == VIDEOFMT_RGB_PLANAR) {
        // The i444_to_rgb table covers packed formats, so I444 reaches the planes through RGBA.
        // YUV layouts without a kernel for planar output go through I420.
        route = f == VIDEOFMT_I420 || IsNv(f) ? via::none : f == VIDEOFMT_I444 ? via::rgba : via::i420;
    } else if (f == VIDEOFMT_RGB_PLANAR && IsYuv(t)) {
        route = t == VIDEOFMT_I444 ? via::rgba : t == VIDEOFMT_I420 ? via::none : via::i420;
    } else if (IsYuv(f) && IsPackedRgb(t)) {
        route = f == VIDEOFMT_I420 || f == VIDEOFMT_I444 ? via::none : via::i420;
    } else if (IsPackedRgb(f) && IsYuv(t)) {
        route = t == VIDEOFMT_I420 || t == VIDEOFMT_I444 || t == VIDEOFMT_xYUV ? via::none : via::i420;
    } else if (IsRgb(f) && IsRgb(t)) {
        if (t != VIDEOFMT_RGB_PLANAR) return rc::cvt_no_rgb_route;
        route = via::none;
    } else if (f == VIDEOFMT_I420 || t == VIDEOFMT_I420 || (f == VIDEOFMT_I444 && t == VIDEOFMT_I444) ||
               (IsNv(f) && IsNv(t) && f != t)) {
        route = via::none;
    } else if (krv_packed422_index(f) >= 0 && t == VIDEOFMT_NV12) {
        route = via::i420;
    } else {
        // A pair with no route, NV21 to YUY2 for one, ends here before a slice runs.
        return rc::cvt_no_yuv_route;
    }
    stage_count_ = 0;
    stages_[stage_count_++] = from;
    if (route == via::i420) stages_[stage_count_++] = intermediate_i420_;
    if (route == via::rgba) stages_[stage_count_++] = intermediate_rgba_;
    stages_[stage_count_++] = to;
    return 0;
}

krv_result krvCColorSpaceCvt::Run(void* slice_index) {
    const intptr_t s = reinterpret_cast<intptr_t>(slice_index);
    if (s < 0 || s >= kMaxBands) return rc::cvt_bad_slice;
    const int32_t first = int32_t(s) * slice_rows_;
    const int32_t rows = s == slices_ - 1 ? height_ - first : slice_rows_;
    krv_result result = 0;
    // Each slice runs the whole chain on its own rows: what the second step reads was written by
    // this slice's first step, so slices need not wait for each other between steps. A failure
    // ends the chain.
    for (int32_t k = 0; k + 1 < stage_count_ && !krv_failed(result); ++k) {
        // Copies, because stages_ is shared by the slices running at once. MoveTo's results are
        // not read: Process has already moved the same formats, and the intermediates are I420 and
        // RGBA, which have offset rules.
        stage a = stages_[k], b = stages_[k + 1];
        MoveTo(&a, 0, first);
        MoveTo(&b, 0, first);
        result = Step(a, b, width_, rows);
    }
    slice_results_[s] = result;
    return result;
}

krv_result krvCColorSpaceCvt::I420ToRgb(const stage& from, const stage& to, int32_t w, int32_t rows) {
    const int32_t t = to.format;
    if (t == VIDEOFMT_RGB_PLANAR) {
        kernels_.i420_to_planar[range_](to.plane[0], to.plane[1], to.plane[2], to.stride[0], from.plane[0],
                                        from.plane[1], from.plane[2], w, rows, from.stride[0],
                                        from.stride[1]);
        return 0;
    }
    if (!IsPackedRgb(t)) return rc::cvt_step_i420_to_rgb;
    kernels_.i420_to_rgb[range_][t](to.plane[0], to.stride[0], from.plane[0], from.plane[1], from.plane[2], w,
                                    rows, from.stride[0], from.stride[1]);
    return 0;
}

// One step of one slice from a stage to the next.
krv_result krvCColorSpaceCvt::Step(const stage& from, const stage& to, int32_t w, int32_t rows) {
    // The tests run in order and the first match decides, so a YUV source with I420 as its
    // destination is settled before the branch for an I420 source. Step changes no member, which
    // lets slices run it at once.
    const int32_t f = from.format, t = to.format;
    const krv_color_kernels& k = kernels_;
    const int r = range_;
    const int32_t luma_rows[3] = {rows, rows / 2, rows / 2};
    const int32_t luma_bytes[3] = {w, w / 2, w / 2};
    // The luma plane alone, then the chroma of the pair.
    const auto copy_luma = [&] {
        krv_copy_plane(to.plane[0], to.stride[0], from.plane[0], from.stride[0], w, rows);
    };
    // YV12 and I420 into each other: the chroma planes exchanged, each picture's strides.
    const auto exchange = [&] {
        copy_luma();
        krv_copy_plane(to.plane[1], to.stride[1], from.plane[2], from.stride[1], w / 2, rows / 2);
        krv_copy_plane(to.plane[2], to.stride[1], from.plane[1], from.stride[1], w / 2, rows / 2);
    };

    if (t == VIDEOFMT_I420 && IsYuv(f)) {
        if (const int p = krv_packed422_index(f); p >= 0) {
            k.packed_to_i420[p](from.plane[0], from.stride[0], to.plane[0], to.plane[1], to.plane[2], w, rows,
                                to.stride[0], to.stride[1]);
        } else if (f == VIDEOFMT_I420) {
            CopyPlanes(from, to, 3, luma_bytes, luma_rows);
        } else if (f == VIDEOFMT_I444) {
            copy_luma();
            for (int p = 1; p < 3; ++p)
                k.chroma_444_to_420(from.plane[p], from.stride[1], to.plane[p], to.stride[1], w / 2,
                                    rows / 2);
        } else if (IsNv(f)) {
            copy_luma();
            // The place of U in a pair. The kernel wants in 1 at the first U and in 2 at the first
            // V: offsets 0 and 1 for NV12, 1 and 0 for NV21. With w = 8 a row has 4 pairs.
            const int u = f == VIDEOFMT_NV12 ? 0 : 1;
            k.chroma_shuffle[u](to.plane[1], to.plane[2], from.plane[1] + u, from.plane[1] + (1 - u), w / 2,
                                rows / 2, to.stride[1], from.stride[1], 0);
        } else if (f == VIDEOFMT_YV12) {
            exchange();
        } else {
            return rc::cvt_step_yuv_to_i420;
        }
        return 0;
    }
    if (IsRgb(f) && t == VIDEOFMT_I420) {
        if (f == VIDEOFMT_RGB_PLANAR)
            k.planar_to_i420[r](from.plane[0], from.plane[1], from.plane[2], from.stride[0], to.plane[0],
                                to.plane[1], to.plane[2], w, rows, to.stride[0], to.stride[1]);
        else
            k.rgb_to_i420[r][f](from.plane[0], from.stride[0], to.plane[0], to.plane[1], to.plane[2], w, rows,
                                to.stride[0], to.stride[1]);
        return 0;
    }
    if (IsRgb(f) && t == VIDEOFMT_xYUV) {
        if (!IsRgb32(f)) return rc::cvt_step_rgb_to_xyuv;
        // The kernel takes x, Y, U, V in that order, which are planes 0, 3, 1 and 2 of the stage.
        k.rgb_to_xyuv[r][f](from.plane[0], from.stride[0], to.plane[0], to.plane[3], to.plane[1], to.plane[2],
                            w, rows, to.stride[0], to.stride[1]);
        return 0;
    }
    if (IsRgb(f) && t == VIDEOFMT_I444) {
        if (!IsRgb32(f)) return rc::cvt_step_rgb_to_i444;
        k.rgb_to_i444[r][f](from.plane[0], from.stride[0], to.plane[0], to.plane[1], to.plane[2], w, rows,
                            to.stride[0], to.stride[1]);
        return 0;
    }
    if (f == VIDEOFMT_I420 && IsRgb(t)) return I420ToRgb(from, to, w, rows);
    if (f == VIDEOFMT_I420 && IsYuv(t)) {
        if (const int p = krv_packed422_index(t); p >= 0) {
            k.i420_to_packed[p](to.plane[0], to.stride[0], from.plane[0], from.plane[1], from.plane[2], w,
                                rows, from.stride[0], from.stride[1]);
        } else if (t == VIDEOFMT_I420) {
            CopyPlanes(from, to, 3, luma_bytes, luma_rows);
        } else if (IsNv(t)) {
            copy_luma();
            const int u = t == VIDEOFMT_NV12 ? 0 : 1;
            k.chroma_shuffle[2 + u](to.plane[1] + u, to.plane[1] + (1 - u), from.plane[1], from.plane[2],
                                    w / 2, rows / 2, to.stride[1], from.stride[1], 1);
        } else if (t == VIDEOFMT_YV12) {
            exchange();
        } else if (t == VIDEOFMT_XYUV444) {
            // Each 2 × 2 block's four pixels take its one U and V.
            for (int32_t j = 0; j < rows; ++j)
                for (int32_t i = 0; i < w; ++i) {
                    uint8_t* p = to.plane[0] + int64_t(j) * to.stride[0] + 4 * i;
                    // Row 3, column 5 takes chroma row 1, column 2. j counts from the slice's
                    // first row, which is even, so j / 2 agrees with the chroma rows MoveTo has
                    // skipped.
                    const int64_t c = int64_t(j / 2) * from.stride[1] + i / 2;
                    p[0] = 0;
                    p[1] = from.plane[0][int64_t(j) * from.stride[0] + i];
                    p[2] = from.plane[1][c];
                    p[3] = from.plane[2][c];
                }
        } else {
            return rc::cvt_step_i420_to_yuv;
        }
        return 0;
    }
    if (f == VIDEOFMT_I444 && IsRgb(t)) {
        if (!IsPackedRgb(t)) return rc::cvt_step_i444_to_rgb;
        k.i444_to_rgb[r][t](to.plane[0], to.stride[0], from.plane[0], from.plane[1], from.plane[2], w, rows,
                            from.stride[0], from.stride[1]);
        return 0;
    }
    if (f == VIDEOFMT_I444 && t == VIDEOFMT_I444) {
        CopyPlanes(from, to, 3, {w, w, w}, {rows, rows, rows});
        return 0;
    }
    if (IsRgb(f) && t == VIDEOFMT_RGB_PLANAR) {
        uint8_t* const* d = to.plane;
        switch (f) {
            case VIDEOFMT_BGR888:
                k.rgb_to_planar[0](d[0], d[1], d[2], to.stride[0], from.plane[0], from.stride[0], w, rows);
                return 0;
            case VIDEOFMT_RGB888:
                k.rgb_to_planar[1](d[0], d[1], d[2], to.stride[0], from.plane[0], from.stride[0], w, rows);
                return 0;
            case VIDEOFMT_RGBA:
                k.rgb_to_planar[2](d[0], d[1], d[2], to.stride[0], from.plane[0], from.stride[0], w, rows);
                return 0;
            case VIDEOFMT_BGRA:  // the RGBA kernel with the R and B planes exchanged
                k.rgb_to_planar[2](d[2], d[1], d[0], to.stride[0], from.plane[0], from.stride[0], w, rows);
                return 0;
            case VIDEOFMT_RGB_PLANAR:
                for (int p = 0; p < 3; ++p)
                    krv_copy_plane(d[p], to.stride[0], from.plane[p], from.stride[0], w, rows);
                return 0;
            // ARGB, ABGR and the 16-bit layouts pass Plan but have no planar kernel, so they end
            // with this code.
            default:
                return rc::cvt_step_rgb_to_planar;
        }
    }
    // Plan refuses RGBA as the final destination of an RGB source, so this is the first half of
    // RGB_PLANAR to I444; the second half reads the RGBA rows back.
    if (f == VIDEOFMT_RGB_PLANAR && t == VIDEOFMT_RGBA) {
        k.planar_to_rgba(from.plane[0], from.plane[1], from.plane[2], from.stride[0], to.plane[0],
                         to.stride[0], w, rows);
        return 0;
    }
    if (IsNv(f) && t == VIDEOFMT_RGB_PLANAR) {
        const krv_nv_to_planar_fn kernel = f == VIDEOFMT_NV12 ? k.nv12_to_planar[r] : k.nv21_to_planar[r];
        kernel(to.plane[0], to.plane[1], to.plane[2], to.stride[0], from.plane[0], from.plane[1], w, rows,
               from.stride[0], from.stride[1]);
        return 0;
    }
    if (IsNv(f) && IsNv(t) && f != t) {
        k.chroma_swap(to.plane[0], to.stride[0], to.plane[1], to.stride[1], from.plane[0], from.stride[0],
                      from.plane[1], from.stride[1], w, rows);
        return 0;
    }
    // Reached when no branch takes the pair, which keeps a route added to Plan without its step
    // from passing as success.
    return rc::cvt_step_other;
}

}  // namespace ns_vpp
