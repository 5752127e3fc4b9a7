// The encode session's hardware route: the layer's picture is pre-processed into a picture of
// the session's own, the layer's hardware encoder codes it, and its access unit is passed
// through the check decoder and the rewrite as an external frame is.
#include <algorithm>

#include "codec/avc/krv_enc_session.h"
#include "codec/avc/krv_encode_config.h"
#include "codec/util/krv_picture_helpers.h"

namespace ns_avc {

using ns_util::krv_failed;
namespace rc = krv_session_rc;

bool krvCEncodeSession::HasPreprocess() {
    return preprocess_ != nullptr;
}

// The encoder takes NV12: the luma rows as they are, the chroma rows interleaved.
krv_result krvCEncodeSession::ConvertInput(const ns_util::krvPicture* source, ns_util::krvPicture* input) {
    if (!source || !input || !source->plane[0] || !input->plane[0] || !input->plane[1]) return rc::no_input_picture;
    const int w = std::min(source->region_width, input->width) & ~1;
    const int h = std::min(source->region_height, input->height) & ~1;
    const uint8_t* y = source->plane[0] + source->region_y * source->stride[0] + source->region_x;
    const int cx = source->region_x / 2, cy = source->region_y / 2;
    const uint8_t* u = source->plane[1] + cy * source->stride[1] + cx;
    const uint8_t* v = source->plane[2] + cy * source->stride[2] + cx;
    ns_util::krv_copy_plane(input->plane[0], input->stride[0], y, source->stride[0], w, h);
    for (int r = 0; r < h / 2; ++r) {
        uint8_t* uv = input->plane[1] + r * input->stride[1];
        for (int c = 0; c < w / 2; ++c) {
            uv[2 * c] = u[r * source->stride[1] + c];
            uv[2 * c + 1] = v[r * source->stride[2] + c];
        }
    }
    return 0;
}

krv_result krvCEncodeSession::EncodeHardware(const krvEncFrameInput* input, krvEncodeOutput* output) {
    if (!initialised_) return rc::hardware_not_initialised;
    krvLayerEncodeConfig& layer = config_->mutable_layer(layer_);
    krvCEncodeConfig::layer_state& state = config_->mutable_state(layer_);
    krvCHwEncoderCore* hw = hw_core_;
    krv_result code = hw ? 0 : rc::hardware_not_ready;
    if (!krv_failed(code))
        code = ns_util::krv_ensure_picture_buffer(&hw_picture_, {layer.aligned_width, layer.aligned_height},
                                                  ns_util::VIDEOFMT_I420);
    if (!krv_failed(code)) {
        hw_picture_.region_x = layer.x_offset;
        hw_picture_.region_y = layer.y_offset;
        hw_picture_.region_width = layer.width;
        hw_picture_.region_height = layer.height;

        config_->CheckRefreshPeriod(layer_);
        int temporal_id = config_->ChooseTemporalId(layer_, frames_since_base_);
        config_->CheckSkipFrame(layer_, frames_since_idr_, temporal_id);
        if (!state.skip_marker) {
            PrepareDetection();
            code = Preprocess(&hw_picture_, input);
        }
        temporal_id_ = static_cast<uint8_t>(temporal_id);
    }
    if (!krv_failed(code)) {
        picture_type_ = static_cast<uint8_t>(config_->ChoosePictureType(layer_, frames_since_idr_));
        config_->SetHwLayer(layer_);
        // The encoder runs code the codec does not own: whatever it throws ends the route.
        try {
            code = hw->SetFrame(config_, config_->HwLayerMode(layer_), picture_type_);
        } catch (...) {
            code = rc::hardware_fault;
            hw->MarkUnusable();
            Statistic(false, "[hwE]=%d,crash", static_cast<int>(code));
        }
    }
    if (!krv_failed(code)) {
        hw->SetSession(this);
        krvHwEncOutput frame;
        code = hw->EncodeGuarded(&hw_picture_, &frame);
        if (!krv_failed(code) && frame.produced && frame.data && frame.length > 0) {
            temporal_id_ = static_cast<uint8_t>(hw->TemporalId());
            ns_util::krvBitstreamDesc source{};
            source.kind = 0;
            source.data = const_cast<uint8_t*>(frame.data);
            source.length = source.length2 = static_cast<int32_t>(std::min<size_t>(frame.length, INT32_MAX));
            code = PassThroughFrame(&source, output);
            if (!krv_failed(code)) TakeDropCountdown(layer);
        }
        if (!krv_failed(code)) code = hw->EndFrame(nullptr);
    }
    config_->EndHwFrame(krv_failed(code) ? 1 : 0, layer_);
    if (!krv_failed(code)) return 0;

    // The software core takes the layer over with a key frame.
    hw_assignment_ = 0;
    hw_core_ = nullptr;
    SwitchRoute(1);
    Statistic(true, "[hwE]=%d,%d,%d,%d", static_cast<int>(code), picture_type_, krvEvenUp(layer.width),
              krvEvenUp(layer.height));
    return code;
}

}  // namespace ns_avc
