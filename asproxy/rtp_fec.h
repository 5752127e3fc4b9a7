// FEC receive of the share stream. The sender protects groups of k consecutive media packets
// (RTP payload type 98 or 99, marked in byte 1 of their frame-info element) with up to m FEC
// packets of the code in fec_code.h; any k of a group's k + m packets rebuild its lost media
// packets, which go back to the caller as ordinary RTP packets in buffers of its pool.
//
// FEC packet payload (after the RTP header and extension):
//   0     FEC index j (the packet is row k + j of the code)
//   1-2   base: the sequence number of the group's first media packet
//   3     k (at most 64)        4  m (at most 128)
//   5-6   the coded length block (the media packets' lengths, 16-bit, coded like the data)
//   7-    the coded data block (the whole media packets, zero-extended to the longest)
//
// Packets are never copied into the groups: the processor keeps counted references to the
// caller's pooled buffers. Groups that were rebuilt or arrived whole are remembered so that
// their late FEC packets do not open them again. Everything older than about 1000 sequence
// numbers is pruned every 1001 calls, which bounds what a sender can make us hold.
//
// Not thread-safe: the receive channel calls it under its FEC lock.
#pragma once

#include <bitset>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include "asproxy/fec_code.h"
#include "source/buffer_pool.h"

namespace Corvane {

// A handle on one packet buffer.
class IFecBufferManage {
public:
    virtual ~IFecBufferManage() = default;
    virtual const uint8_t* GetData() const = 0;
    virtual uint32_t GetLength() const = 0;
    virtual void AddRef() = 0;
    virtual void Release() = 0;
};

// Over a pooled packet buffer; holds no reference of its own (its keeper takes one).
class SimpleBufferManage final : public IFecBufferManage {
public:
    explicit SimpleBufferManage(CSimpleBuffer* buffer) : buffer_(buffer) {}
    const uint8_t* GetData() const override { return buffer_->GetData(); }
    uint32_t GetLength() const override { return buffer_->GetLength(); }
    void AddRef() override { buffer_->AddRef(); }
    void Release() override { buffer_->Release(); }
    CSimpleBuffer* Buffer() const { return buffer_; }

private:
    CSimpleBuffer* buffer_;
};

// One kept reference: taken when made, given back when dropped.
struct FecBufferRelease {
    void operator()(IFecBufferManage* handle) const {
        handle->Release();
        delete handle;
    }
};
using FecBufferHandle = std::unique_ptr<IFecBufferManage, FecBufferRelease>;
FecBufferHandle KeepFecBuffer(CSimpleBuffer* buffer);  // null when memory runs out

inline constexpr uint32_t kFecMaxK = 64;
inline constexpr uint32_t kFecMaxM = 128;
inline constexpr uint32_t kFecMaxPacket = 1500;
inline constexpr uint8_t kFecPayloadType = 110;

class FecRtpPacketGroupBase;
class ClientFecRtpPacketGroup;
using FecGroupMap = std::map<uint16_t, std::unique_ptr<ClientFecRtpPacketGroup>>;
using SequenceSet = std::bitset<65536>;

// The protected media packets kept for rebuilding, by sequence number, with the group
// start and end marks that let a group that arrived whole be closed without FEC.
class DataRtpPacketListBase {
public:
    DataRtpPacketListBase(SequenceSet* seen, FecGroupMap* groups, SequenceSet* finished)
        : seen_(seen), groups_(groups), finished_(finished) {}
    virtual ~DataRtpPacketListBase() = default;

    bool Empty() const { return packets_.empty(); }
    size_t Size() const { return packets_.size(); }
    const std::map<uint16_t, FecBufferHandle>& Packets() const { return packets_; }

    // Drops the entries from `first` to `last`, both included, across the wrap.
    void RemoveRange(uint16_t first, uint16_t last);
    // Drops entries and marks 1000 or more numbers away from `reference` either way.
    void Prune(uint16_t reference);
    void Clear();

protected:
    std::set<uint16_t> starts_, ends_;
    std::map<uint16_t, FecBufferHandle> packets_;
    SequenceSet* seen_;
    FecGroupMap* groups_;
    SequenceSet* finished_;
};

class ClientDataRtpPacketList final : public DataRtpPacketListBase {
public:
    using DataRtpPacketListBase::DataRtpPacketListBase;

    // Keeps a protected media packet (`element`: its frame-info element, whose byte 1 marks the
    // group's first and last packets); closes the group it completes when both marks are there.
    // False when memory runs out.
    bool Add(uint16_t sequence, CSimpleBuffer* packet, const uint8_t* element);

private:
    void CloseWholeGroup(uint16_t sequence);
};

class FecRtpPacketGroupBase {
public:
    FecRtpPacketGroupBase(uint16_t base, uint8_t k, uint8_t m, uint32_t ssrc, DataRtpPacketListBase* data);
    virtual ~FecRtpPacketGroupBase();

    uint16_t Base() const { return base_; }
    uint8_t K() const { return k_; }
    uint8_t M() const { return m_; }
    uint32_t Ssrc() const { return ssrc_; }
    uint8_t MediaCount() const { return media_; }
    uint8_t FecCount() const { return fec_; }
    bool Ready() const { return uint32_t{media_} + fec_ >= k_; }
    // (sequence - base) mod 65536 below k.
    bool Covers(uint16_t sequence) const { return static_cast<uint16_t>(sequence - base_) < k_; }

    void CountMedia() { ++media_; }
    // Keeps an FEC packet under its index; false for an index already held.
    bool AddFec(uint8_t index, CSimpleBuffer* packet);

protected:
    uint16_t base_;
    uint8_t k_, m_;
    uint8_t media_ = 0, fec_ = 0;
    bool wrap_;  // base + k runs past 65536
    uint32_t ssrc_;
    std::map<uint8_t, FecBufferHandle> fec_packets_;
    DataRtpPacketListBase* data_;
};

class ClientFecRtpPacketGroup final : public FecRtpPacketGroupBase {
public:
    using FecRtpPacketGroupBase::FecRtpPacketGroupBase;

    // Rebuilds the missing media packets into buffers of `pool` appended to `out` (each with
    // one reference for the caller). 0 when done or nothing is missing; 1 when the group cannot
    // be rebuilt, with nothing appended.
    int Recover(CSimpleBufferPoolBase* pool, std::vector<CSimpleBuffer*>* out);

private:
    bool CollectMedia();
    bool CollectFec();

    // The work area of one recovery: block j of the received list and its length block.
    std::vector<const uint8_t*> blocks_, length_blocks_;
    std::vector<uint32_t> lengths_, received_, missing_;
    std::vector<uint8_t> media_lengths_;  // the media packets' length blocks, 2 bytes each
    FecDecoder decoder_;
};

class PacketFecProcessBase {
public:
    PacketFecProcessBase();
    virtual ~PacketFecProcessBase();

    virtual std::unique_ptr<ClientFecRtpPacketGroup> CreateGroup(uint16_t base, uint8_t k, uint8_t m,
                                                                 uint32_t ssrc) = 0;
    virtual int OnFecPacket(CSimpleBuffer* packet, CSimpleBufferPoolBase* pool,
                            std::vector<CSimpleBuffer*>* out) = 0;

    size_t GroupCount() const { return groups_.size(); }
    size_t KeptPackets() const { return data_.Size(); }
    bool IsFinished(uint16_t base) const { return finished_.test(base); }

protected:
    // Prunes on every 1001st call.
    void MaybePrune(uint16_t reference);
    void Prune(uint16_t reference);
    // Rebuilds a group that has enough packets, then forgets it and marks it finished.
    void Finish(FecGroupMap::iterator group, CSimpleBufferPoolBase* pool, std::vector<CSimpleBuffer*>* out);

    SequenceSet seen_, finished_;
    FecGroupMap groups_;
    ClientDataRtpPacketList data_{&seen_, &groups_, &finished_};
    uint16_t calls_ = 0;
    uint8_t fec_payload_type_ = kFecPayloadType;
};

class ClientRtpPacketProcess final : public PacketFecProcessBase {
public:
    // One packet of the stream: an FEC packet, a media packet of type 98 or 99, or anything
    // else (1). Rebuilt packets are appended to `out`. The caller keeps its own reference to
    // `packet`; what the processor keeps, it references itself. 0 handled, 1 refused.
    int ProcessPacket(CSimpleBuffer* packet, CSimpleBufferPoolBase* pool, std::vector<CSimpleBuffer*>* out);
    int OnFecPacket(CSimpleBuffer* packet, CSimpleBufferPoolBase* pool, std::vector<CSimpleBuffer*>* out) override;
    int OnMediaPacket(CSimpleBuffer* packet, CSimpleBufferPoolBase* pool, std::vector<CSimpleBuffer*>* out);
    // False for 128 and above.
    bool SetFecPayloadType(uint8_t type);
    uint8_t GetFecPayloadType() const { return fec_payload_type_; }

    std::unique_ptr<ClientFecRtpPacketGroup> CreateGroup(uint16_t base, uint8_t k, uint8_t m,
                                                         uint32_t ssrc) override;

private:
    FecGroupMap::iterator FindGroup(uint16_t sequence);
};

}  // namespace Corvane
