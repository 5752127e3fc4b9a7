/*
 * Offers DNS-SD registration, browsing, resolving and record queries through one interface with
 * two backends: a shared library whose functions are looked up by name, and the in-process mDNS
 * responder. With the responder, each request gets a reply queue with a socket pair, and the
 * responder's callback pushes replies into it. The caller waits on the reference's descriptor, for
 * instance with wait_dnssd_socket, and process_result then runs one reply on the caller's own
 * thread. ref_deallocate ends the request. A reference must go back to the kind of module that
 * made it, because each backend has its own type behind the pointer.
 */
#include "os/dnssd.h"

#include <poll.h>
#include <strings.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <avahi-common/domain.h>
#include <avahi-common/error.h>

#include <arpa/inet.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <string_view>

#include "os/mdns_responder.h"
#include "os/module.h"
#include "os/system_services.h"

namespace os {

namespace {

// ---- the system's library

using register_fn = int32_t (*)(dnssd_ref*, uint32_t, uint32_t, const char*, const char*, const char*,
                                const char*, uint16_t, uint16_t, const void*, dnssd_register_reply, void*);
using sock_fd_fn = int (*)(dnssd_ref);
using process_result_fn = int32_t (*)(dnssd_ref);
using deallocate_fn = void (*)(dnssd_ref);
using browse_fn = int32_t (*)(dnssd_ref*, uint32_t, uint32_t, const char*, const char*, dnssd_browse_reply, void*);
using resolve_fn = int32_t (*)(dnssd_ref*, uint32_t, uint32_t, const char*, const char*, const char*,
                               dnssd_resolve_reply, void*);
using query_fn = int32_t (*)(dnssd_ref*, uint32_t, uint32_t, const char*, uint16_t, uint16_t, dnssd_query_reply,
                             void*);

// Passes each call on unchanged. Functions are looked up at every call, so a library that lacks
// one still serves the others, and the missing one answers unsupported.
class library_module final : public dnssd_module {
public:
    explicit library_module(std::unique_ptr<module> library) : library_(std::move(library)) {}

    int32_t register_service(dnssd_ref* ref, uint32_t flags, uint32_t interface_index, const char* name,
                             const char* type, const char* domain, const char* host, uint16_t port,
                             uint16_t txt_length, const void* txt, dnssd_register_reply reply,
                             void* context) override {
        const auto f = find<register_fn>("DNSServiceRegister");
        return f ? f(ref, flags, interface_index, name, type, domain, host, port, txt_length, txt, reply,
                     context)
                 : dnssd_error::unsupported;
    }
    int ref_sock_fd(dnssd_ref ref) override {
        const auto f = find<sock_fd_fn>("DNSServiceRefSockFD");
        // A descriptor of -1 makes wait_dnssd_socket answer failed, so a caller does not wait on
        // nothing.
        return f ? f(ref) : -1;
    }
    int32_t process_result(dnssd_ref ref) override {
        const auto f = find<process_result_fn>("DNSServiceProcessResult");
        return f ? f(ref) : dnssd_error::unsupported;
    }
    void ref_deallocate(dnssd_ref ref) override {
        if (const auto f = find<deallocate_fn>("DNSServiceRefDeallocate")) f(ref);
    }
    int32_t browse(dnssd_ref* ref, uint32_t flags, uint32_t interface_index, const char* type, const char* domain,
                   dnssd_browse_reply reply, void* context) override {
        const auto f = find<browse_fn>("DNSServiceBrowse");
        return f ? f(ref, flags, interface_index, type, domain, reply, context) : dnssd_error::unsupported;
    }
    int32_t resolve(dnssd_ref* ref, uint32_t flags, uint32_t interface_index, const char* name, const char* type,
                    const char* domain, dnssd_resolve_reply reply, void* context) override {
        const auto f = find<resolve_fn>("DNSServiceResolve");
        return f ? f(ref, flags, interface_index, name, type, domain, reply, context) : dnssd_error::unsupported;
    }
    int32_t query_record(dnssd_ref* ref, uint32_t flags, uint32_t interface_index, const char* full_name,
                         uint16_t record_type, uint16_t record_class, dnssd_query_reply reply,
                         void* context) override {
        const auto f = find<query_fn>("DNSServiceQueryRecord");
        return f ? f(ref, flags, interface_index, full_name, record_type, record_class, reply, context)
                 : dnssd_error::unsupported;
    }

private:
    template <class F>
    F find(const char* name) const {
        return reinterpret_cast<F>(library_->symbol(name));
    }

    // Owned here because each call finds its function through it.
    std::unique_ptr<module> library_;
};

// ---- the in-process responder

// The replies of one registration waiting for process_result, and the socket pair that tells
// its thread about them: one byte stands in the socket while any wait. Shared with the
// responder's thread, which adds replies.
struct reply_queue {
    // A reply, as the call of its callback that process_result makes.
    using reply = std::function<void(dnssd_ref ref)>;

    // Guards pending, closed and write_fd. The read end stays the same from make_queue() to the
    // destructor, so it is read without the lock.
    std::mutex lock;
    std::deque<reply> pending;
    // Set together with the last reply; whatever is pushed afterwards is dropped.
    bool closed = false;
    int read_fd = -1;   // what the registration's thread polls
    int write_fd = -1;  // closed with the registration's end

    ~reply_queue() {
        if (read_fd >= 0) ::close(read_fd);
        if (write_fd >= 0) ::close(write_fd);
    }

    // Runs on the responder's thread. `last` marks a reply after which no more can follow, which
    // the callers pass for errors.
    void push(reply r, bool last) {
        std::lock_guard hold(lock);
        if (closed) return;
        // Written only when the queue goes from empty to filled, so the socket never holds more
        // than one byte, however many replies wait. The reader needs the same lock, so it cannot
        // see the byte without the reply.
        if (pending.empty()) (void)!::write(write_fd, "", 1);
        pending.push_back(std::move(r));
        if (last) {
            // The reader sees the close once it has read what came before.
            ::close(write_fd);
            write_fd = -1;
            closed = true;
        }
    }
};

// For failures only: 0 would fall to the default and come out as unknown, so the callers map
// success themselves.
int32_t dnssd_error_of(int avahi_error) {
    switch (avahi_error) {
        case AVAHI_ERR_COLLISION:
            return dnssd_error::name_conflict;
        case AVAHI_ERR_NO_MEMORY:
            return dnssd_error::no_memory;
        case AVAHI_ERR_BAD_STATE:
        case AVAHI_ERR_DISCONNECTED:
            return dnssd_error::service_not_running;
        case AVAHI_ERR_INVALID_SERVICE_NAME:
        case AVAHI_ERR_INVALID_SERVICE_TYPE:
        case AVAHI_ERR_INVALID_RECORD:
        case AVAHI_ERR_INVALID_PORT:
            return dnssd_error::bad_param;
        default:
            return dnssd_error::unknown;
    }
}

// Null, "", "local" and "local." pass. The comparison is exact, so another spelling such as
// "Local" is refused like a foreign domain.
bool default_domain(const char* domain) {
    if (domain == nullptr) return true;
    const std::string_view d(domain);
    return d.empty() || d == "local" || d == "local.";
}

// An unnamed registration takes the computer's name, as the API has it.
std::string host_name() {
    char name[256] = {};
    // A name that is too long may come back without a terminator; the byte held back stays zero
    // and ends it.
    if (::gethostname(name, sizeof name - 1) != 0) return {};
    return name;
}

}  // namespace

// A registration with the in-process responder.
struct dnssd_service {
    // Keeps the publisher alive until ref_deallocate has withdrawn the request from it.
    std::shared_ptr<mdns_publisher> publisher;
    int id = 0;
    // Shared with the callback the responder holds, so a reply that arrives late still finds a
    // live queue.
    std::shared_ptr<reply_queue> replies;
};

namespace {

// Each request follows the same steps: check the arguments, find the running responder, make a
// queue, hand over a callback, and let made() wrap the result. Without a running responder the
// answer is unsupported.
class responder_module final : public dnssd_module {
    // A registration's or lookup's replies, with the socket pair that tells of them.
    static std::shared_ptr<reply_queue> make_queue() {
        auto queue = std::make_shared<reply_queue>();
        int pair[2];
        // Both ends must not block: process_result reads until nothing is left, and push must not
        // hold up the responder's thread.
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair) != 0) return nullptr;
        queue->read_fd = pair[0];
        queue->write_fd = pair[1];
        return queue;
    }

    // The reference of what the responder took as `id`, or the error it answered instead.
    static int32_t made(dnssd_ref* ref, std::shared_ptr<mdns_publisher> publisher, int id,
                        std::shared_ptr<reply_queue> queue) {
        // A negative id is an Avahi error, and *ref then stays untouched. A bad state at this
        // point means the request could not be taken at all, so it becomes unsupported, while the
        // same error in a later reply becomes service_not_running.
        if (id < 0) return id == AVAHI_ERR_BAD_STATE ? dnssd_error::unsupported : dnssd_error_of(id);
        auto service = std::make_unique<dnssd_service>();
        service->publisher = std::move(publisher);
        service->id = id;
        service->replies = std::move(queue);
        *ref = service.release();
        return dnssd_error::no_error;
    }

    // DNS-SD counts interfaces from 1 with 0 for all; Avahi has -1 for all.
    static int avahi_interface(uint32_t index) { return index == 0 ? -1 : static_cast<int>(index); }
    // The way back for replies: -1 becomes 0, and 3 stays 3.
    static uint32_t dnssd_interface(int index) { return index < 0 ? 0 : static_cast<uint32_t>(index); }
    // DNS-SD replies carry types and domains with a closing dot: "local" becomes "local.". An
    // empty name stays empty and does not turn into the root ".".
    static std::string with_dot(const std::string& name) {
        return name.empty() || name.back() == '.' ? name : name + ".";
    }

public:
    int32_t register_service(dnssd_ref* ref, uint32_t flags, uint32_t interface_index, const char* name,
                             const char* type, const char* domain, const char* host, uint16_t port,
                             uint16_t txt_length, const void* txt, dnssd_register_reply reply,
                             void* context) override {
        if (ref == nullptr || type == nullptr || reply == nullptr || (txt_length > 0 && txt == nullptr))
            return dnssd_error::bad_param;
        // The responder is given only a name, a type, a port and TXT data, so a request that asks
        // for more is refused instead of being carried out in part.
        if (flags != 0 || interface_index != 0 || !default_domain(domain) || (host != nullptr && *host != 0))
            return dnssd_error::bad_param;
        std::shared_ptr<mdns_publisher> publisher = mdns_responder::running();
        if (!publisher) return dnssd_error::unsupported;

        std::shared_ptr<reply_queue> queue = make_queue();
        if (!queue) return dnssd_error::no_memory;

        mdns_service service;
        service.name = name != nullptr && *name != 0 ? name : host_name();
        service.type = type;
        // The API passes the port in network byte order. On a little-endian machine port 8080
        // (0x1F90) arrives as 0x901F and is turned back here.
        service.port = ntohs(port);
        const auto* bytes = static_cast<const uint8_t*>(txt);
        service.txt.assign(bytes, bytes + txt_length);
        // A copy, because the caller's string may be gone by the time the reply runs.
        const std::string kind = type;
        // The callback can run before publish() returns. That does no harm: the reply waits in the
        // queue and gets its reference only from process_result.
        const int id = publisher->publish(service, [queue, kind, reply, context](int error, const std::string& in_use) {
            const uint32_t flags = error == 0 ? kDnssdFlagAdd : 0;
            const int32_t result = error == 0 ? dnssd_error::no_error : dnssd_error_of(error);
            // The inner function copies in_use, which is only a reference here, so the text still
            // exists when the reply runs on another thread. An error ends the registration and
            // closes the queue.
            queue->push([=](dnssd_ref ref) { reply(ref, flags, result, in_use.c_str(), kind.c_str(), "local.", context); },
                        error != 0);
        });
        return made(ref, std::move(publisher), id, std::move(queue));
    }

    int32_t browse(dnssd_ref* ref, uint32_t flags, uint32_t interface_index, const char* type, const char* domain,
                   dnssd_browse_reply reply, void* context) override {
        if (ref == nullptr || type == nullptr || reply == nullptr || !default_domain(domain))
            return dnssd_error::bad_param;
        std::shared_ptr<mdns_publisher> publisher = mdns_responder::running();
        if (!publisher) return dnssd_error::unsupported;
        std::shared_ptr<reply_queue> queue = make_queue();
        if (!queue) return dnssd_error::no_memory;
        // Both functions capture by value, so the queued reply has its own copy of `found` and its
        // pointers stay valid for as long as the reply runs.
        const int id = publisher->browse(avahi_interface(interface_index), type, [=](const mdns_found& found) {
            // A service that went away is reported without the add flag.
            const uint32_t add = found.added ? kDnssdFlagAdd : 0;
            const int32_t error = found.error == 0 ? dnssd_error::no_error : dnssd_error_of(found.error);
            const uint32_t index = dnssd_interface(found.interface_index);
            queue->push(
                [=](dnssd_ref r) {
                    // The dotted strings are temporaries that last until the callback returns, so
                    // a callback that needs them longer must copy them.
                    reply(r, add, index, error, found.name.c_str(), with_dot(found.type).c_str(),
                          with_dot(found.domain).c_str(), context);
                },
                found.error != 0);
        });
        return made(ref, std::move(publisher), id, std::move(queue));
    }

    int32_t resolve(dnssd_ref* ref, uint32_t flags, uint32_t interface_index, const char* name, const char* type,
                    const char* domain, dnssd_resolve_reply reply, void* context) override {
        if (ref == nullptr || name == nullptr || type == nullptr || reply == nullptr || !default_domain(domain))
            return dnssd_error::bad_param;
        std::shared_ptr<mdns_publisher> publisher = mdns_responder::running();
        if (!publisher) return dnssd_error::unsupported;
        std::shared_ptr<reply_queue> queue = make_queue();
        if (!queue) return dnssd_error::no_memory;
        // The domain is fixed because default_domain() has let through only forms of it.
        const int id = publisher->resolve(
            avahi_interface(interface_index), name, type, "local", [=](const mdns_found& found) {
                const int32_t error = found.error == 0 ? dnssd_error::no_error : dnssd_error_of(found.error);
                const uint32_t index = dnssd_interface(found.interface_index);
                char full[AVAHI_DOMAIN_NAME_MAX] = {};
                // Builds the escaped full name: "Printer", "_ipp._tcp" and "local" give
                // "Printer._ipp._tcp.local", and with_dot adds the end. If joining fails, the
                // reply carries an empty name.
                if (found.error == 0 && avahi_service_name_join(full, sizeof full, found.name.c_str(),
                                                                found.type.c_str(), found.domain.c_str()) < 0)
                    full[0] = 0;
                const std::string full_name = full[0] != 0 ? with_dot(full) : std::string();
                // Back to network byte order, as the API's callbacks expect the port.
                const uint16_t port = htons(found.port);
                queue->push(
                    [=](dnssd_ref r) {
                        // The length parameter has 16 bits. Larger data is announced as 65535
                        // bytes, where a plain cast would turn 65536 into 0.
                        reply(r, 0, index, error, full_name.c_str(), found.host_name.c_str(), port,
                              static_cast<uint16_t>(std::min<size_t>(found.txt.size(), 0xFFFF)), found.txt.data(),
                              context);
                    },
                    found.error != 0);
            });
        return made(ref, std::move(publisher), id, std::move(queue));
    }

    int32_t query_record(dnssd_ref* ref, uint32_t flags, uint32_t interface_index, const char* full_name,
                         uint16_t record_type, uint16_t record_class, dnssd_query_reply reply,
                         void* context) override {
        if (ref == nullptr || full_name == nullptr || reply == nullptr) return dnssd_error::bad_param;
        std::shared_ptr<mdns_publisher> publisher = mdns_responder::running();
        if (!publisher) return dnssd_error::unsupported;
        std::shared_ptr<reply_queue> queue = make_queue();
        if (!queue) return dnssd_error::no_memory;
        // Replies repeat the name that was asked for, from this copy, since the caller's string
        // need not outlive the call.
        const std::string asked = full_name;
        const int id = publisher->query_record(
            avahi_interface(interface_index), asked, record_type, record_class, [=](const mdns_found& found) {
                const uint32_t add = found.added ? kDnssdFlagAdd : 0;
                const int32_t error = found.error == 0 ? dnssd_error::no_error : dnssd_error_of(found.error);
                const uint32_t index = dnssd_interface(found.interface_index);
                queue->push(
                    [=](dnssd_ref r) {
                        reply(r, add, index, error, asked.c_str(), found.record_type, found.record_class,
                              static_cast<uint16_t>(found.rdata.size()), found.rdata.data(), found.ttl, context);
                    },
                    found.error != 0);
            });
        return made(ref, std::move(publisher), id, std::move(queue));
    }

    // The descriptor still belongs to the queue; callers may poll it but must not close it.
    int ref_sock_fd(dnssd_ref ref) override { return ref != nullptr ? ref->replies->read_fd : -1; }

    // Runs one reply per call. With three waiting, the first two calls leave the byte in the
    // socket, so polling reports it readable again, and the third takes it out.
    int32_t process_result(dnssd_ref ref) override {
        if (ref == nullptr) return dnssd_error::bad_reference;
        reply_queue& q = *ref->replies;
        reply_queue::reply r;
        {
            std::lock_guard hold(q.lock);
            // A call with nothing waiting is harmless while the queue is open. Once the last reply
            // is gone, the error tells the caller's loop to end.
            if (q.pending.empty()) return q.closed ? dnssd_error::service_not_running : dnssd_error::no_error;
            r = std::move(q.pending.front());
            q.pending.pop_front();
            if (q.pending.empty()) {
                char drained[16];
                // Ends at -1 when the socket is empty, or at 0 when the write end has been closed.
                while (::read(q.read_fd, drained, sizeof drained) > 0) {
                }
            }
        }
        // Called without the lock, so the responder can add replies meanwhile. The reply has left
        // the queue and neither q nor ref is used afterwards, so the callback may deallocate its
        // own reference.
        r(ref);
        return dnssd_error::no_error;
    }

    void ref_deallocate(dnssd_ref ref) override {
        if (ref == nullptr) return;
        // Takes ownership first; the publisher and the queue are released only after withdraw()
        // has returned.
        const std::unique_ptr<dnssd_service> owned(ref);
        owned->publisher->withdraw(owned->id);
    }
};

}  // namespace

std::unique_ptr<dnssd_module> load_dnssd_library(const std::string& path) {
    // Avahi's compatibility layer would print a warning about itself on first use.
    ::setenv("AVAHI_COMPAT_NOWARN", "1", 1);
    std::unique_ptr<module> library = module::load(path);
    if (!library) return nullptr;
    return std::make_unique<library_module>(std::move(library));
}

std::unique_ptr<dnssd_module> responder_dnssd_module() {
    return std::make_unique<responder_module>();
}

// The choice depends only on whether the system library is available. If it is but cannot be
// loaded, the result is null and the responder is not tried.
std::unique_ptr<dnssd_module> dnssd_module::load() {
    if (system_dnssd_available()) return load_dnssd_library(dnssd_library_path());
    return responder_dnssd_module();
}

// Waits for the stop object or the reply socket, whichever comes first; a negative ms waits
// without limit. A stop is looked at before data, so a busy socket cannot delay it.
dnssd_socket_event wait_dnssd_socket(waitable* stop, int fd, int ms) {
    if (stop == nullptr || stop->fd() < 0 || fd < 0) return dnssd_socket_event::failed;
    pollfd fds[2] = {{stop->fd(), POLLIN, 0}, {fd, POLLIN | POLLRDHUP, 0}};
    const int r = ::poll(fds, 2, ms < 0 ? -1 : ms);
    // An interrupted wait counts as a timeout, so the caller's loop simply comes round again.
    if (r < 0) return errno == EINTR ? dnssd_socket_event::timed_out : dnssd_socket_event::failed;
    if (r == 0) return dnssd_socket_event::timed_out;
    // Readiness alone is not enough: if acquire() does not succeed, the socket's own events
    // decide.
    if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) && stop->acquire())
        return dnssd_socket_event::stopped;
    const short got = fds[1].revents;
    if (got & POLLNVAL) return dnssd_socket_event::failed;
    if (got & POLLIN) {
        int waiting = 0;
        // POLLIN is also set at the end of a stream, so the waiting bytes tell data from a close.
        // After a final reply the byte makes this readable first; once it is drained, the next
        // wait answers closed. If the count cannot be had, the socket is taken as readable.
        if (::ioctl(fd, FIONREAD, &waiting) != 0 || waiting > 0) return dnssd_socket_event::readable;
    }
    if (got & (POLLIN | POLLRDHUP | POLLHUP | POLLERR)) return dnssd_socket_event::closed;
    return dnssd_socket_event::timed_out;
}

// The record is a row of strings, each a length byte followed by "key=value". Key "txtvers" with
// the one-byte value "1" takes 7 + 1 + 1 = 9, stored as the byte 9 and "txtvers=1". A null value
// stores the key alone; a value of size 0 stores "key=".
int32_t txt_record::set_value(const char* key, uint8_t value_size, const void* value) {
    if (key == nullptr) return dnssd_error::invalid;
    const std::string_view k(key);
    // Only printable ASCII without '=' may form a key. Bytes from 0x80 fail one of the two bounds
    // whether char is signed or not.
    for (const char c : k)
        if (c < 0x20 || c > 0x7E || c == '=') return dnssd_error::invalid;
    const size_t size = k.size() + (value != nullptr ? 1 + value_size : 0);
    // The length must fit its single byte, with the '=' and the value counted in.
    if (k.empty() || size > 255) return dnssd_error::invalid;

    // Drop the key's old string.
    for (size_t at = 0; at < bytes_.size();) {
        const size_t length = bytes_[at];
        // The key must end where the item ends or at its '=': key "pap" does not match "paper=A4",
        // because 'e' follows it. Case is ignored, so "Paper" replaces "paper".
        const std::string_view item(reinterpret_cast<const char*>(bytes_.data() + at + 1), length);
        if (item.size() >= k.size() && (item.size() == k.size() || item[k.size()] == '=') &&
            ::strncasecmp(item.data(), key, k.size()) == 0) {
            bytes_.erase(bytes_.begin() + at, bytes_.begin() + at + 1 + length);
            // Each call removes the old string before it adds the new one, so one match is all
            // there is to find. A changed key moves to the end of the record.
            break;
        }
        at += 1 + length;
    }
    // The whole record must fit the 16-bit length with which register_service takes it; the extra
    // 1 is the new string's length byte.
    if (bytes_.size() + 1 + size > 0xFFFF) return dnssd_error::invalid;
    bytes_.push_back(static_cast<uint8_t>(size));
    bytes_.insert(bytes_.end(), k.begin(), k.end());
    if (value != nullptr) {
        bytes_.push_back('=');
        const auto* v = static_cast<const uint8_t*>(value);
        bytes_.insert(bytes_.end(), v, v + value_size);
    }
    return dnssd_error::no_error;
}

}  // namespace os
