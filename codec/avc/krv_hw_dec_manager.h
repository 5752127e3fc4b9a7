// The process's pool of hardware decoding cores, shared by every decoder wrapper: one
// system check per pool lifetime, four cores made when it passes, and one core lent at a
// time to a wrapper for the pictures of one stream, preferring the core the wrapper had and
// a core whose size class matches. The last wrapper to unregister tears the pool down and
// the next one probes again.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include "codec/avc/krv_decoder_services.h"
#include "codec/avc/krv_hw_system_check.h"

namespace ns_avc {

// A core as the pool manages it, beyond what a wrapper drives.
class krvIHwPoolCore : public krvIHwDecodeCore {
public:
    virtual ns_util::krv_result Open() = 0;
    // Non-zero while the core can be lent: a core stops being available after two hardware
    // failures, a worker time-out or an exception (its worker may then still be inside the
    // driver).
    virtual int IsAvailable() = 0;
    // The size classes the core serves: a picture of class c may use it when c AND the mask
    // is non-zero, and prefers it when the mask equals c.
    virtual uint32_t GetSizeMask() = 0;
    // Creates the device for a graphics interface (0x10 or 0x20); *actual receives the one
    // really set up.
    virtual ns_util::krv_result Setup(int api, int* actual) = 0;
    virtual void OnPoolReady() = 0;
    virtual void AdapterLuid(uint32_t* low, int32_t* high) = 0;
};

// Makes the core of one pool index; null when it cannot be made.
using krvHwCoreMaker = std::function<std::unique_ptr<krvIHwPoolCore>(int index)>;

struct krvHwDecPoolEntry {
    int width = 0;
    int height = 0;
    const void* wrapper = nullptr;  // owner; null when free
    krvIHwPoolCore* decoder = nullptr;
    int inuse = 0;
    int recycle = 0;
    int64_t stamp = 0;  // when recycle was set, in units of 100 microseconds
};

// The size class of a picture: 2 above 640 × 368, 1 from 480 × 270, else 0.
int krvHwSizeClass(int width, int height);

class krvCHwDecManager final : public krvIHwDecPool {
public:
    static constexpr int kEntries = 4;

    // `system` answers the check's questions, `make_core` makes the cores, `now` gives the
    // recycling stamps (system time in 100-microsecond units when null).
    krvCHwDecManager(krvIHwSystem* system, krvHwCoreMaker make_core, std::function<int64_t()> now = nullptr);
    ~krvCHwDecManager() override;

    std::recursive_mutex& Lock() override { return lock_; }
    ns_util::krv_result StartProbe() override;
    int IsReady() override;
    int IsSetUp() override;
    ns_util::krv_result Register(const void* wrapper) override;
    ns_util::krv_result Unregister(const void* wrapper) override;
    ns_util::krv_result Acquire(const void* wrapper, const krvHwDecRequest* request, krvIHwDecodeCore** core) override;
    ns_util::krv_result ReleaseInUse(const void* wrapper) override;
    ns_util::krv_result MarkRecycle(const void* wrapper, int cancel) override;
    void ReportInitStats(ns_util::krvCErrHelp* sink) override;
    void ReportSetupStats(ns_util::krvCErrHelp* sink) override;

    // Inspection for tests.
    krvHwDecPoolEntry Entry(int index);
    int SetupApi();
    bool LibrariesLoaded();

private:
    ns_util::krv_result Probe();
    int SelectEntry(const void* wrapper, const krvHwDecRequest* request);
    void ClearOwner(const void* wrapper);
    void ReleaseAll();
    bool Matches(krvIHwPoolCore* core, const krvHwDecRequest* request, int size_class);

    krvIHwSystem* system_;
    krvHwCoreMaker make_core_;
    std::function<int64_t()> now_;
    krvCHwSystemCheck check_;

    std::map<const void*, int> registered_;
    int probeState_ = 0;
    int probeStarted_ = 0;
    int setupState_ = 0;
    int setupApi_ = 0;
    std::array<krvHwDecPoolEntry, kEntries> entries_{};
    std::array<std::unique_ptr<krvIHwPoolCore>, kEntries> cores_{};
    ns_util::krv_result probeResult_ = 0;
    int isReported_ = 0;
    ns_util::krv_result setupResult_ = 0;
    int setupApiReported_ = 0;
    int wsReported_ = 0;
    // A core given up while its worker may still run inside the video libraries: from then
    // on the libraries stay loaded until the process ends.
    bool abandoned_ = false;
    std::recursive_mutex lock_;
};

}  // namespace ns_avc
