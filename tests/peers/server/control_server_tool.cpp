// The receiver's control server for the peer scripts: listens on every address at <port>,
// with the pairing code <code> required from every sender when one is given, on a "vexo.user"
// worker as the application runs it. Prints "listening <identity public key in hex>" once it
// listens, then one line per server event, "event <type> <kind>" (118 with its text after
// another space), and stops when its standard input closes. The identity is kept in the
// config folder of the environment (XDG_CONFIG_HOME). With --media the registry holds a media
// session before the first sender connects, so that requests which need one are served.
//
//   control_server_tool [--media] PORT [CODE]
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

#include "common/platform/util/thread_mgr.h"
#include "server/mv_airtune_server.h"
#include "server/mv_server_protocol.h"
#include "tests/peers/common/platform/util/ready_line.h"

namespace {

class printing_sink final : public mv_server_sink {
public:
    int32_t on_server_event(mv_server_event type, int32_t kind, void* data, int32_t length) override {
        std::lock_guard hold(lock_);
        std::printf("event %d %d", static_cast<int32_t>(type), kind);
        if (type == mv_server_event::show_code && data)
            std::printf(" %.*s", length, static_cast<const char*>(data));
        std::printf("\n");
        std::fflush(stdout);
        return 0;
    }

private:
    std::mutex lock_;
};

// Waits for a thread: a message sent to it returns once everything posted before is done.
// Sent to the worker, it also waits for the network thread the worker's sockets talk to.
class waiter final : public mv_msg_sink {
public:
    static constexpr int32_t kWaitForNetwork = 1;

    void on_msg(const mv_msg_param& param) override {
        if (param.id() != kWaitForNetwork) return;
        if (auto network = tvn::thread_mgr_t::instance()->find_by_type(tvn::thread_type::network))
            mv_send_msg(network.get(), this, 0, nullptr);
    }
};

}  // namespace

int main(int argc, char** argv) {
    const bool media = argc > 1 && std::string(argv[1]) == "--media";
    if (media) {
        --argc;
        ++argv;
    }
    if (argc < 2 || argc > 3) return 2;
    tvn::util_init();
    auto worker = tvn::thread_mgr_t::instance()->spawn(tvn::thread_flag::event | tvn::thread_flag::coalesce,
                                                       8192, tvn::thread_type::user, true, "vexo.user");
    if (!worker) return 2;
    printing_sink events;
    mv_server_config config;
    config.sink = &events;
    tvn::ref_auto_ptr<mv_airtune_server> server(new mv_airtune_server(worker.get()));
    server->set_port(static_cast<uint32_t>(std::atoi(argv[1])));
    waiter wait;
    if (!server->start(argc == 3 ? argv[2] : nullptr, "Vexo-peer", &config) ||
        mv_send_msg(worker.get(), &wait, waiter::kWaitForNetwork, nullptr) != 0 ||
        !server->listen_slot().acceptor) {
        std::fprintf(stderr, "the control server did not start\n");
        return 1;
    }
    // The session opens for no picture observer, its picture cache in the config folder:
    // pictures and URLs are taken, nothing is shown.
    if (media) {
        const char* config_home = std::getenv("XDG_CONFIG_HOME");
        const std::string folder = std::string(config_home ? config_home : "/tmp") + "/pictures/";
        mv_server_protocol::get_instance().start_liveplay(
            nullptr, std::u16string(folder.begin(), folder.end()).c_str());
    }
    const mv_dnssd_record announced = server->announcement();
    std::printf("listening ");
    peer_tool::print_hex(
        std::string_view(reinterpret_cast<const char*>(announced.public_key), sizeof announced.public_key));
    peer_tool::end_ready_line_and_wait();

    server->stop();
    mv_send_msg(worker.get(), &wait, 0, nullptr);
    server = nullptr;
    if (media) mv_server_protocol::get_instance().clear(true);
    worker->stop();
    worker = nullptr;
    tvn::util_uninit();
    return 0;
}
