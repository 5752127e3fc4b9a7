// The encoder's debugging assistant: it reads "krvcodec.cfg" in the current folder (again at
// most every 3.001 seconds, so dumps switch on and off while the encoder runs) and, as the
// file asks and for the encoder instance it names, writes a text log of the encoder's
// options, the source pictures and every spatial layer's bitstream into a dated folder.
#pragma once

#include <cstdint>
#include <fstream>
#include <map>
#include <string>

#include "codec/avc/krv_enc_options.h"
#include "codec/util/krv_bitstream.h"
#include "codec/util/krv_codec_params.h"
#include "codec/util/krv_cpu.h"
#include "codec/util/krv_picture.h"
#include "codec/util/krv_timer.h"

namespace ns_avc {

class krvCEncAssit {
public:
    using local_time_fn = void (*)(ns_util::krv_local_time*);

    // `tick` times the reloads, `local_time` dates the folder and names the files.
    explicit krvCEncAssit(int instance, ns_util::krvCTimer::tick_fn tick = &tvn::precise_ms,
                          local_time_fn local_time = &ns_util::krv_get_local_time);
    virtual ~krvCEncAssit() = default;
    krvCEncAssit(const krvCEncAssit&) = delete;
    krvCEncAssit& operator=(const krvCEncAssit&) = delete;

    // 1 when the configuration file was read (now or at the last reload).
    int ReloadConfig();
    // Appends the option record to the log when dumping is on for this instance; 0.
    int DumpConfig(int id, const void* record);
    // Appends each layer's bytes to its bitstream file and the source picture to its file, as
    // switched on; `params` gives the layers' sizes. 0 when nothing was loaded; otherwise
    // whether the source picture was written, or the filter when it was not to be.
    int DumpFrame(const ns_util::krvPicture* source, const ns_util::krvBitstreamDesc* layers, int layer_count,
                  const ns_util::krvEncodeParam* params);

    const std::string& DumpDir() const { return dumpDir_; }
    int ProfileFilter() const { return profileFilter_; }
    int DumpCfg() const { return dumpCfg_; }
    int DumpSource() const { return dumpSource_; }
    int DumpBs() const { return dumpBs_; }

private:
    bool Admits() const { return profileFilter_ == -1 || profileFilter_ == instance_; }
    void WriteRecord(std::ostream& out, int id, const void* record);

    std::map<int, std::string> layerFiles_;
    ns_util::krvCTimer timer_;
    local_time_fn local_time_;
    int loaded_ = 0;
    int forceReload_ = 1;
    int frameNum_ = 0;
    int configNum_ = 0;
    int instance_;
    std::string dumpDir_;
    std::string configPath_ = "krvcodec.cfg";
    int profileFilter_ = 0;
    int dumpCfg_ = 0;
    int dumpSource_ = 0;
    int dumpBs_ = 0;
};

}  // namespace ns_avc
