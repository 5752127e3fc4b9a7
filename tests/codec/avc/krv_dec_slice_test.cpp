// Macroblock and slice decoding end to end: the libx264 corpus decoded picture by picture
// through the decode core and compared with FFmpeg's MD5 of every frame.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>

#include "codec/avc/core_driver.h"
#include "codec/util/krv_cpu.h"
#include "codec/avc/syntax_builder.h"
#include "support/media_clips.h"

namespace krv_dec_slice_test {

using miravon::test::core_driver;

std::vector<uint8_t> read_bytes(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

std::vector<std::string> read_lines(const std::string& path) {
    std::ifstream f(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(f, line);)
        if (!line.empty()) lines.push_back(line);
    return lines;
}

class corpus : public ::testing::TestWithParam<const char*> {};

TEST_P(corpus, frames_equal_ffmpeg) {
    std::string path;
    MIRAVON_REQUIRE_H264_CORPUS(path, GetParam());
    const std::vector<std::string> expected = read_lines(path.substr(0, path.size() - 4) + ".md5");
    ASSERT_FALSE(expected.empty());
    // The screen-content core (kind 1) decodes streams without its tools as the plain one.
    const uint32_t detected = ns_util::krv_detect_cpu_flags();
    for (const auto& [flags, kind] : {std::pair{0u, 0}, std::pair{detected, 0}, std::pair{detected, 1}}) {
        SCOPED_TRACE(testing::Message() << "cpu flags " << flags << " kind " << kind);
        core_driver core(1, 0, flags, kind);
        EXPECT_EQ(core.DecodeStream(read_bytes(path)), 0u);
        const std::vector<std::string>& got = core.md5s;
        ASSERT_EQ(got.size(), expected.size());
        for (size_t i = 0; i < got.size(); ++i)
            EXPECT_EQ(got[i], expected[i]) << "frame " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(dec_slice, corpus,
                         ::testing::Values("baseline", "main", "high", "cqm_jvt", "cqm_file", "weightp_fade", "weightp2_ref4", "ref16",
                                           "slices4", "crop_176x142", "crop_1918x1078", "frame_num_wrap",
                                           "partitions_umh_ref4", "cavlc_partitions", "qp1", "qp10", "qp26", "qp40",
                                           "qp51", "constrained_intra", "keyint1", "deblock_off", "deblock_m3",
                                           "deblock_p3", "size16", "hd720", "hd720_cavlc"));

// A one-macroblock I_PCM picture (CAVLC): the samples arrive unchanged, and a slice cut
// inside them fails before any sample is copied instead of reading past its data.
TEST(dec_slice, pcm_samples_arrive_and_a_cut_inside_them_fails) {
    avc_test::sps_desc sps;
    sps.width_mbs = sps.height_mbs = 1;
    avc_test::pps_desc pps;
    std::vector<uint8_t> samples(384);
    for (size_t i = 0; i < samples.size(); ++i)
        samples[i] = static_cast<uint8_t>(20 + (37 * i + 11) % 200);  // no zero bytes
    avc_test::slice_desc slice;
    slice.data = [&](avc_test::bit_sink& b) {
        b.ue(25);  // I_PCM
        while ((b.size() + 8) % 8)
            b.u(1, 0);
        for (uint8_t v : samples)
            b.u(8, v);
    };
    const auto stream_of = [&](size_t slice_bytes) {
        std::vector<uint8_t> out;
        for (const auto& unit : {sps.unit(), pps.unit(), slice.unit()}) {
            out.insert(out.end(), {0, 0, 0, 1});
            out.insert(out.end(), unit.begin(), unit.end());
        }
        out.resize(out.size() - slice.unit().size() + slice_bytes);
        return out;
    };
    const size_t whole = slice.unit().size();

    core_driver core;
    std::vector<uint8_t> picture;
    core.on_picture = [&](const std::vector<uint8_t>& i420) { picture = i420; };
    ASSERT_EQ(core.DecodeStream(stream_of(whole)), 0u);
    EXPECT_EQ(picture, samples);

    // Parsing only, the samples are skipped, not read, with the same bound.
    for (int kind : {0x00, 0x20})
        for (size_t cut : {whole - 2, whole - 100, whole - 380}) {
            core_driver cut_core(1, 0, 0, kind);
            EXPECT_EQ(cut_core.DecodeStream(stream_of(cut)), ns_avc::kMbDecPcmPastData) << kind << " " << cut;
        }
    core_driver parser(1, 0, 0, 0x20);
    ASSERT_EQ(parser.DecodeStream(stream_of(whole)), 0u);
    EXPECT_EQ(parser->MbArrays().mb_type[0], ns_avc::kMbIPcm);
}

using avc_test::bit_sink;

// Streams of one or two macroblocks written bit by bit (CAVLC): an IDR picture of I_PCM
// samples or of DC-predicted macroblocks, then what a case puts after it.
struct crafted {
    avc_test::sps_desc sps;
    avc_test::pps_desc pps;
    std::vector<avc_test::slice_desc> slices;

    explicit crafted(int width_mbs = 1) {
        sps.width_mbs = width_mbs;
        sps.height_mbs = 1;
    }
    static void pcm(bit_sink& b, const std::vector<uint8_t>& samples) {
        b.ue(25);
        while (b.size() % 8)
            b.u(1, 0);
        for (uint8_t v : samples)
            b.u(8, v);
    }
    // I_NxN, every block DC by prediction, chroma DC, no residual.
    static void dc_mb(bit_sink& b) {
        b.ue(0);
        for (int i = 0; i < 16; ++i)
            b.u(1, 1);
        b.ue(0);
        b.ue(3);
    }
    void add_idr(std::function<void(bit_sink&)> data, int first_mb = 0) {
        avc_test::slice_desc s;
        s.first_mb = first_mb;
        s.data = std::move(data);
        slices.push_back(std::move(s));
    }
    void add_p(std::function<void(bit_sink&)> data) {
        avc_test::slice_desc s;
        s.nal_unit_type = 1;
        s.nal_ref_idc = 2;
        s.slice_type = 5;
        s.frame_num = 1;
        s.data = std::move(data);
        slices.push_back(std::move(s));
    }
    std::vector<uint8_t> stream() const {
        std::vector<uint8_t> out;
        const auto put = [&](const std::vector<uint8_t>& unit) {
            out.insert(out.end(), {0, 0, 0, 1});
            out.insert(out.end(), unit.begin(), unit.end());
        };
        put(sps.unit());
        put(pps.unit());
        for (const auto& s : slices)
            put(s.unit());
        return out;
    }
};

std::vector<uint8_t> pcm_samples() {
    std::vector<uint8_t> s(384);
    for (size_t i = 0; i < s.size(); ++i)
        s[i] = static_cast<uint8_t>(20 + (37 * i + 11) % 200);
    return s;
}

// The second picture when a P macroblock predicts from 40 samples left of the picture: every
// row repeats the reference's first sample of that row (luma and both chroma planes).
std::vector<uint8_t> clamped_left(const std::vector<uint8_t>& ref) {
    std::vector<uint8_t> out(384);
    for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 16; ++x)
            out[16 * y + x] = ref[16 * y];
    for (int p = 0; p < 2; ++p)
        for (int y = 0; y < 8; ++y)
            for (int x = 0; x < 8; ++x)
                out[256 + 64 * p + 8 * y + x] = ref[256 + 64 * p + 8 * y];
    return out;
}

TEST(dec_slice, crafted_macroblocks) {
    const std::vector<uint8_t> samples = pcm_samples();
    const auto pcm_idr = [&](crafted& c) { c.add_idr([&](bit_sink& b) { crafted::pcm(b, samples); }); };
    // Frame 2 after the IDR frame 0 with two references: list 0 is frame 1, which never came,
    // then frame 0; a P_L0_16x16 macroblock names `ref_idx` without residual.
    const auto after_gap = [&](crafted& c, int ref_idx) {
        c.sps.refs = 2;
        c.sps.gaps = 1;
        pcm_idr(c);
        c.add_p([ref_idx](bit_sink& b) {
            b.ue(0), b.ue(0);
            b.u(1, !ref_idx);  // te() with two references
            b.se(0), b.se(0), b.ue(0);
        });
        c.slices.back().frame_num = 2;
        c.slices.back().override_refs = 1;
    };
    const struct {
        const char* what;
        int width_mbs;
        std::function<void(crafted&)> build;
        uint32_t expect;
        std::function<void(const std::vector<std::vector<uint8_t>>&)> check;
    } kCases[] = {
        {"a skip run ending on the slice's last macroblock reads no mb_type", 2,
         [&](crafted& c) {
             c.add_idr([](bit_sink& b) { crafted::dc_mb(b), crafted::dc_mb(b); });
             c.add_p([](bit_sink& b) { b.ue(2); });
         },
         0,
         [](const std::vector<std::vector<uint8_t>>& pictures) {
             ASSERT_EQ(pictures.size(), 2u);
             EXPECT_EQ(pictures[1], std::vector<uint8_t>(768, 128));
         }},
        {"the top-left block predicts DC 128", 1, [](crafted& c) { c.add_idr(crafted::dc_mb); }, 0,
         [](const std::vector<std::vector<uint8_t>>& pictures) {
             ASSERT_EQ(pictures.size(), 1u);
             EXPECT_EQ(pictures[0], std::vector<uint8_t>(384, 128));
         }},
        {"the top-left block refuses any other mode", 1,
         [](crafted& c) {
             c.add_idr([](bit_sink& b) {
                 b.ue(0);
                 b.u(1, 0), b.u(3, 0);  // rem 0: vertical
             });
         },
         ns_avc::kMbDecIntra4x4ModeNotAllowed, nullptr},
        {"a vector 40 samples left of the picture predicts from clamped samples", 1,
         [&](crafted& c) {
             pcm_idr(c);
             c.add_p([](bit_sink& b) {
                 b.ue(0), b.ue(0);     // no skip, P_L0_16x16
                 b.se(-160), b.se(0);  // mvd in quarter samples
                 b.ue(0);              // no residual
             });
         },
         0,
         [&](const std::vector<std::vector<uint8_t>>& pictures) {
             ASSERT_EQ(pictures.size(), 2u);
             EXPECT_EQ(pictures[0], samples);
             EXPECT_EQ(pictures[1], clamped_left(samples));
         }},
        {"a slice running into the next one", 2,
         [](crafted& c) {
             c.add_idr([](bit_sink& b) { crafted::dc_mb(b), crafted::dc_mb(b); });
             c.add_idr(crafted::dc_mb, 1);
         },
         ns_avc::kSliceDataMbOutsideSlice, nullptr},
        {"I mb_type 26", 1, [](crafted& c) { c.add_idr([](bit_sink& b) { b.ue(26); }); },
         ns_avc::kMbDecIMbTypeTooLarge, nullptr},
        {"P mb_type 31", 1,
         [&](crafted& c) {
             pcm_idr(c);
             c.add_p([](bit_sink& b) { b.ue(0), b.ue(31); });
         },
         ns_avc::kMbDecPMbTypeTooLarge, nullptr},
        {"coded_block_pattern code 48", 1,
         [](crafted& c) {
             c.add_idr([](bit_sink& b) {
                 b.ue(0);
                 for (int i = 0; i < 16; ++i)
                     b.u(1, 1);
                 b.ue(0), b.ue(48);
             });
         },
         ns_avc::kMbDecCbpTooLarge, nullptr},
        {"mb_qp_delta 26", 1,
         [](crafted& c) {
             c.add_idr([](bit_sink& b) {
                 b.ue(0);
                 for (int i = 0; i < 16; ++i)
                     b.u(1, 1);
                 b.ue(0), b.ue(0), b.se(26);  // pattern 47
             });
         },
         ns_avc::kMbDecQpDeltaOutOfRange, nullptr},
        {"ref_idx naming a frame that a frame_num gap left behind", 1, [&](crafted& c) { after_gap(c, 0); },
         ns_avc::kMbDecRefNotUsable, nullptr},
        {"ref_idx naming the frame before the gap", 1, [&](crafted& c) { after_gap(c, 1); }, 0,
         [&](const std::vector<std::vector<uint8_t>>& pictures) {
             ASSERT_EQ(pictures.size(), 2u);
             EXPECT_EQ(pictures[1], samples);
         }},
        {"sub_mb_type 4", 1,
         [&](crafted& c) {
             pcm_idr(c);
             c.add_p([](bit_sink& b) { b.ue(0), b.ue(3), b.ue(4), b.ue(0), b.ue(0), b.ue(0); });
         },
         ns_avc::kMbDecSubMbTypeTooLarge, nullptr},
    };
    // Parsing only, the same refusals under the parse-only decoder's own codes.
    const auto parse_only_code = [](uint32_t full) -> uint32_t {
        switch (full) {
            case ns_avc::kMbDecSubMbTypeTooLarge: return ns_avc::kParseMbSubMbTypeTooLarge;
            case ns_avc::kMbDecRefNotUsable: return ns_avc::kParseMbRefNotUsable;
            case ns_avc::kSliceDataMbOutsideSlice: return ns_avc::kParseSliceMbOutsideSlice;
            default: return full;
        }
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.what);
        crafted stream(c.width_mbs);
        c.build(stream);
        core_driver core;
        std::vector<std::vector<uint8_t>> pictures;
        core.on_picture = [&](const std::vector<uint8_t>& p) { pictures.push_back(p); };
        EXPECT_EQ(core.DecodeStream(stream.stream()), c.expect);
        if (c.check) c.check(pictures);
        core_driver parser(1, 0, 0, 0x20);
        EXPECT_EQ(parser.DecodeStream(stream.stream()), parse_only_code(c.expect)) << "parsing only";
    }
}

namespace rec = ns_avc::mb_record;

int32_t word(const uint8_t* record, size_t at) {
    int32_t v;
    std::memcpy(&v, record + at, 4);
    return v;
}

std::vector<uint8_t> area(const uint8_t* record, size_t at, size_t size) {
    return {record + at, record + at + size};
}

// Records while statistics are on: an I_PCM macroblock has no prediction areas, an inter
// one its luma and Cb predictions (the Cb one twice), its vector and its bits up to the
// end-of-slice test; an Intra 4x4 one its modes and Cb prediction but no luma.
TEST(dec_slice, statistics_records) {
    const std::vector<uint8_t> samples = pcm_samples();
    crafted stream;
    stream.add_idr([&](bit_sink& b) { crafted::pcm(b, samples); });
    stream.add_p([](bit_sink& b) { b.ue(0), b.ue(0), b.se(-160), b.se(0), b.ue(0); });  // 21 bits
    stream.add_idr(crafted::dc_mb);
    stream.slices.back().idr_pic_id = 1;

    core_driver core;
    core.EnableStats();
    int picture = 0;
    core.on_picture = [&](const std::vector<uint8_t>& out) {
                              SCOPED_TRACE(picture);
                              const uint8_t* r = core.stats().mb_records;
                              ASSERT_NE(r, nullptr);
                              EXPECT_EQ(word(r, rec::kIndex), 0);
                              EXPECT_EQ(word(r, rec::kSliceTag), 1);
                              const std::vector<uint8_t> luma(out.begin(), out.begin() + 256);
                              const std::vector<uint8_t> cb(out.begin() + 256, out.begin() + 320);
                              if (picture == 0) {
                                  EXPECT_EQ(r[rec::kType], ns_avc::kMbIPcm);
                                  EXPECT_EQ(area(r, rec::kLumaPrediction, 256 + 64 + 64),
                                            std::vector<uint8_t>(384, 0));
                                  EXPECT_GT(word(r, rec::kBits), 384 * 8);
                              } else if (picture == 1) {
                                  EXPECT_EQ(r[rec::kType], ns_avc::kMbP16x16);
                                  EXPECT_EQ(area(r, rec::kLumaPrediction, 256), luma);
                                  EXPECT_EQ(area(r, rec::kCbPrediction, 64), cb);
                                  EXPECT_EQ(area(r, rec::kSecondChromaPrediction, 64), cb);
                                  EXPECT_EQ(word(r, rec::kMv), static_cast<int32_t>(ns_avc::krvPackMv(-160, 0)));
                                  EXPECT_EQ(word(r, rec::kBits), 21);
                              } else {
                                  EXPECT_EQ(r[rec::kType], ns_avc::kMbI4x4);
                                  EXPECT_EQ(area(r, rec::kIntraModes, 16), std::vector<uint8_t>(16, 2));
                                  // The luma area still holds the inter macroblock's.
                                  EXPECT_NE(area(r, rec::kLumaPrediction, 256), std::vector<uint8_t>(256, 128));
                                  EXPECT_EQ(area(r, rec::kCbPrediction, 64), std::vector<uint8_t>(64, 128));
                              }
                              ++picture;
                          };
    ASSERT_EQ(core.DecodeStream(stream.stream()), 0u);
    EXPECT_EQ(picture, 3);
    core.EnableStats(0);
    EXPECT_EQ(core.stats().mb_records, nullptr);
}

// The transcoder's records: an Intra 4x4 macroblock's modes row by row, an inter one's
// vector and reference, a skipped one; the picture record's QP, slice count, tags and
// weighted-prediction word (luma weights only).
TEST(dec_slice, transcoder_records) {
    // Modes of the second macroblock of the IDR picture, row by row. Its top row has no
    // picture above it, so only horizontal, DC and horizontal-up are allowed there.
    static constexpr uint8_t kModes[16] = {1, 2, 8, 1, 0, 3, 4, 5, 6, 7, 0, 4, 5, 6, 7, 3};
    const auto intra_4x4 = [](bit_sink& b) {
        b.ue(0);
        static constexpr int kBlockToRaster[16] = {0, 1, 4, 5, 2, 3, 6, 7, 8, 9, 12, 13, 10, 11, 14, 15};
        for (int pos : kBlockToRaster) {
            const int x = pos % 4, y = pos / 4;
            // The left macroblock is all DC; above the picture the prediction is DC.
            const int left = x > 0 ? kModes[pos - 1] : 2;
            const int predicted = y > 0 ? std::min<int>(left, kModes[pos - 4]) : 2;
            const int mode = kModes[pos];
            b.u(1, mode == predicted);
            if (mode != predicted) b.u(3, mode < predicted ? mode : mode - 1);
        }
        b.ue(0), b.ue(3);
    };
    const auto luma_weight = [](int flag) {
        return [flag](bit_sink& b) {
            b.ue(5), b.ue(5);  // denominators
            b.u(1, flag);
            if (flag) b.se(40), b.se(-3);
            b.u(1, !flag);  // chroma weights alone leave the word 0
            if (!flag) b.se(30), b.se(0), b.se(30), b.se(0);
        };
    };
    crafted stream(2);
    stream.sps.profile_idc = 77;  // Main: weighted prediction allowed
    stream.pps.weighted_pred = 1;
    stream.pps.qp_minus26 = 4;
    stream.add_idr([&](bit_sink& b) { crafted::dc_mb(b), intra_4x4(b); });
    stream.slices.back().qp_delta = -2;
    for (int flag : {1, 0}) {
        // P_L0_16x16 with vector (5, −3) and no residual, then a skipped macroblock.
        stream.add_p([](bit_sink& b) { b.ue(0), b.ue(0), b.se(5), b.se(-3), b.ue(0), b.ue(1); });
        stream.slices.back().frame_num = flag ? 1 : 2;
        stream.slices.back().weights = luma_weight(flag);
    }

    core_driver core;
    int32_t on = 1;
    ASSERT_EQ(core->Control(0x800006, &on, nullptr), 0u);
    std::vector<ns_avc::krvTrcPictureRecord> pictures;
    std::vector<ns_avc::krvTrcRefRecord> refs;
    std::vector<std::vector<ns_avc::krvTrcMbRecord>> mbs;
    core.on_picture = [&](const std::vector<uint8_t>&) {
        ns_avc::krvTrcDecoderSide* side = nullptr;
        ASSERT_EQ(core->Control(0x810007, nullptr, &side), 0u);
        ASSERT_NE(side, nullptr);
        ASSERT_NE(side->picture->ref, nullptr);
        ASSERT_GE(side->capacity, 2);
        pictures.push_back(*side->picture);
        refs.push_back(*side->picture->ref);
        mbs.emplace_back(side->records, side->records + 2);
    };
    ASSERT_EQ(core.DecodeStream(stream.stream()), 0u);
    ASSERT_EQ(pictures.size(), 3u);

    const ns_avc::krvTrcMbRecord& intra = mbs[0][1];
    EXPECT_EQ(intra.type, ns_avc::kMbI4x4);
    EXPECT_EQ(std::vector<uint8_t>(intra.intra_modes, intra.intra_modes + 16),
              std::vector<uint8_t>(kModes, kModes + 16));
    EXPECT_EQ(intra.qp, 28);
    EXPECT_EQ(mbs[0][0].intra_modes[5], 2);
    for (int k = 0; k < 4; ++k)
        EXPECT_EQ(intra.ref[k], 0);

    for (int p = 1; p < 3; ++p) {
        SCOPED_TRACE(p);
        const ns_avc::krvTrcMbRecord& inter = mbs[p][0];
        const ns_avc::krvTrcMbRecord& skipped = mbs[p][1];
        EXPECT_EQ(inter.type, ns_avc::kMbP16x16);
        EXPECT_EQ(skipped.type, ns_avc::kMbPSkip);
        for (int b = 0; b < 16; ++b) {
            EXPECT_EQ(inter.mv[b][0], 5);
            EXPECT_EQ(inter.mv[b][1], -3);
            // Above the picture the skipped macroblock's vector is zero.
            EXPECT_EQ(skipped.mv[b][0], 0);
            EXPECT_EQ(skipped.mv[b][1], 0);
        }
        EXPECT_EQ(inter.ref[0], 0);
        EXPECT_EQ(inter.qp, 30);
    }

    // QP bytes leave out the PPS's initial QP; tags count pictures in decode order.
    EXPECT_EQ(pictures[0].first_qp, 24);
    EXPECT_EQ(pictures[1].first_qp, 26);
    for (int p = 0; p < 3; ++p) {
        SCOPED_TRACE(p);
        EXPECT_EQ(pictures[p].mb_width, 2);
        EXPECT_EQ(pictures[p].mb_height, 1);
        EXPECT_EQ(pictures[p].slice_count, 1);
        EXPECT_EQ(pictures[p].region[2], 32);
        EXPECT_EQ(pictures[p].tag, pictures[0].tag + p);
        EXPECT_EQ(refs[p].is_reference, 1);
        EXPECT_EQ(refs[p].short_count, 1);
        EXPECT_EQ(refs[p].short_tags[0], pictures[p].tag);
    }
    EXPECT_EQ(pictures[0].slice_type, 2);
    EXPECT_EQ(pictures[1].slice_type, 0);
    EXPECT_EQ(refs[1].list0_tag, pictures[0].tag);
    EXPECT_EQ(refs[2].list0_tag, pictures[1].tag);
    EXPECT_NE(pictures[1].wp_word, 0u);
    EXPECT_EQ(pictures[2].wp_word, 0u);
}

TEST(dec_slice, statistics_records_follow_the_macroblocks) {
    std::string path;
    MIRAVON_REQUIRE_H264_CORPUS(path, "slices4");
    core_driver core;
    core.EnableStats();
    int pictures = 0;
    core.on_picture = [&](const std::vector<uint8_t>&) {
                              const int w = 20, mbs = 20 * 15;
                              for (int i = 0; i < mbs; ++i) {
                                  const uint8_t* r = core.stats().mb_records + ns_avc::kMbRecordBytes * i;
                                  ASSERT_EQ(word(r, rec::kIndex), i);
                                  ASSERT_EQ(word(r, rec::kColumn), i % w);
                                  ASSERT_EQ(word(r, rec::kRow), i / w);
                              }
                              ++pictures;
                          };
    ASSERT_EQ(core.DecodeStream(read_bytes(path)), 0u);
    EXPECT_EQ(pictures, 4);
}

// The processor count the thread wrappers see, for the length of a test.
struct processors {
    explicit processors(int n) { ns_util::krvCThreadMgrWrapper::SetTestProcessorCount(n); }
    ~processors() { ns_util::krvCThreadMgrWrapper::SetTestProcessorCount(0); }
};

// The parsed SPS and PPS of crafted units, as the core hands them to a slice-data object.
struct parsed_sets {
    ns_avc::krvCNalManager manager;
    uint32_t Parse(const std::vector<uint8_t>& unit) {
        ns_avc::krvCDecBitstream reader;
        reader.Init(unit.data(), static_cast<int32_t>(unit.size()));
        ns_avc::krvCNalHdrParser header;
        if (uint32_t rc = header.Process(&reader)) return rc;
        return manager.ParseNal(&reader, header, 0);
    }
};

// A pipelined slice takes a parser and two reconstruction threads with CAVLC, one with
// CABAC: with two active threads only CABAC may be pipelined.
TEST(dec_slice, pipelined_cavlc_needs_three_threads) {
    const processors four(4);
    ns_util::krvCThreadMgrWrapper threads;
    ns_avc::krv_result made = 0;
    ASSERT_NE(threads.CreateThreadMgr(2, &made), nullptr);
    ASSERT_EQ(threads.CalcThreadNum(2, 16, 16, 1280, 720), 2);
    std::unique_ptr<ns_avc::krvCDeblock> deblock(ns_avc::krvCDeblock::Create(0, 0, &threads));
    for (const auto& [cabac, expect] : {std::pair{0, ns_avc::kSliceDataTooFewThreads}, {1, 0u}}) {
        SCOPED_TRACE(cabac);
        avc_test::sps_desc sps;
        sps.profile_idc = 77;  // Main: CABAC allowed
        avc_test::pps_desc pps;
        pps.cabac = cabac;
        parsed_sets sets;
        ASSERT_EQ(sets.Parse(sps.unit()), 0u);
        ASSERT_EQ(sets.Parse(pps.unit()), 0u);
        uint32_t rc = 0;
        std::unique_ptr<ns_avc::krvCDecSliceData> data(
            ns_avc::krvCreateDecSliceData(0, &threads, 0, 0, deblock.get(), &rc));
        ASSERT_NE(data, nullptr);
        ns_avc::krvMbDeferredStore store;
        ASSERT_EQ(store.Alloc(3600, 45), 0u);
        data->store = &store;
        data->mode = ns_avc::krv_slice_mode::pipelined;
        ASSERT_EQ(data->SetPictureSize(sets.manager.FindSps(0), 1), 0u);
        EXPECT_EQ(data->SetPps(sets.manager.FindPps(0)), expect);
    }
}

// Per-macroblock arrays for n macroblocks, every element the core keeps.
struct mb_arrays {
    std::vector<std::vector<uint8_t>> blocks;
    ns_avc::krvMbInfoArrays arrays{};
    explicit mb_arrays(int n) {
        const auto block = [&](auto*& element, size_t size) {
            blocks.emplace_back(size * static_cast<size_t>(n));
            element = reinterpret_cast<std::remove_reference_t<decltype(element)>>(blocks.back().data());
        };
        auto& a = arrays;
        block(a.slice_num, 4), block(a.mb_type, 1), block(a.intra_modes, 16), block(a.intra_edge, 8);
        block(a.qp, 1), block(a.qp_chroma, 1), block(a.mv, 64), block(a.ref, 4), block(a.total_coeff, 24);
        block(a.cbp, 4), block(a.cbf, 4), block(a.mvd, 64), block(a.chroma_pred_mode, 1), block(a.i16_mode, 1);
        block(a.ref_pic, 4);
    }
};

// Takes one byte per macroblock as its coded_block_pattern, in place of a parse-only
// macroblock decoder.
class scripted_mb_decoder final : public ns_avc::krvCMbDecoder {
public:
    using krvCMbDecoder::krvCMbDecoder;
    uint32_t StartMb() override { return 0; }
    uint32_t DecodeIMb() override { return Next(); }
    uint32_t DecodePMb() override { return Next(); }
    uint32_t FinishMb() override { return 0; }

private:
    uint32_t Next() {
        context_->cbp = static_cast<uint8_t>(reader_->ReadBits(8));
        return 0;
    }
};

struct scripted_parse_slice final : ns_avc::krvCParseDecSliceData {
    using krvCParseDecSliceData::krvCParseDecSliceData;
    uint32_t Init(int kind) override {
        if (uint32_t rc = krvCParseDecSliceData::Init(kind)) return rc;
        uint32_t rc = 0;
        decoder_.reset(new (std::nothrow) scripted_mb_decoder(0, kind, 0, &context_, &rc));
        return rc ? rc : decoder_->Init();
    }
};

// Parse-only slices over a 4 × 2 picture: with parse control 1 a slice stops after its
// first macroblock with a coded residual and counts only that one, or counts only its last.
TEST(dec_slice, parse_only_slices) {
    avc_test::sps_desc sps;
    sps.width_mbs = 4;
    sps.height_mbs = 2;
    parsed_sets sets;
    ASSERT_EQ(sets.Parse(sps.unit()), 0u);
    ASSERT_EQ(sets.Parse(avc_test::pps_desc{}.unit()), 0u);
    mb_arrays arrays(8);

    uint32_t rc = 1;
    std::unique_ptr<ns_avc::krvCDecSliceData> made(ns_avc::krvCreateDecSliceData(0, nullptr, 0x20, 0, nullptr, &rc));
    ASSERT_EQ(rc, 0u);
    EXPECT_NE(dynamic_cast<ns_avc::krvCParseDecSliceData*>(made.get()), nullptr);
    EXPECT_EQ(made->SetPps(nullptr), ns_avc::kParseSliceNullPps);
    ns_avc::krvCDecBitstream empty;
    made->header = nullptr;
    EXPECT_EQ(made->StartSlice(&empty), ns_avc::kParseSliceNoPps);
    ns_avc::krvCYuvPicture* no_pictures[2] = {};
    EXPECT_EQ(made->SetRefList(no_pictures, nullptr, 2), ns_avc::kParseSliceNullReference);

    const struct {
        const char* what;
        std::vector<uint8_t> cbps;  // one per macroblock, then the slice ends
        uint8_t control;
        int first, end;
        uint32_t expect;
        uint32_t counted;
        int read;  // macroblocks
    } kCases[] = {
        {"control 1 stops at the first coded residual", {0, 0, 7, 0, 0}, 1, 0, 8, 0, 1, 3},
        {"control 1 without a coded residual counts the last", {0, 0, 0}, 1, 0, 8, 0, 1, 3},
        {"control 0 counts every macroblock", {0, 7, 0}, 0, 0, 8, 0, 3, 3},
        {"a slice running into the next", {0, 0, 0}, 0, 0, 2, ns_avc::kParseSliceMbOutsideSlice, 2, 2},
        {"a slice running past the picture", {0, 0, 0}, 0, 6, 9, ns_avc::kParseSliceMbBeyondPicture, 2, 2},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.what);
        std::unique_ptr<scripted_parse_slice> owner(new (std::nothrow) scripted_parse_slice(0, nullptr, 0, nullptr));
        scripted_parse_slice& data = *owner;
        ASSERT_EQ(data.Init(0x20), 0u);
        ASSERT_EQ(data.SetPictureSize(sets.manager.FindSps(0), 0), 0u);
        ASSERT_EQ(data.SetPps(sets.manager.FindPps(0)), 0u);
        ns_avc::krvCSliceNalHeader header;
        header.first_mb_in_slice = c.first;
        header.slice_type = 7;
        data.header = &header;
        data.arrays = &arrays.arrays;
        data.first_mb = c.first;
        data.end_mb = c.end;
        data.parse_control = c.control;
        std::vector<uint8_t> bytes = c.cbps;
        bytes.push_back(0x80);  // stop bit
        ns_avc::krvCDecBitstream reader;
        reader.Init(bytes.data(), static_cast<int32_t>(bytes.size()));
        EXPECT_EQ(data.DecodeSlice(&reader), c.expect);
        EXPECT_EQ(data.slice_stats().decoded_mbs, c.counted);
        EXPECT_EQ(data.slice_stats().qp_sum, 26 * c.counted);
        EXPECT_EQ(reader.BitsConsumed(), 8 * c.read);
    }
}

// Parsing only, the average QP of a picture: over its macroblocks with parse control 0,
// over its slices with 1 (each slice's stopping macroblock) and with 2 (each slice's QP).
TEST(dec_slice, parse_only_average_qp_by_parse_control) {
    crafted stream(4);
    stream.add_idr([](bit_sink& b) {
        for (int i = 0; i < 4; ++i)
            crafted::dc_mb(b);
    });
    // Slice 0 (QP 26): a skipped macroblock, an I_NxN one with a chroma DC pattern at QP 30,
    // another skipped one. Slice 1 (QP 32): one skipped macroblock.
    stream.add_p([](bit_sink& b) {
        b.ue(1);  // one skipped
        b.ue(5);  // I_NxN
        for (int i = 0; i < 16; ++i)
            b.u(1, 1);
        b.ue(0), b.ue(16), b.se(4);  // DC chroma, pattern 16, QP 30
        b.u(2, 1), b.u(2, 1);        // no Cb and no Cr DC coefficients
        b.ue(1);                     // one more skipped
    });
    stream.add_p([](bit_sink& b) { b.ue(1); });
    stream.slices.back().first_mb = 3;
    stream.slices.back().qp_delta = 6;
    const struct {
        uint8_t control;
        int32_t average;
    } kCases[] = {{0, (2 + 26 + 30 + 30 + 32) / 4}, {1, (1 + 30 + 32) / 2}, {2, (1 + 26 + 32) / 2}};
    for (const auto& c : kCases) {
        SCOPED_TRACE(static_cast<int>(c.control));
        core_driver parser(1, 0, 0, 0x20);
        uint8_t control = c.control;
        ASSERT_EQ(parser->Control(0x800003, &control, nullptr), 0u);
        std::vector<int32_t> averages;
        parser.after_picture = [&] {
            ns_avc::krvPictureSummary summary = {};
            parser->Control(ns_avc::krv_core_control::kFrameInfo, &summary, nullptr);
            averages.push_back(summary.averageQp);
        };
        ASSERT_EQ(parser.DecodeStream(stream.stream()), 0u);
        ASSERT_EQ(averages.size(), 2u);
        EXPECT_EQ(averages[1], c.average);
    }
}

// The macroblock record elements a parse-only decoder fills, as bytes per macroblock.
std::vector<std::vector<uint8_t>> parsed_elements(const ns_avc::krvMbInfoArrays& a, int n, bool cabac) {
    const auto bytes = [n](const void* p, size_t size) {
        const auto* b = static_cast<const uint8_t*>(p);
        return std::vector<uint8_t>(b, b + size * static_cast<size_t>(n));
    };
    std::vector<std::vector<uint8_t>> e = {bytes(a.slice_num, 4), bytes(a.mb_type, 1),   bytes(a.intra_modes, 16),
                                           bytes(a.intra_edge, 8), bytes(a.qp, 1),       bytes(a.qp_chroma, 1),
                                           bytes(a.ref, 4),        bytes(a.total_coeff, 24)};
    if (cabac) {
        e.push_back(bytes(a.cbp, 4));
        e.push_back(bytes(a.cbf, 4));
        e.push_back(bytes(a.chroma_pred_mode, 1));
    }
    return e;
}

// Decoder mode 2 fills the macroblock record as the full decoder does, picture by picture,
// without a sample: its pictures are the token pool's single word.
TEST(dec_slice, parse_only_core_fills_the_record_like_the_full_decoder) {
    for (const char* name : {"baseline", "high", "weightp2_ref4", "partitions_umh_ref4", "cavlc_partitions", "qp1",
                             "slices4", "constrained_intra"}) {
        SCOPED_TRACE(name);
        std::string path;
        MIRAVON_REQUIRE_H264_CORPUS(path, name);
        const std::vector<uint8_t> stream = read_bytes(path);
        const bool cabac = std::string(name) != "baseline" && std::string(name) != "cavlc_partitions";
        std::vector<std::vector<std::vector<uint8_t>>> full, parsed;
        std::vector<uint32_t> full_qp, parsed_qp;
        for (int kind : {0x00, 0x20}) {
            core_driver core(1, 0, 0, kind);
            ASSERT_NE(core.get(), nullptr);
            auto& records = kind ? parsed : full;
            core.after_picture = [&] {
                records.push_back(parsed_elements(core->MbArrays(), core->MbCount(), cabac));
                ns_avc::krvPictureSummary summary = {};
                core->Control(ns_avc::krv_core_control::kFrameInfo, &summary, nullptr);
                (kind ? parsed_qp : full_qp).push_back(static_cast<uint32_t>(summary.averageQp));
            };
            ASSERT_EQ(core.DecodeStream(stream), 0u);
        }
        ASSERT_EQ(parsed.size(), full.size());
        ASSERT_FALSE(full.empty());
        for (size_t p = 0; p < full.size(); ++p)
            for (size_t e = 0; e < full[p].size(); ++e)
                ASSERT_EQ(parsed[p][e], full[p][e]) << "picture " << p << " element " << e;
        EXPECT_EQ(parsed_qp, full_qp);
    }
}

// A valid CABAC slice cut at every byte: each cut either fails with a code or, where the
// arithmetic decoder had read no further, gives the very picture of the whole slice; none
// reads beyond its data (the sanitizers see to that).
TEST(dec_slice, cabac_slice_cut_at_every_byte) {
    std::string path;
    MIRAVON_REQUIRE_H264_CORPUS(path, "qp40");
    const std::vector<uint8_t> bytes = read_bytes(path);
    const miravon::test::unit_list units = miravon::test::nal_units(bytes);
    miravon::test::unit_list params;
    std::vector<std::vector<uint8_t>> slices;
    for (const auto& u : units) {
        const int type = u[0] & 0x1F;
        if (type == 7 || type == 8) params.push_back(u);
        if (type == 1 || type == 5) slices.push_back(u);
    }
    ASSERT_GE(slices.size(), 2u);
    for (size_t s = 0; s < 2; ++s) {  // the IDR slice and the first P slice
        SCOPED_TRACE(s);
        core_driver whole;
        miravon::test::unit_list unit = params;
        for (size_t k = 0; k <= s; ++k) {
            unit.push_back(slices[k]);
            ASSERT_EQ(whole.Decode(unit), 0u);
            unit = {};
        }
        const std::string expected = whole.md5s.back();
        int failed = 0;
        for (size_t cut = 1; cut < slices[s].size(); ++cut) {
            core_driver d;
            miravon::test::unit_list first = params;
            if (s == 1) {
                first.push_back(slices[0]);
                ASSERT_EQ(d.Decode(first), 0u);
                first = {};
            }
            first.emplace_back(slices[s].begin(), slices[s].begin() + static_cast<ptrdiff_t>(cut));
            const uint32_t rc = d.Decode(first);
            if (rc != 0) {
                ++failed;
                EXPECT_EQ(d.md5s.size(), s) << cut;  // no picture from a failed slice
            } else {
                EXPECT_EQ(d.md5s.back(), expected) << "cut at " << cut;
            }
        }
        EXPECT_GT(failed, static_cast<int>(slices[s].size()) / 2);
    }
}

}  // namespace
