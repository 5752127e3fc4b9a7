// The verifier tests' certificate chains, written once per test process by make_chains.py
// (python3-cryptography) into a scratch folder, and read back as OpenSSL objects.
#pragma once

#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace cert_test {

// The folder with the chains; empty when they could not be made (the reason in *why).
inline const std::string& chains_dir(std::string* why = nullptr) {
    static miravon::test::temp_dir dir;
    static const bool made = [] {
        const std::string command = std::string(MIRAVON_PY) +
                                    " " MIRAVON_SOURCE_DIR "/tests/common/platform/tp/make_chains.py " +
                                    dir.path() + " 2>/dev/null";
        return std::system(command.c_str()) == 0;
    }();
    static const std::string none;
    if (!made && why) *why = std::string(MIRAVON_PY) + " with python3-cryptography";
    return made ? dir.path() : none;
}

inline std::string chain_path(const std::string& name) {
    return chains_dir() + "/" + name;
}

// Every certificate of a PEM file, in file order; the caller frees them (free_chain).
inline std::vector<X509*> read_chain(const std::string& name) {
    std::vector<X509*> chain;
    FILE* f = std::fopen(chain_path(name).c_str(), "r");
    if (!f) return chain;
    while (X509* c = PEM_read_X509(f, nullptr, nullptr, nullptr))
        chain.push_back(c);
    std::fclose(f);
    return chain;
}

inline void free_chain(std::vector<X509*>* chain) {
    for (X509* c : *chain)
        X509_free(c);
    chain->clear();
}

inline std::string der_of(X509* cert) {
    unsigned char* der = nullptr;
    const int n = i2d_X509(cert, &der);
    std::string bytes =
        n > 0 ? std::string(reinterpret_cast<char*>(der), static_cast<size_t>(n)) : std::string();
    OPENSSL_free(der);
    return bytes;
}

// A command's standard output.
inline std::string run(const std::string& command) {
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return out;
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
        out.append(buffer, n);
    ::pclose(pipe);
    return out;
}

}  // namespace cert_test

#define CERT_CHAINS_OR_SKIP()                                                       \
    do {                                                                            \
        std::string why_;                                                           \
        if (cert_test::chains_dir(&why_).empty()) MIRAVON_SKIP_NOT_INSTALLED(why_); \
    } while (0)
