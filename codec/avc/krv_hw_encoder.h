// The hardware H.264 encoders: which vendors' encoders the machine offers, one encoder core
// per vendor over the platform's asynchronous encoder transform, the per-picture exchange
// with it, and the process-wide manager that opens the cores on a background thread and
// lends them to encode configurations layer by layer.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "codec/util/krv_err_help.h"
#include "codec/util/krv_picture.h"
#include "codec/util/krv_result.h"
#include "codec/util/krv_thread.h"
#include "codec/util/krv_thread_pool.h"
#include "os/hwcodec_encoder.h"
#include "os/sync.h"

namespace ns_avc {

using ns_util::krv_result;

class krvCHwEncoderCore;

inline constexpr int kHwEncVendorIntel = 1;
inline constexpr int kHwEncVendorNvidia = 2;
inline constexpr int kHwEncLayers = 5;

// What the hardware encoders read of an encode configuration, and the one value they write
// back. The encode configuration implements it; the picture values are those of the layer
// being encoded when the core's SetFrame runs.
class krvIHwEncConfig {
public:
    virtual ~krvIHwEncConfig() = default;
    // The 16-bit encode mode of spatial layer 0..4: 2 and 3 ask for hardware encoding.
    virtual int HwLayerMode(int layer) const = 0;
    // Mode word 4 with the companion flag keeps the layers' encoders as they are.
    virtual int ModeWord() const = 0;
    virtual int CompanionFlag() const = 0;
    virtual int CabacOff() const = 0;
    virtual int RateControlOn() const = 0;
    virtual int Qp() const = 0;  // constant-QP mode's QP
    virtual uint32_t TargetBitrate() const = 0;
    virtual float FrameRate() const = 0;
    virtual int TemporalLayers() const = 0;
    virtual int ProfileIdc() const = 0;
    virtual int PictureWidth() const = 0;
    virtual int PictureHeight() const = 0;
    virtual void SetHwSliceCount(int count) = 0;
};

// Hands the session's picture to the core: converts the source picture into the core's
// locked NV12 input picture.
class krvIHwEncSession {
public:
    virtual ~krvIHwEncSession() = default;
    virtual bool HasPreprocess() = 0;
    virtual krv_result ConvertInput(const ns_util::krvPicture* source, ns_util::krvPicture* input) = 0;
};

// The session's output of one picture: produced or empty (dropped), and the Annex B access
// unit, valid until EndFrame.
struct krvHwEncOutput {
    int produced = 0;
    const uint8_t* data = nullptr;
    size_t length = 0;
};

// ---- discovery

struct krvVideoControllerInfo {
    int driverMajor = 0;
    int driverLast = 0;
};

// Loads the platform once (later calls start it once more); 1 when it runs.
int IsMediaFoundationUsable(os::hwcodec::encoder_platform* platform);
void ShutdownMediaFoundation(os::hwcodec::encoder_platform* platform);
// The vendors with a hardware encoder, Intel before NVIDIA, each once: 0 or error 50.
krv_result EnumerateEncoders(os::hwcodec::encoder_platform* platform, std::vector<int>* vendors);
// The driver version of the last controller matching "AMD", "Intel" or "Nvidia"; (0, 0)
// stays when the controllers cannot be read.
void QueryVideoController(os::hwcodec::encoder_platform* platform, const char* vendor, krvVideoControllerInfo* info);
// Intel's or NVIDIA's encoder by its friendly name, else 0.
int krvHwEncVendorOfName(const std::string& name);

// ---- cores

using krvHwEncClock = std::function<uint64_t()>;  // monotonic microseconds

// The state every hardware encoder shares and the guarded per-picture call.
class krvCHwEncoderCore {
public:
    explicit krvCHwEncoderCore(int vendor) : vendor(vendor) {}
    virtual ~krvCHwEncoderCore();
    krvCHwEncoderCore(const krvCHwEncoderCore&) = delete;
    krvCHwEncoderCore& operator=(const krvCHwEncoderCore&) = delete;

    virtual krv_result Init(const krvDecoderInitParam* init);
    virtual void Uninit();
    virtual krv_result SetFrame(krvIHwEncConfig* config, int mode, int frameType);
    virtual krv_result Start() = 0;
    virtual void Stop() = 0;
    virtual krv_result EndFrame(int* out);
    virtual int GetSliceCount() { return 0; }
    virtual int IsRateUpdatePoint() { return 1; }
    virtual void OnRegistered() {}
    virtual void OnProbed() {}
    virtual ns_util::krvPicture* LockInput() { return nullptr; }
    virtual krv_result Encode(const ns_util::krvPicture* source, krvHwEncOutput* output);

    // The session's per-picture call: drops pictures while a requested IDR has not come out.
    krv_result EncodeGuarded(const ns_util::krvPicture* source, krvHwEncOutput* output);

    void SetSession(krvIHwEncSession* s) { session = s; }
    int Vendor() const { return vendor; }
    int IsUsable() const { return usable; }
    // The temporal id of the access unit the last Encode gave.
    int TemporalId() const { return temporalId; }
    // A core that faulted while it was driven is not lent again.
    void MarkUnusable() { usable = 0; }
    int IsOpened() const { return opened; }
    void SetRestart() { restart = 1; }
    int Restart() const { return restart; }
    // A core whose worker did not come back: it may still be inside the platform.
    virtual bool Abandoned() const { return false; }

protected:
    int mode = 2;
    krvIHwEncConfig* config = nullptr;
    krvIHwEncSession* session = nullptr;
    int vendor;
    std::unique_ptr<ns_util::krvCErrHelp> errHelp;
    uint8_t frameType = 0;
    uint8_t temporalId = 0;
    uint8_t prevTemporalId = 0;
    int restart = 0;
    int opened = 0;
    int initialised = 0;
    std::atomic<int> usable{1};
    int waitingKey = 0;
    int keyWaitFrames = 0;
};

// Flags of the changes the next picture applies.
namespace krv_hw_enc_flag {
inline constexpr uint8_t kConstantQp = 1;
inline constexpr uint8_t kBitrate = 2;
inline constexpr uint8_t kKeyFrame = 4;
inline constexpr uint8_t kSize = 8;
inline constexpr uint8_t kTemporalLayers = 0x10;
inline constexpr uint8_t kProfile = 0x40;
inline constexpr uint8_t kSlices = 0x80;
}  // namespace krv_hw_enc_flag

// Counts the transform's events; called on the transform's thread.
struct krvHmftEncoderCallbacks {
    os::auto_event event{false};
    std::atomic<int> needInput{0};
    std::atomic<int> haveOutput{0};
    void Invoke(os::hwcodec::encoder_event e);
};

struct krvHwMftState {
    std::unique_ptr<krvHmftEncoderCallbacks> callbacks;
    std::unique_ptr<os::hwcodec::encoder_transform> transform;
    os::hwcodec::encoder_media_type inputType;
    os::hwcodec::encoder_media_type outputType;
    std::vector<uint8_t> inputBuffer;  // width × height × 3 / 2
    std::vector<uint8_t> outputBuffer;  // the last output
    int width = 0;
    int height = 0;
    uint32_t bitrate = 0;
    int temporalLayers = 1;
    int profile = 100;
    int sliceCount = 4;
    uint8_t flags = 0;
    int rateUpdatePoint = 1;
};

// A core over one vendor's encoder transform of the platform. The exchange with the
// transform runs on one of the core's two workers while the session's thread waits.
class krvCWinHwEncoderCore final : public krvCHwEncoderCore, public ns_util::krvIThreadRoutine {
public:
    // `clock` times the exchange and the speed check (krv_get_time_us when null);
    // `worker_wait_ms` bounds the wait for the worker.
    krvCWinHwEncoderCore(int vendor, os::hwcodec::encoder_platform* platform, krvHwEncClock clock = nullptr,
                         int worker_wait_ms = 5000);
    ~krvCWinHwEncoderCore() override;

    krv_result Init(const krvDecoderInitParam* init) override;
    void Uninit() override;
    krv_result SetFrame(krvIHwEncConfig* config, int mode, int frameType) override;
    krv_result Start() override;
    void Stop() override;
    krv_result EndFrame(int* out) override;
    int GetSliceCount() override;
    int IsRateUpdatePoint() override;
    ns_util::krvPicture* LockInput() override;
    krv_result Encode(const ns_util::krvPicture* source, krvHwEncOutput* output) override;
    krv_result Run(void* param) override;
    bool Abandoned() const override;

    void UpdateBitrate(krvIHwEncConfig* config);

    // Inspection for tests.
    const krvHwMftState* Mf() const { return mf_.get(); }
    uint32_t LastBitrate() const { return lastBitrate_; }

private:
    // The worker writes only into these arguments, which the core owns: after a worker that
    // did not come back in time, the caller's records are already gone.
    struct job_args {
        krvCWinHwEncoderCore* core;
        krvHwEncOutput output;
        ns_util::krvPicture* input;
        int64_t status;
    };

    krv_result OpenTransform();
    krv_result SetMediaTypes();
    krv_result ApplyConfig(krvIHwEncConfig* config);
    krv_result ProcessFrame();
    krv_result ApplySliceSize();
    krv_result Transfer(bool* inputPending, bool* outputPending);
    void ScanOutput();
    void ReleaseMf();
    uint64_t Now() const { return clock_(); }

    os::hwcodec::encoder_platform* platform_;
    krvHwEncClock clock_;
    int worker_wait_ms_;
    ns_util::krvPicture inputPicture_{};
    bool inputLocked_ = false;
    std::unique_ptr<krvHwMftState> mf_;
    uint64_t frameCount_ = 0;
    uint64_t averageTime_ = 0;
    int configured_ = 0;
    uint32_t lastBitrate_ = 0;
    std::unique_ptr<ns_util::krvCThreadMgrWrapper> worker_;
    job_args jobArgs_{};
    int64_t lastStatus_ = 0;
    // A worker that did not come back may still be inside the transform: the core is given
    // up and refuses every further call.
    std::atomic<bool> abandoned_{false};
};

// ---- the manager

struct krvHwEncEntry {
    krvCHwEncoderCore* core = nullptr;
    krvIHwEncConfig* owner = nullptr;
    int assigned = 0;
};

// The operating system's version as major × 10 + minor (os::version_code's form).
using krvOsVersionFn = std::function<int()>;
// Makes the core of a vendor; null when it cannot.
using krvHwEncCoreMaker = std::function<std::unique_ptr<krvCHwEncoderCore>(int vendor)>;

class krvCHwEncManager final : public ns_util::krvIAsyncThreadRoutine {
public:
    // `platform` lists the encoders (the product's `none` when null); `version` tells the
    // operating system (os::version_code when null); `make_core` makes the cores (cores
    // over `platform` when null).
    explicit krvCHwEncManager(os::hwcodec::encoder_platform* platform = nullptr, krvOsVersionFn version = nullptr,
                              krvHwEncCoreMaker make_core = nullptr);
    ~krvCHwEncManager() override;

    std::recursive_mutex& Lock() { return lock_; }
    krv_result Probe(const krvDecoderInitParam* init);
    krv_result StartProbe();
    int IsReady();
    // Rewrites the configuration's five layer cores: null for a layer encoded in software.
    krv_result AcquireEncoder(krvCHwEncoderCore** layers, krvIHwEncConfig* config);
    krv_result ReleaseEncoder(krvIHwEncConfig* config);
    krv_result RegisterConfig(krvIHwEncConfig* config, int modeWord);
    void UnregisterConfig(krvIHwEncConfig* config);
    void ReleaseAll();
    // Waits at most ms milliseconds for the start job to end; false when it has not.
    bool WaitStartJob(int ms);

    krv_result Run(void* arg) override;
    void OnComplete(void* arg, krv_result result) override;

    // Inspection for tests.
    int State();
    std::vector<krvHwEncEntry> Entries();
    int MaxHwLayers();

private:
    void GiveBack(krvCHwEncoderCore* core);
    krvHwEncEntry* EntryOf(krvCHwEncoderCore* core);

    os::hwcodec::encoder_platform* platform_;
    krvOsVersionFn version_;
    krvHwEncCoreMaker make_core_;
    std::vector<krvHwEncEntry> entries_;
    std::vector<std::unique_ptr<krvCHwEncoderCore>> cores_;
    std::vector<krvCHwEncoderCore*> startList_;  // the cores the start job opens
    int maxHwLayers_ = 1;
    // Read by the start job's end without the lock, which a teardown may hold meanwhile.
    std::atomic<int> state_{0};
    std::mutex done_lock_;
    std::condition_variable done_;
    std::recursive_mutex lock_;
    std::map<krvIHwEncConfig*, int> configs_;
    ns_util::krvCAsyncThread worker_;
    int jobArg_ = 0;
    bool workerStarted_ = false;
};

// The process-wide manager (built before main) unless a test installed another.
krvCHwEncManager* krv_hw_enc_manager();
// Tests: installs a manager (null: the process's own); returns the previous one.
krvCHwEncManager* krv_set_hw_enc_manager(krvCHwEncManager* manager);

}  // namespace ns_avc
