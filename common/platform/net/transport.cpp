/*
 * Sits between a lower socket and a handler and turns received blocks into on_data calls. The raw
 * transport hands each read up as it is; the protocol transports collect bytes in a receive buffer
 * until an empty line ends the header block, parse it into the header store, then wait for the
 * declared body. headers_parsed_ and content_length_ together tell which phase a connection is in:
 * once the headers are parsed and no body is outstanding, reads pass straight through until the
 * handler calls reset(). The airtune variant also takes several messages out of one read.
 */
#include "common/platform/net/transport.h"

#include <algorithm>
#include <climits>
#include <cstring>

#include "common/platform/util/log.h"
#include "common/platform/util/msg_db.h"
#include "common/platform/util/result.h"
#include "common/platform/util/str_util.h"

namespace tvn {
namespace {

constexpr char kLineEnd[] = "\r\n";
constexpr char kBlockEnd[] = "\r\n\r\n";
constexpr size_t kBlockEndSize = 4;
constexpr char kContentLength[] = "Content-Length";
constexpr char kInfoRequest[] = "GET /info?txtAirPlay&txtRAOP";
constexpr int32_t kCloseWithoutLower = 505;
constexpr int32_t kNoHandlerRaw = 25;

// "name: value" into the map; a line without ':' is the rewritten info request or ignored.
void parse_line(const std::string& line, std::map<std::string, std::string>* headers) {
    // The split is at the first colon, so "Host: a:80" gives the value "a:80". A name that comes
    // twice keeps its last value.
    const size_t colon = line.find(':');
    if (colon != std::string::npos) {
        (*headers)[str_trim(line.substr(0, colon))] = str_trim(line.substr(colon + 1));
        return;
    }
    if (line.find(kInfoRequest) != std::string::npos) {
        (*headers)[header_store_t::kFirstLine] = "GET /info RTSP/1.0";
        (*headers)[kContentLength] = "0";
        (*headers)["Bluetooth LE"] = "1";
    }
}

// A declared body length: an unsigned decimal number (−1, "no body", is taken as 0), held
// at kHugeLength when it is larger → true; anything else (a sign, other characters, an empty
// value) → false.
constexpr uint64_t kHugeLength = uint64_t{1} << 40;

bool parse_content_length(const std::string& value, uint64_t* out) {
    const std::string text = str_trim(value);
    // Compared as text before the digit check, which would refuse the minus sign.
    if (text == "-1") {
        *out = 0;
        return true;
    }
    if (text.empty()) return false;
    uint64_t n = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return false;
        // Capping after each digit keeps n * 10 + 9 far below the 64-bit limit however many digits
        // come. The cap lies above the largest max_body_ possible, so a capped length is still too
        // large for the later check.
        n = std::min(n * 10 + static_cast<uint64_t>(c - '0'), kHugeLength);
    }
    *out = n;
    return true;
}

}  // namespace

void header_store_t::add_header(const char* name, const char* value) {
    std::string n = name ? name : "";
    std::string v = value ? value : "";
    if (n.empty() && v.empty()) return;
    outgoing.emplace_back(std::move(n), std::move(v));
}

// ---- receive_buffer_t ----

void receive_buffer_t::append(const void* bytes, size_t n, size_t expected) {
    // Bytes are added behind end_. When the tail is too short, the held bytes either move to the
    // front of the same storage or go to a larger one; expected is the size of the body being
    // read, or 0 when it is not known.
    if (n == 0) return;
    const size_t held = size();
    const size_t need = held + n;
    if (end_ + n > capacity_) {
        // Moving within the storage is worth it when at least as many bytes were taken from the
        // front as are still held. That also means source and target do not overlap.
        if (need <= capacity_ && start_ >= held) {
            // The taken front outweighs what stays: the stay moves to the start.
            std::memmove(storage_.get(), data(), held);
            copied_ += held;
            start_ = 0;
            end_ = held;
        } else if (expected >= held) {
            // Doubling, until a quarter of the message is in: then the room for all of it,
            // and for the start of what follows it in the same read.
            const size_t whole = expected + kInitialCapacity;
            // With expected at 1000000, a need of 100000 still doubles the capacity, while a need
            // of 250000 reserves the whole body at once. A peer that merely declares a large body
            // thus does not make us reserve all of it before a quarter has come.
            move_to(need * 4 >= expected
                        ? std::max(need, whole)
                        : std::min(whole, std::max({need, capacity_ * 2, kInitialCapacity})));
        } else {
            move_to(std::max({need, capacity_ * 2, kInitialCapacity}));
        }
    }
    std::memcpy(storage_.get() + end_, bytes, n);
    end_ += n;
    copied_ += n;
}

void receive_buffer_t::consume(size_t n) {
    start_ += std::min(n, size());
    // An emptied buffer starts again at 0, so the next append has the full capacity and nothing to
    // move.
    if (start_ == end_) start_ = end_ = 0;
}

void receive_buffer_t::free_storage() {
    storage_.reset();
    capacity_ = start_ = end_ = 0;
}

void receive_buffer_t::trim() {
    // Storage at least a quarter full is kept, so that a buffer in steady use is not reallocated
    // after each read. What remains of a larger, mostly empty one moves to a smaller block.
    if (capacity_ <= kInitialCapacity || size() * 4 >= capacity_) return;
    if (size() == 0) {
        free_storage();
    } else {
        move_to(std::max(size(), kInitialCapacity));
    }
}

// copied_ stays with its own object: it counts the copying done by that buffer, and a swap copies
// no bytes.
void receive_buffer_t::swap_contents(receive_buffer_t& other) noexcept {
    std::swap(storage_, other.storage_);
    std::swap(capacity_, other.capacity_);
    std::swap(start_, other.start_);
    std::swap(end_, other.end_);
}

// The capacity must be at least size(). Just the bytes between start_ and end_ are taken over,
// which closes the gap that consume left at the front; pointers from data() or view() are no
// longer valid afterwards.
void receive_buffer_t::move_to(size_t capacity) {
    auto storage = std::make_unique_for_overwrite<char[]>(capacity);
    const size_t held = size();
    if (held != 0) std::memcpy(storage.get(), data(), held);
    copied_ += held;
    storage_ = std::move(storage);
    capacity_ = capacity;
    start_ = 0;
    end_ = held;
}

// ---- transport_t ----

transport_t::transport_t(base_transport_t* handler) : handler_(handler) {}

transport_t::~transport_t() {
    // A transport dropped without close() still closes its socket.
    if (lower_) lower_->close(0);
}

void* transport_t::query(uint32_t id, uint32_t version) {
    if (id == iid_queriable && version == iid_queriable_ver) return static_cast<async_socket_it*>(this);
    return ref_count_t<null_lock>::query(id, version);
}

int transport_t::send_post(msg_db_t* chain, postpone_it* postpone, async_socket_param_t* param) {
    if (!lower_) return rc::null_object;
    return lower_->send_post(chain, postpone, param);
}

int transport_t::close(int32_t reason) {
    // With the socket already gone, a further close lets go of the handler, which ends all
    // callbacks to it.
    if (!lower_) {
        handler_ = nullptr;
        return kCloseWithoutLower;
    }
    // lower_ is emptied before the socket's close runs, so a close() that comes back to us from
    // within it finds no socket and does not close it twice.
    ref_auto_ptr<async_socket_it> lower = std::move(lower_);
    lower->close(reason);
    return rc::ok;
}

int transport_t::set_opt(int32_t option, void* value) {
    return lower_ ? lower_->set_opt(option, value) : rc::null_object;
}

int transport_t::get_opt(int32_t option, void* out) {
    return lower_ ? lower_->get_opt(option, out) : rc::null_object;
}

void transport_t::on_accept(int32_t result, async_socket_it* socket, thread_wrapper_t*) {
    if (!handler_) return;
    ref_auto_ptr<base_transport_t> handler(handler_);
    // Set before on_connect, so that the handler can send from within that call. The local
    // reference keeps the handler alive until it returns.
    lower_ = socket;
    handler->on_connect(result, this);
}

void transport_t::on_send(int32_t result, async_socket_it*) {
    ref_auto_ptr<base_transport_t> handler(handler_);
    if (handler) handler->on_send(result, this);
}

void transport_t::on_close(int32_t reason, async_socket_it*) {
    // The handler is given this transport and not the socket below it. lower_ stays set here;
    // close() or the destructor lets go of it.
    ref_auto_ptr<base_transport_t> handler(handler_);
    if (handler) handler->on_close(reason, this);
}

// ---- protocol_transport_t ----

protocol_transport_t* protocol_transport_t::create(base_transport_t* handler, uint32_t max_body) {
    return new protocol_transport_t(handler, max_body);  // the caller holds it by its count
}

protocol_transport_t::protocol_transport_t(base_transport_t* handler, uint32_t max_body)
    : transport_t(handler), max_body_(std::min<uint32_t>(max_body, INT32_MAX)) {
    store_.outgoing.reserve(64);
}

int protocol_transport_t::get_opt(int32_t option, void* out) {
    if (option == 0) {
        // Option 0 hands out the address of our own header store, not a copy: the handler reads
        // the parsed headers and queues outgoing ones there, and the pointer is good only while
        // this transport lives.
        if (!out) return rc::bad_argument;
        *static_cast<header_store_t**>(out) = &store_;
        return rc::ok;
    }
    return lower_ ? lower_->get_opt(option, out) : rc::not_found;
}

// Makes the transport expect a new header block. It may be called from within on_data, as the
// bytes being delivered have left buffer_ by then; without it, later reads go up unparsed.
void protocol_transport_t::reset() {
    body_refused_ = false;
    headers_parsed_ = false;
    content_length_ = 0;
    store_.outgoing.clear();
    buffer_.clear();
    scanned_ = 0;
    store_.headers.clear();
}

int protocol_transport_t::send_message(const uint8_t* body, uint32_t length) {
    std::string text;
    for (const auto& [name, value] : store_.outgoing) {
        text += name;
        // An entry without a value goes out as its bare name, with no colon and no line end, so a
        // start line queued this way has to bring its own line end.
        if (!value.empty()) {
            text += ": ";
            text += value;
            text += kLineEnd;
        }
    }
    if (text.size() > kMaxHeaderText) text.resize(kMaxHeaderText);
    // The queued headers are used up even when the send below fails, so a retry has to queue them
    // again.
    store_.outgoing.clear();
    const bool has_body = body && length != 0;
    if (text.empty() && !has_body) return rc::not_allowed;
    if (!lower_) return rc::null_object;
    // Each header line has its own line end; this further one makes the empty line that closes the
    // block. A send without headers carries the body alone.
    if (!text.empty()) text += kLineEnd;

    msg_db_t* chain = nullptr;
    auto add_block = [&chain](const void* bytes, uint32_t n) {
        msg_db_t* block = msg_db_t::alloc(static_cast<int32_t>(n));
        if (!block) return false;
        block->write(bytes, n, nullptr);
        if (chain) {
            chain->append(block);
        } else {
            chain = block;
        }
        return true;
    };
    // A failed header block stops the chain from being built further. When the body block fails,
    // the header block is already in the chain, which is why the chain is released below.
    const bool built = (text.empty() || add_block(text.data(), static_cast<uint32_t>(text.size()))) &&
                       (!has_body || add_block(body, length));
    if (!built) {
        msg_db_t::release_ptr(&chain);
        return rc::system_failure;
    }
    const int result = lower_->send(chain, nullptr);
    // The send leaves the chain with us, so it is released whatever the result.
    chain->release();
    return result;
}

bool protocol_transport_t::append(msg_db_t* chain) {
    // A body being read: the buffer holds that body, whose size is known.
    const bool reading_body = headers_parsed_ && content_length_ != 0;
    const size_t expected = reading_body ? static_cast<size_t>(content_length_) : 0;
    for (const msg_db_t* b = chain; b; b = b->next())
        buffer_.append(b->rd_ptr(), b->block_length(), expected);
    // While a header block is being read, the buffer is that block: it may not outgrow its
    // limit before its end shows.
    if (!reading_body) {
        const size_t end = find_block_end(buffer_.view(), scanned_);
        // The 4-byte end may be split between two reads, so the last 3 bytes are searched again.
        // After 10 bytes ending in "\r\n\r" scanned_ is 7, and a following "\n" completes the end
        // found at 7. Once found, scanned_ points at it, and the caller's own search succeeds at
        // once.
        scanned_ = end == std::string::npos ? (buffer_.size() < 3 ? 0 : buffer_.size() - 3) : end;
        const size_t block = end == std::string::npos ? buffer_.size() : end;
        if (block > kMaxHeaderBlock) return false;
    }
    return true;
}

size_t protocol_transport_t::find_block_end(std::string_view text, size_t from) const {
    return text.find(kBlockEnd, from);
}

protocol_transport_t::head_result protocol_transport_t::parse_header_block(const char* text, size_t length) {
    // The length leaves out the closing empty line, so the last header has no line end and is
    // parsed after the loop. A block of a single line skips the first-line entry and goes through
    // parse_line alone, which is how a lone info request gets rewritten.
    const std::string block(text, length);
    size_t start = 0;
    const size_t first = block.find(kLineEnd);
    if (first != std::string::npos) {
        store_.headers[header_store_t::kFirstLine] = block.substr(0, first);
        start = first + 2;
        for (size_t end; (end = block.find(kLineEnd, start)) != std::string::npos; start = end + 2)
            parse_line(block.substr(start, end - start), &store_.headers);
    }
    parse_line(block.substr(start), &store_.headers);
    headers_parsed_ = true;
    const auto it = store_.headers.find(kContentLength);
    if (it == store_.headers.end()) return head_result::ok;
    uint64_t declared = 0;
    if (!parse_content_length(it->second, &declared)) return head_result::broken;
    if (declared > 0) {
        // The handler is asked before the size limit is applied. It can thus refuse a body that is
        // too large and keep the connection, whereas a body it accepts beyond max_body_ closes it.
        ref_auto_ptr<base_transport_t> handler(handler_);
        if (handler && !handler->on_body_announced(declared, this)) return head_result::refused;
    }
    if (declared > max_body_) return head_result::broken;
    content_length_ = static_cast<int32_t>(declared);
    return head_result::ok;
}

void protocol_transport_t::pass_through(msg_db_t* chain) {
    // A single block is delivered in place; a longer chain is first joined, so that the handler
    // gets one on_data for the read. Only the joined copy is ours to release.
    msg_db_t* flat = chain->next() ? chain->flatten() : chain;
    if (flat) deliver(flat->rd_ptr(), flat->block_length());
    if (flat && flat != chain) flat->release();
}

void protocol_transport_t::deliver(const uint8_t* data, size_t length) {
    // Looked up again for each delivery, since the handler may have been let go during an earlier
    // one; the bytes are then dropped.
    ref_auto_ptr<base_transport_t> handler(handler_);
    if (handler) handler->on_data(data, static_cast<uint32_t>(length), this);
}

int protocol_transport_t::breach() {
    TVN_LOG(WARNING, "protocol_transport_t closes a connection beyond its limits"
                         << ", buffered = " << buffer_.size() << ", content_length = " << content_length_
                         << ", this = " << static_cast<const void*>(this));
    buffer_.free_storage();
    scanned_ = 0;
    headers_parsed_ = false;
    content_length_ = 0;
    // close() without a socket would drop the handler, and the on_close below would reach nobody.
    if (lower_) close(close_reason::framing);
    ref_auto_ptr<base_transport_t> handler(handler_);
    if (handler) handler->on_close(close_reason::framing, this);
    return close_reason::framing;
}

int protocol_transport_t::refuse_body() {
    buffer_.free_storage();
    scanned_ = 0;
    content_length_ = 0;
    // The connection stays open, so the handler can still send an answer, but whatever arrives is
    // dropped until reset() clears this flag.
    body_refused_ = true;
    return rc::ok;
}

int protocol_transport_t::on_data_indicate(msg_db_t* chain, async_socket_it*, socket_ctx_t*) {
    if (!chain) return rc::bad_argument;
    if (!handler_) return rc::null_object;
    if (body_refused_) return rc::ok;
    ref_auto_ptr<transport_t> self(this);  // the handler may let go of us while we deliver
    // Headers done and no body outstanding: the bytes belong to no message we measure and go up
    // without being buffered.
    if (headers_parsed_ && content_length_ == 0) {
        pass_through(chain);
        return rc::ok;
    }
    if (!append(chain)) return breach();
    if (!headers_parsed_) {
        const size_t end = find_block_end(buffer_.view(), scanned_);
        if (end == std::string::npos) return rc::ok;
        switch (parse_header_block(buffer_.data(), end)) {
            case head_result::broken:
                return breach();
            case head_result::refused:
                return refuse_body();
            case head_result::ok:
                break;
        }
        buffer_.consume(end + kBlockEndSize);
        scanned_ = 0;
    }
    const uint32_t body = static_cast<uint32_t>(content_length_);
    // The body is handed up in one piece, so nothing is delivered before its last byte is in.
    if (body != 0 && buffer_.size() < body) return rc::ok;
    // The handler may reset us during on_data, which empties the buffer: what is handed up
    // leaves it first (its storage with it, nothing copied).
    receive_buffer_t work;
    work.swap_contents(buffer_);
    // This call is made even with 0 bytes after the header block, as it is how the handler learns
    // that the headers are there.
    if (body == 0) {
        deliver(reinterpret_cast<const uint8_t*>(work.data()), work.size());
        return rc::ok;
    }
    content_length_ = 0;
    const auto* bytes = reinterpret_cast<const uint8_t*>(work.data());
    deliver(bytes, body);
    // With a body of 10 and 16 bytes buffered, the handler gets 10 and then 6. The surplus goes up
    // as it is and is not parsed as a next message, even if the handler called reset() during the
    // first call. Both pointers end with this function, as work owns the storage.
    if (work.size() > body) deliver(bytes + body, work.size() - body);
    return rc::ok;
}

// ---- airtune_protocol_transport_t ----

airtune_protocol_transport_t* airtune_protocol_transport_t::create(base_transport_t* handler,
                                                                   uint32_t max_body) {
    return new airtune_protocol_transport_t(handler, max_body);  // the caller holds it by its count
}

int airtune_protocol_transport_t::on_data_indicate(msg_db_t* chain, async_socket_it*, socket_ctx_t*) {
    if (!chain) return rc::bad_argument;
    if (!handler_) return rc::null_object;
    if (body_refused_) return rc::ok;
    ref_auto_ptr<transport_t> self(this);
    if (headers_parsed_ && content_length_ == 0) {
        pass_through(chain);
        return rc::ok;
    }
    // Noted before anything is delivered, because the handler's reset() changes headers_parsed_.
    // With the pass-through case gone, true here means that content_length_ is not 0.
    const bool body_outstanding = headers_parsed_;
    if (!append(chain)) return breach();
    // Nothing completes yet: the bytes stay where they were appended.
    if (body_outstanding ? buffer_.size() < static_cast<uint32_t>(content_length_)
                         : find_block_end(buffer_.view(), scanned_) == std::string::npos)
        return rc::ok;
    // The handler resets us after each request, which empties the buffer: what is taken
    // apart leaves it first (its storage with it, nothing copied), and what is left of it
    // comes back after.
    receive_buffer_t work;
    work.swap_contents(buffer_);
    // The old position referred to the bytes that have just left buffer_.
    scanned_ = 0;
    size_t offset = 0;
    if (body_outstanding) {
        const uint32_t body = static_cast<uint32_t>(content_length_);
        content_length_ = 0;
        deliver(reinterpret_cast<const uint8_t*>(work.data()), body);
        offset = body;
    }
    if (!take_messages(work.view(), &offset)) return breach();
    if (body_refused_) return refuse_body();
    // Drops what was handed up, so that buffer_ starts either at a header block or at the first
    // byte of an outstanding body. The size check of the next read relies on that.
    work.consume(offset);
    buffer_.swap_contents(work);
    buffer_.trim();
    // What is left is the start of the next header block (or of an outstanding body).
    if (!(headers_parsed_ && content_length_ != 0) && buffer_.size() > kMaxHeaderBlock &&
        find_block_end(buffer_.view(), 0) == std::string::npos)
        return breach();
    return rc::ok;
}

// Walks through the messages with *offset at the first byte not yet handled. A 50-byte header
// block with a 20-byte body moves it from 0 to 54 and then to 74, where the next search starts.
// False means a breach; messages before the broken one have been delivered by then.
bool airtune_protocol_transport_t::take_messages(std::string_view work, size_t* offset) {
    while (*offset < work.size()) {
        const size_t end = find_block_end(work, *offset);
        if (end == std::string::npos) return true;
        if (end - *offset > kMaxHeaderBlock) return false;
        switch (parse_header_block(work.data() + *offset, end - *offset)) {
            case head_result::broken:
                return false;
            case head_result::refused:
                body_refused_ = true;
                return true;
            case head_result::ok:
                break;
        }
        *offset = end + kBlockEndSize;
        const auto* rest = reinterpret_cast<const uint8_t*>(work.data()) + *offset;
        const size_t left = work.size() - *offset;
        const uint32_t body = static_cast<uint32_t>(content_length_);
        // Without a body the rest of the read, possibly 0 bytes, goes up with this message and the
        // walk ends.
        if (body == 0) {
            deliver(rest, left);
            *offset = work.size();
            return true;
        }
        // *offset is already past the header block and content_length_ stays set, so the caller
        // keeps the partial body and the next read completes it.
        if (left < body) return true;  // the body completes in a later read
        content_length_ = 0;
        deliver(rest, body);
        *offset += body;
    }
    return true;
}

// ---- raw_transport_t ----

raw_transport_t* raw_transport_t::create(base_transport_t* handler) {
    return new raw_transport_t(handler);  // the caller holds it by its count
}

int raw_transport_t::send_message(const uint8_t* data, uint32_t length) {
    if (!lower_) return rc::null_object;
    if (!data || length == 0) return rc::bad_argument;
    msg_db_t* block = msg_db_t::alloc(static_cast<int32_t>(length));
    if (!block) return rc::system_failure;
    block->write(data, length, nullptr);
    const int result = lower_->send(block, nullptr);
    // Our reference is given back whether or not the send succeeded; its result goes to the caller
    // unchanged.
    block->release();
    return result;
}

int raw_transport_t::on_data_indicate(msg_db_t* chain, async_socket_it*, socket_ctx_t*) {
    if (!chain) return rc::bad_argument;
    if (!handler_) return kNoHandlerRaw;
    // Holds this transport, and the next line its handler, until the delivery is over, as the
    // handler may let go of either during on_data.
    ref_auto_ptr<transport_t> self(this);
    ref_auto_ptr<base_transport_t> handler(handler_);
    msg_db_t* flat = chain->next() ? chain->flatten() : chain;
    if (flat) handler->on_data(flat->rd_ptr(), flat->block_length(), this);
    if (flat && flat != chain) flat->release();
    return rc::ok;
}

// ---- helpers ----

void str_split(const std::string& text, const std::string& separator, std::vector<std::string>* list) {
    // An empty separator would match at the same place for ever, so the text is taken as one
    // piece.
    if (separator.empty()) {
        if (const std::string rest = str_trim(text); !rest.empty()) list->push_back(rest);
        return;
    }
    size_t start = 0;
    for (size_t at; (at = text.find(separator, start)) != std::string::npos; start = at + separator.size())
        list->push_back(str_trim(text.substr(start, at - start)));
    // Empty pieces are kept between separators but dropped at the end: "a,,b," split at "," adds
    // "a", "" and "b". The list is added to, not cleared.
    if (const std::string rest = str_trim(text.substr(start)); !rest.empty()) list->push_back(rest);
}

}  // namespace tvn
