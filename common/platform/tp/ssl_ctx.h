// TLS contexts: one OpenSSL context with what the socket library needs to open TLS
// connections with it — protocol type and side, certificate and key, cipher list, verify
// mode, trusted fingerprints, the name lists a peer must match — and the callbacks OpenSSL
// calls during a handshake.
//
// The process keeps two contexts as lazily created singletons, ssl_cli_ctx_t for outgoing
// connections and ssl_svr_ctx_t for accepted ones; a socket context may carry a counted
// context of its own (ssl_context_t). A context has no OpenSSL context until init() has
// configured it; a TLS socket cannot connect or listen with it before (9).
//
// Each TLS connection carries a settings record (ssl_ctx_param_t) as OpenSSL ex-data index 0:
// the connector fills it (host name, fingerprints, verify mode) before the handshake, and the
// certificate verify callback writes its verdict into it (610 and the certificate text), where
// the connector reads it after a failed handshake.
//
// Peer verification: with bit 0 of the verify mode set, OpenSSL checks the chain against the
// context's trust store (the system's default locations, the settings' bundle and
// load_verify_locations), and the callback hands the leaf, and any certificate OpenSSL
// rejected, to the certificate verifier: its trusted list, the verifier's trust store and its
// host rule. The anchors a context loaded itself count as trusted there too. A rejection
// stands unless the application callback of the record or a trusted fingerprint accepts the
// certificate.
// A context verifies its peer unless told otherwise (verify mode 1); only the server
// singleton starts without asking for a client certificate (0).
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "common/platform/util/lazy_instance.h"
#include "common/platform/util/lock.h"
#include "common/platform/util/ref_count.h"

struct ssl_st;
struct ssl_ctx_st;
struct SRP_VBASE_st;
struct SRP_user_pwd_st;
struct X509_name_st;
struct x509_st;
struct x509_store_ctx_st;

namespace tvn {

// Result codes of the TLS layer, beyond the base ones.
namespace ssl_rc {
inline constexpr int no_context = 601;         // OpenSSL made no context
inline constexpr int not_loaded = 602;         // certificate or key did not load
inline constexpr int handshake_failed = 606;   // failed handshake without a verification code
inline constexpr int handshake_running = 607;  // handshake under way
inline constexpr int not_established = 609;    // TLS session not yet established
inline constexpr int cert_rejected = 610;      // peer certificate rejected
inline constexpr int read_failed = 611;
inline constexpr int write_failed = 612;
inline constexpr int peer_closed = 613;  // the peer closed the TLS session (close_notify)
inline constexpr int no_peer_certificate = 614;
}  // namespace ssl_rc

// Protocol types of init(): 6 any TLS version, 9, 12, 15 TLS 1.0, 1.1, 1.2 pinned, 18 DTLS;
// within each group of three: either side, client, server.
namespace ssl_type {
inline constexpr int32_t tls = 6;
inline constexpr int32_t tls_client = 7;
inline constexpr int32_t tls_server = 8;
inline constexpr int32_t dtls = 18;
inline constexpr int32_t dtls_server = 20;
inline constexpr int32_t last = 20;
// Types whose contexts accept connections.
constexpr bool is_server(int32_t type) {
    return type == 8 || type == 11 || type == 14 || type == 17;
}
// Types whose contexts offer their trust anchors' names to clients as acceptable CAs.
constexpr bool keeps_client_ca_list(int32_t type) {
    return type == 0 || type == 2 || type == 3 || type == 5 || type == 6 || type == 8 || type == 9 ||
           type == 11 || type == 14 || type == 17;
}
}  // namespace ssl_type

// Verify-mode bits (OpenSSL's verify flags).
namespace ssl_verify {
inline constexpr int32_t peer = 1;
inline constexpr int32_t fail_without_cert = 2;
inline constexpr int32_t client_once = 4;
}  // namespace ssl_verify

// File types of the certificate, key and DH slots.
namespace ssl_file {
inline constexpr int32_t none = -1;
inline constexpr int32_t pem = 1;
}  // namespace ssl_file

// The application's word on a certificate the verifier rejected: 0 accepts it.
using app_verify_callback_f = int (*)(const char* cert_info, x509_store_ctx_st* store);

// Per-connection TLS settings and verification record (ex-data index 0 of the connection).
struct ssl_ctx_param_t {
    int32_t verify_error = 0;          // 610 once the verifier rejected the peer
    std::string cert_info;             // text of the rejected certificate
    std::string trusted_fingerprints;  // "AA BB …;" entries, copied from the context
    int32_t verify_mode = 0;           // bit 0: verify the peer
    int32_t check_level = 3;
    app_verify_callback_f app_verify_callback = nullptr;
    std::string host_name;                      // what the connection reaches for; the leaf must match it
    int32_t ssl_option = 0;                     // the local context's TLS option value
    std::vector<std::string> signed_for_names;  // upper-case common names accepted for the leaf
    std::vector<std::string> sub_names;         // … for the leaf's issuer
};

class ssl_ctx_t : public safe_obj<ssl_ctx_t> {
public:
    // The check run after a server handshake: 0 accepts the peer.
    using peer_verify_f = int (*)(ssl_st* ssl, const std::vector<std::string>& issuer_names,
                                  const std::vector<std::string>& subject_names);

    ssl_ctx_t();
    ~ssl_ctx_t() override;
    ssl_ctx_t(const ssl_ctx_t&) = delete;
    ssl_ctx_t& operator=(const ssl_ctx_t&) = delete;

    // The first call configures the context: 0; 2 a type outside 6 … 20; 601 OpenSSL made no
    // context; 602 the certificate or key file did not load. The cipher list (when given)
    // and the verify mode are stored on every call; once configured (also after a failure)
    // later calls answer 0 and change nothing else. The four lists are null-ended arrays of
    // names (each may be null), kept upper-cased and trimmed.
    int init(int32_t verify_mode, int32_t type, const char* key_file, const char* cert_file,
             const char* cipher_list, const char* const* sub_names, const char* const* signed_for_names,
             const char* const* issuer_names, const char* const* subject_names, uint64_t options);
    // Drops one initialisation: the OpenSSL context goes when the count drops from 1.
    void release();

    // The certificate, key and DH slots are filled once each: 0; 10 when filled already; 999
    // (the slot emptied again, so that a retry may succeed) when OpenSSL refuses. Each load
    // first hands the stored verify mode to OpenSSL. A key is checked against the certificate.
    // A DH file must be PEM (ssl_file::pem; anything else answers 2).
    int use_certificate_file(const char* path);
    int use_private_key_file(const char* path);
    int use_certificate(x509_st* cert);  // the slot then names "MEMORY CERTIFICATE"
    int use_dh_file(const char* path, int32_t file_type);
    // Path and file type of a slot (-1: nothing loaded).
    const std::string& certificate_file() const { return cert_slot_.path; }
    const std::string& private_key_file() const { return key_slot_.path; }
    const std::string& dh_file() const { return dh_slot_.path; }
    int32_t certificate_file_type() const { return cert_slot_.type; }
    int32_t private_key_file_type() const { return key_slot_.type; }
    int32_t dh_file_type() const { return dh_slot_.type; }
    // The key matches the certificate: 0; 999.
    int check_private_key();

    // The pass phrase of an encrypted private key. There is none by default: such a key then
    // fails to load. Set it before init() or use_private_key_file().
    void set_key_phrase(const std::string& phrase);
    // OpenSSL's pass-phrase callback (argument: the context): the phrase's length with its
    // bytes copied, unterminated, when the buffer holds it and one more byte; else 0.
    static int key_phrase_callback(char* buf, int size, int rwflag, void* self);

    // OpenSSL gets the mode stored so far; the new one (1, 3 when failing without a peer
    // certificate, plus 4 to verify a client once) reaches it with the next load or creation.
    // A depth above 0 is applied at once as depth + 1.
    void set_verify_options(bool fail_without_cert, bool client_once, int32_t depth);

    // Trust anchors for peer verification: 0; 999 when OpenSSL refuses or nothing is
    // configured yet. Contexts of the types that keep a client-CA list also offer the
    // anchors' names to clients.
    int load_verify_locations(const char* file, const char* path);
    // Appends "text;" to the trusted fingerprints (two upper-case hex digits per byte of the
    // certificate's SHA-1, one blank between bytes); null is ignored.
    void add_trusted_fingerprint(const char* text);
    void set_check_level(bool full) { check_level_ = full ? 3 : 1; }
    void set_peer_verify(peer_verify_f fn) { peer_verify_ = fn; }

    // After a server handshake: 0 when bit 0 of the verify mode is clear; 6 without a peer
    // verify function; else its answer.
    int call_verify_callback(ssl_st* ssl);

    // A non-zero code becomes the last error and is logged with OpenSSL's text for it.
    void export_ssl_error(uint64_t code);
    // Passes the thread's oldest queued OpenSSL error, if any, to export_ssl_error.
    void log_last_error();
    void set_last_error_text(const std::string& text);
    // Subject, alternative names, validity and issuer of the peer's certificate, at most 511
    // characters: 0; 614 none; 1 when its work buffer cannot be had.
    static int export_peer_certificate(ssl_st* ssl, std::string* out);
    // An ASN.1 time text (YYMMDDhhmm[ss][Z] or its four-digit-year form) as
    // "YYYY-MM-DD hh:mm:ss GMT" ("" as the zone without Z): 0; 1 shorter than 10 characters;
    // 2 not digits; 3 no month.
    static int format_asn1_time(const std::string& text, std::string* out);

    // Whether the certificate names host: a DNS entry of its alternative names, or its first
    // common name when it has no DNS entry, under the wildcard check (cert_hostcheck). A name
    // with a zero byte inside names nothing.
    static bool match_peer_host(const char* host, x509_st* cert);
    // Whether the connection's peer passed verification (result 0) with a certificate whose
    // common name equals name, ignoring case.
    static bool peer_common_name_equals(ssl_st* ssl, const char* name);

    // SRP logins on server contexts. For each login the callback first records the user name
    // the client sent and holds the handshake (it reports SSL_ERROR_WANT_X509_LOOKUP); the
    // owner looks the user up (srp_verifiers() keeps the logins it knows), hands the user's
    // group, salt and verifier to set_srp_user and resumes the handshake. A login without
    // them, or with another user's, fails.
    std::string srp_user_name();
    void set_srp_user(SRP_user_pwd_st* user);  // takes it
    SRP_VBASE_st* srp_verifiers() { return srp_.verifiers; }
    static int srp_username_callback(ssl_st* ssl, int* alert, void* arg);

    // The ciphers the connection offers.
    static int count_ciphers(const ssl_st* ssl);
    // An ex-data index for connection objects, allocated once; the callbacks use index 0.
    static int ex_data_index();

    // The four name lists a peer must match.
    enum class name_list { sub, signed_for, issuer, subject };
    void set_name_list(name_list which, const std::vector<std::string>& names);
    std::vector<std::string> get_name_list(name_list which);

    // Server contexts offer one Diffie-Hellman group: 2048-bit MODP (smaller groups are
    // broken). reset_dh_groups builds it again.
    static void reset_dh_groups();

    // OpenSSL callbacks. The message trace logs every protocol message of a connection; its
    // argument is the connector. The verify callback is installed with verify mode bit 0.
    static void ssl_msg_callback(int write_p, int version, int content_type, const void* buf, size_t len,
                                 ssl_st* ssl, void* arg);
    static int cert_verify_callback(int preverify_ok, x509_store_ctx_st* store);
    // A verify callback the context offers and does not install: judges the chain by the
    // record's name lists (the leaf's issuer at depth 1, the leaf at depth 0) instead of a
    // trust store. A self-signed certificate in the chain and an issuer not held here are
    // forgiven; a name that is missing or not listed leaves an error in the store.
    static int ssl_local_verify_callback(int preverify_ok, x509_store_ctx_st* store);
    // A certificate name, entries separated by "; ", cut to 255 characters: 0; 1.
    static int cert_name_text(const X509_name_st* name, std::string* out);
    // Handshake steps, state changes and alerts of every connection of the context.
    static void ssl_info_callback(const ssl_st* ssl, int where, int ret);
    // The default peer verify function: OpenSSL's verify result, a peer certificate within
    // its validity, and its subject and issuer common names in the given lists (when not
    // empty): 0, 610, 614 or OpenSSL's verify result.
    static int ssl_peer_verify(ssl_st* ssl, const std::vector<std::string>& issuer_names,
                               const std::vector<std::string>& subject_names);

    ssl_ctx_st* ssl_ctx() const { return m_ctx; }
    int32_t type() const { return type_; }
    int32_t get_verify_mode() const { return verify_mode_; }
    int32_t check_level() const { return check_level_; }
    const std::string& trusted_fingerprints() const { return trusted_fingerprints_; }
    const ssl_ctx_param_t& get_param() const { return param_; }
    const std::vector<std::string>& issuer_names() const { return issuer_names_; }
    const std::vector<std::string>& subject_names() const { return subject_names_; }
    int32_t verify_locations_loaded() const { return verify_locations_; }
    uint64_t last_error() const { return last_error_; }
    std::string last_error_text();

protected:
    // Side-specific defaults of the two singletons.
    explicit ssl_ctx_t(int32_t verify_mode);

private:
    struct file_slot {
        std::string path;
        int32_t type = ssl_file::none;
    };
    // The login under way: what the callback and the owner exchange.
    struct srp_record {
        std::mutex lock;
        std::string user_name;
        bool has_user_name = false;
        SRP_VBASE_st* verifiers = nullptr;
        SRP_user_pwd_st* user = nullptr;
    };
    int create_ssl_ctx(int32_t type, const char* key_file, const char* cert_file, uint64_t options);
    void apply_verify_mode();
    // Fills the slot, runs the load, and empties the slot again when it fails.
    template <class Load>
    int load_into(file_slot* slot, const std::string& path, Load load);
    std::vector<std::string>* list_of(name_list which);
    void create_srp_verifiers();
    void free_srp_record();
    void install_srp_callback(ssl_ctx_st* ctx);

    ssl_ctx_st* m_ctx = nullptr;
    int32_t init_count_ = 0;
    int32_t type_ = -1;
    int32_t verify_mode_ = ssl_verify::peer;
    int32_t check_level_ = 3;
    int32_t verify_locations_ = 0;
    std::string cipher_list_;
    std::vector<std::string> issuer_names_;
    std::vector<std::string> subject_names_;
    ssl_ctx_param_t param_;  // the context's own record: its two name lists
    peer_verify_f peer_verify_ = &ssl_ctx_t::ssl_peer_verify;
    uint64_t last_error_ = 0;
    std::string last_error_text_;
    std::string trusted_fingerprints_;
    std::string key_phrase_;
    file_slot cert_slot_;
    file_slot key_slot_;
    file_slot dh_slot_;
    srp_record srp_;
};

// Outgoing connections: verifies the server by default.
class ssl_cli_ctx_t final : public ssl_ctx_t, public lazy_instance<ssl_cli_ctx_t> {
public:
    ssl_cli_ctx_t() : ssl_ctx_t(ssl_verify::peer) {}
};

// Accepted connections: asks for no client certificate by default.
class ssl_svr_ctx_t final : public ssl_ctx_t, public lazy_instance<ssl_svr_ctx_t> {
public:
    ssl_svr_ctx_t() : ssl_ctx_t(0) {}
};

// A socket context's own TLS context, counted.
class ssl_context_t final : public ref_count_t<null_lock> {
public:
    // Configured with ssl_ctx_t::init's settings; null when that fails.
    static ref_auto_ptr<ssl_context_t> create(int32_t verify_mode, int32_t type, const char* key_file,
                                              const char* cert_file, const char* cipher_list,
                                              uint64_t options);
    ssl_ctx_t& ctx() { return ctx_; }

private:
    ssl_context_t() = default;
    ~ssl_context_t() override = default;
    ssl_ctx_t ctx_;
};

// The TLS layer's process-wide guard object: created with the first TLS context, holds no
// state, destroyed by the library's shut-down.
class ssl_lib_guard final : public lazy_instance<ssl_lib_guard> {};
inline void tls_global_destroy_instance() {
    ssl_lib_guard::destroy_instance();
}
inline void tls_global_allow_instance() {
    ssl_lib_guard::allow_instance();
}
inline void tls_global_reset_instance() {
    ssl_lib_guard::reset_instance();
}

// The one log line of a TLS error code with OpenSSL's text for it.
void log_ssl_error(uint64_t code, const void* owner);

// The TLS layer's one-time set-up (OpenSSL's library initialisation): 0, or 10 when it has
// already run since the last clear. The library's shut-down clears the mark so that the next
// start-up repeats it.
int tls_layer_setup();
void tls_layer_clear_setup();

}  // namespace tvn
