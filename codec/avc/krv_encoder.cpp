/*
 * Drives one encoder instance from set-up to teardown. Init builds the test control, the
 * configuration and the pre-processing but no session; EncodeFrame makes that when the
 * configuration reports a restart. For each picture the configuration takes the input first, then
 * the session codes it, and on success the requests meant for that picture are ended. SetOption
 * and SetParam mostly validate and store requests in the shared configuration, where a later
 * EncodeFrame finds them, while SetParam ids without a row of their own go to the session.
 */
#include "codec/avc/krv_encoder.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "codec/avc/krv_enc_preproc.h"
#include "codec/avc/krv_enc_session.h"
#include "codec/avc/krv_enc_test_control.h"
#include "codec/avc/krv_encode_config.h"
#include "codec/avc/krv_hw_encoder.h"
#include "codec/util/krv_codec_parse_config.h"

namespace ns_avc {

using ns_util::krv_failed;

namespace {

std::unique_ptr<krvIEncodeSession> make_session(int multi_layer, krvCEncTestControl* test_control,
                                                krvCEncodeConfig* config, krvCEncPreprocess* preprocess,
                                                krvIEventCallBack* callback) {
    return krvCEncodeSession::Create(multi_layer, test_control, config, preprocess, callback);
}

// Shared by all wrappers and possibly swapped while another thread encodes, hence the atomic. It
// is read only when a session is built.
std::atomic<krv_encode_session_factory> g_session_factory{make_session};

krv_result mapped(krv_result rc) {
    return static_cast<krv_result>(ns_util::krvMapErrorCode(rc));
}

// Error numbers of the wrapper's own checks.
constexpr uint32_t kNotInitialised = 8;
constexpr uint32_t kNotReady = 10;
constexpr uint32_t kWrongMode = 11;
constexpr uint32_t kNoSession = 16;
constexpr uint32_t kNoObject = 18;
constexpr uint32_t kBadArgument = 64;
constexpr uint32_t kNullData = 65;
constexpr uint32_t kBadIndex = 70;
constexpr uint32_t kNoConfigWord = 0x440;

// Override slots and layer records exist for five layers.
bool layer_slot_ok(int layer) {
    // Guards array indexing only, so 0 to 4 pass whatever the kind; CheckRecovery applies the
    // narrower limit of kinds 4 and 5.
    return layer >= 0 && layer < 5;
}

}  // namespace

krv_encode_session_factory krvSetEncodeSessionFactory(krv_encode_session_factory factory) {
    // Sessions already made stay in use; a wrapper picks up the new factory at its next
    // RebuildSession.
    return g_session_factory.exchange(factory);
}

krvCEncoderWrapper::krvCEncoderWrapper(int kind) : kind_(kind) {}

krvCEncoderWrapper::~krvCEncoderWrapper() {
    // Needed for the order: members are destroyed in reverse order of declaration, which would
    // free the test control before the session, configuration and pre-processing that were given
    // raw pointers to it.
    Uninit();
}

// ---- life cycle

krv_result krvCEncoderWrapper::Init(const krvDecoderInitParam* params, int mode) {
    // The constructor takes any kind, so this is where it is checked. Both range checks come
    // before Uninit, so a rejected call leaves a running encoder as it was.
    if (kind_ < 0 || kind_ > 5) return KRV_ERROR(71);
    if (mode < 0 || mode > 1) return KRV_ERROR(75);
    Uninit();  // a second Init starts over
    // Must follow Uninit, which clears the callback. Null params are accepted here and mean no
    // callback.
    callback_ = params ? params->event_callback : nullptr;
    // A machine without hardware encoders leaves every layer to software; the probe's
    // answer is kept by the manager for the configurations that ask it later.
    if (mode == krv_encoder_mode::kHardwareProbe) krv_hw_enc_manager()->Probe(params);

    const uintptr_t owner = reinterpret_cast<uintptr_t>(context_);
    // Built first because the configuration and the pre-processing both receive its raw pointer.
    test_control_ = std::make_unique<krvCEncTestControl>(context_, kind_);
    krv_result rc = 0;
    config_.reset(krvCEncodeConfig::Create(kind_, params, mode, owner, test_control_.get(), &rc));
    if (config_) preprocess_ = krvCEncPreprocess::Create(owner, params, test_control_.get(), &rc);
    if (!config_ || !preprocess_) {
        Uninit();
        // A Create that returns null without setting a failing code is still reported, as error
        // 18.
        return mapped(krv_failed(rc) ? rc : KRV_ERROR(kNoObject));
    }
    // Set last, so EncodeFrame and the options stay refused until every part exists.
    initialised_ = 1;
    return 0;
}

krv_result krvCEncoderWrapper::Uninit() {
    // Users go before what they use: the session holds raw pointers to the other three, and the
    // configuration and pre-processing were given the test control. Resetting empty pointers does
    // nothing, so repeated calls and a half-finished Init are both fine. The kind is kept, so Init
    // may follow.
    session_.reset();
    config_.reset();
    preprocess_.reset();
    test_control_.reset();
    callback_ = nullptr;
    initialised_ = 0;
    return 0;
}

// ---- pictures

krv_result krvCEncoderWrapper::EncodeFrame(const krvEncFrameInput* input, krvEncodeOutput* output) {
    if (!initialised_) return KRV_ERROR(kNotInitialised);
    if (!output) return KRV_ERROR(kBadArgument);
    *output = {};
    // The records belong to the wrapper and are reused, so a caller must finish with one picture's
    // output before encoding the next.
    std::fill(std::begin(layer_outputs_), std::end(layer_outputs_), ns_util::krvBitstreamDesc{});
    output->layers = layer_outputs_;
    // The number of records, not of coded layers: with one layer coded it is still 5 and the other
    // records stay zeroed unless the session writes them.
    output->layerCount = 5;

    krv_result rc = config_->PrepareFrame(input);
    if (!krv_failed(rc)) rc = config_->Update();
    if (krv_failed(rc)) return mapped(rc);
    // Tested after Update so that a restart decided for this very picture takes effect before it
    // is coded. RebuildSession maps the session's failures itself, so its answer is returned
    // unchanged.
    if (config_->restart() && krv_failed(rc = RebuildSession())) return rc;
    // Reached when no restart is pending and no session was ever built, or an earlier rebuild
    // failed.
    if (!session_) return KRV_ERROR(kNoSession);

    rc = session_->EncodeFrame(input, output);
    if (krv_failed(rc)) {
        // EndFrame is skipped on failure, so the restart flag can still be read here; without a
        // restart the pending requests are left in place.
        if (config_->restart()) config_->ResetRequests();
        return mapped(rc);
    }
    // What was asked for this picture only is done with: the restart, the transcoder input,
    // the external bitstream, the regions and the refresh requests.
    config_->EndFrame();
    // Clears all five slots, not just the active layers, so a layer switched on later does not
    // inherit an old request.
    for (int l = 0; l < 5; ++l)
        config_->mutable_state(l).refresh_request = 0;
    // Comes after the clearing, so that what it requests is kept for the next picture. Its failure
    // becomes this call's result even though the picture has been coded.
    return RequestPeriodicRefresh();
}

krv_result krvCEncoderWrapper::RebuildSession() {
    // The old session goes before the new one is made, so two never work on the same configuration
    // and pre-processing. If the rebuild fails, none is left.
    session_.reset();
    // Loaded once, so the null test and the call see the same pointer even if the factory is
    // swapped in between.
    const krv_encode_session_factory factory = g_session_factory.load();
    // Only the low byte selects the mode: 0x103 gives 3 and a multi-layer session, 0x102 gives 2
    // and a single-layer one.
    const int multi_layer = (config_->current().nConnectMode & 0xff) > 2 ? 1 : 0;
    preprocess_->SetInstanceWord(0);
    if (factory)
        session_ = factory(multi_layer, test_control_.get(), config_.get(), preprocess_.get(), callback_);
    if (!session_) return KRV_ERROR(kNoSession);
    krv_result rc = session_->Init();
    if (!krv_failed(rc)) rc = session_->SelectLayer(0, 0);
    if (krv_failed(rc)) {
        // A session that failed to initialise or select its layer must not stay, since EncodeFrame
        // uses whatever session_ holds.
        session_.reset();
        return mapped(rc);
    }
    return 0;
}

krv_result krvCEncoderWrapper::RequestPeriodicRefresh() {
    if (kind_ < 4) return 0;
    const krvEncodeParam& p = config_->current();
    if ((p.nConnectMode & 0xff) == 1) return 0;
    if (!config_->ready()) return mapped(KRV_ERROR(kNotReady));
    // A layer coded within the last second carries the picture on its own.
    if (!config_->IsStaticOneSecond()) return 0;
    // Capped at the five layer slots; a layer count of zero or less makes no request. The first
    // failure ends the loop, leaving later layers without one.
    for (int l = 0; l < std::min(p.nSpatialLayerNum, 5); ++l)
        if (const krv_result rc = config_->RequestRefresh(l); krv_failed(rc)) return mapped(rc);
    return 0;
}

// ---- options

krv_result krvCEncoderWrapper::SetOption(int id, void* value) {
    namespace opt = krv_enc_option;
    // Tested before the initialised state, so a null value gives error 64 even before Init. These
    // two answers are raw; everything from the switch on is mapped once at the end.
    if (!value) return KRV_ERROR(kBadArgument);
    if (!initialised_) return KRV_ERROR(kNotInitialised);
    krv_result rc = 0;
    switch (id) {
        case opt::kParams:
            rc = config_->UpdateParams(*static_cast<const krvEncodeParam*>(value));
            break;
        case opt::kLossReport: {
            const auto& r = *static_cast<const ns_util::krvEncLossReport*>(value);
            rc = CheckRecovery(r.nDependencyId);
            // Temporal ids 0 to 2 are accepted. Each step runs only while rc is 0, so the first
            // failed check decides the answer and no request is stored.
            if (!rc && (r.nTemporalId < 0 || r.nTemporalId >= 3)) rc = KRV_ERROR(kBadIndex);
            if (!rc) rc = config_->RequestLtrRecovery(r.nDependencyId, r.nTemporalId, r.nLastReceivedPicId);
            break;
        }
        case opt::kAcknowledgement: {
            const auto& r = *static_cast<const ns_util::krvEncAckReport*>(value);
            rc = CheckRecovery(r.nDependencyId);
            if (!rc) rc = config_->RequestRecovery(r.nDependencyId, r.nUsedIPicId);
            break;
        }
        case opt::kKeyFrame: {
            const auto& r = *static_cast<const ns_util::krvEncKeyFrameRequest*>(value);
            // Layer and request number are passed on unchecked here; the configuration's answer
            // decides.
            rc = config_->RequestKeyFrame(r.nDependencyId, r.nRequestNumber);
            break;
        }
        case opt::kRefresh:
            rc = config_->RequestRefresh(
                static_cast<const ns_util::krvEncLayerRequest*>(value)->nDependencyId);
            break;
        case opt::kFrameRateRange: {
            // The caller gives the range; every layer keeps its rate.
            const auto& r = *static_cast<const ns_util::krvEncFrameRateRange*>(value);
            const krvEncodeParam& p = config_->current();
            // The clamp keeps the loop inside rates, which has room for two limits and five
            // layers.
            const int layers = std::clamp(p.nSpatialLayerNum, 0, 5);
            // Maximum first, then minimum, then the layers' own rates. With a range of 5 to 30 and
            // two layers at 15 and 30, the list is 30, 5, 15, 30 and its length 4.
            float rates[7] = {r.maximum, r.minimum};
            for (int l = 0; l < layers; ++l)
                rates[2 + l] = p.pSpatialLayer[l].nFrameRate;
            rc = config_->SetFrameRateRange(rates, 2 + layers);
            break;
        }
        case opt::kSingleLayer: {
            const auto& r = *static_cast<const krvEncSingleLayerParam*>(value);
            rc = config_->UpdateSingleLayerParam(r.width, r.height, r.maxRefFrames);
            break;
        }
        case opt::kRecoveryRequest: {
            const int layer = static_cast<const ns_util::krvEncLayerRequest*>(value)->nDependencyId;
            rc = CheckRecovery(layer);
            if (!rc) rc = config_->RequestBaseRecovery(layer);
            break;
        }
        default:
            rc = KRV_ERROR(kBadArgument);
    }
    return mapped(rc);
}

// Returns raw codes, which SetOption maps. Readiness is tested before the parameters are read.
// With kind 4 the limit is 1, so layer 1 gives error 70, while kind 0 takes layers 0 to 4.
krv_result krvCEncoderWrapper::CheckRecovery(int layer) const {
    if (!config_->ready()) return KRV_ERROR(kNotReady);
    if ((config_->current().nConnectMode & 0xff) == 1) return KRV_ERROR(kWrongMode);
    if (layer < 0 || layer >= LayerLimit()) return KRV_ERROR(kBadIndex);
    return 0;
}

krv_result krvCEncoderWrapper::GetOption(int id, void* out) {
    if (!out) return KRV_ERROR(kBadArgument);
    if (!initialised_) return KRV_ERROR(kNotInitialised);
    if (id == krv_enc_option::kHardwareState) return config_ ? 0 : mapped(KRV_ERROR(kNoConfigWord));
    return mapped(KRV_ERROR(kBadArgument));
}

// ---- parameters

krv_result krvCEncoderWrapper::SetParam(int id, void* value, void** out) {
    namespace par = krv_enc_param;
    // The preconditions most rows share, in the order they are tested.
    const auto needs = [&](bool config, bool ready) -> krv_result {
        if (!value) return KRV_ERROR(kBadArgument);
        if (config && !config_) return KRV_ERROR(kNotInitialised);
        // Dereferences config_, so a row asking for `ready` must ask for `config` as well.
        if (ready && !config_->ready()) return KRV_ERROR(kNotReady);
        return 0;
    };
    const auto needs_test_control = [&]() -> krv_result {
        if (!value) return KRV_ERROR(kBadArgument);
        if (!test_control_) return KRV_ERROR(kNotInitialised);
        return 0;
    };
    krv_result rc = 0;
    // There is no test of initialised_ here: each row checks the objects it needs, which Uninit
    // has set to null.
    switch (id) {
        case par::kTranscodeInput:
        case par::kTranscodeAux:
            return mapped(SetTranscodeInput(id, value));
        case par::kTestMode: {
            if ((rc = needs(true, false)) != 0) return mapped(rc);
            const int32_t on = *static_cast<const int32_t*>(value);
            // The same flag goes to all three holders so that they agree.
            config_->SetTestMode(on);
            if (preprocess_) preprocess_->SetTestMode(on);
            if (test_control_) test_control_->enable = on;
            return 0;
        }
        case par::kParseConfig:
            // `value` is the file path and *out the caller's parameter struct, filled in place. No
            // member is touched, so this works before Init; with either one missing nothing is
            // parsed and the answer is still 0.
            if (value && out && *out) {
                ns_util::krvCEncParseConfig parser;
                parser.ParseFile(static_cast<krvEncodeParam*>(*out), static_cast<const char*>(value));
            }
            return 0;
        case par::kHwEncoderInfo:
            if ((rc = needs(true, true)) != 0) return mapped(rc);
            return mapped(config_->GetHwEncoderInfo(static_cast<int32_t*>(value)));
        case par::kWaitHwProbe:
            // `value` plays no part in this row, so null is accepted.
            if (!config_) return mapped(KRV_ERROR(kNotInitialised));
            return mapped(config_->WaitHwEncoderProbe());
        case par::kPreprocOverride:
            if (!value) return mapped(KRV_ERROR(kBadArgument));
            if (!test_control_) return KRV_ERROR(kNotInitialised);  // the one raw answer
            test_control_->preprocOverride = *static_cast<const uint32_t*>(value);
            return 0;
        case par::kAnalyseOverride:
        case par::kEncodeOverride: {
            if ((rc = needs_test_control()) != 0) return mapped(rc);
            // Here `value` points to the layer number. *out is read as a plain number and never
            // dereferenced; on 64-bit platforms only its low 32 bits are kept.
            const int layer = *static_cast<const int32_t*>(value);
            if (!layer_slot_ok(layer)) return mapped(KRV_ERROR(kBadIndex));
            if (!out) return mapped(KRV_ERROR(kBadArgument));
            // The word rides in the pointer slot.
            const auto word = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(*out));
            auto& slots =
                id == par::kAnalyseOverride ? test_control_->analyseOverride : test_control_->encodeOverride;
            slots[static_cast<size_t>(layer)] = word;
            return 0;
        }
        case par::kReconOutputs:
            if ((rc = needs(true, true)) != 0) return mapped(rc);
            return mapped(config_->SetLayerOutputRecords(static_cast<ns_util::krvPicture*>(value)));
        case par::kLayerValue:
            // In this row `value` is the destination: it receives the current layer's value, and
            // the configuration need not be ready.
            if ((rc = needs(true, false)) != 0) return mapped(rc);
            *static_cast<int32_t*>(value) = config_->state(config_->current_layer()).value;
            return 0;
        case par::kExternalBitstream:
            return mapped(SetExternalBitstream(value));
        case par::kRegionRecord:
            if ((rc = needs(true, true)) != 0) return mapped(rc);
            return mapped(config_->SetHwEncoderHint(value));
        case par::kInstanceSwitch:
            if ((rc = needs_test_control()) != 0) return mapped(rc);
            test_control_->instanceSwitch = *static_cast<const int32_t*>(value);
            return 0;
        case par::kQpRanges:
            return mapped(SetQpRanges(value));
        // Accepted without effect, in any state and with any arguments, so they never reach the
        // session.
        case 0x70000011:
        case 0x70000012:
        case 0x70000014:
            return 0;
        default:
            // A session exists only once EncodeFrame has built one, so these ids fail between Init
            // and the first picture. Neither `value` nor `out` is checked for null before being
            // passed on.
            if (!session_) return mapped(KRV_ERROR(kNotInitialised));
            return mapped(session_->Control(id, value, out));
    }
}

krv_result krvCEncoderWrapper::SetTranscodeInput(int id, void* value) {
    if (!value) return KRV_ERROR(kBadArgument);
    if (!config_) return KRV_ERROR(kNotInitialised);
    if (!config_->ready()) return KRV_ERROR(kNotReady);
    // Needs connect mode 1 in the low byte and kind 0 or 1; mode 1 is the very one CheckRecovery
    // refuses.
    if ((config_->current().nConnectMode & 0xff) != 1 || kind_ > 1) return KRV_ERROR(kWrongMode);
    // The id decides what `value` points to, so a wrong id would reinterpret the caller's memory.
    if (id == krv_enc_param::kTranscodeInput)
        return config_->SetDirectBitstream(static_cast<const krvTrcDecoderSide*>(value));
    return config_->SetDirectBitstreamAux(static_cast<const int32_t*>(value));
}

krv_result krvCEncoderWrapper::SetExternalBitstream(void* value) {
    if (!value) return KRV_ERROR(kBadArgument);
    if (!config_) return KRV_ERROR(kNotInitialised);
    if (!config_->ready()) return KRV_ERROR(kNotReady);
    const auto* request = static_cast<const krvMotionHintRequest*>(value);
    // `source` points to a pointer, and both levels must be non-null.
    if (!request->source || !*request->source) return KRV_ERROR(kNullData);
    // Must precede the next check, which uses the layer as an array index.
    if (!layer_slot_ok(request->layer)) return KRV_ERROR(kBadIndex);
    if (config_->current().pSpatialLayer[request->layer].nCodecMode != 4) return KRV_ERROR(kWrongMode);
    return config_->SetExternalMeHints(request);
}

krv_result krvCEncoderWrapper::SetQpRanges(void* value) {
    if (!value) return KRV_ERROR(kBadArgument);
    if (!config_) return KRV_ERROR(kNotInitialised);
    if (!config_->ready()) return KRV_ERROR(kNotReady);
    const auto* list = static_cast<const krvQpRangeList*>(value);
    // Only the entry pointer is checked here; the entries themselves are left to the
    // configuration.
    if (!list->entries) return KRV_ERROR(kNullData);
    return config_->SetQpRanges(list);
}

}  // namespace ns_avc

int krvCreateEncoder(ns_avc::krvIEncoder** out, int kind) {
    // The same number as kNullData, returned raw. Running out of memory is not reported by a code:
    // make_unique throws and *out keeps its old value.
    if (out == nullptr) return static_cast<int>(KRV_ERROR(65));
    *out =
        std::make_unique<ns_avc::krvCEncoderWrapper>(kind).release();  // released through krvDestroyInterface
    return 0;
}
