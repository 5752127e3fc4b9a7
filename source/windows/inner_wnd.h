// Inner windows: one view composed of several pictures. A manager owns a tree of rectangles
// placed relative to their parents, each with a background colour, three layers of bitmap
// pictures and, for the typed windows, a frame. Callers name every window by an opaque
// pointer-sized key. One repaint is a prepare pass, which creates or updates the render
// objects of every visible window in a render context, then a draw pass, which draws them in
// z-order, each window clipped to its parent's visible part. The same tree can also be drawn
// into a memory context for a snapshot, so every window keeps one set of render objects per
// draw target.
//
// Render objects of windows and pictures that go away while the tree lives are not released
// on the spot: they wait in a queue that the next PrepareDraw empties, so every release
// happens where the owner draws while keyed operations may change the tree in between.
//
// No locks: the owner serialises every call.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "source/buffer_pool.h"
#include "source/windows/render_objects.h"

namespace Corvane {

using InnerWndKey = uintptr_t;  // 0 is no window

enum DrawTarget : uint32_t {
    DrawTarget_Window = 0,  // the owner's render context
    DrawTarget_Memory = 1,  // a snapshot's memory context
};
inline constexpr uint32_t kDrawTargetCount = 2;

enum InnerPicPlace : uint32_t {
    InnerPicPlace_UnderContent = 0,
    InnerPicPlace_OverContent = 1,   // and under the children
    InnerPicPlace_OverChildren = 2,
};
inline constexpr uint32_t kInnerPicPlaceCount = 3;

enum InnerWndType : uint32_t {
    InnerWndType_Plain = 0,
    InnerWndType_Video = 1,
    InnerWndType_Share = 2,
};

enum InnerWndFlags : uint32_t {
    InnerWndFlag_Blend = 1u << 0,         // content blended over a background that is always filled
    InnerWndFlag_NoBackground = 1u << 1,  // the background colour is never drawn
};

// Red, green, blue, alpha in memory.
struct CorvaneColor {
    uint8_t rgba[4] = {};
    bool operator==(const CorvaneColor&) const = default;
};

// Where a picture goes in its window. Edges are inclusive offsets in pixels, each measured
// from the window's left or top edge, or (anchor bit set) back from its right or bottom edge.
enum RenderPicAnchor : uint32_t {
    RenderPicAnchor_LeftFromRight = 1u << 0,
    RenderPicAnchor_RightFromRight = 1u << 1,
    RenderPicAnchor_TopFromBottom = 1u << 2,
    RenderPicAnchor_BottomFromBottom = 1u << 3,
};
struct RenderPicDesc {
    void* handle = nullptr;  // the caller's; kept and handed back, never used here
    uint32_t anchor = 0;
    int32_t left = 0, top = 0, right = 0, bottom = 0;
    uint8_t alpha = 255;
};

// The destination of a picture placed by `desc` in the absolute window rect `window`.
CorvaneRect CalcPicPlacement(const CorvaneRect& window, const RenderPicDesc& desc);

class CInnerWnd;
class CInnerWndForVideo;
class CInnerWndForAs;
class ICustomizedDrawToCallback;

// What inner windows register with. Not counted.
class IInnerWndMgr {
public:
    virtual ~IInnerWndMgr() = default;
    virtual bool Register(InnerWndKey key, CInnerWnd* window) = 0;  // false when the key is taken
    virtual bool Unregister(InnerWndKey key) = 0;                    // false when absent
};

// Takes over one reference to a render object that has to be released where the owner draws.
class IRenderObjCollector {
public:
    virtual ~IRenderObjCollector() = default;
    virtual void CollectRenderObj(IRenderObj* object) = 0;
};

// The render object of one target, made by `create` on first use; null when it cannot be.
template <class T>
T* RenderObjFor(CTvnPtr<T>& slot, IRenderContext* context, int32_t (IRenderContext::*create)(T**)) {
    if (!slot) {
        T* made = nullptr;
        if ((context->*create)(&made) != CORVANE_OK || made == nullptr) return nullptr;
        slot = CTvnPtr<T>(made);
    }
    return slot.get();
}

// Hands the render objects of every target to `collector`.
template <class T, size_t N>
void CollectRenderObjs(IRenderObjCollector* collector, CTvnPtr<T> (&slots)[N]) {
    for (auto& slot : slots)
        if (slot) collector->CollectRenderObj(slot.Detach());
}

// One picture of a layer: 32-bit premultiplied pixels, rows of width × 4 bytes.
class CInnerPic {
public:
    CInnerPic(IRenderObjCollector* collector, const RenderPicDesc& desc, CSimpleBuffer* buffer, uint32_t width,
              uint32_t height);
    virtual ~CInnerPic();  // hands its render pictures to the collector
    CInnerPic(const CInnerPic&) = delete;
    CInnerPic& operator=(const CInnerPic&) = delete;

    bool Update(const CorvaneRect& window, IRenderContext* context, uint32_t target);
    void Draw(uint32_t target);
    void ReleaseTarget(uint32_t target);

    RenderPicDesc m_desc;
    CSimpleBuffer* m_buffer = nullptr;  // one reference held
    uint32_t m_width = 0;
    uint32_t m_height = 0;

private:
    CTvnPtr<IRenderPicture> m_render[kDrawTargetCount];
    IRenderObjCollector* m_collector;
};

// A plain inner window; the typed windows override the content operations.
class CInnerWnd {
public:
    CInnerWnd(InnerWndKey key, IInnerWndMgr* owner, IRenderObjCollector* collector, uint32_t type);
    // Unregisters, destroys its pictures and its children (first child first) and hands its
    // render objects to the collector.
    virtual ~CInnerWnd();
    CInnerWnd(const CInnerWnd&) = delete;
    CInnerWnd& operator=(const CInnerWnd&) = delete;

    // Creates or updates this target's content objects for the absolute rect `abs`.
    virtual bool UpdateContent(const CorvaneRect& abs, IRenderContext* context, uint32_t target);
    virtual void DrawBackground(uint32_t target);
    virtual void DrawContent(uint32_t target) {}
    virtual void ReleaseTarget(uint32_t target);

    InnerWndKey Key() const { return m_key; }
    uint32_t Type() const { return m_type; }
    CInnerWnd* Parent() const { return m_parent; }
    // The rect with every ancestor's offset added; not clipped.
    CorvaneRect GetAbsoluteRect() const;

    // Appends `child` on top of this window's children and owns it.
    void AdoptChild(std::unique_ptr<CInnerWnd> child);
    // The child taken out of the list, owned by the caller.
    std::unique_ptr<CInnerWnd> DetachChild(CInnerWnd* child);
    void BringToTop();                     // the last of its siblings
    void MoveBelow(CInnerWnd* sibling);    // directly beneath `sibling`
    // The window under `p` (in the parent's coordinates), or null.
    CInnerWnd* HitTest(const CorvanePoint& p);

    // The passes over this window and its subtree.
    void PrepareTree(const CorvaneRect& parent, IRenderContext* context, uint32_t target);
    void DrawTree(const CorvaneRect& parent, IRenderContext* context, uint32_t target);
    void ReleaseTree(uint32_t target);

    CorvaneRect m_rect;        // relative to the parent's top-left corner
    uint8_t m_visible = 1;
    uint32_t m_flags = 0;      // InnerWndFlags; other bits are kept
    CorvaneColor m_bkColor;
    std::map<uint32_t, std::unique_ptr<CInnerPic>> m_pics[kInnerPicPlaceCount];

protected:
    // Fills, clears or leaves the background: `content` is where the content lands in the
    // window rect `window`.
    void UpdateBackground(const CorvaneRect& window, const CorvaneRect& content, IRenderColor* color);
    // The target's background colour object, made on first use; null when it cannot be.
    IRenderColor* BackgroundColor(IRenderContext* context, uint32_t target);

    IRenderObjCollector* m_collector;

private:
    void DrawLayer(uint32_t layer, uint32_t target);
    // The absolute rect in `parent`, or false when the window is hidden there.
    bool Place(const CorvaneRect& parent, CorvaneRect* abs) const;

    const InnerWndKey m_key;
    IInnerWndMgr* const m_owner;
    const uint32_t m_type;
    CInnerWnd* m_parent = nullptr;
    std::vector<std::unique_ptr<CInnerWnd>> m_children;  // drawn first to last
    CTvnPtr<IRenderColor> m_bkRender[kDrawTargetCount];
};

class CInnerWndMgr final : public IInnerWndMgr, public IRenderObjCollector {
public:
    // Null when memory runs out.
    static CInnerWndMgr* Create();
    ~CInnerWndMgr() override;  // the tree, then the queued render objects

    bool Register(InnerWndKey key, CInnerWnd* window) override;
    bool Unregister(InnerWndKey key) override;
    void CollectRenderObj(IRenderObj* object) override;

    // The passes. `rect` is where the root's rect is measured from, and clips it.
    void PrepareDraw(const CorvaneRect& rect, IRenderContext* context);  // queue first, target 0
    void Draw(const CorvaneRect& rect, IRenderContext* context);         // inside Begin/EndDraw
    // Prepare, BeginDraw, draw, EndDraw for target 1, then its render objects go.
    void DrawToMemory(IRenderContext* context);
    void ReleaseDrawResources();  // the queue, then target 0 and target 1 of the whole tree
    void ReleaseTargetResources(uint32_t target);

    // A null parent key makes the root. False for a second root, an unknown parent, a key in
    // use; nothing is made then.
    bool CreateInnerWnd(InnerWndKey parent, InnerWndKey key, const CorvaneRect& rect, uint32_t type);
    bool DestroyInnerWnd(InnerWndKey key);  // with its subtree

    // Each false when the key is not registered.
    bool SetInnerWndRect(InnerWndKey key, const CorvaneRect& rect);
    bool GetInnerWndRect(InnerWndKey key, CorvaneRect* rect);
    bool GetInnerWndParent(InnerWndKey key, InnerWndKey* parent);  // false for the root too
    bool SetInnerWndVisible(InnerWndKey key, uint8_t visible);
    bool GetInnerWndVisible(InnerWndKey key, uint8_t* visible);
    bool BringInnerWndToTop(InnerWndKey key);
    // Beneath `sibling` when both share a parent and differ; else nothing moves.
    bool SetInnerWndZOrder(InnerWndKey key, InnerWndKey sibling);
    bool SetInnerWndFlags(InnerWndKey key, uint32_t flags);
    bool GetInnerWndFlags(InnerWndKey key, uint32_t* flags);
    bool SetInnerWndBkColor(InnerWndKey key, const CorvaneColor& color);
    bool GetInnerWndBkColor(InnerWndKey key, CorvaneColor* color);
    // `p` in the coordinates of the window's parent; *hit 0 when it misses the window.
    bool HitTestInnerWnd(InnerWndKey key, const CorvanePoint& p, InnerWndKey* hit);

    // Pictures; a layer above 2 is refused. SetInnerPic replaces a picture of the same key
    // and adds a reference to `buffer` (which may be null: nothing is drawn).
    bool SetInnerPic(InnerWndKey key, uint32_t layer, uint32_t picKey, const RenderPicDesc& desc,
                     CSimpleBuffer* buffer, uint32_t width, uint32_t height);
    bool SetInnerPicDesc(InnerWndKey key, uint32_t layer, uint32_t picKey, const RenderPicDesc& desc);
    // *buffer gets a reference (or null).
    bool GetInnerPic(InnerWndKey key, uint32_t layer, uint32_t picKey, RenderPicDesc* desc,
                     CSimpleBuffer** buffer, uint32_t* width, uint32_t* height);
    bool RemoveInnerPic(InnerWndKey key, uint32_t layer, uint32_t picKey);  // true when the window exists

    // Video windows; each false when the key is not registered or names another type.
    bool SetVideoWndFrame(InnerWndKey key, IContainer* frame);  // a reference is held; not null
    bool GetVideoWndFrame(InnerWndKey key, IContainer** frame);  // with a reference, or null
    bool ClearVideoWndFrame(InnerWndKey key);
    bool SetVideoWndFitMode(InnerWndKey key, uint32_t mode);
    bool GetVideoWndFitMode(InnerWndKey key, uint32_t* mode);
    bool SetVideoWndDrawOptions(InnerWndKey key, uint8_t verticalFlip, uint8_t horizontalFlip);
    bool GetVideoWndDrawOptions(InnerWndKey key, uint8_t* verticalFlip, uint8_t* horizontalFlip);
    bool SetVideoWndCropRect(InnerWndKey key, const CorvaneRect& crop);
    bool GetVideoWndCropRect(InnerWndKey key, CorvaneRect* crop);
    // The rects of the next update for the window's absolute rect, the source as displayed.
    bool GetVideoWndContentRects(InnerWndKey key, CorvaneRect* source, CorvaneRect* dest);

    // Screen-share windows; each false when the key is not registered or names another type.
    bool SetAsWndFrame(InnerWndKey key, IContainer* frame);  // a reference is held; not null
    bool GetAsWndFrame(InnerWndKey key, IContainer** frame);
    bool ClearAsWndFrame(InnerWndKey key);
    bool SetAsWndScale(InnerWndKey key, float scale);
    bool GetAsWndScale(InnerWndKey key, float* scale);
    bool SetAsWndScrollPos(InnerWndKey key, const CorvanePoint& pos);
    bool GetAsWndScrollPos(InnerWndKey key, CorvanePoint* pos);
    bool SetAsWndScaleMode(InnerWndKey key, uint32_t fitMode, uint32_t overflowMode);
    bool GetAsWndScaleMode(InnerWndKey key, uint32_t* fitMode, uint32_t* overflowMode);
    bool SetAsWndDrawOption(InnerWndKey key, uint8_t quality);
    bool SetAsWndLayoutCallback(InnerWndKey key, ICustomizedDrawToCallback* callback);
    bool GetAsWndContentRects(InnerWndKey key, CorvaneRect* source, CorvaneRect* dest);
    bool SetAsWndCursor(InnerWndKey key, IContainer* cursor);  // a reference is held; not null
    bool GetAsWndCursor(InnerWndKey key, IContainer** cursor);
    bool SetAsWndCursorRect(InnerWndKey key, const CorvaneRect& rect);
    bool GetAsWndCursorRect(InnerWndKey key, CorvaneRect* rect);
    bool ClearAsWndCursor(InnerWndKey key);  // the image goes, the rect becomes zero

    CInnerWnd* Find(InnerWndKey key) const;

private:
    CInnerWndForVideo* FindVideo(InnerWndKey key) const;
    CInnerWndForAs* FindShare(InnerWndKey key) const;
    CInnerWndMgr() = default;
    void FlushReleaseQueue();

    std::map<InnerWndKey, CInnerWnd*> m_windows;  // whole pointer-sized keys
    std::unique_ptr<CInnerWnd> m_root;
    std::vector<IRenderObj*> m_releaseQueue;  // one reference each
};

}  // namespace Corvane
