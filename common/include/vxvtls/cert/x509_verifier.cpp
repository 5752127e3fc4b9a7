/*
 * Decides whether the certificate chain held in a store context is acceptable for a host. A fresh
 * verifier copies the request, wraps the chain's certificates, consults the application's
 * in-memory list and, unless that accepts, has OpenSSL check the chain while a callback turns its
 * errors into status bits; the heaviest bit becomes the result written back into the request.
 * Three process-wide states sit behind this, each under its own mutex: the trusted list, the
 * settings with their cached store, and the extra root bundle. Building the store takes the bundle
 * lock while the store lock is held, so no code may take them the other way round.
 */
#include "common/include/vxvtls/cert/x509_verifier.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>

#include "common/platform/util/log.h"

namespace {

// Owns copies of the caller's texts, so the pointers passed to vexo_add_trust_cert need not
// outlive that call.
struct trust_entry_t {
    std::string serial_number;
    std::string fingerprint;
    std::string ca_fingerprint;
    std::string dns_names;
    std::string issuer_name;
    std::string host;
};
using trust_list_t = std::vector<trust_entry_t>;

// Handshakes read the list on their own threads while the application may add to it: each
// addition publishes a new list, and readers keep the one they took.
std::mutex g_trust_lock;
// Starts as an empty list rather than null, so readers can dereference their snapshot without a
// check.
std::shared_ptr<const trust_list_t> g_trust_list = std::make_shared<trust_list_t>();

// The lock covers only the copy of the pointer; the caller then walks its snapshot unlocked, and
// the shared pointer keeps that list alive even if a newer one replaces it meanwhile.
std::shared_ptr<const trust_list_t> trust_list() {
    std::lock_guard<std::mutex> lock(g_trust_lock);
    return g_trust_list;
}

const char* or_null(const char* text) {
    return text ? text : "NULL";
}

}  // namespace

// Overwrites cert_info without freeing it, so a request that still holds text must go through
// vexo_verify_req_free first.
void vexo_verify_req_init(vexo_verify_req* req) {
    if (!req) return;
    *req = vexo_verify_req{};
}

// Clearing the pointer after the free makes a second call harmless. std::free pairs with the
// std::calloc in do_verify.
void vexo_verify_req_free(vexo_verify_req* req) {
    if (!req) return;
    std::free(req->cert_info);
    req->cert_info = nullptr;
}

void vexo_verify_with_system_cert_store(vexo_verify_req* req) {
    if (!req || !req->store_ctx) return;
    TVN_LOG(INFO,
            "[vexo_verify_with_system_cert_store] Verify error:" << X509_STORE_CTX_get_error(req->store_ctx));
    // Each request gets its own verifier because status bits only accumulate in it and do_verify
    // does not reset them.
    vx_x509_verify::make_verifier()->do_verify(req);
}

void vexo_add_trust_cert(const vexo_trust_cert& e) {
    // Only null is refused here; an empty text passes. The three optional fields become empty
    // strings and are still used: an entry without a CA fingerprint matches only a certificate
    // whose own CA fingerprint text is empty.
    if (!e.serial_number || !e.fingerprint || !e.dns_names) {
        TVN_LOG(INFO, "[vexo_add_trust_cert] Failed, SN:" << or_null(e.serial_number)
                                                          << " FP:" << or_null(e.fingerprint)
                                                          << " DNS:" << or_null(e.dns_names));
        return;
    }
    auto text = [](const char* t) { return std::string(t ? t : ""); };
    // Held from the copy to the publication. If two threads copied the same list at once, the
    // later assignment would lose the other's entry.
    std::lock_guard<std::mutex> lock(g_trust_lock);
    auto next = std::make_shared<trust_list_t>(*g_trust_list);
    next->push_back({text(e.serial_number), text(e.fingerprint), text(e.ca_fingerprint), text(e.dns_names),
                     text(e.issuer_name), text(e.host)});
    g_trust_list = std::move(next);
}

namespace vx_x509_verify {

// Linear search, first match wins. An unlisted error gives net_error::failed, which has no status
// bit, and add_verify_error relies on that to recognise it.
int map_security_error(int verify_error) {
    for (const security_error_t& e : kSecurityErrors)
        if (e.verify_error == verify_error) return e.net_error;
    return net_error::failed;
}

// Not fully reversible: cert_contains_errors and cert_invalid share one bit, which maps back to
// cert_invalid.
uint32_t map_net_error_to_cert_status(int error) {
    switch (error) {
        case net_error::cert_common_name_invalid:
            return cert_status::common_name_invalid;
        case net_error::cert_date_invalid:
            return cert_status::date_invalid;
        case net_error::cert_authority_invalid:
            return cert_status::authority_invalid;
        case net_error::cert_no_revocation_mechanism:
            return cert_status::no_revocation_mechanism;
        case net_error::cert_unable_to_check_revocation:
            return cert_status::unable_to_check_revocation;
        case net_error::cert_revoked:
            return cert_status::revoked;
        case net_error::cert_contains_errors:
        case net_error::cert_invalid:
            return cert_status::invalid;
        case net_error::cert_weak_signature_algorithm:
            return cert_status::weak_signature_algorithm;
        case net_error::cert_non_unique_name:
            return cert_status::non_unique_name;
        case net_error::cert_weak_key:
            return cert_status::weak_key;
        case net_error::ssl_pinned_key_not_in_cert_chain:
            return cert_status::pinned_key_missing;
        case net_error::cert_name_constraint_violation:
            return cert_status::name_constraint_violation;
        case net_error::cert_validity_too_long:
            return cert_status::validity_too_long;
        default:
            return 0;
    }
}

// Table order is the priority, so moving a row changes which error is reported. For an expired
// certificate from an unknown issuer the status holds 0x2 and 0x4; authority_invalid stands
// earlier in the table, so cert_authority_invalid is returned and the date error shows only in the
// status bits.
int map_cert_status_to_net_error(uint32_t status) {
    static constexpr struct {
        uint32_t bit;
        int error;
    } kByWeight[] = {
        {cert_status::revoked, net_error::cert_revoked},
        {cert_status::invalid, net_error::cert_invalid},
        {cert_status::pinned_key_missing, net_error::ssl_pinned_key_not_in_cert_chain},
        {cert_status::authority_invalid, net_error::cert_authority_invalid},
        {cert_status::common_name_invalid, net_error::cert_common_name_invalid},
        {cert_status::name_constraint_violation, net_error::cert_name_constraint_violation},
        {cert_status::weak_signature_algorithm, net_error::cert_weak_signature_algorithm},
        {cert_status::weak_key, net_error::cert_weak_key},
        {cert_status::date_invalid, net_error::cert_date_invalid},
        {cert_status::validity_too_long, net_error::cert_validity_too_long},
        {cert_status::unable_to_check_revocation, net_error::cert_unable_to_check_revocation},
        {cert_status::no_revocation_mechanism, net_error::cert_no_revocation_mechanism},
    };
    for (const auto& e : kByWeight)
        if (status & e.bit) return e.error;
    return net_error::unexpected;
}

bool is_cert_status_error(uint32_t status) {
    return (status & cert_status::all_errors) != 0;
}

// For example 0x30 is minor, while 0x32 is not because 0x2 remains once the two revocation bits
// are masked out. A status without error bits is not minor either, and bits above 15 are ignored.
bool is_cert_status_minor_error(uint32_t status) {
    constexpr uint32_t minor = cert_status::no_revocation_mechanism | cert_status::unable_to_check_revocation;
    return is_cert_status_error(status) && (status & cert_status::all_errors & ~minor) == 0;
}

// ---- the trust store

namespace {

std::mutex g_store_lock;
trust_settings_t g_settings;
X509_STORE* g_store = nullptr;  // built from g_settings; null until asked for after a change

// Runs with g_store_lock held by acquire_trust_store. A CA or CRL file that fails to load costs a
// warning, not the store, which is then returned with whatever did load.
X509_STORE* build_store(const trust_settings_t& s) {
    X509_STORE* store = X509_STORE_new();
    if (!store) return nullptr;
    // Naming either a CA file or a CA folder replaces the system defaults altogether; they are not
    // merged.
    if (s.ca_file.empty() && s.ca_dir.empty()) {
        X509_STORE_set_default_paths(store);  // honours SSL_CERT_FILE and SSL_CERT_DIR
    } else {
        if (!s.ca_file.empty() && X509_STORE_load_file(store, s.ca_file.c_str()) != 1)
            TVN_LOG(WARNING, "trust store: the CA file " << s.ca_file << " did not load");
        if (!s.ca_dir.empty() && X509_STORE_load_path(store, s.ca_dir.c_str()) != 1)
            TVN_LOG(WARNING, "trust store: the CA folder " << s.ca_dir << " did not load");
    }
    tvn::add_builtin_root_cas(store);
    // CRL checking is switched on only if at least one file loaded; otherwise OpenSSL would report
    // a missing CRL for the certificates it checks. CRL_CHECK alone covers just the leaf, and
    // CRL_CHECK_ALL extends it to the rest of the chain.
    bool have_crls = false;
    if (!s.crl_files.empty()) {
        X509_LOOKUP* lookup = X509_STORE_add_lookup(store, X509_LOOKUP_file());
        for (const std::string& file : s.crl_files) {
            if (lookup && X509_load_crl_file(lookup, file.c_str(), X509_FILETYPE_PEM) > 0) {
                have_crls = true;
            } else {
                TVN_LOG(WARNING, "trust store: the CRL file " << file << " did not load");
            }
        }
    }
    // Revocation is checked for every certificate that configured CRLs could speak for.
    if (have_crls) X509_STORE_set_flags(store, X509_V_FLAG_CRL_CHECK | X509_V_FLAG_CRL_CHECK_ALL);
    // Failed loads leave entries in this thread's OpenSSL error queue, where a later SSL_get_error
    // on the same thread could mistake them for its own failure.
    ERR_clear_error();
    return store;
}

// OpenSSL calls this for successes as well as errors; only the errors are recorded. Since it
// always returns 1, the outcome of the chain build says nothing about trust, and the verdict must
// come from the collected status bits.
int collect_verify_error(int ok, X509_STORE_CTX* ctx) {
    auto* verifier = static_cast<system_trust_verifier*>(X509_STORE_CTX_get_app_data(ctx));
    if (!ok && verifier) verifier->add_verify_error(X509_STORE_CTX_get_error(ctx));
    return 1;  // go on: every error is collected and judged afterwards
}

}  // namespace

// The inner block releases the lock before drop_trust_store takes it again; std::mutex is not
// recursive, so holding it would deadlock. A thread that asks for the store between the two steps
// may still get the old one.
void set_trust_settings(const trust_settings_t& settings) {
    {
        std::lock_guard<std::mutex> lock(g_store_lock);
        g_settings = settings;
    }
    drop_trust_store();
}

// Gives up only the cache's reference. A verification in progress holds its own and finishes on
// the old store.
void drop_trust_store() {
    std::lock_guard<std::mutex> lock(g_store_lock);
    X509_STORE_free(g_store);
    g_store = nullptr;
}

trust_settings_t trust_settings() {
    std::lock_guard<std::mutex> lock(g_store_lock);
    return g_settings;
}

// The reference is added under the lock, so a concurrent drop cannot free the store before the
// caller owns its share. A failed build leaves g_store null and the next call tries again.
X509_STORE* acquire_trust_store() {
    std::lock_guard<std::mutex> lock(g_store_lock);
    if (!g_store) g_store = build_store(g_settings);
    if (g_store) X509_STORE_up_ref(g_store);
    return g_store;
}

// ---- verification

void IVerifier::do_verify(vexo_verify_req* req) {
    request_ = *req;
    request_.cert_info = nullptr;  // the copy never owns the caller's text
    // The get0 call lends the chain: it still belongs to the store context and must not be freed
    // here.
    STACK_OF(X509)* chain = req->store_ctx ? X509_STORE_CTX_get0_chain(req->store_ctx) : nullptr;
    if (!chain || sk_X509_num(chain) < 1) {
        TVN_LOG(INFO, "[IVerifier::do_verify] X509_STORE_CTX_get_chain return failure");
        return;
    }
    std::vector<X509*> intermediates;
    std::vector<std::string> der;
    // Index 0 is the server's own certificate, the others are intermediates. The encoded bytes
    // cover the whole chain, leaf included, but skip a certificate that yields none, so their
    // indices need not match the chain's.
    for (int i = 0; i < sk_X509_num(chain); ++i) {
        X509* cert = sk_X509_value(chain, i);
        if (i > 0) intermediates.push_back(cert);
        std::string bytes = der_bytes_of(cert);
        if (!bytes.empty()) der.push_back(std::move(bytes));
    }
    certificate_ = x509_certificate::create(sk_X509_value(chain, 0), intermediates, der);
    if (!certificate_) {
        req->ok_ = 0;
        TVN_LOG(INFO, "[IVerifier::do_verify] Failed to create X509Certificate, chain count:"
                          << sk_X509_num(chain));
        return;
    }
    // Acceptance by the list is final: the store stage with its validity and revocation checks
    // does not run. Other results, including a listed certificate for the wrong host, are not a
    // rejection yet and go on to verify().
    if (VerifyWithVexoCertStore() == net_error::ok) {
        req->ok_ = 1;
        TVN_LOG(INFO, "[IVerifier::do_verify] VerifyWithVexoCertStore return GOOD");
        return;
    }
    const int error = verify();
    if (error == net_error::ok) {
        // The copy's cert_info is null, so assigning it outright would leak text the caller's
        // request already holds; the pointer is put aside and restored.
        char* kept = req->cert_info;
        *req = request_;
        req->cert_info = kept;
        req->ok_ = 1;
        return;
    }
    req->ok_ = 0;
    req->cert_status = status_;
    const std::string info = certificate_->info_text(req->hostname_ ? req->hostname_ : "", error);
    // Frees the text of an earlier rejection before replacing it. The zeroed bytes beyond the
    // text's length terminate it, and if the allocation fails cert_info is null while the
    // rejection stands.
    std::free(req->cert_info);
    req->cert_info = static_cast<char*>(std::calloc(info.size() + 5, 1));
    if (req->cert_info) std::memcpy(req->cert_info, info.data(), info.size());
    TVN_LOG(INFO,
            "[IVerifier::do_verify] Verify with OS cert store return:" << error << " CertInfo:" << info);
}

int IVerifier::VerifyWithVexoCertStore() {
    if (!certificate_) return net_error::failed;
    const std::string serial = certificate_->serial_number_text();
    const std::string fingerprint = certificate_->fingerprint_text();
    const std::string ca_fingerprint = certificate_->ca_fingerprint_text();
    const std::string dns = certificate_->dns_name_text();
    const std::string& issuer = certificate_->issuer().common_name;
    bool listed = false;
    std::set<std::string> hosts;
    const std::shared_ptr<const trust_list_t> list = trust_list();
    for (const auto& e : *list) {
        // All five texts must be equal. One certificate may be listed several times for different
        // hosts, so the loop goes on after a match and gathers every host.
        if (e.serial_number != serial || e.fingerprint != fingerprint || e.ca_fingerprint != ca_fingerprint ||
            e.dns_names != dns || e.issuer_name != issuer)
            continue;
        listed = true;
        if (!e.host.empty()) hosts.insert(e.host);
    }
    if (!listed) return net_error::failed;
    const std::string host = request_.hostname_ ? request_.hostname_ : "";
    TVN_LOG(INFO, "[IVerifier::VerifyWithVexoCertStore] Cert is valid, "
                      << " SN:" << serial << " Stored host size:" << hosts.size()
                      << " RequestHost:" << (request_.hostname_ ? request_.hostname_ : "NULL"));
    // With entries for hosts a and b, a request for either passes by exact comparison. A request
    // for c is left to the certificate's own names, as is every request when no entry names a
    // host.
    if (!hosts.empty() && hosts.count(host)) return net_error::ok;
    bool fallback = false;
    return certificate_->name_match(host, &fallback) ? net_error::ok : net_error::cert_common_name_invalid;
}

// An expired certificate, for instance, maps to cert_date_invalid and sets 0x2. Bits are only
// added, so several faults in one chain are all kept.
void system_trust_verifier::add_verify_error(int verify_error) {
    const uint32_t bit = map_net_error_to_cert_status(map_security_error(verify_error));
    // An error the table does not know is a certificate that cannot be trusted.
    status_ |= bit ? bit : cert_status::invalid;
}

int system_trust_verifier::verify() {
    if (!certificate_ || !certificate_->os_certificate()) return net_error::unexpected;
    // This bit lies outside all_errors, so it informs the caller without causing a rejection.
    status_ |= cert_status::rev_checking_enabled;
    X509_STORE* store = acquire_trust_store();
    std::unique_ptr<os_cert_chain> chain = certificate_->create_os_chain(store);
    X509_STORE_free(store);  // the chain holds its own reference
    int result = net_error::ok;
    if (!chain) {
        status_ |= cert_status::invalid;
        result = net_error::failed;
    } else {
        // Both must be set before build(), because the callback finds this verifier through the
        // context's app data.
        X509_STORE_CTX_set_app_data(chain->context(), this);
        X509_STORE_CTX_set_verify_cb(chain->context(), &collect_verify_error);
        // Only a negative result counts as failure here, as the callback waves ordinary
        // certificate errors through into status_.
        if (chain->build() < 0) {
            status_ |= cert_status::invalid;
            result = net_error::failed;
        }
    }
    chain.reset();
    ERR_clear_error();
    if (result != net_error::ok) return result;
    // A name with an embedded null byte can read as a shorter, different name in code that stops
    // at the null, so it is rejected whatever the chain says.
    if (certificate_->common_name_has_null()) status_ |= cert_status::invalid;
    // A missing revocation source is not held against the certificate.
    status_ &= ~cert_status::no_revocation_mechanism;
    bool fallback = false;
    if (!certificate_->name_match(request_.hostname_ ? request_.hostname_ : "", &fallback))
        status_ |= cert_status::common_name_invalid;
    // A missing CRL was masked out above, but an expired or badly signed one sets
    // unable_to_check_revocation and still rejects.
    return is_cert_status_error(status_) ? map_cert_status_to_net_error(status_) : net_error::ok;
}

std::unique_ptr<IVerifier> make_verifier() {
    return std::make_unique<system_trust_verifier>();
}

}  // namespace vx_x509_verify

namespace tvn {

namespace {

std::mutex g_bundle_lock;
bool g_bundle_loaded = false;
// Holds one reference per certificate, released by discard_builtin_root_cas.
std::vector<X509*> g_bundle;

void load_bundle(const std::string& file);

}  // namespace

// The path is read before load_bundle takes the bundle lock, which keeps the two locks from
// nesting in the wrong order. Changing extra_bundle in the settings does not reload anything by
// itself: discard first, then load.
void load_builtin_root_cas() {
    load_bundle(vx_x509_verify::trust_settings().extra_bundle);
    vx_x509_verify::drop_trust_store();  // the next verification sees the bundle
}

// The block ends before the store is dropped, so the bundle lock is free when drop_trust_store
// takes the store lock.
void discard_builtin_root_cas() {
    {
        std::lock_guard<std::mutex> lock(g_bundle_lock);
        for (X509* c : g_bundle)
            X509_free(c);
        g_bundle.clear();
        g_bundle_loaded = false;
    }
    vx_x509_verify::drop_trust_store();
}

namespace {

void load_bundle(const std::string& file) {
    std::lock_guard<std::mutex> lock(g_bundle_lock);
    if (g_bundle_loaded) return;
    // Set before reading, so an empty path or an unreadable file also counts as loaded and is not
    // retried until a discard.
    g_bundle_loaded = true;
    if (file.empty()) return;
    BIO* in = BIO_new_file(file.c_str(), "r");
    STACK_OF(X509_INFO)* infos = in ? PEM_X509_INFO_read_bio(in, nullptr, nullptr, nullptr) : nullptr;
    BIO_free(in);
    if (!infos) {
        TVN_LOG(WARNING, "load_builtin_root_cas: the bundle " << file << " did not load");
        ERR_clear_error();
        return;
    }
    for (int i = 0; i < sk_X509_INFO_num(infos); ++i) {
        X509_INFO* info = sk_X509_INFO_value(infos, i);
        // Entries without a certificate, such as keys or CRLs, are skipped. The extra reference
        // keeps the certificate alive when the info stack is freed below.
        if (info->x509 && X509_up_ref(info->x509) == 1) g_bundle.push_back(info->x509);
    }
    sk_X509_INFO_pop_free(infos, X509_INFO_free);
}

}  // namespace

// The store takes its own reference to each certificate, so a later discard leaves stores filled
// earlier intact.
int add_builtin_root_cas(X509_STORE* store) {
    if (!store) return 0;
    std::lock_guard<std::mutex> lock(g_bundle_lock);
    int added = 0;
    for (X509* c : g_bundle)
        if (X509_STORE_add_cert(store, c) == 1) ++added;
    ERR_clear_error();  // a certificate already in the store is no failure
    return added;
}

}  // namespace tvn
