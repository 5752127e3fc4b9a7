/*
 * Probes the machine once, then lends the opened cores to decoder wrappers. StartProbe() makes the
 * cores, and the first Acquire() to pass its checks sets up the graphics interface on them before
 * choosing an entry. Later calls hand an entry back or mark it for reuse by others. The entries
 * record who owns which core, while cores_ owns the objects they point to. The private helpers
 * rely on their caller holding the recursive lock, except that Probe() and ReleaseAll() also
 * decide what the next probe starts from.
 */
#include "codec/avc/krv_hw_dec_manager.h"

#include <algorithm>
#include <chrono>
#include <iterator>
#include <utility>

#include "codec/avc/krv_hw_request.h"
#include "codec/util/krv_err_help.h"

namespace ns_avc {

using ns_util::krv_failed;
using ns_util::krv_result;

namespace {

constexpr uint32_t kNotReady = 8;
constexpr uint32_t kBadRequest = 1;
constexpr uint32_t kOldSystem = 1;
constexpr uint32_t kEmptySlot = 256;
constexpr uint32_t kCoresFailed = 16;
constexpr int kApiD3d9 = 0x10;
constexpr int kApiD3d11 = 0x20;
constexpr int kMinArea = 480 * 270;
constexpr int kMaxArea = 1920 * 1088;
// Far above any present-day result of system_stamp(), so the first recycled candidate compared
// with it wins.
constexpr int64_t kNoStamp = 0x4000000000000000;

// The system time as a FILETIME (100 ns since 1601) divided by 1000.
int64_t system_stamp() {
    constexpr int64_t kEpochOffset = 116444736000000000;  // 1601 to 1970 in 100 ns
    const auto since_1970 = std::chrono::system_clock::now().time_since_epoch();
    // One second after the 1970 epoch gives 10000000 units, then 116444736010000000 with the
    // offset, and 116444736010000 after the division.
    return (std::chrono::duration_cast<std::chrono::nanoseconds>(since_1970).count() / 100 + kEpochOffset) / 1000;
}

}  // namespace

// Both dimensions must pass a test: 1280 × 360 fails the height limit of class 2 and gets 1, and
// 1920 × 200 gets 0. Class 0 shares no bit with any mask, so Matches() refuses it on every core.
int krvHwSizeClass(int width, int height) {
    if (width > 640 && height > 368) return 2;
    if (width >= 480 && height >= 270) return 1;
    return 0;
}

// The system pointer is kept but not owned, and Probe() uses it later, so it must outlive the
// manager.
krvCHwDecManager::krvCHwDecManager(krvIHwSystem* system, krvHwCoreMaker make_core, std::function<int64_t()> now)
    : system_(system), make_core_(std::move(make_core)), now_(now ? std::move(now) : system_stamp), check_(system) {}

krvCHwDecManager::~krvCHwDecManager() {
    std::lock_guard<std::recursive_mutex> hold(lock_);
    ReleaseAll();
}

// Only the call that runs the probe returns its result; repeated calls return 0, even after a
// failure, so callers ask IsReady(). The result and state are stored after Probe() because its
// failure path runs ReleaseAll(), which zeroes both.
krv_result krvCHwDecManager::StartProbe() {
    std::lock_guard<std::recursive_mutex> hold(lock_);
    if (probeStarted_) return 0;
    probeStarted_ = 1;
    probeResult_ = Probe();
    probeState_ = krv_failed(probeResult_) ? 2 : 1;
    return probeResult_;
}

krv_result krvCHwDecManager::Probe() {
    // Integer division drops the last digit: a code of 59 gives 5 and is refused, 60 gives 6 and
    // passes.
    if (system_->OsVersionCode() / 10 < 6) return KRV_ERROR(kOldSystem);
    if (const krv_result rc = check_.SystemCheck(); krv_failed(rc)) {
        ReleaseAll();
        return rc;
    }
    entries_ = {};
    int made = 0;
    for (; made < kEntries; ++made) {
        std::unique_ptr<krvIHwPoolCore> core = make_core_ ? make_core_(made) : nullptr;
        if (!core || krv_failed(core->Open())) break;
        // The entry borrows the pointer; moving the unique_ptr into cores_ on the next line does
        // not move the core itself.
        entries_[made].decoder = core.get();
        cores_[made] = std::move(core);
    }
    if (made == kEntries) {
        // The cores are told only once all of them are open. If one fails, the loop stops and
        // ReleaseAll() drops those already made, so there is no partial pool.
        for (auto& core : cores_)
            core->OnPoolReady();
        return 0;
    }
    ReleaseAll();
    return KRV_ERROR(kCoresFailed);
}

int krvCHwDecManager::IsReady() {
    std::lock_guard<std::recursive_mutex> hold(lock_);
    return probeState_ == 1;
}

int krvCHwDecManager::IsSetUp() {
    std::lock_guard<std::recursive_mutex> hold(lock_);
    return setupState_ == 1;
}

krv_result krvCHwDecManager::Register(const void* wrapper) {
    std::lock_guard<std::recursive_mutex> hold(lock_);
    if (probeState_ != 1) return KRV_ERROR(kNotReady);
    // A map key, not a count: registering twice is undone by one Unregister().
    registered_[wrapper] = 1;
    return 0;
}

krv_result krvCHwDecManager::Unregister(const void* wrapper) {
    std::lock_guard<std::recursive_mutex> hold(lock_);
    if (probeState_ != 1) return KRV_ERROR(kNotReady);
    // The entry is freed first, so that other registered wrappers can take the core when the pool
    // stays up.
    if (setupState_ == 1) ClearOwner(wrapper);
    registered_.erase(wrapper);
    if (registered_.empty()) {
        ReleaseAll();
        // Without this the next StartProbe() would return at once and the emptied pool would never
        // be filled again.
        probeStarted_ = 0;
    }
    return 0;
}

krv_result krvCHwDecManager::Acquire(const void* wrapper, const krvHwDecRequest* request, krvIHwDecodeCore** out) {
    std::lock_guard<std::recursive_mutex> hold(lock_);
    *out = nullptr;
    if (probeState_ != 1) return KRV_ERROR(kNotReady);
    int api = static_cast<int>(request->flags & 0xF0);
    // With no interface bits in 0xF0, bit 0 must be set to accept the default, 0x20.
    if (api == 0 && !(request->flags & 1)) return KRV_ERROR(kBadRequest);
    if (api == 0) api = kApiD3d11;

    if (setupState_ == 0) {
        // Set before the attempt, so a failed setup leaves the state at 2. Later calls then get
        // kNotReady until ReleaseAll() puts it back to 0.
        setupState_ = 2;
        krv_result rc = 0;
        for (auto& e : entries_) {
            if (!e.decoder || !e.decoder->IsAvailable()) continue;
            int actual = 0;
            rc = e.decoder->Setup(api, &actual);
            if (krv_failed(rc)) break;
            setupApi_ = actual;
        }
        setupResult_ = rc;
        setupApiReported_ = setupApi_;
        if (krv_failed(rc)) {
            for (int i = 0; i < kEntries; ++i) {
                cores_[i].reset();
                entries_[i] = {};
            }
            return rc;
        }
        setupState_ = 1;
    }
    if (setupState_ != 1) return KRV_ERROR(kNotReady);

    // A request for 0x20 accepts a pool that fell back to 0x10, but a request for 0x10 needs
    // exactly 0x10.
    const bool compatible = api == kApiD3d11 ? setupApi_ == kApiD3d11 || setupApi_ == kApiD3d9
                                             : api == kApiD3d9 && setupApi_ == kApiD3d9;
    if (!compatible) return KRV_ERROR(kNotReady);
    // SelectEntry() and the loop below use the decoder pointers without testing them.
    for (const auto& e : entries_)
        if (!e.decoder) return KRV_ERROR(kEmptySlot);
    registered_[wrapper] = 1;

    if (request->newSequence == 1) {
        // Selection comes before ClearOwner() because it prefers the entry this wrapper still
        // owns.
        const int index = SelectEntry(wrapper, request);
        ClearOwner(wrapper);
        // Success with *out left null means no core was found, and the wrapper has already lost
        // its earlier one. Callers must test *out as well as the result.
        if (index < 0) return 0;
        krvHwDecPoolEntry& e = entries_[index];
        e.wrapper = wrapper;
        e.width = request->width;
        e.height = request->height;
        e.inuse = 1;
        e.recycle = 0;
        *out = e.decoder;
        return 0;
    }
    for (auto& e : entries_) {
        if (!e.decoder->IsAvailable() || e.wrapper != wrapper) continue;
        uint32_t low = 0;
        int32_t high = 0;
        e.decoder->AdapterLuid(&low, &high);
        const bool any_adapter = request->flags & 0x80000001u;
        if (!any_adapter && (low != request->adapterLuidLow || high != request->adapterLuidHigh)) continue;
        // The core is handed out again only after ReleaseInUse(); if the entry is still in use,
        // *out stays null.
        if (e.inuse != 1) {
            e.inuse = 1;
            *out = e.decoder;
        }
        return 0;
    }
    return 0;
}

bool krvCHwDecManager::Matches(krvIHwPoolCore* core, const krvHwDecRequest* request, int size_class) {
    if (!core->IsAvailable()) return false;
    // Either of these two flag bits accepts any adapter; otherwise both halves of the LUID must
    // agree.
    if (!(request->flags & 0x80000001u)) {
        uint32_t low = 0;
        int32_t high = 0;
        core->AdapterLuid(&low, &high);
        if (low != request->adapterLuidLow || high != request->adapterLuidHigh) return false;
    }
    return (static_cast<uint32_t>(size_class) & core->GetSizeMask()) != 0;
}

// Returns the entry index with the lowest filled rank from 1 to 8, or -1; slot 0 is unused. Own
// and free entries come first, then recycled ones that are not in use, even if another wrapper
// still owns them.
int krvCHwDecManager::SelectEntry(const void* wrapper, const krvHwDecRequest* request) {
    // Widened before multiplying so large dimensions cannot overflow an int. 320 × 240 gives
    // 76800, below the minimum of 129600, and is refused.
    const int64_t area = static_cast<int64_t>(request->width) * request->height;
    if (area < kMinArea || area > kMaxArea) return -1;
    const int c = krvHwSizeClass(request->width, request->height);
    int slot[9];
    std::fill(std::begin(slot), std::end(slot), -1);
    int64_t best_stamp[9];
    std::fill(std::begin(best_stamp), std::end(best_stamp), kNoStamp);
    auto first = [&](int s, int i) {
        if (slot[s] < 0) slot[s] = i;
    };
    auto oldest = [&](int s, int i, int64_t stamp) {
        // The strict comparison keeps the lower index when two stamps are equal.
        if (stamp < best_stamp[s]) best_stamp[s] = stamp, slot[s] = i;
    };
    for (int i = 0; i < kEntries; ++i) {
        const krvHwDecPoolEntry& e = entries_[i];
        if (!Matches(e.decoder, request, c)) continue;
        // For class 2, a core with mask 2 is exact, while one with mask 3 matches but ranks lower,
        // which keeps the more flexible core for other sizes.
        const bool exact = e.decoder->GetSizeMask() == static_cast<uint32_t>(c);
        const bool same_size = e.width == request->width && e.height == request->height;
        if (e.wrapper == wrapper && exact) first(1, i);
        if (!e.wrapper && exact) first(2, i);
        if (!e.wrapper && !exact && same_size) first(3, i);
        if (e.wrapper == wrapper && !exact) first(4, i);
        if (!e.wrapper && !exact && !same_size) first(5, i);
        if (e.recycle == 1 && e.inuse == 0) {
            if (exact) oldest(6, i, e.stamp);
            else if (same_size) oldest(7, i, e.stamp);
            else oldest(8, i, e.stamp);
        }
    }
    for (int s = 1; s <= 8; ++s)
        if (slot[s] >= 0) return slot[s];
    return -1;
}

// The width and height stay in the entry, so SelectEntry() can prefer a free core that last served
// the same size.
void krvCHwDecManager::ClearOwner(const void* wrapper) {
    for (auto& e : entries_)
        if (e.decoder && e.decoder->IsAvailable() && e.wrapper == wrapper) {
            e.wrapper = nullptr;
            e.inuse = 0;
            return;
        }
}

// Ownership is kept: the same wrapper can get the core back through Acquire(), and a core marked
// for recycling becomes open to others.
krv_result krvCHwDecManager::ReleaseInUse(const void* wrapper) {
    std::lock_guard<std::recursive_mutex> hold(lock_);
    if (probeState_ != 1) return KRV_ERROR(kNotReady);
    for (auto& e : entries_)
        if (e.decoder && e.decoder->IsAvailable() && e.wrapper == wrapper) {
            e.inuse = 0;
            break;
        }
    return 0;
}

// Marking does not free the core; it lets SelectEntry() give it away once inuse is 0, oldest stamp
// first. A non-zero cancel withdraws the mark.
krv_result krvCHwDecManager::MarkRecycle(const void* wrapper, int cancel) {
    std::lock_guard<std::recursive_mutex> hold(lock_);
    if (probeState_ != 1 || setupState_ != 1) return KRV_ERROR(kNotReady);
    for (auto& e : entries_) {
        if (!e.decoder || !e.decoder->IsAvailable() || e.wrapper != wrapper) continue;
        if (cancel) {
            e.recycle = 0;
            break;
        }
        e.recycle = 1;
        e.stamp = now_();
    }
    return 0;
}

void krvCHwDecManager::ReportInitStats(ns_util::krvCErrHelp* sink) {
    std::lock_guard<std::recursive_mutex> hold(lock_);
    // A null sink does not use up the single report, which ReleaseAll() makes available again.
    if (!sink || isReported_) return;
    isReported_ = 1;
    sink->Report(0, "[hwD-is]=%d", static_cast<int32_t>(probeResult_));
}

// Before any setup this reports 0,0 and still counts as the one report, so it belongs after the
// first Acquire().
void krvCHwDecManager::ReportSetupStats(ns_util::krvCErrHelp* sink) {
    std::lock_guard<std::recursive_mutex> hold(lock_);
    if (!sink || wsReported_) return;
    wsReported_ = 1;
    sink->Report(0, "[hwD-ws]=%d,%d", setupApiReported_, static_cast<int32_t>(setupResult_));
}

void krvCHwDecManager::ReleaseAll() {
    for (int i = 0; i < kEntries; ++i) {
        if (cores_[i] && !cores_[i]->IsAvailable()) {
            // Its worker may still be blocked inside the driver: the core is left alive, and
            // the libraries it runs in stay loaded for as long as the process lives.
            (void)cores_[i].release();
            abandoned_ = true;
        }
        cores_[i].reset();
        entries_[i] = {};
    }
    // Unloading comes after the cores are destroyed, since they run in these libraries.
    if (!abandoned_) check_.UnloadLibraries();
    probeState_ = 0;
    setupState_ = 0;
    setupApi_ = 0;
    probeResult_ = 0;
    isReported_ = 0;
    setupResult_ = 0;
    setupApiReported_ = 0;
    wsReported_ = 0;
}

// Returns a copy taken under the lock; the index must be from 0 to kEntries - 1.
krvHwDecPoolEntry krvCHwDecManager::Entry(int index) {
    std::lock_guard<std::recursive_mutex> hold(lock_);
    return entries_[index];
}

int krvCHwDecManager::SetupApi() {
    std::lock_guard<std::recursive_mutex> hold(lock_);
    return setupApi_;
}

bool krvCHwDecManager::LibrariesLoaded() {
    std::lock_guard<std::recursive_mutex> hold(lock_);
    return check_.IsLoaded(krvIHwSystem::kVideoLibrary);
}

}  // namespace ns_avc
