// Stand-ins for the maker's optional plug-ins, built as loadable libraries: one source, one
// library per define (FAKE_GMVSHARE, FAKE_WYQ, FAKE_EZUAGENT). Each records what it was asked
// in an exported state (fake_plugins.h) that a test reaches by loading the same file again.
#include <cstdint>
#include <cstring>

#include "source/ezu_sub_host.h"
#include "tests/source/fake_plugins.h"

// One preprocessor branch is built at a time, and each exports C entry points that hand out
// objects behind void pointers. The objects do little real work: they write their calls and
// arguments into one global record, answer with results a test has programmed there, and count how
// many of them are alive. In the GMV branch one mutex guards that record, which a test copies out,
// resets and programs through exported functions. The WYQ and EZU branches export the record
// itself as a variable. The EZU branch also has a player that runs registered callbacks on its own
// thread when a test asks for it.
#define EXPORT extern "C" __attribute__((visibility("default")))

#if defined(FAKE_GMVSHARE)

// Exported even under FAKE_WITHOUT_VIEWER, so that build still loads and offers this entry point
// while gmv_create_viewer cannot be found in it.
EXPORT int32_t gmv_create_capturer(void** capturer) {
    *capturer = nullptr;
    return 1;
}

#if !defined(FAKE_WITHOUT_VIEWER)
#include <mutex>

namespace {

using namespace Corvane;

// Guards g_gmv and the reference counts. std::mutex is not recursive, so nothing that holds it may
// call Call, AddRef or Release, or construct or destroy one of the fake objects, since all of
// these take it themselves.
std::mutex g_gmv_lock;
fake_gmv_state g_gmv{};

// The caller must hold g_gmv_lock. Once the array is full further calls are dropped and the
// counter stays at the capacity, so a full log may be missing its latest entries.
void Log(char object, int slot, intptr_t a = 0, intptr_t b = 0, intptr_t c = 0) {
    if (g_gmv.calls < int(sizeof g_gmv.call / sizeof g_gmv.call[0]))
        g_gmv.call[g_gmv.calls++] = {object, slot, a, b, c};
}

// Counted objects: the last Release deletes.
template <class Base, char Name>
class Counted : public Base {
public:
    // Virtual so that `delete this` in Release runs the derived destructor, which is what lowers
    // the live count.
    virtual ~Counted() = default;
    uint32_t AddRef() override {
        std::lock_guard hold(g_gmv_lock);
        Log(Name, 0);
        return ++m_refs;
    }
    // The new count is kept in a local and the lock given up before the delete, because the
    // derived destructor takes the same lock and would otherwise deadlock. The local is also all
    // that may be read afterwards: m_refs is gone once the object is deleted.
    uint32_t Release() override {
        uint32_t left;
        {
            std::lock_guard hold(g_gmv_lock);
            Log(Name, 1);
            left = --m_refs;
        }
        if (left == 0) delete this;
        return left;
    }
    // No other interface is ever given out: the request is logged with its id, the result is null
    // and the reference count does not change.
    int32_t QueryInterface(uint32_t id, void** out) override {
        std::lock_guard hold(g_gmv_lock);
        Log(Name, 2, id);
        *out = nullptr;
        return -1;
    }

protected:
    // Logs slot `slot` and answers 0.
    int32_t Call(int slot, intptr_t a = 0, intptr_t b = 0, intptr_t c = 0) {
        // Takes the lock itself, so methods that also store something in g_gmv lock once and use
        // Log directly instead of coming through here.
        std::lock_guard hold(g_gmv_lock);
        Log(Name, slot, a, b, c);
        return 0;
    }
    // Starts at 1: whoever creates the object owns that reference. One AddRef makes it 2, and two
    // Releases then bring it to 0 and delete it.
    uint32_t m_refs = 1;
};

class FakeAnnotation final : public Counted<gmv_annotation, 'a'> {
public:
    FakeAnnotation() {
        std::lock_guard hold(g_gmv_lock);
        ++g_gmv.live_annotations;
    }
    ~FakeAnnotation() override {
        std::lock_guard hold(g_gmv_lock);
        --g_gmv.live_annotations;
    }
    int32_t Open() override { return Call(3); }
    int32_t Close() override { return Call(4); }
    // Keeps the sink pointer and a copy of the text, so the text can still be checked after the
    // caller's buffer is gone. A null text is recorded as an empty string.
    int32_t Start(const gmv_annotation_start* start, int32_t a5) override {
        std::lock_guard hold(g_gmv_lock);
        Log('a', 5, start->a1, start->a2, a5);
        g_gmv.annotation_sink = start->sink;
        size_t n = 0;
        if (start->text != nullptr) {
            // Stopping at n + 1 leaves one place for the terminator written below: with room for 8
            // units, at most 7 are copied and a longer text is cut.
            for (; n + 1 < sizeof g_gmv.start_text / sizeof(char16_t) && start->text[n] != 0; ++n)
                g_gmv.start_text[n] = start->text[n];
        }
        g_gmv.start_text[n] = 0;
        return 0;
    }
    int32_t Stop() override { return Call(6); }
    int32_t Slot7() override { return Call(7); }
    int32_t Slot8() override { return Call(8); }
    int32_t Slot9(int32_t a) override { return Call(9, a); }
    int32_t Slot10(int32_t a) override { return Call(10, a); }
    int32_t SetArea(os::ui::window_handle window, int32_t x, int32_t y, int32_t width, int32_t height,
                    float scale, int32_t offsetX, int32_t offsetY) override {
        std::lock_guard hold(g_gmv_lock);
        // The log holds integers, so the scale is stored in thousandths with the rest cut off: 1.5
        // becomes 1500.
        Log('a', 11, intptr_t(window), intptr_t(scale * 1000.0f), 0);
        g_gmv.source = {x, y, width, height};  // the area, read by the test as the last rect
        // Only the offsets are meaningful here. These two rectangles are shared with
        // FakeSession::SetContentRects, so whichever call came last is what a snapshot shows.
        g_gmv.destination = {offsetX, offsetY, 0, 0};
        return 0;
    }
    int32_t Slot12() override { return Call(12); }
    int32_t Slot13() override { return Call(13); }
    int32_t SetTool(int32_t tool) override { return Call(14, tool); }
    int32_t GetTool(int32_t* tool) override {
        *tool = 40;
        // The answer is a fixed 40, whatever SetTool was given before; GetToolVariant likewise
        // answers 2 for every tool.
        return Call(15);
    }
    int32_t GetToolVariant(int32_t tool, int32_t* variant) override {
        *variant = 2;
        return Call(16, tool);
    }
    // Only the tool number is logged. The attribute records are not read here, and
    // GetToolAttributes leaves the caller's records as they were.
    int32_t SetToolAttributes(int32_t tool, const gmv_shape_attributes*, const gmv_second_attributes*,
                              const gmv_text_attributes*, const gmv_rect*) override {
        return Call(17, tool);
    }
    int32_t GetToolAttributes(int32_t tool, gmv_shape_attributes*, gmv_second_attributes*,
                              gmv_text_attributes*, gmv_rect*) override {
        return Call(18, tool);
    }
    int32_t SetColor(int32_t type, uint8_t r, uint8_t g, uint8_t b, uint8_t) override {
        // The three channels are packed into one log argument, so 0x12, 0x34, 0x56 reads back as
        // 0x123456. The last byte of the call is not recorded.
        return Call(19, type, r << 16 | g << 8 | b);
    }
    int32_t GetColor(int32_t type, uint8_t*, uint8_t*, uint8_t*, uint8_t*) override { return Call(20, type); }
    int32_t Slot21(int32_t a) override { return Call(21, a); }
    int32_t Slot22() override { return Call(22); }
    int32_t Slot23(int32_t a) override { return Call(23, a); }
    int32_t Slot24(int32_t a, int32_t b) override { return Call(24, a, b); }
    int32_t Slot25() override { return Call(25); }
    int32_t Slot26() override { return Call(26); }
    int32_t Slot27() override { return Call(27); }
    int32_t Slot28(int32_t a) override { return Call(28, a); }
    int32_t Slot29(int32_t a) override { return Call(29, a); }
    int32_t SetPalette(gmv_color, gmv_color, gmv_color) override { return Call(30); }
    int32_t GetPalette(uint16_t*, uint16_t*, uint16_t*, float*) override { return Call(31); }
    int32_t Slot32(int32_t a) override { return Call(32, a); }
    int32_t Slot33(int32_t a) override { return Call(33, a); }
    int32_t Slot34() override { return Call(34); }
    int32_t Slot35() override { return Call(35); }
    int32_t Slot36() override { return Call(36); }
    int32_t Slot37() override { return Call(37); }
    int32_t Slot38() override { return Call(38); }
    int32_t Slot39() override { return Call(39); }
    int32_t Slot40() override { return Call(40); }
    int32_t Slot41() override { return Call(41); }
    int32_t Slot42() override { return Call(42); }
    int32_t Slot43() override { return Call(43); }
    int32_t Slot44() override { return Call(44); }
    int32_t Slot45() override { return Call(45); }
    int32_t Slot46() override { return Call(46); }
    int32_t Slot47(int32_t a) override { return Call(47, a); }
};

class FakeSession final : public Counted<gmv_remote_control_session, 's'> {
public:
    FakeSession() {
        std::lock_guard hold(g_gmv_lock);
        ++g_gmv.live_sessions;
    }
    ~FakeSession() override {
        std::lock_guard hold(g_gmv_lock);
        --g_gmv.live_sessions;
    }
    // Everything is recorded before the programmed result is returned, so a test can inspect the
    // sink, window and option even when it made the call fail. Close only logs, so the sink
    // pointer stays in the record until the next Open or a reset.
    int32_t Open(os::ui::window_handle window, gmv_remote_control_sink* sink, uint32_t option) override {
        std::lock_guard hold(g_gmv_lock);
        Log('s', 3, intptr_t(window), option);
        g_gmv.remote_sink = sink;
        g_gmv.session_window = window;
        g_gmv.session_option = option;
        return g_gmv.session_open_result;
    }
    int32_t Close() override { return Call(4); }
    int32_t Start() override {
        std::lock_guard hold(g_gmv_lock);
        Log('s', 5);
        return g_gmv.session_start_result;
    }
    int32_t Stop() override { return Call(6); }
    int32_t Slot7() override { return Call(7); }
    // Both rectangles are copied by value, so neither pointer may be null and neither is needed
    // after the call.
    int32_t SetContentRects(const gmv_rect* source, const gmv_rect* destination) override {
        std::lock_guard hold(g_gmv_lock);
        Log('s', 8);
        g_gmv.source = *source;
        g_gmv.destination = *destination;
        return 0;
    }
    int32_t SendMouse(const gmv_message* m) override {
        std::lock_guard hold(g_gmv_lock);
        Log('s', 9, m->message, intptr_t(m->wparam), m->lparam);
        // The log entry has room for just three values, so the whole message is kept as well; only
        // the latest mouse message survives, and SendKey does the same for keys in a field of its
        // own.
        g_gmv.last_mouse = *m;
        return 0;
    }
    int32_t SendKey(const gmv_message* m) override {
        std::lock_guard hold(g_gmv_lock);
        Log('s', 10, m->message, intptr_t(m->wparam), m->lparam);
        g_gmv.last_key = *m;
        return 0;
    }
    int32_t Slot11() override { return Call(11); }
    int32_t Slot12(int32_t a) override { return Call(12, a); }
    int32_t Slot13(int32_t a) override { return Call(13, a); }
    int32_t Slot14() override { return Call(14); }
    int32_t Command(int32_t code, int32_t a, int32_t b) override {
        std::lock_guard hold(g_gmv_lock);
        Log('s', 15, code, a, b);
        // The result is whatever fake_gmv_results last set, whichever command was sent; SetFlag
        // has its own programmed result.
        return g_gmv.command_result;
    }
    int32_t SetFlag(int32_t a, int32_t flag) override {
        std::lock_guard hold(g_gmv_lock);
        Log('s', 16, a, flag);
        return g_gmv.flag_result;
    }
};

class FakeViewer final : public Counted<gmv_viewer, 'v'> {
public:
    FakeViewer() {
        std::lock_guard hold(g_gmv_lock);
        ++g_gmv.live_viewers;
    }
    ~FakeViewer() override {
        std::lock_guard hold(g_gmv_lock);
        --g_gmv.live_viewers;
    }
    // The record is copied whole, so the caller's may go away after the call. The sink is also
    // stored separately, which lets a test call it without going through the copied record.
    int32_t Init(const gmv_viewer_init* record) override {
        std::lock_guard hold(g_gmv_lock);
        Log('v', 3, record->size, record->c);
        g_gmv.viewer_init = *record;
        g_gmv.sharing_sink = record->sink;
        return g_gmv.viewer_init_result;
    }
    int32_t Uninit() override { return Call(4); }
    int32_t Configure(const gmv_viewer_options* record) override {
        std::lock_guard hold(g_gmv_lock);
        Log('v', 5, record->size, record->value);
        g_gmv.viewer_options = *record;
        return 0;
    }
    int32_t Stop() override { return Call(6); }
    // The call is logged first, in a step that takes and gives up the lock, because the
    // FakeAnnotation constructor locks again to raise the live count. The caller receives the
    // object's first reference and has to Release it; the second parameter is left unwritten.
    // CreateSession follows the same pattern.
    int32_t CreateAnnotation(gmv_annotation** out, uint32_t*) override {
        Call(7);
        *out = new FakeAnnotation;
        return 0;
    }
    int32_t CreateSession(gmv_remote_control_session** out) override {
        Call(8);
        *out = new FakeSession;
        return 0;
    }
};

}  // namespace

// The cast to the interface comes before the conversion to void*, so that the caller's cast back
// from void* to gmv_viewer* yields a valid pointer. The caller owns the initial reference.
EXPORT int32_t gmv_create_viewer(void** viewer) {
    *viewer = static_cast<gmv_viewer*>(new FakeViewer);
    return 0;
}

// Copies the whole state under the lock, so the log and the counters in one snapshot belong
// together. Sink pointers in the copy are borrowed and carry no reference.
EXPORT void fake_gmv_snapshot(fake_gmv_state* out) {
    std::lock_guard hold(g_gmv_lock);
    *out = g_gmv;
}

// Clears the log, the stored records and the programmed results, so fake_gmv_results has to be
// called after a reset, not before it.
EXPORT void fake_gmv_reset() {
    std::lock_guard hold(g_gmv_lock);
    // The live counts are carried over because the objects themselves survive a reset. With one
    // viewer still held, a count set to 0 would drop to -1 on its last Release and hide or fake a
    // leak.
    const int viewers = g_gmv.live_viewers, sessions = g_gmv.live_sessions,
              annotations = g_gmv.live_annotations;
    g_gmv = fake_gmv_state{};
    g_gmv.live_viewers = viewers, g_gmv.live_sessions = sessions, g_gmv.live_annotations = annotations;
}

EXPORT void fake_gmv_results(int32_t viewerInit, int32_t open, int32_t start, int32_t command, int32_t flag) {
    std::lock_guard hold(g_gmv_lock);
    g_gmv.viewer_init_result = viewerInit;
    g_gmv.session_open_result = open;
    g_gmv.session_start_result = start;
    g_gmv.command_result = command;
    g_gmv.flag_result = flag;
}
#endif

#elif defined(FAKE_WYQ)

#include "tests/source/avcodec_krv_decoder.h"

extern "C" {
__attribute__((visibility("default"))) fake_wyq_state fake_wyq = {0, 0, 0, 0, 0};
}

namespace {
// Feature 1 installs the trace sink, which hears about it at once.
int32_t Feature(int32_t feature, void* value, int level, const char* line, int* recorded) {
    *recorded = feature;
    // The sink is called before the function returns, and the length passed includes the
    // terminating zero: "decoder traces here" has 19 characters, so it is given as 20.
    if (feature == 1 && value != nullptr)
        static_cast<krvITraceCallBack*>(value)->OnTrace(level, line, static_cast<int>(std::strlen(line)) + 1);
    return 0;
}
}  // namespace

// The H.263 decoder (kind 1) over libavcodec's; other kinds are not offered.
EXPORT int32_t wyqCreateDecoderInterface(void** decoder, int32_t kind) {
    // Recorded before the kind is checked, so a test also sees requests that are refused.
    fake_wyq.decoder_kind = kind;
    *decoder = nullptr;
    if (kind != 1) return -1;
    *decoder = static_cast<ns_avc::krvIDecoder*>(new miravon::test::avcodec_krv_decoder(AV_CODEC_ID_H263));
    ++fake_wyq.live_decoders;
    return 0;
}
// Expects the krvIDecoder pointer that wyqCreateDecoderInterface returned, since the void* is cast
// straight back to that interface. Null is refused and leaves the live count alone.
EXPORT int32_t wyqDestroyDecoderInterface(void* decoder) {
    if (decoder == nullptr) return -1;
    delete static_cast<ns_avc::krvIDecoder*>(decoder);
    --fake_wyq.live_decoders;
    return 0;
}
EXPORT int32_t wyqDecoderSpecialFeature(int32_t feature, void* value, void*) {
    // Counts every request for feature 1, including one with a null sink, which Feature then
    // records without tracing.
    if (feature == 1) ++fake_wyq.loads;
    return Feature(feature, value, 8, "decoder traces here", &fake_wyq.decoder_feature);
}
// Encoders are always refused with a null result, which is why the matching destroy function has
// nothing to free.
EXPORT int32_t wyqCreateEncoderInterface(void** encoder, int32_t) {
    *encoder = nullptr;
    return -1;
}
EXPORT int32_t wyqDestroyEncoderInterface(void*) {
    return 0;
}
EXPORT int32_t wyqEncoderSpecialFeature(int32_t feature, void* value, void*) {
    return Feature(feature, value, 16, "encoder traces here", &fake_wyq.encoder_feature);
}

#elif defined(FAKE_EZUAGENT)

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

extern "C" {
__attribute__((visibility("default"))) fake_ezu_state fake_ezu{};
}

namespace {

using Corvane::EZUInputDesc;
using Corvane::EZUMaskResult;
using Corvane::EZUPicture;

// The agent's parameters as the test module knows them.
constexpr uint32_t kOutputPicture = 0x10002;
constexpr uint32_t kDetail = 0x10004;
constexpr uint32_t kMaskResult = 0x30003;
constexpr uint32_t kMaskPlane = 0x30004;
constexpr uint32_t kDetection = 0x40002;
// The Init methods of both hosts return the same value, written as a plain 3, when either argument
// is not zero.
constexpr uint16_t kBadArgument = 3;
constexpr uint16_t kUnknownCode = 6;
constexpr int kMaskSide = 64;

// Returns the new entry so that Append can add bytes to it, or null when the log is full. The data
// pointer is stored as given and may dangle after the call, so a test should read the copied
// record bytes instead of following it.
fake_ezu_call* Log(int object, int slot, uint32_t code, uint32_t size, const void* data) {
    if (fake_ezu.calls >= int(sizeof fake_ezu.call / sizeof fake_ezu.call[0])) return nullptr;
    fake_ezu_call* call = &fake_ezu.call[fake_ezu.calls++];
    *call = {object, slot, code, size, data, 0, {}};
    return call;
}

// Adds to what the entry already holds, so several pieces of one call end up back to back. What
// does not fit is cut: with 10 bytes left, a 16-byte piece adds its first 10. A null entry, from a
// full log, is accepted and ignored.
void Append(fake_ezu_call* call, const void* bytes, uint32_t size) {
    if (call == nullptr || bytes == nullptr) return;
    const uint32_t room = uint32_t(sizeof call->record) - call->bytes;
    const uint32_t taken = std::min(size, room);
    std::memcpy(call->record + call->bytes, bytes, taken);
    call->bytes += taken;
}

// Looks up the programmed result for a call; 0 means carry on as usual. The first entry that
// matches decides, so one for a particular code must stand before one with kFakeEzuAnyCode for the
// same slot. An entry with slot 0 ends the list.
uint16_t Answer(int slot, uint32_t code) {
    for (fake_ezu_answer& answer : fake_ezu.program.answers) {
        if (answer.slot == 0) break;
        if (answer.slot == slot && (answer.code == kFakeEzuAnyCode || answer.code == code)) {
            // `after` counts the matching calls that still succeed: with 2, the first two return 0
            // and the third and later ones return the result. The countdown changes the program
            // itself, so it has to be set again for another run.
            if (answer.after == 0) return answer.result;
            --answer.after;
            return 0;
        }
    }
    return 0;
}

// An effect object: a filter that copies its input into the output picture, a detector with
// a canned result and a background replacement with a canned mask.
class fake_effect final : public Corvane::IEZUProcessor {
public:
    explicit fake_effect(int number) : number_(number) {
        mask_.version = 1;
        // All three planes point at the programmed mask instead of a copy, so bytes a test changes
        // later are seen by effects that already exist.
        mask_.plane[0] = mask_.plane[1] = mask_.plane[2] = fake_ezu.program.mask;
        mask_.stride[0] = mask_.stride[1] = mask_.stride[2] = kMaskSide;
        mask_.width = mask_.height = kMaskSide;
        mask_.format = 15;
    }
    int number() const { return number_; }

    void Reserved0() override { Log(number_, 0, 0, 0, nullptr); }
    // The call is logged before anything can refuse it, and a programmed failure returns before
    // the effect changes, so an earlier mask plane stays in force.
    uint16_t SetParam(uint32_t code, const void* data, uint32_t size) override {
        Append(Log(number_, 1, code, size, data), data, size);
        if (const uint16_t answer = Answer(1, code)) return answer;
        if (code == kMaskPlane) {
            if (size != sizeof(EZUPicture)) return kBadArgument;
            // Copies the picture's description, not its pixels: the caller's plane memory must
            // stay valid for each later Process, which writes into it.
            std::memcpy(&maskPlane_, data, sizeof maskPlane_);
            hasMaskPlane_ = true;
        }
        return 0;
    }
    uint16_t GetParam(uint32_t code, void* buffer, uint32_t size) override {
        // Records what the caller had put in the buffer, since this runs before any answer is
        // written to it.
        Append(Log(number_, 2, code, size, buffer), buffer, size);
        if (const uint16_t answer = Answer(2, code)) return answer;
        switch (code) {
            case kOutputPicture:
                // The output picture can be fetched only after SetInputs has accepted a picture.
                // The copying happens here and not in Process, and the caller supplies the planes
                // to be filled.
                if (size != sizeof(EZUPicture) || !hasInput_) return kBadArgument;
                CopyInto(*static_cast<EZUPicture*>(buffer));
                return 0;
            case kMaskResult: {
                if (size != sizeof(EZUMaskResult)) return kBadArgument;
                auto* result = static_cast<EZUMaskResult*>(buffer);
                result->flags = fake_ezu.program.mask_flags;
                // Points at a member of this effect, so the result is usable only until
                // DestroyObject deletes it.
                result->picture = &mask_;
                result->value = fake_ezu.program.mask_value;
                return 0;
            }
            case kDetection:
                return Word(buffer, size, fake_ezu.program.detection);
            case kDetail:
                return Word(buffer, size, fake_ezu.program.detail);
            default:
                return kUnknownCode;
        }
    }
    uint16_t Init(const void* config) override {
        Append(Log(number_, 3, 0, 0, config), config, 8);  // the longest configuration
        // A programmed failure leaves started_ false, so a following Uninit does not lower a count
        // that was never raised.
        if (fake_ezu.program.object_init_result != 0) return fake_ezu.program.object_init_result;
        started_ = true;
        ++fake_ezu.started_objects;
        return 0;
    }
    uint16_t Uninit() override {
        Log(number_, 4, 0, 0, nullptr);
        // The check makes a repeated Uninit harmless to the count.
        if (started_) --fake_ezu.started_objects;
        started_ = false;
        return 0;
    }
    // The record gets each descriptor followed directly by the data it points to, in input order;
    // the count is logged in the code column, and programmed answers are matched against it.
    uint16_t SetInputs(const EZUInputDesc* inputs, uint32_t count) override {
        fake_ezu_call* call = Log(number_, 5, count, 0, inputs);
        for (uint32_t i = 0; i < count; ++i) {
            Append(call, &inputs[i], sizeof inputs[i]);
            Append(call, inputs[i].data, inputs[i].size);
        }
        if (const uint16_t answer = Answer(5, count)) return answer;
        // Only the first input is used, and only if its kind is 2 and its size is that of an
        // EZUPicture. Any other accepted call, an empty one included, forgets the earlier picture.
        // The copy made below still refers to the caller's planes, which must live until the
        // output has been fetched.
        hasInput_ = count > 0 && inputs[0].kind == 2 && inputs[0].size == sizeof(EZUPicture);
        if (hasInput_) std::memcpy(&input_, inputs[0].data, sizeof input_);
        return 0;
    }
    void Reserved6() override { Log(number_, 6, 0, 0, nullptr); }
    // Writes only the mask plane, if one was set through SetParam; the output picture is left to
    // GetParam.
    uint16_t Process(uint32_t flags) override {
        Log(number_, 7, flags, 0, nullptr);
        if (const uint16_t answer = Answer(7, flags)) return answer;
        if (hasMaskPlane_) FillMaskPlane();
        return 0;
    }

private:
    static uint16_t Word(void* buffer, uint32_t size, uint32_t value) {
        // Word parameters must be exactly 4 bytes, and memcpy writes them without asking for an
        // aligned buffer.
        if (size != 4) return kBadArgument;
        std::memcpy(buffer, &value, 4);
        return 0;
    }
    // Rows of the input's first plane into the luma rows, the chroma of an I420 input into
    // the chroma rows, mid-grey otherwise.
    void CopyInto(const EZUPicture& out) const {
        // Limits the copy to the smaller picture. With a 320x240 I420 input and a 640x480 output,
        // 320 bytes go into each of the first 240 luma rows and the rest of the luma is left as it
        // was. Each chroma plane gets 160 bytes in 240 rows, the first 120 from the input and the
        // others set to 128.
        const uint32_t width = std::min(out.width, input_.width);
        for (uint32_t row = 0; row < out.height && row < input_.height; ++row)
            std::memcpy(out.plane[0] + ptrdiff_t(out.stride[0]) * row,
                        input_.plane[0] + ptrdiff_t(input_.stride[0]) * row, width);
        for (int p = 1; p < 3; ++p)
            for (uint32_t row = 0; row < out.height / 2; ++row) {
                uint8_t* to = out.plane[p] + ptrdiff_t(out.stride[p]) * row;
                if (input_.format == 1 && row < input_.height / 2)
                    std::memcpy(to, input_.plane[p] + ptrdiff_t(input_.stride[p]) * row, width / 2);
                else
                    std::memset(to, 128, width / 2);
            }
    }
    // Repeats the 64x64 mask across the plane, whatever its size: row 70, column 130 takes mask
    // index 6 * 64 + 2 = 386.
    void FillMaskPlane() const {
        for (uint32_t row = 0; row < maskPlane_.height; ++row)
            for (uint32_t column = 0; column < maskPlane_.width; ++column)
                maskPlane_.plane[0][ptrdiff_t(maskPlane_.stride[0]) * row + column] =
                    fake_ezu.program.mask[(row % kMaskSide) * kMaskSide + column % kMaskSide];
    }

    const int number_;
    bool started_ = false;
    bool hasInput_ = false;
    bool hasMaskPlane_ = false;
    EZUPicture input_{};
    EZUPicture maskPlane_{};
    EZUPicture mask_{};
};

// Makes and destroys effects. The requested kind is logged but does not change what is made, so a
// single fake_effect class serves for all of them.
class fake_sub_host final : public Corvane::IEZUSubHost {
public:
    explicit fake_sub_host(int number) : number_(number) {}

    void Reserved0() override {}
    void Reserved1() override {}
    void Reserved2() override {}
    uint16_t Init(uint32_t first, uint32_t second) override {
        if (first != 0 || second != 0) return 3;
        if (fake_ezu.host_init_result != 0) return fake_ezu.host_init_result;
        ++fake_ezu.started_hosts;
        return 0;
    }
    uint16_t Uninit() override {
        --fake_ezu.started_hosts;
        return 0;
    }
    void Reserved5() override {}
    void Reserved6() override {}
    uint16_t CreateObject(uint32_t kind, void** object) override {
        Log(number_, kFakeEzuCreateObject, kind, 0, object);
        *object = nullptr;
        // A programmed failure leaves the caller's pointer null and both the numbering and the
        // live count untouched.
        if (fake_ezu.program.create_object_result != 0) return fake_ezu.program.create_object_result;
        *object = static_cast<Corvane::IEZUProcessor*>(new fake_effect(++fake_ezu.objects_made));
        ++fake_ezu.live_objects;
        return 0;
    }
    uint16_t DestroyObject(void** object) override {
        // Goes back through IEZUProcessor, the type CreateObject stored, before reaching the
        // class; a void* may only be cast to the type it was made from.
        auto* effect = static_cast<fake_effect*>(static_cast<Corvane::IEZUProcessor*>(*object));
        Log(number_, kFakeEzuDestroyObject, effect != nullptr ? uint32_t(effect->number()) : 0, 0, object);
        if (effect == nullptr) return kBadArgument;
        delete effect;
        *object = nullptr;
        --fake_ezu.live_objects;
        return 0;
    }

private:
    const int number_;
};

// The media player: logs its calls, keeps the callbacks and runs them, on request, on a
// thread of its own, as a module's decoder would.
class fake_player final : public Corvane::IEZUPlayer {
public:
    // The thread starts running at once, which is sound only because thread_ is the last member
    // and the lock, the condition and the job already exist by then.
    explicit fake_player(int number) : number_(number), thread_([this] { Run(); }) {}
    ~fake_player() {
        {
            // Setting the flag under the lock keeps it from slipping in between the worker's check
            // and its wait, where the wake-up would be lost and join would never return. A
            // callback in progress is waited for.
            std::lock_guard<std::mutex> hold(lock_);
            stopping_ = true;
        }
        wake_.notify_all();
        thread_.join();
    }

    void Reserved0() override {}
    uint16_t SetParam(uint32_t code, const void* data, uint32_t size) override {
        Append(Log(number_, 1, code, size, data), data, size);
        return Answer(1, code);
    }
    uint16_t GetParam(uint32_t code, void* buffer, uint32_t size) override {
        Log(number_, 2, code, size, buffer);
        if (const uint16_t result = Answer(2, code); result != 0) return result;
        // Fills the buffer with as many whole copies of player_value as fit: a size of 10 gets
        // two, and the last 2 bytes stay as they were.
        for (uint32_t at = 0; at + 4 <= size; at += 4)
            std::memcpy(static_cast<uint8_t*>(buffer) + at, &fake_ezu.player_value, 4);
        return 0;
    }
    uint16_t Op3(uint32_t value, uint8_t flag) override {
        Log(number_, 3, value, flag, nullptr);
        return Answer(3, value);
    }
    uint16_t RegisterCallback(uint32_t kind, Corvane::EZUPlayerCallback callback, void* context) override {
        Log(number_, 4, kind, 0, context);
        if (const uint16_t result = Answer(4, kind); result != 0) return result;
        // Kinds serve directly as indexes into callbacks_, whose place 0 stays unused. Registering
        // a null callback in effect removes the one before it.
        if (kind < 1 || kind > 5) return kBadArgument;
        std::lock_guard<std::mutex> hold(lock_);
        callbacks_[kind] = {callback, context};
        return 0;
    }
    uint16_t Op5(uint8_t flag) override {
        Log(number_, 5, flag, 0, nullptr);
        return Answer(5, flag);
    }
    uint16_t Op6(uint32_t a, uint32_t b, uint32_t c) override {
        fake_ezu_call* call = Log(number_, 6, a, b, nullptr);
        // The log entry has columns for only two of the three values, so the third goes into its
        // record bytes.
        Append(call, &c, 4);
        return Answer(6, a);
    }
    uint16_t Op7() override { return Plain(7); }
    uint16_t Op8() override { return Plain(8); }
    uint16_t Op9() override { return Plain(9); }

    // Runs one callback on the player's thread and waits for its answer.
    int Send(uint32_t kind, uint32_t type, const void* record, void* answer) {
        std::unique_lock<std::mutex> hold(lock_);
        if (kind < 1 || kind > 5 || callbacks_[kind].callback == nullptr) return -1;
        job_ = {kind, type, record, answer, true, 0};
        // The same condition wakes the worker for a job and the sender for its result, so both
        // sides notify all and wait on their own predicate.
        wake_.notify_all();
        wake_.wait(hold, [this] { return !job_.pending; });
        return job_.result;
    }

private:
    struct registered {
        Corvane::EZUPlayerCallback callback = nullptr;
        void* context = nullptr;
    };
    // One slot passed between threads under lock_: Send fills it and sets pending, Run stores the
    // result and clears pending. There is no queue, so one Send must finish before another begins.
    struct job {
        uint32_t kind, type;
        const void* record;
        void* answer;
        bool pending;
        int result;
    };

    uint16_t Plain(int slot) {
        Log(number_, slot, 0, 0, nullptr);
        return Answer(slot, 0);
    }
    void Run() {
        std::unique_lock<std::mutex> hold(lock_);
        for (;;) {
            wake_.wait(hold, [this] { return stopping_ || job_.pending; });
            // Stopping is checked first, so a job still waiting at that moment is not run.
            if (stopping_) return;
            const registered target = callbacks_[job_.kind];
            const job work = job_;
            // The callback runs without the lock, on copies of the target and the job, so it may
            // call RegisterCallback, which takes lock_, without a deadlock.
            hold.unlock();
            const int result = Call(target, work);
            hold.lock();
            job_.result = result;
            job_.pending = false;
            wake_.notify_all();
        }
    }
    // Casts the stored pointer back to the function type its kind stands for, so a callback must
    // have been registered under the kind whose signature it has. Only events use the type, and
    // only the format callback gets the answer record to fill in.
    static int Call(const registered& target, const job& work) {
        using namespace Corvane;
        switch (work.kind) {
            case EZUPlayerCallback_Frame:
                return reinterpret_cast<EZUPlayerFrameFn>(target.callback)(
                    target.context, static_cast<const EZUPlayerVideoFrame*>(work.record));
            case EZUPlayerCallback_Event:
                return reinterpret_cast<EZUPlayerEventFn>(target.callback)(target.context, work.type, work.record);
            case EZUPlayerCallback_Notice:
                return reinterpret_cast<EZUPlayerNoticeFn>(target.callback)(
                    target.context, static_cast<const EZUPlayerNotice*>(work.record));
            case EZUPlayerCallback_Audio:
                return reinterpret_cast<EZUPlayerAudioFn>(target.callback)(
                    target.context, static_cast<const EZUPlayerAudioFrame*>(work.record));
            default:
                return reinterpret_cast<EZUPlayerFormatFn>(target.callback)(
                    target.context, static_cast<const EZUPlayerFormat*>(work.record),
                    static_cast<EZUPlayerFormat*>(work.answer));
        }
    }

    const int number_;
    std::mutex lock_;
    std::condition_variable wake_;
    registered callbacks_[6];
    job job_{};
    bool stopping_ = false;
    // Must stay the last member: Run uses the ones above as soon as the thread is constructed.
    std::thread thread_;
};

fake_player* g_player = nullptr;  // the last one made and not destroyed
// Remembers which hosts are player hosts. EZUDestroySubHost is handed only a void*, which does not
// tell it the class to delete.
std::vector<void*> g_player_hosts;

class fake_player_host final : public Corvane::IEZUPlayerSubHost {
public:
    explicit fake_player_host(int number) : number_(number) {}

    void Reserved0() override {}
    void Reserved1() override {}
    void Reserved2() override {}
    uint16_t Init(uint32_t first, uint32_t second) override {
        if (first != 0 || second != 0) return 3;
        if (fake_ezu.host_init_result != 0) return fake_ezu.host_init_result;
        ++fake_ezu.started_hosts;
        return 0;
    }
    uint16_t Uninit() override {
        --fake_ezu.started_hosts;
        return 0;
    }
    void Reserved5() override {}
    void Reserved6() override {}
    uint16_t CreateObject(Corvane::IEZUPlayer** player) override {
        Log(number_, kFakeEzuCreateObject, 0, 0, player);
        *player = nullptr;
        if (fake_ezu.program.create_object_result != 0) return fake_ezu.program.create_object_result;
        // Player numbers lie above 1000, which keeps their log entries apart from those of the
        // low-numbered hosts and effects.
        g_player = new fake_player(1000 + ++fake_ezu.players_made);
        *player = g_player;
        ++fake_ezu.live_players;
        return 0;
    }
    uint16_t DestroyObject(Corvane::IEZUPlayer** player) override {
        Log(number_, kFakeEzuDestroyObject, 0, 0, player);
        auto* made = static_cast<fake_player*>(*player);
        if (made == nullptr) return kBadArgument;
        // Cleared so that fake_ezu_player_send finds no player instead of a deleted one. It does
        // not fall back to an older player that is still alive.
        if (made == g_player) g_player = nullptr;
        delete made;
        *player = nullptr;
        --fake_ezu.live_players;
        return 0;
    }

private:
    const int number_;
};

}  // namespace

// Lets a test fire a callback as if the module had done so; it reaches only the player made last
// and returns -1 when there is none.
EXPORT int fake_ezu_player_send(uint32_t kind, uint32_t type, const void* record, void* answer) {
    return g_player != nullptr ? g_player->Send(kind, type, record, answer) : -1;
}

// The pointer argument is itself the log callback, not the address of one, and the size must be 4
// whatever the width of a pointer. It has to be set before EZUInitialize for the ready message to
// reach it.
EXPORT uint16_t EZUSetParam(uint32_t id, void* value, uint32_t size) {
    if (id != 0x10001 || size != 4) return 3;
    fake_ezu.log = static_cast<IEZUMonitorLogCallBack*>(value);
    return 0;
}
EXPORT uint16_t EZUInitialize() {
    // A programmed failure neither counts as an initialization nor writes to the log.
    if (fake_ezu.initialize_result != 0) return fake_ezu.initialize_result;
    ++fake_ezu.initialized;
    // The length leaves out the terminator: "agent ready" has 11 characters.
    if (fake_ezu.log != nullptr) fake_ezu.log->Log("agent ready", 11);
    return 0;
}
EXPORT uint16_t EZUUninitialize() {
    ++fake_ezu.uninitialized;
    return 0;
}
EXPORT uint16_t EZUGetParam(uint32_t id, void* buffer, uint32_t size) {
    if (id != 0x40003 || size != 4) return 7;
    const uint32_t value = 0x00C0FFEE;
    std::memcpy(buffer, &value, 4);
    return 0;
}
// Type 2 gives a player host and every other type an effect host. Each is converted to its own
// interface before it becomes a void*. On a programmed failure the result is null, and neither the
// counts nor last_type change.
EXPORT uint16_t EZUCreateSubHost(uint32_t type, void** host) {
    *host = nullptr;
    if (fake_ezu.create_result != 0) return fake_ezu.create_result;
    if (type == 2) {
        *host = static_cast<Corvane::IEZUPlayerSubHost*>(new fake_player_host(++fake_ezu.hosts_made));
        g_player_hosts.push_back(*host);
    } else
        *host = static_cast<Corvane::IEZUSubHost*>(new fake_sub_host(++fake_ezu.hosts_made));
    ++fake_ezu.live_hosts;
    fake_ezu.last_type = type;
    return 0;
}
EXPORT uint16_t EZUDestroySubHost(void** host) {
    const auto player = std::find(g_player_hosts.begin(), g_player_hosts.end(), *host);
    if (player != g_player_hosts.end()) {
        // The entry has to go along with the host: a later effect host could be allocated at the
        // same address and would then be deleted as the wrong class.
        g_player_hosts.erase(player);
        delete static_cast<fake_player_host*>(static_cast<Corvane::IEZUPlayerSubHost*>(*host));
    } else {
        delete static_cast<fake_sub_host*>(static_cast<Corvane::IEZUSubHost*>(*host));
    }
    *host = nullptr;
    --fake_ezu.live_hosts;
    return 0;
}

#endif
