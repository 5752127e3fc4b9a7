// A server certificate as the verifier sees it: the handshake's leaf and intermediates, held
// for the trust-store stage by references of their own, with what the verifier compares and
// reports derived once:
// subject and issuer names, serial number, validity, the SHA-1 fingerprints of the leaf and
// of its intermediates, the names of the subject alternative name, and a one-line
// information text.
//
// The same header holds the host-name rules: the verifier's own match of a certificate's
// names against the host a connection reaches for, and the wildcard check (cert_hostcheck)
// the TLS context's host helpers use. Both first apply the service-host rule: two configured
// service addresses count as the configured service host name (all empty by default).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct x509_st;
struct X509_name_st;
struct x509_store_st;
struct x509_store_ctx_st;
struct stack_st_X509;

namespace vx_x509_verify {

// The leaf with its intermediates put before a trust store: a store context that judges the
// chain for the TLS-server purpose at the current time, with the strength a TLS 1.2
// connection asks of Debian's defaults (112-bit keys, no SHA-1 signatures). It keeps its own
// references on the store and the certificates, so it may outlive the model it came from.
class os_cert_chain {
public:
    ~os_cert_chain();
    os_cert_chain(const os_cert_chain&) = delete;
    os_cert_chain& operator=(const os_cert_chain&) = delete;

    // For a verify callback and its data, set before build().
    x509_store_ctx_st* context() const { return ctx_; }
    // Builds the chain up to a trusted root and checks it: 1 trusted, 0 rejected (the error
    // and its depth in the context), below 0 when it could not be checked at all.
    int build();
    // The chain as built, leaf first; null before build().
    stack_st_X509* chain() const;

private:
    friend class x509_certificate;
    os_cert_chain() = default;

    x509_store_st* store_ = nullptr;
    x509_st* leaf_ = nullptr;
    x509_store_ctx_st* ctx_ = nullptr;
    stack_st_X509* untrusted_ = nullptr;  // the intermediates, each with a reference
};

// The subject or issuer of a certificate; every text UTF-8.
struct cert_principal {
    std::string common_name;  // the first of each single-valued kind
    std::string locality;
    std::string state_or_province;
    std::string country;
    std::vector<std::string> street_addresses;  // every entry of each listed kind
    std::vector<std::string> organisations;
    std::vector<std::string> organisation_units;
    std::vector<std::string> domain_components;

    // Fills from an OpenSSL name; a value that does not convert ends the list of its kind.
    void parse(const X509_name_st* name);
    // The common name, else the first organisation, else the first unit, else empty.
    std::string display_name() const;
};

class x509_certificate {
public:
    using digest_t = std::array<uint8_t, 20>;

    // From the handshake's leaf, its intermediates (the object takes references of its own
    // for the store stage) and the DER bytes of every chain element, leaf first. Null without
    // a leaf, or without DER bytes for every element.
    static std::unique_ptr<x509_certificate> create(x509_st* leaf, const std::vector<x509_st*>& intermediates,
                                                    const std::vector<std::string>& der_chain);
    ~x509_certificate();
    x509_certificate(const x509_certificate&) = delete;
    x509_certificate& operator=(const x509_certificate&) = delete;

    // The DNS entries and the IP entries (4 or 16 raw bytes) of the subject alternative name.
    void get_alternative_names(std::vector<std::string>* dns_names,
                               std::vector<std::string>* ip_addresses) const;
    // The DNS entries, or the subject's common name when there are none.
    std::vector<std::string> dns_names() const;

    // Each byte as two upper-case hex digits, one blank between bytes.
    std::string serial_number_text() const;
    std::string fingerprint_text() const;
    std::string ca_fingerprint_text() const;
    std::string dns_name_text() const;  // the DNS names joined by commas
    // "SN:…;Subject:…;Issuer:…;FingerPrint:…;CA FingerPrint:…;Request Host:…[;DNS Names:…];Error:N"
    std::string info_text(const std::string& host, int error) const;

    // The certificate's names against host (service-host rule, then host_name_matches);
    // fallback_used tells whether the common name stood in for absent alternative names.
    bool name_match(const std::string& host, bool* fallback_used) const;
    // More than one day past the expiry (an expired certificate is not held against a
    // connection during its first day, when clocks may still disagree).
    bool has_expired() const;
    // A subject common name holds a zero unit (a name that would compare as cut short).
    bool common_name_has_null() const;
    // The OS certificate and intermediates before `store`; null when no context can be made.
    std::unique_ptr<os_cert_chain> create_os_chain(x509_store_st* store) const;

    const cert_principal& subject() const { return subject_; }
    const cert_principal& issuer() const { return issuer_; }
    // Validity bounds as 100 ns units since 1601-01-01 UTC.
    uint64_t valid_start() const { return valid_start_; }
    uint64_t valid_expiry() const { return valid_expiry_; }
    const digest_t& fingerprint() const { return fingerprint_; }
    const digest_t& ca_fingerprint() const { return ca_fingerprint_; }
    const std::vector<uint8_t>& serial_number() const { return serial_number_; }
    // The leaf and intermediates the store stage builds its chain from, each held by its own
    // reference.
    x509_st* os_certificate() const { return os_cert_; }
    const std::vector<x509_st*>& os_intermediates() const { return os_intermediates_; }
    x509_st* certificate() const { return cert_; }
    const std::vector<x509_st*>& intermediates() const { return intermediates_; }

private:
    x509_certificate(x509_st* os_cert, std::vector<x509_st*> os_intermediates, x509_st* leaf,
                     const std::vector<x509_st*>& intermediates);
    void read_alternative_names();

    cert_principal subject_;
    cert_principal issuer_;
    uint64_t valid_start_ = 0;
    uint64_t valid_expiry_ = 0;
    digest_t fingerprint_{};
    digest_t ca_fingerprint_{};
    std::vector<uint8_t> serial_number_;
    std::vector<std::string> dns_names_;     // of the subject alternative name
    std::vector<std::string> ip_addresses_;  // 4 or 16 raw bytes each
    x509_st* os_cert_;
    std::vector<x509_st*> os_intermediates_;
    x509_st* cert_;
    std::vector<x509_st*> intermediates_;
};

// The two service addresses (IPv4 texts) that count as the service host name. Process-wide;
// empty texts disable the rule.
struct service_host_t {
    std::string address1;
    std::string address2;
    std::string host_name;
};
void set_service_host(const service_host_t& rule);
service_host_t service_host();

// A certificate's SHA-1 fingerprint in the form of fingerprint_text (two upper-case hex
// digits per byte, one blank between bytes); empty when it cannot be computed.
std::string fingerprint_text_of(x509_st* cert);
// A certificate's DER bytes; empty when it cannot be encoded.
std::string der_bytes_of(x509_st* cert);

// The verifier's host-name rule. A host that is an IPv4 or IPv6 address matches an IP-address
// entry holding the same bytes. Otherwise the host is taken as given (not lower-cased),
// bracketed when it holds a colon, one trailing dot removed. Presented are the DNS names, or
// the common name alone when there are neither DNS names nor IP addresses (fallback_used then
// true). A presented name (lower-cased, one trailing dot removed) matches when its domain
// (from its first dot on) equals the host's exactly and its first label equals the host's,
// or is "*" for a host that is no address. No service-host rule here: name_match applies it.
bool host_name_matches(const std::string& host, const std::string& common_name,
                       const std::vector<std::string>& dns_names,
                       const std::vector<std::string>& ip_addresses, bool* fallback_used);

// The wildcard check of a certificate name against a host, ignoring ASCII case, with the
// service-host rule applied to the host (ignoring case). A "*" counts only in the first of at
// least three labels, never in an "xn--" pattern, and never for an address literal; it stands
// for at least nothing and at most the rest of the host's first label.
bool cert_hostcheck(const char* pattern, const char* host);

// Splits at the first dot, the dot staying with the second part (empty without a dot).
void split_at_first_dot(const std::string& text, std::string* head, std::string* tail);
std::string ascii_lower(std::string text);

}  // namespace vx_x509_verify
