/*
 * Keeps the server and client ends of a local RPC link and, apart from them, a process-wide list
 * of admitted processes. Registering creates the server on first use and notes each interface id;
 * unregister_all takes the server out, stops it and empties the admitted list if interfaces were
 * noted. The client end is one binding, replaced by bind and dropped by free_binding. The object's
 * lock guards its members, while the list has its own lock because all objects share it.
 */
#include "app/gmv_rpc_object.h"

#include <algorithm>

#include "os/rpc_socket.h"
#include "os/runtime_dir.h"

std::string make_endpoint_name(std::string_view prefix, uint32_t session, int32_t pid) {
    std::string name(prefix);
    name += std::to_string(session);
    name += std::to_string(pid);
    return name;
}

gmv_rpc_object::~gmv_rpc_object() {
    unregister_all();
    free_binding();
}

int gmv_rpc_object::register_endpoint(os::rpc_interface iface, std::string_view endpoint,
                                      bool with_security) {
    std::lock_guard lock(lock_);
    if (!server_) server_ = std::make_unique<os::rpc_server>();
    // A second interface may go on an endpoint this server already listens on, so
    // duplicate_endpoint is no failure here.
    if (const int rc = server_->listen(endpoint);
        rc != os::rpc_status::ok && rc != os::rpc_status::duplicate_endpoint)
        return rc;
    if (!with_security) iface.security = nullptr;
    // The id is copied first because iface is moved into the server on the next line.
    const os::rpc_syntax_id id = iface.id;
    if (const int rc = server_->register_interface(std::move(iface)); rc != os::rpc_status::ok) return rc;
    interfaces_.push_back(id);
    return os::rpc_status::ok;
}

int gmv_rpc_object::register_interface(os::rpc_interface iface) {
    std::lock_guard lock(lock_);
    if (!server_) server_ = std::make_unique<os::rpc_server>();
    const os::rpc_syntax_id id = iface.id;
    if (const int rc = server_->register_interface(std::move(iface)); rc != os::rpc_status::ok) return rc;
    interfaces_.push_back(id);
    return os::rpc_status::ok;
}

int gmv_rpc_object::unregister_all() {
    // The server is moved into this local under the lock and stopped after it. A registration that
    // comes later finds server_ null and creates a new one.
    std::unique_ptr<os::rpc_server> server;
    bool had_interfaces = false;
    {
        std::lock_guard lock(lock_);
        server.swap(server_);
        had_interfaces = !interfaces_.empty();
        interfaces_.clear();
    }
    // Outside the lock: the rundowns that stopping runs may take a while and call out.
    if (server) server->stop();
    // The list belongs to the whole process, so an object that registered nothing, such as one
    // used only for a binding, must not empty it when it is destroyed.
    if (had_interfaces) admitted_processes::clear();
    return os::rpc_status::ok;
}

size_t gmv_rpc_object::registered_interfaces() const {
    std::lock_guard lock(lock_);
    return interfaces_.size();
}

int gmv_rpc_object::bind(std::string_view endpoint, const os::rpc_syntax_id& iface) {
    if (!os::valid_object_name(endpoint, os::max_endpoint_name))
        return os::rpc_status::invalid_endpoint_format;
    auto binding = std::make_unique<os::rpc_client>(endpoint, iface);
    std::lock_guard lock(lock_);
    endpoint_ = std::string(endpoint);
    binding_ = std::move(binding);
    return os::rpc_status::ok;
}

int gmv_rpc_object::free_binding() {
    // Declared before the lock guard and so destroyed after it: the old client is torn down once
    // the lock is released.
    std::unique_ptr<os::rpc_client> binding;
    std::lock_guard lock(lock_);
    binding.swap(binding_);
    return os::rpc_status::ok;
}

namespace admitted_processes {
namespace {

struct entry {
    int32_t pid;
    bool verified;
    std::string executable;  // the image the checks passed for
};

struct admitted_list {
    std::mutex lock;
    std::vector<entry> entries;
};

admitted_list& list() {
    static admitted_list instance;
    return instance;
}

// The pointer leads into the vector, so the caller must hold the list's lock for as long as it
// uses it; an add may move the entries.
entry* first_of(admitted_list& l, int32_t pid) {
    auto it =
        std::find_if(l.entries.begin(), l.entries.end(), [pid](const entry& e) { return e.pid == pid; });
    return it == l.entries.end() ? nullptr : &*it;
}

}  // namespace

void add(int32_t pid) {
    auto& l = list();
    std::lock_guard lock(l.lock);
    l.entries.push_back({pid, false, {}});
}

state find(int32_t pid, const std::string& executable) {
    auto& l = list();
    std::lock_guard lock(l.lock);
    const entry* e = first_of(l, pid);
    if (e == nullptr) return state::absent;
    return e->verified && e->executable == executable ? state::verified : state::pending;
}

// A pid that was not admitted is ignored: verification alone never creates an entry.
void mark_verified(int32_t pid, const std::string& executable) {
    auto& l = list();
    std::lock_guard lock(l.lock);
    if (entry* e = first_of(l, pid)) {
        e->verified = true;
        e->executable = executable;
    }
}

void clear() {
    auto& l = list();
    std::lock_guard lock(l.lock);
    l.entries.clear();
}

}  // namespace admitted_processes

// Takes the object's lock and then the list's. The list functions never take an object's lock, so
// the two cannot block each other.
void gmv_rpc_object::admit_process(int32_t pid) {
    std::lock_guard lock(lock_);
    admitted_processes::add(pid);
}
