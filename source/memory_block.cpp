/*
 * Manages a raw block and the aligned, usable range inside it. Alloc and SetSize work out the
 * padded size, obtain raw bytes through the subclass's RawAlloc when needed, and then place the
 * usable start. CHeapMem supplies the raw bytes with malloc and free.
 */
#include "source/memory_block.h"

#include <cstdlib>

namespace Corvane {

namespace {

int32_t Compare(uint32_t held, uint32_t needed, uint32_t* diff) {
    int32_t result = 0;
    uint32_t by = 0;
    if (held > needed) {
        result = 1;
        by = held - needed;
    } else if (held < needed) {
        result = -1;
        by = needed - held;
    }
    if (diff != nullptr) *diff = by;
    return result;
}

}  // namespace

int32_t CReallocatableMem::CompareSize(uint32_t size, uint32_t* diff) {
    return Compare(m_nSize, size, diff);
}

// --- CAlignedMem --------------------------------------------------------------------------

CAlignedMem::~CAlignedMem() {
    // Must find the block already freed: once the subclass part is destroyed, RawFree is pure at
    // this level.
    Free();
}

uint64_t CAlignedMem::PaddedSize(uint32_t size) const {
    if (m_nAlignment <= 1) return size;
    // For alignment 16 and size 100 this is 16 + 112 = 128. Aligning the start skips at most 15
    // bytes, which leaves 113 for the 100.
    return m_nAlignment + AlignUp(size, m_nAlignment);
}

int32_t CAlignedMem::Free() {
    if (m_pBlock != nullptr) RawFree(m_pBlock);
    m_pBlock = nullptr;
    m_nReserved = 0;
    m_pData = nullptr;
    m_nSize = 0;
    return 0;
}

bool CAlignedMem::Alloc(uint32_t size) {
    // Freeing first means the old and new blocks are not held together, and each failure below
    // leaves the block empty.
    Free();
    const uint64_t need = PaddedSize(size);
    if (need > UINT32_MAX) return false;
    uint32_t actual = 0;
    void* block = RawAlloc(static_cast<uint32_t>(need), &actual);
    if (block == nullptr) return false;
    m_pBlock = block;
    m_nReserved = actual;
    m_nSize = size;
    RecomputeData();
    return true;
}

bool CAlignedMem::SetSize(uint32_t size) {
    // Padded sizes are compared: at alignment 16, a block made for 100 bytes has 128 raw and also
    // takes 112, but 113 needs 144 and a new block.
    if (CompareSize(size, nullptr) < 0) return Alloc(size);
    m_nSize = size;
    RecomputeData();
    return true;
}

int32_t CAlignedMem::CompareSize(uint32_t size, uint32_t* diff) {
    const uint64_t need = PaddedSize(size);
    // Counting as less sends SetSize to Alloc, which empties the block and then refuses the size.
    if (need > UINT32_MAX) {
        if (diff != nullptr) *diff = UINT32_MAX;
        return -1;
    }
    return Compare(m_nReserved, static_cast<uint32_t>(need), diff);
}

void CAlignedMem::RecomputeData() {
    m_pData = reinterpret_cast<uint8_t*>(AlignUp(reinterpret_cast<uintptr_t>(m_pBlock), m_nAlignment));
}

// --- CHeapMem -----------------------------------------------------------------------------

CHeapMem::~CHeapMem() {
    Free();
}

void* CHeapMem::RawAlloc(uint32_t size, uint32_t* actual) {
    *actual = 0;
    void* block = std::malloc(size);
    if (block != nullptr) *actual = size;
    return block;
}

void CHeapMem::RawFree(void* block) {
    std::free(block);
}

}  // namespace Corvane
