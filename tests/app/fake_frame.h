// Video frames for tests: a frame record holding the values a decoder would set, over an
// I420 picture in memory, and a renderer that records what it is asked.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "source/container.h"
#include "source/frame_attributes.h"
#include "source/frame_keys.h"
#include "source/memory_buffer.h"
#include "source/renderer_interfaces.h"

namespace miravon::test {

// Counts references like a framework object; lives on the test's stack, so the count only
// shows that every reference taken was given back.
class counted {
public:
    uint32_t add() { return ++refs_; }
    // Reaching 0 frees nothing, because the object belongs to the test. Like add(), it returns the
    // count after the change, as Release and AddRef are expected to.
    uint32_t drop() { return --refs_; }
    // Signed, so that one release too many reads as -1 and not as a huge number.
    int32_t refs() const { return refs_.load(); }

private:
    std::atomic<int32_t> refs_{0};
};

// Pixel memory over a vector, answering the memory-buffer slots as the framework's buffers
// do: the vector is the block, and the window of valid data is all of it until a test moves
// its start or sets its length.
class fake_buffer final : public Corvane::IMemoryBuffer {
public:
    // Tests fill this directly. Resizing it may move the memory, which makes pointers handed out
    // earlier by GetBase or GetData invalid.
    std::vector<uint8_t> bytes;
    int32_t QueryInterface(const Corvane::TVNGUID& iid, void** out) override {
        if (out == nullptr) return Corvane::CORVANE_E_POINTER;
        // Only the buffer's own interface and the root one are known; both lead to the same
        // pointer.
        if (!Corvane::IsEqualTvnGuid(iid, Corvane::IID_IMemoryBuffer) &&
            !Corvane::IsEqualTvnGuid(iid, Corvane::IID_ITvnUnknown)) {
            *out = nullptr;
            return Corvane::CORVANE_E_NOINTERFACE;
        }
        *out = static_cast<Corvane::IMemoryBuffer*>(this);
        // The caller receives a counted reference and has to give it back with Release.
        AddRef();
        return Corvane::CORVANE_OK;
    }
    uint32_t AddRef() override { return refs.add(); }
    uint32_t Release() override { return refs.drop(); }
    int32_t GetCapacity(uint32_t* out) override { return Corvane::StoreOut(out, capacity()); }
    int32_t GetBase(uint8_t** out) override { return Corvane::StoreOut(out, bytes.data()); }
    int32_t GetData(uint8_t** out) override { return Corvane::StoreOut(out, bytes.data() + start_); }
    int32_t GetLength(uint32_t* out) override { return Corvane::StoreOut(out, length_ ? *length_ : capacity()); }
    int32_t SetData(uint8_t* data) override {
        // One past the last byte is still accepted, as the place where an empty window would
        // start.
        if (data == nullptr || data < bytes.data() || data > bytes.data() + bytes.size())
            return Corvane::CORVANE_E_INVALIDARG;
        // Kept as an offset, not a pointer, so it stays meaningful when the vector moves its
        // memory.
        start_ = static_cast<size_t>(data - bytes.data());
        return Corvane::CORVANE_OK;
    }
    int32_t SetLength(uint32_t length) override {
        if (length > capacity()) return Corvane::CORVANE_E_INVALIDARG;
        length_ = length;
        return Corvane::CORVANE_OK;
    }
    int32_t GetAllocator(Corvane::IMemoryBufferAllocator** out) override {
        return Corvane::CreateMemoryBufferAllocator(1, out);
    }
    counted refs;

private:
    uint32_t capacity() const { return static_cast<uint32_t>(bytes.size()); }
    size_t start_ = 0;
    // While empty, GetLength follows the size of bytes, so a refilled picture reports its new
    // size. Once SetLength has stored a value, that value stays, whatever happens to bytes.
    std::optional<uint32_t> length_;
};

// A delivered frame: every call reads a locked framework container made from the fields as
// they are at that moment, so tests change a frame by changing its fields.
class fake_frame final : public Corvane::IContainer {
public:
    // An empty optional leaves its key out of the container altogether, which is how a test makes
    // a frame that lacks an attribute.
    std::optional<uint32_t> format = Corvane::VideoPixelFormat_I420;
    // Empty at first: a frame has no size until fill() or the test sets one.
    std::optional<std::pair<uint32_t, uint32_t>> size;
    // Raw bytes, so a test can also store a blob of the wrong length; set_valid_rect() makes a
    // well-formed one.
    std::optional<std::vector<uint8_t>> valid_rect;  // the blob as stored
    // Part of the frame, not allocated, so references to it must be given back before the frame is
    // destroyed.
    fake_buffer buffer;
    // When false, the buffer key is missing from the container while the pixels stay in place.
    bool has_buffer = true;

    // A w × h picture of one colour (Y, U, V), with its size pair.
    static void fill(fake_frame& f, uint32_t w, uint32_t h, uint8_t y, uint8_t u, uint8_t v) {
        f.size = {w, h};
        // The planes follow one another: a 4 × 2 picture has 8 bytes of Y, U up to byte 10 and V
        // up to byte 12. assign() comes first because resize() fills only the bytes it adds;
        // without it old pixels would remain. The fractions are exact for even widths and heights.
        f.buffer.bytes.assign(size_t(w) * h, y);
        f.buffer.bytes.resize(size_t(w) * h * 5 / 4, u);
        f.buffer.bytes.resize(size_t(w) * h * 3 / 2, v);
    }
    void set_valid_rect(int32_t x, int32_t y, int32_t w, int32_t h) {
        // The blob is these four 32-bit integers in native byte order, 16 bytes in the order x, y,
        // width, height.
        const int32_t v[4] = {x, y, w, h};
        valid_rect = std::vector<uint8_t>(sizeof v);
        std::memcpy(valid_rect->data(), v, sizeof v);
    }

    int32_t QueryInterface(const Corvane::TVNGUID&, void** out) override {
        *out = nullptr;
        // Refuses every interface, the root one included, so users of the frame must work with the
        // container pointer they were given.
        return Corvane::CORVANE_E_NOINTERFACE;
    }
    uint32_t AddRef() override { return refs.add(); }
    uint32_t Release() override { return refs.drop(); }

    int32_t GetItem(const Corvane::TVNGUID& k, Corvane::ContainerValue* o) override {
        // The temporary returned by now() lives until the end of this statement, so the container
        // is still there during the call and released after it. The other forwarding calls work
        // the same way.
        return now()->GetItem(k, o);
    }
    int32_t SetItem(const Corvane::TVNGUID& k, const Corvane::ContainerValue* v) override {
        // Goes to the temporary container, not to the fields, so nothing written through the
        // interface is seen by a later read.
        return now()->SetItem(k, v);
    }
    int32_t GetItemType(const Corvane::TVNGUID& k, uint32_t* o) override { return now()->GetItemType(k, o); }
    int32_t GetItemByIndex(uint32_t i, Corvane::TVNGUID* k, Corvane::ContainerValue* o) override {
        return now()->GetItemByIndex(i, k, o);
    }
    int32_t GetCount(uint32_t* o) override { return now()->GetCount(o); }
    int32_t CopyAllItems(Corvane::IContainer* t) override { return now()->CopyAllItems(t); }
    int32_t DeleteAllItems() override { return now()->DeleteAllItems(); }
    int32_t DeleteItem(const Corvane::TVNGUID& k) override { return now()->DeleteItem(k); }
    // Nothing to do: the containers that answer the other calls are locked as they are made.
    int32_t Lock() override { return Corvane::CORVANE_OK; }
    int32_t GetBool(const Corvane::TVNGUID& k, uint8_t* o) override { return now()->GetBool(k, o); }
    int32_t SetBool(const Corvane::TVNGUID& k, uint8_t v) override { return now()->SetBool(k, v); }
    int32_t GetUInt32(const Corvane::TVNGUID& k, uint32_t* o) override { return now()->GetUInt32(k, o); }
    int32_t SetUInt32(const Corvane::TVNGUID& k, uint32_t v) override { return now()->SetUInt32(k, v); }
    int32_t GetPair(const Corvane::TVNGUID& k, uint32_t o[2]) override { return now()->GetPair(k, o); }
    int32_t SetPair(const Corvane::TVNGUID& k, uint32_t a, uint32_t b) override {
        return now()->SetPair(k, a, b);
    }
    int32_t GetFloat(const Corvane::TVNGUID& k, float* o) override { return now()->GetFloat(k, o); }
    int32_t SetFloat(const Corvane::TVNGUID& k, float v) override { return now()->SetFloat(k, v); }
    int32_t GetDouble(const Corvane::TVNGUID& k, double* o) override { return now()->GetDouble(k, o); }
    int32_t SetDouble(const Corvane::TVNGUID& k, double v) override { return now()->SetDouble(k, v); }
    int32_t GetBlobSize(const Corvane::TVNGUID& k, uint32_t* o) override { return now()->GetBlobSize(k, o); }
    int32_t GetBlob(const Corvane::TVNGUID& k, void* b, uint32_t n, uint32_t* o) override {
        return now()->GetBlob(k, b, n, o);
    }
    int32_t SetBlob(const Corvane::TVNGUID& k, const void* d, uint32_t n) override {
        return now()->SetBlob(k, d, n);
    }
    int32_t GetUnknown(const Corvane::TVNGUID& k, const Corvane::TVNGUID& iid, void** o) override {
        // The buffer belongs to this object and not to the temporary container, so the pointer
        // handed out remains usable after the container is gone.
        return now()->GetUnknown(k, iid, o);
    }
    int32_t SetUnknown(const Corvane::TVNGUID& k, Corvane::ITvnUnknown* v) override {
        return now()->SetUnknown(k, v);
    }
    int32_t GetPointer(const Corvane::TVNGUID& k, void** o) override { return now()->GetPointer(k, o); }
    int32_t SetPointer(const Corvane::TVNGUID& k, void* v) override { return now()->SetPointer(k, v); }
    // Counts references to the frame itself; those to its pixels are counted in buffer.refs.
    counted refs;

private:
    // Builds the container from the fields on every call, so a changed field shows in the very
    // next read, with no cached state to refresh.
    Corvane::CTvnPtr<Corvane::IContainer> now() {
        Corvane::IContainer* c = nullptr;
        Corvane::CreateContainer(&c);
        Corvane::CTvnPtr<Corvane::IContainer> frame(c);
        if (format) frame->SetUInt32(Corvane::VFKEY_FORMAT, *format);
        if (size) frame->SetPair(Corvane::VFKEY_SIZE, size->first, size->second);
        if (valid_rect)
            frame->SetBlob(Corvane::VFKEY_VALID_RECT, valid_rect->data(),
                           static_cast<uint32_t>(valid_rect->size()));
        if (has_buffer) frame->SetUnknown(Corvane::VFKEY_BUFFER, &buffer);
        // Last, because the keys above have to be stored before the container is closed to
        // changes.
        frame->Lock();
        return frame;
    }
};

// A one-colour I420 frame as the receiver's video source makes them: a framework container
// with its own memory buffer and a timestamp. Renderers keep such frames by reference.
inline Corvane::CTvnPtr<Corvane::IContainer> solid_video_frame(uint32_t w, uint32_t h, uint8_t y, uint8_t u,
                                                               uint8_t v) {
    Corvane::IContainer* made = nullptr;
    Corvane::CreateContainer(&made);
    Corvane::CTvnPtr<Corvane::IContainer> frame(made);
    Corvane::IMemoryBuffer* buffer = nullptr;
    // Without a container the result is null; without a buffer it is a container with no
    // attributes set.
    if (!frame || Corvane::CreateMemoryBuffer(16, w * h * 3 / 2, &buffer) != Corvane::CORVANE_OK) return frame;
    // Gives up the local reference on return, so the frame needs its own, which it gets from
    // SetVideoFrameBuffer below.
    const Corvane::CTvnPtr<Corvane::IMemoryBuffer> held(buffer);
    uint8_t* data = nullptr;
    buffer->GetData(&data);
    // Same plane layout as fake_frame::fill: for 4 × 2, Y takes bytes 0 to 7, U 8 and 9, V 10 and
    // 11.
    std::memset(data, y, size_t(w) * h);
    std::memset(data + size_t(w) * h, u, size_t(w) * h / 4);
    std::memset(data + size_t(w) * h * 5 / 4, v, size_t(w) * h / 4);
    Corvane::SetVideoFrameFormat(frame.get(), Corvane::VideoPixelFormat_I420);
    Corvane::SetVideoFrameSize(frame.get(), w, h);
    Corvane::SetVideoFrameTimestamp(frame.get(), 1);
    Corvane::SetVideoFrameBuffer(frame.get(), buffer);
    return frame;
}

// A renderer that records the calls it gets, in order.
class recording_renderer final : public Corvane::IVideoRenderer,
                                 public Corvane::IVideoRendererWin,
                                 public Corvane::IVideoInputQuery {
public:
    // These two switches decide which optional interfaces QueryInterface admits to, so a test can
    // play a renderer that lacks one. Set them before the renderer is handed over.
    bool answers_win = true;
    bool answers_query = false;
    uint32_t hint[2] = {0, 0};
    // What Deliver answers; set an error here to play a renderer that refuses frames.
    int32_t deliver_result = Corvane::CORVANE_OK;

    // Returns a copy made under the lock, so a test can look through it while another thread is
    // still recording.
    std::vector<std::string> calls() {
        std::lock_guard hold(lock_);
        return calls_;
    }
    uint32_t background = 0;
    uint32_t fit_mode = 99;

    int32_t QueryInterface(const Corvane::TVNGUID& iid, void** out) override {
        // With a switch off, its id matches no later branch and ends in "no interface". The casts
        // matter: the three base classes sit at different addresses within the object, so the
        // pointer stored must be that of the interface asked for.
        if (Corvane::IsEqualTvnGuid(iid, Corvane::IID_IVideoRendererWin) && answers_win) {
            *out = static_cast<Corvane::IVideoRendererWin*>(this);
        } else if (Corvane::IsEqualTvnGuid(iid, Corvane::IID_IVideoInputQuery) && answers_query) {
            *out = static_cast<Corvane::IVideoInputQuery*>(this);
        } else if (Corvane::IsEqualTvnGuid(iid, Corvane::IID_IVideoRenderer) ||
                   Corvane::IsEqualTvnGuid(iid, Corvane::IID_IVideoInput)) {
            *out = static_cast<Corvane::IVideoRenderer*>(this);
        } else {
            *out = nullptr;
            return Corvane::CORVANE_E_NOINTERFACE;
        }
        AddRef();
        return Corvane::CORVANE_OK;
    }
    // This one override serves all three interfaces, so references taken through any of them share
    // a single count.
    uint32_t AddRef() override { return refs.add(); }
    uint32_t Release() override { return refs.drop(); }
    int32_t Deliver(Corvane::IContainer*) override {
        // Recorded before the result is chosen, so a refused frame appears in calls() too. The
        // frame itself is not kept.
        record("Deliver");
        return deliver_result;
    }
    int32_t ClearFrame() override { return record("ClearFrame"); }
    int32_t Repaint() override { return record("Repaint"); }
    // The four colour bytes read as one native 32-bit value (0xFF000000: opaque black).
    int32_t SetBkColor(const uint8_t* rgba) override {
        // Copying the bytes avoids any demand on the pointer's alignment. On a little-endian
        // machine the bytes 0, 0, 0, 255 read as 0xFF000000.
        std::memcpy(&background, rgba, sizeof background);
        return record("SetBkColor");
    }
    int32_t SetFitMode(uint32_t mode) override {
        fit_mode = mode;
        return record("SetFitMode");
    }
    int32_t OnDisplayChange() override { return record("OnDisplayChange"); }
    int32_t OnSize() override { return record("OnSize"); }
    // What the program does not call answers that it is not there.
    int32_t SetOverlayPic(uint32_t, const Corvane::RenderPicDesc*) override { return kNotHere; }
    // These slots leave no entry in calls(), so a call to one of them shows only in the result its
    // caller gets.
    int32_t RemoveOverlayPic(uint32_t) override { return kNotHere; }
    int32_t GetOverlayPic(uint32_t, Corvane::RenderPicDesc*) override { return kNotHere; }
    int32_t Lock() override { return kNotHere; }
    int32_t Unlock() override { return kNotHere; }
    int32_t GetBkColor(uint8_t*) override { return kNotHere; }
    int32_t SetUnderlayPic(uint32_t, const Corvane::RenderPicDesc*) override { return kNotHere; }
    int32_t RemoveUnderlayPic(uint32_t) override { return kNotHere; }
    int32_t GetUnderlayPic(uint32_t, Corvane::RenderPicDesc*) override { return kNotHere; }
    int32_t GetFitMode(uint32_t*) override { return kNotHere; }
    int32_t SetDrawOptions(uint8_t, uint8_t) override { return kNotHere; }
    int32_t GetDrawOptions(uint8_t*, uint8_t*) override { return kNotHere; }
    int32_t ResetDrawContext(uint32_t) override { return kNotHere; }
    int32_t IsHardwareDraw(uint32_t*) override { return kNotHere; }
    int32_t SetMode(uint32_t) override { return kNotHere; }
    int32_t GetMode(uint32_t*) override { return kNotHere; }
    int32_t SetFlags(uint32_t) override { return kNotHere; }
    int32_t GetFlags(uint32_t*) override { return kNotHere; }
    // Answers from hint without recording, so asking for it does not disturb the expected order of
    // calls.
    int32_t QueryInputHint(uint32_t out[2]) override {
        out[0] = hint[0];
        out[1] = hint[1];
        return Corvane::CORVANE_OK;
    }
    counted refs;

private:
    static constexpr int32_t kNotHere = Corvane::CORVANE_E_NOTIMPL;
    // Returns success so that a slot can record and answer in one statement; Deliver ignores that
    // and returns its own result.
    int32_t record(const char* call) {
        std::lock_guard hold(lock_);
        calls_.emplace_back(call);
        return Corvane::CORVANE_OK;
    }
    // Guards calls_ alone; background and fit_mode are written outside it, before the call is
    // recorded.
    std::mutex lock_;
    std::vector<std::string> calls_;
};

}  // namespace miravon::test
