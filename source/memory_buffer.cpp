/*
 * Puts reference-counted interfaces over heap blocks. An allocator passes its alignment and the
 * wanted length to CreateMemoryBuffer, whose Init step sizes the block and lays the window over
 * all of it. SetData and SetLength then change only the window, not the block.
 * AllocateBufferOfLength works through the interfaces alone, so it serves any allocator.
 */
#include "source/memory_buffer.h"

namespace Corvane {

int32_t CheckWindowStart(const CMem& block, const uint8_t* data) {
    // Compared as addresses: the window may start anywhere from the base to the end.
    const auto p = reinterpret_cast<uintptr_t>(data);
    const auto base = reinterpret_cast<uintptr_t>(block.GetData());
    // The test against base comes before the subtraction, which would otherwise wrap. With base
    // 1000 and 64 bytes, 1000 to 1064 pass and 1065 is refused. An empty block has a null base, so
    // null needs its own test.
    if (data == nullptr || p < base || p - base > block.GetSize()) return CORVANE_E_INVALIDARG;
    return CORVANE_OK;
}

// --- CMemoryBuffer ------------------------------------------------------------------------

int32_t CMemoryBuffer::QueryInterface(const TVNGUID& iid, void** out) {
    // The cast selects the IMemoryBuffer part of the object. With several base classes its address
    // can differ from this, and the caller will use the void pointer as that interface.
    if (IsEqualTvnGuid(iid, IID_IMemoryBuffer)) return CopyOut(static_cast<IMemoryBuffer*>(this), out);
    return CTvnUnknown::QueryInterface(iid, out);
}

bool CMemoryBuffer::Init(uint32_t length) {
    if (!SetSize(length)) return false;
    // Set after SetSize, which may replace the block and so move its start. The CHeapMem qualifier
    // is needed because this class's own GetData, with an out parameter, hides the block's getter.
    m_pWindow = CHeapMem::GetData();
    m_nWindowLength = length;
    return true;
}

int32_t CMemoryBuffer::GetCapacity(uint32_t* out) {
    return StoreOut(out, CHeapMem::GetSize());
}

int32_t CMemoryBuffer::GetBase(uint8_t** out) {
    return StoreOut(out, CHeapMem::GetData());
}

int32_t CMemoryBuffer::GetData(uint8_t** out) {
    return StoreOut(out, m_pWindow);
}

int32_t CMemoryBuffer::GetLength(uint32_t* out) {
    return StoreOut(out, m_nWindowLength);
}

int32_t CMemoryBuffer::SetData(uint8_t* data) {
    const int32_t result = CheckWindowStart(*this, data);
    if (result == CORVANE_OK) m_pWindow = data;
    return result;
}

int32_t CMemoryBuffer::SetLength(uint32_t length) {
    if (length > CHeapMem::GetSize()) return CORVANE_E_INVALIDARG;
    m_nWindowLength = length;
    return CORVANE_OK;
}

int32_t CMemoryBuffer::GetAllocator(IMemoryBufferAllocator** out) {
    return CreateMemoryBufferAllocator(GetAlignment(), out);
}

// --- CMemoryBufferAllocator ---------------------------------------------------------------

int32_t CMemoryBufferAllocator::QueryInterface(const TVNGUID& iid, void** out) {
    if (IsEqualTvnGuid(iid, IID_IMemoryBufferAllocator))
        return CopyOut(static_cast<IMemoryBufferAllocator*>(this), out);
    return CTvnUnknown::QueryInterface(iid, out);
}

int32_t CMemoryBufferAllocator::Alloc(uint32_t length, IMemoryBuffer** out) {
    return CreateMemoryBuffer(m_nAlignment, length, out);
}

int32_t CMemoryBufferAllocator::GetAlignment(uint32_t* out) {
    return StoreOut(out, m_nAlignment);
}

// --- creation -----------------------------------------------------------------------------

int32_t CreateMemoryBuffer(uint32_t alignment, uint32_t length, IMemoryBuffer** out) {
    // The alignment goes to the constructor and the length to Init, so a block that cannot be had
    // shows up as a failed initialisation, not as a failure to make the object.
    return CreateTvnInterface<CMemoryBuffer>(
        IID_IMemoryBuffer, out, [length](CMemoryBuffer& buffer) { return buffer.Init(length); }, alignment);
}

int32_t CreateMemoryBufferAllocator(uint32_t alignment, IMemoryBufferAllocator** out) {
    return CreateTvnInterface<CMemoryBufferAllocator>(IID_IMemoryBufferAllocator, out, TvnNoInit{}, alignment);
}

CTvnPtr<IMemoryBuffer> AllocateBufferOfLength(IMemoryBufferAllocator* allocator, uint64_t length, uint8_t** data) {
    IMemoryBuffer* got = nullptr;
    // The range is tested before the cast, which would turn 4294967296 into 0 and ask for an empty
    // buffer.
    if (allocator == nullptr || length > UINT32_MAX ||
        allocator->Alloc(static_cast<uint32_t>(length), &got) != CORVANE_OK || got == nullptr)
        return {};
    // The smart pointer owns the reference from here on, so the failure return below gives the
    // buffer back.
    CTvnPtr<IMemoryBuffer> buffer(got);
    // Callers should judge success by the returned pointer: *data may already be set when
    // SetLength fails.
    if (buffer->GetData(data) != CORVANE_OK || *data == nullptr ||
        buffer->SetLength(static_cast<uint32_t>(length)) != CORVANE_OK)
        return {};
    return buffer;
}

}  // namespace Corvane
