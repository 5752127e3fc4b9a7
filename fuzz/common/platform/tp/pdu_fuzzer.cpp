// Runs every package pdu decoder on arbitrary bytes. The first byte picks the decoder (low
// nibble) and the size of the blocks the rest arrives in (high nibble), so that fields cross
// block borders. Whatever arrives, nothing reads past the chain and what a decode keeps is
// never more than the input held.
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "common/platform/tp/src/pkg_socket/pkg_pdu.h"
#include "common/platform/tp/src/pkg_socket/tp_pdu.h"

namespace {

using namespace tvn;

// Owns the message blocks that hold the input. The constructor links them behind head, and the
// destructor makes one release call, on head.
struct chain_t {
    msg_db_t* head = nullptr;
    chain_t(const uint8_t* data, size_t size, uint32_t block) {
        // The !head test forces one pass for empty input, so head is never null when a decoder or
        // the destructor uses it. With 20 bytes and a block of 8, the blocks hold 8, 8 and 4
        // bytes.
        for (size_t at = 0; at < size || !head; at += block) {
            const uint32_t n = static_cast<uint32_t>(std::min<size_t>(block, size - at));
            msg_db_t* b = msg_db_t::alloc(static_cast<int32_t>(block));
            if (!b) std::abort();
            uint32_t written = 0;
            if (n) b->write(data + at, n, &written);
            if (head) {
                head->append(b);
            } else {
                head = b;
            }
            if (size == 0) break;
        }
    }
    ~chain_t() { head->release(); }
};

// Aborting turns a broken size limit into a crash that the fuzzer reports.
void bounded(uint64_t kept, size_t input) {
    if (kept > input) std::abort();
}

// Adds up flags, padding and entry values in 64 bits, so that large sizes cannot wrap round and
// slip under the limit.
uint64_t kept_by(const tp_pdu_extension_t& ext) {
    uint64_t n = ext.flags().size() + ext.padding();
    for (const auto& e : ext.entries())
        n += static_cast<uint64_t>(e.value->size());
    return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const uint8_t pick = data[0] & 0x0F;
    // Gives block sizes from 1 to 106 in steps of 7; a first byte of 0x20 gives 2 * 7 + 1 = 15.
    const uint32_t block = (data[0] >> 4) * 7u + 1u;
    ++data;
    --size;
    chain_t c(data, size, block);
    pdu_with_length_t stream;
    tp_pdu_base_t dgram;
    switch (pick) {
        case 0: {  // a stream header, then its option list from the rest
            // The type is decoded only if the header fits, and completeness is asked only once the
            // type has decoded.
            if (stream.header_fits(c.head->length()) && stream.decode_type(c.head) == 0)
                (void)stream.is_complete(c.head->length());
            // Takes the flat bytes instead of the chain. The result is not looked at, so the limit
            // below must hold after a failed decode too.
            dgram.decode_options(data, static_cast<uint32_t>(size));
            // Each option counts as two bytes of input.
            bounded(dgram.flags().size() + dgram.option_count() * 2, size);
            break;
        }
        case 1: {
            ref_auto_ptr<tp_pdu_extension_t> ext(new tp_pdu_extension_t);
            pdu_stream_t in(c.head);
            ext->decode(in);
            bounded(kept_by(*ext), size);
            (void)ext->size();
            break;
        }
        case 2: {
            ref_auto_ptr<pdu_keepalive_ext_t> ka(new pdu_keepalive_ext_t);
            ka->decode(c.head);
            bounded(kept_by(*ka->extension()), size);
            break;
        }
        case 3: {
            ref_auto_ptr<pdu_keepalive_resp_t> ka(new pdu_keepalive_resp_t);
            ka->decode(c.head);
            break;
        }
        case 4: {
            pdu_close_ext_t close;
            close.decode(c.head);
            bounded(kept_by(*close.extension()), size);
            // The plain form decodes the chain as the extended form left it.
            pdu_close_t plain;
            plain.decode(c.head);
            break;
        }
        case 5: {
            pdu_data_header_t dh;
            dh.decode(c.head);
            bounded(kept_by(*dh.extension()), size);
            break;
        }
        case 6:
        case 7: {  // a request as the server takes it: header, peek, decode, options
            tp_pdu_base_t* header = pick == 6 ? static_cast<tp_pdu_base_t*>(&stream) : &dgram;
            if (!header->header_fits(c.head->length()) || header->decode_type(c.head) != 0) break;
            // The request comes from the decoded header, and a null one ends the case.
            auto req = peek_request(c.head, header);
            if (!req) break;
            uint32_t consumed = 0;
            // Sizes are checked and options unpacked only after a successful decode.
            if (req->decode(c.head, &consumed) == 0) {
                bounded(req->digest().size() + req->trailer_length(), size);
                req->unpack_options();
            }
            break;
        }
        case 8:
        case 9: {
            // The header passed here is as constructed, with nothing decoded into it from the
            // input.
            auto resp = make_response(&dgram, pick == 8 ? 1 : 3);
            uint32_t consumed = 0;
            if (resp->decode(c.head, &consumed) == 0) {
                bounded(resp->text().size() + resp->trailer_length(), size);
                resp->unpack_options();
            }
            break;
        }
        // Values 10 to 15 only build and release the chain.
        default:
            break;
    }
    return 0;
}
