// Values shared by both ends of the local RPC link: interface ids, context handles, and the
// status numbers that calls and faults report. The numbers are the ones the meeting client
// and the DCE/RPC standard use, so that a result means the same on either side of the link.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace os {

// A UUID held in its NDR wire order (first three fields little-endian), which is the order
// every comparison and every PDU needs.
struct rpc_uuid {
    std::array<uint8_t, 16> bytes{};

    // "738f55c6-0607-41ad-a00e-1ffd721e8588" → the uuid; nothing for any other text.
    static std::optional<rpc_uuid> parse(std::string_view text);
    std::string to_string() const;
    bool is_nil() const;
    friend bool operator==(const rpc_uuid&, const rpc_uuid&) = default;
};

// An interface or transfer syntax: uuid and version (major.minor).
struct rpc_syntax_id {
    rpc_uuid uuid;
    uint16_t major = 0;
    uint16_t minor = 0;
    friend bool operator==(const rpc_syntax_id&, const rpc_syntax_id&) = default;
};

// The 20 bytes a context handle is on the wire: 4 bytes of attributes and a uuid. All zero is
// the null context.
struct rpc_context_handle {
    uint32_t attributes = 0;
    rpc_uuid uuid;
    bool is_null() const { return attributes == 0 && uuid.is_nil(); }
    friend bool operator==(const rpc_context_handle&, const rpc_context_handle&) = default;
};

// The one transfer syntax this link speaks: NDR 2.0 (little-endian, ASCII, IEEE).
const rpc_syntax_id& ndr20_syntax();

// Results of the link's operations: 0, or the number the RPC run time of the design reports.
namespace rpc_status {
inline constexpr int ok = 0;
inline constexpr int access_denied = 5;
inline constexpr int out_of_memory = 14;
inline constexpr int invalid_argument = 87;
inline constexpr int timeout = 1460;
inline constexpr int invalid_endpoint_format = 1706;
inline constexpr int already_registered = 1711;
inline constexpr int unknown_interface = 1717;
inline constexpr int cant_create_endpoint = 1720;
inline constexpr int server_unavailable = 1722;
inline constexpr int call_failed = 1726;
inline constexpr int protocol_error = 1728;
inline constexpr int duplicate_endpoint = 1740;  // already served by this server: not a failure
inline constexpr int bad_stub_data = 1783;       // a stub's arguments do not decode
}  // namespace rpc_status

// Status values carried by fault PDUs (besides rpc_status::access_denied and bad_stub_data,
// which faults carry as they are).
namespace rpc_fault {
inline constexpr uint32_t context_mismatch = 0x1c00001a;
inline constexpr uint32_t unspecified = 0x1c000012;
inline constexpr uint32_t remote_no_memory = 0x1c00001b;
inline constexpr uint32_t op_range_error = 0x1c010002;
inline constexpr uint32_t unknown_interface = 0x1c010003;
inline constexpr uint32_t protocol_error = 0x1c01000b;
inline constexpr uint32_t out_args_too_big = 0x1c010013;
}  // namespace rpc_fault

}  // namespace os
