// The codec's encoder as its callers see it: the interface krvCreateEncoder hands out and the
// wrapper behind it, which owns one encoder instance: the encode configuration, the
// pre-processing, the encode session and the test control. It validates calls, rebuilds the
// session whenever the configuration restarts, collects up to five layer bitstreams per
// picture, and turns the receiver's loss reports and acknowledgements into long-term
// reference recoveries.
//
// Each wrapper is called by one thread at a time. Argument and state errors of Init,
// EncodeFrame, SetOption and GetOption are raw internal codes; everything else is mapped to
// the public categories.
#pragma once

#include <cstdint>
#include <memory>

#include "codec/avc/krv_enc_frame_input.h"
#include "codec/avc/krv_enc_options.h"
#include "codec/util/krv_bitstream.h"
#include "codec/util/krv_err_help.h"
#include "codec/util/krv_result.h"

namespace ns_avc {

using ns_util::krv_result;

class krvCEncodeConfig;
class krvCEncPreprocess;
class krvCEncTestControl;

// What EncodeFrame hands back: the wrapper points `layers` at its five layer records and the
// session fills the ones it coded.
struct krvEncodeOutput {
    ns_util::krvBitstreamDesc* layers;
    int32_t layerCount;
    int32_t hasOutput;  // the session's: 1 when a layer was written
    int32_t reserved;
};

// The encode session as the wrapper drives it: made when the configuration restarts, then
// initialised, pointed at its first layer, and handed every picture; control ids the wrapper
// does not handle go to it.
class krvIEncodeSession {
public:
    virtual ~krvIEncodeSession() = default;
    virtual krv_result Init() = 0;
    virtual krv_result EncodeFrame(const krvEncFrameInput* input, krvEncodeOutput* output) = 0;
    virtual krv_result Control(int id, void* value, void** out) = 0;
    virtual krv_result SelectLayer(int layer, int slot) = 0;
};

// Makes a session: several spatial layers when `multi_layer` is 1, else one. Null when it
// cannot.
using krv_encode_session_factory = std::unique_ptr<krvIEncodeSession> (*)(int multi_layer,
                                                                          krvCEncTestControl* test_control,
                                                                          krvCEncodeConfig* config,
                                                                          krvCEncPreprocess* preprocess,
                                                                          krvIEventCallBack* callback);
// Installs the factory every wrapper makes its sessions with (the encode sessions unless
// replaced; null: none, and EncodeFrame answers that it has no session); returns the
// previous one.
krv_encode_session_factory krvSetEncodeSessionFactory(krv_encode_session_factory factory);

class krvIEncoder {
public:
    virtual ~krvIEncoder() = default;
    virtual krv_result Init(const krvDecoderInitParam* params, int mode) = 0;
    virtual krv_result Uninit() = 0;
    virtual krv_result EncodeFrame(const krvEncFrameInput* input, krvEncodeOutput* output) = 0;
    virtual krv_result SetOption(int id, void* value) = 0;
    virtual krv_result GetOption(int id, void* out) = 0;
    virtual krv_result Reserved6(void*) { return 0; }
    virtual krv_result SetParam(int id, void* value, void** out) = 0;
};

// Modes of Init.
namespace krv_encoder_mode {
inline constexpr int kHardwareProbe = 0;  // the hardware-encoder manager is probed first
inline constexpr int kSoftware = 1;
}  // namespace krv_encoder_mode

// SetOption 11: layer 0's new size and reference count.
struct krvEncSingleLayerParam {
    int32_t width;
    int32_t height;
    int32_t maxRefFrames;
};

class krvCEncoderWrapper final : public krvIEncoder {
public:
    explicit krvCEncoderWrapper(int kind);
    ~krvCEncoderWrapper() override;
    krvCEncoderWrapper(const krvCEncoderWrapper&) = delete;
    krvCEncoderWrapper& operator=(const krvCEncoderWrapper&) = delete;

    // Raw 71 a kind above 5, raw 75 a mode above 1; a later failure releases everything
    // and answers its mapped code.
    krv_result Init(const krvDecoderInitParam* params, int mode) override;
    krv_result Uninit() override;
    krv_result EncodeFrame(const krvEncFrameInput* input, krvEncodeOutput* output) override;
    krv_result SetOption(int id, void* value) override;
    krv_result GetOption(int id, void* out) override;
    krv_result SetParam(int id, void* value, void** out) override;

    // For tests and tools: what the wrapper holds.
    krvCEncodeConfig* Config() const { return config_.get(); }
    krvCEncPreprocess* Preprocess() const { return preprocess_.get(); }
    krvCEncTestControl* TestControl() const { return test_control_.get(); }
    krvIEncodeSession* Session() const { return session_.get(); }
    int Kind() const { return kind_; }

private:
    // The largest number of spatial layers of the wrapper's kind.
    int LayerLimit() const { return kind_ >= 4 ? 1 : 5; }
    krv_result RebuildSession();
    // Kinds 4 and 5 refresh every layer after a second without a coded picture.
    krv_result RequestPeriodicRefresh();
    krv_result SetParams(void* value);
    // The checks that the three recovery options share; 0 when the option goes on.
    krv_result CheckRecovery(int layer) const;
    krv_result SetTranscodeInput(int id, void* value);
    krv_result SetExternalBitstream(void* value);
    krv_result SetQpRanges(void* value);

    void* context_ = nullptr;
    std::unique_ptr<krvCEncodeConfig> config_;
    std::unique_ptr<krvCEncPreprocess> preprocess_;
    std::unique_ptr<krvIEncodeSession> session_;
    krvIEventCallBack* callback_ = nullptr;
    int32_t initialised_ = 0;
    ns_util::krvBitstreamDesc layer_outputs_[5] = {};
    int32_t kind_;
    std::unique_ptr<krvCEncTestControl> test_control_;
};

}  // namespace ns_avc

// 0 with a new encoder of `kind` in *out (the kind is checked by Init); the raw code of
// error 65 for a null out.
int krvCreateEncoder(ns_avc::krvIEncoder** out, int kind);
