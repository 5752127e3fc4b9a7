// The receiver's DNS-SD module: the process-wide owner of the DNS-SD provider (os/dnssd.h,
// chosen once, when the module is made) and of the two service registrations, "_raop._tcp"
// and "_airplay._tcp". A server that has started listening keeps the singleton as its mark of
// being started and withdraws both registrations when it stops.
//
// Each active registration holds its service reference and runs one event thread, which waits
// on the reference's socket and has the provider process each reply there (the reply is only
// logged). Registering, withdrawing and unloading take the DNS-SD lock. A provider that is
// not there yet (the in-process responder still starting) or not at all makes registering
// fail; each registration tries 50 times, 100 ms apart, then leaves the service unannounced
// while the servers go on serving.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/platform/util/lock.h"
#include "base/dns_socket.h"
#include "common/platform/util/wipe.h"
#include "os/dnssd.h"
#include "os/sync.h"

inline constexpr int32_t kDnssdUnsupported = os::dnssd_error::unsupported;

// The announcement of a control server, all zero at construction. Every copy wipes its
// pairing code when it goes.
struct mv_dnssd_record {
    static constexpr uint32_t kFlagAnnounced = 1;  // always set by the control server
    static constexpr uint32_t kFlagCodeInForce = 2;
    static constexpr uint32_t kFlagNoAnnounce = 0x10;

    mv_dnssd_record() = default;
    mv_dnssd_record(const mv_dnssd_record&) = default;
    mv_dnssd_record& operator=(const mv_dnssd_record&) = default;
    ~mv_dnssd_record() { tvn::wipe(pairing_code, sizeof pairing_code); }

    char mac_hex[64] = {};       // 12 upper-case hex digits
    char mac_colons[64] = {};    // six upper-case hex pairs joined by ':'
    char device_name[128] = {};  // UTF-8
    char pairing_code[16] = {};
    uint8_t public_key[32] = {};  // the receiver's Ed25519 public key
    uint32_t port = 0;            // network byte order; the low 16 bits are used
    uint32_t flags = 0;           // the kFlag values
};

// A thread that waits on a DNS-SD socket and a stop event, for as long as init() succeeds:
// the stop event ends it, the socket's readiness and close go to on_event(), a wait that
// lasts wait_ms_ (-1: no limit) to on_timeout(). A derived class stops the thread in its own
// destructor, before its part is gone.
class dnssd_thread_t {
public:
    dnssd_thread_t(const dnssd_thread_t&) = delete;
    dnssd_thread_t& operator=(const dnssd_thread_t&) = delete;

    // Starts the thread: true when it was created.
    bool start_thread();
    // Signals the thread and waits until it has ended.
    void stop_thread();
    // There is a thread and it has not ended.
    bool is_running() const;
    // Waits at most `ms` milliseconds (-1: no limit) for the thread to end: true when it has
    // or there is none.
    bool wait_thread(int ms) const;

protected:
    dnssd_thread_t() = default;
    virtual ~dnssd_thread_t();

    // On the thread, before its loop: false ends it at once.
    virtual bool init() = 0;
    virtual void cleanup() {}
    virtual void on_timeout() {}
    virtual void on_event(os::dnssd_socket_event event) {}

    os::manual_event stop_event_{false};
    int socket_ = -1;  // the socket waited on while the thread runs
    int wait_ms_ = -1;

private:
    void run();

    std::thread thread_;
    std::atomic<bool> has_thread_{false};    // read without the DNS-SD lock
    mutable os::manual_event ended_{false};  // set as the thread ends
};

// One registration: its service reference, its event thread, its TXT pairs and a copy of the
// TXT bytes it was registered with.
class dnssd_thread : private dnssd_thread_t {
public:
    static constexpr size_t kMaxTxtBytes = 1024;

    using dnssd_thread_t::is_running;
    using dnssd_thread_t::wait_thread;

    // Stops the event thread, then releases the service reference.
    void stop();
    // The TXT pairs and bytes of the last start.
    const std::vector<std::pair<std::string, std::string>>& txt_pairs() const { return txt_pairs_; }
    const uint8_t* txt_bytes(uint32_t* length) const;

protected:
    dnssd_thread(os::dnssd_module* module, const std::function<void(uint32_t ms)>* retry_pause)
        : module_(module), retry_pause_(retry_pause) {}
    ~dnssd_thread() override;

    // A lookup's reference from `call` (unless one runs already: 0), then the event thread
    // that processes its replies: the call's result, or -1 when the thread did not start.
    int32_t start_lookup(const std::function<int32_t(os::dnssd_ref* ref)>& call);
    os::dnssd_module* module() const { return module_; }

    // Builds the TXT record of `pairs` (kept with the bytes), registers `instance` of `type`
    // on `port` (network byte order) with up to 50 calls, and starts the event thread: the
    // register call's result, or -1 when the thread did not start.
    int32_t register_service(std::vector<std::pair<std::string, std::string>> pairs, const char* instance,
                             const char* type, uint16_t port);

private:
    bool init() override;
    void cleanup() override;
    void on_event(os::dnssd_socket_event event) override;

    os::dnssd_module* module_;  // the module's; null when there is no provider
    dns_socket_t dns_socket_;   // holds the reference's socket while the thread runs
    const std::function<void(uint32_t ms)>* retry_pause_;
    os::dnssd_ref ref_ = nullptr;
    std::vector<std::pair<std::string, std::string>> txt_pairs_;
    uint32_t txt_length_ = 0;
    uint8_t txt_[kMaxTxtBytes] = {};
};

// The AirPlay registration: the device name as the instance.
class dnssd_ap_register final : public dnssd_thread {
public:
    dnssd_ap_register(os::dnssd_module* module, const std::function<void(uint32_t ms)>* retry_pause)
        : dnssd_thread(module, retry_pause) {}
    bool start(const char* mac_colons, const char* device_name, bool code_in_force,
               const uint8_t public_key[32], uint16_t port);
};

// The RAOP registration: "<MAC hex>@<device name>" as the instance.
class dnssd_at_register final : public dnssd_thread {
public:
    dnssd_at_register(os::dnssd_module* module, const std::function<void(uint32_t ms)>* retry_pause)
        : dnssd_thread(module, retry_pause) {}
    bool start(const char* mac_hex, const char* device_name, const uint8_t public_key[32], bool md_left_out,
               bool code_in_force, uint16_t port);
};

// ---- discovery (offered to the application; the receiver's own paths do not browse)

class dnssd_service_event;

// The record query of a found service: SRV replies give the event its host target, A (and
// AAAA) replies its address; both written under the event's lock on the query's thread.
class dnssd_service_query_record final : public dnssd_thread {
public:
    dnssd_service_query_record(os::dnssd_module* module, dnssd_service_event* event)
        : dnssd_thread(module, nullptr), event_(event) {}
    // Queries `full_name` for records of `record_type` (class IN), unless a query runs: 0,
    // or the provider's error.
    int32_t query(const std::string& full_name, uint16_t record_type);

private:
    static void on_reply(os::dnssd_ref, uint32_t flags, uint32_t interface_index, int32_t error,
                         const char* full_name, uint16_t record_type, uint16_t record_class, uint16_t rdata_length,
                         const void* rdata, uint32_t ttl, void* context);
    dnssd_service_event* event_;
};

// A service instance a browse found (added) or lost, as posted to the browse owner.
class dnssd_service_event : public tvn::safe_obj<dnssd_service_event> {
public:
    static constexpr uint16_t kRecordSrv = 33;
    static constexpr uint16_t kRecordA = 1;
    static constexpr int kResolveWaitMs = 5000;

    // Told the resolved host target and port (host byte order); its answer is resolve's.
    using resolve_listener = std::function<int32_t(dnssd_service_event* event, const char* host_target,
                                                   uint16_t port)>;

    dnssd_service_event(os::dnssd_module* module, bool added, std::string name, std::string type,
                        std::string domain, uint32_t interface_index);
    ~dnssd_service_event() override;
    dnssd_service_event(const dnssd_service_event&) = delete;
    dnssd_service_event& operator=(const dnssd_service_event&) = delete;

    // Resolves the instance on the calling thread: the listener's answer once the reply came
    // (TXT, host target and full name kept), the provider's error (as its call's result or as
    // the reply), or os::dnssd_error::unknown when no reply came within kResolveWaitMs.
    int32_t resolve(resolve_listener listener);
    // Starts the record query (after resolve): SRV records of the full name, or address
    // records of the host target: 0, or the provider's error.
    int32_t query(uint16_t record_type = kRecordSrv);
    void stop_query() { query_.stop(); }
    // Waits at most `ms` for a query reply stored since the last query(): true when one was.
    bool wait_answer(int ms) { return answered_.wait(ms) == os::wait_result::signalled; }

    bool added() const { return added_; }
    const std::string& name() const { return name_; }
    const std::string& type() const { return type_; }
    const std::string& domain() const { return domain_; }
    uint32_t interface_index() const { return interface_index_; }
    // Copies taken under the event's lock.
    std::string host_target();
    std::vector<uint8_t> txt();
    std::string full_name();
    void address(uint8_t out[16]);

private:
    friend class dnssd_service_query_record;
    static void on_resolved(os::dnssd_ref, uint32_t flags, uint32_t interface_index, int32_t error,
                            const char* full_name, const char* host_target, uint16_t port, uint16_t txt_length,
                            const unsigned char* txt, void* context);

    os::dnssd_module* module_;
    bool added_;
    std::string name_, type_, domain_;
    uint32_t interface_index_;
    std::string host_target_;
    std::vector<uint8_t> txt_;
    std::string full_name_;
    resolve_listener listener_;
    int32_t listener_answer_ = 0;
    bool resolved_ = false;      // a reply came
    int32_t resolve_error_ = 0;  // the error it carried
    uint8_t address_[16] = {};
    os::manual_event answered_{false};
    dnssd_service_query_record query_;  // last: stopped first, while the rest still stands
};

// Browses a service type on every interface. Each instance found or lost becomes a
// dnssd_service_event handed to the owner's `post`, on the browse's thread; a post that
// answers true has taken the event, otherwise it is freed. post_to_window() posts to a
// window with the owner's message id (the event in lParam) while the window lives.
class dnssd_browser final : public dnssd_thread {
public:
    using post_fn = std::function<bool(dnssd_service_event* event)>;
    static post_fn post_to_window(unsigned long window, uint32_t message_id);

    dnssd_browser(os::dnssd_module* module, post_fn post) : dnssd_thread(module, nullptr), post_(std::move(post)) {}
    ~dnssd_browser() override { stop(); }
    // 0, or the provider's error.
    int32_t browse(const char* type);

private:
    static void on_reply(os::dnssd_ref, uint32_t flags, uint32_t interface_index, int32_t error, const char* name,
                         const char* type, const char* domain, void* context);
    post_fn post_;
};

class bonjour_t : public tvn::safe_class<bonjour_t>, tvn::no_copy {
public:
    // The process's module, with the provider of this machine.
    static bonjour_t* instance();

    // A module over `module` (null: no provider).
    explicit bonjour_t(std::unique_ptr<os::dnssd_module> module);
    ~bonjour_t() override;

    // True when the service is announced. A RAOP registration that runs already answers true
    // and is left as it is; an AirPlay registration that runs is withdrawn and made anew.
    bool register_raop(const mv_dnssd_record& record);
    bool register_airplay(const mv_dnssd_record& record);
    // Withdraw the registration: 0.
    int32_t unregister_raop();
    int32_t unregister_airplay();

    const dnssd_at_register& raop() const { return at_register_; }
    const dnssd_ap_register& airplay() const { return ap_register_; }

    // What "/info" repeats of the announcement: copies, taken under the DNS-SD lock, of the
    // AirPlay TXT pairs and of the TXT bytes of each registration (empty before the first).
    std::vector<std::pair<std::string, std::string>> airplay_txt_pairs();
    std::vector<uint8_t> airplay_txt();
    std::vector<uint8_t> raop_txt();

    // The text-list form of registration: `texts` (ended by a null pointer) become the TXT
    // record as dnssd_pack_text_list builds it; a name or domain of "." alone is sent as
    // empty; `port` in network byte order. 0 with *ref set (the caller releases it through
    // release()); bad_param, nothing registered, for texts the record cannot hold; else the
    // provider's result.
    int32_t register_text_list(os::dnssd_ref* ref, const char* name, const char* type, const char* domain,
                               uint16_t port, const char* const* texts, os::dnssd_register_reply reply,
                               void* context);
    void release(os::dnssd_ref ref);

    // The provider, for the discovery helpers; null when there is none.
    os::dnssd_module* module() const { return module_.get(); }

    // The pause between two register calls (100 ms), replaceable for the program's checks.
    void set_retry_pause(std::function<void(uint32_t ms)> pause) { retry_pause_ = std::move(pause); }

private:
    std::function<void(uint32_t ms)> retry_pause_;
    std::unique_ptr<os::dnssd_module> module_;
    dnssd_at_register at_register_;
    dnssd_ap_register ap_register_;
};
