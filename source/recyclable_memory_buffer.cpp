#include "source/recyclable_memory_buffer.h"

#include <time.h>

#include <new>

namespace Corvane {

namespace {

// A free buffer unused for longer than this goes back to the heap; the purge runs at most
// this often.
constexpr uint32_t kIdleMs = 10000;

// The system tick count as ageing needs it: milliseconds of the monotonic clock at the
// kernel's tick resolution, which is plenty for 10 s and costs a fraction of a precise read
// on every return.
uint32_t CoarseTickMs() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
    return static_cast<uint32_t>(uint64_t(now.tv_sec) * 1000 + uint64_t(now.tv_nsec) / 1000000);
}

}  // namespace

// --- CRecyclableMemoryBuffer --------------------------------------------------------------

CRecyclableMemoryBuffer::CRecyclableMemoryBuffer(uint32_t alignment, CRecyclableMemoryBufferAllocator* owner)
    : CSimpleBuffer(alignment, owner) {}

bool CRecyclableMemoryBuffer::Init(uint32_t length) {
    m_pWindow = nullptr;
    m_nUsedLength = 0;
    if (!SetSize(length)) return false;
    m_pWindow = CHeapMem::GetData();
    m_nUsedLength = length;
    return true;
}

int32_t CRecyclableMemoryBuffer::QueryInterface(const TVNGUID& iid, void** out) {
    if (out == nullptr) return CORVANE_E_POINTER;
    if (IsEqualTvnGuid(iid, IID_IMemoryBuffer) || IsEqualTvnGuid(iid, IID_ITvnUnknown))
        return CTvnUnknown::CopyOut(static_cast<IMemoryBuffer*>(this), out);
    *out = nullptr;
    return CORVANE_E_NOINTERFACE;
}

int32_t CRecyclableMemoryBuffer::GetCapacity(uint32_t* out) {
    return StoreOut(out, CHeapMem::GetSize());
}

int32_t CRecyclableMemoryBuffer::GetBase(uint8_t** out) {
    return StoreOut(out, CHeapMem::GetData());
}

int32_t CRecyclableMemoryBuffer::GetData(uint8_t** out) {
    return StoreOut(out, m_pWindow);
}

int32_t CRecyclableMemoryBuffer::GetLength(uint32_t* out) {
    return StoreOut(out, CSimpleBuffer::GetLength());
}

int32_t CRecyclableMemoryBuffer::SetData(uint8_t* data) {
    const int32_t result = CheckWindowStart(*this, data);
    if (result == CORVANE_OK) m_pWindow = data;
    return result;
}

int32_t CRecyclableMemoryBuffer::SetLength(uint32_t length) {
    return CSimpleBuffer::SetLength(length) ? CORVANE_OK : CORVANE_E_INVALIDARG;
}

int32_t CRecyclableMemoryBuffer::GetAllocator(IMemoryBufferAllocator** out) {
    if (out == nullptr) return CORVANE_E_INVALIDARG;
    auto* owner = static_cast<CRecyclableMemoryBufferAllocator*>(GetRecycler());
    *out = owner;
    owner->AddRef();
    return CORVANE_OK;
}

// --- CRecyclableMemoryBufferAllocator -----------------------------------------------------

CRecyclableMemoryBufferAllocator::CRecyclableMemoryBufferAllocator(std::string name, uint32_t alignment,
                                                                   clock_fn clock)
    : CSimpleBufferPoolMostSharing(std::move(name), alignment), m_clock(clock ? clock : &CoarseTickMs) {}

int32_t CRecyclableMemoryBufferAllocator::QueryInterface(const TVNGUID& iid, void** out) {
    if (IsEqualTvnGuid(iid, IID_IMemoryBufferAllocator))
        return CopyOut(static_cast<IMemoryBufferAllocator*>(this), out);
    return CTvnUnknown::QueryInterface(iid, out);
}

bool CRecyclableMemoryBufferAllocator::Init() {
    m_nLastPurge = m_nLastReturn = m_clock();
    return true;
}

int32_t CRecyclableMemoryBufferAllocator::Alloc(uint32_t length, IMemoryBuffer** out) {
    if (out == nullptr) return CORVANE_E_INVALIDARG;
    CRecyclableMemoryBuffer* buffer = AllocBuffer(length);
    *out = buffer;
    return buffer != nullptr ? CORVANE_OK : CORVANE_E_OUTOFMEMORY;
}

int32_t CRecyclableMemoryBufferAllocator::GetAlignment(uint32_t* out) {
    return StoreOut(out, CSimpleBufferPoolBase::GetAlignment());
}

CRecyclableMemoryBuffer* CRecyclableMemoryBufferAllocator::AllocBuffer(uint32_t length) {
    return TakeBuffer<CRecyclableMemoryBuffer>(
        length,
        // Owned by its count; the pool keeps it while free.
        [this] { return new (std::nothrow) CRecyclableMemoryBuffer(CSimpleBufferPoolBase::GetAlignment(), this); },
        [this](CRecyclableMemoryBuffer& buffer, uint32_t size) {
            // The buffer's hold on the allocator; a buffer that cannot be sized goes back
            // to the pool at once, and its return gives the reference back.
            AddRef();
            return buffer.Init(size);
        });
}

void CRecyclableMemoryBufferAllocator::Recycle(CRecyclable* object) {
    const uint32_t now = m_clock();
    {
        CAutoLock hold(&m_lock);
        Trim(now);
        static_cast<CRecyclableMemoryBuffer*>(object)->m_nLastReturned = now;
        ReturnFree(object);
    }
    Release();  // may be the last reference: the pool and its free buffers go with it
}

void CRecyclableMemoryBufferAllocator::Trim(uint32_t now) {
    if (now - m_nLastReturn > kIdleMs) {
        // Nothing came back for a while: the buffers were idle because the pool was, not
        // because they are surplus. Their idle time starts again.
        for (CRecyclable* p = FirstFree(); p != nullptr; p = NextFree(p))
            static_cast<CRecyclableMemoryBuffer*>(p)->m_nLastReturned = now;
        m_nLastPurge = now;
    } else if (now - m_nLastPurge > kIdleMs) {
        for (CRecyclable* p = FirstFree(); p != nullptr;) {
            CRecyclable* const next = NextFree(p);
            if (now - static_cast<CRecyclableMemoryBuffer*>(p)->m_nLastReturned > kIdleMs) {
                Remove(p);
                delete p;
            }
            p = next;
        }
        m_nLastPurge = now;
    }
    m_nLastReturn = now;
}

int32_t CreateRecyclableMemoryBufferAllocator(uint32_t alignment, const char* name, IMemoryBufferAllocator** out,
                                              CRecyclableMemoryBufferAllocator::clock_fn clock) {
    return CreateTvnInterface<CRecyclableMemoryBufferAllocator>(
        IID_IMemoryBufferAllocator, out, [](CRecyclableMemoryBufferAllocator& a) { return a.Init(); },
        std::string(name != nullptr ? name : ""), alignment, clock);
}

}  // namespace Corvane
