// A render context for the inner-window tests that makes one logging object class for every
// render-object kind that class answers (and refuses the others); the objects write into the
// context's log.
#pragma once

#include <string>
#include <type_traits>

#include "source/windows/render_objects.h"

namespace Corvane::test {

// `Object` is constructed from (log, n), n counting the objects made from 1.
template <class Object>
class LoggingContext final : public CTvnUnknown, public IRenderContext {
public:
    int32_t QueryInterface(const TVNGUID& iid, void** out) override { return CTvnUnknown::QueryInterface(iid, out); }
    uint32_t AddRef() override { return CTvnUnknown::AddRef(); }
    uint32_t Release() override { return CTvnUnknown::Release(); }
    int32_t SetViewRect(const CorvaneRect&) override { return CORVANE_OK; }
    int32_t CreateRenderFrame(IRenderFrame** out) override { return Make(out); }
    int32_t CreateRenderFrame2(IRenderFrame2** out) override { return Make(out); }
    int32_t CreateRenderAsFrame(IRenderAsFrame** out) override { return Make(out); }
    int32_t CreateRenderPicture(IRenderPicture** out) override { return Make(out); }
    int32_t CreateRenderColor(IRenderColor** out) override { return Make(out); }
    int32_t FillRect(const CorvaneRect&, const uint8_t*) override { return CORVANE_OK; }
    int32_t SetClipRect(const CorvaneRect&) override { return CORVANE_OK; }
    int32_t BeginDraw() override { return CORVANE_OK; }
    int32_t EndDraw() override { return CORVANE_OK; }

    std::string log;

private:
    template <class I>
    int32_t Make(I** out) {
        if constexpr (std::is_base_of_v<I, Object>) {
            auto* object = new Object(&log, ++m_made);
            object->AddRef();
            *out = object;
            return CORVANE_OK;
        } else {
            return CORVANE_E_FAIL;
        }
    }
    int m_made = 0;
};

// Appends `word` to `log`, separated by a space.
inline void AddWord(std::string* log, const std::string& word) { *log += (log->empty() ? "" : " ") + word; }

}  // namespace Corvane::test
