// SRP logins of server contexts. OpenSSL 3 keeps the SRP interface but marks it deprecated;
// this file alone uses it.
#define OPENSSL_SUPPRESS_DEPRECATED

#include <openssl/srp.h>
#include <openssl/ssl.h>

#include <cstring>

#include "common/platform/tp/ssl_ctx.h"
#include "common/platform/util/log.h"

namespace tvn {

void ssl_ctx_t::create_srp_verifiers() {
    srp_.verifiers = SRP_VBASE_new(nullptr);
}

void ssl_ctx_t::free_srp_record() {
    SRP_VBASE_free(srp_.verifiers);
    srp_.verifiers = nullptr;
    SRP_user_pwd_free(srp_.user);
    srp_.user = nullptr;
}

void ssl_ctx_t::install_srp_callback(ssl_ctx_st* ctx) {
    SSL_CTX_set_srp_cb_arg(ctx, &srp_);
    SSL_CTX_set_srp_username_callback(ctx, &srp_username_callback);
}

std::string ssl_ctx_t::srp_user_name() {
    std::lock_guard<std::mutex> guard(srp_.lock);
    return srp_.user_name;
}

void ssl_ctx_t::set_srp_user(SRP_user_pwd* user) {
    std::lock_guard<std::mutex> guard(srp_.lock);
    SRP_user_pwd_free(srp_.user);
    srp_.user = user;
}

int ssl_ctx_t::srp_username_callback(SSL* ssl, int* alert, void* arg) {
    auto* record = static_cast<srp_record*>(arg);
    std::lock_guard<std::mutex> guard(record->lock);
    if (!record->has_user_name && !record->user) {
        const char* name = SSL_get_srp_username(ssl);
        record->user_name = name ? name : "";
        record->has_user_name = true;
        return -1;  // the owner looks the user up; OpenSSL asks again when resumed
    }
    SRP_user_pwd* user = record->user;
    const char* name = SSL_get_srp_username(ssl);
    // The parameters handed over belong to one user: a login under another name gets none
    // of them, or that name would log in with the other user's password.
    const bool same_user = !user || !user->id || (name && std::strcmp(user->id, name) == 0);
    // Either way this login is over for the record, so the next one starts afresh.
    record->user = nullptr;
    record->user_name.clear();
    record->has_user_name = false;
    if (!user || !same_user) {
        TVN_LOG(WARNING, "ssl_ctx_t::srp_username_callback no parameters for the user, user = " << (name ? name : ""));
        SRP_user_pwd_free(user);
        *alert = SSL_AD_UNKNOWN_PSK_IDENTITY;
        return SSL3_AL_FATAL;
    }
    const int ok = SSL_set_srp_server_param(ssl, user->N, user->g, user->s, user->v, user->info);
    SRP_user_pwd_free(user);
    if (ok < 0) {
        *alert = SSL_AD_INTERNAL_ERROR;
        return SSL3_AL_FATAL;
    }
    return SSL_ERROR_NONE;
}

}  // namespace tvn
