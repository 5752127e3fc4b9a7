/*
 * Picks the intra candidate row from neighbour flags, and manages the per-macroblock arrays of
 * wavefront coding, which a cursor enters at one macroblock and then steps through.
 */
#include "codec/avc/krv_enc_mb_records.h"

#include "codec/util/krv_memory.h"

namespace ns_avc {

krv_intra_neighbours krvIntraNeighbours(uint8_t avail) {
    const bool top = avail & kAvailTop, left = avail & kAvailLeft;
    // Top-left counts only beside both others: top and top-left without left gives `top`.
    if (top && left) return avail & kAvailTopLeft ? krv_intra_neighbours::all : krv_intra_neighbours::top_left;
    if (top) return krv_intra_neighbours::top;
    return left ? krv_intra_neighbours::left : krv_intra_neighbours::none;
}

krvEncMbDeferredInfo::~krvEncMbDeferredInfo() {
    Free();
}

bool krvEncMbDeferredInfo::Alloc(int32_t mb_count) {
    Free();
    if (mb_count <= 0) return false;
    for (int i = 0; i < 20; ++i) {
        if (!kEncDeferredBytes[i]) continue;
        arrays_[i] = static_cast<uint8_t*>(
            ns_util::krv_aligned_calloc(kEncDeferredBytes[i] * static_cast<size_t>(mb_count), 0, 0));
        if (!arrays_[i]) {
            Free();
            return false;
        }
    }
    return true;
}

void krvEncMbDeferredInfo::Free() {
    for (uint8_t*& a : arrays_) {
        ns_util::krv_aligned_free(a);
        // Nulling lets Alloc and the destructor call Free again without a double free.
        a = nullptr;
    }
}

void krvEncMbDeferredCursor::SetPosition(const krvEncMbDeferredInfo& info, int32_t mb) {
    // Macroblock 3 of the 544-byte array starts at byte 1632. The pointers are borrowed, so a
    // later Alloc or Free leaves them dangling.
    for (int i = 0; i < 20; ++i)
        at[i] = info.array(i) ? info.array(i) + kEncDeferredBytes[i] * static_cast<size_t>(mb) : nullptr;
}

void krvEncMbDeferredCursor::Advance() {
    for (int i = 0; i < 20; ++i)
        if (at[i]) at[i] += kEncDeferredBytes[i];
}

}  // namespace ns_avc
