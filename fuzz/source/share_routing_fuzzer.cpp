// Screen-share and cursor frames built from the input through the screen-share data grabber
// (whose callbacks read everything they are given) and the coordinator, which fits pictures
// to a hint that also comes from the input.
#include <cstdint>

#include "fuzz/source/share_frames_input.h"
#include "source/as_coordinator.h"
#include "source/content.h"
#include "source/global_context.h"
#include "source/grabbers.h"

namespace {

using namespace Corvane;

// Reads every byte it is handed, so that a pointer or a count beyond its memory shows.
struct reading_callback final : IASDataCallback {
    uint32_t sum = 0;
    void OnCursorData(uint32_t, const uint8_t* image, uint32_t length, const TvnSize*, const CursorPlacement*,
                      uint32_t) override {
        // A null image is fine as long as the length is zero, because nothing is read then.
        for (uint32_t i = 0; i < length; ++i)
            sum += image[i];
    }
    void OnFrameData(uint32_t, const uint8_t*, uint32_t, const FrameDataFormat*, const TvnRect* valid,
                     const TvnRect* dirty, uint32_t count, const TvnSize*, uint32_t) override {
        // The valid rectangle is read without a null test, so the grabber must pass one with every
        // frame; the dirty list is touched only when the count is above zero.
        sum += uint32_t(valid->width);
        for (uint32_t i = 0; i < count; ++i)
            sum += uint32_t(dirty[i].x) + uint32_t(dirty[i].width);
    }
};

// The end of the chain: answers a hint and reads what reaches it.
class hint_sink final : public CTvnUnknown, public IASInput, public IASInputQuery {
public:
    TVN_DECLARE_UNKNOWN
    int32_t DeliverCursor(IContainer*) override { return CORVANE_OK; }
    int32_t Deliver(IContainer* frame) override {
        const uint8_t* data = GetASFrameData(frame);
        const uint32_t length = GetASFrameDataSize(frame);
        // The first and last byte test both ends of the claimed range without walking all of it.
        if (data != nullptr && length != 0) sum += data[0] + data[length - 1];
        return CORVANE_OK;
    }
    int32_t QueryInputHint(uint32_t out[2]) override {
        out[0] = hint[0];
        out[1] = hint[1];
        return CORVANE_OK;
    }
    // The entry point replaces both values with 16-bit numbers before the first frame.
    uint32_t hint[2] = {0xFFFFFFFF, 0xFFFFFFFF};
    uint32_t sum = 0;
};

// Each interface is its own base with its own address inside the object, so the cast must match
// the identifier asked for. Other identifiers go to the base class.
int32_t hint_sink::QueryInterface(const TVNGUID& iid, void** out) {
    if (IsEqualTvnGuid(iid, IID_IASInput)) return CopyOut(static_cast<IASInput*>(this), out);
    if (IsEqualTvnGuid(iid, IID_IASInputQuery)) return CopyOut(static_cast<IASInputQuery*>(this), out);
    return CTvnUnknown::QueryInterface(iid, out);
}

}  // namespace

// Links grabber to coordinator to sink and puts the frames in at the grabber's input, so one
// delivery can travel the whole chain.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool ready = GetContent(0)->Init() == CORVANE_OK;
    if (!ready) return 0;
    const CMemoryBufferAllocatorGuard allocator;
    // Declared before the grabber, which is given its address, so it is destroyed after the
    // grabber pointer lets go.
    reading_callback callback;
    ITvnUnknown *grabberMade = nullptr, *coordinatorMade = nullptr;
    if (allocator.Get() == nullptr || CreateASDataGrabber(&callback, &grabberMade) != CORVANE_OK) return 0;
    const CTvnPtr<ITvnUnknown> grabber(grabberMade);
    if (CreateASCoordinator(&coordinatorMade) != CORVANE_OK) return 0;
    const CTvnPtr<ITvnUnknown> coordinator(coordinatorMade);
    auto* sink = new hint_sink;
    sink->AddRef();
    const CTvnPtr<hint_sink> held(sink);
    CTvnPtr<IASOutput> grabberOut, coordinatorOut;
    CTvnPtr<IASInput> input, coordinatorIn;
    if (grabberOut.Query(grabberMade, IID_IASOutput) != CORVANE_OK ||
        coordinatorOut.Query(coordinatorMade, IID_IASOutput) != CORVANE_OK ||
        input.Query(grabberMade, IID_IASInput) != CORVANE_OK ||
        coordinatorIn.Query(coordinatorMade, IID_IASInput) != CORVANE_OK)
        return 0;
    // Both links are made before any frame goes in, so even the first one finds the chain
    // complete.
    grabberOut->Connect(coordinatorIn.get());
    coordinatorOut->Connect(sink);

    miravon::fuzz::input_reader in(data, size);
    // The hint takes the first four bytes and stays fixed for the run, so an input of four bytes
    // or fewer delivers no frame.
    sink->hint[0] = in.u16();
    sink->hint[1] = in.u16();
    for (int step = 0; step < 8 && !in.empty(); ++step) {
        if (in.u8() & 1) {
            if (const auto cursor = miravon::fuzz::cursor_frame_from(in, allocator.Get())) input->DeliverCursor(cursor.get());
        } else {
            // Must outlive the frame, which may borrow it, hence the order of these two
            // declarations.
            std::vector<uint8_t> pixels;
            if (const auto frame = miravon::fuzz::as_frame_from(in, allocator.Get(), &pixels)) input->Deliver(frame.get());
        }
    }
    // The links are undone from the far end back, while the local pointers still hold the sink,
    // coordinator and grabber.
    coordinatorOut->Disconnect();
    grabberOut->Disconnect();
    return 0;
}
