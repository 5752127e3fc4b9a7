/*
 * Decides whether H.264 may be decoded on the GPU and supplies the machine side of that decision.
 * SystemCheck loads the libraries, checks how many adapters drive displays, then asks the block
 * list, and stops at the first failure. The loaded_ flags tie the steps together: the checks
 * consult them before using a library, and a failure unloads all three and clears them. Questions
 * about the machine go through krvIHwSystem, implemented here over the GPU topology, DRM render
 * nodes and VA-API. The decoder device maker opens adapter 0 of the topology, the same position
 * the block list check looks at.
 */
#include "codec/avc/krv_hw_system_check.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <exception>

#include "codec/util/krv_cpu.h"
#include "os/gpu/topology.h"
#include "os/hwcodec.h"
#include "os/hwcodec_va.h"
#include "os/sysinfo.h"

namespace ns_avc {

using ns_util::krv_result;

namespace {

constexpr uint32_t kMissing = 8;
constexpr uint32_t kSeveralAdapters = 1;
constexpr uint32_t kNoInterface = 256;
constexpr uint32_t kException = 54;

}  // namespace

// A role that is already loaded returns 0 at once, so repeating SystemCheck after a success keeps
// the handles that are in use.
krv_result krvCHwSystemCheck::Load(krvIHwSystem::Role role) {
    if (loaded_[role]) return 0;
    system_->UnloadLibrary(role);  // any old handle
    loaded_[role] = system_->LoadLibrary(role);
    return loaded_[role] ? 0 : KRV_ERROR(kMissing);
}

// Unloads every role whether or not its flag is set, so a check that stopped half way leaves no
// library behind.
void krvCHwSystemCheck::UnloadLibraries() {
    for (const auto role : {krvIHwSystem::kVideoLibrary, krvIHwSystem::kDisplayLibrary, krvIHwSystem::kAdapterLibrary}) {
        system_->UnloadLibrary(role);
        loaded_[role] = false;
    }
}

krv_result krvCHwSystemCheck::SystemCheck() {
    krv_result rc = 0;
    try {
        rc = Load(krvIHwSystem::kVideoLibrary);
        if (!ns_util::krv_failed(rc)) {
            // Both loads are tried even when the first fails, because either library can answer
            // CheckSingleAdapter. Only the loss of both ends the check here, with the adapter
            // library's error.
            const krv_result display = Load(krvIHwSystem::kDisplayLibrary);
            const krv_result adapters = Load(krvIHwSystem::kAdapterLibrary);
            rc = ns_util::krv_failed(display) && ns_util::krv_failed(adapters) ? adapters : 0;
        }
        if (!ns_util::krv_failed(rc)) rc = CheckSingleAdapter();
        if (!ns_util::krv_failed(rc)) rc = CheckGpuBlockList();
    } catch (...) {
        rc = KRV_ERROR(kException);
    }
    // This covers the exception path too, since the catch has already turned the throw into a
    // failed rc.
    if (ns_util::krv_failed(rc)) UnloadLibraries();
    return rc;
}

krv_result krvCHwSystemCheck::CheckSingleAdapter() {
    if (loaded_[krvIHwSystem::kAdapterLibrary]) {
        std::vector<bool> drives;
        if (system_->AdapterOutputs(&drives)) {
            // Two or more driving adapters fail and exactly one passes. A count of zero settles
            // nothing, like a failed enumeration, and leaves the decision to the display branch
            // below.
            const auto driving = std::count(drives.begin(), drives.end(), true);
            if (driving > 1) return KRV_ERROR(kSeveralAdapters);
            if (driving == 1) return 0;
        }
    }
    if (loaded_[krvIHwSystem::kDisplayLibrary]) {
        std::vector<krvIHwSystem::DisplayAdapter> adapters;
        if (system_->DisplayAdapters(&adapters) && !adapters.empty()) {
            // The reference LUID is built half by half from the first adapters with monitors.
            uint32_t low = 0;
            int32_t high = 0;
            // Entries that repeat one LUID count as one adapter: two monitored entries with low
            // 0x5000 and high 0 pass, while lows 0x5000 and 0x6000 give kSeveralAdapters. When no
            // entry has a monitor the result is 0.
            for (const auto& a : adapters) {
                if (!a.hasMonitor) continue;
                if (!a.luidReadable) return KRV_ERROR(kNoInterface);
                if (low == 0) low = a.luidLow;
                if (high == 0) high = a.luidHigh;
                if (a.luidLow != low || a.luidHigh != high) return KRV_ERROR(kSeveralAdapters);
            }
            return 0;
        }
    }
    return KRV_ERROR(kNoInterface);
}

krv_result krvCHwSystemCheck::CheckGpuBlockList() {
    // The identifier comes from the display object, so a machine that got this far on the adapter
    // library alone still fails here.
    if (!loaded_[krvIHwSystem::kDisplayLibrary]) return KRV_ERROR(kNoInterface);
    krvGpuIdentifier id{};
    if (!system_->FirstAdapterIdentifier(&id)) return KRV_ERROR(kNoInterface);
    return krv_gpu_block_list_verdict(krv_gpu_descriptor(id), system_->CpuBrand());
}

// ---- this machine

namespace {

os::hwcodec::library library_of(krvIHwSystem::Role role) {
    switch (role) {
        case krvIHwSystem::kVideoLibrary: return os::hwcodec::library::va;
        case krvIHwSystem::kDisplayLibrary: return os::hwcodec::library::va_drm;
        default: return os::hwcodec::library::drm;
    }
}

// The render node of a topology adapter: the node of the DRM card with the same PCI ids;
// none for the software renderer or an adapter the kernel does not drive.
std::string node_of(const os::gpu::adapter_info& adapter) {
    if (adapter.vendor_id == os::gpu::kBasicRenderVendor) return {};
    const std::vector<os::gpu_adapter> cards = os::gpu_adapters();
    // The two lists are paired by index, nodes[i] being taken as the node of cards[i], and the
    // loop stops at the end of the shorter one.
    const std::vector<std::string> nodes = os::hwcodec::render_nodes();
    for (size_t i = 0; i < cards.size() && i < nodes.size(); ++i)
        if (cards[i].vendor_id == adapter.vendor_id && cards[i].device_id == adapter.device_id) return nodes[i];
    return {};
}

class machine_hw_system final : public krvIHwSystem {
public:
    bool LoadLibrary(Role role) override { return os::hwcodec::load(library_of(role)); }
    void UnloadLibrary(Role role) override { os::hwcodec::unload(library_of(role)); }
    int OsVersionCode() override { return os::version_code(); }

    // An adapter counts as driving as soon as it lists an output; the monitor of that output is
    // not looked at, unlike in DisplayAdapters.
    bool AdapterOutputs(std::vector<bool>* drives) override {
        drives->clear();
        for (const auto& a : os::gpu::current_topology().adapters)
            drives->push_back(!a.outputs.empty());
        return true;
    }

    // The display object stands for a VA display on the first adapter's render node.
    bool DisplayAdapters(std::vector<DisplayAdapter>* adapters) override {
        const os::gpu::topology t = os::gpu::current_topology();
        if (t.adapters.empty() || !os::hwcodec::display_opens(node_of(t.adapters[0]))) return false;
        adapters->clear();
        for (const auto& a : t.adapters) {
            const bool monitor = std::any_of(a.outputs.begin(), a.outputs.end(),
                                             [](const os::gpu::output_info& o) { return o.monitor != 0; });
            // The topology always supplies a LUID, so luidReadable is true and the check's
            // unreadable-LUID failure cannot arise from this implementation.
            adapters->push_back({monitor, true, a.id.low, a.id.high});
        }
        return true;
    }

    // Writes to id only after the display on adapter 0 has opened; the false returns leave it as
    // the caller passed it.
    bool FirstAdapterIdentifier(krvGpuIdentifier* id) override {
        const os::gpu::topology t = os::gpu::current_topology();
        if (t.adapters.empty()) return false;
        const os::gpu::adapter_info& a = t.adapters[0];
        const std::string node = node_of(a);
        if (!os::hwcodec::display_opens(node)) return false;
        id->description = os::hwcodec::pci_device_name(a.vendor_id, a.device_id);
        if (id->description.empty()) id->description = os::hwcodec::va_vendor(node);
        // All four parts are zeroed on failure, so nothing a failed call left there reaches the
        // block list.
        if (!os::hwcodec::driver_version(node, id->driverVersion)) std::fill_n(id->driverVersion, 4, 0);
        id->vendorId = a.vendor_id;
        id->deviceId = a.device_id;
        id->subSysId = a.subsys_id;
        id->revision = a.revision;
        return true;
    }

    std::string CpuBrand() override {
        char brand[64] = {};
        ns_util::krv_get_cpu_brand(brand, sizeof brand);
        brand[sizeof brand - 1] = '\0';
        return brand;
    }
};

}  // namespace

// The static is built on the first call and shared by all callers, who must not delete it.
krvIHwSystem* krv_machine_hw_system() {
    static machine_hw_system system;
    return &system;
}

// The adapter is looked up when the maker runs, not when it is created. Its int argument is
// ignored, and a topology without adapters yields null.
os::hwcodec::decoder_device_maker krv_machine_decoder_device_maker() {
    return [](int) -> std::unique_ptr<os::hwcodec::h264_decoder_device> {
        const os::gpu::topology t = os::gpu::current_topology();
        if (t.adapters.empty()) return nullptr;
        const os::gpu::adapter_info& a = t.adapters[0];
        return os::hwcodec::open_decoder_device(node_of(a), a.id.low, a.id.high);
    };
}

}  // namespace ns_avc
