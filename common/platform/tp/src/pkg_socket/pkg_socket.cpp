/*
 * Runs a framed session protocol between an inner stream or datagram socket and a sink above it,
 * with one common base and a client and a server half. Incoming blocks gather in rx_, are cut into
 * pdus and dispatched by type, and payloads leave through deliver(); outgoing pdus pass through
 * send_pdu(), which keeps an unsent remainder in pending_. The client sends a request and the
 * server answers it; this exchange fixes the channel id, the extended pdu form, the check value
 * and the cipher that later pdus depend on. Header objects must fit the transport before a pdu is
 * encoded, and the secret for message checks needs the channel id, the uid and the extended form
 * settled first. A periodic timer measures silence and decides between a keep-alive, a
 * reconnection and the end of the session, with state_ and prev_state_ telling a first handshake
 * from a resumed one.
 */
#include "common/platform/tp/src/pkg_socket/pkg_socket.h"

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>

#include "common/platform/net/async_acceptor.h"
#include "common/platform/net/io_adaptor.h"
#include "common/platform/tp/rlb.h"
#include "common/platform/tp/src/pkg_socket/channel_slots.h"
#include "common/platform/util/byte_order.h"
#include "common/platform/util/clock.h"
#include "common/platform/util/crc.h"
#include "common/platform/util/log.h"
#include "common/platform/util/result.h"
#include "common/platform/util/thread_wrapper.h"

namespace tvn {

// ---- settings

namespace {

// The mutex is built on first use, so code that runs during static initialisation can already lock
// it.
std::mutex& settings_lock() {
    static std::mutex m;
    return m;
}
// The returned reference is not guarded by itself: a caller holds settings_lock() for as long as
// it reads or writes through it. The object is never deleted, so no destructor runs on it at
// process exit.
pkg_settings_t& settings_store() {
    static pkg_settings_t* s = new pkg_settings_t;  // read by sockets until the very end
    return *s;
}

// The receiver skips the peer's text by byte count and does not parse it, so both ends must hold
// the same texts and a fake_http_host of the same length. One byte of difference makes the first
// pdu start at the wrong place.
constexpr const char* kClientPreambleHead = "GET /vexo.jpg HTTP/1.1\r\nHost: ";
constexpr const char* kClientPreambleTail = "\r\nContent-Type: application\r\nConnection: Keep-Alive\r\n\r\n";
constexpr const char* kServerPreambleHead = "HTTP/1.1 200 OK\r\nServer: ";
constexpr const char* kServerPreambleTail =
    "\r\nContent-Length: 4294967295\r\nConnection: Keep-Alive\r\n\r\n";

// The text is put together from the current settings on each call, so a host set later shows up in
// the next connection that asks for it.
std::string client_preamble() {
    return kClientPreambleHead + pkg_settings().fake_http_host + kClientPreambleTail;
}
std::string server_preamble() {
    return kServerPreambleHead + pkg_settings().fake_http_host + kServerPreambleTail;
}

// The readable bytes of a chain, copied.
std::vector<uint8_t> bytes_of(const msg_db_t* chain) {
    // A null chain gives an empty vector. Reading at offset 0 leaves the chain's own read position
    // alone, so a handler can copy a body first and still decode it afterwards.
    std::vector<uint8_t> out(chain ? chain->length() : 0);
    if (!out.empty()) chain->read_at(out.data(), static_cast<uint32_t>(out.size()), 0);
    return out;
}

// A chain of one block holding text.
msg_db_t* block_of(const void* data, uint32_t n) {
    // At least one byte is allocated, so n == 0 yields an empty but existing block. The result is
    // null when the allocation fails, and callers test for that.
    msg_db_t* b = msg_db_t::alloc(static_cast<int32_t>(std::max<uint32_t>(n, 1)));
    if (b && n) b->write(data, n, nullptr);
    return b;
}

// The acknowledgement 0x60 contains the request bit 0x20 plus 0x40, and the client asks for both
// bits, so a flag of 0x20 alone does not count as consent. Both values leave bits 1 to 3 free for
// the cipher field.
constexpr uint8_t kFlagExtended = 0x20;  // a request's ask for extended pdus
constexpr uint8_t kFlagExtendedAck = 0x60;
constexpr uint8_t kTrailerCheck = 0x01;  // bit 0 of the trailer's first byte: the check value
constexpr uint8_t kCipherByte = 5;       // AES-256-GCM, what a key-agreeing client offers

// The cipher field of a handshake flag byte.
uint8_t cipher_field(uint8_t flag) {
    // The cipher sits in bits 1 to 3. A request flag of 0x2A gives 0x15 after the shift and 5
    // after the mask; a plain extended flag of 0x20 gives 0, which means no key agreement is asked
    // for.
    return (flag >> 1) & 7;
}

// Said once per process: every connection that asks for key agreement would repeat it.
void log_no_key_block() {
    // exchange() returns the former value, so when several threads arrive together exactly one
    // sees false and logs.
    static std::atomic<bool> said{false};
    if (!said.exchange(true)) {
        TVN_LOG(ERROR, "pkg_t: key agreement asked for, but no shared key block is configured; refused");
    }
}

// A missing option and one of length 0 both come back as an empty string, which agree_key() treats
// as missing. The bytes are taken by length, so the value needs no terminator.
std::string option_text(const tp_pdu_base_t& header, uint8_t type) {
    tp_option_t o;
    if (!header.find_option(type, &o)) return std::string();
    return std::string(reinterpret_cast<const char*>(o.value), o.length);
}

}  // namespace

// Sockets fetch the settings at the moment they need them, so a change also reaches sockets that
// already exist, at their next lookup.
void set_pkg_settings(const pkg_settings_t& settings) {
    std::lock_guard<std::mutex> guard(settings_lock());
    settings_store() = settings;
}

// The copy is made while the lock is held, so the caller can use the result without locking and
// does not see a half-written update.
pkg_settings_t pkg_settings() {
    std::lock_guard<std::mutex> guard(settings_lock());
    return settings_store();
}

// ---- pkg_t

pkg_t::pkg_t(int32_t role, int32_t mode) : role_(role), mode_(mode), clock_(&now_ms) {
    // Stream headers stand in until make_headers() learns the transport, so the header pointers
    // are valid from construction on.
    rx_hdr_ = std::make_unique<pdu_with_length_t>();
    tx_hdr_ = std::make_unique<pdu_with_length_t>();
    // Both clocks start now; otherwise the first timer tick would measure silence from an
    // arbitrary time.
    send_ticks_ = recv_ticks_ = now();
    set_alive_time(30000);
}

pkg_t::~pkg_t() {
    // The timer is stopped before the chains are released, so no tick is left pending for an
    // object that is going away.
    periodic_.cancel();
    msg_db_t::release_ptr(&pending_);
    msg_db_t::release_ptr(&rx_);
}

void* pkg_t::query(uint32_t id, uint32_t version) {
    // The object is both a socket and a sink, and each side leads to a queriable base. Answering
    // with the socket side every time gives one fixed pointer, so two queries for the same object
    // compare equal.
    if (id == iid_queriable && version == iid_queriable_ver) return static_cast<async_socket_it*>(this);
    return ref_count_t<null_lock>::query(id, version);
}

// Without a sink there is nobody to report silence to, so the periodic timer is stopped with it.
void pkg_t::set_sink(async_socket_sink_it* sink) {
    sink_ = sink;
    if (!sink) periodic_.cancel();
}

// The timer work can report a close, and the sink may then drop its last reference; self keeps the
// object alive until the call has returned.
void pkg_t::on_timer(timer_it* timer) {
    ref_auto_ptr<pkg_t> self(this);
    if (timer == &periodic_) timer_work();
}

// A value outside 10000 to 3600000 is refused and leaves all times as they were. The server waits
// twice as long as the client. With 30000 in reliable mode the client gets alive_ = 30000 and
// reliable_alive_ = 15000, the server 60000 and 20000. Reliable silence thus leads to a
// reconnection well before alive_ ends the session.
int pkg_t::set_alive_time(uint32_t ms) {
    if (ms < 10000 || ms > 3600000) return pkg_rc::not_allowed;
    alive_ = role_ == 1 ? ms * 2 : ms;
    reliable_alive_ = alive_;
    if (mode_ & kModeReliable)
        reliable_alive_ = std::max<uint32_t>(role_ == 1 ? alive_ / 3 : alive_ / 2, 15000);
    // Below 40000 the tick is a fraction of the reliable time, above that a fixed 10000, and never
    // less than 3000. With a divisor of 4, 15000 gives 3750 and 8000 would give 2000, raised to
    // 3000.
    interval_ = reliable_alive_ < 40000 ? reliable_alive_ / divisor_ : 10000;
    interval_ = std::max<uint32_t>(interval_, 3000);
    // Only a running timer is restarted with the new interval; one that was never started stays
    // off.
    if (periodic_.armed()) arm_periodic();
    return rc::ok;
}

// The running timer is cancelled first so that a changed interval_ takes effect at once and not
// after the old one has run out.
void pkg_t::arm_periodic() {
    periodic_.cancel();
    periodic_.schedule(this, interval_, 0, true);  // off a managed thread the work is driven directly
}

// ---- options

int pkg_t::set_opt(int32_t option, void* value) {
    switch (option) {
        case sock_opt::io_object:
            // This only swaps the inner socket: no state changes and no sink is installed on the
            // new one here.
            inner_ = static_cast<async_socket_it*>(value);
            return rc::ok;
        // Too small a value is raised, so 5000 acts as 10000, while one above 3600000 is refused
        // by set_alive_time() and keeps the former times. The silence clocks restart in either
        // case.
        case 7: {
            if (!value) return rc::bad_argument;
            const uint32_t ms = std::max<uint32_t>(*static_cast<const uint32_t*>(value), 10000);
            const int r = set_alive_time(ms);
            send_ticks_ = recv_ticks_ = now();
            return r;
        }
        // These options are accepted without effect and are not passed down, so a caller that sets
        // them sees no error and the inner socket does not hear of them.
        case 8:
        case 9:
        case 14:
        case 16:
            return rc::ok;
        // The divisor is at least 4 and the tick is kept within 3000 to 10000: a reliable time of
        // 15000 with a divisor of 6 gives 2500, raised to 3000. Unlike set_alive_time(), this
        // starts the timer even when it was not running.
        case 20: {
            if (!value) return rc::bad_argument;
            divisor_ = std::max<uint32_t>(*static_cast<const uint32_t*>(value), 4);
            interval_ = std::clamp<uint32_t>(reliable_alive_ / divisor_, 3000, 10000);
            interval_ = timer_round_interval(interval_, false);
            arm_periodic();
            send_ticks_ = recv_ticks_ = now();
            return rc::ok;
        }
        // The value must point to at least sizeof app_uid_ readable bytes; the length is not
        // passed and so cannot be tested here.
        case sock_opt::app_uid:
            if (!value) return rc::bad_argument;
            std::memcpy(app_uid_, value, sizeof app_uid_);
            return rc::ok;
        case 25:
            arm_periodic();
            return rc::ok;
        case sock_opt::pin_peer:
            // Outside the reliable mode a session is its inner connection (a datagram one is
            // its sender's address and port): nothing can move it elsewhere.
            return rc::ok;
        // Options this layer does not know belong to the transport and go down to the inner
        // socket; without one they fail.
        default:
            return inner_ ? inner_->set_opt(option, value) : rc::system_failure;
    }
}

// The inner socket is required even for options answered from this object's own fields. The type
// behind out depends on the option: 8 and 10 write a uint32_t, 11 writes a single byte.
int pkg_t::get_opt(int32_t option, void* out) {
    if (!inner_) return pkg_rc::no_inner;
    if (!out) return rc::bad_argument;
    switch (option) {
        case 8:
            *static_cast<uint32_t*>(out) = rtt_min_;
            return rc::ok;
        case 10:
            *static_cast<uint32_t*>(out) = channel_id_;
            return rc::ok;
        case 11:
            *static_cast<uint8_t*>(out) = is_udp_ ? 1 : 0;
            return rc::ok;
        case 13:
        case 15:
            return pkg_rc::not_allowed;
        default:
            return inner_->get_opt(option, out);
    }
}

// ---- set-up helpers

void pkg_t::make_headers(const socket_ctx_t* local) {
    // A stream loses pdu boundaries, so its header carries a length; a datagram ends where its pdu
    // ends and does without. A missing context counts as a datagram transport. The new header
    // objects also drop whatever the previous connection had half decoded.
    const bool tcp = local && (local->m_kind & kind::tcp);
    is_udp_ = !tcp;
    if (tcp) {
        rx_hdr_ = std::make_unique<pdu_with_length_t>();
        tx_hdr_ = std::make_unique<pdu_with_length_t>();
    } else {
        rx_hdr_ = std::make_unique<tp_pdu_base_t>();
        tx_hdr_ = std::make_unique<tp_pdu_base_t>();
    }
}

// Each side skips the other's text and sends its own. With a host of 10 characters the client's
// text is 30 + 10 + 55 = 95 bytes, so the server starts with skip_peer_preamble_ at 95. A non-zero
// own_preamble_ means that the own text is still to be sent.
void pkg_t::enable_preamble(const socket_ctx_t* local) {
    if (!local || !kind::has(local->m_kind, kind::tcp | kind::pkg | kind::fhttp)) return;
    const uint32_t client = static_cast<uint32_t>(client_preamble().size());
    const uint32_t server = static_cast<uint32_t>(server_preamble().size());
    skip_peer_preamble_ = role_ == 1 ? client : server;
    own_preamble_ = role_ == 1 ? server : client;
}

// The marker is cleared first, so the text leaves once per connection and a repeated handshake
// goes without it. The caller's chain is moved behind the text and the pointer then names the new
// front.
void pkg_t::put_preamble(msg_db_t** chain) {
    if (!own_preamble_) return;
    own_preamble_ = 0;
    const std::string text = preamble();
    msg_db_t* front = block_of(text.data(), static_cast<uint32_t>(text.size()));
    if (!front) return;
    front->append(*chain);
    *chain = front;
}

// The seed is worked out the first time the check is enabled, with the channel id as the starting
// crc and the uid's text as data. After that it is kept, so switching the check off and on around
// a handshake pdu does not change it.
void pkg_t::set_check(bool enabled) {
    check_enabled_ = enabled;
    if (!enabled || check_seeded_) return;
    char text[uuid_t::text_length];
    uid_.to_chars(text);
    uint32_t seed = channel_id_;
    crc32_update(seed, text, sizeof text);
    check_seed_ = seed;
    check_seeded_ = true;
}

// At most the first 16 bytes count, which keeps the cost the same for long datagrams. The mask
// clears the low half of the first byte on the wire: 0x1234ABCD becomes 0x1034ABCD, which leaves
// room there for the padding mark that apply_check() looks for.
uint32_t pkg_t::check_value(uint32_t seed, const uint8_t* first, uint32_t n) {
    uint32_t crc = seed;
    crc32_update(crc, first, std::min<uint32_t>(n, 16));
    return crc & 0xF0FFFFFFu;  // the first byte's low bits: 3 marks a padding, the rest stay clear
}

// The result is null outside reliable mode and also while the sink is still the plain user, before
// a session has been put between. Callers therefore test it and do not rely on the mode alone.
rlb_t* pkg_t::reliable() const {
    return (mode_ & kModeReliable) ? dynamic_cast<rlb_t*>(sink_.get()) : nullptr;
}

// False is the answer whenever the inner socket is missing, does not know the option or reports
// zero. The value selects the registry in which rlb_svr_t::find_by_id() searches.
bool pkg_t::process_wide_registry() const {
    uint8_t flag = 0;
    return inner_ && inner_->get_opt(sock_opt::clone_before_send, &flag) == 0 && flag != 0;
}

// The caller owns the returned chain and releases it. Null stands for no sink, a failed query and
// no data alike, so callers need only one test.
msg_db_t* pkg_t::sink_extra_data() {
    if (!sink_) return nullptr;
    msg_db_t* extra = nullptr;
    if (sink_->get_opt(12, &extra) != 0) return nullptr;
    return extra;
}

// The key is the hash of the configured 32-byte block, so both ends need the same block. Any other
// block length, including none, makes the handshake fail with version_failure on the side that
// notices it.
int pkg_t::derive_session_key() {
    const std::vector<uint8_t> block = pkg_settings().key_block;
    if (block.size() != 32) {
        log_no_key_block();
        return pkg_rc::version_failure;
    }
    uint8_t in[32];
    std::memcpy(in, block.data(), 32);
    return sha256_block(in, session_key_) == rc::ok ? rc::ok : pkg_rc::version_failure;
}

// From here on send_post() seals payloads and handle_data() opens them, so session_key_ and
// cipher_mode_ must be set before the call. Handshake, keep-alive and close pdus do not pass
// through the cipher.
void pkg_t::start_encryption() {
    encrypt_on_ = true;
    // The wire form is what peers speak; what it is worth is said once for every session.
    TVN_LOG(WARNING,
            "pkg_t: payload encryption on, cipher mode = "
                << static_cast<int>(cipher_mode_)
                << "; weak: the Diffie-Hellman secret goes unused (the key comes from the shared block), "
                   "every pdu reuses one GCM IV (the session id), and the message check is a hash over "
                   "secret and pdu, not an HMAC, this = "
                << static_cast<const void*>(this));
}

// ---- message check

bool pkg_t::signing() const {
    // Only an extended pdu has room for a check entry, so callers may use their extension pointer
    // without a null test once this is true.
    return is_udp_ && extended_ && !secret_.empty();
}

// The fallback to the session key reads encrypt_on_, so start_encryption() must come first. The
// client calls this when it accepts the response; the server does so at the first pdu that might
// need a signature.
void pkg_t::derive_secret() {
    derive_secret_from(sink_.get());
    // With payload protection agreed and no key material of the user's, the session key signs
    // what travels in the clear (keep-alives, closes): a sender that can only spoof the peer's
    // address and port can neither end nor reset the session.
    if (secret_.empty() && encrypt_on_ && is_udp_ && extended_)
        secret_ = secret_text(session_key_, sizeof session_key_);
}

// On a stream, with plain pdus or without a source, secret_ stays as it is; a source without key
// material clears it, which turns signing off. The source need not be the own sink: a returning
// client is checked against the session found in the registry.
void pkg_t::derive_secret_from(async_socket_sink_it* source) {
    if (!is_udp_ || !extended_ || !source) return;
    sock_bytes_copy_t material;
    if (source->get_opt(sock_opt::bytes_block_copy, &material) != 0 || material.length == 0 ||
        !material.data) {
        secret_.clear();
        return;
    }
    secret_ = secret_text(material.data.get(), material.length);
}

// The text is the channel id in eight hex digits, the uid, then the material in hex: channel 0x1F
// starts it with "0000001F" and a material byte 0xA5 adds "A5". Both ends must agree in every
// character, upper case included. channel_id_ and uid_ are read from the object, so they must
// already be those of the session in question.
std::string pkg_t::secret_text(const uint8_t* material, size_t length) const {
    static const char* digits = "0123456789ABCDEF";
    std::string s;
    for (int shift = 28; shift >= 0; shift -= 4)
        s += digits[(channel_id_ >> shift) & 15];
    s += uid_.to_string();
    for (size_t i = 0; i < length; ++i) {
        s += digits[material[i] >> 4];
        s += digits[material[i] & 15];
    }
    return s;
}

// The bytes at offset must still be zero when this runs, because the verifier zeroes them before
// it hashes. The pdu must also be complete, since a later change to any byte breaks the check. If
// the check does not fit behind offset, the pdu is left as it is.
void pkg_t::sign(msg_db_t* pdu, uint32_t offset) {
    std::vector<uint8_t> bytes(pdu->length());
    pdu->read_at(bytes.data(), static_cast<uint32_t>(bytes.size()), 0);
    if (offset + kCheckLength > bytes.size()) return;
    uint8_t digest[64];
    message_check(bytes, digest);
    pdu->write_at(digest, kCheckLength, offset);
}

// The digest is SHA-512 over the secret followed by the whole pdu. It fills 64 bytes, of which
// sign() and the verifier use the first kCheckLength.
void pkg_t::message_check(const std::vector<uint8_t>& pdu, uint8_t (&digest)[64]) const {
    std::vector<uint8_t> input(secret_.begin(), secret_.end());
    input.insert(input.end(), pdu.begin(), pdu.end());
    SHA512(input.data(), input.size(), digest);
}

// The parser has already taken the type byte off the body, but the sender hashed it too, so it is
// put back in front.
bool pkg_t::check_verifies(uint8_t type, const std::vector<uint8_t>& body,
                           const tp_pdu_extension_t* ext) const {
    if (!ext || !ext->has_check()) return false;
    // The whole datagram from its type byte on, with the check's own bytes zeroed.
    std::vector<uint8_t> pdu;
    pdu.reserve(body.size() + 1);
    pdu.push_back(type);
    pdu.insert(pdu.end(), body.begin(), body.end());
    if (ext->check_remainder() > pdu.size() || ext->check_remainder() < kCheckLength) return false;
    // The remainder counts from the check's first byte to the end of the pdu. For a pdu of 100
    // bytes and a remainder of 70 the check starts at 100 - 70 = 30; the test above keeps this
    // subtraction from wrapping.
    const size_t at = pdu.size() - ext->check_remainder();
    return check_verifies_at(std::move(pdu), at);
}

// The pdu is taken by value because its check bytes are overwritten with zeros. Comparing at with
// the size first keeps the subtraction behind it from wrapping around.
bool pkg_t::check_verifies_at(std::vector<uint8_t> pdu, size_t at) const {
    if (at > pdu.size() || pdu.size() - at < kCheckLength) return false;
    uint8_t received[64];
    std::memcpy(received, pdu.data() + at, kCheckLength);
    std::memset(pdu.data() + at, 0, kCheckLength);
    uint8_t expect[64];
    message_check(pdu, expect);
    // CRYPTO_memcmp takes the same time wherever the first difference lies, unlike memcmp, so the
    // timing does not tell how many leading bytes matched.
    return CRYPTO_memcmp(received, expect, kCheckLength) == 0;
}

// ---- sending

int pkg_t::send_pdu(msg_db_t* chain) {
    // This takes over the chain: each path below releases it or moves it on, so a caller must not
    // touch it after the call, whatever the result.
    if (!chain) return rc::system_failure;
    // The check value goes in front of the finished pdu, after any signing, so a message check
    // does not cover it; the receiver strips it before it parses. Handshake senders switch
    // check_enabled_ off around this call.
    if (check_enabled_ && is_udp_) {
        uint8_t first[16];
        const uint32_t n = std::min<uint32_t>(chain->length(), 16);
        chain->read_at(first, n, 0);
        uint8_t value[4];
        store_be(value, check_value(check_seed_, first, n));
        msg_db_t* front = block_of(value, 4);
        if (!front) {
            chain->release();
            return rc::system_failure;
        }
        front->append(chain);
        chain = front;
    }
    if (!inner_) {
        chain->release();
        return pkg_rc::no_inner;
    }
    // A datagram leaves in one gathered write of at most 16 buffers.
    if (is_udp_ && chain->count() > 16) {
        msg_db_t* flat = chain->flatten();
        chain->release();
        if (!flat) return rc::system_failure;
        chain = flat;
    }
    // The timer compares against this time, so any pdu that leaves here postpones the next
    // keep-alive.
    send_ticks_ = now();
    async_socket_param_t param;
    param.m_send_len = static_cast<int32_t>(chain->length());
    const int r = inner_->send_post(chain, nullptr, &param);
    // m_send_len goes in as the length offered and comes back as the length taken. If 600 of 1000
    // bytes went out, 400 are kept in pending_ and the state turns to send_blocked. The caller
    // still gets ok, because the pdu counts as accepted and on_send() finishes it.
    if (r == rc::too_short) {
        chain->rd_skip(static_cast<uint32_t>(std::max(param.m_send_len, 0)));
        msg_db_t* rest = chain->clone();
        chain->release();
        msg_db_t::release_ptr(&pending_);
        pending_ = rest;
        if (state_ != send_blocked) set_state(send_blocked);
        return rc::ok;
    }
    chain->release();
    return r;
}

// The caller keeps its chain: the payload is a duplicate, or a fresh block when encrypted. A
// refusal sets m_send_len to 0, so the caller can tell that nothing was taken.
int pkg_t::send_post(msg_db_t* chain, postpone_it* postpone, async_socket_param_t* param) {
    auto refuse = [&](int r) {
        if (param) param->m_send_len = 0;
        if (postpone) postpone->release();
        return r;
    };
    if (state_ != established && state_ != send_blocked) return refuse(pkg_rc::not_established);
    if (!chain) return refuse(rc::bad_argument);
    // A positive m_send_len sends only the front part of the chain: 200 with a chain of 500 sends
    // the first 200 bytes. Zero, a negative number or no param means the whole chain.
    uint32_t length =
        param && param->m_send_len > 0 ? static_cast<uint32_t>(param->m_send_len) : chain->length();
    // The 16-bit length of a stream header would wrap and desynchronise the stream.
    if (length == 0 || length > kMaxPayload || length > chain->length()) return refuse(rc::bad_argument);
    send_ticks_ = now();
    if (postpone) {
        postpone->run(chain);
        postpone->release();
    }
    // The rest of an earlier pdu must leave before a new one starts, or a stream receiver would
    // read the new header as body bytes. If it still does not fit, nothing of this chain is taken
    // and too_short tells the caller to try again after on_send().
    if (pending_) {
        async_socket_param_t p;
        p.m_send_len = static_cast<int32_t>(pending_->length());
        const int r = inner_ ? inner_->send_post(pending_, nullptr, &p) : pkg_rc::no_inner;
        if (r == rc::too_short) {
            pending_->rd_skip(static_cast<uint32_t>(std::max(p.m_send_len, 0)));
            if (state_ != send_blocked) set_state(send_blocked);
            if (param) param->m_send_len = 0;
            return rc::too_short;
        }
        msg_db_t::release_ptr(&pending_);
    }
    msg_db_t* payload = nullptr;
    if (encrypt_on_) {
        // AES-256-GCM under the session key, the session id's text as IV, the tag behind.
        if (cipher_mode_ != 5 || length + kGcmTagLength > kMaxPayload) return refuse(pkg_rc::not_established);
        // The cipher wants one contiguous input, hence the flattened copy. The output block has
        // room for the ciphertext, which is as long as the plaintext, and for the tag directly
        // behind it, where handle_data() looks for it.
        msg_db_t* flat = chain->flatten();
        payload = flat ? msg_db_t::alloc(static_cast<int32_t>(length + kGcmTagLength)) : nullptr;
        char iv[uuid_t::text_length];
        uid_.to_chars(iv);
        const int n = payload ? aes_256_gcm_encrypt(flat->rd_ptr(), static_cast<int>(length), session_key_,
                                                    reinterpret_cast<const uint8_t*>(iv), sizeof iv,
                                                    payload->wr_ptr(), payload->wr_ptr() + length)
                              : -1;
        if (flat) flat->release();
        if (n != static_cast<int>(length)) {
            if (payload) payload->release();
            return refuse(pkg_rc::not_established);
        }
        // From here length means the sealed payload with its tag, so the pdu header and the size
        // tests below count what really travels.
        length += kGcmTagLength;
        payload->wr_advance(length);
    } else {
        // When the caller asked for less than the whole chain, only the front part is kept and the
        // rest of the duplicate is released; the original stays untouched.
        payload = chain->duplicate();
        if (payload && payload->length() > length) {
            msg_db_t* front = payload->take(length);
            payload->release();
            payload = front;
        }
    }
    if (!payload) return refuse(rc::system_failure);
    // A datagram leaves as one buffer: the payload is copied behind its header, which costs
    // less than the system gathering two. A stream pdu shares the caller's blocks.
    msg_db_t* pdu = msg_db_t::alloc(static_cast<int32_t>(is_udp_ ? 1024 + length : 1024));
    if (!pdu) {
        payload->release();
        return refuse(rc::system_failure);
    }
    int r = rc::ok;
    if (extended_) {
        pdu_data_header_t& dh = tx_data_;
        // make_headers() replaces the header object on a new connection, so the pointer is handed
        // over again for each pdu; clear() removes a padding left from the one before.
        dh.set_header(tx_hdr_.get());
        dh.clear();
        // A datagram of this one size is padded by a byte.
        if (is_udp_ && dh.extension()->size() + length == 892) {
            dh.extension()->add_flag(tp_pdu_extension_t::kFlagPadding);
            dh.extension()->set_padding(1);
        }
        const uint32_t body = dh.size() + length;
        // The payload passed the limit alone, but the extended header adds to it and the sum must
        // still fit a stream's 16-bit length. Encoding is then skipped and the pdu is released
        // below.
        if (body > kMaxPayload && !is_udp_) r = rc::bad_argument;
        tx_hdr_->set_type(pdu_type::data, static_cast<uint16_t>(body));
        if (r == rc::ok) r = dh.encode(pdu, ++data_seq_, channel_id_);
    } else {
        tx_hdr_->set_type(pdu_type::data, static_cast<uint16_t>(length));
        r = tx_hdr_->encode_type(pdu);
    }
    if (r != rc::ok) {
        pdu->release();
        payload->release();
        return refuse(r);
    }
    if (is_udp_) {
        uint32_t written = 0;
        r = pdu->write_chain(payload, length, &written);
        payload->release();
        if (r != rc::ok) {
            pdu->release();
            return refuse(rc::system_failure);
        }
    } else {
        // The payload's blocks are chained behind the header and now belong to the pdu, so only
        // pdu is passed on.
        pdu->append(payload);
    }
    r = send_pdu(pdu);
    if (param) param->m_send_len = static_cast<int32_t>(length);
    return r;
}

// Works only in an open session. A leftover pdu goes first; while it still does not fit, the
// keep-alive is left out and ok is returned, since putting it in between would split the pending
// pdu.
int pkg_t::send_keepalive() {
    if ((state_ != established && state_ != send_blocked) || !inner_) return pkg_rc::not_established;
    send_ticks_ = now();
    if (pending_) {
        async_socket_param_t p;
        p.m_send_len = static_cast<int32_t>(pending_->length());
        const int r = inner_->send_post(pending_, nullptr, &p);
        if (r == rc::too_short) {
            pending_->rd_skip(static_cast<uint32_t>(std::max(p.m_send_len, 0)));
            return rc::ok;
        }
        msg_db_t::release_ptr(&pending_);
    }
    ++keepalive_seq_;
    msg_db_t* pdu = msg_db_t::alloc(1024);
    if (!pdu) return rc::system_failure;
    // The server derives its secret only when it first might sign, because its sink and the
    // encryption state are settled only after the request has been answered.
    if (role_ == 1 && secret_.empty()) derive_secret();
    // Owned by ka.
    ref_auto_ptr<pdu_keepalive_t> ka(extended_ ? new pdu_keepalive_ext_t(tx_hdr_.get())
                                               : new pdu_keepalive_t(tx_hdr_.get()));
    tp_pdu_extension_t* ext = extended_ ? static_cast<pdu_keepalive_ext_t*>(ka.get())->extension() : nullptr;
    // The check entry must be added before size() and encode(), since it lengthens the pdu and
    // reserves the bytes that sign() fills in later. If the entry cannot be added, the keep-alive
    // goes out unsigned.
    const bool sign_it = signing() && ext->add_check_entry() == rc::ok;
    tx_hdr_->set_type(pdu_type::keepalive, static_cast<uint16_t>(ka->size()));
    const int r = ka->encode(pdu, now(), keepalive_seq_, channel_id_);
    if (r != rc::ok) {
        pdu->release();
        return r;
    }
    if (sign_it) sign(pdu, ext->check_position());
    const bool was_blocked = state_ == send_blocked;
    const int s = send_pdu(pdu);
    // The pending bytes were flushed here and not by the inner socket's own notice. So on_send()
    // is called by hand to lift send_blocked and tell the sink that it can go on.
    if (s == rc::ok && !pending_ && was_blocked) on_send(0, inner_.get());
    return s;
}

int pkg_t::send_close_pdu(uint32_t reason) {
    if (role_ == 1 && secret_.empty()) derive_secret();
    return send_close_for(reason, channel_id_, extended_, signing());
}

// Channel, form and signing come as arguments and not from the fields, so that
// handle_other_channel() can answer for a session that is not this socket's. Only the extended
// form carries the channel and has room for a check.
int pkg_t::send_close_for(uint32_t reason, uint32_t channel, bool extended, bool sign_it) {
    msg_db_t* pdu = msg_db_t::alloc(1024);
    if (!pdu) return rc::system_failure;
    // Owned by `body`.
    std::unique_ptr<pdu_close_t> body(extended ? new pdu_close_ext_t(reason, channel) : new pdu_close_t(reason));
    tp_pdu_extension_t* ext = extended ? static_cast<pdu_close_ext_t*>(body.get())->extension() : nullptr;
    sign_it = sign_it && ext && ext->add_check_entry() == rc::ok;
    tx_hdr_->set_type(pdu_type::close, static_cast<uint16_t>(body->size()));
    int r = tx_hdr_->encode_type(pdu);
    if (r == rc::ok) r = body->encode(pdu);
    if (r != rc::ok) {
        pdu->release();
        return r;
    }
    if (sign_it) sign(pdu, ext->check_position());
    return send_pdu(pdu);
}

// Notices during a handshake are ignored. Otherwise the pending rest is tried again, and if it
// still does not fit the state goes back to send_blocked and the sink hears nothing. The sink is
// told only when no rest is left, so it does not send into a full socket.
void pkg_t::on_send(int32_t result, async_socket_it* socket) {
    ref_auto_ptr<pkg_t> self(this);
    if (state_ == handshaking) return;
    if (state_ == send_blocked) set_state(established);
    if (pending_ && inner_) {
        async_socket_param_t p;
        p.m_send_len = static_cast<int32_t>(pending_->length());
        const int r = inner_->send_post(pending_, nullptr, &p);
        if (r == rc::too_short) {
            pending_->rd_skip(static_cast<uint32_t>(std::max(p.m_send_len, 0)));
            set_state(send_blocked);
            return;
        }
    }
    msg_db_t::release_ptr(&pending_);
    if (sink_) sink_->on_send(result, this);
}

// ---- receiving

int pkg_t::on_data_indicate(msg_db_t* chain, async_socket_it* socket, socket_ctx_t* context) {
    // The chain belongs to this method from here on. The handlers below call into the sink, which
    // may let go of this socket, so self holds it until the loop is done.
    ref_auto_ptr<pkg_t> self(this);
    if (!chain) return rc::bad_argument;
    // The peer's text may arrive in pieces: with 95 bytes to skip, a first block of 40 is dropped
    // whole and leaves 55 for the next call. A block that held nothing else returns before
    // recv_ticks_ is touched.
    if (skip_peer_preamble_) {
        const uint32_t n = std::min(skip_peer_preamble_, chain->length());
        chain->rd_skip(n);
        skip_peer_preamble_ -= n;
        msg_db_t::drop_empty(&chain);
        if (!chain) return rc::ok;
    }
    recv_ticks_ = now();
    if (!sink_ || state_ == closed) {
        chain->release();
        return rc::ok;
    }
    // On a stream rx_ may hold the start of a pdu from the last call; new blocks go behind it so
    // that the parser sees one continuous run of bytes.
    if (rx_) {
        rx_->append(chain);
    } else {
        rx_ = chain;
    }
    // A datagram that fails the check value has already been discarded and counted, so the inner
    // socket is told ok and keeps delivering.
    if (check_enabled_ && is_udp_ && !apply_check()) return rc::ok;
    // One block may hold several stream pdus or only part of one. Type none means that a header
    // comes next; any other type means that the header was read earlier and its body is awaited.
    // If only 10 of 50 body bytes are there, the loop stops, and the next call goes on without
    // decoding the header again.
    for (;;) {
        if (!rx_) break;
        const uint32_t available = rx_->length();
        if (rx_hdr_->type() == pdu_type::none) {
            if (!rx_hdr_->header_fits(available)) break;
            if (rx_hdr_->decode_type(rx_) != rc::ok) {
                end_on_result(pkg_rc::dropped);
                return rc::ok;
            }
        }
        const uint32_t left = rx_->length();
        if (!rx_hdr_->is_complete(left)) break;
        // A datagram's body is all that remains, a stream's is what its header announced. An empty
        // body becomes an allocated block without content, so the handlers get a chain they can
        // ask for its length.
        const uint32_t body_length = is_udp_ ? left : rx_hdr_->body_length(rx_);
        msg_db_t* body = body_length ? rx_->take(body_length) : msg_db_t::alloc(1);
        msg_db_t::drop_empty(&rx_);
        // The type is saved and the header reset before the handler runs, because the handler may
        // end the session or call back in; the next pdu then starts with a fresh header.
        const uint8_t type = rx_hdr_->type();
        rx_hdr_->set_type(pdu_type::none, 0);
        if (!body) {
            end_on_result(pkg_rc::dropped);
            return rc::ok;
        }
        const int r = handle_pdu(type, body);
        // The handler has already closed the session and told the sink, so nothing of this object
        // is used after this result.
        if (r == pkg_rc::stop_parsing) return rc::ok;
        if (r == pkg_rc::dropped || r == pkg_rc::version_failure || r == pkg_rc::peer_closed) {
            end_on_result(r);
            return rc::ok;
        }
        // Other codes, such as queue_full from the sink, go back to the inner socket. What was not
        // parsed yet stays in rx_ for the next call.
        if (r != rc::ok) return r;
        if (is_udp_) {  // one datagram, one pdu
            msg_db_t::release_ptr(&rx_);
            break;
        }
    }
    return rc::ok;
}

// Returns true when the rest of rx_ can be parsed. On false the datagram has been released, so rx_
// is null.
bool pkg_t::apply_check() {
    const uint32_t n = rx_->length();
    uint8_t head[5] = {};
    rx_->read_at(head, std::min<uint32_t>(n, 5), 0);
    // Both ends send handshake pdus without the check value, so these are recognised by their type
    // byte and let through unchanged.
    if (n >= 1 && (head[0] == pdu_type::request || head[0] == pdu_type::response)) return true;
    // A side that does not know the session, and so has no seed, sends the plain close for
    // reconnection: one type byte and four bytes of reason, 5 in all. Any other close must carry
    // the check value.
    if (n == 5 && head[0] == pdu_type::close && load_be32(head + 1) == pkg_rc::reconnect) return true;
    uint8_t next[16];
    const uint32_t covered = n > 4 ? std::min<uint32_t>(n - 4, 16) : 0;
    if (covered) rx_->read_at(next, covered, 4);
    // The value covers up to 16 bytes that follow it, which is why they are read from offset 4.
    // Bit 3 of the first byte is the padding mark and is copied into the expected value:
    // 0x1034ABCD becomes 0x1834ABCD when padding is announced.
    const uint32_t expect = check_value(check_seed_, next, covered) | (uint32_t{head[0] & 0x08u} << 24);
    if (n < 4 || load_be32(head) != expect) {
        msg_db_t::release_ptr(&rx_);
        ++check_failures_;
        rx_hdr_->set_type(pdu_type::none, 0);
        return false;
    }
    rx_->rd_skip(4);
    // The byte after the check value tells how many more bytes to skip, so a count of 3 removes 4
    // bytes in total. A count that runs past the end discards the datagram.
    if (head[0] & 0x08) {
        uint8_t pad = 0;
        uint32_t copied = 0;
        if (rx_->read(&pad, 1, &copied, true) != rc::ok || rx_->rd_skip(pad) != rc::ok) {
            msg_db_t::release_ptr(&rx_);
            ++check_failures_;
            return false;
        }
    }
    msg_db_t::drop_empty(&rx_);
    return rx_ != nullptr;
}

// A bad datagram is only counted and the session goes on, because the next one starts afresh. A
// stream that cannot be parsed has lost its pdu boundaries and must end. The close pdu for
// version_failure goes out before drop_inner(), as sending needs the inner socket.
void pkg_t::end_on_result(int r) {
    msg_db_t::release_ptr(&rx_);
    rx_hdr_->set_type(pdu_type::none, 0);
    if (r == pkg_rc::dropped && is_udp_) {
        ++check_failures_;
        return;
    }
    if (r == pkg_rc::version_failure) send_close_pdu(pkg_rc::version_failure);
    drop_inner(pkg_rc::peer_closed);
    set_state(closed);
    report_close(pkg_rc::peer_closed);
}

// The body passes to this method and on to the handler. A request that reaches a client, a
// response that reaches a server and an unknown type are released without an answer and count as
// handled.
int pkg_t::handle_pdu(uint8_t type, msg_db_t* body) {
    if (is_udp_ && (type == pdu_type::request || type == pdu_type::response)) {
        // Reconnecting handshakes carry a message check over the whole datagram.
        rx_handshake_ = bytes_of(body);
        // The parser took the type byte off, but the sender's check covers it and offsets count
        // from the start of the datagram, so it is put back in front of the copy.
        rx_handshake_.insert(rx_handshake_.begin(), type);
    }
    switch (type) {
        case pdu_type::request: {
            if (role_ != 1) break;
            std::unique_ptr<pdu_request_t> req = peek_request(body, rx_hdr_.get());
            if (!req) break;
            uint32_t consumed = 0;
            if (req->decode(body, &consumed) != rc::ok) {
                body->release();
                return pkg_rc::dropped;
            }
            // Decoding has consumed the request's own bytes, so what is left in the body is the
            // extra data; with none left the pointer becomes null.
            msg_db_t::drop_empty(&body);
            return handle_request(*req, body);  // takes the extra data
        }
        case pdu_type::response: {
            if (role_ != 0) break;
            std::unique_ptr<pdu_response_t> resp =
                make_response(rx_hdr_.get(), local_ctx_ && local_ctx_->m_version >= 3 ? 3 : 1);
            uint32_t consumed = 0;
            int error = resp->decode(body, &consumed);
            // Only an accepting version 3 response is examined further. A client that receives
            // with 128 and sends with 64 needs a response that receives with 64 and sends with
            // 128. A refusal skips these tests, so its code reaches the user unchanged.
            if (error == rc::ok && resp->result() == 0 && local_ctx_ && local_ctx_->m_version >= 3) {
                if (resp->version() != 3 || resp->unpack_options() != rc::ok) {
                    error = pkg_rc::version_failure;
                } else if ((mode_ & kModeReliable) && (resp->receive_size() != local_ctx_->m_rlb_snd_size ||
                                                       resp->send_size() != local_ctx_->m_rlb_rcv_size)) {
                    error = pkg_rc::version_failure;  // the reliable windows must mirror each other
                }
            }
            msg_db_t::drop_empty(&body);
            // The decoding error is passed on and not acted upon here, because what it means
            // depends on whether the client is connecting for the first time or resuming a
            // channel.
            return handle_response(*resp, body, error);
        }
        case pdu_type::keepalive:
        case pdu_type::keepalive_resp:
            return handle_keepalive(type, body);
        case pdu_type::data:
            return handle_data(body);
        case pdu_type::close:
            return handle_close(body);
        default:
            break;
    }
    if (body) body->release();
    return rc::ok;
}

int pkg_t::handle_keepalive(uint8_t type, msg_db_t* body) {
    // A datagram server socket still waiting for a request may be hearing a client whose address
    // has changed, so the pdu is looked up by its channel before it is given up.
    if (state_ == handshaking && role_ == 1 && is_udp_ && type == pdu_type::keepalive)
        return handle_other_channel(type, body);
    if (state_ == closed || (state_ == handshaking && role_ == 1)) {
        body->release();
        return rc::ok;
    }
    if (role_ == 1 && secret_.empty()) derive_secret();
    // Decoding consumes the body, while the message check needs the original bytes, so they are
    // copied first, and only when a check is going to be made.
    const std::vector<uint8_t> copy = signing() ? bytes_of(body) : std::vector<uint8_t>();
    // Owned by ka.
    ref_auto_ptr<pdu_keepalive_t> ka(extended_ ? new pdu_keepalive_ext_t : new pdu_keepalive_t);
    const int r = ka->decode(body);
    // A datagram holds one pdu, so bytes left after decoding mark it as malformed.
    const bool whole = !is_udp_ || body->length() == 0;
    body->release();
    if (r != rc::ok || !whole) return rc::ok;  // dropped without answer
    // A keep-alive that fails its check is ignored without an answer, and the session goes on as
    // if it had not come.
    if (signing() && !check_verifies(type, copy, static_cast<pdu_keepalive_ext_t*>(ka.get())->extension()))
        return rc::ok;
    // In reliable mode a zero id means that no channel has been assigned yet on one side, so this
    // is no mismatch and must not close the session below.
    if ((mode_ & kModeReliable) && (channel_id_ == 0 || ka->channel_id() == 0)) return rc::ok;
    if (ka->channel_id() != channel_id_) {
        set_state(closed);  // another channel's pdu: the user hears nothing
        return rc::ok;
    }
    if (type == pdu_type::keepalive) {
        msg_db_t* pdu = msg_db_t::alloc(1024);
        if (!pdu) return rc::ok;
        // Owned by resp.
        ref_auto_ptr<pdu_keepalive_resp_t> resp(extended_ ? new pdu_keepalive_resp_ext_t(tx_hdr_.get(), *ka)
                                                          : new pdu_keepalive_resp_t(tx_hdr_.get(), *ka));
        tp_pdu_extension_t* ext =
            extended_ ? static_cast<pdu_keepalive_resp_ext_t*>(resp.get())->extension() : nullptr;
        const bool sign_it = signing() && ext->add_check_entry() == rc::ok;
        tx_hdr_->set_type(pdu_type::keepalive_resp, static_cast<uint16_t>(resp->size()));
        if (resp->encode_reply(pdu, channel_id_) != rc::ok) {
            pdu->release();
            return rc::ok;
        }
        if (sign_it) sign(pdu, ext->check_position());
        // Remembered before sending, since send_pdu() may change the state. When the reply left
        // whole and nothing is pending, on_send() is called to lift the block.
        const bool was_blocked = state_ == send_blocked;
        if (send_pdu(pdu) == rc::ok && !pending_ && was_blocked) on_send(0, inner_.get());
        return rc::ok;
    }
    // The reply echoes the time this side put into its keep-alive, so the difference is measured
    // on one clock and the peer's clock does not matter.
    take_rtt(ka->send_time());
    return rc::ok;
}

void pkg_t::take_rtt(uint32_t sent_at) {
    // The difference is taken unsigned and its sign is judged afterwards, so a wrapped millisecond
    // counter still works: sent at 0xFFFFFFF0 and answered at 0x10 gives 32 ms.
    const uint32_t t = now();
    // An echo of a time not yet reached is no measurement.
    if (static_cast<int32_t>(t - sent_at) < 0) return;
    const uint32_t sample = t - sent_at;
    if (!rtt_taken_) {
        rtt_min_ = rtt_smoothed_ = sample;
        rtt_taken_ = true;
    } else {
        rtt_min_ = std::min(rtt_min_, sample);
        // The new sample weighs one quarter: a smoothed value of 100 and a sample of 200 give (200
        // + 300) / 4 = 125. The first sample is taken as it is, since there is nothing to average
        // with.
        rtt_smoothed_ = (sample + 3 * rtt_smoothed_) / 4;
    }
    rtt_last_ = sample;
    if (sink_) sink_->set_opt(9, &rtt_last_);
}

int pkg_t::handle_data(msg_db_t* body) {
    if (state_ == handshaking && role_ == 1 && is_udp_) return handle_other_channel(pdu_type::data, body);
    if (state_ == closed || state_ == handshaking) {
        body->release();
        return rc::ok;
    }
    // The extended header is removed before the payload is opened. A datagram whose header does
    // not decode is ignored, but on a stream the same failure ends the connection through
    // end_on_result().
    if (extended_) {
        pdu_data_header_t& dh = rx_data_;
        if (dh.decode(body) != rc::ok) {
            body->release();
            return is_udp_ ? rc::ok : pkg_rc::dropped;
        }
    }
    // An empty payload leaves a null pointer, so an empty block takes its place and the length can
    // be asked for below.
    msg_db_t::drop_empty(&body);
    if (!body) body = msg_db_t::alloc(1);
    if (encrypt_on_) {
        const uint32_t n = body->length();
        // A sealed payload holds at least one byte besides its tag, since send_post() refuses
        // empty ones; the test also keeps n - kGcmTagLength from wrapping.
        if (cipher_mode_ != 5 || n < kGcmTagLength + 1) {
            body->release();
            return rc::ok;
        }
        std::vector<uint8_t> sealed(n), plain(n);
        body->read_at(sealed.data(), n, 0);
        body->release();
        char iv[uuid_t::text_length];
        uid_.to_chars(iv);
        const int len = static_cast<int>(n - kGcmTagLength);
        if (aes_256_gcm_decrypt(sealed.data(), len, sealed.data() + len, session_key_,
                                reinterpret_cast<const uint8_t*>(iv), sizeof iv, plain.data()) != len)
            return rc::ok;  // a payload that does not decrypt is dropped
        body = block_of(plain.data(), static_cast<uint32_t>(len));
    }
    return deliver(body);
}

// Takes over the chain. Only queue_full is passed back, so that the inner socket learns of it;
// other results of the sink are replaced by ok and do not disturb parsing.
int pkg_t::deliver(msg_db_t* chain) {
    if (!chain) return rc::ok;
    if (!sink_) {
        chain->release();
        return rc::ok;
    }
    const int r = sink_->on_data_indicate(chain, this, peer_ctx_.get());
    return r == rc::queue_full ? r : rc::ok;
}

int pkg_t::handle_close(msg_db_t* body) {
    // The plain 4-byte form also stands among extended pdus: a side without the session's
    // state (the close for reconnection) sends it.
    const bool plain = !extended_ || body->length() == pdu_close_t::kBodySize;
    if (role_ == 1 && secret_.empty()) derive_secret();
    // Copied before decoding for the same reason as in handle_keepalive(): the check needs the
    // bytes that decode() consumes.
    const std::vector<uint8_t> copy = signing() ? bytes_of(body) : std::vector<uint8_t>();
    std::unique_ptr<pdu_close_t> c(plain ? new pdu_close_t : new pdu_close_ext_t);  // owned by c
    const int r = c->decode(body);
    const bool whole = !is_udp_ || body->length() == 0;
    body->release();
    if (r != rc::ok || !whole) return rc::ok;
    // Among signed pdus only the close for reconnection may come unsigned, and not even that
    // one where payload protection is agreed: its peer signs all of its closes.
    if (signing() &&
        (plain ? encrypt_on_ || c->reason() != static_cast<uint32_t>(pkg_rc::reconnect)
               : !check_verifies(pdu_type::close, copy, static_cast<pdu_close_ext_t*>(c.get())->extension())))
        return rc::ok;
    msg_db_t::release_ptr(&rx_);
    const int32_t reason = static_cast<int32_t>(c->reason());
    // The inner socket is dropped and the state set to closed before the sink is told. If the sink
    // then calls close(), no close pdu goes back to a peer that has already ended the session.
    drop_inner(reason);
    set_state(closed);
    periodic_.cancel();
    report_close(reason);
    return pkg_rc::stop_parsing;
}

// A client of a reliable channel whose datagrams now come from another address reaches a
// fresh server socket. The registry knows the channel: the client is told to reconnect
// (close 509), unless an extended session's keep-alive proves itself by its message check.
int pkg_t::handle_other_channel(uint8_t type, msg_db_t* body) {
    // The channel id lies at offset 8 in a keep-alive body and at offset 2 in a data body. Bodies
    // too short to hold it leave channel at 0 and the pdu is dropped.
    const uint32_t length = body->length();
    uint32_t channel = 0;
    uint8_t head[12] = {};
    if (type == pdu_type::keepalive) {
        if (length >= pdu_keepalive_t::kBodySize) {
            body->read_at(head, pdu_keepalive_t::kBodySize, 0);
            channel = load_be32(head + 8);
        }
    } else if (length > 10) {
        body->read_at(head, 6, 0);
        channel = load_be32(head + 2);
    }
    const std::vector<uint8_t> copy = bytes_of(body);
    body->release();
    if (channel == 0) return rc::ok;
    ref_auto_ptr<rlb_svr_t> found = rlb_svr_t::find_by_id(channel, process_wide_registry());
    if (!found) return rc::ok;
    if (found->extended()) {
        // The secret and the extended close are built from this object's own fields, so the socket
        // takes on the found session's identity for the length of the check. The fields are put
        // back before any return, because this socket may still receive a request of its own.
        const uint32_t own_channel = channel_id_;
        const uuid_t own_uid = uid_;
        const bool own_extended = extended_;
        channel_id_ = channel;
        uid_ = found->uid();
        extended_ = true;
        derive_secret_from(found.get());
        bool accepted = false;
        if (type == pdu_type::keepalive && !secret_.empty()) {
            // The original body is gone, and decoding would consume it anyway, so a fresh chain is
            // made from the copy. A keep-alive that decodes completely and verifies gets no close.
            msg_db_t* again = block_of(copy.data(), static_cast<uint32_t>(copy.size()));
            const auto ka = make_ref<pdu_keepalive_ext_t>();
            accepted = again && ka->decode(again) == rc::ok && again->length() == 0 &&
                       check_verifies(type, copy, ka->extension());
            if (again) again->release();
        }
        if (!accepted) send_close_for(pkg_rc::reconnect, channel, true, !secret_.empty());
        secret_.clear();
        channel_id_ = own_channel;
        uid_ = own_uid;
        extended_ = own_extended;
        if (accepted) return rc::ok;
    }
    if (type != pdu_type::data || length > 10) send_close_for(pkg_rc::reconnect, channel_id_, false, false);
    return rc::ok;
}

// ---- closing

void pkg_t::release_later(async_socket_it* socket) {
    if (socket) post_deferred_release(socket, nullptr, nullptr, false);
}

// The member is emptied before close() runs, so a call that comes back in finds no inner socket
// and cannot close it twice. The sink is taken off first, so the inner socket does not report its
// own close here.
void pkg_t::drop_inner(int32_t reason) {
    ref_auto_ptr<async_socket_it> inner = std::move(inner_);
    if (!inner) return;
    inner->set_sink(nullptr);
    inner->close(reason);
    release_later(inner.get());
}

// The local reference keeps the sink alive through the call even if its reaction resets sink_.
void pkg_t::report_close(int32_t reason) {
    queriable_ptr<async_socket_sink_it> sink(sink_);
    if (sink) sink->on_close(reason, this);
}

int pkg_t::close(int32_t reason) {
    ref_auto_ptr<pkg_t> self(this);
    // A close pdu is sent only from established and with nothing pending, because on a stream it
    // would otherwise land in the middle of an unfinished pdu.
    if (state_ == established && !pending_) send_close_pdu(static_cast<uint32_t>(reason));
    drop_inner(reason);
    set_state(closed);
    msg_db_t::release_ptr(&pending_);
    msg_db_t::release_ptr(&rx_);
    // A close for reconnection keeps the sink and the timer, since the session is to go on over
    // another inner socket; any other reason lets go of both.
    if (reason != pkg_rc::reconnect) {
        sink_.reset();
        periodic_.cancel();
    }
    return rc::ok;
}

void pkg_t::on_close(int32_t reason, async_socket_it* socket) {
    ref_auto_ptr<pkg_t> self(this);
    // This must be read before set_state(closed) overwrites the two states it compares.
    const bool first_handshake = prev_state_ == closed && state_ == handshaking;
    set_state(closed);
    periodic_.cancel();
    drop_inner(reason);
    // The session has ended: its sink is told and let go, as close() does, so that a session
    // nobody closes holds nothing. Before the hand-over that sink is the listener's socket for
    // the connection, which holds the listener's owner.
    queriable_ptr<async_socket_sink_it> sink(sink_);
    sink_.reset();
    if (!sink) return;
    if (first_handshake && role_ == 0) {
        // The client's user is still waiting for the outcome of its connect, so it gets a failed
        // connect and not a close. Reason 0 is replaced, because 0 would read as success.
        sink->on_connect_exx(reason ? reason : pkg_rc::peer_closed, nullptr, nullptr, nullptr, nullptr);
        return;
    }
    sink->on_close(reason, this);
}

void pkg_t::on_error(int32_t sys_err, int32_t user_err, async_socket_it* socket) {
    TVN_LOG(WARNING, "pkg_t::on_error has error to notify"
                         << ", user_err = " << user_err << ", sys_err = " << sys_err
                         << ", socket = " << static_cast<const void*>(socket)
                         << ", this = " << static_cast<const void*>(this));
    if (sink_) sink_->on_error(sys_err, user_err, this);
}

int pkg_t::on_monitor(const char* text, uint32_t length) {
    return sink_ ? sink_->on_monitor(text, length) : 0;
}

// ---- pkg_cli_t

pkg_cli_t::pkg_cli_t(int32_t mode, pkg_owner_it* owner) : pkg_t(0, mode), owner_(owner) {
    // The uid is made once per client object and sent in each request; the server compares it to
    // recognise a retry or a returning client.
    uid_.generate();
}

std::string pkg_cli_t::preamble() {
    return client_preamble();
}

void pkg_cli_t::on_timer(timer_it* timer) {
    ref_auto_ptr<pkg_t> self(this);
    if (timer == &retry_timer_) {
        retry_work();
        return;
    }
    if (timer == &giveup_timer_) {
        giveup_work();
        return;
    }
    pkg_t::on_timer(timer);
}

// giveup_armed_ records for close() that a reconnection is still being waited for. Cancelling
// first makes a repeated call start the full time again.
void pkg_cli_t::arm_giveup() {
    giveup_armed_ = true;
    giveup_timer_.cancel();
    giveup_timer_.schedule(this, kGiveUpMs, 1, true);
}

void pkg_cli_t::cancel_giveup() {
    giveup_armed_ = false;
    giveup_timer_.cancel();
}

// The owner is moved out before detach() is called, so a call that comes back in finds none and
// does not detach a second time.
void pkg_cli_t::release_owner() {
    ref_auto_ptr<pkg_owner_it> owner = std::move(owner_);
    if (owner) owner->detach();
}

void pkg_cli_t::on_connect_ex(int32_t result, async_socket_it* socket, thread_wrapper_t* thread,
                              socket_ctx_t* context) {
    ref_auto_ptr<pkg_t> self(this);
    send_ticks_ = now();
    // Read at the start, since the state moves to handshaking further down while the last lines
    // still depend on this answer.
    const bool reconnection = state_ == reconnecting;
    if (reconnection) {
        // A reconnection that cannot connect is given up by its timer, not at once.
        if (result != rc::ok || !socket) {
            if (socket) socket->close(result);
            arm_giveup();
            return;
        }
        cancel_giveup();
    } else if (result != rc::ok || !socket) {
        queriable_ptr<async_socket_sink_it> sink(sink_);
        // The sink is let go before the user is told, so it hears of this failure once and nothing
        // after it. A result of 0 without a socket is reported as bad_argument, not as success.
        sink_.reset();
        if (socket) socket->close(result);
        if (sink) sink->on_connect_ex(result ? result : rc::bad_argument, nullptr, thread, context);
        return;
    }
    socket_ctx_t* local = nullptr;
    socket->get_opt(sock_opt::local_ctx, &local);
    if (local && (local->m_kind & kind::force_v3)) {
        // Key agreement: a fresh group and key pair for the request, and the shared block
        // for the session key, which must be configured.
        key_agreement_ = true;
        // The version is raised in the context before version_ is taken from it below, because the
        // key agreement options exist only in version 3 requests.
        local->m_version = 3;
        if (derive_session_key() != rc::ok || dh64::generate_group(&dh_) != 0) {
            queriable_ptr<async_socket_sink_it> sink(sink_);
            sink_.reset();
            socket->close(pkg_rc::version_failure);
            if (sink) sink->on_connect_ex(pkg_rc::version_failure, nullptr, thread, context);
            return;
        }
    }
    // A negative time becomes 0, which set_alive_time() refuses, so the times already in force
    // stay.
    if (local) set_alive_time(static_cast<uint32_t>(std::max(local->m_alive_time, 0)));
    enable_preamble(local);
    // This sets is_udp_, which the next line and the start of the retry timer read, so it must
    // come before both.
    make_headers(local);
    if (local && is_udp_) local->m_kind |= kind::fixed_peer;
    local_ctx_ = local;
    peer_ctx_ = context;
    // Versions are kept within 1 to 3: a context value of 0 acts as 1 and 7 as 3; without a
    // context version 2 is used.
    version_ = local ? static_cast<uint32_t>(std::clamp(local->m_version, 1, 3)) : 2;
    // Only the very first connect wraps the user's sink. On a reconnection sink_ already is the
    // reliable session, and wrapping it again would stack one session on another.
    if (!reconnection && prev_state_ == closed && state_ == closed && (mode_ & kModeReliable)) {
        // The reliable session stands between this socket and its user from now on.
        const auto session =
            make_ref<rlb_cli_t>(channel_id_, uid_, sink_.get(), local ? local->m_retries : 0);
        session->set_clock(clock_);
        sink_ = session.get();
    }
    inner_ = socket;
    // The sink is installed and the state set before the request leaves, so that an answer finds
    // this object ready for it.
    socket->set_sink(this);
    if (!reconnection) recv_ticks_ = now();  // a reconnection keeps counting its silence
    if (!periodic_.armed()) arm_periodic();
    msg_db_t::release_ptr(&extra_);
    extra_ = sink_extra_data();
    set_state(handshaking);
    connect_request();
    // A datagram request may be lost and is repeated by the timer; a stream delivers it by itself
    // or fails.
    if (is_udp_) retry_timer_.schedule(this, shakehands_interval_, 1, true);
}

int pkg_cli_t::connect_request() {
    TVN_LOG(INFO, "pkg_cli_t::connect_request"
                      << ", channel_id = " << channel_id_ << ", mode = " << mode_
                      << ", uid = " << uid_.to_string() << ", this = " << static_cast<const void*>(this));
    if ((mode_ & kModeMultiPath) && channel_id_ == 0 && (!extra_ || extra_->length() == 0))
        return pkg_rc::bad_request;
    if (!inner_) {
        msg_db_t::release_ptr(&extra_);
        return pkg_rc::no_inner;
    }
    // The id is 0 until a response has assigned one, so a non-zero id marks a request that resumes
    // a channel.
    const bool reconnecting_channel = channel_id_ != 0;
    // A reconnection of an extended session over UDP proves itself by a message check.
    const bool sign_it = reconnecting_channel && signing();
    std::unique_ptr<pdu_request_t> req;
    if (version_ == 3) {
        auto v3 = std::make_unique<pdu_request_V3_t>(tx_hdr_.get());
        v3->set_retries(local_ctx_ ? local_ctx_->m_retries : 0);
        if (local_ctx_) {
            v3->set_sizes(local_ctx_->m_rlb_rcv_size, local_ctx_->m_rlb_snd_size);
            v3->set_alive_time(static_cast<uint32_t>(local_ctx_->m_alive_time));
        }
        // Retries use the same header object, so the flag and options of the last attempt are
        // removed before new ones are pushed.
        tx_hdr_->reset();
        if (key_agreement_) {
            // For cipher 5 this is (5 | 0x10) << 1 = 0x2A: the cipher in bits 1 to 3 and, through
            // the 0x10, the extended bit 0x20. Asking for key agreement therefore also asks for
            // extended pdus.
            tx_hdr_->push_flag(static_cast<uint8_t>(((kCipherByte & 0x2F) | 0x10) << 1));
            for (auto [type, value] :
                 {std::pair{kOptionDhPrime, dh_.prime}, std::pair{kOptionDhGenerator, dh_.generator},
                  std::pair{kOptionDhPublic, dh_.public_key}}) {
                const std::string text = dh64::to_text(value);
                tx_hdr_->push_option(type, reinterpret_cast<const uint8_t*>(text.data()),
                                     static_cast<uint8_t>(text.size()));
            }
            v3->pack_options();
        } else if (!reconnecting_channel || extended_) {
            // A resumed channel asks for extended pdus only if it had them before, because the
            // server refuses a request whose form differs from its session's.
            tx_hdr_->push_flag(kFlagExtended);
            if (sign_it) {
                // Zeros hold the place of the check, which can be computed only once the whole
                // request is encoded.
                const uint8_t zeros[kCheckLength] = {};
                tx_hdr_->push_option(kOptionCheck, zeros, static_cast<uint8_t>(kCheckLength));
            }
            v3->pack_options();
        }
        // The check value rides on bit 0 of the trailer's first byte, asked for over UDP.
        if (is_udp_ && local_ctx_ && kind::has(local_ctx_->m_kind, kind::udpv_pkg) && v3->trailer_length()) {
            // pack_options() has just written the trailer, so it is copied, marked and set again;
            // doing this earlier would lose the mark.
            std::vector<uint8_t> t(v3->trailer(), v3->trailer() + v3->trailer_length());
            t[0] |= kTrailerCheck;
            v3->set_trailer(t.data(), static_cast<uint16_t>(t.size()));
        }
        req = std::move(v3);
    } else if (version_ == 2) {
        auto v2 = std::make_unique<pdu_request_V2_t>(tx_hdr_.get());
        v2->set_retries(local_ctx_ ? local_ctx_->m_retries : 0);
        req = std::move(v2);
    } else {
        req = std::make_unique<pdu_request_t>(tx_hdr_.get(), 1);
    }
    retries_ = local_ctx_ ? local_ctx_->m_retries : 0;
    req->set_uid(uid_);
    req->set_channel_id(channel_id_);
    req->set_mode(static_cast<uint32_t>(mode_));
    req->set_nonce(now());
    // The server recomputes this digest from nonce, uid and mode, so those three must be set
    // before the call.
    req->sign();
    msg_db_t* pdu = msg_db_t::alloc(1024);
    if (!pdu) return rc::system_failure;
    const int r = req->encode(pdu, extra_);
    if (r != rc::ok) {
        pdu->release();
        return r;
    }
    // The check covers the encoded request with its extra data, so it is written after encode().
    // It also comes before the preamble, which would shift the offset. An offset of 0 means that
    // no check option was written.
    if (sign_it && tx_hdr_->check_offset()) sign(pdu, tx_hdr_->check_offset());
    put_preamble(&pdu);
    // A handshake pdu goes without check value: the server's socket may not know the seed.
    const bool check = check_enabled_;
    check_enabled_ = false;
    const int s = send_pdu(pdu);
    check_enabled_ = check;
    return s;
}

// Once an answer has moved the state on, a late tick does nothing. Each attempt doubles the wait
// up to kMaxRetryMs, so 500 ms is followed by 1000 and 2000 if the limit allows it.
void pkg_cli_t::retry_work() {
    if (state_ != handshaking) return;
    shakehands_interval_ = std::min(shakehands_interval_ * 2, kMaxRetryMs);
    retry_timer_.cancel();
    retry_timer_.schedule(this, shakehands_interval_, 1, true);
    msg_db_t* fresh = sink_extra_data();
    // Newer extra data from the sink replaces the old; without any, the retry repeats what was
    // sent before.
    if (fresh) {
        msg_db_t::release_ptr(&extra_);
        extra_ = fresh;
    }
    connect_request();
}

int pkg_cli_t::handle_response(pdu_response_t& response, msg_db_t* extra, int error) {
    const bool reconnection = channel_id_ != 0;
    const uint32_t extra_length = extra ? extra->length() : 0;
    // Over UDP a response for another uid belongs to someone else's request, so it is dropped
    // while the own request keeps waiting.
    if (is_udp_ && extended_ && error == 0 && !response.uid().equals(uid_)) {
        msg_db_t::release_ptr(&extra);
        return pkg_rc::dropped;
    }
    if (reconnection && signing() && error == 0 && response.result() == 0) {
        const size_t n = rx_handshake_.size();
        // The extra data follows the response's own bytes and is counted on top of the remainder.
        // In a datagram of 200 bytes with a remainder of 70 and 30 bytes of extra data the check
        // starts at 200 - 100 = 100.
        const size_t back = static_cast<size_t>(response.check_remainder()) + extra_length;
        if (!response.has_check() || back > n || !check_verifies_at(rx_handshake_, n - back)) {
            msg_db_t::release_ptr(&extra);
            return rc::ok;  // not from the peer this session knows: dropped
        }
    }
    // The timers stop only after the tests above, so a response dropped there does not end the
    // retries.
    retry_timer_.cancel();
    cancel_giveup();
    // Several requests may each have been answered; the answers after the first change nothing.
    if (state_ == established || state_ == send_blocked) {
        TVN_LOG(INFO, "pkg_cli_t::on_response, already got response before, this = "
                          << static_cast<const void*>(this));
        msg_db_t::release_ptr(&extra);
        return rc::ok;
    }
    if (!sink_) {
        msg_db_t::release_ptr(&extra);
        return pkg_rc::not_allowed;
    }
    const uint32_t result = response.result();
    if (result != 0 || error != 0) {
        // The extra data is released on this path whatever follows, so reject_response() does not
        // have to know about it.
        msg_db_t::release_ptr(&extra);
        if (prev_state_ == reconnecting) {
            // The channel cannot be resumed: its session ends with the peer's verdict.
            const int32_t code = result ? static_cast<int32_t>(result) : error;
            TVN_LOG(WARNING, "pkg_cli_t::on_response has been reject with status"
                                 << ", code = " << code << ", reconnect case, this = "
                                 << static_cast<const void*>(this));
            drop_inner(code);
            set_state(closed);
            queriable_ptr<async_socket_sink_it> sink(sink_);
            sink->on_close(code, this);
            return pkg_rc::stop_parsing;
        }
        return reject_response(result ? static_cast<int>(result) : error, result != 0);
    }
    if (response.version() == 3) {
        const bool check = response.trailer_length() && (response.trailer()[0] & kTrailerCheck) && is_udp_;
        const uint8_t flag = response.first_flag();
        // Both acknowledgement bits are required; a server that leaves them out keeps the session
        // on plain pdus.
        extended_ = (flag & kFlagExtendedAck) == kFlagExtendedAck;
        if (!reconnection) channel_id_ = response.channel_id();
        set_check(check);
        if (key_agreement_) {
            uint64_t peer_public = 0, secret = 0;
            // The response's field names the cipher the server settled on. Anything but 1 or 5, a
            // missing or unreadable public value or a failed computation refuses the session, and
            // the server hears so in a close pdu.
            cipher_mode_ = cipher_field(flag);
            const bool agreed = cipher_mode_ != 0 && (cipher_mode_ == 1 || cipher_mode_ == 5) &&
                                dh64::from_text(option_text(*rx_hdr_, kOptionDhPublic), &peer_public) &&
                                dh64::shared_secret(dh_, peer_public, &secret) == 0;
            if (!agreed) return reject_response(pkg_rc::version_failure);
            start_encryption();
        }
    } else if (!reconnection) {
        channel_id_ = response.channel_id();
    }
    if (reconnection) return accept_reconnection(response, extra);
    take_rtt(response.created());
    if (rlb_t* session = reliable(); session && extended_) session->set_extended(true);
    // Comes after extended_, the ids and the encryption state are set, since the secret is built
    // from them.
    derive_secret();
    set_state(established);
    quiet_reported_ = false;
    queriable_ptr<async_socket_sink_it> sink(sink_);
    // The user receives the socket first and the response's extra data after it, so it does not
    // get data for a connection it has not heard of.
    sink->on_connect_exx(0, this, nullptr, peer_ctx_.get(), &uid_);
    if (extra && extra->length()) {
        deliver(extra);
    } else {
        msg_db_t::release_ptr(&extra);
    }
    return rc::ok;
}

// The channel is back on a new inner socket: the user (the reliable session) hears 510 once
// it has the response's extra data.
int pkg_cli_t::accept_reconnection(pdu_response_t& response, msg_db_t* extra) {
    queriable_ptr<async_socket_sink_it> sink(sink_);
    // The answer must name the channel that was asked for; otherwise this client would go on with
    // a different session, so the session ends with mode_mismatch.
    if (response.channel_id() != channel_id_) {
        TVN_LOG(WARNING, "pkg_cli_t::on_response,invalid id"
                             << ", channel_id = " << channel_id_ << ", response = " << response.channel_id()
                             << ", this = " << static_cast<const void*>(this));
        msg_db_t::release_ptr(&extra);
        set_state(closed);
        drop_inner(pkg_rc::mode_mismatch);
        sink->on_close(pkg_rc::mode_mismatch, this);
        return pkg_rc::stop_parsing;
    }
    set_state(established);
    quiet_reported_ = false;
    take_rtt(response.created());
    TVN_LOG(INFO, "pkg_cli_t::on_response,reconnect case, handshake used = "
                      << (now() - send_ticks_) << ", this = " << static_cast<const void*>(this));
    if (extra && extra->length()) {
        // If the session refuses the data, the notice of success below is left out. The chain
        // belongs to the sink once it has been passed.
        if (sink->on_data_indicate(extra, this, peer_ctx_.get()) == pkg_rc::refused_on_reconnect) return rc::ok;
    } else {
        msg_db_t::release_ptr(&extra);
    }
    rlb_t* session = reliable();
    // The reliable session was set up for one pdu form and cannot change it midway, so a response
    // that agrees on the other form ends the session.
    if ((mode_ & kModeReliable) && session && session->extended() != extended_) {
        set_state(closed);
        drop_inner(pkg_rc::mode_mismatch);
        sink->on_close(pkg_rc::mode_mismatch, this);
        return pkg_rc::stop_parsing;
    }
    sink->on_send(pkg_rc::reconnected, this);
    return rc::ok;
}

// A refused or failed handshake: the peer's code, or a local failure, which the peer hears in
// a close pdu. The user is told the code either way, never a success without a socket.
int pkg_cli_t::reject_response(int code, bool from_peer) {
    TVN_LOG(WARNING, "pkg_cli_t::on_response has been reject with status"
                         << ", code = " << code << ", from_peer = " << from_peer
                         << ", this = " << static_cast<const void*>(this));
    // A local failure is sent to the peer while the inner socket still exists; a refusal that came
    // from the peer needs no echo.
    if (!from_peer) send_close_pdu(static_cast<uint32_t>(code));
    queriable_ptr<async_socket_sink_it> sink(sink_);
    sink_.reset();
    periodic_.cancel();
    drop_inner(code);
    set_state(closed);
    encrypt_on_ = false;
    if (sink) sink->on_connect_exx(code, nullptr, nullptr, peer_ctx_.get(), &uid_);
    return pkg_rc::stop_parsing;
}

void pkg_cli_t::timer_work() {
    ref_auto_ptr<pkg_t> self(this);
    if (state_ == closed) return;
    // While the owner waits for an authentication, the tick does nothing: silence is not judged
    // and no keep-alive leaves.
    if (owner_ && owner_->auth_pending()) {
        TVN_LOG(INFO, "pkg_cli_t::timer_work pending for authentication and skip it, this = "
                          << static_cast<const void*>(this));
        return;
    }
    const uint32_t t = now();
    // Unsigned subtraction gives the right distance even when the millisecond counter has wrapped
    // between the two times.
    const uint32_t silence = t - recv_ticks_;
    // The longest limit is tested first. With an alive time of 30000 in reliable mode, 15000 ms of
    // silence start a reconnection, and at 30000 the session ends; a reconnection does not reset
    // recv_ticks_, so its time counts too.
    if (silence >= alive_) {
        TVN_LOG(WARNING, "pkg_cli_t::timer_work receive nothing in "
                             << alive_
                             << "ms, drop the connection, this = " << static_cast<const void*>(this));
        periodic_.cancel();
        retry_timer_.cancel();
        cancel_giveup();
        drop_inner(pkg_rc::silent);
        set_state(closed);
        report_close(pkg_rc::silent);
        return;
    }
    // The sink hears of the quiet line once; the flag is cleared only when a handshake is
    // accepted, so later ticks do not repeat the notice.
    if (state_ == established && silence >= kQuietMs && !quiet_reported_) {
        quiet_reported_ = true;
        if (sink_) sink_->on_send(pkg_rc::quiet, this);
    }
    // A handshake that did not start from closed is a resumed one and counts as a session that can
    // stall; a first handshake does not.
    const bool stalled_session = state_ == established || state_ == send_blocked ||
                                 (state_ == handshaking && prev_state_ != closed);
    if ((mode_ & kModeReliable) && silence >= reliable_alive_ && stalled_session) {
        // The reliable session reconnects the channel on a new inner socket.
        TVN_LOG(WARNING, "pkg_cli_t::timer_work receive nothing in "
                             << silence << "ms, should start reliable case , this = "
                             << static_cast<const void*>(this));
        set_state(reconnecting);
        drop_inner(pkg_rc::reconnect);
        retry_timer_.cancel();
        report_close(pkg_rc::reconnect);
        return;
    }
    if (state_ != established) return;
    // A reliable datagram session with retries sends a keep-alive on each tick, even when data has
    // just left. Otherwise one goes out only if nothing was sent for the interval, with 3000 ms as
    // the upper limit.
    const bool every_tick = (mode_ & kModeReliable) && is_udp_ && retries_ != 0;
    if (every_tick || t - send_ticks_ >= std::min<uint32_t>(interval_, 3000)) send_keepalive();
}

void pkg_cli_t::on_close(int32_t reason, async_socket_it* socket) {
    ref_auto_ptr<pkg_t> self(this);
    retry_timer_.cancel();
    // Tested first, because the general rules below would report a close, although the session is
    // still trying to come back.
    if (state_ == handshaking && prev_state_ == reconnecting) {
        // The new inner socket of a reconnection failed: the give-up timer decides.
        drop_inner(reason);
        set_state(reconnecting);
        arm_giveup();
        return;
    }
    const bool first_handshake = state_ == handshaking && prev_state_ == closed;
    // Codes from 1 to 999, apart from the listed ones, mean that only the line was lost. Reason 0,
    // a larger code or a listed one ends the session through the base class.
    const bool lasting = reason >= 1 && reason <= 999 && reason != pkg_rc::stop_parsing &&
                         reason != pkg_rc::unknown_channel && reason != pkg_rc::final_failure &&
                         reason != pkg_rc::refused_on_reconnect;
    if ((mode_ & kModeReliable) && lasting && !first_handshake && state_ != closed) {
        TVN_LOG(WARNING, "pkg_cli_t::on_close and should reconnect, reason = "
                             << reason << ", this = " << static_cast<const void*>(this));
        drop_inner(reason);
        if (!sink_) {
            TVN_LOG(ERROR, "pkg_cli_t::on_close and should reconnect sink is emtpy, reason = "
                               << reason << ", this = " << static_cast<const void*>(this));
            return;
        }
        // The sink hears "reconnect" and not the real reason, so the reliable session keeps its
        // state and can resume.
        report_close(pkg_rc::reconnect);
        return;
    }
    pkg_t::on_close(reason, socket);
}

int pkg_cli_t::reconnect() {
    ref_auto_ptr<pkg_t> self(this);
    TVN_LOG(INFO, "pkg_cli_t::reconnect(), channel_id = " << channel_id_ << ", this = "
                                                          << static_cast<const void*>(this));
    if (!owner_) return pkg_rc::no_inner;
    set_state(reconnecting);
    arm_giveup();
    // Half-received and half-sent pdus belong to the old connection; carried over, they would put
    // the new stream out of step from its first byte.
    msg_db_t::release_ptr(&rx_);
    msg_db_t::release_ptr(&pending_);
    rx_hdr_->set_type(pdu_type::none, 0);
    retry_timer_.cancel();
    owner_->on_given_up(pkg_rc::reconnect);
    drop_inner(pkg_rc::reconnect);
    // The owner is tested again, since the calls just before may have led to close(), which gives
    // it up.
    return owner_ ? owner_->reconnect() : pkg_rc::no_inner;
}

void pkg_cli_t::giveup_work() {
    ref_auto_ptr<pkg_t> self(this);
    giveup_armed_ = false;
    // A tick that comes after the session was established or closed has nothing to give up.
    if (state_ != reconnecting && state_ != handshaking) return;
    if (owner_) owner_->on_given_up(pkg_rc::reconnect);
    queriable_ptr<async_socket_sink_it> sink(sink_);
    if (!sink) return;
    // While the silence is still below alive_, the sink is told that this attempt failed and may
    // try again. After that the session ends as silent.
    if (now() - recv_ticks_ < alive_) {
        sink->on_connect_exx(pkg_rc::reconnect, this, nullptr, peer_ctx_.get(), &uid_);
        return;
    }
    periodic_.cancel();
    drop_inner(pkg_rc::silent);
    set_state(closed);
    sink->on_close(pkg_rc::silent, this);
}

int pkg_cli_t::close(int32_t reason) {
    ref_auto_ptr<pkg_t> self(this);
    retry_timer_.cancel();
    // This one reason leaves the give-up timer running, so a reconnection already under way still
    // gets its verdict; any other close stops it.
    if (reason == pkg_rc::close_pending_reconnect && (mode_ & kModeReliable) && giveup_armed_) {
        TVN_LOG(INFO, "pkg_cli_t::close keep reconnect timer for retry, this = " << static_cast<const void*>(this));
    } else {
        cancel_giveup();
    }
    release_owner();
    msg_db_t::release_ptr(&extra_);
    return pkg_t::close(reason);
}

// ---- pkg_svr_t

pkg_svr_t::pkg_svr_t(int32_t mode) : pkg_t(1, mode), slots_(channel_slots_t::instance()) {}

pkg_svr_t::~pkg_svr_t() = default;

std::string pkg_svr_t::preamble() {
    return server_preamble();
}

void pkg_svr_t::on_connect_ex(int32_t flag, async_socket_it* socket, thread_wrapper_t* thread,
                              socket_ctx_t* context) {
    ref_auto_ptr<pkg_t> self(this);
    if (!socket) return;
    // The server sends nothing here and waits in handshaking until a request arrives.
    set_state(handshaking);
    socket_ctx_t* local = nullptr;
    socket->get_opt(sock_opt::local_ctx, &local);
    make_headers(local);
    local_ctx_ = local;
    // A non-zero flag leaves the preamble out, both the skipping of the peer's text and the
    // sending of the own one.
    if (!flag) enable_preamble(local);
    socket_ctx_t* peer = nullptr;
    if (socket->get_opt(sock_opt::peer_ctx, &peer) == 0 && peer) {
        peer_ctx_ = peer;
    } else {
        peer_ctx_ = context;
    }
    inner_ = socket;
    recv_ticks_ = send_ticks_ = now();
    // The timer already runs during the handshake, so a peer that connects and never sends a
    // request is dropped once alive_ has passed, 60000 ms with the default time.
    arm_periodic();
}

int pkg_svr_t::handle_request(pdu_request_t& request, msg_db_t* extra) {
    uint16_t version = 0;
    // The length is kept because check_extended() needs it to find the message check, and the
    // extra data itself is not handed to it.
    rx_extra_length_ = extra ? extra->length() : 0;
    if (encrypt_on_ && is_udp_ && (state_ == established || state_ == send_blocked)) {
        // Once payload protection is agreed a request neither changes nor ends the session:
        // anyone can repeat a request's public fields from a spoofed address. The client's own
        // retry (its response was lost) is answered again.
        msg_db_t::release_ptr(&extra);
        if (!uid_.equals(request.uid())) return pkg_rc::dropped;
        // The answer uses the request's layout: version 3 for 3 and above, the old form for the
        // rest.
        respond(request, request.version() >= 3 ? 3 : 1, 0);
        send_keepalive();
        return rc::ok;
    }
    const int verdict = check_request(request, &version);
    if (verdict == pkg_rc::dropped) {
        msg_db_t::release_ptr(&extra);
        return verdict;
    }
    if (verdict != rc::ok) {
        msg_db_t::release_ptr(&extra);
        if (version) respond(request, version, static_cast<uint32_t>(verdict));
        TVN_LOG(WARNING, "pkg_svr_t::on_request reject"
                             << ", result = " << verdict << ", uid = " << request.uid().to_string()
                             << ", this = " << static_cast<const void*>(this));
        // on_close() tells the sink and drops it, which may release this object; self keeps it
        // alive until the return.
        ref_auto_ptr<pkg_t> self(this);
        found_.release();
        pkg_t::on_close(0, nullptr);
        return pkg_rc::stop_parsing;
    }
    // Read before the state is set below. A request in an open session is a client's retry, so it
    // is answered again but the user does not hear of a second connection.
    const bool repeated = state_ == established || state_ == send_blocked;
    respond(request, version, 0);
    if (repeated) {
        if (is_udp_) send_keepalive();
        msg_db_t::release_ptr(&extra);
        return rc::ok;
    }
    set_state(established);
    // Encryption starts after the response, and the keep-alive behind it already finds encrypt_on_
    // set when the secret is derived.
    if (key_agreement_) start_encryption();
    if (is_udp_) send_keepalive();
    if (peer_ctx_) set_alive_time(static_cast<uint32_t>(std::max(peer_ctx_->m_alive_time, 0)));
    if (!sink_) {
        msg_db_t::release_ptr(&extra);
        return rc::ok;
    }
    if (mode_ & kModeReliable) return attach_reliable(request, extra);
    queriable_ptr<async_socket_sink_it> sink(sink_);
    // As on the client, the user gets the socket before the data. Extra data is delivered only for
    // a new connection, not for a request that names a channel.
    sink->on_connect_exx(0, this, nullptr, peer_ctx_.get(), &uid_);
    if (extra && extra->length() && request.channel_id() == 0) {
        deliver(extra);
    } else {
        msg_db_t::release_ptr(&extra);
    }
    return rc::ok;
}

int pkg_svr_t::attach_reliable(pdu_request_t& request, msg_db_t* extra) {
    if (peer_ctx_) {
        peer_ctx_->m_kind |= kind::rlb;
        if (mode_ & kModeMultiPath) peer_ctx_->m_kind |= kind::multi;
    }
    if (found_) {
        // The client came back: its session takes this socket, after the acknowledgements
        // the request brought. This socket's own user (the listener's socket made for the new
        // connection) will never get it: it hears so (510, no socket) and lets go of it
        // without closing it, and so of the listener it holds.
        ref_auto_ptr<rlb_svr_t> session = std::move(found_);
        // The sink is remembered because on_connect_ex() on the session may put the session in its
        // place; the comparison below tells whether that happened.
        queriable_ptr<async_socket_sink_it> orphan(sink_);
        if (extra && extra->length()) {
            if (session->on_data_indicate(extra, this, peer_ctx_.get()) == pkg_rc::refused_on_reconnect) {
                close(pkg_rc::refused_on_reconnect);
                return pkg_rc::stop_parsing;
            }
        } else {
            msg_db_t::release_ptr(&extra);
        }
        session->on_connect_ex(pkg_rc::reconnected, this, nullptr, peer_ctx_.get());
        if (orphan && orphan.get() != sink_.get())
            orphan->on_connect_ex(pkg_rc::reconnected, nullptr, nullptr, peer_ctx_.get());
        return rc::ok;
    }
    retries_ = request.retries();
    // The retries the client asked for are also written to the peer context, so whoever reads the
    // context sees the same value as the session.
    if (peer_ctx_) peer_ctx_->m_retries = retries_;
    const auto session = make_ref<rlb_svr_t>(channel_id_, uid_, sink_.get(), retries_, slots_);
    session->set_clock(clock_);
    // The new session stands between this socket and its former sink, so the connect below and the
    // delivery reach the user through it.
    sink_ = session.get();
    session->on_connect_exx(0, this, nullptr, peer_ctx_.get(), &uid_);
    if (extra && extra->length()) {
        // In multi-path mode the first 25 bytes of the extra data are not for the user and are cut
        // off. If nothing remains, the pointer becomes null and deliver() does nothing.
        if (mode_ & kModeMultiPath) extra->rd_skip(std::min<uint32_t>(25, extra->length()));
        msg_db_t::drop_empty(&extra);
        deliver(extra);
    } else {
        msg_db_t::release_ptr(&extra);
    }
    if (extended_) session->set_extended(true);
    return rc::ok;
}

// The request's verdict: 0 accepted, a reject code to answer, or 512 to drop without answer.
// *version is the version to answer with (0: none).
int pkg_svr_t::check_request(pdu_request_t& request, uint16_t* version) {
    *version = request.version() >= 3 ? 3 : 1;
    // A socket that already knows its client drops a request with another uid without an answer.
    if (!uid_.is_null() && !uid_.equals(request.uid())) return pkg_rc::dropped;
    // A wrong digest is answered with a refusal, unless a datagram session already has its client;
    // then the request is dropped, so that a stray datagram does not end that session.
    if (request.digest() != request_digest(request.nonce(), request.uid(), request.mode()))
        return !uid_.is_null() && is_udp_ ? pkg_rc::dropped : pkg_rc::bad_request;
    int32_t mode = static_cast<int32_t>(request.mode());
    // A server mode of 0 accepts what the client asks for. Otherwise the modes must match, except
    // for the multi-path bit, which is taken from the client. The agreed mode replaces the
    // server's own.
    if (mode_ != 0) {
        const int32_t mine = mode_ | (mode & kModeMultiPath);
        if (mine != mode) return pkg_rc::mode_mismatch;
    }
    mode_ = mode;
    if (request.channel_id() != 0) {
        if (int r = check_reconnect(request)) {
            // The channel id and the found session may already be set when the test fails, so both
            // are cleared before the refusal is sent.
            channel_id_ = 0;
            found_.release();
            return r;
        }
    } else {
        // A socket that waits for its client to return does not accept a request for a new
        // channel, which would overwrite uid_.
        if (state_ == reconnecting) return pkg_rc::dropped;
        uid_ = request.uid();
    }
    if (request.version() >= 3) {
        // The client's version range must overlap 1 to 3: a range of 4 to 6 or one that ends at 0
        // is refused.
        if (request.lowest_version() > 3 || request.highest_version() < 1) return pkg_rc::version_failure;
        if (peer_ctx_) {
            peer_ctx_->m_version = 3;
            // The client's sizes are stored crosswise, because what it sends is what this side
            // receives. respond() sends them from this view, and the client tests that they mirror
            // its own.
            peer_ctx_->m_rlb_rcv_size = request.send_size();
            peer_ctx_->m_rlb_snd_size = request.receive_size();
            peer_ctx_->m_alive_time = static_cast<int32_t>(request.alive_time());
        }
        // The flag and the options are read from the header only after unpacking, so this must
        // come before first_flag() and agree_key().
        if (request.unpack_options() != rc::ok) return pkg_rc::bad_request;
        const uint8_t flag = rx_hdr_->first_flag();
        if (int r = check_extended(request, flag)) return r;
        if (const uint8_t field = cipher_field(flag)) {
            if (int r = agree_key(field)) return r;
        }
        if (is_udp_) set_check(request.trailer_length() && (request.trailer()[0] & kTrailerCheck));
    } else if (peer_ctx_) {
        peer_ctx_->m_version = request.version();
    }
    // A new reliable channel gets its id once the request is known to be good.
    if ((mode_ & kModeReliable) && channel_id_ == 0 && slots_) channel_id_ = slots_->allocate();
    return rc::ok;
}

// A request that resumes a channel: in mode 2 the channel's session must still be registered
// and belong to the same client.
int pkg_svr_t::check_reconnect(pdu_request_t& request) {
    if (!uid_.is_null() && !uid_.equals(request.uid())) return pkg_rc::unknown_channel;
    if (mode_ & kModeReliable) {
        // The session is searched by the id in the request, and its uid must equal the
        // requester's, so knowing a channel id alone does not resume it.
        found_ = rlb_svr_t::find_by_id(request.channel_id(), process_wide_registry());
        uuid_t known;
        if (!found_ || found_->get_opt(rlb_opt::uid, &known) != rc::ok || !known.equals(request.uid()))
            return pkg_rc::unknown_channel;
        // A channel its owner pinned to its peer is not resumed from another address or port.
        if (found_->pinned() && !udp_acceptor_t::same_sender(found_->peer(), peer_ctx_.get()))
            return pkg_rc::unknown_channel;
        channel_id_ = request.channel_id();
    } else if (request.channel_id() != channel_id_) {
        return pkg_rc::unknown_channel;
    }
    uid_ = request.uid();
    return rc::ok;
}

// Extended pdus as the request asks, which a resumed session must agree with; a resumed
// extended session over UDP proves the request by its message check.
int pkg_svr_t::check_extended(pdu_request_t& request, uint8_t flag) {
    // Without the flag the session uses plain pdus, which an extended session being resumed cannot
    // accept.
    if (!(flag & kFlagExtended)) {
        if (found_ && found_->extended()) return pkg_rc::bad_request;
        extended_ = false;
        return rc::ok;
    }
    if (found_ && !found_->extended()) return pkg_rc::bad_request;
    extended_ = true;
    // A new channel has no earlier secret to prove anything with, and a stream request is accepted
    // without a check.
    if (!found_ || !is_udp_) return rc::ok;
    // The secret text contains channel_id_ and uid_, which check_reconnect() has just set to those
    // of the found session. Without key material the session has no secret and the request passes
    // unchecked.
    derive_secret_from(found_.get());
    if (secret_.empty()) return rc::ok;
    const size_t n = rx_handshake_.size();
    const size_t back = static_cast<size_t>(request.check_remainder()) + rx_extra_length_;
    if (!request.has_check() || back > n || !check_verifies_at(rx_handshake_, n - back)) return pkg_rc::dropped;
    return rc::ok;
}

// The server's half of the key agreement, from the request's group and public value.
int pkg_svr_t::agree_key(uint8_t field) {
    if (int r = derive_session_key()) return r;
    // Fields 1 to 4 are answered with cipher 1 and 5 to 7 with cipher 5; 0 does not get here,
    // since the caller tests for it.
    cipher_mode_ = field < 5 ? 1 : 5;
    const std::string prime = option_text(*rx_hdr_, kOptionDhPrime);
    const std::string generator = option_text(*rx_hdr_, kOptionDhGenerator);
    const std::string peer = option_text(*rx_hdr_, kOptionDhPublic);
    if (prime.empty() || generator.empty() || peer.empty()) return pkg_rc::bad_request;
    uint64_t peer_public = 0, secret = 0;
    // The server takes over the client's prime and generator, so both must be parsed before
    // generate_key() makes its own pair in that group.
    if (!dh64::from_text(prime, &dh_.prime) || !dh64::from_text(generator, &dh_.generator) ||
        !dh64::from_text(peer, &peer_public))
        return pkg_rc::bad_request;
    if (dh64::generate_key(&dh_) != 0 || dh64::shared_secret(dh_, peer_public, &secret) != 0)
        return pkg_rc::version_failure;
    key_agreement_ = true;
    return rc::ok;
}

int pkg_svr_t::respond(pdu_request_t& request, uint16_t version, uint32_t result) {
    std::unique_ptr<pdu_response_t> resp = make_response(tx_hdr_.get(), version);
    resp->set_uid(request.uid());
    resp->set_channel_id(channel_id_);
    // The request's time goes back unchanged; the client subtracts it from its own clock to get
    // the first round-trip time.
    resp->set_created(request.created());
    // The answer to a resumed extended channel over UDP carries a message check.
    const bool sign_it = result == 0 && request.channel_id() != 0 && signing();
    if (version == 3) {
        auto* v3 = static_cast<pdu_response_V3_t*>(resp.get());
        v3->set_sizes(peer_ctx_ ? peer_ctx_->m_rlb_rcv_size : 64, peer_ctx_ ? peer_ctx_->m_rlb_snd_size : 64);
        if (key_agreement_ && result == 0) {
            tx_hdr_->reset();
            // With cipher 5 and extended pdus the flag is (5 << 1) + 0x60 = 0x6A, from which the
            // client reads the cipher and both acknowledgement bits.
            tx_hdr_->push_flag(
                static_cast<uint8_t>((cipher_mode_ << 1) + (extended_ ? kFlagExtendedAck : 0)));
            const std::string text = dh64::to_text(dh_.public_key);
            tx_hdr_->push_option(kOptionDhPublic, reinterpret_cast<const uint8_t*>(text.data()),
                                 static_cast<uint8_t>(text.size()));
            v3->pack_options();
            if (check_enabled_ && v3->trailer_length()) {
                std::vector<uint8_t> t(v3->trailer(), v3->trailer() + v3->trailer_length());
                t[0] |= kTrailerCheck;
                v3->set_trailer(t.data(), static_cast<uint16_t>(t.size()));
            }
        } else if (extended_) {
            tx_hdr_->reset();
            tx_hdr_->push_flag(kFlagExtendedAck);
            if (sign_it) {
                const uint8_t zeros[kCheckLength] = {};
                tx_hdr_->push_option(kOptionCheck, zeros, static_cast<uint8_t>(kCheckLength));
            }
            v3->pack_options();
            if (check_enabled_ && v3->trailer_length()) {
                std::vector<uint8_t> t(v3->trailer(), v3->trailer() + v3->trailer_length());
                t[0] |= kTrailerCheck;
                v3->set_trailer(t.data(), static_cast<uint16_t>(t.size()));
            }
        } else {
            // Without extended pdus the client's trailer is sent back as it came.
            v3->set_trailer(request.trailer(), request.trailer_length());
        }
    }
    // The sink's extra data goes only with an acceptance; a refusal carries its code alone.
    msg_db_t* extra = result == 0 ? sink_extra_data() : nullptr;
    msg_db_t* pdu = msg_db_t::alloc(1024);
    if (!pdu) {
        msg_db_t::release_ptr(&extra);
        return rc::system_failure;
    }
    // The handshake pdus pass without check value: the peer may not know the seed yet.
    const bool check = check_enabled_;
    check_enabled_ = false;
    int r = resp->encode(pdu, result, extra);
    msg_db_t::release_ptr(&extra);
    if (r == rc::ok) {
        // Same order as in connect_request(): encode, sign, then put the preamble in front, since
        // the offset counts from the start of the pdu.
        if (sign_it && tx_hdr_->check_offset()) sign(pdu, tx_hdr_->check_offset());
        put_preamble(&pdu);
        r = send_pdu(pdu);
    } else {
        pdu->release();
    }
    check_enabled_ = check;
    return r;
}

void pkg_svr_t::timer_work() {
    ref_auto_ptr<pkg_t> self(this);
    if (state_ == closed) return;
    const uint32_t t = now();
    if (t - recv_ticks_ >= alive_) {
        TVN_LOG(WARNING, "pkg_svr_t::timer_work receive nothing in "
                             << alive_
                             << "ms, drop the connection, this = " << static_cast<const void*>(this));
        drop_inner(pkg_rc::silent);
        set_state(closed);
        periodic_.cancel();
        report_close(pkg_rc::silent);
        return;
    }
    // The server cannot reach out to the client, so it asks it to come back. A stream's inner
    // socket is then dropped and the session waits; a datagram socket is kept, and the close is
    // repeated on each tick while the silence lasts.
    if ((mode_ & kModeReliable) && (state_ == established || state_ == send_blocked) &&
        t - recv_ticks_ >= reliable_alive_) {
        // The client should come back on a new connection.
        send_close_pdu(pkg_rc::reconnect);
        if (!is_udp_) {
            set_state(reconnecting);
            drop_inner(pkg_rc::reconnect);
        }
        return;
    }
    if (state_ != established) return;
    const bool every_tick = (mode_ & kModeReliable) && is_udp_ && retries_ != 0;
    if (every_tick || t - send_ticks_ >= std::min<uint32_t>(interval_, 3000)) send_keepalive();
}

void pkg_svr_t::on_close(int32_t reason, async_socket_it* socket) {
    ref_auto_ptr<pkg_t> self(this);
    // Unlike on the client, a close by the peer and a version failure also end the session here.
    // The remaining codes from 1 to 999 are taken as a lost line.
    const bool lasting = reason >= 1 && reason <= 999 && reason != pkg_rc::peer_closed &&
                         reason != pkg_rc::stop_parsing && reason != pkg_rc::version_failure &&
                         reason != pkg_rc::final_failure && reason != 518 &&
                         reason != pkg_rc::refused_on_reconnect;
    if ((mode_ & kModeReliable) && lasting && reliable()) {
        // The channel's session waits for its client to come back.
        drop_inner(pkg_rc::reconnect);
        set_state(reconnecting);
        queriable_ptr<async_socket_sink_it> sink(sink_);
        // The session hears of the loss through on_send() and not on_close(), so it stays
        // registered for check_reconnect() to find.
        sink->on_send(pkg_rc::reconnect, this);
        return;
    }
    pkg_t::on_close(reason, socket);
}

int pkg_svr_t::close(int32_t reason) {
    ref_auto_ptr<pkg_t> self(this);
    found_.release();
    // The id is cleared before the base class may send its close pdu, so an extended close from
    // this socket does not name the channel.
    if (reason == pkg_rc::reconnected) channel_id_ = 0;
    return pkg_t::close(reason);
}

// ---- registration with the socket library

namespace {

pkg_layer_t make_pkg_layer(bool server, int32_t mode, pkg_owner_it* owner) {
    pkg_layer_t layer;
    // The layer's holders own it by its count.
    pkg_t* p = server ? static_cast<pkg_t*>(new pkg_svr_t(mode)) : new pkg_cli_t(mode, owner);
    // The two interfaces are different bases of the one object, so the casts may give different
    // addresses. Each holder must use the pointer made for its interface. The owner is passed to a
    // client only.
    layer.socket = static_cast<async_socket_it*>(p);
    layer.sink = static_cast<async_socket_sink_it*>(p);
    return layer;
}

}  // namespace

// Only the factory is installed here and no socket is created, so this must run before the first
// pkg layer is asked for.
void register_pkg_sockets() {
    set_pkg_layer_factory(&make_pkg_layer);
}

}  // namespace tvn
