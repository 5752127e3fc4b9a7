// Whole video frames to I420, for the processing nodes that work on I420 alone: any source
// format, converted between the two sample ranges when asked and, optionally, turned by the
// frame's rotation, into buffers of a pool of the converter's own. A frame that is already
// I420 (or YV12) of the wanted range and needs no turning is handed back as it is.
//
// Pictures are converted on the even grid; where the buffer is larger (odd sizes, or the
// 16-aligned buffers the rotation wants) the last converted column and row are repeated, so
// no byte of the output is left unwritten.
//
// No lock: one owner uses it on its own thread.
#pragma once

#include <cstdint>
#include <string>

#include "source/container.h"
#include "source/memory_buffer.h"
#include "source/video_process.h"

namespace Corvane {

class CConvert2I420 : public CVideoProcess {
public:
    // `name` names the pool.
    explicit CConvert2I420(std::string name);
    ~CConvert2I420() override;

    // A new locked I420 frame with the target flag in *out (one reference), or the frame
    // itself when nothing is to be done. The output drops any GPU surface of the input and
    // keeps its other items. False (nothing handed out) for a frame without a buffer, a
    // format it cannot convert (13), a range adaption to a flag other than 0 or 1, pixels
    // shorter than the frame's size, or a failed step.
    bool Convert(IContainer* frame, uint32_t targetFlag, bool rotate, IContainer** out);
    // The pool with a reference; made on first use and tried again after a failure.
    bool GetAllocator(IMemoryBufferAllocator** out);
    bool AllocOutputBuffer(uint32_t length, IMemoryBuffer** out);

private:
    CTvnPtr<IMemoryBuffer> Alloc(uint64_t length);

    const std::string m_name;
    CTvnPtr<IMemoryBufferAllocator> m_pool;
};

// Bytes a reader of a `format` picture of `width` x `height` touches (24-bit rows padded to 4
// bytes, the last one without its padding); 0 for a format without a layout.
uint64_t VideoFrameBytesRead(uint32_t format, uint32_t width, uint32_t height);

}  // namespace Corvane
