// The receiver identity: derivation, the process-wide key pair, the "/pair-setup" copy and
// the seed kept in the user's store across runs.
#include "server/pairing_identity.h"

#include "os/registry.h"
#include "support/hex.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace pairing_identity_test {

using miravon::test::hex;
using miravon::test::unhex;

// The third argument sets the direction of the seed buffer: with false the caller's seed is read,
// with true a fresh seed is written into it. Either way the matching public key comes back and
// both halves replace the process-wide identity, so the checks read current_identity() right after
// a call.
TEST(pairing_identity, derives_the_rfc8032_public_key_and_replaces_the_identity) {
    std::vector<uint8_t> seed = unhex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
    uint8_t pk[32] = {}, pk_again[32] = {};
    ASSERT_TRUE(pairing_identity_init(seed.data(), pk, false));
    EXPECT_EQ(hex(pk, 32), "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
    EXPECT_EQ(hex(current_identity().identity_public_key, 32), hex(pk, 32));
    EXPECT_EQ(hex(current_identity().identity_seed, 32), hex(seed));
    ASSERT_TRUE(pairing_identity_init(seed.data(), pk_again, false));
    EXPECT_EQ(hex(pk_again, 32), hex(pk, 32)) << "the same seed gives the same key";

    // s1 and s2 start as zeros, so a call that did not write its seed back would leave them equal
    // and fail the comparison below.
    uint8_t s1[32] = {}, s2[32] = {}, p1[32], p2[32];
    ASSERT_TRUE(pairing_identity_init(s1, p1, true));
    ASSERT_TRUE(pairing_identity_init(s2, p2, true));
    EXPECT_NE(hex(s1, 32), hex(s2, 32)) << "generating twice gives different seeds";
    EXPECT_EQ(hex(current_identity().identity_seed, 32), hex(s2, 32));
    EXPECT_EQ(hex(current_identity().identity_public_key, 32), hex(p2, 32));

    // Missing buffers fail and leave the identity as it was.
    EXPECT_FALSE(pairing_identity_init(nullptr, p1, false));
    // The identity must still be the one from s2, the last successful call, so a refused call may
    // not touch the shared pair.
    EXPECT_FALSE(pairing_identity_init(s1, nullptr, true));
    EXPECT_EQ(hex(current_identity().identity_seed, 32), hex(s2, 32));
}

// length is an in/out parameter: capacity goes in, copied size comes out. On success 64 becomes
// 32. On failure it keeps its value, so a capacity of 31 stays 31 and a 31-byte key leaves 64.
TEST(pairing_identity, pair_setup_copies_exactly_32_bytes) {
    const uint8_t key[32] = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16,
                             17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};
    struct copy_case {
        const char* name;
        size_t key_length;
        size_t capacity;
        int expect;
        size_t length_after;
    };
    const copy_case kCases[] = {
        {"capacity 31", 32, 31, -1, 31},
        {"capacity 32", 32, 32, 0, 32},
        {"capacity 64", 32, 64, 0, 32},
        {"key of 31 bytes", 31, 64, -1, 64},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        uint8_t reply[64] = {};
        size_t length = c.capacity;
        EXPECT_EQ(pair_setup_copy_public_key(key, c.key_length, reply, &length), c.expect);
        EXPECT_EQ(length, c.length_after);
        if (c.expect == 0) {
            EXPECT_EQ(hex(reply, 32), hex(key, 32));
        }
    }
    uint8_t reply[32];
    size_t length = 32;
    EXPECT_EQ(pair_setup_copy_public_key(nullptr, 32, reply, &length), -1);
    EXPECT_EQ(pair_setup_copy_public_key(key, 32, nullptr, &length), -1);
    EXPECT_EQ(pair_setup_copy_public_key(key, 32, reply, nullptr), -1);
}

// Each test gets its own config folder; the real user's is never touched.
class stored_identity : public ::testing::Test {
protected:
    std::string hive() const { return home_.path() + "/miravon/registry/HKEY_CURRENT_USER.reg"; }

    // The public key a fresh process loads: a restart of the receiver.
    std::string load_in_child() {
        // fork gives the child its own copy of memory, so the identity it loads does not reach the
        // parent's current_identity(). The key text returns through the pipe, and the next call
        // sees what this one left on disk.
        int fds[2];
        EXPECT_EQ(pipe(fds), 0);
        const pid_t pid = fork();
        if (pid == 0) {
            close(fds[0]);
            uint8_t pk[32] = {};
            const bool ok = mv_load_identity(pk);
            // A key is 64 hex digits and "failed" is 6 characters, so a caller's size check tells
            // them apart.
            const std::string text = ok ? hex(pk, 32) : "failed";
            const ssize_t n = write(fds[1], text.data(), text.size());
            // _exit keeps the child from returning into the test and from running exit handlers
            // inherited from the parent. A short write becomes status 1, which the parent checks
            // after waitpid.
            _exit(n == static_cast<ssize_t>(text.size()) ? 0 : 1);
        }
        // The parent has to drop its own write end; otherwise read would not report end of file
        // after the child exits and the loop below would hang.
        close(fds[1]);
        std::string out;
        char buf[128];
        for (ssize_t n; (n = read(fds[0], buf, sizeof(buf))) > 0;)
            out.append(buf, static_cast<size_t>(n));
        close(fds[0]);
        int status = 0;
        waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        return out;
    }

    // home_ must stay declared before xdg_: members initialise in declaration order, and xdg_
    // takes its value from home_.path().
    miravon::test::temp_dir home_;
    miravon::test::scoped_env xdg_{"XDG_CONFIG_HOME", home_.path()};
};

// The seed must be exactly 32 bytes, the raw Ed25519 private key size; OpenSSL returns null for
// another length. Callers assert the size first.
std::string public_key_of(const std::vector<uint8_t>& seed) {
    EVP_PKEY* k = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size());
    uint8_t pk[32];
    size_t len = 32;
    EVP_PKEY_get_raw_public_key(k, pk, &len);
    EVP_PKEY_free(k);
    return hex(pk, 32);
}

TEST_F(stored_identity, is_created_once_kept_privately_and_read_back_after_a_restart) {
    const std::string first = load_in_child();
    ASSERT_EQ(first.size(), 64u);
    EXPECT_EQ(load_in_child(), first) << "the next run reads the same seed";

    struct stat st;
    ASSERT_EQ(stat(hive().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << "only the user reads the seed";
    ASSERT_EQ(stat((home_.path() + "/miravon/registry").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    os::registry_key key;
    ASSERT_EQ(key.open(os::reg_root::current_user, "Software\\Vexo\\Sharing", false), 0);
    std::vector<uint8_t> seed;
    ASSERT_EQ(key.read_binary("sk", &seed), 0);
    ASSERT_EQ(seed.size(), 32u);
    EXPECT_EQ(public_key_of(seed), first) << "the stored seed is the announced key's (OpenSSL derivation)";

    // This is the parent's first load in this test. It fills the parent's own process-wide
    // identity from the seed that a child stored.
    uint8_t pk[32];
    ASSERT_TRUE(mv_load_identity(pk));
    EXPECT_EQ(hex(pk, 32), first);
    EXPECT_EQ(hex(current_identity().identity_public_key, 32), first) << "what /info and the TXT record read";
    EXPECT_EQ(hex(current_identity().identity_seed, 32), hex(seed));
}

TEST_F(stored_identity, an_unusable_stored_seed_is_replaced) {
    struct bad_seed {
        const char* name;
        os::reg_type type;
        size_t size;
    };
    // The cases break one property at a time: a length below 32, a length above it, then the right
    // length under the wrong value type.
    const bad_seed kCases[] = {
        {"16 bytes", os::reg_type::binary, 16},
        {"33 bytes", os::reg_type::binary, 33},
        {"32 bytes as text", os::reg_type::text, 32},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        os::registry_key key;
        ASSERT_EQ(key.open(os::reg_root::current_user, "Software\\Vexo\\Sharing", true), 0);
        const std::vector<uint8_t> junk(c.size, 0x41);
        ASSERT_EQ(key.write_value("sk", c.type, junk.data(), junk.size()), 0);
        uint8_t pk[32];
        ASSERT_TRUE(mv_load_identity(pk));
        std::vector<uint8_t> seed;
        // Reading back must give the replacement and not the junk: its public key has to match the
        // one the load returned.
        ASSERT_EQ(key.read_binary("sk", &seed), 0);
        ASSERT_EQ(seed.size(), 32u);
        EXPECT_EQ(public_key_of(seed), hex(pk, 32));
    }
}

TEST_F(stored_identity, a_malformed_store_is_left_alone_and_the_identity_still_serves) {
    // An ofstream does not create missing folders. The stream below is a temporary, so the file is
    // closed and complete before the load reads it.
    std::filesystem::create_directories(home_.path() + "/miravon/registry");
    { std::ofstream(hive()) << "[Software\\Vexo\\Sharing]\nnot a value line\n"; }
    uint8_t pk[32] = {};
    ASSERT_TRUE(mv_load_identity(pk));
    EXPECT_EQ(hex(current_identity().identity_public_key, 32), hex(pk, 32));
    // The load succeeded although the file is unchanged, so the key it returned is held in memory
    // and not saved in this store.
    EXPECT_EQ(miravon::test::read_file(hive()), "[Software\\Vexo\\Sharing]\nnot a value line\n")
        << "nothing the user had is overwritten";
}

}  // namespace
