// The shell's handle on the local RPC link: it serves interfaces on named endpoints (the
// server side), or holds one binding to an endpoint that another process serves (the client
// side). Each operation is serialised by the object's own lock.
//
// Beside it lives the process-wide list of processes the server lets in: the lifetime thread
// admits the meeting client's process before it registers the server interface, the security
// callback marks an entry verified once the process passed its checks, and unregistering
// empties the list.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "os/rpc_association.h"
#include "os/rpc_client.h"
#include "os/rpc_server.h"

// "<prefix><session><pid>", all decimal without separators: ("miravon", 1, 4242) gives
// "miravon14242".
std::string make_endpoint_name(std::string_view prefix, uint32_t session, int32_t pid);

class gmv_rpc_object {
public:
    gmv_rpc_object() = default;
    ~gmv_rpc_object();  // unregister_all, free_binding
    gmv_rpc_object(const gmv_rpc_object&) = delete;
    gmv_rpc_object& operator=(const gmv_rpc_object&) = delete;

    // Serves `iface` on `endpoint`; an endpoint this object already serves counts as served.
    // Without `with_security` the interface's security callback is dropped and every caller
    // of this user is served. 0, or the first failing status (see os/rpc_server.h); a failed
    // registration leaves nothing listed.
    int register_endpoint(os::rpc_interface iface, std::string_view endpoint, bool with_security);
    // Serves `iface` on the endpoints already served, security callback included.
    int register_interface(os::rpc_interface iface);
    // Stops serving: waits for running calls, runs down the contexts callers still hold and
    // closes the endpoints. When something was registered, the admitted-process list is
    // emptied. 0. Never call it from inside a procedure or a rundown of this object.
    int unregister_all();
    size_t registered_interfaces() const;

    // Binds to `iface` at `endpoint` (at most 63 characters; the connection is made by the
    // first call). 0, or rpc_status::invalid_endpoint_format.
    int bind(std::string_view endpoint, const os::rpc_syntax_id& iface);
    int free_binding();  // 0
    os::rpc_client* binding() const { return binding_.get(); }
    const std::string& endpoint() const { return endpoint_; }

    // Adds `pid` to the admitted-process list, not yet verified (under this object's lock,
    // so that it is in place before a registration of this object that follows).
    void admit_process(int32_t pid);

private:
    mutable std::mutex lock_;
    std::unique_ptr<os::rpc_server> server_;
    std::vector<os::rpc_syntax_id> interfaces_;
    std::unique_ptr<os::rpc_client> binding_;
    std::string endpoint_;
};

// The admitted-process list. Entries are found by process id (the first match).
namespace admitted_processes {

enum class state {
    absent,    // not admitted
    pending,   // admitted, not verified yet
    verified,  // admitted, and its checks passed for this executable
};

// The entry of `pid`. An entry verified for another executable than `executable` (the
// process has replaced its program since) counts as pending again.
void add(int32_t pid);  // not verified yet
state find(int32_t pid, const std::string& executable);
void mark_verified(int32_t pid, const std::string& executable);
void clear();

}  // namespace admitted_processes
