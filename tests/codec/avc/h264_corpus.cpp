// Makes the libx264 streams the codec's tests compare against, once per build, into the
// folder given (the h264_corpus fixture). Each stream covers syntax a test needs: profiles,
// scaling matrices, weighted prediction, list modification, many references, slices,
// cropping, aspect ratio and VUI, frame_num wrapping. Without ffmpeg and libx264 it leaves
// the reason in SKIPPED, and the tests that need a stream skip with it; where CI is set it
// fails instead, and they with it (scripts/setup installs both).
#include <cstdio>
#include <fstream>
#include <string>

#include "support/media_clips.h"
#include "support/setup_skip.h"

namespace {

struct stream {
    const char* name;
    const char* source;  // lavfi graph
    int frames;
    const char* x264;    // after aud=1
};

// No B slices: the codec decodes I and P slices only. Neither more active references than
// the SPS allows frames, which it refuses: x264's weightp=2 duplicates a reference to weight
// it twice, so the streams weight with weightp=1 but one, which shows the refusal.
const stream kStreams[] = {
    {"baseline", "testsrc2=size=176x144:rate=25", 12, "bframes=0:cabac=0:8x8dct=0:weightp=0:keyint=6"},
    {"main", "testsrc2=size=320x240:rate=25", 8, "weightp=1:bframes=0:8x8dct=0"},
    {"high", "testsrc2=size=320x240:rate=25", 8, "weightp=1:bframes=0"},
    {"cqm_jvt", "testsrc2=size=176x144:rate=25", 4, "weightp=1:bframes=0:cqm=jvt"},
    {"cqm_file", "testsrc2=size=176x144:rate=25", 4, "weightp=1:bframes=0:cqmfile=CQM"},
    {"weightp_fade", "testsrc2=size=176x144:rate=25,fade=in:0:10", 10, "bframes=0:weightp=1"},
    {"weightp2_ref4", "testsrc2=size=176x144:rate=25,fade=in:0:10", 10, "bframes=0:weightp=2:ref=4"},
    {"ref16", "testsrc2=size=176x144:rate=25", 20, "weightp=1:bframes=0:ref=16"},
    {"slices4", "testsrc2=size=320x240:rate=25", 4, "weightp=1:bframes=0:slices=4"},
    {"crop_1918x1078", "testsrc2=size=1918x1078:rate=25", 2, "weightp=1:bframes=0"},
    {"crop_176x142", "testsrc2=size=176x142:rate=25", 3, "weightp=1:bframes=0"},
    {"sar_4_3", "testsrc2=size=176x144:rate=25,setsar=4/3", 2, "weightp=1:bframes=0"},
    {"vui_colour_full", "testsrc2=size=176x144:rate=25", 2,
     "weightp=1:bframes=0:colorprim=bt709:transfer=bt709:colormatrix=bt709:fullrange=on"},
    {"frame_num_wrap", "testsrc2=size=64x64:rate=25", 40, "weightp=1:bframes=0:keyint=1000"},
    // The macroblock decoder's matrix: every partition and a wide search over several
    // references, CAVLC with them, the QP range, constrained intra, intra-only, the loop
    // filter's settings, and the smallest and a large picture.
    {"partitions_umh_ref4", "testsrc2=size=176x144:rate=25", 8,
     "bframes=0:weightp=0:partitions=all:me=umh:merange=64:ref=4"},
    {"cavlc_partitions", "testsrc2=size=176x144:rate=25", 8,
     "bframes=0:weightp=0:cabac=0:8x8dct=0:partitions=all:ref=4"},
    {"qp1", "testsrc2=size=64x64:rate=25", 3, "weightp=1:bframes=0:qp=1"},
    {"qp10", "testsrc2=size=64x64:rate=25", 3, "weightp=1:bframes=0:qp=10"},
    {"qp26", "testsrc2=size=64x64:rate=25", 3, "weightp=1:bframes=0:qp=26"},
    {"qp40", "testsrc2=size=64x64:rate=25", 3, "weightp=1:bframes=0:qp=40"},
    {"qp51", "testsrc2=size=64x64:rate=25", 3, "weightp=1:bframes=0:qp=51"},
    {"constrained_intra", "testsrc2=size=176x144:rate=25", 6, "weightp=1:bframes=0:constrained-intra=1:keyint=3"},
    {"keyint1", "testsrc2=size=176x144:rate=25", 3, "weightp=1:bframes=0:keyint=1"},
    {"deblock_off", "testsrc2=size=176x144:rate=25", 4, "weightp=1:bframes=0:no-deblock=1"},
    {"deblock_m3", "testsrc2=size=176x144:rate=25", 4, "weightp=1:bframes=0:deblock=-3,-3"},
    {"deblock_p3", "testsrc2=size=176x144:rate=25", 4, "weightp=1:bframes=0:deblock=3,3"},
    {"size16", "testsrc2=size=16x16:rate=25", 4, "weightp=1:bframes=0"},
    {"hd720", "testsrc2=size=1280x720:rate=25", 3, "weightp=1:bframes=0"},
    {"hd720_cavlc", "testsrc2=size=1280x720:rate=25", 3, "weightp=1:bframes=0:cabac=0"},
};

// A custom matrix for every list, with steps of both signs and a large weight.
const char kCqm[] =
    "INTRA4X4_LUMA =\n6,13,20,28,13,20,28,32,20,28,32,37,28,32,37,255\n"
    "INTRA4X4_CHROMAU =\n16,16,16,16,16,16,16,16,16,16,16,16,16,16,16,16\n"
    "INTRA4X4_CHROMAV =\n8,20,30,40,20,30,40,50,30,40,50,60,40,50,60,70\n"
    "INTER4X4_LUMA =\n10,14,20,24,14,20,24,27,20,24,27,30,24,27,30,34\n"
    "INTER4X4_CHROMAU =\n70,60,50,40,60,50,40,30,50,40,30,20,40,30,20,10\n"
    "INTER4X4_CHROMAV =\n12,12,12,12,12,12,12,12,12,12,12,12,12,12,12,12\n";

std::string matrix_8x8(int base) {
    std::string out;
    for (int i = 0; i < 64; ++i)
        out += std::to_string(base + (i * 7) % 40) + (i == 63 ? "\n" : ",");
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s FOLDER\n", argv[0]);
        return 2;
    }
    const std::string dir = argv[1];
    // Made earlier in this build from the same list: nothing to do.
    std::string signature = kCqm;
    for (const stream& s : kStreams)
        signature += std::string(s.name) + s.source + std::to_string(s.frames) + s.x264 + "\n";
    const std::string stamp = dir + "/complete";
    if (miravon::test::read_file(stamp) == signature) return 0;
    if (!miravon::test::run_command("mkdir -p '" + dir + "'")) return 1;
    std::remove((dir + "/SKIPPED").c_str());
    if (!miravon::test::have_ffmpeg_x264()) {
        if (miravon::test::setup_required()) {
            std::fprintf(stderr, "ffmpeg with libx264 is missing, though scripts/setup installs it (CI is set)\n");
            return 1;
        }
        std::ofstream(dir + "/SKIPPED") << "ffmpeg with libx264 is not installed (run scripts/setup)";
        return 0;
    }
    const std::string cqm = dir + "/custom.cqm";
    std::ofstream(cqm) << kCqm << "INTRA8X8_LUMA =\n" << matrix_8x8(6) << "INTER8X8_LUMA =\n" << matrix_8x8(20);
    for (const stream& s : kStreams) {
        std::string params = s.x264;
        if (const size_t at = params.find("CQM"); at != std::string::npos) params.replace(at, 3, cqm);
        const std::string path = dir + "/" + s.name + ".264";
        if (!miravon::test::make_h264_file(path, s.source, s.frames, params)) {
            std::fprintf(stderr, "ffmpeg could not make %s\n", s.name);
            return 1;
        }
        std::ofstream md5s(dir + "/" + s.name + ".md5");
        for (const std::string& md5 : miravon::test::ffmpeg_frame_md5s(path, "yuv420p"))
            md5s << md5 << '\n';
    }
    std::ofstream(stamp) << signature;
    return 0;
}
