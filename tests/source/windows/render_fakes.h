// Scripted draw contexts for the render-context and render-object tests: a fake answers the
// Direct3D 11, Direct3D 9 or GDI interfaces, plays a scripted sequence of device states and
// writes every call that matters into a shared log; its pictures record what they were
// asked. The maker seam and the facts source are set for a test's scope and restored after.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "os/sysinfo.h"
#include "source/frame_attributes.h"
#include "source/windows/render_context.h"
#include "source/windows/render_objects.h"

namespace Corvane::test {

// Only the GDI back-end behind the draw-context seam for its scope, for tests whose windows
// must show exactly what our own drawing code draws (the default maker makes the graphics
// device's contexts, whose filtering differs).
struct GdiBackend {
    // The maker answers false for every back-end but GDI, so whatever order the code under test
    // tries them in, only a GDI request reaches the default maker.
    GdiBackend() {
        SetDrawContextMaker([](DrawBackend backend, const DrawContextArgs& args, IDrawContext** out) {
            return backend == DrawBackend_Gdi && MakeDefaultDrawContext(backend, args, out);
        });
    }
    // This clears the seam and does not put back a maker that was set before. Scopes that set the
    // maker must therefore not be nested: the inner one's end would also drop the outer one's
    // maker.
    ~GdiBackend() { SetDrawContextMaker({}); }
    // A copy's destructor would clear the maker while the first object is still in scope.
    GdiBackend(const GdiBackend&) = delete;
    GdiBackend& operator=(const GdiBackend&) = delete;
};

// Takes over one reference without adding its own and gives it up at scope end. The caller must
// not release the same reference as well.
template <class T>
struct Owned {
    T* p = nullptr;
    Owned() = default;
    explicit Owned(T* adopted) : p(adopted) {}
    Owned(const Owned&) = delete;
    Owned& operator=(const Owned&) = delete;
    ~Owned() {
        if (p) p->Release();
    }
    T* operator->() const { return p; }
    // For calls that return a new object through a pointer argument. A pointer already held would
    // be overwritten without a Release, so use it only while the holder is empty.
    T** out() { return &p; }
};

// Words joined by spaces.
struct CallLog {
    std::string text;
    // The space goes in only between words: "Reset" and then "state" give "Reset state". Tests can
    // compare the whole text without trimming.
    void add(const std::string& word) { text += (text.empty() ? "" : " ") + word; }
    // Reading also empties the log, so the next check sees just the calls made after this one.
    std::string take() { return std::exchange(text, {}); }
};

// What a picture was asked, in counts and last arguments.
class FakePicture final : public CTvnUnknown, public IDrawPicture, public IDrawPicture_AlphaMask {
public:
    FakePicture(uint32_t format, CorvaneSize size, CorvaneRect source, uint32_t uploadMode, uint32_t kind,
                bool mask)
        : format(format), size(size), source(source), uploadMode(uploadMode), kind(kind), hasMask(mask) {}

    // The mask interface is answered only for a picture created with a mask, so code that probes
    // for it can be tested both ways. The casts pick the right base subobject, since the object
    // has several interface pointers.
    int32_t QueryInterface(const TVNGUID& iid, void** out) override {
        if (out == nullptr) return CORVANE_E_POINTER;
        if (IsEqualTvnGuid(iid, IID_IDrawPicture)) return CopyOut(static_cast<IDrawPicture*>(this), out);
        if (hasMask && IsEqualTvnGuid(iid, IID_IDrawPicture_AlphaMask))
            return CopyOut(static_cast<IDrawPicture_AlphaMask*>(this), out);
        return CTvnUnknown::QueryInterface(iid, out);
    }
    // Both interfaces share the one count in CTvnUnknown, so a reference taken through either
    // keeps the whole picture alive.
    uint32_t AddRef() override { return CTvnUnknown::AddRef(); }
    uint32_t Release() override { return CTvnUnknown::Release(); }

    // Only the address is kept, not the pixels. Compare lastContent with a known pointer, but
    // don't read through it once the caller's buffer may be gone.
    int32_t UpdateContent(const void* content) override {
        ++uploads;
        lastContent = content;
        // A 1×1 BGRX32 picture has exactly one four-byte pixel, so its colour can be copied. For
        // other shapes the content is not read at all.
        if (format == DrawPixelFormat_BGRX32 && size == CorvaneSize{1, 1}) std::memcpy(lastPixel, content, 4);
        return 1;
    }
    int32_t SetDrawFlags(uint32_t value) override {
        flags = value;
        return CORVANE_OK;
    }
    // Rotation, alpha and destination are those of the latest call. The source rectangle and the
    // flips are dropped, and the void cast just keeps them from being reported as unused.
    int32_t Draw(const CorvaneRect& src, uint32_t rotation, uint8_t vflip, uint8_t hflip, uint8_t alpha,
                 const CorvaneRect& dst) override {
        ++draws;
        lastRotation = rotation;
        lastAlpha = alpha;
        lastDest = dst;
        (void)src, (void)vflip, (void)hflip;
        return CORVANE_OK;
    }
    // Separate from the alpha given to Draw: this one lands in blend, that one in lastAlpha, so a
    // test can tell which way a value came.
    int32_t SetAlphaBlend(uint8_t value) override {
        ++blends;
        blend = value;
        return CORVANE_OK;
    }
    int32_t Render() override {
        ++renders;
        return CORVANE_OK;
    }
    // As with the content, the plane's address is kept and its bytes are not read.
    int32_t UpdateAlphaMask(const uint8_t* plane) override {
        ++maskUploads;
        lastMask = plane;
        return 1;
    }

    // The creation arguments. They are const, so they still show what the context was asked for
    // after later uploads and draws.
    const uint32_t format;
    const CorvaneSize size;
    const CorvaneRect source;
    const uint32_t uploadMode;
    const uint32_t kind;
    const bool hasMask;
    int uploads = 0, draws = 0, blends = 0, renders = 0, maskUploads = 0;
    uint32_t flags = 0, lastRotation = 0;
    uint8_t blend = 0, lastAlpha = 0;
    uint8_t lastPixel[4] = {};
    CorvaneRect lastDest;
    const void* lastContent = nullptr;
    const uint8_t* lastMask = nullptr;
};

// Decides which device interfaces a fake context answers to and which kind it reports.
enum class FakeApi { D3d11, D3d9, D3d9Ex, Gdi };

// Every picture a fake context made, in order; the pictures stay alive for inspection.
struct PictureLog {
    std::vector<CTvnPtr<FakePicture>> pictures;
    // Null when no picture was made yet. The pointer is borrowed from the log, so the caller must
    // not release it.
    FakePicture* last() const { return pictures.empty() ? nullptr : pictures.back().get(); }
    // Sums over replaced pictures too, so a render made before a picture was recreated still
    // counts.
    int renders() const {
        int n = 0;
        for (const auto& p : pictures)
            n += p->renders;
        return n;
    }
};

// One object implements the interfaces of all the device kinds, and QueryInterface admits only to
// those that fit api_. A D3d9 fake thus has the Direct3D 11 methods, but a query cannot reach
// them.
class FakeDrawContext final : public CTvnUnknown,
                              public IDrawContext,
                              public IDrawContextAccel,
                              public IDrawContextD3d11,
                              public IDrawContextD3d9,
                              public IDrawContextGDI,
                              public IDrawContext_AlphaMaskSupport {
public:
    // The log and the picture list are borrowed and must outlive the context. The state script is
    // the context's own, so using it up affects no other context.
    FakeDrawContext(FakeApi api, CallLog* log, PictureLog* pictures, std::deque<uint32_t> states)
        : api_(api), log_(log), pictures_(pictures), states_(std::move(states)) {}

    // Every fake answers IDrawContext and the alpha mask support. The accel interface goes with
    // D3d11 alone, while D3d9 and D3d9Ex answer the same device interface and differ only in
    // GetDeviceKind.
    int32_t QueryInterface(const TVNGUID& iid, void** out) override {
        if (out == nullptr) return CORVANE_E_POINTER;
        if (IsEqualTvnGuid(iid, IID_IDrawContext)) return CopyOut(static_cast<IDrawContext*>(this), out);
        if (IsEqualTvnGuid(iid, IID_IDrawContext_AlphaMaskSupport))
            return CopyOut(static_cast<IDrawContext_AlphaMaskSupport*>(this), out);
        if (api_ == FakeApi::D3d11 && IsEqualTvnGuid(iid, IID_IDrawContextAccel))
            return CopyOut(static_cast<IDrawContextAccel*>(this), out);
        if (api_ == FakeApi::D3d11 && IsEqualTvnGuid(iid, IID_IDrawContextD3d11))
            return CopyOut(static_cast<IDrawContextD3d11*>(this), out);
        if ((api_ == FakeApi::D3d9 || api_ == FakeApi::D3d9Ex) && IsEqualTvnGuid(iid, IID_IDrawContextD3d9))
            return CopyOut(static_cast<IDrawContextD3d9*>(this), out);
        if (api_ == FakeApi::Gdi && IsEqualTvnGuid(iid, IID_IDrawContextGDI))
            return CopyOut(static_cast<IDrawContextGDI*>(this), out);
        return CTvnUnknown::QueryInterface(iid, out);
    }
    uint32_t AddRef() override { return CTvnUnknown::AddRef(); }
    uint32_t Release() override { return CTvnUnknown::Release(); }

    // This is the one drawing call that is logged. FillRect, SetClipRect, BeginDraw and EndDraw
    // stay silent, so expected log texts don't depend on how often those run.
    int32_t SetViewRect(const CorvaneRect&) override {
        log_->add("SetViewRect");
        return CORVANE_OK;
    }
    // The unnamed second argument is not recorded, so a picture cannot show what was passed there.
    int32_t CreateDrawPicture(uint32_t format, uint32_t, const CorvaneSize& size, const CorvaneRect& source,
                              uint32_t uploadMode, uint32_t kind, IDrawPicture** out) override {
        return Make(format, size, source, uploadMode, kind, false, out);
    }
    int32_t FillRect(const CorvaneRect&, const uint8_t*) override { return CORVANE_OK; }
    int32_t SetClipRect(const CorvaneRect&) override { return CORVANE_OK; }
    int32_t BeginDraw() override { return CORVANE_OK; }
    int32_t EndDraw() override { return 1; }

    // A fixed pair, the same for every fake, so all fake contexts appear to sit on one adapter.
    // Both pointers must be valid.
    int32_t GetAdapterLuid(int32_t* high, uint32_t* low) override {
        *high = 7;
        *low = 9;
        return CORVANE_OK;
    }
    // The caller gives no upload mode here, so the picture records 1.
    int32_t CreateAccelDrawPicture(uint32_t format, uint32_t, const CorvaneSize& size,
                                   const CorvaneRect& source, uint32_t kind, IDrawPicture** out) override {
        return Make(format, size, source, 1, kind, false, out);
    }
    // The caller gives no kind here, so the picture records 0. The mask flag makes the picture
    // answer IDrawPicture_AlphaMask.
    int32_t CreateAlphaMaskDrawPicture(uint32_t format, uint32_t, const CorvaneSize& size,
                                       const CorvaneRect& source, uint32_t uploadMode,
                                       IDrawPicture** out) override {
        return Make(format, size, source, uploadMode, 0, true, out);
    }

    // Both device interfaces: the next scripted state, the last one repeating.
    uint32_t GetDeviceState(uint32_t* state) override {
        log_->add("state");
        *state = states_.empty() ? 0 : states_.front();
        // The last state is never removed: a script of 2, 5 answers 2, 5, 5 and so on. An empty
        // script answers 0 each time.
        if (states_.size() > 1) states_.pop_front();
        return CORVANE_OK;
    }
    // Only logs. The script is not touched, so the state reported after a recreate or a reset is
    // simply the next one the test listed.
    int32_t RecreateDevice() override {
        log_->add("Recreate");
        return CORVANE_OK;
    }
    int32_t GetDeviceKind(uint32_t* kind) override {
        *kind = api_ == FakeApi::D3d9Ex ? 1 : 0;
        return CORVANE_OK;
    }
    int32_t ResetDevice() override {
        log_->add("Reset");
        return CORVANE_OK;
    }
    // The fake has no bitmap of its own: it hands back what the caller's pointer already holds, or
    // null when given no pointer.
    os::gdi::bitmap* GetBitmap(os::gdi::bitmap** out) override { return out ? *out : nullptr; }

private:
    // All three creating methods end here, so each successful creation appears in the picture log,
    // in call order.
    int32_t Make(uint32_t format, CorvaneSize size, CorvaneRect source, uint32_t uploadMode, uint32_t kind,
                 bool mask, IDrawPicture** out) {
        // Refused before anything is allocated: the log gains no picture and the out pointer stays
        // as it was.
        if (format == 0 || format > kDrawPixelFormatLast) return CORVANE_E_INVALIDARG;
        auto* picture = new FakePicture(format, size, source, uploadMode, kind, mask);
        picture->AddRef();
        pictures_->pictures.emplace_back(picture);
        // This reference goes to the caller. When the caller releases it, the logged picture is
        // still there to inspect.
        picture->AddRef();
        *out = picture;
        return CORVANE_OK;
    }

    FakeApi api_;
    CallLog* log_;
    PictureLog* pictures_;
    std::deque<uint32_t> states_;
};

// Sets the maker seam and the facts for its scope. Back-ends listed in `failing` refuse;
// the others make fakes with `states` as their script. Every attempt is logged by name.
class ScriptedBackends {
public:
    ScriptedBackends() {
        // Both lambdas read the members through this at each call, so a test may change facts,
        // failing or states after construction and the next call sees it.
        SetRenderFactsSource([this] { return facts; });
        SetDrawContextMaker([this](DrawBackend backend, const DrawContextArgs& args, IDrawContext** out) {
            // Indexed by the enumerator's value, so the names must stay in the order of
            // DrawBackend, with one for each back-end.
            static const char* const kNames[] = {"D3d11", "D3d11Flip", "D3d9Ex", "D3d9", "Gdi"};
            std::string name = kNames[backend];
            // GDI attempts carry the vsync choice: "Gdi1" with it, "Gdi0" without.
            if (backend == DrawBackend_Gdi) name += args.vsync ? "1" : "0";
            log.add(name);
            // The check comes after logging, so a refused attempt still shows in the log and a
            // test can follow the whole fallback order.
            if (failing.count(backend) != 0) return false;
            // D3d11 and D3d11Flip both give a D3d11 fake, so only the logged name tells them
            // apart.
            const FakeApi api = backend == DrawBackend_Gdi      ? FakeApi::Gdi
                                : backend == DrawBackend_D3d9Ex ? FakeApi::D3d9Ex
                                : backend == DrawBackend_D3d9   ? FakeApi::D3d9
                                                                : FakeApi::D3d11;
            // The script is copied, so each new context starts again at its first state. The log
            // and the picture list are shared, so calls from several contexts stand there in the
            // order they happened.
            auto* context = new FakeDrawContext(api, &log, &pictures, states);
            context->AddRef();
            *out = context;
            return true;
        });
    }
    // Both seams hold lambdas that point at this object, so they must be cleared before it goes.
    // Contexts point at its log and pictures and must be released earlier still.
    ~ScriptedBackends() {
        SetDrawContextMaker({});
        SetRenderFactsSource({});
    }
    // The installed lambdas point at this very object, so a copy would not be the one they read.
    ScriptedBackends(const ScriptedBackends&) = delete;
    ScriptedBackends& operator=(const ScriptedBackends&) = delete;

    RenderFacts facts;
    std::set<DrawBackend> failing;
    std::deque<uint32_t> states;
    CallLog log;
    PictureLog pictures;
};

// A render object that logs its release and restore by kind.
class LoggingRenderObj final : public IRenderObjWin {
public:
    // With kind 3 the log reads "rel3" for a release and "res3" for a restore, which shows the
    // order across several objects.
    LoggingRenderObj(CallLog* log, uint32_t kind) : log_(log), kind_(kind) {}
    void ReleaseDeviceObjects() override { log_->add("rel" + std::to_string(kind_)); }
    bool RestoreDeviceObjects() override {
        log_->add("res" + std::to_string(kind_));
        return true;
    }

private:
    CallLog* log_;
    uint32_t kind_;
};

// Frames, screen-share frames, cursors and buffers, each with one reference held here.
struct Frames {
    // Declared before keep, so it is destroyed after it: the buffers are let go while the
    // allocator is still held.
    Owned<IMemoryBufferAllocator> allocator;
    std::vector<CTvnPtr<ITvnUnknown>> keep;

    Frames() { EXPECT_TRUE(CreatePlainFrameAllocator(allocator.out())); }

    // The returned pointer is borrowed: keep holds the reference, so the buffer lives as long as
    // this object and the caller must not release it.
    IMemoryBuffer* Buffer(uint32_t length, uint8_t fill = 0x80) {
        IMemoryBuffer* buffer = nullptr;
        EXPECT_EQ(allocator->Alloc(length, &buffer), CORVANE_OK);
        uint8_t* data = nullptr;
        buffer->GetData(&data);
        std::memset(data, fill, length);
        keep.emplace_back(buffer);
        return buffer;
    }
    // Borrowed in the same way as a buffer. The frame starts with no attributes set.
    IContainer* Container() {
        IContainer* frame = nullptr;
        EXPECT_TRUE(CreateFrameContainer(&frame));
        keep.emplace_back(frame);
        return frame;
    }
};

// A video frame as the rows of the reuse table describe it.
struct VideoFrameShape {
    uint32_t format = VideoPixelFormat_I420;
    uint32_t flag = 0;
    uint32_t width = 64, height = 32;
    // Does not follow width and height. A shape of another size must set this too, or it keeps the
    // 64 × 32 rectangle.
    TvnRect valid{0, 0, 64, 32};
    uint32_t rotation = 0;
    uint32_t timestamp = 1;
    IMemoryBuffer* buffer = nullptr;
    ITvnUnknown* accel = nullptr;
    bool dcc = false;
};

inline IContainer* MakeVideoFrame(Frames& f, const VideoFrameShape& s) {
    IContainer* frame = f.Container();
    SetVideoFrameFormat(frame, s.format);
    SetVideoFrameFormatFlag(frame, s.flag);
    SetVideoFrameSize(frame, s.width, s.height);
    SetVideoFrameValidRect(frame, s.valid);
    SetVideoFrameRotation(frame, s.rotation);
    SetVideoFrameTimestamp(frame, s.timestamp);
    // An accelerated frame wins when both are given, and with neither the frame gets no pixel
    // source.
    if (s.accel)
        SetVideoFrameAccelFrame(frame, s.accel);
    else if (s.buffer)
        SetVideoFrameBuffer(frame, s.buffer);
    // Without dcc the key is left unset rather than set to false.
    if (s.dcc) frame->SetBool(VFKEY_DOUBLING_REQUEST, 1);
    return frame;
}

struct AsFrameShape {
    uint32_t format = 2;  // BGRA
    uint32_t width = 16, height = 16;
    uint32_t id = 1;
    IMemoryBuffer* buffer = nullptr;
};
inline IContainer* MakeAsFrame(Frames& f, const AsFrameShape& s) {
    IContainer* frame = f.Container();
    SetASFrameFormat(frame, s.format);
    SetASFrameFormatFlag(frame, 1);
    SetASFrameSize(frame, s.width, s.height);
    // The whole frame is valid: a 16 × 16 shape gives 0, 0, 16, 16.
    SetASFrameValidRect(frame, {0, 0, int32_t(s.width), int32_t(s.height)});
    SetASFrameId(frame, s.id);
    // Set even when null, unlike the buffer of MakeVideoFrame.
    SetASFrameBuffer(frame, s.buffer);
    return frame;
}

// A screen-share frame of one colour that owns its pixels, with a picture size.
inline IContainer* SolidAsFrame(Frames& f, uint32_t w, uint32_t h, uint32_t bgra, uint32_t pictureW,
                                uint32_t pictureH, uint32_t id = 1) {
    // Four bytes a pixel and no padding between rows: 8 × 2 pixels take 64 bytes. The product must
    // fit in 32 bits.
    IMemoryBuffer* buffer = f.Buffer(w * h * 4);
    uint8_t* data = nullptr;
    buffer->GetData(&data);
    // The colour is copied as it lies in memory, low byte first on Windows: 0xFF112233 becomes 33
    // 22 11 FF, so blue is 0x33 and alpha 0xFF.
    for (uint32_t i = 0; i < w * h; ++i)
        std::memcpy(data + i * 4, &bgra, 4);
    // The values fill AsFrameShape by position, so a change to its field order must be carried
    // over here.
    IContainer* frame = MakeAsFrame(f, {ASPixelFormat_BGRA, w, h, id, buffer});
    SetASFrameTimestamp(frame, 1);
    SetASFramePictureSize(frame, pictureW, pictureH);
    SetASFrameSourceSize(frame, pictureW, pictureH);
    // Locked after the last setter, when the frame is complete.
    frame->Lock();
    return frame;
}

}  // namespace Corvane::test
