// Receiving large messages in small reads, beside Boost.Beast's HTTP parser.
//
// body_in_2047B_reads/<impl>/<MiB>: a POST whose body of 1 or 16 MiB arrives in reads of
// 2047 bytes (the socket's read size), handed over whole. Ours: the AirPlay protocol
// transport fed one message block per read; its handler gets the body whole. Beast:
// request_parser<string_body> fed through a flat_buffer, as http::read does; the body ends
// in one string. Counter copies_per_byte (ours): bytes written into the receive buffer per
// byte received; the goal, at most 2, is printed as met or not. Time per byte staying flat
// from 1 to 16 MiB is the other half of the point: receiving costs O(size).
//
// dual_early_data/miravon: a two-leg tunnel keeping what arrives on one leg before the
// other is up, 64 and then 4096 reads of it; ns_per_read of each and their ratio, whose goal
// (at most 2: keeping a read costs the same however much is kept) is printed as met or not.
#include <benchmark/benchmark.h>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <chrono>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "common/platform/net/connector.h"
#include "common/platform/net/socket_ctx.h"
#include "common/platform/net/socket_http_dual.h"
#include "common/platform/net/transport.h"
#include "common/platform/util/msg_db.h"
#include "support/bench_goal.h"

namespace {

namespace http = boost::beast::http;

constexpr size_t kRead = 2047;

// The rows' own verdicts, as their last run left them (the library runs a row several times
// to size it), recorded once every row ran.
std::map<std::string, bench_finding>& verdicts() {
    static std::map<std::string, bench_finding> v;
    return v;
}

// Keeps the verdict of `row` (figure `ours` against goal `goal_text`) and returns its label.
std::string judge(const std::string& row, double ours, const char* goal_text, bool met) {
    bench_finding f(row, "", ours);
    f.unit = "x";
    f.ratio = ours;
    f.goal = goal_text;
    f.met = met ? 1 : 0;
    verdicts().insert_or_assign(row, f);
    return std::string("goal ") + goal_text + ": " + bench_verdict(f.met);
}

void record_verdicts() {
    for (const auto& [row, f] : verdicts())
        bench_record(f);
}
const bool kVerdicts = bench_at_end(record_verdicts);

// The request as the reads that carry it.
struct message_reads {
    explicit message_reads(size_t body_bytes) : body(body_bytes) {
        bytes = "POST /fp-setup HTTP/1.1\r\nContent-Length: " + std::to_string(body_bytes) + "\r\n\r\n";
        bytes.resize(bytes.size() + body_bytes, 'b');
        for (size_t at = 0; at < bytes.size(); at += kRead) {
            const size_t n = std::min(kRead, bytes.size() - at);
            tvn::msg_db_t* block = tvn::msg_db_t::alloc(static_cast<int32_t>(kRead));
            block->write(bytes.data() + at, static_cast<uint32_t>(n), nullptr);
            blocks.push_back(block);
            slices.emplace_back(bytes.data() + at, n);
        }
    }
    ~message_reads() {
        for (auto* b : blocks)
            b->release();
    }
    size_t body;
    std::string bytes;
    std::vector<tvn::msg_db_t*> blocks;
    std::vector<std::string_view> slices;
};

// Takes each message whole and asks for the next.
class body_handler final : public tvn::base_transport_t, public tvn::ref_count_t<tvn::null_lock> {
public:
    void* query(uint32_t id, uint32_t version) override {
        return ref_count_t<tvn::null_lock>::query(id, version);
    }
    int32_t add_ref() override { return ref_count_t<tvn::null_lock>::add_ref(); }
    int32_t release() override { return ref_count_t<tvn::null_lock>::release(); }
    int32_t count() override { return ref_count_t<tvn::null_lock>::count(); }
    void on_final_release() override { ref_count_t<tvn::null_lock>::on_final_release(); }
    void on_connect(int32_t, tvn::async_socket_it*) override {}
    void on_send(int32_t, tvn::async_socket_it*) override {}
    void on_close(int32_t, tvn::async_socket_it*) override {}
    void on_data(const uint8_t* data, uint32_t length, tvn::async_socket_it* transport) override {
        benchmark::DoNotOptimize(data);
        received = length;
        static_cast<tvn::transport_t*>(transport)->reset();
    }
    uint32_t received = 0;
};

void body_miravon(benchmark::State& state) {
    const message_reads reads(static_cast<size_t>(state.range(0)) << 20);
    auto handler = tvn::make_ref<body_handler>();
    double copies = 0;
    for (auto _ : state) {
        tvn::ref_auto_ptr<tvn::airtune_protocol_transport_t> transport(
            tvn::airtune_protocol_transport_t::create(handler.get(), static_cast<uint32_t>(reads.body)));
        for (auto* block : reads.blocks)
            transport->on_data_indicate(block, nullptr, nullptr);
        if (handler->received != reads.body) state.SkipWithError("the body did not arrive whole");
        copies = static_cast<double>(transport->bytes_copied()) / static_cast<double>(reads.bytes.size());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * reads.bytes.size()));
    state.counters["copies_per_byte"] = copies;
    state.SetLabel(judge("body_in_2047B_reads/" + std::to_string(state.range(0)) + "/copies_per_byte", copies,
                         "<= 2 copies per byte", copies <= 2.0));
}
BENCHMARK(body_miravon)->Name("body_in_2047B_reads/miravon")->Arg(1)->Arg(16)->Unit(benchmark::kMillisecond);

void body_beast(benchmark::State& state) {
    const message_reads reads(static_cast<size_t>(state.range(0)) << 20);
    for (auto _ : state) {
        http::request_parser<http::string_body> parser;
        parser.body_limit(reads.body);
        parser.eager(true);
        boost::beast::flat_buffer buffer;
        for (const auto slice : reads.slices) {
            const auto room = buffer.prepare(slice.size());
            std::memcpy(room.data(), slice.data(), slice.size());
            buffer.commit(slice.size());
            boost::beast::error_code ec;
            buffer.consume(parser.put(buffer.data(), ec));
            if (ec && ec != http::error::need_more) state.SkipWithError(ec.message().c_str());
        }
        if (!parser.is_done() || parser.get().body().size() != reads.body)
            state.SkipWithError("the body did not arrive whole");
        benchmark::DoNotOptimize(parser.get().body().data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * reads.bytes.size()));
}
BENCHMARK(body_beast)->Name("body_in_2047B_reads/beast")->Arg(1)->Arg(16)->Unit(benchmark::kMillisecond);

// Takes whatever the dual hands up.
class null_sink final : public tvn::async_socket_sink_it, public tvn::ref_count_t<tvn::null_lock> {
public:
    void* query(uint32_t id, uint32_t version) override {
        return ref_count_t<tvn::null_lock>::query(id, version);
    }
    void on_accept(int32_t, tvn::async_socket_it*, tvn::thread_wrapper_t*) override {}
    int on_data_indicate(tvn::msg_db_t* chain, tvn::async_socket_it*, tvn::socket_ctx_t*) override {
        chain->release();
        return 0;
    }
    void on_send(int32_t, tvn::async_socket_it*) override {}
    void on_close(int32_t, tvn::async_socket_it*) override {}
};

// Nanoseconds per read kept while the GET leg waits for the POST leg, over `reads` reads.
double ns_per_early_read(int reads, tvn::async_socket_sink_it* sink) {
    auto remote =
        tvn::ref_auto_ptr<tvn::socket_ctx_t>(tvn::socket_ctx_t::create("tcp://127.0.0.1:9", 0, -1, nullptr));
    auto local =
        tvn::ref_auto_ptr<tvn::socket_ctx_t>(tvn::socket_ctx_t::create("tcp://0.0.0.0:0", 0, -1, nullptr));
    tvn::ref_auto_ptr<tvn::socket_http_dual_t> dual(tvn::socket_http_dual_t::create_client(
        tvn::tcp_connector_t::create(), tvn::tcp_connector_t::create(), local.get(), remote.get()));
    dual->set_limits({static_cast<uint32_t>(reads) * 4096, 60000});
    dual->set_sink(sink);
    dual->on_connect_ex(0, dual->get_leg(), nullptr, nullptr);
    std::vector<tvn::msg_db_t*> blocks;
    for (int i = 0; i < reads; ++i) {
        blocks.push_back(tvn::msg_db_t::alloc(static_cast<int32_t>(kRead)));
        blocks.back()->wr_advance(kRead);
    }
    const auto start = std::chrono::steady_clock::now();
    for (auto* block : blocks)
        dual->on_data_indicate(block, dual->get_leg(), nullptr);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    dual->on_connect_ex(0, dual->post_leg(), nullptr, nullptr);  // hands the reads up
    dual->close(0);
    return std::chrono::duration<double, std::nano>(elapsed).count() / reads;
}

void dual_early_miravon(benchmark::State& state) {
    auto sink = tvn::make_ref<null_sink>();
    double few = 0;
    double many = 0;
    for (auto _ : state) {
        few = ns_per_early_read(64, sink.get());
        many = ns_per_early_read(4096, sink.get());
    }
    state.counters["ns_per_read_64"] = few;
    state.counters["ns_per_read_4096"] = many;
    state.counters["growth"] = many / few;
    state.SetLabel(judge("dual_early_data/growth", many / few,
                         "a read costs the same however much is kept (growth <= 2)", many <= 2 * few));
}
BENCHMARK(dual_early_miravon)->Name("dual_early_data/miravon")->Unit(benchmark::kMillisecond);

}  // namespace
