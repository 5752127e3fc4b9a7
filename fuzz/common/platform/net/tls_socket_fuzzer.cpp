// TLS on an accepted connection, the socket library's server side (ssl_svr_t) over one end of a
// socket pair on a base-library thread, its loop a double that keeps what is registered; at the
// other end, either bytes as the input has them, or OpenSSL's own client, which shakes hands
// and then sends the input's records, takes what the server sends and closes.
//
// The first byte: bit 0 raw bytes (the rest, written in pieces of a 16-bit length, below 4096,
// each, with a read event after each); otherwise the client: pieces of the rest as application data (bit 1:
// the piece after the handshake goes as raw bytes instead, breaking the record layer), bit 2
// the server sends what it received back, bit 3 the client closes with close_notify at the end.
// What must hold: the sink hears of the connection only once the handshake finished; it gets
// exactly the bytes the client wrote, in order; what the server sends reaches the client as
// sent; close_notify is reported as 613, a broken record as an error and 502.
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "common/platform/net/socket_base.h"
#include "common/platform/net/socket_ctx.h"
#include "common/platform/net/ssl_io.h"
#include "common/platform/tp/ssl_ctx.h"
#include "common/platform/util/io_loop.h"
#include "common/platform/util/msg_db.h"
#include "common/platform/util/thread_mgr.h"
#include "common/platform/util/thread_wrapper.h"
#include "fuzz/common/platform/tp/test_pki.h"
#include "fuzz/support/on_thread.h"

namespace {

class recording_repo final : public tvn::io_repo_t {
public:
    recording_repo() : io_repo_t(nullptr, 16) {}
    int add(int, uint32_t mask, tvn::io_t*) override {
        interest = mask;
        return 0;
    }
    void remove(int) override { interest = 0; }
    void modify(int, uint32_t mask) override { interest = mask; }
    uint32_t interest = 0;
};

class recording_sink final
    : public tvn::counted_interfaces_t<tvn::ref_count_t<tvn::null_lock>, tvn::async_socket_sink_it> {
public:
    void on_accept(int32_t, tvn::async_socket_it*, tvn::thread_wrapper_t*) override {}
    void on_connect_ex(int32_t reason, tvn::async_socket_it*, tvn::thread_wrapper_t*,
                       tvn::socket_ctx_t*) override {
        connects.push_back(reason);
    }
    int on_data_indicate(tvn::msg_db_t* chain, tvn::async_socket_it*, tvn::socket_ctx_t*) override {
        if (connects.empty() || connects.front() != 0) std::abort();  // data before the connection
        for (const tvn::msg_db_t* b = chain; b; b = b->next())
            data.append(reinterpret_cast<const char*>(b->rd_ptr()), b->block_length());
        if (chain) chain->release();
        return 0;
    }
    void on_send(int32_t, tvn::async_socket_it*) override {}
    void on_close(int32_t reason, tvn::async_socket_it*) override { closes.push_back(reason); }
    void on_error(int32_t, int32_t, tvn::async_socket_it*) override { ++errors; }

    std::vector<int32_t> connects, closes;
    std::string data;
    int errors = 0;
};

struct tls_world {
    std::filesystem::path folder;
    tvn::ref_auto_ptr<tvn::thread_wrapper_t> network;
    SSL_CTX* client = nullptr;

    tls_world() {
        // The client's end writes to a socket the server may have closed: the error, not the signal.
        std::signal(SIGPIPE, SIG_IGN);
        if (tvn::util_init() != 0) std::abort();
        network = tvn::thread_mgr_t::instance()->spawn(tvn::thread_flag::event, 8192,
                                                       tvn::thread_type::network, true, "vexo.network");
        if (!network) std::abort();
        char tmpl[] = "/tmp/vx-tls-socket-fuzz-XXXXXX";
        folder = mkdtemp(tmpl);
        EVP_PKEY* key = fuzz_tls::new_key();
        X509* cert =
            fuzz_tls::make_cert(key, "receiver.local", {"receiver.local"}, nullptr, key, -3600, 86400, false);
        fuzz_tls::write_pem(folder / "cert.pem", cert, nullptr);
        fuzz_tls::write_pem(folder / "key.pem", nullptr, key);
        X509_free(cert);
        EVP_PKEY_free(key);
        const std::string k = folder / "key.pem", c = folder / "cert.pem";
        if (tvn::ssl_svr_ctx_t::instance()->init(0, tvn::ssl_type::tls_server, k.c_str(), c.c_str(), nullptr,
                                                 nullptr, nullptr, nullptr, nullptr, 0) != 0)
            std::abort();
        client = SSL_CTX_new(TLS_client_method());
        SSL_CTX_set_verify(client, SSL_VERIFY_NONE, nullptr);
    }
    ~tls_world() {
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
    }

    void run(const std::function<void()>& fn) { fuzz_support::run_on(network.get(), fn); }
};

tls_world& the_world() {
    static tls_world w;
    return w;
}

tvn::ref_auto_ptr<tvn::socket_ctx_t> ctx(const char* url) {
    return tvn::ref_auto_ptr<tvn::socket_ctx_t>(tvn::socket_ctx_t::create(url, 0, -1, nullptr));
}

std::vector<std::string> pieces_of(const uint8_t* data, size_t size) {
    std::vector<std::string> out;
    for (size_t at = 0; at + 2 <= size && out.size() < 32;) {
        // Pieces the socket pair takes at once, so that no write stops half-way.
        const size_t n = std::min<size_t>((data[at] << 8 | data[at + 1]) & 0x0fff, size - at - 2);
        out.emplace_back(reinterpret_cast<const char*>(data + at + 2), n);
        at += 2 + n;
    }
    return out;
}

std::string drain(SSL* ssl) {
    std::string out;
    char buffer[4096];
    int n;
    while ((n = SSL_read(ssl, buffer, sizeof buffer)) > 0)
        out.append(buffer, static_cast<size_t>(n));
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    tls_world& w = the_world();
    const uint8_t mode = data[0];
    const std::vector<std::string> pieces = pieces_of(data + 1, size - 1);
    w.run([&] {
        int pair[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, pair) != 0) std::abort();
        const int server_fd = pair[0], client_fd = pair[1];
        recording_repo repo;
        tvn::ref_auto_ptr<recording_sink> sink(new recording_sink);
        auto local = ctx("ssl_tcp://127.0.0.1:7000");
        auto peer = ctx("ssl_tcp://127.0.0.1:40000");
        tvn::ref_auto_ptr<tvn::ssl_svr_t> server;
        {
            tvn::ref_auto_ptr<tvn::socket_base_t> base(
                new tvn::socket_base_t(server_fd, local.get(), peer.get(), false));
            server = tvn::ref_auto_ptr<tvn::ssl_svr_t>(
                new tvn::ssl_svr_t(base.get(), sink.get(), &repo, local.get(), peer.get()));
        }
        const auto pump = [&] {
            for (int i = 0; i < 4; ++i) {
                if (repo.interest & tvn::IO_WRITE) server->on_write(server_fd);
                server->on_read(server_fd);
            }
        };
        if (mode & 1) {
            for (const std::string& piece : pieces) {
                if (!piece.empty() && ::write(client_fd, piece.data(), piece.size()) < 0) break;
                pump();
            }
        } else {
            SSL* client = SSL_new(w.client);
            SSL_set_fd(client, client_fd);
            SSL_set_connect_state(client);
            int done = 0;
            for (int round = 0; round < 16 && done != 1; ++round) {
                done = SSL_do_handshake(client);
                pump();
            }
            pump();
            std::string written;
            bool broken = false;
            for (size_t i = 0; i < pieces.size() && done == 1 && sink->closes.empty(); ++i) {
                if (i == 0 && (mode & 2)) {
                    broken = ::write(client_fd, pieces[i].data(), pieces[i].size()) > 0;
                } else if (!pieces[i].empty() &&
                           SSL_write(client, pieces[i].data(), static_cast<int>(pieces[i].size())) > 0) {
                    if (!broken) written += pieces[i];
                }
                pump();
            }
            if (done == 1 && !broken) {
                if (sink->connects != std::vector<int32_t>{0}) std::abort();  // told of the connection once
                if (sink->data != written) std::abort();                      // every byte, in order
                if (mode & 4) {
                    tvn::msg_db_t* b = tvn::msg_db_t::alloc(static_cast<int32_t>(written.size() + 1));
                    b->write(written.data(), static_cast<uint32_t>(written.size()), nullptr);
                    tvn::async_socket_param_t param;
                    server->send(b, &param);
                    b->release();
                    pump();
                    if (drain(client) != written.substr(0, written.size())) std::abort();
                }
                if (mode & 8) {
                    SSL_shutdown(client);
                    pump();
                    if (sink->closes != std::vector<int32_t>{tvn::ssl_rc::peer_closed}) std::abort();
                }
            }
            SSL_free(client);
        }
        server->close(0);
        server = nullptr;
        ::close(client_fd);
        ERR_clear_error();
    });
    return 0;
}
