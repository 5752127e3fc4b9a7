// Annotations over a received screen share: the framework's annotation interface turned into
// calls on the share library's annotation object, with the framework's colours and tool
// attributes converted to the library's records, every call serialised by the screen-share
// view's lock, the library's events handed back to the application, and the drawing area
// kept in step with where the view places the content. The adaptor is a base of the view,
// which owns its reference count.
#pragma once

#include <atomic>
#include <cstdint>

#include "source/gmv_share.h"
#include "source/interface_ids.h"
#include "source/locks.h"
#include "source/tvn_unknown.h"

namespace Corvane {

// The application's annotation callbacks: a record whose first field is its table.
struct IASAnnotationCallback;
struct IASAnnotationCallbackVtbl {
    void (*OnAnnotationEvent)(IASAnnotationCallback* self, int32_t kind, int32_t a, int32_t b, int32_t c);
    void (*OnAnnotationNotify)(IASAnnotationCallback* self, int32_t code, int32_t a, int32_t b);
};
struct IASAnnotationCallback {
    const IASAnnotationCallbackVtbl* vtbl;
};

#pragma pack(push, 1)
// A tool's attributes as the framework hands them (564 bytes).
struct AnnotationToolAttributes {
    int32_t shapeFlag;     // 0 or 1
    int32_t lineStyle;     // 0-5
    int32_t shapeStyleB;   // 0-2
    int32_t shapeStyleC;   // 0-2
    int32_t shapeValue;
    uint8_t shapeColor[4];  // red, green, blue, alpha
    int32_t secondFlag;     // 0 or 1
    uint8_t secondColor[4];
    int32_t textFlag;  // 0 or 1
    uint8_t text[512];
    uint8_t textLast;
    uint8_t textColor[4];
    uint8_t unused[3];
    float textSize;      // 0 or 0.4
    uint32_t textStyle;  // bits 0-7
};
#pragma pack(pop)
static_assert(sizeof(AnnotationToolAttributes) == 564);

// Framework colour types 0, 1, 2 are the library's 1, 2, 4.
class IASAnnoter : public ITvnUnknown {
public:
    virtual int32_t StartAnnotation(int32_t a1, int32_t a2, const char* text, int32_t unused, int32_t a5,
                                    IASAnnotationCallback* callback) = 0;  // 3
    virtual int32_t StopAnnotation() = 0;                                  // 4
    virtual int32_t AnnotationOp5(int32_t a, int32_t unused) = 0;
    virtual int32_t SetAnnotationTool(int32_t tool) = 0;
    virtual int32_t GetAnnotationTool(int32_t* tool) = 0;
    virtual int32_t GetToolVariant(int32_t tool, int32_t* variant) = 0;
    virtual int32_t SetAnnotationColor(int32_t type, uint32_t r, uint32_t g, uint32_t b, uint32_t a) = 0;
    virtual int32_t GetAnnotationColor(int32_t type, uint8_t* r, uint8_t* g, uint8_t* b, uint8_t* a) = 0;
    virtual int32_t AnnotationOp11(int32_t a, int32_t b) = 0;
    virtual int32_t AnnotationOp12() = 0;
    virtual int32_t AnnotationOp13() = 0;
    virtual int32_t AnnotationOp14() = 0;
    virtual int32_t AnnotationOp15(int32_t a) = 0;
    virtual int32_t AnnotationOp16(int32_t a) = 0;
    virtual int32_t SetAnnotationArea(os::ui::window_handle window, const gmv_rect* rect, float scale,
                                      const gmv_rect* point) = 0;  // 17; point uses x and y
    virtual int32_t SetAnnotationPalette(const uint8_t colors[3][4]) = 0;
    virtual int32_t GetAnnotationPalette(uint8_t* r, uint8_t* g, uint8_t* b, uint8_t* a) = 0;
    virtual int32_t SetToolAttributes(int32_t tool, const gmv_rect* rect, const AnnotationToolAttributes* attributes) = 0;
    virtual int32_t GetToolAttributes(int32_t tool, gmv_rect* rect, AnnotationToolAttributes* attributes) = 0;
    virtual int32_t AnnotationOp22(int32_t a) = 0;
    virtual int32_t AnnotationOp23(int32_t a) = 0;
    virtual int32_t AnnotationOp24(int32_t, int32_t, int32_t, int32_t, int32_t) = 0;
    virtual int32_t AnnotationOp25(int32_t) = 0;
    virtual int32_t AnnotationOp26(int32_t a) = 0;
    virtual int32_t AnnotationOp27(int32_t a) = 0;
    virtual int32_t AnnotationOp28(int32_t a) = 0;
    virtual int32_t AnnotationOp29(int32_t, int32_t) = 0;
    virtual int32_t AnnotationOp30(int32_t, int32_t) = 0;
    virtual int32_t AnnotationOp31(int32_t, int32_t, int32_t, int32_t) = 0;
    virtual int32_t AnnotationOp32(int32_t) = 0;
    virtual int32_t AnnotationOp33(int32_t, int32_t) = 0;
    virtual int32_t AnnotationOp34(int32_t) = 0;
    virtual int32_t AnnotationOp35(int32_t) = 0;
    virtual int32_t AnnotationOp36(int32_t, int32_t) = 0;
    virtual int32_t AnnotationOp37(int32_t, int32_t, int32_t, int32_t, int32_t, int32_t) = 0;
    virtual int32_t AnnotationOp38() = 0;
    virtual int32_t AnnotationOp39(int32_t a) = 0;
    virtual int32_t AnnotationOp40(int32_t, int32_t) = 0;
    virtual int32_t AnnotationOp41(int32_t, int32_t) = 0;

protected:
    ~IASAnnoter() = default;
};

// Tool codes 1-35 pass, anything else is 0; variants 1-3 pass, anything else is 0.
int32_t MapAnnotationTool(int32_t tool);
int32_t MapToolVariant(int32_t variant);
// The framework's tool attributes as the library's three records, and back (a library value
// outside the known sets leaves the framework field as it was).
void ToLibraryAttributes(const AnnotationToolAttributes& in, gmv_shape_attributes* shape,
                         gmv_second_attributes* second, gmv_text_attributes* text);
void FromLibraryAttributes(const gmv_shape_attributes& shape, const gmv_second_attributes& second,
                           const gmv_text_attributes& text, AnnotationToolAttributes* out);

class CASAnnoter : public IASAnnoter {
public:
    CASAnnoter() = default;
    virtual ~CASAnnoter();
    CASAnnoter(const CASAnnoter&) = delete;
    CASAnnoter& operator=(const CASAnnoter&) = delete;

    // The view's lock and the viewer annotations are made on (not counted here).
    void Attach(CCriticalSection* lock, gmv_viewer* target) {
        m_pLock = lock;
        m_pTarget = target;
    }
    // Stops and releases the annotation object and forgets the callback.
    void Detach();
    // Hands the library the visible part of the content: the intersection of the window
    // rectangle and the content rectangle, the scale and the content's offset from it. The
    // caller holds the view's lock.
    void SetAnnotationLayout(os::ui::window_handle window, const gmv_rect& windowRect, const gmv_rect& contentRect,
                             float scale);

    int32_t StartAnnotation(int32_t a1, int32_t a2, const char* text, int32_t unused, int32_t a5,
                            IASAnnotationCallback* callback) override;
    int32_t StopAnnotation() override;
    int32_t AnnotationOp5(int32_t a, int32_t) override;
    int32_t SetAnnotationTool(int32_t tool) override;
    int32_t GetAnnotationTool(int32_t* tool) override;
    int32_t GetToolVariant(int32_t tool, int32_t* variant) override;
    int32_t SetAnnotationColor(int32_t type, uint32_t r, uint32_t g, uint32_t b, uint32_t a) override;
    int32_t GetAnnotationColor(int32_t type, uint8_t* r, uint8_t* g, uint8_t* b, uint8_t* a) override;
    int32_t AnnotationOp11(int32_t a, int32_t b) override;
    int32_t AnnotationOp12() override;
    int32_t AnnotationOp13() override;
    int32_t AnnotationOp14() override;
    int32_t AnnotationOp15(int32_t a) override;
    int32_t AnnotationOp16(int32_t a) override;
    int32_t SetAnnotationArea(os::ui::window_handle window, const gmv_rect* rect, float scale,
                              const gmv_rect* point) override;
    int32_t SetAnnotationPalette(const uint8_t colors[3][4]) override;
    int32_t GetAnnotationPalette(uint8_t* r, uint8_t* g, uint8_t* b, uint8_t* a) override;
    int32_t SetToolAttributes(int32_t tool, const gmv_rect* rect, const AnnotationToolAttributes* attributes) override;
    int32_t GetToolAttributes(int32_t tool, gmv_rect* rect, AnnotationToolAttributes* attributes) override;
    int32_t AnnotationOp22(int32_t a) override;
    int32_t AnnotationOp23(int32_t a) override;
    int32_t AnnotationOp24(int32_t, int32_t, int32_t, int32_t, int32_t) override { return CORVANE_OK; }
    int32_t AnnotationOp25(int32_t) override { return CORVANE_OK; }
    int32_t AnnotationOp26(int32_t a) override;
    int32_t AnnotationOp27(int32_t a) override;
    int32_t AnnotationOp28(int32_t a) override;
    int32_t AnnotationOp29(int32_t, int32_t) override { return CORVANE_OK; }
    int32_t AnnotationOp30(int32_t, int32_t) override { return CORVANE_OK; }
    int32_t AnnotationOp31(int32_t, int32_t, int32_t, int32_t) override { return CORVANE_OK; }
    int32_t AnnotationOp32(int32_t) override { return CORVANE_OK; }
    int32_t AnnotationOp33(int32_t, int32_t) override { return CORVANE_OK; }
    int32_t AnnotationOp34(int32_t) override { return CORVANE_OK; }
    int32_t AnnotationOp35(int32_t) override { return CORVANE_OK; }
    int32_t AnnotationOp36(int32_t, int32_t) override { return CORVANE_OK; }
    int32_t AnnotationOp37(int32_t, int32_t, int32_t, int32_t, int32_t, int32_t) override { return CORVANE_OK; }
    int32_t AnnotationOp38() override;
    int32_t AnnotationOp39(int32_t a) override;
    int32_t AnnotationOp40(int32_t, int32_t) override { return CORVANE_OK; }
    int32_t AnnotationOp41(int32_t, int32_t) override { return CORVANE_OK; }

    // The sink the library raises its annotation events on.
    gmv_annotation_sink* AnnotationSink() { return &m_sink; }

protected:
    // Runs after a successful start and whenever the view's placement changes; the view
    // hands its placement to SetAnnotationLayout.
    virtual void UpdateAnnotationLayout() {}

private:
    // The library's events, on its threads, straight to the application's callback. Its
    // counting does nothing: the view's own count keeps it alive.
    class Sink final : public gmv_annotation_sink {
    public:
        explicit Sink(CASAnnoter* owner) : m_owner(owner) {}
        uint32_t AddRef() override { return 1; }
        uint32_t Release() override { return 1; }
        int32_t QueryInterface(uint32_t id, void** out) override;
        int32_t OnAnnotationEvent(int32_t a, int32_t b, int32_t c, int32_t unused) override;
        int32_t OnAnnotationNotify(int32_t code, int32_t a, int32_t b, int32_t unused) override;

    private:
        CASAnnoter* m_owner;
    };

    // The view's lock and an annotation object, or CORVANE_E_FAIL.
    template <class Call>
    int32_t WithAnnotation(Call call);
    void CreateAnnotation();
    void ReleaseAnnotation();

    CCriticalSection* m_pLock = nullptr;
    gmv_viewer* m_pTarget = nullptr;
    gmv_annotation* m_pAnnotation = nullptr;  // one reference
    // Read by the library's threads without the lock.
    std::atomic<IASAnnotationCallback*> m_pCallback{nullptr};
    Sink m_sink{this};
};

}  // namespace Corvane
