/*
 * Supplies aligned buffers, either from the user's callback or from a built-in pool that recycles
 * them. A request goes from Alloc to GetBuffer, which hands out a free entry or has refill carve
 * new ones out of large blocks. An entry's free flag and free_count_ have to change together.
 * Memory is freed by whole block, so FreeAll moves a block with referenced buffers to retired_,
 * where later releases still find it. Set the pool's limits before the first Alloc: each setter
 * empties the pool, and the initial refill of 0 yields no buffers.
 */
#include "codec/util/krv_buffer_pool.h"

#include <algorithm>

#include "codec/util/krv_memory.h"

namespace ns_util {

namespace {

constexpr int kPoolTag = 200;

}  // namespace

// ---- krvCNativeCallBack

krvCNativeCallBack::~krvCNativeCallBack() {
    // Has to run before the loop, because it can add blocks to retired_. Buffers still referenced
    // at this point end with the pool.
    FreeAll();
    for (const retired_block& r : retired_)
        krv_aligned_free(r.block);
    retired_.clear();
    per_refill_ = 0;
}

krv_result krvCNativeCallBack::GetBuffer(void** buffer, int* unsplit, int size, int alignment) {
    if (unsplit != nullptr) *unsplit = 0;  // planes may always be laid out in a pooled buffer
    if (size <= 0) return krv_rc::pool_bad_size;
    if (alignment != static_cast<int>(kKrvAlignment)) return krv_rc::pool_bad_alignment;
    // FreeAll sets pooled_size_ to 0, so the new size is stored after it.
    if (size != pooled_size_) {
        FreeAll();
        pooled_size_ = size;
    }
    if (free_count_ > 0) {
        // Reused in array order, so the same few buffers stay warm.
        const auto it =
            std::find_if(entries_.begin(), entries_.end(), [](const entry& e) { return e.flags & kFree; });
        if (it != entries_.end()) {
            hand_out(*it, buffer);
            return krv_rc::ok;
        }
    }
    // "Above", not "at": a pool may grow to its maximum plus one refill.
    if (total_count_ > max_buffers_) return krv_rc::pool_full;
    // With a maximum of 5 and a refill of 4 the total goes 0, 4, 8: at 4 another refill is
    // allowed, at 8 a request fails unless a buffer is free.
    return refill(buffer, size);
}

krv_result krvCNativeCallBack::AddRefBuffer(void* buffer) {
    if (buffer == nullptr) return krv_rc::pool_addref_null;
    for (entry& e : entries_) {
        if (e.buffer == buffer) {
            e.refs = static_cast<int8_t>(e.refs + 1);
            return krv_rc::ok;
        }
    }
    // A buffer in a retired block can still gain references; they are counted in the held copy and
    // keep the block alive.
    for (retired_block& r : retired_) {
        for (entry& e : r.held) {
            if (e.buffer == buffer) {
                e.refs = static_cast<int8_t>(e.refs + 1);
                return krv_rc::ok;
            }
        }
    }
    return krv_rc::pool_addref_unknown;
}

krv_result krvCNativeCallBack::ReleaseBuffer(void* buffer) {
    if (buffer == nullptr) return krv_rc::pool_release_null;
    for (entry& e : entries_) {
        // The refs test sends a repeated release of a free buffer on to release_retired, which
        // answers pool_release_unknown, so the count cannot go below zero here.
        if (e.buffer == buffer && e.refs > 0) {
            if (--e.refs == 0) {
                e.flags |= kFree;
                ++free_count_;
            }
            return krv_rc::ok;
        }
    }
    return release_retired(buffer);
}

void krvCNativeCallBack::FreeAll() {
    for (const entry& owner : entries_) {
        // The owner flag sits on the first entry of a block, so a block of several buffers is
        // freed or retired once.
        if (!(owner.flags & kOwnsBlock) || owner.buffer == nullptr) continue;
        // A buffer of this block that someone still reads keeps the whole block alive.
        retired_block r{owner.block, {}};
        // These copies carry the reference counts on, since entries_ is cleared below.
        for (const entry& e : entries_)
            if (e.block == owner.block && e.refs > 0) r.held.push_back(e);
        if (r.held.empty()) {
            krv_aligned_free(owner.block);
        } else {
            retired_.push_back(std::move(r));
        }
    }
    entries_.clear();
    free_count_ = 0;
    total_count_ = 0;
    pooled_size_ = 0;
}

void krvCNativeCallBack::SetMaxBufferNum(int n) {
    FreeAll();
    max_buffers_ = n;
}

void krvCNativeCallBack::SetBufferNumPerAlloc(int n) {
    FreeAll();
    per_refill_ = n;
}

uint8_t* krvCNativeCallBack::AllocBlock(int64_t length) {
    if (length <= 0) return nullptr;
    return static_cast<uint8_t*>(krv_aligned_malloc(static_cast<size_t>(length), 0, kPoolTag));
}

int krvCNativeCallBack::block_count() const {
    return static_cast<int>(
        std::count_if(entries_.begin(), entries_.end(), [](const entry& e) { return e.flags & kOwnsBlock; }));
}

void krvCNativeCallBack::hand_out(entry& e, void** buffer) {
    *buffer = e.buffer;
    e.flags &= ~kFree;
    e.refs = 1;
    --free_count_;
}

// Adds one refill of buffers in blocks of at most 12 MiB (at least one buffer each) and
// hands out the first.
krv_result krvCNativeCallBack::refill(void** buffer, int size) {
    // With 5,000,000-byte buffers fit is 12582912 / 5000000 = 2, so a refill of 5 makes blocks of
    // 2, 2 and 1. A buffer larger than 12582912 bytes gives fit 0 and gets a block to itself.
    const uint32_t fit = kBlockBytes / static_cast<uint32_t>(size);
    const int chunk =
        fit < 1 ? 1
                : static_cast<int>(std::min<uint32_t>(fit, static_cast<uint32_t>(std::max(per_refill_, 0))));
    for (int left = per_refill_; left > 0;) {
        const int n = std::min(chunk, left);
        uint8_t* block = AllocBlock(int64_t(n) * size);
        if (block == nullptr) {
            // The buffers made so far stay pooled, but none is kept by a caller who was
            // told that the call failed.
            if (*buffer != nullptr) give_back(*buffer);
            *buffer = nullptr;
            return krv_rc::pool_no_memory;
        }
        for (int i = 0; i < n; ++i) {
            entries_.push_back({block + int64_t(i) * size, 0, i == 0 ? kOwnsBlock | kFree : kFree, block});
            ++free_count_;
            ++total_count_;
            // hand_out makes *buffer non-null, so the later buffers of the refill stay free. This
            // needs *buffer to be null on entry.
            if (*buffer == nullptr) hand_out(entries_.back(), buffer);
        }
        left -= n;
    }
    return krv_rc::ok;
}

// Undoes hand_out after a failed refill; the entry stays in the pool and in total_count_.
void krvCNativeCallBack::give_back(void* buffer) {
    for (entry& e : entries_) {
        if (e.buffer == buffer) {
            e.refs = 0;
            e.flags |= kFree;
            ++free_count_;
            return;
        }
    }
}

krv_result krvCNativeCallBack::release_retired(void* buffer) {
    for (auto r = retired_.begin(); r != retired_.end(); ++r) {
        const auto e = std::find_if(r->held.begin(), r->held.end(),
                                    [&](const entry& x) { return x.buffer == buffer && x.refs > 0; });
        if (e == r->held.end()) continue;
        if (--e->refs == 0) r->held.erase(e);
        // Erasing the block invalidates r, so the return has to follow without another loop step.
        if (r->held.empty()) {
            krv_aligned_free(r->block);
            retired_.erase(r);
        }
        return krv_rc::ok;
    }
    return krv_rc::pool_release_unknown;
}

// ---- krvCAllocator

std::unique_ptr<krvCAllocator> krvCAllocator::Create(krvIBufferCallBack* callback) {
    // The constructor is private; the caller owns the allocator.
    return std::unique_ptr<krvCAllocator>(new krvCAllocator(callback));
}

krvCAllocator::krvCAllocator(krvIBufferCallBack* callback) : callback_(callback) {
    // own_ is set just when no callback was given; the other methods test it to tell the two cases
    // apart.
    if (callback_ == nullptr) {
        own_ = std::make_unique<krvCNativeCallBack>();
        callback_ = own_.get();
    }
}

void krvCAllocator::SetMaxBufferNum(int n) {
    if (own_) own_->SetMaxBufferNum(n);
}

void krvCAllocator::SetBufferNumPerAlloc(int n) {
    if (own_) own_->SetBufferNumPerAlloc(n);
}

void* krvCAllocator::Alloc(int* unsplit, int size) {
    if (callback_ == nullptr) return nullptr;
    // Starts null because refill hands out a buffer only into a null pointer, and because a pool
    // with refill 0 reports success without writing one.
    void* buffer = nullptr;
    if (krv_failed(callback_->GetBuffer(&buffer, unsplit, size, static_cast<int>(kKrvAlignment))))
        return nullptr;
    return buffer;
}

krv_result krvCAllocator::AddRefBuffer(void* buffer) {
    if (callback_ == nullptr) return krv_rc::allocator_addref_no_callback;
    if (own_ || buffer == nullptr) return krv_rc::ok;
    return callback_->AddRefBuffer(buffer);
}

krv_result krvCAllocator::ReleaseBuffer(void* buffer, int added_ref) {
    if (callback_ == nullptr) return krv_rc::allocator_release_no_callback;
    // Mirrors AddRefBuffer: the own pool never counted the added reference, so releasing it would
    // free the buffer under its first holder.
    if (buffer == nullptr || (added_ref != 0 && own_)) return krv_rc::ok;
    return callback_->ReleaseBuffer(buffer);
}

}  // namespace ns_util
