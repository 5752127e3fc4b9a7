// Drives the socket library's outgoing tunnels for the peer checks. Every event the upper
// sink sees is printed as one line, in order ("connect 0", "data <bytes>", "close 502"), so
// that the peer script can check what came when.
//
//   tunnel_tool connect <endpoint port> <destination host> <destination port> <message> <expect>
//       a CONNECT tunnel through the endpoint on 127.0.0.1; sends message once connected
//       and waits for expect bytes (or a failure)
//   tunnel_tool dual <endpoint port> <message> <expect>
//       a two-leg GET/POST tunnel to the endpoint, the same way
//   tunnel_tool factory-connect <endpoint port> <destination host> <destination port> <message> <expect>
//   tunnel_tool factory-dual <endpoint port> <message> <expect>
//       the same tunnels as a socket of the socket factory on a context of the tunnel's kind
//       ("httpt", "httpdt"), as an application makes them
//   tunnel_tool proxy <destination port> <message> <answer> <entry>...
//       a connection to 127.0.0.1:<destination port> made by the HTTP-library connector
//       through the proxy chain of the entries ("http:host:port[:user:password]",
//       "socks4:host:port", "socks5:host:port", "direct"); when a proxy asks, the
//       application answers with the credentials <answer> ("-" for none). Afterwards it
//       prints "states" (each entry's state), "asked" (how often the application was asked)
//       and "secret" (whether a password of the run appears in the process log)
//   tunnel_tool proxy-tls <ca file> <destination port> <message> <answer> <entry>...
//       the same with a TLS handshake on the connection (the destination's certificate
//       checked against <ca file>)
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "common/platform/net/async_socket.h"
#include "common/platform/net/connector.h"
#include "common/platform/net/curl_connector.h"
#include "common/platform/net/socket_ctx.h"
#include "common/platform/net/socket_http.h"
#include "common/platform/net/socket_http_dual.h"
#include "common/platform/tp/proxy_adaptor.h"
#include "common/platform/tp/proxy_ctx.h"
#include "common/platform/tp/ssl_ctx.h"

#include "common/platform/util/mem_log_file.h"
#include "common/platform/util/msg.h"
#include "common/platform/util/msg_db.h"
#include "common/platform/util/thread_mgr.h"
#include "common/platform/util/thread_wrapper.h"

namespace {

constexpr auto kBound = std::chrono::seconds(30);

tvn::ref_auto_ptr<tvn::socket_ctx_t> ctx(const std::string& url) {
    return tvn::ref_auto_ptr<tvn::socket_ctx_t>(tvn::socket_ctx_t::create(url.c_str(), 0, -1, nullptr));
}

// Prints what it is told and lets the main thread wait for the end of the exchange.
class printing_sink final : public tvn::async_socket_sink_it, public tvn::ref_count_t<tvn::null_lock> {
public:
    // A layer's sink takes the chains it is handed; a socket's owner only reads them, the
    // socket releasing them after the call.
    explicit printing_sink(bool takes_chains = true) : takes_chains_(takes_chains) {}

    void* query(uint32_t id, uint32_t version) override {
        return ref_count_t<tvn::null_lock>::query(id, version);
    }
    // A socket of the factory reports its connect here.
    void on_accept(int32_t result, tvn::async_socket_it* socket, tvn::thread_wrapper_t* thread) override {
        on_connect_ex(result, socket, thread, nullptr);
    }
    void on_connect_ex(int32_t result, tvn::async_socket_it* socket, tvn::thread_wrapper_t*,
                       tvn::socket_ctx_t*) override {
        std::lock_guard<std::mutex> lock(m_);
        std::printf("connect %d\n", result);
        std::fflush(stdout);
        result_ = result;
        if (result == 0 && socket) socket_ = socket;
        cv_.notify_all();
    }
    int on_data_indicate(tvn::msg_db_t* chain, tvn::async_socket_it*, tvn::socket_ctx_t*) override {
        std::string bytes;
        for (tvn::msg_db_t* b = chain; b; b = b->next())
            bytes.append(reinterpret_cast<const char*>(b->rd_ptr()), b->block_length());
        if (takes_chains_) chain->release();
        std::lock_guard<std::mutex> lock(m_);
        std::printf("data %s\n", bytes.c_str());
        std::fflush(stdout);
        received_ += bytes.size();
        cv_.notify_all();
        return 0;
    }
    void on_send(int32_t, tvn::async_socket_it*) override {}
    void on_close(int32_t reason, tvn::async_socket_it*) override {
        std::lock_guard<std::mutex> lock(m_);
        std::printf("close %d\n", reason);
        std::fflush(stdout);
        closed_ = true;
        cv_.notify_all();
    }
    void on_error(int32_t, int32_t, tvn::async_socket_it*) override {}

    // The connect's result (-1 when none came in time).
    int wait_connect() {
        std::unique_lock<std::mutex> lock(m_);
        cv_.wait_for(lock, kBound, [&] { return result_ != -1; });
        return result_;
    }
    bool wait_bytes(size_t n) {
        std::unique_lock<std::mutex> lock(m_);
        return cv_.wait_for(lock, kBound, [&] { return received_ >= n || closed_; }) && received_ >= n;
    }
    tvn::async_socket_it* socket() {
        std::lock_guard<std::mutex> lock(m_);
        return socket_.get();
    }
    // Lets go of the connection (on the network thread, where its count lives).
    void drop() {
        std::lock_guard<std::mutex> lock(m_);
        socket_.release();
    }

private:
    const bool takes_chains_;
    std::mutex m_;
    std::condition_variable cv_;
    int result_ = -1;
    size_t received_ = 0;
    bool closed_ = false;
    tvn::ref_auto_ptr<tvn::async_socket_it> socket_;
};

tvn::uuid_t random_uuid() {
    tvn::uuid_t id;
    id.generate();
    return id;
}

class call_msg final : public tvn::msg_it {
public:
    explicit call_msg(std::function<void()> fn) : msg_it(0), fn_(std::move(fn)) {}
    void process() override { fn_(); }

private:
    std::function<void()> fn_;
};

bool run_on(tvn::thread_wrapper_t* thread, std::function<void()> fn) {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    auto msg = tvn::make_msg<call_msg>([&] {
        fn();
        std::lock_guard<std::mutex> lock(m);
        done = true;
        cv.notify_all();
    });
    if (thread->post_to_inbox(msg.get()) != 0) return false;
    msg.release();
    std::unique_lock<std::mutex> lock(m);
    return cv.wait_for(lock, kBound, [&] { return done; });
}

// Connects with start (on `thread`), sends message once connected and waits for expect bytes;
// close ends the objects on that thread.
int exchange(tvn::thread_wrapper_t* net, printing_sink* sink, const std::function<int()>& start,
             const std::function<void()>& close, const std::string& message, size_t expect) {
    int rv = -1;
    run_on(net, [&] { rv = start(); });
    bool ok = rv == 0 && sink->wait_connect() == 0;
    if (ok) {
        run_on(net, [&] {
            tvn::msg_db_t* chain = tvn::msg_db_t::alloc(static_cast<int32_t>(message.size()));
            uint32_t written = 0;
            chain->write(message.data(), static_cast<uint32_t>(message.size()), &written);
            tvn::async_socket_param_t param;
            ok = sink->socket()->send_post(chain, nullptr, &param) == 0;
            chain->release();
        });
        ok = ok && sink->wait_bytes(expect);
    }
    run_on(net, close);
    return ok ? 0 : 1;
}

int connect_tunnel(tvn::thread_wrapper_t* net, const char* endpoint, const char* host, const char* port,
                   const std::string& message, size_t expect) {
    auto sink = tvn::make_ref<printing_sink>();
    auto remote = ctx(std::string("tcp://127.0.0.1:") + endpoint);
    // The endpoint first, the destination after it (set directly: a chain of alternatives
    // would refuse a second peer on the same address).
    remote->m_next = ctx(std::string("tcp://") + host + ":" + port);
    auto local = ctx("tcp://0.0.0.0:0");
    tvn::ref_auto_ptr<tvn::tcp_connector_t> connector(tvn::tcp_connector_t::create());
    tvn::ref_auto_ptr<tvn::socket_http_t> tunnel;
    return exchange(
        net, sink,
        [&] {
            tunnel = tvn::make_ref<tvn::socket_http_t>(
                sink.get(), local, remote, tvn::socket_http_t::kModeConnect, random_uuid(), tvn::uuid_t{});
            return connector->connect(tunnel, tunnel, net->get_select(), remote, local);
        },
        [&] {
            tunnel->close(0);
            sink->drop();
            tunnel.release();
            connector.release();
        },
        message, expect);
}

int dual_tunnel(tvn::thread_wrapper_t* net, const char* endpoint, const std::string& message, size_t expect) {
    auto sink = tvn::make_ref<printing_sink>();
    auto remote = ctx(std::string("tcp://127.0.0.1:") + endpoint);
    auto local = ctx("tcp://0.0.0.0:0");
    tvn::ref_auto_ptr<tvn::socket_http_dual_t> dual(tvn::socket_http_dual_t::create_client(
        tvn::tcp_connector_t::create(), tvn::tcp_connector_t::create(), local, remote));
    return exchange(
        net, sink, [&] { return dual->connect(sink, nullptr, net->get_select(), remote, local); },
        [&] {
            dual->close(0);
            sink->drop();
            dual.release();
        },
        message, expect);
}

// The tunnel as a socket of the factory, owned by a worker thread as an application's are:
// its local context's kind makes the tunnel; the remote's first peer is the endpoint, the
// second where the tunnel goes.
int factory_tunnel(const char* scheme, const char* endpoint, const std::string& hop, const std::string& message,
                   size_t expect) {
    auto worker = tvn::thread_mgr_t::instance()->spawn(tvn::thread_flag::event | tvn::thread_flag::coalesce, 8192,
                                                       tvn::thread_type::user, true, "vexo.user");
    if (!worker) return 1;
    auto sink = tvn::make_ref<printing_sink>(false);
    auto remote = ctx(std::string("tcp://127.0.0.1:") + endpoint);
    remote->m_next = ctx("tcp://" + hop);
    auto local = ctx(std::string(scheme) + "://0.0.0.0:0");
    tvn::ref_auto_ptr<tvn::async_socket_it> socket;
    const int rv = exchange(
        worker.get(), sink,
        [&] {
            socket = tvn::create_async_socket(local.get(), nullptr);
            if (!socket) return -1;
            const int r = socket->connect(remote.get(), sink.get(), 0, nullptr);
            return r == 17 ? 0 : r;  // 17: waiting for the name, which a literal never does
        },
        [&] {
            if (socket) socket->close(0);
            sink->drop();
            socket.release();
        },
        message, expect);
    // The closes reach the network thread (the factory's own), and what it still has to tell
    // the worker arrives, before the worker stops.
    run_on(worker.get(), [] {
        auto network = tvn::thread_mgr_t::instance()->find_by_type(tvn::thread_type::network);
        if (network) run_on(network.get(), [] {});
    });
    run_on(worker.get(), [] {});
    worker->stop();
    return rv;
}

// The application's side of proxy credentials: answers at once with the configured text.
struct application {
    std::string answer;
    std::atomic<int> asked{0};

    static int provide(const char*, uint16_t, const char*, const char*, void* connector, int64_t,
                       void* self) {
        auto* app = static_cast<application*>(self);
        ++app->asked;
        auto* c = static_cast<tvn::curl_connector_t*>(connector);
        const size_t colon = app->answer.find(':');
        const std::string user = app->answer.substr(0, colon);
        const std::string password = colon == std::string::npos ? std::string() : app->answer.substr(colon + 1);
        return tvn::set_auth(user.c_str(), colon == std::string::npos ? nullptr : password.c_str(), c);
    }
};

tvn::ref_auto_ptr<tvn::proxy_ctx_t> entry_of(const std::string& entry_text, tvn::proxy_ctx_t* chain,
                                             std::vector<std::string>* secrets) {
    // "type:host:port[:user:password]", or "direct"; fields stay as given, even empty ones.
    std::vector<std::string> fields;
    for (size_t at = 0;;) {
        const size_t colon = entry_text.find(':', at);
        fields.push_back(entry_text.substr(at, colon == std::string::npos ? std::string::npos : colon - at));
        if (colon == std::string::npos) break;
        at = colon + 1;
    }
    if (fields[0] == "direct")
        return tvn::proxy_ctx_t::create(tvn::proxy_type::direct, "", 0, nullptr, chain);
    if (fields.size() < 3) return {};
    const int32_t type = fields[0] == "http"     ? tvn::proxy_type::http
                         : fields[0] == "socks4" ? tvn::proxy_type::socks4
                                                 : tvn::proxy_type::socks5;
    std::string credentials;
    if (fields.size() >= 5) {
        credentials = fields[3] + ":" + fields[4];
        secrets->push_back(fields[4]);
    }
    return tvn::proxy_ctx_t::create(type, fields[1].c_str(), static_cast<uint16_t>(std::stoi(fields[2])),
                                    credentials.empty() ? nullptr : credentials.c_str(), chain);
}

int through_proxies(tvn::thread_wrapper_t* net, bool tls, const char* port, const std::string& message,
                    const char* answer, int count, char** entry_texts) {
    application app;
    app.answer = std::strcmp(answer, "-") == 0 ? std::string() : std::string(answer);
    std::vector<std::string> secrets;
    if (const size_t colon = app.answer.find(':'); colon != std::string::npos)
        secrets.push_back(app.answer.substr(colon + 1));
    tvn::ref_auto_ptr<tvn::proxy_ctx_t> chain;
    std::vector<tvn::ref_auto_ptr<tvn::proxy_ctx_t>> entries;
    for (int i = 0; i < count; ++i) {
        auto e = entry_of(entry_texts[i], chain.get(), &secrets);
        if (!e) return 2;
        if (!chain) chain = e;
        entries.push_back(e);
    }
    // The provider is registered from a library thread, as the adaptor asks.
    run_on(net, [&] { tvn::set_auth_provider(&application::provide, &app); });
    auto sink = tvn::make_ref<printing_sink>();
    auto remote = ctx(std::string("tcp://127.0.0.1:") + port);
    auto local = ctx("tcp://0.0.0.0:0");
    tvn::ref_auto_ptr<tvn::curl_connector_t> connector;
    const int rv = exchange(
        net, sink,
        [&] {
            connector = tls ? tvn::curl_ssl_connector_t::create(chain) : tvn::curl_connector_t::create(chain);
            const int r = connector->connect(sink, nullptr, net->get_select(), remote, local);
            return r == tvn::curl_connector_t::kStarted ? 0 : r;
        },
        [&] {
            if (sink->socket()) sink->socket()->close(0);
            sink->drop();
            connector->close(0);
            connector.release();
        },
        message, message.size());
    run_on(net, [] { tvn::set_auth_provider(nullptr, nullptr); });
    std::printf("states");
    for (const auto& e : entries)
        std::printf(" %d", e->state());
    std::printf("\nasked %d\n", app.asked.load());
    std::string log;
    if (auto* ring = tvn::mem_log_file::instance()) {
        ring->dump(&log,
                   [](void* c, const char* d, uint32_t n) { static_cast<std::string*>(c)->append(d, n); });
    }
    bool leaked = false;
    for (const auto& secret : secrets)
        leaked = leaked || (!secret.empty() && log.find(secret) != std::string::npos);
    // An empty log would prove nothing.
    std::printf("secret %s\n", log.empty() ? "unknown" : leaked ? "yes" : "no");
    return rv;
}

}  // namespace

int main(int argc, char** argv) {
    const bool connect = argc == 7 && std::strcmp(argv[1], "connect") == 0;
    const bool dual = argc == 5 && std::strcmp(argv[1], "dual") == 0;
    const bool proxy = argc >= 6 && std::strcmp(argv[1], "proxy") == 0;
    const bool proxy_tls = argc >= 7 && std::strcmp(argv[1], "proxy-tls") == 0;
    const bool factory_connect = argc == 7 && std::strcmp(argv[1], "factory-connect") == 0;
    const bool factory_dual = argc == 5 && std::strcmp(argv[1], "factory-dual") == 0;
    if (!connect && !dual && !proxy && !proxy_tls && !factory_connect && !factory_dual) {
        std::fprintf(
            stderr,
            "usage: tunnel_tool connect <endpoint port> <host> <port> <message> <expect>\n"
            "       tunnel_tool dual <endpoint port> <message> <expect>\n"
            "       tunnel_tool factory-connect <endpoint port> <host> <port> <message> <expect>\n"
            "       tunnel_tool factory-dual <endpoint port> <message> <expect>\n"
            "       tunnel_tool proxy <destination port> <message> <answer> <entry>...\n"
            "       tunnel_tool proxy-tls <ca file> <destination port> <message> <answer> <entry>...\n");
        return 2;
    }
    tvn::util_init();
    int rv = 1;
    if (factory_connect || factory_dual) {
        // The factory starts the network thread of its own.
        rv = factory_connect ? factory_tunnel("httpt", argv[2], std::string(argv[3]) + ":" + argv[4], argv[5],
                                              std::strtoul(argv[6], nullptr, 10))
                             : factory_tunnel("httpdt", argv[2], "127.0.0.1:9", argv[3],
                                              std::strtoul(argv[4], nullptr, 10));
        tvn::util_uninit();
        return rv;
    }
    {
        auto net = tvn::thread_mgr_t::instance()->spawn(tvn::thread_flag::io | tvn::thread_flag::coalesce,
                                                        8192, 4, true, "vexo.network");
        if (net && net->get_select()) {
            // The client TLS context verifies peers (mode 1), trusting the given anchor.
            tvn::ssl_ctx_t* client = proxy_tls ? tvn::ssl_cli_ctx_t::instance() : nullptr;
            if (client &&
                (client->init(1, 7, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0) != 0 ||
                 client->load_verify_locations(argv[2], nullptr) != 0)) {
                rv = 2;
            } else {
                rv = proxy_tls ? through_proxies(net, true, argv[3], argv[4], argv[5], argc - 6, argv + 6)
                     : proxy   ? through_proxies(net, false, argv[2], argv[3], argv[4], argc - 5, argv + 5)
                     : connect ? connect_tunnel(net, argv[2], argv[3], argv[4], argv[5],
                                                std::strtoul(argv[6], nullptr, 10))
                               : dual_tunnel(net, argv[2], argv[3], std::strtoul(argv[4], nullptr, 10));
            }
            net->stop();
        }
    }
    tvn::util_uninit();
    return rv;
}
