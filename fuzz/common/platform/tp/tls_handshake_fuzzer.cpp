// TLS as the socket library's contexts run it, over an in-memory pair (two memory BIOs), on
// what a peer sends:
//   - the receiver's server context against raw client records from the input, cut into
//     flights, with the context's info, message and verify callbacks installed;
//   - the receiver's client context, trusting one CA and reaching for a host of the input,
//     against a server that presents a certificate of the input's making: its common name,
//     its DNS names, its validity, and whether the CA or a stranger signed it.
// The connection's settings record is the one the connector hands over (ex-data index 0).
//
// The first byte: bit 0 raw records (the rest, in flights of a 16-bit length each); otherwise
// the certificate: bits 1-2 its signer (0 the CA, 1 itself, 2 a stranger), bit 3 expired, bit 4
// not yet valid, bit 5 the connection trusts the certificate's fingerprint, bit 6 the
// application accepts what the verifier rejects, bit 7 the certificate is a client's, to a
// server context that asks for one (its DNS names then the name lists it must match); then the
// host (a length byte and bytes), the common name (likewise) and DNS names (each a length
// byte and bytes, to the end).
// What must hold: the client context accepts a server only with a certificate the CA signed,
// within its validity, whose names cover the host by OpenSSL's own host check (unless the
// fingerprint or the application vouches for it); a server's peer check passes only a client
// certificate the CA signed within its validity; its host rule
// never accepts a name OpenSSL's check refuses; and the peer certificate's text and time
// formatting never fail on what the handshake brought.
#include <openssl/bio.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "common/include/vxvtls/cert/x509_certificate.h"
#include "common/platform/tp/ssl_ctx.h"
#include "fuzz/common/platform/tp/test_pki.h"

namespace {

using namespace fuzz_tls;

struct pki {
    std::filesystem::path folder;
    EVP_PKEY* ca_key = new_key();
    EVP_PKEY* stranger_key = new_key();
    EVP_PKEY* leaf_key = new_key();
    X509* ca = make_cert(ca_key, "Miravon Fuzz CA", {}, nullptr, ca_key, -3600, 86400, true);
    X509* stranger =
        make_cert(stranger_key, "Miravon Fuzz CA", {}, nullptr, stranger_key, -3600, 86400, true);
    tvn::ssl_ctx_t server;  // the receiver's server context
    tvn::ssl_ctx_t client;  // the receiver's client context
    tvn::ssl_ctx_t mutual;  // a server context that asks its clients for a certificate

    pki() {
        char tmpl[] = "/tmp/vx-tls-fuzz-XXXXXX";
        folder = mkdtemp(tmpl);
        X509* server_cert =
            make_cert(leaf_key, "receiver.local", {"receiver.local"}, ca, ca_key, -3600, 86400, false);
        write_pem(folder / "ca.pem", ca, nullptr);
        write_pem(folder / "server.pem", server_cert, nullptr);
        write_pem(folder / "server.key", nullptr, leaf_key);
        X509_free(server_cert);
        const std::string key = folder / "server.key", cert = folder / "server.pem",
                          anchors = folder / "ca.pem";
        if (server.init(0, tvn::ssl_type::tls_server, key.c_str(), cert.c_str(), nullptr, nullptr, nullptr,
                        nullptr, nullptr, 0) != 0 ||
            client.init(tvn::ssl_verify::peer, tvn::ssl_type::tls_client, nullptr, nullptr, nullptr, nullptr,
                        nullptr, nullptr, nullptr, 0) != 0 ||
            client.load_verify_locations(anchors.c_str(), nullptr) != 0 ||
            mutual.init(tvn::ssl_verify::peer | tvn::ssl_verify::fail_without_cert, tvn::ssl_type::tls_server,
                        key.c_str(), cert.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr, 0) != 0 ||
            mutual.load_verify_locations(anchors.c_str(), nullptr) != 0)
            std::abort();
    }
    ~pki() {
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
    }
};

pki& the_pki() {
    static pki p;
    return p;
}

// Moves what `from` wrote to `to`: the bytes moved.
size_t carry(SSL* from, SSL* to) {
    char buffer[16384];
    size_t moved = 0;
    int n;
    while ((n = BIO_read(SSL_get_wbio(from), buffer, sizeof buffer)) > 0) {
        BIO_write(SSL_get_rbio(to), buffer, n);
        moved += static_cast<size_t>(n);
    }
    return moved;
}

SSL* with_memory(SSL_CTX* ctx) {
    SSL* ssl = SSL_new(ctx);
    if (!ssl) std::abort();
    SSL_set_bio(ssl, BIO_new(BIO_s_mem()), BIO_new(BIO_s_mem()));
    return ssl;
}

struct reader {
    const uint8_t* data;
    size_t size;
    size_t at;
    bool done() const { return at >= size; }
    std::string text() {
        const size_t n = std::min<size_t>(at < size ? data[at] : 0, size - std::min(at + 1, size));
        ++at;
        std::string out(reinterpret_cast<const char*>(data + std::min(at, size)), n);
        at += n;
        return out;
    }
};

void raw_records(pki& p, const uint8_t* data, size_t size) {
    SSL* ssl = with_memory(p.server.ssl_ctx());
    tvn::ssl_ctx_param_t param;
    SSL_set_ex_data(ssl, 0, &param);
    SSL_set_accept_state(ssl);
    for (size_t at = 0; at + 2 <= size;) {
        const size_t n = std::min<size_t>(data[at] << 8 | data[at + 1], size - at - 2);
        BIO_write(SSL_get_rbio(ssl), data + at + 2, static_cast<int>(n));
        at += 2 + n;
        char sink[4096];
        if (SSL_do_handshake(ssl) == 1) SSL_read(ssl, sink, sizeof sink);
        BIO_reset(SSL_get_wbio(ssl));
    }
    SSL_free(ssl);
}

// OpenSSL's host check of the certificate's names, the host taken with and without a final dot
// (one name of the domain either way: "host." names what "host" does).
bool openssl_names(X509* cert, std::string host) {
    if (!host.empty() && host.back() == '.') host.pop_back();
    if (host.empty()) return false;
    const std::string rooted = host + ".";
    return X509_check_host(cert, host.data(), host.size(), 0, nullptr) == 1 ||
           X509_check_host(cert, rooted.data(), rooted.size(), 0, nullptr) == 1;
}

// The leaf as a client's certificate, to the server context that asks for one, judged by its
// peer check (the issuer and subject lists are the leaf's own names, or others) and by the
// local verify callback with the connection's name lists.
void client_certificate(pki& p, X509* leaf, const std::string& cn, const std::vector<std::string>& names,
                        bool valid_from_the_ca) {
    SSL_CTX* client_ctx = SSL_CTX_new(TLS_client_method());
    if (SSL_CTX_use_certificate(client_ctx, leaf) != 1 || SSL_CTX_use_PrivateKey(client_ctx, p.leaf_key) != 1)
        std::abort();
    SSL* client = with_memory(client_ctx);
    SSL_set_connect_state(client);
    SSL* server = with_memory(p.mutual.ssl_ctx());
    tvn::ssl_ctx_param_t param;
    param.verify_mode = tvn::ssl_verify::peer;
    for (const std::string& n : names) {
        param.signed_for_names.push_back(n);
        param.sub_names.push_back(n);
    }
    SSL_set_ex_data(server, 0, &param);
    if (!names.empty()) SSL_set_verify(server, SSL_VERIFY_PEER, &tvn::ssl_ctx_t::ssl_local_verify_callback);
    SSL_set_accept_state(server);
    int server_done = 0;
    for (int round = 0; round < 16 && server_done != 1; ++round) {
        SSL_do_handshake(client);
        carry(client, server);
        server_done = SSL_do_handshake(server);
        carry(server, client);
    }
    if (server_done == 1) {
        std::vector<std::string> upper_names;
        for (const std::string& n : names) {
            std::string u = n;
            for (char& c : u)
                c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
            upper_names.push_back(u);
        }
        p.mutual.set_name_list(tvn::ssl_ctx_t::name_list::subject, upper_names);
        p.mutual.set_name_list(tvn::ssl_ctx_t::name_list::issuer, {});
        // The peer check passes only a certificate the CA signed that is valid now.
        if (p.mutual.call_verify_callback(server) == 0 && !valid_from_the_ca) std::abort();
        std::string text;
        tvn::ssl_ctx_t::export_peer_certificate(server, &text);
        tvn::ssl_ctx_t::peer_common_name_equals(server, cn.c_str());
        tvn::ssl_ctx_t::count_ciphers(server);
    }
    SSL_free(server);
    SSL_free(client);
    SSL_CTX_free(client_ctx);
}

void presented_certificate(pki& p, const uint8_t* data, size_t size) {
    const uint8_t mode = data[0];
    reader in{data, size, 1};
    const std::string host = in.text(), cn = in.text();
    std::vector<std::string> dns;
    while (!in.done() && dns.size() < 8)
        dns.push_back(in.text());
    const int signer = (mode >> 1) & 3;
    const long from = (mode & 16) ? 3600 : -3600, to = (mode & 8) ? -60 : 86400;
    X509* leaf = make_cert(p.leaf_key, cn, dns,
                           signer == 0   ? p.ca
                           : signer == 2 ? p.stranger
                                         : nullptr,
                           signer == 0   ? p.ca_key
                           : signer == 2 ? p.stranger_key
                                         : p.leaf_key,
                           from, to, false);

    // Our host rule never accepts what OpenSSL's own check refuses.
    const std::string plain_host = host.substr(0, host.find('\0'));
    if (tvn::ssl_ctx_t::match_peer_host(plain_host.c_str(), leaf) && !openssl_names(leaf, plain_host))
        std::abort();

    if (mode & 128) {
        client_certificate(p, leaf, cn, dns, signer == 0 && (mode & 24) == 0);
        X509_free(leaf);
        return;
    }
    SSL_CTX* server_ctx = SSL_CTX_new(TLS_server_method());
    if (SSL_CTX_use_certificate(server_ctx, leaf) != 1 || SSL_CTX_use_PrivateKey(server_ctx, p.leaf_key) != 1)
        std::abort();
    SSL* server = with_memory(server_ctx);
    SSL_set_accept_state(server);
    SSL* client = with_memory(p.client.ssl_ctx());
    tvn::ssl_ctx_param_t param;
    param.verify_mode = tvn::ssl_verify::peer;
    param.host_name = plain_host;
    const bool fingerprint_trusted = (mode & 32) != 0, application_accepts = (mode & 64) != 0;
    if (fingerprint_trusted) param.trusted_fingerprints = vx_x509_verify::fingerprint_text_of(leaf) + ";";
    if (application_accepts) param.app_verify_callback = [](const char*, x509_store_ctx_st*) { return 0; };
    SSL_set_ex_data(client, 0, &param);
    SSL_set_connect_state(client);
    int client_done = 0;
    for (int round = 0; round < 16 && client_done != 1; ++round) {
        client_done = SSL_do_handshake(client);
        if (carry(client, server) == 0 && client_done != 1 && round > 0) break;
        SSL_do_handshake(server);
        carry(server, client);
    }
    if (client_done == 1 && !fingerprint_trusted && !application_accepts) {
        // Accepted: signed by the CA, valid now, and its names cover the host.
        if (signer != 0 || (mode & 24) != 0 || !openssl_names(leaf, plain_host)) std::abort();
    }
    std::string text;
    tvn::ssl_ctx_t::export_peer_certificate(client, &text);
    tvn::ssl_ctx_t::peer_common_name_equals(client, cn.c_str());
    tvn::ssl_ctx_t::cert_name_text(X509_get_subject_name(leaf), &text);
    std::string when;
    tvn::ssl_ctx_t::format_asn1_time(cn, &when);
    SSL_free(client);
    SSL_free(server);
    SSL_CTX_free(server_ctx);
    X509_free(leaf);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    pki& p = the_pki();
    if (data[0] & 1)
        raw_records(p, data + 1, size - 1);
    else
        presented_certificate(p, data, size);
    ERR_clear_error();
    return 0;
}
