// Pixel and sample memory of frames: a buffer is a block of some capacity with a movable
// window of valid data, and an allocator makes buffers of one alignment.
#pragma once

#include <cstdint>

#include "source/interface_ids.h"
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

}  // namespace Corvane
