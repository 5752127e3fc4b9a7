/*
 * Keeps one reference to each buffer handed to a codec, found by its data pointer, until the uses
 * counted on it run out. Lend records the first use, AddUse and DropUse move the count, and
 * TakeUse turns a use into a reference for its caller. The codec callbacks at the end forward to
 * this table. References held by the table are released only after its lock is left.
 */
#include "source/lent_buffers.h"

#include <utility>

namespace Corvane {

uint8_t* CLentBuffers::Lend(IMemoryBufferAllocator* allocator, uint32_t size) {
    if (allocator == nullptr || size == 0) return nullptr;
    IMemoryBuffer* made = nullptr;
    if (allocator->Alloc(size, &made) != CORVANE_OK || made == nullptr) return nullptr;
    CTvnPtr<IMemoryBuffer> buffer(made);
    uint8_t* data = nullptr;
    if (buffer->GetData(&data) != CORVANE_OK || data == nullptr || buffer->SetLength(size) != CORVANE_OK)
        return nullptr;
    std::lock_guard hold(m_lock);
    // Detach moves the reference into the table, so leaving this function does not release it.
    m_lent[data] = {buffer.Detach(), 1};
    return data;
}

void CLentBuffers::AddUse(const void* data) {
    std::lock_guard hold(m_lock);
    const auto found = m_lent.find(data);
    if (found != m_lent.end()) ++found->second.uses;
}

void CLentBuffers::DropUse(const void* data) {
    IMemoryBuffer* last = nullptr;
    {
        std::lock_guard hold(m_lock);
        const auto found = m_lent.find(data);
        // The count falls under the lock, so only one thread can see it reach zero: from 2, the
        // first drop leaves 1 and returns, the second erases the entry.
        if (found == m_lent.end() || --found->second.uses > 0) return;
        last = found->second.buffer;
        m_lent.erase(found);
    }
    last->Release();  // outside the lock: the pool may take its own
}

CTvnPtr<IMemoryBuffer> CLentBuffers::TakeUse(const void* data) {
    if (data == nullptr) return {};
    CTvnPtr<IMemoryBuffer> taken;
    {
        std::lock_guard hold(m_lock);
        const auto found = m_lent.find(data);
        if (found == m_lent.end()) return {};
        // Taken while the table's own reference still holds the buffer; once the lock is left,
        // another thread's last DropUse could release it.
        found->second.buffer->AddRef();
        taken = CTvnPtr<IMemoryBuffer>(found->second.buffer);
    }
    DropUse(data);
    return taken;
}

void CLentBuffers::ReleaseAll() {
    std::map<const void*, Lent> lent;
    {
        std::lock_guard hold(m_lock);
        // Emptying the table in one step means a later DropUse finds no entry and cannot release a
        // buffer twice.
        lent.swap(m_lent);
    }
    for (auto& entry : lent)
        entry.second.buffer->Release();
}

size_t CLentBuffers::Count() {
    std::lock_guard hold(m_lock);
    return m_lent.size();
}

ns_util::krv_result CCodecBufferLender::GetBuffer(void** buffer, int* unsplit, int size, int) {
    // Written before the checks, so it is 0 on failure too, while *buffer is set only on success.
    if (unsplit != nullptr) *unsplit = 0;
    if (buffer == nullptr || size <= 0) return m_noBuffer;
    uint8_t* data = m_buffers.Lend(m_pAllocator, static_cast<uint32_t>(size));
    if (data == nullptr) return m_noBuffer;
    *buffer = data;
    return 0;
}

ns_util::krv_result CCodecBufferLender::AddRefBuffer(void* buffer) {
    m_buffers.AddUse(buffer);
    return 0;
}

ns_util::krv_result CCodecBufferLender::ReleaseBuffer(void* buffer) {
    m_buffers.DropUse(buffer);
    return 0;
}

}  // namespace Corvane
