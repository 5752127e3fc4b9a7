#include "base/bonjour.h"

#include <chrono>
#include <cstring>
#include <string_view>
#include <system_error>

#include "base/dnssd_record.h"
#include "common/platform/util/log.h"

namespace {

using guard = tvn::lock_guard_t<tvn::thread_mutex_recursive>;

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
        out += kHex[key[i] >> 4];
        out += kHex[key[i] & 15];
    }
    return out;
}

const char* status_flags(bool code_in_force) {
    return code_in_force ? "0x4c" : "0x44";
}

void registerCallback(os::dnssd_ref, uint32_t flags, int32_t error, const char* name, const char* type,
                      const char* domain, void*) {
    TVN_LOG(INFO, "registerCallback bonjour register callback: "
                      << error << ", " << flags << ", " << (name ? name : "") << ", " << (type ? type : "")
                      << ", " << (domain ? domain : ""));
}

}  // namespace

// ---- the event thread

dnssd_thread_t::~dnssd_thread_t() {
    stop_thread();
}

bool dnssd_thread_t::start_thread() {
    if (thread_.joinable()) return false;
    stop_event_.reset();
    ended_.reset();
    try {
        thread_ = std::thread([this] { run(); });
    } catch (const std::system_error&) {
        return false;
    }
    has_thread_ = true;
    return true;
}

void dnssd_thread_t::stop_thread() {
    if (!thread_.joinable()) return;
    stop_event_.set();
    thread_.join();
    has_thread_ = false;
}

bool dnssd_thread_t::is_running() const {
    return !wait_thread(0);
}

bool dnssd_thread_t::wait_thread(int ms) const {
    return !has_thread_ || ended_.wait(ms) == os::wait_result::signalled;
}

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
    ended_.set();
}

// ---- a registration

dnssd_thread::~dnssd_thread() {
    stop();
}

void dnssd_thread::stop() {
    stop_thread();
    if (ref_ && module_) module_->ref_deallocate(ref_);
    ref_ = nullptr;
}

const uint8_t* dnssd_thread::txt_bytes(uint32_t* length) const {
    if (length) *length = txt_length_;
    return txt_;
}

bool dnssd_thread::init() {
    socket_ = module_ ? module_->ref_sock_fd(ref_) : -1;
    return socket_ >= 0;
}

void dnssd_thread::cleanup() {
    socket_ = -1;  // the provider's, left open
}

void dnssd_thread::on_event(os::dnssd_socket_event event) {
    if (event == os::dnssd_socket_event::readable)
        module_->process_result(ref_);
    else
        stop_event_.set();  // the provider closed its end
}

int32_t dnssd_thread::register_service(std::vector<std::pair<std::string, std::string>> pairs,
                                       const char* instance, const char* type, uint16_t port) {
    txt_pairs_ = std::move(pairs);
    os::txt_record txt;
    for (const auto& [key, value] : txt_pairs_)
        txt.set_value(key.c_str(), static_cast<uint8_t>(value.size()), value.data());
    txt_length_ = txt.length() >= 1 && txt.length() <= kMaxTxtBytes ? txt.length() : 0;
    std::memcpy(txt_, txt.bytes(), txt_length_);

    int32_t result = kDnssdUnsupported;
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
    if (code_in_force) pairs.emplace_back("pin", "1");
    const int32_t result = register_service(std::move(pairs), field(device_name).c_str(), kAirplayType, port);
    TVN_LOG(INFO, "dnssd_ap_register::start register ap service: " << result
                                                                   << " Mac address: " << field(mac_colons));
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
    static bonjour_t module(os::dnssd_module::load());
    return &module;
}

bonjour_t::bonjour_t(std::unique_ptr<os::dnssd_module> module)
    : retry_pause_([](uint32_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }),
      module_(std::move(module)),
      at_register_(module_.get(), &retry_pause_),
      ap_register_(module_.get(), &retry_pause_) {}

bonjour_t::~bonjour_t() {
    guard hold(class_lock());
    at_register_.stop();
    ap_register_.stop();
    module_.reset();
}

bool bonjour_t::register_raop(const mv_dnssd_record& record) {
    if (at_register_.is_running()) return true;
    guard hold(class_lock());
    // A registration whose thread ended (its provider closed the socket) is made anew.
    at_register_.stop();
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
    return text && std::strcmp(text, ".") == 0 ? "" : text;
}

}  // namespace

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
