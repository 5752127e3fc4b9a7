/*
 * Writes debugging dumps to disk while encoding goes on. DumpConfig and DumpFrame both begin with
 * ReloadConfig, which refreshes the switches and the instance filter that the tests after it read,
 * so that call has to stay first. The folder name is fixed once in the constructor, but the folder
 * itself is made when a dump call gets that far. Output files are opened for append and closed
 * again within one call. Between calls the object keeps just names and settings, among them the
 * map that leads a layer back to its current stream file.
 */
#include "codec/avc/krv_enc_assist.h"

#include <cstring>

#include "codec/util/krv_cfg_parser.h"
#include "codec/util/krv_file_io.h"

namespace ns_avc {

namespace {

const char kSeparator[] = "# ========================================== #";

// Hands the parser the key's length without the terminating zero.
int read_key(const ns_util::krvCCfgParserBasic& parser, const char* key, int otherwise) {
    return parser.GetInt(key, static_cast<int>(std::strlen(key)), otherwise);
}

// The source levels's 64 bits: its high half travels in a word of its own.
int64_t source_level(const ns_util::krvEncodeParam& p) {
    // The low half goes through uint32_t first, because a negative value would otherwise
    // sign-extend and overwrite the high half. Flag 1 with level 2 gives 4294967298; flag 0 with
    // level -1 gives 4294967295, not -1.
    return static_cast<int64_t>((static_cast<uint64_t>(p.nSourceProcFlag) << 32) |
                                static_cast<uint32_t>(p.nSourceLevel));
}

}  // namespace

// The local_time function must not be null, as the body calls it at once. Month and day are not
// padded, so month 3 appears as 3, and a process that runs past midnight goes on using the folder
// of the day it started.
krvCEncAssit::krvCEncAssit(int instance, ns_util::krvCTimer::tick_fn tick, local_time_fn local_time)
    : timer_(tick), local_time_(local_time), instance_(instance) {
    ns_util::krv_local_time now{};
    local_time_(&now);
    dumpDir_ = "dump" + std::to_string(now.year) + "-" + std::to_string(now.month) + "-" + std::to_string(now.day) +
               "_pro" + std::to_string(instance);
}

int krvCEncAssit::ReloadConfig() {
    // Between reloads the last result is repeated, including a 0 for a missing file. forceReload_
    // starts at 1, so the first call reads the file without asking the timer.
    if (!forceReload_ && !timer_.Expired()) return loaded_;
    forceReload_ = 0;
    // Cleared before the file test, so that a file deleted during the run also makes the calls up
    // to the next reload return 0.
    loaded_ = 0;
    if (!ns_util::krv_is_file(configPath_.c_str())) {
        // No file: instance 0 is the filtered one, and every dump is off.
        profileFilter_ = dumpCfg_ = dumpSource_ = dumpBs_ = 0;
        return 0;
    }
    ns_util::krvCCfgParserBasic parser(configPath_.c_str());
    // The value -1 passed here is the one Admits accepts for every instance, unlike the 0 set
    // above when there is no file.
    profileFilter_ = read_key(parser, "section_common:profile_filter", -1);
    dumpCfg_ = read_key(parser, "section_encode:enable_dump_cfg", 0);
    dumpSource_ = read_key(parser, "section_encode:enable_dump_source", 0);
    dumpBs_ = read_key(parser, "section_encode:enable_dump_bs", 0);
    loaded_ = 1;
    return 1;
}

// The id alone decides which struct the untyped pointer is cast to, so the caller must pass a
// matching pair. The pointer is not tested here; DumpConfig filters out null. An id without a case
// writes nothing, which leaves an entry with its header only.
void krvCEncAssit::WriteRecord(std::ostream& out, int id, const void* record) {
    namespace opt = krv_enc_option;
    switch (id) {
        case opt::kParams: {
            const auto& p = *static_cast<const ns_util::krvEncodeParam*>(record);
            out << "\n nInputFrameRate:" << p.nInputFrameRate << "\n nActualFrameRate:" << p.nActualFrameRate
                << " nConnectMode:" << p.nConnectMode << "\n nSourceLevel:" << source_level(p)
                << "\n nPreprocLevel:" << p.nPreprocLevel << "\n nSpatialLayerNum:" << p.nSpatialLayerNum;
            // The count printed above is the raw field, while the loop is held to the array's
            // maximum. A null array or a negative count gives no layer lines.
            const int layers = p.pSpatialLayer ? std::min(p.nSpatialLayerNum, ns_util::kKrvMaxSpatialLayers) : 0;
            for (int i = 0; i < layers; ++i) {
                const ns_util::krvEncodeLayerParam& l = p.pSpatialLayer[i];
                // The casts to int in this block matter for char-sized values, which a stream
                // would otherwise print as characters.
                out << "-[spatial " << i << "]:\n stSize:" << l.nWidth << " x " << l.nHeight
                    << "\n nFrameRate:" << l.nFrameRate << "\n nCodecMode:" << l.nCodecMode
                    << "\n nProfileIdx:" << static_cast<int>(l.nProfileIdx)
                    << "\n nLevelIdx:" << static_cast<int>(l.nLevelIdx) << "\n nToolsControlFlag:" << l.nToolsControlFlag
                    << "\n nTemporalLayerNum:" << static_cast<int>(l.nTemporalLayerNum);
                // Same guard as for the spatial layers. The explicit int lets std::min compare
                // operands of different types.
                const int temporal = l.pTemporalFrameRate
                                         ? std::min<int>(l.nTemporalLayerNum, ns_util::kKrvMaxTemporalLayers)
                                         : 0;
                for (int k = 0; k < temporal; ++k)
                    out << "--[temporal " << k << "]\n nTemporalFrameRate:" << l.pTemporalFrameRate[k];
                out << " nBitrate:" << l.nBitrate << "\n nFixQp:" << l.nFixQp;
                out << " nLayerQosLevel:" << l.nLayerQosLevel << "\n nLayerComplexityLevel:" << l.nLayerComplexityLevel
                    << "\n nEntropyCodingMode:" << l.nEntropyCodingMode;
                out << " stRandomAccessCtrl:" << l.stRandomAccessCtrl.nPeriod << "/"
                    << static_cast<int>(l.stRandomAccessCtrl.nType) << "/" << l.stRandomAccessCtrl.nFixQp << "\n";
                out << "\n stReferenceFrameCtrl:" << static_cast<int>(l.stReferenceFrameCtrl.nRefFrameNum) << "/"
                    << l.stReferenceFrameCtrl.nSingleRefUsed << "/" << l.stReferenceFrameCtrl.nLongTermRefEnabled
                    << "\n";
                out << "\n stSliceThreadInfoCtrl:" << l.stSliceThreadInfoCtrl.nSliceBytes << "/"
                    << l.stSliceThreadInfoCtrl.nSliceNum << "/" << l.stSliceThreadInfoCtrl.nThreadNum << "\n";
            }
            break;
        }
        case opt::kLossReport: {
            const auto& r = *static_cast<const ns_util::krvEncLossReport*>(record);
            out << " nDependencyId:" << r.nDependencyId << "\n nTemporalId:" << r.nTemporalId
                << "\n nLastReceivedPicId:" << r.nLastReceivedPicId;
            break;
        }
        case opt::kAcknowledgement: {
            const auto& r = *static_cast<const ns_util::krvEncAckReport*>(record);
            out << " nDependencyId:" << r.nDependencyId << "\n nUsedIPicId:" << r.nUsedIPicId;
            break;
        }
        case opt::kKeyFrame: {
            const auto& r = *static_cast<const ns_util::krvEncKeyFrameRequest*>(record);
            out << " nDependencyId:" << r.nDependencyId << "\n nRequestNumber:" << r.nRequestNumber;
            break;
        }
        // Both requests are read through the same struct, whose layer id is the one value logged.
        case opt::kRefresh:
        case opt::kRecoveryRequest:
            out << " nDependencyId:" << static_cast<const ns_util::krvEncLayerRequest*>(record)->nDependencyId;
            break;
        case opt::kFrameRateRange:
            out << " FrameRate:" << static_cast<const ns_util::krvEncFrameRateRange*>(record)->maximum;
            break;
        default:
            break;
    }
}

// Returns 0 on every path, so a caller cannot tell from the result whether anything was logged.
int krvCEncAssit::DumpConfig(int id, const void* record) {
    if (ReloadConfig() != 1 || !Admits() || !dumpCfg_) return 0;
    ns_util::krv_make_directories(dumpDir_.c_str());
    ns_util::krv_local_time t{};
    local_time_(&t);
    // The name is exact to the second and unpadded: 9:05:07 gives 9-5-7.ucfg. Several calls within
    // one second therefore share a file, and append mode keeps their entries one after another.
    const std::string path = dumpDir_ + "/" + std::to_string(t.hour) + "-" + std::to_string(t.minute) + "-" +
                             std::to_string(t.second) + ".ucfg";
    std::ofstream out(path, std::ios::app);
    if (!out) return 0;
    out << "\n" << kSeparator << "\n";
    out << "[input] config num: " << configNum_ << ", frame num: " << frameNum_ << "\n";
    out << "time: " << t.year << "-" << t.month << "-" << t.day << " " << t.hour << ":" << t.minute << ":" << t.second
        << ":" << t.millisecond << "\n";
    out << "type: " << id << "\n";
    out << kSeparator << "\n";
    // A null record still leaves the header with its time and type in the log.
    if (record != nullptr) WriteRecord(out, id, record);
    return 0;
}

// Streams are handled before the source picture because the source branch returns from the
// function. With filter 3 on instance 1, neither branch runs and the result is 3.
int krvCEncAssit::DumpFrame(const ns_util::krvPicture* source, const ns_util::krvBitstreamDesc* layers,
                            int layer_count, const ns_util::krvEncodeParam* params) {
    if (ReloadConfig() == 0) return 0;
    ns_util::krv_make_directories(dumpDir_.c_str());
    if (Admits() && dumpBs_ && layers != nullptr && params != nullptr && params->pSpatialLayer != nullptr) {
        // Limits the walk to the maximum layer count; params must describe at least as many layers
        // as are visited, since both arrays share the index.
        const int count = std::min(layer_count, ns_util::kKrvMaxSpatialLayers);
        for (int i = 0; i < count; ++i) {
            const ns_util::krvBitstreamDesc& layer = layers[i];
            const ns_util::krvEncodeLayerParam& size = params->pSpatialLayer[i];
            const int key = size.nWidth + size.nHeight;
            // A layer that starts with its SPS starts a new file; the rest of its stream
            // follows in the same file.
            if (layer.data != nullptr && layer.length > 5 && layer.data[4] == 0x67) {
                // Byte 4 is the first one after a four-byte start code. 0x67 is an H.264 NAL
                // header whose low five bits are 7, the SPS type; the length test comes first so
                // that this byte exists.
                ns_util::krv_local_time t{};
                local_time_(&t);
                // Replaces the name held for this size, so later calls whose data has no SPS in
                // front append to the newest file.
                layerFiles_[key] = dumpDir_ + "/bs" + std::to_string(i) + "_" + std::to_string(size.nWidth) + "x" +
                                   std::to_string(size.nHeight) + "_h" + std::to_string(t.hour) + "-m" +
                                   std::to_string(t.minute) + "-s" + std::to_string(t.second) + "-ms" +
                                   std::to_string(t.millisecond) + ".264";
            }
            const auto file = layerFiles_.find(key);
            // No SPS has been met for this size yet, as when the dump is switched on in
            // mid-stream. Writing waits for one so that a file begins with its parameter set, and
            // the layers after this one are left out of this call too.
            if (file == layerFiles_.end()) break;
            // An empty layer is passed over without ending the loop, so the layers above it are
            // still written.
            if (layer.data == nullptr || layer.length <= 0) continue;
            // Binary mode keeps bytes equal to a newline from being translated on platforms that
            // do so.
            std::ofstream out(file->second, std::ios::binary | std::ios::app);
            out.write(reinterpret_cast<const char*>(layer.data), layer.length);
        }
    }
    if (Admits() && dumpSource_ && source != nullptr) {
        // The name carries no time, so successive pictures of one size and format gather in a
        // single file. The format is printed in decimal while its bits 8 to 11 choose the
        // extension: 640x360 with format 256 gives src640x360_f256.yuv.
        const std::string path = dumpDir_ + "/src" + std::to_string(source->width) + "x" +
                                 std::to_string(source->height) + "_f" + std::to_string(source->format) +
                                 ((source->format & 0xF00) ? ".yuv" : ".rgb");
        std::FILE* file = std::fopen(path.c_str(), "ab");
        if (file == nullptr) return 0;
        int written = 0;
        {
            // The inner block ends the life of io before fclose, so its destructor still meets an
            // open file.
            ns_util::krvCIO io(file);
            written = io.WritePicture(*source);
        }
        std::fclose(file);
        return written;
    }
    return profileFilter_;
}

}  // namespace ns_avc
