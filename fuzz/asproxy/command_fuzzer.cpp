// Arbitrary payloads into a share command adaptor on a socket double, in every state a client
// can bring it to: just accepted, negotiated (asked for the password), welcomed, and closing
// after a bye; with and without a share key and an access code. The first byte chooses:
//   bit 0  a share key is set; bit 1  the payloads are encrypted under it as a client would
//   bit 2  an access code is set;  bits 3-4  the state reached first
// The rest is a list of messages, each a 16-bit big-endian length and its bytes. Every
// command the adaptor sends must be whole XML that parses back.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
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

std::string seal(share_aead_encryptor_t* client, const std::string& text) {
    if (!client) return text;
    const uint8_t* out = nullptr;
    size_t n = 0;
    if (!client->encrypt(reinterpret_cast<const uint8_t*>(text.data()), text.size(), &out, &n)) std::abort();
    return std::string(reinterpret_cast<const char*>(out), n);
}

void feed(asproxy_cmd_adaptor* cmd, const std::string& message) {
    cmd->receive(reinterpret_cast<const uint8_t*>(message.data()), message.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const uint8_t flags = data[0];
    const bool keyed = flags & 1;
    const bool encrypt = keyed && (flags & 2);
    const int state = (flags >> 3) & 3;

    asproxy_server_options options;
    options.clock = [] { return int64_t{5000}; };
    const tvn::ref_auto_ptr<asproxy_server> server(new asproxy_server(nullptr, options));
    if (keyed) server->set_share_key(kKey.data(), kKey.size(), kIv.data(), kIv.size());
    if (flags & 4) server->set_access_code(kCode);
    server->set_screen_size(1280, 720);

    std::unique_ptr<share_aead_encryptor_t> client;
    if (keyed) {
        uint8_t key[32];
        share_derive_key(share_connection_cipher_t::connection::command, share_key_material_t{kKey, kIv}, key);
        client = share_aead_encryptor_t::create(key);
    }
    const tvn::ref_auto_ptr<share_test::socket_double> socket(new share_test::socket_double);
    const tvn::ref_auto_ptr<asproxy_cmd_adaptor> cmd(new asproxy_cmd_adaptor(server.get()));
    cmd->on_accept(0, socket.get(), nullptr);
    if (state >= 1)
        feed(cmd.get(), seal(client.get(), asp_command_writer("negotiate").ele("ext ver", uint64_t{1}).payload()));
    if (state >= 2 && (flags & 4))
        feed(cmd.get(), seal(client.get(), asp_command_writer("authenticate").attribute("pwd", kCode).payload()));
    if (state == 3) feed(cmd.get(), seal(client.get(), asp_command_writer("bye").payload()));

    size_t at = 1;
    while (at + 2 <= size) {
        const size_t n = std::min<size_t>((size_t{data[at]} << 8) | data[at + 1], size - at - 2);
        const std::string payload(reinterpret_cast<const char*>(data + at + 2), n);
        feed(cmd.get(), encrypt ? seal(client.get(), payload) : payload);
        at += 2 + n;
    }
    // Unencrypted commands must be whole XML.
    if (!keyed) {
        for (const std::string& sent : socket->sent) {
            if (sent.empty() || sent.back() != '\0' || !asp_command::parse(
                                                           reinterpret_cast<const uint8_t*>(sent.data()), sent.size()))
                std::abort();
        }
    }
    cmd->on_close(0, socket.get());
    return 0;
}
