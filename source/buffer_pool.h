// Recycling of frame memory: objects that go back to their recycler when their last
// reference is dropped, and pools of heap buffers built on them.
//
// A pool keeps the buffers that came back on a free list and hands them out again; its lock
// guards only the list, so taking and returning a buffer costs one short lock and, once the
// sizes settle, no heap traffic. A buffer may be returned on any thread. A pool owns the
// buffers on its free list; its owner lets every buffer come back before destroying it.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "source/locks.h"
#include "source/memory_block.h"

namespace Corvane {

class CRecycler;

// Counted like a framework object, but never deleted by its count: the release that takes it
// to 0 hands it to its recycler. Count 0 means it is in the pool.
class CRecyclable {
public:
    explicit CRecyclable(CRecycler* recycler) : m_pRecycler(recycler) {}
    virtual ~CRecyclable() = default;
    CRecyclable(const CRecyclable&) = delete;
    CRecyclable& operator=(const CRecyclable&) = delete;

    int32_t AddRef();  // the new count
    // The new count; at 0 the object has gone to its recycler (which may have deleted it).
    // -1, changing nothing, when the count is already 0.
    int32_t Release();

    int32_t GetRefCount() const { return m_nRefCount.load(std::memory_order_relaxed); }
    CRecycler* GetRecycler() const { return m_pRecycler; }

protected:
    virtual void OnRecycle() {}

private:
    friend class CRecycler;

    std::atomic<int32_t> m_nRefCount{0};
    CRecyclable* m_pNext = nullptr;  // on the recycler's free list
    CRecycler* m_pRecycler;
};

// A free list of recyclable objects, newest first. The bare recycler takes no lock.
class CRecycler {
public:
    explicit CRecycler(std::string name) : m_name(std::move(name)) {}
    // Deletes the objects on the free list.
    virtual ~CRecycler() { Clear(); }
    CRecycler(const CRecycler&) = delete;
    CRecycler& operator=(const CRecycler&) = delete;

    // An object whose count fell to 0: onto the head of the free list.
    virtual void Recycle(CRecyclable* object);
    // Takes `object` off the free list if it is there.
    void Remove(CRecyclable* object);
    // Deletes every object on the free list.
    void Clear();

    uint32_t GetFreeCount() const { return m_nFreeCount; }
    const std::string& GetName() const { return m_name; }

protected:
    CRecyclable* FirstFree() const { return m_pHead; }
    static CRecyclable* NextFree(const CRecyclable* object) { return object->m_pNext; }
    // An object leaves the pool with one reference.
    static void MarkTaken(CRecyclable* object) { object->m_nRefCount.store(1, std::memory_order_relaxed); }

private:
    CRecyclable* m_pHead = nullptr;
    uint32_t m_nFreeCount = 0;
    std::string m_name;
};

class CSimpleBufferPoolBase;

// A pooled heap block with a used length.
class CSimpleBuffer : public CHeapMem, public CRecyclable {
public:
    CSimpleBuffer(uint32_t alignment, CRecycler* pool) : CHeapMem(alignment), CRecyclable(pool) {}

    uint32_t GetLength() const { return m_nUsedLength; }
    // False when `length` exceeds the block's size.
    bool SetLength(uint32_t length);
    // Used length 0, then `size` bytes (the block is kept when it is large enough).
    bool Resize(uint32_t size);

protected:
    uint32_t m_nUsedLength = 0;
};

// A locked pool of CSimpleBuffers of one alignment; subclasses choose which free buffer
// serves a request.
class CSimpleBufferPoolBase : public CRecycler {
public:
    CSimpleBufferPoolBase(std::string name, uint32_t alignment)
        : CRecycler(std::move(name)), m_nAlignment(alignment) {}

    // A buffer of `length` bytes with one reference: a free one when the policy finds one,
    // else a new one. Null when memory runs out (a free buffer that could not be resized
    // goes back to the free list).
    CSimpleBuffer* GetBuffer(uint32_t length);
    void Recycle(CRecyclable* object) override;

    uint32_t GetAlignment() const { return m_nAlignment; }
    int32_t GetInUseCount() const { return m_nInUse.load(std::memory_order_relaxed); }
    int32_t GetCreatedCount() const { return m_nCreated.load(std::memory_order_relaxed); }

protected:
    // The free buffer that is to serve `length`, taken off the list; null for none. Called
    // with the lock held.
    virtual CSimpleBuffer* FindFree(uint32_t length) = 0;

    // The steps of GetBuffer for buffers of type B: FindFree, else make() (counted as
    // created); one reference; then size(buffer, length), and on failure back to the pool.
    template <class B, class Make, class Size>
    B* TakeBuffer(uint32_t length, Make make, Size size);

    // A returned buffer: no longer in use, onto the free list. Called with the lock held.
    void ReturnFree(CRecyclable* object) {
        m_nInUse.fetch_sub(1, std::memory_order_relaxed);
        CRecycler::Recycle(object);
    }

    CCriticalSection m_lock{4000};

private:
    uint32_t m_nAlignment;
    std::atomic<int32_t> m_nInUse{0};
    std::atomic<int32_t> m_nCreated{0};
};

// Any free buffer may serve any request: an exact fit, else the smallest larger one, else
// the one that falls shortest by most (resized on the way out). Ties go to the most recently
// returned.
class CSimpleBufferPoolMostSharing : public CSimpleBufferPoolBase {
public:
    using CSimpleBufferPoolBase::CSimpleBufferPoolBase;

protected:
    CSimpleBuffer* FindFree(uint32_t length) override;
};

// Only a free buffer whose raw block is exactly the padded request.
class CSimpleBufferPoolStrictSize : public CSimpleBufferPoolBase {
public:
    using CSimpleBufferPoolBase::CSimpleBufferPoolBase;

protected:
    CSimpleBuffer* FindFree(uint32_t length) override;
};

// Releases every buffer in `list` and empties it.
void ReleaseBufferList(std::vector<CSimpleBuffer*>& list);

// --- template definitions -----------------------------------------------------------------

template <class B, class Make, class Size>
B* CSimpleBufferPoolBase::TakeBuffer(uint32_t length, Make make, Size size) {
    B* buffer = nullptr;
    {
        CAutoLock hold(&m_lock);
        buffer = static_cast<B*>(FindFree(length));
    }
    if (buffer == nullptr) {
        buffer = make();
        if (buffer == nullptr) return nullptr;
        m_nCreated.fetch_add(1, std::memory_order_relaxed);
    }
    m_nInUse.fetch_add(1, std::memory_order_relaxed);
    MarkTaken(buffer);
    if (!size(*buffer, length)) {
        static_cast<CRecyclable*>(buffer)->Release();
        return nullptr;
    }
    return buffer;
}

}  // namespace Corvane
