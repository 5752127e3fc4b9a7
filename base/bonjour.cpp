/*
 * Registers the receiver's two services with a DNS-SD provider and wraps browsing, resolving and
 * record queries over the same provider. A registration encodes its pairs into a TXT record,
 * obtains a service reference from the provider and starts an event thread. That thread waits on
 * the reference's socket and calls process_result, which is where the static reply callbacks run.
 * A reference must outlive its thread, so stopping joins the thread first and releases the
 * reference after. The registrations are changed under the class lock; a found service guards its
 * own results with its own lock, as replies arrive on another thread.
 */
#include "base/bonjour.h"

#include <arpa/inet.h>
#include <poll.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string_view>
#include <system_error>

#include "base/dnssd_record.h"
#include "common/platform/util/log.h"
#include "os/ui/message_loop.h"

namespace {

using guard = tvn::lock_guard_t<tvn::thread_mutex_recursive>;

// The pause falls between calls only, so a registration that never succeeds sleeps 49 × 100 ms =
// 4.9 s. bonjour_t holds the class lock for that whole time, so its other locked calls wait as
// long.
constexpr int kRegisterCalls = 50;
constexpr uint32_t kRetryPauseMs = 100;

constexpr char kAirplayType[] = "_airplay._tcp";
constexpr char kRaopType[] = "_raop._tcp";
constexpr char kFeatures[] = "0x5A7FFFF7,0xC";
constexpr char kModel[] = "AppleTV3,2";
constexpr char kSourceVersion[] = "220.68";
constexpr char kOsVersion[] = "8.4.3";

// A text field of the record up to its NUL, never past the field.
template <size_t N>
std::string field(const char (&text)[N]) {
    return std::string(text, strnlen(text, N));
}

std::string field(const char* text) {
    return text ? std::string(text) : std::string();
}

// The key as 64 lower-case hex digits, high digit first.
std::string key_hex(const uint8_t key[32]) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(64);
    for (int i = 0; i < 32; ++i) {
        // High nibble first: 0xA3 gives index 10, 'a', then index 3, '3'. The 32 bytes always give
        // 64 digits, leading zeros included.
        out += kHex[key[i] >> 4];
        out += kHex[key[i] & 15];
    }
    return out;
}

// The two values differ in the single bit 0x08, set while a code is in force.
const char* status_flags(bool code_in_force) {
    return code_in_force ? "0x4c" : "0x44";
}

// Runs on the registration's event thread, inside process_result. An error here is only logged:
// start() has its result from the register call and does not wait for this reply. Null texts are
// replaced because streaming a null char pointer is undefined.
void registerCallback(os::dnssd_ref, uint32_t flags, int32_t error, const char* name, const char* type,
                      const char* domain, void*) {
    TVN_LOG(INFO, "registerCallback bonjour register callback: "
                      << error << ", " << flags << ", " << (name ? name : "") << ", " << (type ? type : "")
                      << ", " << (domain ? domain : ""));
}

}  // namespace

// ---- the event thread

dnssd_thread_t::~dnssd_thread_t() {
    // Destroying a std::thread that is still joinable terminates the program. This is the last
    // resort only, since the derived overrides that run() calls are already gone here.
    stop_thread();
}

// A thread that has ended stays joinable until stop_thread() joins it, so a restart needs that
// call first, even when is_running() is false. Both events are reset before the thread exists; a
// stop signal left from the previous run would end the new loop at once.
bool dnssd_thread_t::start_thread() {
    if (thread_.joinable()) return false;
    stop_event_.reset();
    ended_.reset();
    try {
        thread_ = std::thread([this] { run(); });
    } catch (const std::system_error&) {
        // has_thread_ is still false here, so wait_thread() reports that there is nothing to wait
        // for.
        return false;
    }
    has_thread_ = true;
    return true;
}

// Must be called from another thread, since a thread cannot join itself. has_thread_ is cleared
// only after the join, so until then waiters rely on ended_.
void dnssd_thread_t::stop_thread() {
    if (!thread_.joinable()) return;
    stop_event_.set();
    thread_.join();
    has_thread_ = false;
}

bool dnssd_thread_t::is_running() const {
    return !wait_thread(0);
}

// With has_thread_ false the answer is true without a wait. ended_ stays signalled once set, so a
// thread that has ended but is not yet joined also counts as not running.
bool dnssd_thread_t::wait_thread(int ms) const {
    return !has_thread_ || ended_.wait(ms) == os::wait_result::signalled;
}

// When init() fails the loop is skipped, yet cleanup() and ended_ still follow, so waiters are
// released on each path.
void dnssd_thread_t::run() {
    if (init()) {
        for (;;) {
            const os::dnssd_socket_event event = os::wait_dnssd_socket(&stop_event_, socket_, wait_ms_);
            if (event == os::dnssd_socket_event::stopped || event == os::dnssd_socket_event::failed) break;
            if (event == os::dnssd_socket_event::timed_out)
                on_timeout();
            else
                on_event(event);
        }
    }
    cleanup();
    // Set last, so that whoever sees the thread as ended also finds cleanup() done.
    ended_.set();
}

// ---- a registration

dnssd_thread::~dnssd_thread() {
    // Stopped here and not left to the base destructor, because the thread calls this class's
    // on_event() and cleanup() and uses its ref_.
    stop();
}

// The join comes first because the event thread passes ref_ to process_result. A second call does
// nothing, as ref_ is null by then. The TXT pairs and bytes are kept.
void dnssd_thread::stop() {
    stop_thread();
    if (ref_ && module_) module_->ref_deallocate(ref_);
    ref_ = nullptr;
}

// The pointer leads into this object and the next start overwrites the bytes, so callers copy them
// while holding the lock. `length` may be null.
const uint8_t* dnssd_thread::txt_bytes(uint32_t* length) const {
    if (length) *length = txt_length_;
    return txt_;
}

// Runs on the event thread, so ref_ must be set before start_thread(). Without a usable socket the
// thread ends at once, which shows only through is_running(), as the start has already been
// answered.
bool dnssd_thread::init() {
    const int fd = module_ ? module_->ref_sock_fd(ref_) : -1;
    if (fd < 0) return false;
    dns_socket_.adopt(fd);
    socket_ = fd;
    return true;
}

void dnssd_thread::cleanup() {
    dns_socket_.forget();  // the provider's, left open
    socket_ = -1;
}

// While a lookup runs, `call` is not made and its arguments are ignored; stop() must come first to
// ask something else. An ended lookup is stopped here, which joins its thread and frees its
// reference, since start_thread() would refuse otherwise. If the thread does not start, ref_ is
// held until the next stop().
int32_t dnssd_thread::start_lookup(const std::function<int32_t(os::dnssd_ref* ref)>& call) {
    if (is_running()) return os::dnssd_error::no_error;
    stop();
    if (!module_) return kDnssdUnsupported;
    os::dnssd_ref ref = nullptr;
    const int32_t result = call(&ref);
    if (result != os::dnssd_error::no_error) return result;
    ref_ = ref;
    return start_thread() ? result : -1;
}

// The provider's callbacks run inside process_result, on this thread and without the class lock.
// On a close, setting the stop event makes the next wait in run() answer `stopped`; ref_ stays
// held until stop().
void dnssd_thread::on_event(os::dnssd_socket_event event) {
    if (event == os::dnssd_socket_event::readable)
        module_->process_result(ref_);
    else
        stop_event_.set();  // the provider closed its end
}

// The caller must have called stop() first, as ref_ is overwritten here and an unjoined thread
// blocks the new one. retry_pause_ must not be null, so the lookup classes, which pass null,
// cannot use this.
int32_t dnssd_thread::register_service(std::vector<std::pair<std::string, std::string>> pairs,
                                       const char* instance, const char* type, uint16_t port) {
    txt_pairs_ = std::move(pairs);
    os::txt_record txt;
    // In a TXT record the key, '=' and value share one length byte, so together they may take 255
    // bytes; "pk=" with its 64 digits takes 67.
    for (const auto& [key, value] : txt_pairs_)
        txt.set_value(key.c_str(), static_cast<uint8_t>(value.size()), value.data());
    // Only the kept copy is limited to kMaxTxtBytes: a longer record is kept as empty, while the
    // register call below still gets it whole.
    txt_length_ = txt.length() >= 1 && txt.length() <= kMaxTxtBytes ? txt.length() : 0;
    std::memcpy(txt_, txt.bytes(), txt_length_);

    int32_t result = kDnssdUnsupported;
    // Without a provider each round yields kDnssdUnsupported and the pauses still run. A reference
    // left by a failed call is released before the next one; ref_ can be non-null only if module_
    // made it, so module_ needs no check there.
    for (int call = 0; call < kRegisterCalls; ++call) {
        if (call > 0) (*retry_pause_)(kRetryPauseMs);
        result = module_ ? module_->register_service(&ref_, 0, 0, instance, type, nullptr, nullptr, port,
                                                     txt.length(), txt.bytes(), registerCallback, nullptr)
                         : kDnssdUnsupported;
        if (result == 0) break;
        if (ref_) module_->ref_deallocate(ref_);
        ref_ = nullptr;
    }
    if (result != 0) return result;
    return start_thread() ? 0 : -1;
}

bool dnssd_ap_register::start(const char* mac_colons, const char* device_name, bool code_in_force,
                              const uint8_t public_key[32], uint16_t port) {
    std::vector<std::pair<std::string, std::string>> pairs = {
        {"deviceid", field(mac_colons)},
        {"features", kFeatures},
        {"model", kModel},
        {"srcvers", kSourceVersion},
        {"pk", key_hex(public_key)},
        {"vv", "2"},
        {"osvers", kOsVersion},
        {"flags", status_flags(code_in_force)},
    };
    // "pin" is present only together with the flags value 0x4c; without a code the key is missing
    // altogether.
    if (code_in_force) pairs.emplace_back("pin", "1");
    const int32_t result = register_service(std::move(pairs), field(device_name).c_str(), kAirplayType, port);
    TVN_LOG(INFO, "dnssd_ap_register::start register ap service: " << result
                                                                   << " Mac address: " << field(mac_colons));
    // False covers both the provider's error and the -1 of a thread that did not start.
    return result == 0;
}

bool dnssd_at_register::start(const char* mac_hex, const char* device_name, const uint8_t public_key[32],
                              bool md_left_out, bool code_in_force, uint16_t port) {
    std::vector<std::pair<std::string, std::string>> pairs = {
        {"tp", "UDP"},          {"ft", kFeatures},  {"pk", key_hex(public_key)},
        {"vs", kSourceVersion}, {"vv", "2"},        {"am", kModel},
        {"da", "true"},         {"et", "0,3,5"},    {"cn", "0,1,2,3"},
        {"vn", "65537"},        {"ov", kOsVersion}, {"sf", status_flags(code_in_force)},
    };
    if (!md_left_out) pairs.emplace_back("md", "0,1,2");
    // The instance name is at most 511 bytes.
    const std::string instance = (field(mac_hex) + "@" + field(device_name)).substr(0, 511);
    const int32_t result = register_service(std::move(pairs), instance.c_str(), kRaopType, port);
    TVN_LOG(INFO, "dnssd_at_register::start register at service: " << result << " name: " << instance);
    return result == 0;
}

// ---- the module

bonjour_t* bonjour_t::instance() {
    // Made on the first call, which the language makes thread-safe, and destroyed at program exit,
    // where the destructor withdraws both registrations.
    static bonjour_t module(os::dnssd_module::load());
    return &module;
}

// The registrations read module_.get() because the parameter has been moved from by then; module_
// must therefore stay declared before them. They keep a pointer to retry_pause_, so a pause set
// later applies to them too.
bonjour_t::bonjour_t(std::unique_ptr<os::dnssd_module> module)
    : retry_pause_([](uint32_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }),
      module_(std::move(module)),
      at_register_(module_.get(), &retry_pause_),
      ap_register_(module_.get(), &retry_pause_) {}

// The registrations release their references through the provider, so they stop before it goes.
// Their own destructors call stop() again, but find ref_ null and leave the freed provider alone.
bonjour_t::~bonjour_t() {
    guard hold(class_lock());
    at_register_.stop();
    ap_register_.stop();
    module_.reset();
}

bool bonjour_t::register_raop(const mv_dnssd_record& record) {
    // Asked before taking the lock, so a running registration is confirmed without waiting behind
    // a slow one. A changed record is not looked at in that case; unregister_raop() must come
    // first for it to take effect.
    if (at_register_.is_running()) return true;
    guard hold(class_lock());
    // A registration whose thread ended (its provider closed the socket) is made anew.
    at_register_.stop();
    // Flags of 3 (announced and code in force) give an "md" pair and "sf" 0x4c; flags of 2 drop
    // "md". The port is already in network byte order, so it is only narrowed to 16 bits.
    return at_register_.start(field(record.mac_hex).c_str(), field(record.device_name).c_str(),
                              record.public_key, (record.flags & mv_dnssd_record::kFlagAnnounced) == 0,
                              (record.flags & mv_dnssd_record::kFlagCodeInForce) != 0,
                              static_cast<uint16_t>(record.port));
}

bool bonjour_t::register_airplay(const mv_dnssd_record& record) {
    guard hold(class_lock());
    ap_register_.stop();
    return ap_register_.start(field(record.mac_colons).c_str(), field(record.device_name).c_str(),
                              (record.flags & mv_dnssd_record::kFlagCodeInForce) != 0, record.public_key,
                              static_cast<uint16_t>(record.port));
}

// Answers 0 also when nothing was registered. stop() joins the event thread with the class lock
// held, so nothing that thread runs may take this lock, or both would wait forever.
int32_t bonjour_t::unregister_raop() {
    guard hold(class_lock());
    at_register_.stop();
    return 0;
}

int32_t bonjour_t::unregister_airplay() {
    guard hold(class_lock());
    ap_register_.stop();
    return 0;
}

// Describes the last start even if it failed or was withdrawn since, because the pairs are stored
// before the register call and stop() keeps them.
std::vector<std::pair<std::string, std::string>> bonjour_t::airplay_txt_pairs() {
    guard hold(class_lock());
    return ap_register_.txt_pairs();
}

std::vector<uint8_t> bonjour_t::airplay_txt() {
    guard hold(class_lock());
    uint32_t length = 0;
    const uint8_t* bytes = ap_register_.txt_bytes(&length);
    return std::vector<uint8_t>(bytes, bytes + length);
}

std::vector<uint8_t> bonjour_t::raop_txt() {
    guard hold(class_lock());
    uint32_t length = 0;
    const uint8_t* bytes = at_register_.txt_bytes(&length);
    return std::vector<uint8_t>(bytes, bytes + length);
}

namespace {

// "." alone names the default, which the provider takes as an empty text.
const char* dot_as_empty(const char* text) {
    // Only the lone dot is replaced: "local." and null pass through unchanged.
    return text && std::strcmp(text, ".") == 0 ? "" : text;
}

}  // namespace

// Packing needs no shared state and so is done before the lock. The reference goes to the caller
// without being kept here, and no event thread is started for it.
int32_t bonjour_t::register_text_list(os::dnssd_ref* ref, const char* name, const char* type, const char* domain,
                                      uint16_t port, const char* const* texts, os::dnssd_register_reply reply,
                                      void* context) {
    std::vector<uint8_t> txt;
    if (const int32_t r = dnssd_pack_text_list(texts, &txt); r != os::dnssd_error::no_error) {
        TVN_LOG(ERROR, "bonjour_t::register_text_list the texts do not fit a TXT record, type = "
                           << (type ? type : ""));
        return r;
    }
    guard hold(class_lock());
    if (!module_) return kDnssdUnsupported;
    return module_->register_service(ref, 0, 0, dot_as_empty(name), type, dot_as_empty(domain), nullptr, port,
                                     static_cast<uint16_t>(txt.size()), txt.data(), reply, context);
}

void bonjour_t::release(os::dnssd_ref ref) {
    guard hold(class_lock());
    if (module_ && ref) module_->ref_deallocate(ref);
}

// ---- discovery

int32_t dnssd_service_query_record::query(const std::string& full_name, uint16_t record_type) {
    return start_lookup([&](os::dnssd_ref* ref) {
        return module()->query_record(ref, 0, event_->interface_index(), full_name.c_str(), record_type,
                                      1 /* IN */, &on_reply, this);
    });
}

void dnssd_service_query_record::on_reply(os::dnssd_ref, uint32_t flags, uint32_t, int32_t error, const char*,
                                          uint16_t record_type, uint16_t, uint16_t rdata_length, const void* rdata,
                                          uint32_t, void* context) {
    // A reply without the add flag reports a record that went away; it is ignored and the last
    // stored value stays.
    if (error != os::dnssd_error::no_error || !(flags & os::kDnssdFlagAdd) || !rdata) return;
    dnssd_service_event* event = static_cast<dnssd_service_query_record*>(context)->event_;
    const auto* data = static_cast<const uint8_t*>(rdata);
    guard hold(event);
    // Both address types write the same field, so a later reply replaces an earlier one.
    if (record_type == dnssd_service_event::kRecordA || record_type == 28 /* AAAA */) {
        dnssd_copy_address(data, rdata_length, event->address_);
        event->answered_.set();
    } else if (record_type == dnssd_service_event::kRecordSrv) {
        std::string target;
        // A record that cannot be parsed leaves answered_ unset, so wait_answer() goes on waiting
        // for a usable one.
        if (dnssd_srv_target(data, rdata_length, &target)) {
            event->host_target_ = target;
            event->answered_.set();
        }
    }
}

dnssd_service_event::dnssd_service_event(os::dnssd_module* module, bool added, std::string name, std::string type,
                                         std::string domain, uint32_t interface_index)
    : module_(module),
      added_(added),
      name_(std::move(name)),
      type_(std::move(type)),
      domain_(std::move(domain)),
      interface_index_(interface_index),
      query_(module, this) {}

dnssd_service_event::~dnssd_service_event() {
    // Joined without the event's lock, which on_reply may need in order to finish.
    query_.stop();
}

int32_t dnssd_service_event::resolve(resolve_listener listener) {
    if (!module_) return kDnssdUnsupported;
    os::dnssd_ref ref = nullptr;
    {
        // Clears the previous outcome, so that a second resolve cannot end on the first one's
        // reply.
        guard hold(this);
        listener_ = std::move(listener);
        resolved_ = false;
        resolve_error_ = os::dnssd_error::no_error;
    }
    int32_t result =
        module_->resolve(&ref, 0, interface_index_, name_.c_str(), type_.c_str(), domain_.c_str(), &on_resolved, this);
    if (result != os::dnssd_error::no_error) return result;
    // The reply is processed here. A provider may need more than one turn of its socket for
    // it (avahi-daemon's library talks to the daemon in between); one that never answers
    // must not hold the caller.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kResolveWaitMs);
    const auto answered = [this] {
        guard hold(this);
        return resolved_;
    };
    pollfd ready{module_->ref_sock_fd(ref), POLLIN, 0};
    while (result == os::dnssd_error::no_error && ready.fd >= 0 && !answered()) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // poll answers 0 at the time limit and -1 on an error; either ends the wait.
        if (left.count() <= 0 || ::poll(&ready, 1, static_cast<int>(left.count())) != 1) break;
        // Calls on_resolved on this very thread, and through it the listener.
        result = module_->process_result(ref);
    }
    module_->ref_deallocate(ref);
    guard hold(this);
    // The order decides what is reported: a failed provider call, then the lack of a reply, then
    // the error the reply carried, and only after these the listener's answer.
    if (result == os::dnssd_error::no_error && !resolved_) result = os::dnssd_error::unknown;
    if (result == os::dnssd_error::no_error) result = resolve_error_;
    return result == os::dnssd_error::no_error ? listener_answer_ : result;
}

void dnssd_service_event::on_resolved(os::dnssd_ref, uint32_t, uint32_t, int32_t error, const char* full_name,
                                      const char* host_target, uint16_t port, uint16_t txt_length,
                                      const unsigned char* txt, void* context) {
    auto* event = static_cast<dnssd_service_event*>(context);
    resolve_listener listener;
    std::string target;
    {
        guard hold(event);
        // A reply that carries the provider's error ends the resolve with it; nothing else
        // will come for this lookup.
        event->resolved_ = true;
        if (error != os::dnssd_error::no_error) {
            event->resolve_error_ = error;
            return;
        }
        if (txt && txt_length > 0)
            event->txt_.assign(txt, txt + txt_length);
        else
            event->txt_.clear();
        event->host_target_ = host_target ? host_target : "";
        event->full_name_ = full_name ? full_name : "";
        // Copied so that the listener runs without the event's lock held.
        listener = event->listener_;
        target = event->host_target_;
    }
    // The port arrives in network order: 7000 is 0x1B58, which a little-endian CPU reads as
    // 0x581B, or 22555, until ntohs swaps it. An empty listener counts as answer 0.
    const int32_t answer = listener ? listener(event, target.c_str(), ntohs(port)) : 0;
    guard hold(event);
    event->listener_answer_ = answer;
}

// Both names are filled in by resolve(), so it must have succeeded before. If an earlier query
// still runs, no new one is made and 0 is returned; to go from SRV to address records, call
// stop_query() in between.
int32_t dnssd_service_event::query(uint16_t record_type) {
    answered_.reset();
    return query_.query(record_type == kRecordSrv ? full_name() : host_target(), record_type);
}

std::string dnssd_service_event::host_target() {
    guard hold(this);
    return host_target_;
}

std::vector<uint8_t> dnssd_service_event::txt() {
    guard hold(this);
    return txt_;
}

std::string dnssd_service_event::full_name() {
    guard hold(this);
    return full_name_;
}

// Writes all 16 bytes whatever the record type; they are zero until an address reply is stored.
void dnssd_service_event::address(uint8_t out[16]) {
    guard hold(this);
    std::memcpy(out, address_, sizeof address_);
}

// Once posted, the event belongs to the window's handler, which must delete it. False for a dead
// window or a failed post leaves it with on_reply.
dnssd_browser::post_fn dnssd_browser::post_to_window(unsigned long window, uint32_t message_id) {
    return [window, message_id](dnssd_service_event* event) {
        return os::ui::window_alive(window) &&
               os::ui::post_message(window, message_id, 0, reinterpret_cast<intptr_t>(event));
    };
}

// A browse that runs already keeps its type: 0 is returned and the new `type` is ignored until
// stop().
int32_t dnssd_browser::browse(const char* type) {
    if (!type) return os::dnssd_error::bad_param;
    return start_lookup(
        [&](os::dnssd_ref* ref) { return module()->browse(ref, 0, 0, type, nullptr, &on_reply, this); });
}

// Runs on the browse's thread. A reply without the add flag is posted as well, as an event whose
// added() is false. Each event keeps the bare provider pointer, so the provider must outlive the
// events handed out.
void dnssd_browser::on_reply(os::dnssd_ref, uint32_t flags, uint32_t interface_index, int32_t error,
                             const char* name, const char* type, const char* domain, void* context) {
    if (error != os::dnssd_error::no_error) return;
    auto* self = static_cast<dnssd_browser*>(context);
    // Owned by whoever the post reaches; deleted here when it cannot be posted.
    auto* event = new dnssd_service_event(self->module(), (flags & os::kDnssdFlagAdd) != 0, name ? name : "",
                                          type ? type : "", domain ? domain : "", interface_index);
    if (!self->post_ || !self->post_(event)) delete event;
}
