// The server side of one connection of the local RPC link, without the socket: binds, calls,
// context handles and their rundown. The server feeds it whole fragments as they arrive and
// sends what it answers; tests and the fuzzer drive it the same way.
//
// What a registered interface gives the link: its id and version, one procedure per
// procedure number, an optional security callback and an optional rundown. A procedure
// receives its request stub and writes its response stub (NDR, see rpc_ndr.h); it answers 0,
// or a fault status for the caller (rpc_status::bad_stub_data for arguments that do not
// decode). Context handles belong to the connection that opened them: when the connection
// ends with contexts still open, the interface's rundown gets each of their values.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "os/rpc_pdu.h"
#include "os/rpc_types.h"

namespace os {

// What the kernel says about the process at the other end of a connection, taken when the
// connection was accepted.
struct rpc_caller {
    int32_t pid = 0;
    uint32_t uid = 0;
    uint32_t gid = 0;
    int pidfd = -1;          // a descriptor of that process; owned by the link
    std::string executable;  // the path of its running image (for an image removed from disk since, the
                             // path it had), empty when it cannot be read or the process is gone
    int executable_fd = -1;  // that running image itself, open for reading; owned by the link
};

class rpc_association;
struct rpc_interface;

// One call as its procedure sees it.
class rpc_call {
public:
    const rpc_caller& caller() const;
    uint16_t opnum() const { return opnum_; }
    std::span<const uint8_t> request() const { return request_; }
    std::vector<uint8_t>& response() { return *response_; }

    // A new context handle of this connection for `value`.
    rpc_context_handle open_context(void* value);
    // 0 with *value set (null for the null handle), or rpc_fault::context_mismatch for a handle
    // this connection does not hold.
    uint32_t find_context(const rpc_context_handle& handle, void** value) const;
    // Forgets the context: it is not run down any more.
    void close_context(const rpc_context_handle& handle);

private:
    friend class rpc_association;
    rpc_call(rpc_association* association, const std::shared_ptr<const rpc_interface>* owner, uint16_t opnum,
             std::span<const uint8_t> request, std::vector<uint8_t>* response)
        : association_(association), owner_(owner), opnum_(opnum), request_(request), response_(response) {}

    rpc_association* association_;
    const std::shared_ptr<const rpc_interface>* owner_;  // whose rundown the contexts it opens get
    uint16_t opnum_;
    std::span<const uint8_t> request_;
    std::vector<uint8_t>* response_;
};

// 0 admits the caller; any other value is the fault status that refuses it.
using rpc_security_callback =
    std::function<uint32_t(const rpc_syntax_id& interface_id, const rpc_caller& caller)>;
using rpc_procedure = std::function<uint32_t(rpc_call& call)>;
using rpc_rundown = std::function<void(void* context)>;

struct rpc_interface {
    rpc_syntax_id id;  // version major.minor; a client asking for an older minor binds too
    std::vector<rpc_procedure> procedures;  // index = procedure number; an empty slot is unknown
    rpc_security_callback security;         // runs once per connection, at bind, before any call
    rpc_rundown rundown;
};

// Finds the registered interface that serves a requested syntax, or null.
using rpc_interface_lookup = std::function<std::shared_ptr<const rpc_interface>(const rpc_syntax_id& wanted)>;

class rpc_association {
public:
    rpc_association(rpc_interface_lookup lookup, rpc_caller caller, std::string endpoint,
                    size_t max_call_bytes);
    ~rpc_association();  // runs the rundown when nobody did
    rpc_association(const rpc_association&) = delete;
    rpc_association& operator=(const rpc_association&) = delete;

    // One whole fragment (as long as its header declares). Appends the PDUs to send to *out;
    // false when the connection must close once they are sent.
    bool receive(std::span<const uint8_t> fragment, std::vector<uint8_t>* out);

    // The connection ended: each open context, in opening order, goes to its interface's rundown.
    void rundown();

    const rpc_caller& caller() const { return caller_; }
    size_t open_contexts() const { return contexts_.size(); }

private:
    friend class rpc_call;

    struct presentation {
        uint16_t id;
        std::shared_ptr<const rpc_interface> iface;
        uint32_t refusal;  // the security callback's answer
    };
    struct context {
        rpc_context_handle handle;
        void* value;
        std::shared_ptr<const rpc_interface> iface;
    };

    bool on_bind(const rpc_pdu::header& h, std::span<const uint8_t> fragment, std::vector<uint8_t>* out);
    bool on_request(const rpc_pdu::header& h, std::span<const uint8_t> fragment, std::vector<uint8_t>* out);
    bool dispatch(std::vector<uint8_t>* out);
    bool protocol_error(uint32_t call_id, std::vector<uint8_t>* out);
    uint32_t admit(const rpc_interface& iface) const;

    rpc_context_handle new_context(const std::shared_ptr<const rpc_interface>& owner, void* value);
    const context* find(const rpc_context_handle& handle) const;
    void close(const rpc_context_handle& handle);

    rpc_interface_lookup lookup_;
    rpc_caller caller_;
    std::string endpoint_;
    size_t max_call_bytes_;
    bool bound_ = false;
    uint16_t max_xmit_ = rpc_pdu::must_receive_fragment;  // largest fragment the client takes
    std::vector<presentation> presentations_;
    std::vector<context> contexts_;
    uint64_t handle_counter_ = 0;

    // The call being reassembled from its fragments.
    bool assembling_ = false;
    uint32_t call_id_ = 0;
    uint16_t context_id_ = 0;
    uint16_t opnum_ = 0;
    std::vector<uint8_t> stub_;
};

}  // namespace os
