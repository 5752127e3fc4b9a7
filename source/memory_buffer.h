// Pixel and sample memory of frames: a buffer is a block of some capacity with a movable
// window of valid data, and an allocator makes buffers of one alignment. The plain buffer
// and allocator here take every block from the heap; the pooled ones recycle them.
#pragma once

#include <cstdint>

#include "source/interface_ids.h"
#include "source/memory_block.h"
#include "source/tvn_unknown.h"

namespace Corvane {

class IMemoryBufferAllocator;

class IMemoryBuffer : public ITvnUnknown {
public:
    // Getters answer CORVANE_E_INVALIDARG for a null out.
    virtual int32_t GetCapacity(uint32_t* out) = 0;  // bytes of the block
    virtual int32_t GetBase(uint8_t** out) = 0;      // the block's aligned start
    virtual int32_t GetData(uint8_t** out) = 0;      // the start of the valid data
    virtual int32_t GetLength(uint32_t* out) = 0;    // bytes of valid data
    // CORVANE_E_INVALIDARG for a start outside [base, base + capacity]; the length stays.
    virtual int32_t SetData(uint8_t* data) = 0;
    // CORVANE_E_INVALIDARG for a length above the capacity.
    virtual int32_t SetLength(uint32_t length) = 0;
    // An allocator that makes buffers like this one, with a reference.
    virtual int32_t GetAllocator(IMemoryBufferAllocator** out) = 0;

protected:
    ~IMemoryBuffer() = default;
};

class IMemoryBufferAllocator : public ITvnUnknown {
public:
    // A buffer of `length` valid bytes at the allocator's alignment, with a reference.
    virtual int32_t Alloc(uint32_t length, IMemoryBuffer** out) = 0;
    virtual int32_t GetAlignment(uint32_t* out) = 0;

protected:
    ~IMemoryBufferAllocator() = default;
};

// A heap block seen as a buffer. Its window starts empty; Init sizes the block and makes the
// whole of it the window.
class CMemoryBuffer final : public CHeapMem, public CTvnUnknown, public IMemoryBuffer {
public:
    explicit CMemoryBuffer(uint32_t alignment) : CHeapMem(alignment) {}

    TVN_DECLARE_UNKNOWN
    bool Init(uint32_t length);

    int32_t GetCapacity(uint32_t* out) override;
    int32_t GetBase(uint8_t** out) override;
    int32_t GetData(uint8_t** out) override;
    int32_t GetLength(uint32_t* out) override;
    int32_t SetData(uint8_t* data) override;
    int32_t SetLength(uint32_t length) override;
    // A new plain allocator with this buffer's alignment, each time.
    int32_t GetAllocator(IMemoryBufferAllocator** out) override;

private:
    ~CMemoryBuffer() override = default;

    uint8_t* m_pWindow = nullptr;
    uint32_t m_nWindowLength = 0;
};

class CMemoryBufferAllocator final : public CTvnUnknown, public IMemoryBufferAllocator {
public:
    explicit CMemoryBufferAllocator(uint32_t alignment) : m_nAlignment(alignment) {}

    TVN_DECLARE_UNKNOWN
    // CORVANE_E_OUTOFMEMORY when the buffer object cannot be made, CORVANE_E_FAIL when its
    // block cannot be had.
    int32_t Alloc(uint32_t length, IMemoryBuffer** out) override;
    int32_t GetAlignment(uint32_t* out) override;

private:
    ~CMemoryBufferAllocator() override = default;

    uint32_t m_nAlignment;
};

// The creation helpers: CORVANE_E_INVALIDARG for a null out, CORVANE_E_OUTOFMEMORY when the
// object cannot be made, CORVANE_E_FAIL when its initialisation fails; the caller ends with
// the only reference.
int32_t CreateMemoryBuffer(uint32_t alignment, uint32_t length, IMemoryBuffer** out);
int32_t CreateMemoryBufferAllocator(uint32_t alignment, IMemoryBufferAllocator** out);

// A buffer from the allocator holding `length` valid bytes, and its data in *data; null
// when the allocator refuses or the length does not fit 32 bits.
CTvnPtr<IMemoryBuffer> AllocateBufferOfLength(IMemoryBufferAllocator* allocator, uint64_t length, uint8_t** data);

// What the plain and the pooled buffers share: getters refuse a null out, and a window
// start must lie within the block, its end included. CORVANE_OK or CORVANE_E_INVALIDARG.
template <class T>
int32_t StoreOut(T* out, T value) {
    if (out == nullptr) return CORVANE_E_INVALIDARG;
    *out = value;
    return CORVANE_OK;
}
int32_t CheckWindowStart(const CMem& block, const uint8_t* data);

}  // namespace Corvane
