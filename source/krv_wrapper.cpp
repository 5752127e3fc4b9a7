/*
 * Carries the codec library's trace lines and error events into the framework's own trace calls,
 * and ties the codec's GPU platform to a counted use of the trace sink. CKrvWrapper registers
 * itself as the sink when it is made. CKrvRhqWrapper takes its use of that sink from the global
 * context before it makes the platform, and returns it only after the platform is destroyed.
 * EndCodecDecoder keeps the same order for a codec decoder.
 */
#include "source/krv_wrapper.h"

#include "codec/avc/krv_decoder.h"
#include "source/corvane_trace.h"

namespace Corvane {

namespace {

uint32_t FrameworkLevel(int codecLevel) {
    switch (codecLevel) {
        case ns_util::krv_trace_level::info:
            return 2;
        case ns_util::krv_trace_level::warning:
        case ns_util::krv_trace_level::server:
            return 4;
        case ns_util::krv_trace_level::error:
            return 8;
        default:
            return 1;
    }
}

}  // namespace

// --- CKrvWrapper --------------------------------------------------------------------------------

CKrvWrapper::~CKrvWrapper() {
    // Only the current sink clears the registration; if another sink has taken over since, it must
    // stay installed.
    if (ns_util::g_krvTraceSink == this) ns_util::krv_set_trace(0, nullptr);
}

SharedObject<CKrvWrapper> CKrvWrapper::Make() {
    return MakeReadyObject<CKrvWrapper, &CKrvWrapper::Install>();
}

bool CKrvWrapper::Install() {
    ns_util::krv_set_trace(0xFFFFFFFF, this);
    return true;
}

ns_util::krv_result CKrvWrapper::OnTrace(int level, const char* text, int length) {
    TraceRaw(kTraceModuleCodec, FrameworkLevel(level), text, static_cast<uint32_t>(length));
    return 0;
}

// --- CKrvRhqWrapper -----------------------------------------------------------------------------

CKrvRhqWrapper::~CKrvRhqWrapper() {
    if (m_pPlatform != nullptr) krvDestroyInterface(m_pPlatform);
    m_pPlatform = nullptr;
    if (m_pKrvWrapper != nullptr) CGlobalContext::Instance().ReleaseKrvWrapper(m_pKrvWrapper);
    m_pKrvWrapper = nullptr;
}

SharedObject<CKrvRhqWrapper> CKrvRhqWrapper::Make() {
    return MakeReadyObject<CKrvRhqWrapper, &CKrvRhqWrapper::Init>();
}

bool CKrvRhqWrapper::Init() {
    return Init(&rhqCreatePlatform);
}

bool CKrvRhqWrapper::Init(PlatformMaker makePlatform) {
    // A repeated call after success changes nothing, so one object never holds two uses or two
    // platforms.
    if (m_pPlatform != nullptr) return true;
    if (m_pKrvWrapper == nullptr) m_pKrvWrapper = CGlobalContext::Instance().AcquireKrvWrapper();
    if (m_pKrvWrapper == nullptr) return false;
    const krvDecoderInitParam param{0, nullptr, this, 0};
    rhqPlatform* platform = nullptr;
    if (makePlatform(&platform, &param) != 0 || platform == nullptr) {
        // Nothing is kept from a failed Init: the use goes back at once, not only with the
        // wrapper.
        CGlobalContext::Instance().ReleaseKrvWrapper(m_pKrvWrapper);
        m_pKrvWrapper = nullptr;
        return false;
    }
    // Stored only once the maker has reported 0 and given a pointer, so the destructor never sees
    // a platform from a failed call.
    m_pPlatform = platform;
    return true;
}

int CKrvRhqWrapper::OnEvent(int event, const void* data) {
    return ForwardKrvErrorReport(kTraceEventGpuError, event, data);
}

int ForwardKrvErrorReport(uint32_t kind, int event, const void* data) {
    if (event != ns_util::kKrvEventError || data == nullptr) return 0;
    // The record starts with its text, so the record is the text for the observer.
    auto* report = static_cast<ns_util::krvErrorReport*>(const_cast<void*>(data));
    TraceEvent(kind, report, static_cast<uint32_t>(report->length));
    return 0;
}

void EndCodecDecoder(ns_avc::krvIDecoder** decoder, CKrvWrapper** wrapper) {
    // The decoder goes while the wrapper is still held: returning the last use destroys the sink,
    // and trace lines from the teardown would then be lost.
    if (*decoder != nullptr) {
        (*decoder)->Uninit();
        krvDestroyInterface(*decoder);
        *decoder = nullptr;
    }
    if (*wrapper != nullptr) CGlobalContext::Instance().ReleaseKrvWrapper(*wrapper);
    *wrapper = nullptr;
}

}  // namespace Corvane
