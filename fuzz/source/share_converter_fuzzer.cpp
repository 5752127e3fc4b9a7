// Screen-share and cursor frames built from the input, one after another, into the
// screen-share to video frame converter, whose output feeds nothing.
#include <cstdint>

#include "fuzz/source/share_frames_input.h"
#include "source/as_data2video_frame_converter.h"
#include "source/content.h"
#include "source/global_context.h"

// Sends up to eight frames from one input through a single converter, so whatever it keeps from
// one frame is still there when the next arrives. Each step spends one byte whose low bit picks a
// cursor or a screen-share frame, and the builder then takes its fields from the same reader.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace Corvane;
    static const bool ready = GetContent(0)->Init() == CORVANE_OK;
    if (!ready) return 0;
    const CMemoryBufferAllocatorGuard allocator;
    ITvnUnknown* made = nullptr;
    if (allocator.Get() == nullptr || CreateASData2VideoFrameConverter(nullptr, &made) != CORVANE_OK) return 0;
    const CTvnPtr<ITvnUnknown> converter(made);
    CTvnPtr<IASInput> input;
    if (input.Query(made, IID_IASInput) != CORVANE_OK) return 0;
    miravon::fuzz::input_reader in(data, size);
    for (int step = 0; step < 8 && !in.empty(); ++step) {
        if (in.u8() & 1) {
            if (const auto cursor = miravon::fuzz::cursor_frame_from(in, allocator.Get())) input->DeliverCursor(cursor.get());
        } else {
            // Declared ahead of the frame so that it is destroyed after it, since the frame may
            // point into these bytes.
            std::vector<uint8_t> pixels;
            if (const auto frame = miravon::fuzz::as_frame_from(in, allocator.Get(), &pixels)) input->Deliver(frame.get());
        }
    }
    return 0;
}
