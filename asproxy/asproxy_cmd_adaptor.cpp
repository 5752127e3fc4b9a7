/*
 * Runs the server side of a share client's command dialogue, from the first offer through the
 * codec and access code checks to relayed messages. A decrypted message enters at handle, which
 * turns away locked-out addresses, and dispatch picks the handler by command name. Three members
 * hold the progress: negotiated_ is set once, expected_code_ is filled while a password question
 * is open, and welcomed_ opens the way for messages. Replies leave through send_command, while the
 * server object decides on admission, lock-out and session end.
 */
#include "asproxy/asproxy_cmd_adaptor.h"

#include <memory>
#include <string_view>
#include <vector>

#include "asproxy/asp_command.h"
#include "asproxy/asproxy_server.h"
#include "common/platform/net/socket_ctx.h"
#include "common/platform/util/log.h"

namespace {

constexpr std::string_view kSupportedCodecs[] = {"opus", "silk"};
constexpr char kServerCodecs[] = "opus;silk;";
constexpr uint32_t kServerProfile = 3;
constexpr uint32_t kServerExtVer = 1;

// Items end with ";"; text after the last ";" is not an item.
bool codec_supported(std::string_view list) {
    // With "aac;opus;" the first pass compares "aac" and cuts four characters, leaving "opus;",
    // whose item matches. A bare "opus" has no ";" and yields false, as does an empty list.
    for (size_t end = list.find(';'); end != std::string_view::npos; end = list.find(';')) {
        const std::string_view item = list.substr(0, end);
        for (std::string_view s : kSupportedCodecs)
            if (item == s) return true;
        list.remove_prefix(end + 1);
    }
    return false;
}

}  // namespace

asproxy_cmd_adaptor::asproxy_cmd_adaptor(asproxy_server* server)
    : asproxy_connection_adaptor(server, share_connection_cipher_t::connection::command,
                                 "asproxy_cmd_adaptor") {}

asproxy_cmd_adaptor::~asproxy_cmd_adaptor() = default;

void asproxy_cmd_adaptor::accepted(tvn::async_socket_it* socket) {
    tvn::socket_ctx_t* local = nullptr;
    if (socket->get_opt(tvn::sock_opt::local_ctx, &local) == 0 && local) local_ = local->get_display_addr();
    server_->register_command(this);
    // Under a share key nothing goes out before the client's first message fixed the cipher.
    if (cipher_->current() == share_connection_cipher_t::scheme::undecided) return;
    // Reached only with the cipher already settled, so a refusal can go out here; with a share key
    // the same check waits for handle.
    if (server_->locked_out(peer())) {
        server_->refuse_locked_out(this);
        return;
    }
    send_negotiate();
}

void asproxy_cmd_adaptor::report_closed() {
    server_->connection_closed(this);
}

void asproxy_cmd_adaptor::handle(const clear_message& message) {
    // A connection opened before its address was locked out guesses no further.
    if (!welcomed_ && server_->locked_out(peer())) {
        server_->refuse_locked_out(this);
        return;
    }
    // The decrypted text lives in the cipher's buffer, which the negotiate below reuses.
    const std::vector<uint8_t> clear(message.text, message.text + message.length);
    // Our negotiate has to leave before the client's command is worked on, or an answer to that
    // command would overtake it.
    if (message.chose_cipher) send_negotiate();
    dispatch(clear.data(), clear.size());
}

void asproxy_cmd_adaptor::dispatch(const uint8_t* text, size_t length) {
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
    // The code is copied here, so every answer on this connection is compared with the code as it
    // stood at negotiation. An empty one means no question is asked.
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
        server_->right_code(peer());
        // Clearing the code closes the question: a repeated authenticate fails the test at the top
        // even while the client is not yet welcomed.
        expected_code_.clear();
        server_->admit(this);
        return;
    }
    // True for the wrong answer that locks the address out. After any other wrong answer
    // expected_code_ stays in place, so the client can answer the new question on this connection.
    if (server_->wrong_code(peer())) {
        TVN_LOG(WARNING, "asproxy_cmd_adaptor too many wrong access codes from " << peer().c_str()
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
    // A message without a data element is still passed on, as zero bytes.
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
    // The lower profile wins: a client at 2 gets 2, one at 5 gets 3.
    w.ele("as profile", uint64_t{as_profile_ <= kServerProfile ? as_profile_ : kServerProfile});
    // The last number is followed by a comma too: 1920 by 1080 goes out as "1920,1080,".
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
    // The step through uint32_t keeps a negative load within 32 bits: -1 is written as 4294967295
    // and not sign-extended to 64 bits.
    return send_command(asp_command_writer("monitor").ele("cpu", uint64_t{static_cast<uint32_t>(load)}).payload());
}

int asproxy_cmd_adaptor::send_message(const uint8_t* bytes, size_t length) {
    return send_command(asp_command_writer("message").ele_bytes("data", bytes, length).payload());
}

int asproxy_cmd_adaptor::send_command(const std::string& payload) {
    // The size counts the NUL that payload() appended, so the terminator is encrypted and sent
    // with the text.
    return send_sealed(reinterpret_cast<const uint8_t*>(payload.data()), payload.size());
}

void asproxy_cmd_adaptor::close() {
    if (!socket_) return;
    // The member is emptied before the socket is closed, so a send or second close arriving during
    // the call finds no socket and returns.
    const tvn::ref_auto_ptr<tvn::async_socket_it> socket = std::move(socket_);
    socket->close(0);
}
