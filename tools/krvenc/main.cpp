// krvenc: encodes raw I420 frames with the codec's encoder, through krvCreateEncoder as a
// sender's application does, and writes the Annex-B stream of each spatial layer, the
// reconstructed pictures on request and the encoder's statistics lines.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "codec/avc/krv_enc_test_control.h"
#include "codec/avc/krv_encode_config.h"
#include "codec/avc/krv_encoder.h"
#include "codec/util/krv_codec_parse_config.h"
#include "codec/util/krv_file_io.h"
#include "codec/vpp/krv_vpp_wrapper.h"

namespace {

constexpr char kUsage[] =
    "usage: krvenc [CONFIG.cfg] [-KEY VALUE ...] [--recon OUT.yuv] [--frames N] [--quiet]\n"
    "\n"
    "Encodes raw I420 frames into H.264 Annex-B with the codec's encoder. The encoder test\n"
    "configuration (CONFIG.cfg, any argument ending in .cfg) gives the stream; the options\n"
    "override its keys:\n"
    "\n"
    "  -i IN.yuv        input frames (section_basic:input_file_name)\n"
    "  -sw W -sh H      input size (source_width, source_height)\n"
    "  -sf FPS          input frame rate (source_frame_rate, default 30)\n"
    "  -o OUT.264       output stream; with several spatial layers layer L goes to\n"
    "                   OUT.264.L (section_basic:output_file_name)\n"
    "  -profile NAME    PROFILE_CAMERA_DESKTOP (default) ... PROFILE_SCREEN_MOBILE\n"
    "  -connect_mode M  CONNECT_POINT_TO_POINT, CONNECT_POINT_TO_MULTIPOINT (several layers), ...\n"
    "  -twL W -thL H    layer L's size; -frL FPS its frame rate; -qpL QP its fixed QP;\n"
    "  -bitrateL BPS    its bit rate; -ecL 0|1 CABAC or CAVLC; -tlyrnL N temporal layers\n"
    "  -dSECTION:KEY V  any other key of the configuration\n"
    "\n"
    "  --recon OUT.yuv  write layer 0's reconstructed pictures as I420 (also the\n"
    "                   configuration's section_enc_common:rec_file_name)\n"
    "  --frames N       encode at most N frames (also section_basic:max_frame_num_limit)\n"
    "  --quiet          no per-frame line on stderr\n"
    "  --help           this text\n"
    "\n"
    "Each frame prints \"frame N: layer L B bytes\" on stderr; the encoder's statistics lines\n"
    "(\"[E]=...\") are printed as they come. Frames are timed at the input frame rate, not the\n"
    "wall clock; the movie and screen profiles take each frame as wholly changed. The exit\n"
    "status is 1 when a frame failed, 2 on bad arguments or files.\n";

// The encoder's clock: the input's frame times.
uint64_t g_now_us = 1000000;
// SetClock takes this function itself, so the time has to come from a global. main moves g_now_us
// on after each frame, which keeps frame times independent of how long the encoding takes.
uint64_t frame_clock() {
    return g_now_us;
}

// Prints the encoder's statistics lines.
struct stderr_sink final : krvIEventCallBack {
    // Event 1 is printed as a NUL-terminated string; other events and null data are dropped, and
    // the answer is 0 in each case.
    int OnEvent(int event, const void* data) override {
        if (event == 1 && data) std::fprintf(stderr, "%s\n", static_cast<const char*>(data));
        return 0;
    }
};

struct layer_files {
    std::unique_ptr<ns_util::krvCBitstreamWriter> stream;
    int64_t bytes = 0;
};

// Accepts only a whole number: strtol must use at least one character and stop at the end of the
// text, so "" and "12x" fail. Base 0 also reads "0x10" as 16 and "010" as 8. *out is written even
// when the answer is false.
bool to_int(const char* text, long* out) {
    char* end = nullptr;
    *out = std::strtol(text, &end, 0);
    return end != text && *end == '\0';
}

}  // namespace

int main(int argc, char** argv) {
    std::string recon_path;
    long frame_limit = -1;
    bool quiet = false;
    std::string cfg;
    std::vector<const char*> options = {argv[0]};
    // One pass sorts the arguments: the tool's own options are kept here, the first .cfg becomes
    // the configuration, and -KEY VALUE pairs go on to the parser unexamined. A --recon or
    // --frames without a value matches none of the branches and ends as an unknown argument.
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--help" || a == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        }
        if (a == "--recon" && i + 1 < argc) {
            recon_path = argv[++i];
        } else if (a == "--frames" && i + 1 < argc) {
            if (!to_int(argv[++i], &frame_limit) || frame_limit < 0) {
                std::fprintf(stderr, "krvenc: --frames wants a count, not \"%s\"\n", argv[i]);
                return 2;
            }
        } else if (a == "--quiet") {
            quiet = true;
        } else if (a.size() > 4 && a.compare(a.size() - 4, 4, ".cfg") == 0 && cfg.empty()) {
            cfg = a;
        } else if (a.size() > 1 && a[0] == '-' && a[1] != '-' && i + 1 < argc) {
            // Both words are taken together, so a value that ends in .cfg or starts with a dash is
            // not tested as an argument itself.
            options.push_back(argv[i]);
            options.push_back(argv[++i]);
        } else {
            std::fprintf(stderr, "krvenc: unknown argument \"%s\" (see --help)\n", argv[i]);
            return 2;
        }
    }
    // The configuration goes right behind the program name and so ahead of the overrides. The
    // pointer stays good because cfg is not changed after this.
    if (!cfg.empty()) options.insert(options.begin() + 1, cfg.c_str());

    ns_util::krvCEncParseConfig parser;
    if (!cfg.empty()) {
        if (FILE* f = std::fopen(cfg.c_str(), "r")) {
            std::fclose(f);
        } else {
            std::fprintf(stderr, "krvenc: cannot read %s\n", cfg.c_str());
            return 2;
        }
    }
    if (parser.ParseArgs(int(options.size()), options.data()) == 0) {
        std::fputs(kUsage, stderr);
        return 2;
    }

    ns_avc::krvEncodeLayerParam layers[5] = {};
    float rates[5][5] = {};
    ns_avc::krvEncodeParam param{};
    param.Reset();
    // param points into these local arrays, so layers and rates must live as long as param is
    // used. The pointers are set after Reset, so that it cannot overwrite them, and are in place
    // when FillEncodeParam runs.
    param.pSpatialLayer = layers;
    for (int l = 0; l < 5; ++l)
        layers[l].pTemporalFrameRate = rates[l];
    parser.FillEncodeParam(&param);

    const char* input = parser.GetInputFileName();
    const char* output = parser.GetOutputFileName();
    const int width = parser.GetSourceWidth(), height = parser.GetSourceHeight();
    const float fps = parser.GetSourceFrameRate(30.0f);
    if (!input || !*input || !output || !*output || width <= 0 || height <= 0) {
        std::fprintf(stderr, "krvenc: needs -i IN.yuv, -o OUT.264 and -sw/-sh (see --help)\n");
        return 2;
    }
    // The command line wins: the configuration's values are used only when --recon or --frames was
    // not given. A negative limit means none, while --frames 0 skips the encoding loop altogether.
    if (recon_path.empty() && parser.GetRecFileName()) recon_path = parser.GetRecFileName();
    if (frame_limit < 0) frame_limit = parser.GetMaxFrameNumLimit(-1);
    // A layer without its own size takes the input's.
    const int layer_count = std::clamp(param.nSpatialLayerNum, 1, 5);
    // The clamp above keeps l inside layers and files, even when the configuration names no layer
    // or more than five.
    for (int l = 0; l < layer_count; ++l) {
        if (layers[l].nWidth <= 0) layers[l].nWidth = width;
        if (layers[l].nHeight <= 0) layers[l].nHeight = height;
        if (layers[l].nFrameRate <= 0) layers[l].nFrameRate = fps;
    }

    ns_vpp::krv_vpp_install_loader();
    // Declared before encoder and so destroyed after it: the address passed in init stays good for
    // the encoder's whole life.
    stderr_sink sink;
    krvDecoderInitParam init{0, nullptr, &sink, 0};
    const int kind = parser.GetProfile(0);
    auto encoder = std::make_unique<ns_avc::krvCEncoderWrapper>(kind);
    ns_util::krv_result rc = encoder->Init(&init, ns_avc::krv_encoder_mode::kSoftware);
    if (rc != 0) {
        std::fprintf(stderr, "krvenc: the encoder of profile %d refused to start: %d\n", kind, int(rc));
        return 2;
    }
    encoder->Config()->SetClock(frame_clock);
    if ((rc = encoder->SetOption(ns_avc::krv_enc_option::kParams, &param)) != 0) {
        // The configuration's own code names the check that failed.
        const ns_util::krv_result raw = encoder->Config()->UpdateParams(param);
        std::fprintf(stderr, "krvenc: the encoder refused the configuration: %d (0x%08x)\n", int(rc), unsigned(raw));
        return 2;
    }

    ns_util::krvCPictureReader reader(input);
    std::vector<layer_files> files(static_cast<size_t>(layer_count));
    for (int l = 0; l < layer_count; ++l) {
        // One layer writes to the given name itself; with two layers "a.264" gives "a.264.0" and
        // "a.264.1".
        const std::string path = layer_count == 1 ? output : std::string(output) + "." + std::to_string(l);
        files[size_t(l)].stream = std::make_unique<ns_util::krvCBitstreamWriter>(path.c_str());
    }
    std::unique_ptr<ns_util::krvCPictureWriter> recon_writer;
    if (!recon_path.empty()) recon_writer = std::make_unique<ns_util::krvCPictureWriter>(recon_path.c_str());
    // Layer 0's reconstruction: the coded picture, whole macroblocks.
    const int rw = (layers[0].nWidth + 15) & ~15, rh = (layers[0].nHeight + 15) & ~15;
    // Room for the coded size in I420: a 320x180 layer is coded as 320x192, since (180 + 15) & ~15
    // is 192, and takes 320 * 192 * 3 / 2 = 92160 bytes.
    std::vector<uint8_t> recon_pixels(size_t(rw) * rh * 3 / 2);
    ns_util::krvPicture recon_records[5] = {};

    int failed = 0;
    long n = 0;
    // A negative limit runs until the reader has no further frame. n counts the frames read,
    // failed ones too, since continue still passes through ++n.
    for (; frame_limit < 0 || n < frame_limit; ++n) {
        ns_util::krvPicture picture{};
        picture.width = width;
        picture.height = height;
        picture.format = ns_util::VIDEOFMT_I420;
        if (!reader.Read(&picture)) break;
        if (recon_writer) {
            // The record is built anew and handed over before each EncodeFrame, so nothing written
            // into it for one frame carries over to the next.
            recon_records[0] = {};
            recon_records[0].width = recon_records[0].region_width = rw;
            recon_records[0].height = recon_records[0].region_height = rh;
            recon_records[0].format = ns_util::VIDEOFMT_I420;
            ns_util::krv_set_picture_planes(&recon_records[0], recon_pixels.data());
            encoder->SetParam(ns_avc::krv_enc_param::kReconOutputs, recon_records, nullptr);
        }
        ns_avc::krvEncFrameSideInfo side{};
        side.color_range = 1;
        // The screen and movie profiles code what a capture reports as changed: a raw file
        // reports nothing, so every frame stands for the whole picture.
        const ns_avc::krvEncRegion whole{0, 0, width, height};
        if (kind >= 2) {
            side.region_mode = 0;
            // side only points to the region, so whole must outlive the EncodeFrame call below.
            side.regions = &whole;
            side.region_count = 1;
        }
        ns_avc::krvEncFrameInput in{width, height, 0, 0, width, height, ns_util::VIDEOFMT_I420, &side, &picture};
        ns_avc::krvEncodeOutput out{};
        rc = encoder->EncodeFrame(&in, &out);
        // The clock moves on before the result is looked at, so a failed frame still takes its
        // time. The step is cut to whole microseconds: at 30 frames per second it is 33333.
        g_now_us += uint64_t(1e6 / fps);
        if (rc != 0) {
            std::fprintf(stderr, "frame %ld: failed %d\n", n, int(rc));
            failed = 1;
            continue;
        }
        bool recon_due = false;
        for (int l = 0; l < layer_count && out.layers; ++l) {
            const ns_util::krvBitstreamDesc& d = out.layers[l];
            // A layer may have nothing to write for a frame. It then adds no bytes and, for layer
            // 0, recon_due stays false, so no reconstructed picture is written either.
            if (!d.data || d.length <= 0) continue;
            files[size_t(l)].stream->Write({d.data, d.length, d.length, nullptr, 0});
            files[size_t(l)].bytes += d.length;
            if (l == 0) recon_due = true;
            if (!quiet) std::fprintf(stderr, "frame %ld: layer %d %d bytes\n", n, l, d.length);
        }
        if (recon_writer && recon_due) {
            // The pixels lie in the coded layout while the file gets the layer's own size, so size
            // and strides are set apart. For 320x180 coded as 320x192, rows are 320 bytes apart,
            // the second plane starts at 320 * 192 = 61440 and the third 160 * 96 = 15360 later,
            // at 76800; the bottom 12 rows are left out.
            ns_util::krvPicture shown = recon_records[0];
            ns_util::krv_set_picture_planes(&shown, recon_pixels.data());
            shown.width = shown.region_width = layers[0].nWidth;
            shown.height = shown.region_height = layers[0].nHeight;
            shown.stride[0] = rw;
            shown.stride[1] = shown.stride[2] = rw / 2;
            shown.plane[1] = recon_pixels.data() + size_t(rw) * rh;
            shown.plane[2] = shown.plane[1] + size_t(rw / 2) * (rh / 2);
            recon_writer->Write(shown);
        }
    }
    for (int l = 0; l < layer_count; ++l)
        std::fprintf(stderr, "layer %d: %ld frames read, %lld bytes\n", l, n,
                     static_cast<long long>(files[size_t(l)].bytes));
    return failed;
}
