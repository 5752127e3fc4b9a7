// The buffers a decoder lends the codec to decode into, by their data pointer, with the
// number of uses the codec holds on each. The codec asks for, adds and drops uses from its
// own worker threads, possibly while the decoder's caller waits inside a decode under the
// decoder's lock: the table guards itself with a lock of its own, which no codec call is
// ever made under.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>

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

}  // namespace Corvane
