// NDR 2.0 (little-endian) marshalling of the argument kinds the local RPC link carries:
// signed 32-bit integers, one-byte booleans, conformant byte arrays (through a ref or a
// unique pointer) and 20-byte context handles. Alignment counts from the start of the stub,
// as NDR requires.
//
// The reader is for outside input: every read checks the bytes that remain, a conformant
// array's declared count included, and the first failure sticks so that a stub can read all
// its arguments and then ask ok() once. A stub still checks that an array's count agrees
// with the length argument that sizes it (size_is).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "os/rpc_types.h"

namespace os {

class ndr_writer {
public:
    explicit ndr_writer(std::vector<uint8_t>* out) : out_(out), base_(out->size()) {}

    void align(size_t n);
    void put_u8(uint8_t v);
    void put_bool(bool v) { put_u8(v ? 1 : 0); }
    void put_u16(uint16_t v);
    void put_u32(uint32_t v);
    void put_i32(int32_t v) { put_u32(static_cast<uint32_t>(v)); }
    // A conformant array through a ref pointer (never null): count, then the bytes.
    void put_conformant_bytes(std::span<const uint8_t> bytes);
    // The same through a unique pointer: a referent id (0 for null), then the array.
    void put_unique_conformant_bytes(const uint8_t* data, uint32_t size);
    void put_context(const rpc_context_handle& handle);

private:
    std::vector<uint8_t>* out_;
    size_t base_;
    uint32_t next_referent_ = 0x00020000;
};

class ndr_reader {
public:
    explicit ndr_reader(std::span<const uint8_t> stub) : stub_(stub) {}

    bool get_u8(uint8_t* v);
    bool get_bool(bool* v);  // any non-zero byte is true
    bool get_u16(uint16_t* v);
    bool get_u32(uint32_t* v);
    bool get_i32(int32_t* v);
    // The bytes stay inside the stub; `bytes` views them.
    bool get_conformant_bytes(std::span<const uint8_t>* bytes);
    // *present is false (and bytes empty) for a null pointer.
    bool get_unique_conformant_bytes(std::span<const uint8_t>* bytes, bool* present);
    bool get_context(rpc_context_handle* handle);

    bool ok() const { return ok_; }
    size_t remaining() const { return stub_.size() - pos_; }

private:
    bool align(size_t n);
    bool take(size_t n, const uint8_t** p);

    std::span<const uint8_t> stub_;
    size_t pos_ = 0;
    bool ok_ = true;
};

}  // namespace os
