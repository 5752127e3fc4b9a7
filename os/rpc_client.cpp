/*
 * Carries out calls over one connection that is made on demand and reused. Each call takes the
 * mutex, checks that the kept connection is still usable, binds a new one if needed, then sends
 * the request and joins the reply fragments. One deadline covers all these steps. fd_ is the state
 * that links calls: when it is empty, the next call connects again, and context handles from the
 * earlier connection no longer work.
 */
#include "os/rpc_client.h"

#include <poll.h>

#include <algorithm>
#include <new>

#include "os/rpc_pdu.h"

namespace os {

namespace pdu = rpc_pdu;

rpc_client::rpc_client(std::string_view endpoint, const rpc_syntax_id& interface_id,
                       rpc_client_settings settings)
    : endpoint_(endpoint), interface_id_(interface_id), settings_(settings) {}

int rpc_client::call(uint16_t opnum, std::span<const uint8_t> request,
                     std::vector<uint8_t>* response) noexcept {
    try {
        std::lock_guard lock(mutex_);
        // The deadline is set after the lock is taken, so time spent waiting for another thread's
        // call does not count.
        const auto deadline = rpc_clock::now() + settings_.timeout;
        if (fd_) {
            // A connection the server closed while idle shows as readable (end of file) or
            // hung up; so does one with stray bytes. Either way it cannot carry a call.
            pollfd p{fd_.get(), POLLIN, 0};
            // With a zero wait, poll returns 0 only if nothing is pending. Bytes left in reader_
            // also rule out reuse, as they would be read as the start of the next reply.
            if (poll(&p, 1, 0) != 0 || !reader_.empty()) fd_.reset();
        }
        if (!fd_) {
            if (const int rc = connect_and_bind(deadline); rc != rpc_status::ok) return fail(rc);
        }
        return exchange(opnum, request, response, deadline);
    } catch (const std::bad_alloc&) {
        return fail(rpc_status::out_of_memory);
    } catch (...) {
        return fail(rpc_status::call_failed);
    }
}

void rpc_client::disconnect() {
    std::lock_guard lock(mutex_);
    fd_.reset();
}

// Dropping the connection here keeps a half-finished exchange from being mistaken for the next
// call's reply.
int rpc_client::fail(int status) {
    fd_.reset();
    return status;
}

int rpc_client::connect_and_bind(rpc_clock::time_point deadline) {
    // The descriptor stays local until the bind is accepted, so an early return leaves fd_ empty.
    unique_fd fd;
    if (const int rc = connect_endpoint(endpoint_, deadline, &fd); rc != rpc_status::ok) return rc;
    pdu::bind_body bind;
    bind.max_xmit_frag = pdu::max_fragment;
    bind.max_recv_frag = pdu::max_fragment;
    // The single item has context id 0, the id that exchange puts in its requests.
    bind.items.push_back({0, interface_id_, {ndr20_syntax()}});
    std::vector<uint8_t> out;
    const uint32_t call_id = next_call_id_++;
    pdu::append_bind(&out, call_id, bind);
    if (const io_result w = write_all(fd.get(), -1, out, deadline); w != io_result::ok)
        return w == io_result::timeout ? rpc_status::timeout : rpc_status::server_unavailable;
    // Rounding up keeps a remainder of 0.4 ms from becoming a wait of 0.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - rpc_clock::now());
    reader_.clear();
    if (const io_result r = reader_.next(fd.get(), -1, deadline, left, &fragment_); r != io_result::ok)
        return r == io_result::timeout ? rpc_status::timeout : rpc_status::server_unavailable;
    pdu::header h;
    pdu::bind_ack_body ack;
    if (!pdu::parse_header(fragment_, &h) || h.call_id != call_id || h.type != pdu::bind_ack ||
        h.auth_length != 0 || !pdu::parse_bind_ack(fragment_, &ack) || ack.results.empty() ||
        ack.results[0].result != pdu::result_acceptance)
        return rpc_status::server_unavailable;
    // The server's receive limit sets the size of the fragments that exchange sends.
    max_xmit_ = std::clamp(ack.max_recv_frag, pdu::must_receive_fragment, pdu::max_fragment);
    fd_ = std::move(fd);
    return rpc_status::ok;
}

int rpc_client::exchange(uint16_t opnum, std::span<const uint8_t> request, std::vector<uint8_t>* response,
                         rpc_clock::time_point deadline) {
    // Binds and requests draw on the same counter: on a new client the bind is 1 and the first
    // request 2. A reply must carry its request's number.
    const uint32_t call_id = next_call_id_++;
    std::vector<uint8_t> out;
    pdu::append_request(&out, call_id, 0, opnum, request, max_xmit_);
    if (const io_result w = write_all(fd_.get(), -1, out, deadline); w != io_result::ok)
        return fail(w == io_result::timeout ? rpc_status::timeout : rpc_status::call_failed);
    response->clear();
    // The first-fragment flag must be set on the first reply fragment and on no later one; either
    // mismatch fails the call.
    for (bool first = true;; first = false) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - rpc_clock::now());
        if (const io_result r = reader_.next(fd_.get(), -1, deadline, left, &fragment_); r != io_result::ok)
            return fail(r == io_result::timeout ? rpc_status::timeout : rpc_status::call_failed);
        pdu::header h;
        if (!pdu::parse_header(fragment_, &h) || h.call_id != call_id || h.auth_length != 0)
            return fail(rpc_status::call_failed);
        if (h.type == pdu::fault) {
            uint32_t status = 0;
            if (!pdu::parse_fault(fragment_, &status)) return fail(rpc_status::call_failed);
            response->clear();
            // Returning a fault status of 0 would look like success to the caller.
            if (status == 0) return fail(rpc_status::call_failed);
            // A refused caller or a broken exchange ends the connection on the server's side
            // too; the next call binds afresh. Any other fault leaves it (and its contexts) open.
            if (status == static_cast<uint32_t>(rpc_status::access_denied) ||
                status == rpc_fault::protocol_error || status == rpc_fault::unknown_interface)
                fd_.reset();
            return static_cast<int>(status);
        }
        pdu::response_body body;
        if (h.type != pdu::response || !pdu::parse_response(fragment_, &body) ||
            first != ((h.flags & pdu::first_frag) != 0))
            return fail(rpc_status::call_failed);
        // The response was emptied before the loop and this check holds it within the limit, so
        // the subtraction cannot wrap.
        if (body.stub.size() > settings_.max_call_bytes - response->size())
            return fail(rpc_status::call_failed);
        response->insert(response->end(), body.stub.begin(), body.stub.end());
        if (h.flags & pdu::last_frag) return rpc_status::ok;
    }
}

}  // namespace os
