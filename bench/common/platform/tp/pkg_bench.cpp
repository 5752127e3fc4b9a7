// The package socket's data path beside doing the same work without it.
//
// pkg_udp_1200: 1200-byte messages from a package client to a package server over a pair of
// connected loopback UDP sockets (each message sent, received, framed and parsed, and handed
// to the server's user), beside the same messages through the same sockets sent and received
// raw. Both sides make the same system calls, a sendmsg (as the socket library's datagram
// sockets send) and a recv into a fresh 2047-byte block, so that the ratio is the package
// layer's own cost. Goal: at most 1.3 times the raw time.
//
// pkg_gcm_1200: a key-agreeing session's send of 1200-byte messages (AES-256-GCM under the
// session key with the session id as IV, the pdu built around it), the inner socket taking
// everything, beside a bare EVP AES-256-GCM loop over the same bytes with the same key and IV.
// Goal: at most 1.2 times the bare loop's time.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "support/bench_goal.h"
#include "tests/common/platform/tp/pkg_fakes.h"

namespace {

using namespace tvn;

constexpr int kMessage = 1200;
const bool kUdpGoal = bench_goal("pkg_udp_1200", 1 / 1.3);
const bool kGcmGoal = bench_goal("pkg_gcm_1200", 1 / 1.2);

// Two UDP sockets on loopback connected to each other.
struct udp_pair {
    int a = -1, b = -1;
    udp_pair() {
        a = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        b = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        ::bind(a, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::bind(b, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        sockaddr_in pa{}, pb{};
        ::getsockname(a, reinterpret_cast<sockaddr*>(&pa), &len);
        len = sizeof pb;
        ::getsockname(b, reinterpret_cast<sockaddr*>(&pb), &len);
        ::connect(a, reinterpret_cast<sockaddr*>(&pb), sizeof pb);
        ::connect(b, reinterpret_cast<sockaddr*>(&pa), sizeof pa);
    }
    ~udp_pair() {
        ::close(a);
        ::close(b);
    }
};

// An inner socket over a connected UDP descriptor: every send is one datagram.
class fd_inner final : public counted_interfaces_t<ref_count_t<null_lock>, async_socket_it> {
public:
    fd_inner(int fd, int32_t kind_bits) : fd_(fd) {
        local = socket_ctx_t::create("127.0.0.1", 9000, kind_bits, 0, 0, nullptr);
    }
    int connect(socket_ctx_t*, async_socket_sink_it*, uint32_t, proxy_ctx_t*) override { return 999; }
    int listen(async_socket_sink_it*, int32_t) override { return 999; }
    int send_post(msg_db_t* chain, postpone_it*, async_socket_param_t*) override {
        iovec v[16];
        uint32_t n = 16, total = 0;
        chain->to_buffers(v, &n, &total);
        msghdr m{};
        m.msg_iov = v;
        m.msg_iovlen = n;
        return ::sendmsg(fd_, &m, 0) == static_cast<ssize_t>(total) ? 0 : 999;
    }
    int close(int32_t) override { return 0; }
    int set_opt(int32_t, void*) override { return 0; }
    int get_opt(int32_t option, void* out) override {
        if (option == sock_opt::local_ctx) {
            *static_cast<socket_ctx_t**>(out) = local.get();
            return 0;
        }
        return 999;
    }
    void set_sink(async_socket_sink_it*) override {}
    async_socket_sink_it* get_sink() override { return nullptr; }
    ref_auto_ptr<socket_ctx_t> local;

private:
    int fd_;
};

// Counts what reaches the user.
class count_sink final : public counted_interfaces_t<ref_count_t<null_lock>, async_socket_sink_it> {
public:
    void on_accept(int32_t, async_socket_it*, thread_wrapper_t*) override {}
    int on_data_indicate(msg_db_t* chain, async_socket_it*, socket_ctx_t*) override {
        bytes += chain->length();
        chain->release();
        return 0;
    }
    void on_send(int32_t, async_socket_it*) override {}
    void on_close(int32_t, async_socket_it*) override {}
    uint64_t bytes = 0;
};

// One datagram from fd into a fresh receive block, as the socket library reads.
msg_db_t* receive(int fd) {
    msg_db_t* block = msg_db_t::alloc(2047);
    const ssize_t n = ::recv(fd, block->wr_ptr(), 2047, 0);
    block->wr_advance(n > 0 ? static_cast<uint32_t>(n) : 0);
    return block;
}

void pkg_udp_1200_miravon(benchmark::State& state) {
    udp_pair fds;
    ref_auto_ptr<pkg_cli_t> client(new pkg_cli_t(0));
    ref_auto_ptr<pkg_svr_t> server(new pkg_svr_t(0));
    ref_auto_ptr<fd_inner> cinner(new fd_inner(fds.a, kind::pkg)), sinner(new fd_inner(fds.b, kind::pkg));
    cinner->local->m_version = 3;
    ref_auto_ptr<count_sink> csink(new count_sink), ssink(new count_sink);
    client->set_sink(csink.get());
    server->set_sink(ssink.get());
    server->on_connect_ex(0, sinner.get(), nullptr, nullptr);
    client->on_connect_ex(0, cinner.get(), nullptr, nullptr);
    server->on_data_indicate(receive(fds.b), nullptr, nullptr);  // request
    client->on_data_indicate(receive(fds.a), nullptr, nullptr);  // response
    client->on_data_indicate(receive(fds.a), nullptr, nullptr);  // the server's first keep-alive
    if (client->state() != pkg_t::established) {
        state.SkipWithError("no handshake");
        return;
    }
    msg_db_t* message = tp_test::chain_of(tp_test::bytes(kMessage, 0x5A));
    for (auto _ : state) {
        async_socket_param_t p;
        client->send_post(message, nullptr, &p);
        server->on_data_indicate(receive(fds.b), nullptr, nullptr);
    }
    message->release();
    state.SetBytesProcessed(static_cast<int64_t>(ssink->bytes));
    client->close(0);
    server->close(0);
}
BENCHMARK(pkg_udp_1200_miravon)->Name("pkg_udp_1200/miravon");

void pkg_udp_1200_raw(benchmark::State& state) {
    udp_pair fds;
    std::vector<uint8_t> out(kMessage, 0x5A);
    uint64_t bytes = 0;
    for (auto _ : state) {
        iovec v{out.data(), out.size()};
        msghdr m{};
        m.msg_iov = &v;
        m.msg_iovlen = 1;
        ::sendmsg(fds.a, &m, 0);
        msg_db_t* in = receive(fds.b);
        bytes += in->length();
        in->release();
    }
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(pkg_udp_1200_raw)->Name("pkg_udp_1200/raw_udp");

// An inner socket that takes everything and keeps nothing.
class null_inner final : public counted_interfaces_t<ref_count_t<null_lock>, async_socket_it> {
public:
    int connect(socket_ctx_t*, async_socket_sink_it*, uint32_t, proxy_ctx_t*) override { return 999; }
    int listen(async_socket_sink_it*, int32_t) override { return 999; }
    int send_post(msg_db_t*, postpone_it*, async_socket_param_t*) override { return 0; }
    int close(int32_t) override { return 0; }
    int set_opt(int32_t, void*) override { return 0; }
    int get_opt(int32_t, void*) override { return 999; }
    void set_sink(async_socket_sink_it*) override {}
    async_socket_sink_it* get_sink() override { return nullptr; }
};

void pkg_gcm_1200_miravon(benchmark::State& state) {
    pkg_settings_t settings;
    settings.key_block.assign(32, 0x42);
    set_pkg_settings(settings);
    tp_test::pkg_pair p(kind::tcp | kind::pkg | kind::force_v3, 3);
    p.connect();
    p.pump();
    if (!p.client->encrypting()) {
        state.SkipWithError("no key agreement");
        return;
    }
    ref_auto_ptr<null_inner> sink_all(new null_inner);
    p.client->set_opt(sock_opt::io_object, sink_all.get());
    msg_db_t* message = tp_test::chain_of(tp_test::bytes(kMessage, 0x5A));
    for (auto _ : state) {
        async_socket_param_t param;
        benchmark::DoNotOptimize(p.client->send_post(message, nullptr, &param));
    }
    message->release();
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kMessage);
    set_pkg_settings(pkg_settings_t{});
}
BENCHMARK(pkg_gcm_1200_miravon)->Name("pkg_gcm_1200/miravon");

void pkg_gcm_1200_evp(benchmark::State& state) {
    uint8_t key[32], tag[16];
    std::memset(key, 0x42, sizeof key);
    const char iv[] = "00112233-4455-6677-8899-AABBCCDDEEFF";
    std::vector<uint8_t> in(kMessage, 0x5A), out(kMessage + 16);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    for (auto _ : state) {
        int n = 0, m = 0;
        EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr);
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, 36, nullptr);
        EVP_EncryptInit_ex(ctx, nullptr, nullptr, key, reinterpret_cast<const uint8_t*>(iv));
        EVP_EncryptUpdate(ctx, out.data(), &n, in.data(), kMessage);
        EVP_EncryptFinal_ex(ctx, out.data() + n, &m);
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, tag);
        benchmark::DoNotOptimize(tag);
    }
    EVP_CIPHER_CTX_free(ctx);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kMessage);
}
BENCHMARK(pkg_gcm_1200_evp)->Name("pkg_gcm_1200/evp");

}  // namespace
