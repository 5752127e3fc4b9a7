/*
 * Carries the framework's annotation calls to one library annotation object and brings the
 * library's events back. Attach supplies the lock and the viewer, StartAnnotation makes the
 * object, and from then on the other operations reach it through WithAnnotation, which fails while
 * there is no object. Values are translated at this boundary: colours, tool codes, packed style
 * bits and notification codes. The sink works without the lock and reads just the atomic callback
 * pointer, which StartAnnotation sets and StopAnnotation and Detach clear.
 */
#include "source/as_annoter.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

#include "asproxy/common/text_helpers.h"

namespace Corvane {

namespace {

// Packs red into the lowest byte before converting: {1, 2, 3, 4} becomes 0x04030201. The returned
// record starts with alpha, unlike the framework's byte order.
gmv_color ToColor(const uint8_t rgba[4]) {
    const annot_color_t c = annot_color_from_rgba(uint32_t{rgba[0]} | uint32_t{rgba[1]} << 8 |
                                                  uint32_t{rgba[2]} << 16 | uint32_t{rgba[3]} << 24);
    return {c.alpha, c.r, c.g, c.b};
}

// The reverse of ToColor: byte i comes from bits 8 * i upwards, so red is again first.
void FromColor(const gmv_color& color, uint8_t rgba[4]) {
    const uint32_t packed = annot_color_to_rgba({color.alpha, color.r, color.g, color.b});
    for (int i = 0; i < 4; ++i) rgba[i] = static_cast<uint8_t>(packed >> (8 * i));
}

// Framework colour types 0, 1, 2 as the library's 1, 2, 4; -1 for another.
int32_t LibraryColorType(int32_t type) {
    return type >= 0 && type <= 2 ? 1 << type : -1;
}

// Any nonzero library code becomes CORVANE_E_FAIL, so callers cannot tell library errors apart.
int32_t Result(int32_t library) {
    return library == 0 ? CORVANE_OK : CORVANE_E_FAIL;
}

// A two-bit choice 0-2 stored as value + 1 at `shift`, and back.
uint32_t Choice(int32_t value, int shift) {
    return value >= 0 && value <= 2 ? static_cast<uint32_t>(value + 1) << shift : 0;
}
// Stored zero returns `kept`, so the caller's present value survives when the library names no
// choice.
int32_t FromChoice(uint32_t style, int shift, int32_t kept) {
    const uint32_t v = (style >> shift) & 3;
    return v != 0 ? static_cast<int32_t>(v - 1) : kept;
}

}  // namespace

int32_t MapAnnotationTool(int32_t tool) {
    return tool >= 1 && tool <= 35 ? tool : 0;
}

int32_t MapToolVariant(int32_t variant) {
    return variant >= 1 && variant <= 3 ? variant : 0;
}

void ToLibraryAttributes(const AnnotationToolAttributes& in, gmv_shape_attributes* shape,
                         gmv_second_attributes* second, gmv_text_attributes* text) {
    // Any field not assigned below reaches the library as zero.
    std::memset(shape, 0, sizeof *shape);
    std::memset(second, 0, sizeof *second);
    std::memset(text, 0, sizeof *text);
    shape->flag = in.shapeFlag == 1 ? 1 : 0;
    // The line style takes the low four bits as value + 1, the two choices bits 4-5 and 8-9. Line
    // style 2 with choices 0 and 1 gives 3 | 0x10 | 0x200 = 0x213. A line style outside 0-5 leaves
    // its bits zero.
    shape->style = (in.lineStyle >= 0 && in.lineStyle <= 5 ? static_cast<uint32_t>(in.lineStyle + 1) : 0) |
                   Choice(in.shapeStyleB, 4) | Choice(in.shapeStyleC, 8);
    shape->value = in.shapeValue;
    shape->color = ToColor(in.shapeColor);
    second->flag = in.secondFlag;
    second->color = ToColor(in.secondColor);
    text->flag = in.textFlag;
    // A raw copy of the library field's size; no terminator is looked for or added.
    std::memcpy(text->text, in.text, sizeof text->text);
    text->last = in.textLast;
    text->color = ToColor(in.textColor);
    // Exact comparison works because 0.4f is the same float constant on both sides; any other size
    // is sent as 0.
    text->size = in.textSize == 0.4f ? 0.4f : 0.0f;
    text->style = in.textStyle & 0xFF;
}

// `out` must hold meaningful values on entry, because flags, styles and the text size are replaced
// only by values the framework knows. Colours, the shape value and the text are overwritten each
// time.
void FromLibraryAttributes(const gmv_shape_attributes& shape, const gmv_second_attributes& second,
                           const gmv_text_attributes& text, AnnotationToolAttributes* out) {
    if (shape.flag == 0 || shape.flag == 1) out->shapeFlag = shape.flag;
    // Undoes the packing: 0x213 has 3 in its low bits, so line style 2, then choices 0 and 1 from
    // the next two fields.
    const uint32_t line = shape.style & 0xF;
    if (line >= 1 && line <= 6) out->lineStyle = static_cast<int32_t>(line - 1);
    out->shapeStyleB = FromChoice(shape.style, 4, out->shapeStyleB);
    out->shapeStyleC = FromChoice(shape.style, 8, out->shapeStyleC);
    out->shapeValue = shape.value;
    FromColor(shape.color, out->shapeColor);
    if (second.flag == 0 || second.flag == 1) out->secondFlag = second.flag;
    FromColor(second.color, out->secondColor);
    if (text.flag == 0 || text.flag == 1) out->textFlag = text.flag;
    FromColor(text.color, out->textColor);
    if (text.size == 0.0f || text.size == 0.4f) out->textSize = text.size;
    out->textStyle = text.style & 0xFF;
    std::memcpy(out->text, text.text, sizeof out->text);
    out->textLast = static_cast<uint8_t>(text.last);
}

CASAnnoter::~CASAnnoter() {
    ReleaseAnnotation();
}

// Takes no lock itself, so the caller must keep other annotation calls out meanwhile. The callback
// is cleared last, so an event raised while the object closes can still be delivered.
void CASAnnoter::Detach() {
    ReleaseAnnotation();
    m_pCallback = nullptr;
}

// Does nothing without an object, so Detach followed by the destructor releases just once. Close
// has to come first, since Release gives up the reference.
void CASAnnoter::ReleaseAnnotation() {
    if (m_pAnnotation == nullptr) return;
    m_pAnnotation->Close();
    m_pAnnotation->Release();
    m_pAnnotation = nullptr;
}

// Reports through m_pAnnotation alone: it is null afterwards if there is no viewer, no object was
// made or Open failed. Call it only with the pointer null, as StartAnnotation does, or the old
// reference is lost.
void CASAnnoter::CreateAnnotation() {
    if (m_pTarget == nullptr) return;
    uint32_t unused = 0;
    m_pTarget->CreateAnnotation(&m_pAnnotation, &unused);
    if (m_pAnnotation != nullptr && m_pAnnotation->Open() != 0) {
        m_pAnnotation->Release();
        m_pAnnotation = nullptr;
    }
}

// Runs `call` with the lock held and an object present, so the lambdas below need not check
// either. Without Attach there is no lock and the call fails at once. Argument checks belong
// before it, where they need no lock.
template <class Call>
int32_t CASAnnoter::WithAnnotation(Call call) {
    if (m_pLock == nullptr) return CORVANE_E_FAIL;
    CAutoLock hold(m_pLock);
    if (m_pAnnotation == nullptr) return CORVANE_E_FAIL;
    return Result(call(m_pAnnotation));
}

// Holds the lock from replacing the old object to the first layout. The fourth parameter is
// ignored.
int32_t CASAnnoter::StartAnnotation(int32_t a1, int32_t a2, const char* text, int32_t, int32_t a5,
                                    IASAnnotationCallback* callback) {
    if (m_pLock == nullptr) return CORVANE_E_FAIL;
    CAutoLock hold(m_pLock);
    // A running object is stopped and let go first, so it is not leaked still drawing.
    ReleaseAnnotation();
    CreateAnnotation();
    if (m_pAnnotation == nullptr) return CORVANE_E_FAIL;
    // Set before Start, so events raised during Start already reach the application.
    m_pCallback = callback;
    std::unique_ptr<char16_t[]> wide;
    if (text != nullptr) {
        // The first conversion only measures. At least one unit is allocated even if it reports
        // zero or less, so the terminator written below has room.
        const int32_t units = utf8_to_utf16(nullptr, 0, text);
        // Owned by `wide`; null without memory.
        wide.reset(new (std::nothrow) char16_t[static_cast<size_t>(std::max(units, 1))]);
        if (!wide) {
            m_pAnnotation->Release();
            m_pAnnotation = nullptr;
            return CORVANE_E_FAIL;
        }
        wide[0] = 0;
        utf8_to_utf16(wide.get(), units, text);
    }
    // This record and the converted text are locals, valid only until the function returns; the
    // sink is a member and lives as long as the adaptor. Without `text` the pointer passed is
    // null.
    gmv_annotation_start start;
    start.a1 = a1;
    start.text = wide.get();
    start.a2 = a2;
    start.sink = &m_sink;
    if (m_pAnnotation->Start(&start, a5) != 0) return CORVANE_E_FAIL;
    // Called with the lock still held, as SetAnnotationLayout requires; the area is sent only
    // after Start has succeeded.
    UpdateAnnotationLayout();
    return CORVANE_OK;
}

int32_t CASAnnoter::StopAnnotation() {
    return WithAnnotation([&](gmv_annotation* an) {
        // Cleared before Stop, so events raised while stopping find no callback. The object itself
        // stays until the next StartAnnotation, Detach or destruction.
        m_pCallback = nullptr;
        return an->Stop();
    });
}

int32_t CASAnnoter::AnnotationOp5(int32_t a, int32_t) {
    return WithAnnotation([&](gmv_annotation* an) { return an->Slot23(a); });
}

int32_t CASAnnoter::SetAnnotationTool(int32_t tool) {
    // An unknown tool is not rejected: 36 is sent as 0.
    return WithAnnotation([&](gmv_annotation* an) { return an->SetTool(MapAnnotationTool(tool)); });
}

int32_t CASAnnoter::GetAnnotationTool(int32_t* tool) {
    if (tool == nullptr) return CORVANE_E_INVALIDARG;
    return WithAnnotation([&](gmv_annotation* an) {
        // Starts at 0 because the output is written even when the library call fails; the caller
        // then gets 0 unless the library stored something.
        int32_t value = 0;
        const int32_t r = an->GetTool(&value);
        *tool = MapAnnotationTool(value);
        return r;
    });
}

int32_t CASAnnoter::GetToolVariant(int32_t tool, int32_t* variant) {
    if (variant == nullptr) return CORVANE_E_INVALIDARG;
    // Maps in both directions: the tool code on its way in, the variant on its way out.
    return WithAnnotation([&](gmv_annotation* an) {
        int32_t value = 0;
        const int32_t r = an->GetToolVariant(MapAnnotationTool(tool), &value);
        *variant = MapToolVariant(value);
        return r;
    });
}

int32_t CASAnnoter::SetAnnotationColor(int32_t type, uint32_t r, uint32_t g, uint32_t b, uint32_t a) {
    const int32_t library = LibraryColorType(type);
    if (library < 0) return CORVANE_E_INVALIDARG;
    return WithAnnotation([&](gmv_annotation* an) {
        // Only the low 8 bits of each component are kept, so 300 arrives as 44.
        return an->SetColor(library, static_cast<uint8_t>(r), static_cast<uint8_t>(g), static_cast<uint8_t>(b),
                            static_cast<uint8_t>(a));
    });
}

int32_t CASAnnoter::GetAnnotationColor(int32_t type, uint8_t* r, uint8_t* g, uint8_t* b, uint8_t* a) {
    const int32_t library = LibraryColorType(type);
    if (library < 0 || r == nullptr || g == nullptr || b == nullptr || a == nullptr) return CORVANE_E_INVALIDARG;
    return WithAnnotation([&](gmv_annotation* an) { return an->GetColor(library, r, g, b, a); });
}

// Operations 11 to 16 go to Slot24 to Slot29 in order, always 13 higher.
int32_t CASAnnoter::AnnotationOp11(int32_t a, int32_t b) {
    return WithAnnotation([&](gmv_annotation* an) { return an->Slot24(a, b); });
}
int32_t CASAnnoter::AnnotationOp12() {
    return WithAnnotation([](gmv_annotation* an) { return an->Slot25(); });
}
int32_t CASAnnoter::AnnotationOp13() {
    return WithAnnotation([](gmv_annotation* an) { return an->Slot26(); });
}
int32_t CASAnnoter::AnnotationOp14() {
    return WithAnnotation([](gmv_annotation* an) { return an->Slot27(); });
}
int32_t CASAnnoter::AnnotationOp15(int32_t a) {
    return WithAnnotation([&](gmv_annotation* an) { return an->Slot28(a); });
}
int32_t CASAnnoter::AnnotationOp16(int32_t a) {
    return WithAnnotation([&](gmv_annotation* an) { return an->Slot29(a); });
}

int32_t CASAnnoter::SetAnnotationArea(os::ui::window_handle window, const gmv_rect* rect, float scale,
                                      const gmv_rect* point) {
    if (rect == nullptr || point == nullptr) return CORVANE_E_INVALIDARG;
    return WithAnnotation([&](gmv_annotation* an) {
        // Sends the caller's rectangle as it is, without the clipping SetAnnotationLayout does.
        return an->SetArea(window, rect->x, rect->y, rect->width, rect->height, scale, point->x, point->y);
    });
}

int32_t CASAnnoter::SetAnnotationPalette(const uint8_t colors[3][4]) {
    if (colors == nullptr) return CORVANE_E_INVALIDARG;
    return WithAnnotation(
        [&](gmv_annotation* an) { return an->SetPalette(ToColor(colors[0]), ToColor(colors[1]), ToColor(colors[2])); });
}

// Each output may be null here, unlike in GetAnnotationColor. The outputs are filled whatever the
// library returns, from zeros if it wrote nothing.
int32_t CASAnnoter::GetAnnotationPalette(uint8_t* r, uint8_t* g, uint8_t* b, uint8_t* a) {
    return WithAnnotation([&](gmv_annotation* an) {
        uint16_t lr = 0, lg = 0, lb = 0;
        float alpha = 0;
        const int32_t result = an->GetPalette(&lr, &lg, &lb, &alpha);
        if (r != nullptr) *r = static_cast<uint8_t>(lr);
        if (g != nullptr) *g = static_cast<uint8_t>(lg);
        if (b != nullptr) *b = static_cast<uint8_t>(lb);
        // Alpha comes as a fraction and is scaled to a byte with the remainder dropped: 0.5 gives
        // 127.
        if (a != nullptr) *a = static_cast<uint8_t>(static_cast<int32_t>(alpha * 255.0f));
        return result;
    });
}

int32_t CASAnnoter::SetToolAttributes(int32_t tool, const gmv_rect* rect, const AnnotationToolAttributes* attributes) {
    if (rect == nullptr || attributes == nullptr) return CORVANE_E_INVALIDARG;
    return WithAnnotation([&](gmv_annotation* an) {
        gmv_shape_attributes shape;
        gmv_second_attributes second;
        gmv_text_attributes text;
        ToLibraryAttributes(*attributes, &shape, &second, &text);
        return an->SetToolAttributes(MapAnnotationTool(tool), &shape, &second, &text, rect);
    });
}

int32_t CASAnnoter::GetToolAttributes(int32_t tool, gmv_rect* rect, AnnotationToolAttributes* attributes) {
    if (rect == nullptr || attributes == nullptr) return CORVANE_E_INVALIDARG;
    return WithAnnotation([&](gmv_annotation* an) {
        // Zeroed because the conversion runs even if the call fails. Style bits left at zero keep
        // the caller's styles, but zero is a valid flag and text size, so those are overwritten.
        gmv_shape_attributes shape{};
        gmv_second_attributes second{};
        gmv_text_attributes text{};
        const int32_t result = an->GetToolAttributes(MapAnnotationTool(tool), &shape, &second, &text, rect);
        FromLibraryAttributes(shape, second, text, attributes);
        return result;
    });
}

// This pair crosses over: operation 22 goes to Slot33 and operation 23 to Slot32.
int32_t CASAnnoter::AnnotationOp22(int32_t a) {
    return WithAnnotation([&](gmv_annotation* an) { return an->Slot33(a); });
}
int32_t CASAnnoter::AnnotationOp23(int32_t a) {
    return WithAnnotation([&](gmv_annotation* an) { return an->Slot32(a); });
}
// From here the slot numbers keep no fixed distance from the operation numbers: 26 goes to Slot9,
// 28 to Slot21, 38 to Slot46.
int32_t CASAnnoter::AnnotationOp26(int32_t a) {
    return WithAnnotation([&](gmv_annotation* an) { return an->Slot9(a); });
}
int32_t CASAnnoter::AnnotationOp27(int32_t a) {
    return WithAnnotation([&](gmv_annotation* an) { return an->Slot10(a); });
}
int32_t CASAnnoter::AnnotationOp28(int32_t a) {
    return WithAnnotation([&](gmv_annotation* an) { return an->Slot21(a); });
}
int32_t CASAnnoter::AnnotationOp38() {
    return WithAnnotation([](gmv_annotation* an) { return an->Slot46(); });
}
int32_t CASAnnoter::AnnotationOp39(int32_t a) {
    return WithAnnotation([&](gmv_annotation* an) { return an->Slot47(a); });
}

// Does nothing until an object exists, so the view may call it at any time under its lock. With a
// window at 0,0 of 800x600 and content at -100,50 of 1000x400, the visible part is 0,50 of 800x400
// and the content's offset from it is -100,0.
void CASAnnoter::SetAnnotationLayout(os::ui::window_handle window, const gmv_rect& v, const gmv_rect& p,
                                     float scale) {
    if (m_pAnnotation == nullptr) return;
    const int32_t x0 = std::max(v.x, p.x), y0 = std::max(v.y, p.y);
    const int32_t x1 = std::min(v.x + v.width, p.x + p.width), y1 = std::min(v.y + v.height, p.y + p.height);
    m_pAnnotation->SetArea(window, x0, y0, x1 - x0, y1 - y0, scale, p.x - x0, p.y - y0);
}

// Hands out the pointer without counting, in line with AddRef and Release, which do nothing. An
// unknown id gets null and -1.
int32_t CASAnnoter::Sink::QueryInterface(uint32_t id, void** out) {
    if (out == nullptr) return -1;
    *out = id == kGmvAnnotationSinkId ? static_cast<gmv_annotation_sink*>(this) : nullptr;
    return *out != nullptr ? 0 : -1;
}

int32_t CASAnnoter::Sink::OnAnnotationEvent(int32_t a, int32_t b, int32_t c, int32_t) {
    // Loaded once into a local, so the test and the call use the same pointer even if
    // StopAnnotation clears the member in between. The 2 is a fixed kind argument; the library's
    // fourth value is dropped.
    if (IASAnnotationCallback* callback = m_owner->m_pCallback.load())
        callback->vtbl->OnAnnotationEvent(callback, 2, a, b, c);
    return 0;
}

int32_t CASAnnoter::Sink::OnAnnotationNotify(int32_t code, int32_t a, int32_t b, int32_t) {
    // Library codes 0-8 keep their value, 9-15 and 17-20 move up by one; 16 and any other
    // code has no counterpart.
    int32_t mapped = -1;
    if (code >= 0 && code <= 8) mapped = code;
    // Code 9 becomes 10, 15 becomes 16 and 17 becomes 18, so the application never sees 9 or 17.
    // Codes still at -1 are dropped below, and the library gets 0 all the same.
    if ((code >= 9 && code <= 15) || (code >= 17 && code <= 20)) mapped = code + 1;
    IASAnnotationCallback* callback = m_owner->m_pCallback.load();
    if (mapped >= 0 && callback != nullptr) callback->vtbl->OnAnnotationNotify(callback, mapped, a, b);
    return 0;
}

}  // namespace Corvane
