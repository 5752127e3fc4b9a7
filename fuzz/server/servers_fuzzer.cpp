// The receiver's AirPlay servers as the network reaches them before anyone is let in: the
// control server (7000), the AirPlay server (5000) and the mirroring server (7100), each
// started (listening on no port) on the application worker as the program runs them, with the
// per-session media server of the control server behind them. Connections come through each
// server's own listening adaptor, which makes the connection's transport, over the servers'
// socket doubles (tests/asproxy), which have a peer address each and keep what is sent; datagrams reach the
// media server's adaptor on sockets of the session's media ports.
//
// The first byte: bit 0 a pairing code in force (1234), bit 1 the servers keep one connection per
// address and three in all (else their defaults). Then steps, each an operation byte and what
// it reads:
//   0  a connection to a server (next byte: the server, modulo 3) from a peer (next byte: one
//      of three addresses)
//   1  bytes on connection n (next byte), a 16-bit length and that many bytes
//   2  a whole request on connection n: method and target picked by the next byte, CSeq, and
//      a body (a length byte and bytes) with its right Content-Length
//   3  connection n is closed by its peer
//   4  the media server takes connection n (control, next byte) as its session
//   5  a datagram to the media server on port base + k (next byte, modulo 5) from a peer
//      (next byte), a length byte and bytes
//   6  the guard's clock moves on (next byte × 1 s); 7 the application core's calls (next byte
//      picks: a new pairing code, display sizes, the counts, closing the sessions)
// What must hold: no server keeps more connections than its limit or more from one address
// than the address limit; a sender the code guard refuses keeps no connection; a mirroring
// connection from an address with no control connection is refused at once; a media datagram
// from any address but the session's sender is refused; and every reply the servers send ends
// its header block and carries exactly the body its Content-Length names.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/platform/util/msg_db.h"
#include "common/platform/util/thread_mgr.h"
#include "fuzz/support/on_thread.h"
#include "server/mv_airplay_mirror_server.h"
#include "server/mv_airplay_server.h"
#include "server/mv_airtune_server.h"
#include "server/mv_av_server.h"
#include "server/mv_server_protocol.h"
#include "tests/asproxy/share_socket_double.h"

namespace {

const char* const kPeers[] = {"192.0.2.7", "192.0.2.8", "198.51.100.9"};

class quiet_events final : public mv_server_sink {
public:
    int32_t on_server_event(mv_server_event, int32_t, void*, int32_t) override { return 0; }
};

struct servers {
    std::string home;
    tvn::ref_auto_ptr<tvn::thread_wrapper_t> worker;
    quiet_events events;
    mv_server_config config;
    tvn::ref_auto_ptr<mv_airtune_server> control;
    tvn::ref_auto_ptr<mv_airplay_server> airplay;
    tvn::ref_auto_ptr<mv_airplay_mirror_server> mirror;
    int64_t now_ms = 1000;

    servers() {
        char folder[] = "/tmp/vx-servers-fuzz-XXXXXX";
        home = mkdtemp(folder);
        setenv("XDG_CONFIG_HOME", home.c_str(), 1);
        setenv("XDG_CACHE_HOME", home.c_str(), 1);
        if (tvn::util_init() != 0) std::abort();
        worker = tvn::thread_mgr_t::instance()->spawn(tvn::thread_flag::event | tvn::thread_flag::coalesce,
                                                      8192, tvn::thread_type::user, true, "vexo.user");
        if (!worker) std::abort();
        config.sink = &events;
        config.flags = 1;  // no DNS-SD announcement
        control = tvn::make_ref<mv_airtune_server>(worker.get());
        airplay = tvn::make_ref<mv_airplay_server>(worker.get());
        mirror = tvn::make_ref<mv_airplay_mirror_server>(worker.get());
        control->set_port(0);
        airplay->set_port(0);
        mirror->set_port(0);
        control->code_guard().set_clock([this] { return now_ms; });
        if (!control->start(nullptr, "Fuzz", &config) || !airplay->start(nullptr, "Fuzz", &config) ||
            !mirror->start(&config))
            std::abort();
        run([] {});
        if (!control->media_server()) std::abort();
    }

    ~servers() {
        std::error_code ignored;
        std::filesystem::remove_all(home, ignored);
    }

    // fn on the worker, waited for; what was posted to it before has run by then.
    void run(const std::function<void()>& fn) { fuzz_support::run_on(worker.get(), fn); }
};

servers& the_servers() {
    static servers s;
    return s;
}

struct reader {
    const uint8_t* data;
    size_t size;
    size_t at = 0;
    bool done() const { return at >= size; }
    uint8_t u8() { return at < size ? data[at++] : 0; }
    std::string bytes(size_t n) {
        n = std::min(n, size - at);
        std::string out(reinterpret_cast<const char*>(data + at), n);
        at += n;
        return out;
    }
};

struct connection {
    int server = 0;  // 0 control, 1 AirPlay, 2 mirroring, 3 media
    std::string peer;
    tvn::ref_auto_ptr<share_test::socket_double> socket;
    size_t checked = 0;  // bytes of `sent` already checked
};

// The replies in `sent` from `from` on: each a header block and the body its Content-Length
// names; a head that has not fully arrived is left for later. The offset checked up to.
size_t check_replies(const std::string& sent, size_t from) {
    while (from < sent.size()) {
        const size_t end = sent.find("\r\n\r\n", from);
        if (end == std::string::npos) return from;
        const std::string_view head(sent.data() + from, end + 2 - from);
        if (head.rfind("RTSP/1.0 ", 0) != 0 && head.rfind("HTTP/1.", 0) != 0 &&
            head.find(" HTTP/1.1\r\n") == std::string::npos)
            std::abort();
        size_t declared = 0;
        if (const size_t at = head.find("\r\nContent-Length: "); at != std::string_view::npos) {
            for (size_t i = at + 18; i < head.size() && head[i] >= '0' && head[i] <= '9'; ++i)
                declared = declared * 10 + static_cast<size_t>(head[i] - '0');
        }
        if (sent.size() < end + 4 + declared) std::abort();  // a body cut short
        from = end + 4 + declared;
    }
    return from;
}

std::string request_text(uint8_t pick, int cseq, const std::string& body) {
    static const char* const kStarts[] = {"OPTIONS * RTSP/1.0",
                                          "GET /info RTSP/1.0",
                                          "POST /pair-setup RTSP/1.0",
                                          "POST /pair-verify RTSP/1.0",
                                          "POST /pair-setup-pin RTSP/1.0",
                                          "POST /pair-pin-start RTSP/1.0",
                                          "SETUP rtsp://x/1 RTSP/1.0",
                                          "ANNOUNCE rtsp://x/1 RTSP/1.0",
                                          "RECORD rtsp://x/1 RTSP/1.0",
                                          "POST /stream HTTP/1.1",
                                          "POST /reverse HTTP/1.1",
                                          "GET /server-info HTTP/1.1",
                                          "POST /play HTTP/1.1",
                                          "TEARDOWN rtsp://x/1 RTSP/1.0",
                                          "GET_PARAMETER rtsp://x/1 RTSP/1.0",
                                          "POST /fp-setup RTSP/1.0"};
    std::string text = kStarts[pick % 16];
    text += "\r\nCSeq: " + std::to_string(cseq) + "\r\n";
    if (pick & 0x10)
        text +=
            "Authorization: Digest username=\"AirPlay\", realm=\"airplay\", nonce=\"x\", uri=\"*\", "
            "response=\"0\"\r\n";
    if (pick & 0x20) text += "X-Apple-Session-ID: 1\r\nUpgrade: PTTH/1.0\r\n";
    text += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    servers& s = the_servers();
    const uint8_t flags = data[0];
    std::vector<connection> connections;
    s.run([&] {
        mv_pairing_state::instance().renew_code((flags & 1) ? "1234" : "");
        const uint32_t limit = (flags & 2) ? 3 : mv_server::kDefaultConnectionLimit;
        const uint32_t per_address = (flags & 2) ? 1 : mv_server::kDefaultAddressLimit;
        for (mv_server* server :
             {static_cast<mv_server*>(s.control.get()), static_cast<mv_server*>(s.airplay.get()),
              static_cast<mv_server*>(s.mirror.get())}) {
            server->set_connection_limit(limit);
            server->set_address_limit(per_address);
        }
    });
    mv_server* const by_kind[] = {s.control.get(), s.airplay.get(), s.mirror.get(),
                                  s.control->media_server()};
    reader in{data, size, 1};
    int cseq = 0;
    for (int steps = 0; !in.done() && steps < 48; ++steps) {
        const uint8_t op = in.u8() % 8;
        s.run([&] {
            switch (op) {
                case 0: {
                    if (connections.size() >= 12) return;
                    connection c;
                    c.server = in.u8() % 3;
                    c.peer = kPeers[in.u8() % 3];
                    static const uint32_t kPorts[] = {7000, 5000, 7100};
                    c.socket = tvn::make_ref<share_test::socket_double>(
                        c.peer.c_str(), uint16_t{40000}, static_cast<uint16_t>(kPorts[c.server]));
                    const bool refused_sender = c.server == 0 && s.control->code_guard().refused(c.peer);
                    bool has_control = false;
                    for (const connection& o : connections)
                        has_control = has_control || (o.server == 0 && o.peer == c.peer && !o.socket->closed);
                    if (c.server == 0)
                        tvn::make_ref<mv_airtune_server_adaptor>(s.control.get())
                            ->on_accept(0, c.socket.get(), nullptr);
                    if (c.server == 1)
                        tvn::make_ref<mv_airplay_server_adaptor>(s.airplay.get())
                            ->on_accept(0, c.socket.get(), nullptr);
                    if (c.server == 2)
                        tvn::make_ref<mv_airplay_mirror_server_adaptor>(s.mirror.get())
                            ->on_accept(0, c.socket.get(), nullptr);
                    if (refused_sender && !c.socket->closed) std::abort();  // the guard refuses the sender
                    if (c.server == 2 && !has_control && !c.socket->closed) std::abort();
                    connections.push_back(std::move(c));
                    break;
                }
                case 1:
                case 2: {
                    const uint8_t which = in.u8();
                    std::string bytes;
                    if (op == 1) {
                        const size_t n = static_cast<size_t>(in.u8()) << 8 | in.u8();
                        bytes = in.bytes(n);
                    } else {
                        const uint8_t pick = in.u8();
                        bytes = request_text(pick, ++cseq, in.bytes(in.u8()));
                    }
                    if (connections.empty()) return;
                    connections[which % connections.size()].socket->deliver(bytes);
                    break;
                }
                case 3: {
                    const uint8_t which = in.u8();
                    if (!connections.empty()) connections[which % connections.size()].socket->peer_closes();
                    break;
                }
                case 4: {
                    const uint8_t which = in.u8();
                    if (connections.empty()) return;
                    connection& c = connections[which % connections.size()];
                    if (c.server != 0 || c.socket->closed) return;
                    // As the control server does for a session set up (without opening the
                    // listeners: the datagrams come through the media server's adaptor here).
                    auto* transport = dynamic_cast<tvn::async_socket_it*>(c.socket->get_sink());
                    const uint32_t base = mv_av_server::port_base();
                    if (transport)
                        s.control->media_server()->set_active_connection(
                            transport, {base + 1, base + 2, base, base + 4, base + 3});
                    break;
                }
                case 5: {
                    const uint8_t port = in.u8() % 5, peer = in.u8();
                    const std::string bytes = in.bytes(in.u8());
                    mv_av_server* media = s.control->media_server();
                    const air_media_ports ports = media->session_ports();
                    connection c;
                    c.server = 3;
                    c.peer = kPeers[peer % 3];
                    c.socket = tvn::make_ref<share_test::socket_double>(
                        c.peer.c_str(), uint16_t{40000}, static_cast<uint16_t>(ports[2] + port));
                    auto adaptor = tvn::make_ref<mv_av_server_adaptor>(media);
                    adaptor->on_accept(0, c.socket.get(), nullptr);
                    std::string expected;
                    if (tvn::async_socket_it* active = media->active_connection()) {
                        tvn::socket_ctx_t* ctx = nullptr;
                        if (active->get_opt(tvn::sock_opt::peer_ctx, &ctx) == 0 && ctx)
                            expected = ctx->get_display_addr();
                    }
                    if (c.peer != expected && !c.socket->closed)
                        std::abort();  // a stranger feeds the session
                    c.socket->deliver(bytes);
                    c.socket->peer_closes();
                    c.socket->forget_sink();
                    break;
                }
                case 6:
                    s.now_ms += int64_t{in.u8()} * 1000;
                    break;
                default: {
                    // The application core's calls.
                    const uint8_t pick = in.u8();
                    int32_t sizes[4];
                    switch (pick % 4) {
                        case 0:
                            s.control->post_pairing_code("4321");
                            break;
                        case 1:
                            s.control->set_display_size(pick, 720, 0, 1080);
                            s.control->get_sizes(sizes);
                            break;
                        case 2:
                            s.control->media_connection_count();
                            s.control->count_session_members();
                            s.mirror->active_connection();
                            break;
                        default:
                            s.mirror->close_sessions(pick);
                            s.airplay->close_sessions(pick);
                            break;
                    }
                    break;
                }
            }
            // The limits hold after every step.
            for (mv_server* server : by_kind) {
                if (!server) continue;
                if (server != by_kind[3] && server->connection_count() > server->connection_limit())
                    std::abort();
            }
            std::map<std::pair<int, std::string>, size_t> per_address;
            for (const connection& c : connections)
                if (!c.socket->closed && c.server < 3) ++per_address[{c.server, c.peer}];
            for (const auto& [key, count] : per_address)
                if (count > by_kind[key.first]->address_limit()) std::abort();
            // On the worker too: its timers and messages send on these sockets.
            for (connection& c : connections)
                c.checked = check_replies(c.socket->all_sent(), c.checked);
        });
    }
    s.run([&] {
        for (connection& c : connections)
            c.socket->peer_closes();
        s.control->media_server()->set_active_connection(nullptr, {});
        for (connection& c : connections)
            c.socket->forget_sink();
    });
    return 0;
}
