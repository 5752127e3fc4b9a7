// What the decoder wrapper uses of its neighbours, each behind one seam:
// - the software decode core, the screen-content transcoder, the post-processor and the
//   picture-record helper, made through the decoder factory (the software decoder's own
//   unless a test installs another);
// - the process-wide hardware decoder pool and the hardware cores it lends, reached through
//   one accessor (tests install a scripted pool).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include "codec/avc/krv_decode_config.h"
#include "codec/avc/krv_dec_picture.h"
#include "codec/avc/krv_dec_test_control.h"
#include "codec/avc/krv_hw_request.h"
#include "codec/avc/krv_nal_header.h"
#include "codec/util/krv_bitstream.h"
#include "codec/util/krv_buffer_pool.h"
#include "codec/util/krv_err_help.h"
#include "codec/util/krv_picture.h"
#include "codec/util/krv_thread_pool.h"

class krvIVpp;

namespace ns_avc {

// ---- the software side

// Core controls the wrapper sends.
namespace krv_core_control {
inline constexpr uint32_t kSideRecord = 0x800001;
inline constexpr uint32_t kWaitForIdr = 0x800002;
inline constexpr uint32_t kNalSelector = 0x800003;
inline constexpr uint32_t kErrorHelper = 0x800004;
inline constexpr uint32_t kTranscoderSetting = 0x800006;
inline constexpr uint32_t kTranscoder7 = 0x800007;
inline constexpr uint32_t kTranscoder8 = 0x800008;
inline constexpr uint32_t kStatistics = 0x800009;
inline constexpr uint32_t kLastNal = 0x810001;
inline constexpr uint32_t kPictureMemory = 0x810002;
inline constexpr uint32_t kFrameInfo = 0x810003;
inline constexpr uint32_t kReferencePicture = 0x810004;
inline constexpr uint32_t kPictureExt = 0x810006;
inline constexpr uint32_t kTranscoderOutput = 0x810007;
inline constexpr uint32_t kTranscoder10008 = 0x810008;
inline constexpr uint32_t kMacroblockInfo = 0x810009;
}  // namespace krv_core_control

// A decoder core: software, screen-content, or the screen-content transcoder.
class krvIDecoderCore {
public:
    virtual ~krvIDecoderCore() = default;
    // Drops emulation-prevention bytes; mode 2 strips trailing zero bytes as well.
    virtual krv_result EbspToRbsp(uint8_t* dst, const uint8_t* src, int32_t* out_length, int32_t src_length,
                                  int mode) = 0;
    virtual krv_result SetDecodeParam(krvDecodeParams* params) = 0;  // keeps the pointer
    // Parses and decodes an access unit; *picture receives the decoded picture, and stays
    // untouched when none completed. A non-IDR slice while waiting for an IDR fails with 128.
    virtual krv_result DecodeNals(const krvNalSlot* items, int count, krvCYuvPicture** picture) = 0;
    // Gives the decoded picture back and prepares the next one to decode into.
    virtual krv_result ReleaseOutput() = 0;
    virtual krv_result Control(uint32_t id, void* in, void* out) = 0;
    // Abandons the access unit under way.
    virtual krv_result ResetPicture() = 0;
    virtual krv_result Init() = 0;  // start-up, once after construction
    virtual krv_result Uninit() = 0;
};

// What the wrapper tells the post-processor about a picture.
struct krvPostFrameRecord {
    uint8_t pictureType;
    uint8_t averageQp;
    const uint8_t* mbTypes;
    const uint8_t* mbQps;
};

// Writes decoded pictures into buffers from the caller's buffer callback, with the enabled
// post-processing tools and the conversion to the output format.
class krvIDecPostprocess {
public:
    virtual ~krvIDecPostprocess() = default;
    // On failure the buffer goes back through the callback; 11 without settings.
    virtual krv_result Process(ns_util::krvPicture* output, const ns_util::krvPicture* decoded) = 0;
    // A buffer for (width, height) rounded up to 16 in the output's format, planes and
    // region set: 0, 17 no buffer, 18 no layout.
    virtual krv_result AllocOutputBuffer(ns_util::krvPicture* output, int width, int height) = 0;

    const krvPostprocessBlock* settings = nullptr;
    krvPostFrameRecord frame = {};
    krvDecFrameStats* stats = nullptr;
};

struct krvDecoderFactory {
    // kind word: (mode << 4) | (1 for the screen-content core); null on failure.
    std::unique_ptr<krvIDecoderCore> (*create_core)(int kind_word, ns_util::krvCThreadMgrWrapper* threads,
                                                    uint32_t cpu_flags);
    // The screen-content transcoder; a failure comes back through *code.
    std::unique_ptr<krvIDecoderCore> (*create_transcoder)(int owner, ns_util::krvCThreadMgrWrapper* threads,
                                                          uint32_t cpu_flags, krv_result* code);
    // Null without the pre-processing library (code 68).
    std::unique_ptr<krvIDecPostprocess> (*create_postprocess)(ns_util::krvCAllocator* allocator, krvIVpp* vpp,
                                                              krv_result* code);
};

// Installs the factory (null: the software decoder's own); returns the previous one.
const krvDecoderFactory* krv_set_decoder_factory(const krvDecoderFactory* factory);
const krvDecoderFactory& krv_decoder_factory();

// ---- the hardware side

// A hardware core as the pool lends it for one picture at a time.
class krvIHwDecodeCore {
public:
    virtual ~krvIHwDecodeCore() = default;
    virtual krv_result SetSequence(const krvHwDecRequest* request) = 0;
    virtual krv_result UpdatePictureExt(const krvHwDecRequest* request) = 0;
    virtual krv_result SetDecodeControl(const krvDecodeParams* params) = 0;
    virtual void SetCopyBack(int on) = 0;
    virtual void SetErrorHelper(ns_util::krvCErrHelp* helper) = 0;
    virtual krv_result Decode(const ns_util::krvDecodeInput* input, const krvNalSlot* slots, int count,
                              ns_util::krvPicture** picture, int* status) = 0;
    virtual krv_result EndPicture() = 0;
    virtual krv_result Wait() = 0;  // until the GPU is done with the last picture
    virtual krv_result Control(uint32_t id, void* in, void* out) = 0;
};

// The process-wide pool of hardware cores, shared by every wrapper; all its state is
// guarded by Lock().
class krvIHwDecPool {
public:
    virtual ~krvIHwDecPool() = default;
    virtual std::recursive_mutex& Lock() = 0;
    virtual krv_result StartProbe() = 0;  // once per pool lifetime; later calls 0
    virtual int IsReady() = 0;            // the probe succeeded
    virtual int IsSetUp() = 0;            // the cores are set up for a graphics interface
    virtual krv_result Register(const void* wrapper) = 0;
    virtual krv_result Unregister(const void* wrapper) = 0;
    // Lends a core for one picture; *core null when none qualifies (not an error).
    virtual krv_result Acquire(const void* wrapper, const krvHwDecRequest* request, krvIHwDecodeCore** core) = 0;
    virtual krv_result ReleaseInUse(const void* wrapper) = 0;
    virtual krv_result MarkRecycle(const void* wrapper, int cancel) = 0;
    // "[hwD-is]=%d" and "[hwD-ws]=%d,%d", each once per pool lifetime; nothing without a sink.
    virtual void ReportInitStats(ns_util::krvCErrHelp* sink) = 0;
    virtual void ReportSetupStats(ns_util::krvCErrHelp* sink) = 0;
};

krvIHwDecPool* krv_hw_dec_pool();
// Tests: installs a pool (null: the process's own); returns the previous one.
krvIHwDecPool* krv_set_hw_dec_pool(krvIHwDecPool* pool);

}  // namespace ns_avc
