// Keeps a screen-share frame beyond the delivery that brought it. A screen-share frame may
// borrow its pixels for the length of one delivery only; a node that holds on to it (a
// repeater, a view, a mixer) runs it through a helper first, which either gives it pixel
// memory of its own (copy mode) or converts it to I420 (convert mode), from a pool of the
// helper's own. A frame that already owns its memory in a form the mode accepts is used as
// it is, and a frame that repeats the previous one (same id, no changed rectangles) gets the
// previous result again without any work.
//
// No lock: one thread at a time, as for the processing base it converts with.
#pragma once

#include <cstdint>
#include <string>

#include "source/container.h"
#include "source/memory_buffer.h"
#include "source/video_process.h"

namespace Corvane {

class CAsFrameHelper : public CVideoProcess {
public:
    enum Mode : uint8_t {
        Mode_Copy = 0,
        Mode_ConvertToI420 = 1,
    };

    // `name` names the helper's pool.
    CAsFrameHelper(std::string name, uint8_t mode);
    ~CAsFrameHelper() override;

    // A frame the caller may keep, with one reference in *out (locked); false when the frame
    // can be neither copied nor converted. The result stays the helper's last result.
    bool Process(IContainer* frame, IContainer** out);
    // What the views call it; the same operation.
    bool ConvertToVideoFrame(IContainer* frame, IContainer** out) { return Process(frame, out); }

    // The frame with its borrowed pixels copied into a pool buffer.
    bool CopyToOwnedBuffer(IContainer* frame, IContainer** out);
    // The frame as I420 of its size rounded down to even, in a pool buffer. Formats I420,
    // BGRA and RGBA (either row order), I444 and NV12; anything else, or pixel memory too
    // short for the frame's size, fails.
    bool ConvertToI420Frame(IContainer* frame, IContainer** out);
    // A pool buffer of `length` bytes with one reference; the pool is made on first use
    // (and tried again next time when that fails).
    bool GetOutputBuffer(uint32_t length, IMemoryBuffer** out);

    // The last result with a reference, or null.
    void GetLastResult(IContainer** out);
    // Drops the last result and the pool.
    void ReleaseCached();
    // ReleaseCached, then the processing instance goes.
    void Close();

    uint8_t GetMode() const { return m_mode; }

private:
    // Makes `frame` the last result and hands it out with a reference.
    bool Keep(IContainer* frame, IContainer** out);
    IMemoryBufferAllocator* Pool();

    const uint8_t m_mode;
    const std::string m_name;
    CTvnPtr<IMemoryBufferAllocator> m_pool;
    CTvnPtr<IContainer> m_lastResult;
};

}  // namespace Corvane
