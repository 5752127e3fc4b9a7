// Arbitrary bytes as a QoS pdu: the header read and the decoder of the type it names, then the
// body and table of every type with the header taken as read, each over a message block of
// exactly the input. A decoded pdu must encode again (or refuse a limit) without reading
// beyond what it holds. Run with -malloc_limit_mb to hold allocation to the input's scale.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "asproxy/qos_pdus.h"

namespace {

using namespace tvn;

constexpr uint16_t kTypes[] = {0, 1, 2, 3, 50, 51, 52, 53, 54, 55, 56, 57, 58};

void decode_as(const uint8_t* data, size_t size, const pdu_base_t* header) {
    msg_db_t* block = msg_db_t::alloc(static_cast<int32_t>(size + 1));
    uint32_t written = 0;
    if (size) block->write(data, static_cast<uint32_t>(size), &written);
    pdu_stream_t s(block);
    pdu_base_t read;
    std::unique_ptr<qos_pdu_t> pdu;
    if (header == nullptr) {
        if (read.read_header(s, false) == 0) pdu = make_qos_pdu(read);
    } else {
        pdu = make_qos_pdu(*header);
    }
    const int rc = pdu ? pdu->decode(s, true) : -1;
    block->release();
    if (rc != 0) return;
    const auto n = static_cast<uint32_t>(pdu->length(false));
    msg_db_t* out = msg_db_t::alloc(static_cast<int32_t>(n + 1));
    pdu_stream_t w(out);
    const int again = pdu->encode(w, false);
    // length() bounds what encode writes: room for it never runs out.
    if (again != 0 && again != kPduLimit) std::abort();
    out->release();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 65536) return 0;
    const auto copy = std::make_unique<uint8_t[]>(size ? size : 1);
    if (size) std::memcpy(copy.get(), data, size);
    decode_as(copy.get(), size, nullptr);
    for (uint16_t type : kTypes) {
        pdu_base_t header(type);
        header.set_version_1();
        decode_as(copy.get(), size, &header);
    }
    return 0;
}
