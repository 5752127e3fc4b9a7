// The processing object of the background extractor: its library instance runs background
// extraction on the GPU processing platform when the machine has one, and is an ordinary
// instance otherwise. Every operation works the same on both.
//
// The path is chosen once per creation: the GPU path (a use of the shared GPU wrapper,
// whose platform the instance is given) and, when that fails, at once the ordinary path (a
// use of the codec wrapper). Exactly one of the two wrappers is held while the instance
// lives. A later failure on the GPU path does not switch paths; both failing leaves the
// object Failed until Reset.
#pragma once

#include "source/video_process.h"

namespace Corvane {

class CKrvRhqWrapper;

class CVideoRhqProcess : public CVideoProcess {
public:
    CVideoRhqProcess() = default;
    ~CVideoRhqProcess() override;

    bool EnsureInit() override;

protected:
    // The GPU path; leaves nothing behind on failure.
    bool CreateRhqVpp();
    // Gives back whichever wrapper the instance was made with.
    void DestroyVpp() override;

private:
    CKrvRhqWrapper* m_pKrvRhqWrapper = nullptr;
};

}  // namespace Corvane
