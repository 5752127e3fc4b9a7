/*
 * Codes the frames of one layer over one of three routes: the software core, a hardware encoder,
 * or a finished stream passed through. EncodeFrame prepares the layer, asks whether the frame is
 * dropped and hands over to the route; a change of route requests a key frame. The software route
 * pre-processes into a source picture of the core, codes it and packs the units, while
 * pass-through decodes the stream to learn its facts and then rewrites its units. Both end in
 * record_, buffer_ and frame_info_, which the session owns and the caller's output only points to.
 */
#include "codec/avc/krv_enc_session.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>

#include "codec/avc/krv_dec_picture.h"
#include "codec/avc/krv_decoder.h"
#include "codec/avc/krv_enc_bitstream.h"
#include "codec/avc/krv_enc_multi_session.h"
#include "codec/avc/krv_enc_preproc.h"
#include "codec/avc/krv_enc_test_control.h"
#include "codec/avc/krv_encode_config.h"
#include "codec/util/krv_memory.h"
#include "codec/util/krv_picture_helpers.h"

namespace ns_avc {

using ns_util::krv_failed;
namespace rc = krv_session_rc;
namespace ctl = krv_enc_core_control;

namespace {

// PassThroughFrame copies the configuration's bits-info block into the SEI writer's payload in one
// piece, so differing sizes have to stop the build.
static_assert(krvCEncodeConfig::kBitsInfoBytes == krvCBitsInfoSEIWriter::kPayloadWordsBytes);

// Items are grown with this many to spare, so that a frame rarely reallocates them.
constexpr int kItemReserve = 257;

// Change codes of a resolution slot.
constexpr int kSlotNew = 2, kSlotResolution = 4, kSlotProfile = 5, kSlotReferences = 6;

}  // namespace

// ---- construction

std::unique_ptr<krvIEncodeSession> krvCEncodeSession::Create(int kind, krvCEncTestControl* test_control,
                                                             krvCEncodeConfig* config, krvCEncPreprocess* preprocess,
                                                             krvIEventCallBack* callback) {
    // Kind 1 gives the session for several spatial layers; every other value gives the plain one.
    if (kind == 1)
        return ns_util::krv_make_unique<krvCEncodeMultiSpatialSession>(test_control, config, preprocess,
                                                                       callback);
    return ns_util::krv_make_unique<krvCEncodeSession>(test_control, config, preprocess, callback);
}

// The four pointers are borrowed: neither Uninit nor the destructor frees them, so what they point
// to has to outlive the session.
krvCEncodeSession::krvCEncodeSession(krvCEncTestControl* test_control, krvCEncodeConfig* config,
                                     krvCEncPreprocess* preprocess, krvIEventCallBack* callback)
    : test_control_(test_control), config_(config), preprocess_(preprocess), callback_(callback) {}

krvCEncodeSession::~krvCEncodeSession() {
    Uninit();
}

// Can be called again, since it starts by undoing an earlier set-up. A later failure takes down
// whatever was built so far through fail() and is reported as init_failed, whatever the cause.
krv_result krvCEncodeSession::Init() {
    Uninit();
    if (!config_ || !preprocess_) return rc::init_failed;
    mode_ = config_->mode();
    // The screen-content modes code with the screen-content core.
    const int variant = krvIsScreenMode(mode_) ? 1 : 0;
    krv_result code = 0;
    const auto fail = [this] {
        Uninit();
        return rc::init_failed;
    };
    // The pool comes first because the core is created with a pointer to it.
    if (!threads_.CreateThreadMgr(threads_.DefaultThreadNum(), &code)) return fail();
    core_ = krvCEncoderCore::Create(variant, &threads_, &code);
    if (!core_) return fail();
    core_->SetRateEnvironment(config_->clock(), config_->print_out());
    errors_ = std::make_unique<ns_util::krvCErrHelp>(callback_);
    if (krv_failed(CreateCheckDecoder())) return fail();
    sei_ = krvCSEIBufWriter::Create();
    if (!sei_) return fail();
    // The SEI writer gets pointers to session members, so values written to sei_frame_ and
    // sei_settings_ later reach it without another call.
    sei_->frameInfo = &sei_frame_;
    sei_->settings = &sei_settings_;
    // The core's slice jobs and the pre-processing library share the session's workers.
    if (krv_failed(preprocess_->ShareThreadPool(&threads_))) return fail();
    roi_source_ = std::make_unique<krvRoiRecords>();
    layer_roi_ = std::make_unique<krvRoiRecords>();
    // Set last, because the frame methods take it as proof that every part exists.
    initialised_ = 1;
    return 0;
}

krv_result krvCEncodeSession::CreateCheckDecoder() {
    // Odd modes pass streams of the second decoder kind through, even ones of the first.
    const int kind = mode_ & 1;
    auto decoder = krvCDecoderWrapper::Create(kind);
    if (!decoder) return rc::init_failed;
    krvDecoderInitParam init{0, nullptr, callback_, 0};
    krv_result code = decoder->Init(&init, krv_decoder_mode::kCollect);
    if (krv_failed(code)) return code;
    const int usage = config_->current().nConnectMode & 0xff;
    // Usage 1 or 3 gives the word 2, and usage 0 puts the source's own high byte into bits 8 and
    // up, so a 3 there becomes 768. Any other usage is passed on as it is.
    ns_util::krvDecodeOption option{};
    // The check decoder follows the stream's tuning: one tuned for several layers or a
    // transcoded source is checked as a layered one, a plain stream keeps its source.
    option.optionWord = static_cast<uint16_t>(usage == 1 || usage == 3 ? 2
                                              : usage == 0             ? config_->found().usage_high << 8
                                                                       : usage);
    option.ppLevel = kind == 0 ? 2 : 0;
    if (krv_failed(code = decoder->SetOption(7, &option))) return code;
    uint16_t selector = 258;
    if (krv_failed(code = decoder->SetParam(0x800003, &selector, nullptr))) return code;
    // Stored only after every step succeeded, so check_decoder_ does not hold a decoder that is
    // half set up.
    check_decoder_ = std::move(decoder);
    return 0;
}

// Brings back the state before Init and can be repeated, as freed pointers are cleared. The
// hardware encoder belongs to the configuration and is only forgotten here, while the hardware
// picture's memory is the session's own and is freed.
krv_result krvCEncodeSession::Uninit() {
    threads_.Reset();
    check_decoder_.reset();
    core_.reset();
    errors_.reset();
    ns_util::krv_aligned_free(buffer_);
    buffer_ = nullptr;
    output_capacity_ = 0;
    items_.reset();
    item_capacity_ = 0;
    record_ = {};
    sei_.reset();
    // Statistic takes any value but 0 as armed, so the first gated report after a new set-up goes
    // out.
    armed_ = -1;
    initialised_ = 0;
    external_ = previous_external_ = 0;
    hw_core_ = nullptr;
    hw_assignment_ = 0;
    ns_util::krv_aligned_free(hw_picture_.plane[0]);
    hw_picture_ = {};
    return 0;
}

krv_result krvCEncodeSession::Control(int id, void* value, void** out) {
    if (!core_) return rc::no_core;
    return core_->Control(static_cast<uint32_t>(id), value, out);
}

// layer_ picks the layer's configuration and slot_ its entry in the change codes; both are stored
// even when there is no core yet. roi_assist_ is a member, so the pointer given to the core stays
// valid after the return.
krv_result krvCEncodeSession::SelectLayer(int layer, int slot) {
    layer_ = layer;
    slot_ = slot;
    if (!core_) return rc::no_core;
    roi_assist_ = {&assist_, &sei_frame_};
    return core_->Control(ctl::kRoiData, &roi_assist_, nullptr);
}

// ---- statistics

void krvCEncodeSession::Statistic(bool gated, const char* format, ...) {
    // A gated line goes out once and is then held back until an IDR or refresh picture arms it
    // again, so a run of failing frames gives one report instead of many.
    if (gated) {
        if (!armed_) return;
        armed_ = 0;
    }
    if (!errors_) return;
    char line[128];
    va_list args;
    va_start(args, format);
    std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    // The finished text is passed as an argument, so a percent sign in it is not read as a format.
    // vsnprintf has already cut it to 127 characters.
    errors_->Report(0, "%s", line);
}

// Reports a failed frame, asks for a key frame so that coding can start afresh, and returns the
// code unchanged for the caller to pass on. The type reported is the last one stored, which can
// still be the previous frame's.
krv_result krvCEncodeSession::Fail(krv_result code) {
    const krvLayerEncodeConfig& l = config_->layer(layer_);
    Statistic(true, "[E]=%d,%d,%dx%d", static_cast<int>(code), picture_type_, krvEvenUp(l.width),
              krvEvenUp(l.height));
    config_->RequestKeyFrame(layer_, 0);
    return code;
}

// Zero means that nothing was coded since the last start. Both counters are raised after each
// coded frame, so the frame following an IDR picture sees 1.
void krvCEncodeSession::ResetRouteCounters() {
    frames_since_idr_ = 0;
    frames_since_base_ = 0;
}

// ---- one frame

krv_result krvCEncodeSession::EncodeFrame(const krvEncFrameInput* input, krvEncodeOutput* output) {
    // A dropped frame returns success before its time is fetched, and the picture index moves on
    // only after a successful encode. The time is cut to 16 bits, so 65536 becomes 0.
    krv_result code = PrepareLayer();
    if (krv_failed(code)) return code;
    int dropped = 0;
    code = CheckFrameDrop(input, &dropped);
    if (krv_failed(code) || dropped) return code;
    // The frame time: the configuration's counter, or the decoded source's own when a stream
    // is re-encoded with its decisions.
    code = EncodeSoftware(input, output, static_cast<uint16_t>(config_->UpdateFromTranscodeInput()));
    if (!krv_failed(code)) config_->AdvancePictureIndex();
    return code;
}

krv_result krvCEncodeSession::PrepareLayer() {
    if (!initialised_) return rc::prepare_not_initialised;
    const int change = config_->slot_codes()[slot_];
    // Each of these four changes needs the core opened again. Timing, counters and a pending run
    // of drops belong to the old stream and are cleared with it.
    if (change == kSlotNew || change == kSlotResolution || change == kSlotProfile || change == kSlotReferences) {
        const krv_result code = core_->Open(&config_->mutable_layer(layer_));
        if (krv_failed(code)) return Fail(code);
        config_->ResetLayerTiming(layer_);
        ResetRouteCounters();
        drop_countdown_ = 0;
    }
    const int external = config_->hint_flag(layer_);
    if (external && !config_->motion_hints()) return Fail(rc::external_without_source);
    // Compared with the value of the last frame, so that the switch and its key frame happen once
    // and not on every frame of the route.
    if (external != previous_external_) {
        SwitchRoute(external == 0);
        previous_external_ = external;
    }
    external_ = external;
    // Hardware encoders are looked up only for layer numbers below kHwEncLayers; any other layer
    // keeps the route it has.
    if (layer_ >= 0 && layer_ < kHwEncLayers) {
        krvCHwEncoderCore* hw = config_->hw_encoder(layer_);
        const int assignment = config_->hw_active(layer_);
        if (assignment && (!hw || !hw->IsUsable())) return Fail(rc::hardware_not_ready);
        // Another encoder object counts as a change of route even while the assignment stays on,
        // because it has not coded the pictures before.
        if (assignment != hw_assignment_ || hw != hw_core_) {
            SwitchRoute(assignment == 0);
            hw_core_ = hw;
            hw_assignment_ = assignment;
        }
    }
    return 0;
}

void krvCEncodeSession::SwitchRoute(int to_software) {
    // A new route starts a new sequence: the receiver must not predict across it.
    config_->RequestKeyFrame(layer_, 0);
    ResetRouteCounters();
    // H.264 wants two IDR pictures in a row to differ in idr_pic_id. When the last picture was an
    // IDR and the software core takes over with a key frame, it is handed the id that
    // PassThroughFrame keeps up to date.
    if (last_type_ == kEncPicIdr && to_software) {
        int id = idr_pic_id_;
        core_->Control(ctl::kIdrPicId, &id, nullptr);
    }
}

krv_result krvCEncodeSession::CheckFrameDrop(const krvEncFrameInput* input, int* dropped) {
    *dropped = 0;
    if (!initialised_) return rc::drop_not_initialised;
    // The countdown goes in by address; TakeDropCountdown is what fills it from the core's request
    // after a coded frame.
    if (config_->ShouldDropLayerFrame(layer_, &drop_countdown_) == 0) return 0;
    *dropped = 1;
    if (!AnalysesDroppedFrames() || (config_->current().nConnectMode & 0xff) > 2) return 0;
    // Screen content changes region by region: the regions of a frame that is not coded
    // are analysed now, or the next coded frame, which names only its own, would miss them.
    config_->PrepareTextDetect(layer_, frames_since_idr_);
    // Emptied before and after the run, because PointPreprocess passes on any description whose
    // first plane is set. The flag below is read only after PrepareTextDetect has had its turn.
    previous_text_ = {};
    if (config_->seq().text_flags[1]) DescribeLastCoded(&previous_text_);
    const krv_result code = PreprocessForAnalysis(input);
    previous_text_ = {};
    return krv_failed(code) ? Fail(code) : 0;
}

void krvCEncodeSession::DescribeLastCoded(ns_util::krvPicture* out) {
    *out = {};
    // Without an earlier picture the result stays empty, and PointPreprocess recognises that by
    // the missing first plane.
    krvCYuvPicture* last = nullptr;
    if (core_ && !krv_failed(core_->FindSourcePicture(&last, 0, 0)) && last) krvFillPictureInfo(out, *last);
}

bool krvCEncodeSession::AnalysesDroppedFrames() const {
    return krvIsScreenMode(mode_) && config_->frame().region_count > 0;
}

krv_result krvCEncodeSession::Preprocess(ns_util::krvPicture* output, const krvEncFrameInput* input) {
    // A layer's companion pre-processing takes its picture from the one prepared for every
    // layer; a lone session's plans the whole way from the input.
    return RunPreprocess(output, input, layer_, LayerShare() ? 2 : 0, layer_, true);
}

krv_result krvCEncodeSession::PreprocessForAnalysis(const krvEncFrameInput* input) {
    return RunAnalysis(input, layer_, 0, layer_);
}

krv_result krvCEncodeSession::ForwardToVpp(ns_util::krvPicture* a, ns_util::krvPicture* b) {
    if (!preprocess_) return krv_preproc_rc::convert_no_loader;
    return preprocess_->ConvertColour(a, b);
}

// An instance word of 2 marks the pre-processing as one layer's companion. Preprocess then runs
// pass 2 instead of 0, and text and scroll detection are left out.
bool krvCEncodeSession::LayerShare() const {
    return preprocess_ && preprocess_->instance_word() == 2;
}

void krvCEncodeSession::PrepareDetection() {
    // Text and scroll detection run on the whole picture, which a layer's share does not
    // prepare; their switches are the sequence's, so a layer coded beside others on the
    // pool leaves them to the shared pre-processing.
    if (!LayerShare()) {
        config_->PrepareTextDetect(layer_, frames_since_idr_);
        config_->PrepareScrollDetect(layer_, frames_since_idr_);
    }
    config_->PrepareSceneDetect(layer_, 1);
}

// Hands the pre-processing everything for one run: the session's records, modes, pass and the
// cropped input. Process or Analyse may follow only if this succeeded, as RunPreprocess and
// RunAnalysis ensure.
krv_result krvCEncodeSession::PointPreprocess(const krvEncFrameInput* input, int layer_index, int pass,
                                             int test_record, krvPreprocFrame* frame) {
    if (!input || !input->picture) return rc::no_input_picture;
    krvLayerEncodeConfig& layer = config_->mutable_layer(layer_index);
    if (pass != 2 && roi_source_) {
        // The steps move the regions with the picture: they work on a copy of the frame's.
        const int count = std::max(0, config_->frame().region_count);
        // regions_ is a member, so the raw pointer placed in roi_source_ holds until the next
        // assign, and a negative count is taken as 0. Pass 2 leaves the records as an earlier run
        // left them.
        regions_.assign(config_->regions(), config_->regions() + count);
        roi_source_->regions = {reinterpret_cast<const int32_t*>(regions_.data()), 0, count};
    }
    krvPreprocSession s;
    s.roi_source = roi_source_.get();
    s.layer_roi = layer_roi_.get();
    s.seq = &config_->mutable_seq();
    s.layer = &layer;
    s.step_mask[0] = &step_masks_[0];
    s.step_mask[1] = &step_masks_[1];
    s.rebuild = &rebuild_;
    if (previous_text_.plane[0]) s.previous[0] = &previous_text_;
    if (previous_scroll_.plane[0]) s.previous[1] = &previous_scroll_;
    if (previous_scene_.plane[0]) s.previous[2] = &previous_scene_;
    // A record number outside the array selects no test record instead of reading past its end.
    if (test_control_ && test_record >= 0 && test_record < krvCEncTestControl::kLayers)
        s.test_layer = &test_control_->gvDownsampleAllowed[static_cast<size_t>(test_record)];
    preprocess_->SetSession(s);
    preprocess_->SetModes(mode_, config_->current().nConnectMode & 0xff, config_->current().nPreprocLevel);
    preprocess_->SetPass(pass);
    *frame = {*input->picture, input->side ? input->side->rotation : 0};
    frame->picture.region_x = input->crop_x;
    frame->picture.region_y = input->crop_y;
    frame->picture.region_width = input->crop_width;
    frame->picture.region_height = input->crop_height;
    return 0;
}

krv_result krvCEncodeSession::RunPreprocess(ns_util::krvPicture* output, const krvEncFrameInput* input, int layer_index,
                                            int pass, int test_record, bool pad) {
    krvPreprocFrame frame;
    krv_result code = PointPreprocess(input, layer_index, pass, test_record, &frame);
    if (krv_failed(code)) return code;
    // A failed run and one that wants no padding both leave here, with the code of Process.
    if (krv_failed(code = preprocess_->Process(output, &frame)) || !pad) return code;
    // The steps write the layer's even size; the macroblock rows and columns beyond it up to
    // the aligned size are coded too, so they are blackened rather than left holding whatever
    // the picture's buffer held before.
    const krvLayerEncodeConfig& layer = config_->layer(layer_index);
    // For a layer 1080 lines high and coded as 1088, the blackened part is the last 8 lines.
    return ns_util::krv_pad_picture(output, {layer.width, layer.height});
}

krv_result krvCEncodeSession::RunAnalysis(const krvEncFrameInput* input, int layer_index, int pass, int test_record) {
    krvPreprocFrame frame;
    const krv_result code = PointPreprocess(input, layer_index, pass, test_record, &frame);
    return krv_failed(code) ? code : preprocess_->Analyse(&frame);
}

void krvCEncodeSession::TakeDropCountdown(krvLayerEncodeConfig& layer) {
    // In test mode the countdown keeps its value, yet the request below is still cleared.
    if (!config_->test_mode()) drop_countdown_ = layer.frames_to_skip;
    // Only the software core writes the request: taken once, one left from before a switch
    // to the hardware route is not repeated after every hardware frame.
    layer.frames_to_skip = 0;
}

// Codes one frame with the core, or passes it on when the layer is on another route. Once
// GetSourcePicture has delivered, the picture has to be given back on every way out: fail()
// releases it after an error, and AdvanceSourcePicture moves it on otherwise.
krv_result krvCEncodeSession::EncodeSoftware(const krvEncFrameInput* input, krvEncodeOutput* output,
                                             uint16_t frame_id) {
    // The output is emptied before anything can fail, so the caller cannot take the last frame's
    // bytes for this one.
    if (output) output->hasOutput = 0;
    ns_util::krvBitstreamDesc* entry = output && output->layers ? &output->layers[layer_] : nullptr;
    if (entry) entry->length = 0;
    if (!initialised_) return rc::encode_not_initialised;
    frame_id_ = frame_id;
    // An external stream goes before a hardware assignment when both are set.
    if (external_) return EncodeDirect(input, output);
    if (hw_assignment_) return EncodeHardware(input, output);
    krvLayerEncodeConfig& layer = config_->mutable_layer(layer_);
    krvCEncodeConfig::layer_state& state = config_->mutable_state(layer_);

    if ((mode_ == 2 || mode_ == 3) && !state.regions_present) config_->RequestRefresh(layer_);
    core_->Control(ctl::kBitsInfo, const_cast<uint8_t*>(config_->bits_info()), nullptr);
    if (ns_util::krvPicture* recon = config_->layer_output_record(layer_))
        core_->Control(ctl::kReconOutput, nullptr, &recon);

    krvCYuvPicture* source = nullptr;
    krv_result code = core_->GetSourcePicture(&source);
    if (krv_failed(code)) return Fail(code);
    if (!source) return Fail(rc::no_source_picture);
    const auto fail = [&](krv_result c) {
        core_->ReleaseSourcePicture(source);
        return Fail(c);
    };
    // This describes the planes of the source picture, so the pre-processing writes straight into
    // what the core will code.
    ns_util::krvPicture picture;
    krvFillPictureInfo(&picture, *source);

    config_->CheckRefreshPeriod(layer_);
    int temporal_id = config_->ChooseTemporalId(layer_, frames_since_base_);
    config_->CheckSkipFrame(layer_, frames_since_idr_, temporal_id);
    // With the skip marker set, detection and pre-processing are left out and nothing is written
    // into the source picture here.
    if (!state.skip_marker) {
        PrepareDetection();
        // The detectors compare the picture with the layer's last coded one: text and scroll
        // detection when they run on the source (the sequence record says so for the frame),
        // and a small layer's scene-change test.
        const krvSeqPreprocConfig& seq = config_->seq();
        if (!LayerShare() && seq.text_flags[1]) DescribeLastCoded(&previous_text_);
        if (!LayerShare() && seq.scroll_flags[1]) DescribeLastCoded(&previous_scroll_);
        if (layer.scene_change_switch && layer.frame_class == 1 && frames_since_idr_ > 0) {
            DescribeLastCoded(&previous_scene_);
            // Only a picture of this frame's size can be compared with it.
            if (previous_scene_.width != picture.width || previous_scene_.height != picture.height) previous_scene_ = {};
        }
        code = Preprocess(&picture, input);
        // Cleared ahead of the error check, so that on either path no description of a core
        // picture is left over for a later frame.
        previous_text_ = previous_scroll_ = previous_scene_ = {};
        if (krv_failed(code)) return fail(code);
        config_->CopyFrameSideValues(layer_);
    }
    if (krv_failed(code = config_->SyncDirectInput())) return fail(code);
    // A decoded stream as input: its macroblocks guide the core's decisions.
    core_->SetDirectMbInput(config_->direct_mb_input());

    const int type = config_->ChoosePictureType(layer_, frames_since_idr_);
    layer.frame_class = frames_since_idr_ == 0 || layer.scene_change_result ? 1 : 0;
    // The id goes in by address: the picture type is known only now and can overrule the id chosen
    // before the pre-processing.
    config_->CorrectTemporalId(layer_, type, &temporal_id);
    config_->UpdateQmatrixActive(layer_, type);
    config_->UpdateQualityRefresh(layer_, type, last_type_);

    source->time16 = frame_id_;
    source->layer = static_cast<uint8_t>(layer_);
    source->temporal_id = static_cast<uint8_t>(temporal_id);
    source->picture_type = static_cast<uint8_t>(type);
    picture_type_ = static_cast<uint8_t>(type);

    core_->SetLayerConfig(&layer);
    krvCEncBitstream* writers[8] = {};
    krvEncFrameOutput frame_out;
    // Two bytes per luma sample of the aligned size, 4177920 for 1920x1088, or the session's
    // buffer size if that has grown beyond it.
    frame_out.capacity = std::max(2 * layer.aligned_width * layer.aligned_height, output_capacity_);
    code = core_->EncodeFrame(source, writers, &frame_out);
    if (krv_failed(code)) return fail(code);
    int dropped = 0;
    core_->Control(ctl::kFrameDropped, &dropped, nullptr);
    if (dropped) config_->RequestKeyFrame(layer_, 0);

    // No slices means that nothing was coded. The call ends with the output still empty, the
    // counters unchanged and the layer's requests pending.
    if (frame_out.slice_count <= 0) return core_->AdvanceSourcePicture(source);

    // Read back from the picture, in case the core settled on another type or temporal id than it
    // was asked for.
    picture_type_ = source->picture_type;
    temporal_id_ = source->temporal_id;
    if (picture_type_ == kEncPicIdr) {
        frames_since_idr_ = 0;
        armed_ = 1;
    } else if (picture_type_ == kEncPicRefresh) {
        armed_ = 1;
    }
    if (temporal_id_ == 0) frames_since_base_ = 0;
    core_->AdvanceSourcePicture(source);

    // Fail and not fail(): the source picture has already been moved on and must not be released
    // as well.
    if (krv_failed(code = PackWriters(writers, frame_out.slice_count))) return Fail(code);

    krvEncFrameInfoBlock& info = frame_info_;
    // record_ already points to this block, so what is filled in after the packing still reaches
    // the caller.
    info = {};
    core_->Control(ctl::kFrameInfo, &info.info, nullptr);
    uint8_t slices = 1;
    core_->Control(ctl::kSliceCount, &slices, nullptr);
    slice_count_ = slices;
    // Asked of the core only when the layer's nMaxStaticMbps is set; otherwise 0 is recorded.
    int static_mbs = 0;
    if (config_->current().pSpatialLayer[layer_].nMaxStaticMbps)
        core_->Control(ctl::kStaticMbs, &static_mbs, nullptr);
    TakeDropCountdown(layer);
    last_type_ = picture_type_;
    // Copies the description and not the bytes. The data and the items stay the session's and hold
    // only until it writes its next frame or is torn down.
    if (entry) *entry = record_;
    if (output) output->hasOutput = 1;
    config_->RecordEncodedFrame(layer_, frame_id_, temporal_id_, picture_type_, 0, static_mbs);
    // Reached only by a coded frame, so the requests survive a failed or an empty one and apply to
    // the next.
    config_->ClearFrameRequests(layer_);
    ++frames_since_idr_;
    ++frames_since_base_;
    return 0;
}

// ---- frames encoded elsewhere

namespace {

// The external source of a layer, as a decoder input: kinds 0 and 1 hold the Annex-B bytes
// from buffers[0] up to buffers[1]; kind 2 lists its units, each entry a krvNalEntry. False
// for a frame without bytes.
bool describe_external(const krvMotionHintDesc& d, ns_util::krvBitstreamDesc* out,
                       std::vector<ns_util::krvNalEntry>* units) {
    *out = {};
    if (d.kind == 0 || d.kind == 1) {
        auto* begin = static_cast<uint8_t*>(d.buffers[0]);
        auto* end = static_cast<uint8_t*>(d.buffers[1]);
        // Missing, empty and reversed ranges are refused, and so are those too long for the 32-bit
        // length.
        if (!begin || !end || end <= begin || end - begin > INT32_MAX) return false;
        out->kind = 0;
        out->data = begin;
        out->length = out->length2 = static_cast<int32_t>(end - begin);
        return true;
    }
    if (d.kind != 2 || d.entry_count <= 0 || !d.entries) return false;
    // The source lists pointers while the decoder input wants one array, so the entries are
    // copied. out->entries points into the vector, which therefore has to live as long as out; the
    // session passes a member. One null entry refuses the whole frame.
    units->clear();
    for (int i = 0; i < d.entry_count; ++i) {
        if (!d.entries[i]) return false;
        units->push_back(*static_cast<const ns_util::krvNalEntry*>(d.entries[i]));
    }
    out->kind = 2;
    out->entries = units->data();
    out->capacity = out->count = d.entry_count;
    return true;
}

}  // namespace

krv_result krvCEncodeSession::EncodeDirect(const krvEncFrameInput* input, krvEncodeOutput* output) {
    (void)input;
    if (!initialised_) return rc::direct_not_initialised;
    const krvMotionHintDesc* hints = config_->motion_hints();
    if (!hints) return rc::direct_without_source;
    // A passed-through frame is always booked under temporal layer 0, so each one also restarts
    // the count since the last base picture.
    temporal_id_ = 0;
    ns_util::krvBitstreamDesc source;
    krv_result code = describe_external(*hints, &source, &external_units_) ? PassThroughFrame(&source, output)
                                                                            : rc::direct_no_data;
    if (!krv_failed(code)) return 0;
    ResetRouteCounters();
    // Only the low 16 bits are compared. A frame without data ends as success with a length of 0
    // and asks for no key frame, though the counters have been zeroed by then.
    if ((code & 0xffff) == rc::frame_has_no_data) {
        if (output && output->layers) output->layers[layer_].length = 0;
        return 0;
    }
    const krvLayerEncodeConfig& l = config_->layer(layer_);
    Statistic(true, "[DirectBs]=%d,%d,%d,%d", static_cast<int>(code), picture_type_, krvEvenUp(l.width),
              krvEvenUp(l.height));
    config_->RequestKeyFrame(layer_, 0);
    return code;
}

// Decodes the frame to learn what the rewriting and the records need: the SPS, the position of the
// PPS, the picture type and the slice count. The decoded picture itself is not used.
krv_result krvCEncodeSession::DecodeForCheck(const ns_util::krvBitstreamDesc* source) {
    if (!check_decoder_) return rc::no_core;
    if (hw_assignment_) {
        uint16_t selector = 257;
        check_decoder_->SetParam(0x800003, &selector, nullptr);
    }
    ns_util::krvDecodeInput input{const_cast<ns_util::krvBitstreamDesc*>(source), 1, 1, 0};
    ns_util::krvPicture picture{};
    krv_result code = check_decoder_->Decode(&input, &picture);
    if (krv_failed(code)) return code;
    int32_t memory[2] = {};
    check_decoder_->GetOption(10, memory);
    krvPictureSummary summary{};
    if (krv_failed(code = check_decoder_->SetParam(0x810003, &summary, nullptr))) return code;
    sps_id_ = summary.sps ? summary.sps->seq_parameter_set_id : 0;
    // A hardware encoder's SPS is written again with the session's VUI settings; the copy
    // keeps it while the decoder moves on.
    have_hw_sps_ = hw_assignment_ && summary.sps;
    if (have_hw_sps_) {
        hw_sps_ = *summary.sps;
        // The copied SPS still points to the decoder's VUI, so that is copied too and the pointer
        // is turned to the session's own.
        if (hw_sps_.vui) {
            hw_vui_ = *hw_sps_.vui;
            hw_sps_.vui = &hw_vui_;
        }
    }
    pps_index_ = summary.ppsPosition;
    picture_type_ = summary.kind;
    // At least one, so that items are there even when the decoder counts no slices.
    const int nal_count = std::max(1, static_cast<int>(summary.sliceCount));
    krvEncFrameInfoBlock& info = frame_info_;
    info = {};
    info.info.frame_time = frame_id_;
    info.info.layer = static_cast<uint8_t>(layer_);
    info.info.temporal_id = temporal_id_;
    info.info.key_picture = info.info.idr = picture_type_ == kEncPicIdr;
    info.info.base_temporal_layer = temporal_id_ == 0;
    info.info.reference_time = summary.referenceTag;
    info.info.intra_class = picture_type_ == kEncPicIdr ? 2 : picture_type_ == kEncPicRefresh ? 1 : 0;
    info.info.qp = static_cast<uint8_t>(summary.averageQp);
    info.hardware = static_cast<uint8_t>(hw_assignment_);
    return EnsureNalItems(nal_count);
}

// The order matters. Decoding sets the PPS position and the hardware SPS that the rewriting uses,
// and the rewriting can still change the picture type to IDR, so type and counters are settled
// only after both.
krv_result krvCEncodeSession::PassThroughFrame(const ns_util::krvBitstreamDesc* source, krvEncodeOutput* output) {
    if (output) output->hasOutput = 0;
    krv_result code = DecodeForCheck(source);
    if (krv_failed(code)) return code;
    const krvLayerEncodeConfig& layer = config_->layer(layer_);
    if (krv_failed(code = EnsureOutputBuffer(2 * int64_t{layer.aligned_width} * layer.aligned_height))) return code;
    sei_->frameType = picture_type_;
    sei_settings_ = krvBitsInfoSettings(layer);
    // The clock moves in whole steps with the fraction dropped: at 30 frames per second by 33
    // each, 990 after 30 frames.
    if (layer.frame_rate > 0) sei_->timing.now += static_cast<uint32_t>(1000 / layer.frame_rate);
    std::memcpy(sei_->bitsInfoPayload, config_->bits_info(), sizeof sei_->bitsInfoPayload);
    if (krv_failed(code = RewriteNalUnits(source))) return code;
    if (output && output->layers) output->layers[layer_] = record_;
    if (output) output->hasOutput = 1;

    last_type_ = picture_type_;
    if (picture_type_ == kEncPicIdr) {
        frames_since_idr_ = 0;
        // Kept in 16 bits and never below 2 after this step: 65535 goes to 0 and is then lifted to
        // 2.
        idr_pic_id_ = static_cast<uint16_t>(idr_pic_id_ + 1);
        if (idr_pic_id_ < 2) idr_pic_id_ = 2;
        armed_ = 1;
    } else if (picture_type_ == kEncPicRefresh) {
        armed_ = 1;
    }
    if (temporal_id_ == 0) frames_since_base_ = 0;
    config_->RecordEncodedFrame(layer_, frame_id_, temporal_id_, picture_type_, 0, 0);
    config_->ClearFrameRequests(layer_);
    ++frames_since_idr_;
    ++frames_since_base_;
    return 0;
}

// ---- output

krv_result krvCEncodeSession::EnsureOutputBuffer(int64_t n) {
    // Capacity and lengths are 32-bit, so a larger need is refused instead of being cut.
    if (n > INT32_MAX) return rc::no_output_buffer;
    // Growing throws the old contents away, so the size has to be settled before the first byte of
    // a frame is written. A smaller need keeps the buffer as it is.
    if (n > output_capacity_ || !buffer_) {
        ns_util::krv_aligned_free(buffer_);
        buffer_ = static_cast<uint8_t*>(ns_util::krv_aligned_malloc(static_cast<size_t>(n), 0, 0));
        output_capacity_ = buffer_ ? static_cast<int32_t>(n) : 0;
        if (!buffer_) return rc::no_output_buffer;
    }
    record_.kind = 0;
    record_.data = buffer_;
    record_.reserved2 = output_capacity_;
    record_.sideRecord = &frame_info_;
    record_.reserved1 = kEncFrameInfoSize;
    return 0;
}

krv_result krvCEncodeSession::EnsureNalItems(int k) {
    // Leaves at least 257 items beyond the k asked for: k = 10 allocates 267, and later frames of
    // up to 10 units use the same array.
    if (k > item_capacity_ - kItemReserve || !items_) {
        items_ = ns_util::krv_make_unique_for_overwrite<ns_util::krvNalEntry>(static_cast<size_t>(k) +
                                                                              kItemReserve);
        item_capacity_ = items_ ? k + kItemReserve : 0;
        if (!items_) return rc::no_nal_items;
        // Each item is set up at once with the shared frame_info_, so one that is never filled
        // still has defined contents.
        for (int i = 0; i < item_capacity_; ++i)
            items_[i] = {nullptr, 0, 0, &frame_info_, kEncFrameInfoSize};
    }
    record_.entries = items_.get();
    record_.capacity = item_capacity_;
    return 0;
}

krv_result krvCEncodeSession::PackWriters(krvCEncBitstream** writers, int count) {
    const krvLayerEncodeConfig& layer = config_->layer(layer_);
    // Emulation prevention adds at most one byte per two raw bytes, and every unit gains a
    // start code: size for that before packing, so that no frame is written past the end.
    int64_t raw = 0;
    int units = 0;
    for (int i = 0; i < count; ++i) {
        if (!writers[i]) return rc::null_bit_writer;
        // Rounds bits up to whole bytes: 17 bits count as 3.
        raw += (writers[i]->GetBitPos() + 7) / 8;
        units += writers[i]->NalCount();
    }
    // 100000 raw bytes in 4 units give 150000 + 16 = 150016. Two bytes per luma sample is the
    // lower limit, which spares small frames a buffer of their own size.
    const int64_t need = std::max<int64_t>(raw * 3 / 2 + 4 * int64_t{units},
                                           2 * int64_t{layer.aligned_width} * layer.aligned_height);
    krv_result code = EnsureOutputBuffer(need);
    if (krv_failed(code)) return code;
    if (krv_failed(code = EnsureNalItems(units))) return code;
    // Zeroed once before the loop, as every krvPackNalUnits call is given the same record_.
    record_.count = 0;
    int32_t used = 0;
    for (int i = 0; i < count; ++i) {
        krvCEncBitstream* w = writers[i];
        if (w->NalCount() == 0) continue;
        int32_t length = 0;
        code = krvPackNalUnits(w->NalEnds(), w->NalCount(), buffer_ + used, w->BufferStart(), &length, &record_);
        if (krv_failed(code)) return code;
        used += length;
        if (used > output_capacity_) {
            record_.length = record_.length2 = 0;
            return rc::output_overflow;
        }
    }
    record_.length = record_.length2 = used;
    return 0;
}

namespace {

// The units of one Annex-B buffer (3- and 4-byte start codes), each from its header byte to
// before the zero bytes that end it.
void split_annex_b(const uint8_t* b, int32_t size, std::vector<ns_util::krvNalEntry>* units) {
    units->clear();
    // The bound keeps all three bytes inside the buffer, so one shorter than three bytes has no
    // units.
    const auto start_code_at = [&](int32_t i) { return i + 2 < size && b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 1; };
    int32_t i = 0;
    while (i < size && !start_code_at(i)) ++i;
    // For the hex bytes 00 00 00 01 67 42 00 00 01 68 the first start code is found at position 1,
    // giving the unit 67 42 and then 68. The entries point into the caller's buffer; nothing is
    // copied.
    while (i < size) {
        const int32_t begin = i + 3;
        int32_t next = begin;
        while (next < size && !start_code_at(next)) ++next;
        // The extra zero of a following 4-byte start code would otherwise count as part of this
        // unit. Trimming loses nothing, since an H.264 unit does not end in a zero byte.
        int32_t end = next;
        while (end > begin && b[end - 1] == 0) --end;
        if (end > begin)
            units->push_back({const_cast<uint8_t*>(b + begin), end - begin, end - begin, nullptr, 0});
        i = next;
    }
}

}  // namespace

// Builds the outgoing frame from a passed-through one: some units are left out, the session's SEI
// units are put in, and a hardware encoder's SPS is written anew. Both input forms are first
// brought to one array; scanned keeps the entries of a plain buffer alive while units points into
// it.
krv_result krvCEncodeSession::RewriteNalUnits(const ns_util::krvBitstreamDesc* source) {
    if (!source || !sei_) return rc::rewrite_null;
    const bool list = source->kind == 2;
    std::vector<ns_util::krvNalEntry> scanned;
    const ns_util::krvNalEntry* units = nullptr;
    int count = 0;
    if (list) {
        if (source->count > 0 && !source->entries) return rc::rewrite_null;
        units = source->entries;
        count = std::max(0, source->count);
    } else {
        if (source->length > 0 && !source->data) return rc::rewrite_null;
        split_annex_b(source->data, std::max(0, source->length), &scanned);
        units = scanned.data();
        count = static_cast<int>(scanned.size());
    }
    record_.length = record_.length2 = 0;
    record_.count = 0;
    // A source without units ends as success with an empty record.
    if (count == 0) return 0;

    // Room for every unit behind a 4-byte start code, three SEI units and a rewritten SPS
    // per SPS, whatever the caller's frame holds.
    const bool rewrite_sps = hw_assignment_ && have_hw_sps_;
    int64_t bytes = 0;
    int sps_units = 0;
    for (int i = 0; i < count; ++i) {
        if (!units[i].data && units[i].length > 0) return rc::rewrite_null;
        bytes += std::max(0, units[i].length) + 4;
        // The low five bits of the header byte are the unit type: 0x67 gives 7, an SPS.
        if (units[i].length > 0 && (units[i].data[0] & 0x1f) == 7) ++sps_units;
    }
    bytes += int64_t{3 + sps_units} * krvCSEIBufWriter::kOutputBytes;
    // Each input form has its own codes for a full output: entries 0 to 2 for the three SEI units,
    // 3 for an SPS and 4 for the rest.
    const krv_result* full = list ? rc::rewrite_list_full : rc::rewrite_buffer_full;
    if (krv_failed(EnsureOutputBuffer(std::max<int64_t>(bytes, output_capacity_))) ||
        krv_failed(EnsureNalItems(count + 3)))
        return full[4];

    const krvLayerEncodeConfig& layer = config_->layer(layer_);
    int32_t used = 0;
    const auto add_item = [&](uint8_t* unit, int32_t length) {
        record_.entries[record_.count++] = {unit, length, length, &frame_info_, kEncFrameInfoSize};
    };
    // A unit the SEI writer packed at the end of what was written gets its item.
    const auto take_written = [&](int32_t length) {
        if (length <= 0) return;
        uint8_t* unit = buffer_ + used;
        // The written bytes open with a start code, but an item begins at the header byte. Of 20
        // bytes starting 0 0 0 1 the item gets 16, while used moves on by all 20.
        int32_t skip = 0;
        while (skip < length && unit[skip] == 0) ++skip;
        if (skip < length && unit[skip] == 1) ++skip;  // the start code
        add_item(unit + skip, length - skip);
        used += length;
    };
    const auto put_sei = [&](int kind, krv_result no_room) -> krv_result {
        if (record_.count + 1 >= record_.capacity) return no_room;
        int32_t length = 0;
        const krv_result code = sei_->WriteSei(kind, buffer_ + used, &length);
        if (krv_failed(code)) return code;
        take_written(length);
        return 0;
    };
    bool first = true, sps_seen = false;
    int pps_seen = 0;
    krv_result code = 0;
    for (int i = 0; i < count; ++i) {
        const ns_util::krvNalEntry& u = units[i];
        if (u.length <= 0) continue;
        const int type = u.data[0] & 0x1f;
        // Drops the source's SEI units, access unit delimiters and prefix units. The SEI units in
        // the output are those written here.
        if (type == 6 || type == 9 || type == 14) continue;
        // The counter moves for every PPS, kept or not. With pps_index_ 1 the first PPS is dropped
        // and the second kept, unless usage_ge2 lets all of them through.
        if (type == 8 && pps_seen++ != pps_index_ && !layer.usage_ge2) continue;
        // Decided at the first unit that is kept and not at the first of the source, so these SEI
        // units stand at the very front of the output.
        if (first) {
            first = false;
            if (layer.restricted_encoding && krv_failed(code = put_sei(1, full[0]))) return code;
            if (layer.roi && krv_failed(code = put_sei(2, full[1]))) return code;
        }
        if (type == 7 && !sps_seen) {
            sps_seen = true;
            if (layer.high_usage && krv_failed(code = put_sei(0, full[2]))) return code;
        }
        if (record_.count + 1 >= record_.capacity) return full[type == 7 ? 3 : 4];
        // Each SPS of a hardware stream is replaced by the copy DecodeForCheck took, and the
        // source's own bytes are not used.
        if (type == 7 && rewrite_sps) {
            int32_t length = 0;
            if (krv_failed(code = sei_->WriteSps(&hw_sps_, buffer_ + used, &length))) return code;
            take_written(length);
            continue;
        }
        // The unit is copied as it stands and no emulation prevention is added, so it has to carry
        // its own already. The item starts behind the start code.
        static constexpr uint8_t kStartCode[4] = {0, 0, 0, 1};
        std::memcpy(buffer_ + used, kStartCode, 4);
        std::memcpy(buffer_ + used + 4, u.data, static_cast<size_t>(u.length));
        add_item(buffer_ + used + 4, u.length);
        used += 4 + u.length;
        // Type 5 is a slice of an IDR picture and overrides the type the decoder reported;
        // PassThroughFrame reads picture_type_ after this.
        if (type == 5) picture_type_ = kEncPicIdr;
    }
    record_.length = record_.length2 = used;
    return 0;
}

}  // namespace ns_avc
