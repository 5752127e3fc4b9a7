// Content detection: the kernel slots, FFmpeg pages of text and of camera
// content, the flag's threshold and memory across frames, the static skip against a
// reference, the parameter calls, and the same maps whatever the number of jobs.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "support/sanitizers.h"
#include "codec/avc/krv_content_detect.h"
#include "codec/util/krv_memory.h"
#include "codec/util/krv_thread_pool.h"
#include "support/media_clips.h"
#include "support/setup_skip.h"
#include "support/temp_dir.h"

namespace krv_content_detect_test {

using namespace ns_avc;

// An I420 picture in one aligned block, laid out in whole macroblocks with the region given.
class page {
public:
    page(int w, int h)
        : w16_((w + 15) & ~15), h16_((h + 15) & ~15),
          block_(static_cast<uint8_t*>(ns_util::krv_aligned_calloc(size_t(w16_) * h16_ * 3 / 2, 0, 0))) {
        record_.plane[0] = block_.get();
        record_.plane[1] = block_.get() + size_t(w16_) * h16_;
        record_.plane[2] = record_.plane[1] + size_t(w16_) * h16_ / 4;
        record_.plane_size[0] = w16_ * h16_;
        record_.plane_size[1] = record_.plane_size[2] = w16_ * h16_ / 4;
        record_.width = w16_;
        record_.height = h16_;
        record_.region_width = w;
        record_.region_height = h;
        record_.stride[0] = w16_;
        record_.stride[1] = record_.stride[2] = w16_ / 2;
        record_.bit_depth = 8;
        record_.format = ns_util::VIDEOFMT_I420;
        std::memset(record_.plane[1], 128, size_t(w16_) * h16_ / 2);
    }
    // Planes of a w x h yuv420p frame as ffmpeg writes them.
    void load(const std::string& raw) {
        const int w = record_.region_width, h = record_.region_height;
        const char* at = raw.data();
        for (int p = 0; p < 3; ++p) {
            const int pw = p ? w / 2 : w, ph = p ? h / 2 : h;
            for (int y = 0; y < ph; ++y, at += pw) std::memcpy(record_.plane[p] + size_t(y) * record_.stride[p], at, size_t(pw));
        }
    }
    uint8_t& luma(int x, int y) { return record_.plane[0][size_t(y) * record_.stride[0] + x]; }
    ns_util::krvPicture* record() { return &record_; }

private:
    struct aligned_free {
        void operator()(uint8_t* p) const { ns_util::krv_aligned_free(p); }
    };
    int w16_, h16_;
    std::unique_ptr<uint8_t, aligned_free> block_;
    ns_util::krvPicture record_{};
};

std::unique_ptr<krvCContentDetect> detector(int mode, const ns_util::krvPicture* reference = nullptr) {
    krv_result rc = 1;
    std::unique_ptr<krvCContentDetect> d(new (std::nothrow) krvCContentDetect(0u, &rc));
    EXPECT_EQ(rc, 0u);
    EXPECT_EQ(d->SetParam(krvCContentDetect::kReference, const_cast<ns_util::krvPicture*>(reference)),
              reference ? 0u : kContentSetParamNull);
    EXPECT_EQ(d->SetParam(krvCContentDetect::kMode, &mode), 0u);
    return d;
}

// One frame over the rectangles given (the whole picture when none).
krv_result run(krvCContentDetect& d, page& p, std::vector<int32_t> rects = {}) {
    if (rects.empty()) rects = {0, 0, p.record()->region_width, p.record()->region_height};
    krvContentRegions list{rects.data(), 0, int32_t(rects.size() / 4)};
    EXPECT_EQ(d.SetParam(krvCContentDetect::kRegions, &list), 0u);
    return d.Process(p.record(), nullptr);
}

int classified(const krvCContentDetect& d) {
    const krvContentMap& m = d.map();
    int n = 0;
    for (int i = 0; i < m.mb_width * m.mb_height; ++i) n += m.classes[i] != 0 && m.classes[i] != 255;
    return n;
}

// A yuv420p frame of an lavfi graph, made once per graph; empty without ffmpeg.
const std::string& lavfi_frame(const std::string& graph, int w, int h) {
    static std::map<std::string, std::string> made;
    auto [it, fresh] = made.try_emplace(graph);
    if (fresh) {
        std::string raw;
        if (miravon::test::run_command("ffmpeg -v error -f lavfi -i '" + graph +
                                           "' -frames:v 1 -pix_fmt yuv420p -f rawvideo -",
                                       &raw) &&
            raw.size() == size_t(w) * h * 3 / 2)
            it->second = std::move(raw);
    }
    return it->second;
}

// A white page of monospaced lines, like a text editor's screenshot: a third in black, a third
// in grey and a third in a faint grey whose strokes step by less than 20.
const std::string& text_page(int w, int h) {
    static miravon::test::temp_dir dir;
    const std::string file = dir.path() + "/lines.txt";
    if (std::ifstream(file).peek() == std::ifstream::traits_type::eof()) {
        std::ofstream out(file);
        for (int i = 0; i < 20; ++i)
            out << "int frame_" << i << " = encode(picture[" << i * 7 << "], QP + " << i % 13
                << "); // the macroblocks of this line hold text\n";
    }
    std::string graph = "color=c=white:s=" + std::to_string(w) + "x" + std::to_string(h);
    const char* colours[] = {"black", "0x909090", "0xeeeeee"};
    for (int i = 0; i < 3; ++i)
        graph += ",drawtext=fontfile=/usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf:textfile=" + file +
                 ":fontsize=" + std::to_string(h / 60 + 3) + ":fontcolor=" + colours[i] +
                 ":x=6:y=" + std::to_string(4 + i * h / 3) + ":line_spacing=2";
    return lavfi_frame(graph, w, h);
}

const std::string& camera_page(int w, int h) {
    return lavfi_frame("testsrc2=s=" + std::to_string(w) + "x" + std::to_string(h) +
                           ",noise=alls=24:allf=u,gblur=sigma=0.7",
                       w, h);
}

// ---- kernels

TEST(content_kernels, slots_follow_the_flag_word) {
    for (uint32_t flags : {0u, 0x1u, 0x8u, 0x10fu}) {
        const krvContentKernels k = krvChooseContentKernels(flags);
        krv_result rc = 1;
        krvCContentDetect d(flags, &rc);
        EXPECT_EQ(rc, 0u);
        EXPECT_EQ(d.kernels().grad16, k.grad16);
        EXPECT_EQ(d.kernels().grad8_ge2, k.grad8_ge2);
        EXPECT_EQ(d.kernels().smooth_line16, k.smooth_line16);
        EXPECT_EQ(d.kernels().count_values, k.count_values);
    }
}

// ---- the detector

TEST(content_detect, parameter_calls_and_their_codes) {
    auto d = detector(1);
    int32_t value = 3;
    EXPECT_EQ(d->SetParam(krvCContentDetect::kMode, &value), kContentBadMode);
    EXPECT_EQ(d->mode(), 1);
    EXPECT_EQ(d->SetParam(krvCContentDetect::kMode, nullptr), kContentSetParamNull);
    EXPECT_EQ(d->SetParam(9, &value), kContentSetParamBadId);
    EXPECT_EQ(d->GetParam(krvCContentDetect::kContentFlag, nullptr), kContentGetParamNull);
    EXPECT_EQ(d->GetParam(2, &value), kContentGetParamBadId);
    EXPECT_EQ(d->GetParam(krvCContentDetect::kContentFlag, &value), 0u);
    EXPECT_EQ(value, 0);
    krvContentMap* map = nullptr;
    EXPECT_EQ(d->ProcessEx(3, nullptr, reinterpret_cast<ns_util::krvPicture*>(&map)), kContentBadType);
    EXPECT_EQ(d->ProcessEx(krvCContentDetect::kMapRecord, nullptr, reinterpret_cast<ns_util::krvPicture*>(&map)), 0u);
    EXPECT_EQ(map, &d->map());
    ns_util::krvCThreadMgrWrapper empty;
    EXPECT_NE(d->SetParam(krvCContentDetect::kThreadPool, &empty), 0u);  // a lender without a pool
}

TEST(content_detect, textured_blocks_are_never_content_while_strokes_are) {
    // Mode 1 on two macroblocks: a checkerboard (240 non-zero steps each way) and two strokes.
    page p(32, 16);
    for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 16; ++x) {
            p.luma(x, y) = ((x + y) & 1) ? 230 : 20;
            p.luma(16 + x, y) = (x == 4 || x == 5 || y == 9) ? 16 : 235;
        }
    auto d = detector(1);
    ASSERT_EQ(run(*d, p), 0u);
    EXPECT_EQ(d->map().classes[0], 0);
    EXPECT_EQ(d->map().classes[1], 1);
    EXPECT_EQ(d->map().gradients[1], 219);
    EXPECT_EQ(d->map().distinct[1], 2);
}

TEST(content_detect, camera_content_classifies_nothing) {
    const std::string& raw = camera_page(640, 368);
    if (raw.empty()) MIRAVON_SKIP_NOT_INSTALLED("ffmpeg");
    page p(640, 368);
    p.load(raw);
    for (int mode : {1, 2}) {
        SCOPED_TRACE(mode);
        auto d = detector(mode);
        ASSERT_EQ(run(*d, p), 0u);
        EXPECT_EQ(classified(*d), 0);
        EXPECT_EQ(d->content_flag(), 0);
    }
}

TEST(content_detect, a_text_page_turns_the_flag_on_past_five_percent_and_keeps_it) {
    const std::string& raw = text_page(1280, 720);
    if (raw.empty()) MIRAVON_SKIP_NOT_INSTALLED("ffmpeg with drawtext");
    page p(1280, 720);
    p.load(raw);
    for (int mode : {1, 2}) {
        SCOPED_TRACE(mode);
        auto d = detector(mode);
        // Four rows of macroblocks a frame: the count grows until the flag turns on.
        bool was_on = false;
        for (int y = 0; y < 720; y += 64) {
            ASSERT_EQ(run(*d, p, {0, y, 1280, 64}), 0u);
            EXPECT_EQ(d->content_macroblocks(), classified(*d));
            EXPECT_EQ(d->content_flag(), classified(*d) > 180) << classified(*d);
            EXPECT_TRUE(!was_on || d->content_flag());
            was_on = d->content_flag();
        }
        EXPECT_TRUE(was_on);
        EXPECT_GT(classified(*d), 900);
        // Nothing given: every class is kept, and the flag with it.
        ASSERT_EQ(d->Process(p.record(), nullptr), 0u);
        EXPECT_EQ(d->content_flag(), 1);
    }
}

TEST(content_detect, an_unchanged_picture_against_its_reference_is_not_reclassified) {
    const std::string& text = text_page(640, 368);
    const std::string& camera = camera_page(640, 368);
    if (text.empty() || camera.empty()) MIRAVON_SKIP_NOT_INSTALLED("ffmpeg with drawtext");
    page a(640, 368), b(640, 368);
    a.load(text);
    b.load(camera);
    for (int mode : {1, 2}) {
        SCOPED_TRACE(mode);
        auto d = detector(mode);
        ASSERT_EQ(run(*d, a), 0u);
        const std::vector<uint8_t> classes(d->map().classes, d->map().classes + 40 * 23);
        const int32_t flag = d->content_flag();
        ASSERT_EQ(flag, 1);
        // The camera picture against itself: every macroblock is static and keeps the text's class.
        ASSERT_EQ(d->SetParam(krvCContentDetect::kReference, b.record()), 0u);
        ASSERT_EQ(d->SetParam(krvCContentDetect::kMode, &mode), 0u);
        ASSERT_EQ(run(*d, b), 0u);
        EXPECT_EQ(std::vector<uint8_t>(d->map().classes, d->map().classes + 40 * 23), classes);
        EXPECT_EQ(d->content_flag(), flag);
        ASSERT_NE(d->map().static_mask, nullptr);
        EXPECT_EQ(std::vector<uint8_t>(d->map().static_mask, d->map().static_mask + 40 * 23),
                  std::vector<uint8_t>(40 * 23, 1));
        // Against the text page it differs everywhere the text was: the camera classes nothing.
        ASSERT_EQ(d->SetParam(krvCContentDetect::kReference, a.record()), 0u);
        ASSERT_EQ(d->SetParam(krvCContentDetect::kMode, &mode), 0u);
        ASSERT_EQ(run(*d, b), 0u);
        EXPECT_EQ(classified(*d), 0);
        EXPECT_EQ(d->content_flag(), 0);
    }
}

TEST(content_detect, a_size_change_forgets_every_class) {
    const std::string& raw = text_page(640, 368);
    if (raw.empty()) MIRAVON_SKIP_NOT_INSTALLED("ffmpeg with drawtext");
    page big(640, 368), small(320, 176);
    big.load(raw);
    auto d = detector(2);
    ASSERT_EQ(run(*d, big), 0u);
    ASSERT_GT(d->content_macroblocks(), 0);
    const int32_t none[] = {0, 0, 0, 0};
    krvContentRegions empty{none, 0, 0};
    ASSERT_EQ(d->SetParam(krvCContentDetect::kRegions, &empty), 0u);
    ASSERT_EQ(d->Process(small.record(), nullptr), 0u);
    EXPECT_EQ(d->map().mb_width, 20);
    EXPECT_EQ(d->map().mb_height, 11);
    EXPECT_EQ(std::vector<uint8_t>(d->map().classes, d->map().classes + 220), std::vector<uint8_t>(220, 255));
    EXPECT_EQ(d->content_macroblocks(), 0);
    EXPECT_EQ(d->content_flag(), 0);
}

TEST(content_detect, rectangles_beyond_the_picture_are_kept_inside_it) {
    page p(64, 48);
    auto d = detector(2);
    ASSERT_EQ(run(*d, p, {-40, 20, 4000, 4000}), 0u);
    // Rows 16.. of the 4x3 map were looked at, row 0 not.
    for (int i = 0; i < 12; ++i) EXPECT_EQ(d->map().classes[i], i < 4 ? 255 : 0) << i;
}

// Under AddressSanitizer a page costs ten to fifty times as much: one run per job count there.
// Where races are looked for, every run: the workers meet in another order each time.
constexpr int kJobRuns = miravon::test::kAddressSanitizer ? 1 : 50;

// Jobs of 32-row multiples and promotion after the wait: the maps of any job count are those
// of one walk, however the workers run.
TEST(content_detect, any_number_of_jobs_gives_the_maps_of_one) {
    for (auto [w, h] : {std::pair{1280, 720}, std::pair{1920, 1080}}) {
        const std::string& raw = text_page(w, h);
        if (raw.empty()) MIRAVON_SKIP_NOT_INSTALLED("ffmpeg with drawtext");
        SCOPED_TRACE(h);
        page p(w, h);
        p.load(raw);
        const int mbs = ((w + 15) / 16) * ((h + 15) / 16);
        auto single = detector(2);
        ASSERT_EQ(run(*single, p), 0u);
        ASSERT_EQ(single->job_count(), 1);
        const std::vector<uint8_t> classes(single->map().classes, single->map().classes + mbs);
        const std::vector<uint8_t> gradients(single->map().gradients, single->map().gradients + mbs);
        ASSERT_GT(std::count(classes.begin(), classes.end(), 2), 0);
        for (int threads : {1, 2, 4, 8}) {
            SCOPED_TRACE(threads);
            ns_util::krvCThreadMgrWrapper pool;
            krv_result rc = 0;
            ASSERT_NE(pool.CreateThreadMgr(threads, &rc), nullptr);
            auto d = detector(2);
            ASSERT_EQ(d->SetParam(krvCContentDetect::kThreadPool, &pool), 0u);
            for (int run_no = 0; run_no < kJobRuns; ++run_no) {
                // A fresh map each time: a size change in between.
                page tiny(16, 16);
                ASSERT_EQ(run(*d, tiny), 0u);
                ASSERT_EQ(run(*d, p), 0u);
                ASSERT_EQ(d->job_count() > 1, threads > 1);
                ASSERT_EQ(std::vector<uint8_t>(d->map().classes, d->map().classes + mbs), classes) << run_no;
                ASSERT_EQ(std::vector<uint8_t>(d->map().gradients, d->map().gradients + mbs), gradients) << run_no;
                ASSERT_EQ(d->content_macroblocks(), single->content_macroblocks());
            }
        }
    }
}

}  // namespace
