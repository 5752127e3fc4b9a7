// An RTSP responder built the way the receiver's control server is: an air acceptor on a
// "vexo.user" worker hands each accepted connection to an AirPlay protocol transport, and a
// handler answers every request it is given with "RTSP/1.0 200 OK", the request's CSeq, the
// request line it saw (X-Request) and its body echoed. Listens on 127.0.0.1:<port>, prints
// "listening" once it does, and stops when its standard input closes.
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>
#include <vector>

#include "common/platform/net/air_acceptor.h"
#include "common/platform/net/transport.h"
#include "common/platform/util/msg.h"
#include "common/platform/util/thread_mgr.h"
#include "common/platform/util/thread_wrapper.h"
#include "tests/peers/common/platform/net/echo_handler.h"

namespace {

using namespace tvn;
using miravon::test::echo_handler;

class server_sink final : public async_socket_sink_it, public ref_count_t<null_lock> {
public:
    void* query(uint32_t id, uint32_t version) override { return ref_count_t<null_lock>::query(id, version); }
    void on_accept(int32_t result, async_socket_it* socket, thread_wrapper_t* thread) override {
        if (result != 0 || !socket) return;
        ref_auto_ptr<echo_handler> handler(new echo_handler);
        ref_auto_ptr<airtune_protocol_transport_t> transport(
            airtune_protocol_transport_t::create(handler.get()));
        socket->set_sink(transport.get());
        transport->on_accept(0, socket, thread);
        connections_.push_back(transport);
    }
    int on_data_indicate(msg_db_t*, async_socket_it*, socket_ctx_t*) override { return 0; }
    void on_send(int32_t, async_socket_it*) override {}
    void on_close(int32_t, async_socket_it*) override {}
    void close_all() {
        for (auto& c : connections_)
            c->close(0);
        connections_.clear();
    }

private:
    std::vector<ref_auto_ptr<airtune_protocol_transport_t>> connections_;
};

class call_msg final : public msg_it {
public:
    explicit call_msg(std::function<void()> fn) : msg_it(0), fn_(std::move(fn)) {}
    void process() override { fn_(); }

private:
    std::function<void()> fn_;
};

void run_on(thread_wrapper_t* thread, std::function<void()> fn) {
    std::promise<void> done;
    auto msg = make_msg<call_msg>([&] {
        fn();
        done.set_value();
    });
    if (thread->post_to_inbox(msg.get()) != 0) std::exit(2);
    msg.release();
    done.get_future().wait();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    const auto port = static_cast<uint16_t>(std::atoi(argv[1]));
    util_init();
    auto worker = thread_mgr_t::instance()->spawn(thread_flag::event | thread_flag::coalesce, 8192,
                                                  thread_type::user, true, "vexo.user");
    if (!worker) return 2;
    ref_auto_ptr<server_sink> sink(new server_sink);
    ref_auto_ptr<air_acceptor_t> acceptor;
    int listened = -1;
    run_on(worker.get(), [&] {
        acceptor = air_acceptor_t::create("127.0.0.1", port, 1);
        listened = acceptor ? acceptor->listen(sink.get(), 5) : -1;
        if (acceptor && acceptor->listen(sink.get(), 5) != 12) listened = -2;  // listens once only
    });
    if (listened != 0) {
        std::fprintf(stderr, "listen failed: %d\n", listened);
        return 1;
    }
    std::printf("listening\n");
    std::fflush(stdout);
    while (std::getchar() != EOF) {
    }
    run_on(worker.get(), [&] {
        sink->close_all();
        acceptor->close(0);
        acceptor = nullptr;
    });
    worker->stop();
    worker = nullptr;
    util_uninit();
    return 0;
}
