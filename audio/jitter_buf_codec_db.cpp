/*
 * Keeps a table of registered codecs with at most one entry per codec type. Entries sit packed at
 * the front of an array, and a position array leads from type to entry, with -1 for an absent
 * type; adding and removing must keep the two in step. Comfort noise shares one entry among all
 * rates, with a separate list of its payload type per rate, so lookups by payload type consult
 * both. Reset must run first, since -1 and not 0 marks an empty place. Split rules and buffer
 * needs depend on no table state.
 */
#include "audio/jitter_buf_codec_db.h"

namespace {

// The index of a rate here is also its index in comfortNoisePayloadTypes, so the order must not
// change on one side alone.
constexpr int kComfortNoiseRates[4] = {8000, 16000, 32000, 48000};

// Bytes and packets the packet buffer should hold per codec type (index = type).
struct BufferNeed {
    int16_t bytes;
    int16_t packets;
};
constexpr BufferNeed kBufferNeeds[kJitterBufCodecTypes] = {
    {0, 0},      {1680, 30},  {1680, 30}, {380, 10},  {960, 8},   {1560, 8}, {3360, 15}, {6720, 15},
    {13440, 15}, {20160, 15}, {1680, 15}, {0, 0},     {0, 0},     {0, 0},    {6720, 15}, {210, 20},
    {840, 10},   {400, 10},   {600, 10},  {800, 10},  {1000, 10}, {420, 10}, {630, 10},  {840, 10},
    {630, 10},   {840, 10},   {1260, 10}, {1250, 10}, {1250, 10}, {340, 10}, {384, 10},  {744, 10},
    {800, 10},   {400, 12},   {1200, 12}, {3360, 12}, {3360, 12},
};

bool ValidType(int32_t type) {
    return type >= 1 && type < kJitterBufCodecTypes;
}

// Types 16 to 31 are valid numbers with buffer needs of their own, but cannot be entered in the
// table.
bool Registrable(int32_t type) {
    return ValidType(type) && !(type >= 16 && type <= 31);
}

int RateSlot(int32_t rate) {
    for (int i = 0; i < 4; ++i)
        if (kComfortNoiseRates[i] == rate) return i;
    return -1;
}

// Checks the per-rate comfort-noise list as well, since those payload types need not appear in an
// entry. A codec offered again with its current payload type also counts as taken.
bool PayloadTaken(const JitterBufCodecDb* db, int16_t payloadType) {
    for (int i = 0; i < db->count; ++i)
        if (db->entries[i].payloadType == payloadType) return true;
    return JitterBufCodecDb_IsComfortNoise(db, payloadType);
}

// Filled by position, so the order must follow the members of JitterBufCodecEntry. The codec type
// is not stored; only the position array links an entry to its type.
JitterBufCodecEntry EntryOf(const JitterBufCodecDef& c) {
    return {c.payloadType, c.sampleRate,  c.decode, c.decodeRedundant, c.conceal,      c.init,
            c.latePacket,  c.decoderInfo, c.spare,  c.bandwidthUpdate, c.decoderError, c.state};
}

// Uses -1 because 0 is a real RTP payload type.
JitterBufCodecEntry FreeEntry() {
    JitterBufCodecEntry e{};
    e.payloadType = -1;
    return e;
}

// Removes the entry at `at`; later entries move down one position.
void RemoveAt(JitterBufCodecDb* db, int at) {
    for (int i = at; i + 1 < db->count; ++i)
        db->entries[i] = db->entries[i + 1];
    // Follows the entries that moved: after removing position 1 of three, the type at 2 is now at
    // 1. The removed type's own position is left alone, so the caller has to set it to -1.
    for (int16_t& p : db->position)
        if (p > at) --p;
    --db->count;
    db->entries[db->count] = FreeEntry();
}

}  // namespace

void JitterBufCodecDb_Reset(JitterBufCodecDb* db) {
    for (int16_t& p : db->position)
        p = -1;
    db->count = 0;
    for (JitterBufCodecEntry& e : db->entries)
        e = FreeEntry();
    for (int16_t& p : db->comfortNoisePayloadTypes)
        p = -1;
}

// Every refusal comes before the first write, so a failed call leaves the table unchanged. The
// rate is tested before the 16 to 31 range, which decides the code returned when both are wrong.
int JitterBufCodecDb_Add(JitterBufCodecDb* db, const JitterBufCodecDef& codec) {
    const int32_t type = codec.codecType;
    if (!ValidType(type)) return -jbrc::kCodecDbUnsupportedCodec;
    const int slot = RateSlot(codec.sampleRate);
    if (slot < 0) return -jbrc::kCodecDbUnsupportedFs;
    if (!Registrable(type)) return -jbrc::kCodecDbUnsupportedCodec;
    if (PayloadTaken(db, codec.payloadType)) return -jbrc::kCodecDbPayloadTaken;

    const int16_t existing = db->position[type];
    if (type == kJitterBufCodecComfortNoise) {
        // One entry for every rate: a later rate only names its payload type, except that 8 kHz
        // overwrites the entry in place.
        if (existing >= 0) {
            // With 8 kHz on payload type 13 and then 16 kHz on 98, the single entry keeps 13 while
            // the list holds both.
            db->comfortNoisePayloadTypes[slot] = codec.payloadType;
            if (codec.sampleRate == 8000) db->entries[existing] = EntryOf(codec);
            return 0;
        }
    }
    if (db->count >= kJitterBufCodecCapacity) return -jbrc::kCodecDbFull;
    if (type == kJitterBufCodecComfortNoise) db->comfortNoisePayloadTypes[slot] = codec.payloadType;
    // A type registered before is taken out first, so its replacement goes to the end. Removal
    // lowers count, which is why the new position is read only afterwards.
    if (existing >= 0) {
        RemoveAt(db, existing);
        db->position[type] = -1;
    }
    db->position[type] = db->count;
    db->entries[db->count] = EntryOf(codec);
    ++db->count;
    return 0;
}

int JitterBufCodecDb_Remove(JitterBufCodecDb* db, int32_t codecType) {
    if (!ValidType(codecType)) return -jbrc::kCodecDbUnsupportedCodec;
    const int16_t at = db->position[codecType];
    if (at < 0) return -jbrc::kCodecDbNotExistRemove;
    db->position[codecType] = -1;
    RemoveAt(db, at);
    // The per-rate list may name payload types only while the shared entry exists;
    // JitterBufCodecDb_RateOfPayload relies on this.
    if (codecType == kJitterBufCodecComfortNoise)
        for (int16_t& p : db->comfortNoisePayloadTypes)
            p = -1;
    return 0;
}

int JitterBufCodecDb_TypeOfPayload(const JitterBufCodecDb* db, int16_t payloadType) {
    for (int type = 1; type < kJitterBufCodecTypes; ++type) {
        const int16_t at = db->position[type];
        if (at >= 0 && db->entries[at].payloadType == payloadType) return type;
    }
    // Catches comfort-noise payload types of rates that the shared entry does not carry.
    if (JitterBufCodecDb_IsComfortNoise(db, payloadType)) return kJitterBufCodecComfortNoise;
    return -jbrc::kCodecDbNotExistType;
}

int JitterBufCodecDb_PayloadOfType(const JitterBufCodecDb* db, int32_t codecType) {
    if (!ValidType(codecType) || db->position[codecType] < 0) return -jbrc::kCodecDbNotExistPayload;
    return db->entries[db->position[codecType]].payloadType;
}

// On failure the entry is zeroed, which gives it payload type 0, so the caller must go by the
// return value.
int JitterBufCodecDb_Entry(const JitterBufCodecDb* db, int32_t codecType, JitterBufCodecEntry* entry) {
    if (!ValidType(codecType) || db->position[codecType] < 0) {
        *entry = JitterBufCodecEntry{};
        return -jbrc::kCodecDbNotExist;
    }
    *entry = db->entries[db->position[codecType]];
    return 0;
}

// The per-rate list comes first because the shared comfort-noise entry carries just one sample
// rate, which would be wrong for the others. An unknown payload type gives 0.
int32_t JitterBufCodecDb_RateOfPayload(const JitterBufCodecDb* db, int16_t payloadType) {
    for (int i = 0; i < 4; ++i)
        if (db->comfortNoisePayloadTypes[i] == payloadType) return kComfortNoiseRates[i];
    const int type = JitterBufCodecDb_TypeOfPayload(db, payloadType);
    if (type < 0) return 0;
    return db->entries[db->position[type]].sampleRate;
}

bool JitterBufCodecDb_IsComfortNoise(const JitterBufCodecDb* db, int16_t payloadType) {
    // Unused slots hold -1, and the extra test keeps them from matching a query for -1.
    for (const int16_t p : db->comfortNoisePayloadTypes)
        if (p != -1 && p == payloadType) return true;
    return false;
}

// The payload length matters for type 3 alone. When the call fails, the rule is left as it was.
int JitterBufCodecDb_SplitRule(int32_t codecType, int32_t payloadLength, JitterBufSplitRule* rule) {
    switch (codecType) {
        case 1:
        case 2:
            *rule = {-12, 1};
            return 0;
        // Both limits are 12 frames, and the smallest length divisible by 38 and 50 is 950, beyond
        // either limit, so at most one test can match: 76 is two short frames, 100 two long ones.
        // Zero divides evenly by both, hence the tests for a positive length.
        case 3:
            // 38-byte frames of 160 samples or 50-byte frames of 240 samples; a length that is a
            // multiple of neither cannot be cut.
            if (payloadLength > 0 && payloadLength % 38 == 0 && payloadLength <= 456) {
                *rule = {38, 160};
                return 0;
            }
            if (payloadLength > 0 && payloadLength % 50 == 0 && payloadLength <= 600) {
                *rule = {50, 240};
                return 0;
            }
            return -jbrc::kAmbiguousIlbcFrameSize;
        case 6:
            *rule = {-12, 2};
            return 0;
        case 7:
            *rule = {-14, 2};
            return 0;
        case 8:
            *rule = {-18, 2};
            return 0;
        case 9:
            *rule = {-22, 2};
            return 0;
        case 10:
            *rule = {-14, 0};
            return 0;
        case 15:
            *rule = {10, 80};
            return 0;
        case 4:
        case 5:
        case 14:
        case 32:
        case 33:
        case 34:
        case 35:
        case 36:
            *rule = {-1, 0};
            return 0;
        // Reached by types 11 to 13 and 16 to 31 as well as by numbers outside the known range.
        default:
            return -jbrc::kCodecDbUnknownCodec;
    }
}

// An invalid type gives false and leaves both outputs untouched. Types 11 to 13 give true with
// zero needs.
bool JitterBufCodecDb_BufferNeeds(int32_t codecType, int32_t* bytes, int32_t* packets) {
    if (!ValidType(codecType)) return false;
    *bytes = kBufferNeeds[codecType].bytes;
    *packets = kBufferNeeds[codecType].packets;
    return true;
}
