/*
 * Folds bytes into a running CRC-32 or CRC-16 state that the caller keeps, so data may come in
 * several pieces. The CRC-32 tables are computed at compile time and need no lock. The CRC-16
 * tables are built on the heap by the first non-empty update, published through an atomic pointer
 * and registered with singleton_life_t; once destroy_crc16_tables has freed them, updates work bit
 * by bit.
 */
#include "common/platform/util/crc.h"

#include <array>
#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>

#include "common/platform/util/singleton_life.h"

namespace tvn {

namespace {

// kCrc32[0] is the classic byte table; kCrc32[k][i] advances entry i by k more zero bytes,
// which lets the update fold eight bytes per step with the same result as one per step.
using crc32_tables = std::array<std::array<uint32_t, 256>, 8>;

constexpr crc32_tables make_crc32_tables() {
    crc32_tables t{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = i;
        for (int bit = 0; bit < 8; ++bit)
            c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
        t[0][i] = c;
    }
    // Each table is derived from the one before it, so k must run upwards from the finished t[0].
    for (size_t k = 1; k < 8; ++k) {
        for (size_t i = 0; i < 256; ++i)
            t[k][i] = (t[k - 1][i] >> 8) ^ t[0][t[k - 1][i] & 0xFF];
    }
    return t;
}

constexpr crc32_tables kCrc32 = make_crc32_tables();
static_assert(kCrc32[0][1] == 0x77073096u);

// Assembled byte by byte, so the result does not depend on the host's byte order and p needs no
// alignment.
uint32_t load_le32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// CRC-16: the low and high bytes of each table entry, built by the first update.
struct crc16_tables {
    uint8_t low[256];
    uint8_t high[256];
};

// Shifts eight bits out of the state: 1 becomes 0xA001 after the first step and 0xC0C1 after the
// eighth.
uint16_t crc16_of_byte(uint16_t state) {
    for (int bit = 0; bit < 8; ++bit)
        state = (state & 1) ? (state >> 1) ^ 0xA001 : state >> 1;
    return state;
}

std::mutex& crc16_lock() {
    static std::mutex lock;
    return lock;
}
shutdown_owned<crc16_tables> g_crc16_owner;  // guarded by crc16_lock()
bool g_crc16_destroyed = false;               // guarded by crc16_lock()
std::atomic<const crc16_tables*> g_crc16{nullptr};

void destroy_crc16_tables() {
    singleton_life_t::remove(&destroy_crc16_tables);
    std::lock_guard<std::mutex> guard(crc16_lock());
    g_crc16.store(nullptr, std::memory_order_release);
    g_crc16_owner.reset();
    // Keeps get_crc16_tables from building again: it answers null from now on.
    g_crc16_destroyed = true;
}

const crc16_tables* get_crc16_tables() {
    // The acquire pairs with the release store below, so a non-null pointer comes with filled
    // tables. The owner is tested again under the lock because another thread may have built them
    // meanwhile.
    if (const crc16_tables* t = g_crc16.load(std::memory_order_acquire)) return t;
    std::lock_guard<std::mutex> guard(crc16_lock());
    if (!g_crc16_owner && !g_crc16_destroyed) {
        auto t = std::make_unique<crc16_tables>();
        for (int i = 0; i < 256; ++i) {
            const uint16_t e = crc16_of_byte(static_cast<uint16_t>(i));
            t->low[i] = static_cast<uint8_t>(e);
            t->high[i] = static_cast<uint8_t>(e >> 8);
        }
        g_crc16_owner = std::move(t);
        g_crc16.store(g_crc16_owner.get(), std::memory_order_release);
        singleton_life_t::add(&destroy_crc16_tables);
    }
    return g_crc16_owner.get();
}

}  // namespace

uint32_t crc32_update(uint32_t& state, const void* data, size_t length) {
    const auto* p = static_cast<const uint8_t*>(data);
    uint32_t c = state;
    // The old state mixes into the first four bytes only. Byte 0 has seven more bytes behind it
    // and takes table 7; byte 7 takes table 0.
    for (; length >= 8; length -= 8, p += 8) {
        const uint32_t lo = load_le32(p) ^ c;
        const uint32_t hi = load_le32(p + 4);
        c = kCrc32[7][lo & 0xFF] ^ kCrc32[6][(lo >> 8) & 0xFF] ^ kCrc32[5][(lo >> 16) & 0xFF] ^
            kCrc32[4][lo >> 24] ^ kCrc32[3][hi & 0xFF] ^ kCrc32[2][(hi >> 8) & 0xFF] ^
            kCrc32[1][(hi >> 16) & 0xFF] ^ kCrc32[0][hi >> 24];
    }
    for (; length > 0; --length, ++p)
        c = (c >> 8) ^ kCrc32[0][(c ^ *p) & 0xFF];
    state = c;
    return c;
}

uint16_t crc16_update(uint16_t& state, const void* data, size_t length) {
    const auto* p = static_cast<const uint8_t*>(data);
    uint8_t l = static_cast<uint8_t>(state);
    uint8_t h = static_cast<uint8_t>(state >> 8);
    if (const crc16_tables* t = length ? get_crc16_tables() : nullptr) {
        for (size_t i = 0; i < length; ++i) {
            const uint8_t k = l ^ p[i];
            // The old high byte moves down, so l must be set before h is overwritten. From state
            // 0, byte 1 gives l 0xC1 and h 0xC0: state 0xC0C1.
            l = t->low[k] ^ h;
            h = t->high[k];
        }
    } else {
        // After library shut-down the tables are gone for good; the bitwise form gives the
        // same result.
        for (size_t i = 0; i < length; ++i) {
            const uint16_t e = crc16_of_byte(static_cast<uint8_t>(l ^ p[i]));
            l = static_cast<uint8_t>(e) ^ h;
            h = static_cast<uint8_t>(e >> 8);
        }
    }
    state = static_cast<uint16_t>(l | h << 8);
    return state;
}

}  // namespace tvn
