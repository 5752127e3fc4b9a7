// The library's allocators. Small blocks (message descriptors, data blocks, socket buffers)
// come from the process allocator: a private cache of freed blocks per thread in eight size
// classes from 32 to 4096 bytes, behind it a shared lock-free cache per class, and behind
// that the system heap. A block may be freed on another thread than the one that allocated
// it (it then joins the freeing thread's cache); the caller always frees with the size it
// asked for.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "common/platform/util/lock.h"
#include "common/platform/util/ring_queue.h"
#include "common/platform/util/tls_ptr.h"

namespace tvn {

class i8_allocator_it : public safe_class<i8_allocator_it, thread_mutex_recursive> {
public:
    ~i8_allocator_it() override = default;
    virtual uint8_t* alloc(uint32_t size) = 0;  // null when the heap is exhausted
    // 0 when a cache took the block back; otherwise it went on to the next level.
    virtual int free(void* block, uint32_t size) = 0;
};

// The eight size classes: requests of 0..31 bytes get 32-byte blocks, 32..63 get 64, and so
// on up to 2048..4095 with 4096. Sizes of 4096 and more have no class.
inline constexpr uint32_t kSizeClasses = 8;
inline constexpr uint32_t kLargestClassed = 4095;
int size_class_of(uint32_t size);  // -1 for 4096 and more
inline constexpr uint32_t class_block_size(int size_class) {
    return 32u << size_class;
}
// Ring nodes of a class for a given base (a ring of n nodes caches n - 1 blocks).
inline constexpr uint32_t class_ring_nodes(uint32_t base, int size_class) {
    return (base >> size_class) > 64 ? base >> size_class : 64;
}

// The system heap. Counts what it hands out and takes back, so that the caches in front of
// it can be observed.
class new_i8_allocator_t final : public i8_allocator_it {
public:
    static new_i8_allocator_t& instance();
    uint8_t* alloc(uint32_t size) override;
    int free(void* block, uint32_t size) override;  // the size is not needed

    uint64_t allocations() const { return allocations_.load(std::memory_order_relaxed); }
    uint64_t frees() const { return frees_.load(std::memory_order_relaxed); }

private:
    // Apart: a thread that allocates and another that frees what it allocated count on
    // different cache lines.
    alignas(64) std::atomic<uint64_t> allocations_{0};
    alignas(64) std::atomic<uint64_t> frees_{0};
};

// Eight rings of freed blocks, one per class, without locks: used by one thread at a time.
// Tearing it down returns every block to the system heap.
class size_class_cache_t : no_copy {
public:
    explicit size_class_cache_t(uint32_t ring_base);
    ~size_class_cache_t();
    uint8_t* pop(int size_class);
    bool push(int size_class, void* block);
    uint32_t cached(int size_class) const { return rings_[size_class]->size(); }

private:
    std::unique_ptr<ring_queue_t<uint8_t*>> rings_[kSizeClasses];
};

// The shared cache behind the per-thread caches: one ring per class, refilled from and
// spilled to the system heap (blocks of classed sizes always come at their full class
// size, so any cached block of a class serves any request of it).
template <class Ring>
class cached_allocator final : public i8_allocator_it {
public:
    explicit cached_allocator(i8_allocator_it* system = nullptr);
    ~cached_allocator() override;
    uint8_t* alloc(uint32_t size) override;
    int free(void* block, uint32_t size) override;
    uint32_t cached(int size_class) const { return rings_[size_class]->size(); }

private:
    i8_allocator_it* system_;
    std::unique_ptr<Ring> rings_[kSizeClasses];
};

// The process allocator.
class tvn_allocator_t final : public i8_allocator_it, no_copy {
public:
    // Created under a process-wide lock on first use and never destroyed: library shut-down
    // may leave threads running whose join timed out, and they still allocate.
    static tvn_allocator_t* instance();
    static tvn_allocator_t* existing();  // never creates

    tvn_allocator_t();
    ~tvn_allocator_t() override;
    uint8_t* alloc(uint32_t size) override;
    int free(void* block, uint32_t size) override;

    // Returns the calling thread's cached blocks to the system heap and removes its cache.
    // Managed threads call it when they end; any other thread's cache is returned when the
    // thread exits.
    void release_thread_cache();

    // Blocks cached for the calling thread (0 when it has no cache) and in the shared cache.
    uint32_t thread_cached(int size_class);
    uint32_t shared_cached(int size_class) const { return shared_.cached(size_class); }

private:
    size_class_cache_t* thread_cache();

    tls_ptr_t slot_;
    const uint64_t generation_;
    cached_allocator<ring_queue_mpmc_t<uint8_t*>> shared_;
};

// A pool for the blocks of one size class that a hot path takes on one thread and frees on
// others in greater numbers than the caches above hold (received socket buffers, which live
// until the owner thread has handled them): up to `capacity` freed blocks of the class wait
// in a lock-free ring, the rest go back to the system heap. Requests of other sizes go to
// the process allocator (or, without one, to the heap at their class size). Blocks of the
// pool name it as their allocator, so a pool must outlive them: make it once and keep it.
class class_pool_t final : public i8_allocator_it, no_copy {
public:
    class_pool_t(uint32_t size, uint32_t capacity);
    ~class_pool_t() override;  // the pooled blocks go back to the system heap
    uint8_t* alloc(uint32_t size) override;
    int free(void* block, uint32_t size) override;
    uint32_t pooled() const { return ring_.size(); }

private:
    const int class_;
    ring_queue_mpmc_t<uint8_t*> ring_;
};

// A stand-alone cache with its own size-class rings in front of a parent allocator.
class cached_allocator_st final : public i8_allocator_it, no_copy {
public:
    explicit cached_allocator_st(uint32_t ring_base = 256, i8_allocator_it* parent = nullptr);
    uint8_t* alloc(uint32_t size) override;
    int free(void* block, uint32_t size) override;
    // Only the cache: null when the size has no class or its ring is empty; 999 when the size
    // has no class or its ring is full.
    uint8_t* alloc_cached_only(uint32_t size);
    int free_cached_only(void* block, uint32_t size);

private:
    i8_allocator_it* parent_;
    size_class_cache_t cache_;
};

}  // namespace tvn
