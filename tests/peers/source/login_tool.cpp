// The login artwork's reader and screens, for the Pillow and numpy peers.
//   login_tool read24 <file>
//     the picture as 24-bit rows padded to 4 bytes, on stdout
//   login_tool screen <folder> <operation> <arguments...>
//     the first screen the login source delivers after the operation, as its BGR24 bytes;
//     operations: meeting <id> <code> <message>, meeting-error <id> <code>,
//     password <id> <password> <show> <code> <message>, password-error <id> <password> <show> <code>,
//     hostkey <id> <key> <show> <code>, hostkey-error <id> <key> <show> <code>; "-" is empty
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "source/clock.h"
#include "source/frame_attributes.h"
#include "source/message_images.h"
#include "source/recyclable_memory_buffer.h"
#include "source/time_schedule.h"
#include "source/yrt_login_source.h"

namespace {

using namespace Corvane;

// The reason goes to stderr because stdout carries only picture bytes. Returning 2 lets a caller
// report and set the exit status in one statement.
int Fail(const char* why) {
    std::fprintf(stderr, "%s\n", why);
    return 2;
}

// Keeps the first frame delivered to it.
class Catcher final : public CTvnUnknown, public IVideoInput {
public:
    TVN_DECLARE_UNKNOWN
    int32_t Deliver(IContainer* frame) override {
        // The source may deliver on a different thread from the one waiting in Screen, so first is
        // tested and set under the lock.
        std::lock_guard hold(lock);
        if (!first) {
            // The frame is kept after this call returns, so a reference is added for first to
            // hold.
            frame->AddRef();
            first = CTvnPtr<IContainer>(frame);
            came.notify_all();
        }
        return CORVANE_OK;
    }
    std::mutex lock;
    std::condition_variable came;
    CTvnPtr<IContainer> first;
};
// The cast selects the IVideoInput base, whose address can differ from the object's own because
// Catcher has two bases. Other ids go to CTvnUnknown.
int32_t Catcher::QueryInterface(const TVNGUID& iid, void** out) {
    if (IsEqualTvnGuid(iid, IID_IVideoInput)) return CopyOut(static_cast<IVideoInput*>(this), out);
    return CTvnUnknown::QueryInterface(iid, out);
}

const char* Text(const char* arg) {
    return std::strcmp(arg, "-") == 0 ? "" : arg;
}

// Picks the call by operation name and argument count together. The count is tested before any
// element of a is read, so an unknown name or a wrong count ends in CORVANE_E_INVALIDARG without
// reading past the arguments.
int32_t Show(IYrtLoginSource* source, const std::string& op, char** a, int n) {
    const auto number = [&](int i) { return static_cast<uint32_t>(std::strtoul(a[i], nullptr, 10)); };
    // Keeps the low 8 bits: 1 stays 1, but 256 becomes 0.
    const auto flag = [&](int i) { return static_cast<uint8_t>(number(i)); };
    if (op == "meeting" && n == 3) return source->ShowMeetingIdScreen(Text(a[0]), Text(a[1]), number(2));
    if (op == "meeting-error" && n == 2) return source->ShowMeetingIdErrorScreen(Text(a[0]), Text(a[1]));
    if (op == "password" && n == 5)
        return source->ShowPasswordScreen(Text(a[0]), Text(a[1]), flag(2), Text(a[3]), number(4));
    if (op == "password-error" && n == 4)
        return source->ShowPasswordErrorScreen(Text(a[0]), Text(a[1]), flag(2), Text(a[3]));
    if (op == "hostkey" && n == 4) return source->ShowHostKeyScreen(Text(a[0]), Text(a[1]), flag(2), Text(a[3]));
    if (op == "hostkey-error" && n == 4)
        return source->ShowHostKeyErrorScreen(Text(a[0]), Text(a[1]), flag(2), Text(a[3]));
    return CORVANE_E_INVALIDARG;
}

// The operation is applied before the catcher is connected and the source started, because the
// catcher keeps only the first frame and that frame has to show the requested screen.
int Screen(const char* folder, const std::string& op, char** args, int count) {
    SetMessageImagesFolder(folder);
    IClock* clock = nullptr;
    ITimeSchedule* schedule = nullptr;
    IMemoryBufferAllocator* allocator = nullptr;
    if (CreateClock(&clock) != CORVANE_OK || CreateTimeSchedule(&schedule) != CORVANE_OK ||
        CreateRecyclableMemoryBufferAllocator(16, "login tool", &allocator) != CORVANE_OK)
        return Fail("no services");
    const CTvnPtr<IClock> heldClock(clock);
    const CTvnPtr<ITimeSchedule> heldSchedule(schedule);
    const CTvnPtr<IMemoryBufferAllocator> heldAllocator(allocator);
    IYrtLoginSource* made = nullptr;
    if (CreateYrtLoginSource(clock, allocator, schedule, &made) != CORVANE_OK) return Fail("no login source");
    const CTvnPtr<IYrtLoginSource> source(made);
    if (Show(made, op, args, count) != CORVANE_OK) return Fail("the operation failed");
    auto* catcher = new Catcher;
    catcher->AddRef();
    const CTvnPtr<Catcher> sink(catcher);
    made->Connect(catcher);
    made->Start();
    CTvnPtr<IContainer> frame;
    {
        std::unique_lock hold(catcher->lock);
        // The predicate is tested before sleeping, so a frame that arrived between Start and this
        // point is not missed. The wait gives up after 10 seconds.
        if (!catcher->came.wait_for(hold, std::chrono::seconds(10), [&] { return static_cast<bool>(catcher->first); }))
            return Fail("no frame");
        frame = catcher->first;
    }
    // The lock is released by now, so a delivery still under way can finish while the source
    // stops.
    made->Stop();
    made->Disconnect();
    std::fwrite(GetVideoFrameData(frame.get()), 1, GetVideoFrameDataSize(frame.get()), stdout);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "read24") == 0) {
        CHeapMem rows(16);
        uint32_t w = 0, h = 0;
        if (!ReadRawImageAs24(argv[2], &rows, &w, &h)) return Fail("refused");
        std::fwrite(rows.GetData(), 1, rows.GetSize(), stdout);
        return 0;
    }
    // The operation's own arguments start at argv[4]: "screen F meeting 123 - 0" has argc 7, so
    // Show gets a count of 3.
    if (argc >= 4 && std::strcmp(argv[1], "screen") == 0) return Screen(argv[2], argv[3], argv + 4, argc - 4);
    return Fail("usage: login_tool read24 <file> | screen <folder> <operation> <arguments...>");
}
