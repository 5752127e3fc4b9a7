// The share server on loopback, driven line by line from stdin, for the share client to talk
// to:
//   server_tool CMD_PORT DATA_PORT [--pipeline]
//                                      prints "ready"; then reads commands, each answered "ok":
//     start | stop                     the server's start (with an event sink) and stop
//     code TEXT | permit TEXT | refuse N | size W H | key HEX [HEX] | block HEX
//                                      the application's settings (key and block may fail: "refused")
//     broadcast HEX | end CODE         broadcast_data, end_sessions
//     advance MS                       moves the server's clock on and runs the sweep
//     monitor                          sends "monitor" to every pair now
//     state                            "state pairs=N unbound=N closing=N data=0|1"
//     log                              the process log, between "log-begin" and "log-end"
//     quit
// Events of the sink come as "event CODE KIND HEX" lines as they happen. With --pipeline a bound
// data connection gets the receive pipeline, and every picture it shows comes as a line
// "frame WIDTHxHEIGHT MD5" (the MD5 of the visible I420 planes, as ffmpeg's framemd5 has it).
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "asproxy/asproxy_receive_pipeline.h"
#include "asproxy/asproxy_server.h"
#include "codec/vpp/krv_vpp_wrapper.h"
#include "source/content.h"
#include "source/global_context.h"
#include "source/frame_attributes.h"
#include "support/media_clips.h"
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
    int32_t on_server_event(mv_server_event type, int32_t kind, void* data, int32_t length) override {
        say("event " + std::to_string(static_cast<int32_t>(type)) + " " + std::to_string(kind) + " " +
            hex(static_cast<const uint8_t*>(data), data ? static_cast<size_t>(length) : 0));
        return 0;
    }
};

// The application's render target: prints each picture it is given.
class printing_video_sink final : public Corvane::IVideoInput {
public:
    int32_t QueryInterface(const Corvane::TVNGUID& iid, void** out) override {
        if (out == nullptr) return Corvane::CORVANE_E_POINTER;
        if (!Corvane::IsEqualTvnGuid(iid, Corvane::IID_IVideoInput) &&
            !Corvane::IsEqualTvnGuid(iid, Corvane::IID_ITvnUnknown)) {
            *out = nullptr;
            return Corvane::CORVANE_E_NOINTERFACE;
        }
        *out = static_cast<Corvane::IVideoInput*>(this);
        return Corvane::CORVANE_OK;
    }
    uint32_t AddRef() override { return 1; }
    uint32_t Release() override { return 1; }
    int32_t Deliver(Corvane::IContainer* frame) override {
        const Corvane::TvnSize size = Corvane::GetVideoFrameSize(frame);
        const Corvane::TvnRect rect = Corvane::GetVideoFrameValidRect(frame);
        const uint8_t* data = Corvane::GetVideoFrameData(frame);
        std::string md5 = "none";
        if (data != nullptr &&
            Corvane::GetVideoFrameDataSize(frame) >= uint64_t{size.width} * size.height * 3 / 2)
            md5 = miravon::test::md5_hex(
                miravon::test::visible_planes(data, size.width, size.height, rect.width, rect.height));
        say("frame " + std::to_string(rect.width) + "x" + std::to_string(rect.height) + " " + md5);
        return Corvane::CORVANE_OK;
    }
};

int serve(tp_test::worker_thread& worker, tvn::thread_wrapper_t* thread, uint32_t cmd_port, uint32_t data_port,
          bool pipeline) {
    std::atomic<int64_t> clock{1000000};
    asproxy_server_options options;
    options.command_host = "127.0.0.1";
    options.command_port = cmd_port;
    options.data_port = data_port;
    options.clock = [&clock] { return clock.load(); };
    printing_video_sink video;
    if (pipeline) {
        // The pipeline's clocks (loss control, playout) run on real time.
        options.clock = {};
        options.make_pipeline = [](asproxy_pipeline_host_it* host, bool,
                                   bool) -> std::unique_ptr<asproxy_receive_pipeline_it> {
            return asproxy_receive_pipeline::create(host);
        };
    }
    tvn::ref_auto_ptr<asproxy_server> server(new asproxy_server(thread, options));
    if (pipeline) server->add_video_sink(&video);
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
        std::fprintf(stderr, "usage: server_tool CMD_PORT DATA_PORT [--pipeline]\n");
        return 2;
    }
    const bool pipeline = argc > 3 && std::string(argv[3]) == "--pipeline";
    if (tvn::util_init() != 0) return 1;
    tvn::register_pkg_sockets();
    if (pipeline) {
        Corvane::RegisterDSSessionMaker(true);
        // As the program does at start-up: the framework's own slots and the codec's loader.
        Corvane::CGlobalContext::Instance().SetExternalSlotMakers(Corvane::CGlobalContext::BuiltInSlotMakers());
        ns_vpp::krv_vpp_install_loader();
        Corvane::GetContent(0)->Init();
    }
    int r = 0;
    {
        tp_test::worker_thread worker;
        tvn::thread_wrapper_t* thread = nullptr;
        worker.run([&] { thread = tvn::current_thread(); });
        r = serve(worker, thread, static_cast<uint32_t>(std::atoi(argv[1])), static_cast<uint32_t>(std::atoi(argv[2])),
                  pipeline);
    }
    if (pipeline) {
        Corvane::GetContent(0)->Uninit();
        Corvane::RegisterDSSessionMaker(false);
    }
    tvn::util_uninit();
    return r;
}
