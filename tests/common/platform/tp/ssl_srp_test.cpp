// SRP logins of a server context against OpenSSL's own SRP client. (`openssl s_client
// -srpuser` of Debian's OpenSSL 3.0 crashes after the server's key exchange, so the client
// runs in this process, over a BIO pair.) OpenSSL 3 marks the SRP interface deprecated; the
// owner's side of a login needs it all the same.
#define OPENSSL_SUPPRESS_DEPRECATED

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/srp.h>
#include <openssl/ssl.h>

#include <string>

#include "common/platform/tp/ssl_ctx.h"

namespace tvn {
namespace ssl_srp_test {

// A login the owner keeps: alice with the password "secret" over the 2048-bit group.
void add_alice(ssl_ctx_t& ctx) {
    const SRP_gN* group = SRP_get_default_gN("2048");
    BIGNUM* salt = nullptr;
    BIGNUM* verifier = nullptr;
    ASSERT_EQ(SRP_create_verifier_BN("alice", "secret", &salt, &verifier, group->N, group->g), 1);
    SRP_user_pwd* user = SRP_user_pwd_new();
    SRP_user_pwd_set_gN(user, group->g, group->N);
    ASSERT_EQ(SRP_user_pwd_set1_ids(user, "alice", nullptr), 1);
    ASSERT_EQ(SRP_user_pwd_set0_sv(user, salt, verifier), 1);
    ASSERT_EQ(SRP_VBASE_add0_user(ctx.srp_verifiers(), user), 1);
}

TEST(ssl_ctx, srp_logins_wait_for_the_owner_s_parameters) {
    ssl_ctx_t ctx;
    ASSERT_EQ(ctx.init(0, ssl_type::tls_server, nullptr, nullptr, "SRP", nullptr, nullptr, nullptr, nullptr, 0), 0);
    add_alice(ctx);

    struct login_case {
        const char* name;
        const char* user;
        const char* password;
        const char* handed_over;  // whose parameters the owner hands over; null: none
        bool expect;
    };
    // In this order: every failed login must leave the record ready for the next one.
    const login_case cases[] = {
        {"the owner hands over nothing", "alice", "secret", nullptr, false},
        {"known user, right password", "alice", "secret", "alice", true},
        {"known user, wrong password", "alice", "wrong", "alice", false},
        {"another user's parameters", "bob", "secret", "alice", false},
        {"known user again", "alice", "secret", "alice", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SSL_CTX* client_ctx = SSL_CTX_new(TLS_client_method());
        SSL_CTX_set_max_proto_version(client_ctx, TLS1_2_VERSION);
        SSL_CTX_set_cipher_list(client_ctx, "SRP");
        SSL_CTX_set_srp_username(client_ctx, const_cast<char*>(c.user));
        SSL_CTX_set_srp_password(client_ctx, const_cast<char*>(c.password));
        SSL* client = SSL_new(client_ctx);
        SSL* server = SSL_new(ctx.ssl_ctx());
        BIO *client_bio, *server_bio;
        BIO_new_bio_pair(&client_bio, 0, &server_bio, 0);
        SSL_set_bio(client, client_bio, client_bio);
        SSL_set_bio(server, server_bio, server_bio);
        SSL_set_connect_state(client);
        SSL_set_accept_state(server);

        int lookups = 0;
        bool client_done = false, server_done = false, failed = false;
        for (int round = 0; round < 20 && !failed && !(client_done && server_done); ++round) {
            const int c_rc = SSL_do_handshake(client);
            client_done = c_rc == 1;
            const int c_err = SSL_get_error(client, c_rc);
            failed = !client_done && c_err != SSL_ERROR_WANT_READ && c_err != SSL_ERROR_WANT_WRITE;
            const int s_rc = SSL_do_handshake(server);
            server_done = s_rc == 1;
            const int s_err = SSL_get_error(server, s_rc);
            if (s_err == SSL_ERROR_WANT_X509_LOOKUP) {
                ++lookups;
                EXPECT_EQ(ctx.srp_user_name(), c.user);
                if (c.handed_over)
                    ctx.set_srp_user(SRP_VBASE_get1_by_user(ctx.srp_verifiers(), const_cast<char*>(c.handed_over)));
            } else if (!server_done && s_err != SSL_ERROR_WANT_READ && s_err != SSL_ERROR_WANT_WRITE) {
                failed = true;
            }
        }
        EXPECT_EQ(lookups, 1);
        EXPECT_EQ(client_done && server_done, c.expect);
        if (server_done) {
            EXPECT_STREQ(SSL_get_srp_username(server), c.user);
        }
        SSL_free(client);
        SSL_free(server);
        SSL_CTX_free(client_ctx);
        ERR_clear_error();
    }
}

}  // namespace
}  // namespace tvn
