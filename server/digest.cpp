/*
 * Computes digests by feeding each part in turn to one OpenSSL context. digest does the work for a
 * selector that md_of translates; sha512 fixes the selector, and sha512_16 shortens that result.
 * The MD5 helper stands apart, hashing a single buffer in one call and writing text.
 */
#include "server/digest.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstring>
#include <memory>

namespace {

const EVP_MD* md_of(int selector) {
    switch (selector) {
        case hash_sha1:
            return EVP_sha1();
        case hash_sha224:
            return EVP_sha224();
        case hash_sha256:
            return EVP_sha256();
        case hash_sha384:
            return EVP_sha384();
        case hash_sha512:
            return EVP_sha512();
        default:
            return nullptr;
    }
}

struct md_ctx_free {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

}  // namespace

size_t digest_size(int selector) {
    const EVP_MD* md = md_of(selector);
    return md ? static_cast<size_t>(EVP_MD_get_size(md)) : 0;
}

bool digest(int selector, std::initializer_list<byte_span> parts, uint8_t* out) {
    const EVP_MD* md = md_of(selector);
    if (!md || !out) return false;
    // The unique_ptr frees the context on every early return below.
    std::unique_ptr<EVP_MD_CTX, md_ctx_free> ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1) return false;
    for (const byte_span& p : parts) {
        // Empty parts add nothing to the hash, and skipping them keeps a possibly null data
        // pointer away from the library.
        if (!p.empty() && EVP_DigestUpdate(ctx.get(), p.data(), p.size()) != 1) return false;
    }
    return EVP_DigestFinal_ex(ctx.get(), out, nullptr) == 1;
}

bool sha512(std::initializer_list<byte_span> parts, uint8_t out[64]) {
    return digest(hash_sha512, parts, out);
}

void md5_hex_append(std::string* out, const void* data, size_t length, bool upper) {
    uint8_t md[16];
    unsigned int md_length = 0;
    if (EVP_Digest(data, length, md, &md_length, EVP_md5(), nullptr) != 1 || md_length != sizeof md) return;
    const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    for (const uint8_t b : md) {
        // High half first: the byte 0x3f becomes "3f" or "3F".
        out->push_back(digits[b >> 4]);
        out->push_back(digits[b & 15]);
    }
}

bool sha512_16(std::initializer_list<byte_span> parts, uint8_t out[16]) {
    uint8_t h[64];
    const bool ok = sha512(parts, h);
    if (ok) std::memcpy(out, h, 16);
    // The full hash is wiped on failure too, with a call the compiler will not drop as a dead
    // store; `out` is written only on success.
    OPENSSL_cleanse(h, sizeof h);
    return ok;
}
