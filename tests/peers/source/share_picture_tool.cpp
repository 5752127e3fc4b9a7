// Runs the share road's picture conversions on a picture read from stdin and writes the
// result: seven 32-bit words (format, width, height and the valid rectangle x, y, width,
// height), then the frame's bytes.
//   as <as-format> <w> <h> <vx> <vy> <vw> <vh>   the screen-share to video frame converter
//   turn <video-format> <w> <h> <degrees>         CConvert2I420 with the frame's rotation
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "source/as_data2video_frame_converter.h"
#include "source/content.h"
#include "source/convert2i420.h"
#include "source/frame_attributes.h"
#include "source/frame_keys.h"

namespace {

using namespace Corvane;

// Carries one picture through either of two conversions and reports the outcome by exit status.
// main parses the numbers, starts the framework, reads the pixels and picks RunConverter or
// RunTurn. Both copy the pixels into a memory buffer, attach it with its attributes to a frame
// container, lock the container and hand it to a converter. The first gets its result through a
// Catcher connected to the converter's output, the second straight from the call; Write serialises
// either one. Fail puts the reason on stderr and supplies the status 2.
int Fail(const char* why) {
    std::fprintf(stderr, "%s\n", why);
    return 2;
}

std::vector<uint8_t> ReadAll() {
    std::vector<uint8_t> bytes;
    uint8_t chunk[65536];
    // A short read appends just its n bytes, and a read of zero bytes ends the loop, so empty
    // input gives an empty vector.
    for (size_t n; (n = std::fread(chunk, 1, sizeof chunk, stdin)) > 0;)
        bytes.insert(bytes.end(), chunk, chunk + n);
    return bytes;
}

// Copies the bytes into a newly allocated buffer and returns a null pointer if the allocator or
// the allocation fails. The allocator is held only for the length of this call.
CTvnPtr<IMemoryBuffer> Buffer(const std::vector<uint8_t>& bytes) {
    IMemoryBufferAllocator* allocator = nullptr;
    IMemoryBuffer* made = nullptr;
    if (CreatePlainFrameAllocator(&allocator) != true) return {};
    const CTvnPtr<IMemoryBufferAllocator> held(allocator);
    if (allocator->Alloc(uint32_t(bytes.size()), &made) != CORVANE_OK) return {};
    uint8_t* data = nullptr;
    made->GetData(&data);
    std::memcpy(data, bytes.data(), bytes.size());
    made->SetLength(uint32_t(bytes.size()));
    return CTvnPtr<IMemoryBuffer>(made);
}

// Takes a reference to every frame delivered to it.
class Catcher final : public CTvnUnknown, public IVideoInput {
public:
    TVN_DECLARE_UNKNOWN
    int32_t Deliver(IContainer* frame) override {
        // The caller keeps its own reference. The one added here belongs to last, which keeps the
        // frame readable after Deliver has returned.
        frame->AddRef();
        last = CTvnPtr<IContainer>(frame);
        return CORVANE_OK;
    }
    // Keeps just the latest frame. It is null until the first delivery, and Write reports that as
    // "no frame".
    CTvnPtr<IContainer> last;
};
int32_t Catcher::QueryInterface(const TVNGUID& iid, void** out) {
    if (IsEqualTvnGuid(iid, IID_IVideoInput)) return CopyOut(static_cast<IVideoInput*>(this), out);
    return CTvnUnknown::QueryInterface(iid, out);
}

int Write(IContainer* frame) {
    if (frame == nullptr) return Fail("no frame");
    const TvnSize size = GetVideoFrameSize(frame);
    const TvnRect rect = GetVideoFrameValidRect(frame);
    // The rectangle's signed fields are written as their 32-bit pattern, so an x of -2 goes out as
    // 4294967294. The header is 28 bytes, in the machine's own byte order.
    const uint32_t words[7] = {GetVideoFrameFormat(frame), size.width, size.height, uint32_t(rect.x), uint32_t(rect.y),
                               uint32_t(rect.width), uint32_t(rect.height)};
    std::fwrite(words, sizeof words, 1, stdout);
    std::fwrite(GetVideoFrameData(frame), 1, GetVideoFrameDataSize(frame), stdout);
    return 0;
}

int RunConverter(const uint32_t* n, const std::vector<uint8_t>& pixels) {
    ITvnUnknown* made = nullptr;
    if (CreateASData2VideoFrameConverter(nullptr, &made) != CORVANE_OK) return Fail("no converter");
    const CTvnPtr<ITvnUnknown> converter(made);
    auto* catcher = new Catcher;
    catcher->AddRef();
    const CTvnPtr<Catcher> sink(catcher);
    CTvnPtr<IVideoOutput> output;
    CTvnPtr<IASInput> input;
    // Input and output are two interfaces of the same object. The sink is connected before
    // anything is delivered, because the result is read from it as soon as Deliver returns.
    if (output.Query(made, IID_IVideoOutput) != CORVANE_OK || input.Query(made, IID_IASInput) != CORVANE_OK ||
        output->Connect(catcher) != CORVANE_OK)
        return Fail("no pins");
    IContainer* frame = nullptr;
    CreateFrameContainer(&frame);
    const CTvnPtr<IContainer> held(frame);
    const auto buffer = Buffer(pixels);
    SetASFrameId(frame, 1);
    SetASFrameTimestamp(frame, 1);
    SetASFrameFormat(frame, n[0]);
    SetASFrameFormatFlag(frame, 0);
    SetASFrameSize(frame, n[1], n[2]);
    // Only the valid rectangle can differ from the full picture: "64 48 8 4 32 16" after the
    // format describes a 64 by 48 picture whose valid part is 32 by 16 at (8, 4).
    SetASFrameValidRect(frame, {int32_t(n[3]), int32_t(n[4]), int32_t(n[5]), int32_t(n[6])});
    SetASFramePictureSize(frame, n[1], n[2]);
    SetASFrameSourceSize(frame, n[1], n[2]);
    SetASFrameBuffer(frame, buffer.get());
    // Locking follows the last attribute, so the converter receives a finished frame.
    frame->Lock();
    if (input->Deliver(frame) != CORVANE_OK) return Fail("refused");
    const int result = Write(sink->last.get());
    output->Disconnect();
    return result;
}

// Takes format, width, height and degrees in n. No valid rectangle is set, and the converted frame
// comes back through an out parameter instead of a connected sink.
int RunTurn(const uint32_t* n, const std::vector<uint8_t>& pixels) {
    IContainer* frame = nullptr;
    CreateFrameContainer(&frame);
    const CTvnPtr<IContainer> held(frame);
    const auto buffer = Buffer(pixels);
    SetVideoFrameFormat(frame, n[0]);
    SetVideoFrameFormatFlag(frame, 0);
    SetVideoFrameSize(frame, n[1], n[2]);
    SetVideoFrameRotation(frame, n[3]);
    SetVideoFrameBuffer(frame, buffer.get());
    frame->Lock();
    CConvert2I420 converter("share_picture_tool");
    IContainer* out = nullptr;
    if (!converter.Convert(frame, 0, true, &out)) return Fail("refused");
    const CTvnPtr<IContainer> result(out);
    return Write(out);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return Fail("usage: share_picture_tool as|turn numbers...");
    std::vector<uint32_t> n;
    // Text without digits becomes 0. A negative number wraps, so "-2" is stored as 4294967294,
    // which RunConverter's cast to int32_t turns back into -2.
    for (int i = 2; i < argc; ++i)
        n.push_back(static_cast<uint32_t>(std::strtoul(argv[i], nullptr, 10)));
    const bool as = std::strcmp(argv[1], "as") == 0;
    // Seven numbers go with "as"; any other first word takes the four of "turn". The check
    // protects the fixed indexes n[0] to n[6] used later.
    if (n.size() != (as ? 7u : 4u)) return Fail("wrong count of numbers");
    if (GetContent(0)->Init() != CORVANE_OK) return Fail("no framework");
    const std::vector<uint8_t> pixels = ReadAll();
    const int result = as ? RunConverter(n.data(), pixels) : RunTurn(n.data(), pixels);
    // The frames and converters are local to the two Run functions, so they have been let go
    // before the framework is shut down.
    GetContent(0)->Uninit();
    return result;
}
