// Picture buffers for the codec. The codec asks for them through krvIBufferCallBack, which
// its user may implement; without one, krvCAllocator uses krvCNativeCallBack, a pool that
// allocates a refill's buffers in few large aligned blocks and hands released buffers out
// again, so that steady decoding allocates nothing. Neither locks: one thread at a time
// (the decoder's) uses a pool and its allocator.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "codec/util/krv_result.h"

namespace ns_util {

class krvIBufferCallBack {
public:
    virtual ~krvIBufferCallBack() = default;
    // On success *buffer holds at least size bytes at the given alignment. A non-zero
    // *unsplit asks the caller to use the buffer as one block (every plane at its start)
    // instead of laying planes out in it.
    virtual krv_result GetBuffer(void** buffer, int* unsplit, int size, int alignment) = 0;
    virtual krv_result AddRefBuffer(void* buffer) = 0;
    // The last reference gives the buffer back to its owner.
    virtual krv_result ReleaseBuffer(void* buffer) = 0;
};

// Buffers of one size at a time. A pool holds up to its maximum + refill buffers (it
// refills while it holds no more than the maximum); asking for another size, or changing a
// limit, empties it. A block still referenced then is retired instead of freed: its
// buffers are no longer handed out or counted, and it is freed at its last release (or
// with the pool).
class krvCNativeCallBack final : public krvIBufferCallBack {
public:
    krvCNativeCallBack() = default;
    ~krvCNativeCallBack() override;
    krvCNativeCallBack(const krvCNativeCallBack&) = delete;
    krvCNativeCallBack& operator=(const krvCNativeCallBack&) = delete;

    // 0, pool_bad_size, pool_bad_alignment (only 32), pool_full or pool_no_memory. With a
    // refill of 0 a pool without a free buffer answers 0 and leaves *buffer null.
    krv_result GetBuffer(void** buffer, int* unsplit, int size, int alignment) override;
    krv_result AddRefBuffer(void* buffer) override;   // 0, pool_addref_null, pool_addref_unknown
    krv_result ReleaseBuffer(void* buffer) override;  // 0, pool_release_null, pool_release_unknown

    void FreeAll();
    void SetMaxBufferNum(int n);       // empties the pool
    void SetBufferNumPerAlloc(int n);  // empties the pool
    // One block of pooled buffers (tag 200); null for length ≤ 0 or without memory.
    static uint8_t* AllocBlock(int64_t length);

    int max_buffers() const { return max_buffers_; }
    int per_refill() const { return per_refill_; }
    int free_count() const { return free_count_; }
    int total_count() const { return total_count_; }
    int pooled_size() const { return pooled_size_; }
    int block_count() const;
    int retired_block_count() const { return static_cast<int>(retired_.size()); }

private:
    static constexpr uint32_t kFree = 0x1;
    static constexpr uint32_t kOwnsBlock = 0x80;  // on the first buffer of each block
    static constexpr uint32_t kBlockBytes = 12582912;

    struct entry {
        uint8_t* buffer;
        int8_t refs;
        uint32_t flags;
        uint8_t* block;  // the aligned block the buffer lies in
    };
    // A block emptied out of the pool while some of its buffers were still referenced.
    struct retired_block {
        uint8_t* block;
        std::vector<entry> held;  // entries with references left
    };

    void hand_out(entry& e, void** buffer);
    krv_result refill(void** buffer, int size);
    void give_back(void* buffer);
    krv_result release_retired(void* buffer);

    std::vector<entry> entries_;
    std::vector<retired_block> retired_;
    int max_buffers_ = 0;
    int per_refill_ = 0;
    int free_count_ = 0;
    int total_count_ = 0;
    int pooled_size_ = 0;
};

// The codec's buffer source: the user's callback when there is one (not owned), else an own
// krvCNativeCallBack (maximum 0, refill 0 until set).
class krvCAllocator {
public:
    static std::unique_ptr<krvCAllocator> Create(krvIBufferCallBack* callback);
    virtual ~krvCAllocator() = default;

    // Only with the own pool.
    void SetMaxBufferNum(int n);
    void SetBufferNumPerAlloc(int n);
    // A 32-aligned buffer of size bytes, or null (the callback's code is not passed on).
    void* Alloc(int* unsplit, int size);
    // With the own pool references beyond Alloc's are not counted: AddRefBuffer does
    // nothing, and a release with added_ref set does nothing either.
    krv_result AddRefBuffer(void* buffer);
    krv_result ReleaseBuffer(void* buffer, int added_ref);
    // The own pool; null with a user's callback.
    const krvCNativeCallBack* own_pool() const { return own_.get(); }

private:
    explicit krvCAllocator(krvIBufferCallBack* callback);

    std::unique_ptr<krvCNativeCallBack> own_;
    krvIBufferCallBack* callback_;
};

}  // namespace ns_util
