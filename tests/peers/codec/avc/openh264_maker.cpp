// Writes an H.264 Annex-B stream with OpenH264's encoder, for the streams libx264 does not
// make: long-term references, loop-filter idc 2, temporal layers (non-reference pictures),
// fixed slice counts. The pictures are a moving synthetic pattern.
//
//   openh264_maker OUT.264 WIDTH HEIGHT FRAMES [--temporal N] [--ltr] [--idc N] [--slices N]
//                  [--cabac]
#include <wels/codec_api.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Fills one I420 frame. The planes are packed without row padding, so the caller must pass strides
// of w for y and w / 2 for u and v.
void pattern(std::vector<unsigned char>& y, std::vector<unsigned char>& u, std::vector<unsigned char>& v, int w,
             int h, int frame) {
    for (int r = 0; r < h; ++r)
        for (int c = 0; c < w; ++c) {
            // The bright square moves right 3 pixels per frame. With w = 160 it covers columns 40
            // to 79 in frame 0 and 70 to 109 in frame 10. Left of column 3 * frame the remainder
            // is negative and fails the first test, so the square does not wrap round and is gone
            // from frame 40.
            const bool square = (c - 3 * frame) % w >= w / 4 && (c - 3 * frame) % w < w / 2 && r > h / 3 && r < 2 * h / 3;
            // The mask wraps the gradient instead of clamping it, which gives hard edges: a sum of
            // 316 becomes 60.
            y[static_cast<size_t>(r) * w + c] =
                static_cast<unsigned char>(square ? 230 : (c * 255 / w + r * 64 / h + frame * 2) & 0xFF);
        }
    for (int r = 0; r < h / 2; ++r)
        for (int c = 0; c < w / 2; ++c) {
            // U stays within 96 to 159 and varies by column; V stays within 104 to 151 and varies
            // by row.
            u[static_cast<size_t>(r) * (w / 2) + c] = static_cast<unsigned char>(128 + ((c + frame) % 64) - 32);
            v[static_cast<size_t>(r) * (w / 2) + c] = static_cast<unsigned char>(128 + ((r * 2 + frame) % 48) - 24);
        }
}

}  // namespace

// Exits with 2 for bad arguments and 1 when the encoder or output file fails or a frame is
// skipped.
int main(int argc, char** argv) {
    if (argc < 5) {
        std::fprintf(stderr, "usage: openh264_maker OUT.264 WIDTH HEIGHT FRAMES [--temporal N] [--ltr] [--idc N] "
                             "[--slices N] [--cabac]\n");
        return 2;
    }
    const int w = std::atoi(argv[2]), h = std::atoi(argv[3]), frames = std::atoi(argv[4]);
    int temporal = 1, idc = 0, slices = 1;
    bool ltr = false, cabac = false;
    for (int i = 5; i < argc; ++i) {
        const std::string a = argv[i];
        // An option that lacks its value falls through to the unknown-argument error.
        if (a == "--temporal" && i + 1 < argc) temporal = std::atoi(argv[++i]);
        else if (a == "--idc" && i + 1 < argc) idc = std::atoi(argv[++i]);
        else if (a == "--slices" && i + 1 < argc) slices = std::atoi(argv[++i]);
        else if (a == "--ltr") ltr = true;
        else if (a == "--cabac") cabac = true;
        else {
            std::fprintf(stderr, "openh264_maker: unknown argument %s\n", a.c_str());
            return 2;
        }
    }
    ISVCEncoder* encoder = nullptr;
    if (WelsCreateSVCEncoder(&encoder) != 0 || encoder == nullptr) return 1;
    SEncParamExt p;
    // Must come before the assignments below, which override only some of the defaults.
    encoder->GetDefaultParams(&p);
    p.iUsageType = CAMERA_VIDEO_REAL_TIME;
    p.iPicWidth = w;
    p.iPicHeight = h;
    p.iTargetBitrate = w * h * 4;
    p.iRCMode = RC_QUALITY_MODE;
    p.fMaxFrameRate = 25;
    p.iTemporalLayerNum = temporal;
    p.iSpatialLayerNum = 1;
    // No periodic intra pictures: an IDR would drop the long-term references.
    p.uiIntraPeriod = 0;
    p.iEntropyCodingModeFlag = cabac ? 1 : 0;
    p.bEnableLongTermReference = ltr;
    p.iLTRRefNum = ltr ? 2 : 0;
    p.iLtrMarkPeriod = 4;
    p.iMultipleThreadIdc = 1;
    // 0 filters all edges, 1 none, and 2 all but slice edges, so 2 differs from 0 only with
    // several slices.
    p.iLoopFilterDisableIdc = idc;
    // The exit status demands one coded picture per input frame, so skipping must stay off.
    p.bEnableFrameSkip = false;
    p.bEnableSceneChangeDetect = false;
    p.bEnableBackgroundDetection = false;
    p.bEnableAdaptiveQuant = false;
    p.bEnableDenoise = false;
    p.iNumRefFrame = ltr ? 4 : 1;
    SSpatialLayerConfig& layer = p.sSpatialLayers[0];
    layer.iVideoWidth = w;
    layer.iVideoHeight = h;
    layer.fFrameRate = 25;
    layer.iSpatialBitrate = p.iTargetBitrate;
    layer.iMaxSpatialBitrate = UNSPECIFIED_BIT_RATE;
    layer.sSliceArgument.uiSliceMode = slices > 1 ? SM_FIXEDSLCNUM_SLICE : SM_SINGLE_SLICE;
    layer.sSliceArgument.uiSliceNum = static_cast<unsigned>(slices);
    if (encoder->InitializeExt(&p) != 0) {
        std::fprintf(stderr, "openh264_maker: the encoder refused the settings\n");
        return 1;
    }
    // Opened only once the settings are accepted, so a refused run leaves an existing file
    // untouched.
    std::FILE* out = std::fopen(argv[1], "wb");
    if (out == nullptr) return 1;
    std::vector<unsigned char> y(static_cast<size_t>(w) * h), u(y.size() / 4), v(y.size() / 4);
    int written = 0;
    for (int f = 0; f < frames; ++f) {
        pattern(y, u, v, w, h, f);
        SSourcePicture picture = {};
        picture.iColorFormat = videoFormatI420;
        picture.iPicWidth = w;
        picture.iPicHeight = h;
        picture.iStride[0] = w;
        picture.iStride[1] = picture.iStride[2] = w / 2;
        picture.pData[0] = y.data();
        picture.pData[1] = u.data();
        picture.pData[2] = v.data();
        // Milliseconds: 1000 / 25 fps = 40 per frame.
        picture.uiTimeStamp = f * 40;
        SFrameBSInfo info = {};
        if (encoder->EncodeFrame(&picture, &info) != 0) {
            std::fprintf(stderr, "openh264_maker: frame %d did not encode\n", f);
            return 1;
        }
        if (info.eFrameType == videoFrameTypeSkip) continue;
        for (int l = 0; l < info.iLayerNum; ++l) {
            const SLayerBSInfo& bs = info.sLayerInfo[l];
            // A layer's NAL units lie back to back in pBsBuf, start codes included, so one write
            // of their summed lengths suffices: 20, 8 and 500 give 528 bytes.
            size_t size = 0;
            for (int n = 0; n < bs.iNalCount; ++n)
                size += static_cast<size_t>(bs.pNalLengthInByte[n]);
            std::fwrite(bs.pBsBuf, 1, size, out);
        }
        ++written;
    }
    std::fclose(out);
    encoder->Uninitialize();
    WelsDestroySVCEncoder(encoder);
    return written == frames ? 0 : 1;
}
