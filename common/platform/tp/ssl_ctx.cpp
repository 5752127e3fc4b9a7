/*
 * Wraps OpenSSL's context for both sides of TLS and DTLS, and checks peers on top of it. The init
 * call stores names and settings, then create_ssl_ctx picks the protocol method, loads certificate
 * and key and installs the callbacks. During a handshake the callbacks judge each certificate they
 * are handed and leave their verdict in the X509 store's error, which OpenSSL turns into the
 * session's verify result; ssl_peer_verify and peer_common_name_equals read that result
 * afterwards. Members are guarded by the object's recursive lock, since loaders call other locking
 * methods, while the process-wide Diffie-Hellman group has a mutex of its own.
 */
#include "common/platform/tp/ssl_ctx.h"

#include <arpa/inet.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <strings.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <new>

#include "common/include/vxvtls/cert/x509_verifier.h"
#include "common/platform/util/log.h"
#include "common/platform/util/result.h"
#include "common/platform/util/str_util.h"
#include "common/platform/util/sys_util.h"

namespace tvn {
namespace {

// Set by the first tls_layer_setup and cleared by tls_layer_clear_setup, so a setup after a clear
// loads the built-in roots again.
std::atomic<bool> g_layer_set_up{false};

// The one Diffie-Hellman group server contexts offer: RFC 3526's 2048-bit MODP group. The
// 512- and 1024-bit groups of old are within reach of precomputation attacks (Logjam), so
// no smaller group is kept.
std::mutex g_dh_lock;
// The cache owns one reference of its own; read or replace it only under g_dh_lock.
EVP_PKEY* g_dh_2048 = nullptr;

// Builds the domain parameters alone, without a key pair. The caller owns the result, which is
// null when OpenSSL lacks the algorithm or the group.
EVP_PKEY* make_dh_2048() {
    EVP_PKEY_CTX* pctx = EVP_PKEY_CTX_new_from_name(nullptr, "DH", nullptr);
    EVP_PKEY* pkey = nullptr;
    char group[] = "modp_2048";
    // A size of 0 makes OpenSSL measure the string itself. The function takes a non-const char
    // pointer, hence the local array instead of a literal.
    const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group, 0),
                                 OSSL_PARAM_construct_end()};
    if (!pctx || EVP_PKEY_fromdata_init(pctx) != 1 ||
        EVP_PKEY_fromdata(pctx, &pkey, EVP_PKEY_KEY_PARAMETERS, const_cast<OSSL_PARAM*>(params)) != 1)
        pkey = nullptr;
    // Freeing a null context is allowed, so the failure path needs no branch of its own.
    EVP_PKEY_CTX_free(pctx);
    return pkey;
}

// A new reference to the group, built when missing.
EVP_PKEY* dh_group() {
    std::lock_guard<std::mutex> guard(g_dh_lock);
    if (!g_dh_2048) g_dh_2048 = make_dh_2048();
    // The caller's reference is taken while the lock is still held; otherwise reset_dh_groups
    // could free the group between the lookup and the count. A failed build leaves the cache null,
    // and the next call tries again.
    if (g_dh_2048) EVP_PKEY_up_ref(g_dh_2048);
    return g_dh_2048;
}

// OpenSSL's generator gets 512 bytes of our own generator, claimed as no entropy: they are
// not random enough to count, and the generator seeds itself from the system.
void seed_random() {
    // 128 values of four bytes make the 512 bytes.
    uint32_t values[128];
    for (uint32_t& v : values)
        v = rand15();
    RAND_add(values, sizeof values, 0.0);
}

// Types 6 … 20 in threes (either side, client, server): any TLS version, then TLS 1.0, 1.1
// and 1.2 pinned, then DTLS.
struct method_choice {
    // Null for a type outside the TLS and DTLS range, which create_ssl_ctx answers with
    // bad_argument.
    const SSL_METHOD* method;
    int version;  // 0: not pinned
};

// The offset from the first TLS type carries both choices: its remainder by 3 is the side, its
// quotient by 3 the version. Type 13 is offset 7, so side 1 (client) and kVersions[2], which pins
// TLS 1.1.
method_choice method_for(int32_t type) {
    if (type < ssl_type::tls || type > ssl_type::last) return {nullptr, 0};
    const int side = (type - ssl_type::tls) % 3;  // 0 either, 1 client, 2 server
    if (type >= ssl_type::dtls) {
        const SSL_METHOD* m = side == 0   ? DTLS_method()
                              : side == 1 ? DTLS_client_method()
                                          : DTLS_server_method();
        // DTLS is left unpinned, so both ends negotiate the version. Returning here also keeps the
        // quotient below within the four entries of kVersions.
        return {m, 0};
    }
    const SSL_METHOD* m = side == 0 ? TLS_method() : side == 1 ? TLS_client_method() : TLS_server_method();
    static constexpr int kVersions[] = {0, TLS1_VERSION, TLS1_1_VERSION, TLS1_2_VERSION};
    return {m, kVersions[(type - ssl_type::tls) / 3]};
}

// Changes ASCII letters only and ignores the locale, so the bytes of multi-byte UTF-8 characters
// pass through untouched. Names on both sides of a comparison must go through the same folding.
std::string upper(std::string s) {
    for (char& c : s)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return s;
}

// Appends to the list rather than replacing it. The array ends with a null pointer, and a null
// array adds nothing. Trimming and upper-casing here is what lets in_list compare for plain
// equality.
void keep_names(const char* const* list, std::vector<std::string>* out) {
    if (!list) return;
    for (; *list; ++list)
        out->push_back(upper(str_trim(*list)));
}

// Takes the first common name when there are several, converted to UTF-8 whatever string type the
// certificate used. A missing name and one that cannot be converted both come back empty.
std::string common_name(const X509_NAME* name) {
    if (!name) return {};
    const int i = X509_NAME_get_index_by_NID(name, NID_commonName, -1);
    if (i < 0) return {};
    const ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, i));
    unsigned char* utf8 = nullptr;
    const int n = ASN1_STRING_to_UTF8(&utf8, data);
    // A negative length means that OpenSSL allocated nothing, so there is no buffer to free on
    // this path.
    if (n < 0) return {};
    std::string text(reinterpret_cast<const char*>(utf8), static_cast<size_t>(n));
    OPENSSL_free(utf8);
    return text;
}

// An exact comparison, case included; callers pass a name that upper_common_name has already
// folded.
bool in_list(const std::vector<std::string>& list, const std::string& name) {
    for (const auto& entry : list)
        if (entry == name) return true;
    return false;
}

// Whether the certificate's own fingerprint is one of the ";"-separated entries of the list.
// The certificate's information text is no source for it: it starts with names the peer
// chose, and a part of an entry is no entry.
bool is_trusted_fingerprint(X509* cert, const std::string& list) {
    const std::string fingerprint = vx_x509_verify::fingerprint_text_of(cert);
    // Without this check an empty entry, as in "AA;;BB", would equal an empty fingerprint and
    // count as a match.
    if (fingerprint.empty()) return false;
    // For "AA;BB" the first pass takes positions 0 to 1 and moves to 3; the second finds no
    // separator, takes the rest up to 5 and moves to 6, which ends the loop. A trailing ";"
    // therefore adds no empty entry.
    for (size_t from = 0; from < list.size();) {
        size_t end = list.find(';', from);
        if (end == std::string::npos) end = list.size();
        if (str_trim(list.substr(from, end - from)) == fingerprint) return true;
        from = end + 1;
    }
    return false;
}

// The upper-cased common name of a certificate name; false without one.
bool upper_common_name(const X509_NAME* name, std::string* out) {
    // The index is looked up first because common_name returns an empty string both for a missing
    // name and for an empty one; only the missing one, or a null name, is false here.
    if (!name || X509_NAME_get_index_by_NID(name, NID_commonName, -1) < 0) return false;
    *out = upper(common_name(name));
    return true;
}

// Renders a certificate time through format_asn1_time, which knows only two-digit years. An
// unreadable time gives an empty string, so the summary simply shows nothing after its label.
std::string asn1_time_text(const ASN1_TIME* t) {
    if (!t) return {};
    std::string text(reinterpret_cast<const char*>(ASN1_STRING_get0_data(t)),
                     static_cast<size_t>(ASN1_STRING_length(t)));
    // A GeneralizedTime keeps its four-digit year; the short form is a UTCTime's.
    const bool generalized = ASN1_STRING_type(t) == V_ASN1_GENERALIZEDTIME;
    if (generalized) {
        if (text.size() < 2 || !std::isdigit(static_cast<unsigned char>(text[0])) ||
            !std::isdigit(static_cast<unsigned char>(text[1])))
            return {};
        // Dropping the century turns a four-digit year into the short form. The year 2050 becomes
        // 50, which the formatter would print as 1950; the replacement below puts the original
        // four digits back over it.
        text.erase(0, 2);
    }
    std::string out;
    if (ssl_ctx_t::format_asn1_time(text, &out) != 0) return {};
    if (generalized)
        out.replace(0, 4, std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(t)), 4));
    return out;
}

// Writes each attribute as "C=..;CN=..;" in the fixed order of the table, not in the order of the
// certificate. Attributes of other kinds are left out.
std::string name_text(const X509_NAME* name) {
    // The organisation is written "ON", as the log readers of this text expect.
    static constexpr struct {
        int nid;
        const char* short_name;
    } kNames[] = {{NID_countryName, "C"},          {NID_stateOrProvinceName, "ST"},
                  {NID_localityName, "L"},         {NID_organizationName, "ON"},
                  {NID_organizationalUnitName, "OU"}, {NID_commonName, "CN"},
                  {NID_pkcs9_emailAddress, "emailAddress"}};
    std::string text;
    for (const auto& [nid, short_name] : kNames) {
        // Passing the last index back in continues the search behind it, so an attribute that
        // occurs several times, such as the organizational unit, is listed each time.
        for (int i = X509_NAME_get_index_by_NID(name, nid, -1); i >= 0;
             i = X509_NAME_get_index_by_NID(name, nid, i)) {
            unsigned char* utf8 = nullptr;
            const int n = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, i)));
            if (n < 0) continue;
            text += short_name;
            text += '=';
            text.append(reinterpret_cast<const char*>(utf8), static_cast<size_t>(n));
            text += ';';
            OPENSSL_free(utf8);
        }
    }
    return text;
}

// Each name becomes "[index][type][value];", so a first DNS name a.com reads "[0][2][a.com];". A
// kind without printable bytes keeps its index and type with an empty value. An address is
// appended as its raw bytes, not as dotted text.
std::string alt_names_text(X509* cert) {
    std::string text;
    auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
    if (!names) return text;
    // Checking the size before each name stops the walk early on a certificate with a very long
    // list; the last name added may overshoot, which the cut below takes back.
    for (int i = 0; i < sk_GENERAL_NAME_num(names) && text.size() < 1023; ++i) {
        const GENERAL_NAME* gn = sk_GENERAL_NAME_value(names, i);
        int type = 0;
        const void* value = GENERAL_NAME_get0_value(gn, &type);
        text += "[" + std::to_string(i) + "][" + std::to_string(type) + "][";
        // Only these kinds hold a string; a directory name, an object identifier or an
        // other-name is a structure of its own and has no bytes to show.
        const bool is_string = type == GEN_EMAIL || type == GEN_DNS || type == GEN_URI || type == GEN_IPADD;
        if (value && is_string) {
            const auto* string = static_cast<const ASN1_STRING*>(value);
            text.append(reinterpret_cast<const char*>(ASN1_STRING_get0_data(string)),
                        static_cast<size_t>(ASN1_STRING_length(string)));
        }
        text += "];";
    }
    GENERAL_NAMES_free(names);
    if (text.size() > 1023) text.resize(1023);
    return text;
}

// The high byte of the wire version is the major number, the low byte the minor one: 0x0303 gives
// 3 and 3, hence TLS 1.2. DTLS numbers such as 0xFEFD have major 254 and fall to the plain "SSL,"
// text.
const char* version_text(int version) {
    switch (version >> 8) {
        case 2:
            return "SSLv2,";
        case 3:
            switch (version & 0xff) {
                case 1:
                    return "TLSv1.0,";
                case 2:
                    return "TLSv1.1,";
                case 3:
                    return "TLSv1.2,";
                default:
                    return "SSLv3,";
            }
        default:
            return "SSL,";
    }
}

// The numbers are the record content types of the TLS protocol. The text ends in a separator
// because the handshake name follows it directly in the log line.
const char* content_type_text(int type) {
    switch (type) {
        case 20:
            return "TLS change cipher, ";
        case 21:
            return "TLS alert, ";
        case 22:
            return "TLS handshake, ";
        case 23:
            return "TLS app data, ";
        default:
            return "TLS Unknown, ";
    }
}

// Takes the first byte of a handshake message. The -1 that ssl_msg_callback passes for an empty
// buffer ends up as "Unknown".
const char* handshake_type_text(int type) {
    switch (type) {
        case 0:
            return "Hello request";
        case 1:
            return "Client hello";
        case 2:
            return "Server hello";
        case 4:
            return "Server new session ticket";
        case 11:
            return "CERT";
        case 12:
            return "Server key exchange";
        case 13:
            return "Request CERT";
        case 14:
            return "Server finished";
        case 15:
            return "CERT verify";
        case 16:
            return "Client key exchange";
        case 20:
            return "Finished";
        default:
            return "Unknown";
    }
}

}  // namespace

// Logs an error for code that has no ssl_ctx_t at hand; owner is printed only as an address, and
// no object's last error is changed.
void log_ssl_error(uint64_t code, const void* owner) {
    char text[512];
    ERR_error_string_n(static_cast<unsigned long>(code), text, sizeof text);
    TVN_LOG(ERROR, "ssl_ctx_t::export_ssl_error "
                       << ", ssl_errno = " << code << ", error msg = " << text << ", this = " << owner);
}

int tls_layer_setup() {
    // The exchange reads and sets the flag in one step, so of several threads arriving together
    // just one runs the setup.
    if (g_layer_set_up.exchange(true)) return rc::already_done;
    OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
    load_builtin_root_cas();
    return rc::ok;
}

void tls_layer_clear_setup() {
    // The roots go before the flag is cleared, so a setup that starts after this sees no leftovers
    // of the earlier load.
    discard_builtin_root_cas();
    g_layer_set_up.store(false);
}

ssl_ctx_t::ssl_ctx_t() {
    create_srp_verifiers();
    ssl_lib_guard::instance();
    // The call returns a reference for the caller, which is dropped at once; the cache keeps its
    // own, so the group stays built.
    EVP_PKEY_free(dh_group());  // built once for the process, ahead of the first handshake
}

ssl_ctx_t::ssl_ctx_t(int32_t verify_mode) : ssl_ctx_t() {
    verify_mode_ = verify_mode;
}

ssl_ctx_t::~ssl_ctx_t() {
    // Frees the context whatever init_count_ says, so an object that was never released does not
    // leak it. A null context is accepted.
    SSL_CTX_free(m_ctx);
    free_srp_record();
}

// Does nothing on an object that was not initialised, so an extra release is harmless. The
// settings, such as the cipher list and the key phrase, stay; only what belongs to the OpenSSL
// context is reset.
void ssl_ctx_t::release() {
    lock_guard_t<thread_mutex_recursive> guard(this);
    if (init_count_ == 0) return;
    if (--init_count_ == 0) {
        // OpenSSL counts references to a context, and sessions made from it hold their own, so
        // those sessions outlive this call.
        SSL_CTX_free(m_ctx);
        m_ctx = nullptr;
        type_ = -1;
        // The slots have to be emptied together with the context: load_into refuses a filled slot,
        // so the next init could otherwise load no certificate or key.
        cert_slot_ = key_slot_ = dh_slot_ = file_slot{};
    }
}

int ssl_ctx_t::init(int32_t verify_mode, int32_t type, const char* key_file, const char* cert_file,
                    const char* cipher_list, const char* const* sub_names,
                    const char* const* signed_for_names, const char* const* issuer_names,
                    const char* const* subject_names, uint64_t options) {
    lock_guard_t<thread_mutex_recursive> guard(this);
    // The cipher list and verify mode are taken over even when the object is already initialised;
    // the remaining arguments count only for the call that builds the context. A null cipher list
    // keeps the earlier one.
    if (cipher_list) cipher_list_ = cipher_list;
    verify_mode_ = verify_mode;
    if (init_count_ != 0) return rc::ok;
    init_count_ = 1;
    seed_random();
    keep_names(sub_names, &param_.sub_names);
    keep_names(signed_for_names, &param_.signed_for_names);
    keep_names(issuer_names, &issuer_names_);
    keep_names(subject_names, &subject_names_);
    return create_ssl_ctx(type, key_file, cert_file, options);
}

// Builds the context in an order that matters: m_ctx is set before the helpers that work through
// it, the key phrase callback before the key is read, and the certificate before the key. A failed
// certificate or key file undoes the context, while problems with ciphers, curves or the
// Diffie-Hellman group are only logged.
int ssl_ctx_t::create_ssl_ctx(int32_t type, const char* key_file, const char* cert_file, uint64_t options) {
    if (m_ctx) return rc::already_done;
    const method_choice choice = method_for(type);
    if (!choice.method) return rc::bad_argument;
    SSL_CTX* ctx = SSL_CTX_new(choice.method);
    if (!ctx) {
        log_last_error();
        return ssl_rc::no_context;
    }
    if (type == ssl_type::dtls_server) {
        // A datagram server reads whole records ahead and resumes no sessions.
        SSL_CTX_set_read_ahead(ctx, 1);
        SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
    }
    if (choice.version != 0) {
        // Setting the lowest and the highest version to the same value leaves a single version to
        // negotiate.
        SSL_CTX_set_min_proto_version(ctx, choice.version);
        SSL_CTX_set_max_proto_version(ctx, choice.version);
        // The system's defaults refuse TLS 1.0 and 1.1 outright; a caller that pins one of
        // them asked for it, so only such a context lowers its security level.
        if (choice.version < TLS1_2_VERSION) SSL_CTX_set_security_level(ctx, 0);
    }
    // Stored this early because apply_verify_mode and the file loaders use the member and not the
    // local variable.
    m_ctx = ctx;
    apply_verify_mode();
    // Lets a write that would have blocked be repeated from a different buffer address, as long as
    // the contents are the same; OpenSSL otherwise rejects the repeat as a bad write.
    SSL_CTX_set_mode(ctx, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    SSL_CTX_set_options(ctx, SSL_CTX_get_options(ctx) | options | SSL_OP_ALL);
    // The system's trust store stands for the platform's certificate store, with the
    // bundle the settings may name beside it.
    SSL_CTX_set_default_verify_paths(ctx);
    add_builtin_root_cas(SSL_CTX_get_cert_store(ctx));
    // An encrypted key file asks for its phrase while it is being loaded, so both the callback and
    // its object must be in place before the loaders below run.
    SSL_CTX_set_default_passwd_cb(ctx, &key_phrase_callback);
    SSL_CTX_set_default_passwd_cb_userdata(ctx, this);
    // The certificate goes first because use_private_key_file also checks that the key belongs to
    // it. A null or empty path skips that file, which leaves it to be loaded later through the
    // use_ methods.
    if ((cert_file && *cert_file && use_certificate_file(cert_file) != rc::ok) ||
        (key_file && *key_file && use_private_key_file(key_file) != rc::ok)) {
        SSL_CTX_free(ctx);
        m_ctx = nullptr;
        // load_into may have filled the certificate slot before the key failed; clearing both lets
        // a later attempt load them again.
        cert_slot_ = key_slot_ = file_slot{};
        return ssl_rc::not_loaded;
    }
    SSL_CTX_set_info_callback(ctx, &ssl_info_callback);
    if (ssl_type::is_server(type)) {
        // On success the context takes over the reference from dh_group; on failure it is still
        // ours and must be freed here.
        if (EVP_PKEY* dh = dh_group(); dh && SSL_CTX_set0_tmp_dh_pkey(ctx, dh) != 1) {
            EVP_PKEY_free(dh);
            log_last_error();
        }
        // Limits the key exchange of server contexts to the one curve P-256.
        if (SSL_CTX_set1_groups_list(ctx, "P-256") != 1) log_last_error();
        install_srp_callback(ctx);
    }
    if (SSL_CTX_set_cipher_list(ctx, cipher_list_.empty() ? "ALL" : cipher_list_.c_str()) != 1)
        log_last_error();
    // Set last, so it holds the type only of a context that was built completely;
    // load_verify_locations depends on it.
    type_ = type;
    return rc::ok;
}

template <class Load>
int ssl_ctx_t::load_into(file_slot* slot, const std::string& path, Load load) {
    lock_guard_t<thread_mutex_recursive> guard(this);
    if (slot->type != ssl_file::none) return rc::already_done;
    if (!m_ctx) return rc::system_failure;
    slot->path = path;
    slot->type = ssl_file::pem;
    apply_verify_mode();
    if (load()) return rc::ok;
    *slot = file_slot{};
    log_last_error();
    return rc::system_failure;
}

int ssl_ctx_t::use_certificate_file(const char* path) {
    if (!path) return rc::bad_argument;
    // The file may hold the intermediates after the certificate; they are sent along.
    return load_into(&cert_slot_, path, [&] { return SSL_CTX_use_certificate_chain_file(m_ctx, path) == 1; });
}

int ssl_ctx_t::use_private_key_file(const char* path) {
    if (!path) return rc::bad_argument;
    // The key counts as loaded only when it also matches the certificate, so the certificate must
    // already be in the context. check_private_key takes the lock again inside load_into, which
    // works because the lock is recursive.
    return load_into(&key_slot_, path, [&] {
        return SSL_CTX_use_PrivateKey_file(m_ctx, path, SSL_FILETYPE_PEM) == 1 && check_private_key() == rc::ok;
    });
}

int ssl_ctx_t::use_certificate(x509_st* cert) {
    if (!cert) return rc::bad_argument;
    // The certificate has no path, so a fixed label marks the slot as filled. OpenSSL takes its
    // own reference; the caller keeps and frees the one it passed.
    return load_into(&cert_slot_, "MEMORY CERTIFICATE", [&] { return SSL_CTX_use_certificate(m_ctx, cert) == 1; });
}

// Replaces the built-in group with parameters from a PEM file; any other file type is a bad
// argument.
int ssl_ctx_t::use_dh_file(const char* path, int32_t file_type) {
    if (file_type != ssl_file::pem || !path) return rc::bad_argument;
    return load_into(&dh_slot_, path, [&] {
        BIO* bio = BIO_new_file(path, "r");
        EVP_PKEY* params = bio ? PEM_read_bio_Parameters(bio, nullptr) : nullptr;
        BIO_free(bio);
        // The three conditions run in order: the file could be read, it holds plain Diffie-Hellman
        // parameters and not some other kind, and the context accepted them. Only the last step
        // hands ownership to the context, so every failure frees the parameters below.
        if (params && EVP_PKEY_get_base_id(params) == EVP_PKEY_DH && SSL_CTX_set0_tmp_dh_pkey(m_ctx, params) == 1)
            return true;
        EVP_PKEY_free(params);
        return false;
    });
}

// False results cover a missing context, a missing certificate or key, and a pair that does not
// match; they all come back as system_failure with OpenSSL's reason in the log.
int ssl_ctx_t::check_private_key() {
    lock_guard_t<thread_mutex_recursive> guard(this);
    apply_verify_mode();
    if (m_ctx && SSL_CTX_check_private_key(m_ctx) == 1) return rc::ok;
    log_last_error();
    return rc::system_failure;
}

void ssl_ctx_t::set_key_phrase(const std::string& phrase) {
    lock_guard_t<thread_mutex_recursive> guard(this);
    key_phrase_ = phrase;
}

// OpenSSL calls this while it decrypts a key file. The return value is the phrase's length; 0
// means there is none, and loading an encrypted key then fails. The lock is recursive, so the
// callback may run on a thread that already holds it inside load_into.
int ssl_ctx_t::key_phrase_callback(char* buf, int size, int, void* self) {
    auto* ctx = static_cast<ssl_ctx_t*>(self);
    if (!ctx || !buf || size <= 0) return 0;
    lock_guard_t<thread_mutex_recursive> guard(ctx);
    const std::string& phrase = ctx->key_phrase_;
    // One byte is kept spare although no terminator is written: a buffer of 1024 takes a phrase of
    // at most 1023 bytes. A longer phrase is refused whole, because a shortened one would only be
    // a wrong phrase.
    if (phrase.empty() || phrase.size() + 1 > static_cast<size_t>(size)) return 0;
    std::memcpy(buf, phrase.data(), phrase.size());
    return static_cast<int>(phrase.size());
}

void ssl_ctx_t::set_verify_options(bool fail_without_cert, bool client_once, int32_t depth) {
    lock_guard_t<thread_mutex_recursive> guard(this);
    apply_verify_mode();
    verify_mode_ = (fail_without_cert ? ssl_verify::peer | ssl_verify::fail_without_cert : ssl_verify::peer) |
                   (client_once ? ssl_verify::client_once : 0);
    // A depth of 0 or less leaves the context's present limit alone; a depth of 2 is passed on as
    // 3.
    if (depth > 0 && m_ctx) SSL_CTX_set_verify_depth(m_ctx, depth + 1);
}

// Only the cache's reference is dropped. Contexts that were given the old group hold references of
// their own and go on using it; contexts built later get the new one.
void ssl_ctx_t::reset_dh_groups() {
    std::lock_guard<std::mutex> guard(g_dh_lock);
    EVP_PKEY_free(g_dh_2048);
    g_dh_2048 = make_dh_2048();
}

// The pointer leads into this object, so the caller must hold the lock for as long as it uses it.
std::vector<std::string>* ssl_ctx_t::list_of(name_list which) {
    switch (which) {
        case name_list::sub:
            return &param_.sub_names;
        case name_list::signed_for:
            return &param_.signed_for_names;
        case name_list::issuer:
            return &issuer_names_;
        case name_list::subject:
            return &subject_names_;
    }
    // Reached only by a value outside the enumeration, which is treated as the subject list so
    // that callers never get null.
    return &subject_names_;
}

// Replaces the whole list, where init appends. The names are stored as given, and since the
// verifiers compare them with upper-cased common names, they are expected in upper case and
// trimmed.
void ssl_ctx_t::set_name_list(name_list which, const std::vector<std::string>& names) {
    lock_guard_t<thread_mutex_recursive> guard(this);
    *list_of(which) = names;
}

std::vector<std::string> ssl_ctx_t::get_name_list(name_list which) {
    lock_guard_t<thread_mutex_recursive> guard(this);
    // Returns a copy made under the lock, so the caller may keep it while another thread changes
    // the list.
    return *list_of(which);
}

// The DNS alternative names decide when there is at least one; the common name is looked at only
// in a certificate without any. A certificate for b.com with the common name a.com thus does not
// match a.com.
bool ssl_ctx_t::match_peer_host(const char* host, X509* cert) {
    if (!host || !cert) return false;
    // A name whose DER length differs from its text length hides a zero byte: "a.com\0.evil"
    // must not pass for a.com.
    const auto passes = [host](const ASN1_STRING* name) {
        const char* text = reinterpret_cast<const char*>(ASN1_STRING_get0_data(name));
        const int n = ASN1_STRING_length(name);
        // In the example above the DER length is 11 but strlen stops at 5, so the name is refused
        // before the host check sees it.
        return text && n > 0 && std::strlen(text) == static_cast<size_t>(n) &&
               vx_x509_verify::cert_hostcheck(text, host);
    };
    bool has_dns = false, matched = false;
    auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
    for (int i = 0; names && !matched && i < sk_GENERAL_NAME_num(names); ++i) {
        const GENERAL_NAME* gn = sk_GENERAL_NAME_value(names, i);
        if (gn->type != GEN_DNS) continue;
        // Noted before the comparison, because a DNS name that does not match must still rule out
        // the common name.
        has_dns = true;
        matched = passes(gn->d.dNSName);
    }
    GENERAL_NAMES_free(names);
    if (matched || has_dns) return matched;
    const X509_NAME* subject = X509_get_subject_name(cert);
    const int cn = X509_NAME_get_index_by_NID(subject, NID_commonName, -1);
    return cn >= 0 && passes(X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, cn)));
}

// Compares without regard to ASCII case, and takes no wildcards. A null argument, a failed
// verification or a missing certificate gives false.
bool ssl_ctx_t::peer_common_name_equals(SSL* ssl, const char* name) {
    if (!ssl || !name || SSL_get_verify_result(ssl) != X509_V_OK) return false;
    // Needed besides the verify result, because OpenSSL also reports X509_V_OK when the peer sent
    // no certificate. The call returns a reference that has to be freed.
    X509* cert = SSL_get1_peer_certificate(ssl);
    if (!cert) return false;
    char cn[256];
    const int n = X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, cn, sizeof cn);
    X509_free(cert);
    // A zero byte inside the name ends the copy early; such a name equals nothing.
    return n >= 0 && static_cast<size_t>(n) == std::strlen(cn) && strcasecmp(cn, name) == 0;
}

int ssl_ctx_t::count_ciphers(const ssl_st* ssl) {
    int n = 0;
    // OpenSSL returns null for the first index past the end, which makes the index reached the
    // count. A null session counts 0.
    while (ssl && SSL_get_cipher_list(ssl, n))
        ++n;
    return n;
}

int ssl_ctx_t::ex_data_index() {
    // A static local is initialised once even when several threads arrive together, so the process
    // registers a single index.
    static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
}

// Copies verify_mode_ into the OpenSSL context; changing the member alone has no effect on it.
// Sessions take the mode over when they are created, so a new mode reaches only later ones.
void ssl_ctx_t::apply_verify_mode() {
    if (!m_ctx) return;
    // The callback decides on a rejected chain itself (fingerprints, application), so OpenSSL
    // only needs the flags; without bit 0 the peer is not asked to prove anything.
    SSL_CTX_set_verify(m_ctx, verify_mode_ & 7,
                       (verify_mode_ & ssl_verify::peer) ? &cert_verify_callback : nullptr);
}

// Adds trust anchors and, for the types that keep one, extends the list of authority names a
// server sends when it asks for a client certificate. The first half decides whom to trust, the
// second only what the client is told.
int ssl_ctx_t::load_verify_locations(const char* file, const char* path) {
    lock_guard_t<thread_mutex_recursive> guard(this);
    if (!m_ctx || SSL_CTX_load_verify_locations(m_ctx, file, path) <= 0) {
        log_last_error();
        return rc::system_failure;
    }
    // Counted as soon as the anchors are in the store, even if filling the authority list fails
    // afterwards.
    ++verify_locations_;
    if (!ssl_type::keeps_client_ca_list(type_)) return rc::ok;
    STACK_OF(X509_NAME)* names = SSL_CTX_get_client_CA_list(m_ctx);
    bool ok = true;
    if (file && *file) {
        if (names) {
            // An existing list is extended in place, so names from earlier calls stay in it.
            ok = SSL_add_file_cert_subjects_to_stack(names, file) == 1;
        } else if (STACK_OF(X509_NAME)* loaded = SSL_load_client_CA_file(file)) {
            // The context takes ownership of the new list. The local pointer stays usable, and the
            // directory below adds to the same list.
            SSL_CTX_set_client_CA_list(m_ctx, loaded);
            names = loaded;
        } else {
            ok = false;
        }
    }
    if (ok && path && *path) {
        if (!names) {
            names = sk_X509_NAME_new_null();
            SSL_CTX_set_client_CA_list(m_ctx, names);
        }
        ok = names && SSL_add_dir_cert_subjects_to_stack(names, path) == 1;
    }
    if (ok) return rc::ok;
    log_last_error();
    return rc::system_failure;
}

void ssl_ctx_t::add_trusted_fingerprint(const char* text) {
    if (!text) return;
    lock_guard_t<thread_mutex_recursive> guard(this);
    trusted_fingerprints_ += text;
    // The separator after each addition is what is_trusted_fingerprint splits on. The text itself
    // may hold several entries already separated by ";".
    trusted_fingerprints_ += ';';
}

// Without the peer flag nothing was asked of the other side, so the answer is ok and the hook is
// not called. With the flag but no hook the answer is an error and not a silent pass.
int ssl_ctx_t::call_verify_callback(ssl_st* ssl) {
    if (!(verify_mode_ & ssl_verify::peer)) return rc::ok;
    if (!peer_verify_) return rc::null_object;
    return peer_verify_(ssl, issuer_names_, subject_names_);
}

void ssl_ctx_t::export_ssl_error(uint64_t code) {
    // Code 0 means OpenSSL's queue was empty; returning here keeps the last real error from being
    // overwritten.
    if (code == 0) return;
    char text[512];
    ERR_error_string_n(static_cast<unsigned long>(code), text, sizeof text);
    {
        // The lock covers only the member, so the log is written without holding it.
        lock_guard_t<thread_mutex_recursive> guard(this);
        last_error_ = code;
    }
    TVN_LOG(ERROR, "ssl_ctx_t::export_ssl_error "
                       << ", ssl_errno = " << code << ", error msg = " << text
                       << ", this = " << static_cast<const void*>(this));
}

void ssl_ctx_t::log_last_error() {
    // Takes the oldest entry off the calling thread's error queue. Further entries stay queued and
    // surface at a later call.
    export_ssl_error(ERR_get_error());
}

void ssl_ctx_t::set_last_error_text(const std::string& text) {
    lock_guard_t<thread_mutex_recursive> guard(this);
    last_error_text_ = text;
}

std::string ssl_ctx_t::last_error_text() {
    lock_guard_t<thread_mutex_recursive> guard(this);
    return last_error_text_;
}

// Writes the names, alternative names, validity and issuer of the peer's certificate as one line
// to the log and, when out is given, to the caller. It describes the certificate and judges
// nothing.
int ssl_ctx_t::export_peer_certificate(ssl_st* ssl, std::string* out) {
    // The summary is put together in a work buffer of its own, so that a certificate with
    // huge names costs one bounded allocation, and the lack of it is an answer, not a throw.
    constexpr size_t kWorkBytes = 16 * 1024;
    constexpr size_t kMaxText = 511;
    // Owned by work; null without memory.
    const std::unique_ptr<char[]> work(new (std::nothrow) char[kWorkBytes]);
    if (!work) return 1;
    X509* cert = ssl ? SSL_get1_peer_certificate(ssl) : nullptr;
    if (!cert) {
        TVN_LOG(WARNING, "ssl_ctx_t::export_peer_certificate failed to get peer certifiate");
        return ssl_rc::no_peer_certificate;
    }
    size_t used = 0;
    const auto put = [&](const std::string& piece) {
        // used never exceeds 511, so the subtraction cannot wrap. With 500 bytes used a piece of
        // 20 is cut to 11, and all later pieces add 0 bytes. Long subject names can therefore
        // crowd out the dates and the issuer.
        const size_t n = std::min(piece.size(), kMaxText - used);
        std::memcpy(work.get() + used, piece.data(), n);
        used += n;
    };
    put("Subject:");
    put(name_text(X509_get_subject_name(cert)));
    put(", Subject altname:");
    put(alt_names_text(cert));
    put(",Start date:");
    put(asn1_time_text(X509_get0_notBefore(cert)));
    put(",Expire date:");
    put(asn1_time_text(X509_get0_notAfter(cert)));
    put(",Issuer:");
    put(name_text(X509_get_issuer_name(cert)));
    X509_free(cert);
    std::string text(work.get(), used);
    TVN_LOG(INFO, "SSL certificate info" << text);
    if (out) *out = std::move(text);
    return rc::ok;
}

// Turns the short form, two digits each for year, month, day, hour and minute with optional
// seconds, into readable text. The results are 1 for fewer than 10 characters, 2 for a non-digit
// among the first 10 and 3 for a month outside 1 to 12; out is then left alone.
int ssl_ctx_t::format_asn1_time(const std::string& text, std::string* out) {
    if (text.size() < 10) return 1;
    const auto digit = [&](size_t i) { return text[i] >= '0' && text[i] <= '9'; };
    const auto two = [&](size_t i) { return (text[i] - '0') * 10 + (text[i + 1] - '0'); };
    for (size_t i = 0; i < 10; ++i)
        if (!digit(i)) return 2;
    const int month = two(2);
    if (month < 1 || month > 12) return 3;
    const int yy = two(0);
    // Seconds may be missing; they count only when both characters are digits, and are 0
    // otherwise.
    const int seconds = text.size() >= 12 && digit(10) && digit(11) ? two(10) : 0;
    char buf[48];
    // Two-digit years below 50 belong to this century and the others to the last: 49 gives 2049,
    // 50 gives 1950. Text without a closing Z gets no zone name, and the result ends in a blank.
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d %s", yy < 50 ? 2000 + yy : 1900 + yy, month,
                  two(4), two(6), two(8), seconds, text.back() == 'Z' ? "GMT" : "");
    if (out) *out = buf;
    return 0;
}

// Logs the progress of a handshake. where is a set of bits, so the branches test one kind of event
// after another and not for equality, while ret means something different in each of them.
void ssl_ctx_t::ssl_info_callback(const ssl_st* ssl, int where, int ret) {
    const char* side = (where & SSL_ST_CONNECT) ? "connect" : (where & SSL_ST_ACCEPT) ? "accept" : "undef";
    const char* direction = (where & SSL_CB_READ) ? "read" : "write";
    const void* id = ssl;
    if (where & SSL_CB_LOOP) {
        TVN_LOG(INFO, "[" << id << "]SSL_" << side << ", SSL_state_string_long(ssl) = "
                          << SSL_state_string_long(ssl) << ", SSL_get_cipher_name(ssl) = "
                          << SSL_get_cipher_name(ssl));
    } else if (where & SSL_CB_EXIT) {
        if (ret == 0) return;
        const int error = SSL_get_error(ssl, ret);
        // On a non-blocking transport these two only say that more bytes are needed, and they come
        // up repeatedly in a normal handshake, so they are not logged.
        if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) return;
        TVN_LOG(INFO, "[" << id << "]SSL_" << side << ", SSL_state_string_long(ssl) = "
                          << SSL_state_string_long(ssl) << ", ret = " << ret);
    } else if (where & SSL_CB_ALERT) {
        TVN_LOG(WARNING, "[" << id << "]SSL alert " << direction << ", SSL_alert_type_string_long(ret) = "
                             << SSL_alert_type_string_long(ret) << ", SSL_alert_desc_string_long(ret) = "
                             << SSL_alert_desc_string_long(ret));
    } else {
        std::string what;
        if (where & SSL_CB_HANDSHAKE_START)
            what = std::string("]SSL handshake started ") + direction;
        else if (where & SSL_CB_HANDSHAKE_DONE)
            what = std::string("]SSL handshake done ") + direction;
        else
            what = std::string("]SSL state , SSL_state_string_long(ssl) = ") + SSL_state_string_long(ssl);
        TVN_LOG(INFO, "[" << id << what << ", SSL_alert_type_string_long(ret) = "
                          << SSL_alert_type_string_long(ret) << ", SSL_alert_desc_string_long(ret) = "
                          << SSL_alert_desc_string_long(ret));
    }
}

// Logs each protocol message, with "<<:" for those sent and ">>:" for those received. The type
// tables apply only to major version 3; others show just the raw first byte.
void ssl_ctx_t::ssl_msg_callback(int write_p, int version, int content_type, const void* buf, size_t len,
                                 ssl_st* ssl, void* arg) {
    // Pseudo content types (record headers, inner content types of TLS 1.3) are not messages.
    if (content_type == SSL3_RT_HEADER || content_type == SSL3_RT_INNER_CONTENT_TYPE) return;
    // For a handshake message the first byte is its type. An empty message gives -1, which no
    // table entry uses.
    const int first = (buf && len > 0) ? static_cast<const unsigned char*>(buf)[0] : -1;
    const bool major3 = (version >> 8) == 3;
    TVN_LOG(INFO, "EXPORT_SSL::" << (write_p ? "<<:" : ">>:") << version_text(version)
                                 << (major3 ? content_type_text(content_type) : "")
                                 << (major3 ? handshake_type_text(first) : "Unknown") << "," << first
                                 << ", ssl = " << static_cast<const void*>(ssl) << ", arg = " << arg);
}

// OpenSSL calls this for the certificates of the chain, from the root side down to the leaf, and
// again for errors it finds. Acceptance can come from the verifier, from an anchor of the
// context's own, from the application or from a listed fingerprint, tried in that order. Returning
// 0 stops the handshake.
int ssl_ctx_t::cert_verify_callback(int preverify_ok, x509_store_ctx_st* store) {
    TVN_LOG(INFO, "::cert_verify_callback enter");
    auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
    if (!ssl) return preverify_ok;
    auto* param = static_cast<ssl_ctx_param_t*>(SSL_get_ex_data(ssl, 0));
    // Without a record nobody asked for anything else: OpenSSL's verdict stands.
    if (!param) return preverify_ok;
    // The session's own record says that the peer need not be verified, so the certificate passes
    // whatever OpenSSL found.
    if (!(param->verify_mode & ssl_verify::peer)) return 1;
    const int depth = X509_STORE_CTX_get_error_depth(store);
    // An issuer OpenSSL accepted needs no second opinion here; the verifier is run for the leaf.
    if (depth > 0 && preverify_ok) return preverify_ok;

    // The leaf always, and any certificate OpenSSL rejected, goes to the verifier.
    vexo_verify_req req;
    vexo_verify_req_init(&req);
    // Starts out as rejected, so only an explicit yes from the verifier accepts the certificate.
    req.ok_ = 0;
    req.store_ctx = store;
    req.hostname_ = param->host_name.c_str();
    vexo_verify_with_system_cert_store(&req);
    TVN_LOG(INFO, "::cert_verify_callback, req.ok_ = " << req.ok_ << ", req.hostname_ = " << param->host_name);
    // The anchors a context loaded itself are trusted too: OpenSSL accepted the chain against
    // the context's store, and the verifier's only objection is the authority it does not know.
    const bool own_anchor = !req.ok_ && depth == 0 && preverify_ok &&
                            (req.cert_status & vx_x509_verify::cert_status::all_errors) ==
                                vx_x509_verify::cert_status::authority_invalid;
    if (req.ok_ || own_anchor) {
        vexo_verify_req_free(&req);
        // The error has to be cleared as well as returning 1, because OpenSSL keeps it as the
        // session's verify result and later checks such as ssl_peer_verify would still fail on it.
        X509_STORE_CTX_set_error(store, X509_V_OK);
        return 1;
    }
    if (!req.cert_info) return 0;
    // Copied first, because the text is still needed for the application and the log after the
    // request is freed.
    const std::string info = req.cert_info;
    vexo_verify_req_free(&req);
    // The application's hook accepts with 0, the opposite of this callback's own return value.
    if (param->app_verify_callback && param->app_verify_callback(info.c_str(), store) == 0) {
        TVN_LOG(INFO, "::cert_verify_callback successful from application layer"
                          << ", req.ok_ = 0, req.hostname_ = " << param->host_name << ", req.cert_info = " << info);
        X509_STORE_CTX_set_error(store, X509_V_OK);
        return 1;
    }
    // Looks up the leaf being verified and not the certificate at the current depth, so a listed
    // leaf passes even when the complaint is about one of its issuers.
    const bool trusted = is_trusted_fingerprint(X509_STORE_CTX_get0_cert(store), param->trusted_fingerprints);
    param->verify_error = ssl_rc::cert_rejected;
    param->cert_info = info;
    TVN_LOG(WARNING, "::cert_verify_callback failed"
                         << ", ex_data = " << static_cast<const void*>(param)
                         << ", req.hostname_ = " << param->host_name << ", req.cert_info = " << info);
    if (trusted) X509_STORE_CTX_set_error(store, X509_V_OK);
    return trusted ? 1 : 0;
}

// A stricter callback that also checks validity and, by depth, the common name. An expired or not
// yet valid certificate returns 0 and ends the handshake. A name failure is only recorded in the
// store and comes back as the session's verify result, which ssl_peer_verify reads.
int ssl_ctx_t::ssl_local_verify_callback(int preverify_ok, x509_store_ctx_st* store) {
    X509* cert = X509_STORE_CTX_get_current_cert(store);
    if (!cert) return 0;
    const int error = X509_STORE_CTX_get_error(store);
    const int depth = X509_STORE_CTX_get_error_depth(store);
    if (error != X509_V_OK) {
        TVN_LOG(ERROR, "ssl_ctx_t::ssl_local_verify_callback  , err = "
                           << error << ", depth = " << depth
                           << ", X509_verify_cert_error_string(err) = " << X509_verify_cert_error_string(error));
        // A self-signed certificate in the chain or an issuer not held here is left to the
        // name lists, so checking goes on as if OpenSSL had accepted it (stopping here would
        // fail the handshake with a cleared error, a verify result of "ok"); any other error
        // stands.
        if (error != X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN && error != X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY)
            return preverify_ok;
        X509_STORE_CTX_set_error(store, X509_V_OK);
        preverify_ok = 1;
    }
    // A positive result means a time later than now, a negative one an earlier time, so this
    // catches a start in the future or an end in the past.
    if (X509_cmp_current_time(X509_get0_notBefore(cert)) > 0 || X509_cmp_current_time(X509_get0_notAfter(cert)) < 0) {
        TVN_LOG(INFO, "ssl_ctx_t::ssl_local_verify_callback  failed to verify validity");
        return 0;
    }
    auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
    if (!ssl) return 0;
    auto* param = static_cast<ssl_ctx_param_t*>(SSL_get_ex_data(ssl, 0));
    const std::vector<std::string>* names = nullptr;
    int missing = 0, mismatch = 0;
    // Depth 1 is the certificate that issued the leaf, depth 0 the leaf itself. Both branches
    // compare the subject's common name of the certificate at hand; they differ in the list and in
    // the error codes recorded. An empty list turns the check off.
    if (param && depth == 1 && !param->sub_names.empty()) {
        names = &param->sub_names;
        missing = mismatch = X509_V_ERR_INVALID_CA;
    } else if (param && depth == 0 && !param->signed_for_names.empty()) {
        names = &param->signed_for_names;
        missing = X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT;
        mismatch = X509_V_ERR_SUBJECT_ISSUER_MISMATCH;
    }
    if (names) {
        std::string name;
        if (!upper_common_name(X509_get_subject_name(cert), &name)) {
            TVN_LOG(INFO, "ssl_ctx_t::ssl_local_verify_callback failed to get subject name from certifiate");
            X509_STORE_CTX_set_error(store, missing);
        } else if (!in_list(*names, name)) {
            TVN_LOG(INFO, (depth == 1 ? "ssl_ctx_t::ssl_local_verify_callback failed to verify subject name "
                                        ", sub_name_context = "
                                      : "ssl_ctx_t::ssl_local_verify_callback failed to verify issuer name "
                                        ", signed_for_name_context = ")
                              << name);
            X509_STORE_CTX_set_error(store, mismatch);
        }
        return preverify_ok;
    }
    const int now = X509_STORE_CTX_get_error(store);
    TVN_LOG(INFO, "ssl_ctx_t::ssl_local_verify_callback verify result = "
                      << ", X509_verify_cert_error_string(err) = " << X509_verify_cert_error_string(now)
                      << ", depth = " << depth);
    return preverify_ok;
}

// Prints a whole name on one line, cut to 255 bytes. Returns 1 for a null name, without memory or
// when printing fails, and leaves out unchanged then.
int ssl_ctx_t::cert_name_text(const X509_name_st* name, std::string* out) {
    BIO* bio = BIO_new(BIO_s_mem());
    if (!bio || !name) {
        BIO_free(bio);
        return 1;
    }
    // Entries separated by "; " (XN_FLAG_SEP_SPLUS_SPC), as OpenSSL prints them otherwise.
    const int printed = X509_NAME_print_ex(bio, name, 0, XN_FLAG_SEP_SPLUS_SPC);
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio, &data);
    if (printed < 0 || n < 0) {
        BIO_free(bio);
        return 1;
    }
    // data points into the BIO's own memory, so the text has to be copied before the BIO is freed.
    if (out) out->assign(data, static_cast<size_t>(std::min<long>(n, 255)));
    BIO_free(bio);
    return 0;
}

// Meant for after the handshake, as it starts from the verify result the callbacks left behind.
// The checks run from validity through the subject to the issuer, the first failure decides the
// answer, and an empty list skips its check. The names are compared as upper-cased common names.
int ssl_ctx_t::ssl_peer_verify(ssl_st* ssl, const std::vector<std::string>& issuer_names,
                               const std::vector<std::string>& subject_names) {
    const long result = SSL_get_verify_result(ssl);
    if (result != X509_V_OK) {
        TVN_LOG(ERROR, "ssl_ctx_t::ssl_peer_verify verify local certificate result is not ok"
                           << ", X509_verify_cert_error_string(ssl_err) = "
                           << X509_verify_cert_error_string(result));
        // Hands back OpenSSL's own verify code, so callers should test for rc::ok and not for
        // particular failures.
        return static_cast<int>(result);
    }
    X509* cert = SSL_get1_peer_certificate(ssl);
    // A peer that sent no certificate also has the verify result "ok", so this case needs its own
    // answer.
    if (!cert) {
        TVN_LOG(WARNING, "ssl_ctx_t::ssl_peer_verify failed to get peer certifiate");
        return ssl_rc::no_peer_certificate;
    }
    int answer = rc::ok;
    std::string name;
    if (X509_cmp_current_time(X509_get0_notBefore(cert)) > 0 ||
        X509_cmp_current_time(X509_get0_notAfter(cert)) < 0) {
        TVN_LOG(ERROR, "ssl_ctx_t::ssl_peer_verify failed to verify validity");
        answer = ssl_rc::cert_rejected;
    } else if (!subject_names.empty() && !upper_common_name(X509_get_subject_name(cert), &name)) {
        TVN_LOG(ERROR, "ssl_ctx_t::ssl_peer_verify failed to get subject name from certifiate");
        answer = ssl_rc::cert_rejected;
    } else if (!subject_names.empty() && !in_list(subject_names, name)) {
        TVN_LOG(INFO, "ssl_ctx_t::ssl_peer_verify failed to verify subject name , sub_name_context = " << name);
        answer = ssl_rc::cert_rejected;
    } else if (!issuer_names.empty() && !upper_common_name(X509_get_issuer_name(cert), &name)) {
        TVN_LOG(ERROR, "ssl_ctx_t::ssl_peer_verify failed to get subject name from certifiate");
        answer = rc::system_failure;
    } else if (!issuer_names.empty() && !in_list(issuer_names, name)) {
        TVN_LOG(ERROR, "ssl_ctx_t::ssl_peer_verify failed to verify issuer name , issuer_name_context = " << name);
        answer = ssl_rc::cert_rejected;
    }
    // The branches above only set the answer, so all of them pass through this one release.
    X509_free(cert);
    return answer;
}

ref_auto_ptr<ssl_context_t> ssl_context_t::create(int32_t verify_mode, int32_t type, const char* key_file,
                                                  const char* cert_file, const char* cipher_list,
                                                  uint64_t options) {
    ref_auto_ptr<ssl_context_t> context(new ssl_context_t());  // private constructor; `context` holds it
    if (context->ctx_.init(verify_mode, type, key_file, cert_file, cipher_list, nullptr, nullptr, nullptr,
                           nullptr, options) != rc::ok)
        return {};
    return context;
}

}  // namespace tvn
