// Answers the peer checks of the base library one line at a time on stdin/stdout, so that a
// script can compare many random cases with an independent implementation in one run.
//   crc <hex bytes>                 -> <standard CRC-32> <CRC-16 from 0>, in hex
//   dec <hex bytes>                 -> the decoded code points, hex, comma-separated
//   enc <hex code points, commas>   -> the UTF-8 bytes in hex
//   cal y m d                       -> <days in the month> <day of week>
//   add y m d h mi s ms n           -> y m d h mi s ms after adding n milliseconds
//   pdu_enc room u8 u16 u32 u64 hi lo <hex text>
//                                   -> the pdu stream's bytes in hex, written into blocks of
//                                      `room` bytes, then its result
//   pdu_dec room <hex bytes>        -> u8 u16 u32 u64 hi lo <hex text> result, read back
//                                      from blocks of `room` bytes (fields not read stay 0)
// Address texts, one tab-separated request per line (the texts may hold blanks):
//   v4 <text> / v6 <text>        -> 1 or 0 (is an IPv4 / IPv6 literal)
//   p4 <text> / p6 <text>        -> the address bytes in hex, or -
//   s4 <hex> / s6 <hex>          -> the address text of the bytes
//   n6 <text>                    -> the normalized address, a tab, the zone
//   m4 <address> <pattern>       -> 1 or 0 (CIDR or plain match)
//   wc <text> <pattern>          -> 1 or 0 (wildcard match)
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "common/platform/util/crc.h"
#include "common/platform/util/date_time.h"
#include "common/platform/util/pdu_stream.h"
#include "common/platform/util/sys_util.h"
#include "common/platform/util/wide_mb.h"

namespace {

std::vector<uint8_t> from_hex(const std::string& hex) {
    std::vector<uint8_t> out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(uint8_t(std::stoul(hex.substr(i, 2), nullptr, 16)));
    return out;
}

std::string to_hex(const uint8_t* p, size_t n) {
    std::string out;
    char buf[3];
    for (size_t i = 0; i < n; ++i) {
        std::snprintf(buf, sizeof buf, "%02x", p[i]);
        out += buf;
    }
    return out;
}

// A chain of blocks of `room` bytes each with at least `total` bytes of room; the caller
// releases it.
tvn::msg_db_t* blocks(uint32_t room, size_t total) {
    tvn::msg_db_t* head = tvn::msg_db_t::alloc(int32_t(room));
    for (size_t have = room; have < total; have += room)
        head->append(tvn::msg_db_t::alloc(int32_t(room)));
    return head;
}

void pdu_line(const std::string& cmd, std::istringstream& in) {
    uint32_t room = 1;
    in >> room;
    if (cmd == "pdu_enc") {
        unsigned u8 = 0, u16 = 0, u32 = 0;
        unsigned long long u64 = 0;
        tvn::uuid_t id;
        std::string text_hex;
        in >> u8 >> u16 >> u32 >> u64 >> id.hi >> id.lo >> text_hex;
        if (text_hex == "-") text_hex.clear();
        const auto text = from_hex(text_hex);
        tvn::msg_db_t* chain = blocks(room, 64 + text.size());
        tvn::pdu_stream_t s(chain);
        s << uint8_t(u8) << uint16_t(u16) << uint32_t(u32) << uint64_t(u64) << id
          << std::string(text.begin(), text.end());
        std::vector<uint8_t> out(chain->length());
        uint32_t copied = 0;
        chain->read(out.data(), uint32_t(out.size()), &copied, false);
        std::printf("%s %d\n", to_hex(out.data(), out.size()).c_str(), s.result());
        chain->release();
        return;
    }
    std::string hex;
    in >> hex;
    if (hex == "-") hex.clear();
    const auto bytes = from_hex(hex);
    tvn::msg_db_t* chain = blocks(room, bytes.size());
    uint32_t written = 0;
    chain->write(bytes.data(), uint32_t(bytes.size()), &written);
    tvn::pdu_stream_t s(chain);
    uint8_t u8 = 0;
    uint16_t u16 = 0;
    uint32_t u32 = 0;
    uint64_t u64 = 0;
    tvn::uuid_t id;
    std::string text;
    s >> u8 >> u16 >> u32 >> u64 >> id >> text;
    std::printf(
        "%u %u %u %llu %llu %llu %s %d\n", u8, u16, u32, (unsigned long long)u64, (unsigned long long)id.hi,
        (unsigned long long)id.lo,
        text.empty() ? "-" : to_hex(reinterpret_cast<const uint8_t*>(text.data()), text.size()).c_str(),
        s.result());
    chain->release();
}

std::vector<std::string> fields(const std::string& line) {
    std::vector<std::string> out;
    size_t from = 0;
    for (size_t tab; (tab = line.find('\t', from)) != std::string::npos; from = tab + 1)
        out.push_back(line.substr(from, tab - from));
    out.push_back(line.substr(from));
    return out;
}

void address_request(const std::string& line) {
    const auto f = fields(line);
    const std::string& cmd = f[0];
    const std::string a = f.size() > 1 ? f[1] : "";
    const std::string b = f.size() > 2 ? f[2] : "";
    if (cmd == "v4") {
        std::printf("%d\n", tvn::is_ipv4_address(a.c_str()) ? 1 : 0);
    } else if (cmd == "v6") {
        std::printf("%d\n", tvn::is_ipv6_address(a.c_str()) ? 1 : 0);
    } else if (cmd == "p4" || cmd == "p6") {
        uint8_t raw[16];
        const bool six = cmd == "p6";
        if (tvn::parse_address(a.c_str(), six ? tvn::kAfInet6 : tvn::kAfInet, raw) == 1) {
            std::printf("%s\n", to_hex(raw, six ? 16 : 4).c_str());
        } else {
            std::printf("-\n");
        }
    } else if (cmd == "s4" || cmd == "s6") {
        uint8_t raw[16] = {};
        for (size_t i = 0; i + 1 < a.size() && i / 2 < 16; i += 2)
            raw[i / 2] = static_cast<uint8_t>(std::stoul(a.substr(i, 2), nullptr, 16));
        char text[tvn::kAddressTextSize];
        const char* s =
            tvn::sockaddr_to_string(cmd == "s6" ? tvn::kAfInet6 : tvn::kAfInet, raw, text, sizeof text);
        std::printf("%s\n", s ? s : "-");
    } else if (cmd == "n6") {
        std::string address, zone;
        tvn::normalize_ipv6(a, &address, &zone);
        std::printf("%s\t%s\n", address.c_str(), zone.c_str());
    } else if (cmd == "m4") {
        std::printf("%d\n", tvn::ipv4_match(a, b) ? 1 : 0);
    } else if (cmd == "wc") {
        std::printf("%d\n", tvn::wildcard_match(a, b) ? 1 : 0);
    } else {
        std::printf("?\n");
    }
}

}  // namespace

int main() {
    std::string line;
    while (std::getline(std::cin, line)) {
        if (line.find('\t') != std::string::npos) {
            address_request(line);
            std::fflush(stdout);
            continue;
        }
        std::istringstream in(line);
        std::string cmd, arg;
        in >> cmd;
        if (cmd == "pdu_enc" || cmd == "pdu_dec") {
            pdu_line(cmd, in);
            std::fflush(stdout);
            continue;
        }
        if (cmd == "cal" || cmd == "add") {
            unsigned y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0, ms = 0;
            unsigned long long n = 0;
            in >> y >> mo >> d;
            tvn::date_time_t t{uint16_t(y), uint16_t(mo), uint16_t(d), 0, 0, 0, 0, 0};
            if (cmd == "cal") {
                std::printf("%u %u\n", tvn::days_in_month(t.year, t.month), t.day_of_week());
            } else {
                in >> h >> mi >> s >> ms >> n;
                t.hour = uint16_t(h);
                t.minute = uint16_t(mi);
                t.second = uint16_t(s);
                t.millisecond = uint16_t(ms);
                t.add_ms(n);
                std::printf("%u %u %u %u %u %u %u\n", t.year, t.month, t.day, t.hour, t.minute, t.second,
                            t.millisecond);
            }
            std::fflush(stdout);
            continue;
        }
        in >> arg;
        if (cmd == "crc") {
            const auto data = from_hex(arg);
            uint32_t c32 = 0xFFFFFFFF;
            uint16_t c16 = 0;
            tvn::crc32_update(c32, data.data(), data.size());
            tvn::crc16_update(c16, data.data(), data.size());
            std::printf("%08x %04x\n", ~c32, c16);
        } else if (cmd == "dec") {
            auto data = from_hex(arg);
            data.push_back(0);
            std::unique_ptr<wchar_t[]> wide;
            size_t count = 0;
            tvn::mb_to_wide(reinterpret_cast<const char*>(data.data()), wide, count);
            for (size_t i = 0; i < count; ++i)
                std::printf(i ? ",%x" : "%x", unsigned(wide[i]));
            std::printf("\n");
        } else if (cmd == "enc") {
            std::wstring wide;
            std::istringstream cps(arg);
            for (std::string cp; std::getline(cps, cp, ',');)
                wide += wchar_t(std::stoul(cp, nullptr, 16));
            std::unique_ptr<char[]> mb;
            size_t count = 0;
            tvn::wide_to_mb(wide.c_str(), mb, count);
            std::printf("%s\n", to_hex(reinterpret_cast<const uint8_t*>(mb.get()), count).c_str());
        } else {
            std::printf("?\n");
        }
        std::fflush(stdout);
    }
    return 0;
}
