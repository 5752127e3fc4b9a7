/*
 * Hands out one set of CPU facts: whatever g_override points at, else a function-local static that
 * the first such call fills by measuring. Callers get a reference, so one taken while an override
 * is in force must not outlive that override.
 */
#include "codec/vpp/krv_vpp_cpu_facts.h"

#include <atomic>
#include <cctype>
#include <cstring>
#include <string>

#include "codec/util/krv_cpu.h"
#include "codec/util/krv_result.h"

namespace ns_vpp {

namespace {

krv_vpp_cpu_facts Measure() {
    krv_vpp_cpu_facts f;
    ns_util::krv_get_processor_num(&f.processors);
    ns_util::krv_get_logical_processor_num(&f.logical_processors);
    ns_util::krv_measure_cpu_ghz(&f.ghz);
    f.has_brand = !ns_util::krv_failed(ns_util::krv_get_cpu_brand(f.brand, int(sizeof f.brand)));
    if (!f.has_brand) std::memset(f.brand, 0, sizeof f.brand);
    f.clock_us = &ns_util::krv_get_time_us;
    f.cpu_flags = ns_util::g_krvCpuFlags;
    return f;
}

std::atomic<const krv_vpp_cpu_facts*> g_override{nullptr};

}  // namespace

const krv_vpp_cpu_facts& krv_vpp_current_cpu_facts() {
    if (const krv_vpp_cpu_facts* facts = g_override.load(std::memory_order_acquire)) return *facts;
    static const krv_vpp_cpu_facts measured = Measure();
    return measured;
}

krv_vpp_cpu_facts_override::krv_vpp_cpu_facts_override(const krv_vpp_cpu_facts& facts)
    : facts_(facts), previous_(g_override.load(std::memory_order_acquire)) {
    // Patches the private copy, so the caller's struct keeps its null clock.
    if (facts_.clock_us == nullptr) facts_.clock_us = &ns_util::krv_get_time_us;
    g_override.store(&facts_, std::memory_order_release);
}

krv_vpp_cpu_facts_override::~krv_vpp_cpu_facts_override() {
    // Restores what the constructor found, so nested overrides must end in reverse order of
    // creation.
    g_override.store(previous_, std::memory_order_release);
}

bool krv_vpp_brand_contains(const krv_vpp_cpu_facts& facts, const char* word) {
    // The length is bounded because a 48-byte brand may fill the array with no terminator.
    std::string text(facts.brand, strnlen(facts.brand, sizeof facts.brand));
    for (char& c : text) c = char(std::tolower(static_cast<unsigned char>(c)));
    return text.find(word) != std::string::npos;
}

}  // namespace ns_vpp
