#include "tools/meeting-client/meeting_client.h"

#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "app/gmv_rpc_object.h"
#include "app/miravon_client.h"
#include "app/mv_rpc_server.h"
#include "os/process.h"
#include "os/rpc_client.h"
#include "os/rpc_ndr.h"
#include "os/rpc_server.h"

namespace {

constexpr const char* kHelp =
    "Usage: meeting-client [--no-connect] [--cookie N] [--flags N] [--timeout SECONDS]\n"
    "\n"
    "A stand-in for the video-meeting client. It starts the receiver (the program\n"
    "\"miravon\" in this program's folder) in client mode with a start event, an exit\n"
    "event and its own process id, waits until the receiver is ready, connects to it\n"
    "and starts it, and prints what the receiver reports. Press Enter or Ctrl-C to stop\n"
    "the receiver through its exit event; the receiver also ends by itself when this\n"
    "program ends.\n"
    "\n"
    "Options:\n"
    "  --no-connect       only start the receiver and wait; no connection\n"
    "  --cookie N         the cookie to connect with (default 1)\n"
    "  --flags N          the flags to start the receiver with (default 0)\n"
    "  --timeout SECONDS  how long the receiver may take to start (default 30)\n"
    "\n"
    "Signatures. This program starts the receiver only when its image carries a valid\n"
    "signature of the build's publisher, and the receiver lets this program in only\n"
    "when its image does too. A signature is a detached CMS signature \"<file>.p7s\"\n"
    "beside the file, by a code-signing certificate whose common name is the\n"
    "publisher, under a root certificate the build trusts:\n"
    "  1. configure the build with your root and publisher, for example\n"
    "       make CMAKE_FLAGS='-DMIRAVON_TRUST_ANCHORS=/path/root.pem\n"
    "                         -DMIRAVON_TRUST_PUBLISHER=\"Example Publisher\"'\n"
    "     (in a fresh build folder, or with `make clean` first);\n"
    "  2. sign both programs with the publisher's certificate and key:\n"
    "       for f in build/bin/miravon build/bin/meeting-client; do\n"
    "         openssl cms -sign -binary -in $f -signer publisher.pem \\\n"
    "           -inkey publisher.key -outform DER -out $f.p7s; done\n"
    "     (sign again after every build).\n"
    "See README.md, \"Client mode\", for making the root and the certificate.\n";

std::mutex g_out;

void say(const std::string& line) {
    std::lock_guard hold(g_out);
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
}

bool parse_int(const char* text, int32_t* value) {
    if (text == nullptr) return false;
    const char* end = text + std::strlen(text);
    const auto [p, ec] = std::from_chars(text, end, *value);
    return ec == std::errc() && p == end && p != text;
}

std::string own_endpoint(const char* prefix, pid_t pid) {
    uint32_t session = 0;
    os::process_session_id(pid, &session);
    return make_endpoint_name(prefix, session, pid);
}

// --- the callback interface the receiver calls ----------------------------------------------

os::rpc_interface callback_interface() {
    os::rpc_interface iface;
    iface.id = miravon_callback_interface_id();
    iface.procedures.resize(2);
    iface.procedures[kCallbackOpData] = [](os::rpc_call& call) -> uint32_t {
        os::ndr_reader in(call.request());
        int32_t cookie = 0;
        std::span<const uint8_t> data;
        uint32_t length = 0;
        in.get_i32(&cookie);
        in.get_conformant_bytes(&data);
        in.get_u32(&length);
        if (!in.ok() || data.size() != length) return os::rpc_status::bad_stub_data;
        say("data cookie=" + std::to_string(cookie) + " len=" + std::to_string(length));
        os::ndr_writer(&call.response()).put_i32(0);
        return os::rpc_status::ok;
    };
    iface.procedures[kCallbackOpNotify] = [](os::rpc_call& call) -> uint32_t {
        os::ndr_reader in(call.request());
        int32_t cookie = 0, code = 0, value = 0;
        std::span<const uint8_t> data;
        bool present = false;
        uint32_t length = 0;
        in.get_i32(&cookie);
        in.get_i32(&code);
        in.get_i32(&value);
        in.get_unique_conformant_bytes(&data, &present);
        in.get_u32(&length);
        if (!in.ok() || (present && data.size() != length)) return os::rpc_status::bad_stub_data;
        say("notify cookie=" + std::to_string(cookie) + " code=" + std::to_string(code) +
            " value=" + std::to_string(value) + " len=" + std::to_string(length));
        os::ndr_writer(&call.response()).put_i32(0);
        return os::rpc_status::ok;
    };
    return iface;
}

// --- calls on the receiver's server interface -------------------------------------------------

// A reply that must hold exactly what `read` takes.
template <typename Read>
int round_trip(os::rpc_client& client, uint16_t opnum, const std::vector<uint8_t>& request, Read read) {
    std::vector<uint8_t> reply;
    if (const int rc = client.call(opnum, request, &reply); rc != os::rpc_status::ok) return rc;
    os::ndr_reader in(reply);
    return read(in) && in.ok() && in.remaining() == 0 ? os::rpc_status::ok : os::rpc_status::bad_stub_data;
}

int call_connect(os::rpc_client& client, int32_t cookie, os::rpc_context_handle* context) {
    std::vector<uint8_t> request;
    os::ndr_writer(&request).put_i32(cookie);
    return round_trip(client, kOpConnect, request,
                      [&](os::ndr_reader& in) { return in.get_context(context); });
}

int call_start(os::rpc_client& client, const os::rpc_context_handle& context, int32_t flags, bool* result) {
    std::vector<uint8_t> request;
    os::ndr_writer w(&request);
    w.put_context(context);
    w.put_i32(flags);
    return round_trip(client, kOpStart, request, [&](os::ndr_reader& in) { return in.get_bool(result); });
}

int call_disconnect(os::rpc_client& client, os::rpc_context_handle* context, bool* result) {
    std::vector<uint8_t> request;
    os::ndr_writer(&request).put_context(*context);
    return round_trip(client, kOpDisconnect, request,
                      [&](os::ndr_reader& in) { return in.get_context(context) && in.get_bool(result); });
}

// A descriptor to wait on beside the receiver.
struct fd_waitable final : os::waitable {
    explicit fd_waitable(int fd) : fd_(fd) {}
    int fd() const override { return fd_; }
    bool acquire() override { return true; }
    int fd_;
};

struct options {
    bool connect = true;
    int32_t cookie = 1;
    int32_t flags = 0;
    int32_t timeout_s = 30;
};

// 0 parsed, 1 help shown, 2 bad arguments.
int parse(int argc, char** argv, options* o) {
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
        if (a == "--help" || a == "-h") {
            std::fputs(kHelp, stdout);
            return 1;
        }
        if (a == "--no-connect") {
            o->connect = false;
        } else if (a == "--cookie" && parse_int(value, &o->cookie) && o->cookie != 0) {
            ++i;
        } else if (a == "--flags" && parse_int(value, &o->flags)) {
            ++i;
        } else if (a == "--timeout" && parse_int(value, &o->timeout_s) && o->timeout_s > 0 &&
                   o->timeout_s <= 3600) {
            ++i;
        } else {
            std::fprintf(stderr, "meeting-client: bad argument '%s' (see meeting-client --help)\n",
                         a.c_str());
            return 2;
        }
    }
    return 0;
}

void report_exit(meeting_client& client, int ms) {
    int status = 0;
    if (!client.wait_child_exit(ms, &status)) {
        say("receiver did not end");
    } else if (WIFEXITED(status)) {
        say("exited status=" + std::to_string(WEXITSTATUS(status)));
    } else {
        say("exited signal=" + std::to_string(WTERMSIG(status)));
    }
}

}  // namespace

bool meeting_client::on_server_process_ended() {
    ended_.set();
    return true;
}

int meeting_client_main(int argc, char** argv) {
    options o;
    if (const int r = parse(argc, argv, &o); r != 0) return r == 1 ? 0 : 2;

    // Ctrl-C and termination arrive as a descriptor to wait on, in every thread.
    sigset_t stops;
    sigemptyset(&stops);
    sigaddset(&stops, SIGINT);
    sigaddset(&stops, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stops, nullptr);
    const int signals = signalfd(-1, &stops, SFD_CLOEXEC);

    // The receiver's first call, on connect, comes to this endpoint.
    os::rpc_server sink;
    sink.register_interface(callback_interface());
    if (o.connect) {
        if (const int rc = sink.listen(own_endpoint("gmvhostsink", getpid())); rc != os::rpc_status::ok) {
            std::fprintf(stderr, "meeting-client: cannot serve the callback endpoint (status %d)\n", rc);
            return 1;
        }
    }

    meeting_client client;
    client.set_start_timeout(std::chrono::seconds(o.timeout_s));
    if (!client.launch()) {
        std::fprintf(
            stderr,
            "meeting-client: the receiver did not start: it must be in this program's folder, carry a "
            "valid signature and set its start event within %d s (see meeting-client --help)\n",
            o.timeout_s);
        return 1;
    }
    const pid_t receiver = client.child_pid();
    const std::string endpoint = own_endpoint("miravon", receiver);
    say("started pid=" + std::to_string(receiver) + " endpoint=" + endpoint);

    os::rpc_client link(endpoint, miravon_server_interface_id());
    os::rpc_context_handle context;
    if (o.connect) {
        if (const int rc = call_connect(link, o.cookie, &context); rc != os::rpc_status::ok) {
            say("connect failed status=" + std::to_string(rc));
        } else if (context.is_null()) {
            say("connect refused (null context)");
        } else {
            say("connected");
            bool result = false;
            if (const int rc = call_start(link, context, o.flags, &result); rc != os::rpc_status::ok) {
                say("start failed status=" + std::to_string(rc));
            } else {
                say(std::string("start result=") + (result ? "1" : "0"));
            }
        }
    }

    fd_waitable input(STDIN_FILENO), stop(signals);
    os::waitable* const waits[] = {&client.receiver_ended(), &stop, &input};
    const int woke = os::wait_any(waits, -1);
    if (woke == 0) {
        say("receiver ended");
        report_exit(client, 10000);
        return 0;
    }
    if (!context.is_null()) {
        bool result = false;
        call_disconnect(link, &context, &result);
    }
    link.disconnect();
    client.stop_child();
    report_exit(client, 15000);
    return 0;
}
