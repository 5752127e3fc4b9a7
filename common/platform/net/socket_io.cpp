#include "common/platform/net/socket_io.h"

#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/tcp.h>
#include <sys/uio.h>

#include <algorithm>
#include <cstring>

#include "common/platform/net/async_socket_mt.h"
#include "common/platform/util/allocator.h"
#include "common/platform/util/log.h"
#include "common/platform/util/msg.h"
#include "common/platform/util/msg_db.h"
#include "common/platform/util/result.h"
#include "common/platform/util/thread_wrapper.h"

namespace tvn {

int set_descriptor_opt(socket_base_t* socket, ref_auto_ptr<socket_ctx_t>* peer, bool datagram, int32_t option,
                       void* value) {
    switch (option) {
        case sock_opt::new_peer:
            if (!socket) return rc::system_failure;
            *peer = static_cast<socket_ctx_t*>(value);
            socket->set_peer(peer->get());
            return rc::ok;
        case sock_opt::keep_alive:
            if (!value) return rc::bad_argument;
            if (datagram) return rc::not_allowed;
            if (!socket) return rc::no_socket;
            socket->set_keep_alive(*static_cast<const int32_t*>(value));
            return rc::ok;
        case sock_opt::send_buffer:
        case sock_opt::recv_buffer: {
            const int size = static_cast<int>(reinterpret_cast<intptr_t>(value));
            if (socket) {
                socket->set_opt(SOL_SOCKET, option == sock_opt::send_buffer ? SO_SNDBUF : SO_RCVBUF, &size,
                                sizeof(size), true);
            }
            return rc::ok;
        }
        default:
            return rc::system_failure;
    }
}

int get_descriptor_opt(socket_ctx_t* local, socket_ctx_t* peer, int32_t option, void* out, int other) {
    if (!out) return rc::bad_argument;
    switch (option) {
        case sock_opt::local_ctx:
            *static_cast<socket_ctx_t**>(out) = local;
            return rc::ok;
        case sock_opt::peer_ctx:
            *static_cast<socket_ctx_t**>(out) = peer;
            return rc::ok;
        case sock_opt::clone_before_send:
            *static_cast<uint8_t*>(out) = 0;
            return rc::ok;
        default:
            return other;
    }
}

namespace {

msg_db_t* new_read_block() {
    // Kept for the process: blocks name it as their allocator until their last release. Room
    // for what a stream keeps waiting for a slow owner, and then some.
    static class_pool_t* const pool = new class_pool_t(socket_io_t::kReadBlock, 512);  // never deleted
    return msg_db_t::create(socket_io_t::kReadBlock, nullptr, 0, 0, pool);
}

// Empty read blocks a thread offered to a read that did not fill them, kept for its next
// read instead of going back to the pool: a stream or a datagram trickle that paces below
// the room offered would otherwise make and free the same blocks on every event.
class spare_read_blocks_t {
public:
    static constexpr uint32_t kKept = socket_io_tcp_t::kReadBatch;  // one read's worth
    ~spare_read_blocks_t() {
        for (uint32_t i = 0; i < count_; ++i)
            blocks_[i]->release();
    }
    msg_db_t* take() { return count_ > 0 ? blocks_[--count_] : new_read_block(); }
    void give_back(msg_db_t* block) {
        if (count_ < kKept) {
            blocks_[count_++] = block;
        } else {
            block->release();
        }
    }

private:
    msg_db_t* blocks_[kKept];
    uint32_t count_ = 0;
};

thread_local spare_read_blocks_t t_spare_read_blocks;

// Tells the sink that its socket is gone, on the loop's thread once the call that found it
// gone has returned. It reads the sink only then: an owner that let go meanwhile hears nothing.
class close_notice_msg_t final : public msg_it {
public:
    close_notice_msg_t(socket_io_t* io, int32_t reason) : msg_it(msg_type::deferred), io_(io), reason_(reason) {}
    void process() override {
        queriable_ptr<async_socket_sink_it> sink(io_->get_sink());
        if (sink) sink->on_close(reason_, io_.get());
    }
    void on_expire() override {}

private:
    ref_auto_ptr<socket_io_t> io_;
    int32_t reason_;
};

}  // namespace

msg_db_t* socket_io_t::alloc_read_block() {
    return t_spare_read_blocks.take();
}

void socket_io_t::return_unused_read_block(msg_db_t* block) {
    if (block) t_spare_read_blocks.give_back(block);
}

socket_io_t::socket_io_t(socket_base_t* socket, async_socket_sink_it* sink, io_repo_t* loop,
                         socket_ctx_t* local, socket_ctx_t* peer, bool hold_fd, bool is_udp)
    : loop_(loop),
      socket_(socket),
      sink_(sink),
      local_(local),
      peer_(peer),
      hold_fd_(hold_fd),
      is_udp_(is_udp) {}

void* socket_io_t::query(uint32_t id, uint32_t version) {
    if (id == iid_queriable && version == 0) return static_cast<void*>(this);
    return ref_count_t<null_lock_checker>::query(id, version);
}

int socket_io_t::on_write(int fd) {
    if (!sink_) return 999;
    set_interest(IO_READ);
    queriable_ptr<async_socket_sink_it> sink(sink_);
    sink->on_send(0, this);
    return 0;
}

int socket_io_t::on_close(int fd, uint32_t close_mask) {
    const int error = get_last_errno();
    char mask[40];
    text_stream_t bits(mask, sizeof(mask));
    bits.set_radix(text_stream_t::radix_bin) << close_mask;
    TVN_LOG(INFO, "socket_io_t::on_close fd = " << fd << ", hold_fd = " << (socket_ ? socket_->fd() : -1)
                                                << ", close_mask = " << bits.buffer()
                                                << ", get_last_errno() = " << error
                                                << ", this = " << static_cast<const void*>(this));
    if (!socket_ || !loop_) return 9;
    ref_auto_ptr<socket_io_t> self(this);
    close(502);
    queriable_ptr<async_socket_sink_it> sink(sink_);
    if (sink) sink->on_close(502, this);
    return 0;
}

int socket_io_t::close(int32_t reason) {
    return close_common(true);
}

void socket_io_t::post_close_notice(int32_t reason) {
    thread_wrapper_t* thread = loop_ ? loop_->owner() : nullptr;
    if (!thread) return;
    auto m = make_msg<close_notice_msg_t>(this, reason);
    // The loop's own thread has no channel to itself: the notice goes through its inbox.
    const int r = thread == current_thread() ? thread->post_to_inbox(m.get()) : thread->post(m.get());
    if (r == rc::ok) {
        m.release();
    } else {
        TVN_LOG(WARNING, "socket_io_t::post_close_notice failed, result = "
                             << r << ", this = " << static_cast<const void*>(this));
    }
}

int socket_io_t::close_common(bool unregister_held) {
    if (!socket_ || !loop_) return 9;
    const int fd = socket_->fd();
    if (fd < 0) return 0;
    if (hold_fd_) {
        if (unregister_held) loop_->remove(fd);
        socket_->forget();
        return 0;
    }
    loop_->remove(fd);
    socket_->close();
    return 0;
}

void socket_io_t::set_interest(uint32_t mask) {
    interest_ = mask;
    if (loop_ && socket_ && socket_->is_open()) {
        loop_->modify(socket_->fd(), read_paused_ ? mask & ~IO_READ : mask);
    }
}

socket_ctx_t* socket_io_t::delivery_ctx() const {
    return local_ && (local_->m_kind & kind::peer_addr) ? peer_.get() : nullptr;
}

int socket_io_t::set_opt(int32_t option, void* value) {
    switch (option) {
        case sock_opt::io_object:
            return rc::not_allowed;
        case sock_opt::dscp:
            if (socket_) socket_->set_opt(IPPROTO_IP, IP_TOS, value, sizeof(int32_t), true);
            return rc::ok;
        case sock_opt::pause_read:
            // A shared datagram descriptor is read for every sender: it is not held back.
            if (is_udp_) return rc::system_failure;
            read_paused_ = value != nullptr;
            set_interest(interest_);
            return rc::ok;
        default:
            return set_descriptor_opt(socket_.get(), &peer_, is_udp_, option, value);
    }
}

int socket_io_t::get_opt(int32_t option, void* out) {
    return get_descriptor_opt(local_.get(), peer_.get(), option, out, rc::ok);
}

int socket_io_t::on_data_indicate(msg_db_t* chain, async_socket_it* socket, socket_ctx_t* context) {
    queriable_ptr<async_socket_sink_it> sink(sink_);
    if (!sink) {
        if (chain) chain->release();
        return 999;
    }
    return sink->on_data_indicate(chain, this, context);
}

// ---- TCP ----

socket_io_tcp_t::socket_io_tcp_t(socket_base_t* socket, async_socket_sink_it* sink, io_repo_t* loop,
                                 socket_ctx_t* local, socket_ctx_t* peer, bool hold_fd)
    : socket_io_t(socket, sink, loop, local, peer, hold_fd, false) {
    interest_ = kTcpMask;
    if (loop_ && socket_ && socket_->is_open()) loop_->add(socket_->fd(), kTcpMask, this);
}

socket_io_tcp_t::~socket_io_tcp_t() {
    close(0);
}

int socket_io_tcp_t::close(int32_t reason) {
    return close_common(true);
}

int socket_io_tcp_t::on_read(int fd) {
    if (!sink_ || !socket_) return 0;
    ref_auto_ptr<socket_io_t> self(this);
    queriable_ptr<async_socket_sink_it> sink(sink_);
    delivery_batch_t batch;  // the drain reaches the owner as one message
    for (uint32_t round = 0; round < kReadRounds; ++round) {
        msg_db_t* blocks[kReadBatch];
        iovec buffers[kReadBatch];
        uint32_t count = 0;
        for (; count < read_blocks_; ++count) {
            blocks[count] = alloc_read_block();
            if (!blocks[count]) break;
            buffers[count] = {blocks[count]->wr_ptr(), kReadBlock};
        }
        if (count == 0) return 0;
        const int n = socket_->recvv(buffers, count);
        if (n > 0) {
            uint32_t left = static_cast<uint32_t>(n);
            uint32_t used = 0;
            for (; used < count && left > 0; ++used) {
                const uint32_t size = left < kReadBlock ? left : kReadBlock;
                left -= size;
                blocks[used]->wr_advance(size);
            }
            for (uint32_t i = used; i < count; ++i)
                return_unused_read_block(blocks[i]);
            const bool full = used == count && blocks[count - 1]->length() == kReadBlock;
            // A read that came back full goes on with every block it may offer; the next
            // event starts with room for twice what came, so that a stream whose pace
            // wavers still takes what waits in one read.
            read_blocks_ = full ? kReadBatch : std::min(used * 2, kReadBatch);
            // The blocks go up in order; one the sink closed the socket on still gets the rest.
            for (uint32_t i = 0; i < used; ++i)
                sink->on_data_indicate(blocks[i], this, delivery_ctx());
            if (!full || read_paused_ || !sink_ || !socket_ || !socket_->is_open()) return 0;
            continue;
        }
        const int error = get_last_errno();
        for (uint32_t i = 0; i < count; ++i)
            return_unused_read_block(blocks[i]);
        // Nothing to read (a drain that emptied the socket, or a readiness the data of which
        // an earlier read took) is no error.
        if (n < 0 && is_would_block(error)) return 0;
        sink->on_error(error, 0, this);
        if (n < 0) {
            TVN_LOG(ERROR, "socket_io_t::on_read fd = " << fd << ", errno = " << error
                                                        << ", this = " << static_cast<const void*>(this));
            on_close(fd, 4u);
            return n;
        }
        // The peer shut its side down in order: reported once, then closed.
        TVN_LOG(WARNING, "socket_io_t::on_read has been close normally, fd = "
                             << fd << ", errno = " << error << ", this = " << static_cast<const void*>(this));
        on_close(fd, 0u);
        return 0;
    }
    return 0;
}

int socket_io_tcp_t::send_post(msg_db_t* chain, postpone_it* postpone, async_socket_param_t* param) {
    if (!chain || !param) return 2;
    if (postpone) {
        postpone->run(chain);
        postpone->release();
    }
    if (!socket_) return 999;
    uint32_t total_sent = 0;
    msg_db_t* rest = chain;
    while (rest) {
        iovec buffers[kMaxGather];
        uint32_t n = kMaxGather;
        uint32_t total = 0;
        msg_db_t* after = rest->to_buffers(buffers, &n, &total);
        if (n == 0 || total == 0) return 0;
        const int written = socket_->sendv(buffers, n);
        if (written < 0) {
            const int error = get_last_errno();
            if (is_would_block(error)) {
                param->m_send_len = static_cast<int32_t>(total_sent);
                set_interest(IO_READ | IO_WRITE);
                return 11;
            }
            ref_auto_ptr<socket_io_t> self(this);
            queriable_ptr<async_socket_sink_it> sink(sink_);
            if (sink) sink->on_error(error, 0, this);
            TVN_LOG(ERROR, "socket_io_tcp_t::send closed "
                               << ", all_req = " << chain->length() << ", write_bytes = " << written
                               << ", total_sent_bytes = " << total_sent
                               << ", param->m_send_len = " << param->m_send_len << ", errno = " << error
                               << ", this = " << static_cast<const void*>(this));
            close(999);
            // The descriptor has left the loop, so no event will ever tell the sink: it hears
            // the close after this call, since the caller may still be walking its own queue.
            post_close_notice(502);
            return 999;
        }
        total_sent += static_cast<uint32_t>(written);
        if (static_cast<uint32_t>(written) < total) {
            param->m_send_len = static_cast<int32_t>(total_sent);
            set_interest(IO_READ | IO_WRITE);
            return 11;
        }
        rest = after;
    }
    return 0;
}

// ---- UDP ----

socket_io_udp_t::socket_io_udp_t(socket_base_t* socket, async_socket_sink_it* sink, io_repo_t* loop,
                                 socket_ctx_t* local, socket_ctx_t* peer, bool hold_fd)
    : socket_io_t(socket, sink, loop, local, peer, hold_fd, true) {
    if (!hold_fd_ && loop_ && socket_ && socket_->is_open()) loop_->add(socket_->fd(), kUdpMask, this);
}

socket_io_udp_t::~socket_io_udp_t() {
    close(0);
}

// A shared descriptor was never registered by this object, so it is left registered.
int socket_io_udp_t::close(int32_t reason) {
    return close_common(false);
}

bool socket_io_udp_t::from_fixed_peer(const socket_ctx_t* sender) const {
    const bool v6 = sender->m_addr_ver == 2;
    const size_t offset = v6 ? 8 : 4;
    const size_t length = v6 ? 16 : 4;
    return std::memcmp(sender->m_addr + offset, peer_->m_addr + offset, length) == 0 &&
           std::memcmp(sender->m_addr + 2, peer_->m_addr + 2, 2) == 0;
}

int socket_io_udp_t::on_read(int fd) {
    if (!socket_ || !local_) return 0;
    ref_auto_ptr<socket_io_t> self(this);
    msg_db_t* block = alloc_read_block();
    if (!block) return 17;
    const bool fixed_peer = local_->m_kind & kind::fixed_peer;
    const bool with_sender = fixed_peer || (local_->m_kind & kind::peer_addr);
    ref_auto_ptr<socket_ctx_t> sender;
    int n = 0;
    if (with_sender) {
        uint8_t address[addr_storage_size] = {};
        int32_t address_length = local_->m_addr_ver == 2 ? 28 : 16;
        n = socket_->recvfrom(block->wr_ptr(), address, &address_length);
        if (n >= 0) {
            sender = socket_ctx_t::create(reinterpret_cast<const sockaddr*>(address), local_->m_kind, 0);
            if (!fixed_peer) peer_ = sender;
        }
    } else {
        n = socket_->recv(block->wr_ptr(), kReadBlock);
    }
    if (n < 0) {
        const int error = get_last_errno();
        return_unused_read_block(block);
        if (is_would_block(error)) return 17;
        if (error == wsa::enetreset) {
            TVN_LOG(WARNING, "socket_io_udp_t::on_read, skip 10052 fd = " << fd << ", errno = " << error
                                                                          << ", this = "
                                                                          << static_cast<const void*>(this));
            return 17;
        }
        if (error == wsa::emsgsize) {
            // One datagram from anyone must not close the port: it is dropped.
            TVN_LOG(WARNING, "socket_io_udp_t::on_read, drop a datagram longer than "
                                 << kReadBlock << " bytes, fd = " << fd << ", errno = " << error
                                 << ", this = " << static_cast<const void*>(this));
            return 17;
        }
        queriable_ptr<async_socket_sink_it> sink(sink_);
        if (sink) sink->on_error(error, 0, this);
        TVN_LOG(WARNING, "socket_io_udp_t::on_read fd = " << fd << ", errno = " << error
                                                          << ", this = " << static_cast<const void*>(this));
        on_close(fd, 4u);
        return n;
    }
    block->wr_advance(static_cast<uint32_t>(n));
    socket_ctx_t* context = sender.get();
    if (fixed_peer && peer_) {
        // A fixed peer hears only its own peer; anything else is dropped.
        if (!sender || !from_fixed_peer(sender)) {
            block->release();
            return 0;
        }
        context = (local_->m_kind & kind::peer_addr) ? peer_.get() : nullptr;
    }
    queriable_ptr<async_socket_sink_it> sink(sink_);
    if (!sink) {
        block->release();
        return 0;
    }
    return sink->on_data_indicate(block, this, context);
}

int socket_io_udp_t::send_post(msg_db_t* chain, postpone_it* postpone, async_socket_param_t* param) {
    if (!chain || !param) return 2;
    if (postpone) {
        postpone->run(chain);
        postpone->release();
    }
    if (!socket_) return 0;
    // The marking follows the local context, applied when it changed since the last send.
    if (local_ && current_dscp_ != local_->m_tos) {
        current_dscp_ = local_->m_tos;
        socket_->set_opt(IPPROTO_IP, IP_TOS, &current_dscp_, sizeof(current_dscp_), false);
    }
    msg_db_t* rest = chain;
    while (rest) {
        iovec buffers[kMaxGather];
        uint32_t n = kMaxGather;
        uint32_t total = 0;
        msg_db_t* after = rest->to_buffers(buffers, &n, &total);
        if (n == 0) break;
        socket_->sendtov(buffers, n);  // a failed datagram is dropped; the rest goes on
        rest = after;
    }
    return 0;
}

}  // namespace tvn
