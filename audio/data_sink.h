// The source of an audio playback engine: the receiver that owns the stream (the AirPlay
// session's audio queue, the share session's data connection) implements it and hands it to
// the engine's Init. The engine calls it only on its output device's play thread.
#pragma once

class IDataSink {
public:
    // Moves queued input into the engine (its InsertPacket / InsertPacketAt). The engine calls
    // it before it takes audio out, repeatedly until it answers a negative value where the
    // path wants everything queued; 0 means "one item moved, there may be more".
    virtual int Pull() = 0;
    // Frees a queued item of the source; the engine does not call it.
    virtual void ReleaseItem(void* item) = 0;
    // The output device stopped on an error (code 1).
    virtual int OnDeviceError(int code) = 0;
    // Every block of 16-bit PCM the engine hands to the output device, right after it was
    // made; the result is ignored.
    virtual int OnPlayoutData(int sampleRate, int channels, int bitsPerSample, const void* data,
                              int bytes) = 0;

protected:
    ~IDataSink() = default;  // the engine never owns its source
};
