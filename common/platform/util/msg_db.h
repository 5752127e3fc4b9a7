// Message blocks: every byte the socket library sends or receives travels in them.
//
// A data block (data_block_t) is a reference-counted byte buffer; a message block
// (msg_db_t) is a small descriptor with a read and a write position over one, linked with
// others into a doubly linked chain (a header block then a body block, a received datagram,
// a partly consumed stream). Several descriptors may share one buffer, each with its own
// window, so copying a chain is cheap — except for bytes that belong to the caller (flag
// bit 0): a copy never shares those, so it stays valid after the caller's buffer is gone.
//
// Both objects come from the library allocator and fit its 64-byte size class. Whoever
// holds the first block of a chain owns the whole chain and releases it with release().
// Chains take no lock: one thread uses a chain at a time, and threads hand chains over in
// messages. Data-block counts are atomic, so descriptors on several threads may share a
// buffer as long as they only read it.
//
// Result codes: 0 success, 2 bad argument, 8 not enough bytes or room for a position
// change, 11 fewer bytes (or less room) than asked, 12 a block that may not be read or
// written (or a null argument), 24 destination too small.
#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/platform/util/lock.h"
#include "common/platform/util/ref_count.h"

namespace tvn {

class i8_allocator_it;

class data_block_t final : public ref_count_t<null_lock>, no_copy {
public:
    static constexpr uint32_t caller_owned = 1;  // the buffer is the caller's: never freed here

    // A block of `size` bytes. With data, the block lies over that buffer with
    // initial_length bytes already present (and frees it to the allocator on its last release
    // unless flags has caller_owned); without, the buffer comes from the allocator (size 0
    // and a null buffer when that fails). The process allocator when none is given; null
    // when there is none or the block itself cannot be had. Born with count 0.
    static data_block_t* create(int32_t size, void* data, int32_t initial_length, uint32_t flags,
                                i8_allocator_it* allocator);
    static data_block_t* create(int32_t size) { return create(size, nullptr, 0, 0, nullptr); }

    // Helpers of the holders: add a reference and return the block; drop one and return the
    // block while references remain, null otherwise.
    static data_block_t* hold(data_block_t* b);
    static data_block_t* drop(data_block_t* b);

    // Destroys the block and gives its memory back to the allocator.
    void on_final_release() override;
    // A new block of the same size and initial free room from the same allocator, not
    // caller-owned; unless empty, the bytes present in this one are copied. Null on failure.
    virtual data_block_t* clone(bool empty) const;

    int32_t size() const { return size_; }
    uint8_t* data() const { return data_; }
    int32_t initial_free() const { return initial_free_; }
    uint32_t flags() const { return flags_; }
    i8_allocator_it* allocator() const { return allocator_; }

private:
    data_block_t(int32_t size, uint8_t* data, int32_t initial_free, uint32_t flags,
                 i8_allocator_it* allocator);
    ~data_block_t() override;

    int32_t size_;
    uint8_t* data_;
    int32_t initial_free_;
    uint32_t flags_;
    i8_allocator_it* allocator_;
};

class msg_db_t : no_copy {
public:
    static constexpr uint32_t caller_owned = 1;  // bit 0: the bytes belong to the caller
    static constexpr uint32_t not_readable = 2;  // bit 1
    static constexpr uint32_t not_writable = 4;  // bit 2

    // A block over a new data block (data_block_t::create with the same arguments): caller
    // data of data_length bytes is readable at once, a fresh buffer starts empty. Bit 0 is
    // cleared when there is no data. Null when the allocator is missing or out of memory.
    static msg_db_t* create(int32_t size, void* data, int32_t data_length, uint32_t flags,
                            i8_allocator_it* allocator = nullptr);
    static msg_db_t* alloc(int32_t size) { return create(size, nullptr, 0, 0, nullptr); }
    // A block sharing an existing data block (allocator and flags taken from it).
    static msg_db_t* create_over(data_block_t* block);

    // Sizes: readable bytes and writable room of the chain from this block on, and of this
    // block alone.
    uint32_t length() const;
    uint32_t space() const;
    uint32_t block_length() const { return static_cast<uint32_t>(wr_ - rd_); }
    uint32_t block_space() const;
    uint32_t count() const;  // blocks in the chain from this one

    // Copies up to count readable bytes into dst (null skips them), consuming them when
    // consume is set → 0; 2 with neither dst nor consume; 12 at a block with bit 1; 11 when
    // the chain holds fewer (what there was is copied and consumed). *copied = bytes put into
    // dst.
    int read(void* dst, uint32_t count, uint32_t* copied, bool consume);
    // Appends at the write positions, filling each block's room before the next; the last
    // block never grows → 0; 2 for null data; 12 at a block with bit 2; 11 when the room runs
    // out. *written = bytes written.
    int write(const void* data, uint32_t count, uint32_t* written);
    // Copies every readable byte of source (not consumed) into this chain's room → 0 when
    // exactly limit bytes were copied; 2 for a null source or limit 0; 24 when limit is below
    // the source's length; otherwise 11.
    int write_chain(const msg_db_t* source, uint32_t limit, uint32_t* written);

    // Copies, null on failure (nothing leaked, the source untouched):
    msg_db_t* duplicate() const;    // every block by dup_block
    msg_db_t* dup_block() const;    // shares the buffer; caller-owned bytes are copied instead
    msg_db_t* clone() const;        // every block by clone_block
    msg_db_t* clone_block() const;  // a new buffer of the same size, readable bytes at its start
    // Splits off the first count readable bytes as a new chain (sharing buffers) and
    // consumes them here; null when count is 0 or above length().
    msg_db_t* take(uint32_t count);
    // The readable bytes in one block: a shared copy when this block holds them all, else
    // a new block.
    msg_db_t* flatten() const;
    msg_db_t* clone_inverted() const;  // one new block of the readable bytes, every bit inverted
    msg_db_t* invert();                // inverts the readable bytes in place; returns this

    // Releases this block and all after it (detaching them from the block before).
    void release();
    static void release_ptr(msg_db_t** chain);
    // Releases this block alone, joining its neighbours; returns the next block.
    msg_db_t* release_block();
    // Drops the data-block reference only; the block is then empty and has no room.
    void drop_data();
    // Cuts the chain after this block; returns the block that followed.
    msg_db_t* detach_next();
    // Releases every block without readable bytes; *chain becomes the first remaining one.
    static void drop_empty(msg_db_t** chain);

    // Links other (and its chain) after the last block → 0; 12 for null; 2 when other is
    // already one of this chain's blocks.
    int append(msg_db_t* other);
    // Splices other's chain in after / before this block → 0; 2 for null or this block.
    int insert_after(msg_db_t* other);
    int insert_before(msg_db_t* other);

    // Position changes across blocks → 0; 8 after going as far as possible.
    int rd_skip(uint32_t n);
    int rd_back();               // one byte back, into earlier blocks of this chain when needed
    int wr_advance(uint32_t n);  // after writing into the buffers directly
    void reset();                // read = write = base everywhere; bit 2 cleared

    // count bytes at offset readable bytes after the read position, not consumed → 0; 2 for
    // null data, (read_at) count 0, or a chain shorter than offset + count.
    int write_at(const void* data, uint32_t count, uint32_t offset);
    int read_at(void* dst, uint32_t count, uint32_t offset) const;

    // Describes up to *n non-empty blocks as {pointer, length}; *n = entries filled, *total =
    // their bytes. Returns the first non-empty block not described, null when all were.
    msg_db_t* to_buffers(iovec* buffers, uint32_t* n, uint32_t* total);

    // Checksums over count readable bytes from offset, from the state given, no inversion;
    // over fewer when the chain ends early.
    uint32_t crc32(uint32_t state, uint32_t offset, uint32_t count) const;
    uint16_t crc16(uint16_t state, uint32_t offset, uint32_t count) const;
    // Same readable bytes in the same order, however they are split into blocks.
    bool equals(const msg_db_t* other) const;

    msg_db_t* next() const { return next_; }
    msg_db_t* prev() const { return prev_; }
    uint8_t* rd_ptr() const { return rd_; }
    uint8_t* wr_ptr() const { return wr_; }
    uint8_t* base() const;
    uint32_t flags() const { return flags_; }
    data_block_t* data_block() const { return db_; }
    i8_allocator_it* allocator() const { return alloc_; }

    // Descriptors are made only by the operations above.
    struct key {
    private:
        key() = default;
        friend class msg_db_t;
    };
    msg_db_t(key, i8_allocator_it* allocator, data_block_t* block, uint8_t* rd, uint8_t* wr, uint32_t flags);

private:
    friend class msg_db_writer;
    static msg_db_t* make(i8_allocator_it* allocator, data_block_t* block, uint8_t* rd, uint8_t* wr,
                          uint32_t flags);
    void destroy();
    // Writes from the cursor block on, leaving the cursor at the block written last.
    static int write_from(msg_db_t*& cursor, const uint8_t* data, uint32_t count, uint32_t* written);
    template <class F>
    void for_each_range(uint32_t offset, uint32_t count, F&& fn) const;

    i8_allocator_it* alloc_;
    msg_db_t* prev_ = nullptr;
    msg_db_t* next_ = nullptr;
    uint8_t* rd_;
    uint8_t* wr_;
    uint32_t flags_;
    data_block_t* db_;  // one reference held
};

// Appends to a chain piece by piece, as a reply is assembled behind its header text: each
// write fills the blocks' room in order and continues where the last one stopped. The first
// error (11 the room ran out, 12 a block that may not be written, 2 no data) sticks, and
// later writes do nothing.
class msg_db_writer {
public:
    explicit msg_db_writer(msg_db_t* chain) : cursor_(chain), result_(chain ? 0 : 2) {}

    msg_db_writer& write(const void* data, uint32_t length);
    int result() const { return result_; }
    uint32_t written() const { return written_; }

private:
    msg_db_t* cursor_;
    int result_;
    uint32_t written_ = 0;
};

// The readable bytes of a chain as one contiguous run, for code that parses a pointer and a
// length: the bytes where they lie when one block holds them all (empty blocks around it do
// not count), else a copy the view keeps. The chain must outlive the view and stay unchanged
// while it is read. A null chain is an empty view.
class msg_db_view : no_copy {
public:
    explicit msg_db_view(const msg_db_t* chain);

    const uint8_t* data() const { return data_; }
    size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    bool copied() const { return !copy_.empty(); }

private:
    std::vector<uint8_t> copy_;
    const uint8_t* data_ = nullptr;
    size_t size_ = 0;
};

}  // namespace tvn
