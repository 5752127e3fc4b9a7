// HTTP Digest answers (RFC 2617 without quality of protection) computed here from OpenSSL's
// MD5 by the RFC's formula, for the checks of the receiver's digest authentication.
#pragma once

#include <openssl/evp.h>

#include <gtest/gtest.h>

#include <string>

namespace miravon::test {

inline std::string hex(const std::string& bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (const unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

inline std::string md5_hex(const std::string& text) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EXPECT_EQ(EVP_Digest(text.data(), text.size(), md, &n, EVP_md5(), nullptr), 1);
    return hex(std::string(reinterpret_cast<const char*>(md), n));
}

// RFC 2617 without quality of protection.
inline std::string digest_response(const std::string& user, const std::string& realm, const std::string& code,
                                   const std::string& method, const std::string& uri,
                                   const std::string& nonce) {
    return md5_hex(md5_hex(user + ":" + realm + ":" + code) + ":" + nonce + ":" +
                   md5_hex(method + ":" + uri));
}

inline std::string authorization(const std::string& nonce, const std::string& response,
                                 const std::string& uri = "*") {
    return "Digest username=\"iPhone\", realm=\"airplay\", nonce=\"" + nonce + "\", uri=\"" + uri +
           "\", response=\"" + response + "\"";
}

// The nonce of a 401 reply.
inline std::string nonce_of(const std::string& reply) {
    const size_t at = reply.find("nonce=\"");
    if (at == std::string::npos) return {};
    return reply.substr(at + 7, reply.find('"', at + 7) - at - 7);
}

}  // namespace miravon::test
