/*
 * Writes and reads call stubs in little-endian NDR, with padding before 16-bit and 32-bit values.
 * Every read goes through take, which checks the bounds and makes failure sticky: after one short
 * read, all later reads fail too.
 */
#include "os/rpc_ndr.h"

#include <algorithm>

#include "os/byte_order.h"

namespace os {

// Padding counts from base_, not from the start of the vector: with base_ 3 and 8 bytes present,
// align(4) sees offset 5 and adds 3 zeros.
void ndr_writer::align(size_t n) {
    while ((out_->size() - base_) % n != 0)
        out_->push_back(0);
}

void ndr_writer::put_u8(uint8_t v) {
    out_->push_back(v);
}

void ndr_writer::put_u16(uint16_t v) {
    align(2);
    append_le16(out_, v);
}

void ndr_writer::put_u32(uint32_t v) {
    align(4);
    append_le32(out_, v);
}

void ndr_writer::put_conformant_bytes(std::span<const uint8_t> bytes) {
    put_u32(static_cast<uint32_t>(bytes.size()));
    out_->insert(out_->end(), bytes.begin(), bytes.end());
}

// A null pointer is a lone 0. Data of size 0 still gets a referent id and a count of 0, so the
// reader can tell the two apart.
void ndr_writer::put_unique_conformant_bytes(const uint8_t* data, uint32_t size) {
    if (data == nullptr) {
        put_u32(0);
        return;
    }
    put_u32(next_referent_);
    next_referent_ += 4;
    put_conformant_bytes({data, size});
}

void ndr_writer::put_context(const rpc_context_handle& handle) {
    put_u32(handle.attributes);
    out_->insert(out_->end(), handle.uuid.bytes.begin(), handle.uuid.bytes.end());
}

bool ndr_reader::align(size_t n) {
    const uint8_t* unused = nullptr;
    // At position 5, align(4) skips 3 bytes; at 8 the outer remainder turns 4 into 0.
    return take((n - pos_ % n) % n, &unused);
}

// On failure the position and *p stay unchanged.
bool ndr_reader::take(size_t n, const uint8_t** p) {
    if (!ok_ || n > remaining()) {
        ok_ = false;
        return false;
    }
    *p = stub_.data() + pos_;
    pos_ += n;
    return true;
}

bool ndr_reader::get_u8(uint8_t* v) {
    const uint8_t* p = nullptr;
    if (!take(1, &p)) return false;
    *v = p[0];
    return true;
}

bool ndr_reader::get_bool(bool* v) {
    uint8_t b = 0;
    if (!get_u8(&b)) return false;
    *v = b != 0;
    return true;
}

bool ndr_reader::get_u16(uint16_t* v) {
    const uint8_t* p = nullptr;
    if (!align(2) || !take(2, &p)) return false;
    *v = load_le16(p);
    return true;
}

bool ndr_reader::get_u32(uint32_t* v) {
    const uint8_t* p = nullptr;
    if (!align(4) || !take(4, &p)) return false;
    *v = load_le32(p);
    return true;
}

bool ndr_reader::get_i32(int32_t* v) {
    uint32_t u = 0;
    if (!get_u32(&u)) return false;
    *v = static_cast<int32_t>(u);
    return true;
}

// The span points into the stub without copying, so it is valid only as long as those bytes.
bool ndr_reader::get_conformant_bytes(std::span<const uint8_t>* bytes) {
    uint32_t count = 0;
    if (!get_u32(&count)) return false;
    const uint8_t* p = nullptr;
    if (!take(count, &p)) return false;  // the declared count is checked against what is there
    *bytes = {p, count};
    return true;
}

bool ndr_reader::get_unique_conformant_bytes(std::span<const uint8_t>* bytes, bool* present) {
    uint32_t referent = 0;
    if (!get_u32(&referent)) return false;
    *present = referent != 0;
    *bytes = {};
    return referent == 0 || get_conformant_bytes(bytes);
}

// Unlike byte runs, the 16 id bytes are copied, so the handle can outlive the stub.
bool ndr_reader::get_context(rpc_context_handle* handle) {
    if (!get_u32(&handle->attributes)) return false;
    const uint8_t* p = nullptr;
    if (!take(16, &p)) return false;
    std::copy(p, p + 16, handle->uuid.bytes.begin());
    return true;
}

}  // namespace os
