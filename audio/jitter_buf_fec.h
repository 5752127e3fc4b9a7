// Recovery of lost packets from the forward error correction that later packets carry (Opus
// in-band FEC, SILK in-band redundancy), run by packet insertion over the packet buffer's
// slots for every packet that is not itself a recovered copy.
#pragma once

#include <cstdint>

#include "audio/jitter_buf_inst.h"

// Inserts one packet record into the buffer the way packet insertion does; 0 or negative.
using JitterBufInsertFn = int (*)(JitterBufPacketBuffer* buffer, const JitterBufPacket& packet,
                                  void* context);

// For payload types 113 and 114 (Opus) and 110 to 112 (SILK): when the packet's predecessor
// (for SILK also the one two back) is missing from the buffer and the packet carries its
// redundancy, inserts a copy one (two) sequence numbers and one (two) frame lengths earlier,
// with that redundancy level and marked as an FEC copy. A copy held for this very sequence
// number is freed afterwards: the real packet replaces it. Other payload types: nothing.
// Returns 0, or the first failing insertion's result.
int JitterBuf_RecoverFec(JitterBufPacketBuffer* buffer, const JitterBufPacket& packet,
                         JitterBufInsertFn insert, void* context);
