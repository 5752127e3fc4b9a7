// One control connection of the AirPlay fuzz targets: request bytes framed by the control
// connection's transport, as the control server receives them, each complete request handed
// to a protocol object's dispatcher. Every result must be one of the codes, every request but an
// accepted stream request must be answered, and every reply the
// server would send must end its header block and carry exactly the body its "Content-Length"
// names (none without one); a target that breaks that aborts. The answers are kept for the
// target's own checks. The wrong tries of the code the protocol object counts are taken after
// each request, as the control server does, unless the target takes them itself.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "liveplay/liveplay.h"
#include "server/air_handlers.h"
#include "server/air_negotiation.h"
#include "tests/common/platform/net/transport_fakes.h"

namespace air_fuzz {

// The body of a sent reply; aborts on a reply the server could not send as it stands, and on
// a request left unanswered (every one is answered but an accepted stream request, whose
// stream follows at once).
inline std::string_view checked_body(int32_t result, const air_reply& reply) {
    if (result < air_rc::answered || result > air_rc::unreadable || result == 8) std::abort();
    if (!air_rc::sends_reply(result)) return {};
    if (reply.empty()) {
        if (result != air_rc::mirror_accepted) std::abort();
        return {};
    }
    const std::string_view text = reply.text();
    const size_t end = text.find("\r\n\r\n");
    if (end == std::string_view::npos) std::abort();
    const std::string_view head = text.substr(0, end + 2);
    size_t declared = 0;
    if (const size_t at = head.find("\r\nContent-Length: "); at != std::string_view::npos) {
        for (size_t i = at + 18; i < head.size() && head[i] >= '0' && head[i] <= '9'; ++i)
            declared = declared * 10 + static_cast<size_t>(head[i] - '0');
    }
    if (text.size() - (end + 4) != declared) std::abort();
    return text.substr(end + 4);
}

struct answer {
    int32_t result = 0;
    std::string body;  // of a sent reply
};

class channel {
public:
    static constexpr uint32_t kMaxBody = 4096;

    explicit channel(air_negotiation* protocol, bool take_failures = true)
        : handler_(new handler(protocol, &answers, take_failures)),
          lower_(new tvn::test::fake_lower_socket),
          transport_(tvn::airtune_protocol_transport_t::create(handler_.get(), kMaxBody)) {
        transport_->on_accept(0, lower_.get(), nullptr);
    }
    ~channel() { transport_->close(0); }
    channel(const channel&) = delete;
    channel& operator=(const channel&) = delete;

    // Hands the bytes to the transport; the answers of the requests they complete are added.
    void send(std::string_view bytes) { tvn::test::feed(transport_.get(), std::string(bytes)); }
    // The answer of one whole request; a request the transport did not complete answers
    // air_rc::failed with no body.
    answer request(std::string_view text) {
        const size_t before = answers.size();
        send(text);
        return answers.size() > before ? answers.back() : answer{air_rc::failed, {}};
    }

    std::vector<answer> answers;

private:
    class handler final
        : public tvn::counted_interfaces_t<tvn::ref_count_t<tvn::null_lock>, tvn::base_transport_t> {
    public:
        handler(air_negotiation* protocol, std::vector<answer>* answers, bool take_failures)
            : protocol_(protocol), answers_(answers), take_failures_(take_failures) {}

        void on_connect(int32_t, tvn::async_socket_it*) override {}
        void on_send(int32_t, tvn::async_socket_it*) override {}
        void on_close(int32_t, tvn::async_socket_it*) override {}
        void on_data(const uint8_t* data, uint32_t length, tvn::async_socket_it* transport) override {
            air_reply reply;
            const int32_t result = protocol_->handle_request(transport, data, length, &reply);
            answers_->push_back({result, std::string(checked_body(result, reply))});
            if (take_failures_) protocol_->take_code_failures();
            static_cast<tvn::transport_t*>(transport)->reset();
        }

    private:
        air_negotiation* protocol_;
        std::vector<answer>* answers_;
        bool take_failures_;
    };

    tvn::ref_auto_ptr<handler> handler_;
    tvn::ref_auto_ptr<tvn::test::fake_lower_socket> lower_;
    tvn::ref_auto_ptr<tvn::airtune_protocol_transport_t> transport_;
};

// A media session that takes whatever it is given.
class quiet_media final : public liveplay_it {
public:
    int32_t open(liveplay_config*) override { return 0; }
    int32_t push(const liveplay_item*) override { return 0; }
    int32_t set_property(int32_t, const double*) override { return 0; }
    int32_t get_property(int32_t, double* out) override {
        *out = 0;
        return 0;
    }
    int32_t control(int32_t, void*) override { return 0; }
    int32_t close() override { return 0; }
};

// A request with a body and the "Content-Length" that names it.
inline std::string with_body(std::string_view start, int cseq, std::string_view content_type,
                             std::string_view body) {
    std::string text(start);
    text += "\r\nCSeq: " + std::to_string(cseq) + "\r\n";
    if (!content_type.empty()) text += "Content-Type: " + std::string(content_type) + "\r\n";
    text += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    text += body;
    return text;
}

}  // namespace air_fuzz
