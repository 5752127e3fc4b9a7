#include "common/platform/tp/ssl_ctx.h"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <string>

#include "support/temp_dir.h"
#include "support/tls_test_cert.h"

namespace tvn {
namespace {

using miravon::test::make_self_signed;
using miravon::test::temp_dir;
using miravon::test::test_cert_files;

TEST(ssl_ctx, configures_once_by_protocol_type) {
    struct type_case {
        int32_t type;
        int expect;
    };
    const type_case cases[] = {{5, 2}, {21, 2}, {6, 0}, {7, 0}, {8, 0}, {16, 0}, {19, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type);
        ssl_ctx_t ctx;
        EXPECT_EQ(ctx.load_verify_locations("/nonexistent", nullptr), 999);  // nothing configured yet
        EXPECT_EQ(ctx.init(0, c.type, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0),
                  c.expect);
        EXPECT_EQ(ctx.ssl_ctx() != nullptr, c.expect == 0);
    }
    ssl_ctx_t ctx;
    ASSERT_EQ(ctx.init(0, 7, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0), 0);
    ssl_ctx_st* first = ctx.ssl_ctx();
    // A later call stores the verify mode and makes no second OpenSSL context.
    EXPECT_EQ(ctx.init(1, 8, nullptr, nullptr, "HIGH", nullptr, nullptr, nullptr, nullptr, 0), 0);
    EXPECT_EQ(ctx.ssl_ctx(), first);
    EXPECT_EQ(ctx.get_verify_mode(), 1);
    EXPECT_EQ(ctx.type(), 7);
}

TEST(ssl_ctx, a_missing_certificate_file_is_refused) {
    temp_dir dir;
    ssl_ctx_t ctx;
    EXPECT_EQ(ctx.init(0, 8, (dir / "none.key").c_str(), (dir / "none.crt").c_str(), nullptr, nullptr,
                       nullptr, nullptr, nullptr, 0),
              602);
    EXPECT_EQ(ctx.ssl_ctx(), nullptr);
    EXPECT_NE(ctx.last_error(), 0u);
}

// A client connection of our context and an OpenSSL server over memory BIOs.
class bio_handshake {
public:
    bio_handshake(ssl_ctx_t& client_ctx, ssl_ctx_param_t* record, const test_cert_files& server_cert)
        : server_ctx_(SSL_CTX_new(TLS_server_method())) {
        SSL_CTX_use_certificate_file(server_ctx_, server_cert.cert.c_str(), SSL_FILETYPE_PEM);
        SSL_CTX_use_PrivateKey_file(server_ctx_, server_cert.key.c_str(), SSL_FILETYPE_PEM);
        server_ = SSL_new(server_ctx_);
        client_ = SSL_new(client_ctx.ssl_ctx());
        BIO *client_bio, *server_bio;
        BIO_new_bio_pair(&client_bio, 0, &server_bio, 0);
        SSL_set_bio(client_, client_bio, client_bio);
        SSL_set_bio(server_, server_bio, server_bio);
        if (record) SSL_set_ex_data(client_, 0, record);
        SSL_set_connect_state(client_);
        SSL_set_accept_state(server_);
    }
    ~bio_handshake() {
        SSL_free(client_);
        SSL_free(server_);
        SSL_CTX_free(server_ctx_);
        ERR_clear_error();
    }
    // Whether the client finished its handshake.
    bool run() {
        for (int round = 0; round < 20; ++round) {
            const int c = SSL_do_handshake(client_);
            SSL_do_handshake(server_);
            if (c == 1) return true;
            const int err = SSL_get_error(client_, c);
            if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) return false;
        }
        return false;
    }
    SSL* client() const { return client_; }

private:
    SSL_CTX* server_ctx_;
    SSL* server_ = nullptr;
    SSL* client_ = nullptr;
};

TEST(ssl_ctx, the_verify_callback_judges_the_server_certificate) {
    temp_dir dir;
    const auto good = make_self_signed(dir.path(), "good", "localhost", "DNS:localhost,IP:127.0.0.1");
    const auto other = make_self_signed(dir.path(), "other", "other", "DNS:other.example");
    ASSERT_FALSE(good.cert.empty());
    ASSERT_FALSE(other.cert.empty());

    ssl_ctx_t trusting;  // trusts "good" as its anchor
    ASSERT_EQ(trusting.init(1, 7, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0), 0);
    ASSERT_EQ(trusting.load_verify_locations(good.cert.c_str(), nullptr), 0);

    // The fingerprint OpenSSL computes for "other", in the form the context keeps.
    auto fingerprint_of = [](const std::string& path) {
        FILE* f = std::fopen(path.c_str(), "r");
        X509* x = PEM_read_X509(f, nullptr, nullptr, nullptr);
        std::fclose(f);
        unsigned char md[EVP_MAX_MD_SIZE];
        unsigned int n = 0;
        X509_digest(x, EVP_sha1(), md, &n);
        X509_free(x);
        std::string text;
        char hex[4];
        for (unsigned i = 0; i < n; ++i) {
            std::snprintf(hex, sizeof hex, i ? " %02X" : "%02X", md[i]);
            text += hex;
        }
        return text;
    };

    const auto quoting = make_self_signed(
        dir.path(), "quoting", "FingerPrint:" + fingerprint_of(other.cert).substr(0, 5), "DNS:other.example");
    ASSERT_FALSE(quoting.cert.empty());

    struct verify_case {
        const char* name;
        const test_cert_files* server;
        const char* host;
        int32_t verify_mode;
        std::string fingerprints;
        bool expect_done;
        int32_t expect_error;
    };
    const verify_case cases[] = {
        {"trusted anchor, matching name", &good, "localhost", 1, "", true, 0},
        {"trusted anchor, matching address", &good, "127.0.0.1", 1, "", true, 0},
        {"trusted anchor, other name", &good, "example.org", 1, "", false, 610},
        {"unknown issuer", &other, "other.example", 1, "", false, 610},
        {"unknown issuer, trusted fingerprint", &other, "other.example", 1, fingerprint_of(other.cert) + ";",
         true, 610},
        {"verification off in the record", &other, "other.example", 0, "", true, 0},
        // The text of a rejected certificate starts with its own names: a name quoting a
        // fingerprint, or a piece of one, must not pass for the certificate's.
        {"a name that quotes a trusted fingerprint", &quoting, "other.example", 1,
         fingerprint_of(other.cert) + ";", false, 610},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ssl_ctx_param_t record;
        record.verify_mode = c.verify_mode;
        record.host_name = c.host;
        record.trusted_fingerprints = c.fingerprints;
        bio_handshake handshake(trusting, &record, *c.server);
        EXPECT_EQ(handshake.run(), c.expect_done);
        EXPECT_EQ(record.verify_error, c.expect_error);
        if (c.expect_error) {
            EXPECT_NE(record.cert_info.find(";FingerPrint:" + fingerprint_of(c.server->cert)),
                      std::string::npos)
                << record.cert_info;
        }
    }
    // A connection without a settings record keeps OpenSSL's verdict.
    bio_handshake without_record(trusting, nullptr, other);
    EXPECT_FALSE(without_record.run());
    EXPECT_NE(SSL_get_verify_result(without_record.client()), X509_V_OK);
}

TEST(ssl_ctx, the_peer_certificate_is_described) {
    temp_dir dir;
    const auto good = make_self_signed(dir.path(), "good", "localhost", "DNS:localhost");
    ssl_ctx_t ctx;
    ASSERT_EQ(ctx.init(0, 7, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0), 0);
    std::string text;
    EXPECT_EQ(ssl_ctx_t::export_peer_certificate(nullptr, &text), 614);
    bio_handshake handshake(ctx, nullptr, good);
    ASSERT_TRUE(handshake.run());
    EXPECT_EQ(ssl_ctx_t::export_peer_certificate(handshake.client(), &text), 0);
    EXPECT_EQ(text.rfind("Subject:CN=localhost;, Subject altname:[0][2][localhost];,Start date:", 0), 0u)
        << text;
    EXPECT_NE(text.find(",Issuer:CN=localhost;"), std::string::npos) << text;
}

}  // namespace
}  // namespace tvn
