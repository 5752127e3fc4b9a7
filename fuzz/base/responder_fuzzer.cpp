// One service of the input's own, announced through the in-process mDNS responder and found
// again through it, as a sender finds the receiver: browsed, resolved, and its SRV and address
// records queried, every reply passing through the responder's lookups, the DNS-SD calls and
// the discovery helpers. The responder runs in a network namespace of this process's own (its
// loopback alone); where none can be made, the target does nothing.
//
// Input: a flag byte (bit 0: the A query too), then the instance name (a length byte and
// bytes; the run's number is added, so that no run finds an earlier one's), then the TXT
// texts (each a length byte and bytes, to the end).
// What must hold: a service the responder took is found under its name, and resolving it gives
// back its port and exactly the TXT bytes it was announced with.
#include <arpa/inet.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "base/bonjour.h"
#include "base/dnssd_record.h"
#include "fuzz/base/private_link.h"
#include "os/dnssd.h"
#include "tests/base/event_inbox.h"

namespace {

constexpr char kType[] = "_miravonfuzz._tcp";
constexpr uint16_t kPort = 7123;

void ignore_reply(os::dnssd_ref, uint32_t, int32_t, const char*, const char*, const char*, void*) {}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2 || !fuzz_link::responder().runs) return 0;
    const uint8_t flags = data[0];
    size_t at = 1;
    const size_t name_length = std::min<size_t>(data[at], size - at - 1);
    ++at;
    std::string name(reinterpret_cast<const char*>(data + at), name_length);
    // Each run's own name: a service withdrawn by an earlier run may still be in the cache.
    static unsigned run = 0;
    name = name.substr(0, name.find('\0')).substr(0, 48) + " " + std::to_string(++run);
    at += name_length;
    std::vector<std::string> texts;
    while (at < size && texts.size() < 16) {
        const size_t n = std::min<size_t>(data[at], size - at - 1);
        ++at;
        std::string t(reinterpret_cast<const char*>(data + at), n);
        texts.push_back(t.substr(0, t.find('\0')));
        at += n;
    }
    std::vector<const char*> list;
    for (const auto& t : texts)
        list.push_back(t.c_str());
    list.push_back(nullptr);
    std::vector<uint8_t> txt;
    if (name.empty() || dnssd_pack_text_list(list.data(), &txt) != 0) return 0;

    bonjour_t module(os::responder_dnssd_module());
    os::dnssd_ref registration = nullptr;
    if (module.register_text_list(&registration, name.c_str(), kType, nullptr, htons(kPort), list.data(),
                                  &ignore_reply, nullptr) != 0)
        return 0;
    miravon::test::event_inbox found;
    dnssd_browser browser(module.module(), found.post());
    if (browser.browse(kType) == 0) {
        if (dnssd_service_event* event = found.wait_for(name, true)) {
            uint16_t port = 0;
            if (event->resolve([&](dnssd_service_event*, const char*, uint16_t p) {
                    port = p;
                    return 0;
                }) == 0) {
                // An empty TXT is announced as one empty string.
                const std::vector<uint8_t> announced = txt.empty() ? std::vector<uint8_t>{0} : txt;
                if (port != kPort || event->txt() != announced) std::abort();
                if (event->query() == 0) event->wait_answer(3000);
                event->stop_query();
                if ((flags & 1) && event->query(dnssd_service_event::kRecordA) == 0) event->wait_answer(3000);
                event->stop_query();
            }
        }
    }
    browser.stop();
    module.release(registration);
    return 0;
}
