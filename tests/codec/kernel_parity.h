// The codec's kernel-parity harness: every SIMD member of a kernel table against its entry's
// plain kernel, byte for byte, at each level the table has a member for.
//
// A table contributes one case per (entry, level) whose member differs from the plain form.
// Every table is one line of kKernelTables (kernel_conformance_test.cpp), and one
// value-parameterised GoogleTest walks the cases of them all, named table/entry_level, so one
// filter picks a table or a level. A level this processor lacks skips with the reason, which
// is also what keeps the runs under qemu's older processor models from executing a member
// the model would fault on. Inputs come from a seeded generator; destinations sit inside
// guard areas that must come back untouched.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <new>
#include <ostream>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "codec/util/krv_cpu.h"

namespace krv_parity {

inline const char* level_name(uint32_t level) {
    using namespace ns_util::krv_cpu;
    switch (level) {
        case 0: return "plain";
        case sse2: return "sse2";
        case ssse3: return "ssse3";
        case sse41: return "sse41";
        case sse42: return "sse42";
        case avx2: return "avx2";
        default: return "other";
    }
}

// Empty when this processor runs `level`, else why the case cannot run here.
inline std::string missing_level(uint32_t level) {
    if ((ns_util::g_krvCpuFlags & level) == level) return {};
    return std::string("this processor (feature word ") + std::to_string(ns_util::g_krvCpuFlags) + ") has no " +
           level_name(level);
}

// One entry of one table at one level; `check` compares member and plain on the inputs of
// one seed and reports through EXPECT_*. The rounds are the table's (kernel_table).
struct parity_case {
    std::string table;
    std::string entry;
    uint32_t level;
    std::function<void(std::mt19937& rng)> check;
    uint32_t seed = 0;
    int rounds = 1;
    bool seed_each_round = false;
};

inline void PrintTo(const parity_case& c, std::ostream* os) {
    *os << c.table << "." << c.entry << " at " << level_name(c.level);
}

inline std::string case_name(const testing::TestParamInfo<parity_case>& info) {
    return info.param.table + "_" + info.param.entry + "_" + level_name(info.param.level);
}

// Adds the cases of one entry: `fill(word)` builds the table for a flag word, `checker(plain,
// member, rng)` compares two kernels of the entry's type.
template <class Table, class Fn, class Fill, class Checker>
void add_entry(std::vector<parity_case>& cases, const char* table, const char* entry, Fn Table::*slot, Fill fill,
               Checker checker) {
    const Fn plain = fill(0u).*slot;
    for (const uint32_t level : ns_util::kKrvKernelLevels) {
        const Fn member = fill(level).*slot;
        if (member == plain) continue;
        cases.push_back({table, entry, level, [plain, member, checker](std::mt19937& rng) {
                             checker(plain, member, rng);
                         }});
    }
}

inline int uniform(std::mt19937& rng, int lo, int hi) {
    return std::uniform_int_distribution<int>(lo, hi)(rng);
}

// Adds the cases of an entry no owner's table holds: its members listed with the level each
// needs.
template <class Fn, class Checker>
void add_members(std::vector<parity_case>& cases, const char* table, const std::string& entry, Fn plain,
                 std::initializer_list<std::pair<uint32_t, Fn>> members, Checker checker) {
    for (const std::pair<uint32_t, Fn>& m : members) {
        const Fn member = m.second;
        cases.push_back({table, entry, m.first, [=](std::mt19937& rng) { checker(plain, member, rng); }});
    }
}

// One owner per flag word, made by `make(word)` on first use and kept for the process.
template <class Owner, class Make>
const Owner& owner_for(uint32_t word, Make make) {
    static std::map<uint32_t, std::unique_ptr<Owner>> owners;
    std::unique_ptr<Owner>& o = owners[word];
    if (!o) o.reset(make(word));
    return *o;
}

// Adds the cases of one entry of a table whose owner fills it by flag word: `table(word)`
// gives the owner, `get(owner)` the entry's kernel.
template <class Table, class Get, class Checker>
void add_owner_entry(std::vector<parity_case>& cases, const char* table_name, const std::string& entry, Table table,
                     Get get, Checker checker) {
    const auto plain = get(table(0u));
    for (const uint32_t level : ns_util::kKrvKernelLevels) {
        const auto member = get(table(level));
        if (member == plain) continue;
        cases.push_back({table_name, entry, level, [=](std::mt19937& rng) { checker(plain, member, rng); }});
    }
}

// One kernel table of the conformance run: its cases, and how many seeded rounds each case
// runs. A table whose rounds are few but heavy seeds each round afresh (seed, seed + 1, ...).
struct kernel_table {
    std::vector<parity_case> (*cases)();
    uint32_t seed;
    int rounds;
    bool seed_each_round = false;
};

// Runs the case's seeded comparisons, stopping at the first failure; skips where this
// processor lacks the case's level.
inline void run_case(const parity_case& c) {
    if (const std::string why = missing_level(c.level); !why.empty()) GTEST_SKIP() << why;
    std::mt19937 rng(c.seed);
    for (int round = 0; round < c.rounds && !testing::Test::HasFailure(); ++round) {
        if (c.seed_each_round) rng.seed(c.seed + static_cast<uint32_t>(round));
        c.check(rng);
    }
}

// Storage with guard bytes on both sides: data() is aligned to `align`, and `guard` bytes of
// a known pattern lie before and after the `count` elements.
template <class T>
class guarded {
public:
    guarded(size_t count, size_t align = 32, size_t guard = 64)
        : count_(count), guard_(guard), align_(align),
          bytes_(static_cast<uint8_t*>(::operator new(total(), std::align_val_t(align)))) {
        std::memset(bytes_, kGuard, total());
    }
    ~guarded() { ::operator delete(bytes_, std::align_val_t(align_)); }
    guarded(const guarded&) = delete;
    guarded& operator=(const guarded&) = delete;

    T* data() { return reinterpret_cast<T*>(bytes_ + guard_); }
    const T* data() const { return reinterpret_cast<const T*>(bytes_ + guard_); }
    T& operator[](size_t i) { return data()[i]; }
    size_t size() const { return count_; }
    bool guards_intact() const {
        for (size_t i = 0; i < total(); ++i) {
            if (i >= guard_ && i < guard_ + count_ * sizeof(T)) continue;
            if (bytes_[i] != kGuard) return false;
        }
        return true;
    }

private:
    static constexpr uint8_t kGuard = 0xa5;
    size_t total() const { return guard_ * 2 + count_ * sizeof(T); }
    size_t count_, guard_, align_;
    uint8_t* bytes_;
};

// A width x height block of pixels at `stride` inside a buffer that ends exactly `tail`
// bytes after the block's last row, so that an address checker sees any read further on.
// Every byte outside the block is a guard; block rows start 32-byte aligned when the stride
// is a multiple of 32.
class pixel_area {
public:
    pixel_area(int width, int height, int stride, int tail = 0)
        : width_(width), height_(height), stride_(stride), lead_(64),
          size_(static_cast<size_t>(lead_ + (height - 1) * stride + width + tail)),
          bytes_(static_cast<uint8_t*>(::operator new(size_, std::align_val_t(64)))) {
        for (size_t i = 0; i < size_; ++i)
            bytes_[i] = static_cast<uint8_t>(0x5a ^ (i * 7));
    }
    ~pixel_area() { ::operator delete(bytes_, std::align_val_t(64)); }
    pixel_area(const pixel_area& o)
        : width_(o.width_), height_(o.height_), stride_(o.stride_), lead_(o.lead_), size_(o.size_),
          bytes_(static_cast<uint8_t*>(::operator new(size_, std::align_val_t(64)))) {
        std::memcpy(bytes_, o.bytes_, size_);
    }
    pixel_area& operator=(const pixel_area&) = delete;

    uint8_t* origin() { return bytes_ + lead_; }
    int stride() const { return stride_; }
    template <class Gen>
    void fill(Gen&& gen) {
        for (int y = 0; y < height_; ++y)
            for (int x = 0; x < width_; ++x)
                origin()[y * stride_ + x] = static_cast<uint8_t>(gen());
    }
    bool operator==(const pixel_area& o) const { return size_ == o.size_ && !std::memcmp(bytes_, o.bytes_, size_); }
    // True when nothing outside the block differs from `before`.
    bool only_block_changed(const pixel_area& before) const {
        for (size_t i = 0; i < size_; ++i) {
            const ptrdiff_t at = static_cast<ptrdiff_t>(i) - lead_;
            const bool inside = at >= 0 && at / stride_ < height_ && at % stride_ < width_;
            if (!inside && bytes_[i] != before.bytes_[i]) return false;
        }
        return true;
    }

private:
    int width_, height_, stride_, lead_;
    size_t size_;
    uint8_t* bytes_;
};

}  // namespace krv_parity
