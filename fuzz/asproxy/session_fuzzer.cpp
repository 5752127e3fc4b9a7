// The share server as the open network reaches it before a data connection is bound: command
// connections that negotiate, give passwords (right, wrong, past their tries), send messages
// and byes; data connections that present bind tokens (a welcomed client's own, another's, one
// already spent, one of the input's) from the client's own address or another; media on any
// channel, bound or not; the sweep as time passes; and the application's calls. Sockets are
// doubles with a peer address each; the receive pipeline of a bound connection is a double that
// counts what reaches it.
//
// The first byte: bit 0 a share key (the client then encrypts as it does), bit 1 an access
// code, bit 2 refuse when busy. Then steps, each an operation byte and what it reads:
//   0  a command connection from peer (next byte: one of three addresses)
//   1  command n (next byte) negotiates; 2 it answers the password (bit 0 of the next byte:
//      right); 3 it sends a client message (a length byte and bytes); 4 it says bye
//   5  a data connection from peer (next byte)
//   6  data connection n (next byte) presents a token (next byte: 0-2 command m's, also when
//      spent; 3 the input's, a length byte and bytes)
//   7  data connection n sends on a channel (channel byte, length byte, bytes)
//   8  time passes (next byte × 256 ms) and the sweep runs; 9 a connection (next byte) closes
//   10 the application ends the sessions, broadcasts data, sets a data block, adds or removes a
//      render target, the CPU monitor runs, or a bound connection's pipeline sends, reports its
//      first frame and plays audio (next byte picks; then a length byte and bytes)
// What must hold: a data connection is bound exactly when it presents the unspent token of a
// welcomed command connection from its own address; nothing reaches a pipeline before its
// connection is bound; no command connection from an address the server has locked out is
// welcomed.
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "asproxy/asp_command.h"
#include "asproxy/asproxy_cmd_adaptor.h"
#include "asproxy/asproxy_data_adaptor.h"
#include "asproxy/asproxy_server.h"
#include "asproxy/share_cipher.h"
#include "tests/asproxy/share_socket_double.h"

namespace {

const std::vector<uint8_t> kKey(32, 0x5a);
const std::vector<uint8_t> kIv(12, 0x33);
const char kCode[] = "fuzzcode";
const char* const kPeers[] = {"192.0.2.7", "192.0.2.8", "198.51.100.9"};

class counting_pipeline final : public asproxy_receive_pipeline_it {
public:
    explicit counting_pipeline(size_t* messages) : messages_(messages) {}
    void on_message(uint8_t, const uint8_t*, size_t) override { ++*messages_; }
    void attach_video_sink(Corvane::IVideoInput*) override {}
    void detach_video_sink(Corvane::IVideoInput*) override {}
    void set_playout_device(int32_t) override {}

private:
    size_t* messages_;
};

struct reader {
    const uint8_t* data;
    size_t size;
    size_t at;
    bool done() const { return at >= size; }
    uint8_t u8() { return at < size ? data[at++] : 0; }
    std::string bytes() {
        size_t n = u8();
        n = std::min(n, size - at);
        std::string out(reinterpret_cast<const char*>(data + at), n);
        at += n;
        return out;
    }
};

std::unique_ptr<share_aead_encryptor_t> client_cipher(bool keyed,
                                                      share_connection_cipher_t::connection kind) {
    if (!keyed) return nullptr;
    uint8_t key[32];
    share_derive_key(kind, share_key_material_t{kKey, kIv}, key);
    return share_aead_encryptor_t::create(key);
}

std::string seal(share_aead_encryptor_t* cipher, const std::string& text) {
    if (!cipher) return text;
    const uint8_t* out = nullptr;
    size_t n = 0;
    if (!cipher->encrypt(reinterpret_cast<const uint8_t*>(text.data()), text.size(), &out, &n)) std::abort();
    return std::string(reinterpret_cast<const char*>(out), n);
}

struct command_client {
    tvn::ref_auto_ptr<share_test::socket_double> socket;
    tvn::ref_auto_ptr<asproxy_cmd_adaptor> adaptor;
    std::unique_ptr<share_aead_encryptor_t> cipher;
    std::string peer;
    std::string last_token;  // the one it was welcomed with
    bool peer_closed = false;
    bool open() const { return !peer_closed && !socket->closed && !adaptor->closing(); }
    void send(const std::string& text) {
        const std::string sealed = seal(cipher.get(), text);
        adaptor->receive(reinterpret_cast<const uint8_t*>(sealed.data()), sealed.size());
    }
};

struct data_client {
    tvn::ref_auto_ptr<share_test::socket_double> socket;
    tvn::ref_auto_ptr<asproxy_data_adaptor> adaptor;
    std::unique_ptr<share_aead_encryptor_t> cipher;
    std::string peer;
    bool bound = false;
    size_t messages = 0;  // what reached its pipeline
    bool peer_closed = false;
    bool open() const { return !peer_closed && !socket->closed && !adaptor->closing(); }
    void send(const std::string& clear) {
        const std::string sealed = seal(cipher.get(), clear);
        adaptor->receive(reinterpret_cast<const uint8_t*>(sealed.data()), sealed.size());
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const uint8_t flags = data[0];
    const bool keyed = flags & 1;
    int64_t now = 5000;
    std::map<asproxy_pipeline_host_it*, size_t*> counters;
    asproxy_server_options options;
    options.clock = [&now] { return now; };
    options.make_pipeline = [&counters](asproxy_pipeline_host_it* host, bool,
                                        bool) -> std::unique_ptr<asproxy_receive_pipeline_it> {
        const auto found = counters.find(host);
        if (found == counters.end()) std::abort();  // a pipeline for a connection nobody made
        return std::make_unique<counting_pipeline>(found->second);
    };
    const tvn::ref_auto_ptr<asproxy_server> server(new asproxy_server(nullptr, options));
    if (keyed) server->set_share_key(kKey.data(), kKey.size(), kIv.data(), kIv.size());
    if (flags & 2) server->set_access_code(kCode);
    server->set_refuse_when_busy(flags & 4 ? 1 : 0);
    server->set_screen_size(1280, 720);

    std::vector<std::unique_ptr<command_client>> commands;
    std::vector<std::unique_ptr<data_client>> datas;
    reader in{data, size, 1};
    for (int steps = 0; !in.done() && steps < 48; ++steps) {
        const uint8_t op = in.u8() % 11;
        switch (op) {
            case 0: {
                if (commands.size() >= 4) break;
                auto c = std::make_unique<command_client>();
                c->peer = kPeers[in.u8() % 3];
                c->socket = tvn::ref_auto_ptr<share_test::socket_double>(
                    new share_test::socket_double(c->peer.c_str()));
                c->adaptor = tvn::ref_auto_ptr<asproxy_cmd_adaptor>(new asproxy_cmd_adaptor(server.get()));
                c->cipher = client_cipher(keyed, share_connection_cipher_t::connection::command);
                c->adaptor->on_accept(0, c->socket.get(), nullptr);
                commands.push_back(std::move(c));
                break;
            }
            case 1:
            case 2:
            case 3:
            case 4: {
                const uint8_t which = in.u8();
                if (commands.empty()) break;
                command_client& c = *commands[which % commands.size()];
                const bool locked = server->locked_out(c.peer), was_welcomed = c.adaptor->welcomed();
                if (op == 1) c.send(asp_command_writer("negotiate").ele("ext ver", uint64_t{1}).payload());
                if (op == 2)
                    c.send(asp_command_writer("authenticate")
                               .attribute("pwd", (which & 1) ? kCode : "wrongcode")
                               .payload());
                if (op == 3) {
                    const std::string bytes = in.bytes();
                    c.send(
                        asp_command_writer("message")
                            .ele_bytes("data", reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size())
                            .payload());
                }
                if (op == 4) c.send(asp_command_writer("bye").payload());
                if (locked && !was_welcomed && c.adaptor->welcomed())
                    std::abort();  // welcomed while locked out
                if (c.adaptor->welcomed())
                    c.last_token = c.last_token.empty() ? c.adaptor->token() : c.last_token;
                break;
            }
            case 5: {
                if (datas.size() >= 4) break;
                auto d = std::make_unique<data_client>();
                d->peer = kPeers[in.u8() % 3];
                d->socket = tvn::ref_auto_ptr<share_test::socket_double>(
                    new share_test::socket_double(d->peer.c_str()));
                d->adaptor = tvn::ref_auto_ptr<asproxy_data_adaptor>(new asproxy_data_adaptor(server.get()));
                d->cipher = client_cipher(keyed, share_connection_cipher_t::connection::data);
                counters[d->adaptor.get()] = &d->messages;
                d->adaptor->on_accept(0, d->socket.get(), nullptr);
                datas.push_back(std::move(d));
                break;
            }
            case 6: {
                const uint8_t which = in.u8(), whose = in.u8();
                std::string token;
                if (whose % 4 == 3) {
                    token = in.bytes();
                } else if (!commands.empty()) {
                    token = commands[whose % commands.size()]->last_token;
                }
                if (datas.empty()) break;
                data_client& d = *datas[which % datas.size()];
                // The one the token may bind with: a welcomed, open command connection that still
                // holds it, from the data connection's own address.
                bool may_bind = false;
                for (const auto& c : commands) {
                    if (!token.empty() && token.find('\0') == std::string::npos && c->adaptor->welcomed() &&
                        c->open() && c->adaptor->token() == token && c->peer == d.peer)
                        may_bind = true;
                }
                const bool closing = !d.open();
                const size_t pairs = server->pair_count();
                d.send(std::string(1, '\0') + token);
                const bool bound_now = server->pair_count() > pairs;
                if (!d.bound && !closing && bound_now != may_bind) std::abort();
                if (d.bound && bound_now) std::abort();  // bound twice
                d.bound = d.bound || bound_now;
                break;
            }
            case 7: {
                const uint8_t which = in.u8(), channel = in.u8();
                const std::string payload = in.bytes();
                if (datas.empty()) break;
                data_client& d = *datas[which % datas.size()];
                const size_t before = d.messages;
                d.send(std::string(1, static_cast<char>(channel)) + payload);
                if (d.messages != before && (!d.bound || channel == 0)) std::abort();
                break;
            }
            case 8:
                now += int64_t{in.u8()} * 256;
                server->run_sweep();
                break;
            case 9: {
                const uint8_t which = in.u8();
                if ((which & 1) && !commands.empty()) {
                    command_client& c = *commands[(which >> 1) % commands.size()];
                    c.adaptor->on_close(0, c.socket.get());
                    c.peer_closed = true;
                } else if (!datas.empty()) {
                    data_client& d = *datas[(which >> 1) % datas.size()];
                    d.adaptor->on_close(0, d.socket.get());
                    d.peer_closed = true;
                }
                break;
            }
            default: {
                const uint8_t which = in.u8();
                const std::string bytes = in.bytes();
                const auto* raw = reinterpret_cast<const uint8_t*>(bytes.data());
                static int node;  // a render target: the server only stores and compares it
                auto* sink = reinterpret_cast<Corvane::IVideoInput*>(&node);
                switch (which % 7) {
                    case 0:
                        server->end_sessions(which);
                        break;
                    case 1:
                        server->broadcast_data(raw, bytes.size());
                        break;
                    case 2:
                        server->set_data_block(raw, bytes.size());
                        break;
                    case 3:
                        server->add_video_sink(sink);
                        server->set_playout_device(which);
                        break;
                    case 4:
                        server->remove_video_sink(sink);
                        server->set_permit_text(bytes);
                        break;
                    case 5:
                        server->run_monitor();
                        break;
                    default:
                        // What a bound connection's pipeline does through its connection.
                        for (auto& d : datas) {
                            if (!d->bound) continue;
                            asproxy_pipeline_host_it* host = d->adaptor.get();
                            host->send_on_channel(2, raw, bytes.size());
                            host->first_video_frame();
                            host->pipeline_now_ms();
                            host->audio_block(48000, 2, 16, raw,
                                              static_cast<int32_t>(bytes.size() & ~size_t{3}));
                        }
                        break;
                }
                break;
            }
        }
    }
    for (auto& c : commands)
        c->adaptor->on_close(0, c->socket.get());
    for (auto& d : datas)
        d->adaptor->on_close(0, d->socket.get());
    return 0;
}
