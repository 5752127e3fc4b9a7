/*
 * Packs two kinds of callback into NDR requests and sends them to the meeting client through one
 * shared call. The constructor binds once; if that fails, the object stays usable but its
 * callbacks return kCallbackNotDelivered. The cookie must be stored before the first callback, as
 * mv_rpc_connect does.
 */
#include "app/miravon_client.h"

#include "os/process.h"
#include "os/rpc_ndr.h"

const os::rpc_syntax_id& miravon_callback_interface_id() {
    static const os::rpc_syntax_id id{*os::rpc_uuid::parse("b8a6bc21-bbb7-4070-8965-c96324d25e80"), 1, 0};
    return id;
}

rpc_miravon_client::rpc_miravon_client(pid_t pid) {
    uint32_t session = 0;
    if (pid == 0 || !os::process_session_id(pid, &session)) return;
    // binding_ is published only after a successful bind, so is_bound stays false on each failure
    // path.
    if (rpc_.bind(make_endpoint_name("gmvhostsink", session, pid), miravon_callback_interface_id()) ==
        os::rpc_status::ok)
        binding_.store(rpc_.binding());
}

int32_t rpc_miravon_client::on_data(const uint8_t* data, uint32_t length) {
    if (!is_bound() || cookie == 0) return kCallbackNotDelivered;
    if (data == nullptr && length != 0) return kCallbackCallFailed;
    std::vector<uint8_t> request;
    os::ndr_writer w(&request);
    // The order is the wire format: cookie, bytes, then the length again as its own argument.
    w.put_i32(cookie);
    w.put_conformant_bytes({data, length});
    w.put_u32(length);
    return call(kCallbackOpData, request);
}

int32_t rpc_miravon_client::on_notify(int32_t code, int32_t value, const uint8_t* data, uint32_t length) {
    if (!is_bound() || cookie == 0) return kCallbackNotDelivered;
    std::vector<uint8_t> request;
    os::ndr_writer w(&request);
    w.put_i32(cookie);
    w.put_i32(code);
    w.put_i32(value);
    // Unlike on_data, null data is allowed here and is sent as a null pointer.
    w.put_unique_conformant_bytes(data, length);
    w.put_u32(length);
    return call(kCallbackOpNotify, request);
}

// The reply is the procedure's 32-bit result and nothing else; anything that keeps the
// answer from arriving whole is a failed call.
int32_t rpc_miravon_client::call(uint16_t opnum, const std::vector<uint8_t>& request) {
    os::rpc_client* binding = binding_.load();
    if (binding == nullptr) return kCallbackNotDelivered;  // forgotten since the check
    std::vector<uint8_t> reply;
    if (binding->call(opnum, request, &reply) != os::rpc_status::ok) return kCallbackCallFailed;
    os::ndr_reader in(reply);
    int32_t result = 0;
    // Exactly four bytes are accepted: a shorter reply fails the read, and an eight-byte one
    // leaves four over and fails too.
    if (!in.get_i32(&result) || in.remaining() != 0) return kCallbackCallFailed;
    return result;
}
