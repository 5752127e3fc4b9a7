/*
 * Moves bytes through chains of descriptors, each with a read and a write position over a counted
 * buffer. Writes fill the room behind the write positions block by block, and reads take what lies
 * between the two positions, starting at the block they are called on and following next_. A data
 * block is born with count 0 and a descriptor over it adds one reference, so the last descriptor
 * to go frees the buffer. Chain copies release what they have built when a step fails, and take
 * moves the source's positions only after its copies exist.
 */
#include "common/platform/util/msg_db.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "common/platform/util/allocator.h"
#include "common/platform/util/crc.h"
#include "common/platform/util/result.h"

namespace tvn {

// Both objects must stay in the allocator's 64-byte class (requests of 32 to 63 bytes).
static_assert(sizeof(msg_db_t) < 64);
static_assert(sizeof(data_block_t) < 64);

namespace {

// Destroys a data block that nobody holds yet (its count is 0).
void discard(data_block_t* block) {
    // Raising the count to 1 and dropping it again runs on_final_release, which also returns the
    // block's own memory.
    block->add_ref();
    block->release();
}

}  // namespace

// ---- data blocks

data_block_t::data_block_t(int32_t size, uint8_t* data, int32_t initial_free, uint32_t flags,
                           i8_allocator_it* allocator)
    : size_(size), data_(data), initial_free_(initial_free), flags_(flags), allocator_(allocator) {}

data_block_t::~data_block_t() {
    if (data_ && !(flags_ & caller_owned)) allocator_->free(data_, static_cast<uint32_t>(size_));
}

data_block_t* data_block_t::create(int32_t size, void* data, int32_t initial_length, uint32_t flags,
                                   i8_allocator_it* allocator) {
    if (!allocator) allocator = tvn_allocator_t::instance();
    if (!allocator) return nullptr;
    void* memory = allocator->alloc(sizeof(data_block_t));
    if (!memory) return nullptr;
    // A window outside the buffer would let readers and writers past its end.
    size = std::max(size, 0);
    initial_length = std::clamp(initial_length, 0, size);
    auto* bytes = static_cast<uint8_t*>(data);
    // Example: size 100 with 30 bytes present leaves 70 free, and msg_db_t::create then puts the
    // write position at 100 - 70 = 30.
    int32_t initial_free = size - initial_length;
    if (!bytes) {
        bytes = allocator->alloc(static_cast<uint32_t>(size));
        // A fresh buffer holds nothing yet, whatever initial_length said. If it cannot be had,
        // size 0 leaves no room over the null pointer, and callers must check for that.
        initial_free = size;
        if (!bytes) size = initial_free = 0;
    }
    // In the allocator's memory, which the block's last release gives back.
    return ::new (memory) data_block_t(size, bytes, initial_free, flags, allocator);
}

data_block_t* data_block_t::hold(data_block_t* b) {
    b->add_ref();
    return b;
}

data_block_t* data_block_t::drop(data_block_t* b) {
    return b->release() > 0 ? b : nullptr;
}

void data_block_t::on_final_release() {
    // Read before the destructor runs, because the member is gone afterwards and the memory still
    // has to be freed.
    i8_allocator_it* allocator = allocator_;
    this->~data_block_t();
    allocator->free(this, sizeof(data_block_t));
}

data_block_t* data_block_t::clone(bool empty) const {
    data_block_t* copy = create(size_, nullptr, 0, flags_ & ~caller_owned, allocator_);
    if (!copy) return nullptr;
    // create answers a block even when it got no buffer, so the failure shows only in the null
    // pointer; size 0 needs no buffer and is let through.
    if (!copy->data_ && size_ > 0) {  // the buffer could not be had
        discard(copy);
        return nullptr;
    }
    copy->initial_free_ = initial_free_;
    if (!empty && size_ > initial_free_)
        std::memcpy(copy->data_, data_, static_cast<size_t>(size_ - initial_free_));
    return copy;
}

// ---- message blocks: making and freeing

msg_db_t::msg_db_t(key, i8_allocator_it* allocator, data_block_t* block, uint8_t* rd, uint8_t* wr,
                   uint32_t flags)
    : alloc_(allocator), rd_(rd), wr_(wr), flags_(flags), db_(block) {
    if (db_) db_->add_ref();
}

msg_db_t* msg_db_t::make(i8_allocator_it* allocator, data_block_t* block, uint8_t* rd, uint8_t* wr,
                         uint32_t flags) {
    void* memory = allocator->alloc(sizeof(msg_db_t));
    // The data block's count is untouched on this path, so a caller that has just created the
    // block must discard it, while a shared one needs nothing.
    if (!memory) return nullptr;
    return ::new (memory) msg_db_t(key{}, allocator, block, rd, wr, flags);  // the allocator's memory
}

void msg_db_t::destroy() {
    i8_allocator_it* allocator = alloc_;
    if (db_) db_->release();
    this->~msg_db_t();
    allocator->free(this, sizeof(msg_db_t));
}

msg_db_t* msg_db_t::create(int32_t size, void* data, int32_t data_length, uint32_t flags,
                           i8_allocator_it* allocator) {
    if (!allocator) allocator = tvn_allocator_t::instance();
    if (!allocator) return nullptr;
    // With no data the buffer comes from the allocator, and a leftover caller_owned bit would keep
    // it from being freed.
    if (!data) flags &= ~caller_owned;
    data_block_t* block = data_block_t::create(size, data, data_length, flags, allocator);
    if (!block) return nullptr;
    uint8_t* base = block->data();
    msg_db_t* db = make(allocator, block, base, base + (block->size() - block->initial_free()), flags);
    if (!db) discard(block);
    return db;
}

// The window comes from the data block's initial figures, not from the positions of descriptors
// already sharing it. On failure the data block stays with the caller.
msg_db_t* msg_db_t::create_over(data_block_t* block) {
    if (!block) return nullptr;
    uint8_t* base = block->data();
    return make(block->allocator(), block, base, base + (block->size() - block->initial_free()),
                block->flags());
}

void msg_db_t::release() {
    if (prev_) prev_->next_ = nullptr;
    for (msg_db_t* b = this; b;) {
        msg_db_t* next = b->next_;
        b->destroy();
        b = next;
    }
}

void msg_db_t::release_ptr(msg_db_t** chain) {
    if (!chain) return;
    if (*chain) (*chain)->release();
    *chain = nullptr;
}

// The neighbours are joined before the block is destroyed. When the first block goes, the holder
// must take the returned pointer as its new head.
msg_db_t* msg_db_t::release_block() {
    msg_db_t* next = next_;
    if (prev_) prev_->next_ = next_;
    if (next_) next_->prev_ = prev_;
    destroy();
    return next;
}

void msg_db_t::drop_data() {
    if (db_) db_->release();
    db_ = nullptr;
    // Equal positions make block_length 0 and the null db_ makes block_space 0, so reads and
    // writes pass over this block.
    rd_ = wr_ = nullptr;
}

msg_db_t* msg_db_t::detach_next() {
    msg_db_t* next = next_;
    if (next) next->prev_ = nullptr;
    next_ = nullptr;
    return next;
}

void msg_db_t::drop_empty(msg_db_t** chain) {
    if (!chain) return;
    msg_db_t* first = nullptr;
    for (msg_db_t* b = *chain; b;) {
        if (b->block_length() == 0) {
            b = b->release_block();
        } else {
            if (!first) first = b;
            b = b->next_;
        }
    }
    *chain = first;
}

// ---- sizes and links

uint8_t* msg_db_t::base() const {
    return db_ ? db_->data() : nullptr;
}

uint32_t msg_db_t::block_space() const {
    return db_ ? static_cast<uint32_t>(db_->data() + db_->size() - wr_) : 0;
}

uint32_t msg_db_t::length() const {
    uint32_t n = 0;
    for (const msg_db_t* b = this; b; b = b->next_)
        n += b->block_length();
    return n;
}

uint32_t msg_db_t::space() const {
    uint32_t n = 0;
    for (const msg_db_t* b = this; b; b = b->next_)
        n += b->block_space();
    return n;
}

uint32_t msg_db_t::count() const {
    uint32_t n = 0;
    for (const msg_db_t* b = this; b; b = b->next_)
        ++n;
    return n;
}

int msg_db_t::append(msg_db_t* other) {
    if (!other) return rc::not_allowed;
    msg_db_t* last = this;
    for (;; last = last->next_) {
        // Tested before the end check so that the last block is compared too; linking a block that
        // is already here would close a loop.
        if (last == other) return rc::bad_argument;
        if (!last->next_) break;
    }
    last->next_ = other;
    other->prev_ = last;
    return rc::ok;
}

namespace {

msg_db_t* last_of(msg_db_t* b) {
    while (b->next())
        b = b->next();
    return b;
}

}  // namespace

// Example: A-B with X-Y inserted after A becomes A-X-Y-B. other must be the first block of a
// separate chain, because its prev_ is overwritten and its last next_ redirected.
int msg_db_t::insert_after(msg_db_t* other) {
    if (!other || other == this) return rc::bad_argument;
    msg_db_t* last = last_of(other);
    msg_db_t* old_next = next_;
    next_ = other;
    other->prev_ = this;
    last->next_ = old_next;
    if (old_next) old_next->prev_ = last;
    return rc::ok;
}

int msg_db_t::insert_before(msg_db_t* other) {
    if (!other || other == this) return rc::bad_argument;
    // Found before the links change. When this block was the first, other becomes the chain's new
    // head and the holder must use it from then on.
    msg_db_t* last = last_of(other);
    msg_db_t* old_prev = prev_;
    other->prev_ = old_prev;
    if (old_prev) old_prev->next_ = other;
    last->next_ = this;
    prev_ = last;
    return rc::ok;
}

// ---- reading and writing

int msg_db_t::read(void* dst, uint32_t count, uint32_t* copied, bool consume) {
    if (copied) *copied = 0;
    if (!dst && !consume) return rc::bad_argument;
    auto* out = static_cast<uint8_t*>(dst);
    uint32_t remaining = count;
    for (msg_db_t* b = this; b && remaining; b = b->next_) {
        const uint32_t n = std::min(b->block_length(), remaining);
        if (n == 0) continue;
        if (b->flags_ & not_readable) return rc::not_allowed;
        if (out) {
            std::memcpy(out, b->rd_, n);
            out += n;
            if (copied) *copied += n;
        }
        if (consume) b->rd_ += n;
        remaining -= n;
    }
    // Example: 20 bytes asked of blocks holding 10 and 5 copies 15 and answers too_short; with
    // consume those 15 are gone from the chain.
    return remaining ? rc::too_short : rc::ok;
}

// Example: 6 bytes into blocks with room for 4 and 10 puts 4 in the first and 2 in the second,
// where the cursor stays for the next call. A block filled exactly is left behind on the following
// call, and the cursor ends null when the room runs out.
int msg_db_t::write_from(msg_db_t*& cursor, const uint8_t* data, uint32_t count, uint32_t* written) {
    uint32_t remaining = count;
    int result = rc::ok;
    for (; cursor; cursor = cursor->next_) {
        const uint32_t n = std::min(cursor->block_space(), remaining);
        if (n) {
            // The flag counts only where there is room: a full block is passed whatever its flags,
            // and bytes stored before the stop stay counted.
            if (cursor->flags_ & not_writable) {
                result = rc::not_allowed;
                break;
            }
            std::memcpy(cursor->wr_, data, n);
            cursor->wr_ += n;
            data += n;
            remaining -= n;
        }
        if (!remaining) break;
    }
    if (written) *written = count - remaining;
    if (result == rc::ok && remaining) result = rc::too_short;
    return result;
}

int msg_db_t::write(const void* data, uint32_t count, uint32_t* written) {
    if (written) *written = 0;
    if (!data) return rc::bad_argument;
    msg_db_t* cursor = this;
    return write_from(cursor, static_cast<const uint8_t*>(data), count, written);
}

int msg_db_t::write_chain(const msg_db_t* source, uint32_t limit, uint32_t* written) {
    if (written) *written = 0;
    if (!source || limit == 0) return rc::bad_argument;
    if (limit < source->length()) return rc::buffer_too_small;
    msg_db_t* cursor = this;
    uint32_t total = 0;
    for (const msg_db_t* s = source; s; s = s->next_) {
        uint32_t n = 0;
        const int r = write_from(cursor, s->rd_, s->block_length(), &n);
        total += n;
        if (r != rc::ok) break;
    }
    if (written) *written = total;
    // limit is an exact target: a 30-byte source with limit 40 is copied whole and still answers
    // too_short. A stop at a not_writable block comes out as too_short as well.
    return total == limit ? rc::ok : rc::too_short;
}

msg_db_writer& msg_db_writer::write(const void* data, uint32_t length) {
    if (result_ != rc::ok) return *this;
    if (!data) {
        result_ = rc::bad_argument;
        return *this;
    }
    uint32_t n = 0;
    result_ = msg_db_t::write_from(cursor_, static_cast<const uint8_t*>(data), length, &n);
    // A failed write may have stored part of its bytes; they are counted even though the error
    // blocks later writes.
    written_ += n;
    return *this;
}

// Calls fn(pointer, length) for the readable ranges that make up count bytes from offset
// (fewer when the chain ends early).
template <class F>
void msg_db_t::for_each_range(uint32_t offset, uint32_t count, F&& fn) const {
    // Example: offset 12 and count 10 over blocks of 10, 5 and 20 bytes skip the first, hand out 3
    // bytes of the second and 7 of the third.
    for (const msg_db_t* b = this; b && count; b = b->next_) {
        uint32_t n = b->block_length();
        if (offset >= n) {
            offset -= n;
            continue;
        }
        uint8_t* p = b->rd_ + offset;
        n = std::min(n - offset, count);
        offset = 0;
        fn(p, n);
        count -= n;
    }
}

// Replaces bytes that are already readable and moves no position; descriptors sharing the buffer
// see the new bytes.
int msg_db_t::write_at(const void* data, uint32_t count, uint32_t offset) {
    // The sum is made in 64 bits: in 32, offset 0xFFFFFFFF plus count 2 would wrap to 1 and could
    // pass the test.
    if (!data || uint64_t{length()} < uint64_t{offset} + count) return rc::bad_argument;
    const auto* in = static_cast<const uint8_t*>(data);
    for_each_range(offset, count, [&](uint8_t* p, uint32_t n) {
        std::memcpy(p, in, n);
        in += n;
    });
    return rc::ok;
}

int msg_db_t::read_at(void* dst, uint32_t count, uint32_t offset) const {
    if (count == 0 || !dst || uint64_t{length()} < uint64_t{offset} + count) return rc::bad_argument;
    auto* out = static_cast<uint8_t*>(dst);
    for_each_range(offset, count, [&](const uint8_t* p, uint32_t n) {
        std::memcpy(out, p, n);
        out += n;
    });
    return rc::ok;
}

uint32_t msg_db_t::crc32(uint32_t state, uint32_t offset, uint32_t count) const {
    for_each_range(offset, count, [&](const uint8_t* p, uint32_t n) { crc32_update(state, p, n); });
    return state;
}

uint16_t msg_db_t::crc16(uint16_t state, uint32_t offset, uint32_t count) const {
    for_each_range(offset, count, [&](const uint8_t* p, uint32_t n) { crc16_update(state, p, n); });
    return state;
}

bool msg_db_t::equals(const msg_db_t* other) const {
    if (!other || length() != other->length()) return false;
    // Two cursors over the readable bytes, compared range by range.
    const msg_db_t* a = this;
    const msg_db_t* b = other;
    const uint8_t* pa = a->rd_;
    const uint8_t* pb = b->rd_;
    // Each turn compares the longest stretch that stays inside both current blocks. Example:
    // abc+de against a+bcde compares 1, 2 and 2 bytes.
    for (;;) {
        while (a && pa == a->wr_) {
            a = a->next_;
            pa = a ? a->rd_ : nullptr;
        }
        while (b && pb == b->wr_) {
            b = b->next_;
            pb = b ? b->rd_ : nullptr;
        }
        if (!a || !b) return !a && !b;
        const size_t n = std::min(a->wr_ - pa, b->wr_ - pb);
        if (std::memcmp(pa, pb, n) != 0) return false;
        pa += n;
        pb += n;
    }
}

// *n is the capacity on entry and the number used on return. The entries point into the blocks, so
// the chain must live until they are used; a next call can start at the returned block.
msg_db_t* msg_db_t::to_buffers(iovec* buffers, uint32_t* n, uint32_t* total) {
    const uint32_t max = *n;
    *n = 0;
    *total = 0;
    msg_db_t* b = this;
    for (; b; b = b->next_) {
        const uint32_t len = b->block_length();
        if (len == 0) continue;
        if (*n == max) break;
        buffers[*n] = {b->rd_, len};
        ++*n;
        *total += len;
    }
    return b;
}

// ---- positions

int msg_db_t::rd_skip(uint32_t n) {
    for (msg_db_t* b = this; b && n; b = b->next_) {
        const uint32_t step = std::min(b->block_length(), n);
        b->rd_ += step;
        n -= step;
    }
    return n ? rc::out_of_range : rc::ok;
}

int msg_db_t::rd_back() {
    msg_db_t* b = this;
    // Starts at the first block with unread bytes, since the byte read last lies before them. If
    // that block is still at its base, the search walks back: with A fully read and B untouched,
    // A's position moves back by one.
    while (b->block_length() == 0 && b->next_)
        b = b->next_;
    for (;;) {
        if (b->db_ && b->rd_ > b->base()) {
            --b->rd_;
            return rc::ok;
        }
        if (b == this) return rc::out_of_range;
        b = b->prev_;
    }
}

// Moves over the room in the order write fills it, so bytes stored directly must fill each block
// before the next.
int msg_db_t::wr_advance(uint32_t n) {
    for (msg_db_t* b = this; b && n; b = b->next_) {
        const uint32_t step = std::min(b->block_space(), n);
        b->wr_ += step;
        n -= step;
    }
    return n ? rc::out_of_range : rc::ok;
}

// Positions belong to the descriptor but bytes to the buffer: writes after a reset land on bytes
// that descriptors sharing it may still read.
void msg_db_t::reset() {
    for (msg_db_t* b = this; b; b = b->next_) {
        b->rd_ = b->wr_ = b->base();
        b->flags_ &= ~not_writable;
    }
}

// ---- copies

msg_db_t* msg_db_t::dup_block() const {
    if (!db_) return make(alloc_, nullptr, nullptr, nullptr, flags_ & ~caller_owned);
    if (!(flags_ & caller_owned)) return make(alloc_, db_, rd_, wr_, flags_);
    // The caller's buffer may go away: copy base..write into a buffer of our own.
    data_block_t* copy = db_->clone(true);
    if (!copy) return nullptr;
    uint8_t* old_base = base();
    uint8_t* new_base = copy->data();
    // The amount comes from wr_, as the data block records only its initial fill. Bytes already
    // read are copied too, so rd_back still works on the copy.
    if (wr_ > old_base) std::memcpy(new_base, old_base, static_cast<size_t>(wr_ - old_base));
    msg_db_t* db =
        make(alloc_, copy, new_base + (rd_ - old_base), new_base + (wr_ - old_base), flags_ & ~caller_owned);
    if (!db) discard(copy);
    return db;
}

// Example: a 100-byte buffer with its window from 40 to 60 becomes one with 20 bytes at the start
// and 80 free, where dup_block would keep 40 free.
msg_db_t* msg_db_t::clone_block() const {
    if (!db_) return make(alloc_, nullptr, nullptr, nullptr, flags_ & ~caller_owned);
    data_block_t* copy = db_->clone(true);
    if (!copy) return nullptr;
    const uint32_t n = block_length();
    if (n) std::memcpy(copy->data(), rd_, n);
    const uint32_t flags = (flags_ & caller_owned) ? flags_ & ~caller_owned : copy->flags();
    msg_db_t* db = make(alloc_, copy, copy->data(), copy->data() + n, flags);
    if (!db) discard(copy);
    return db;
}

namespace {

// Builds a chain of per-block copies; releases what was built when one fails.
template <class Copy>
msg_db_t* copy_chain(const msg_db_t* source, Copy copy) {
    msg_db_t* head = nullptr;
    msg_db_t* tail = nullptr;
    for (const msg_db_t* b = source; b; b = b->next()) {
        msg_db_t* c = copy(b);
        if (!c) {
            msg_db_t::release_ptr(&head);
            return nullptr;
        }
        if (tail) {
            tail->insert_after(c);
        } else {
            head = c;
        }
        tail = c;
    }
    return head;
}

}  // namespace

msg_db_t* msg_db_t::duplicate() const {
    return copy_chain(this, [](const msg_db_t* b) { return b->dup_block(); });
}

msg_db_t* msg_db_t::clone() const {
    return copy_chain(this, [](const msg_db_t* b) { return b->clone_block(); });
}

msg_db_t* msg_db_t::take(uint32_t count) {
    if (count == 0 || count > length()) return nullptr;
    // Copies first, so that a failure leaves the source as it was.
    msg_db_t* head = nullptr;
    msg_db_t* tail = nullptr;
    uint32_t remaining = count;
    for (msg_db_t* b = this; remaining; b = b->next_) {
        const uint32_t n = std::min(b->block_length(), remaining);
        if (n == 0) continue;
        msg_db_t* c = b->dup_block();
        if (!c) {
            release_ptr(&head);
            return nullptr;
        }
        // Example: take(15) from blocks of 10 and 20 gives windows of 10 and 5, and the source
        // keeps the last 15 bytes. With a shared buffer those lie right behind the new window, so
        // a write to the new chain would change them.
        c->wr_ = c->rd_ + n;
        if (tail) {
            tail->insert_after(c);
        } else {
            head = c;
        }
        tail = c;
        remaining -= n;
    }
    rd_skip(count);
    return head;
}

msg_db_t* msg_db_t::flatten() const {
    const uint32_t total = length();
    // Also catches a chain without readable bytes, so the read_at below is not reached with count
    // 0, which it rejects.
    if (block_length() == total) return duplicate();
    msg_db_t* flat = create(static_cast<int32_t>(total), nullptr, 0, 0, alloc_);
    // create may answer a block without a buffer, and a total above the int32_t range ends up as
    // size 0; both show as missing room.
    if (!flat || flat->block_space() < total) {
        release_ptr(&flat);
        return nullptr;
    }
    read_at(flat->wr_, total, 0);
    flat->wr_ += total;
    return flat;
}

// Works on the buffers themselves, so descriptors sharing them see the inverted bytes; a second
// call restores them.
msg_db_t* msg_db_t::invert() {
    for (msg_db_t* b = this; b; b = b->next_) {
        for (uint8_t* p = b->rd_; p != b->wr_; ++p)
            *p = static_cast<uint8_t>(~*p);
    }
    return this;
}

msg_db_t* msg_db_t::clone_inverted() const {
    const uint32_t total = length();
    msg_db_t* copy = create(static_cast<int32_t>(total), nullptr, 0, 0, alloc_);
    if (!copy || copy->block_space() < total) {
        release_ptr(&copy);
        return nullptr;
    }
    if (total) read_at(copy->wr_, total, 0);
    copy->wr_ += total;
    return copy->invert();
}

// ---- msg_db_view

msg_db_view::msg_db_view(const msg_db_t* chain) {
    const msg_db_t* holder = nullptr;
    for (const msg_db_t* b = chain; b; b = b->next()) {
        if (b->block_length() == 0) continue;
        // A second block with bytes means there is no single run, so the whole chain is copied at
        // once. With one holder the view only points into its buffer.
        if (holder) {
            copy_.resize(chain->length());
            chain->read_at(copy_.data(), static_cast<uint32_t>(copy_.size()), 0);
            data_ = copy_.data();
            size_ = copy_.size();
            return;
        }
        holder = b;
    }
    if (!holder) return;
    data_ = holder->rd_ptr();
    size_ = holder->block_length();
}

}  // namespace tvn
