// The codec's decoder as its callers see it: the interface krvCreateDecoder hands out, the
// extension block a caller may hang on its output picture, and the wrapper behind it, which
// owns one decoder instance: the core, the configuration, the test control, the dump, the
// lite parser, the allocator over the caller's buffer callback, the error reporter over its
// event callback, the post-processor, the pre-processing loader, a worker pool, and its
// share of the process-wide hardware decoder pool.
//
// Each wrapper is called by one thread at a time. Argument errors of Init, Decode,
// SetOption, GetOption and every result of SetParam are raw internal codes; everything else
// is mapped to the public categories. A code below -511 means "waits for a key picture".
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "codec/avc/krv_decode_core.h"
#include "codec/avc/krv_decoder_services.h"
#include "codec/avc/krv_lite_parse.h"
#include "codec/util/krv_vpp_loader.h"

namespace ns_avc {

// The optional extension block of an output picture: krvPicture's side_info points at it
// and side_info_size must equal kKrvPictureExtSize for the block to be used.
struct krvPictureExt {
    int32_t sarWidth;  // of the active SPS
    int32_t sarHeight;
    int32_t darWidth;
    int32_t darHeight;
    uint8_t videoRange;  // 1 limited, 2 full
    int32_t assistValue1;  // of the access unit's video-assist SEI, 0 without one
    int32_t assistValue2;
    int32_t assistExtra[4];
    void* hwSurface;       // the GPU-surface descriptor of a picture that stays on the GPU
    const void* roiInfo;   // the picture-ROI record the core keeps
    int32_t roiPresent;    // a picture-ROI SEI came with this access unit
};
inline constexpr int32_t kKrvPictureExtSize = static_cast<int32_t>(sizeof(krvPictureExt));

class krvIDecoder {
public:
    virtual ~krvIDecoder() = default;
    virtual krv_result Init(const krvDecoderInitParam* param, int mode) = 0;
    virtual krv_result Uninit() = 0;
    virtual krv_result Decode(const ns_util::krvDecodeInput* input, ns_util::krvPicture* output) = 0;
    virtual krv_result DecodeFrame(const ns_util::krvDecodeInput* input, ns_util::krvPicture* output) = 0;
    virtual krv_result SetOption(int id, const void* value) = 0;
    virtual krv_result GetOption(int id, void* out) = 0;
    virtual krv_result Reserved7(void*) { return 0; }
    virtual krv_result Reserved8(void*) { return 0; }
    virtual krv_result SetParam(int id, void* value, void** out) = 0;
};

// Modes of Init.
namespace krv_decoder_mode {
inline constexpr int kHardwarePool = 0;  // probes the pool and registers
inline constexpr int kSoftware = 1;
inline constexpr int kCollect = 2;     // the picture's geometry only; "[C]" lines
inline constexpr int kTranscode = 3;   // screen-content transcoding, kinds 4 and 5
}  // namespace krv_decoder_mode

class krvCDecoderWrapper final : public krvIDecoder {
public:
    explicit krvCDecoderWrapper(int kind);
    ~krvCDecoderWrapper() override;
    krvCDecoderWrapper(const krvCDecoderWrapper&) = delete;
    krvCDecoderWrapper& operator=(const krvCDecoderWrapper&) = delete;
    static std::unique_ptr<krvCDecoderWrapper> Create(int kind);

    // Raw 71 a kind above 5, raw 104 a bad mode; any later failure releases everything and
    // answers its mapped code (object creation: -16).
    krv_result Init(const krvDecoderInitParam* param, int mode) override;
    krv_result Uninit() override;
    krv_result Decode(const ns_util::krvDecodeInput* input, ns_util::krvPicture* output) override;
    krv_result DecodeFrame(const ns_util::krvDecodeInput* input, ns_util::krvPicture* output) override;
    krv_result SetOption(int id, const void* value) override;
    krv_result GetOption(int id, void* out) override;
    krv_result SetParam(int id, void* value, void** out) override;

    // For tests and tools: what the wrapper holds.
    const krvCDecodeConfig* Config() const { return config_.get(); }
    krvCDecDump* Dump() { return dump_.get(); }
    int SlotCount() const { return static_cast<int>(slots_.size()); }
    const krvNalSlot* Slots() const { return slot_list_.data(); }
    int HwActive() const { return hw_active_; }

private:
    struct slot_pair {
        std::unique_ptr<krvCNalHdrParser> header;
        std::unique_ptr<krvCDecBitstream> reader;
    };
    enum hw_outcome { kHwDeclined = 1, kHwCoreUsed = 2, kHwDone = 0 };

    krv_result InitSteps(const krvDecoderInitParam* param);
    krv_result CheckInput(const ns_util::krvDecodeInput* input) const;
    krv_result SplitUnits(const ns_util::krvBitstreamDesc& unit, int* count);
    krv_result SplitAnnexB(const ns_util::krvBitstreamDesc& unit, int* count);
    krv_result SplitNalArray(const ns_util::krvBitstreamDesc& unit, int* count);
    krv_result PointSlot(int index, uint8_t* rbsp, int32_t length);
    krv_result GrowRbsp(int64_t bytes);
    krv_result DecodeSoftware(const ns_util::krvDecodeInput* input, int count, ns_util::krvPicture* output);
    krv_result OutputPicture(const krvCYuvPicture& decoded, ns_util::krvPicture* output);
    void DecidePostprocess(const ns_util::krvPicture& output, const krvPictureSummary& info);
    krv_result HardwarePath(const ns_util::krvDecodeInput* input, int count, ns_util::krvPicture* output,
                            hw_outcome* outcome);
    krv_result HardwareFailure(krv_result rc, const ns_util::krvDecodeInput* input, const krvHwDecRequest& request,
                               krvIHwDecodeCore* core, bool new_sequence, int status, hw_outcome* outcome);
    krv_result Fail(krv_result code, const ns_util::krvDecodeInput* input);
    void LastNal(int* type, int* ref_idc);

    std::unique_ptr<krvCDecodeConfig> config_;
    std::unique_ptr<ns_util::krvCAllocator> allocator_;
    std::unique_ptr<krvIDecoderCore> core_;
    std::unique_ptr<ns_util::krvCVppLoader> vpp_;
    std::unique_ptr<krvIDecPostprocess> postprocess_;
    ns_util::krvCThreadMgrWrapper threads_;
    std::vector<slot_pair> slots_;
    std::vector<krvNalSlot> slot_list_;
    uint8_t* rbsp_ = nullptr;
    int64_t rbsp_capacity_ = 0;
    int32_t memory_kb_ = 0;
    int32_t memory_reserved_ = 0;
    int32_t kind_;
    int32_t mode_ = 0;
    int32_t idr_seen_ = -1;
    int32_t initialised_ = 0;
    std::unique_ptr<ns_util::krvCErrHelp> err_help_;
    std::unique_ptr<krvCDecDump> dump_;
    std::unique_ptr<krvCDecTestControl> test_control_;
    krvPostprocessBlock hw_post_settings_ = {};
    std::unique_ptr<krvCLiteParse> lite_;
    int32_t hw_active_ = 0;
    krvIHwDecodeCore* hw_core_ = nullptr;
    uint32_t adapter_luid_[2] = {};
    bool registered_ = false;
};

}  // namespace ns_avc

// 0 with a new decoder of `kind` in *out (the kind is checked by Init); the raw code of
// error 65 for a null out; -16 when it cannot be made.
int krvCreateDecoder(ns_avc::krvIDecoder** out, int kind);
