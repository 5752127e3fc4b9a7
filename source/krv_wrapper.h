// The two shared objects that tie the framework to the codec library and its GPU processing
// platform. The global context makes them (slot 5 and slot 4) and hands out counted uses;
// nobody else constructs them outside tests.
//
// CKrvWrapper is the codec's trace sink: while it exists every codec trace line reaches the
// framework's trace observer as module 4. It is destroyed when its last user gives it back
// and made (and installed) again on the next acquisition.
//
// CKrvRhqWrapper owns the GPU processing platform and receives its events; it holds a use of
// the codec wrapper for as long as it lives. The context keeps it until its Uninit, so the
// platform is made at most once per framework initialisation.
#pragma once

#include <cstdint>

#include "codec/util/krv_trace.h"
#include "codec/vpp/krv_vpp.h"
#include "source/global_context.h"

namespace ns_avc {
class krvIDecoder;
}

namespace Corvane {

class CKrvWrapper final : public krvITraceCallBack {
public:
    CKrvWrapper() = default;
    // Stops being the codec's trace sink (when it is) before it goes.
    ~CKrvWrapper() override;
    CKrvWrapper(const CKrvWrapper&) = delete;
    CKrvWrapper& operator=(const CKrvWrapper&) = delete;

    // A wrapper installed as the codec's trace sink; the global context's maker.
    static SharedObject<CKrvWrapper> Make();

    // Becomes the codec's trace sink for every level.
    bool Install();

    // Codec levels to framework levels: 2 → 2, 4 and 16 → 4, 8 → 8, anything else → 1.
    ns_util::krv_result OnTrace(int level, const char* text, int length) override;
};

class CKrvRhqWrapper final : public krvIEventCallBack {
public:
    CKrvRhqWrapper() = default;
    // Destroys the platform, then gives the codec wrapper back.
    ~CKrvRhqWrapper() override;
    CKrvRhqWrapper(const CKrvRhqWrapper&) = delete;
    CKrvRhqWrapper& operator=(const CKrvRhqWrapper&) = delete;

    // A wrapper whose Init succeeded, or null; the global context's maker.
    static SharedObject<CKrvRhqWrapper> Make();

    // Takes a use of the codec wrapper and makes the GPU platform. False when either is not
    // to be had; the codec wrapper's count is then as it was before the call.
    bool Init();
    // The same with another maker of the platform (rhqCreatePlatform's contract).
    using PlatformMaker = int (*)(rhqPlatform** out, const krvDecoderInitParam* param);
    bool Init(PlatformMaker makePlatform);

    rhqPlatform* GetPlatform() const { return m_pPlatform; }

    // An error report of the platform goes to the event observer as kind 2.
    int OnEvent(int event, const void* data) override;

private:
    CKrvWrapper* m_pKrvWrapper = nullptr;
    rhqPlatform* m_pPlatform = nullptr;
};

// Kind of the event forwarded for an error report of the GPU platform.
inline constexpr uint32_t kTraceEventGpuError = 2;

// An error report (event 1) of the codec's libraries to the framework's event observer as
// `kind`, with the report's text length; other events are dropped. Answers 0.
int ForwardKrvErrorReport(uint32_t kind, int event, const void* data);

// A decoder's end of the codec: the codec decoder, when there is one, uninitialised and
// destroyed, and the decoder's use of the codec wrapper given back. Both are null after.
void EndCodecDecoder(ns_avc::krvIDecoder** decoder, CKrvWrapper** wrapper);

}  // namespace Corvane
