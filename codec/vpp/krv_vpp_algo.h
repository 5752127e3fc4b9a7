// What every picture algorithm of the library is, how the factory makes one for a method
// id, and the band pattern the threaded algorithms share.
//
// An algorithm chooses its kernels once, in its constructor, from the CPU-flag word the
// factory hands it; tests and vppcli pass any word to force a level. The instance sends
// every new algorithm its worker pool (0x70001, only when it has one), its error reporter
// (0x70002) and the address of its shared word (0x70003), in that order, and ignores the
// answers.
#pragma once

#include <cstdint>

#include "codec/util/krv_picture.h"
#include "codec/util/krv_result.h"
#include "codec/util/krv_thread_pool.h"

namespace ns_vpp {

using ns_util::krv_result;
using ns_util::krvPicture;

// Parameter ids with one meaning in every algorithm.
namespace krv_vpp_param {
inline constexpr int32_t thread_mgr = 0x70001;    // krvCThreadMgrWrapper* of the instance
inline constexpr int32_t err_help = 0x70002;      // krvCErrHelp* of the instance, null before Init
inline constexpr int32_t shared_value = 0x70003;  // int32_t* of the instance
inline constexpr int32_t luma_only = 0x80001;     // GetParam: 1 when only luma is changed
}  // namespace krv_vpp_param

class krvIVppAlgoBase {
public:
    explicit krvIVppAlgoBase(int32_t method) : method_id_(method) {}
    virtual ~krvIVppAlgoBase() = default;
    krvIVppAlgoBase(const krvIVppAlgoBase&) = delete;
    krvIVppAlgoBase& operator=(const krvIVppAlgoBase&) = delete;

    // `in` and `out` are the instance's copies: an algorithm may move their fields, and
    // writes only into the planes they point to.
    virtual krv_result Process(krvPicture* in, krvPicture* out) = 0;
    virtual krv_result SetParam(int32_t id, void* value) { return 0; }
    virtual krv_result GetParam(int32_t id, void* value) { return 0; }
    virtual krv_result ProcessEx(int32_t operation, void* object, void* argument) { return 0; }

    int32_t MethodId() const { return method_id_; }

private:
    int32_t method_id_;
};

// Touches the first byte of a plane before any work, so that a plane that cannot be read
// (mode 1) or read and written (mode 2) faults at a known place: 0 for a null plane, else 1
// (other modes touch nothing).
int krv_probe_plane(uint8_t* plane, int mode);

// A new algorithm for the method id, or null when the id names none (0, 8, 18, 19, 21,
// 22, above 28, negative) or making it failed.
krvIVppAlgoBase* krvVppCreateAlgo(int32_t method, uint32_t cpu_flags);

// ---- bands

struct krv_vpp_band {
    int32_t first_row;
    int32_t rows;
};

// Splits `height` rows into `count` bands of even height: each band but the last has
// (height / 2 / count) × 2 rows, the last takes the rest.
void krv_vpp_split_bands(int32_t height, int32_t count, krv_vpp_band* bands);

// Posts routine->Run(jobs[i]) in order on the pool and waits for all of them. A refused
// post stops the posting: the jobs already posted are waited for and the refusal is
// returned. Otherwise the code of the wait (0 when it waits without limit); the jobs' own
// results are not part of it.
krv_result krv_vpp_run_jobs(ns_util::krvCThreadMgr* pool, ns_util::krvIThreadRoutine* routine,
                            void* const* jobs, int32_t count);

// Base of the algorithms that split a picture into bands. Its Run(job) does one band; the
// algorithm fills one job record per band and hands them to RunBands.
class krvCVppBandedAlgo : public krvIVppAlgoBase, public ns_util::krvIThreadRoutine {
public:
    static constexpr int32_t kMaxBands = ns_util::krvCThreadMgr::kMaxThreads;
    static constexpr int32_t kReferenceWidth = 640;
    static constexpr int32_t kReferenceHeight = 360;

    using krvIVppAlgoBase::krvIVppAlgoBase;

protected:
    // Parameter 0x70001: borrows the instance's pool. True when `id` was that parameter.
    bool TakeThreadMgr(int32_t id, void* value);
    // The number of bands for a width × height picture (one up to 640 × 368, at most one per
    // 16 rows, the processor count and 8), kept as the member's active count.
    int32_t BandCount(int32_t width, int32_t height);
    // Runs the band jobs: one band on the caller's thread, more on the pool (made when the
    // instance lent none).
    krv_result RunBands(int32_t count, void* const* jobs);

    ns_util::krvCThreadMgrWrapper thread_mgr_;
};

}  // namespace ns_vpp
