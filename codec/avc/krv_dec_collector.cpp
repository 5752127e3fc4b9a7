/*
 * Owns the two record buffers held in stats; SetEnabled drops them and decides whether a later
 * Alloc makes new ones, so it has to come first.
 */
#include "codec/avc/krv_dec_collector.h"

#include <new>

#include "codec/util/krv_memory.h"

namespace ns_avc {

std::unique_ptr<krvCDecCollector> krvCDecCollector::Create(uintptr_t alloc_context, uint32_t* result) {
    if (result) *result = 0;
    return std::make_unique<krvCDecCollector>(alloc_context);
}

uint32_t krvCDecCollector::SetEnabled(int flag) {
    enabled = flag;
    FreeBuffers();
    // Only after the free: this wipes the sole pointers to the buffers.
    stats = {};
    return 0;
}

uint32_t krvCDecCollector::Alloc(int mb_count) {
    FreeBuffers();
    // Success with both pointers null, so a zero result does not prove records exist.
    if (!enabled) return 0;
    stats.reference_record = static_cast<uint8_t*>(ns_util::krv_aligned_calloc(kRefRecordBytes, alloc_context_, 0));
    stats.mb_records = static_cast<uint8_t*>(
        ns_util::krv_aligned_calloc(kMbRecordBytes * static_cast<size_t>(mb_count < 0 ? 0 : mb_count), alloc_context_, 0));
    // One failure releases both, leaving neither buffer half set up.
    if (!stats.reference_record || !stats.mb_records) {
        FreeBuffers();
        return kCollectorNoMemory;
    }
    return 0;
}

void krvCDecCollector::FreeBuffers() {
    ns_util::krv_aligned_free(stats.reference_record);
    ns_util::krv_aligned_free(stats.mb_records);
    // Nulled so that a repeated call, such as the destructor's, does not free them twice.
    stats.reference_record = nullptr;
    stats.mb_records = nullptr;
}

}  // namespace ns_avc
