/*
 * Moves counted objects between their users and a free list, and builds pools of heap buffers on
 * that. GetBuffer asks FindFree under the lock, makes a buffer when that gives none, and sizes it
 * after the lock is dropped. The Release that brings the count to 0 sends the buffer back through
 * the virtual Recycle, which takes the lock again. The list runs through the objects' own link
 * field, so returning one allocates nothing.
 */
#include "source/buffer_pool.h"

#include <new>

namespace Corvane {

// --- CRecyclable --------------------------------------------------------------------------

int32_t CRecyclable::AddRef() {
    return m_nRefCount.fetch_add(1, std::memory_order_relaxed) + 1;
}

int32_t CRecyclable::Release() {
    int32_t count = m_nRefCount.load(std::memory_order_relaxed);
    // A failed exchange reloads count, so the test for 0 is repeated on the fresh value and racing
    // releases cannot push the count below 0.
    do {
        if (count == 0) return -1;
    } while (!m_nRefCount.compare_exchange_weak(count, count - 1, std::memory_order_acq_rel));
    if (count - 1 != 0) return count - 1;
    // Runs before the object is on the free list, while no other thread can be handed it.
    OnRecycle();
    m_pRecycler->Recycle(this);  // may delete this object: nothing of it is touched after
    return 0;
}

// --- CRecycler ----------------------------------------------------------------------------

void CRecycler::Recycle(CRecyclable* object) {
    object->m_pNext = m_pHead;
    m_pHead = object;
    ++m_nFreeCount;
}

void CRecycler::Remove(CRecyclable* object) {
    for (CRecyclable** link = &m_pHead; *link != nullptr; link = &(*link)->m_pNext) {
        // Walking the links rather than the objects lets the head be unlinked like any other
        // entry.
        if (*link != object) continue;
        *link = object->m_pNext;
        object->m_pNext = nullptr;
        --m_nFreeCount;
        return;
    }
}

void CRecycler::Clear() {
    while (CRecyclable* object = m_pHead) {
        // The next link is read before the delete that destroys it.
        m_pHead = object->m_pNext;
        --m_nFreeCount;
        delete object;
    }
}

// --- CSimpleBuffer ------------------------------------------------------------------------

bool CSimpleBuffer::SetLength(uint32_t length) {
    if (length > GetSize()) return false;
    m_nUsedLength = length;
    return true;
}

bool CSimpleBuffer::Resize(uint32_t size) {
    // Cleared first, so a failed SetSize leaves no used length behind.
    m_nUsedLength = 0;
    return SetSize(size);
}

// --- pools --------------------------------------------------------------------------------

CSimpleBuffer* CSimpleBufferPoolBase::GetBuffer(uint32_t length) {
    return TakeBuffer<CSimpleBuffer>(
        // Owned by its count; the pool keeps it while free.
        length, [this] { return new (std::nothrow) CSimpleBuffer(m_nAlignment, this); },
        [](CSimpleBuffer& buffer, uint32_t size) { return buffer.Resize(size); });
}

void CSimpleBufferPoolBase::Recycle(CRecyclable* object) {
    CAutoLock hold(&m_lock);
    ReturnFree(object);
}

CSimpleBuffer* CSimpleBufferPoolMostSharing::FindFree(uint32_t length) {
    CSimpleBuffer* chosen = nullptr;
    CSimpleBuffer* larger = nullptr;
    CSimpleBuffer* smaller = nullptr;
    uint32_t excess = 0;
    uint32_t shortfall = 0;
    for (CRecyclable* p = FirstFree(); p != nullptr; p = NextFree(p)) {
        auto* buffer = static_cast<CSimpleBuffer*>(p);
        uint32_t diff = 0;
        const int32_t order = buffer->CompareSize(length, &diff);
        if (order == 0) {
            chosen = buffer;
            break;
        }
        // If two free buffers exceed the request by 200 and 50, the second is kept; if they fall
        // short by 20 and 60, the one short by 60. The strict comparisons keep the first one met,
        // which is the newest.
        if (order > 0 && (larger == nullptr || diff < excess)) {
            larger = buffer;
            excess = diff;
        } else if (order < 0 && (smaller == nullptr || diff > shortfall)) {
            smaller = buffer;
            shortfall = diff;
        }
    }
    if (chosen == nullptr) chosen = larger != nullptr ? larger : smaller;
    if (chosen != nullptr) Remove(chosen);
    return chosen;
}

CSimpleBuffer* CSimpleBufferPoolStrictSize::FindFree(uint32_t length) {
    for (CRecyclable* p = FirstFree(); p != nullptr; p = NextFree(p)) {
        auto* buffer = static_cast<CSimpleBuffer*>(p);
        if (buffer->CompareSize(length, nullptr) != 0) continue;
        // Unlinked while GetBuffer still holds the lock, so no other request can find it.
        Remove(buffer);
        return buffer;
    }
    return nullptr;
}

// Gives up one reference per entry, so a buffer held elsewhere stays alive; entries must not be
// null.
void ReleaseBufferList(std::vector<CSimpleBuffer*>& list) {
    for (CSimpleBuffer* buffer : list)
        buffer->Release();
    list.clear();
}

}  // namespace Corvane
