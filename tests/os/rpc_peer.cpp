// A small program around the local RPC link and the named mappings, for checks run from other
// processes (peer scripts, and tests that need a second process):
//   serve <endpoint> [<admitted pid>]   both fake interfaces until stdin closes
//   call <endpoint> <op>...             calls the callback interface: notify:C:CODE:VALUE:HEX|null,
//   data:C:HEX hold <endpoint> <cookie>            connects, takes a context and waits (to be killed)
//   shm-create <name> <bytes> <fill>    create or open, fill when created, wait until stdin closes
//   shm-open <name> <bytes>             open an existing mapping, print its view's size and byte sum
//   shm-write <name> <offset> <hex>     write bytes into an existing mapping
// Every line it prints is flushed at once.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "fake_meeting_link.h"
#include "os/rpc_server.h"
#include "os/shm.h"

namespace {

using namespace miravon::test;

// Held while a line is written, so lines stay whole even when callbacks that use say run on a
// different thread from main.
std::mutex g_out;

// std::endl flushes as well as ending the line. Standard output into a pipe is otherwise buffered
// in blocks, and a parent waiting for a word such as "listening" would not see it in time.
void say(const std::string& line) {
    std::lock_guard lock(g_out);
    std::cout << line << std::endl;
}

// The bytes read are thrown away; only the end of input matters. A parent keeps this process
// running by holding the write end of the pipe, and the wait also ends when that parent dies. A
// read error ends it too.
void wait_for_stdin_close() {
    char buf[256];
    while (read(0, buf, sizeof(buf)) > 0) {
    }
}

// Takes two digits per byte: "0aff" gives 0x0a and 0xff, and a last single digit is dropped.
// Testing i + 1 rather than size() - 1 keeps empty text from wrapping around. A pair that does not
// start as a number makes std::stoul throw, which main reports.
std::vector<uint8_t> from_hex(const std::string& text) {
    std::vector<uint8_t> out;
    for (size_t i = 0; i + 1 < text.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::stoul(text.substr(i, 2), nullptr, 16)));
    return out;
}

std::vector<std::string> split(const std::string& s, char sep) {
    std::vector<std::string> parts;
    std::stringstream in(s);
    for (std::string part; std::getline(in, part, sep);)
        parts.push_back(part);
    // std::getline gives no part after a trailing separator. Without this, "data:7:" would split
    // into two parts and call would reject it; with it there are three, the last one empty,
    // meaning no bytes.
    if (!s.empty() && s.back() == sep) parts.emplace_back();
    return parts;
}

// The log is declared before the server because both interfaces hold a pointer to it: locals are
// destroyed in reverse order, so the log goes last.
int serve(const std::string& endpoint, int admitted) {
    call_log log;
    log.echo = say;
    os::rpc_server server;
    os::rpc_interface core = make_fake_core_interface(&log);
    // A pid of 0, which is also what std::atoi gives for text that is no number, leaves the
    // interface's security as it was made. Only the core interface gets this check, and it must be
    // set before the move below.
    if (admitted != 0) {
        core.security = [admitted](const os::rpc_syntax_id&, const os::rpc_caller& c) -> uint32_t {
            // Printed before the decision, so refused callers show up in the output too.
            say("caller pid=" + std::to_string(c.pid) + " uid=" + std::to_string(c.uid) +
                " exe=" + c.executable + " pidfd=" + (c.pidfd >= 0 ? "yes" : "no"));
            return c.pid == admitted ? 0 : os::rpc_status::access_denied;
        };
    }
    server.register_interface(std::move(core));
    server.register_interface(make_fake_sink_interface(&log));
    if (const int rc = server.listen(endpoint); rc != 0) {
        say("error=" + std::to_string(rc));
        return 1;
    }
    // Printed only once listen has succeeded, so a parent can take this line as the sign to
    // connect.
    say("listening");
    wait_for_stdin_close();
    server.stop();
    say("stopped");
    return 0;
}

// Runs the operations in order over one client. A failed call prints its error and the next one
// still runs, and the exit code is then still 0, so a script has to read the lines.
int call(const std::string& endpoint, int argc, char** argv) {
    os::rpc_client client(endpoint, callback_interface_id(), {std::chrono::seconds(5)});
    for (int i = 0; i < argc; ++i) {
        const auto f = split(argv[i], ':');
        int32_t result = 0;
        int rc = 0;
        if (f.size() == 5 && f[0] == "notify") {
            // The word null sends a null pointer with size 0, since from_hex is then given empty
            // text.
            const bool null = f[4] == "null";
            const auto data = from_hex(null ? "" : f[4]);
            rc = call_sink_notify(client, std::stoi(f[1]), std::stoi(f[2]), std::stoi(f[3]),
                                  null ? nullptr : data.data(), static_cast<uint32_t>(data.size()), &result);
        } else if (f.size() == 3 && f[0] == "data") {
            rc = call_sink_data(client, std::stoi(f[1]), from_hex(f[2]), &result);
        } else {
            say("bad op " + std::string(argv[i]));
            return 2;
        }
        say(rc == 0 ? "result=" + std::to_string(result) : "error=" + std::to_string(rc));
    }
    return 0;
}

int hold(const std::string& endpoint, int32_t cookie) {
    os::rpc_client client(endpoint, server_interface_id());
    os::rpc_context_handle context;
    // A call that succeeds but leaves a null context counts as a failure too and prints "error=0".
    if (const int rc = call_connect(client, cookie, &context); rc != 0 || context.is_null()) {
        say("error=" + std::to_string(rc));
        return 1;
    }
    say("held");
    // The context and client are locals that live through this wait. Killing the process here runs
    // no destructors, so the context is never given back in the orderly way.
    wait_for_stdin_close();
    return 0;
}

uint64_t sum(const uint8_t* p, size_t n) {
    uint64_t s = 0;
    for (size_t i = 0; i < n; ++i)
        s += p[i];
    return s;
}

int shm_create(const std::string& name, size_t bytes, int fill) {
    os::shared_mapping::failure why;
    auto m = os::shared_mapping::open(name, bytes, true, &why);
    if (!m) {
        say("failed");
        return 1;
    }
    // Only a new mapping is filled. An existing one keeps its contents, and the sum then shows
    // what another process left there. The cast keeps the low eight bits, so a fill of 257 writes
    // 1.
    if (m->created())
        for (size_t i = 0; i < m->size(); ++i)
            m->data()[i] = static_cast<uint8_t>(fill);
    say("created=" + std::to_string(m->created() ? 1 : 0) + " size=" + std::to_string(m->size()) +
        " sum=" + std::to_string(sum(m->data(), m->size())));
    // The mapping must stay open here, because the name disappears when its creator lets go.
    wait_for_stdin_close();
    return 0;
}

int shm_open(const std::string& name, size_t bytes) {
    os::shared_mapping::failure why;
    auto m = os::shared_mapping::open(name, bytes, false, &why);
    if (!m) {
        say("missing");
        return 0;
    }
    say("size=" + std::to_string(m->size()) + " sum=" + std::to_string(sum(m->data(), m->size())));
    return 0;
}

int shm_write(const std::string& name, size_t offset, const std::string& text) {
    const auto bytes = from_hex(text);
    os::shared_mapping::failure why;
    auto m = os::shared_mapping::open(name, offset + bytes.size(), false, &why);
    // An existing mapping smaller than asked opens with its own size, so this check keeps the copy
    // inside the view. Four bytes at offset 4094 need 4098; a mapping of 4096 bytes prints
    // "missing".
    if (!m || m->size() < offset + bytes.size()) {
        say("missing");
        return 0;
    }
    std::copy(bytes.begin(), bytes.end(), m->data() + offset);
    say("written");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // With fewer than two arguments the mode stays empty and control falls through to the usage
    // text, so each branch can rely on argv[2].
    const std::string mode = argc > 2 ? argv[1] : "";
    try {
        if (mode == "serve") return serve(argv[2], argc > 3 ? std::atoi(argv[3]) : 0);
        if (mode == "call") return call(argv[2], argc - 3, argv + 3);
        if (mode == "hold" && argc > 3) return hold(argv[2], std::atoi(argv[3]));
        if (mode == "shm-create" && argc > 4)
            return shm_create(argv[2], std::stoul(argv[3]), std::atoi(argv[4]));
        if (mode == "shm-open" && argc > 3) return shm_open(argv[2], std::stoul(argv[3]));
        if (mode == "shm-write" && argc > 4) return shm_write(argv[2], std::stoul(argv[3]), argv[4]);
    } catch (const std::exception& e) {
        say(std::string("bad arguments: ") + e.what());
        return 2;
    }
    std::fprintf(stderr, "usage: see the comment at the top of rpc_peer.cpp\n");
    return 2;
}
