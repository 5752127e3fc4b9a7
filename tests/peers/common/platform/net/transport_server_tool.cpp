// An RTSP responder over the AirPlay protocol transport, with plain blocking sockets below it
// so that the transport's framing meets real clients on its own: each accepted connection is
// read in 2047-byte blocks, as the socket library reads, and handed to the transport, whose
// handler answers every request with "RTSP/1.0 200 OK", the request's CSeq, the request line it
// saw (X-Request) and its body echoed. Listens on 127.0.0.1:<port>, prints "listening", serves
// connections one after the other and ends after a "QUIT" request.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "common/platform/net/transport.h"
#include "common/platform/util/msg_db.h"
#include "tests/peers/common/platform/net/echo_handler.h"

namespace {

using namespace tvn;
using miravon::test::echo_handler;

// The lower socket: writes what the transport sends straight to the connection.
class fd_socket final : public counted_interfaces_t<ref_count_t<null_lock>, async_socket_it> {
public:
    explicit fd_socket(int fd) : fd_(fd) {}
    int connect(socket_ctx_t*, async_socket_sink_it*, uint32_t, proxy_ctx_t*) override { return 12; }
    int listen(async_socket_sink_it*, int32_t) override { return 12; }
    int send_post(msg_db_t* chain, postpone_it*, async_socket_param_t*) override {
        for (const msg_db_t* b = chain; b; b = b->next()) {
            if (::send(fd_, b->rd_ptr(), b->block_length(), MSG_NOSIGNAL) !=
                static_cast<ssize_t>(b->block_length()))
                return 999;
        }
        return 0;
    }
    int close(int32_t) override {
        closed = true;
        ::shutdown(fd_, SHUT_RDWR);
        return 0;
    }
    int set_opt(int32_t, void*) override { return 0; }
    int get_opt(int32_t, void*) override { return 0; }
    void set_sink(async_socket_sink_it*) override {}
    async_socket_sink_it* get_sink() override { return nullptr; }
    bool closed = false;

private:
    int fd_;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(std::atoi(argv[1])));
    if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener, 5) != 0)
        return 1;
    std::printf("listening\n");
    std::fflush(stdout);
    ref_auto_ptr<echo_handler> handler(new echo_handler);
    while (!handler->quit) {
        const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return 1;
        ref_auto_ptr<fd_socket> lower(new fd_socket(fd));
        ref_auto_ptr<airtune_protocol_transport_t> transport(
            airtune_protocol_transport_t::create(handler.get()));
        transport->on_accept(0, lower.get(), nullptr);
        while (!lower->closed && !handler->quit) {
            msg_db_t* block = msg_db_t::alloc(2047);
            const ssize_t n = ::recv(fd, block->wr_ptr(), 2047, 0);
            if (n <= 0) {
                block->release();
                break;
            }
            block->wr_advance(static_cast<uint32_t>(n));
            transport->on_data_indicate(block, lower.get(), nullptr);
            block->release();
        }
        transport->close(0);
        ::close(fd);
    }
    ::close(listener);
    return 0;
}
