#include "codec/avc/krv_enc_preproc.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>

#include "codec/avc/krv_enc_test_control.h"
#include "codec/util/krv_cpu.h"
#include "codec/util/krv_memory.h"
#include "codec/vpp/krv_scroll_detect.h"
#include "codec/vpp/krv_vpp.h"

namespace ns_avc {

using ns_util::krv_size;
using ns_util::krvPicture;
namespace step = krv_preproc_step;
namespace rc = krv_preproc_rc;

namespace {

constexpr int32_t kUnitScale = 65536;
constexpr uint32_t kPackedThreads = 0x40u << 24;
constexpr uint32_t kScrollRegions = 1u << 24;

int even_up(int v) {
    return (v + 1) & ~1;
}
int align16(int v) {
    return (v + 15) & ~15;
}
// even(round(v x s)): ((v x s + 32768) >> 16) + 1 rounded down to even.
int scaled_even(int v, int32_t s) {
    return int(((int64_t(v) * s + 32768) >> 16) + 1) & ~1;
}
bool same_size(krv_size a, krv_size b) {
    return a.width == b.width && a.height == b.height;
}
void set_region(krvPicture* p, int x, int y, int w, int h) {
    p->region_x = x, p->region_y = y, p->region_width = w, p->region_height = h;
}
void free_picture(krvPicture* p) {
    ns_util::krv_aligned_free(p->plane[0]);
    *p = {};
}

}  // namespace

struct krvCEncPreprocess::plan {
    const krvPicture* source;
    krvPicture* output;
    krv_size even;  // the frame's crop size rounded up to even
    krv_size size;  // the current picture's size
    krvRect rect;   // where the picture lies in it
    int last_picture = -1;
    krvSeqPreprocConfig* seq;
    krvLayerEncodeConfig* layer;
    krv_size layer_size() const { return {layer->width, layer->height}; }
    krvRect layer_rect() const { return {0, 0, layer->width, layer->height}; }
};

// ---- life

krvCEncPreprocess::krvCEncPreprocess(uintptr_t owner, krv_result* code, const krvDecoderInitParam* init,
                                     krvCEncTestControl* test_control)
    : owner_(owner), test_control_(test_control) {
    if (init) init_ = *init;
    krv_result made = 0;
    loader_.reset(ns_util::krvCVppLoader::Create(&made, init));
    if (code) *code = loader_ ? 0 : rc::no_library;
}

std::unique_ptr<krvCEncPreprocess> krvCEncPreprocess::Create(uintptr_t owner, const krvDecoderInitParam* init,
                                                             krvCEncTestControl* test_control, krv_result* code) {
    krv_result rc = 0;
    auto made = ns_util::krv_make_unique<krvCEncPreprocess>(owner, &rc, init, test_control);
    if (!made) rc = rc::no_memory;
    if (ns_util::krv_failed(rc)) made.reset();
    if (code) *code = rc;
    return made;
}

std::unique_ptr<krvCEncPreprocess> krvCEncPreprocess::CreateCompanion(krvCEncPreprocess* existing, krv_result* code) {
    if (!existing) {
        if (code) *code = rc::no_companion;
        return nullptr;
    }
    std::unique_ptr<krvCEncPreprocess> made = Create(0, &existing->init_, existing->test_control_, code);
    if (!made) return made;
    made->instance_word_ = 2;
    existing->instance_word_ = 1;
    return made;
}

krvCEncPreprocess::~krvCEncPreprocess() {
    Reset();
}

void krvCEncPreprocess::Reset() {
    content_.reset();
    scene_.reset();
    for (krvPicture* p : {&convert_, &detect_[0], &detect_[1], &scene_pic_[0], &scene_pic_[1], &base_, &analysis_})
        free_picture(p);
    for (krvPicture& p : scratch_) free_picture(&p);
    std::fill(std::begin(steps_), std::end(steps_), krvPreprocStep{});
    step_count_ = 0;
    session_ = {};
    encode_mode_ = 0, usage_ = 2, level_ = 2;
    shared_value_ = pass_ = rotation_ = 0;
    thread_count_ = -1;
    content_skipped_ = content_on_source_ = content_flag_ = 0;
    downsampler_permitted_ = 1;
    pool_ = nullptr;
}

krvIVpp* krvCEncPreprocess::Library() const {
    return loader_ ? loader_->Object() : nullptr;
}

krv_result krvCEncPreprocess::SetSharedValue(int32_t value) {
    if (!loader_) return rc::shared_no_loader;
    if (Library() == nullptr) return rc::shared_no_library;
    shared_value_ = value;
    return Library()->Control(0x70000004, &shared_value_, nullptr);
}

krv_result krvCEncPreprocess::ShareThreadPool(ns_util::krvCThreadMgrWrapper* pool) {
    pool_ = pool;
    if (Library() == nullptr || pool == nullptr) return rc::pool_refused;
    return Library()->Control(0x70000001, pool, nullptr);
}

void krvCEncPreprocess::GetStepIds(int32_t* count, int32_t* ids) const {
    if (count) *count = step_count_;
    if (ids)
        for (int i = 0; i < step_count_; ++i) ids[i] = steps_[i].id;
}

// ---- one frame

krv_result krvCEncPreprocess::Process(krvPicture* output, const krvPreprocFrame* frame) {
    if (!loader_) return rc::process_no_loader;
    if (session_.seq == nullptr || session_.layer == nullptr) return rc::process_no_sequence;
    if (output == nullptr || frame == nullptr) return rc::process_no_sequence;
    auto copy_roi = [&] {
        if (session_.roi_source && session_.layer_roi) *session_.layer_roi = *session_.roi_source;
    };
    if (pass_ == 2)
        copy_roi();
    else
        rotation_ = frame->rotation;
    plan s{};
    StartPlan(s, output, frame);
    const bool rebuild = session_.rebuild && *session_.rebuild != 0;
    uint32_t scratch_mask = 0;
    krv_result code;
    switch (pass_) {
        case 0:
            if (rebuild) {
                if (const krv_result e = ns_util::krv_ensure_picture_buffer(&base_, s.layer_size(), 1280); e != 0) return e;
                *session_.rebuild = 0;
                code = PlanRebuild(s, session_.step_mask[1] ? session_.step_mask[1] : &scratch_mask);
            } else {
                code = PlanFull(s, session_.step_mask[1] ? session_.step_mask[1] : &scratch_mask, false);
            }
            break;
        case 1: {
            if (const krv_result e = ns_util::krv_ensure_picture_buffer(&base_, {s.seq->width, s.seq->height}, 1280);
                e != 0)
                return e;
            s.output = &base_;
            uint32_t* mask = session_.step_mask[0] ? session_.step_mask[0] : &scratch_mask;
            if (rebuild) {
                *session_.rebuild = 0;
                code = PlanRebuild(s, mask);
            } else {
                code = PlanFull(s, mask, true);
            }
            break;
        }
        case 2:
            code = PlanLayer(s, &scratch_mask);
            break;
        default:
            return rc::bad_pass;
    }
    if (code != 0) return code;
    code = RunSteps();
    if (code != 0 || pass_ != 0) return code;
    copy_roi();
    return 0;
}

krv_result krvCEncPreprocess::Analyse(const krvPreprocFrame* frame) {
    if (!loader_) return rc::process_no_loader;
    if (session_.seq == nullptr || session_.layer == nullptr || frame == nullptr) return rc::process_no_sequence;
    rotation_ = frame->rotation;
    plan s{};
    StartPlan(s, &analysis_, frame);
    if (s.seq->content_detect == 0) return 0;  // nothing a later frame reads
    // Room for the head's largest picture: the frame turned by a quarter, in whole
    // macroblocks, which the detector pads to in place.
    krv_size room{align16(s.even.width), align16(s.even.height)};
    if (s.seq->rotate != 0 && (rotation_ == 1 || rotation_ == 3)) std::swap(room.width, room.height);
    if (const krv_result e = ns_util::krv_ensure_picture_buffer(&analysis_, room, 1280); e != 0) return e;
    analysis_.side_info = frame->picture.side_info;
    analysis_.side_info_size = frame->picture.side_info_size;
    uint32_t mask = 0;  // the pass's masks describe the coded picture's steps
    PlanHead(s, &mask);
    if (const krv_result e = FillContentAux(s, rc::content_no_position); e != 0) return e;
    analysing_ = true;
    const krv_result code = RunSteps();
    analysing_ = false;
    return code;
}

void krvCEncPreprocess::StartPlan(plan& s, krvPicture* output, const krvPreprocFrame* frame) {
    step_count_ = 0;
    content_skipped_ = content_on_source_ = 0;
    s.source = &frame->picture;
    s.output = output;
    s.even = {even_up(frame->picture.region_width), even_up(frame->picture.region_height)};
    s.size = s.even;
    s.rect = {0, 0, s.even.width, s.even.height};
    s.seq = session_.seq;
    s.layer = session_.layer;
}

// ---- planning

krv_result krvCEncPreprocess::AddPicture(plan& s, int32_t id, krv_size out_size) {
    const int k = step_count_;
    if (k >= kMaxSteps) return rc::too_many_steps;
    krvPreprocStep& st = steps_[k];
    st = {};
    if (s.last_picture >= 0) {
        // The previous picture step now writes this position's scratch picture, which this
        // step reads; detectors after it work on that picture too.
        if (const krv_result e = ns_util::krv_ensure_picture_buffer(&scratch_[k], s.size, 1280); e != 0) return e;
        krvPicture& scratch = scratch_[k];
        scratch.side_info = s.output->side_info;
        scratch.side_info_size = s.output->side_info_size;
        const krvPicture old = steps_[s.last_picture].out;
        steps_[s.last_picture].out = scratch;
        set_region(&steps_[s.last_picture].out, 0, 0, s.size.width, s.size.height);
        for (int i = s.last_picture + 1; i < k; ++i)
            if (steps_[i].in.plane[0] == old.plane[0]) steps_[i].in = steps_[i].out = steps_[s.last_picture].out;
        st.in = steps_[s.last_picture].out;
        set_region(&st.in, s.rect.x, s.rect.y, s.rect.width, s.rect.height);
    } else {
        st.in = *s.source;
    }
    st.out = *s.output;
    set_region(&st.out, 0, 0, out_size.width, out_size.height);
    st.id = id;
    s.last_picture = k;
    step_count_ = k + 1;
    s.size = out_size;
    return 0;
}

void krvCEncPreprocess::AddDetector(plan& s, int32_t id) {
    if (step_count_ >= kMaxSteps) return;
    krvPreprocStep& st = steps_[step_count_++];
    st = {};
    st.in = s.last_picture >= 0 ? steps_[s.last_picture].out : *s.source;
    st.out = st.in;
    st.id = id;
}

int krvCEncPreprocess::FindStep(int32_t id) const {
    for (int i = 0; i < step_count_; ++i)
        if (steps_[i].id == id) return i;
    return -1;
}

// Colour conversion, colour adaption, rotation, crop and content detection: the head of the
// full, base and rebuild plans.
void krvCEncPreprocess::PlanHead(plan& s, uint32_t* mask) {
    // AddPicture fails only for allocation or a full list; the caller sees it in the count.
    if (s.seq->color_convert != 0 && AddPicture(s, step::colour_convert, s.even) == 0) {
        *mask |= 0x2;
        if (s.seq->color_convert == 1) ns_util::krv_ensure_picture_buffer(&convert_, s.even, 1280);
    }
    if (s.seq->color_adapt != 0 && AddPicture(s, step::colour_adapt, s.size) == 0) *mask |= 0x2000;
    if (s.seq->rotate != 0) {
        krv_size size = s.size;
        krvRect rect = s.rect;
        krvRotateRect(rotation_, &size, &rect);
        if (AddPicture(s, step::rotate, {align16(size.width), align16(size.height)}) == 0) {
            s.size = size;
            s.rect = rect;
            steps_[s.last_picture].out.region_width = size.width;
            steps_[s.last_picture].out.region_height = size.height;
            *mask |= 0x4;
        }
    }
    content_on_source_ = s.seq->content_detect == 1 && same_size(s.size, s.layer_size());
    if (content_on_source_ && (s.rect.x > 0 || s.rect.y > 0) &&
        AddPicture(s, step::crop_or_pad, {s.rect.width, s.rect.height}) == 0)
        s.rect = {0, 0, s.rect.width, s.rect.height};
    if (s.seq->content_detect != 0) AddDetector(s, step::content_detect);
}

bool krvCEncPreprocess::DownsamplerPermitted() const {
    // In test mode the test control decides per layer, as it prints it.
    if (session_.test_layer && test_control_ && test_control_->enable) return *session_.test_layer != 0;
    return downsampler_permitted_ != 0;
}

int krvCEncPreprocess::ScaleMethod(krv_size in, krv_size out) const {
    const krvSeqPreprocConfig& seq = *session_.seq;
    const int64_t in_area = int64_t(align16(in.width)) * align16(in.height);
    const int64_t out_area = int64_t(align16(out.width)) * align16(out.height);
    if (DownsamplerPermitted() && (encode_mode_ == 0 || encode_mode_ == 1) && usage_ > 1 && level_ == 2 &&
        in_area >= 235520 && out_area >= 15361 && out_area <= 76800)
        return step::downsample;
    if (((encode_mode_ == 4 || encode_mode_ == 5) && usage_ == 0) || seq.pad) return step::upscale;
    return step::scale;
}

krv_result krvCEncPreprocess::PlanFull(plan& s, uint32_t* mask, bool base) {
    PlanHead(s, mask);
    const int32_t scale = s.seq->scale;
    const krv_size scaled{scaled_even(s.size.width, scale), scaled_even(s.size.height, scale)};
    const krv_size scaled_out = s.seq->pad ? s.layer_size() : scaled;
    if (scale > 0 && scale < kUnitScale) {
        const int method = ScaleMethod(s.size, scaled);
        if (const krv_result e = AddPicture(s, method, scaled_out); e != 0) return e;
        *mask |= 1u << method;
        s.rect = {0, 0, scaled.width, scaled.height};
    }
    if (s.seq->spatial_denoise != 0) {
        if (const krv_result e = AddPicture(s, step::denoise, s.size); e != 0) return e;
        *mask |= 0x10;
    }
    if (scale > kUnitScale) {
        if (const krv_result e = AddPicture(s, step::upscale, scaled_out); e != 0) return e;
        *mask |= 0x20;
        s.rect = {0, 0, scaled.width, scaled.height};
    }
    if (!base && s.layer->sharpen != 0) {
        if (const krv_result e = AddPicture(s, step::sharpen, s.size); e != 0) return e;
        *mask |= 0x400;
    }
    if (krvRectsDiffer(s.rect, s.layer_rect())) {
        if (const krv_result e = AddPicture(s, step::crop_or_pad, s.layer_size()); e != 0) return e;
        s.rect = s.layer_rect();
    }
    if (s.seq->scroll_detect != 0) {
        AddDetector(s, step::scroll_detect);
        *mask |= 0x40;
    }
    if (!base && s.layer->scene_change_detect != 0) AddDetector(s, step::scene_change);
    if ((encode_mode_ == 4 || encode_mode_ == 5) && s.seq->content_detect == 0) content_skipped_ = 1;

    if (const krv_result e = FillContentAux(s, rc::content_no_position); e != 0) return e;
    if (const krv_result e = FillScrollAux(s); e != 0) return e;
    return base ? 0 : SetSceneChangeInput(s, rc::scene_no_position);
}

krv_result krvCEncPreprocess::PlanRebuild(plan& s, uint32_t* mask) {
    PlanHead(s, mask);
    if ((s.seq->scale != kUnitScale || krvRectsDiffer(s.rect, s.layer_rect())) && s.last_picture >= 0) {
        // Nothing reaches the layer's picture: the last picture step writes a scratch picture.
        const int k = std::min(step_count_, kMaxSteps - 1);
        if (const krv_result e = ns_util::krv_ensure_picture_buffer(&scratch_[k], s.even, 1280); e != 0) return e;
        const krvPicture old = steps_[s.last_picture].out;
        steps_[s.last_picture].out = scratch_[k];
        for (int i = s.last_picture + 1; i < step_count_; ++i)
            if (steps_[i].in.plane[0] == old.plane[0]) steps_[i].in = steps_[i].out = scratch_[k];
    }
    return FillContentAux(s, rc::rebuild_content_no_position);
}

krv_result krvCEncPreprocess::PlanLayer(plan& s, uint32_t* mask) {
    const int32_t scale = s.layer->scale;
    if (scale != kUnitScale && scale > 0) {
        const krv_size out{scaled_even(s.size.width, scale), scaled_even(s.size.height, scale)};
        const int method = scale < kUnitScale ? ScaleMethod(s.size, out) : step::upscale;
        if (const krv_result e = AddPicture(s, method, out); e != 0) return e;
        *mask |= 1u << method;
        s.rect = {0, 0, out.width, out.height};
    }
    if (s.layer->sharpen != 0) {
        if (const krv_result e = AddPicture(s, step::sharpen, s.size); e != 0) return e;
        *mask |= 0x400;
    }
    if (krvRectsDiffer(s.rect, s.layer_rect())) {
        if (const krv_result e = AddPicture(s, step::crop_or_pad, s.layer_size()); e != 0) return e;
        s.rect = s.layer_rect();
    } else if (step_count_ == 0) {
        // The layer's picture is always written.
        if (const krv_result e = AddPicture(s, step::crop_copy, s.size); e != 0) return e;
    }
    if (s.layer->scene_change_detect != 0) AddDetector(s, step::scene_change);
    return SetSceneChangeInput(s, rc::layer_scene_no_position);
}

krv_result krvCEncPreprocess::FillContentAux(plan& s, krv_result missing) {
    const int i = FindStep(step::content_detect);
    if (i < 0) return 0;
    if (i == 0) return missing;
    krvPreprocStep& st = steps_[i];
    st.aux = {};
    if (content_on_source_ && session_.previous[0]) {
        st.aux = *session_.previous[0];
    } else if (s.seq->detect_complx_companion != 0) {
        const krv_size size{align16(st.in.region_width), align16(st.in.region_height)};
        if (const krv_result e = ns_util::krv_ensure_picture_buffer(&detect_[0], size, 1280); e != 0) return e;
        st.aux = detect_[0];
    }
    if (s.seq->text_flags[0] == 0) st.aux = {};
    return 0;
}

krv_result krvCEncPreprocess::FillScrollAux(plan& s) {
    const int i = FindStep(step::scroll_detect);
    if (i < 0) return 0;
    if (i == 0) return rc::scroll_no_position;
    krvPreprocStep& st = steps_[i];
    st.aux = {};
    const bool on_source = st.in.region_width == s.even.width && st.in.region_height == s.even.height;
    if (on_source && session_.previous[1]) {
        st.aux = *session_.previous[1];
    } else {
        const krv_size size{st.in.region_width, st.in.region_height};
        if (const krv_result e = ns_util::krv_ensure_picture_buffer(&detect_[1], size, 1280); e != 0) return e;
        st.aux = detect_[1];
    }
    if (s.seq->scroll_flags[0] == 0) st.aux = {};
    return 0;
}

krv_result krvCEncPreprocess::SetSceneChangeInput(plan& s, krv_result missing) {
    const int i = FindStep(step::scene_change);
    if (i < 0) return 0;
    if (i == 0) return missing;
    krvPreprocStep& st = steps_[i];
    st.aux = {};
    const int cls = s.layer->frame_class;
    if (cls == 1) {
        if (session_.previous[2]) st.aux = *session_.previous[2];
        return 0;
    }
    krv_size size{st.in.region_width, st.in.region_height};
    if (cls == 2) {
        size = {((size.width + 3) / 4 + 1) & ~1, ((size.height + 3) / 4 + 1) & ~1};
        if (const krv_result e = ns_util::krv_ensure_picture_buffer(&scene_pic_[1], size, 1280); e != 0) return e;
    }
    if (const krv_result e = ns_util::krv_ensure_picture_buffer(&scene_pic_[0], size, 1280); e != 0) return e;
    st.aux = scene_pic_[0];
    return 0;
}

// ---- running

krv_result krvCEncPreprocess::ConvertColour(krvPicture* output, krvPicture* input) {
    if (!loader_) return rc::convert_no_loader;
    if (Library() == nullptr) return rc::convert_no_library;
    return Library()->Process(step::colour_convert, input, output);
}

krvRoiRecords* krvCEncPreprocess::FollowedRoi() const {
    return pass_ == 2 ? session_.layer_roi : session_.roi_source;
}

int32_t krvCEncPreprocess::FollowedScale() const {
    return pass_ == 2 ? session_.layer->scale : session_.seq->scale;
}

krv_result krvCEncPreprocess::RunSteps() {
    if (!loader_) return rc::run_no_loader;
    krvIVpp* vpp = Library();
    if (vpp == nullptr) return rc::run_no_library;
    krvRoiRecords* roi = FollowedRoi();
    krv_result code = 0;
    for (int i = 0; i < step_count_ && (code & 0xffff) == 0; ++i) {
        krvPreprocStep& st = steps_[i];
        switch (st.id) {
            case step::none:
                break;
            case step::colour_convert:
                code = RunColourConvert(st);
                break;
            case step::rotate:
                if ((code = vpp->SetParamPacked(step::rotate, &rotation_)) & 0xffff) break;
                if ((code = vpp->Process(step::rotate, &st.in, &st.out)) & 0xffff) break;
                if (roi) krvRotateRoiRecords(rotation_, st.in.region_width, st.in.region_height, roi);
                break;
            case step::scale:
            case step::upscale:
            case step::downsample:
            case step::denoise:
                side_[i] = {st.out.region_x, st.out.region_y, st.out.region_width, st.out.region_height};
                st.out.side_info = &side_[i];
                st.out.side_info_size = ns_vpp::kKrvSideRegionTag;
                if ((code = vpp->Process(uint32_t(st.id), &st.in, &st.out)) & 0xffff) break;
                if (st.id != step::denoise && roi)
                    krvScaleRoiRecords(FollowedScale(), st.out.region_width, st.out.region_height, roi);
                break;
            case step::scroll_detect:
                code = RunScroll(st);
                break;
            case step::colour_adapt:
                // The colour-adaption block: its range switch, then the switch itself.
                if ((code = vpp->SetParamPacked(step::colour_adapt, &session_.seq->color_range2)) & 0xffff) break;
                code = vpp->Process(step::colour_adapt, &st.in, &st.out);
                break;
            case step::crop_copy:
                st.out.format = ns_util::VIDEOFMT_I420;
                code = ns_util::krv_copy_picture_region(&st.out, st.in);
                break;
            case step::crop_or_pad:
                if ((code = krvPadCopyPicture(st.in, &st.out)) & 0xffff) break;
                if (roi)
                    krvOffsetRoiRecords({st.in.region_width, st.in.region_height},
                                        {st.out.region_width, st.out.region_height}, roi);
                break;
            case step::pad_only:
                code = krvPadCopyPicture(st.in, &st.out);
                break;
            case step::content_detect:
                code = RunContent(st);
                break;
            case step::scene_change:
                code = RunScene(st);
                break;
            default:
                code = vpp->Process(uint32_t(st.id), &st.in, &st.out);
                break;
        }
    }
    if ((code & 0xffff) || analysing_) return code;
    return RunRoiOutput();
}

krv_result krvCEncPreprocess::RunColourConvert(krvPreprocStep& st) {
    krvIVpp* vpp = Library();
    krvSeqPreprocConfig& seq = *session_.seq;
    krv_result code = vpp->SetParamPacked(step::colour_convert, &seq.color_range);
    if (code & 0xffff) return code;
    if (seq.color_convert == 1) {
        const krvRoiRecords* roi = session_.roi_source;
        if (seq.region_mode_changed != 0 || roi == nullptr) {
            krvPicture in = st.in, out = convert_;
            in.region_width = out.region_width = even_up(st.in.region_width);
            in.region_height = out.region_height = even_up(st.in.region_height);
            if ((code = vpp->Process(step::colour_convert, &in, &out)) & 0xffff) return code;
        } else {
            for (int r = 0; r < roi->regions.count && roi->regions.rects; ++r) {
                const int32_t* rect = roi->regions.rects + 4 * r;
                krvPicture in = st.in, out = convert_;
                const int x = std::clamp(rect[0], 0, convert_.width), y = std::clamp(rect[1], 0, convert_.height);
                const int w = std::min(even_up(rect[2]), convert_.width - x);
                const int h = std::min(even_up(rect[3]), convert_.height - y);
                if (w <= 0 || h <= 0) continue;
                set_region(&in, st.in.region_x + x, st.in.region_y + y, w, h);
                set_region(&out, x, y, w, h);
                if ((code = vpp->Process(step::colour_convert, &in, &out)) & 0xffff) return code;
            }
        }
        return ns_util::krv_copy_picture_region(&st.out, convert_);
    }
    st.in.region_width = even_up(st.in.region_width);
    st.in.region_height = even_up(st.in.region_height);
    st.out.region_width = even_up(st.out.region_width);
    st.out.region_height = even_up(st.out.region_height);
    if ((code = vpp->SetParamPacked(step::colour_convert | kPackedThreads, &thread_count_)) & 0xffff) return code;
    return vpp->Process(step::colour_convert, &st.in, &st.out);
}

krv_result krvCEncPreprocess::RunContent(krvPreprocStep& st) {
    if (st.out.plane[0] != st.in.plane[0]) return rc::content_not_in_place;
    if (!content_) {
        krv_result made = 0;
        content_ = ns_util::krv_make_unique<krvCContentDetect>(ns_util::g_krvCpuFlags, &made);
        if (!content_ || made != 0) {
            content_.reset();
            return rc::content_not_made;
        }
    }
    krvSeqPreprocConfig& seq = *session_.seq;
    krvRoiRecords* roi = FollowedRoi();
    krvContentRegions none{};
    krv_result code;
    if ((code = content_->SetParam(krvCContentDetect::kRegions, roi ? &roi->regions : &none)) & 0xffff) return code;
    if ((code = content_->SetParam(krvCContentDetect::kThreadPool, pool_)) & 0xffff) return code;
    if ((code = content_->SetParam(krvCContentDetect::kReference, &st.aux)) & 0xffff) return code;
    if ((code = content_->SetParam(krvCContentDetect::kMode, &seq.detect_complx)) & 0xffff) return code;
    if ((code = content_->Process(&st.in, &st.out)) & 0xffff) return code;
    content_->GetParam(krvCContentDetect::kContentFlag, &content_flag_);
    seq.content_flag = content_flag_;
    krvContentMap* map = nullptr;
    content_->ProcessEx(krvCContentDetect::kMapRecord, nullptr, reinterpret_cast<krvPicture*>(&map));
    seq.content_map = map;
    if (seq.detect_complx_companion != 0 && seq.text_flags[1] == 0) {
        // The next frame's reference: the picture as the detector saw it, in whole macroblocks.
        krvPicture in = st.in;
        in.region_width = align16(in.region_width);
        in.region_height = align16(in.region_height);
        if ((code = ns_util::krv_ensure_picture_buffer(&detect_[0], {in.region_width, in.region_height}, 1280)) != 0)
            return code;
        return ns_util::krv_copy_picture_region(&detect_[0], in);
    }
    return 0;
}

krv_result krvCEncPreprocess::RunScene(krvPreprocStep& st) {
    if (st.out.plane[0] != st.in.plane[0]) return rc::scene_not_in_place;
    if (!scene_) {
        scene_.reset(krvCSceneChangeDetect::Create());
        if (!scene_) return rc::scene_not_made;
    }
    krvLayerEncodeConfig& layer = *session_.layer;
    krvPicture input = st.in;
    krv_result code;
    if (layer.frame_class == 2) {
        krvPicture& reduced = scene_pic_[1];
        reduced_side_ = {reduced.region_x, reduced.region_y, reduced.region_width, reduced.region_height};
        reduced.side_info = &reduced_side_;
        reduced.side_info_size = ns_vpp::kKrvSideRegionTag;
        if ((code = Library()->Process(step::quarter_nearest, &st.in, &reduced)) & 0xffff) return code;
        input = reduced;
    }
    if (content_flag_ == 0 && layer.scene_change_switch != 0) {
        int32_t fade = layer.wp == 1 && layer.wp_mode == 1;
        krvPicture out = st.out;
        if ((code = scene_->SetParam(krvCSceneChangeDetect::kReference, &st.aux)) & 0xffff) return code;
        if ((code = scene_->SetParam(krvCSceneChangeDetect::kFadeRetest, &fade)) & 0xffff) return code;
        if ((code = scene_->Process(&input, &out)) & 0xffff) return code;
        if ((code = scene_->GetParam(krvCSceneChangeDetect::kSceneChange, &layer.scene_change_result)) & 0xffff)
            return code;
    }
    if (layer.frame_class == 0 || layer.frame_class == 2) {
        // The next frame's reference.
        krvPicture& next = scene_pic_[0];
        if (input.format != ns_util::VIDEOFMT_I420 || next.format != ns_util::VIDEOFMT_I420)
            return rc::reference_bad_format;
        if (next.region_width < input.region_width || next.region_height < input.region_height)
            return rc::reference_too_small;
        for (int y = 0; y < input.region_height; ++y)
            std::memcpy(next.plane[0] + ptrdiff_t(next.region_y + y) * next.stride[0] + next.region_x,
                        input.plane[0] + ptrdiff_t(input.region_y + y) * input.stride[0] + input.region_x,
                        size_t(input.region_width));
    }
    return 0;
}

krv_result krvCEncPreprocess::RunScroll(krvPreprocStep& st) {
    if (st.out.plane[0] != st.in.plane[0]) return rc::scroll_not_in_place;
    krvIVpp* vpp = Library();
    krvSeqPreprocConfig& seq = *session_.seq;
    krv_result code = 0;
    if (content_flag_ == 1 && seq.scroll_flags[0] != 0) {
        krvRoiRecords* roi = FollowedRoi();
        if ((code = vpp->SetParamPacked(step::scroll_detect, &st.aux)) & 0xffff) return code;
        // The detector reads its rectangles with a result word each: the changed regions
        // and one offset per region of this frame.
        const int32_t count = roi && roi->regions.rects ? std::max(0, roi->regions.count) : 0;
        scroll_results_.assign(size_t(count), 0);
        ns_vpp::krvScrollList list{roi ? roi->regions.rects : nullptr, scroll_results_.data(), count};
        if ((code = vpp->SetParamPacked(step::scroll_detect | kScrollRegions, &list)) & 0xffff) return code;
        if ((code = vpp->Process(step::scroll_detect, &st.in, &st.out)) & 0xffff) return code;
    }
    if (seq.scroll_flags[1] == 0) {
        if ((code = ns_util::krv_ensure_picture_buffer(&detect_[1], {st.in.region_width, st.in.region_height}, 1280)) !=
            0)
            return code;
        return ns_util::krv_copy_picture_region(&detect_[1], st.in);
    }
    return code;
}

krv_result krvCEncPreprocess::RunRoiOutput() {
    const krvRoiFrameRecord* record = session_.frame_roi;
    if (record == nullptr || record->disabled != 0 || step_count_ == 0) return 0;
    krvIVpp* vpp = Library();
    krvPicture local = record->picture;
    krvPicture* last = &steps_[step_count_ - 1].out;
    krvRoiRecords* layer_copy = session_.layer_roi;
    void* table = layer_copy ? static_cast<void*>(&layer_copy->table) : nullptr;
    krv_result code = 0;
    if (pass_ == 0 || pass_ == 2) {
        if (record->type == 1) {
            code = vpp->Control(step::roi_output, &local, table);
        } else if (record->type == 2) {
            krvPicture sized = local;
            sized.plane[0] = sized.plane[1] = sized.plane[2] = nullptr;
            if (session_.roi_source) {
                sized.width = sized.region_width = session_.roi_source->descriptor.width;
                sized.height = sized.region_height = session_.roi_source->descriptor.height;
            }
            code = vpp->Control(step::roi_output, &sized, table);
        } else if (record->type == 0) {
            if ((code = vpp->SetParamPacked(step::roi_output | 6u << 24, &local)) & 0xffff) return code;
            code = vpp->Control(step::roi_output | 7u << 24, last, nullptr);
        }
        if (code & 0xffff) return code;
    }
    if ((pass_ == 0 || pass_ == 1) && record->type == 2) {
        if ((code = vpp->SetParamPacked(step::roi_output | 6u << 24, &local)) & 0xffff) return code;
        code = vpp->Control(step::roi_output | 16u << 24, last, nullptr);
    }
    return code;
}

// ---- geometry

void krvRotateRect(int t, krv_size* size, krvRect* r) {
    const int w = size->width, h = size->height;
    switch (t) {
        case 1:
            *r = {h - r->y - r->height, r->x, r->height, r->width};
            *size = {h, w};
            break;
        case 2:
            *r = {w - r->x - r->width, h - r->y - r->height, r->width, r->height};
            break;
        case 3:
            *r = {r->y, w - r->x - r->width, r->height, r->width};
            *size = {h, w};
            break;
        default:
            break;
    }
}

void krvRotateRoiRecords(int t, int width, int height, krvRoiRecords* records) {
    if (t < 1 || t > 3) return;
    krv_size size{width, height};
    krvRotateRect(t, &size, &records->descriptor);
    for (int i = 0; i < records->regions.count && records->regions.rects; ++i) {
        auto* r = reinterpret_cast<krvRect*>(const_cast<int32_t*>(records->regions.rects + 4 * i));
        krv_size s{width, height};
        krvRotateRect(t, &s, r);
    }
    const int n = std::clamp(records->table.count, 0, int(std::size(records->table.rects)));
    for (int i = 0; i < n; ++i) {
        krvRoiRect& r = records->table.rects[i];
        const krvRoiRect o = r;
        if (t == 1) r = {1 - o.y1, o.x0, 1 - o.y0, o.x1};
        if (t == 2) r = {1 - o.x1, 1 - o.y1, 1 - o.x0, 1 - o.y0};
        if (t == 3) r = {o.y0, 1 - o.x1, o.y1, 1 - o.x0};
    }
}

namespace {
int scale_coord(int v, int32_t s) {
    return std::max<int64_t>(0, (int64_t(v) * s + 32768) >> 16);
}
void scale_rect(krvRect* r, int32_t s, int width, int height) {
    r->x = scale_coord(r->x, s);
    r->y = scale_coord(r->y, s);
    r->width = std::min(scale_coord(r->width, s), width);
    r->height = std::min(scale_coord(r->height, s), height);
}
}  // namespace

void krvScaleRoiRecords(int32_t s, int width, int height, krvRoiRecords* records) {
    scale_rect(&records->descriptor, s, width, height);
    for (int i = 0; i < records->regions.count && records->regions.rects; ++i)
        scale_rect(reinterpret_cast<krvRect*>(const_cast<int32_t*>(records->regions.rects + 4 * i)), s, width, height);
}

void krvOffsetRoiRecords(krv_size source, krv_size target, krvRoiRecords* records) {
    const int ox = (((target.width - source.width) >> 1) + 1) & ~1;
    const int oy = (((target.height - source.height) >> 1) + 1) & ~1;
    records->descriptor.x += ox;
    records->descriptor.y += oy;
    for (int i = 0; i < records->regions.count && records->regions.rects; ++i) {
        auto* r = reinterpret_cast<krvRect*>(const_cast<int32_t*>(records->regions.rects + 4 * i));
        r->x += ox;
        r->y += oy;
    }
    if (target.width <= 0 || target.height <= 0) return;
    const int n = std::clamp(records->table.count, 0, int(std::size(records->table.rects)));
    for (int i = 0; i < n; ++i) {
        krvRoiRect& r = records->table.rects[i];
        r.x0 = (r.x0 * float(source.width) + float(ox)) / float(target.width);
        r.x1 = (r.x1 * float(source.width) + float(ox)) / float(target.width);
        r.y0 = (r.y0 * float(source.height) + float(oy)) / float(target.height);
        r.y1 = (r.y1 * float(source.height) + float(oy)) / float(target.height);
    }
}

void krvPadCopyPlane(const uint8_t* source, int source_stride, int width, int height, uint8_t* target,
                     int target_stride, int target_width, int target_height, int left, int top, uint8_t fill) {
    for (int y = 0; y < target_height; ++y) {
        uint8_t* row = target + ptrdiff_t(y) * target_stride;
        if (y < top || y >= top + height) {
            std::memset(row, fill, size_t(target_width));
            continue;
        }
        std::memset(row, fill, size_t(left));
        std::memcpy(row + left, source + ptrdiff_t(y - top) * source_stride, size_t(width));
        std::memset(row + left + width, fill, size_t(target_width - left - width));
    }
}

krv_result krvPadCopyPicture(const krvPicture& s, krvPicture* t) {
    const int dw = t->region_width - s.region_width, dh = t->region_height - s.region_height;
    if (dw < 0 || dh < 0) return rc::pad_too_small;
    const int left = ((dw / 2) + 1) & ~1, top = ((dh / 2) + 1) & ~1;
    krvPadCopyPlane(s.plane[0] + ptrdiff_t(s.region_y) * s.stride[0] + s.region_x, s.stride[0], s.region_width,
                    s.region_height, t->plane[0] + ptrdiff_t(t->region_y) * t->stride[0] + t->region_x, t->stride[0],
                    t->region_width, t->region_height, left, top, 0);
    for (int c = 1; c < 3; ++c)
        krvPadCopyPlane(s.plane[c] + ptrdiff_t(s.region_y / 2) * s.stride[c] + s.region_x / 2, s.stride[c],
                        s.region_width / 2, s.region_height / 2,
                        t->plane[c] + ptrdiff_t(t->region_y / 2) * t->stride[c] + t->region_x / 2, t->stride[c],
                        t->region_width / 2, t->region_height / 2, left / 2, top / 2, 128);
    return 0;
}

krv_result krvCropPictureView(krvPicture* p, const krvRect& r) {
    if (r.x < 0 || r.y < 0 || r.width > p->width || r.height > p->height) return rc::crop_outside;
    p->region_x = r.x, p->region_y = r.y;
    p->plane[0] += r.x + ptrdiff_t(r.y) * p->stride[0];
    for (int c = 1; c < 3; ++c)
        if (p->plane[c]) p->plane[c] += r.x / 2 + ptrdiff_t(r.y / 2) * p->stride[c];
    p->width = p->region_width = r.width;
    p->height = p->region_height = r.height;
    return 0;
}

int krvRectsDiffer(const krvRect& a, const krvRect& b) {
    return a.x != b.x || a.y != b.y || a.width != b.width || a.height != b.height;
}

int32_t krvRoundHalfAway(double x) {
    return int32_t(x > 0 ? x + 0.5 : x - 0.5);
}

int krvCompareAlignedSizes(krv_size a, krv_size b) {
    const krv_size a16{align16(a.width), align16(a.height)}, b16{align16(b.width), align16(b.height)};
    if (same_size(a16, b16)) return 0;
    return int64_t(a16.width) * a16.height < int64_t(b16.width) * b16.height ? -1 : 1;
}

}  // namespace ns_avc
