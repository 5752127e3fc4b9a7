/*
 * Turns the fragments of one connection into procedure calls and appends the answers to the
 * caller's buffer. A bind must come first: it fixes which interfaces the connection may use and
 * records whether the caller is admitted to each. Request fragments then collect in the call
 * members until the last one arrives, and dispatch runs the procedure on the joined stub.
 * Procedures reach back through rpc_call to open, find and close context handles, which live in
 * contexts_ until they are closed or run down. A false result travels up through receive and means
 * that the connection ends after the answer is sent.
 */
#include "os/rpc_association.h"

#include <sys/random.h>

#include <algorithm>
#include <cstring>
#include <new>

#include "os/byte_order.h"

namespace os {

namespace pdu = rpc_pdu;

const rpc_caller& rpc_call::caller() const {
    return association_->caller_;
}

rpc_context_handle rpc_call::open_context(void* value) {
    return association_->new_context(*owner_, value);
}

uint32_t rpc_call::find_context(const rpc_context_handle& handle, void** value) const {
    *value = nullptr;
    if (handle.is_null()) return 0;
    const auto* c = association_->find(handle);
    if (c == nullptr) return rpc_fault::context_mismatch;
    *value = c->value;
    return 0;
}

void rpc_call::close_context(const rpc_context_handle& handle) {
    association_->close(handle);
}

rpc_association::rpc_association(rpc_interface_lookup lookup, rpc_caller caller, std::string endpoint,
                                 size_t max_call_bytes)
    : lookup_(std::move(lookup)),
      caller_(std::move(caller)),
      endpoint_(std::move(endpoint)),
      max_call_bytes_(max_call_bytes) {}

// An explicit rundown leaves contexts_ empty, so the second one here does not hand over the same
// values again.
rpc_association::~rpc_association() {
    rundown();
}

bool rpc_association::receive(std::span<const uint8_t> fragment, std::vector<uint8_t>* out) {
    pdu::header h;
    if (!pdu::parse_header(fragment, &h)) {
        // Not even the version or the data representation is ours: nothing can be answered.
        return false;
    }
    // No authentication is spoken on this link; the peer is known from the kernel instead.
    if (h.auth_length != 0) return protocol_error(h.call_id, out);
    switch (h.type) {
        case pdu::bind:
            return on_bind(h, fragment, out);
        case pdu::request:
            return on_request(h, fragment, out);
        case pdu::co_cancel:
        case pdu::orphaned:
            return true;  // calls run to their end here; nothing to cancel
        default:
            return protocol_error(h.call_id, out);
    }
}

void rpc_association::rundown() {
    // Taken out first: a rundown that throws or re-enters must not see the list half done.
    std::vector<context> open;
    open.swap(contexts_);
    for (const context& c : open) {
        if (!c.iface->rundown) continue;
        try {
            c.iface->rundown(c.value);
        } catch (...) {
            // The connection is gone either way; the next context still gets its rundown.
        }
    }
}

bool rpc_association::on_bind(const pdu::header& h, std::span<const uint8_t> fragment,
                              std::vector<uint8_t>* out) {
    pdu::bind_body bind;
    // A connection is bound once, by a bind that fits in a single fragment, so both the first and
    // last flags must be set.
    if (bound_ || (h.flags & (pdu::first_frag | pdu::last_frag)) != (pdu::first_frag | pdu::last_frag) ||
        !pdu::parse_bind(fragment, &bind)) {
        pdu::append_bind_nak(out, h.call_id, pdu::nak_not_specified);
        return false;
    }
    pdu::bind_ack_body ack;
    // The directions cross: what the client can receive limits what this side sends. Clamping
    // holds even a proposal of 0 within the range both sides support.
    ack.max_xmit_frag = std::clamp(bind.max_recv_frag, pdu::must_receive_fragment, pdu::max_fragment);
    ack.max_recv_frag = std::clamp(bind.max_xmit_frag, pdu::must_receive_fragment, pdu::max_fragment);
    // A client that names no group gets a non-zero one: for pid 70000 the low 16 bits are 4464,
    // and adding 4096 gives 8560.
    ack.assoc_group =
        bind.assoc_group != 0 ? bind.assoc_group : 0x1000 + static_cast<uint32_t>(caller_.pid & 0xffff);
    std::vector<presentation> accepted;
    for (const pdu::context_item& item : bind.items) {
        // Each offered item gets one result, in the order offered, because the client matches them
        // by position. The result starts as a rejection and changes only if the checks below find
        // better.
        pdu::bind_result r{pdu::result_provider_rejection, pdu::reason_abstract_syntax_not_supported, {}};
        auto iface = lookup_(item.abstract_syntax);
        const bool ndr20 = std::find(item.transfer_syntaxes.begin(), item.transfer_syntaxes.end(),
                                     ndr20_syntax()) != item.transfer_syntaxes.end();
        // A context id may be accepted once per bind, so that dispatch finds a single presentation
        // for it.
        const bool taken = std::any_of(accepted.begin(), accepted.end(),
                                       [&](const presentation& p) { return p.id == item.id; });
        if (iface && !ndr20) r.reason = pdu::reason_transfer_syntaxes_not_supported;
        if (iface && ndr20 && !taken) {
            r = {pdu::result_acceptance, 0, ndr20_syntax()};
            // A refusal by the security callback does not reject the bind. It is stored, and the
            // client learns the status from the fault that answers its first request.
            accepted.push_back({item.id, iface, admit(*iface)});
        }
        ack.results.push_back(r);
    }
    if (accepted.empty()) {
        pdu::append_bind_nak(out, h.call_id, pdu::nak_not_specified);
        return false;
    }
    bound_ = true;
    max_xmit_ = ack.max_xmit_frag;
    presentations_ = std::move(accepted);
    pdu::append_bind_ack(out, h.call_id, ack, endpoint_);
    return true;
}

// An interface without a callback admits everyone; a callback that throws counts as a refusal.
uint32_t rpc_association::admit(const rpc_interface& iface) const {
    if (!iface.security) return 0;
    try {
        return iface.security(iface.id, caller_);
    } catch (...) {
        return rpc_status::access_denied;
    }
}

bool rpc_association::on_request(const pdu::header& h, std::span<const uint8_t> fragment,
                                 std::vector<uint8_t>* out) {
    pdu::request_body req;
    if (!bound_ || !pdu::parse_request(fragment, &req)) return protocol_error(h.call_id, out);
    // Only the first fragment sets the context id and procedure number. Later ones are tied to it
    // by call id alone, and a new call cannot begin before the pending one has had its last
    // fragment.
    if (h.flags & pdu::first_frag) {
        if (assembling_) return protocol_error(h.call_id, out);
        assembling_ = true;
        call_id_ = h.call_id;
        context_id_ = req.context_id;
        opnum_ = req.opnum;
        stub_.clear();
    } else if (!assembling_ || h.call_id != call_id_) {
        return protocol_error(h.call_id, out);
    }
    // stub_ never grows past the limit, so the subtraction cannot wrap, whereas adding the sizes
    // could. With a limit of 100 and 60 bytes held, 40 more pass and 41 end the connection.
    if (req.stub.size() > max_call_bytes_ - stub_.size()) return protocol_error(h.call_id, out);
    stub_.insert(stub_.end(), req.stub.begin(), req.stub.end());
    if (!(h.flags & pdu::last_frag)) return true;
    // Cleared before dispatch, so that the next request can start whatever the outcome of this
    // one.
    assembling_ = false;
    return dispatch(out);
}

bool rpc_association::dispatch(std::vector<uint8_t>* out) {
    const auto p = std::find_if(presentations_.begin(), presentations_.end(),
                                [&](const presentation& x) { return x.id == context_id_; });
    if (p == presentations_.end()) {
        pdu::append_fault(out, call_id_, context_id_, rpc_fault::unknown_interface, pdu::did_not_execute);
        return false;
    }
    if (p->refusal != 0) {
        // A refused caller never reaches a procedure, and keeps no connection.
        pdu::append_fault(out, call_id_, context_id_, p->refusal, pdu::did_not_execute);
        return false;
    }
    const auto& procedures = p->iface->procedures;
    // An unknown procedure number costs only this call: the connection and its open contexts stay,
    // unlike after an unknown context id or a refusal.
    if (opnum_ >= procedures.size() || !procedures[opnum_]) {
        pdu::append_fault(out, call_id_, context_id_, rpc_fault::op_range_error, pdu::did_not_execute);
        return true;
    }
    std::vector<uint8_t> response;
    uint32_t status = 0;
    // Exceptions must not leave the call, so they become fault statuses and the connection goes
    // on. Whatever the procedure had written to the response is then dropped.
    try {
        rpc_call call(this, &p->iface, opnum_, stub_, &response);
        status = procedures[opnum_](call);
    } catch (const std::bad_alloc&) {
        status = rpc_fault::remote_no_memory;
    } catch (...) {
        status = rpc_fault::unspecified;
    }
    if (status == 0 && response.size() > max_call_bytes_) status = rpc_fault::out_args_too_big;
    if (status != 0) {
        pdu::append_fault(out, call_id_, context_id_, status);
    } else {
        pdu::append_response(out, call_id_, context_id_, response, max_xmit_);
    }
    stub_.clear();
    return true;
}

bool rpc_association::protocol_error(uint32_t call_id, std::vector<uint8_t>* out) {
    pdu::append_fault(out, call_id, 0, rpc_fault::protocol_error, pdu::did_not_execute);
    return false;
}

// The stored copy of the owner keeps the interface alive until the context is closed or run down.
rpc_context_handle rpc_association::new_context(const std::shared_ptr<const rpc_interface>& owner,
                                                void* value) {
    // Handles are only looked up inside this connection; randomness keeps them from being
    // guessable from one connection to the next, the counter keeps them unique regardless.
    rpc_context_handle handle;
    if (getrandom(handle.uuid.bytes.data(), 8, GRND_NONBLOCK) != 8)
        std::memset(handle.uuid.bytes.data(), 0x5a, 8);
    ++handle_counter_;
    // The counter goes into bytes 8 to 15, lowest byte first: 258 is stored as 2, 1 and six zeros.
    for (int i = 0; i < 8; ++i)
        handle.uuid.bytes[8 + i] = static_cast<uint8_t>(handle_counter_ >> (8 * i));
    contexts_.push_back({handle, value, owner});
    return handle;
}

// The pointer leads into contexts_, so it must not be kept across a call that opens or closes a
// context.
const rpc_association::context* rpc_association::find(const rpc_context_handle& handle) const {
    for (const context& c : contexts_)
        if (c.handle == handle) return &c;
    return nullptr;
}

void rpc_association::close(const rpc_context_handle& handle) {
    std::erase_if(contexts_, [&](const context& c) { return c.handle == handle; });
}

}  // namespace os
