// The meeting client's link as the receiver serves it: one connection to the server interface
// with its real procedures (connect, start, stop, set_flag, set_display_mode, set_params,
// command, send_data, disconnect) over the application core, whose servers are the program's
// doubles (they listen on no port) and whose window is a fake. Connect calls the callback
// interface this process serves at the caller's callback endpoint, as the meeting client does.
//
// The first byte: bit 0 the interface's own admission check runs (the caller, this process, is
// then refused at bind, being no signed meeting client; bit 1 puts it on the admitted list
// first, so that it is refused at its signature); otherwise the caller counts as admitted. Bit 2:
// the rest of the input is the connection's byte stream, cut into fragments by the server's
// fragment reader from a socket; otherwise it is a script of calls after a bind, each an
// operation byte, a 16-bit big-endian length and that many bytes of stub:
//   bits 0-3  the procedure number (9 to 15 are none)
//   bit 4     the stub starts with the context handle the last connect handed out
//   bit 5     the request comes in two fragments
//   bit 6     the request names a presentation context that was never bound
// What must hold: a refused caller reaches no procedure (no core is ever made for it); every
// core a connection made is disconnected and released when the connection ends; whatever comes,
// the receiver answers with PDUs it can parse.
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "app/gmv_rpc_object.h"
#include "app/if_miravon_impl.h"
#include "app/miravon_client.h"
#include "app/mv_rpc_server.h"
#include "common/platform/util/thread_mgr.h"
#include "fake_main_window.h"
#include "os/process.h"
#include "os/rpc_ndr.h"
#include "os/rpc_pdu.h"
#include "os/rpc_server.h"
#include "os/rpc_socket.h"
#include "server_doubles.h"
#include "support/recording_liveplay.h"

namespace {

using bytes = std::vector<uint8_t>;

// The callback interface of a meeting client that answers 0 to everything.
os::rpc_interface quiet_sink() {
    os::rpc_interface iface;
    iface.id = miravon_callback_interface_id();
    iface.procedures.resize(2);
    for (auto& p : iface.procedures) {
        p = [](os::rpc_call& call) -> uint32_t {
            os::ndr_writer(&call.response()).put_i32(0);
            return 0;
        };
    }
    return iface;
}

struct meeting_link {
    std::string runtime;
    os::rpc_server callbacks;
    miravon::test::recording_liveplay_scope recording;
    miravon::test::server_doubles servers;
    miravon::test::fake_main_window window;
    std::shared_ptr<const os::rpc_interface> served;
    std::shared_ptr<const os::rpc_interface> checked;

    meeting_link() {
        char folder[] = "/tmp/vx-rpc-fuzz-XXXXXX";
        runtime = mkdtemp(folder);
        // The core's settings and caches stay out of the user's folders, as in the tests.
        setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
        setenv("XDG_CONFIG_HOME", (runtime + "/config").c_str(), 1);
        setenv("XDG_CACHE_HOME", (runtime + "/cache").c_str(), 1);
        if (tvn::util_init() != 0) std::abort();
        uint32_t session = 0;
        if (!os::process_session_id(getpid(), &session) || callbacks.register_interface(quiet_sink()) != 0 ||
            callbacks.listen(make_endpoint_name("gmvhostsink", session, getpid())) != 0)
            std::abort();
        mv_rpc_hooks hooks;
        hooks.create_core = [this] { return create_miravon_object(&window, &servers); };
        os::rpc_interface iface = mv_rpc_server_interface(hooks);
        checked = std::make_shared<const os::rpc_interface>(iface);
        iface.security = [](const os::rpc_syntax_id&, const os::rpc_caller&) -> uint32_t { return 0; };
        served = std::make_shared<const os::rpc_interface>(std::move(iface));
    }
    ~meeting_link() {
        callbacks.stop();
        std::error_code ignored;
        std::filesystem::remove_all(runtime, ignored);
    }
};

meeting_link& the_link() {
    static meeting_link l;
    return l;
}

// Each PDU of `out` must parse as what a server sends; the stub of a response to a connect is
// the context handle.
void read_replies(const bytes& out, bool connect, bytes* handle) {
    size_t at = 0;
    while (out.size() - at >= os::rpc_pdu::header_bytes) {
        const size_t length = os::rpc_pdu::declared_length(out.data() + at);
        if (length < os::rpc_pdu::header_bytes || length > out.size() - at) std::abort();
        const std::span<const uint8_t> pdu(out.data() + at, length);
        os::rpc_pdu::header h;
        if (!os::rpc_pdu::parse_header(pdu, &h)) std::abort();
        os::rpc_pdu::response_body response;
        if (connect && os::rpc_pdu::parse_response(pdu, &response) && response.stub.size() >= 20)
            handle->assign(response.stub.begin(), response.stub.begin() + 20);
        at += length;
    }
    if (at != out.size()) std::abort();
}

// Hands each fragment of `pdus` to the association; false once it closes the connection.
bool feed(os::rpc_association& association, const bytes& pdus, bool connect, bytes* handle) {
    bytes out;
    for (size_t at = 0; at < pdus.size();) {
        const size_t length = os::rpc_pdu::declared_length(pdus.data() + at);
        out.clear();
        const bool keep = association.receive(std::span<const uint8_t>(pdus.data() + at, length), &out);
        read_replies(out, connect, handle);
        at += length;
        if (!keep) return false;
    }
    return true;
}

void serve_stream(os::rpc_association& association, const uint8_t* data, size_t size) {
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) std::abort();
    const os::unique_fd ours(pair[0]), theirs(pair[1]);
    // The input fits the socket's buffer (libFuzzer's inputs are small); then the peer is gone.
    for (size_t at = 0; at < size;) {
        const ssize_t n = write(theirs.get(), data + at, size - at);
        if (n <= 0) std::abort();
        at += static_cast<size_t>(n);
    }
    shutdown(theirs.get(), SHUT_WR);
    os::fragment_reader reader;
    bytes fragment, out;
    while (reader.next(ours.get(), -1, os::rpc_clock::now() + std::chrono::seconds(5),
                       std::chrono::seconds(5), &fragment) == os::io_result::ok) {
        out.clear();
        const bool keep = association.receive(fragment, &out);
        bytes unused;
        read_replies(out, false, &unused);
        if (!keep) break;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > 60000) return 0;
    meeting_link& l = the_link();
    const uint8_t mode = data[0];
    const bool checked = (mode & 1) != 0;
    if (mode & 2) admitted_processes::add(getpid());
    const std::shared_ptr<const os::rpc_interface> iface = checked ? l.checked : l.served;
    {
        os::rpc_caller caller;
        caller.pid = getpid();
        caller.uid = geteuid();
        caller.gid = getegid();
        caller.executable = "/proc/self/exe";
        os::rpc_association association(
            [&](const os::rpc_syntax_id& id) { return id == iface->id ? iface : nullptr; }, caller, "miravon",
            64 * 1024);
        if (mode & 4) {
            serve_stream(association, data + 1, size - 1);
        } else {
            os::rpc_pdu::bind_body bind;
            bind.max_xmit_frag = bind.max_recv_frag = os::rpc_pdu::max_fragment;
            bind.items.push_back({0, iface->id, {os::ndr20_syntax()}});
            bytes pdus, handle;
            os::rpc_pdu::append_bind(&pdus, 1, bind);
            bool open = feed(association, pdus, false, &handle);
            uint32_t call_id = 2;
            for (size_t at = 1; open && at + 3 <= size; ++call_id) {
                const uint8_t op = data[at];
                const size_t length = std::min<size_t>(data[at + 1] << 8 | data[at + 2], size - at - 3);
                bytes stub;
                if ((op & 16) && !handle.empty()) stub = handle;
                stub.insert(stub.end(), data + at + 3, data + at + 3 + length);
                at += 3 + length;
                const uint16_t context = (op & 64) ? 1 : 0;
                const uint16_t opnum = op & 15;
                const size_t limit = (op & 32) ? os::rpc_pdu::request_header_bytes +
                                                     std::max<size_t>(8, (stub.size() / 2 + 7) / 8 * 8)
                                               : os::rpc_pdu::max_fragment;
                pdus.clear();
                os::rpc_pdu::append_request(&pdus, call_id, context, opnum, stub,
                                            static_cast<uint16_t>(limit));
                if (opnum == kOpConnect) handle.clear();
                open = feed(association, pdus, opnum == kOpConnect, &handle);
            }
        }
        if (checked && mv_rpc_connection_count() != 0) std::abort();  // a refused caller made a core
    }
    if (mv_rpc_connection_count() != 0) std::abort();  // the rundown disconnected every core
    admitted_processes::clear();
    return 0;
}
