// Memory blocks and buffers: an aligned block obtains one alignment of slack, starts its
// usable bytes on a boundary whatever raw address it gets, only grows, and refuses sizes
// whose padding passes 32 bits; plain and pooled buffers answer the memory-buffer slots
// alike, with the window start held within the block.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "source/memory_buffer.h"
#include "source/recyclable_memory_buffer.h"

namespace memory_buffer_test {

using namespace Corvane;

// An aligned block over the heap that records what it asks for, and can hand out raw blocks
// that start `skew` bytes past a malloc boundary.
class recording_block final : public CAlignedMem {
public:
    recording_block(uint32_t alignment, uint32_t skew) : CAlignedMem(alignment), skew_(skew) {}
    // Freed here and not left to the base class: once the base destructor runs, a virtual call no
    // longer reaches this class's RawFree.
    ~recording_block() override { Free(); }

    // Holds the sizes the aligned block asked for, without the skew that RawAlloc adds on its own
    // account.
    std::vector<uint32_t> requests;
    int frees = 0;

protected:
    // Allocates the skew on top, so that the returned address still has the full size behind it.
    // The skew is left out of the reported size, and a failed malloc stays null instead of
    // becoming null plus skew.
    void* RawAlloc(uint32_t size, uint32_t* actual) override {
        requests.push_back(size);
        auto* raw = static_cast<uint8_t*>(std::malloc(size_t{size} + skew_));
        *actual = raw != nullptr ? size : 0;
        return raw != nullptr ? raw + skew_ : nullptr;
    }
    // Undoes the shift of RawAlloc to get back the address malloc gave, so the skew must stay the
    // same for the object's life.
    void RawFree(void* block) override {
        ++frees;
        std::free(static_cast<uint8_t*>(block) - skew_);
    }

private:
    uint32_t skew_;
};

TEST(aligned_block, obtains_one_alignment_of_slack_and_starts_on_a_boundary) {
    // The size obtained is the size rounded up to a multiple of the alignment, plus one more
    // alignment. Alignments 0 and 1 add nothing.
    struct block_case {
        uint32_t alignment, size, skew;
        uint32_t obtained;
    };
    const block_case cases[] = {
        {0, 100, 3, 100},   // no slack: the usable bytes start at the raw block
        {1, 100, 3, 100},   //
        {16, 100, 0, 128},  // 16 + 112
        {16, 96, 5, 112},   // already a multiple: 16 + 96
        {16, 0, 7, 16},     //
        {24, 100, 1, 144},  // not a power of two: 24 + 120
        {64, 1, 63, 128},   //
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "alignment " << c.alignment << ", size " << c.size);
        recording_block block(c.alignment, c.skew);
        EXPECT_EQ(block.PaddedSize(c.size), c.obtained);
        ASSERT_TRUE(block.Alloc(c.size));
        // Exactly one request, already padded: the block does not first try the bare size.
        EXPECT_EQ(block.requests, std::vector<uint32_t>{c.obtained});
        EXPECT_EQ(block.GetReserved(), c.obtained);
        EXPECT_EQ(block.GetSize(), c.size);
        const auto raw = reinterpret_cast<uintptr_t>(block.GetBlock());
        const auto data = reinterpret_cast<uintptr_t>(block.GetData());
        // Without an alignment to meet, the data starts at the raw address even when that is an
        // odd one.
        if (c.alignment <= 1) {
            EXPECT_EQ(data, raw);
        } else {
            EXPECT_EQ(data % c.alignment, 0u);
            EXPECT_LT(data - raw, c.alignment);  // the first boundary in the block
        }
        // The shift to the boundary is less than one alignment, so the slack covers it and the
        // last usable byte is still inside the raw block.
        EXPECT_LE(data + c.size, raw + block.GetReserved());
        std::memset(block.GetData(), 0x5A, c.size);  // the sanitizer build checks the bounds
    }
}

TEST(aligned_block, only_grows_and_keeps_its_bytes_while_it_is_large_enough) {
    recording_block block(16, 0);
    // On an empty block SetSize allocates; only later calls can reuse what is there.
    ASSERT_TRUE(block.SetSize(1000));  // 16 + 1008 = 1024 raw bytes
    std::memset(block.GetData(), 0x33, 1000);
    uint8_t* const data = block.GetData();

    struct compare_case {
        uint32_t size;
        int32_t order;
        uint32_t diff;
    };
    // The order is 1 when the block is larger than the size needs, 0 when it fits exactly and -1
    // when it is too small. The difference is between padded sizes: 1009 needs 1040 against 1024,
    // so 16.
    const compare_case compares[] = {
        {1000, 0, 0},            // padded 1024
        {993, 0, 0},             // rounds up to the same
        {992, 1, 16},            // padded 1008
        {1009, -1, 16},          // padded 1040
        {0xFFFFFFF8u, -1, ~0u},  // padding passes 32 bits
    };
    for (const auto& c : compares) {
        SCOPED_TRACE(c.size);
        // Starts at a value that no case expects, so a difference of 0 must really have been
        // written.
        uint32_t diff = 7;
        EXPECT_EQ(block.CompareSize(c.size, &diff), c.order);
        EXPECT_EQ(diff, c.diff);
    }

    ASSERT_TRUE(block.SetSize(10));  // smaller: same block, same bytes
    EXPECT_EQ(block.GetSize(), 10u);
    EXPECT_EQ(block.GetData(), data);
    EXPECT_EQ(block.GetReserved(), 1024u);
    ASSERT_TRUE(block.SetSize(1000));  // back up to what the block holds: still the same
    EXPECT_EQ(block.GetData(), data);
    // The last byte of the first 1000 survived the spell at size 10, so shrinking neither moves
    // nor clears anything.
    EXPECT_EQ(block.GetData()[999], 0x33);
    // Three calls of SetSize so far, but only the first went to the heap.
    EXPECT_EQ(block.requests.size(), 1u);

    ASSERT_TRUE(block.SetSize(1009));  // beyond: a new raw block
    EXPECT_EQ(block.requests, (std::vector<uint32_t>{1024, 1040}));
    // The old raw block is given back when a larger one replaces it.
    EXPECT_EQ(block.frees, 1);
    EXPECT_EQ(block.GetReserved(), 1040u);
    EXPECT_EQ(block.GetSize(), 1009u);
}

TEST(aligned_block, a_size_whose_padding_passes_32_bits_fails_and_leaves_it_empty) {
    for (const bool grow : {false, true}) {
        SCOPED_TRACE(grow ? "SetSize" : "Alloc");
        recording_block block(16, 0);
        ASSERT_TRUE(block.Alloc(100));
        // 0xFFFFFFF8 rounded up to a multiple of 16 is 2^32, which no longer fits, so both ways of
        // asking must fail.
        EXPECT_FALSE(grow ? block.SetSize(0xFFFFFFF8u) : block.Alloc(0xFFFFFFF8u));
        EXPECT_EQ(block.requests.size(), 1u) << "nothing asked of the heap";
        // The 100 bytes held before are freed although the new size fails, so a caller cannot go
        // on using the old data pointer after a refusal.
        EXPECT_EQ(block.frees, 1);
        EXPECT_EQ(block.GetBlock(), nullptr);
        EXPECT_EQ(block.GetData(), nullptr);
        EXPECT_EQ(block.GetSize(), 0u);
        EXPECT_EQ(block.GetReserved(), 0u);
    }

    // One level up the failure is the allocator's, and nothing stays alive.
    const int32_t live = GetLiveObjectCount();
    // Starts as a pointer that is not null, so the check for null below shows that the failing
    // call cleared it.
    IMemoryBuffer* buffer = reinterpret_cast<IMemoryBuffer*>(1);
    EXPECT_EQ(CreateMemoryBuffer(16, 0xFFFFFFF8u, &buffer), CORVANE_E_FAIL);
    EXPECT_EQ(buffer, nullptr);
    EXPECT_EQ(CreateMemoryBuffer(16, 10, nullptr), CORVANE_E_INVALIDARG);
    // Neither failure may leave a half-made buffer or allocator behind.
    EXPECT_EQ(GetLiveObjectCount(), live);
}

// The memory-buffer slots, over a plain buffer and over a pooled one: each case makes a
// 100-byte buffer of alignment 16 and hands back the allocator that made it.
struct buffer_kind {
    const char* name;
    void (*make)(CTvnPtr<IMemoryBufferAllocator>* allocator, CTvnPtr<IMemoryBuffer>* buffer);
    // Decides only what the last test expects of GetAllocator: the same allocator again or a new
    // one.
    bool pooled;
};

// googletest finds this overload by its name and uses it to print the parameter in messages.
void PrintTo(const buffer_kind& kind, std::ostream* os) {
    *os << kind.name;
}

// An ASSERT in here returns from this function only. The callers carry on, which is why SetUp
// checks the buffer once more.
void make_from(CTvnPtr<IMemoryBufferAllocator>& allocator, CTvnPtr<IMemoryBuffer>* buffer) {
    IMemoryBuffer* made = nullptr;
    // The reference that comes back goes over to the smart pointer, which releases it; a spare one
    // would show in TearDown's count.
    ASSERT_EQ(allocator->Alloc(100, &made), CORVANE_OK);
    *buffer = CTvnPtr<IMemoryBuffer>(made);
}

const buffer_kind kBufferKinds[] = {
    {"plain",
     [](CTvnPtr<IMemoryBufferAllocator>* allocator, CTvnPtr<IMemoryBuffer>* buffer) {
         IMemoryBufferAllocator* a = nullptr;
         ASSERT_EQ(CreateMemoryBufferAllocator(16, &a), CORVANE_OK);
         *allocator = CTvnPtr<IMemoryBufferAllocator>(a);
         make_from(*allocator, buffer);
     },
     false},
    {"pooled",
     [](CTvnPtr<IMemoryBufferAllocator>* allocator, CTvnPtr<IMemoryBuffer>* buffer) {
         IMemoryBufferAllocator* a = nullptr;
         ASSERT_EQ(CreateRecyclableMemoryBufferAllocator(16, "test", &a), CORVANE_OK);
         *allocator = CTvnPtr<IMemoryBufferAllocator>(a);
         make_from(*allocator, buffer);
     },
     true},
};

class memory_buffer_slots : public testing::TestWithParam<buffer_kind> {
protected:
    void SetUp() override {
        // Taken before anything is made, so that TearDown can compare with it.
        live_ = GetLiveObjectCount();
        GetParam().make(&allocator_, &buffer_);
        // A failure inside make does not end SetUp, and the next line would call through a null
        // pointer.
        ASSERT_TRUE(buffer_);
        ASSERT_EQ(buffer_->GetBase(&base_), CORVANE_OK);
    }
    void TearDown() override {
        // Members are destroyed only after TearDown, so both references are dropped by hand before
        // the live objects are counted.
        buffer_.Reset();
        allocator_.Reset();
        EXPECT_EQ(GetLiveObjectCount(), live_) << "every object went with its last reference";
    }
    // A failed call is reported but does not stop the test; the result is then null.
    uint8_t* data() {
        uint8_t* p = nullptr;
        EXPECT_EQ(buffer_->GetData(&p), CORVANE_OK);
        return p;
    }
    uint32_t length() {
        uint32_t n = 0;
        EXPECT_EQ(buffer_->GetLength(&n), CORVANE_OK);
        return n;
    }

    int32_t live_ = 0;
    CTvnPtr<IMemoryBufferAllocator> allocator_;
    CTvnPtr<IMemoryBuffer> buffer_;
    // A plain pointer into the buffer's block, valid only while buffer_ holds it.
    uint8_t* base_ = nullptr;
};

TEST_P(memory_buffer_slots, a_new_buffer_is_all_window_and_getters_refuse_a_null_out) {
    uint32_t capacity = 0;
    EXPECT_EQ(buffer_->GetCapacity(&capacity), CORVANE_OK);
    EXPECT_EQ(capacity, 100u);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(base_) % 16, 0u);
    EXPECT_EQ(data(), base_);
    EXPECT_EQ(length(), 100u);
    // Writes the whole capacity, so a block shorter than it claims is caught in a sanitizer build.
    std::memset(base_, 0xC3, capacity);

    EXPECT_EQ(buffer_->GetCapacity(nullptr), CORVANE_E_INVALIDARG);
    EXPECT_EQ(buffer_->GetBase(nullptr), CORVANE_E_INVALIDARG);
    EXPECT_EQ(buffer_->GetData(nullptr), CORVANE_E_INVALIDARG);
    EXPECT_EQ(buffer_->GetLength(nullptr), CORVANE_E_INVALIDARG);
    EXPECT_EQ(buffer_->GetAllocator(nullptr), CORVANE_E_INVALIDARG);

    void* out = nullptr;
    EXPECT_EQ(buffer_->QueryInterface(IID_IMemoryBuffer, &out), CORVANE_OK);
    EXPECT_EQ(out, static_cast<void*>(buffer_.get()));
    // A successful QueryInterface adds a reference. Without this release the buffer would outlive
    // TearDown.
    static_cast<IMemoryBuffer*>(out)->Release();
    EXPECT_EQ(buffer_->QueryInterface(IID_ITvnUnknown, &out), CORVANE_OK);
    static_cast<ITvnUnknown*>(out)->Release();
    EXPECT_EQ(buffer_->QueryInterface(IID_IContainer, &out), CORVANE_E_NOINTERFACE);
    // The variable still held the pointer from the query before, so a refused interface must set
    // it to null.
    EXPECT_EQ(out, nullptr);
    // A null result pointer gives a different code here than in the getters above.
    EXPECT_EQ(buffer_->QueryInterface(IID_IMemoryBuffer, nullptr), CORVANE_E_POINTER);
}

TEST_P(memory_buffer_slots, the_window_stays_within_the_block) {
    struct start_case {
        const char* name;
        ptrdiff_t offset;  // from the base; kNull: a null pointer
        bool accepted;
    };
    // Lies outside every real offset in the table, so it cannot be mistaken for one.
    constexpr ptrdiff_t kNull = -1000;
    const start_case starts[] = {
        {"inside", 10, true},        {"the base", 0, true},   {"the end itself", 100, true},
        {"one past the end", 101, false}, {"below the base", -1, false}, {"null", kNull, false},
    };
    // Follows the last accepted start, since a refused SetData must leave the window where it was.
    uint8_t* expect = data();
    for (const auto& c : starts) {
        SCOPED_TRACE(c.name);
        uint8_t* p = c.offset == kNull ? nullptr : base_ + c.offset;
        EXPECT_EQ(buffer_->SetData(p), c.accepted ? CORVANE_OK : CORVANE_E_INVALIDARG);
        if (c.accepted) expect = p;
        EXPECT_EQ(data(), expect);
        EXPECT_EQ(length(), 100u) << "moving the start leaves the length";
    }

    EXPECT_EQ(buffer_->SetLength(100), CORVANE_OK);
    EXPECT_EQ(buffer_->SetLength(7), CORVANE_OK);
    EXPECT_EQ(length(), 7u);
    // The capacity is 100, so 101 is the first length refused, and the earlier length of 7 stays.
    EXPECT_EQ(buffer_->SetLength(101), CORVANE_E_INVALIDARG);
    EXPECT_EQ(length(), 7u);
}

TEST_P(memory_buffer_slots, its_allocator_makes_buffers_like_it) {
    IMemoryBufferAllocator* first = nullptr;
    IMemoryBufferAllocator* second = nullptr;
    ASSERT_EQ(buffer_->GetAllocator(&first), CORVANE_OK);
    ASSERT_EQ(buffer_->GetAllocator(&second), CORVANE_OK);
    // Each GetAllocator call hands out a reference of its own, even when both return the same
    // object, so each needs its own holder.
    CTvnPtr<IMemoryBufferAllocator> hold_first(first), hold_second(second);
    if (GetParam().pooled) {
        EXPECT_EQ(first, allocator_.get()) << "a pooled buffer's own allocator";
        EXPECT_EQ(second, allocator_.get());
    } else {
        EXPECT_NE(first, allocator_.get()) << "a new allocator each time";
        // Both are still held at this point, so different addresses really mean two objects.
        EXPECT_NE(first, second);
    }
    // Whichever kind it is, the allocator must carry the buffer's alignment of 16 on to the
    // buffers it makes.
    for (IMemoryBufferAllocator* a : {first, second}) {
        uint32_t alignment = 0;
        EXPECT_EQ(a->GetAlignment(&alignment), CORVANE_OK);
        EXPECT_EQ(alignment, 16u);
        EXPECT_EQ(a->GetAlignment(nullptr), CORVANE_E_INVALIDARG);
        EXPECT_EQ(a->Alloc(10, nullptr), CORVANE_E_INVALIDARG);
        IMemoryBuffer* made = nullptr;
        ASSERT_EQ(a->Alloc(48, &made), CORVANE_OK);
        uint8_t* base = nullptr;
        made->GetBase(&base);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(base) % 16, 0u);
        // Released in every round, before the holders let the allocator go and before TearDown
        // counts.
        made->Release();
    }
}

// The names become part of the test names, so they must be unique and free of spaces.
INSTANTIATE_TEST_SUITE_P(kinds, memory_buffer_slots, testing::ValuesIn(kBufferKinds),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
