// TLS 1.2 handshakes over memory BIOs against one OpenSSL server: our client context (peer
// verification through the certificate verifier, with its model, trusted-list look-up and
// host rule) beside a bare OpenSSL client context that verifies the same chain and host with
// OpenSSL's own checks. Both trust the same root. Goal: at most 1.2 times the bare client's
// time per handshake. The chain comes from the tests' python3-cryptography script.
#include <benchmark/benchmark.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "common/include/vxvtls/cert/x509_verifier.h"
#include "common/platform/tp/ssl_ctx.h"
#include "support/bench_goal.h"

namespace {

// Each side runs 1,000 handshakes; the iteration count is part of the case's name.
const bool kGoal = bench_goal("tls12_handshake/iterations:1000", 1.0 / 1.2);

struct handshake_fixture {
    std::string dir;
    SSL_CTX* server = nullptr;
    bool ok = false;

    handshake_fixture() {
        dir = (std::filesystem::temp_directory_path() / "miravon-handshake-bench").string();
        const std::string command = "/usr/bin/python3 " MIRAVON_SOURCE_DIR
                                    "/tests/common/platform/tp/make_chains.py " + dir + " 2>/dev/null </dev/null";
        if (std::system(command.c_str()) != 0) return;
        server = SSL_CTX_new(TLS_server_method());
        ok = SSL_CTX_use_certificate_chain_file(server, (dir + "/good.pem").c_str()) == 1 &&
             SSL_CTX_use_PrivateKey_file(server, (dir + "/good.key").c_str(), SSL_FILETYPE_PEM) == 1;
        vx_x509_verify::trust_settings_t s;
        s.ca_file = root();
        vx_x509_verify::set_trust_settings(s);
    }
    ~handshake_fixture() {
        SSL_CTX_free(server);
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
    }
    std::string root() const { return dir + "/root.pem"; }
};

handshake_fixture& fixture() {
    static handshake_fixture f;
    return f;
}

// One handshake of a client connection with a fresh server connection: whether both ended it.
bool handshake(SSL* client, SSL_CTX* server_ctx) {
    SSL* server = SSL_new(server_ctx);
    BIO *client_bio, *server_bio;
    BIO_new_bio_pair(&client_bio, 0, &server_bio, 0);
    SSL_set_bio(client, client_bio, client_bio);
    SSL_set_bio(server, server_bio, server_bio);
    SSL_set_connect_state(client);
    SSL_set_accept_state(server);
    bool done = false;
    for (int round = 0; round < 20 && !done; ++round) {
        const int c = SSL_do_handshake(client);
        const int s = SSL_do_handshake(server);
        done = c == 1 && s == 1;
    }
    SSL_free(server);
    return done;
}

void tls12_handshake_miravon(benchmark::State& state) {
    handshake_fixture& f = fixture();
    if (!f.ok) {
        state.SkipWithError("python3-cryptography made no chain");
        return;
    }
    tvn::ssl_ctx_t ctx;
    if (ctx.init(1, 16, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0) != 0 ||
        ctx.load_verify_locations(f.root().c_str(), nullptr) != 0) {
        state.SkipWithError("the client context did not configure");
        return;
    }
    for (auto _ : state) {
        tvn::ssl_ctx_param_t record;
        record.verify_mode = 1;
        record.host_name = "a.b.c";
        SSL* client = SSL_new(ctx.ssl_ctx());
        SSL_set_ex_data(client, 0, &record);
        const bool done = handshake(client, f.server);
        SSL_free(client);
        if (!done || record.verify_error != 0) {
            state.SkipWithError("the handshake failed");
            break;
        }
    }
    ERR_clear_error();
}
BENCHMARK(tls12_handshake_miravon)->Name("tls12_handshake/miravon")->Iterations(1000);

void tls12_handshake_openssl(benchmark::State& state) {
    handshake_fixture& f = fixture();
    if (!f.ok) {
        state.SkipWithError("python3-cryptography made no chain");
        return;
    }
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_load_verify_locations(ctx, f.root().c_str(), nullptr);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    for (auto _ : state) {
        SSL* client = SSL_new(ctx);
        SSL_set1_host(client, "a.b.c");
        const bool done = handshake(client, f.server);
        const bool verified = SSL_get_verify_result(client) == X509_V_OK;
        SSL_free(client);
        if (!done || !verified) {
            state.SkipWithError("the handshake failed");
            break;
        }
    }
    SSL_CTX_free(ctx);
    ERR_clear_error();
}
BENCHMARK(tls12_handshake_openssl)->Name("tls12_handshake/openssl")->Iterations(1000);

}  // namespace
