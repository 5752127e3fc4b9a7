// The multi-spatial-layer session: codes up to five spatial layers (resolution slots) of one
// input frame. It runs the frame's shared pre-processing once, up to the largest layer's
// picture, then hands each layer due this frame to its own layer session: the largest layer
// on the calling thread, the others as jobs on its worker pool, in slot order.
//
// Each layer session has its own core, pool and pre-processing companion; what they share
// is the encode configuration, whose per-layer records are separate. The frame counter is
// advanced only on the calling thread, while the jobs are collected.
#pragma once

#include <memory>
#include <vector>

#include "codec/avc/krv_enc_session.h"

namespace ns_avc {

namespace krv_multi_session_rc {
inline constexpr krv_result init_failed = 0xffb6ffee;
inline constexpr krv_result no_library = 0xff46fff5;
inline constexpr krv_result no_layer_preprocess = 0xffbdffee;
inline constexpr krv_result not_initialised = 0xff9dfff5;
inline constexpr krv_result slot_without_layer = 0xff7efff5;
inline constexpr krv_result job_without_layer = 0xff41fff5;
inline constexpr krv_result no_pool = 0xff19ffbf;
inline constexpr krv_result job_without_session = 0xfee9ffbf;
}  // namespace krv_multi_session_rc

class krvCEncodeMultiSpatialSession : public krvCEncodeSession, public ns_util::krvIThreadRoutine {
public:
    static constexpr int kSlots = 5;

    krvCEncodeMultiSpatialSession(krvCEncTestControl* test_control, krvCEncodeConfig* config,
                                  krvCEncPreprocess* preprocess, krvIEventCallBack* callback);
    ~krvCEncodeMultiSpatialSession() override;

    // The pool, the shared pre-processing's thread sharing, and five layer sessions, each
    // with its pre-processing companion; the layer sessions start with their slots.
    krv_result Init() override;
    krv_result Uninit() override;
    // Starts and stops the slots' sessions as their change codes say, prepares the frame
    // once and codes each layer due: output->hasOutput grows by the layers coded.
    krv_result EncodeFrame(const krvEncFrameInput* input, krvEncodeOutput* output) override;
    // Every layer session in slot order, up to the first failure.
    krv_result Control(int id, void* value, void** out) override;
    krv_result SelectLayer(int, int) override { return 0; }
    // The frame's shared pre-processing up to the largest layer's picture; `output` receives
    // the picture the layers start from.
    krv_result Preprocess(ns_util::krvPicture* output, const krvEncFrameInput* input) override;
    // The analysis of a frame no layer codes, with the largest layer's records.
    krv_result PreprocessForAnalysis(const krvEncFrameInput* input) override;

    // A layer job on a pool worker.
    krv_result Run(void* job) override;

    krvCEncodeSession* layer_session(int slot) const { return sessions_[slot].get(); }
    int multi_initialised() const { return multi_initialised_; }

protected:
    // The session of one resolution slot, over its pre-processing companion.
    virtual std::unique_ptr<krvCEncodeSession> MakeLayerSession(krvCEncPreprocess* preprocess);

private:
    struct layer_job {
        int layer = 0;
        krvEncFrameInput frame = {};  // the shared picture, whole
        krvEncodeOutput output = {};
        krvCEncodeSession* session = nullptr;
        uint16_t frame_time = 0;
    };
    krv_result StartSlots();

    ns_util::krvCThreadMgrWrapper pool_;
    int multi_initialised_ = 0;
    std::unique_ptr<krvCEncPreprocess> preprocesses_[kSlots];
    std::unique_ptr<krvCEncodeSession> sessions_[kSlots];
    ns_util::krvPicture shared_ = {};  // the shared pre-processing's output
};

}  // namespace ns_avc
