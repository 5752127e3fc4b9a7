// A playback engine that writes down what the audio sink asks of it, one line per call in
// order ("Init dummy=1 adaptive=1", "Insert 7", "InsertAt 7 1040 113", "ResetBuffering 0"),
// keeps the packets it took and the decoder it was given, and answers InsertPacket from a
// script (0 when the script is empty), GetPlayoutTime with `playout_time`, the state query
// with `state`, and the presentation time by the clock rates of the jitter-buffer payload
// types. No thread: the test calls the sink's Pull itself.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "audio/sarvo_playback.h"

namespace miravon::test {

// Stands in for the playback engine behind the audio sink, so that a test can steer its answers
// and inspect what the sink did. Results flow in through public fields set beforehand, and
// evidence flows out through the call log and the stored packets. Init and AddDecoder capture the
// sink's side of the contract: with the source a test can pull by itself, and with the decoder it
// can run a stored packet through the sink's own decoding. A few queries and conversions give
// fixed answers and leave no trace in the log.
class playback_engine_double final : public ISimpleSarvoPlayback {
public:
    struct inserted {
        uint32_t sequence;
        int32_t time;
        int32_t payload_type;
        std::vector<uint8_t> bytes;
    };

    int32_t Init(IDataSink* source, bool dummy, bool adaptive) override {
        // The parameter hides the member of the same name, so this-> is required to store it.
        this->source = source;
        calls.push_back("Init dummy=" + std::to_string(dummy) + " adaptive=" + std::to_string(adaptive));
        return 0;
    }
    int32_t Terminate() override {
        calls.push_back("Terminate");
        return 0;
    }
    int32_t InsertPacket(uint32_t sequence, int32_t time, int32_t payload_type, const uint8_t* payload,
                         int32_t length, uint16_t) override {
        // Logged before the script is consulted, so a refused packet still shows up in calls but
        // not in packets.
        calls.push_back("Insert " + std::to_string(sequence));
        int32_t result = 0;
        // One scripted result is used up per call. With {-1, 0} the first packet is refused, the
        // second is kept, and later ones succeed because the script has run out.
        if (!insert_results.empty()) {
            result = insert_results.front();
            insert_results.pop_front();
        }
        // The payload is copied, so a stored packet stays readable after the caller reuses its
        // buffer.
        if (result == 0) packets.push_back({sequence, time, payload_type, std::vector<uint8_t>(payload, payload + length)});
        return result;
    }
    // This path ignores the script and accepts the packet whatever insert_results holds.
    int32_t InsertPacketAt(uint32_t sequence, int64_t time, int32_t payload_type, const uint8_t* payload,
                           int32_t length, uint16_t) override {
        calls.push_back("InsertAt " + std::to_string(sequence) + " " + std::to_string(time) + " " +
                        std::to_string(payload_type));
        // The stored time is narrowed to 32 bits, while the log line has the full value; a test
        // with times beyond that range should compare the log.
        packets.push_back({sequence, static_cast<int32_t>(time), payload_type,
                           std::vector<uint8_t>(payload, payload + length)});
        return 0;
    }
    int32_t GetPlayoutTimeLow(uint32_t* ms) override {
        *ms = static_cast<uint32_t>(playout_time);
        // The low half is written even when -2 is returned, unlike GetPlayoutTime, which leaves
        // its output untouched. Both fail until a test sets a playout_time above 0.
        return playout_time > 0 ? 0 : -2;
    }
    int32_t GetPlayoutTime(int64_t* ms) override {
        if (playout_time <= 0) return -2;
        *ms = playout_time;
        return 0;
    }
    int32_t GetOutputLevel(uint32_t*) override { return 0; }
    int32_t AddDecoder(const PlayoutDecoderEntry* entry) override {
        // The entry is copied and replaces any earlier one, so decode() works with the latest
        // registration.
        decoder = *entry;
        calls.push_back("AddDecoder " + std::to_string(entry->payloadType) + " " + std::to_string(entry->sampleRate) +
                        " " + std::to_string(entry->channels));
        return 0;
    }
    // Neither logged nor acted on: the decoder stays registered here and decode() can still use
    // it.
    int32_t RemoveDecoder(const PlayoutDecoderEntry*) override { return 0; }
    int32_t SelectOutputDevice(int32_t index) override {
        calls.push_back("SelectOutputDevice " + std::to_string(index));
        return 0;
    }
    int32_t StartPlayout() override {
        calls.push_back("StartPlayout");
        // A test makes starting fail by setting start_result beforehand; the attempt is logged
        // either way.
        return start_result;
    }
    int32_t StopPlayout() override {
        calls.push_back("StopPlayout");
        return 0;
    }
    int32_t SetPayloadFormat(int32_t payload_type, int32_t rate, int32_t channels) override {
        calls.push_back("SetPayloadFormat " + std::to_string(payload_type) + " " + std::to_string(rate) + " " +
                        std::to_string(channels));
        return 0;
    }
    int32_t ResetBuffering(bool reset) override {
        calls.push_back("ResetBuffering " + std::to_string(reset));
        return 0;
    }
    int32_t SetVolume(uint32_t level) override {
        calls.push_back("SetVolume " + std::to_string(level));
        return 0;
    }
    int32_t GetDeviceVolume(uint32_t*) override { return 0; }
    int32_t ConvertToPcm16(const void*, int32_t, void*, int32_t, int32_t, int32_t) override { return -1; }
    int32_t SetLastSequence(uint32_t sequence) override {
        calls.push_back("SetLastSequence " + std::to_string(sequence));
        return 0;
    }
    // Turns a sample count into milliseconds at the payload type's clock rate and adds it to base.
    // For type 110, base 1000 and delta 320 it gives 1000 + 320 * 1000 / 16000 = 1020. The
    // division truncates.
    int32_t ToPresentationTime(int64_t base, uint32_t delta, int32_t payload_type, uint64_t* out) override {
        const int64_t rate = payload_type == 110   ? 16000
                             : payload_type == 111 ? 8000
                             : payload_type == 112 ? 32000
                             : payload_type == 113 || payload_type == 114 ? 48000
                                                                          : 0;
        // Other payload types have rate 0, so this check also keeps the division below from
        // dividing by zero.
        if (rate == 0 || out == nullptr) return -1;
        *out = static_cast<uint64_t>(base + int64_t{delta} * 1000 / rate);
        return 0;
    }
    int32_t SetBufferingLimits(int32_t min_ms, int32_t max_ms) override {
        calls.push_back("SetBufferingLimits " + std::to_string(min_ms) + " " + std::to_string(max_ms));
        return 0;
    }
    int32_t SetMode(int32_t mode) override {
        calls.push_back("SetMode " + std::to_string(mode));
        return 0;
    }
    int32_t GetPayloadFormat(int32_t, int32_t*, int32_t*) override { return -1; }
    int32_t GetPlayoutState(int8_t* out) override {
        *out = state;
        return 0;
    }

    // The packet taken at `index` through the decoder the sink registered: the samples it
    // gave (all channels) into a room of `room`, or the negative result.
    int decode(size_t index, std::vector<int16_t>* out, int room) const {
        // The buffer gets its full size before the call because the decoder writes straight into
        // it; afterwards it shrinks to the samples given, or to empty when the result is 0 or
        // negative.
        out->assign(static_cast<size_t>(room), 0);
        const auto& p = packets.at(index);
        const int n = decoder.directDecode(decoder.ctx, p.bytes.data(), static_cast<int>(p.bytes.size()),
                                           out->data(), room);
        out->resize(n > 0 ? static_cast<size_t>(n) : 0);
        return n;
    }

    // Null until Init and not owned, so it may be used just as long as the sink exists.
    IDataSink* source = nullptr;
    PlayoutDecoderEntry decoder{};
    std::vector<std::string> calls;
    std::vector<inserted> packets;
    std::deque<int32_t> insert_results;
    int32_t start_result = 0;
    int64_t playout_time = 0;
    int8_t state = 0;
};

}  // namespace miravon::test
