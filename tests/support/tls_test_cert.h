// Certificates for TLS tests, made by OpenSSL in memory: a self-signed certificate with an
// EC key, for a given common name and subject alternative names, written as PEM files.
#pragma once

#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <string>

namespace miravon::test {

struct test_cert_files {
    std::string cert;  // PEM certificate (also usable as its own trust anchor)
    std::string key;   // PEM private key
};

// Writes <dir>/<stem>.crt and <dir>/<stem>.key; empty paths on failure.
inline test_cert_files make_self_signed(const std::string& dir, const std::string& stem,
                                        const std::string& cn,
                                        const std::string& alt_names /* e.g. "DNS:localhost,IP:127.0.0.1" */,
                                        long valid_from_s = 0, long valid_for_s = 3600) {
    test_cert_files files{dir + "/" + stem + ".crt", dir + "/" + stem + ".key"};
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* cert = X509_new();
    bool ok = key && cert;
    if (ok) {
        X509_set_version(cert, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(cert), 0x1234);
        X509_gmtime_adj(X509_getm_notBefore(cert), valid_from_s);
        X509_gmtime_adj(X509_getm_notAfter(cert), valid_from_s + valid_for_s);
        X509_set_pubkey(cert, key);
        X509_NAME* name = X509_get_subject_name(cert);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
        X509_set_issuer_name(cert, name);
        X509V3_CTX v3;
        X509V3_set_ctx(&v3, cert, cert, nullptr, nullptr, 0);
        auto add = [&](int nid, const std::string& value) {
            X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value.c_str());
            if (!ext) return false;
            X509_add_ext(cert, ext, -1);
            X509_EXTENSION_free(ext);
            return true;
        };
        ok = add(NID_basic_constraints, "critical,CA:TRUE") &&
             (alt_names.empty() || add(NID_subject_alt_name, alt_names));
        ok = ok && X509_sign(cert, key, EVP_sha256()) > 0;
    }
    if (ok) {
        FILE* f = std::fopen(files.cert.c_str(), "w");
        ok = f && PEM_write_X509(f, cert) == 1;
        if (f) std::fclose(f);
        f = ok ? std::fopen(files.key.c_str(), "w") : nullptr;
        ok = f && PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
        if (f) std::fclose(f);
    }
    X509_free(cert);
    EVP_PKEY_free(key);
    if (!ok) files = {};
    return files;
}

}  // namespace miravon::test
