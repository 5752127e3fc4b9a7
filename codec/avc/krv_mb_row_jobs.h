// The split of a layer's macroblock rows among the codec's worker threads that the
// encoder's picture analyses share: one band of whole rows per job, the bands made again
// whenever the layer's size changes, and one round of jobs run on the pool (a single job
// on the calling thread).
#pragma once

#include <algorithm>
#include <cstdint>

#include "codec/util/krv_result.h"
#include "codec/util/krv_thread_pool.h"

namespace ns_avc {

class krvMbRowJobs {
public:
    // Takes the thread count of the wrapper's pool (its active count, else its default):
    // false when there is no pool.
    bool Prepare(ns_util::krvCThreadMgrWrapper* threads) {
        ns_util::krvCThreadMgr* pool = threads ? threads->GetThreadMgr() : nullptr;
        if (pool == nullptr) return false;
        wanted_ = pool->GetThreadNum();
        Split(rows_);
        return true;
    }
    // The layer now has `mb_rows` rows of macroblocks.
    void Resize(int mb_rows) {
        rows_ = mb_rows;
        if (wanted_ != 0) Split(rows_);
    }
    // 0 until Prepare; fewer than the threads when the rows do not make bands of two.
    int count() const { return count_; }
    uint32_t first_row(int job) const { return bands_.Pairs()[size_t(job)].start; }
    uint32_t last_row(int job) const { return bands_.Pairs()[size_t(job)].end; }

    // Runs routine->Run(&jobs[i]) for every job: 0, the first failure of a submission (after
    // the submitted jobs ended) or the first job's failure.
    template <class Job>
    krv_result RunAll(ns_util::krvCThreadMgr* pool, ns_util::krvIThreadRoutine* routine, Job* jobs) const {
        if (count_ == 1) return routine->Run(&jobs[0]);
        for (int i = 0; i < count_; ++i) {
            const krv_result rc = pool->Run(routine, &jobs[i]);
            if (rc != 0) {
                pool->Wait(-1);
                return rc;
            }
        }
        pool->Wait(-1);
        return pool->GetResult();
    }

private:
    void Split(int rows) {
        count_ = std::clamp(wanted_, 1, ns_util::krvCThreadMgr::kMaxThreads);
        bands_.Partition(1, uint32_t(std::max(rows, 1)), &count_, 0);
    }

    ns_util::krvCPairList bands_;
    int rows_ = 0;
    int wanted_ = 0;
    int count_ = 0;
};

}  // namespace ns_avc
