/*
 * Links and unlinks processing nodes through their output pins, with the same template code for
 * the video, screen-share and audio pin families. The operations take plain ITvnUnknown nodes and
 * ask each source for a single-sink output or a tee, then hand over to the matching step. Walking
 * a chain follows single-sink outputs only, so it stops at a node that has just a tee. Inputs
 * returned by GetConnected carry a reference, which a local CTvnPtr takes over; this also keeps a
 * node alive while it is linked to nothing. The functions at the end splice a node into or out of
 * one branch of a screen-share tee.
 */
#include "source/pin_chain.h"

namespace Corvane {

bool IsSameObject(ITvnUnknown* a, ITvnUnknown* b) {
    if (a == b) return true;
    // Pointers to different interfaces of one object may differ in value, so both sides are
    // compared by what they answer for IID_ITvnUnknown.
    CTvnPtr<ITvnUnknown> identityA, identityB;
    if (a != nullptr) identityA.Query(a, IID_ITvnUnknown);
    if (b != nullptr) identityB.Query(b, IID_ITvnUnknown);
    return identityA.get() == identityB.get();
}

// --- the steps ------------------------------------------------------------------------------

template <class F>
bool PinChain<F>::DisconnectOutputIf(Output* output, ITvnUnknown* sink) {
    Input* connected = nullptr;
    if (output->GetConnected(&connected) < 0) return false;
    const CTvnPtr<Input> hold(connected);
    // The output is cut only when it feeds this sink, so a link to another node survives a
    // mistaken call.
    if (!IsSameObject(connected, sink)) return false;
    return output->Disconnect() >= 0;
}

template <class F>
bool PinChain<F>::DisconnectTeeOutput(TeeOutput* tee, ITvnUnknown* sink) {
    CTvnPtr<Input> input;
    return input.Query(sink, F::kInputId) == CORVANE_OK && tee->Disconnect(input.get()) >= 0;
}

template <class F>
bool PinChain<F>::IsOutputConnectedTo(Output* output, ITvnUnknown* sink) {
    CTvnPtr<Input> input;
    if (input.Query(sink, F::kInputId) != CORVANE_OK) return false;
    Input* connected = nullptr;
    if (output->GetConnected(&connected) < 0) return false;
    const CTvnPtr<Input> hold(connected);
    // Both pointers are of the family's input interface, so they are compared directly; a sink
    // without that interface has already given false.
    return connected == input.get();
}

template <class F>
bool PinChain<F>::IsTeeOutputConnectedTo(TeeOutput* tee, ITvnUnknown* sink) {
    CTvnPtr<Input> input;
    return input.Query(sink, F::kInputId) == CORVANE_OK && tee->IsConnected(input.get()) == CORVANE_OK;
}

template <class F>
bool PinChain<F>::IsOutputUnconnected(Output* output) {
    Input* connected = nullptr;
    if (output->GetConnected(&connected) < 0) return false;
    const CTvnPtr<Input> hold(connected);
    return connected == nullptr;
}

template <class F>
bool PinChain<F>::GetDownstreamInput(ITvnUnknown* node, Input** out) {
    *out = nullptr;
    CTvnPtr<Output> output;
    // True with a null *out means that the output exists but feeds nothing; false means no
    // single-sink output or a failed query. The caller owns the returned reference.
    return output.Query(node, F::kOutputId) == CORVANE_OK && output->GetConnected(out) >= 0;
}

template <class F>
bool PinChain<F>::FindUpstream(ITvnUnknown* head, ITvnUnknown* target, ITvnUnknown** out) {
    *out = nullptr;
    // The head itself is never compared with the target, since it has no upstream node in this
    // walk.
    if (head == nullptr) return false;
    head->AddRef();
    CTvnPtr<ITvnUnknown> current(head);
    for (;;) {
        Input* next = nullptr;
        if (!GetDownstreamInput(current.get(), &next) || next == nullptr) return false;
        CTvnPtr<ITvnUnknown> downstream(next);
        // On a match the caller receives the reference to the node before it. For A, B, C and
        // target C the result is B.
        if (IsSameObject(next, target)) {
            *out = current.Detach();
            return true;
        }
        // The next node is already held when the reference to the current one is dropped, so the
        // walk never stands on a released node.
        current = std::move(downstream);
    }
}

// --- the operations -------------------------------------------------------------------------

namespace {

// Runs `onSingle` with the source's single-sink output, else `onTee` with its tee; false
// when the source has neither.
template <class F, class OnSingle, class OnTee>
bool ByOutputKind(ITvnUnknown* source, OnSingle onSingle, OnTee onTee) {
    CTvnPtr<typename F::Output> single;
    // The single-sink output is asked for first, so a source offering both kinds is handled as
    // single.
    if (single.Query(source, F::kOutputId) == CORVANE_OK) return onSingle(single.get());
    CTvnPtr<typename F::TeeOutput> tee;
    if (tee.Query(source, F::kTeeOutputId) == CORVANE_OK) return onTee(tee.get());
    return false;
}

}  // namespace

template <class F>
bool PinChain<F>::Connect(ITvnUnknown* source, ITvnUnknown* sink) {
    // The generic lambda serves both output kinds, so it is passed twice.
    const auto connect = [sink](auto* output) { return ConnectOutputTo(output, sink); };
    return ByOutputKind<F>(source, connect, connect);
}

template <class F>
bool PinChain<F>::Disconnect(ITvnUnknown* source, ITvnUnknown* sink) {
    return ByOutputKind<F>(
        source, [sink](Output* output) { return DisconnectOutputIf(output, sink); },
        [sink](TeeOutput* tee) { return DisconnectTeeOutput(tee, sink); });
}

template <class F>
bool PinChain<F>::DisconnectAll(ITvnUnknown* source) {
    // The result of Disconnect is ignored: a single-sink output that was not connected counts as
    // done.
    const auto single = [](Output* output) {
        output->Disconnect();
        return true;
    };
    const auto tee = [](TeeOutput* output) {
        Input* first = nullptr;
        // Entry 0 is asked for each time, because every removal shortens the list. The hold keeps
        // the input alive for the IsConnected check after its link is gone.
        while (output->GetConnected(0, &first) == CORVANE_OK && first != nullptr) {
            const CTvnPtr<Input> hold(first);
            // A tee that keeps the input would hand it out again for ever.
            if (output->Disconnect(first) < 0 || output->IsConnected(first) == CORVANE_OK) return false;
        }
        return true;
    };
    return ByOutputKind<F>(source, single, tee);
}

template <class F>
bool PinChain<F>::IsConnected(ITvnUnknown* source, ITvnUnknown* sink) {
    return ByOutputKind<F>(
        source, [sink](Output* output) { return IsOutputConnectedTo(output, sink); },
        [sink](TeeOutput* tee) { return IsTeeOutputConnectedTo(tee, sink); });
}

template <class F>
bool PinChain<F>::IsOutputFree(ITvnUnknown* source) {
    // A tee takes further sinks, so it counts as free however many it already feeds.
    return ByOutputKind<F>(source, IsOutputUnconnected, [](TeeOutput*) { return true; });
}

template <class F>
bool PinChain<F>::InsertAfter(ITvnUnknown* node, ITvnUnknown* newNode) {
    Input* next = nullptr;
    if (!GetDownstreamInput(node, &next)) return false;
    const CTvnPtr<Input> downstream(next);
    if (next == nullptr) return Connect(node, newNode);
    // A to B becomes A to N to B. The old link goes first, and N gets its sink before A starts to
    // feed it. The chain of && stops at the first step that fails.
    return DisconnectAll(node) && Connect(newNode, next) && Connect(node, newNode);
}

template <class F>
bool PinChain<F>::RemoveFromChain(ITvnUnknown* head, ITvnUnknown* node) {
    ITvnUnknown* found = nullptr;
    if (!FindUpstream(head, node, &found)) return false;
    const CTvnPtr<ITvnUnknown> upstream(found);
    // The upstream link is cut before the node's own, so nothing flows into the node while it is
    // taken out.
    DisconnectAll(found);
    Input* next = nullptr;
    if (!GetDownstreamInput(node, &next)) return false;
    const CTvnPtr<Input> downstream(next);
    // The last node of a chain has nothing to join up again; cutting its upstream link was enough.
    if (next == nullptr) return true;
    DisconnectAll(node);
    return Connect(found, next);
}

template <class F>
bool PinChain<F>::RemoveDownstream(ITvnUnknown* node) {
    Input* next = nullptr;
    if (!GetDownstreamInput(node, &next)) return false;
    const CTvnPtr<Input> downstream(next);
    // With `node` as the head, the search finds its neighbour in the first step. Nothing
    // downstream counts as success.
    return next == nullptr || RemoveFromChain(node, next);
}

template <class F>
bool PinChain<F>::GetDownstream(ITvnUnknown* node, ITvnUnknown** out) {
    *out = nullptr;
    Input* next = nullptr;
    if (!GetDownstreamInput(node, &next) || next == nullptr) return false;
    const CTvnPtr<Input> downstream(next);
    void* identity = nullptr;
    // The caller gets the neighbour's identity pointer with a reference of its own, while the
    // input reference is dropped here. Unlike GetDownstreamInput, an unconnected output gives
    // false.
    if (next->QueryInterface(IID_ITvnUnknown, &identity) != CORVANE_OK) return false;
    *out = static_cast<ITvnUnknown*>(identity);
    return true;
}

// The template bodies are in this source file, so other sources can link only to the families
// instantiated here; a new family needs its own line.
template struct PinChain<VideoPinFamily>;
template struct PinChain<ASPinFamily>;
template struct PinChain<AudioPinFamily>;

// --- screen-share tees ----------------------------------------------------------------------

bool InsertIntoASTee(IASTeeOutput* tee, ITvnUnknown* existing, ITvnUnknown* newNode) {
    // The check comes first, so the tee stays untouched when `existing` is not one of its sinks.
    // Other branches of the tee keep their links.
    return ASPinChain::IsTeeOutputConnectedTo(tee, existing) && ASPinChain::DisconnectTeeOutput(tee, existing) &&
           ASPinChain::ConnectOutputTo(tee, newNode) && ASPinChain::Connect(newNode, existing);
}

bool RemoveFromASTee(IASTeeOutput* tee, ITvnUnknown* downstream, ITvnUnknown* middle) {
    // The middle node must really feed `downstream`: otherwise its Disconnect fails and the tee is
    // not connected to `downstream`.
    return ASPinChain::IsTeeOutputConnectedTo(tee, middle) && ASPinChain::DisconnectTeeOutput(tee, middle) &&
           ASPinChain::Disconnect(middle, downstream) && ASPinChain::ConnectOutputTo(tee, downstream);
}

bool InsertASBetween(ITvnUnknown* existing, ITvnUnknown* source, ITvnUnknown* newNode) {
    CTvnPtr<IASTeeOutput> tee;
    if (tee.Query(source, IID_IASTeeOutput) == CORVANE_OK) return InsertIntoASTee(tee.get(), existing, newNode);
    CTvnPtr<IASOutput> single;
    // InsertAfter puts the new node before whatever the source feeds, so it is first checked that
    // this is `existing`.
    return single.Query(source, IID_IASOutput) == CORVANE_OK &&
           ASPinChain::IsOutputConnectedTo(single.get(), existing) && ASPinChain::InsertAfter(source, newNode);
}

bool RemoveASBetween(ITvnUnknown* downstream, ITvnUnknown* source, ITvnUnknown* node) {
    CTvnPtr<IASTeeOutput> tee;
    if (tee.Query(source, IID_IASTeeOutput) == CORVANE_OK) return RemoveFromASTee(tee.get(), downstream, node);
    CTvnPtr<IASOutput> single;
    // RemoveFromChain finds the node's downstream input itself, so on this path only the link from
    // source to node is checked.
    return single.Query(source, IID_IASOutput) == CORVANE_OK &&
           ASPinChain::IsOutputConnectedTo(single.get(), node) && ASPinChain::RemoveFromChain(source, node);
}

}  // namespace Corvane
