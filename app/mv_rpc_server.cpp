#include "app/mv_rpc_server.h"

#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "app/gmv_rpc_object.h"
#include "app/miravon_client.h"
#include "app/verify_signature_helper.h"
#include "os/byte_order.h"
#include "os/process.h"
#include "os/rpc_ndr.h"

namespace {

// Each connected core and the callback client made with it. Procedures and rundowns of
// several connections reach it at once; the lock guards the map only, never a call into a
// core or a client.
struct context_map {
    std::mutex lock;
    std::map<if_miravon*, std::unique_ptr<miravon_client>> clients;
};

context_map& mv_rpc_context_map() {
    static context_map map;
    return map;
}

bool is_connected(if_miravon* core) {
    auto& m = mv_rpc_context_map();
    std::lock_guard lock(m.lock);
    return m.clients.count(core) != 0;
}

}  // namespace

const os::rpc_syntax_id& miravon_server_interface_id() {
    static const os::rpc_syntax_id id{*os::rpc_uuid::parse("738f55c6-0607-41ad-a00e-1ffd721e8588"), 1, 0};
    return id;
}

if_miravon* mv_rpc_connect(const mv_rpc_hooks& hooks, int32_t caller_pid, int32_t cookie) {
    auto client = std::make_unique<rpc_miravon_client>(caller_pid);
    client->cookie = cookie;
    if (client->on_notify(kNotifyConnected, static_cast<int32_t>(getpid()), nullptr, 0) ==
        kCallbackCallFailed)
        return nullptr;
    if_miravon* core = hooks.create_core ? hooks.create_core() : nullptr;
    if (core == nullptr) return nullptr;
    core->init(client.get());
    auto& m = mv_rpc_context_map();
    std::lock_guard lock(m.lock);
    m.clients.emplace(core, std::move(client));
    return core;
}

namespace {

// Disconnects the core; *last tells whether its entry was the last one in the map, seen in the
// same step as its removal, so that of several connections ending at once exactly one is last.
bool disconnect(if_miravon** context, bool* last) {
    if (context == nullptr || *context == nullptr) return false;
    if_miravon* core = *context;
    std::unique_ptr<miravon_client> client;
    {
        auto& m = mv_rpc_context_map();
        std::lock_guard lock(m.lock);
        const auto it = m.clients.find(core);
        if (it == m.clients.end()) return false;
        client = std::move(it->second);
        m.clients.erase(it);
        *last = m.clients.empty();
    }
    core->uninit();
    core->release();
    client.reset();  // frees its binding
    *context = nullptr;
    return true;
}

}  // namespace

bool mv_rpc_disconnect(if_miravon** context) {
    bool last = false;
    return disconnect(context, &last);
}

void mv_rpc_context_rundown(const mv_rpc_hooks& hooks, if_miravon* context) {
    if (!is_connected(context)) return;
    context->stop();
    bool last = false;
    if (disconnect(&context, &last) && last && hooks.set_exit_event) hooks.set_exit_event();
}

size_t mv_rpc_connection_count() {
    auto& m = mv_rpc_context_map();
    std::lock_guard lock(m.lock);
    return m.clients.size();
}

namespace {

// The image a verdict holds for: the path the caller runs and the very file behind it (device,
// inode and change time), so that a process that comes to run another file, even at the same
// path, is checked again. Empty when the caller's image is unknown.
std::string image_identity(const os::rpc_caller& caller) {
    struct stat st {};
    if (caller.executable.empty() || caller.executable_fd < 0 || fstat(caller.executable_fd, &st) != 0)
        return {};
    return caller.executable + '\0' + std::to_string(st.st_dev) + ':' + std::to_string(st.st_ino) + ':' +
           std::to_string(st.st_ctim.tv_sec) + '.' + std::to_string(st.st_ctim.tv_nsec);
}

}  // namespace

uint32_t rpc_security_callback(const os::rpc_syntax_id&, const os::rpc_caller& caller) {
    using admitted_processes::state;
    const std::string image = image_identity(caller);
    const state admitted = admitted_processes::find(caller.pid, image);
    if (admitted == state::absent) return os::rpc_status::access_denied;
    // The session and the user are cheap to ask and can change with a reused process id, so
    // they are checked on every connection; the signature only once per image.
    uint32_t theirs = 0;
    uint32_t ours = 0;
    if (caller.uid != geteuid() || !os::process_session_id(caller.pid, &theirs) ||
        !os::process_session_id(getpid(), &ours) || theirs != ours)
        return os::rpc_status::access_denied;
    if (admitted == state::verified) return os::rpc_status::ok;
    // The caller is judged by the image it runs: its bytes are read from the descriptor the
    // server opened on it; its path only tells where its signature lies (beside the file it was
    // started from) and what it is called. A signature found there proves nothing for other bytes.
    if (image.empty() || caller.executable.size() >= kMaxCallerImagePath ||
        !verify_signature_helper::instance().check_open_file(caller.executable_fd, caller.executable,
                                                             kCheckRpcClient))
        return os::rpc_status::access_denied;
    admitted_processes::mark_verified(caller.pid, image);
    return os::rpc_status::ok;
}

namespace {

using os::ndr_reader;
using os::ndr_writer;
using os::rpc_call;
using os::rpc_context_handle;

// The core behind the context handle that starts the stub: null for the null handle, a fault
// for a handle this connection does not hold.
uint32_t read_core(rpc_call& call, ndr_reader& in, if_miravon** core) {
    rpc_context_handle handle;
    if (!in.get_context(&handle)) return os::rpc_status::bad_stub_data;
    void* value = nullptr;
    if (const uint32_t fault = call.find_context(handle, &value); fault != 0) return fault;
    *core = static_cast<if_miravon*>(value);
    return 0;
}

uint32_t reply_bool(rpc_call& call, bool result) {
    ndr_writer(&call.response()).put_bool(result);
    return 0;
}

uint32_t connect_stub(const mv_rpc_hooks& hooks, rpc_call& call) {
    ndr_reader in(call.request());
    int32_t cookie = 0;
    if (!in.get_i32(&cookie)) return os::rpc_status::bad_stub_data;
    if_miravon* core = mv_rpc_connect(hooks, call.caller().pid, cookie);
    rpc_context_handle handle;
    if (core != nullptr) {
        try {
            handle = call.open_context(core);
        } catch (...) {
            mv_rpc_disconnect(&core);
            throw;
        }
    }
    ndr_writer(&call.response()).put_context(handle);
    return 0;
}

// start, set_flag, set_display_mode: (context, 32-bit value) → boolean.
template <typename Forward>
os::rpc_procedure value_stub(Forward forward) {
    return [forward](rpc_call& call) -> uint32_t {
        ndr_reader in(call.request());
        if_miravon* core = nullptr;
        if (const uint32_t fault = read_core(call, in, &core); fault != 0) return fault;
        int32_t value = 0;
        if (!in.get_i32(&value)) return os::rpc_status::bad_stub_data;
        return reply_bool(call, core != nullptr && forward(core, value));
    };
}

uint32_t stop_stub(rpc_call& call) {
    ndr_reader in(call.request());
    if_miravon* core = nullptr;
    if (const uint32_t fault = read_core(call, in, &core); fault != 0) return fault;
    return reply_bool(call, core != nullptr && core->stop());
}

// set_params, send_data: (context, key or type, bytes or null sized by len, len) → boolean.
template <typename Forward>
os::rpc_procedure data_stub(Forward forward) {
    return [forward](rpc_call& call) -> uint32_t {
        ndr_reader in(call.request());
        if_miravon* core = nullptr;
        if (const uint32_t fault = read_core(call, in, &core); fault != 0) return fault;
        int32_t key = 0;
        std::span<const uint8_t> data;
        bool present = false;
        int32_t len = 0;
        in.get_i32(&key);
        in.get_unique_conformant_bytes(&data, &present);
        in.get_i32(&len);
        if (!in.ok() || (present && data.size() != static_cast<uint32_t>(len)))
            return os::rpc_status::bad_stub_data;
        return reply_bool(call, core != nullptr && forward(core, key, present ? data.data() : nullptr, len));
    };
}

mv_command_record read_record(const uint8_t* p) {
    mv_command_record r;
    r.kind = static_cast<int32_t>(os::load_le32(p));
    r.x = static_cast<int32_t>(os::load_le32(p + 4));
    r.y = static_cast<int32_t>(os::load_le32(p + 8));
    r.width = static_cast<int32_t>(os::load_le32(p + 12));
    r.height = static_cast<int32_t>(os::load_le32(p + 16));
    r.reserved = os::load_le32(p + 20);
    r.window_id = static_cast<int32_t>(os::load_le32(p + 24));
    return r;
}

void write_record(const mv_command_record& r, uint8_t* p) {
    os::store_le32(p, static_cast<uint32_t>(r.kind));
    os::store_le32(p + 4, static_cast<uint32_t>(r.x));
    os::store_le32(p + 8, static_cast<uint32_t>(r.y));
    os::store_le32(p + 12, static_cast<uint32_t>(r.width));
    os::store_le32(p + 16, static_cast<uint32_t>(r.height));
    os::store_le32(p + 20, r.reserved);
    os::store_le32(p + 24, static_cast<uint32_t>(r.window_id));
}

// (context, record in and out sized by len, len) → boolean. A record shorter than 28 bytes
// goes back untouched with false; the core never sees it.
uint32_t command_stub(rpc_call& call) {
    ndr_reader in(call.request());
    if_miravon* core = nullptr;
    if (const uint32_t fault = read_core(call, in, &core); fault != 0) return fault;
    std::span<const uint8_t> bytes;
    int32_t len = 0;
    in.get_conformant_bytes(&bytes);
    in.get_i32(&len);
    if (!in.ok() || bytes.size() != static_cast<uint32_t>(len)) return os::rpc_status::bad_stub_data;
    std::vector<uint8_t> record(bytes.begin(), bytes.end());
    bool result = false;
    if (core != nullptr && record.size() >= mv_command_record::kBytes) {
        mv_command_record r = read_record(record.data());
        result = core->command(&r);
        write_record(r, record.data());
    }
    ndr_writer out(&call.response());
    out.put_conformant_bytes(record);
    out.put_bool(result);
    return 0;
}

// (context in and out) → boolean; the context comes back null once disconnected.
uint32_t disconnect_stub(rpc_call& call) {
    ndr_reader in(call.request());
    rpc_context_handle handle;
    if (!in.get_context(&handle)) return os::rpc_status::bad_stub_data;
    void* value = nullptr;
    if (const uint32_t fault = call.find_context(handle, &value); fault != 0) return fault;
    auto* core = static_cast<if_miravon*>(value);
    const bool result = mv_rpc_disconnect(&core);
    if (result) {
        call.close_context(handle);
        handle = {};
    }
    ndr_writer out(&call.response());
    out.put_context(handle);
    out.put_bool(result);
    return 0;
}

}  // namespace

os::rpc_interface mv_rpc_server_interface(mv_rpc_hooks hooks) {
    const auto shared = std::make_shared<const mv_rpc_hooks>(std::move(hooks));
    os::rpc_interface iface;
    iface.id = miravon_server_interface_id();
    iface.procedures.resize(kOpDisconnect + 1);
    iface.procedures[kOpConnect] = [shared](rpc_call& call) { return connect_stub(*shared, call); };
    iface.procedures[kOpStart] =
        value_stub([](if_miravon* core, int32_t flags) { return core->start(flags); });
    iface.procedures[kOpStop] = stop_stub;
    iface.procedures[kOpSetFlag] =
        value_stub([](if_miravon* core, int32_t value) { return core->set_flag(value != 0); });
    iface.procedures[kOpSetDisplayMode] =
        value_stub([](if_miravon* core, int32_t mode) { return core->set_display_mode(mode); });
    iface.procedures[kOpSetParams] = data_stub([](if_miravon* core, int32_t key, const uint8_t* data,
                                                  int32_t len) { return core->set_params(key, data, len); });
    iface.procedures[kOpCommand] = command_stub;
    iface.procedures[kOpSendData] = data_stub([](if_miravon* core, int32_t type, const uint8_t* data,
                                                 int32_t len) { return core->send_data(type, data, len); });
    iface.procedures[kOpDisconnect] = disconnect_stub;
    iface.security = rpc_security_callback;
    iface.rundown = [shared](void* context) {
        mv_rpc_context_rundown(*shared, static_cast<if_miravon*>(context));
    };
    return iface;
}
