// The certificate verifier on a three-certificate chain (leaf, intermediate, root) beside a
// bare X509_verify_cert over the same trust store, with the same purpose and strength: the
// verifier's model, trusted-list look-up and host rule are what it costs beyond OpenSSL's
// own chain check. Goal: at most 1.5 times the bare check's time. The chains come from the
// tests' python3-cryptography script.
#include <benchmark/benchmark.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "common/include/vxvtls/cert/x509_verifier.h"
#include "support/bench_goal.h"

namespace {

// The goal is a ratio of speeds: taking 1.5 times the bare check's time means running at 1 / 1.5,
// about 0.67, of its speed.
const bool kGoal = bench_goal("verify_chain_3", 1.0 / 1.5);

// Any early return in the constructor leaves ok false, and both benchmarks test it before they
// touch the chain.
struct chain_fixture {
    std::string dir;
    std::vector<X509*> chain;  // leaf, intermediate
    bool ok = false;

    chain_fixture() {
        dir = (std::filesystem::temp_directory_path() / "miravon-cert-bench").string();
        const std::string command = "/usr/bin/python3 " MIRAVON_SOURCE_DIR
                                    "/tests/common/platform/tp/make_chains.py " + dir + " 2>/dev/null </dev/null";
        if (std::system(command.c_str()) != 0) return;
        FILE* f = std::fopen((dir + "/good.pem").c_str(), "r");
        if (!f) return;
        // PEM_read_X509 returns null at the end of the file, which ends the loop; the vector owns
        // each certificate until the destructor frees it.
        while (X509* c = PEM_read_X509(f, nullptr, nullptr, nullptr))
            chain.push_back(c);
        std::fclose(f);
        vx_x509_verify::trust_settings_t s;
        s.ca_file = dir + "/root.pem";
        vx_x509_verify::set_trust_settings(s);
        // Exactly two, because the root comes from the trust settings and verify_chain_openssl
        // indexes chain[1].
        ok = chain.size() == 2;
    }
    ~chain_fixture() {
        for (X509* c : chain)
            X509_free(c);
        // The error_code overload reports a failed removal instead of throwing out of the
        // destructor.
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
    }
};

// Built on the first call, before either timing loop, so the script runs once and both benchmarks
// share its chain.
chain_fixture& fixture() {
    static chain_fixture f;
    return f;
}

void verify_chain_miravon(benchmark::State& state) {
    chain_fixture& f = fixture();
    if (!f.ok) {
        state.SkipWithError("python3-cryptography made no chain");
        return;
    }
    // The chain as a handshake leaves it.
    X509_STORE* empty = X509_STORE_new();
    X509_STORE_CTX* ctx = X509_STORE_CTX_new();
    STACK_OF(X509)* verified = sk_X509_new_null();
    for (X509* c : f.chain) {
        // The context takes over the stack and its references, so each certificate needs one more
        // for the fixture to free its own later.
        X509_up_ref(c);
        sk_X509_push(verified, c);
    }
    X509_STORE_CTX_init(ctx, empty, f.chain.front(), nullptr);
    // Must follow X509_STORE_CTX_init, which resets the context's chain.
    X509_STORE_CTX_set0_verified_chain(ctx, verified);
    for (auto _ : state) {
        vexo_verify_req req;
        vexo_verify_req_init(&req);
        req.ok_ = 0;
        req.store_ctx = ctx;
        req.hostname_ = "a.b.c";
        vexo_verify_with_system_cert_store(&req);
        if (req.ok_ != 1) {
            state.SkipWithError("the verifier rejected the chain");
            break;
        }
        vexo_verify_req_free(&req);
    }
    X509_STORE_CTX_free(ctx);
    X509_STORE_free(empty);
}
BENCHMARK(verify_chain_miravon)->Name("verify_chain_3/miravon");

void verify_chain_openssl(benchmark::State& state) {
    chain_fixture& f = fixture();
    if (!f.ok) {
        state.SkipWithError("python3-cryptography made no chain");
        return;
    }
    X509_STORE* store = vx_x509_verify::acquire_trust_store();
    STACK_OF(X509)* untrusted = sk_X509_new_null();
    // The push takes no reference: the fixture still owns the certificate, hence sk_X509_free
    // below, which frees the stack alone.
    sk_X509_push(untrusted, f.chain[1]);
    for (auto _ : state) {
        X509_STORE_CTX* ctx = X509_STORE_CTX_new();
        X509_STORE_CTX_init(ctx, store, f.chain[0], untrusted);
        X509_STORE_CTX_set_purpose(ctx, X509_PURPOSE_SSL_SERVER);
        // Level 2 asks for 112 bits of security: a 2048-bit RSA key passes, a 1024-bit one does
        // not. Set after the init, which sets up the parameters afresh.
        X509_VERIFY_PARAM_set_auth_level(X509_STORE_CTX_get0_param(ctx), 2);
        if (X509_verify_cert(ctx) != 1) {
            state.SkipWithError("OpenSSL rejected the chain");
            X509_STORE_CTX_free(ctx);
            break;
        }
        X509_STORE_CTX_free(ctx);
    }
    sk_X509_free(untrusted);
    X509_STORE_free(store);
}
BENCHMARK(verify_chain_openssl)->Name("verify_chain_3/openssl");

}  // namespace
