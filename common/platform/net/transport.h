// Transports: the layer between a connected socket and a protocol handler of the receiver.
// A transport is the socket's sink (the socket delivers to it) and a socket itself (the
// handler sends through it), and it talks upwards to a base_transport_t.
//
//   protocol_transport_t          header lines ended by an empty line, then a body of the
//                                 length "Content-Length" gives (mirroring connections)
//   airtune_protocol_transport_t  the same framing, pipelined requests taken apart one by one,
//                                 and the one rewritten request of the control connections
//   raw_transport_t               bytes pass through (AV connections)
//
// Everything runs on the thread that owns the socket and the handler; only the reference
// count is atomic. Any host of the network reaches these ports, so a protocol transport buffers
// at most kMaxHeaderBlock bytes of header text and at most its body limit of body, and it
// takes "Content-Length" only as an unsigned decimal number within that limit: a breach closes
// the connection (the handler hears on_close with close_reason::framing). Before it keeps a
// byte of a body, it asks the handler whether a body of the declared length may come at all
// (on_body_announced), so that a handler can hold each kind of message to a limit of its own.
//
// A received chain stays its deliverer's: a transport copies what it keeps.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/platform/net/async_socket.h"
#include "common/platform/util/ref_count.h"

namespace tvn {

// The protocol handler above a transport. data points into the transport's buffer and is
// valid only during the call.
class base_transport_t : public ref_count_it {
public:
    virtual void on_connect(int32_t result, async_socket_it* transport) = 0;
    virtual void on_send(int32_t result, async_socket_it* transport) = 0;
    virtual void on_close(int32_t reason, async_socket_it* transport) = 0;
    virtual void on_data(const uint8_t* data, uint32_t length, async_socket_it* transport) = 0;
    // The head of the message being received (its headers are in the transport's store)
    // declares a body of `length` bytes, more than 0: false refuses it before any of it is
    // kept. The handler then answers and closes the connection as it sees fit; until a reset
    // the transport drops whatever else arrives.
    virtual bool on_body_announced(uint64_t length, async_socket_it* transport) { return true; }
};

namespace close_reason {
inline constexpr int32_t framing = 999;  // a header block or body beyond its limit, a bad length
}

// What a protocol transport answers to get_opt(0): the headers of the message being received
// and those of the next message to send.
struct header_store_t {
    static constexpr const char* kFirstLine = "MOTHEDS";  // key of the request or status line

    std::map<std::string, std::string> headers;  // exact (case-sensitive) names
    std::vector<std::pair<std::string, std::string>> outgoing;

    // Adds a pair to the outgoing list; null counts as empty; a pair of two empty texts is
    // not added.
    void add_header(const char* name, const char* value);
};

// The bytes a protocol transport has received and not yet handed up: appended at the end,
// taken from the front. Taking moves nothing; the bytes that stay move only when the storage
// must grow (into the new storage) or when the taken front outweighs them (to the start), so
// n received bytes cost O(n) copying however finely they are cut into reads. While a message
// of known size is arriving, the storage doubles until a quarter of it is in and then takes
// the whole size at once: its bytes are then written less than twice on average (once on
// arrival, the first quarter once more in moves), and a peer that only announces a size
// commits no memory for it.
class receive_buffer_t {
public:
    static constexpr size_t kInitialCapacity = 10240;

    const char* data() const { return storage_.get() + start_; }
    size_t size() const { return end_ - start_; }
    std::string_view view() const { return {data(), size()}; }
    size_t capacity() const { return capacity_; }

    // expected: the size the bytes held will reach (a message being read); 0 when unknown.
    void append(const void* bytes, size_t n, size_t expected);
    void consume(size_t n);  // drops the first n bytes (n at most size())
    void clear() { start_ = end_ = 0; }
    void free_storage();
    // Storage far larger than what is held (a large message has gone) is given back: the
    // bytes that stay move into storage of their size.
    void trim();
    // Exchanges the bytes held and their storage, not the counter.
    void swap_contents(receive_buffer_t& other) noexcept;

    // Bytes written into the storage since this buffer was made, moves included.
    uint64_t copied() const { return copied_; }

private:
    void move_to(size_t capacity);

    std::unique_ptr<char[]> storage_;
    size_t capacity_ = 0;
    size_t start_ = 0;
    size_t end_ = 0;
    uint64_t copied_ = 0;
};

class transport_t
    : public counted_interfaces_t<ref_count_t<null_lock>, async_socket_it, async_socket_sink_it> {
public:
    void* query(uint32_t id, uint32_t version) override;

    // Socket side.
    int connect(socket_ctx_t*, async_socket_sink_it*, uint32_t, proxy_ctx_t*) override { return 12; }
    int listen(async_socket_sink_it*, int32_t) override { return 12; }
    int send_post(msg_db_t* chain, postpone_it* postpone, async_socket_param_t* param) override;
    // With a lower socket: its close, then it is dropped → 0. Without: the handler is dropped
    // → 505.
    int close(int32_t reason) override;
    int set_opt(int32_t option, void* value) override;
    int get_opt(int32_t option, void* out) override;
    void set_sink(async_socket_sink_it*) override {}
    async_socket_sink_it* get_sink() override { return nullptr; }
    // Sends one message: 12 where the transport has no message form.
    virtual int send_message(const uint8_t* body, uint32_t length) { return 12; }
    // Forgets the message being received.
    virtual void reset() {}

    // Sink side.
    void on_accept(int32_t result, async_socket_it* socket, thread_wrapper_t* thread) override;
    void on_send(int32_t result, async_socket_it* socket) override;
    void on_close(int32_t reason, async_socket_it* socket) override;

    async_socket_it* lower() const { return lower_.get(); }

protected:
    explicit transport_t(base_transport_t* handler);
    ~transport_t() override;

    ref_auto_ptr<async_socket_it> lower_;
    ref_auto_ptr<base_transport_t> handler_;
};

class protocol_transport_t : public transport_t {
public:
    static constexpr uint32_t kMaxHeaderBlock = 64 * 1024;
    static constexpr uint32_t kDefaultMaxBody = 16 * 1024 * 1024;
    static constexpr uint32_t kMaxHeaderText = 2047;  // of an outgoing header block

    // A new transport for one connection (no reference taken); bodies above max_body bytes
    // close the connection.
    static protocol_transport_t* create(base_transport_t* handler, uint32_t max_body = kDefaultMaxBody);

    // Option 0: the header store's address → 0. Others go to the lower socket; 5 without.
    int get_opt(int32_t option, void* out) override;
    // Writes the outgoing headers as "name: value\r\n" lines (a pair with an empty value as its
    // name alone), cut at 2047 characters, then the empty line and the body. 0 or the lower
    // socket's result; 12 nothing to send; 6 no lower socket. The outgoing list is emptied.
    int send_message(const uint8_t* body, uint32_t length) override;
    void reset() override;
    // 2 null chain; 6 no handler; 999 the connection broke a limit and was closed; else 0.
    int on_data_indicate(msg_db_t* chain, async_socket_it* socket, socket_ctx_t* context) override;

    header_store_t& header_store() { return store_; }
    bool headers_parsed() const { return headers_parsed_; }
    int32_t content_length() const { return content_length_; }
    size_t buffered() const { return buffer_.size(); }
    // Received bytes written into the receive buffer so far, moves within it included.
    uint64_t bytes_copied() const { return buffer_.copied(); }

protected:
    protocol_transport_t(base_transport_t* handler, uint32_t max_body);

    // Appends a copy of the chain to the receive buffer → false when the header block
    // being read now exceeds its limit. While a header block is read, scanned_ ends up at
    // its end once that is in the buffer.
    bool append(msg_db_t* chain);
    // The offset of "\r\n\r\n" in text from `from` on, or npos.
    size_t find_block_end(std::string_view text, size_t from) const;
    // Parses a header block into the map and takes the content length: ok; broken when
    // "Content-Length" is not a number within the body limit; refused when the handler
    // refused the body it announces.
    enum class head_result { ok, broken, refused };
    head_result parse_header_block(const char* text, size_t length);
    // The handler refused the body of the message being received: nothing more is kept.
    int refuse_body();
    // Hands the bytes straight up (made contiguous first).
    void pass_through(msg_db_t* chain);
    // Closes the connection for a broken limit → 999.
    int breach();
    void deliver(const uint8_t* data, size_t length);

    header_store_t store_;
    bool headers_parsed_ = false;
    int32_t content_length_ = 0;
    receive_buffer_t buffer_;
    size_t scanned_ = 0;  // bytes of buffer_ already searched for the block end
    uint32_t max_body_;
    bool body_refused_ = false;  // until reset, everything received is dropped
};

class airtune_protocol_transport_t final : public protocol_transport_t {
public:
    static airtune_protocol_transport_t* create(base_transport_t* handler,
                                                uint32_t max_body = kDefaultMaxBody);
    int on_data_indicate(msg_db_t* chain, async_socket_it* socket, socket_ctx_t* context) override;

private:
    using protocol_transport_t::protocol_transport_t;
    // Takes every complete message from work[*offset …]; false on a broken limit.
    bool take_messages(std::string_view work, size_t* offset);
};

class raw_transport_t final : public transport_t {
public:
    static raw_transport_t* create(base_transport_t* handler);
    // One block of a copy of the bytes to the lower socket: 6 no lower socket; 2 no bytes.
    int send_message(const uint8_t* data, uint32_t length) override;
    // 2 null chain; 25 no handler; else 0.
    int on_data_indicate(msg_db_t* chain, async_socket_it* socket, socket_ctx_t* context) override;

private:
    using transport_t::transport_t;
};

// Splits text at every separator, appending each piece trimmed of white space, then the
// trimmed rest when it is not empty.
void str_split(const std::string& text, const std::string& separator, std::vector<std::string>* list);

}  // namespace tvn
