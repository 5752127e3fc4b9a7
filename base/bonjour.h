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

    // The pause between two register calls (100 ms), replaceable for the program's checks.
    void set_retry_pause(std::function<void(uint32_t ms)> pause) { retry_pause_ = std::move(pause); }

private:
    std::function<void(uint32_t ms)> retry_pause_;
    std::unique_ptr<os::dnssd_module> module_;
    dnssd_at_register at_register_;
    dnssd_ap_register ap_register_;
};
