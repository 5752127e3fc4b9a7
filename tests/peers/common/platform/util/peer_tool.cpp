// Answers the peer checks of the base library one line at a time on stdin/stdout, so that a
// script can compare many random cases with an independent implementation in one run.
//   crc <hex bytes>                 -> <standard CRC-32> <CRC-16 from 0>, in hex
//   dec <hex bytes>                 -> the decoded code points, hex, comma-separated
//   enc <hex code points, commas>   -> the UTF-8 bytes in hex
//   cal y m d                       -> <days in the month> <day of week>
//   add y m d h mi s ms n           -> y m d h mi s ms after adding n milliseconds
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "common/platform/util/crc.h"
#include "common/platform/util/date_time.h"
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

}  // namespace

int main() {
    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream in(line);
        std::string cmd, arg;
        in >> cmd;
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
