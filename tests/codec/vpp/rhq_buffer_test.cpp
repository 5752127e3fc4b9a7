// The GPU buffers on the test run time: layouts by format, re-fitting, the three acquire
// rules, host addressing of bottom-up pictures, mapped copies and their checks, transfers,
// and releasing by user column.
#include <gtest/gtest.h>

#include <numeric>
#include <vector>

#include "codec/vpp/rhq_wrapper.h"
#include "tests/codec/vpp/rhq_test_support.h"
#include "tests/codec/vpp/rhq_test_pictures.h"

namespace rhq_buffer_test {

using namespace rhq_test;
using ns_rhq::rhqBuffer;
using ns_rhq::rhqPictureDesc;
using ns_util::krv_result;

// The fixture puts the buffer code on the fake run time, so a test can read a buffer's fields and
// also count the OpenCL calls behind them. Buffers acquired through list() belong to the wrapper's
// list; tests hold plain pointers to them and do not delete them.
class rhq_buffer : public fake_fixture {
protected:
    ns_rhq::rhqBufferList& list() { return wrapper_->BufferList(); }
    // The count adds up over the calls made so far, so a test notes one reading and compares later
    // ones with it: made + 1 means one more clCreateBuffer.
    int created() { return fake_.state().calls[fake_clCreateBuffer]; }
};

TEST_F(rhq_buffer, a_picture_buffer_is_laid_out_by_its_format) {
    struct layout_case {
        const char* name;
        int32_t format;
        int32_t planes;
        int32_t size;
        int32_t offsets[3];
    };
    // 1280 x 720 is 921600 pixels, and the expected size is 4 bytes a pixel even where the planes
    // need less: I420 fills 1382400 of its 3686400 bytes. RGB888 is the exception with 3 bytes a
    // pixel. Planes follow each other without gaps, so I420's third starts at 921600 + 230400 =
    // 1152000, and an unused offset is 0.
    const layout_case cases[] = {
        {"I420 1280 x 720", kI420, 3, 4 * 921600, {0, 921600, 1152000}},
        {"YV12", 2560, 3, 4 * 921600, {0, 921600, 1152000}},
        {"NV12", kNv12, 2, 4 * 921600, {0, 921600, 0}},
        {"NV21", 2304, 2, 4 * 921600, {0, 921600, 0}},
        {"YUYV", kYuyv, 1, 2 * 1843200, {0, 0, 0}},
        {"UYVY", 768, 1, 2 * 1843200, {0, 0, 0}},
        {"RGB888", kRgb24, 1, 2764800, {0, 0, 0}},
        {"planar RGB", kRgbPlanar, 3, 4 * 921600, {0, 921600, 1843200}},
    };
    for (const layout_case& c : cases) {
        SCOPED_TRACE(c.name);
        test_picture picture(c.format, 1280, 720);
        rhqBuffer buffer(wrapper_->Queue(), wrapper_->Device(), wrapper_->Context(), wrapper_->EntryPoints(),
                         wrapper_->ErrorHelper());
        ASSERT_EQ(buffer.InitFromPicture(&picture.desc), 0u);
        EXPECT_EQ(buffer.plane_count, c.planes);
        EXPECT_EQ(buffer.size, c.size);
        for (int i = 0; i < 3; ++i) EXPECT_EQ(buffer.plane_offset[i], c.offsets[i]) << "plane " << i;
        EXPECT_EQ(buffer.dimensions, 2);
        EXPECT_EQ(buffer.skip_transfer, 1);
        EXPECT_EQ(buffer.Release(), 0u);
    }
}

// An unknown format is tried on both ways to a layout, InitFromPicture and Refit, which answer
// with different codes and log lines.
TEST_F(rhq_buffer, formats_without_a_layout_are_refused) {
    // YVYU (512) and the others: "[G];E;102;200" for YVYU.
    for (const int32_t format : {512, 2816, 0, 14, 255, -1}) {
        SCOPED_TRACE(format);
        log_.lines.clear();
        test_picture picture(kI420, 64, 16);
        // The picture is built as a proper I420 one and then relabelled, so its planes and sizes
        // are in order and the format alone can cause the refusal.
        picture.desc.format = format;
        rhqBuffer buffer(wrapper_->Queue(), wrapper_->Device(), wrapper_->Context(), wrapper_->EntryPoints(),
                         wrapper_->ErrorHelper());
        EXPECT_EQ(buffer.InitFromPicture(&picture.desc), 0xff98ffffu);
        char line[32];
        // The log shows the format as unsigned hexadecimal, so 512 reads 200 and -1 reads
        // ffffffff.
        std::snprintf(line, sizeof(line), "[G];E;102;%x", static_cast<unsigned>(format));
        EXPECT_TRUE(log_.Has(line)) << log_.All();
        // Starting from 5 proves that Refit itself writes the 0, even when it fails.
        int32_t changed = 5;
        EXPECT_EQ(buffer.Refit(&picture.desc, &changed), 0xff11ffffu);
        EXPECT_EQ(changed, 0);
        std::snprintf(line, sizeof(line), "[G];E;237;%x", static_cast<unsigned>(format));
        EXPECT_TRUE(log_.Has(line)) << log_.All();
    }
    rhqBuffer buffer(wrapper_->Queue(), wrapper_->Device(), wrapper_->Context(), wrapper_->EntryPoints(),
                     wrapper_->ErrorHelper());
    int32_t changed = 0;
    EXPECT_EQ(buffer.InitFromPicture(nullptr), 0xffcbffbfu);
    EXPECT_EQ(buffer.Refit(nullptr, &changed), 0xff3cffbfu);
}

TEST_F(rhq_buffer, refitting_keeps_a_large_enough_buffer_and_remakes_a_small_one) {
    // The pictures of this test share one host memory, sized for the largest of them: 1920 x 1080
    // in I420 takes 3110400 bytes. Column and host memory stay the same throughout, so a change
    // can come from the picture's size alone.
    std::vector<uint8_t> host(1920 * 1080 * 3 / 2);
    test_picture hd(kI420, 1280, 720, host.data());
    int32_t changed = 0;
    rhqBuffer* buffer = list().AcquirePicture(&hd.desc, 4, &changed);
    ASSERT_NE(buffer, nullptr);
    EXPECT_EQ(changed, 1);
    const cl_mem handle = buffer->buffer;
    const int made = created();

    test_picture same(kI420, 1280, 720, host.data());
    EXPECT_EQ(list().AcquirePicture(&same.desc, 4, &changed), buffer);
    EXPECT_EQ(changed, 0) << "nothing changed";

    // 640 x 360 is 230400 pixels and needs 921600 bytes, which the existing 3686400 cover. The
    // OpenCL handle and the size therefore stay, while width and plane offsets are rewritten;
    // changed reports the new layout, not a new allocation.
    test_picture small(kI420, 640, 360, host.data());
    EXPECT_EQ(list().AcquirePicture(&small.desc, 4, &changed), buffer);
    EXPECT_EQ(changed, 1);
    EXPECT_EQ(buffer->buffer, handle);
    EXPECT_EQ(buffer->size, 4 * 921600) << "the larger buffer serves the smaller picture";
    EXPECT_EQ(buffer->width, 640);
    EXPECT_EQ(buffer->plane_offset[1], 230400);

    EXPECT_EQ(list().AcquirePicture(&hd.desc, 4, &changed), buffer);
    EXPECT_EQ(changed, 1) << "the layout changed back";
    EXPECT_EQ(buffer->buffer, handle);
    EXPECT_EQ(created(), made);

    // 4 x 2073600 bytes exceed the 3686400 at hand, so the OpenCL buffer is replaced inside the
    // same rhqBuffer. Callers that keep the pointer stay valid, but a cl_mem handle they copied
    // earlier does not.
    test_picture full(kI420, 1920, 1080, host.data());
    EXPECT_EQ(list().AcquirePicture(&full.desc, 4, &changed), buffer);
    EXPECT_EQ(changed, 1);
    EXPECT_EQ(buffer->size, 4 * 2073600);
    EXPECT_EQ(created(), made + 1) << "a new OpenCL buffer";
    EXPECT_EQ(fake_.state().calls[fake_clReleaseMemObject], 1) << "the old one released";
    EXPECT_EQ(list().Buffers().size(), 1u);
}

TEST_F(rhq_buffer, a_columns_buffer_is_handed_on_to_the_next_frames_picture) {
    test_picture first(kI420, 320, 240);
    test_picture second(kI420, 320, 240);
    int32_t changed = 0;
    rhqBuffer* buffer = list().AcquirePicture(&first.desc, 5, &changed);
    ASSERT_NE(buffer, nullptr);
    // Same column, format and size but other host memory: the buffer is rebound to the second
    // picture's planes. The first picture's address is then no longer found, since the buffer
    // remembers just its latest host planes.
    EXPECT_EQ(list().AcquirePicture(&second.desc, 5, &changed), buffer);
    EXPECT_EQ(buffer->host_plane[0], second.desc.plane[0]);
    EXPECT_EQ(buffer->host_plane[2], second.desc.plane[2]);
    EXPECT_EQ(list().FindByHost(first.desc.plane[0]), nullptr);

    test_picture third(kI420, 320, 240);
    rhqBuffer* other = list().AcquirePicture(&third.desc, 6, &changed);
    EXPECT_NE(other, buffer) << "another column gets a buffer of its own";
    EXPECT_EQ(list().Buffers().size(), 2u);

    test_picture packed(kYuyv, 320, 240);
    EXPECT_NE(list().AcquirePicture(&packed.desc, 5, &changed), buffer) << "another format";
}

TEST_F(rhq_buffer, a_picture_in_a_known_buffer_is_found_by_its_handle) {
    test_picture made(kRgbPlanar, 64, 32);
    int32_t changed = 0;
    rhqBuffer* buffer = list().AcquirePicture(&made.desc, 1, &changed);
    ASSERT_NE(buffer, nullptr);

    test_picture elsewhere(kRgbPlanar, 64, 32);
    // The picture has host memory of its own, so the handle in its descriptor is what leads to the
    // buffer. Column 2 joins the users and column 1 keeps its mark.
    elsewhere.desc.buffer = buffer->buffer;
    EXPECT_EQ(list().AcquirePictureByHandle(&elsewhere.desc, 2, &changed), buffer);
    EXPECT_EQ(buffer->users[1], 1);
    EXPECT_EQ(buffer->users[2], 1);

    test_picture unknown(kRgbPlanar, 64, 32);
    EXPECT_NE(list().AcquirePictureByHandle(&unknown.desc, 2, &changed), buffer);
    EXPECT_EQ(changed, 1);
}

TEST_F(rhq_buffer, linear_buffers_hold_rows_or_one_row) {
    std::vector<uint8_t> rows(96 * 10);
    // The last four values are dimensions, width, height and pitch. The plane size is pitch times
    // height, 96 x 10 = 960, and not width times height; size and format keep 0 for a linear
    // buffer.
    ns_rhq::rhqLinearDesc desc{rows.data(), 0, nullptr, 2, 80, 10, 96};
    int32_t changed = 0;
    rhqBuffer* buffer = list().AcquireLinear(&desc, 0, &changed);
    ASSERT_NE(buffer, nullptr);
    EXPECT_EQ(changed, 1);
    EXPECT_EQ(buffer->plane_size[0], 960);
    EXPECT_EQ(buffer->size, 0);
    EXPECT_EQ(buffer->dimensions, 2);
    EXPECT_EQ(buffer->format, 0);

    // Column 1 has not used this buffer before and still gets it, because the descriptor names the
    // same host memory.
    EXPECT_EQ(list().AcquireLinear(&desc, 1, &changed), buffer);
    EXPECT_EQ(changed, 0);
    desc.width = 70;
    EXPECT_EQ(list().AcquireLinear(&desc, 1, &changed), buffer);
    EXPECT_EQ(changed, 1) << "another width: made again";

    // With one dimension the height is taken as 1 whatever the descriptor says, here 7, so the
    // plane size is the pitch alone: 1444. The shifted host address keeps this row apart from the
    // buffer above.
    ns_rhq::rhqLinearDesc row{rows.data() + 10, 0, nullptr, 1, 361, 7, 1444};
    rhqBuffer* single = list().AcquireLinear(&row, 1, &changed);
    ASSERT_NE(single, nullptr);
    EXPECT_EQ(single->height, 1);
    EXPECT_EQ(single->plane_size[0], 1444);
    EXPECT_EQ(single->dimensions, 1);

    // Three dimensions are refused. The list shows this as a null pointer, so the loose buffer
    // below is needed to see the code itself.
    ns_rhq::rhqLinearDesc wrong{rows.data() + 20, 0, nullptr, 3, 8, 8, 8};
    EXPECT_EQ(list().AcquireLinear(&wrong, 0, &changed), nullptr);
    rhqBuffer loose(wrapper_->Queue(), wrapper_->Device(), wrapper_->Context(), wrapper_->EntryPoints(),
                    wrapper_->ErrorHelper());
    EXPECT_EQ(loose.InitLinear(&wrong), 0xff77ffbau);
    EXPECT_EQ(loose.InitLinear(nullptr), 0xff7affbfu);
}

TEST_F(rhq_buffer, a_bottom_up_picture_is_addressed_at_its_lowest_row) {
    std::vector<uint8_t> host(48 * 3 * 20);
    test_picture picture(kRgb24, 48, 20, host.data());
    // A negative stride means the descriptor points at the top row, which lies last in memory: 19
    // x 144 = 2736 bytes into the host memory. The buffer steps back by the same 2736 bytes and
    // keeps the lowest address with a positive stride of 144, and lookups by host address must use
    // that one.
    picture.desc.stride[0] = -48 * 3;
    picture.desc.plane[0] = host.data() + 19 * 48 * 3;  // the top row, at the highest address
    int32_t changed = 0;
    rhqBuffer* buffer = list().AcquirePicture(&picture.desc, 3, &changed);
    ASSERT_NE(buffer, nullptr);
    EXPECT_EQ(buffer->host_plane[0], host.data());
    EXPECT_EQ(buffer->stride[0], 144u);
    EXPECT_EQ(list().FindByHost(host.data()), buffer);
}

TEST_F(rhq_buffer, mapped_copies_need_the_matching_map) {
    test_picture picture(kI420, 64, 16);
    int32_t changed = 0;
    rhqBuffer* buffer = list().AcquirePicture(&picture.desc, 0, &changed);
    ASSERT_NE(buffer, nullptr);
    EXPECT_EQ(buffer->CopyMapped(1), 0xfebeffbfu);
    EXPECT_TRUE(log_.Has("[G];E;320;"));

    ASSERT_EQ(buffer->Map(CL_MAP_READ), 0u);
    // The map covers the planes and not the whole allocation: 1024 + 256 + 256 = 1536 bytes,
    // against 4 x 1024 allocated.
    EXPECT_EQ(fake_.state().last_map_size, 1536u) << "up to the end of the last plane";
    EXPECT_EQ(buffer->CopyMapped(1), 0xfeb1fff8u) << "an upload into a read-only map";
    EXPECT_TRUE(log_.Has("[G];E;333;"));
    EXPECT_EQ(buffer->CopyMapped(3), 0xfeb1fff8u);
    EXPECT_EQ(buffer->CopyMapped(2), 0u);

    // Mapping again makes no second OpenCL call, yet the flags checked by CopyMapped become those
    // of the latest request. That is why the download that worked a moment ago is now refused.
    EXPECT_EQ(buffer->Map(CL_MAP_WRITE), 0u) << "a mapped buffer keeps its map";
    EXPECT_EQ(fake_.state().calls[fake_clEnqueueMapBuffer], 1);
    EXPECT_EQ(buffer->CopyMapped(2), 0xfeb1fff8u) << "the flags are the last map's";
    EXPECT_EQ(buffer->Unmap(), 0u);
    EXPECT_EQ(buffer->mapped, nullptr);
    // Unmapping a buffer that is not mapped succeeds without an OpenCL call, so the count below
    // stays at 1.
    EXPECT_EQ(buffer->Unmap(), 0u);
    EXPECT_EQ(fake_.state().calls[fake_clEnqueueUnmapMemObject], 1);
}

TEST_F(rhq_buffer, both_paths_carry_a_picture_up_and_back) {
    for (const bool mapping : {true, false}) {
        SCOPED_TRACE(mapping ? "map" : "transfer");
        test_picture picture(kI420, 64, 32);
        picture.fill_random(mapping ? 1 : 2);
        const std::vector<uint8_t> sent = picture.bytes;
        int32_t changed = 0;
        rhqBuffer* buffer = list().AcquirePicture(&picture.desc, 7, &changed);
        ASSERT_NE(buffer, nullptr);
        // The map asks for both directions, so one map serves the upload and the download. The
        // transfer path has no map and does its upload in this same line.
        ASSERT_EQ(mapping ? buffer->Map(CL_MAP_WRITE | CL_MAP_READ) : buffer->Transfer(1), 0u);
        if (mapping) {
            ASSERT_EQ(buffer->CopyMapped(1), 0u);
        }
        // Wiping the host bytes between the two copies means that an equal picture afterwards can
        // have come from the buffer alone.
        std::fill(picture.bytes.begin(), picture.bytes.end(), 0);
        ASSERT_EQ(mapping ? buffer->CopyMapped(2) : buffer->Transfer(2), 0u);
        EXPECT_EQ(picture.bytes, sent);
        // Dropping column 7 keeps the second round from being handed the first round's buffer,
        // which is still mapped.
        list().ReleaseUser(7);
    }
}

TEST_F(rhq_buffer, transfers_and_maps_report_their_failures) {
    test_picture picture(kNv12, 64, 16);
    int32_t changed = 0;
    rhqBuffer* buffer = list().AcquirePicture(&picture.desc, 0, &changed);
    ASSERT_NE(buffer, nullptr);
    EXPECT_EQ(buffer->Transfer(3), 0xfe8dfff8u);
    EXPECT_TRUE(log_.Has("[G];E;369;"));
    fake_.fail(fake_clEnqueueWriteBuffer, CL_MEM_OBJECT_ALLOCATION_FAILURE);
    EXPECT_EQ(buffer->Transfer(1), 0xfe8bffc9u);
    EXPECT_TRUE(log_.Has("[G];E;372;-4,20.19.15.4531")) << log_.All();
    fake_.raise(fake_clEnqueueReadBuffer);
    EXPECT_EQ(buffer->Transfer(2), 0xfe8bffc9u);
    EXPECT_TRUE(log_.Has("[G];E;372;-23855159,20.19.15.4531")) << log_.All();
    fake_.fail(fake_clEnqueueMapBuffer, CL_MAP_FAILURE);
    EXPECT_EQ(buffer->Map(CL_MAP_READ), 0xfe53ffc9u);
    EXPECT_TRUE(log_.Has("[G];E;428;-12,20.19.15.4531")) << log_.All();
    fake_.heal();
    // NV12 has two planes, so plane 1 is in use and its missing host address stops the transfer.
    buffer->host_plane[1] = nullptr;
    EXPECT_EQ(buffer->Transfer(1), 0xfe9dffbfu) << "a plane without its host address";
    EXPECT_TRUE(log_.Has("[G];E;353;"));

    ASSERT_EQ(buffer->Map(CL_MAP_READ), 0u);
    // Release unmaps first and tries a failing unmap a second time. After two failures it gives up
    // and leaves the handle in place, so Release can be called again, as happens next.
    fake_.fail(fake_clEnqueueUnmapMemObject, CL_INVALID_VALUE);
    EXPECT_EQ(buffer->Release(), 0xfe3cffc9u) << "an unmap that fails twice keeps the buffer";
    EXPECT_EQ(fake_.state().calls[fake_clEnqueueUnmapMemObject], 2);
    EXPECT_NE(buffer->buffer, nullptr);
    fake_.heal();
    fake_.fail(fake_clReleaseMemObject, CL_INVALID_MEM_OBJECT);
    EXPECT_EQ(buffer->Release(), 0xff46ffc9u);
    EXPECT_TRUE(log_.Has("[G];E;185;-38,20.19.15.4531")) << log_.All();
    fake_.heal();
    fake_.fail(fake_clCreateBuffer, CL_INVALID_BUFFER_SIZE);
    // The logged 4096 is the size asked for: 4 bytes for each of the 64 x 16 pixels.
    EXPECT_EQ(buffer->InitFromPicture(&picture.desc), 0xff83ffc9u);
    EXPECT_TRUE(log_.Has("[G];E;123;-61,4096,20.19.15.4531")) << log_.All();
}

TEST_F(rhq_buffer, releasing_a_column_frees_only_the_buffers_no_other_column_uses) {
    test_picture only(kI420, 64, 16);
    test_picture shared(kI420, 32, 16);
    int32_t changed = 0;
    rhqBuffer* alone = list().AcquirePicture(&only.desc, 4, &changed);
    rhqBuffer* both = list().AcquirePicture(&shared.desc, 0, &changed);
    ASSERT_NE(alone, nullptr);
    ASSERT_NE(both, nullptr);
    // The second user is marked by hand. Releasing column 4 must then clear this mark and keep the
    // buffer for column 0, while the first buffer loses its sole user and is freed.
    both->users[4] = 1;
    list().ReleaseUser(4);
    ASSERT_EQ(list().Buffers().size(), 1u);
    EXPECT_EQ(list().Buffers()[0].get(), both);
    EXPECT_EQ(both->users[4], 0);
    EXPECT_EQ(both->users[0], 1);
    EXPECT_EQ(fake_.state().calls[fake_clReleaseMemObject], 1);
}

}  // namespace
