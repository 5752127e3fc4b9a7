// The share server on loopback, driven line by line from stdin, for the share client to talk
// to:
//   server_tool CMD_PORT DATA_PORT     prints "ready"; then reads commands, each answered "ok":
//     start | stop                     the server's start (with an event sink) and stop
//     code TEXT | permit TEXT | refuse N | size W H | key HEX [HEX] | block HEX
//                                      the application's settings (key and block may fail: "refused")
//     broadcast HEX | end CODE         broadcast_data, end_sessions
//     advance MS                       moves the server's clock on and runs the sweep
//     monitor                          sends "monitor" to every pair now
//     state                            "state pairs=N unbound=N closing=N data=0|1"
//     log                              the process log, between "log-begin" and "log-end"
//     quit
// Events of the sink come as "event CODE KIND HEX" lines as they happen.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "asproxy/asproxy_server.h"
#include "common/platform/tp/src/pkg_socket/pkg_socket.h"
#include "common/platform/util/mem_log_file.h"
#include "tests/common/platform/tp/pkg_owner.h"

namespace {

std::mutex out_lock;

void say(const std::string& line) {
    std::lock_guard hold(out_lock);
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

std::string hex(const uint8_t* d, size_t n) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < n; ++i) {
        out += digits[d[i] >> 4];
        out += digits[d[i] & 15];
    }
    return out;
}

std::vector<uint8_t> unhex(const std::string& h) {
    std::vector<uint8_t> out;
    for (size_t i = 0; i + 1 < h.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::stoul(h.substr(i, 2), nullptr, 16)));
    return out;
}

class printing_sink final : public mv_server_sink {
public:
    int32_t on_server_event(int32_t type, int32_t kind, void* data, int32_t length) override {
        say("event " + std::to_string(type) + " " + std::to_string(kind) + " " +
            hex(static_cast<const uint8_t*>(data), data ? static_cast<size_t>(length) : 0));
        return 0;
    }
};

int serve(tp_test::worker_thread& worker, tvn::thread_wrapper_t* thread, uint32_t cmd_port, uint32_t data_port) {
    std::atomic<int64_t> clock{1000000};
    asproxy_server_options options;
    options.command_host = "127.0.0.1";
    options.command_port = cmd_port;
    options.data_port = data_port;
    options.clock = [&clock] { return clock.load(); };
    tvn::ref_auto_ptr<asproxy_server> server(new asproxy_server(thread, options));
    printing_sink sink;
    mv_server_config record;
    record.sink = &sink;
    say("ready");
    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream in(line);
        std::string verb, a, b;
        in >> verb;
        std::getline(in >> std::ws, a);
        if (verb == "quit") break;
        if (verb == "start") {
            server->start(nullptr, &record);
            worker.run([] {});  // the start message ran before this
        } else if (verb == "stop") {
            server->stop();
            worker.run([] {});
        } else if (verb == "code") {
            server->set_access_code(a);
        } else if (verb == "permit") {
            server->set_permit_text(a);
        } else if (verb == "refuse") {
            server->set_refuse_when_busy(static_cast<uint8_t>(std::atoi(a.c_str())));
        } else if (verb == "size") {
            std::istringstream wh(a);
            int32_t w = 0, h = 0;
            wh >> w >> h;
            server->set_screen_size(w, h);
        } else if (verb == "key") {
            std::istringstream parts(a);
            std::string k, v;
            parts >> k >> v;
            const std::vector<uint8_t> key = unhex(k), iv = unhex(v);
            if (!server->set_share_key(key.data(), key.size(), iv.data(), iv.size())) say("refused");
        } else if (verb == "block") {
            const std::vector<uint8_t> block = unhex(a);
            if (!server->set_data_block(block.data(), block.size())) say("refused");
        } else if (verb == "broadcast") {
            const std::vector<uint8_t> bytes = unhex(a);
            if (!server->broadcast_data(bytes.data(), bytes.size())) say("refused");
            worker.run([] {});
        } else if (verb == "end") {
            server->end_sessions(std::atoi(a.c_str()));
            worker.run([] {});
        } else if (verb == "advance") {
            clock += std::atoll(a.c_str());
            worker.run([&] {
                server->run_sweep();
                server->flush_events();
            });
        } else if (verb == "monitor") {
            worker.run([&] { server->run_monitor(); });
        } else if (verb == "state") {
            say("state pairs=" + std::to_string(server->pair_count()) +
                " unbound=" + std::to_string(server->unbound_command_count()) +
                " closing=" + std::to_string(server->closing_count()) +
                " data=" + std::to_string(server->data_listening() ? 1 : 0));
        } else if (verb == "log") {
            std::string text;
            if (auto* log = tvn::mem_log_file::instance())
                log->dump(&text,
                          [](void* c, const char* d, uint32_t n) { static_cast<std::string*>(c)->append(d, n); });
            say("log-begin\n" + text + "\nlog-end");
        } else {
            say("unknown " + verb);
        }
        say("ok");
    }
    server->stop();
    worker.run([] {});
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: server_tool CMD_PORT DATA_PORT\n");
        return 2;
    }
    if (tvn::util_init() != 0) return 1;
    tvn::register_pkg_sockets();
    int r = 0;
    {
        tp_test::worker_thread worker;
        tvn::thread_wrapper_t* thread = nullptr;
        worker.run([&] { thread = tvn::current_thread(); });
        r = serve(worker, thread, static_cast<uint32_t>(std::atoi(argv[1])), static_cast<uint32_t>(std::atoi(argv[2])));
    }
    tvn::util_uninit();
    return r;
}
