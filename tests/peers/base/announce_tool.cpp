// Announces the receiver through the DNS-SD module, as the control server does, for the peer
// checks. It starts the in-process responder the way the application does (only where the
// system's DNS-SD service is not available) and prints "responder 1" or "responder 0". Then,
// one command a line on standard input:
//   register <device name> <12 hex digits of the MAC> <64 hex digits of the key> <port> <0|1 code>
//       registers RAOP, then AirPlay; prints "registered <raop 0|1> <airplay 0|1>", then
//       "txt airplay <hex>" and "txt raop <hex>" with the TXT bytes the module keeps
//   unregister   withdraws both; prints "unregistered"
//   discover <type> <instance>   browses the type until the instance is found (20 s at most)
//       and prints "found <type> <domain>" (or "found none"), resolves it: "resolved <result>
//       <host target> <port> <TXT hex> <full name>", queries its SRV record: "srv <target>", and
//       the A record of that target: "a <address>" ("-" for no answer within 10 s)
//   exit (or the end of input)   stops the responder (its goodbyes), withdraws both, and ends
#include <arpa/inet.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>

#include "app/app_main.h"
#include "base/bonjour.h"
#include "os/mdns_responder.h"

namespace {

std::string hex(const uint8_t* bytes, uint32_t length) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (uint32_t i = 0; i < length; ++i) {
        out += kHex[bytes[i] >> 4];
        out += kHex[bytes[i] & 15];
    }
    return out;
}

bool parse_key(const std::string& text, uint8_t key[32]) {
    if (text.size() != 64) return false;
    for (size_t i = 0; i < 32; ++i) {
        unsigned value = 0;
        if (std::sscanf(text.c_str() + 2 * i, "%2x", &value) != 1) return false;
        key[i] = static_cast<uint8_t>(value);
    }
    return true;
}

bool fill_record(std::istringstream& in, mv_dnssd_record* record) {
    std::string name, mac, key;
    unsigned port = 0, code = 0;
    if (!(in >> name >> mac >> key >> port >> code) || mac.size() != 12 ||
        name.size() >= sizeof record->device_name)
        return false;
    *record = {};
    std::memcpy(record->device_name, name.data(), name.size());
    std::memcpy(record->mac_hex, mac.data(), mac.size());
    for (size_t i = 0; i < 6; ++i) {
        if (i > 0) record->mac_colons[3 * i - 1] = ':';
        std::memcpy(record->mac_colons + 3 * i, mac.data() + 2 * i, 2);
    }
    if (!parse_key(key, record->public_key)) return false;
    record->port = htons(static_cast<uint16_t>(port));
    record->flags = mv_dnssd_record::kFlagAnnounced;
    if (code != 0) {
        std::strcpy(record->pairing_code, "4321");
        record->flags |= mv_dnssd_record::kFlagCodeInForce;
    }
    return true;
}

void discover(bonjour_t* module, const std::string& type, const std::string& instance) {
    std::mutex lock;
    std::condition_variable changed;
    std::vector<std::unique_ptr<dnssd_service_event>> events;
    dnssd_browser browser(module->module(), [&](dnssd_service_event* event) {
        std::lock_guard hold(lock);
        events.emplace_back(event);
        changed.notify_all();
        return true;
    });
    dnssd_service_event* found = nullptr;
    if (browser.browse(type.c_str()) == 0) {
        std::unique_lock hold(lock);
        changed.wait_for(hold, std::chrono::seconds(20), [&] {
            for (const auto& e : events)
                if (e->added() && e->name() == instance) found = e.get();
            return found != nullptr;
        });
    }
    browser.stop();
    if (!found) {
        std::printf("found none\n");
        return;
    }
    std::printf("found %s %s\n", found->type().c_str(), found->domain().c_str());
    std::string target;
    uint16_t port = 0;
    const int32_t result = found->resolve([&](dnssd_service_event*, const char* host, uint16_t p) {
        target = host;
        port = p;
        return 0;
    });
    const std::vector<uint8_t> txt = found->txt();
    std::printf("resolved %d %s %u %s %s\n", result, target.empty() ? "-" : target.c_str(), port,
                txt.empty() ? "-" : hex(txt.data(), static_cast<uint32_t>(txt.size())).c_str(),
                found->full_name().c_str());
    const bool srv = found->query() == 0 && found->wait_answer(10000);
    found->stop_query();
    std::printf("srv %s\n", srv ? found->host_target().c_str() : "-");
    const bool a = found->query(dnssd_service_event::kRecordA) == 0 && found->wait_answer(10000);
    found->stop_query();
    uint8_t address[16];
    found->address(address);
    char text[INET_ADDRSTRLEN] = "-";
    if (a) inet_ntop(AF_INET, address, text, sizeof text);
    std::printf("a %s\n", text);
}

}  // namespace

int main() {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    std::unique_ptr<mdns_responder_runner> responder = mdns_responder_runner::start_if_needed();
    std::printf("responder %d\n", responder ? 1 : 0);
    if (responder) {
        if (responder->responder().started().wait(10000) != os::wait_result::signalled ||
            responder->responder().current_state() != os::mdns_responder::state::running) {
            std::printf("responder failed\n");
            return 77;
        }
    }
    bonjour_t* module = bonjour_t::instance();
    for (std::string line; std::getline(std::cin, line);) {
        std::istringstream in(line);
        std::string command;
        in >> command;
        if (command == "register") {
            mv_dnssd_record record;
            if (!fill_record(in, &record)) {
                std::printf("bad register line\n");
                return 2;
            }
            const bool raop = module->register_raop(record);
            const bool airplay = module->register_airplay(record);
            std::printf("registered %d %d\n", raop ? 1 : 0, airplay ? 1 : 0);
            const std::vector<uint8_t> airplay_txt = module->airplay_txt();
            std::printf("txt airplay %s\n",
                        hex(airplay_txt.data(), static_cast<uint32_t>(airplay_txt.size())).c_str());
            const std::vector<uint8_t> raop_txt = module->raop_txt();
            std::printf("txt raop %s\n",
                        hex(raop_txt.data(), static_cast<uint32_t>(raop_txt.size())).c_str());
        } else if (command == "unregister") {
            module->unregister_raop();
            module->unregister_airplay();
            std::printf("unregistered\n");
        } else if (command == "discover") {
            std::string type, instance;
            in >> type >> instance;
            discover(module, type, instance);
        } else if (command == "exit") {
            break;
        }
    }
    // As the application ends: the responder first, then the servers' withdrawals, which
    // find it gone.
    responder.reset();
    module->unregister_raop();
    module->unregister_airplay();
    std::printf("stopped\n");
    return 0;
}
