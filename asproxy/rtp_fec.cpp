/*
 * Restores lost media packets of a stream from FEC packets. The processor sorts each RTP packet by
 * payload type, keeps protected media in one list and FEC packets in groups keyed by base sequence
 * number, and decodes a group once it is ready, appending the rebuilt packets to the caller's
 * vector. A group counts the media already held when it is created and is told of later arrivals,
 * so media must enter the list before its group is looked up. The list also reaches the
 * processor's seen and finished sets and its groups, and closes a group that arrived whole.
 */
#include "asproxy/rtp_fec.h"

#include <algorithm>
#include <new>

#include "asproxy/common/rtp_helpers.h"
#include "asproxy/rtp_extensions.h"
#include "common/platform/util/byte_order.h"

namespace Corvane {

namespace {

constexpr uint32_t kFecHeader = 7;  // index, base, k, m, coded length
constexpr uint32_t kPruneEvery = 1000;
// Smaller than the reach for numbers, so a base 995 away loses its group while its finished mark
// and nearby packets stay.
constexpr uint16_t kGroupReach = 990;
constexpr uint16_t kNumberReach = 1000;

// At least `reach` numbers away from `reference` in both directions.
bool Far(uint16_t number, uint16_t reference, uint16_t reach) {
    // The casts keep both differences modulo 65536. Number 65530 against reference 10 gives 65520
    // one way and 16 the other, so it is near despite the wrap.
    return static_cast<uint16_t>(number - reference) >= reach && static_cast<uint16_t>(reference - number) >= reach;
}

// Keeps only the numbers less than `reach` away from `reference`.
void KeepNear(SequenceSet& set, uint16_t reference, uint16_t reach) {
    SequenceSet near;
    // Copies the reference and up to reach - 1 numbers on either side; whatever is not copied
    // stays clear in the new set.
    for (uint32_t d = 0; d < reach; ++d) {
        near[static_cast<uint16_t>(reference + d)] = set[static_cast<uint16_t>(reference + d)];
        near[static_cast<uint16_t>(reference - d)] = set[static_cast<uint16_t>(reference - d)];
    }
    set = near;
}

template <class Map>
void PruneKeys(Map& map, uint16_t reference) {
    for (auto it = map.begin(); it != map.end();)
        it = Far(static_cast<uint16_t>(*it), reference, kNumberReach) ? map.erase(it) : std::next(it);
}

// Calls `visit` for the map entries from `first` to `last` (both included), in sequence order
// across the wrap; stops early when it answers false.
template <class Map, class Visit>
bool Walk(Map& map, uint16_t first, uint16_t last, Visit visit) {
    // The visitor must leave its entry in the map, because the iterator is advanced after it
    // returns.
    const auto run = [&](uint16_t from, uint16_t to) {
        for (auto it = map.lower_bound(from); it != map.end() && it->first <= to; ++it)
            if (!visit(it)) return false;
        return true;
    };
    if (first <= last) return run(first, last);
    // A range from 65534 to 1 visits 65534 and 65535, then 0 and 1. A stop in the first run skips
    // the second.
    return run(first, 65535) && run(0, last);
}

}  // namespace

// Null when the manager can't be allocated; callers test for that before they change any of their
// own state.
FecBufferHandle KeepFecBuffer(CSimpleBuffer* buffer) {
    auto* handle = new (std::nothrow) SimpleBufferManage(buffer);  // owned by its count: the handle
    if (handle == nullptr) return nullptr;
    handle->AddRef();
    return FecBufferHandle(handle);
}

// --- the data packet list -----------------------------------------------------------------

void DataRtpPacketListBase::RemoveRange(uint16_t first, uint16_t last) {
    // Both ends are included. A range from 65530 to 3 erases from 65530 to the end of the map,
    // then from its beginning up to 3. The start and end marks are left alone.
    if (first <= last) {
        packets_.erase(packets_.lower_bound(first), packets_.upper_bound(last));
    } else {
        packets_.erase(packets_.lower_bound(first), packets_.end());
        packets_.erase(packets_.begin(), packets_.upper_bound(last));
    }
}

void DataRtpPacketListBase::Prune(uint16_t reference) {
    for (auto it = packets_.begin(); it != packets_.end();)
        it = Far(it->first, reference, kNumberReach) ? packets_.erase(it) : std::next(it);
    // Marks age with the packets; an old one would otherwise be taken as the nearest group
    // boundary when the numbers come round again.
    PruneKeys(starts_, reference);
    PruneKeys(ends_, reference);
}

void DataRtpPacketListBase::Clear() {
    packets_.clear();
    starts_.clear();
    ends_.clear();
}

bool ClientDataRtpPacketList::Add(uint16_t sequence, CSimpleBuffer* packet, const uint8_t* element) {
    FecBufferHandle handle = KeepFecBuffer(packet);
    if (!handle) return false;
    // Set only once the packet is held, so a packet that failed for memory can be offered again.
    seen_->set(sequence);
    packets_[sequence] = std::move(handle);
    if (FrameInfoElement::GetGroupStart(element)) starts_.insert(sequence);
    if (FrameInfoElement::GetGroupEnd(element)) ends_.insert(sequence);
    // Both sets must be non-empty because the search falls back to their first or last element.
    // The call may remove the packet just added, along with its group.
    if (!starts_.empty() && !ends_.empty()) CloseWholeGroup(sequence);
    return true;
}

// The group around `sequence` (the nearest start at or before it, the nearest end at or after
// it, in number order with the wrap) closes when every number from its start to its end is
// here: it needs no FEC, and its later FEC packets must not open it again.
void ClientDataRtpPacketList::CloseWholeGroup(uint16_t sequence) {
    auto start = starts_.upper_bound(sequence);
    // With no start at or before the number, the search wraps to the greatest one: start 65530
    // serves sequence 3.
    const uint16_t l = start == starts_.begin() ? *starts_.rbegin() : *std::prev(start);
    const auto end = ends_.lower_bound(sequence);
    const uint16_t o = end == ends_.end() ? *ends_.begin() : *end;
    // The wrapped searches can return a pair that doesn't surround the number. Start 10 and end 20
    // for sequence 5 are rejected here.
    const bool inside = l <= o ? l <= sequence && sequence <= o : sequence >= l || sequence <= o;
    if (!inside) return;

    // The distance leaves out the end itself, whose mark was set when its packet was added. Start
    // 65530 and end 5 give 11: six numbers up to 65535 and five from 0 to 4.
    const auto span = static_cast<uint16_t>(o - l);
    uint32_t present = 0;
    // In a group of one packet, walking to o - 1 would wrap around the whole number space.
    if (span != 0)
        Walk(packets_, l, static_cast<uint16_t>(o - 1), [&](auto) {
            ++present;
            return true;
        });
    if (present != span) return;

    starts_.erase(l);
    ends_.erase(o);
    RemoveRange(l, o);
    // The start mark's number is also the group's base. Destroying the group removes its media
    // range again, which finds nothing left.
    groups_->erase(l);
    finished_->set(l);
}

// --- groups -------------------------------------------------------------------------------

FecRtpPacketGroupBase::FecRtpPacketGroupBase(uint16_t base, uint8_t k, uint8_t m, uint32_t ssrc,
                                             DataRtpPacketListBase* data)
    : base_(base), k_(k), m_(m), wrap_(uint32_t{base} + k > 65536), ssrc_(ssrc), data_(data) {
    // With k at 0 the last number would be base - 1, and the walk would cover every packet in the
    // list.
    if (k_ == 0) return;
    // Picks up media that arrived before the group's first FEC packet; later packets are added
    // through CountMedia.
    Walk(data_->Packets(), base_, static_cast<uint16_t>(base_ + k_ - 1), [&](auto) {
        ++media_;
        return true;
    });
}

// The group takes its media packets out of the shared list as it goes, so the list must outlive
// it.
FecRtpPacketGroupBase::~FecRtpPacketGroupBase() {
    fec_packets_.clear();
    if (k_ != 0 && !data_->Empty()) data_->RemoveRange(base_, static_cast<uint16_t>(base_ + k_ - 1));
}

bool FecRtpPacketGroupBase::AddFec(uint8_t index, CSimpleBuffer* packet) {
    // A repeated index is refused, so the FEC count covers distinct blocks only.
    if (fec_packets_.count(index) != 0) return false;
    FecBufferHandle handle = KeepFecBuffer(packet);
    if (!handle) return false;
    fec_packets_.emplace(index, std::move(handle));
    ++fec_;
    return true;
}

// Returns 0 when nothing is missing or all missing packets were rebuilt, and 1 on failure, with
// nothing added to `out`. The media and its lengths are decoded separately, using the same
// prepared decoder.
int ClientFecRtpPacketGroup::Recover(CSimpleBufferPoolBase* pool, std::vector<CSimpleBuffer*>* out) {
    // Also ends the call for k at 0, which the range arithmetic in CollectMedia relies on.
    if (media_ >= k_) return 0;
    blocks_.clear();
    length_blocks_.clear();
    lengths_.clear();
    received_.clear();
    missing_.clear();
    if (!CollectMedia() || !CollectFec()) return 1;

    // The code has k + m blocks in total, k of them data. The decoder is prepared with the
    // received indexes in the same order as the block and length lists.
    const FecCode* code = NewFecCode(uint32_t{k_} + m_, k_);
    if (code == nullptr || !decoder_.Prepare(code, received_.data())) return 1;

    std::vector<CSimpleBuffer*> rebuilt;
    // All buffers are obtained before decoding, so running out of them gives back those already
    // taken.
    for (size_t q = 0; q < missing_.size(); ++q) {
        CSimpleBuffer* buffer = pool->GetBuffer(kFecMaxPacket);
        if (buffer == nullptr) {
            ReleaseBufferList(rebuilt);
            return 1;
        }
        rebuilt.push_back(buffer);
    }

    // The list can't be empty here: k is at least 1 and exactly k blocks were collected. Every
    // missing block is rebuilt to this length and trimmed afterwards.
    const uint32_t longest = *std::max_element(lengths_.begin(), lengths_.end());
    std::vector<uint8_t*> data(rebuilt.size());
    for (size_t q = 0; q < rebuilt.size(); ++q)
        data[q] = rebuilt[q]->GetData();
    decoder_.Rebuild(blocks_.data(), lengths_.data(), missing_.data(), static_cast<uint32_t>(missing_.size()),
                     data.data(), longest);
    std::vector<uint8_t> length_bytes(2 * missing_.size());
    std::vector<uint8_t*> length_out(missing_.size());
    for (size_t q = 0; q < missing_.size(); ++q)
        length_out[q] = length_bytes.data() + 2 * q;
    const std::vector<uint32_t> two(k_, 2);
    // The second pass treats each packet's length as a two-byte block. Rebuilt bytes 0x04 0xB0
    // mean that packet is 1200 bytes long.
    decoder_.Rebuild(length_blocks_.data(), two.data(), missing_.data(), static_cast<uint32_t>(missing_.size()),
                     length_out.data(), 2);

    for (size_t q = 0; q < rebuilt.size(); ++q) {
        const uint32_t length = tvn::load_be16(length_out[q]);
        if (length > kFecMaxPacket) {
            ReleaseBufferList(rebuilt);
            return 1;
        }
        // A length beyond every block the group carried leaves no stale pool bytes behind.
        if (length > longest) std::fill(data[q] + longest, data[q] + length, uint8_t{0});
        rebuilt[q]->SetLength(length);
    }
    // Reached only when every length was acceptable, so the caller gets all the missing packets or
    // none.
    out->insert(out->end(), rebuilt.begin(), rebuilt.end());
    return 0;
}

// The media packets of the group in sequence order, each a received block at its index; the
// indexes between them, and after the last up to the missing count, are the missing ones.
bool ClientFecRtpPacketGroup::CollectMedia() {
    // The lowest index not yet accounted for. With k = 5 and indexes 0, 2 and 3 held, the walk
    // reports 1 missing and the tail loop adds 4.
    uint32_t next = 0;
    bool ok = true;
    Walk(data_->Packets(), base_, static_cast<uint16_t>(base_ + k_ - 1), [&](const auto& it) {
        // The cast carries the index across the wrap: base 65534 and sequence 1 give index 3.
        const uint32_t index = static_cast<uint16_t>(it->first - base_);
        const uint32_t length = it->second->GetLength();
        if (length > kFecMaxPacket || received_.size() >= kFecMaxK || index < next) return ok = false;
        for (; next < index; ++next)
            missing_.push_back(next);
        next = index + 1;
        received_.push_back(index);
        blocks_.push_back(it->second->GetData());
        lengths_.push_back(length);
        length_blocks_.push_back(nullptr);  // filled below, once the vector stops growing
        return true;
    });
    // The running count can differ from what the list still holds, since pruning or another group
    // may have removed packets; decoding then stops.
    if (!ok || received_.size() != media_) return false;
    const uint32_t found = static_cast<uint32_t>(received_.size());
    for (; missing_.size() < k_ - found && next < k_; ++next)
        missing_.push_back(next);

    // Sized once before any address is taken, because growing it later would invalidate the
    // pointers in the length blocks.
    media_lengths_.resize(2 * found);
    for (uint32_t j = 0; j < found; ++j) {
        tvn::store_be<uint16_t>(&media_lengths_[2 * j], static_cast<uint16_t>(lengths_[j]));
        length_blocks_[j] = &media_lengths_[2 * j];
    }
    return true;
}

// The FEC packets in index order make up the rest of the k received blocks.
bool ClientFecRtpPacketGroup::CollectFec() {
    for (const auto& [index, handle] : fec_packets_) {
        if (received_.size() >= k_) break;
        const uint8_t* packet = handle->GetData();
        const size_t length = handle->GetLength();
        const size_t payload_length = rtp_get_payload_length(packet, length);
        if (payload_length < kFecHeader || payload_length > kFecHeader + kFecMaxPacket) return false;
        const uint8_t* payload = rtp_get_payload(packet);
        // FEC blocks are numbered after the k media blocks: with k = 5, FEC index 2 becomes block
        // 7.
        received_.push_back(uint32_t{k_} + index);
        blocks_.push_back(payload + kFecHeader);
        lengths_.push_back(static_cast<uint32_t>(payload_length - kFecHeader));
        // Bytes 5 and 6 of the payload are the FEC block over the media lengths. These pointers
        // stay valid while the group keeps its FEC packets.
        length_blocks_.push_back(payload + 5);
    }
    return received_.size() == k_;
}

// --- the processor ------------------------------------------------------------------------

PacketFecProcessBase::PacketFecProcessBase() = default;

PacketFecProcessBase::~PacketFecProcessBase() {
    groups_.clear();  // before the data list they reach into
    data_.Clear();
}

void PacketFecProcessBase::MaybePrune(uint16_t reference) {
    // Media and FEC packets share this counter; 1000 calls only count, and the next one prunes.
    if (calls_ < kPruneEvery) {
        ++calls_;
        return;
    }
    calls_ = 0;
    Prune(reference);
}

void PacketFecProcessBase::Prune(uint16_t reference) {
    // Groups go first, and their destructors take their media out of the data list.
    for (auto it = groups_.begin(); it != groups_.end();)
        it = Far(it->first, reference, kGroupReach) ? groups_.erase(it) : std::next(it);
    // Old marks must be cleared before the numbers are reused, or new groups would count as
    // finished and new media as duplicates.
    KeepNear(finished_, reference, kNumberReach);
    KeepNear(seen_, reference, kNumberReach);
    data_.Prune(reference);
}

void PacketFecProcessBase::Finish(FecGroupMap::iterator group, CSimpleBufferPoolBase* pool,
                                  std::vector<CSimpleBuffer*>* out) {
    // Copied because erasing the group destroys its key. The base is marked finished whatever
    // Recover answers, so later FEC packets don't reopen the group.
    const uint16_t base = group->first;
    group->second->Recover(pool, out);
    groups_.erase(group);
    finished_.set(base);
}

int ClientRtpPacketProcess::ProcessPacket(CSimpleBuffer* packet, CSimpleBufferPoolBase* pool,
                                          std::vector<CSimpleBuffer*>* out) {
    if (packet == nullptr || pool == nullptr || out == nullptr) return 1;
    if (!rtp_check(packet->GetData(), packet->GetLength())) return 1;
    const uint8_t type = rtp_get_payload_type(packet->GetData());
    // Tested before the media types, so an FEC type set to 98 or 99 takes precedence over them.
    if (type == fec_payload_type_) return OnFecPacket(packet, pool, out);
    if (type == 98 || type == 99) return OnMediaPacket(packet, pool, out);
    return 1;
}

int ClientRtpPacketProcess::OnFecPacket(CSimpleBuffer* packet, CSimpleBufferPoolBase* pool,
                                        std::vector<CSimpleBuffer*>* out) {
    const uint8_t* data = packet->GetData();
    const size_t length = packet->GetLength();
    // The header fields must lie inside the packet before they are read; a payload too short
    // for the coded blocks is still taken and fails its group's recovery.
    if (length <= 16 || rtp_get_payload_length(data, length) < 5) return 1;
    const uint8_t* payload = rtp_get_payload(data);
    const uint8_t index = payload[0];
    const uint16_t base = tvn::load_be16(payload + 1);
    const uint8_t k = payload[3];
    const uint8_t m = payload[4];
    if (m > kFecMaxM || k > kFecMaxK) return 1;

    const bool finished = finished_.test(base);
    auto group = groups_.find(base);
    // Only the first FEC packet's k, m and SSRC shape the group; later packets contribute just
    // their index and data.
    if (!finished && group == groups_.end()) {
        auto made = CreateGroup(base, k, m, rtp_get_ssrc(data));
        if (!made) return 1;
        group = groups_.emplace(base, std::move(made)).first;
    }
    MaybePrune(base);  // never reaches this group: it is 0 numbers away
    if (finished) return 0;
    if (!group->second->AddFec(index, packet)) return 1;
    if (group->second->Ready()) Finish(group, pool, out);
    return 0;
}

int ClientRtpPacketProcess::OnMediaPacket(CSimpleBuffer* packet, CSimpleBufferPoolBase* pool,
                                          std::vector<CSimpleBuffer*>* out) {
    const uint8_t* data = packet->GetData();
    const size_t length = packet->GetLength();
    const uint8_t* element =
        rtp_get_payload_type(data) == 98
            ? FindPacketElement(data, length, FrameInfoElement::kId, FrameInfoElement::kSize,
                                FrameInfoElement::kHeader)
            : FindPacketElement(data, length, FrameInfoExElement::kId, FrameInfoExElement::kSize,
                                FrameInfoExElement::kHeader);
    if (element == nullptr) return 1;
    // Element 3's accessor serves both types because element 4 has the same byte 1. Unprotected
    // media is accepted but not stored.
    if (!FrameInfoElement::GetFecProtected(element)) return 0;

    const uint16_t sequence = rtp_get_sequence(data);
    // Counting a repeat would push the group's media count above the packets held, and recovery
    // would fail.
    if (seen_.test(sequence)) return 0;
    MaybePrune(sequence);
    if (!data_.Add(sequence, packet, element)) return 1;

    // Looked up only after the add, which may have closed and erased the group.
    const auto group = FindGroup(sequence);
    // The lookup yields just a candidate, so the group must confirm that the number is in its
    // range.
    if (group == groups_.end() || !group->second->Covers(sequence)) return 0;
    group->second->CountMedia();
    if (group->second->Ready()) Finish(group, pool, out);
    return 0;
}

bool ClientRtpPacketProcess::SetFecPayloadType(uint8_t type) {
    if (type >= 128) return false;
    fec_payload_type_ = type;
    return true;
}

std::unique_ptr<ClientFecRtpPacketGroup> ClientRtpPacketProcess::CreateGroup(uint16_t base, uint8_t k, uint8_t m,
                                                                             uint32_t ssrc) {
    // Null without memory; the caller owns the group.
    return std::unique_ptr<ClientFecRtpPacketGroup>(new (std::nothrow)
                                                        ClientFecRtpPacketGroup(base, k, m, ssrc, &data_));
}

// The group whose base is the sequence number, else the one with the greatest base below it,
// else (below every base) the last one.
FecGroupMap::iterator ClientRtpPacketProcess::FindGroup(uint16_t sequence) {
    if (groups_.empty()) return groups_.end();
    auto it = groups_.upper_bound(sequence);
    // With bases 20 and 65530, sequence 3 lies below both and gets 65530, whose range may wrap
    // past 0.
    return it == groups_.begin() ? std::prev(groups_.end()) : std::prev(it);
}

}  // namespace Corvane
