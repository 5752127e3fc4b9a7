// Acceptors: the owners of listening descriptors on the network thread. An acceptor is
// registered with the thread's loop and turns readiness of its descriptor into connection
// objects, which it reports to its sink (the acceptor adaptor) with on_connect_ex.
//
// The TCP acceptor makes one socket I/O object per accepted connection. The UDP acceptor
// shares its one descriptor between the senders it hears from: the first datagram of a new
// sender makes a connection object for it (reported, then handed the datagram with the
// sender's context); later datagrams of that sender go to that object without a context.
// Senders are kept in a hash map of bounded size: idle ones expire and a new sender over the
// limit is dropped with a WARNING, so that a flood of forged sources on a media port costs
// neither memory nor lookup time. The map's hash is keyed with a secret drawn once per
// process, so that a remote host cannot choose sources that share a bucket, and the table is
// swept for silent senders at most once a second, so that each datagram of a flood costs a
// lookup, never a walk of the table.
//
// Everything runs on the network thread; no locks.
#pragma once

#include <cstdint>
#include <unordered_map>
#include <vector>

#include "common/platform/net/async_socket.h"
#include "common/platform/net/queriable_ptr.h"
#include "common/platform/net/socket_base.h"
#include "common/platform/net/socket_ctx.h"
#include "common/platform/net/socket_io.h"
#include "common/platform/util/io_loop.h"
#include "common/platform/util/ref_count.h"

namespace tvn {

class async_acceptor_t : public io_t, public counted_interfaces_t<ref_count_t<null_lock>, async_socket_it> {
public:
    static constexpr uint32_t kTcpMask = IO_READ | IO_CLOSE | IO_ACCEPT;  // 13
    static constexpr uint32_t kUdpMask = 0x80000000u | IO_READ | IO_CLOSE;

    void* query(uint32_t id, uint32_t version) override;

    int connect(socket_ctx_t*, async_socket_sink_it*, uint32_t, proxy_ctx_t*) override { return 999; }
    int send_post(msg_db_t*, postpone_it*, async_socket_param_t*) override { return 999; }
    void set_sink(async_socket_sink_it* sink) override { sink_ = sink; }
    async_socket_sink_it* get_sink() override { return sink_.get(); }

    socket_ctx_t* local_ctx() const { return local_.get(); }
    socket_base_t* listening_socket() const { return socket_.get(); }

protected:
    // thread: the network thread; the calling managed thread when null.
    async_acceptor_t(socket_ctx_t* local, io_repo_t* loop, async_socket_sink_it* sink,
                     thread_wrapper_t* thread);
    ~async_acceptor_t() override;

    // The descriptor on the local address, non-blocking, bound and marked: 0 or the error.
    int open_and_bind();
    // The local context's type of service, ORed into the current one unless it replaces it.
    void apply_tos();
    void report(int32_t result, async_socket_it* socket, socket_ctx_t* peer);

    io_repo_t* loop_;
    thread_wrapper_t* thread_;
    ref_auto_ptr<socket_ctx_t> local_;
    ref_auto_ptr<socket_base_t> socket_;
    queriable_ptr<async_socket_sink_it> sink_;
};

class tcp_acceptor_t : public async_acceptor_t {
public:
    tcp_acceptor_t(socket_ctx_t* local, io_repo_t* loop, async_socket_sink_it* sink, thread_wrapper_t* thread)
        : async_acceptor_t(local, loop, sink, thread) {}

    // 0; the bind error; 999 when the system refuses to listen.
    int listen(async_socket_sink_it* sink, int32_t backlog) override;
    int close(int32_t reason) override { return 0; }  // the descriptor goes with the object
    int set_opt(int32_t, void*) override { return 999; }
    int get_opt(int32_t, void*) override { return 999; }

    // One connection accepted. Transient failures (would block, a connection reset or
    // aborted before it was taken, and the network errors the system passes on from the new
    // connection) are not reported; any other failure takes the listener out of the loop and
    // reports 503.
    int on_read(int fd) override;
    int on_close(int fd, uint32_t mask) override;

protected:
    // The connection object for an accepted socket; the TLS acceptor runs its handshake here.
    virtual void on_accepted(socket_base_t* socket, socket_ctx_t* local, socket_ctx_t* peer);
};

// Accepted connections first run the TLS server handshake; the connection is reported once
// it finished. A connection whose handshake fails or stalls is closed here.
class ssl_acceptor_t final : public tcp_acceptor_t {
public:
    using tcp_acceptor_t::tcp_acceptor_t;

protected:
    void on_accepted(socket_base_t* socket, socket_ctx_t* local, socket_ctx_t* peer) override;
};

class udp_acceptor_t final : public async_acceptor_t {
public:
    // Senders kept at once, and how long a silent one is kept.
    struct limits_t {
        uint32_t max_peers = 8192;
        uint32_t idle_ms = 120000;
    };
    using clock_fn = uint32_t (*)();

    // The limits new UDP acceptors take (a process setting).
    static void set_default_limits(const limits_t& limits);
    static limits_t default_limits();

    udp_acceptor_t(socket_ctx_t* local, io_repo_t* loop, async_socket_sink_it* sink,
                   thread_wrapper_t* thread);
    ~udp_acceptor_t() override;

    int listen(async_socket_sink_it* sink, int32_t backlog) override;  // 0 or the bind error
    // After close, datagrams of known senders still arrive; those of new senders are dropped.
    int close(int32_t reason) override;
    int set_opt(int32_t option, void* value) override;  // 33: the DSCP (int32*); 2 null; else 999
    int get_opt(int32_t option, void* out) override;    // 34: the DSCP; 2 null; else 999

    // Forgets the connection of the sender in peer's address: 0; 5 not listed; 2 null.
    int remove_peer(socket_ctx_t* peer);

    // Datagrams waiting on the descriptor, up to kBatch per readiness event, taken several
    // per system call. 6 without a listening socket; 999 when the receive failed; else 0.
    int on_read(int fd) override;

    void set_limits(const limits_t& limits);
    void set_clock(clock_fn clock) { clock_ = clock; }
    size_t peer_count() const { return peers_.size(); }
    int32_t dropped() const { return dropped_; }
    int64_t refused() const { return refused_; }
    uint32_t sweeps() const { return sweeps_; }  // walks of the table for silent senders

    // A sender's address in the table: family and port, then the address bytes, in three
    // words read from the stored address form.
    struct key_t {
        uint64_t a = 0;  // family, port, and the IPv4 address
        uint64_t b = 0;  // IPv6 address, first half
        uint64_t c = 0;  // … second half
        bool operator==(const key_t& o) const { return a == o.a && b == o.b && c == o.c; }
    };
    static key_t key_of(const uint8_t* stored);
    // Whether two contexts name the same sender: the address and port datagrams are matched by.
    static bool same_sender(const socket_ctx_t* a, const socket_ctx_t* b);

    // SipHash-1-3 of the key's three words (little-endian), under a 128-bit secret.
    struct hash_secret_t {
        uint64_t k0 = 0;
        uint64_t k1 = 0;
    };
    // Drawn from the system's random source on first use; the same for the whole process.
    static const hash_secret_t& process_secret();
    struct key_hash {
        key_hash() : secret(process_secret()) {}
        explicit key_hash(const hash_secret_t& s) : secret(s) {}
        size_t operator()(const key_t& k) const noexcept;
        hash_secret_t secret;
    };

    // The hashes of the table's keys in one flat array (open addressing, linear probes): a
    // datagram of a sender the table does not hold costs one look into it instead of the
    // table's three dependent loads (bucket, node, key), which is what a flood of new
    // senders against a full table would pay per datagram. A hash it holds only sends the
    // lookup on to the table.
    class key_filter_t {
    public:
        // Room for keys up to half the slots; rebuilt larger by reserve().
        void reserve(size_t keys);
        bool may_hold(uint64_t hash) const;
        void insert(uint64_t hash);
        void erase(uint64_t hash);

    private:
        // The hash's low 32 bits, which also pick the slot: four bytes a key keep the filter
        // in the cache, and two keys that share them only cost a lookup in the table.
        static uint32_t tag(uint64_t hash) {
            const auto t = static_cast<uint32_t>(hash);
            return t != 0 ? t : 1;  // 0 marks a free slot
        }
        std::vector<uint32_t> slots_;
        size_t mask_ = 0;
        size_t count_ = 0;
    };

private:
    static constexpr uint32_t kBatch = 64;              // datagrams taken per readiness event
    static constexpr uint32_t kSweepIntervalMs = 1000;  // the least time between two sweeps
    static constexpr size_t kFilterPresize = 1
                                             << 16;  // keys the filter has room for at once; it grows beyond

    struct peer_t {
        ref_auto_ptr<socket_io_udp_t> io;
        uint32_t last_seen;
    };

    void forget(std::unordered_map<key_t, peer_t, key_hash>::iterator& it);  // erases, moves it on

    // Up to count datagrams in one call, each into a new block, delivered with its sender:
    // the number taken (a skipped reset counts 1), 0 nothing waiting, -1 failed.
    int receive_batch(int fd, uint32_t count);
    void deliver(msg_db_t* block, const uint8_t* sender);
    // Drops the senders that fell silent (and those whose connection was closed).
    void expire(uint32_t now);

    std::unordered_map<key_t, peer_t, key_hash> peers_;
    key_filter_t filter_;  // the hashes of peers_' keys
    bool closed_ = false;
    int32_t dropped_ = 0;  // datagrams of new senders after close
    int64_t refused_ = 0;  // datagrams of new senders over the limit
    int32_t current_dscp_ = 0;
    limits_t limits_;
    clock_fn clock_;
    uint32_t last_sweep_ = 0;
    uint32_t sweeps_ = 0;
    uint32_t read_blocks_ = 1;  // blocks offered to the next receive
};

}  // namespace tvn
