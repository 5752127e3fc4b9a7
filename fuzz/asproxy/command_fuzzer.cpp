// Share command connections on socket doubles, driven by a script: arbitrary payloads in every
// state a client can bring a connection to, fresh connections from a few addresses, right and
// wrong access codes, the clock moving on, and messages sent before sent again, so that the
// guess limit's lock-out and the replay guard are reached. The first byte chooses:
//   bit 0  a share key is set;  bit 1  payloads are sealed under it as a client would
//   bit 2  an access code is set;  bit 3  the legacy ciphers are allowed
// The rest is a list of steps, each an op byte (bits 0-2 the op, bits 3-4 an argument):
//   0  a payload, a 16-bit big-endian length and its bytes, into the current connection
//   1  a new connection from address `arg` becomes the current one
//   2  "negotiate";  3  the right code;  4  a wrong code (all three sealed under a key)
//   5  a message sent before, picked by the next byte, sent again on the current connection
//   6  the clock moves on by arg x 10 s + 1 ms
//   7  arg 0: the current connection is closed by its peer; 1-3: the connection opened that
//      many before it becomes the current one
// Checked: every command the server sends opens (under the key) and parses; a connection whose
// first message is one the server took on another connection is closed unanswered; and no
// address is asked again or welcomed while it is locked out.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "asproxy/asp_command.h"
#include "asproxy/asproxy_cmd_adaptor.h"
#include "asproxy/asproxy_server.h"
#include "asproxy/share_cipher.h"
#include "tests/asproxy/share_socket_double.h"

namespace {

const std::vector<uint8_t> kKey(32, 0x5a);
const std::vector<uint8_t> kIv(12, 0x33);
const char kCode[] = "fuzzcode";
const char* const kPeers[] = {"192.0.2.1", "192.0.2.2", "192.0.2.3", "192.0.2.4"};
constexpr size_t kMaxConnections = 16;
constexpr size_t kMaxKept = 64;

int64_t g_now = 0;

uint8_t g_command_key[32];

struct connection {
    int peer = 0;
    tvn::ref_auto_ptr<share_test::socket_double> socket;
    tvn::ref_auto_ptr<asproxy_cmd_adaptor> cmd;
    std::unique_ptr<share_aead_encryptor_t> seal;
    std::unique_ptr<share_aead_decryptor_t> open;
    std::unique_ptr<share_legacy_stream_cipher_t> open_legacy;
    bool sent_any = false;
    size_t checked = 0;  // server commands looked at
};

struct kept_message {
    std::string wire;
    bool taken;  // the server decrypted it where it was first sent
};

class run {
public:
    explicit run(uint8_t flags) : keyed_(flags & 1), seal_(keyed_ && (flags & 2)), legacy_(flags & 8) {
        asproxy_server_options options;
        options.clock = [] { return g_now; };
        options.allow_legacy_ciphers = legacy_;
        server_ = tvn::ref_auto_ptr<asproxy_server>(new asproxy_server(nullptr, options));
        if (keyed_) server_->set_share_key(kKey.data(), kKey.size(), kIv.data(), kIv.size());
        if (flags & 4) server_->set_access_code(kCode);
        server_->set_screen_size(1280, 720);
    }
    ~run() {
        for (connection& c : connections_)
            c.cmd->on_close(0, c.socket.get());
    }

    void open(int peer) {
        if (connections_.size() >= kMaxConnections) return;
        connection& c = connections_.emplace_back();
        c.peer = peer;
        c.socket = tvn::ref_auto_ptr<share_test::socket_double>(new share_test::socket_double(kPeers[peer]));
        c.cmd = tvn::ref_auto_ptr<asproxy_cmd_adaptor>(new asproxy_cmd_adaptor(server_.get()));
        if (keyed_) {
            // Seeds far apart: the connections' IVs never meet by themselves.
            uint8_t seed[12] = {};
            seed[3] = static_cast<uint8_t>(connections_.size());
            c.seal = share_aead_encryptor_t::create(g_command_key, seed);
            c.open = share_aead_decryptor_t::create(g_command_key);
            c.open_legacy = share_legacy_stream_cipher_t::create(false, share_key_material_t{kKey, kIv});
        }
        c.cmd->on_accept(0, c.socket.get(), nullptr);
        check(c);
    }

    void send(const std::string& payload, bool sealed) {
        if (connections_.empty()) return;
        connection& c = connections_.back();
        std::string wire = payload;
        if (sealed && c.seal) {
            const uint8_t* out = nullptr;
            size_t n = 0;
            if (!c.seal->encrypt(reinterpret_cast<const uint8_t*>(payload.data()), payload.size(), &out, &n))
                std::abort();
            wire.assign(reinterpret_cast<const char*>(out), n);
        }
        // Without the legacy schemes, a sealed message with something in it, into an open
        // connection that it leaves open, was taken (one the connection refuses as a replay
        // closes it).
        const bool open_before = !c.socket->closed && !c.cmd->closing();
        deliver(c, wire);
        const bool taken = sealed && c.seal && !payload.empty() && !legacy_ && open_before && !c.socket->closed;
        if (kept_.size() < kMaxKept) kept_.push_back({wire, taken});
    }

    void send_again(size_t pick) {
        if (connections_.empty() || kept_.empty()) return;
        connection& c = connections_.back();
        const kept_message m = kept_[pick % kept_.size()];
        const bool first = !c.sent_any && !c.socket->closed;
        deliver(c, m.wire);
        if (first && m.taken && (!c.socket->closed || !c.socket->sent.empty())) std::abort();
    }

    void close() {
        if (!connections_.empty()) connections_.back().cmd->on_close(0, connections_.back().socket.get());
    }

    // An earlier connection, `back` before the current one, becomes the current one.
    void switch_to(size_t back) {
        if (back >= connections_.size()) return;
        const auto it = connections_.end() - 1 - static_cast<std::ptrdiff_t>(back);
        std::rotate(it, it + 1, connections_.end());
    }

    bool keyed() const { return keyed_; }
    bool seal() const { return seal_; }

private:
    void deliver(connection& c, const std::string& wire) {
        c.sent_any = true;
        c.cmd->receive(reinterpret_cast<const uint8_t*>(wire.data()), wire.size());
        check(c);
    }

    // The commands the server sent since the last look.
    void check(connection& c) {
        for (; c.checked < c.socket->sent.size(); ++c.checked) {
            const std::string& wire = c.socket->sent[c.checked];
            const uint8_t* sent = reinterpret_cast<const uint8_t*>(wire.data());
            const uint8_t* text = sent;
            size_t n = wire.size();
            // Under the key: the authenticated scheme, else the legacy stream, whose key stream
            // runs over exactly the messages that are not the authenticated scheme's.
            if (keyed_ && !c.open->decrypt(sent, wire.size(), &text, &n)) {
                n = wire.size();
                if (!legacy_ || !c.open_legacy->process(sent, n, &text)) std::abort();
            }
            if (n == 0 || text[n - 1] != '\0') std::abort();
            const std::unique_ptr<asp_command> command = asp_command::parse(text, n);
            if (!command) std::abort();
            const std::string_view cmd = command->cmd();
            int64_t& since = locked_since_[c.peer];
            const bool locked = since != 0 && g_now < since + 30000;
            if (cmd == "bye" && command->attribute("reason") == "too many attempts" && !locked) since = g_now;
            if (locked && (cmd == "welcome" || cmd == "reauthenticate" || cmd == "authenticate")) std::abort();
        }
    }

    bool keyed_, seal_, legacy_;
    tvn::ref_auto_ptr<asproxy_server> server_;
    std::vector<connection> connections_;
    std::vector<kept_message> kept_;
    std::map<int, int64_t> locked_since_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    static const bool derived = [] {
        share_derive_key(share_connection_cipher_t::connection::command, share_key_material_t{kKey, kIv},
                         g_command_key);
        return true;
    }();
    (void)derived;
    g_now = 1000000;
    run r(data[0]);
    r.open(0);
    size_t at = 1;
    while (at < size) {
        const uint8_t op = data[at] & 7;
        const int arg = (data[at] >> 3) & 3;
        ++at;
        switch (op) {
            case 0: {
                if (at + 2 > size) return 0;
                const size_t n = std::min<size_t>((size_t{data[at]} << 8) | data[at + 1], size - at - 2);
                r.send(std::string(reinterpret_cast<const char*>(data + at + 2), n), r.seal());
                at += 2 + n;
                break;
            }
            case 1:
                r.open(arg);
                break;
            case 2:
                r.send(asp_command_writer("negotiate").ele("ext ver", uint64_t{1}).payload(), r.keyed());
                break;
            case 3:
                r.send(asp_command_writer("authenticate").attribute("pwd", kCode).payload(), r.keyed());
                break;
            case 4:
                r.send(asp_command_writer("authenticate").attribute("pwd", "wrong-code").payload(), r.keyed());
                break;
            case 5:
                if (at >= size) return 0;
                r.send_again(data[at++]);
                break;
            case 6:
                g_now += int64_t{arg} * 10000 + 1;
                break;
            case 7:
                if (arg == 0)
                    r.close();
                else
                    r.switch_to(static_cast<size_t>(arg));
                break;
        }
    }
    return 0;
}
