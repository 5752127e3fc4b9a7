/*
 * Makes the processing instance on first use and takes it down again. EnsureInit tries the GPU
 * path, then the ordinary one. The attempt is remembered, so once both have failed, later calls
 * return false at once.
 */
#include "source/video_rhq_process.h"

#include "source/global_context.h"
#include "source/krv_wrapper.h"

namespace Corvane {

namespace {
// The parameter of background extraction that takes the GPU platform object.
constexpr uint32_t kGpuPlatformParam = 255;
}  // namespace

CVideoRhqProcess::~CVideoRhqProcess() {
    // Called from this destructor because a virtual call made in the base destructor would no
    // longer reach this class's DestroyVpp.
    Uninit();
    m_bInitAttempted = 0;
}

bool CVideoRhqProcess::EnsureInit() {
    if (m_pVpp != nullptr) return true;
    if (m_bInitAttempted != 0) return false;
    m_bInitAttempted = 1;
    return CreateRhqVpp() || CreateVpp();
}

bool CVideoRhqProcess::CreateRhqVpp() {
    CGlobalContext& context = CGlobalContext::Instance();
    CKrvRhqWrapper* wrapper = context.AcquireKrvRhqWrapper();
    if (wrapper == nullptr) return false;  // no GPU platform on this machine
    krvIVpp* vpp = MakeVpp();
    const krvDecoderInitParam param{0, nullptr, &m_eventSink, 0};
    if (vpp != nullptr && vpp->Init(&param, 0) == 0 &&
        vpp->SetParamPacked(
            ns_vpp::krv_vpp_packed_id(ns_vpp::krv_vpp_method::background_extract, kGpuPlatformParam),
            wrapper->GetPlatform()) == 0) {
        m_pKrvRhqWrapper = wrapper;
        m_pVpp = vpp;
        return true;
    }
    DeleteVpp(vpp);
    context.ReleaseKrvRhqWrapper(wrapper);
    return false;
}

void CVideoRhqProcess::DestroyVpp() {
    if (m_pKrvRhqWrapper == nullptr) {
        CVideoProcess::DestroyVpp();
        return;
    }
    // The instance was given the wrapper's platform, so it is deleted before the wrapper is
    // released.
    DeleteVpp(m_pVpp);
    m_pVpp = nullptr;
    CGlobalContext::Instance().ReleaseKrvRhqWrapper(m_pKrvRhqWrapper);
    m_pKrvRhqWrapper = nullptr;
}

}  // namespace Corvane
