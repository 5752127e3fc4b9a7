// Access to a service started by a CTest fixture (tests/fixtures/service).
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <string>

namespace miravon::test {

// The KEY=VALUE lines the fixture wrote for `service`, or the reason it is not available.
struct service_state {
    std::map<std::string, std::string> env;
    std::string unavailable;  // empty when the service runs
};

inline service_state read_service(const std::string& service) {
    service_state s;
    const std::string base = std::string(MIRAVON_BINARY_DIR) + "/fixtures/" + service;
    if (std::ifstream skip(base + ".skip"); skip) {
        std::getline(skip, s.unavailable);
        return s;
    }
    std::ifstream in(base + ".env");
    if (!in) {
        s.unavailable = "fixture '" + service + "' did not run (run the test through ctest)";
        return s;
    }
    for (std::string line; std::getline(in, line);) {
        const auto eq = line.find('=');
        if (eq != std::string::npos) s.env[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return s;
}

}  // namespace miravon::test

// Skips the current test, with the fixture's reason, when `service` is not running;
// otherwise puts the service's variables into the environment.
#define MIRAVON_REQUIRE_SERVICE(service)                                                  \
    do {                                                                                  \
        const auto miravon_svc_ = ::miravon::test::read_service(service);                 \
        if (!miravon_svc_.unavailable.empty()) GTEST_SKIP() << miravon_svc_.unavailable;   \
        for (const auto& [k, v] : miravon_svc_.env) ::setenv(k.c_str(), v.c_str(), 1);    \
    } while (0)
