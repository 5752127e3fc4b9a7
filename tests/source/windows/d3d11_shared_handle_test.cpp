// The shared-handle helper on described adapters, and the GDI back-end's accelerated
// pictures, which read shared textures back through it.
#include <gtest/gtest.h>

#include <vector>

#include "draw_d3d11_support.h"
#include "gdi_test_support.h"
#include "source/d3d11_shared_handle_helper.h"
#include "source/windows/draw_gdi.h"

using namespace Corvane;
using namespace Corvane::test;

namespace d3d11_shared_handle_test {

// Shares textures from one device, reads them back through a helper on another, and checks that
// the pixels arrive unchanged. The fixture makes a producer device for each test. A texture shared
// from it is named by a handle, which the helper opens and copies into a staging texture, and
// Mapped reads the rows back for comparison. The last test hands such handles to GDI accelerated
// pictures and expects the same drawing as from pictures filled from memory.
class shared_handle : public D3d11Test {
protected:
    void SetUp() override {
        D3d11Test::SetUp();
        // A skip raised in the base set-up only returns from that function, so it is checked again
        // here; otherwise the producer would still be made and asserted on in a test already
        // skipped.
        if (IsSkipped()) return;
        producer_ = MakeProducer();
        ASSERT_NE(producer_, nullptr);
    }

    std::shared_ptr<g::texture2d> Shared(g::format f, uint32_t w, uint32_t h, const std::vector<uint8_t>& bytes,
                                         uint32_t pitch) {
        return SharedTexture(*producer_, f, w, h, bytes, pitch);
    }

    std::shared_ptr<g::device> producer_;
};

// The mapped rows of a staging texture, packed.
std::vector<uint8_t> Mapped(ID3d11SharedHandleHelper* helper, const std::shared_ptr<g::texture2d>& t,
                            uint32_t rowBytes, uint32_t rows) {
    const uint8_t* data = nullptr;
    uint32_t pitch = 0;
    // A failed map returns an empty vector, so an equality check against real pixels fails and no
    // null pointer is read.
    if (helper->MapTexture(t, &data, &pitch) != CORVANE_OK) return {};
    std::vector<uint8_t> out;
    // The pitch may be wider than the packed row, so each row is taken from its own start and the
    // padding is left behind: with 64-byte rows and a pitch of 256, row 3 is bytes 768 to 831.
    for (uint32_t r = 0; r < rows; ++r)
        out.insert(out.end(), data + size_t(r) * pitch, data + size_t(r) * pitch + rowBytes);
    helper->UnmapTexture(t);
    return out;
}

TEST_F(shared_handle, helpers_are_made_on_the_adapter_asked_for) {
    ID3d11SharedHandleHelper* raw = nullptr;
    EXPECT_EQ(CreateD3d11SharedHandleHelper({0x999, 0}, &raw), CORVANE_E_FAIL) << "no adapter has that LUID";
    EXPECT_EQ(raw, nullptr);
    EXPECT_EQ(CreateD3d11SharedHandleHelper(Gpu(2).id, nullptr), CORVANE_E_INVALIDARG);
    ASSERT_EQ(CreateD3d11SharedHandleHelper(Gpu(2).id, &raw), CORVANE_OK);
    Held<ID3d11SharedHandleHelper> second(raw);
    g::luid id;
    second->GetAdapterLuid(&id);
    EXPECT_EQ(id, Gpu(2).id);
    std::shared_ptr<g::device> device;
    second->GetDevice(&device);
    ASSERT_NE(device, nullptr);
    EXPECT_EQ(device->get_adapter()->desc().id, Gpu(2).id);

    ASSERT_EQ(CreateD3d11SharedHandleHelperDefault(&raw), CORVANE_OK);
    Held<ID3d11SharedHandleHelper> byDefault(raw);
    byDefault->GetAdapterLuid(&id);
    EXPECT_EQ(id, Gpu(1).id);
}

TEST_F(shared_handle, staging_textures_copies_and_maps_move_the_pixels) {
    ID3d11SharedHandleHelper* raw = nullptr;
    ASSERT_EQ(CreateD3d11SharedHandleHelperDefault(&raw), CORVANE_OK);
    Held<ID3d11SharedHandleHelper> helper(raw);
    for (uint32_t format : {1u, 4u, 6u, 10u}) {
        std::shared_ptr<g::texture2d> t;
        ASSERT_EQ(helper->CreateStagingTexture(format, 8, 4, &t), CORVANE_OK);
        EXPECT_EQ(t->desc().fmt, format == 10 ? g::format::nv12 : g::format::b8g8r8a8) << format;
        EXPECT_EQ(t->desc().use, g::usage::staging);
        EXPECT_EQ(t->desc().cpu_access_flags, g::cpu_access::read);
    }

    constexpr uint32_t w = 16, h = 8;
    const std::vector<uint8_t> bgra = RandomBytes(w * h * 4, 1);
    const auto shared = Shared(g::format::b8g8r8a8, w, h, bgra, w * 4);
    std::shared_ptr<g::texture2d> whole, part;
    ASSERT_EQ(helper->CreateStagingTexture(1, w, h, &whole), CORVANE_OK);
    ASSERT_EQ(helper->CreateStagingTexture(1, w, h, &part), CORVANE_OK);
    // Read before any copy, this is what the texture holds by itself. Pixels outside the copied
    // box are compared with it later, so the test need not assume that a new staging texture is
    // zero.
    const std::vector<uint8_t> blank = Mapped(helper.get(), part, w * 4, h);

    ASSERT_EQ(helper->CopySharedTextureRegion(shared->shared_handle(), 0, nullptr, whole), CORVANE_OK);
    EXPECT_EQ(Mapped(helper.get(), whole, w * 4, h), bgra) << "no rectangle: the whole subresource";
    // Left 4, top 2, width 6, height 3. The box lands at the destination's origin, not at its own
    // place: pixel (0,0) comes from source (4,2), byte (2 * 16 + 4) * 4 = 144, and the last copied
    // one, (5,2), comes from (9,4).
    const os::ui::rect box{4, 2, 6, 3};
    ASSERT_EQ(helper->CopySharedTextureRegion(shared->shared_handle(), 0, &box, part), CORVANE_OK);
    const std::vector<uint8_t> got = Mapped(helper.get(), part, w * 4, h);
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) {
            const bool copied = x < 6 && y < 3;
            const uint8_t* want = copied ? &bgra[((y + 2) * w + x + 4) * 4] : &blank[(y * w + x) * 4];
            ASSERT_EQ(0, std::memcmp(&got[(y * w + x) * 4], want, 4)) << x << "," << y;
        }

    std::shared_ptr<g::texture2d> opened;
    EXPECT_EQ(helper->OpenSharedTexture(shared->shared_handle(), &opened), CORVANE_OK);
    EXPECT_EQ(helper->OpenSharedTexture(shared->shared_handle() + 77, &opened), CORVANE_E_FAIL);
    // A handle that names no shareable texture: a failure, and the destination untouched.
    EXPECT_EQ(helper->CopySharedTexture(shared->shared_handle() + 77, whole), CORVANE_E_FAIL);
    EXPECT_EQ(helper->CopySharedTextureRegion(shared->shared_handle() + 77, 0, nullptr, whole), CORVANE_E_FAIL);
    // The texture still holds the full copy made earlier, so this shows that neither failed call
    // wrote to it.
    EXPECT_EQ(Mapped(helper.get(), whole, w * 4, h), bgra);
}

TEST_F(shared_handle, gdi_accel_pictures_read_shared_textures_as_memory_pictures_of_the_same_pixels) {
    constexpr int32_t w = 16, h = 8;
    const SharedPictures pictures(*producer_, w, h);
    MemoryContext m(w, h);
    ASSERT_TRUE(m.context);
    CTvnPtr<IDrawContextAccel> accel;
    ASSERT_EQ(accel.Query(m.context.get(), IID_IDrawContextAccel), CORVANE_OK);
    const CorvaneRect all{0, 0, w, h};
    for (const SharedPictures::Row& r : pictures.Rows()) {
        SCOPED_TRACE(r.format);
        // Both pictures go through this same sequence in the same context, so a difference between
        // the results points to where their pixels came from.
        auto draw = [&](IDrawPicture* p) {
            m.context->BeginDraw();
            p->Draw(all, 0, 0, 0, 255, all);
            p->Render();
            m.context->EndDraw();
            return m.read();
        };
        IDrawPicture* made = nullptr;
        ASSERT_EQ(accel->CreateAccelDrawPicture(r.format, DrawColorRange_Limited, {w, h}, all, 0, &made), CORVANE_OK);
        Ref<IDrawPicture> fromGpu(made);
        ASSERT_EQ(m.context->CreateDrawPicture(r.format, DrawColorRange_Limited, {w, h}, all, 0, 0, &made), CORVANE_OK);
        Ref<IDrawPicture> fromMemory(made);
        ASSERT_NE(fromMemory->UpdateContent(r.memory->data()), 0);
        // The handle's value itself travels in the pointer argument; it is not the address of a
        // handle. The memory picture above gets a real address of pixels.
        ASSERT_NE(fromGpu->UpdateContent(reinterpret_cast<const void*>(uintptr_t(r.handle))), 0);
        EXPECT_EQ(draw(fromGpu.get()).px, draw(fromMemory.get()).px);
        EXPECT_EQ(fromGpu->UpdateContent(reinterpret_cast<const void*>(uintptr_t(r.handle + 99))), 0)
            << "a handle that opens nothing fails the update";
    }
}

}  // namespace
