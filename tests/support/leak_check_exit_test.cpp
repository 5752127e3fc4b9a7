// The leak check that ends every process of the sanitized test run has to finish, whatever a
// library the process loaded keeps in thread-local storage (libLLVM's, under Mesa's software
// rasteriser, say). Told to track such blocks, clang 14's runtime takes one that starts
// 16 bytes into a page for a layout of glibc 2.19's and reads its bounds from the 16 bytes
// before it; glibc 2.36 gets the block from malloc, so those bytes are AddressSanitizer's
// chunk header, and the check at exit scans a made-up range and dies ("Tracer caught
// signal 11"). This test puts a block there on purpose: it fails at its exit, after
// "[  PASSED  ]", unless the test environment leaves those blocks untracked.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "support/sanitizers.h"

TEST(leak_check_at_exit, finishes_with_a_loaded_librarys_thread_local_block_16_bytes_into_a_page) {
    if (!miravon::test::kAddressSanitizer) GTEST_SKIP() << "the leak check at exit is AddressSanitizer's";
    void* library = dlopen(MIRAVON_THREAD_LOCAL_MODULE, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library, nullptr) << dlerror();
    auto block = reinterpret_cast<void* (*)()>(dlsym(library, "miravon_thread_local_block"));
    ASSERT_NE(block, nullptr) << dlerror();

    // A 16-byte block takes a 32-byte chunk, 16 bytes of header first, and this thread hands
    // out the chunks of that size one after another: take them until the next one starts a
    // page, so that the block's own malloc, at its first use just below, gets that one.
    constexpr uintptr_t kPage = 4096, kChunk = 32, kHeader = 16;
    std::vector<void*> held;
    held.reserve(2 * kPage / kChunk);
    while (held.size() < held.capacity()) {
        held.push_back(std::malloc(16));
        if ((reinterpret_cast<uintptr_t>(held.back()) - kHeader + kChunk) % kPage == 0) break;
    }
    const uintptr_t at = reinterpret_cast<uintptr_t>(block());
    for (void* chunk : held)
        std::free(chunk);
    if (at % kPage != kHeader)
        GTEST_SKIP() << "the allocator put the block " << at % kPage << " bytes into a page, not " << kHeader
                     << ": it no longer hands out its chunks in order";
    // The library stays loaded, so that the block is there when the check runs.
}
