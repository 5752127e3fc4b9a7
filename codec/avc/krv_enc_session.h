// The encode session: codes one spatial layer of a stream. It owns the layer's encoder core,
// its worker pool, a check decoder and the SEI buffer writer; per frame it decides whether the
// software core codes the picture, an already-encoded frame is passed through, or a hardware
// encoder codes it; it packs the NAL units into one Annex-B buffer, fills the caller's layer
// record and writes one statistics line per failure streak through the caller's event sink.
//
// The encode configuration keeps everything that outlives a session; the session reads and
// updates its records. All calls come from one thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "codec/avc/krv_decoder.h"
#include "codec/avc/krv_enc_core.h"
#include "codec/avc/krv_enc_preproc.h"
#include "codec/avc/krv_encoder.h"
#include "codec/avc/krv_hw_encoder.h"
#include "codec/avc/krv_sei_buf_writer.h"
#include "codec/avc/krv_sps.h"
#include "codec/util/krv_bitstream.h"
#include "codec/util/krv_err_help.h"
#include "codec/util/krv_picture.h"
#include "codec/util/krv_thread_pool.h"

namespace ns_avc {

class krvCEncodeConfig;
class krvCEncPreprocess;
class krvCEncTestControl;

namespace krv_session_rc {
inline constexpr krv_result init_failed = 0xff67ffee;
inline constexpr krv_result prepare_not_initialised = 0xfeecfff5;
inline constexpr krv_result drop_not_initialised = 0xfeb2fff5;
inline constexpr krv_result encode_not_initialised = 0xfe66fff5;
inline constexpr krv_result hardware_not_initialised = 0xfa8afff5;
inline constexpr krv_result direct_not_initialised = 0xfca7fff5;
inline constexpr krv_result no_core = 0xfd08fff5;
inline constexpr krv_result external_without_source = 0xfcccffce;
inline constexpr krv_result hardware_not_ready = 0xfabaffce;
inline constexpr krv_result direct_without_source = 0xfca4fff5;
inline constexpr krv_result no_output_buffer = 0xfcf3ffef;
inline constexpr krv_result no_nal_items = 0xfce0ffef;
inline constexpr krv_result null_bit_writer = 0xfdb9ffbf;
inline constexpr krv_result output_overflow = 0xfdacff80;
inline constexpr krv_result hardware_fault = 0xfa64ffce;
inline constexpr krv_result no_source_picture = 0xfd33fff5;
inline constexpr krv_result no_input_picture = 0xfd30ffbf;
// The pass-through's "this frame has no data": its low half is what the session looks at.
inline constexpr uint32_t frame_has_no_data = 0xfd40;
inline constexpr krv_result direct_no_data = 0xfd3ffd40;
// RewriteNalUnits: null arguments, then one code per kind of unit that found no room (the
// bits-info, picture-ROI and video-assist SEI, the SPS, a copied unit), for a NAL list and
// for one Annex-B buffer.
inline constexpr krv_result rewrite_null = 0xfbe1ffbf;
inline constexpr krv_result rewrite_list_full[5] = {0xfb99ffbd, 0xfb88ffbd, 0xfb77ffbd, 0xfb67ffbd, 0xfb57ffbd};
inline constexpr krv_result rewrite_buffer_full[5] = {0xfb33ffbd, 0xfb24ffbd, 0xfb15ffbd, 0xfb07ffbd, 0xfaecffbd};
}  // namespace krv_session_rc

// The 20 bytes that describe a coded frame, after each layer record and each NAL item: what
// the core's frame-info control fills, the hardware mark and reserved bytes. Written field
// by field wherever it leaves the process.
struct krvEncFrameInfoBlock {
    krvEncFrameInfo info;  // frame time .. QP and a spare byte
    uint8_t reserved[4];
    uint8_t hardware;  // 1: a hardware encoder made the frame
    uint8_t reserved2[3];
};
static_assert(sizeof(krvEncFrameInfoBlock) == 20);

// How the session fills a layer's krvBitstreamDesc: kind 0 with the Annex-B bytes in `data`
// and `length` (repeated in `length2`), the frame-info block in `sideRecord` with its size in
// `reserved1`, the buffer's capacity in `reserved2`, and one NAL item per unit in
// `entries` (`count` of `capacity`), each pointing after its 4-byte start code.
inline constexpr int32_t kEncFrameInfoSize = sizeof(krvEncFrameInfoBlock);

class krvCEncodeSession : public krvIEncodeSession, private krvIHwEncSession {
public:
    // Makes a multi-layer session for kind 1, else a lone one; null when it cannot.
    static std::unique_ptr<krvIEncodeSession> Create(int kind, krvCEncTestControl* test_control,
                                                     krvCEncodeConfig* config, krvCEncPreprocess* preprocess,
                                                     krvIEventCallBack* callback);

    krvCEncodeSession(krvCEncTestControl* test_control, krvCEncodeConfig* config, krvCEncPreprocess* preprocess,
                      krvIEventCallBack* callback);
    ~krvCEncodeSession() override;
    krvCEncodeSession(const krvCEncodeSession&) = delete;
    krvCEncodeSession& operator=(const krvCEncodeSession&) = delete;

    krv_result Init() override;
    virtual krv_result Uninit();
    krv_result EncodeFrame(const krvEncFrameInput* input, krvEncodeOutput* output) override;
    krv_result Control(int id, void* value, void** out) override;
    krv_result SelectLayer(int layer, int slot) override;

    // The steps of EncodeFrame, also run per layer by the multi-layer session.
    krv_result PrepareLayer();
    // 0 with *dropped = 1 when the frame is not coded for this layer. A dropped frame of the
    // screen modes that brings changed regions still goes through the analysis.
    krv_result CheckFrameDrop(const krvEncFrameInput* input, int* dropped);
    // Codes the frame by the layer's route: the software core, a passed-through external
    // frame or the layer's hardware encoder. Writes only the layer's own entry of `output`.
    virtual krv_result EncodeSoftware(const krvEncFrameInput* input, krvEncodeOutput* output, uint16_t frame_id);
    // Runs the pre-processing of the layer from the input frame into `output`: the whole
    // plan for a lone session, the layer's share of a picture prepared for several layers
    // when the pre-processing is a layer's companion.
    virtual krv_result Preprocess(ns_util::krvPicture* output, const krvEncFrameInput* input);
    // The analysis a frame that is not coded still gets, so that the content detection's
    // classes and the changed-region picture are current when the next frame is coded.
    virtual krv_result PreprocessForAnalysis(const krvEncFrameInput* input);
    // Colour conversion of `b` into `a` by the pre-processing library.
    krv_result ForwardToVpp(ns_util::krvPicture* a, ns_util::krvPicture* b);

    // The hardware route: the layer's hardware encoder codes the pre-processed picture, and
    // its access unit is passed through as the frame's output. A failure or a fault inside
    // the encoder gives the layer back to the software core, which starts with an IDR.
    krv_result EncodeHardware(const krvEncFrameInput* input, krvEncodeOutput* output);

    // Passes the layer's already-encoded frame (the configuration's external source) through
    // as this frame's output.
    krv_result EncodeDirect(const krvEncFrameInput* input, krvEncodeOutput* output);
    // Checks `source` with the check decoder, learns its parameter sets and picture type,
    // and rewrites it into the layer's output.
    krv_result PassThroughFrame(const ns_util::krvBitstreamDesc* source, krvEncodeOutput* output);
    // Rebuilds the access unit of `source` (one Annex-B buffer of kind 0 or 1, or a NAL list
    // of kind 2) into the session's output record: SEI, delimiters and prefix units dropped,
    // only the reported PPS kept, and the configured SEI units put first. The output buffer
    // grows to hold the source with everything added.
    krv_result RewriteNalUnits(const ns_util::krvBitstreamDesc* source);

    // Makes the output buffer hold at least n bytes (keeping nothing) and the item array
    // at least k items plus a reserve.
    krv_result EnsureOutputBuffer(int64_t n);
    krv_result EnsureNalItems(int k);
    // Packs the units of the core's writers, one after another, into the output buffer,
    // sized first for what emulation prevention and start codes can add.
    krv_result PackWriters(krvCEncBitstream** writers, int count);

    // For tests and the multi-layer session.
    int layer() const { return layer_; }
    int slot() const { return slot_; }
    int initialised() const { return initialised_; }
    int hardware_assignment() const { return hw_assignment_; }
    int frames_since_idr() const { return frames_since_idr_; }
    int drop_countdown() const { return drop_countdown_; }
    int armed() const { return armed_; }
    uint16_t idr_pic_id() const { return idr_pic_id_; }
    krvCEncoderCore* core() const { return core_.get(); }
    const krvEncFrameInfoBlock& frame_info() const { return frame_info_; }
    int32_t output_capacity() const { return output_capacity_; }
    const ns_util::krvBitstreamDesc& record() const { return record_; }
    // The PPS index the check decoder reported (the one RewriteNalUnits keeps).
    void SetReportedPps(int index) { pps_index_ = index; }
    int reported_pps() const { return pps_index_; }
    uint8_t picture_type() const { return picture_type_; }
    krvCSEIBufWriter* sei_writer() const { return sei_.get(); }

protected:
    // One statistics line; `gated` lines go out only while armed and disarm it.
    void Statistic(bool gated, const char* format, ...) __attribute__((format(printf, 3, 4)));
    // After a failure: the gated "[E]" line and a key frame for the layer; returns rc.
    krv_result Fail(krv_result rc);
    void ResetRouteCounters();
    krv_result CreateCheckDecoder();
    krv_result DecodeForCheck(const ns_util::krvBitstreamDesc* source);
    // The route a layer is switched to starts a new sequence: a key frame, the counters
    // from zero, and the IDR id carried on when the software core takes over after an IDR.
    void SwitchRoute(int to_software);
    // Whether the session's pre-processing is a layer's companion, which takes its picture
    // from the one prepared for every layer.
    bool LayerShare() const;
    // The frame's detection switches before the pre-processing.
    void PrepareDetection();
    // Points the pre-processing at the records of `layer` for `pass`, the test control's
    // record `test_record` and the frame's changed regions, and describes the frame.
    krv_result PointPreprocess(const krvEncFrameInput* input, int layer, int pass, int test_record,
                               krvPreprocFrame* frame);
    // The pre-processing of `layer`'s picture in `pass`, padded to the coded size when asked.
    krv_result RunPreprocess(ns_util::krvPicture* output, const krvEncFrameInput* input, int layer, int pass,
                             int test_record, bool pad);
    krv_result RunAnalysis(const krvEncFrameInput* input, int layer, int pass, int test_record);
    // The layer's last coded source picture, the detectors' previous picture; all zero when
    // the layer has coded none since its core was opened.
    void DescribeLastCoded(ns_util::krvPicture* out);
    // Whether a dropped frame is analysed: screen content whose frame names changed regions.
    bool AnalysesDroppedFrames() const;
    // The rate control's request left in the layer record becomes the frame-drop countdown,
    // unless frame timing counts frames; it is taken once.
    void TakeDropCountdown(krvLayerEncodeConfig& layer);

    // What the hardware encoder asks of the session: the pre-processed picture in its input.
    bool HasPreprocess() override;
    krv_result ConvertInput(const ns_util::krvPicture* source, ns_util::krvPicture* input) override;

    krvCEncTestControl* test_control_;
    krvCEncodeConfig* config_;
    krvCEncPreprocess* preprocess_;
    krvIEventCallBack* callback_;
    int layer_ = 0;
    int slot_ = 0;
    int mode_ = 0;
    std::unique_ptr<krvCSEIBufWriter> sei_;
    std::unique_ptr<krvCEncoderCore> core_;
    std::unique_ptr<ns_util::krvCErrHelp> errors_;
    std::unique_ptr<krvIDecoder> check_decoder_;
    ns_util::krvCThreadMgrWrapper threads_;

    // The layer record under construction and what it points at.
    ns_util::krvBitstreamDesc record_ = {};
    uint8_t* buffer_ = nullptr;
    int32_t output_capacity_ = 0;
    std::unique_ptr<ns_util::krvNalEntry[]> items_;
    int32_t item_capacity_ = 0;
    krvEncFrameInfoBlock frame_info_ = {};

    int frames_since_idr_ = 0;
    uint8_t frames_since_base_ = 0;
    int drop_countdown_ = 0;
    uint16_t frame_id_ = 0;
    uint8_t temporal_id_ = 0xff;
    uint8_t picture_type_ = 0;
    uint8_t last_type_ = 0;
    uint16_t idr_pic_id_ = 2;
    int initialised_ = 0;
    int armed_ = -1;
    int slice_count_ = 1;
    int external_ = 0, previous_external_ = 0;
    int pps_index_ = 0;
    int sps_id_ = 0;
    std::vector<ns_util::krvNalEntry> external_units_;
    krvCHwEncoderCore* hw_core_ = nullptr;
    int hw_assignment_ = 0;
    ns_util::krvPicture hw_picture_ = {};  // the pre-processed picture the hardware encoder reads
    ns_util::krvPicture previous_scene_ = {};  // the scene-change reference of this frame, if any
    ns_util::krvPicture previous_text_ = {};   // the content detection's reference, if any
    ns_util::krvPicture previous_scroll_ = {};  // the scroll detection's reference, if any
    std::vector<krvEncRegion> regions_;        // the frame's changed regions, as the steps move them
    krvCSpsNal hw_sps_;  // the hardware stream's SPS as the check decoder read it
    krvVuiParameters hw_vui_ = {};
    bool have_hw_sps_ = false;

    // What the pre-processing and the core's SEI writers are pointed at.
    std::unique_ptr<krvRoiRecords> roi_source_, layer_roi_;
    uint32_t step_masks_[2] = {};
    int32_t rebuild_ = 0;
    krvSeiFrameSource assist_ = {};
    krvSeiFrameInfo sei_frame_ = {};
    krvSeiEncoderSettings sei_settings_ = {};
    krvEncRoiAssist roi_assist_ = {};
};

}  // namespace ns_avc
