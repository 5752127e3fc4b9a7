/*
 * Entry points append a record through note(), then return success or the result the script holds;
 * two plain queries answer without a record. Journal and script are process-wide statics that
 * outlive a single test, so a test starts from reset(), sets scripted(), runs the feeder and reads
 * the record back with calls(). One mutex covers the journal's changes and copies in note(),
 * reset() and calls().
 */
#include "jitter_buf_recorder.h"

#include <mutex>

struct JitterBufInst {
    int unused;
};

namespace miravon::test::jb {

namespace jitter_buf_recorder {

std::mutex& journal_lock() {
    static std::mutex m;
    return m;
}

// Arguments and packet bytes are stored by value, so the caller may reuse its buffers afterwards;
// the pointer is kept as an address to compare and is not read through here. The braces in
// push_back fill call's members in declaration order.
void note(const char* name, std::vector<int64_t> args, const void* pointer = nullptr,
          std::vector<uint8_t> bytes = {}) {
    std::lock_guard<std::mutex> hold(journal_lock());
    journal().push_back({name, std::move(args), std::move(bytes), pointer});
}

}  // namespace
using namespace jitter_buf_recorder;

// Takes no lock itself: note(), reset() and calls() call it while holding the mutex, which is not
// recursive.
std::vector<call>& journal() {
    static std::vector<call> j;
    return j;
}

script& scripted() {
    static script s;
    return s;
}

void reset() {
    std::lock_guard<std::mutex> hold(journal_lock());
    journal().clear();
    scripted() = script{};
}

std::vector<call> calls(const std::string& name) {
    std::lock_guard<std::mutex> hold(journal_lock());
    std::vector<call> out;
    for (const call& c : journal())
        if (c.name == name) out.push_back(c);
    return out;
}

}  // namespace miravon::test::jb

using miravon::test::jb::note;
using miravon::test::jb::scripted;

int JitterBuf_AssignSize(int32_t* size) {
    note("AssignSize", {});
    *size = sizeof(JitterBufInst);
    return 0;
}

// The instance is the caller's memory itself, so the pointer in later records equals the one
// recorded here.
int JitterBuf_Assign(JitterBufInst** instance, void* memory) {
    note("Assign", {}, memory);
    *instance = static_cast<JitterBufInst*>(memory);
    return 0;
}

int JitterBuf_GetRecommendedBufferSize(JitterBufInst* instance, const int32_t* codecTypes, int32_t count,
                                       int32_t networkType, int32_t* packets, int32_t* bytes) {
    // The record holds the codec types first, then count and network type: two codecs give four
    // arguments.
    std::vector<int64_t> args(codecTypes, codecTypes + count);
    args.push_back(count);
    args.push_back(networkType);
    note("GetRecommendedBufferSize", args, instance);
    if (scripted().recommend_result != 0) return scripted().recommend_result;
    *packets = scripted().packets;
    *bytes = scripted().bytes;
    return 0;
}

int JitterBuf_AssignBuffer(JitterBufInst* instance, int32_t packets, void* memory, int32_t bytes) {
    // Only the presence of the memory is recorded, as 1 or 0, since the pointer slot holds the
    // instance.
    note("AssignBuffer", {packets, bytes, memory != nullptr}, instance);
    return 0;
}

int JitterBuf_Init(JitterBufInst* instance, int32_t sampleRate, int32_t histogramFlag) {
    note("Init", {sampleRate, histogramFlag}, instance);
    return 0;
}

int JitterBuf_SetPlayoutMode(JitterBufInst* instance, int32_t mode, int32_t packets) {
    note("SetPlayoutMode", {mode, packets}, instance);
    return 0;
}

int JitterBuf_SetExtraDelay(JitterBufInst* instance, int32_t ms) {
    note("SetExtraDelay", {ms}, instance);
    return 0;
}

int JitterBuf_SetBgnMode(JitterBufInst* instance, int32_t mode) {
    note("SetBgnMode", {mode}, instance);
    return 0;
}

int JitterBuf_CodecDbAdd(JitterBufInst*, const JitterBufCodecDef* codec) {
    // The pointer slot holds the codec's state here, not the instance.
    note("CodecDbAdd", {codec->codecType, codec->payloadType, codec->sampleRate}, codec->state);
    return 0;
}

int JitterBuf_CodecDbRemove(JitterBufInst* instance, int32_t codecType) {
    note("CodecDbRemove", {codecType}, instance);
    return 0;
}

int JitterBuf_RecIn(JitterBufInst* instance, const uint8_t* packet, int32_t length, uint32_t arrival) {
    // Widening to int64_t keeps arrival times from 2^31 upwards positive.
    note("RecIn", {length, arrival}, instance, std::vector<uint8_t>(packet, packet + length));
    return 0;
}

int JitterBuf_RecOut(JitterBufInst* instance, int16_t* out, int16_t* samples) {
    note("RecOut", {}, instance);
    // A scripted failure leaves out and samples untouched.
    if (scripted().recout_result != 0) return scripted().recout_result;
    const auto& s = scripted().recout;
    std::copy(s.begin(), s.end(), out);
    *samples = static_cast<int16_t>(s.size());
    return 0;
}

// The two queries behind the engine's disturbance state answer from the script without a
// journal entry, so that the journals of the calls the feeder makes stay as they were.
int JitterBuf_GetSpeechOutputType(JitterBufInst*, int32_t* type) {
    *type = scripted().output_type;
    return 0;
}

int JitterBuf_GetDiscardedPackets(JitterBufInst*, int32_t* count) {
    *count = scripted().discarded;
    return 0;
}

int JitterBuf_GetSpeechTimeStamp(JitterBufInst* instance, uint32_t* timestamp) {
    note("GetSpeechTimeStamp", {}, instance);
    if (scripted().timestamp_result != 0) return scripted().timestamp_result;
    *timestamp = scripted().timestamp;
    return 0;
}
