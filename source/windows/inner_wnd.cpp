/*
 * Keeps a tree of windows next to a flat key map and turns its state into render objects. Keyed
 * calls only change stored state; PrepareTree copies it into the objects of one draw target and
 * DrawTree plays them back, so changes need a prepare before the next draw. Ownership runs from
 * m_root through m_children, while m_windows holds plain pointers that stay valid because each
 * window's destructor unregisters its key. Destructors hand render objects to the release queue,
 * but ReleaseTree drops them at once and so belongs where the owner draws.
 */
#include "source/windows/inner_wnd.h"

#include "source/windows/inner_wnd_share.h"
#include "source/windows/inner_wnd_video.h"

#include <algorithm>
#include <new>

namespace Corvane {
namespace {

// Edges in 64 bits: callers place roots in rects as large as (0, 0, 0x7FFFFFFF, 0x7FFFFFFF).
bool Intersect(const CorvaneRect& a, const CorvaneRect& b, CorvaneRect* out) {
    const int64_t left = std::max<int64_t>(a.x, b.x), top = std::max<int64_t>(a.y, b.y);
    const int64_t right = std::min(int64_t{a.x} + a.width, int64_t{b.x} + b.width);
    const int64_t bottom = std::min(int64_t{a.y} + a.height, int64_t{b.y} + b.height);
    // Edges are half-open, so rects that only touch do not meet: x 0 width 10 against x 10 width 5
    // gives left 10 and right 10. A zero or negative size fails the same way, and *out is then
    // left as it was.
    if (left >= right || top >= bottom) return false;
    *out = {int32_t(left), int32_t(top), int32_t(right - left), int32_t(bottom - top)};
    return true;
}

// Parent rect of the memory pass: the root keeps its own offset, and whatever lies left of or
// above 0 is clipped.
constexpr CorvaneRect kUnbounded{0, 0, 0x7FFFFFFF, 0x7FFFFFFF};

// Counts both end pixels and keeps the direction: 110 to 289 gives 180, 289 to 110 gives -180, and
// equal ends give 1, so the result is never 0.
int32_t InclusiveLength(int32_t from, int32_t to) {
    const int32_t d = to - from;
    return d >= 0 ? d + 1 : d - 1;
}

}  // namespace

// For a window at x 100 with width 200 the last column is 299. With left 10, right 10 and only
// RightFromRight set, x1 is 110 and x2 is 289, a width of 180. Edges may cross or lie outside the
// window; nothing is clamped.
CorvaneRect CalcPicPlacement(const CorvaneRect& a, const RenderPicDesc& desc) {
    const int32_t right = a.x + a.width - 1;
    const int32_t bottom = a.y + a.height - 1;
    const int32_t x1 = desc.anchor & RenderPicAnchor_LeftFromRight ? right - desc.left : a.x + desc.left;
    const int32_t x2 = desc.anchor & RenderPicAnchor_RightFromRight ? right - desc.right : a.x + desc.right;
    const int32_t y1 = desc.anchor & RenderPicAnchor_TopFromBottom ? bottom - desc.top : a.y + desc.top;
    const int32_t y2 = desc.anchor & RenderPicAnchor_BottomFromBottom ? bottom - desc.bottom : a.y + desc.bottom;
    return {x1, y1, InclusiveLength(x1, x2), InclusiveLength(y1, y2)};
}

// ---- pictures ----------------------------------------------------------------------------

CInnerPic::CInnerPic(IRenderObjCollector* collector, const RenderPicDesc& desc, CSimpleBuffer* buffer,
                     uint32_t width, uint32_t height)
    : m_desc(desc), m_buffer(buffer), m_width(width), m_height(height), m_collector(collector) {
    // Balanced by the Release in the destructor, so the pixels outlive the caller's own reference.
    if (m_buffer) m_buffer->AddRef();
}

// The slots are detached into the collector's queue, which leaves the smart pointers nothing to
// release here; the pixel buffer does not wait and is released at once.
CInnerPic::~CInnerPic() {
    CollectRenderObjs(m_collector, m_render);
    if (m_buffer) m_buffer->Release();
}

// Reads m_desc and the window rect afresh on each pass, so a changed descriptor or a moved window
// needs no new render object. False means the object could not be made or refused the picture.
bool CInnerPic::Update(const CorvaneRect& window, IRenderContext* context, uint32_t target) {
    IRenderPicture* render = RenderObjFor(m_render[target], context, &IRenderContext::CreateRenderPicture);
    if (render == nullptr) return false;
    if (m_buffer == nullptr) {
        render->Clear();
        return true;
    }
    const int32_t w = int32_t(m_width), h = int32_t(m_height);
    return render->SetPicture(m_buffer, w, h, 1, m_desc.alpha, {0, 0, w, h}, CalcPicPlacement(window, m_desc)) ==
           CORVANE_OK;
}

// The slot is empty until an Update for this target has succeeded in making the object, and again
// after ReleaseTarget.
void CInnerPic::Draw(uint32_t target) {
    if (m_render[target]) m_render[target]->Draw();
}

void CInnerPic::ReleaseTarget(uint32_t target) { m_render[target].Reset(); }

// ---- windows -----------------------------------------------------------------------------

CInnerWnd::CInnerWnd(InnerWndKey key, IInnerWndMgr* owner, IRenderObjCollector* collector, uint32_t type)
    : m_collector(collector), m_key(key), m_owner(owner), m_type(type) {}

// The key goes first, so Find no longer reaches a window being torn down. Each child leaves the
// list before it is destroyed, and its destructor repeats these steps for its own subtree.
CInnerWnd::~CInnerWnd() {
    m_owner->Unregister(m_key);
    for (auto& layer : m_pics) layer.clear();
    while (!m_children.empty()) DetachChild(m_children.front().get()).reset();
    CollectRenderObjs(m_collector, m_bkRender);
}

// The empty content rect can never cover the window, so a plain window is filled unless
// NoBackground is set.
bool CInnerWnd::UpdateContent(const CorvaneRect& abs, IRenderContext* context, uint32_t target) {
    IRenderColor* color = BackgroundColor(context, target);
    if (color == nullptr) return false;
    UpdateBackground(abs, {}, color);
    return true;
}

void CInnerWnd::DrawBackground(uint32_t target) {
    if (m_bkRender[target]) m_bkRender[target]->Draw();
}

void CInnerWnd::ReleaseTarget(uint32_t target) { m_bkRender[target].Reset(); }

// NoBackground wins over Blend. Without either, the fill is dropped only when content hides all of
// it: content {0, 60, 640, 360} in window {0, 0, 640, 480} leaves bars, so the colour is set,
// while {-10, 0, 660, 480} covers everything and clears it.
void CInnerWnd::UpdateBackground(const CorvaneRect& window, const CorvaneRect& content, IRenderColor* color) {
    CorvaneRect covered;
    if (m_flags & InnerWndFlag_NoBackground)
        color->Clear();
    else if (m_flags & InnerWndFlag_Blend)
        color->SetColor(m_bkColor.rgba, 0, window);
    else if (Intersect(window, content, &covered) && covered == window)
        color->Clear();
    else
        color->SetColor(m_bkColor.rgba, 0, window);
}

IRenderColor* CInnerWnd::BackgroundColor(IRenderContext* context, uint32_t target) {
    return RenderObjFor(m_bkRender[target], context, &IRenderContext::CreateRenderColor);
}

// The rect given to PrepareDraw is not part of the sum, so this matches the position used by
// PrepareTree only when that rect starts at 0, 0.
CorvaneRect CInnerWnd::GetAbsoluteRect() const {
    CorvaneRect r = m_rect;
    for (const CInnerWnd* up = m_parent; up != nullptr; up = up->m_parent) {
        r.x += up->m_rect.x;
        r.y += up->m_rect.y;
    }
    return r;
}

void CInnerWnd::AdoptChild(std::unique_ptr<CInnerWnd> child) {
    child->m_parent = this;
    m_children.push_back(std::move(child));
}

std::unique_ptr<CInnerWnd> CInnerWnd::DetachChild(CInnerWnd* child) {
    const auto it = std::find_if(m_children.begin(), m_children.end(),
                                 [child](const std::unique_ptr<CInnerWnd>& c) { return c.get() == child; });
    if (it == m_children.end()) return nullptr;
    // Moved out before the erase, which would otherwise destroy the child along with its list
    // entry.
    std::unique_ptr<CInnerWnd> owned = std::move(*it);
    m_children.erase(it);
    owned->m_parent = nullptr;
    return owned;
}

// Drawing runs first to last, so re-adding at the end puts the window on top. The root has no
// siblings and stays put.
void CInnerWnd::BringToTop() {
    if (m_parent == nullptr) return;
    m_parent->AdoptChild(m_parent->DetachChild(this));
}

// Needs a non-null sibling. Moving C below A in [A, B, C] first leaves [A, B], then inserts before
// A to give [C, A, B].
void CInnerWnd::MoveBelow(CInnerWnd* sibling) {
    CInnerWnd* parent = m_parent;
    if (parent == nullptr || sibling == this || sibling->m_parent != parent) return;
    std::unique_ptr<CInnerWnd> self = parent->DetachChild(this);
    auto& list = parent->m_children;
    // Searched only after the detach, because the erase shifts entries and invalidates earlier
    // iterators. The sibling is still in the list, as the check above ruled out this window
    // itself.
    const auto at = std::find_if(list.begin(), list.end(),
                                 [sibling](const std::unique_ptr<CInnerWnd>& c) { return c.get() == sibling; });
    // DetachChild cleared the parent link, and this path bypasses AdoptChild, which would have set
    // it again.
    self->m_parent = parent;
    list.insert(at, std::move(self));
}

CInnerWnd* CInnerWnd::HitTest(const CorvanePoint& p) {
    // Strictly inside: a point on the left or top edge misses.
    const int64_t px = p.x, py = p.y;
    // With x 10 and width 5, columns 11 to 14 hit. Failing here also rules out the children, so a
    // part of a child outside its parent cannot be hit.
    if (!m_visible || !(m_rect.x < px && px < int64_t{m_rect.x} + m_rect.width) ||
        !(m_rect.y < py && py < int64_t{m_rect.y} + m_rect.height))
        return nullptr;
    const CorvanePoint local{p.x - m_rect.x, p.y - m_rect.y};
    // Backwards, since the last child is drawn on top. Children expect the point relative to this
    // window's corner.
    for (auto it = m_children.rbegin(); it != m_children.rend(); ++it)
        if (CInnerWnd* hit = (*it)->HitTest(local)) return hit;
    return this;
}

// *abs stays unclipped, so pictures anchored to the right or bottom edge keep their place when the
// window is partly outside its parent.
bool CInnerWnd::Place(const CorvaneRect& parent, CorvaneRect* abs) const {
    if (m_rect.width == 0 || m_rect.height == 0 || !m_visible) return false;
    *abs = {parent.x + m_rect.x, parent.y + m_rect.y, m_rect.width, m_rect.height};
    CorvaneRect unused;
    return Intersect(*abs, parent, &unused);
}

// A window that fails Place is skipped with its whole subtree, and the render objects they already
// have stay as they were.
void CInnerWnd::PrepareTree(const CorvaneRect& parent, IRenderContext* context, uint32_t target) {
    CorvaneRect abs;
    if (!Place(parent, &abs)) return;
    // A failed creation ends only this window's or picture's update; the pass goes on.
    UpdateContent(abs, context, target);
    for (auto& layer : m_pics)
        for (auto& [key, pic] : layer) pic->Update(abs, context, target);
    for (auto& child : m_children) child->PrepareTree(abs, context, target);
}

void CInnerWnd::DrawTree(const CorvaneRect& parent, IRenderContext* context, uint32_t target) {
    CorvaneRect abs, visible;
    // Place only tells whether there is an overlap; the second call obtains it for the clip.
    if (!Place(parent, &abs) || !Intersect(parent, abs, &visible)) return;
    context->SetClipRect(visible);
    DrawBackground(target);
    DrawLayer(InnerPicPlace_UnderContent, target);
    DrawContent(target);
    DrawLayer(InnerPicPlace_OverContent, target);
    for (auto& child : m_children) child->DrawTree(visible, context, target);
    context->SetClipRect(visible);  // the children changed it
    DrawLayer(InnerPicPlace_OverChildren, target);
}

// The map iterates in key order, so within a layer a picture with a higher key covers one with a
// lower key.
void CInnerWnd::DrawLayer(uint32_t layer, uint32_t target) {
    for (auto& [key, pic] : m_pics[layer]) pic->Draw(target);
}

// Ignores visibility, unlike the other two passes, so hidden windows give up their objects too.
void CInnerWnd::ReleaseTree(uint32_t target) {
    for (auto& layer : m_pics)
        for (auto& [key, pic] : layer) pic->ReleaseTarget(target);
    for (auto& child : m_children) child->ReleaseTree(target);
    ReleaseTarget(target);
}

// ---- the manager -------------------------------------------------------------------------

CInnerWndMgr* CInnerWndMgr::Create() { return new (std::nothrow) CInnerWndMgr(); }  // the caller owns it

// The tree must go by hand: its destructors call Unregister and fill m_releaseQueue, which as the
// last member would be destroyed before m_root. The flush then releases what they queued.
CInnerWndMgr::~CInnerWndMgr() {
    m_root.reset();
    FlushReleaseQueue();
}

// An existing entry is kept, not overwritten, when the key is taken.
bool CInnerWndMgr::Register(InnerWndKey key, CInnerWnd* window) {
    return m_windows.emplace(key, window).second;
}

bool CInnerWndMgr::Unregister(InnerWndKey key) { return m_windows.erase(key) != 0; }

void CInnerWndMgr::CollectRenderObj(IRenderObj* object) {
    if (object) m_releaseQueue.push_back(object);
}

void CInnerWndMgr::FlushReleaseQueue() {
    // Releasing cannot reach back into the queue, but a swap keeps that true by construction.
    std::vector<IRenderObj*> queue;
    queue.swap(m_releaseQueue);
    for (IRenderObj* object : queue) object->Release();
}

void CInnerWndMgr::PrepareDraw(const CorvaneRect& rect, IRenderContext* context) {
    FlushReleaseQueue();
    if (m_root) m_root->PrepareTree(rect, context, DrawTarget_Window);
}

// Clips by the rects as they are now, while backgrounds and pictures still hold the geometry of
// the last PrepareDraw.
void CInnerWndMgr::Draw(const CorvaneRect& rect, IRenderContext* context) {
    if (m_root) m_root->DrawTree(rect, context, DrawTarget_Window);
}

void CInnerWndMgr::DrawToMemory(IRenderContext* context) {
    if (m_root) m_root->PrepareTree(kUnbounded, context, DrawTarget_Memory);
    context->BeginDraw();
    if (m_root) m_root->DrawTree(kUnbounded, context, DrawTarget_Memory);
    context->EndDraw();
    // RenderObjFor reuses a filled slot whatever context it is given, so the slots are emptied
    // here to make the next snapshot create objects in its own context.
    ReleaseTargetResources(DrawTarget_Memory);
}

// The tree and its settings survive; the next prepare pass makes the objects again.
void CInnerWndMgr::ReleaseDrawResources() {
    FlushReleaseQueue();
    ReleaseTargetResources(DrawTarget_Window);
    ReleaseTargetResources(DrawTarget_Memory);
}

void CInnerWndMgr::ReleaseTargetResources(uint32_t target) {
    // The target indexes fixed arrays in every window and picture, so it is checked before the
    // walk.
    if (m_root && target < kDrawTargetCount) m_root->ReleaseTree(target);
}

bool CInnerWndMgr::CreateInnerWnd(InnerWndKey parentKey, InnerWndKey key, const CorvaneRect& rect, uint32_t type) {
    CInnerWnd* parent = nullptr;
    if (parentKey == 0) {
        if (m_root) return false;
    } else if ((parent = Find(parentKey)) == nullptr) {
        return false;
    }
    // Tested before anything is built, because a window's destructor unregisters its key:
    // discarding a duplicate would remove the entry of the window already using it.
    if (m_windows.count(key) != 0) return false;
    // Owns the window until the tree takes it, so an early return destroys it. Type values other
    // than video and share make a plain window that still reports the given type.
    std::unique_ptr<CInnerWnd> window;
    if (type == InnerWndType_Video)
        window.reset(new (std::nothrow) CInnerWndForVideo(key, this, this));  // owned by `window`
    else if (type == InnerWndType_Share)
        window.reset(new (std::nothrow) CInnerWndForAs2(key, this, this));  // owned by `window`
    else
        window.reset(new (std::nothrow) CInnerWnd(key, this, this, type));  // owned by `window`
    if (!window || !Register(key, window.get())) return false;
    window->m_rect = rect;
    if (parent)
        parent->AdoptChild(std::move(window));
    else
        m_root = std::move(window);
    return true;
}

// The destructors take the keys of the window and all its descendants out of the map, so no entry
// is erased here.
bool CInnerWndMgr::DestroyInnerWnd(InnerWndKey key) {
    CInnerWnd* window = Find(key);
    if (window == nullptr) return false;
    if (window == m_root.get())
        m_root.reset();
    else
        window->Parent()->DetachChild(window).reset();
    return true;
}

CInnerWnd* CInnerWndMgr::Find(InnerWndKey key) const {
    const auto it = m_windows.find(key);
    return it == m_windows.end() ? nullptr : it->second;
}

// Only stored, without checks; a zero width or height keeps the window and its subtree out of both
// passes.
bool CInnerWndMgr::SetInnerWndRect(InnerWndKey key, const CorvaneRect& rect) {
    CInnerWnd* w = Find(key);
    if (w) w->m_rect = rect;
    return w != nullptr;
}

bool CInnerWndMgr::GetInnerWndRect(InnerWndKey key, CorvaneRect* rect) {
    const CInnerWnd* w = Find(key);
    if (w) *rect = w->m_rect;
    return w != nullptr;
}

bool CInnerWndMgr::GetInnerWndParent(InnerWndKey key, InnerWndKey* parent) {
    const CInnerWnd* w = Find(key);
    if (w == nullptr || w->Parent() == nullptr) return false;
    *parent = w->Parent()->Key();
    return true;
}

// Any nonzero value shows the window. Hiding it hides the subtree too, though the children keep
// their own setting.
bool CInnerWndMgr::SetInnerWndVisible(InnerWndKey key, uint8_t visible) {
    CInnerWnd* w = Find(key);
    if (w) w->m_visible = visible;
    return w != nullptr;
}

bool CInnerWndMgr::GetInnerWndVisible(InnerWndKey key, uint8_t* visible) {
    const CInnerWnd* w = Find(key);
    if (w) *visible = w->m_visible;
    return w != nullptr;
}

bool CInnerWndMgr::BringInnerWndToTop(InnerWndKey key) {
    CInnerWnd* w = Find(key);
    if (w) w->BringToTop();
    return w != nullptr;
}

// True means only that both keys exist, even when MoveBelow leaves the order alone.
bool CInnerWndMgr::SetInnerWndZOrder(InnerWndKey key, InnerWndKey siblingKey) {
    CInnerWnd* w = Find(key);
    CInnerWnd* sibling = Find(siblingKey);
    if (w == nullptr || sibling == nullptr) return false;
    w->MoveBelow(sibling);
    return true;
}

// Replaces the whole set: passing Blend alone also drops NoBackground.
bool CInnerWndMgr::SetInnerWndFlags(InnerWndKey key, uint32_t flags) {
    CInnerWnd* w = Find(key);
    if (w) w->m_flags = flags;
    return w != nullptr;
}

bool CInnerWndMgr::GetInnerWndFlags(InnerWndKey key, uint32_t* flags) {
    const CInnerWnd* w = Find(key);
    if (w) *flags = w->m_flags;
    return w != nullptr;
}

bool CInnerWndMgr::SetInnerWndBkColor(InnerWndKey key, const CorvaneColor& color) {
    CInnerWnd* w = Find(key);
    if (w) w->m_bkColor = color;
    return w != nullptr;
}

bool CInnerWndMgr::GetInnerWndBkColor(InnerWndKey key, CorvaneColor* color) {
    const CInnerWnd* w = Find(key);
    if (w) *color = w->m_bkColor;
    return w != nullptr;
}

// The search starts at this window, so hidden ancestors do not matter, and the hit may be a
// descendant. A miss still returns true.
bool CInnerWndMgr::HitTestInnerWnd(InnerWndKey key, const CorvanePoint& p, InnerWndKey* hit) {
    CInnerWnd* w = Find(key);
    if (w == nullptr) return false;
    const CInnerWnd* found = w->HitTest(p);
    *hit = found ? found->Key() : 0;
    return true;
}

bool CInnerWndMgr::SetInnerPic(InnerWndKey key, uint32_t layer, uint32_t picKey, const RenderPicDesc& desc,
                               CSimpleBuffer* buffer, uint32_t width, uint32_t height) {
    CInnerWnd* w = Find(key);
    if (w == nullptr || layer >= kInnerPicPlaceCount) return false;
    auto& pics = w->m_pics[layer];
    // Needed because emplace keeps an existing entry. If the allocation below fails, the key is
    // left without a picture.
    pics.erase(picKey);  // the old picture goes before the new one is made
    // Owned by `pic`.
    std::unique_ptr<CInnerPic> pic(new (std::nothrow) CInnerPic(this, desc, buffer, width, height));
    if (!pic) return false;
    pics.emplace(picKey, std::move(pic));
    return true;
}

// Keeps the buffer and the render objects, unlike SetInnerPic, which starts over with empty slots.
bool CInnerWndMgr::SetInnerPicDesc(InnerWndKey key, uint32_t layer, uint32_t picKey, const RenderPicDesc& desc) {
    CInnerWnd* w = Find(key);
    if (w == nullptr || layer >= kInnerPicPlaceCount) return false;
    const auto it = w->m_pics[layer].find(picKey);
    if (it == w->m_pics[layer].end()) return false;
    it->second->m_desc = desc;
    return true;
}

// On failure no output is written.
bool CInnerWndMgr::GetInnerPic(InnerWndKey key, uint32_t layer, uint32_t picKey, RenderPicDesc* desc,
                               CSimpleBuffer** buffer, uint32_t* width, uint32_t* height) {
    CInnerWnd* w = Find(key);
    if (w == nullptr || layer >= kInnerPicPlaceCount) return false;
    const auto it = w->m_pics[layer].find(picKey);
    if (it == w->m_pics[layer].end()) return false;
    const CInnerPic& pic = *it->second;
    *desc = pic.m_desc;
    *buffer = pic.m_buffer;
    // This reference belongs to the caller, who must release it; the picture keeps its own.
    if (pic.m_buffer) pic.m_buffer->AddRef();
    *width = pic.m_width;
    *height = pic.m_height;
    return true;
}

// Removing a picture that is not there also succeeds. The erased one queues its render objects for
// the next flush.
bool CInnerWndMgr::RemoveInnerPic(InnerWndKey key, uint32_t layer, uint32_t picKey) {
    CInnerWnd* w = Find(key);
    if (w == nullptr || layer >= kInnerPicPlaceCount) return false;
    w->m_pics[layer].erase(picKey);
    return true;
}

}  // namespace Corvane
