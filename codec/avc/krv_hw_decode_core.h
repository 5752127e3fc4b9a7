// The hardware decode core: it turns the NAL units of one H.264 access unit into one
// picture decoded by the video device. It does not parse H.264 itself: a parse-only software
// core rides along, parses the slice headers and keeps the references exactly as software
// decoding does, and reports each step of a picture to this core, which fills the device's
// buffers from it. The picture is then submitted and read back on one of the core's two
// worker threads while the caller waits at most 500 ms: a device that hangs costs one
// picture, and the core is given up rather than waited on.
//
// Cores are made by the hardware decoder pool, four per process, and driven by one decoder
// wrapper at a time.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "codec/avc/krv_decode_core.h"
#include "codec/avc/krv_decoder.h"
#include "codec/avc/krv_dxva_buffers.h"
#include "codec/avc/krv_hw_dec_manager.h"
#include "codec/avc/krv_hw_request.h"
#include "codec/util/krv_picture.h"
#include "codec/util/krv_thread_pool.h"
#include "os/hwcodec.h"

namespace ns_avc {

// Output picture format of a picture that stays on the device (its extension block's
// hwSurface points at the core's krvHwSurfaceDesc).
inline constexpr int32_t kHwSurfaceFormat = 0x100500;

// A decoded picture that stays on the device, as a renderer that draws device surfaces
// reads it.
struct krvHwSurfaceDesc {
    int32_t api;     // the interface the cores were set up for
    int32_t format;  // 2048 for NV12 surfaces
    int32_t width;
    int32_t height;
    int32_t region[4];  // x, y, width, height of the displayed part
    void* display;      // the device's native display (a VADisplay)
    uint32_t surface;   // the device's native surface (a VASurfaceID)
    int32_t index;      // the surface's index among the decoder's 20
    const void* prime;  // the surface exported as DRM PRIME planes, when the device could
};

// Copies a mapped NV12 surface (luma rows `pitch` bytes apart, chroma rows from
// `chroma_offset`) into `buffer`, luma first and chroma right after height rows: the whole
// block at stride `pitch` when height × pitch × 1.5 fits `capacity`, else row by row at
// stride `width`. Returns the stride.
size_t krvCopyBackNv12(const uint8_t* data, uint32_t pitch, size_t chroma_offset, int width, int height,
                       uint8_t* buffer, size_t capacity);

// What every hardware core shares: the request's stream part, the output picture and its
// copy-back buffer, the failure count and the pool's bookkeeping words.
class krvCHwDecodeCore : public krvIHwPoolCore {
public:
    explicit krvCHwDecodeCore(int index);
    ~krvCHwDecodeCore() override;
    krvCHwDecodeCore(const krvCHwDecodeCore&) = delete;
    krvCHwDecodeCore& operator=(const krvCHwDecodeCore&) = delete;

    krv_result SetSequence(const krvHwDecRequest* request) override;
    krv_result UpdatePictureExt(const krvHwDecRequest* request) override;
    krv_result SetDecodeControl(const krvDecodeParams* params) override;
    krv_result Decode(const ns_util::krvDecodeInput* input, const krvNalSlot* slots, int count,
                      ns_util::krvPicture** picture, int* status) override;
    krv_result EndPicture() override { return 0; }
    // 0x800002: the parse flag (value 1 means on), then the picture list is reset;
    // 0x810001: the last NAL unit's type and reference indicator (-1 and 0 before any).
    krv_result Control(uint32_t id, void* in, void* out) override;
    virtual krv_result ResetPictureList() { return 0; }

    int IsAvailable() override { return available_; }
    void SetAvailable(int on) { available_ = on; }
    int GetCopyBack() const { return copy_back_; }
    void SetCopyBack(int on) override { copy_back_ = on; }
    void SetAuxValue(const int* value) { aux_value_ = *value; }
    int* GetAuxValuePtr() { return &aux_value_; }
    void OnPoolReady() override {}
    void SetSizeMask(uint32_t mask) { size_mask_ = mask; }
    uint32_t GetSizeMask() override { return size_mask_; }
    void SetErrorHelper(ns_util::krvCErrHelp* helper) override { err_help_ = helper; }

    virtual krv_result DecodeFrame(const ns_util::krvDecodeInput* input, const krvNalSlot* slots, int count,
                                   ns_util::krvPicture** picture, int* status) = 0;
    // Counts hardware failures; the second one, however many successes lie between, makes
    // the core unavailable for good. Returns whether it is still available.
    int AddFailures(int n);
    virtual krv_result Close() { return 0; }
    // ceil(w/64) × ceil(h/64) × 12,288 bytes for the request's size: a whole NV12 picture
    // of 64-aligned size. Error 17 when it cannot be had.
    krv_result AllocCopyBuffer();
    void FreeCopyBuffer();

    // For tests and tools.
    int Index() const { return index_; }
    int Failures() const { return failures_; }
    size_t CopyBufferSize() const { return copy_buffer_size_; }
    const ns_util::krvPicture& Picture() const { return picture_; }

protected:
    int parse_flag_ = 0;
    int32_t last_nal_type_ = -1;
    int32_t last_nal_ref_idc_ = 0;
    const int index_;
    uint32_t size_mask_ = 255;
    int sw_flags_ = 0;
    krvDecodeParams decode_control_ = {};  // the caller's settings, trailing zeros stripped
    ns_util::krvPicture picture_ = {};
    krvPictureExt picture_ext_ = {};
    uint8_t* copy_buffer_ = nullptr;
    size_t copy_buffer_size_ = 0;
    int failures_ = 0;
    std::atomic<int> available_{1};
    int copy_back_ = 0;
    int aux_value_ = 255;
    krvHwDecRequest request_ = {};
    ns_util::krvCErrHelp* err_help_ = nullptr;
};

// The hardware core over the system's video decoding device: VA-API over DRM here, which
// needs no focus window, so opening the core makes no window.
class krvCVaHwDecodeCore final : public krvCHwDecodeCore, public krvIInfoViewer, public ns_util::krvIThreadRoutine {
public:
    // `make_device` opens the device at Setup; `wait_ms` bounds the wait for a picture's
    // worker (500; tests may shorten it).
    krvCVaHwDecodeCore(int index, os::hwcodec::decoder_device_maker make_device, int wait_ms = 500);
    ~krvCVaHwDecodeCore() override;

    // The base software core and the parasite (both parse-only, slices prepared but not
    // read) and the two workers; error 18 when a core cannot be made.
    krv_result Open() override;
    krv_result Close() override;
    // Opens the device in role 0x20 when asked for, else (or when that role cannot be served)
    // in role 0x10, and chooses its slice-control format; *actual receives the role. Error
    // 18 without a device, 50 when it offers no format, 54 when opening throws.
    krv_result Setup(int api, int* actual) override;
    void AdapterLuid(uint32_t* low, int32_t* high) override;
    krv_result SetSequence(const krvHwDecRequest* request) override;
    krv_result DecodeFrame(const ns_util::krvDecodeInput* input, const krvNalSlot* slots, int count,
                           ns_util::krvPicture** picture, int* status) override;
    krv_result EndPicture() override;
    krv_result ResetPictureList() override;
    // Until the device has executed the submitted work: error 1076 (and one failure) when
    // it has not after 100 polls a millisecond apart.
    krv_result Wait() override;

    // The parser's reports: 0 slices parsed, 1 picture parameters known, 2 slice `arg`'s
    // reference list known, 3 picture complete.
    krv_result OnInfo(int type, int reserved, int arg) override;
    // The worker job: submits the pending picture and takes its output.
    krv_result Run(void* param) override;

    // For tests and tools.
    krvCSwCoreParasite* Parasite() { return parasite_.get(); }
    krvCDecodeCore* SoftwareCore() { return sw_core_.get(); }
    int WorkerThreads();
    int DecoderWidth() const { return decoder_width_; }
    int DecoderHeight() const { return decoder_height_; }
    int DecodersCreated() const { return decoders_created_; }
    int CurrentSurface() const { return current_surface_; }
    int64_t PictureNumber() const { return picture_number_; }
    const krvDxvaPicParamsH264& PicParams() const { return pic_params_; }
    const krvDxvaQMatrixH264& QMatrix() const { return q_matrix_; }
    krvCDxvaBuffers& Buffers() { return buffers_; }
    const krvHwSurfaceDesc& SurfaceDesc() const { return surface_desc_; }

private:
    struct job_args {
        krvCVaHwDecodeCore* core;
        ns_util::krvPicture* picture;
    };

    krv_result PrepareSlices();
    krv_result BeginPicture();
    krv_result FillRefLists(int slice);
    krv_result Execute();
    krv_result Output();
    krv_result Submit(os::hwcodec::buffer_kind kind, const void* data, uint32_t size);
    bool LongFormat() const { return slice_format_ == os::hwcodec::kSliceFormatLong; }
    krv_result DeviceFailure();  // error 50, keeping the device's status
    std::vector<std::span<const uint8_t>> SliceUnits() const;

    os::hwcodec::decoder_device_maker make_device_;
    const int wait_ms_;
    std::unique_ptr<krvCDecodeCore> sw_core_;
    std::unique_ptr<krvCSwCoreParasite> parasite_;
    std::unique_ptr<ns_util::krvCThreadMgrWrapper> worker_;
    job_args job_ = {};
    int pending_ = 0;
    int api_ = 0;
    int requested_api_ = 0;
    uint32_t adapter_luid_low_ = 0;
    int32_t adapter_luid_high_ = 0;
    std::unique_ptr<os::hwcodec::h264_decoder_device> device_;
    int slice_format_ = os::hwcodec::kSliceFormatShort;
    int decoder_width_ = 0;
    int decoder_height_ = 0;
    int mb_count_ = 0;
    int decoders_created_ = 0;
    int64_t last_hr_ = 0;

    // The picture's buffers.
    krvDxvaPicParamsH264 pic_params_ = {};
    krvDxvaQMatrixH264 q_matrix_ = {};
    krvCDxvaBuffers buffers_;
    uint32_t ref_surface_mask_ = 0;
    int current_surface_ = 0;
    int64_t picture_number_ = 0;
    uint32_t feedback_number_ = 0;
    krvHwSurfaceDesc surface_desc_ = {};
};

// A core on the decoding device `adapter` opens, kept only when it checks out: its parse
// cores and workers are made and the device opens and offers a slice-control format. Null
// otherwise, the core destroyed. (An encoder asks this before it relies on the device.)
std::unique_ptr<krvCVaHwDecodeCore> krvCreateCheckedHwDecodeCore(os::hwcodec::decoder_device_maker adapter);

}  // namespace ns_avc
