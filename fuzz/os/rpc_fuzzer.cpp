// Outside bytes on one connection of the local RPC link: the stream is cut into fragments by
// their declared lengths, as the server's reader cuts it, and fed to a connection with
// procedures that echo, open, look up and close contexts, and decode NDR arguments. Each
// fragment also goes through the client's reply parsers. Nothing may crash or read past the
// input, whatever it holds.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "os/rpc_association.h"
#include "os/rpc_ndr.h"
#include "os/rpc_pdu.h"

namespace {

const os::rpc_syntax_id kServed{*os::rpc_uuid::parse("738f55c6-0607-41ad-a00e-1ffd721e8588"), 1, 0};

std::shared_ptr<const os::rpc_interface> served() {
    static const auto iface = [] {
        os::rpc_interface i;
        i.id = kServed;
        i.procedures.resize(4);
        i.procedures[0] = [](os::rpc_call& call) -> uint32_t {
            call.response().assign(call.request().begin(), call.request().end());
            return 0;
        };
        i.procedures[1] = [](os::rpc_call& call) -> uint32_t {
            os::ndr_writer(&call.response()).put_context(call.open_context(&call));
            return 0;
        };
        i.procedures[2] = [](os::rpc_call& call) -> uint32_t {
            os::ndr_reader in(call.request());
            os::rpc_context_handle h;
            void* value = nullptr;
            if (!in.get_context(&h)) return os::rpc_status::bad_stub_data;
            if (const uint32_t fault = call.find_context(h, &value); fault != 0) return fault;
            call.close_context(h);
            os::ndr_writer(&call.response()).put_bool(value != nullptr);
            return 0;
        };
        i.procedures[3] = [](os::rpc_call& call) -> uint32_t {
            os::ndr_reader in(call.request());
            int32_t v = 0;
            uint32_t len = 0;
            bool present = false;
            std::span<const uint8_t> data;
            in.get_i32(&v);
            in.get_unique_conformant_bytes(&data, &present);
            in.get_conformant_bytes(&data);
            in.get_u32(&len);
            if (!in.ok()) return os::rpc_status::bad_stub_data;
            os::ndr_writer w(&call.response());
            w.put_conformant_bytes(data);
            w.put_bool(present);
            return 0;
        };
        i.rundown = [](void*) {};
        return std::make_shared<const os::rpc_interface>(std::move(i));
    }();
    return iface;
}

void parse_as_reply(std::span<const uint8_t> fragment) {
    os::rpc_pdu::header h;
    if (!os::rpc_pdu::parse_header(fragment, &h)) return;
    os::rpc_pdu::bind_ack_body ack;
    os::rpc_pdu::response_body response;
    uint32_t status = 0;
    uint16_t reason = 0;
    os::rpc_pdu::parse_bind_ack(fragment, &ack);
    os::rpc_pdu::parse_bind_nak(fragment, &reason);
    os::rpc_pdu::parse_response(fragment, &response);
    os::rpc_pdu::parse_fault(fragment, &status);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    os::rpc_association connection(
        [](const os::rpc_syntax_id& id) { return id == kServed ? served() : nullptr; },
        os::rpc_caller{1, 1, 1, -1, "/bin/fuzz"}, "fuzz", 64 * 1024);
    std::vector<uint8_t> out;
    size_t at = 0;
    while (size - at >= os::rpc_pdu::header_bytes) {
        const size_t length = os::rpc_pdu::declared_length(data + at);
        if (length < os::rpc_pdu::header_bytes || length > size - at) break;
        const std::span<const uint8_t> fragment(data + at, length);
        parse_as_reply(fragment);
        out.clear();
        if (!connection.receive(fragment, &out)) break;
        at += length;
    }
    return 0;
}
