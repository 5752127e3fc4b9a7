/*
 * Keeps one Ed25519 key pair for the process and its 32-byte seed in the current user's registry.
 * Loading either reads the stored seed or has a new one drawn, and both ways pass through
 * pairing_identity_init, which fills the function-local static that current_identity exposes as a
 * const reference.
 */
#include "server/pairing_identity.h"

#include "os/registry.h"
#include "server/curve25519.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <cstring>
#include <vector>

namespace {

constexpr const char* kSharingKey = "Software\\Vexo\\Sharing";
constexpr const char* kSeedValue = "sk";
constexpr size_t kSeedBytes = 32;

receiver_identity& identity_storage() {
    static receiver_identity identity{};
    return identity;
}

}  // namespace

const receiver_identity& current_identity() {
    return identity_storage();
}

bool pairing_identity_init(uint8_t* seed, uint8_t* public_key, bool generate) {
    if (!seed || !public_key) return false;
    // The seed is staged in a local buffer, so a failing random source leaves both the caller's
    // buffers and the process-wide identity as they were.
    uint8_t new_seed[kSeedBytes];
    if (generate) {
        if (RAND_priv_bytes(new_seed, sizeof(new_seed)) != 1) return false;
    } else {
        std::memcpy(new_seed, seed, kSeedBytes);
    }
    receiver_identity& id = identity_storage();
    std::memcpy(id.identity_seed, new_seed, kSeedBytes);
    ed25519_derive_public_key(id.identity_seed, id.identity_public_key);
    if (generate) std::memcpy(seed, new_seed, kSeedBytes);
    std::memcpy(public_key, id.identity_public_key, sizeof(id.identity_public_key));
    OPENSSL_cleanse(new_seed, sizeof(new_seed));
    return true;
}

int pair_setup_copy_public_key(const uint8_t* key, size_t key_length, uint8_t* reply, size_t* reply_length) {
    if (!key || !reply || !reply_length || key_length != 32 || *reply_length < 32) return -1;
    std::memcpy(reply, key, 32);
    *reply_length = 32;
    return 0;
}

bool mv_load_identity(uint8_t public_key[32]) {
    if (!public_key) return false;
    os::registry_key key;
    bool created = false;
    const bool opened =
        key.open(os::reg_root::current_user, kSharingKey, true, &created) == os::reg_result::ok;
    std::vector<uint8_t> stored;
    // A key that was just created cannot hold a value, so the read is skipped. A value of another
    // size, say 31 bytes, counts as no seed: a new one is generated and written over it.
    const bool have_seed = opened && !created && key.read_binary(kSeedValue, &stored) == os::reg_result::ok &&
                           stored.size() == kSeedBytes;
    uint8_t seed[kSeedBytes] = {};
    uint8_t pk[32];
    bool ok;
    if (have_seed) {
        std::memcpy(seed, stored.data(), kSeedBytes);
        ok = pairing_identity_init(seed, pk, false);
    } else {
        ok = pairing_identity_init(seed, pk, true);
        // When the seed cannot be kept the identity still serves this run; the next run
        // makes a new one.
        if (ok && opened) key.write_binary(kSeedValue, seed, kSeedBytes);
    }
    // OPENSSL_cleanse is used because a plain memset on memory about to be released may be
    // optimised away.
    if (!stored.empty()) OPENSSL_cleanse(stored.data(), stored.size());
    OPENSSL_cleanse(seed, sizeof(seed));
    if (!ok) return false;
    std::memcpy(public_key, pk, sizeof(pk));
    return true;
}
