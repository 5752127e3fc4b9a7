/*
 * Operators end in write or read, which test result_ first and store their outcome in it, so the
 * steps after a failure fall through. Integers pass through put and get by way of a small array in
 * wire order; identifiers and strings are built from those two. Output goes through writer_, input
 * is taken from chain_ directly, and a value extracted with >> changes only once its bytes have
 * arrived whole.
 */
#include "common/platform/util/pdu_stream.h"

#include <cstdint>
#include <utility>

#include "common/platform/util/byte_order.h"
#include "common/platform/util/result.h"

namespace tvn {

pdu_stream_t::pdu_stream_t(msg_db_t* chain)
    : chain_(chain), writer_(chain), result_(chain ? rc::ok : rc::bad_argument) {}

pdu_stream_t& pdu_stream_t::append(msg_db_t* more) {
    if (result_ != rc::ok) return *this;
    result_ = more ? chain_->append(more) : rc::bad_argument;
    return *this;
}

pdu_stream_t& pdu_stream_t::write(const void* data, uint32_t length) {
    if (result_ != rc::ok) return *this;
    writer_.write(data, length);
    result_ = writer_.result();
    return *this;
}

template <class T>
pdu_stream_t& pdu_stream_t::put(T v) {
    uint8_t bytes[sizeof(T)];
    store_be(bytes, v);
    return write(bytes, sizeof bytes);
}

pdu_stream_t& pdu_stream_t::operator<<(uint8_t v) {
    return put(v);
}
pdu_stream_t& pdu_stream_t::operator<<(uint16_t v) {
    return put(v);
}
pdu_stream_t& pdu_stream_t::operator<<(uint32_t v) {
    return put(v);
}
pdu_stream_t& pdu_stream_t::operator<<(uint64_t v) {
    return put(v);
}

pdu_stream_t& pdu_stream_t::operator<<(const uuid_t& v) {
    return put(v.hi).put(v.lo);
}

pdu_stream_t& pdu_stream_t::operator<<(const std::string& v) {
    if (v.size() > UINT32_MAX) {
        // Set only while still good, so that an earlier error stays the reported one.
        if (result_ == rc::ok) result_ = rc::too_short;  // no count can say it
        return *this;
    }
    // The text abc becomes 00 00 00 03 61 62 63; if the count fails, write returns at its own
    // check.
    put(static_cast<uint32_t>(v.size()));
    return v.empty() ? *this : write(v.data(), static_cast<uint32_t>(v.size()));
}

pdu_stream_t& pdu_stream_t::read(void* data, uint32_t length) {
    if (result_ != rc::ok) return *this;
    if (!data) {
        result_ = rc::bad_argument;
        return *this;
    }
    if (length == 0) return *this;
    uint32_t copied = 0;
    result_ = chain_->read(data, length, &copied, true);
    return *this;
}

template <class T>
pdu_stream_t& pdu_stream_t::get(T& v) {
    uint8_t bytes[sizeof(T)];
    if (read(bytes, sizeof bytes).good()) v = load_be<T>(bytes);
    return *this;
}

pdu_stream_t& pdu_stream_t::operator>>(uint8_t& v) {
    return get(v);
}
pdu_stream_t& pdu_stream_t::operator>>(uint16_t& v) {
    return get(v);
}
pdu_stream_t& pdu_stream_t::operator>>(uint32_t& v) {
    return get(v);
}
pdu_stream_t& pdu_stream_t::operator>>(uint64_t& v) {
    return get(v);
}

pdu_stream_t& pdu_stream_t::operator>>(uuid_t& v) {
    uuid_t in;
    // Read into a copy first: a chain that ends after the high half must not leave v half changed.
    if (get(in.hi).get(in.lo).good()) v = in;
    return *this;
}

pdu_stream_t& pdu_stream_t::operator>>(std::string& v) {
    uint32_t count = 0;
    if (!get(count).good()) return *this;
    // Checked before the allocation, so a count of 4294967295 with 10 bytes left fails here
    // instead of reserving 4 GB.
    if (count > length()) {
        result_ = rc::too_short;
        return *this;
    }
    std::string text(count, '\0');
    if (count && read(text.data(), count).good()) v = std::move(text);
    if (count == 0) v.clear();
    return *this;
}

}  // namespace tvn
