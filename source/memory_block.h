// The memory blocks under every framework buffer, in layers: a block has a usable start and
// size; a reallocatable block can be sized again; an aligned block starts its usable bytes at
// a multiple of its alignment inside a larger raw block that a subclass obtains; a heap
// block obtains it from the heap.
//
// An aligned block only grows: sizing it to fewer bytes than its raw block holds keeps the
// block and its bytes, and only a larger size gets a new raw block (the old bytes are not
// kept). Alignments need not be powers of two.
#pragma once

#include <cstdint>

namespace Corvane {

// `value` raised to the next multiple of `alignment`; unchanged for alignment 0 or 1.
inline uint64_t AlignUp(uint64_t value, uint32_t alignment) {
    if (alignment <= 1 || value % alignment == 0) return value;
    return value + alignment - value % alignment;
}

class CMem {
public:
    virtual ~CMem() = default;
    CMem(const CMem&) = delete;
    CMem& operator=(const CMem&) = delete;

    // Lets go of the bytes; the block is empty afterwards. 0.
    virtual int32_t Free() = 0;
    // A block of `size` usable bytes; the old contents are not kept. False leaves it empty.
    virtual bool Alloc(uint32_t size) = 0;

    uint8_t* GetData() const { return m_pData; }  // the usable (aligned) start
    uint32_t GetSize() const { return m_nSize; }  // usable bytes

protected:
    CMem() = default;

    uint8_t* m_pData = nullptr;
    uint32_t m_nSize = 0;
};

class CReallocatableMem : public CMem {
public:
    // `size` usable bytes, keeping the block when it is large enough.
    virtual bool SetSize(uint32_t size) = 0;
    // How what the block holds compares with what `size` needs: 0 the same, 1 more (by
    // *diff), -1 less (by *diff). Here: `size` against the current size. `diff` may be null.
    virtual int32_t CompareSize(uint32_t size, uint32_t* diff);
};

class CAlignedMem : public CReallocatableMem {
public:
    explicit CAlignedMem(uint32_t alignment) : m_nAlignment(alignment) {}
    // Frees what is held. A subclass that obtains raw blocks frees in its own destructor,
    // while its RawFree is still there to call.
    ~CAlignedMem() override;

    int32_t Free() override;
    bool Alloc(uint32_t size) override;
    bool SetSize(uint32_t size) override;
    // PaddedSize(size) against the bytes of the raw block; a padded size beyond 32 bits
    // compares as less, by all ones.
    int32_t CompareSize(uint32_t size, uint32_t* diff) override;

    // The raw bytes that `size` usable bytes need: `size` itself for alignment 0 or 1, else
    // one alignment of slack plus `size` rounded up to the alignment (so that any raw start
    // leaves room). May exceed 32 bits.
    uint64_t PaddedSize(uint32_t size) const;

    uint32_t GetAlignment() const { return m_nAlignment; }
    uint32_t GetReserved() const { return m_nReserved; }  // bytes of the raw block
    void* GetBlock() const { return m_pBlock; }

protected:
    // A raw block of `size` bytes, with the bytes obtained in *actual; null on failure.
    virtual void* RawAlloc(uint32_t size, uint32_t* actual) = 0;
    virtual void RawFree(void* block) = 0;

    void RecomputeData();

private:
    uint32_t m_nReserved = 0;
    uint32_t m_nAlignment;
    void* m_pBlock = nullptr;
};

// An aligned block on the standard heap.
class CHeapMem : public CAlignedMem {
public:
    explicit CHeapMem(uint32_t alignment) : CAlignedMem(alignment) {}
    ~CHeapMem() override;

protected:
    void* RawAlloc(uint32_t size, uint32_t* actual) override;
    void RawFree(void* block) override;
};

}  // namespace Corvane
