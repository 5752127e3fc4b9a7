// Memory buffers and an allocator for framework tests: framework objects over a byte vector,
// with a switch that makes the allocator refuse.
#pragma once

#include <cstdint>
#include <vector>

#include "source/memory_buffer.h"
#include "source/tvn_unknown.h"

namespace miravon::test {

// Gives framework tests a heap buffer and an allocator that hands such buffers out through the
// framework's interfaces. The allocator's Alloc goes through the buffer's make, so the caller
// receives the one reference and must release it. A buffer's block keeps the size it was built
// with, while its reported length is a separate number that SetLength moves within that block.
// Neither class takes a lock.
class test_buffer final : public Corvane::CTvnUnknown, public Corvane::IMemoryBuffer {
public:
    explicit test_buffer(uint32_t length) : bytes_(length), length_(length) {}

    // A new buffer with one reference.
    static Corvane::IMemoryBuffer* make(uint32_t length) {
        auto* b = new test_buffer(length);
        b->AddRef();
        return b;
    }
    // A buffer that claims `length` bytes over a block of one, for validators that only
    // compare lengths (never write through it).
    static Corvane::IMemoryBuffer* make_claiming(uint32_t length) {
        auto* b = new test_buffer(1);
        // Set directly because SetLength would refuse it: with a length of 1000, GetLength then
        // says 1000 while GetCapacity still says 1.
        b->length_ = length;
        b->AddRef();
        return b;
    }

    TVN_DECLARE_UNKNOWN
    int32_t GetCapacity(uint32_t* out) override { return put(out, static_cast<uint32_t>(bytes_.size())); }
    // The vector is never resized, so this pointer holds for the buffer's lifetime; for a
    // zero-length buffer it may be null.
    int32_t GetBase(uint8_t** out) override { return put(out, bytes_.data()); }
    int32_t GetData(uint8_t** out) override { return put(out, bytes_.data()); }
    int32_t GetLength(uint32_t* out) override { return put(out, length_); }
    int32_t SetData(uint8_t*) override { return Corvane::CORVANE_E_NOTIMPL; }
    int32_t SetLength(uint32_t length) override {
        if (length > bytes_.size()) return Corvane::CORVANE_E_INVALIDARG;
        length_ = length;
        return Corvane::CORVANE_OK;
    }
    int32_t GetAllocator(Corvane::IMemoryBufferAllocator**) override { return Corvane::CORVANE_E_NOTIMPL; }

private:
    // T is deduced from both arguments, so they must agree exactly; hence the cast of size() in
    // GetCapacity.
    template <class T>
    static int32_t put(T* out, T value) {
        if (out == nullptr) return Corvane::CORVANE_E_INVALIDARG;
        *out = value;
        return Corvane::CORVANE_OK;
    }
    std::vector<uint8_t> bytes_;
    uint32_t length_;
};

inline int32_t test_buffer::QueryInterface(const Corvane::TVNGUID& iid, void** out) {
    // The result leaves as a void pointer, so the cast must first pick the base subobject that
    // belongs to the requested id.
    if (Corvane::IsEqualTvnGuid(iid, Corvane::IID_IMemoryBuffer))
        return CopyOut(static_cast<Corvane::IMemoryBuffer*>(this), out);
    return CTvnUnknown::QueryInterface(iid, out);
}

class test_allocator final : public Corvane::CTvnUnknown, public Corvane::IMemoryBufferAllocator {
public:
    bool refuse = false;
    uint32_t allocations = 0;

    TVN_DECLARE_UNKNOWN
    int32_t Alloc(uint32_t length, Corvane::IMemoryBuffer** out) override {
        // A refusal comes before the count and leaves the out pointer untouched, so allocations
        // counts only buffers handed out.
        if (refuse) return Corvane::CORVANE_E_OUTOFMEMORY;
        ++allocations;
        *out = test_buffer::make(length);
        return Corvane::CORVANE_OK;
    }
    int32_t GetAlignment(uint32_t* out) override {
        *out = 1;
        return Corvane::CORVANE_OK;
    }
};

inline int32_t test_allocator::QueryInterface(const Corvane::TVNGUID& iid, void** out) {
    if (Corvane::IsEqualTvnGuid(iid, Corvane::IID_IMemoryBufferAllocator))
        return CopyOut(static_cast<Corvane::IMemoryBufferAllocator*>(this), out);
    return CTvnUnknown::QueryInterface(iid, out);
}

}  // namespace miravon::test
