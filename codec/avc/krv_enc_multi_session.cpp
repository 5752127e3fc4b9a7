#include "codec/avc/krv_enc_multi_session.h"

#include <algorithm>
#include <new>

#include "codec/avc/krv_enc_preproc.h"
#include "codec/avc/krv_encode_config.h"
#include "codec/util/krv_memory.h"

namespace ns_avc {

using ns_util::krv_failed;
namespace rc = krv_multi_session_rc;

namespace {

// Change codes of a resolution slot.
constexpr int kSlotNew = 2, kSlotStop = 3;

}  // namespace

krvCEncodeMultiSpatialSession::krvCEncodeMultiSpatialSession(krvCEncTestControl* test_control,
                                                             krvCEncodeConfig* config, krvCEncPreprocess* preprocess,
                                                             krvIEventCallBack* callback)
    : krvCEncodeSession(test_control, config, preprocess, callback) {}

krvCEncodeMultiSpatialSession::~krvCEncodeMultiSpatialSession() {
    Uninit();
}

std::unique_ptr<krvCEncodeSession> krvCEncodeMultiSpatialSession::MakeLayerSession(krvCEncPreprocess* preprocess) {
    return ns_util::krv_make_unique<krvCEncodeSession>(test_control_, config_, preprocess, callback_);
}

krv_result krvCEncodeMultiSpatialSession::Init() {
    Uninit();
    if (!config_ || !preprocess_) return rc::init_failed;
    mode_ = config_->mode();
    krv_result code = 0;
    const auto fail = [this](krv_result c, krv_result otherwise) {
        Uninit();
        return krv_failed(c) ? c : otherwise;
    };
    if (!pool_.CreateThreadMgr(pool_.DefaultThreadNum(), &code)) return fail(code, rc::init_failed);
    // The shared pre-processing runs its library on this session's workers.
    if (krv_failed(code = preprocess_->ShareThreadPool(&pool_))) return fail(code, rc::no_library);
    roi_source_ = std::make_unique<krvRoiRecords>();
    layer_roi_ = std::make_unique<krvRoiRecords>();
    for (int slot = 0; slot < kSlots; ++slot) {
        code = 0;
        preprocesses_[slot] = krvCEncPreprocess::CreateCompanion(preprocess_, &code);
        if (!preprocesses_[slot]) return fail(code, rc::no_layer_preprocess);
        sessions_[slot] = MakeLayerSession(preprocesses_[slot].get());
        if (!sessions_[slot]) return fail(0, rc::no_layer_preprocess);
    }
    multi_initialised_ = 1;
    return 0;
}

krv_result krvCEncodeMultiSpatialSession::Uninit() {
    pool_.Reset();
    for (auto& s : sessions_)
        s.reset();
    for (auto& p : preprocesses_)
        p.reset();
    shared_ = {};
    multi_initialised_ = 0;
    return krvCEncodeSession::Uninit();
}

krv_result krvCEncodeMultiSpatialSession::Control(int id, void* value, void** out) {
    krv_result result = 0;
    for (const auto& s : sessions_) {
        if (!s || !s->core()) continue;  // a slot not started has no core to ask
        result = s->Control(id, value, out);
        if (krv_failed(result)) return result;
    }
    return result;
}

krv_result krvCEncodeMultiSpatialSession::Preprocess(ns_util::krvPicture* output, const krvEncFrameInput* input) {
    // The largest layer's records steer the shared part; the layers scale from its picture.
    const krv_result code = RunPreprocess(output, input, config_->found().largest, 1, 0, false);
    if (krv_failed(code)) return code;
    *output = preprocess_->base_picture();
    return 0;
}

krv_result krvCEncodeMultiSpatialSession::PreprocessForAnalysis(const krvEncFrameInput* input) {
    return RunAnalysis(input, config_->found().largest, 1, 0);
}

krv_result krvCEncodeMultiSpatialSession::StartSlots() {
    const uint8_t* codes = config_->slot_codes();
    const uint8_t* layers = config_->slot_layer();
    for (int slot = 0; slot < kSlots; ++slot) {
        const int change = codes[slot];
        if (change == 0) continue;
        krvCEncodeSession* s = sessions_[slot].get();
        if (!s) continue;
        if (change == kSlotStop) {
            s->Uninit();
            continue;
        }
        if (layers[slot] >= kSlots) return rc::slot_without_layer;
        krv_result code = 0;
        if (change == kSlotNew && krv_failed(code = s->Init())) return code;
        if (krv_failed(code = s->SelectLayer(layers[slot], slot))) return code;
        if (krv_failed(code = s->PrepareLayer())) return code;
    }
    return 0;
}

krv_result krvCEncodeMultiSpatialSession::EncodeFrame(const krvEncFrameInput* input, krvEncodeOutput* output) {
    if (!multi_initialised_) return rc::not_initialised;
    krv_result code = StartSlots();
    if (krv_failed(code)) return code;

    const krvCEncodeConfig::checked& found = config_->found();
    if (config_->ShouldDropFrame(found.fastest, found.slowest)) {
        // No layer codes the frame, but its changed regions are analysed all the same.
        if (AnalysesDroppedFrames() && krv_failed(code = PreprocessForAnalysis(input))) return code;
    } else if (krv_failed(code = Preprocess(&shared_, input))) {
        return code;
    }

    // The layers due this frame, in slot order, each with its own frame time.
    const uint8_t* codes = config_->slot_codes();
    const uint8_t* layers = config_->slot_layer();
    std::vector<layer_job> jobs;
    jobs.reserve(kSlots);  // the pool holds pointers into it
    for (int slot = 0; slot < kSlots; ++slot) {
        if (codes[slot] == 0 || codes[slot] == kSlotStop) continue;
        krvCEncodeSession* s = sessions_[slot].get();
        if (!s) break;
        if (layers[slot] >= kSlots) return rc::job_without_layer;
        const uint16_t frame_time = static_cast<uint16_t>(config_->UpdateFromTranscodeInput());
        int dropped = 0;
        if (krv_failed(code = s->CheckFrameDrop(input, &dropped))) return code;
        if (dropped) continue;
        if (!output || !output->layers) break;
        layer_job& job = jobs.emplace_back();
        job.layer = layers[slot];
        job.frame = {shared_.region_width, shared_.region_height, 0, 0, shared_.region_width,
                     shared_.region_height, shared_.format, nullptr, &shared_};
        job.output = {output->layers, output->layerCount, 0, 0};
        job.session = s;
        job.frame_time = frame_time;
        config_->AdvancePictureIndex();
    }
    if (jobs.empty()) return code;

    krv_result made = 0;
    const int wanted = std::min(static_cast<int>(jobs.size()), pool_.DefaultThreadNum());
    if (!pool_.CreateThreadMgr(wanted, &made)) return krv_failed(made) ? made : rc::no_pool;
    ns_util::krvCThreadMgr* pool = pool_.GetThreadMgr();
    if (!pool) return rc::no_pool;

    const int largest = found.largest;
    for (layer_job& job : jobs) {
        code = job.layer == largest ? job.session->EncodeSoftware(&job.frame, &job.output, job.frame_time)
                                    : pool->Run(this, &job);
        if (krv_failed(code)) break;
    }
    pool->Wait(-1);
    // The jobs' results are read after a failure as well, so that none is left for the
    // next frame to report.
    const krv_result jobs_result = pool->GetResult();
    if (krv_failed(code)) return code;
    if (krv_failed(jobs_result)) return jobs_result;
    if (output) output->hasOutput += static_cast<int32_t>(jobs.size());
    return 0;
}

krv_result krvCEncodeMultiSpatialSession::Run(void* param) {
    auto* job = static_cast<layer_job*>(param);
    if (!job || !job->session) return rc::job_without_session;
    return job->session->EncodeSoftware(&job->frame, &job->output, job->frame_time);
}

}  // namespace ns_avc
