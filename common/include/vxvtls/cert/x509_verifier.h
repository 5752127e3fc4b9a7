// Whether a server certificate chain that a TLS handshake assembled may be trusted for the
// host the connection reaches for. Two stages: a process-wide list of certificates the
// application trusts (vexo_add_trust_cert), then the system trust store, which judges the
// chain (validity, issuer, revocation from configured CRLs, the server purpose, key and
// digest strength, name constraints) while the certificate's names are matched against the
// host by the rule of x509_certificate.h. A rejection comes with the certificate's
// information text for the caller to log and keep.
//
// The trust store is the system's (Debian's ca-certificates; SSL_CERT_FILE and SSL_CERT_DIR
// are honoured) unless the settings name another CA file or folder, plus an optional PEM
// bundle; it is built once per settings change and shared by every verification. There is
// no online revocation: a revocation status can only come from configured CRL files, and a
// missing CRL is not held against a certificate.
#pragma once

#include <openssl/x509_vfy.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/include/vxvtls/cert/net_errors.h"
#include "common/include/vxvtls/cert/x509_certificate.h"

// One verification request, built on the caller's stack.
struct vexo_verify_req {
    int32_t ok_ = 1;                      // verdict: 1 trusted, 0 rejected
    X509_STORE_CTX* store_ctx = nullptr;  // the chain under verification
    const char* hostname_ = nullptr;      // may be null
    char* cert_info = nullptr;            // a rejected certificate's information text (heap)
    uint32_t cert_status = 0;             // a rejection's certificate status bits
};
void vexo_verify_req_init(vexo_verify_req* req);  // ok_ 1, the rest cleared
void vexo_verify_req_free(vexo_verify_req* req);  // frees and clears cert_info

// Judges the request's chain; the verdict (and on rejection the information text) is left in
// the request. A null request or one without a store context is left untouched.
void vexo_verify_with_system_cert_store(vexo_verify_req* req);

// A certificate the application trusts: accepted for `host` and for every host its names
// cover. Texts as x509_certificate writes them; null counts as empty, but an entry needs
// its serial number, fingerprint and DNS names.
struct vexo_trust_cert {
    const char* serial_number = nullptr;
    const char* fingerprint = nullptr;
    const char* ca_fingerprint = nullptr;
    const char* dns_names = nullptr;
    const char* issuer_name = nullptr;
    const char* host = nullptr;
};
void vexo_add_trust_cert(const vexo_trust_cert& entry);

namespace vx_x509_verify {

// Certificate status bits: 0 to 15 are errors.
namespace cert_status {
inline constexpr uint32_t common_name_invalid = 0x1;
inline constexpr uint32_t date_invalid = 0x2;
inline constexpr uint32_t authority_invalid = 0x4;
inline constexpr uint32_t no_revocation_mechanism = 0x10;
inline constexpr uint32_t unable_to_check_revocation = 0x20;
inline constexpr uint32_t revoked = 0x40;
inline constexpr uint32_t invalid = 0x80;
inline constexpr uint32_t weak_signature_algorithm = 0x100;
inline constexpr uint32_t non_unique_name = 0x400;
inline constexpr uint32_t weak_key = 0x800;
inline constexpr uint32_t pinned_key_missing = 0x2000;
inline constexpr uint32_t name_constraint_violation = 0x4000;
inline constexpr uint32_t validity_too_long = 0x8000;
inline constexpr uint32_t rev_checking_enabled = 0x20000;
inline constexpr uint32_t all_errors = 0xffff;
}  // namespace cert_status

// OpenSSL verify errors and the network error each stands for; any other error gives -2.
struct security_error_t {
    int verify_error;
    int net_error;
};
inline constexpr security_error_t kSecurityErrors[] = {
    {X509_V_OK, net_error::ok},
    {X509_V_ERR_HOSTNAME_MISMATCH, net_error::cert_common_name_invalid},
    {X509_V_ERR_IP_ADDRESS_MISMATCH, net_error::cert_common_name_invalid},
    {X509_V_ERR_CERT_HAS_EXPIRED, net_error::cert_date_invalid},
    {X509_V_ERR_CERT_NOT_YET_VALID, net_error::cert_date_invalid},
    {X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT, net_error::cert_authority_invalid},
    {X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY, net_error::cert_authority_invalid},
    {X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE, net_error::cert_authority_invalid},
    {X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT, net_error::cert_authority_invalid},
    {X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN, net_error::cert_authority_invalid},
    {X509_V_ERR_CERT_UNTRUSTED, net_error::cert_authority_invalid},
    {X509_V_ERR_CERT_REJECTED, net_error::cert_authority_invalid},
    {X509_V_ERR_CERT_REVOKED, net_error::cert_revoked},
    {X509_V_ERR_UNABLE_TO_GET_CRL, net_error::cert_no_revocation_mechanism},
    {X509_V_ERR_UNABLE_TO_GET_CRL_ISSUER, net_error::cert_unable_to_check_revocation},
    {X509_V_ERR_CRL_NOT_YET_VALID, net_error::cert_unable_to_check_revocation},
    {X509_V_ERR_CRL_HAS_EXPIRED, net_error::cert_unable_to_check_revocation},
    {X509_V_ERR_CRL_SIGNATURE_FAILURE, net_error::cert_unable_to_check_revocation},
    {X509_V_ERR_UNABLE_TO_DECRYPT_CRL_SIGNATURE, net_error::cert_unable_to_check_revocation},
    {X509_V_ERR_ERROR_IN_CRL_LAST_UPDATE_FIELD, net_error::cert_unable_to_check_revocation},
    {X509_V_ERR_ERROR_IN_CRL_NEXT_UPDATE_FIELD, net_error::cert_unable_to_check_revocation},
    {X509_V_ERR_KEYUSAGE_NO_CRL_SIGN, net_error::cert_unable_to_check_revocation},
    {X509_V_ERR_DIFFERENT_CRL_SCOPE, net_error::cert_unable_to_check_revocation},
    {X509_V_ERR_UNHANDLED_CRITICAL_CRL_EXTENSION, net_error::cert_unable_to_check_revocation},
    {X509_V_ERR_INVALID_PURPOSE, net_error::cert_invalid},
    {X509_V_ERR_INVALID_CA, net_error::cert_invalid},
    {X509_V_ERR_INVALID_NON_CA, net_error::cert_invalid},
    {X509_V_ERR_PATH_LENGTH_EXCEEDED, net_error::cert_invalid},
    {X509_V_ERR_INVALID_EXTENSION, net_error::cert_invalid},
    {X509_V_ERR_UNHANDLED_CRITICAL_EXTENSION, net_error::cert_invalid},
    {X509_V_ERR_CERT_SIGNATURE_FAILURE, net_error::cert_invalid},
    {X509_V_ERR_UNABLE_TO_DECRYPT_CERT_SIGNATURE, net_error::cert_invalid},
    {X509_V_ERR_UNABLE_TO_DECODE_ISSUER_PUBLIC_KEY, net_error::cert_invalid},
    {X509_V_ERR_KEYUSAGE_NO_CERTSIGN, net_error::cert_invalid},
    {X509_V_ERR_PERMITTED_VIOLATION, net_error::cert_name_constraint_violation},
    {X509_V_ERR_EXCLUDED_VIOLATION, net_error::cert_name_constraint_violation},
    {X509_V_ERR_SUBTREE_MINMAX, net_error::cert_name_constraint_violation},
    {X509_V_ERR_UNSUPPORTED_CONSTRAINT_TYPE, net_error::cert_name_constraint_violation},
    {X509_V_ERR_UNSUPPORTED_CONSTRAINT_SYNTAX, net_error::cert_name_constraint_violation},
    {X509_V_ERR_UNSUPPORTED_NAME_SYNTAX, net_error::cert_name_constraint_violation},
    {X509_V_ERR_EE_KEY_TOO_SMALL, net_error::cert_weak_key},
    {X509_V_ERR_CA_KEY_TOO_SMALL, net_error::cert_weak_key},
    {X509_V_ERR_CA_MD_TOO_WEAK, net_error::cert_weak_signature_algorithm},
};
int map_security_error(int verify_error);

// The status bit of a certificate error number (-200 … -213, -150); 0 for any other.
uint32_t map_net_error_to_cert_status(int error);
// The first error bit by weight (revoked, invalid, pinned key, authority, name, name
// constraint, weak signature, weak key, date, validity length, revocation unusable, no
// revocation mechanism) as its number; -9 when none is set.
int map_cert_status_to_net_error(uint32_t status);
bool is_cert_status_error(uint32_t status);        // any of bits 0 to 15
bool is_cert_status_minor_error(uint32_t status);  // errors, none but the two revocation ones
constexpr bool is_windows_7() {
    return false;
}

// Where the trust store comes from. Empty texts take the system's defaults (SSL_CERT_FILE
// and SSL_CERT_DIR first); extra_bundle is a PEM file of further trusted certificates.
struct trust_settings_t {
    std::string ca_file;
    std::string ca_dir;
    std::vector<std::string> crl_files;
    std::string extra_bundle;
};
void set_trust_settings(const trust_settings_t& settings);
trust_settings_t trust_settings();
// The store the settings describe, built at the first call after a change; shared, each
// caller holds its own reference (X509_STORE_free). Null when it cannot be made.
X509_STORE* acquire_trust_store();
// Forgets the built store, so that the next verification builds it afresh.
void drop_trust_store();

// The abstract verifier: a copy of the caller's request, the status word and the
// certificate under verification.
class IVerifier {
public:
    virtual ~IVerifier() = default;
    // The store stage: 0 or a network error number.
    virtual int verify() = 0;

    // The whole decision for one request; the verdict goes back into it.
    void do_verify(vexo_verify_req* req);
    // The trusted-list stage: 0 accepted, -200 listed but not for this host, -2 not listed.
    int VerifyWithVexoCertStore();

    uint32_t status() const { return status_; }
    const x509_certificate* certificate() const { return certificate_.get(); }

protected:
    vexo_verify_req request_;
    uint32_t status_ = 0;
    std::unique_ptr<x509_certificate> certificate_;
};

// The store stage over OpenSSL and the trust store above.
class system_trust_verifier final : public IVerifier {
public:
    int verify() override;
    // The verify callback's collection: every error OpenSSL reports adds its status bit.
    void add_verify_error(int verify_error);
};

std::unique_ptr<IVerifier> make_verifier();

}  // namespace vx_x509_verify

namespace tvn {

// The optional PEM bundle of the trust settings, read once per library start (a second call
// does nothing until discard_builtin_root_cas); what TLS contexts add to their stores.
void load_builtin_root_cas();
void discard_builtin_root_cas();
// Adds the loaded bundle's certificates to a store; the number added.
int add_builtin_root_cas(X509_STORE* store);

}  // namespace tvn
