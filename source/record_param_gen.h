// The encode parameters of a recording, derived from those of the live stream. When the live
// stream carries only small layers (for its bandwidth or its layer policy) while the capture
// is larger, one more layer goes on top for the recorder: a 360p-class layer when the
// processor allows it, a 180p-class one when the capture itself is small. Layer marks tell
// the owner which layer of the new set carries the size the top layer had before, so that
// its recording stays continuous across the change.
//
// The screen-share variant adds a preset mid-size layer, sized from a preset list or the
// level table, at the bitrate the bitrate model gives it.
//
// Nothing is locked; the owner calls from one thread and polls GetParams, which answers only
// after something marked the parameters dirty.
#pragma once

#include <cstdint>

#include "codec/util/krv_codec_params.h"
#include "source/layout_table.h"

namespace Corvane {

using ns_util::krvEncodeLayerParam;
using ns_util::krvEncodeParam;

class CRecordParamGen {
public:
    enum ExtraMode : int { kNoExtra = 0, kExtra360p = 1, kExtra180p = 2 };

    CRecordParamGen() = default;
    virtual ~CRecordParamGen();
    CRecordParamGen(const CRecordParamGen&) = delete;
    CRecordParamGen& operator=(const CRecordParamGen&) = delete;

    // Every member back to its start and the three records' buffers allocated; false when
    // they cannot be.
    virtual bool Init();
    virtual bool Uninit();
    // The processor load in percent, smoothed as (load + 3 x previous) / 4.
    virtual void OnCpuLoad(int32_t percent);
    // A new size marks the parameters dirty; the rate reaches an added layer at once.
    virtual bool SetCaptureSize(uint32_t width, uint32_t height, float frameRate);
    // *out = the live parameters with the added layer while one is added, else null; true
    // while a layer is added or when the choice changed (null then: back to the live ones).
    virtual bool GetParams(krvEncodeParam** out);
    // Keeps the configuration (only its stream kind is read: 4 adds nothing). The screen-share
    // variant also takes the level table.
    virtual bool SetConfig(const EncodeLevelEntry* levels, uint32_t count, const EncodeControlConfig* config);

    void SetEnabled(bool on);
    // The live parameters, which stay the caller's.
    void SetInput(const krvEncodeParam* input);
    // The working parameters while a layer is added, else null.
    krvEncodeParam* GetWorkingParams();
    // Layer i is the top one of the working (while a layer is added) or the live parameters.
    bool IsTopLayer(int i) const;
    // Layer i is the added top layer.
    bool IsAddedTopLayer(int i) const;
    // One mark per layer of the parameters last handed out (five zero bytes when there are
    // none), then all marks cleared.
    void TakeLayerMarks(uint8_t out[kMaxLayoutStreams]);
    // Field by field, each layer's temporal rates too, into a record with buffers of its own;
    // false (nothing copied) for a record the codec would refuse.
    static bool CopyEncodeParams(const krvEncodeParam& from, krvEncodeParam* to);

    int GetExtraMode() const { return m_mode; }
    int32_t GetCpuLoad() const { return m_load; }

protected:
    static constexpr uint64_t kMidArea = 129600;   // 480 x 270
    static constexpr uint64_t kSmallArea = 57600;  // 320 x 180

    // The layer to add, decided anew at each GetParams; kNoExtra for none.
    virtual int ChooseMode() const;
    // The added layer's fields (the layer arrives zeroed, with its rate list).
    virtual void FillExtraLayer(int mode, krvEncodeLayerParam& layer) const;
    virtual float ExtraFrameRate(int mode, float captureRate) const;
    // The lowest frame rate a working layer keeps.
    virtual float MinFrameRate() const { return 1.0f; }
    virtual void AdjustTemporalRates(krvEncodeParam&) const {}

    // The smoothed load is below the threshold for keeping (85) or adding (76) the layer.
    bool LoadAllows() const;
    bool HasCapture() const { return m_input != nullptr && m_width != 0 && m_height != 0; }
    static uint64_t TopArea(const krvEncodeParam& p);
    static void FillCommonExtraFields(krvEncodeLayerParam& layer);

    bool m_enabled = false;
    const krvEncodeParam* m_input = nullptr;
    uint32_t m_width = 0;
    uint32_t m_height = 0;
    float m_frameRate = 0;
    int32_t m_load = -1;  // -1: none yet
    int m_mode = kNoExtra;
    bool m_dirty = false;
    EncodeControlConfig m_config{};

private:
    bool BuildWorking();
    void MarkForRemoval(const krvEncodeParam& next);
    void Free();

    krvEncodeParam m_working{};
    krvEncodeParam m_applied{};
    krvEncodeParam m_output{};
    bool m_allocated = false;
    uint8_t m_marks[kMaxLayoutStreams] = {};
};

// One entry of the screen-share preset list (16 bytes).
struct SharePresetEntry {
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t carried[2] = {};
};

class CShareVideoRecordParamGen : public CRecordParamGen {
public:
    static constexpr uint32_t kMaxPresets = 8;
    struct Size {
        uint32_t width = 0;
        uint32_t height = 0;
    };

    bool Init() override;
    void OnCpuLoad(int32_t percent) override;
    // Rebuilds the small, mid and large sizes: from the preset list when one is set, else
    // the levels whose top layers come nearest 320x180, 640x360 and 1280x720 in area.
    bool SetConfig(const EncodeLevelEntry* levels, uint32_t count,
                   const EncodeControlConfig* config) override;
    // Up to eight entries are kept; they take effect at the next SetConfig.
    void SetSizePresets(const SharePresetEntry* entries, uint32_t count);

    Size GetSmallSize() const { return m_sizes[0]; }
    Size GetMidSize() const { return m_sizes[1]; }
    Size GetLargeSize() const { return m_sizes[2]; }
    // 0-3: the small size, then each larger one in both directions.
    uint32_t GetSteps() const { return m_steps; }

protected:
    int ChooseMode() const override;
    void FillExtraLayer(int mode, krvEncodeLayerParam& layer) const override;
    // At most 25 frames a second.
    float ExtraFrameRate(int mode, float captureRate) const override;
    float MinFrameRate() const override { return 0.1f; }
    void AdjustTemporalRates(krvEncodeParam& p) const override;

private:
    Size m_sizes[3];
    uint32_t m_steps = 0;
    SharePresetEntry m_presets[kMaxPresets];
    uint32_t m_presetCount = 0;
};

}  // namespace Corvane
