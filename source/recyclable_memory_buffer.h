// Pooled frame memory behind the memory-buffer interfaces. The allocator is a most-sharing
// pool that each buffer it hands out keeps alive, so it outlives all of them however its
// owner and the buffers' holders let go, and a buffer returned on any thread goes back to it.
//
// Buffers that nobody takes for more than 10 s go back to the heap. The ageing runs only when
// a buffer comes back, at most once every 10 s, and a pool that sat idle for more than 10 s
// first restarts every buffer's idle time rather than purging everything at once. Ticks are
// 32-bit milliseconds compared by unsigned difference, so their wrap is harmless.
#pragma once

#include <cstdint>
#include <string>

#include "source/buffer_pool.h"
#include "source/memory_buffer.h"

namespace Corvane {

class CRecyclableMemoryBufferAllocator;

// A pooled buffer. It has no count of its own beyond the pooled one: its IMemoryBuffer part
// is also its identity, and the release that takes it to 0 returns it to its allocator.
class CRecyclableMemoryBuffer final : public CSimpleBuffer, public IMemoryBuffer {
public:
    CRecyclableMemoryBuffer(uint32_t alignment, CRecyclableMemoryBufferAllocator* owner);

    // Sizes the block to `length` and makes all of it the valid data.
    bool Init(uint32_t length);

    // Answers IMemoryBuffer and ITvnUnknown with its IMemoryBuffer part.
    int32_t QueryInterface(const TVNGUID& iid, void** out) override;
    uint32_t AddRef() override { return static_cast<uint32_t>(CRecyclable::AddRef()); }
    uint32_t Release() override { return static_cast<uint32_t>(CRecyclable::Release()); }

    int32_t GetCapacity(uint32_t* out) override;
    int32_t GetBase(uint8_t** out) override;
    int32_t GetData(uint8_t** out) override;
    int32_t GetLength(uint32_t* out) override;
    int32_t SetData(uint8_t* data) override;
    int32_t SetLength(uint32_t length) override;
    // Its own allocator, with a reference.
    int32_t GetAllocator(IMemoryBufferAllocator** out) override;

private:
    friend class CRecyclableMemoryBufferAllocator;

    uint8_t* m_pWindow = nullptr;
    uint32_t m_nLastReturned = 0;  // tick of its last return to the pool
};

class CRecyclableMemoryBufferAllocator final : public CSimpleBufferPoolMostSharing,
                                               public CTvnUnknown,
                                               public IMemoryBufferAllocator {
public:
    using clock_fn = uint32_t (*)();  // milliseconds, wrapping at 2^32

    // `clock` null: the system tick count.
    CRecyclableMemoryBufferAllocator(std::string name, uint32_t alignment, clock_fn clock = nullptr);

    TVN_DECLARE_UNKNOWN
    // Starts the idle times at now; true.
    bool Init();

    // CORVANE_E_OUTOFMEMORY when no buffer can be had.
    int32_t Alloc(uint32_t length, IMemoryBuffer** out) override;
    int32_t GetAlignment(uint32_t* out) override;

    // A buffer of `length` valid bytes with one reference, which holds one reference on the
    // allocator until it comes back; null when memory runs out.
    CRecyclableMemoryBuffer* AllocBuffer(uint32_t length);
    // A buffer came back: age the pool, keep the buffer, give back the buffer's reference.
    void Recycle(CRecyclable* object) override;

private:
    ~CRecyclableMemoryBufferAllocator() override = default;
    // Called with the lock held.
    void Trim(uint32_t now);

    clock_fn m_clock;
    uint32_t m_nLastPurge = 0;
    uint32_t m_nLastReturn = 0;
};

// A pooled allocator named `name`, after its Init; the result codes of the other creation
// helpers (memory_buffer.h).
int32_t CreateRecyclableMemoryBufferAllocator(uint32_t alignment, const char* name, IMemoryBufferAllocator** out,
                                              CRecyclableMemoryBufferAllocator::clock_fn clock = nullptr);

}  // namespace Corvane
