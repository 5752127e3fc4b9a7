/*
 * Creates the video processing instance on first need, passes settings to it by packed id, and
 * keeps the allocator for the classes built on it. EnsureInit must succeed before a setter can,
 * since SetParam only forwards to an existing instance. The instance goes before the wrapper it
 * was created under, and CVideoHelper shuts the process down before it lets go of the allocator.
 */
#include "source/video_process.h"

#include "codec/vpp/krv_color_space_cvt.h"
#include "source/global_context.h"
#include "source/krv_wrapper.h"
#include "source/memory_buffer.h"

namespace Corvane {

namespace method = ns_vpp::krv_vpp_method;
using ns_vpp::krv_vpp_packed_id;

CVideoProcess::~CVideoProcess() {
    Uninit();
}

bool CVideoProcess::EnsureInit() {
    if (m_pVpp != nullptr) return true;
    // A failed attempt is remembered, and so is an instance ended by Uninit: until Reset clears
    // the mark, later calls fail at once instead of trying again.
    if (m_bInitAttempted != 0) return false;
    m_bInitAttempted = 1;
    return CreateVpp();
}

bool CVideoProcess::CreateVpp() {
    CGlobalContext& context = CGlobalContext::Instance();
    CKrvWrapper* wrapper = context.AcquireKrvWrapper();
    if (wrapper == nullptr) return false;
    krvIVpp* vpp = MakeVpp();
    const krvDecoderInitParam param{0, nullptr, &m_eventSink, 0};
    if (vpp != nullptr && vpp->Init(&param, 0) == 0) {
        m_pKrvWrapper = wrapper;
        m_pVpp = vpp;
        return true;
    }
    // Also reached with a null instance, which DeleteVpp ignores. The members are set only on
    // success, so a failure leaves nothing for DestroyVpp.
    DeleteVpp(vpp);
    context.ReleaseKrvWrapper(wrapper);
    return false;
}

krvIVpp* CVideoProcess::MakeVpp() {
    krvIVpp* vpp = nullptr;
    return krvCreateVpp(&vpp) == 0 ? vpp : nullptr;
}

void CVideoProcess::DeleteVpp(krvIVpp* vpp) {
    if (vpp == nullptr) return;
    vpp->Uninit();
    krvDestroyInterface(vpp);
}

void CVideoProcess::DestroyVpp() {
    // Both pointers end up null, so a second call does nothing; CVideoHelper's destructor and this
    // class's own each lead here.
    DeleteVpp(m_pVpp);
    m_pVpp = nullptr;
    // After the instance: its last trace lines still find the sink.
    if (m_pKrvWrapper != nullptr) {
        CGlobalContext::Instance().ReleaseKrvWrapper(m_pKrvWrapper);
        m_pKrvWrapper = nullptr;
    }
}

void CVideoProcess::Uninit() {
    DestroyVpp();
}

void CVideoProcess::Reset() {
    Uninit();
    m_bInitAttempted = 0;
}

int CVideoProcess::RotationCode(int degrees) {
    switch (degrees) {
        case 90:
            return 1;
        case 180:
            return 2;
        case 270:
            return 3;
        // Any other angle, such as 45 or -90, gives the same code as no turn and is not reported.
        default:
            return 0;
    }
}

bool CVideoProcess::SetParam(uint32_t packedId, int32_t value) {
    return m_pVpp != nullptr && m_pVpp->SetParamPacked(packedId, &value) == 0;
}

bool CVideoProcess::SetRotateAngle(int degrees) {
    return SetParam(krv_vpp_packed_id(method::rotate, 0), RotationCode(degrees));
}

bool CVideoProcess::SetColorConvertMode(int option) {
    return SetParam(krv_vpp_packed_id(method::color_convert, 0), option == 1 ? 0 : 1);
}

bool CVideoProcess::SetColorConvertThreads(int32_t threads) {
    return SetParam(krv_vpp_packed_id(method::color_convert, ns_vpp::krvCColorSpaceCvt::kParamThreads),
                    threads);
}

bool CVideoProcess::SetColorAdaptMode0() {
    return SetParam(krv_vpp_packed_id(method::color_adapt, 0), 0);
}

bool CVideoProcess::SetColorAdaptMode1() {
    return SetParam(krv_vpp_packed_id(method::color_adapt, 0), 1);
}

bool CVideoProcess::SetBackgroundExtractRotation(int degrees) {
    // The angle's index differs by method: 4 here, 1 for replacement, 0 for face detection and
    // plain rotation.
    return SetParam(krv_vpp_packed_id(method::background_extract, 4), RotationCode(degrees));
}

bool CVideoProcess::SetBackgroundReplaceRotation(int degrees) {
    return SetParam(krv_vpp_packed_id(method::background_replace, 1), RotationCode(degrees));
}

bool CVideoProcess::SetFaceDetectRotation(int degrees) {
    return SetParam(krv_vpp_packed_id(method::face_detect, 0), RotationCode(degrees));
}

int CVideoProcess::CkrvIEventCallBack::OnEvent(int event, const void* data) {
    return ForwardKrvErrorReport(kTraceEventVppError, event, data);
}

CVideoHelper::~CVideoHelper() {
    // Needs the process object alive: the mixers list CVideoProcess as an earlier base than
    // CVideoHelper, so it is destroyed later.
    m_pProcess->Uninit();
    m_bInitialized = false;
    if (m_pAllocator != nullptr) m_pAllocator->Release();
    m_pAllocator = nullptr;
}

bool CVideoHelper::Init() {
    const CFrameBufferAllocatorGuard shared;
    return Init(shared.Get());
}

bool CVideoHelper::Init(IMemoryBufferAllocator* allocator) {
    if (allocator == nullptr) return false;
    // Added before the old one is released: setting the same allocator again could otherwise
    // destroy it in between.
    allocator->AddRef();
    if (m_pAllocator != nullptr) m_pAllocator->Release();
    m_pAllocator = allocator;
    m_bInitialized = true;
    return true;
}

}  // namespace Corvane
