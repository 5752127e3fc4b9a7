// Keys and certificates for the TLS fuzz targets, made with OpenSSL at start: P-256 keys,
// certificates with the common name, DNS names, validity and signer a target asks for, and
// their PEM files.
#pragma once

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace fuzz_tls {

inline EVP_PKEY* new_key() {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    if (!key) std::abort();
    return key;
}

inline void add_ext(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (!ext) return;  // a value OpenSSL will not encode: the certificate goes without it
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

// A certificate for `key` with the common name and DNS names given, signed by `signer_key` as
// `issuer` (null: self-signed), valid from `from` to `to` seconds around now.
inline X509* make_cert(EVP_PKEY* key, const std::string& cn, const std::vector<std::string>& dns,
                       X509* issuer, EVP_PKEY* signer_key, long from, long to, bool ca) {
    X509* cert = X509_new();
    X509_set_version(cert, 2);
    static long serial = 1;
    ASN1_INTEGER_set(X509_get_serialNumber(cert), ++serial);
    X509_gmtime_adj(X509_getm_notBefore(cert), from);
    X509_gmtime_adj(X509_getm_notAfter(cert), to);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    if (!cn.empty())
        X509_NAME_add_entry_by_NID(name, NID_commonName, MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>(cn.data()),
                                   static_cast<int>(cn.size()), -1, 0);
    X509_set_issuer_name(cert, issuer ? X509_get_subject_name(issuer) : name);
    if (ca) add_ext(cert, issuer ? issuer : cert, NID_basic_constraints, "critical,CA:TRUE");
    if (!dns.empty()) {
        GENERAL_NAMES* names = sk_GENERAL_NAME_new_null();
        for (const std::string& d : dns) {
            GENERAL_NAME* gn = GENERAL_NAME_new();
            ASN1_IA5STRING* text = ASN1_IA5STRING_new();
            ASN1_STRING_set(text, d.data(), static_cast<int>(d.size()));
            GENERAL_NAME_set0_value(gn, GEN_DNS, text);
            sk_GENERAL_NAME_push(names, gn);
        }
        X509_add1_ext_i2d(cert, NID_subject_alt_name, names, 0, X509V3_ADD_DEFAULT);
        GENERAL_NAMES_free(names);
    }
    if (X509_sign(cert, signer_key, EVP_sha256()) <= 0) std::abort();
    return cert;
}

inline void write_pem(const std::string& path, X509* cert, EVP_PKEY* key) {
    FILE* f = std::fopen(path.c_str(), "w");
    if (!f || (cert && PEM_write_X509(f, cert) != 1) ||
        (key && PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) != 1))
        std::abort();
    std::fclose(f);
}

}  // namespace fuzz_tls
