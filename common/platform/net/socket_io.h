// The lowest asynchronous layer of a connected socket: one object per open TCP connection or
// UDP socket, living on the network thread and registered with its loop as the descriptor's
// event handler. It turns readiness into reads, writes and close notices and hands every
// received byte run up to its sink in a message block of at most 2047 bytes, which the sink
// owns from then on. Upwards it is an ordinary async_socket_it, so that the marshalled and
// same-thread sockets, the transports and TLS treat it like any socket.
//
// Sends hand a chain's blocks to the system as gathered writes of at most 16 buffers, never
// copying, consuming or releasing the chain. A TCP send the system only partly takes answers
// 11 with the bytes taken in the parameter record and waits for writability; the caller
// sends the rest after on_send. A connection lost on read or send reaches the sink as
// on_close(502).
//
// Everything runs on the network thread: the count is the single-thread one.
#pragma once

#include <cstdint>

#include "common/platform/net/async_socket.h"
#include "common/platform/net/queriable_ptr.h"
#include "common/platform/net/socket_base.h"
#include "common/platform/net/socket_ctx.h"
#include "common/platform/util/io_loop.h"
#include "common/platform/util/ref_count.h"

namespace tvn {

// The options that every I/O object over one connected descriptor (plain and TLS) answers
// alike, written once; an object answers its own few options before it comes here.
//   set: new_peer (the peer of the object and of its descriptor; 999 without a descriptor),
//        keep_alive (2 null value; 12 on a datagram socket; 15 without a descriptor),
//        send_buffer and recv_buffer (the size travels as the pointer value); any other
//        option is not supported (999).
int set_descriptor_opt(socket_base_t* socket, ref_auto_ptr<socket_ctx_t>* peer, bool datagram, int32_t option,
                       void* value);
//   get: local_ctx, peer_ctx, clone_before_send (a byte 0: chains need no copy before they are
//        sent); 2 for a null out; any other option leaves out alone and answers `other`.
int get_descriptor_opt(socket_ctx_t* local, socket_ctx_t* peer, int32_t option, void* out, int other);

class socket_io_t
    : public io_t,
      public counted_interfaces_t<ref_count_t<null_lock_checker>, async_socket_it, async_socket_sink_it> {
public:
    static constexpr uint32_t kReadBlock = 2047;  // room of every received block
    static constexpr uint32_t kMaxGather = 16;    // buffers per gathered write
    static constexpr uint32_t kTcpMask = IO_READ | IO_CLOSE;
    static constexpr uint32_t kUdpMask = 0x80000000u | IO_READ | IO_CLOSE;

    // An empty block of kReadBlock bytes for received data. Received blocks live until their
    // owner thread has handled them, in greater numbers than the allocator's per-thread
    // caches hold, so their buffers come from a pool of their own. Null when out of memory.
    static msg_db_t* alloc_read_block();
    // An empty block from alloc_read_block that a read left unfilled: kept for the calling
    // thread's next read (one read's worth at most), the rest freed.
    static void return_unused_read_block(msg_db_t* block);

    // The counted object answers for every interface; the object itself for (iid_queriable, 0).
    void* query(uint32_t id, uint32_t version) override;

    // Loop side.
    int on_write(int fd) override;
    int on_close(int fd, uint32_t close_mask) override;

    // Socket side.
    int connect(socket_ctx_t*, async_socket_sink_it*, uint32_t, proxy_ctx_t*) override { return 999; }
    int listen(async_socket_sink_it*, int32_t) override { return 999; }
    int close(int32_t reason) override;
    // io_object is refused (12); dscp marks the descriptor; pause_read holds reading back (999
    // on a datagram socket); the rest as set_descriptor_opt.
    int set_opt(int32_t option, void* value) override;
    int get_opt(int32_t option, void* out) override;  // as get_descriptor_opt; other options 0
    void set_sink(async_socket_sink_it* sink) override { sink_ = sink; }
    async_socket_sink_it* get_sink() override { return sink_.get(); }

    // Sink side, for a lower producer: data go on up naming this socket; the notices are
    // not this layer's business.
    void on_accept(int32_t, async_socket_it*, thread_wrapper_t*) override {}
    void on_connect_ex(int32_t, async_socket_it*, thread_wrapper_t*, socket_ctx_t*) override {}
    void on_connect_exx(int32_t, async_socket_it*, thread_wrapper_t*, socket_ctx_t*, const uuid_t*) override {
    }
    int on_data_indicate(msg_db_t* chain, async_socket_it* socket, socket_ctx_t* context) override;
    void on_send(int32_t, async_socket_it*) override {}
    void on_close(int32_t, async_socket_it*) override {}
    int on_monitor(const char*, uint32_t) override { return 0; }
    bool is_ready() override { return true; }

    socket_base_t* socket() const { return socket_.get(); }
    socket_ctx_t* local_ctx() const { return local_.get(); }
    socket_ctx_t* peer_ctx() const { return peer_.get(); }
    bool is_udp() const { return is_udp_; }

protected:
    socket_io_t(socket_base_t* socket, async_socket_sink_it* sink, io_repo_t* loop, socket_ctx_t* local,
                socket_ctx_t* peer, bool hold_fd, bool is_udp);
    ~socket_io_t() override = default;

    // The shared part of close: unregisters and closes, or only forgets a held descriptor.
    int close_common(bool unregister_held);
    // The sink's on_close(reason), delivered on the loop's thread after the current call:
    // for a connection found lost inside a call from above, whose caller must not be re-entered.
    void post_close_notice(int32_t reason);
    // Receive time: the context given with data (the peer when datagrams carry senders).
    socket_ctx_t* delivery_ctx() const;
    void set_interest(uint32_t mask);

    io_repo_t* loop_;
    uint32_t interest_ = 0;     // the events wanted from the loop
    bool read_paused_ = false;  // reading held back (sock_opt::pause_read)
    ref_auto_ptr<socket_base_t> socket_;
    queriable_ptr<async_socket_sink_it> sink_;
    ref_auto_ptr<socket_ctx_t> local_;
    ref_auto_ptr<socket_ctx_t> peer_;
    bool hold_fd_;
    bool is_udp_;
};

class socket_io_tcp_t final : public socket_io_t {
public:
    // Registers the descriptor with the loop (read and close), also a held one.
    socket_io_tcp_t(socket_base_t* socket, async_socket_sink_it* sink, io_repo_t* loop, socket_ctx_t* local,
                    socket_ctx_t* peer, bool hold_fd);
    ~socket_io_tcp_t() override;

    // Drains the socket per readiness event: scattering reads into up to kReadBatch blocks,
    // repeated while they come back full (at most kReadRounds times, so that one busy
    // connection cannot hold the loop), each filled block handed to the sink on its own.
    // The number of blocks offered follows what the last reads filled (twice that, all of
    // them after a full read); blocks left empty go back for the thread's next read, so the
    // object holds none between events.
    int on_read(int fd) override;
    // 0 all sent; 11 not all (param->m_send_len = bytes taken); 2 no chain or param; 999 the
    // connection failed: closed here after the sink's on_error, and the sink's on_close(502)
    // follows once this call has returned.
    int send_post(msg_db_t* chain, postpone_it* postpone, async_socket_param_t* param) override;
    int close(int32_t reason) override;

    static constexpr uint32_t kReadBatch = 64;
    static constexpr uint32_t kReadRounds = 2;  // at most 256 KiB per event

private:
    uint32_t read_blocks_ = 1;  // blocks offered to the next read
};

class socket_io_udp_t final : public socket_io_t {
public:
    // Registers with the loop unless the descriptor is held by another owner.
    socket_io_udp_t(socket_base_t* socket, async_socket_sink_it* sink, io_repo_t* loop, socket_ctx_t* local,
                    socket_ctx_t* peer, bool hold_fd);
    ~socket_io_udp_t() override;

    // One datagram per readiness event; 17 when nothing was read (would block, a skipped
    // error, or a datagram longer than 2047 bytes, which is dropped with a WARNING).
    int on_read(int fd) override;
    // Every group of up to 16 non-empty blocks leaves as one datagram to the peer; errors
    // drop the group. 0; 2 no chain or param.
    int send_post(msg_db_t* chain, postpone_it* postpone, async_socket_param_t* param) override;
    int close(int32_t reason) override;

    int32_t current_dscp() const { return current_dscp_; }

private:
    bool from_fixed_peer(const socket_ctx_t* sender) const;

    int32_t current_dscp_ = 0;
};

}  // namespace tvn
