// The receiver's DNS-SD code on what it announces and what it hears: registrations of the
// AirPlay and RAOP services (device name, MAC, code and key as the control server hands
// them over, from the meeting client's settings), text-list registrations and browses, made
// through the in-process mDNS responder; and the replies a provider hands back for resolves
// and record queries (names, host targets, TXT bytes, SRV and address data, errors), from a
// provider of this target's own that tells what the input says.
//
// The responder runs in a network namespace of this process's own (its loopback alone), so
// that nothing announced here reaches another process of the machine; where no namespace can
// be made, registrations and browses go to the scripted provider too.
//
// Each step is an operation byte and what it reads:
//   0, 1  the AirPlay or RAOP registration: a flag byte (bit 0 code in force, bit 1 no "md"),
//         a port (2 bytes), then a device name and a MAC text (each a length byte and bytes)
//   2     both registrations withdrawn
//   3     a text-list registration: name, type, then texts (a count, each a length byte and bytes)
//   4     a browse of a type (a length byte and bytes), withdrawn again
//   5     a resolve of a found instance (name, type, domain), answered by a scripted reply:
//         error (1 byte), full name, host target, port (2 bytes), TXT (a length byte and bytes)
//   6     a record query of that instance (SRV, or A/AAAA of its host target by bit 0 of the
//         next byte), answered by a scripted reply: error, flags, record type (2 bytes), data
//   7     TXT records built from keys and values (a count, each key and value)
// What must hold: a resolve's answer is the listener's, with the TXT, host target and full
// name it came with; a query's SRV target and address are what the record data says, and a
// reply that carries an error or no "add" changes nothing.
#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/bonjour.h"
#include "base/dnssd_record.h"
#include "fuzz/base/private_link.h"
#include "os/dnssd.h"

namespace {

struct reader {
    const uint8_t* data;
    size_t size;
    size_t at = 0;
    bool done() const { return at >= size; }
    uint8_t u8() { return at < size ? data[at++] : 0; }
    uint16_t u16() { return static_cast<uint16_t>(u8() << 8 | u8()); }
    std::string text() {
        size_t n = u8();
        n = std::min(n, size - at);
        std::string out(reinterpret_cast<const char*>(data + at), n);
        at += n;
        return out.substr(0, out.find('\0'));
    }
    std::vector<uint8_t> bytes() {
        size_t n = u8();
        n = std::min(n, size - at);
        std::vector<uint8_t> out(data + at, data + at + n);
        at += n;
        return out;
    }
};

// A provider whose every lookup gets one reply, the one the script holds when the lookup is
// made; its socket reads ready while the reply waits.
class scripted_provider final : public os::dnssd_module {
public:
    struct reply {
        int32_t error = 0;
        uint32_t flags = os::kDnssdFlagAdd;
        std::string full_name, host_target;
        uint16_t port = 0;
        std::vector<uint8_t> txt;
        uint16_t record_type = 0;
        std::vector<uint8_t> rdata;
    };
    reply next;
    os::manual_event delivered{false};  // set once a reply went to its callback

    int32_t register_service(os::dnssd_ref* ref, uint32_t, uint32_t, const char* name, const char* type,
                             const char*, const char*, uint16_t, uint16_t, const void*,
                             os::dnssd_register_reply reply, void* context) override {
        const std::string kind = type ? type : "";
        return made(ref, [=, r = next](os::dnssd_ref ref) {
            reply(ref, r.flags, r.error, r.full_name.c_str(), kind.c_str(), "local.", context);
        });
    }
    int32_t browse(os::dnssd_ref* ref, uint32_t, uint32_t, const char* type, const char*,
                   os::dnssd_browse_reply reply, void* context) override {
        const std::string kind = type;
        return made(ref, [=, r = next](os::dnssd_ref ref) {
            reply(ref, r.flags, 1, r.error, r.full_name.c_str(), kind.c_str(), "local.", context);
        });
    }
    int32_t resolve(os::dnssd_ref* ref, uint32_t, uint32_t, const char*, const char*, const char*,
                    os::dnssd_resolve_reply reply, void* context) override {
        return made(ref, [=, r = next](os::dnssd_ref ref) {
            reply(ref, 0, 1, r.error, r.full_name.c_str(), r.host_target.c_str(), htons(r.port),
                  static_cast<uint16_t>(r.txt.size()), r.txt.empty() ? nullptr : r.txt.data(), context);
        });
    }
    int32_t query_record(os::dnssd_ref* ref, uint32_t, uint32_t, const char* full_name, uint16_t, uint16_t,
                         os::dnssd_query_reply reply, void* context) override {
        const std::string asked = full_name;
        return made(ref, [=, r = next](os::dnssd_ref ref) {
            reply(ref, r.flags, 1, r.error, asked.c_str(), r.record_type, 1,
                  static_cast<uint16_t>(r.rdata.size()), r.rdata.empty() ? nullptr : r.rdata.data(), 120,
                  context);
        });
    }
    int ref_sock_fd(os::dnssd_ref ref) override { return lookup_of(ref)->read_fd; }
    int32_t process_result(os::dnssd_ref ref) override {
        lookup* l = lookup_of(ref);
        char drained[8];
        while (::read(l->read_fd, drained, sizeof drained) > 0) {
        }
        if (!l->pending) return os::dnssd_error::no_error;
        auto call = std::move(l->pending);
        l->pending = nullptr;
        call(ref);
        delivered.set();
        return os::dnssd_error::no_error;
    }
    void ref_deallocate(os::dnssd_ref ref) override { delete lookup_of(ref); }

private:
    struct lookup {
        int read_fd = -1, write_fd = -1;
        std::function<void(os::dnssd_ref)> pending;
        ~lookup() {
            ::close(read_fd);
            ::close(write_fd);
        }
    };
    static lookup* lookup_of(os::dnssd_ref ref) { return reinterpret_cast<lookup*>(ref); }
    static int32_t made(os::dnssd_ref* ref, std::function<void(os::dnssd_ref)> call) {
        auto l = std::make_unique<lookup>();
        int pair[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair) != 0)
            return os::dnssd_error::no_memory;
        l->read_fd = pair[0];
        l->write_fd = pair[1];
        l->pending = std::move(call);
        if (::write(l->write_fd, "r", 1) != 1) return os::dnssd_error::no_memory;
        *ref = reinterpret_cast<os::dnssd_ref>(l.release());
        return os::dnssd_error::no_error;
    }
};

mv_dnssd_record record_from(reader& in) {
    mv_dnssd_record r;
    const uint8_t flags = in.u8();
    r.flags = mv_dnssd_record::kFlagAnnounced | ((flags & 1) ? mv_dnssd_record::kFlagCodeInForce : 0) |
              ((flags & 2) ? mv_dnssd_record::kFlagNoAnnounce : 0);
    r.port = htons(in.u16());
    const std::string name = in.text(), mac = in.text();
    std::strncpy(r.device_name, name.c_str(), sizeof r.device_name - 1);
    std::strncpy(r.mac_hex, mac.c_str(), sizeof r.mac_hex - 1);
    std::strncpy(r.mac_colons, mac.c_str(), sizeof r.mac_colons - 1);
    if (flags & 1) std::strncpy(r.pairing_code, "1234", sizeof r.pairing_code - 1);
    for (size_t i = 0; i < sizeof r.public_key; ++i)
        r.public_key[i] = static_cast<uint8_t>(i * 7);
    return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_link::responder_thread& responder = fuzz_link::responder();
    scripted_provider* scripted = new scripted_provider;
    std::unique_ptr<os::dnssd_module> announcer =
        responder.runs ? os::responder_dnssd_module() : std::unique_ptr<os::dnssd_module>(scripted);
    std::unique_ptr<os::dnssd_module> owned_script(responder.runs ? scripted : nullptr);
    bonjour_t module(std::move(announcer));
    module.set_retry_pause([](uint32_t) {});

    reader in{data, size};
    std::string name = "Living Room", type = "_airplay._tcp.", domain = "local.";
    for (int steps = 0; !in.done() && steps < 24; ++steps) {
        switch (in.u8() & 7) {
            case 0:
                module.register_airplay(record_from(in));
                break;
            case 1:
                module.register_raop(record_from(in));
                break;
            case 2:
                module.unregister_raop();
                module.unregister_airplay();
                break;
            case 3: {
                const std::string instance = in.text(), kind = in.text();
                std::vector<std::string> texts(in.u8() % 8);
                for (auto& t : texts)
                    t = in.text();
                std::vector<const char*> list;
                for (const auto& t : texts)
                    list.push_back(t.c_str());
                list.push_back(nullptr);
                os::dnssd_ref ref = nullptr;
                if (module.register_text_list(
                        &ref, instance.c_str(), kind.c_str(), nullptr, htons(7000), list.data(),
                        [](os::dnssd_ref, uint32_t, int32_t, const char*, const char*, const char*, void*) {},
                        nullptr) == 0)
                    module.release(ref);
                break;
            }
            case 4: {
                const std::string kind = in.text();
                std::vector<std::unique_ptr<dnssd_service_event>> found;
                std::mutex lock;
                dnssd_browser browser(module.module(), [&](dnssd_service_event* event) {
                    std::lock_guard hold(lock);
                    found.emplace_back(event);
                    return true;
                });
                browser.browse(kind.c_str());
                browser.stop();
                break;
            }
            case 5: {
                name = in.text();
                type = in.text();
                domain = in.text();
                scripted_provider::reply r;
                r.error = in.u8() & 1 ? os::dnssd_error::unknown : 0;
                r.full_name = in.text();
                r.host_target = in.text();
                r.port = in.u16();
                r.txt = in.bytes();
                scripted->next = r;
                dnssd_service_event event(scripted, true, name, type, domain, 1);
                uint16_t heard = 0;
                const int32_t answer =
                    event.resolve([&](dnssd_service_event*, const char* target, uint16_t port) {
                        if (target == nullptr || r.host_target != target) std::abort();
                        heard = port;
                        return 7;
                    });
                if (r.error == 0) {
                    if (answer != 7 || heard != r.port || event.txt() != r.txt ||
                        event.host_target() != r.host_target || event.full_name() != r.full_name)
                        std::abort();
                } else if (answer != r.error) {
                    std::abort();
                }
                break;
            }
            default: {
                const uint8_t how = in.u8();
                scripted_provider::reply r;
                r.error = (how & 2) ? os::dnssd_error::unknown : 0;
                r.flags = (how & 4) ? 0 : os::kDnssdFlagAdd;
                r.record_type = in.u16();
                r.rdata = in.bytes();
                scripted->next = r;
                scripted->delivered.reset();
                dnssd_service_event event(scripted, true, name, type, domain, 1);
                if (event.query((how & 1) ? dnssd_service_event::kRecordA
                                          : dnssd_service_event::kRecordSrv) != 0)
                    std::abort();
                // The query's thread hands the reply over; then it has been taken or refused.
                if (scripted->delivered.wait(10000) != os::wait_result::signalled) std::abort();
                const bool heard = event.wait_answer(0);
                event.stop_query();
                std::string target;
                uint8_t address[16] = {}, expected[16] = {};
                event.address(address);
                const bool carries = r.error == 0 && r.flags != 0 && !r.rdata.empty();
                const bool srv = r.record_type == dnssd_service_event::kRecordSrv &&
                                 dnssd_srv_target(r.rdata.data(), r.rdata.size(), &target);
                const bool addr = r.record_type == dnssd_service_event::kRecordA || r.record_type == 28;
                if (carries && addr) dnssd_copy_address(r.rdata.data(), r.rdata.size(), expected);
                if (heard != (carries && (srv || addr))) std::abort();
                if (std::memcmp(address, expected, sizeof address) != 0) std::abort();
                if (event.host_target() != (carries && srv ? target : std::string())) std::abort();
                break;
            }
            case 7: {
                os::txt_record txt;
                const size_t count = in.u8() % 8;
                for (size_t i = 0; i < count; ++i) {
                    const std::string key = in.text();
                    const std::vector<uint8_t> value = in.bytes();
                    txt.set_value(key.c_str(), static_cast<uint8_t>(value.size()),
                                  (i & 1) ? nullptr : value.data());
                }
                break;
            }
        }
    }
    return 0;
}
