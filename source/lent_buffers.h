// The buffers a decoder lends the codec to decode into, by their data pointer, with the
// number of uses the codec holds on each. The codec asks for, adds and drops uses from its
// own worker threads, possibly while the decoder's caller waits inside a decode under the
// decoder's lock: the table guards itself with a lock of its own, which no codec call is
// ever made under. CCodecBufferLender is the codec's buffer callback over such a table, for
// the decoders that lend the codec their output buffers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>

#include "codec/util/krv_buffer_pool.h"
#include "source/memory_buffer.h"
#include "source/tvn_unknown.h"

namespace Corvane {

class CLentBuffers {
public:
    CLentBuffers() = default;
    ~CLentBuffers() { ReleaseAll(); }
    CLentBuffers(const CLentBuffers&) = delete;
    CLentBuffers& operator=(const CLentBuffers&) = delete;

    // A buffer of `size` bytes (its length set to size) from `allocator`, recorded with one
    // use: its data pointer, or null when none can be had.
    uint8_t* Lend(IMemoryBufferAllocator* allocator, uint32_t size);
    // One use more of a lent buffer; pointers not lent are ignored.
    void AddUse(const void* data);
    // One use fewer; the last one gives the buffer back and forgets it.
    void DropUse(const void* data);
    // The codec's use of `data` passes to the caller: a reference to the buffer (and the use
    // dropped), or null when `data` was not lent.
    CTvnPtr<IMemoryBuffer> TakeUse(const void* data);
    // Every buffer still lent goes back, once, whatever its count.
    void ReleaseAll();
    size_t Count();

private:
    struct Lent {
        IMemoryBuffer* buffer;  // one reference
        uint32_t uses;
    };
    std::mutex m_lock;
    std::map<const void*, Lent> m_lent;
};

// The codec's buffer callbacks answered from a table of lent buffers taken from the owner's
// allocator. The owner sets m_pAllocator (one reference of its own) before the codec can ask
// and keeps it until the codec is gone.
class CCodecBufferLender : public ns_util::krvIBufferCallBack {
public:
    CCodecBufferLender(const CCodecBufferLender&) = delete;
    CCodecBufferLender& operator=(const CCodecBufferLender&) = delete;

    // 0 with a lent buffer of `size` bytes (*unsplit 0); the owner's failure code for a null
    // `buffer`, a size of 0 or less, no allocator, or an allocator that has none.
    ns_util::krv_result GetBuffer(void** buffer, int* unsplit, int size, int alignment) final;
    // 0; pointers not lent are ignored.
    ns_util::krv_result AddRefBuffer(void* buffer) final;
    ns_util::krv_result ReleaseBuffer(void* buffer) final;

protected:
    explicit CCodecBufferLender(ns_util::krv_result noBuffer) : m_noBuffer(noBuffer) {}
    ~CCodecBufferLender() override = default;

    CLentBuffers m_buffers;
    IMemoryBufferAllocator* m_pAllocator = nullptr;

private:
    const ns_util::krv_result m_noBuffer;
};

}  // namespace Corvane
