// Both ends of the meeting-client link in a second process, for the tests and peer scripts:
//   serve <admitted pid>   the application's RPC server over fake cores, on
//                          "miravon<session><pid>" (admitted pid 0: no security callback),
//                          until stdin closes
//   client <endpoint> <op>...   a fake meeting client: serves its own "gmvhostsink<session>
//                          <pid>" and runs the ops in order against the server at <endpoint>:
//                          wait (reads a line), new-login, connect:COOKIE, start:FLAGS,
//                          disconnect, hold (until stdin closes),
//                          exec:PATH (runs PATH as "client <endpoint> <the ops left>")
// Every line it prints is flushed at once. The program carries a version resource (1.2.3.4),
// so that a signed copy of it passes the checks the server makes of its callers.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <mutex>
#include <string>
#include <vector>

#include "app/gmv_rpc_object.h"
#include "app/image_version.h"
#include "app/mv_rpc_server.h"
#include "fake_meeting_link.h"
#include "fake_miravon_core.h"
#include "os/process.h"
#include "os/rpc_server.h"

namespace {

struct fixed_info_note {
    uint32_t namesz, descsz, type;
    char name[8];
    uint32_t signature, version_ms, version_ls;
};

__attribute__((MIRAVON_NOTE_ATTRIBUTES))
const fixed_info_note kVersion = {8, 12, 1, "Miravon", 0xFEEF04BDu, (1u << 16) | 2u, (3u << 16) | 4u};

using namespace miravon::test;

std::mutex g_out;

void say(const std::string& line) {
    std::lock_guard lock(g_out);
    std::cout << line << std::endl;
}

bool read_line() {
    char c = 0;
    while (read(0, &c, 1) == 1)
        if (c == '\n') return true;
    return false;
}

void wait_for_stdin_close() {
    while (read_line()) {
    }
}

std::string own_endpoint(const char* prefix) {
    uint32_t session = 0;
    os::process_session_id(getpid(), &session);
    return make_endpoint_name(prefix, session, getpid());
}

int serve(int32_t admitted) {
    call_log log;
    log.echo = say;
    fake_core_factory cores(&log);
    gmv_rpc_object rpc;
    if (admitted != 0) rpc.admit_process(admitted);
    const std::string endpoint = own_endpoint("miravon");
    const int rc = rpc.register_endpoint(
        mv_rpc_server_interface({cores.as_hook(), [] { say("exit event"); }}), endpoint, admitted != 0);
    if (rc != 0) {
        say("error=" + std::to_string(rc));
        return 1;
    }
    say("listening " + endpoint);
    wait_for_stdin_close();
    rpc.unregister_all();
    say("stopped");
    return 0;
}

int client(char* self_endpoint, int argc, char** argv) {
    const std::string endpoint = self_endpoint;
    call_log log;
    log.echo = say;
    os::rpc_server sink;
    sink.register_interface(make_fake_sink_interface(&log));
    if (const int rc = sink.listen(own_endpoint("gmvhostsink")); rc != 0) {
        say("sink error=" + std::to_string(rc));
        return 1;
    }
    os::rpc_client server(endpoint, server_interface_id());
    std::vector<os::rpc_context_handle> contexts;
    for (int i = 0; i < argc; ++i) {
        const std::string op = argv[i];
        std::string arg = op.find(':') == std::string::npos ? "" : op.substr(op.find(':') + 1);
        if (op == "wait") {
            read_line();
        } else if (op == "new-login") {
            // Setting the login user starts a new login session; only a privileged process may.
            uint32_t before = 0, after = 0;
            os::process_session_id(getpid(), &before);
            std::ofstream("/proc/self/loginuid") << geteuid() << std::flush;
            say(os::process_session_id(getpid(), &after) && after != before ? "new session"
                                                                            : "login refused");
        } else if (op.starts_with("connect:")) {
            os::rpc_context_handle ctx;
            const int rc = call_connect(server, std::stoi(arg), &ctx);
            if (rc != 0) {
                say("error=" + std::to_string(rc));
                continue;
            }
            say(std::string("context=") + (ctx.is_null() ? "null" : "yes"));
            if (!ctx.is_null()) contexts.push_back(ctx);
        } else if (op.starts_with("start:") && !contexts.empty()) {
            bool result = false;
            const int rc = call_with_int(server, op_start, contexts.back(), std::stoi(arg), &result);
            say(rc != 0 ? "error=" + std::to_string(rc) : std::string("result=") + (result ? "1" : "0"));
        } else if (op == "disconnect" && !contexts.empty()) {
            bool result = false;
            const int rc = call_disconnect(server, &contexts.back(), &result);
            say(rc != 0 ? "error=" + std::to_string(rc) : std::string("result=") + (result ? "1" : "0"));
            contexts.pop_back();
        } else if (op == "hold") {
            say("held");
            wait_for_stdin_close();
        } else if (op.starts_with("exec:")) {
            sink.stop();
            server.disconnect();
            std::vector<char*> args = {arg.data(), const_cast<char*>("client"), self_endpoint};
            for (int j = i + 1; j < argc; ++j)
                args.push_back(argv[j]);
            args.push_back(nullptr);
            execv(arg.c_str(), args.data());
            say("exec failed");
            return 1;
        } else {
            say("bad op " + op);
            return 2;
        }
    }
    sink.stop();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 2 ? argv[1] : "";
    try {
        if (mode == "serve") return serve(std::stoi(argv[2]));
        if (mode == "client") return client(argv[2], argc - 3, argv + 3);
    } catch (const std::exception& e) {
        say(std::string("bad arguments: ") + e.what());
        return 2;
    }
    std::fprintf(stderr, "usage: see the comment at the top of rpc_app_peer.cpp\n");
    return 2;
}
