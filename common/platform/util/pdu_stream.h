// Encodes and decodes protocol data units over a chain of message blocks. Integers are
// big-endian; a string is a 32-bit byte count followed by its bytes, without terminator; an
// identifier is its two 64-bit halves, the high one first.
//
// Writes append at the write positions of the chain, filling each block's room before the
// next; reads consume from the read positions. The first error sticks and every later read
// or write does nothing, so a codec can run all its steps and look at result() once:
//   0 good, 11 not enough data or room, 12 a block that may not be read or written,
//   2 null data.
// The stream does not own the chain.
#pragma once

#include <cstdint>
#include <string>

#include "common/platform/util/msg_db.h"
#include "common/platform/util/uuid.h"

namespace tvn {

class pdu_stream_t {
public:
    explicit pdu_stream_t(msg_db_t* chain);

    int result() const { return result_; }
    bool good() const { return result_ == 0; }
    msg_db_t* chain() const { return chain_; }
    // Readable bytes left in the chain.
    uint32_t length() const { return chain_ ? chain_->length() : 0; }
    // Links a further chain behind the last block: it takes the writes once the blocks before
    // it are full, and the reads once they are drained. Sets 2 for null or for a block that
    // is already part of the chain.
    pdu_stream_t& append(msg_db_t* more);

    pdu_stream_t& write(const void* data, uint32_t length);
    pdu_stream_t& operator<<(uint8_t v);
    pdu_stream_t& operator<<(uint16_t v);
    pdu_stream_t& operator<<(uint32_t v);
    pdu_stream_t& operator<<(uint64_t v);
    pdu_stream_t& operator<<(const uuid_t& v);
    pdu_stream_t& operator<<(const std::string& v);

    // Reads exactly length bytes; fewer left sets 11 (and consumes what there was).
    pdu_stream_t& read(void* data, uint32_t length);
    pdu_stream_t& operator>>(uint8_t& v);
    pdu_stream_t& operator>>(uint16_t& v);
    pdu_stream_t& operator>>(uint32_t& v);
    pdu_stream_t& operator>>(uint64_t& v);
    pdu_stream_t& operator>>(uuid_t& v);
    // A count larger than what is left sets 11 without consuming the text.
    pdu_stream_t& operator>>(std::string& v);

private:
    template <class T>
    pdu_stream_t& put(T v);
    template <class T>
    pdu_stream_t& get(T& v);

    msg_db_t* chain_;
    msg_db_writer writer_;
    int result_;
};

}  // namespace tvn
