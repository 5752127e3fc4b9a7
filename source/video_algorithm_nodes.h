// Four nodes that each run one algorithm of the pre-processing library on the frames passing
// through: the directional cubic converter doubles the size of the I420 frames that ask for
// it; the face beautifier, the temporal denoise and light adaption convert a frame's valid
// rectangle to I420 and process it, the beautifier and light adaption guided by the face
// record face detection attached to the frame.
//
// None of them drops a valid frame: what cannot be processed (a setting the library refuses,
// a failed conversion, allocation or algorithm) goes on in the best form reached, the
// processed picture, else the converted one, else the input itself. A processed frame is a
// new frame with the input's items, its new picture and the node's marker key set true.
//
// Settings made through the interfaces wait under the node's lock until the next frame
// applies them. A beautifier level or a light adaption setting the library refuses stays
// waiting and stops every frame from being processed until a good value replaces it; a
// refused denoise setting is dropped. The lock is left before delivering.
#pragma once

#include <cstdint>

#include "source/frame_attributes.h"
#include "source/locks.h"
#include "source/memory_buffer.h"
#include "source/mixer_drawing.h"
#include "source/pins.h"
#include "source/video_process.h"

namespace Corvane {

class IVideoFaceBeautifier : public ITvnUnknown {
public:
    // The strength, which the library takes in 0..1. CORVANE_OK.
    virtual int32_t SetLevel(double level) = 0;

protected:
    ~IVideoFaceBeautifier() = default;
};

// Handed to the library as they are, the restart value cut to its low 8 bits: the library
// does not read `reserved`; it switches denoising on after more than 4 levels below 50 in a
// row and off after more than 4 above 65; a non-zero restart restarts its count.
struct TemporalDenoiseParams {
    int32_t reserved = 0;
    int32_t level = 0;
    int32_t restart = 0;
};

class IVideoTemporalDenoise : public ITvnUnknown {
public:
    // CORVANE_E_INVALIDARG for null, else CORVANE_OK.
    virtual int32_t SetParams(const TemporalDenoiseParams* params) = 0;

protected:
    ~IVideoTemporalDenoise() = default;
};

class IVideoLightAdaption : public ITvnUnknown {
public:
    // The low 8 bits: 0 the fixed-strength curve, anything else the scene-driven one.
    virtual int32_t SetAutomatic(int32_t value) = 0;
    // The fixed curve's strength, which the library clamps to 0..1.
    virtual int32_t SetStrength(double strength) = 0;

protected:
    ~IVideoLightAdaption() = default;
};

// The face record attached to the frame, copied out when its buffer is exactly a record;
// false for none or one of another length.
bool ReadFaceRecord(IContainer* frame, FaceRecord* out);

// The bases of the four nodes: the pins, the processing object and the frame allocator.
class CVideoAlgorithmNode : public CTvnUnknown,
                            public IVideoInput,
                            public IVideoInputGuard,
                            public IVideoOutput,
                            public CVideoInputGuard,
                            public CVideoOutput,
                            public CVideoProcess {
public:
    // Takes the global context's frame allocator; false when it has none.
    bool Init() { return m_helper.Init(); }
    // The same with an allocator the node is given; false for null.
    bool Init(IMemoryBufferAllocator* allocator) { return m_helper.Init(allocator); }

    int32_t Start() override { return CVideoInputGuard::Start(); }
    int32_t Stop() override { return CVideoInputGuard::Stop(); }
    int32_t Connect(IVideoInput* sink) override { return CVideoOutput::Connect(sink); }
    int32_t Disconnect() override { return CVideoOutput::Disconnect(); }
    int32_t GetConnected(IVideoInput** out) override { return CVideoOutput::GetConnected(out); }

protected:
    ~CVideoAlgorithmNode() override = default;
    IMemoryBufferAllocator* Allocator() const { return m_helper.GetAllocator(); }

    // Answers the pins' interfaces; the rest goes to CTvnUnknown.
    int32_t QueryPins(const TVNGUID& iid, void** out);

private:
    CVideoHelper m_helper{this};
};

class CVideoDirectionalCubicConverter : public CVideoAlgorithmNode, public IVideoAccelInput {
public:
    CVideoDirectionalCubicConverter() = default;

    // A node on the global context's frame allocator, handing out its ITvnUnknown.
    static int32_t Create(ITvnUnknown** out);

    TVN_DECLARE_UNKNOWN
    // CORVANE_E_INVALIDARG for null; CORVANE_OK for every other frame, doubled or not.
    int32_t Deliver(IContainer* frame) override;
    // The answer of the input downstream (1 when nothing is connected); CORVANE_OK.
    int32_t QueryAccelSupport(uint32_t* mode, uint32_t device[2]) override;

protected:
    ~CVideoDirectionalCubicConverter() override = default;

private:
    // The doubled frame, or null when the frame does not qualify or a step fails.
    CTvnPtr<IContainer> Double(IContainer* frame);
};

// The flow the beautifier, the temporal denoise and light adaption share: validation, the
// face record, the waiting settings, conversion, the node's algorithm, the output frame.
class CVideoFaceAwareFilter : public CVideoAlgorithmNode {
public:
    // CORVANE_E_INVALIDARG for a frame that fails validation; CORVANE_OK for every other.
    int32_t Deliver(IContainer* frame) override;

protected:
    // The picture an algorithm reads: I420 planes (U before V) of the converted rectangle.
    struct Source : I420View {
        const FaceRecord* face = nullptr;  // null: none attached
    };
    // Where the algorithm writes: a new buffer of the processed frame's size.
    struct Target {
        CTvnPtr<IMemoryBuffer> buffer;
        TvnSize size;
    };

    CVideoFaceAwareFilter(const TVNGUID& marker, bool readsFaces)
        : m_marker(marker), m_readsFaces(readsFaces) {}
    ~CVideoFaceAwareFilter() override = default;

    // Applies the waiting settings under the lock; false stops the frame (it goes on as it
    // came).
    virtual bool ApplySettings() = 0;
    // The node's algorithm into a new buffer from the allocator; false when there is no
    // processed picture.
    virtual bool Process(const Source& source, Target* out) = 0;

    // A buffer of an I420 picture of `size`, its planes at `stride` and half of it.
    bool AllocTarget(TvnSize size, Target* out, uint8_t** data);

    CCriticalSection m_lock{0};

private:
    const TVNGUID& m_marker;
    const bool m_readsFaces;
};

class CVideoFaceBeautifier : public CVideoFaceAwareFilter, public IVideoFaceBeautifier {
public:
    CVideoFaceBeautifier() : CVideoFaceAwareFilter(VFKEY_BEAUTIFIED, true) {}

    static int32_t Create(IVideoFaceBeautifier** out);

    TVN_DECLARE_UNKNOWN
    int32_t SetLevel(double level) override;

protected:
    ~CVideoFaceBeautifier() override = default;

private:
    bool ApplySettings() override;
    bool Process(const Source& source, Target* out) override;

    bool m_bLevelPending = false;
    double m_level = 0;
};

class CVideoTemporalDenoise : public CVideoFaceAwareFilter, public IVideoTemporalDenoise {
public:
    CVideoTemporalDenoise() : CVideoFaceAwareFilter(VFKEY_DENOISED, false) {}

    static int32_t Create(IVideoTemporalDenoise** out);

    TVN_DECLARE_UNKNOWN
    int32_t SetParams(const TemporalDenoiseParams* params) override;

protected:
    ~CVideoTemporalDenoise() override = default;

private:
    bool ApplySettings() override;
    bool Process(const Source& source, Target* out) override;

    bool m_bParamsPending = false;
    TemporalDenoiseParams m_params;
};

class CVideoLightAdaption : public CVideoFaceAwareFilter, public IVideoLightAdaption {
public:
    CVideoLightAdaption() : CVideoFaceAwareFilter(VFKEY_LIGHT_ADAPTED, true) {}

    static int32_t Create(IVideoLightAdaption** out);

    TVN_DECLARE_UNKNOWN
    int32_t SetAutomatic(int32_t value) override;
    int32_t SetStrength(double strength) override;

protected:
    ~CVideoLightAdaption() override = default;

private:
    bool ApplySettings() override;
    // Into a frame of the rectangle's width padded to 32 and height to 16; the padding
    // repeats the picture's last column and row.
    bool Process(const Source& source, Target* out) override;

    bool m_bAutomaticPending = false;
    bool m_bStrengthPending = false;
    uint8_t m_automatic = 0;
    double m_strength = 0;
};

}  // namespace Corvane
