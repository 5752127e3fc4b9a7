/*
 * Runs both sides of an SRP-6a exchange on OpenSSL big numbers, so that two ends knowing the same
 * pin reach the same key K without sending the pin. The server draws its salt, verifier and B in
 * start and keeps them; verify then derives S, K and both proofs from the client's A and compares.
 * The client does all its arithmetic in process_challenge and keeps the M2 it expects until
 * verify_server_proof. Both roles share the formulas in srp_math, which report failure by
 * returning false. K is also the gate for the 32-byte message cipher, which refuses to work while
 * K is empty.
 */
#include "server/srp.h"

#include "server/aes_gcm.h"

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <cstring>

namespace {

// RFC 5054 appendix A, the 2048-bit group.
constexpr const char* kGroup2048 =
    "AC6BDB41324A9A9BF166DE5E1389582FAF72B6651987EE07FC3192943DB56050"
    "A37329CBB4A099ED8193E0757767A13DD52312AB4B03310DCD7F48A9DA04FD50"
    "E8083969EDB767B0CF6095179A163AB3661A05FBD5FAAAE82918A9962F0B93B8"
    "55F97993EC975EEAA80D740ADBF4FF747359D041D5C33EA71D281E446B14773B"
    "CA97B43A23FB801676BD207A436C6481F1D2B9078717461A5B9D32E688F87748"
    "544523B524B0D57D5EA77A2775D2ECFA032CFBDBF52FB3786160279004E57AE6"
    "AF874E7303CE53299CCC041C7BC308D82A5698F3A8D0C38271AE35F8E9DBFBB6"
    "94B5C803D89F7AE435DE236D525F54759B65E372FCD68EF20FA7111F9E4AFF73";

constexpr size_t kSaltBytes = 16;     // 128 random bits
constexpr size_t kPrivateBytes = 32;  // 256 random bits
constexpr size_t kPublicBytes = 256;  // B and A as handed out: a 2048-bit group
constexpr int kDrawAttempts = 8;      // a short A eight times running: about 1 in 10^18

// BN_clear_free overwrites the digits before releasing them, so temporaries holding S, x or b
// leave no copy on any return path.
struct bn_free {
    void operator()(BIGNUM* b) const { BN_clear_free(b); }
};
using bn_ptr = std::unique_ptr<BIGNUM, bn_free>;
struct ctx_free {
    void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};
using ctx_ptr = std::unique_ptr<BN_CTX, ctx_free>;

bn_ptr bn_new() {
    return bn_ptr(BN_new());
}

// An empty span gives the number 0, not null; null means the allocation failed, which callers test
// for all their numbers at once.
bn_ptr bn_from(std::span<const uint8_t> bytes) {
    return bn_ptr(BN_bin2bn(bytes.data(), static_cast<int>(bytes.size()), nullptr));
}

// A secret exponent: OpenSSL then takes its constant-time exponentiation.
bn_ptr bn_secret(std::span<const uint8_t> bytes) {
    bn_ptr b = bn_from(bytes);
    if (b) BN_set_flags(b.get(), BN_FLG_CONSTTIME);
    return b;
}

// bytes(n): big-endian, minimal length (empty for 0).
srp_bytes minimal(const BIGNUM* n) {
    srp_bytes out(static_cast<size_t>(BN_num_bytes(n)));
    BN_bn2bin(n, out.data());
    return out;
}

// Returns a view into the caller's bytes, not a copy, so it must not outlive them. 00 00 1F 00
// gives 1F 00; all zeros give an empty span, which process_challenge uses as its test for u = 0.
std::span<const uint8_t> strip_zeros(std::span<const uint8_t> bytes) {
    size_t i = 0;
    while (i < bytes.size() && bytes[i] == 0)
        ++i;
    return bytes.subspan(i);
}

// The bytes of a number as a hash takes them: minimal, or left-padded to `width` when that
// is above 0 (a number longer than `width` stays minimal).
srp_bytes number_form(std::span<const uint8_t> bytes, size_t width) {
    const std::span<const uint8_t> m = strip_zeros(bytes);
    // The vector starts as just the zero fill: a 255-byte number with width 256 gets one zero byte
    // in front, with width 0 none.
    srp_bytes out(width > m.size() ? width - m.size() : 0, 0);
    out.insert(out.end(), m.begin(), m.end());
    return out;
}

// PAD(n): bytes(n) left-padded to `width`; false when n is longer.
bool padded(const BIGNUM* n, size_t width, srp_bytes* out) {
    out->assign(width, 0);
    // BN_bn2binpad returns -1 when the number does not fit, so the comparison also catches that
    // case; out has been resized by then all the same.
    return BN_bn2binpad(n, out->data(), static_cast<int>(width)) == static_cast<int>(width);
}

void wipe(srp_bytes* b) {
    // clear() alone only sets the size to 0 and leaves the bytes in memory, so they are
    // overwritten first, with a call the optimizer does not drop.
    if (!b->empty()) OPENSSL_cleanse(b->data(), b->size());
    b->clear();
}

bool hash_into(int hash, std::initializer_list<byte_span> parts, srp_bytes* out) {
    const size_t n = digest_size(hash);
    if (n == 0) return false;
    // out is overwritten before the parts are read, so it must not be the buffer behind one of
    // them.
    out->assign(n, 0);
    return digest(hash, parts, out->data());
}

bool default_random(uint8_t* out, size_t length) {
    return RAND_priv_bytes(out, static_cast<int>(length)) == 1;
}

// A number of exactly 8 * length random bits: its top bit is set.
bool draw(const srp_random_source& source, size_t length, srp_bytes* out) {
    // length must be above 0, as the first byte is changed below. Setting its top bit (3C becomes
    // BC) means a drawn salt or private value has no leading zero byte, so its minimal form is the
    // full length.
    out->assign(length, 0);
    if (!(source ? source(out->data(), length) : default_random(out->data(), length))) return false;
    (*out)[0] |= 0x80;
    return true;
}

// key and IV of the pair-setup cipher; `iv_add` is 1 for client-to-server, 2 for the reverse.
bool cipher_key(std::span<const uint8_t> K, uint8_t iv_add, uint8_t key[16], uint8_t iv[16]) {
    static constexpr char kKeyLabel[] = "Pair-Setup-AES-Key";
    static constexpr char kIvLabel[] = "Pair-Setup-AES-IV";
    // sizeof - 1 leaves the terminating zero of the label out of the hash.
    if (K.empty() || !sha512_16({text_bytes(kKeyLabel, sizeof(kKeyLabel) - 1), K}, key) ||
        !sha512_16({text_bytes(kIvLabel, sizeof(kIvLabel) - 1), K}, iv)) {
        return false;
    }
    // The sum wraps within the last byte with no carry into iv[14]: FF plus 1 gives 00, FF plus 2
    // gives 01. The two directions share the key, and the different additions keep their IVs
    // apart.
    iv[15] = static_cast<uint8_t>(iv[15] + iv_add);
    return true;
}

bool cipher_encrypt(std::span<const uint8_t> K, uint8_t iv_add, const uint8_t* plaintext, size_t length,
                    uint8_t* ciphertext, uint8_t tag[16]) {
    uint8_t key[16], iv[16];
    // Only a message of exactly 32 bytes is taken; ciphertext needs room for as many.
    if (!plaintext || length != kPairSetupMessageBytes || !cipher_key(K, iv_add, key, iv)) return false;
    size_t out_length = 0;
    const bool ok = aes_gcm_encrypt(plaintext, length, nullptr, 0, key, iv, 16, ciphertext, &out_length, tag);
    OPENSSL_cleanse(key, sizeof(key));
    return ok && out_length == kPairSetupMessageBytes;
}

// There is no length argument: the caller must have checked that 32 ciphertext bytes and 16 tag
// bytes are really there.
bool cipher_decrypt(std::span<const uint8_t> K, uint8_t iv_add, const uint8_t* ciphertext,
                    const uint8_t tag[16], uint8_t* plaintext, size_t* plaintext_length) {
    uint8_t key[16], iv[16];
    if (!ciphertext || !cipher_key(K, iv_add, key, iv)) return false;
    const bool ok = aes_gcm_decrypt(ciphertext, kPairSetupMessageBytes, tag, nullptr, 0, key, iv, 16,
                                    plaintext, plaintext_length);
    OPENSSL_cleanse(key, sizeof(key));
    return ok;
}

// Each role encrypts with its own direction and decrypts with the other's; swapping them in one
// role alone would break both ways.
constexpr uint8_t kClientToServer = 1;
constexpr uint8_t kServerToClient = 2;

}  // namespace

srp_group::~srp_group() {
    BN_free(N_);
    BN_free(g_);
}

size_t srp_group::n_bytes() const {
    return static_cast<size_t>(BN_num_bytes(N_));
}

srp_group_ptr srp_group_create(int selector, const char* n_hex, const char* g_hex) {
    // Selector 0 ignores any texts passed in.
    if (selector == 0) {
        n_hex = kGroup2048;
        g_hex = "2";
    } else if (selector != 1 || !n_hex || !g_hex) {
        return nullptr;
    }
    BIGNUM* n = nullptr;
    BIGNUM* g = nullptr;
    // BN_hex2bn stops at the first character that is not a hex digit and returns how many it took,
    // so 12G4 gives 2 against a length of 4 and is refused.
    const bool parsed = BN_hex2bn(&n, n_hex) == static_cast<int>(std::strlen(n_hex)) &&
                        BN_hex2bn(&g, g_hex) == static_cast<int>(std::strlen(g_hex));
    // Ownership is taken before the checks, so a number that was parsed is freed on the early
    // return too.
    bn_ptr n_owner(n), g_owner(g);
    // parsed comes first because a failed parse can leave n or g null. The smallest N to pass is
    // 256, which has 9 bits; 255 has 8.
    if (!parsed || BN_num_bits(n) <= 8 || BN_cmp(g, BN_value_one()) <= 0 || BN_cmp(g, n) >= 0) return nullptr;
    return std::make_unique<srp_group>(n_owner.release(), g_owner.release());
}

namespace srp_math {

bool multiplier(const srp_group& group, int hash, srp_bytes* k) {
    srp_bytes pad_g;
    // For g = 2 and the 2048-bit group the padded form is 255 zero bytes and then 02.
    if (!k || !padded(group.g(), group.n_bytes(), &pad_g)) return false;
    return hash_into(hash, {minimal(group.N()), pad_g}, k);
}

bool private_key(int hash, std::span<const uint8_t> salt, std::string_view user, std::span<const uint8_t> pin,
                 srp_bytes* x) {
    srp_bytes inner;
    if (!x || !hash_into(hash, {text_bytes(user.data(), user.size()), text_bytes(":", 1), pin}, &inner))
        return false;
    const bool ok = hash_into(hash, {strip_zeros(salt), inner}, x);
    // inner depends on user and pin alone, without the salt, so it is wiped like the pin's other
    // derivatives.
    wipe(&inner);
    return ok;
}

bool verifier(const srp_group& group, std::span<const uint8_t> x, srp_bytes* v) {
    ctx_ptr ctx(BN_CTX_new());
    bn_ptr xn = bn_secret(x), vn = bn_new();
    if (!v || !ctx || !xn || !vn || BN_mod_exp(vn.get(), group.g(), xn.get(), group.N(), ctx.get()) != 1)
        return false;
    *v = minimal(vn.get());
    return true;
}

bool client_public_value(const srp_group& group, std::span<const uint8_t> a, srp_bytes* A) {
    return verifier(group, a, A);  // the same power of g
}

// With N = 257, g = 3, k = 3, x = 3 (so v = 27) and b = 4: k v = 81, g^b = 81, and B = 162. Here
// bn holds the private b, not B.
bool server_public_value(const srp_group& group, std::span<const uint8_t> k, std::span<const uint8_t> v,
                         std::span<const uint8_t> b, srp_bytes* B) {
    ctx_ptr ctx(BN_CTX_new());
    bn_ptr kn = bn_from(k), vn = bn_from(v), bn = bn_secret(b), kv = bn_new(), gb = bn_new(), out = bn_new();
    if (!B || !ctx || !kn || !vn || !bn || !kv || !gb || !out ||
        BN_mod_mul(kv.get(), kn.get(), vn.get(), group.N(), ctx.get()) != 1 ||
        BN_mod_exp(gb.get(), group.g(), bn.get(), group.N(), ctx.get()) != 1 ||
        BN_mod_add(out.get(), kv.get(), gb.get(), group.N(), ctx.get()) != 1) {
        return false;
    }
    *B = minimal(out.get());
    return true;
}

bool scrambler(const srp_group& group, int hash, std::span<const uint8_t> A, std::span<const uint8_t> B,
               srp_bytes* u) {
    bn_ptr an = bn_from(A), bn = bn_from(B);
    srp_bytes pad_a, pad_b;
    // The null tests must precede BN_is_zero, which reads the number. Padding both to one width
    // fixes where A ends and B begins in the hash.
    if (!u || !an || !bn || BN_is_zero(an.get()) || BN_is_zero(bn.get()) ||
        !padded(an.get(), group.n_bytes(), &pad_a) || !padded(bn.get(), group.n_bytes(), &pad_b)) {
        return false;
    }
    return hash_into(hash, {pad_a, pad_b}, u);
}

// Continuing the example with a = 2 (A = 9) and u = 2: v^u = 729 mod 257 = 215, A times that is
// 136, and 136^4 gives S = 64. Only b is marked secret, since u follows from the public A and B.
bool server_premaster(const srp_group& group, std::span<const uint8_t> A, std::span<const uint8_t> v,
                      std::span<const uint8_t> u, std::span<const uint8_t> b, srp_bytes* S) {
    ctx_ptr ctx(BN_CTX_new());
    bn_ptr an = bn_from(A), vn = bn_from(v), un = bn_from(u), bn = bn_secret(b);
    bn_ptr vu = bn_new(), base = bn_new(), out = bn_new();
    if (!S || !ctx || !an || !vn || !un || !bn || !vu || !base || !out ||
        BN_mod_exp(vu.get(), vn.get(), un.get(), group.N(), ctx.get()) != 1 ||
        BN_mod_mul(base.get(), an.get(), vu.get(), group.N(), ctx.get()) != 1 ||
        BN_mod_exp(out.get(), base.get(), bn.get(), group.N(), ctx.get()) != 1) {
        return false;
    }
    *S = minimal(out.get());
    return true;
}

// Subtracting k g^x from B leaves g^b, and raising that to a + u x gives the server's S. In the
// example the base is 162 - 81 = 81, the exponent 2 + 2 * 3 = 8, and 81^8 mod 257 = 64 again.
bool client_premaster(const srp_group& group, std::span<const uint8_t> k, std::span<const uint8_t> B,
                      std::span<const uint8_t> x, std::span<const uint8_t> a, std::span<const uint8_t> u,
                      srp_bytes* S) {
    ctx_ptr ctx(BN_CTX_new());
    bn_ptr kn = bn_from(k), bn = bn_from(B), xn = bn_secret(x), an = bn_secret(a), un = bn_from(u);
    bn_ptr gx = bn_new(), kgx = bn_new(), base = bn_new(), ux = bn_new(), exp = bn_new(), out = bn_new();
    if (!S || !ctx || !kn || !bn || !xn || !an || !un || !gx || !kgx || !base || !ux || !exp || !out)
        return false;
    // The exponent is built from the secrets a and x, so it needs the flag that bn_secret would
    // have set.
    BN_set_flags(exp.get(), BN_FLG_CONSTTIME);
    // BN_mod_sub gives a result from 0 to N - 1 even when B is below k g^x. The exponent is not
    // reduced modulo N, as that would change the power.
    if (BN_mod_exp(gx.get(), group.g(), xn.get(), group.N(), ctx.get()) != 1 ||
        BN_mod_mul(kgx.get(), kn.get(), gx.get(), group.N(), ctx.get()) != 1 ||
        BN_mod_sub(base.get(), bn.get(), kgx.get(), group.N(), ctx.get()) != 1 ||
        BN_mul(ux.get(), un.get(), xn.get(), ctx.get()) != 1 || BN_add(exp.get(), an.get(), ux.get()) != 1 ||
        BN_mod_exp(out.get(), base.get(), exp.get(), group.N(), ctx.get()) != 1) {
        return false;
    }
    *S = minimal(out.get());
    return true;
}

bool session_key(int hash, std::span<const uint8_t> S, srp_bytes* K, size_t width) {
    static constexpr uint8_t kCounter0[4] = {0, 0, 0, 0};
    static constexpr uint8_t kCounter1[4] = {0, 0, 0, 1};
    srp_bytes s = number_form(S, width), first, second;
    // Both halves are finished before K is touched, so a failure leaves it as it was. With SHA-1
    // the result is 20 + 20 = 40 bytes.
    const bool ok = K && hash_into(hash, {s, kCounter0}, &first) && hash_into(hash, {s, kCounter1}, &second);
    if (ok) {
        K->assign(first.begin(), first.end());
        K->insert(K->end(), second.begin(), second.end());
    }
    wipe(&s);
    wipe(&first);
    wipe(&second);
    return ok;
}

bool client_proof(const srp_group& group, int hash, std::string_view user, std::span<const uint8_t> salt,
                  std::span<const uint8_t> A, std::span<const uint8_t> B, std::span<const uint8_t> K,
                  srp_bytes* M1, size_t width) {
    srp_bytes hn, hg, hi;
    if (!M1 || !hash_into(hash, {minimal(group.N())}, &hn) || !hash_into(hash, {minimal(group.g())}, &hg) ||
        !hash_into(hash, {text_bytes(user.data(), user.size())}, &hi)) {
        return false;
    }
    // Both digests come from the same hash selector, so they have the same length. Unlike in
    // multiplier, g is hashed here in its minimal form.
    for (size_t i = 0; i < hn.size(); ++i)
        hn[i] ^= hg[i];
    // The width applies to A alone. K goes in as it stands, since it is a byte string and a
    // leading zero in it counts.
    return hash_into(hash, {hn, hi, strip_zeros(salt), number_form(A, width), strip_zeros(B), K}, M1);
}

bool server_proof(int hash, std::span<const uint8_t> A, std::span<const uint8_t> M1,
                  std::span<const uint8_t> K, srp_bytes* M2, size_t width) {
    return M2 && hash_into(hash, {number_form(A, width), M1, K}, M2);
}

}  // namespace srp_math

srp_server::srp_server() : group_(srp_group_create(0)) {}

srp_server::~srp_server() {
    reset();
}

// The group and the random source stay, so the object can start again. Spans handed out earlier
// point into these buffers and must not be read after this.
void srp_server::reset() {
    authenticated_ = false;
    user_.clear();
    wipe(&salt_);
    wipe(&v_);
    wipe(&b_);
    wipe(&B_);
    wipe(&M1_);
    wipe(&M2_);
    wipe(&K_);
}

bool srp_server::start(std::string_view user, std::span<const uint8_t> pin, std::span<const uint8_t>* salt,
                       std::span<const uint8_t>* B) {
    // Comes before the argument checks, so even a refused start ends the previous exchange.
    reset();
    if (!salt || !B || !group_) return false;
    user_.assign(user);
    srp_bytes s, x, k, pub;
    // The random source is asked for 16 salt bytes first and then 32 for b; a fixed source has to
    // follow that order.
    const bool ok = draw(random_, kSaltBytes, &s) && srp_math::private_key(hash_, s, user_, pin, &x) &&
                    srp_math::verifier(*group_, x, &v_) && draw(random_, kPrivateBytes, &b_) &&
                    srp_math::multiplier(*group_, hash_, &k) &&
                    srp_math::server_public_value(*group_, k, v_, b_, &pub);
    wipe(&x);
    // A B shorter than 256 bytes (about one start in 172) is not handed out: the exchange
    // carries B as exactly 256 bytes.
    if (!ok || s.size() != kSaltBytes || pub.size() != kPublicBytes) {
        reset();
        return false;
    }
    // The spans are taken from the members, not from the locals, so they stay valid until the next
    // start, reset or the end of the object; verify leaves both alone.
    salt_ = std::move(s);
    B_ = std::move(pub);
    *salt = salt_;
    *B = B_;
    return true;
}

bool srp_server::verify(std::span<const uint8_t> A, std::span<const uint8_t> client_proof,
                        std::span<const uint8_t>* M2, srp_number_form form) {
    // Every attempt starts by withdrawing the last result, so a failed retry also ends an earlier
    // success.
    authenticated_ = false;
    wipe(&M1_);
    wipe(&M2_);
    wipe(&K_);
    // v_ is filled only by a start that succeeded, so this also ensures that group_ is not null
    // below.
    if (!M2 || v_.empty() || A.empty()) return false;
    ctx_ptr ctx(BN_CTX_new());
    bn_ptr an = bn_from(A), rem = bn_new();
    // The remainder is tested, not A itself: A = N would make S zero for every pin just as A = 0
    // does.
    if (!ctx || !an || !rem || BN_nnmod(rem.get(), an.get(), group_->N(), ctx.get()) != 1 ||
        BN_is_zero(rem.get())) {
        return false;
    }
    const size_t width = form == srp_number_form::padded ? group_->n_bytes() : 0;
    srp_bytes u, S;
    // The order is fixed by the data: u feeds S, S feeds K, K feeds M1, and M1 feeds M2. M1_ is
    // the proof the client ought to have sent.
    const bool ok = srp_math::scrambler(*group_, hash_, A, B_, &u) &&
                    srp_math::server_premaster(*group_, A, v_, u, b_, &S) &&
                    srp_math::session_key(hash_, S, &K_, width) &&
                    srp_math::client_proof(*group_, hash_, user_, salt_, A, B_, K_, &M1_, width) &&
                    srp_math::server_proof(hash_, A, M1_, K_, &M2_, width);
    wipe(&S);
    // The lengths must match first, because CRYPTO_memcmp reads M1_.size() bytes from both sides.
    // Its running time does not depend on where they differ.
    if (!ok || client_proof.size() != M1_.size() ||
        CRYPTO_memcmp(client_proof.data(), M1_.data(), M1_.size()) != 0) {
        // The expected proofs and the key are dropped on a mismatch, so the accessors show nothing
        // and the cipher refuses.
        wipe(&M1_);
        wipe(&M2_);
        wipe(&K_);
        return false;
    }
    authenticated_ = true;
    *M2 = M2_;
    return true;
}

bool srp_server::encrypt(const uint8_t* plaintext, size_t length, uint8_t* ciphertext,
                         uint8_t tag[16]) const {
    return cipher_encrypt(K_, kServerToClient, plaintext, length, ciphertext, tag);
}

bool srp_server::decrypt(const uint8_t* ciphertext, const uint8_t tag[16], uint8_t* plaintext,
                         size_t* plaintext_length) const {
    return cipher_decrypt(K_, kClientToServer, ciphertext, tag, plaintext, plaintext_length);
}

srp_client::srp_client() : group_(srp_group_create(0)) {}

srp_client::~srp_client() {
    reset();
}

void srp_client::reset() {
    authenticated_ = false;
    wipe(&a_);
    wipe(&A_);
    wipe(&M1_);
    wipe(&M2_);
    wipe(&K_);
}

bool srp_client::process_challenge(std::string_view user, std::span<const uint8_t> pin,
                                   std::span<const uint8_t> salt, std::span<const uint8_t> B,
                                   std::span<const uint8_t>* A, std::span<const uint8_t>* M1) {
    reset();
    if (!A || !M1 || !group_ || salt.empty() || B.empty()) return false;
    // A is sent as exactly 256 bytes; about one private value in 172 gives a shorter minimal
    // form. Another draw gives another A, so a run with the right code does not fail on it.
    srp_bytes pub;
    // pub starts empty, so at least one draw is made. Each pass replaces a_ together with pub, so
    // the two belong together when the loop ends. A fixed source that repeats a value giving a
    // short A uses up all the attempts and fails.
    for (int attempt = 0; attempt < kDrawAttempts && pub.size() != kPublicBytes; ++attempt) {
        if (!draw(random_, kPrivateBytes, &a_) || !srp_math::client_public_value(*group_, a_, &pub)) {
            reset();
            return false;
        }
    }
    if (pub.size() != kPublicBytes) {
        reset();
        return false;
    }
    A_ = std::move(pub);
    // SRP-6a safety: refuse B = 0 mod N and u = 0.
    ctx_ptr ctx(BN_CTX_new());
    bn_ptr bn = bn_from(B), rem = bn_new();
    srp_bytes u, x, k, S;
    // Each step needs the results before it, and the first failure skips the rest. No width is
    // passed, so A and S are hashed in minimal form, as verify does by default. M2_ is worked out
    // here and kept for verify_server_proof.
    bool ok =
        ctx && bn && rem && BN_nnmod(rem.get(), bn.get(), group_->N(), ctx.get()) == 1 &&
        !BN_is_zero(rem.get()) && srp_math::scrambler(*group_, hash_, A_, B, &u) && !strip_zeros(u).empty() &&
        srp_math::private_key(hash_, salt, user, pin, &x) && srp_math::multiplier(*group_, hash_, &k) &&
        srp_math::client_premaster(*group_, k, B, x, a_, u, &S) && srp_math::session_key(hash_, S, &K_) &&
        srp_math::client_proof(*group_, hash_, user, salt, A_, B, K_, &M1_) &&
        srp_math::server_proof(hash_, A_, M1_, K_, &M2_);
    wipe(&x);
    wipe(&S);
    if (!ok) {
        reset();
        return false;
    }
    *A = A_;
    *M1 = M1_;
    return true;
}

bool srp_client::verify_server_proof(std::span<const uint8_t> M2) {
    // Without the empty test, an empty M2 would match before any challenge was processed. The flag
    // is set anew by each call, so a later wrong proof clears it.
    authenticated_ =
        !M2_.empty() && M2.size() == M2_.size() && CRYPTO_memcmp(M2.data(), M2_.data(), M2_.size()) == 0;
    return authenticated_;
}

bool srp_client::encrypt(const uint8_t* plaintext, size_t length, uint8_t* ciphertext,
                         uint8_t tag[16]) const {
    // K_ is filled once process_challenge succeeds, so this works before the server's proof has
    // arrived.
    return cipher_encrypt(K_, kClientToServer, plaintext, length, ciphertext, tag);
}

bool srp_client::decrypt(const uint8_t* ciphertext, const uint8_t tag[16], uint8_t* plaintext,
                         size_t* plaintext_length) const {
    return cipher_decrypt(K_, kServerToClient, ciphertext, tag, plaintext, plaintext_length);
}
