/*
 * Carries a byte stream inside connections that open with an HTTP header. socket_http_t sits
 * between a lower socket and a sink: on connect it sends the request for its mode, or in server
 * mode waits for one, collects incoming bytes up to the blank line, decodes them, reports the
 * connection and from then on passes data through unchanged. A header not yet fully sent stays in
 * pending_ and goes out ahead of the caller's data. On the accepting side, a GET and a POST
 * connection with the same identifiers are joined in one dual object, which then becomes their
 * sink. socket_http_adaptor_t stands in front of accepted connections and uses their first eight
 * bytes to choose between a server-mode socket_http_t and direct delivery to the sink.
 */
#include "common/platform/net/socket_http.h"

#include <cstring>

#include "common/platform/net/socket_http_dual.h"
#include "common/platform/util/log.h"
#include "common/platform/util/msg_db.h"

namespace tvn {

namespace {

constexpr std::string_view kBlankLine = "\r\n\r\n";

// Strips spaces and tabs but not CR or LF, so callers cut the line end off first. The result is a
// view into the caller's bytes, empty when there was nothing but blanks.
std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
        s.remove_suffix(1);
    return s;
}

bool starts_with(std::string_view s, std::string_view prefix) {
    // substr clamps to the text's length, so a text shorter than the prefix compares unequal
    // instead of being read past its end.
    return s.substr(0, prefix.size()) == prefix;
}

// The value after name, up to the end of its line (trimmed); false when name is absent.
bool field_value(std::string_view text, size_t from, std::string_view name, size_t* at, std::string* value) {
    // The match is case-sensitive, and the first occurrence at or after from counts.
    const size_t pos = text.find(name, from);
    if (pos == std::string_view::npos) return false;
    const size_t start = pos + name.size();
    size_t end = text.find("\r\n", start);
    // A last line without CRLF still yields a value, running to the end of the text.
    if (end == std::string_view::npos) end = text.size();
    *value = std::string(trim(text.substr(start, end - start)));
    // This is the position of the name, not of the value: decode_http_header starts its cookie
    // searches from it.
    if (at) *at = pos;
    return true;
}

// The cookie item name=value (up to the next ';' or line end) after from.
bool cookie_item(std::string_view text, size_t from, std::string_view name, uuid_t* out) {
    const size_t pos = text.find(name, from);
    if (pos == std::string_view::npos) return false;
    const size_t start = pos + name.size();
    // Items end at ';', the last one at the CR of its line. In "uuid=A;session-id=B\r\n", looking
    // for "uuid=" gives A and looking for "session-id=" gives B.
    size_t end = text.find_first_of(";\r", start);
    if (end == std::string_view::npos) end = text.size();
    // False therefore means either that the item is absent or that its value does not parse as an
    // identifier.
    return uuid_t::parse(trim(text.substr(start, end - start)), out);
}

// The caller owns the returned block; null means the allocation failed.
msg_db_t* block_of(std::string_view bytes) {
    msg_db_t* block = msg_db_t::alloc(static_cast<int32_t>(bytes.size()));
    if (!block) return nullptr;
    uint32_t written = 0;
    block->write(bytes.data(), static_cast<uint32_t>(bytes.size()), &written);
    return block;
}

// Shared end of the three requests. It stops right behind "uuid=", so the identifier has to be the
// next thing appended.
constexpr const char* kAgentAndCookie = "User-Agent: Mozilla/5.0 Vexo.App\r\nCookie: uuid=";

// Whoever knows a tunnel's identifiers can attach a leg to it: the log shows them masked.
constexpr std::string_view kMaskedId = "********-****-****-****-************";

// A null identifier is printed as it is: it opens no tunnel, and the log then shows that none has
// been set yet.
std::string id_text(const uuid_t& id) {
    return id.is_null() ? id.to_string() : std::string(kMaskedId);
}

// The text with every identifier in it masked, wherever it stands (query, cookie), in
// whichever case it is written.
std::string masked_ids(std::string_view text) {
    std::string out(text);
    uuid_t id;
    // The length is added to at rather than subtracted from the size, because an unsigned
    // subtraction would wrap for a text shorter than one identifier.
    for (size_t at = 0; at + uuid_t::text_length <= out.size(); ++at) {
        if (!uuid_t::parse(std::string_view(out).substr(at), &id)) continue;
        // As many characters are put in as are taken out, so the text keeps its length and later
        // positions stay valid.
        out.replace(at, kMaskedId.size(), kMaskedId);
        // Stops on the mask's last character, and the loop's own increment steps past it. A mask
        // of 36 characters put at 10 sets at to 45, and the search resumes at 46.
        at += kMaskedId.size() - 1;
    }
    return out;
}

// A status line "HTTP/1.<digit> 200", then the end of the line or a space and a reason.
bool is_success_status(std::string_view text) {
    constexpr std::string_view kVersion = "HTTP/1.";
    constexpr std::string_view kOk = " 200";
    // Without a CRLF find gives npos, and substr then takes the whole text as the line.
    const std::string_view line = text.substr(0, text.find("\r\n"));
    // The shortest line accepted is 7 + 1 + 4 = 12 characters, exactly "HTTP/1.1 200". The check
    // also makes the reads of the digit and the status below stay in range.
    if (!starts_with(line, kVersion) || line.size() < kVersion.size() + 1 + kOk.size()) return false;
    const char minor = line[kVersion.size()];
    if (minor < '0' || minor > '9') return false;
    const std::string_view status = line.substr(kVersion.size() + 1);
    // The character after the code is tested so that "HTTP/1.1 2000" is refused while "HTTP/1.1
    // 200 OK" passes.
    return starts_with(status, kOk) && (status.size() == kOk.size() || status[kOk.size()] == ' ');
}

}  // namespace

// ---- the header

int decode_http_header(std::string_view text, http_header_t* out) {
    // Returns 0 or kBadHeader. Fields are stored in out as they are found, so after a failure it
    // may be partly filled. offset is the length of the method word plus its space, where the
    // target begins.
    size_t offset = 0;
    if (starts_with(text, "GET")) {
        out->method = http_header_t::kGet;
        offset = 4;
    } else if (starts_with(text, "POST")) {
        out->method = http_header_t::kPost;
        offset = 5;
    } else if (starts_with(text, "CONNECT")) {
        out->method = http_header_t::kConnect;
        offset = 8;
    } else if (starts_with(text, "HTTP/1.")) {
        out->method = http_header_t::kResponse;
        // For a response the status line decides alone: no field is read and the identifiers in
        // out are left as they were.
        if (is_success_status(text)) return 0;
        TVN_LOG(ERROR, "socket_http_t::decode_http_header cannot cover this format without 200 OK");
        return socket_http_t::kBadHeader;
    } else {
        TVN_LOG(ERROR, "socket_http_t::decode_http_header cannot cover this format");
        return socket_http_t::kBadHeader;
    }
    const size_t version = text.find("HTTP/1.");
    // A version found before offset would make the length of the target below wrap around.
    if (version == std::string_view::npos || version < offset) {
        TVN_LOG(ERROR, "socket_http_t::decode_http_header not found HTTP/1.1 in first field");
        return socket_http_t::kBadHeader;
    }
    // For "GET /a HTTP/1.1" offset is 4 and the version starts at 7, so the target is "/a" once
    // the space is trimmed.
    out->target = std::string(trim(text.substr(offset, version - offset)));
    // Skips "HTTP/1." and its digit, 8 characters. The field searches start here so that text in
    // the target cannot pass for a field.
    const size_t fields = version + 8;
    if (fields > text.size()) return socket_http_t::kBadHeader;
    if (!field_value(text, fields, "Host:", nullptr, &out->host)) {
        TVN_LOG(ERROR, "socket_http_t::decode_http_header not found HOST field");
        return socket_http_t::kBadHeader;
    }
    if (!field_value(text, fields, "User-Agent:", nullptr, &out->user_agent)) {
        TVN_LOG(ERROR, "socket_http_t::decode_http_header not found User-Agent field");
        return socket_http_t::kBadHeader;
    }
    size_t cookie = 0;
    std::string cookie_text;
    if (!field_value(text, fields, "Cookie:", &cookie, &cookie_text)) {
        TVN_LOG(ERROR, "socket_http_t::decode_http_header not found Cookie field");
        return socket_http_t::kBadHeader;
    }
    // Tested apart from the parsing below so that a missing identifier gets its own log line; a
    // malformed one fails without it.
    if (text.find("uuid=", cookie) == std::string_view::npos) {
        TVN_LOG(ERROR, "socket_http_t::decode_http_header not found uuid field");
        return socket_http_t::kBadHeader;
    }
    if (!cookie_item(text, cookie, "uuid=", &out->uuid)) return socket_http_t::kBadHeader;
    // A CONNECT tunnel uses one connection for both directions and has no second leg to be matched
    // with, so no session identifier is required.
    if (out->method == http_header_t::kConnect) return 0;
    if (!cookie_item(text, cookie, "session-id=", &out->session_id)) return socket_http_t::kBadHeader;
    return 0;
}

// ---- socket_http_t

socket_http_t::socket_http_t(async_socket_sink_it* sink, socket_ctx_t* local, socket_ctx_t* remote, int mode,
                             const uuid_t& uid, const uuid_t& sessionid)
    : m_sink(sink),
      local_(local),
      remote_(remote),
      timer_(0, nullptr),
      m_mode(mode),
      m_uuid(uid),
      m_sessionid(sessionid) {
    TVN_LOG(INFO, "socket_http_t::socket_http_t()"
                      << ", sink = " << static_cast<const void*>(sink)
                      << ", local_ctx = " << static_cast<const void*>(local)
                      << ", remote_ctx = " << static_cast<const void*>(remote) << ", mode = " << mode
                      << ", uid = " << id_text(uid) << ", sessionid = " << id_text(sessionid)
                      << ", this = " << static_cast<const void*>(this));
}

socket_http_t::~socket_http_t() {
    TVN_LOG(INFO, "socket_http_t::~socket_http_t()"
                      << ", m_mode = " << m_mode << ", m_uuid = " << id_text(m_uuid) << ", m_sessionid = "
                      << id_text(m_sessionid) << ", this = " << static_cast<const void*>(this));
    // The timer was scheduled with this object as its receiver, so it is stopped before the object
    // goes away.
    timer_.cancel();
    // pending_ is a plain owned pointer, still set when a header was never sent completely.
    if (pending_) pending_->release();
}

void* socket_http_t::query(uint32_t id, uint32_t version) {
    // The object is both a socket and a sink, so the cast fixes which of the two interfaces a
    // caller gets.
    if (id == iid_queriable && version == 0) return static_cast<async_socket_it*>(this);
    return ref_count_t<null_lock_checker>::query(id, version);
}

// Builds the header for the current mode. A mode without a request gives an empty text, which
// on_connect_ex takes as the sign to wait for the peer to speak first.
std::string socket_http_t::request_text() const {
    const std::string uid = m_uuid.to_string();
    const std::string sid = m_sessionid.to_string();
    const std::string host = remote_ ? remote_->m_host : std::string();
    switch (m_mode) {
        case kModeConnect: {
            // The first peer is the tunnel endpoint; the one after it is where the tunnel goes.
            const socket_ctx_t* target = remote_ ? remote_->get_next() : nullptr;
            const std::string where =
                target ? target->m_host + ":" + std::to_string(target->m_port) : std::string();
            return "CONNECT " + where +
                   "\r\nProxy-Connection: keep-alive\r\nCache-Control: no-cache, no-store\r\n" +
                   kAgentAndCookie + uid + ";HttpOnly;secure\r\n\r\n";
        }
        // The identifiers stand in both the query and the cookie; decode_http_header takes them
        // from the cookie.
        case kModeGet:
            return "GET /meeting/__get__?id=" + uid + "&session_id=" + sid +
                   "&post=0 HTTP/1.1\r\nAccept: */*\r\nHost: " + host +
                   "\r\nConnection: keep-alive\r\nCache-Control: no-cache, no-store\r\n" + kAgentAndCookie +
                   uid + ";session-id=" + sid + ";HttpOnly;secure\r\n\r\n";
        // The tunnel's outgoing bytes form the body of this one request. Its length is not known
        // in advance, so the largest signed 32-bit number, 2^31 - 1, is announced.
        case kModePost:
            return "POST /__post__?id=" + uid + "&session_id=" + sid +
                   "&post=1 HTTP/1.1\r\nAccept: */*\r\nHost: " + host +
                   "\r\nConnection: keep-alive\r\nCache-Control: no-cache, no-store\r\n"
                   "Content-Type: application/octet-stream\r\nContent-Length: 2147483647\r\n" +
                   kAgentAndCookie + uid + ";session-id=" + sid + ";HttpOnly;secure\r\n\r\n";
        default:
            return std::string();
    }
}

// No content length is given: whatever follows the blank line is tunnel data for as long as the
// connection lasts.
std::string socket_http_t::answer_text() const {
    return "HTTP/1.1 200 OK\r\nConnection: Keep-Alive\r\nContent-Type: application/octet-stream\r\nCookie: "
           "uuid=" +
           m_uuid.to_string() + ";session-id=" + m_sessionid.to_string() + "\r\n\r\n";
}

// Replaces a header still waiting and tries to send it at once. The result can be ignored, since
// an unsent remainder stays in pending_ and on_send tries again.
void socket_http_t::send_text(const std::string& text) {
    if (pending_) pending_->release();
    pending_ = block_of(text);
    send_post(nullptr, nullptr, nullptr);
}

// Sends the waiting header first and data only once that is gone. On each early return the hook is
// released here and data is left untouched; otherwise both go to the lower socket with the last
// call.
int socket_http_t::send_post(msg_db_t* data, postpone_it* hook, async_socket_param_t* param) {
    if (!lower_) {
        if (hook) hook->release();
        return 6;
    }
    if (pending_) {
        async_socket_param_t own;
        const int rv = lower_->send_post(pending_, nullptr, &own);
        if (rv == 11) {
            // 11 means the lower socket could not take the whole block. The part it took is
            // skipped, so with 120 of 300 bytes sent the next try starts at byte 120.
            pending_->rd_skip(static_cast<uint32_t>(own.m_send_len));
            if (hook) hook->release();
            return 11;
        }
        // Other errors leave pending_ in place, to be released by the destructor or the next
        // send_text.
        if (rv != 0) {
            if (hook) hook->release();
            return rv;
        }
        pending_->release();
        pending_ = nullptr;
    }
    // send_text and on_send pass null just to push the header out, and both ignore this result.
    if (!data) {
        if (hook) hook->release();
        return 11;
    }
    return lower_->send_post(data, hook, param);
}

// lower_ is emptied before close runs, so a callback arriving from inside it finds no lower socket
// and a second call does nothing. The local reference keeps the socket alive until close returns.
void socket_http_t::close_lower(int32_t reason) {
    // Dropping the lower socket also ends its hold on this object as its sink.
    ref_auto_ptr<async_socket_it> lower(std::move(lower_));
    if (lower) lower->close(reason);
}

int socket_http_t::close(int32_t reason) {
    timer_.cancel();
    // The collected header and its done mark are dropped so that the next connection is parsed
    // from its first byte. After other reasons they stay, and on_close still reads the mark.
    if (reason == kCloseForReuse) {
        header_.clear();
        header_done_ = false;
    }
    if (!lower_) return 9;
    close_lower(reason);
    return 0;
}

int socket_http_t::set_opt(int32_t option, void* value) {
    // The identifiers belong to this layer and can be set before a lower socket exists; other
    // options need one.
    if (option == sock_opt::session_id || option == sock_opt::tunnel_id) {
        if (!value) return 2;
        uuid_t& id = option == sock_opt::session_id ? m_sessionid : m_uuid;
        // value points to 16 bytes, the high half first, each half in the machine's byte order.
        // memcpy is used so that the pointer needs no alignment.
        std::memcpy(&id.hi, value, 8);
        std::memcpy(&id.lo, static_cast<const uint8_t*>(value) + 8, 8);
        return 0;
    }
    if (!lower_) return 6;
    return lower_->set_opt(option, value);
}

int socket_http_t::get_opt(int32_t option, void* out) {
    if (!lower_) return 6;
    return lower_->get_opt(option, out);
}

void socket_http_t::report_connect(int32_t reason, async_socket_it* socket, thread_wrapper_t* thread,
                                   socket_ctx_t* remote) {
    // The sink may drop its reference to this object during the call, so one is held here until it
    // returns.
    ref_auto_ptr<socket_http_t> self(this);
    queriable_ptr<async_socket_sink_it> sink(m_sink);
    if (sink) sink->on_connect_ex(reason, socket, thread, remote);
}

void socket_http_t::on_connect_ex(int32_t reason, async_socket_it* socket, thread_wrapper_t* thread,
                                  socket_ctx_t* remote) {
    TVN_LOG(INFO, "socket_http_t::on_connect_ex"
                      << ", reason = " << reason << ", socket = " << static_cast<const void*>(socket)
                      << ", remote_ctx = " << static_cast<const void*>(remote) << ", m_mode = " << m_mode
                      << ", m_sink.get() = " << static_cast<const void*>(m_sink.get())
                      << ", this = " << static_cast<const void*>(this));
    // The timer limits the wait for the peer's header, which a POST leg does not have. timer_made_
    // keeps a repeated connect report from arming it again.
    if (m_mode != kModePost && !timer_made_) {
        timer_made_ = true;
        timer_.schedule(this, kHeaderWaitMs, 1, true);
    }
    lower_ = socket;
    if (reason != 0) {
        report_connect(reason, this, thread, remote);
        return;
    }
    const std::string request = request_text();
    // In server mode nothing is sent yet: the connection is reported from on_data_indicate, once
    // the peer's request has been decoded.
    if (request.empty()) return;
    // Indexed by m_mode, so the order has to follow the mode values. The empty first entry is not
    // reached, because a mode without a request has returned above.
    static const char* const kWhat[] = {"", "socket_http_t::on_connect_ex generate CONNECT HTTP header ",
                                        "socket_http_t::on_connect_ex generate GET HTTP header ",
                                        "socket_http_t::on_connect_ex generate POSTHTTP header "};
    TVN_LOG(INFO, kWhat[m_mode] << ", buf = " << masked_ids(request)
                                << ", this = " << static_cast<const void*>(this));
    // The header need not be fully sent when the POST leg is reported below, as send_post keeps
    // the sink's data behind it.
    send_text(request);
    // The POST leg waits for no answer: the far side talks back on the GET leg.
    if (m_mode == kModePost) report_connect(0, this, thread, remote);
}

int socket_http_t::on_data_indicate(msg_db_t* block, async_socket_it* socket, socket_ctx_t* context) {
    if (!m_sink) {
        if (block) block->release();
        close_lower(2);
        return 6;
    }
    // After the header, blocks pass straight through with their ownership. The sink is given this
    // object as the socket, so that its answers also come through this layer.
    if (header_done_) {
        queriable_ptr<async_socket_sink_it> sink(m_sink);
        return sink->on_data_indicate(block, this, context);
    }
    if (!block) return 0;
    ref_auto_ptr<socket_http_t> self(this);
    // A header may arrive in pieces, so the bytes of the whole chain are copied and gathered
    // across calls.
    for (msg_db_t* b = block; b; b = b->next())
        header_.append(reinterpret_cast<const char*>(b->rd_ptr()), b->block_length());
    block->release();
    const size_t pos = header_.find(kBlankLine);
    if (pos == std::string::npos) {
        // Without a blank line the gathered text could grow without end. The limit is tested just
        // while the header is incomplete.
        if (header_.size() >= kMaxHeader) {
            close_lower(kBadHeader);
            report_connect(kBadHeader, this, nullptr, remote_.get());
        }
        return 0;
    }
    // The blank line belongs to the header: found at 196, it gives a length of 200, and byte 200
    // is the first one of the tunnel's data.
    const size_t length = pos + kBlankLine.size();
    TVN_LOG(INFO, "socket_http_t::on_data_indicate"
                      << ", _http_header = " << masked_ids(std::string_view(header_).substr(0, length))
                      << ", m_sink.get() = " << static_cast<const void*>(m_sink.get()) << ", pos = " << pos
                      << ", _length = " << length << ", this = " << static_cast<const void*>(this));
    // Set before decoding, so that from here on on_close reports a close rather than a failed
    // connect.
    header_done_ = true;
    timer_.cancel();
    int rv = decode_http_header(std::string_view(header_).substr(0, length), &decoded_);
    // A leg that asked waits for an answer: a request in its place is no tunnel.
    if (rv == 0 && m_mode != kModeServer && decoded_.method != http_header_t::kResponse) rv = kBadHeader;
    if (rv != 0) {
        TVN_LOG(ERROR, "socket_http_t::on_data_indicate decode header failed, rv = "
                           << rv << ", this = " << static_cast<const void*>(this));
        close_lower(rv);
        report_connect(rv, this, nullptr, remote_.get());
        return rv;
    }
    // Copied before serve, which looks up the dual object and writes its answer with these
    // identifiers. A response brings none, so a leg that asked keeps its own.
    if (decoded_.method != http_header_t::kResponse) {
        m_uuid = decoded_.uuid;
        m_sessionid = decoded_.session_id;
    }
    // Has to run before the report: for GET and POST requests it replaces m_sink with the dual
    // object, which then receives the report and the data below.
    serve(decoded_);
    report_connect(0, this, nullptr, remote_.get());
    // Bytes that arrived together with the header are the start of the stream and are delivered
    // after the connect report. m_sink is tested again because that report may have changed it.
    const std::string rest = header_.substr(length);
    header_.clear();
    if (!rest.empty() && m_sink) {
        if (msg_db_t* more = block_of(rest)) {
            queriable_ptr<async_socket_sink_it> sink(m_sink);
            return sink->on_data_indicate(more, this, context);
        }
    }
    return 0;
}

void socket_http_t::serve(const http_header_t& header) {
    if (m_mode == kModeServer && header.method != http_header_t::kConnect &&
        header.method != http_header_t::kResponse) {
        // The server sends on the connection that asked with GET and reads the POST one.
        m_mode = header.method == http_header_t::kGet ? kModePost : kModeGet;
        TVN_LOG(INFO, "socket_http_t::on_data_indicate get the mode, m_mode = "
                          << m_mode << ", this = " << static_cast<const void*>(this));
    }
    switch (header.method) {
        case http_header_t::kConnect:
            send_text(answer_text());
            break;
        case http_header_t::kGet:
        case http_header_t::kPost: {
            // True for a GET, in line with the mode chosen above: the connection that asked with
            // GET is the one this side sends on.
            const bool as_post_leg = header.method == http_header_t::kGet;
            ref_auto_ptr<socket_http_dual_t> dual;
            auto container = http_dual_container::instance();
            // Whichever leg arrives first creates the dual object and the second one finds it
            // here, so the two may come in either order.
            if (container && container->find(m_sessionid.hi, m_uuid, &dual)) {
                dual->attach_leg(this, as_post_leg);
                // The original sink already serves this tunnel through the first leg. It gets
                // kJoinedDual without a socket, so that it does not count this connection as a new
                // one.
                queriable_ptr<async_socket_sink_it> sink(m_sink);
                if (sink) sink->on_connect_ex(kJoinedDual, nullptr, nullptr, nullptr);
            } else {
                dual =
                    socket_http_dual_t::create_server(m_sink.get(), this, as_post_leg, m_uuid, m_sessionid);
            }
            // A POST gets no answer, which matches the asking side: its POST leg reports itself
            // connected without waiting for one.
            if (header.method == http_header_t::kGet) send_text(answer_text());
            m_sink = static_cast<async_socket_sink_it*>(dual.get());
            break;
        }
        default:
            break;
    }
}

void socket_http_t::on_send(int32_t result, async_socket_it* socket) {
    // What is left of a partly taken request or answer goes first.
    if (pending_ && lower_) send_post(nullptr, nullptr, nullptr);
    // Told after the flush, so that data the sink sends from this callback can go out directly if
    // the header is now gone.
    queriable_ptr<async_socket_sink_it> sink(m_sink);
    if (sink) sink->on_send(result, this);
}

void socket_http_t::on_close(int32_t reason, async_socket_it* socket) {
    ref_auto_ptr<socket_http_t> self(this);
    close_lower(reason);
    queriable_ptr<async_socket_sink_it> sink(m_sink);
    if (!sink) return;
    // A POST leg was reported at connect and the others once their header was complete; for these
    // the end is a close. Before that the sink is still waiting for a connect result, so it gets a
    // failed one.
    if (m_mode == kModePost || header_done_) {
        sink->on_close(reason, this);
    } else {
        // Reason 0 would read as a successful connect, so it is replaced.
        sink->on_connect_ex(reason != 0 ? reason : kClosedEarly, this, nullptr, nullptr);
    }
}

void socket_http_t::on_timer(timer_it* timer) {
    TVN_LOG(WARNING, "socket_http_t::timer_work could not get header in time, close it, this = "
                         << static_cast<const void*>(this));
    // Held across both calls, since closing the lower socket ends its hold on this object.
    ref_auto_ptr<socket_http_t> self(this);
    close_lower(kNoHeaderInTime);
    report_connect(kNoHeaderInTime, this, nullptr, remote_.get());
}

// ---- socket_http_adaptor_t

socket_http_adaptor_t::socket_http_adaptor_t(async_socket_sink_it* sink, socket_ctx_t* local)
    : sink_(sink), local_(local), timer_(0, nullptr) {}

socket_http_adaptor_t::~socket_http_adaptor_t() {
    timer_.cancel();
    // Bytes not yet handed over are still owned here.
    if (received_) received_->release();
}

void* socket_http_adaptor_t::query(uint32_t id, uint32_t version) {
    if (id == iid_queriable && version == 0) return static_cast<async_socket_sink_it*>(this);
    return ref_count_t<null_lock_checker>::query(id, version);
}

void socket_http_adaptor_t::on_connect_ex(int32_t reason, async_socket_it* socket, thread_wrapper_t* thread,
                                          socket_ctx_t* remote) {
    ref_auto_ptr<socket_http_adaptor_t> self(this);
    if (reason == 0) {
        // The sink is not told yet: it hears of the connection once the first bytes show what it
        // carries. The timer ends the wait for a peer that stays silent.
        timer_.schedule(this, kFirstBytesWaitMs, 1, true);
        remote_ = remote;
        socket_ = socket;
        return;
    }
    queriable_ptr<async_socket_sink_it> sink(sink_);
    // Cleared before the call, so that a later event cannot report to the sink a second time.
    sink_.reset();
    socket_.release();
    if (sink) sink->on_connect_ex(reason, socket, thread, remote);
}

int socket_http_adaptor_t::on_data_indicate(msg_db_t* block, async_socket_it* socket, socket_ctx_t* context) {
    ref_auto_ptr<socket_http_adaptor_t> self(this);
    if (!block) {
        // A null block with nothing gathered ends the connection; with bytes already waiting it
        // just leads to another look at them.
        if (!received_) {
            if (socket_) socket_->close(3);
            return 3;
        }
    } else if (received_) {
        received_->append(block);
    } else {
        received_ = block;
    }
    // Eight bytes are needed because "CONNECT " is that long. With fewer the method returns and
    // the timer keeps running.
    if (!received_ || received_->length() <= 7 || !socket_) return 0;
    char first[8];
    // Copies the bytes without consuming them, so the next reader gets the stream from its
    // beginning.
    received_->read_at(first, sizeof(first), 0);
    const std::string_view head(first, sizeof(first));
    // The space is part of the test, so data that merely begins with the letters "GET" is not
    // taken for a request.
    const bool tunnel =
        starts_with(head, "GET ") || starts_with(head, "POST ") || starts_with(head, "CONNECT ");
    // Handed over: the first bytes go to whoever reads the connection from now on.
    timer_.cancel();
    // Socket and bytes are moved to locals before the calls below, so that a close arriving during
    // them finds nothing left here to close or release.
    ref_auto_ptr<async_socket_it> accepted(std::move(socket_));
    msg_db_t* bytes = received_;
    received_ = nullptr;
    queriable_ptr<async_socket_sink_it> sink(sink_);
    if (tunnel) {
        // Both identifiers start out null; they are filled in from the request when it is decoded.
        auto http = make_ref<socket_http_t>(sink.get(), local_.get(), remote_.get(),
                                            socket_http_t::kModeServer, uuid_t{}, uuid_t{});
        // Later events that still reach this object go on to the tunnel socket.
        sink_ = static_cast<async_socket_sink_it*>(http.get());
        accepted->set_sink(http.get());
        // Replays the connect for the new layer: in server mode it keeps the lower socket and
        // starts the header timer but sends nothing. It has to come before the bytes, which may
        // call for an answer at once.
        http->on_connect_ex(0, accepted.get(), nullptr, remote_.get());
        return http->on_data_indicate(bytes, accepted.get(), remote_.get());
    }
    accepted->set_sink(sink.get());
    // With nobody to take the bytes over, their block is released here.
    if (!sink) {
        bytes->release();
        return 6;
    }
    // The sink sees the usual order, connect first and then data, as if no one had read from the
    // connection before it.
    sink->on_connect_ex(0, accepted.get(), nullptr, remote_.get());
    return sink->on_data_indicate(bytes, accepted.get(), remote_.get());
}

void socket_http_adaptor_t::on_close(int32_t reason, async_socket_it* socket) {
    ref_auto_ptr<socket_http_adaptor_t> self(this);
    timer_.cancel();
    // Empty when the connection has been handed over, in which case just the sink is told.
    ref_auto_ptr<async_socket_it> accepted(std::move(socket_));
    if (accepted) accepted->close(reason);
    queriable_ptr<async_socket_sink_it> sink(sink_);
    sink_.reset();
    if (sink) sink->on_close(reason, socket);
}

int socket_http_adaptor_t::set_opt(int32_t option, void* value) {
    // 999 is the result while no socket is held, before the connect and again after the handover.
    return socket_ ? socket_->set_opt(option, value) : 999;
}

int socket_http_adaptor_t::get_opt(int32_t option, void* out) {
    return socket_ ? socket_->get_opt(option, out) : 999;
}

void socket_http_adaptor_t::on_timer(timer_it* timer) {
    ref_auto_ptr<socket_http_adaptor_t> self(this);
    // Too few bytes came to tell the kind of connection. It is closed and the sink hears of it as
    // a close without a socket, since no connect was reported to it.
    ref_auto_ptr<async_socket_it> accepted(std::move(socket_));
    if (accepted) accepted->close(socket_http_t::kNoHeaderInTime);
    queriable_ptr<async_socket_sink_it> sink(sink_);
    sink_.reset();
    if (sink) sink->on_close(socket_http_t::kNoHeaderInTime, nullptr);
}

}  // namespace tvn
