/*
 * Reads from an OpenSSL certificate what a verifier compares and reports, prepares the chain check
 * against a trust store, and matches host names. Construction goes through create, which takes the
 * references; the constructor then derives times, fingerprints, serial number and names once, and
 * the later calls mostly read those fields. create_os_chain hands the same certificate objects to
 * a store context with references of its own, and build then runs the check on it. Host matching
 * is separate from that check and comes in two forms with different wildcard rules. The
 * service-host rule is the one piece of process-wide state, guarded by a mutex and copied out for
 * each use.
 */
#include "common/include/vxvtls/cert/x509_certificate.h"

#include <arpa/inet.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <strings.h>

#include <ctime>
#include <mutex>

namespace vx_x509_verify {

namespace {

// The seconds from 1601-01-01 to 1970-01-01: 369 years with 89 leap days are 134774 days, times
// 86400.
constexpr uint64_t kUnixEpochIn1601Seconds = 11644473600ull;
constexpr uint64_t kTicksPerSecond = 10000000ull;  // file times count 100 ns
constexpr uint64_t kExpiryGraceSeconds = 86400;

// The converted text is copied with its length, so a zero byte inside it survives. ok tells an
// empty value (true) from one that could not be converted (false), which the returned text alone
// cannot show.
std::string to_utf8(const ASN1_STRING* value, bool* ok) {
    unsigned char* utf8 = nullptr;
    const int n = ASN1_STRING_to_UTF8(&utf8, value);
    *ok = n >= 0;
    if (n < 0) return {};
    std::string text(reinterpret_cast<const char*>(utf8), static_cast<size_t>(n));
    // OpenSSL allocated this buffer, so it has to be released with OpenSSL's own function.
    OPENSSL_free(utf8);
    return text;
}

// Starting at -1 makes the search begin with the first entry. An absent entry and one that does
// not convert both give an empty text, and later entries of the same kind are not tried.
std::string first_entry(const X509_NAME* name, int nid) {
    const int i = X509_NAME_get_index_by_NID(name, nid, -1);
    if (i < 0) return {};
    bool ok = false;
    std::string text = to_utf8(X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, i)), &ok);
    return ok ? text : std::string();
}

void every_entry(const X509_NAME* name, int nid, std::vector<std::string>* out) {
    // Each search resumes after the index just found, so the values keep the order they have in
    // the name.
    for (int i = X509_NAME_get_index_by_NID(name, nid, -1); i >= 0;
         i = X509_NAME_get_index_by_NID(name, nid, i)) {
        bool ok = false;
        std::string text = to_utf8(X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, i)), &ok);
        if (!ok) return;
        out->push_back(std::move(text));
    }
}

// The bytes 0A F3 become "0A F3". A 20-byte fingerprint gives 59 characters, within the three
// reserved per byte; no bytes give an empty text.
std::string hex_text(const uint8_t* bytes, size_t n) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string text;
    text.reserve(n * 3);
    for (size_t i = 0; i < n; ++i) {
        if (i) text += ' ';
        text += kDigits[bytes[i] >> 4];
        text += kDigits[bytes[i] & 15];
    }
    return text;
}

// Returns 0 for a time that is missing, unreadable or before 1601. The null test is needed because
// ASN1_TIME_to_tm takes a null pointer to mean the current time.
uint64_t file_time(const ASN1_TIME* t) {
    std::tm tm{};
    if (!t || ASN1_TIME_to_tm(t, &tm) != 1) return 0;
    // Certificate times are UTC; mktime would shift them by the machine's time zone.
    const time_t seconds = timegm(&tm);
    if (seconds < -static_cast<time_t>(kUnixEpochIn1601Seconds)) return 0;
    // For a date before 1970 the cast wraps around and the addition wraps back: -1 gives
    // 11644473599 seconds. The test above ensures that the true sum is not negative. Even the year
    // 9999 stays near 2.65e18 ticks, well inside 64 bits.
    return (static_cast<uint64_t>(seconds) + kUnixEpochIn1601Seconds) * kTicksPerSecond;
}

uint64_t file_time_now() {
    return (static_cast<uint64_t>(std::time(nullptr)) + kUnixEpochIn1601Seconds) * kTicksPerSecond;
}

// Gives up one reference per certificate; the object itself lives on while others hold it.
// Clearing the list keeps the released pointers from being used again.
void free_all(std::vector<X509*>* list) {
    for (X509* c : *list)
        X509_free(c);
    list->clear();
}

// The sizes must be compared first: strncasecmp over the length of a alone would accept "abc"
// against "abcd".
bool equal_ignoring_case(const std::string& a, const std::string& b) {
    return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

void drop_one_trailing_dot(std::string* text) {
    if (!text->empty() && text->back() == '.') text->pop_back();
}

bool is_address_literal(const std::string& host) {
    unsigned char buffer[16];
    return inet_pton(AF_INET, host.c_str(), buffer) == 1 || inet_pton(AF_INET6, host.c_str(), buffer) == 1;
}

// The address's 4 or 16 bytes, as an alternative name holds them; empty for a name.
std::string address_bytes(const std::string& host) {
    unsigned char buffer[16];
    if (inet_pton(AF_INET, host.c_str(), buffer) == 1) return std::string(reinterpret_cast<char*>(buffer), 4);
    if (inet_pton(AF_INET6, host.c_str(), buffer) == 1) return std::string(reinterpret_cast<char*>(buffer), 16);
    return {};
}

// The text travels on as a C string: a zero byte in a name would cut off the fingerprint and
// the error after it, so it is written as "\0".
std::string printable(const std::string& name) {
    if (name.find('\0') == std::string::npos) return name;
    std::string text;
    for (char c : name) {
        if (c == '\0') {
            text += "\\0";
        } else {
            text += c;
        }
    }
    return text;
}

// Guards g_service, whose strings must not be read while another thread replaces them.
std::mutex g_service_lock;
service_host_t g_service;

// The configured service host name for one of the service addresses; host itself otherwise.
std::string apply_service_host(const std::string& host, bool ignore_case) {
    // One copy serves the whole decision, so the addresses and the host name belong to the same
    // rule even if set_service_host runs meanwhile.
    const service_host_t rule = service_host();
    auto same = [&](const std::string& address) {
        // An unset address must not count as equal to an empty host, or the host name would be put
        // in its place.
        return !address.empty() && (ignore_case ? equal_ignoring_case(address, host) : address == host);
    };
    return same(rule.address1) || same(rule.address2) ? rule.host_name : host;
}

}  // namespace

// The single texts are overwritten but the lists are appended to, so parsing twice into one object
// would double the lists. A null name leaves everything as it was.
void cert_principal::parse(const X509_NAME* name) {
    if (!name) return;
    common_name = first_entry(name, NID_commonName);
    locality = first_entry(name, NID_localityName);
    state_or_province = first_entry(name, NID_stateOrProvinceName);
    country = first_entry(name, NID_countryName);
    every_entry(name, NID_streetAddress, &street_addresses);
    every_entry(name, NID_organizationName, &organisations);
    every_entry(name, NID_organizationalUnitName, &organisation_units);
    every_entry(name, NID_domainComponent, &domain_components);
}

std::string cert_principal::display_name() const {
    if (!common_name.empty()) return common_name;
    if (!organisations.empty()) return organisations.front();
    if (!organisation_units.empty()) return organisation_units.front();
    return {};
}

std::unique_ptr<x509_certificate> x509_certificate::create(X509* leaf,
                                                           const std::vector<X509*>& intermediates,
                                                           const std::vector<std::string>& der_chain) {
    // Two intermediates, for example, call for three DER texts. The texts are only checked here
    // and not kept; der_bytes_of encodes a certificate again when its bytes are needed.
    if (!leaf || der_chain.size() != intermediates.size() + 1) return nullptr;
    for (const std::string& der : der_chain)
        if (der.empty()) return nullptr;
    // The store stage's copies are the same objects with references of their own: OpenSSL
    // keeps what it learnt of a certificate (its extensions, its key) with the object.
    X509_up_ref(leaf);
    // This list carries the references the new object will own. The leaf and the intermediates
    // passed beside it are the same pointers without a count of their own.
    std::vector<X509*> os_intermediates;
    for (X509* c : intermediates) {
        X509_up_ref(c);
        os_intermediates.push_back(c);
    }
    // The constructor is private; the caller owns the certificate.
    return std::unique_ptr<x509_certificate>(
        new x509_certificate(leaf, std::move(os_intermediates), leaf, intermediates));
}

// Takes over one reference on os_cert and on each of os_intermediates. cert_ and intermediates_
// are plain pointers to the same objects and stay valid only because those references are held
// until destruction.
x509_certificate::x509_certificate(X509* os_cert, std::vector<X509*> os_intermediates, X509* leaf,
                                   const std::vector<X509*>& intermediates)
    : os_cert_(os_cert),
      os_intermediates_(std::move(os_intermediates)),
      cert_(leaf),
      intermediates_(intermediates) {
    valid_start_ = file_time(X509_get0_notBefore(os_cert_));
    valid_expiry_ = file_time(X509_get0_notAfter(os_cert_));
    unsigned int n = 0;
    // OpenSSL writes as many bytes as the digest has, and digest_t holds exactly SHA-1's 20. A
    // longer digest would write past the array unless digest_t grows with it.
    X509_digest(cert_, EVP_sha1(), fingerprint_.data(), &n);
    // The CA fingerprint covers the intermediates' DER bytes one after the other.
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    // If the digest cannot be started, the CA fingerprint stays all zeros. With no intermediates
    // it is the SHA-1 of no bytes, which begins DA 39 A3 EE, and not zeros.
    if (md && EVP_DigestInit_ex(md, EVP_sha1(), nullptr) == 1) {
        for (X509* c : intermediates_) {
            const std::string der = der_bytes_of(c);
            EVP_DigestUpdate(md, der.data(), der.size());
        }
        EVP_DigestFinal_ex(md, ca_fingerprint_.data(), &n);
    }
    EVP_MD_CTX_free(md);
    if (const ASN1_INTEGER* serial = X509_get0_serialNumber(cert_)) {
        const unsigned char* data = ASN1_STRING_get0_data(serial);
        // OpenSSL keeps the number's magnitude without DER's padding byte: serial 243 is encoded
        // as 00 F3 but stored, and later printed, as F3.
        serial_number_.assign(data, data + ASN1_STRING_length(serial));
    }
    subject_.parse(X509_get_subject_name(cert_));
    issuer_.parse(X509_get_issuer_name(cert_));
    read_alternative_names();
}

// Each field of the chain is set only once its reference or allocation has succeeded, so an early
// return lets the destructor release exactly what was taken.
std::unique_ptr<os_cert_chain> x509_certificate::create_os_chain(X509_STORE* store) const {
    if (!store || !os_cert_) return nullptr;
    std::unique_ptr<os_cert_chain> chain(new os_cert_chain);  // private constructor; `chain` owns it
    if (X509_STORE_up_ref(store) != 1) return nullptr;
    chain->store_ = store;
    if (X509_up_ref(os_cert_) != 1) return nullptr;
    chain->leaf_ = os_cert_;
    chain->untrusted_ = sk_X509_new_null();
    chain->ctx_ = X509_STORE_CTX_new();
    if (!chain->untrusted_ || !chain->ctx_) return nullptr;
    for (X509* c : os_intermediates_) {
        // The reference is taken after the push has succeeded; the other way round, a failed push
        // would leave a reference that nobody releases.
        if (sk_X509_push(chain->untrusted_, c) <= 0) return nullptr;
        X509_up_ref(c);
    }
    if (X509_STORE_CTX_init(chain->ctx_, store, chain->leaf_, chain->untrusted_) != 1) return nullptr;
    // Purpose and level must follow X509_STORE_CTX_init, which sets the parameters up afresh. No
    // host is given to the context here; comparing names is the part of name_match.
    X509_STORE_CTX_set_purpose(chain->ctx_, X509_PURPOSE_SSL_SERVER);
    X509_VERIFY_PARAM_set_auth_level(X509_STORE_CTX_get0_param(chain->ctx_), 2);
    return chain;
}

// Also runs on a half-built chain: each of these functions accepts null.
os_cert_chain::~os_cert_chain() {
    X509_STORE_CTX_free(ctx_);  // the context borrows the leaf and intermediates: free it first
    // Releases the reference held on each intermediate along with the stack; sk_X509_free would
    // drop only the stack.
    sk_X509_pop_free(untrusted_, X509_free);
    X509_free(leaf_);
    X509_STORE_free(store_);
}

// A context verifies once. For another check, make a new chain with create_os_chain.
int os_cert_chain::build() {
    return X509_verify_cert(ctx_);
}

// The stack belongs to the context and goes with this object; whoever keeps a certificate longer
// must take a reference. After a rejection it may be incomplete.
STACK_OF(X509) * os_cert_chain::chain() const {
    return X509_STORE_CTX_get0_chain(ctx_);
}

// cert_ and intermediates_ are not released, since they share the references given up here.
x509_certificate::~x509_certificate() {
    X509_free(os_cert_);
    free_all(&os_intermediates_);
}

void x509_certificate::get_alternative_names(std::vector<std::string>* dns_names,
                                             std::vector<std::string>* ip_addresses) const {
    *dns_names = dns_names_;
    *ip_addresses = ip_addresses_;
}

void x509_certificate::read_alternative_names() {
    auto* names =
        static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert_, NID_subject_alt_name, nullptr, nullptr));
    // Without a readable extension both lists stay empty, and host_name_matches then turns to the
    // common name.
    if (!names) return;
    for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
        const GENERAL_NAME* name = sk_GENERAL_NAME_value(names, i);
        if (name->type == GEN_DNS) {
            const ASN1_IA5STRING* dns = name->d.dNSName;
            // Taken with its stated length, so a zero byte stays visible and host_name_matches can
            // pass over the entry.
            dns_names_.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(dns)),
                                    static_cast<size_t>(ASN1_STRING_length(dns)));
        } else if (name->type == GEN_IPADD) {
            const ASN1_OCTET_STRING* ip = name->d.iPAddress;
            const int length = ASN1_STRING_length(ip);
            // Only the sizes of IPv4 and IPv6 addresses are kept; an 8-byte address with mask, for
            // example, is dropped.
            if (length == 4 || length == 16)
                ip_addresses_.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(ip)),
                                           static_cast<size_t>(length));
        }
    }
    GENERAL_NAMES_free(names);
}

// For display. Without DNS entries and without a common name the list holds one empty text, not
// nothing. Matching uses dns_names_ directly.
std::vector<std::string> x509_certificate::dns_names() const {
    if (dns_names_.empty()) return {subject_.common_name};
    return dns_names_;
}

std::string x509_certificate::serial_number_text() const {
    return hex_text(serial_number_.data(), serial_number_.size());
}

std::string x509_certificate::fingerprint_text() const {
    return hex_text(fingerprint_.data(), fingerprint_.size());
}

std::string der_bytes_of(x509_st* cert) {
    unsigned char* der = nullptr;
    // With der null, i2d_X509 allocates the buffer itself, which is why it is freed below; freeing
    // null after a failure does nothing.
    const int n = cert ? i2d_X509(cert, &der) : -1;
    std::string bytes = n > 0 ? std::string(reinterpret_cast<char*>(der), static_cast<size_t>(n)) : std::string();
    OPENSSL_free(der);
    return bytes;
}

std::string fingerprint_text_of(x509_st* cert) {
    x509_certificate::digest_t digest{};
    unsigned int n = 0;
    if (!cert || X509_digest(cert, EVP_sha1(), digest.data(), &n) != 1 || n != digest.size()) return {};
    return hex_text(digest.data(), digest.size());
}

std::string x509_certificate::ca_fingerprint_text() const {
    return hex_text(ca_fingerprint_.data(), ca_fingerprint_.size());
}

std::string x509_certificate::dns_name_text() const {
    std::string text;
    for (const std::string& name : dns_names()) {
        if (!text.empty()) text += ',';
        text += name;
    }
    return text;
}

// host is written as the caller gave it, before any service-host rule. The DNS part is left out
// when there is no name to show, and the error number always comes last.
std::string x509_certificate::info_text(const std::string& host, int error) const {
    std::string text = "SN:" + serial_number_text() + ";Subject:" + printable(subject_.common_name) +
                       ";Issuer:" + printable(issuer_.common_name) + ";FingerPrint:" + fingerprint_text() +
                       ";CA FingerPrint:" + ca_fingerprint_text() + ";Request Host:" + host;
    const std::string names = printable(dns_name_text());
    if (!names.empty()) text += ";DNS Names:" + names;
    return text + ";Error:" + std::to_string(error);
}

bool x509_certificate::name_match(const std::string& host, bool* fallback_used) const {
    return host_name_matches(apply_service_host(host, false), subject_.common_name, dns_names_, ip_addresses_,
                             fallback_used);
}

// An expiry of 12:00:00 on 1 June counts as expired from 12:00:01 on 2 June. An expiry that could
// not be read is 0 and therefore counts as expired.
bool x509_certificate::has_expired() const {
    return file_time_now() > valid_expiry_ + kExpiryGraceSeconds * kTicksPerSecond;
}

// Looks at the undecoded bytes of every common name, whereas subject_ keeps only the first.
bool x509_certificate::common_name_has_null() const {
    const X509_NAME* name = X509_get_subject_name(cert_);
    if (!name) return false;
    for (int i = X509_NAME_get_index_by_NID(name, NID_commonName, -1); i >= 0;
         i = X509_NAME_get_index_by_NID(name, NID_commonName, i)) {
        const ASN1_STRING* value = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, i));
        const unsigned char* data = ASN1_STRING_get0_data(value);
        const size_t length = static_cast<size_t>(ASN1_STRING_length(value));
        // A zero is searched in the string's own units.
        const size_t unit = ASN1_STRING_type(value) == V_ASN1_UNIVERSALSTRING ? 4
                            : ASN1_STRING_type(value) == V_ASN1_BMPSTRING     ? 2
                                                                              : 1;
        // In a two-byte string the letter A is 00 41, so a search byte by byte would report a zero
        // in ordinary Latin text. Only a whole unit of zeros counts.
        for (size_t at = 0; at + unit <= length; at += unit) {
            bool zero = true;
            for (size_t k = 0; k < unit; ++k)
                zero = zero && data[at + k] == 0;
            if (zero) return true;
        }
    }
    return false;
}

void set_service_host(const service_host_t& rule) {
    std::lock_guard<std::mutex> lock(g_service_lock);
    g_service = rule;
}

// Returns a copy made under the lock, so the caller can read it without holding the lock.
service_host_t service_host() {
    std::lock_guard<std::mutex> lock(g_service_lock);
    return g_service;
}

bool host_name_matches(const std::string& requested, const std::string& common_name,
                       const std::vector<std::string>& dns_names,
                       const std::vector<std::string>& ip_addresses, bool* fallback_used) {
    // Set before the early returns, so the caller gets a definite value on every path.
    if (fallback_used) *fallback_used = false;
    if (requested.empty()) return false;
    // An address is named by the certificate's address entries, byte for byte; a wildcard
    // never stands for one (a "*.0.0.1" would otherwise cover 127.0.0.1).
    const std::string address = address_bytes(requested);
    if (!address.empty())
        for (const std::string& given : ip_addresses)
            if (given == address) return true;
    std::string host = requested.find(':') != std::string::npos ? "[" + requested + "]" : requested;
    drop_one_trailing_dot(&host);
    if (host.empty()) return false;
    // Address entries alone also rule out the common name: such a certificate matches no host
    // name, only its addresses.
    const bool fallback = dns_names.empty() && ip_addresses.empty();
    if (fallback_used) *fallback_used = fallback;
    const std::vector<std::string> common_only{common_name};
    const std::vector<std::string>& presented = fallback ? common_only : dns_names;
    std::string host_label, host_domain;
    split_at_first_dot(host, &host_label, &host_domain);
    for (const std::string& given : presented) {
        if (given.empty() || given.find('\0') != std::string::npos) continue;
        std::string name = ascii_lower(given);
        drop_one_trailing_dot(&name);
        // Besides saving work, this keeps "*" from standing for an empty label: "*.a.com" is
        // longer than ".a.com" and is skipped, though their domains are equal.
        if (name.size() > host.size()) continue;
        std::string label, domain;
        split_at_first_dot(name, &label, &domain);
        // The wildcard covers exactly one label: "*.example.com" has the domain ".example.com",
        // while "a.b.example.com" has ".b.example.com".
        if (domain != host_domain) continue;
        if ((label == "*" && address.empty()) || label == host_label) return true;
    }
    return false;
}

bool cert_hostcheck(const char* pattern_text, const char* host_text) {
    if (!pattern_text || !host_text || !*pattern_text || !*host_text) return false;
    std::string host = apply_service_host(host_text, true);
    std::string pattern = pattern_text;
    if (host.empty()) return false;
    drop_one_trailing_dot(&pattern);
    drop_one_trailing_dot(&host);
    const size_t star = pattern.find('*');
    if (star == std::string::npos) return equal_ignoring_case(pattern, host);
    if (is_address_literal(host)) return false;
    const size_t pattern_dot = pattern.find('.');
    const bool honoured = pattern_dot != std::string::npos &&
                          pattern.find('.', pattern_dot + 1) != std::string::npos && star < pattern_dot &&
                          strncasecmp(pattern.c_str(), "xn--", 4) != 0;
    if (!honoured) return equal_ignoring_case(pattern, host);
    const size_t host_dot = host.find('.');
    if (host_dot == std::string::npos) return false;
    if (!equal_ignoring_case(pattern.substr(pattern_dot), host.substr(host_dot))) return false;
    // The host's first label must be at least as long as the pattern's, star included, so the star
    // stands for one character or more. This also keeps prefix and suffix from overlapping: "w*w"
    // does not match "w" or "ww".
    if (host_dot < pattern_dot) return false;
    // For "w*1.example.com" the star is at 1 and the dot at 3, so prefix and suffix are 1 each.
    // Against "web1.example.com", whose dot is at 4, "w" is compared at 0 and "1" at 3, and the
    // star covers "eb".
    const size_t prefix = star;
    const size_t suffix = pattern_dot - star - 1;
    return strncasecmp(pattern.c_str(), host.c_str(), prefix) == 0 &&
           strncasecmp(pattern.c_str() + star + 1, host.c_str() + host_dot - suffix, suffix) == 0;
}

void split_at_first_dot(const std::string& text, std::string* head, std::string* tail) {
    const size_t dot = text.find('.');
    *head = text.substr(0, dot);
    *tail = dot == std::string::npos ? std::string() : text.substr(dot);
}

// Changes only A to Z, whatever the locale, so the bytes of other UTF-8 characters stay as they
// are.
std::string ascii_lower(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

}  // namespace vx_x509_verify
