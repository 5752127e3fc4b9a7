// SRP-6a for pairing with the on-screen code: the group (N, g) and multiplier k, the
// scrambling value u and the padding as RFC 5054 defines them, the proofs M1 and M2 in the
// form of RFC 2945, and a session key of its own, K = H(S | 00000000) | H(S | 00000001).
// The receiver plays the server (verifier) role; the client role completes the engine and
// drives the server in tests. Both roles also run the pair-setup cipher under K.
//
// Numbers enter hashes big-endian in their minimal length (no leading zero bytes), except
// where PAD() pads them to the length of N: k = H(N | PAD(g)), u = H(PAD(A) | PAD(B)).
// So an A with a leading zero byte enters u padded but M1 and M2 minimal (255 bytes with
// the 2048-bit group); a client that hashes its padded 256-byte A into M1 computes another
// proof and is refused. The same holds for S in K. The server checks the padded form only
// when asked to (srp_number_form::padded).
//
// Results are booleans; a failed operation hands nothing out. Secret numbers are wiped when
// an exchange is dropped. No locking: a role object belongs to one connection's thread.
#pragma once

#include "server/digest.h"

#include <openssl/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

using srp_bytes = std::vector<uint8_t>;

// How A and S enter M1, M2 and K: in their minimal form (this engine's own), or left-padded
// to the length of N, as some clients hash them. The two differ only when A or S has a
// leading zero byte.
enum class srp_number_form { minimal, padded };

// The group: N and g, owned by the object (released with it).
class srp_group {
public:
    srp_group(BIGNUM* n, BIGNUM* g) : N_(n), g_(g) {}
    ~srp_group();
    srp_group(const srp_group&) = delete;
    srp_group& operator=(const srp_group&) = delete;

    const BIGNUM* N() const { return N_; }
    const BIGNUM* g() const { return g_; }
    size_t n_bytes() const;  // byte length of N: the width of PAD()

private:
    BIGNUM* N_;
    BIGNUM* g_;
};

using srp_group_ptr = std::unique_ptr<srp_group>;

// Selector 0: the RFC 5054 2048-bit group with g = 2. Selector 1: N and g from hexadecimal
// texts. Null for another selector, a missing or malformed text, N below 2^8 or g not
// between 2 and N - 1.
srp_group_ptr srp_group_create(int selector, const char* n_hex = nullptr, const char* g_hex = nullptr);

// The shared formulas over big-endian byte strings (minimal form in and out). Each returns
// false when it cannot be formed (unknown hash selector, missing input, library failure).
namespace srp_math {

bool multiplier(const srp_group& group, int hash, srp_bytes* k);  // H(N | PAD(g))
bool private_key(int hash, std::span<const uint8_t> salt, std::string_view user, std::span<const uint8_t> pin,
                 srp_bytes* x);                                                   // H(s | H(I | ":" | P))
bool verifier(const srp_group& group, std::span<const uint8_t> x, srp_bytes* v);  // g^x mod N
bool client_public_value(const srp_group& group, std::span<const uint8_t> a, srp_bytes* A);  // g^a mod N
// (k v + g^b) mod N
bool server_public_value(const srp_group& group, std::span<const uint8_t> k, std::span<const uint8_t> v,
                         std::span<const uint8_t> b, srp_bytes* B);
// H(PAD(A) | PAD(B)); false when A or B is 0 or longer than N.
bool scrambler(const srp_group& group, int hash, std::span<const uint8_t> A, std::span<const uint8_t> B,
               srp_bytes* u);
// (A v^u)^b mod N
bool server_premaster(const srp_group& group, std::span<const uint8_t> A, std::span<const uint8_t> v,
                      std::span<const uint8_t> u, std::span<const uint8_t> b, srp_bytes* S);
// (B - k g^x)^(a + u x) mod N
bool client_premaster(const srp_group& group, std::span<const uint8_t> k, std::span<const uint8_t> B,
                      std::span<const uint8_t> x, std::span<const uint8_t> a, std::span<const uint8_t> u,
                      srp_bytes* S);
// In the next three, a `width` above 0 left-pads S or A to that many bytes instead of
// taking its minimal form.
// H(S | 00000000) | H(S | 00000001): twice the digest length.
bool session_key(int hash, std::span<const uint8_t> S, srp_bytes* K, size_t width = 0);
// H((H(N) xor H(g)) | H(I) | s | A | B | K)
bool client_proof(const srp_group& group, int hash, std::string_view user, std::span<const uint8_t> salt,
                  std::span<const uint8_t> A, std::span<const uint8_t> B, std::span<const uint8_t> K,
                  srp_bytes* M1, size_t width = 0);
// H(A | M1 | K)
bool server_proof(int hash, std::span<const uint8_t> A, std::span<const uint8_t> M1,
                  std::span<const uint8_t> K, srp_bytes* M2, size_t width = 0);

}  // namespace srp_math

// Where a role draws its random numbers (salt and private values); tests give a fixed
// source. The default is OpenSSL's private random generator.
using srp_random_source = std::function<bool(uint8_t* out, size_t length)>;

// Pair-setup messages are 32 bytes under AES-128-GCM, key and IV from SHA-512 over a label
// and K; the IV's last byte gets 1 added for client-to-server and 2 for server-to-client.
inline constexpr size_t kPairSetupMessageBytes = 32;

class srp_server {
public:
    srp_server();
    ~srp_server();
    srp_server(const srp_server&) = delete;
    srp_server& operator=(const srp_server&) = delete;

    // Begins an exchange: a new 128-bit salt and 256-bit private value, the verifier of the
    // pin and B. Hands out the salt (16 bytes) and B (256 bytes), which point into the object.
    bool start(std::string_view user, std::span<const uint8_t> pin, std::span<const uint8_t>* salt,
               std::span<const uint8_t>* B);

    // Checks the client's proof M1 for its public value A; on a match sets the authenticated
    // flag and hands out M2. Refuses A = 0 mod N. The start values stay for another try.
    // `form` is how the client hashed A and S; M2 and K then take the same form.
    bool verify(std::span<const uint8_t> A, std::span<const uint8_t> client_proof,
                std::span<const uint8_t>* M2, srp_number_form form = srp_number_form::minimal);

    bool is_authenticated() const { return authenticated_; }
    // Forgets the exchange: the start values, the proofs, the key and the flag.
    void reset();

    // The pair-setup cipher, server-to-client and client-to-server.
    bool encrypt(const uint8_t* plaintext, size_t length, uint8_t* ciphertext, uint8_t tag[16]) const;
    bool decrypt(const uint8_t* ciphertext, const uint8_t tag[16], uint8_t* plaintext,
                 size_t* plaintext_length) const;

    std::span<const uint8_t> salt() const { return salt_; }
    std::span<const uint8_t> public_value() const { return B_; }
    std::span<const uint8_t> client_proof() const { return M1_; }  // empty until verified
    std::span<const uint8_t> server_proof() const { return M2_; }  // empty until verified
    std::span<const uint8_t> session_key() const { return K_; }    // empty until verified

    void set_random_source(srp_random_source source) { random_ = std::move(source); }

private:
    bool authenticated_ = false;
    std::string user_;
    int hash_ = hash_sha1;
    srp_group_ptr group_;
    srp_random_source random_;
    srp_bytes salt_, v_, b_, B_;
    srp_bytes M1_, M2_, K_;
};

class srp_client {
public:
    srp_client();
    ~srp_client();
    srp_client(const srp_client&) = delete;
    srp_client& operator=(const srp_client&) = delete;

    // Creates a and A (256 bytes), then answers the server's salt and B with M1.
    bool process_challenge(std::string_view user, std::span<const uint8_t> pin, std::span<const uint8_t> salt,
                           std::span<const uint8_t> B, std::span<const uint8_t>* A,
                           std::span<const uint8_t>* M1);

    // Compares the server's M2 with the expected one and sets the authenticated flag.
    bool verify_server_proof(std::span<const uint8_t> M2);

    bool is_authenticated() const { return authenticated_; }

    bool encrypt(const uint8_t* plaintext, size_t length, uint8_t* ciphertext, uint8_t tag[16]) const;
    bool decrypt(const uint8_t* ciphertext, const uint8_t tag[16], uint8_t* plaintext,
                 size_t* plaintext_length) const;

    std::span<const uint8_t> public_value() const { return A_; }
    std::span<const uint8_t> client_proof() const { return M1_; }
    std::span<const uint8_t> session_key() const { return K_; }

    void set_random_source(srp_random_source source) { random_ = std::move(source); }

private:
    void reset();

    bool authenticated_ = false;
    int hash_ = hash_sha1;
    srp_group_ptr group_;
    srp_random_source random_;
    srp_bytes a_, A_, M1_, M2_, K_;
};
