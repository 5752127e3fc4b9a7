// The one system check that decides whether this machine may decode H.264 on the GPU: the
// video libraries load (and stay loaded for the cores), no more than one adapter drives the
// displays, and the first adapter and the processor pass the block list. Everything it asks
// of the machine goes through krvIHwSystem, which tests script.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "codec/avc/krv_hw_eligibility.h"
#include "codec/util/krv_result.h"
#include "os/hwcodec.h"

namespace ns_avc {

// The machine as the check sees it. Library roles: the video-decoding library (whose absence
// ends the check), the display library of the per-adapter branch, and the adapter library
// of the enumeration branch.
class krvIHwSystem {
public:
    enum Role { kVideoLibrary = 0, kDisplayLibrary = 1, kAdapterLibrary = 2 };
    struct DisplayAdapter {
        bool hasMonitor = false;
        bool luidReadable = true;
        uint32_t luidLow = 0;
        int32_t luidHigh = 0;
    };

    virtual ~krvIHwSystem() = default;
    virtual bool LoadLibrary(Role role) = 0;  // true when the library and its entry points are there
    virtual void UnloadLibrary(Role role) = 0;
    virtual int OsVersionCode() = 0;  // major × 10 + minor
    // The enumeration branch: for each adapter in order, whether it drives an output. False
    // when the enumeration itself cannot be made.
    virtual bool AdapterOutputs(std::vector<bool>* drives) = 0;
    // The per-adapter branch: the display object over every adapter. False when the object
    // cannot be made.
    virtual bool DisplayAdapters(std::vector<DisplayAdapter>* adapters) = 0;
    // What the display object reports of adapter 0; false when it cannot be made or read.
    virtual bool FirstAdapterIdentifier(krvGpuIdentifier* id) = 0;
    virtual std::string CpuBrand() = 0;
};

// This machine: VA-API over the adapters' DRM render nodes (os/hwcodec), the graphics layer's
// topology for adapters, outputs and LUIDs, sysfs for PCI ids, the codec's processor brand.
krvIHwSystem* krv_machine_hw_system();
// Opens the decoding device on the render node of that first adapter, with its LUID, in
// either role (VA-API has one interface for both).
os::hwcodec::decoder_device_maker krv_machine_decoder_device_maker();

class krvCHwSystemCheck {
public:
    explicit krvCHwSystemCheck(krvIHwSystem* system) : system_(system) {}

    // 0 when hardware decoding may be used (the libraries stay loaded), else the failure (the
    // libraries unloaded); an exception inside gives error 54.
    ns_util::krv_result SystemCheck();
    void UnloadLibraries();
    ns_util::krv_result CheckSingleAdapter();
    ns_util::krv_result CheckGpuBlockList();

    bool IsLoaded(krvIHwSystem::Role role) const { return loaded_[role]; }

private:
    ns_util::krv_result Load(krvIHwSystem::Role role);

    krvIHwSystem* system_;
    bool loaded_[3] = {};
};

}  // namespace ns_avc
