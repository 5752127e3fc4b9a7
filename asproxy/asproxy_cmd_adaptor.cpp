#include "asproxy/asproxy_cmd_adaptor.h"

#include <string_view>

#include "asproxy/asp_command.h"
#include "asproxy/asproxy_data_adaptor.h"
#include "asproxy/asproxy_server.h"
#include "common/platform/net/socket_ctx.h"
#include "common/platform/util/log.h"
#include "common/platform/util/msg_db.h"
#include "common/platform/util/result.h"

namespace {

constexpr std::string_view kSupportedCodecs[] = {"opus", "silk"};
constexpr char kServerCodecs[] = "opus;silk;";
constexpr uint32_t kServerProfile = 3;
constexpr uint32_t kServerExtVer = 1;
constexpr int kNoChain = 2;
constexpr int kNoSocket = 25;

// Items end with ";"; text after the last ";" is not an item.
bool codec_supported(std::string_view list) {
    for (size_t end = list.find(';'); end != std::string_view::npos; end = list.find(';')) {
        const std::string_view item = list.substr(0, end);
        for (std::string_view s : kSupportedCodecs)
            if (item == s) return true;
        list.remove_prefix(end + 1);
    }
    return false;
}

// Keeps the adaptor alive through a call that may drop the server's references to it, and
// hands the events the call queued to the sink once the lock is released.
class handler_scope {
public:
    handler_scope(asproxy_cmd_adaptor* self, asproxy_server* server) : self_(self), server_(server) {}
    ~handler_scope() { server_->flush_events(); }

private:
    tvn::ref_auto_ptr<asproxy_cmd_adaptor> self_;
    tvn::ref_auto_ptr<asproxy_server> server_;
};

}  // namespace

std::string asproxy_peer_address(tvn::async_socket_it* socket) {
    tvn::socket_ctx_t* peer = nullptr;
    if (!socket || socket->get_opt(tvn::sock_opt::peer_ctx, &peer) != 0 || !peer) return {};
    return peer->get_display_addr();
}

asproxy_cmd_adaptor::asproxy_cmd_adaptor(asproxy_server* server) : server_(server) {}

asproxy_cmd_adaptor::~asproxy_cmd_adaptor() = default;

void* asproxy_cmd_adaptor::query(uint32_t id, uint32_t version) {
    return ref_count_t<tvn::null_lock>::query(id, version);
}

void asproxy_cmd_adaptor::on_accept(int32_t result, tvn::async_socket_it* socket, tvn::thread_wrapper_t*) {
    if (result != 0 || !socket) return;
    handler_scope scope(this, server_.get());
    tvn::lock_guard_t guard(asproxy_server::lock());
    cipher_ = server_->make_cipher(share_connection_cipher_t::connection::command);
    socket_ = socket;
    peer_ = asproxy_peer_address(socket);
    tvn::socket_ctx_t* local = nullptr;
    if (socket->get_opt(tvn::sock_opt::local_ctx, &local) == 0 && local) local_ = local->get_display_addr();
    accept_ms_ = server_->now_ms();
    server_->register_command(this);
    // Under a share key nothing goes out before the client's first message fixed the cipher.
    if (cipher_->current() == share_connection_cipher_t::scheme::undecided) return;
    if (server_->locked_out(peer_)) {
        server_->refuse_locked_out(this);
        return;
    }
    send_negotiate();
}

int asproxy_cmd_adaptor::on_data_indicate(tvn::msg_db_t* chain, tvn::async_socket_it*, tvn::socket_ctx_t*) {
    if (!chain) return kNoChain;
    std::vector<uint8_t> bytes(chain->length());
    if (!bytes.empty()) chain->read_at(bytes.data(), static_cast<uint32_t>(bytes.size()), 0);
    return receive(bytes.data(), bytes.size());
}

void asproxy_cmd_adaptor::on_close(int32_t, tvn::async_socket_it*) {
    handler_scope scope(this, server_.get());
    server_->connection_closed(this);
}

int asproxy_cmd_adaptor::receive(const uint8_t* payload, size_t length) {
    handler_scope scope(this, server_.get());
    tvn::lock_guard_t guard(asproxy_server::lock());
    if (closing_) return 0;
    if (!payload && length) return kNoChain;
    if (!socket_) return kNoSocket;
    if (!cipher_) return 0;
    const bool choosing = cipher_->current() == share_connection_cipher_t::scheme::undecided;
    const uint8_t* text = nullptr;
    size_t text_length = 0;
    switch (cipher_->decrypt(payload, length, &text, &text_length)) {
        case share_connection_cipher_t::received::ok:
            break;
        case share_connection_cipher_t::received::refused:
            return 0;
        case share_connection_cipher_t::received::replayed:
            TVN_LOG(WARNING, "asproxy_cmd_adaptor a replayed message from " << peer_.c_str()
                                                                            << ": the connection is closed");
            server_->connection_closed(this);
            return 0;
    }
    // A connection opened before its address was locked out guesses no further.
    if (!welcomed_ && server_->locked_out(peer_)) {
        server_->refuse_locked_out(this);
        return 0;
    }
    // The decrypted text lives in the cipher's buffer, which the negotiate below reuses.
    const std::vector<uint8_t> clear(text, text + text_length);
    if (choosing) send_negotiate();
    handle(clear.data(), clear.size());
    return 0;
}

void asproxy_cmd_adaptor::handle(const uint8_t* text, size_t length) {
    const std::unique_ptr<asp_command> c = asp_command::parse(text, length);
    if (!c) return;
    const std::string_view cmd = c->cmd();
    if (cmd == "negotiate") {
        on_negotiate(*c);
    } else if (cmd == "authenticate") {
        on_authenticate(*c);
    } else if (cmd == "message") {
        on_message(*c);
    } else if (cmd == "bye") {
        server_->end_session(this, 0, "echo");
    }
}

void asproxy_cmd_adaptor::on_negotiate(const asp_command& c) {
    // A second "negotiate" would restart the password questions; the first one counts.
    if (negotiated_) return;
    negotiated_ = true;
    share_audio_ = c.ele_unsigned("share audio") == 1;
    as_profile_ = c.ele_unsigned("as profile");
    ext_ver_ = c.ele_unsigned("ext ver");
    if (share_audio_ && !codec_supported(c.ele("audio codec").value_or(""))) {
        server_->end_session(this, 0, "unsupport audio codec");
        return;
    }
    expected_code_ = server_->access_code();
    if (expected_code_.empty()) {
        server_->admit(this);
    } else {
        send_command(asp_command_writer("authenticate").attribute("pwd", "").payload());
    }
}

void asproxy_cmd_adaptor::on_authenticate(const asp_command& c) {
    // Only a question asked and still open is answered.
    if (!negotiated_ || expected_code_.empty() || welcomed_) return;
    const std::optional<std::string> answer = c.attribute("pwd");
    if (asproxy_server::password_matches(expected_code_, answer ? &*answer : nullptr)) {
        server_->right_code(peer_);
        expected_code_.clear();
        server_->admit(this);
        return;
    }
    if (server_->wrong_code(peer_)) {
        TVN_LOG(WARNING, "asproxy_cmd_adaptor too many wrong access codes from " << peer_.c_str()
                                                                                 << ": the address is locked out");
        server_->refuse_locked_out(this);
        return;
    }
    send_command(asp_command_writer("reauthenticate").attribute("pwd", "").payload());
}

void asproxy_cmd_adaptor::on_message(const asp_command& c) {
    // Until the client is admitted nothing of its reaches the meeting client.
    if (!welcomed_) return;
    const std::optional<std::string> body = c.ele("data");
    server_->client_message(body ? share_base64_decode(*body) : std::vector<uint8_t>());
}

void asproxy_cmd_adaptor::send_negotiate() {
    const tvn_media_machine_info_t info = server_->machine_info();
    asp_command_writer w("negotiate");
    w.node("device info",
           {{"cpu num", static_cast<uint32_t>(info.fields[tvn_media_machine_info_t::kCpuNum])},
            {"cpu freqx100", static_cast<uint32_t>(info.fields[tvn_media_machine_info_t::kCpuFreqX100])},
            {"hw info type", static_cast<uint32_t>(info.fields[tvn_media_machine_info_t::kHwInfoType])}});
    w.ele("as profile", uint64_t{kServerProfile});
    w.ele("audio codec", std::string_view(kServerCodecs));
    w.ele("client ver", std::string_view(server_->version_text()));
    w.ele("ext ver", uint64_t{kServerExtVer});
    send_command(w.payload());
}

int asproxy_cmd_adaptor::send_welcome(const std::string& token, uint32_t data_port, int32_t width, int32_t height,
                                      const std::vector<uint8_t>& data_block) {
    asp_command_writer w("welcome");
    w.ele("data ip", std::string_view());
    w.ele("data port", uint64_t{data_port});
    w.ele("bind token", std::string_view(token));
    w.ele("asdata ssrc", uint64_t{asproxy_server::kAsdataSsrc});
    w.ele("adata ssrc", uint64_t{asproxy_server::kAdataSsrc});
    w.ele("as profile", uint64_t{as_profile_ <= kServerProfile ? as_profile_ : kServerProfile});
    w.ele("srn rsln", std::to_string(width) + "," + std::to_string(height) + ",");
    w.ele_bytes("wel msg data", data_block.data(), data_block.size());
    return send_command(w.payload());
}

int asproxy_cmd_adaptor::send_bye(int32_t code, std::string_view reason, std::string_view permit) {
    asp_command_writer w("bye");
    w.attribute("reason", reason);
    if (code != 0) w.attribute("permit", permit);
    return send_command(w.payload());
}

int asproxy_cmd_adaptor::send_monitor(int32_t load) {
    return send_command(asp_command_writer("monitor").ele("cpu", uint64_t{static_cast<uint32_t>(load)}).payload());
}

int asproxy_cmd_adaptor::send_message(const uint8_t* bytes, size_t length) {
    return send_command(asp_command_writer("message").ele_bytes("data", bytes, length).payload());
}

int asproxy_cmd_adaptor::send_command(const std::string& payload) {
    if (!socket_) return kNoSocket;
    const uint8_t* out = reinterpret_cast<const uint8_t*>(payload.data());
    size_t out_length = payload.size();
    if (cipher_ && !cipher_->encrypt(out, out_length, &out, &out_length)) return kFailedEncryption;
    tvn::msg_db_t* chain = tvn::msg_db_t::alloc(static_cast<int32_t>(out_length));
    if (!chain) return tvn::rc::null_object;
    chain->write(out, static_cast<uint32_t>(out_length), nullptr);
    tvn::async_socket_param_t param;
    const int r = socket_->send_post(chain, nullptr, &param);
    chain->release();
    return r;
}

void asproxy_cmd_adaptor::close() {
    if (!socket_) return;
    const tvn::ref_auto_ptr<tvn::async_socket_it> socket = std::move(socket_);
    socket->close(0);
}
