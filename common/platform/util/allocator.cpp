#include "common/platform/util/allocator.h"

#include <array>
#include <mutex>
#include <new>

#include "common/platform/util/result.h"

namespace tvn {

namespace {

// table[s / 32]: 0 for j = 0, floor(log2 j) + 1 for j = 1 to 127.
constexpr std::array<int8_t, 128> make_class_table() {
    std::array<int8_t, 128> t{};
    for (int j = 1; j < 128; ++j) {
        int log2 = 0;
        while ((j >> (log2 + 1)) != 0)
            ++log2;
        t[j] = static_cast<int8_t>(log2 + 1);
    }
    return t;
}
constexpr auto kClassTable = make_class_table();

std::mutex& instance_lock() {
    static std::mutex lock;
    return lock;
}
// The process allocator is never destroyed, neither at exit nor by library shut-down: threads
// whose join timed out at shut-down (the DNS-SD event threads, the lifetime thread) and
// threads a program leaves running at exit may still allocate and free through it.
std::atomic<tvn_allocator_t*> g_allocator_ptr{nullptr};

// The slot's value for the calling thread, remembered without a library call. Tagged with
// the allocator's generation, so that an allocator built later at the same address never
// sees another one's cache.
std::atomic<uint64_t> g_generation{0};
struct remembered_cache {
    uint64_t generation = 0;
    size_class_cache_t* cache = nullptr;
};
thread_local remembered_cache t_cache;

void release_cache_at_thread_exit(void* cache) {
    std::unique_ptr<size_class_cache_t> owned(static_cast<size_class_cache_t*>(cache));
    if (t_cache.cache == cache) t_cache = {};
}

}  // namespace

int size_class_of(uint32_t size) {
    return size <= kLargestClassed ? kClassTable[size / 32] : -1;
}

// ---- system heap

new_i8_allocator_t& new_i8_allocator_t::instance() {
    // Never destroyed: caches torn down by static destructors and by exiting threads still
    // return their blocks here at process exit.
    alignas(new_i8_allocator_t) static unsigned char storage[sizeof(new_i8_allocator_t)];
    static new_i8_allocator_t* heap = ::new (storage) new_i8_allocator_t;  // in `storage`, never ended
    return *heap;
}

uint8_t* new_i8_allocator_t::alloc(uint32_t size) {
    void* p = ::operator new(size, std::nothrow);
    if (p) allocations_.fetch_add(1, std::memory_order_relaxed);
    return static_cast<uint8_t*>(p);
}

int new_i8_allocator_t::free(void* block, uint32_t) {
    if (block) {
        frees_.fetch_add(1, std::memory_order_relaxed);
        ::operator delete(block);
    }
    return rc::ok;
}

// ---- size-class rings

size_class_cache_t::size_class_cache_t(uint32_t ring_base) {
    for (int c = 0; c < int(kSizeClasses); ++c) {
        rings_[c] = std::make_unique<ring_queue_t<uint8_t*>>(class_ring_nodes(ring_base, c));
    }
}

size_class_cache_t::~size_class_cache_t() {
    auto& heap = new_i8_allocator_t::instance();
    for (auto& ring : rings_) {
        for (uint8_t* block; ring->pop(block) == rc::ok;)
            heap.free(block, 0);
    }
}

uint8_t* size_class_cache_t::pop(int size_class) {
    // Only the owning thread touches these rings, so plain loads tell emptiness exactly; the
    // ring's own pop would first pay for a locked read-modify-write meant for a waiting
    // reader on another thread, and a thread that only allocates (blocks freed elsewhere)
    // finds its ring empty on every call.
    auto& ring = *rings_[size_class];
    uint8_t* block = nullptr;
    return !ring.is_empty() && ring.pop(block) == rc::ok ? block : nullptr;
}

bool size_class_cache_t::push(int size_class, void* block) {
    return rings_[size_class]->push(static_cast<uint8_t*>(block)) == rc::ok;
}

// ---- shared cache

template <class Ring>
cached_allocator<Ring>::cached_allocator(i8_allocator_it* system)
    : system_(system ? system : &new_i8_allocator_t::instance()) {
    for (int c = 0; c < int(kSizeClasses); ++c)
        rings_[c] = std::make_unique<Ring>(class_ring_nodes(256, c));
}

template <class Ring>
cached_allocator<Ring>::~cached_allocator() {
    for (auto& ring : rings_) {
        for (uint8_t* block; ring->pop(block) == rc::ok;)
            system_->free(block, 0);
    }
}

template <class Ring>
uint8_t* cached_allocator<Ring>::alloc(uint32_t size) {
    const int c = size_class_of(size);
    if (c < 0) return system_->alloc(size);
    uint8_t* block = nullptr;
    if (rings_[c]->pop(block) == rc::ok) return block;
    return system_->alloc(class_block_size(c));
}

template <class Ring>
int cached_allocator<Ring>::free(void* block, uint32_t size) {
    if (!block) return rc::ok;
    const int c = size_class_of(size);
    if (c >= 0 && rings_[c]->push(static_cast<uint8_t*>(block)) == rc::ok) return rc::ok;
    return system_->free(block, size);
}

template class cached_allocator<ring_queue_mr_mw_t<uint8_t*>>;
// The process allocator's: blocks freed on one thread and taken on another cross it without
// a lock.
template class cached_allocator<ring_queue_mpmc_t<uint8_t*>>;

// ---- process allocator

tvn_allocator_t* tvn_allocator_t::instance() {
    if (tvn_allocator_t* a = g_allocator_ptr.load(std::memory_order_acquire)) return a;
    std::lock_guard<std::mutex> guard(instance_lock());
    tvn_allocator_t* a = g_allocator_ptr.load(std::memory_order_relaxed);
    if (!a) {
        a = new tvn_allocator_t;  // never deleted, see above
        g_allocator_ptr.store(a, std::memory_order_release);
    }
    return a;
}

tvn_allocator_t* tvn_allocator_t::existing() { return g_allocator_ptr.load(std::memory_order_acquire); }

tvn_allocator_t::tvn_allocator_t()
    : slot_(&release_cache_at_thread_exit), generation_(g_generation.fetch_add(1) + 1) {}

tvn_allocator_t::~tvn_allocator_t() {
    // The destroying thread's own cache goes back too; other threads' caches stay theirs.
    release_thread_cache();
}

size_class_cache_t* tvn_allocator_t::thread_cache() {
    if (t_cache.generation == generation_) return t_cache.cache;
    auto* cache = static_cast<size_class_cache_t*>(slot_.get());
    if (!cache && slot_.valid()) {
        // A thread whose cache cannot be built works on the shared cache directly.
        try {
            cache = std::make_unique<size_class_cache_t>(256).release();
            slot_.set(cache);
        } catch (const std::bad_alloc&) {
            return nullptr;
        }
    }
    if (cache) t_cache = {generation_, cache};
    return cache;
}

uint8_t* tvn_allocator_t::alloc(uint32_t size) {
    const int c = size_class_of(size);
    if (c >= 0) {
        if (size_class_cache_t* cache = thread_cache()) {
            if (uint8_t* block = cache->pop(c)) return block;
        }
    }
    return shared_.alloc(size);
}

int tvn_allocator_t::free(void* block, uint32_t size) {
    if (!block) return rc::ok;
    const int c = size_class_of(size);
    if (c >= 0) {
        if (size_class_cache_t* cache = thread_cache(); cache && cache->push(c, block)) return rc::ok;
    }
    return shared_.free(block, size);
}

void tvn_allocator_t::release_thread_cache() {
    std::unique_ptr<size_class_cache_t> cache(static_cast<size_class_cache_t*>(slot_.get()));
    slot_.set(nullptr);
    if (t_cache.generation == generation_) t_cache = {};
}

uint32_t tvn_allocator_t::thread_cached(int size_class) {
    auto* cache = static_cast<size_class_cache_t*>(slot_.get());
    return cache ? cache->cached(size_class) : 0;
}

// ---- one-class pool

class_pool_t::class_pool_t(uint32_t size, uint32_t capacity) : class_(size_class_of(size)), ring_(capacity + 1) {}

class_pool_t::~class_pool_t() {
    for (uint8_t* block; ring_.pop(block) == rc::ok;)
        new_i8_allocator_t::instance().free(block, 0);
}

uint8_t* class_pool_t::alloc(uint32_t size) {
    const int c = size_class_of(size);
    if (c >= 0 && c == class_) {
        uint8_t* block = nullptr;
        if (ring_.pop(block) == rc::ok) return block;
        return new_i8_allocator_t::instance().alloc(class_block_size(c));
    }
    if (tvn_allocator_t* process = tvn_allocator_t::instance()) return process->alloc(size);
    return new_i8_allocator_t::instance().alloc(c >= 0 ? class_block_size(c) : size);
}

int class_pool_t::free(void* block, uint32_t size) {
    if (!block) return rc::ok;
    const int c = size_class_of(size);
    if (c >= 0 && c == class_) {
        if (ring_.push(static_cast<uint8_t*>(block)) == rc::ok) return rc::ok;
        return new_i8_allocator_t::instance().free(block, size);
    }
    // Any classed block came at its full class size, so either cache may take it.
    if (tvn_allocator_t* process = tvn_allocator_t::existing()) return process->free(block, size);
    return new_i8_allocator_t::instance().free(block, size);
}

// ---- stand-alone cache

cached_allocator_st::cached_allocator_st(uint32_t ring_base, i8_allocator_it* parent)
    : parent_(parent ? parent : &new_i8_allocator_t::instance()), cache_(ring_base) {}

uint8_t* cached_allocator_st::alloc(uint32_t size) {
    if (uint8_t* block = alloc_cached_only(size)) return block;
    const int c = size_class_of(size);
    return parent_->alloc(c >= 0 ? class_block_size(c) : size);
}

int cached_allocator_st::free(void* block, uint32_t size) {
    if (!block) return rc::ok;
    if (free_cached_only(block, size) == rc::ok) return rc::ok;
    return parent_->free(block, size);
}

uint8_t* cached_allocator_st::alloc_cached_only(uint32_t size) {
    const int c = size_class_of(size);
    return c >= 0 ? cache_.pop(c) : nullptr;
}

int cached_allocator_st::free_cached_only(void* block, uint32_t size) {
    const int c = size_class_of(size);
    return c >= 0 && cache_.push(c, block) ? rc::ok : rc::system_failure;
}

}  // namespace tvn
