// Connection-oriented DCE/RPC version 5.0 PDUs: the common header and the bodies of bind,
// bind_ack, bind_nak, request, response and fault, read and written field by field.
//
// The parsers take one whole fragment (exactly the length its header declares) from outside
// and check every count and length in it against the fragment's size; they never read past
// it. The writers cut request and response stubs into fragments that fit the peer's
// negotiated receive size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "os/rpc_types.h"

namespace os::rpc_pdu {

enum type : uint8_t {
    request = 0,
    response = 2,
    fault = 3,
    bind = 11,
    bind_ack = 12,
    bind_nak = 13,
    co_cancel = 18,
    orphaned = 19,
};

inline constexpr uint8_t first_frag = 0x01;
inline constexpr uint8_t last_frag = 0x02;
inline constexpr uint8_t did_not_execute = 0x20;
inline constexpr uint8_t object_uuid = 0x80;

inline constexpr size_t header_bytes = 16;
inline constexpr size_t request_header_bytes = 24;  // also the response's and the fault's
// Every peer takes fragments of this size; a smaller size in a bind is raised to it.
inline constexpr uint16_t must_receive_fragment = 1432;
// The largest fragment this side sends or takes (the length field is 16 bits).
inline constexpr uint16_t max_fragment = 65528;

// Presentation-context results of a bind_ack, and their reasons.
inline constexpr uint16_t result_acceptance = 0;
inline constexpr uint16_t result_provider_rejection = 2;
inline constexpr uint16_t reason_not_specified = 0;
inline constexpr uint16_t reason_abstract_syntax_not_supported = 1;
inline constexpr uint16_t reason_transfer_syntaxes_not_supported = 2;
// bind_nak reasons.
inline constexpr uint16_t nak_not_specified = 0;
inline constexpr uint16_t nak_protocol_version_not_supported = 4;

struct header {
    uint8_t type = 0;
    uint8_t flags = 0;
    uint16_t frag_length = 0;
    uint16_t auth_length = 0;
    uint32_t call_id = 0;
};

// The fragment length declared by the first 16 bytes of a fragment.
uint16_t declared_length(const uint8_t* first16);

// The common header of a whole fragment: version 5.0, NDR little-endian / ASCII / IEEE data
// representation, and a declared length equal to the fragment's size.
bool parse_header(std::span<const uint8_t> fragment, header* h);

struct context_item {
    uint16_t id = 0;
    rpc_syntax_id abstract_syntax;
    std::vector<rpc_syntax_id> transfer_syntaxes;
};

struct bind_body {
    uint16_t max_xmit_frag = 0;
    uint16_t max_recv_frag = 0;
    uint32_t assoc_group = 0;
    std::vector<context_item> items;
};

struct bind_result {
    uint16_t result = 0;
    uint16_t reason = 0;
    rpc_syntax_id transfer_syntax;
};

struct bind_ack_body {
    uint16_t max_xmit_frag = 0;
    uint16_t max_recv_frag = 0;
    uint32_t assoc_group = 0;
    std::vector<bind_result> results;
};

struct request_body {
    uint32_t alloc_hint = 0;
    uint16_t context_id = 0;
    uint16_t opnum = 0;
    std::span<const uint8_t> stub;
};

struct response_body {
    uint32_t alloc_hint = 0;
    uint16_t context_id = 0;
    std::span<const uint8_t> stub;
};

// Each parser takes a fragment that parse_header accepted, of the matching type.
bool parse_bind(std::span<const uint8_t> fragment, bind_body* body);
bool parse_bind_ack(std::span<const uint8_t> fragment, bind_ack_body* body);
bool parse_bind_nak(std::span<const uint8_t> fragment, uint16_t* reason);
bool parse_request(std::span<const uint8_t> fragment, request_body* body);
bool parse_response(std::span<const uint8_t> fragment, response_body* body);
bool parse_fault(std::span<const uint8_t> fragment, uint32_t* status);

// Writers append whole PDUs to *out.
void append_bind(std::vector<uint8_t>* out, uint32_t call_id, const bind_body& body);
void append_bind_ack(std::vector<uint8_t>* out, uint32_t call_id, const bind_ack_body& body,
                     std::string_view secondary_address);
void append_bind_nak(std::vector<uint8_t>* out, uint32_t call_id, uint16_t reason);
void append_fault(std::vector<uint8_t>* out, uint32_t call_id, uint16_t context_id, uint32_t status,
                  uint8_t extra_flags = 0);
// A stub cut into fragments of at most `fragment_limit` bytes each (header included).
void append_request(std::vector<uint8_t>* out, uint32_t call_id, uint16_t context_id, uint16_t opnum,
                    std::span<const uint8_t> stub, uint16_t fragment_limit);
void append_response(std::vector<uint8_t>* out, uint32_t call_id, uint16_t context_id,
                     std::span<const uint8_t> stub, uint16_t fragment_limit);

}  // namespace os::rpc_pdu
