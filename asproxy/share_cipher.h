// The ciphers of the native share connections, and the base64 that carries bytes inside the
// XML commands.
//
// With key material from the meeting client (K, and initialisation bytes V), each connection
// gets two schemes and keeps the one its client speaks: the client's first message is tried
// with the authenticated scheme, then with the legacy one, and the first that decrypts it
// wins. Without K nothing is encrypted.
//
//   authenticated  AES-256-GCM, a fresh IV per message: IV (12) | tag (16) | ciphertext. The
//                  command connection's key is SHA-256(K), the data connection's
//                  SHA-256(SHA-256(K)). A message whose IV the key carried before is not
//                  taken again (share_replay_guard_t).
//   legacy stream  (command connection) AES-256-GCM used as a bare key stream: no tag, and
//                  every connection starts again at key K and IV V, so two connections under
//                  the same key share a key stream. Hides the commands from a passive
//                  onlooker who cannot also compare connections; protects nothing against
//                  changes in transit.
//   legacy block   (data connection) AES-256-ECB with PKCS#7 padding: equal blocks encrypt
//                  equally and nothing is authenticated.
// Neither legacy scheme carries an IV, so neither can tell a replayed message.
// The legacy schemes stay because older share clients speak nothing else. A setting can turn
// them off; a connection that falls back to one logs a warning once. K and V never reach the
// log.
//
// Cipher objects belong to one connection and are used on one thread at a time. Each keeps its
// output buffer and reuses it; an output stays valid until the object's next call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "server/evp_cipher.h"

// The meeting client's key material; an empty key means no encryption.
struct share_key_material_t {
    std::vector<uint8_t> key;  // K
    std::vector<uint8_t> iv;   // V, may be empty
    bool empty() const { return key.empty(); }
};

inline constexpr size_t kShareIvBytes = 12;
inline constexpr size_t kShareTagBytes = 16;
inline constexpr size_t kShareAeadOverhead = kShareIvBytes + kShareTagBytes;

// The legacy stream scheme, one direction: AES-256-GCM updates without a tag, the key stream
// running on from message to message.
class share_legacy_stream_cipher_t {
public:
    static std::unique_ptr<share_legacy_stream_cipher_t> create(bool encrypt,
                                                                const share_key_material_t& material);
    // Output of the same length; false only when the library fails.
    bool process(const uint8_t* in, size_t length, const uint8_t** out);

private:
    evp_cipher_ctx ctx_;
    bool encrypt_ = false;
    std::vector<uint8_t> buffer_;
};

// The legacy block scheme: AES-256-ECB with padding of 1 to 16 bytes of the pad length.
class share_legacy_block_cipher_t {
public:
    static std::unique_ptr<share_legacy_block_cipher_t> create(bool encrypt,
                                                               const share_key_material_t& material);
    bool encrypt(const uint8_t* in, size_t length, const uint8_t** out, size_t* out_length);
    // False unless the length is a whole number of blocks ending in 1 to 16 bytes that each hold
    // their count, and something is left before them.
    bool decrypt(const uint8_t* in, size_t length, const uint8_t** out, size_t* out_length);

private:
    evp_cipher_ctx ctx_;
    std::vector<uint8_t> buffer_;
};

// The authenticated scheme's sending side: each message takes the next IV of a counter seeded
// with 12 random bytes (three little-endian words, the last counting up with carry).
class share_aead_encryptor_t {
public:
    // `seed` (12 bytes) replaces the random seed; for tests.
    static std::unique_ptr<share_aead_encryptor_t> create(const uint8_t key[32],
                                                          const uint8_t* seed = nullptr);
    bool encrypt(const uint8_t* in, size_t length, const uint8_t** out, size_t* out_length);

private:
    void next_iv();

    evp_cipher_ctx ctx_;
    uint8_t iv_[kShareIvBytes] = {};
    std::vector<uint8_t> buffer_;
};

// Where the clear bytes of a received message go when the receiver keeps a buffer of its own
// for them, so that they are written once, straight where they are used. The first
// head_length() bytes (fewer when the message is shorter) are decrypted first; told them and
// the whole clear length, place_rest names where the bytes after the head go, or null for the
// cipher's own buffer (the message then stays whole there). The head is not authenticated yet
// when place_rest sees it: it may choose a place, nothing more.
class share_clear_placement_it {
public:
    virtual size_t head_length() const = 0;
    virtual uint8_t* place_rest(const uint8_t* head, size_t head_length, size_t clear_length) = 0;

protected:
    ~share_clear_placement_it() = default;
};

class share_aead_decryptor_t {
public:
    static std::unique_ptr<share_aead_decryptor_t> create(const uint8_t key[32]);
    // False for 28 bytes or fewer and for a tag that does not match (nothing decrypted stays
    // behind, in the placed bytes neither). With a placement that placed the rest, *out holds
    // the head only.
    bool decrypt(const uint8_t* in, size_t length, const uint8_t** out, size_t* out_length,
                 share_clear_placement_it* placement = nullptr);
    // Where the last decrypt placed the bytes after the head, and how many: null when it did not.
    uint8_t* placed() const { return placed_; }
    size_t placed_length() const { return placed_length_; }

private:
    evp_cipher_ctx ctx_;
    std::vector<uint8_t> buffer_;
    uint8_t* placed_ = nullptr;
    size_t placed_length_ = 0;
};

// The IVs that one key of the authenticated scheme has carried, on every connection and in both
// directions, so that no recorded message is taken twice. The client picks its IVs and binds
// nothing of the server's into its messages, so freshness can only come from the server
// remembering what it has seen.
//
// Each direction of a connection is a stream: IVs counted up from a random seed. A stream
// received from a client is remembered from its lowest IV to its highest one taken. A stream the
// server sends is set aside from its first IV to far beyond what one connection ever sends, so
// that the server's own messages sent back to it count as seen too. A connection whose first
// message lies in a stream seen before is a replay. Streams of open connections are always
// kept; of those that ended, the newest `remembered`. The guard lives as long as its key.
//
// Any thread; one lock inside.
class share_replay_guard_t {
public:
    // An IV as the number its counter counts: the first little-endian word the highest.
    using counter = unsigned __int128;
    static constexpr size_t kRemembered = 4096;
    // How far a stream the server sends is set aside.
    static constexpr counter kSentReach = counter{1} << 48;

    static counter count_of(const uint8_t iv[kShareIvBytes]);

    explicit share_replay_guard_t(size_t remembered = kRemembered);

    // A stream received from a client, first IV `first`: its id, or 0 when that IV lies in a
    // stream seen before.
    uint64_t open_received(counter first);
    // A stream the server sends from `first` on: its id.
    uint64_t open_sent(counter first);
    // The received stream `id` took `iv`: it reaches from its lowest to its highest IV.
    void take(uint64_t id, counter iv);
    // Its connection ended; the stream is remembered while newer ones leave it room.
    void close(uint64_t id);
    size_t streams() const;

private:
    struct stream {
        counter first, last;
        bool open;
    };
    uint64_t add(counter first, counter last);

    mutable std::mutex lock_;
    std::map<uint64_t, stream> streams_;  // by id: oldest first
    uint64_t next_id_ = 1;
    size_t remembered_;
    size_t ended_ = 0;
};

// The two schemes of one connection and the choice between them.
class share_connection_cipher_t {
public:
    enum class connection : uint8_t { command, data };
    enum class scheme : uint8_t { plain, undecided, authenticated, legacy };
    // What became of a received message: taken; refused (dropped, the connection goes on); or
    // replayed, its IV seen before under the key (the connection must be closed).
    enum class received : uint8_t { ok, refused, replayed };

    // Without key material the connection stays plain. Each pair of a scheme is made whole or
    // not at all; without the legacy setting only the authenticated pair is made. `guard` holds
    // the IVs of every connection under the key; without one the connection keeps its own.
    share_connection_cipher_t(connection kind, const share_key_material_t& material, bool allow_legacy,
                              std::shared_ptr<share_replay_guard_t> guard = nullptr);
    ~share_connection_cipher_t();

    scheme current() const { return scheme_; }
    bool has_authenticated_pair() const { return aead_enc_ != nullptr; }
    bool has_legacy_pair() const { return legacy_ != nullptr; }

    // A received message in clear. The first one fixes the scheme (authenticated tried first)
    // and drops the other pair; a message no scheme decrypts is refused. Under the
    // authenticated scheme the IVs a client sends must count up, by at most kMaxAhead at a
    // time: a command connection's message whose IV does not is replayed. A data connection's
    // datagrams may come out of order, so one up to 63 IVs behind the newest is taken once;
    // one taken before, further behind or too far ahead is refused, not replayed, as the
    // network duplicates datagrams of its own and a copy must not end a share. Either
    // connection's first message is replayed when its IV was seen before, on any connection
    // (the legacy schemes have no IV and cannot tell).
    // Once the scheme is fixed, a placement puts the bytes after the head where it chooses;
    // when it placed them, *out holds the head only. The first message stays whole.
    received decrypt(const uint8_t* in, size_t length, const uint8_t** out, size_t* out_length,
                     share_clear_placement_it* placement = nullptr);
    // A message to send; until the scheme is fixed, the authenticated scheme. False when the
    // library fails (the caller does not send).
    bool encrypt(const uint8_t* in, size_t length, const uint8_t** out, size_t* out_length);

    static constexpr unsigned kDataWindow = 64;
    // The most a client's IV may count on from one taken message to the next (lost datagrams
    // leave gaps).
    static constexpr uint64_t kMaxAhead = uint64_t{1} << 24;

private:
    struct legacy_pair;
    bool decrypt_legacy(const uint8_t* in, size_t length, const uint8_t** out, size_t* out_length);
    // The authenticated decryption with the IV rules above.
    received decrypt_authenticated(const uint8_t* in, size_t length, const uint8_t** out, size_t* out_length,
                                   share_clear_placement_it* placement);
    bool fresh(share_replay_guard_t::counter iv);

    connection kind_;
    scheme scheme_ = scheme::plain;
    std::unique_ptr<share_aead_encryptor_t> aead_enc_;
    std::unique_ptr<share_aead_decryptor_t> aead_dec_;
    std::unique_ptr<legacy_pair> legacy_;
    bool warned_ = false;
    std::shared_ptr<share_replay_guard_t> guard_;
    uint64_t received_stream_ = 0;  // 0 until the first authenticated message
    uint64_t sent_stream_ = 0;
    share_replay_guard_t::counter newest_ = 0;  // the highest IV taken
    uint64_t window_ = 0;                       // bit i: newest - i was taken (data connections)
};

// Keys of the authenticated scheme: SHA-256(K) for a command connection, SHA-256(SHA-256(K))
// for a data connection.
void share_derive_key(share_connection_cipher_t::connection kind, const share_key_material_t& material,
                      uint8_t key[32]);

// Standard base64 with "=" padding and no line breaks: 4 x ceil(n / 3) characters.
std::string share_base64_encode(const uint8_t* bytes, size_t length);
// Empty when the text is not base64.
std::vector<uint8_t> share_base64_decode(std::string_view text);
