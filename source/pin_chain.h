// Joining nodes along chains without talking to their pins: connect, disconnect and test a
// source's output against a sink, insert a node after another and take one out of a chain,
// all by interface ids. Three families work alike (video, screen share, audio); the
// content factory's helper interface offers them by name.
//
// A chain is a sequence of nodes, each single-sink output connected to the next node's
// input; a tee (a multi-sink output) may feed several nodes, and the walking operations
// follow single-sink outputs only. Chains are acyclic. Every interface a helper obtains is
// given back before it returns. Nothing is rolled back: a failure in the middle of an
// insertion or removal leaves the connections made so far. The pins lock themselves; one
// thread at a time changes the shape of a chain.
#pragma once

#include "source/pins.h"

namespace Corvane {

// The same object: the same pointer, or the same ITvnUnknown identity (two nulls are).
bool IsSameObject(ITvnUnknown* a, ITvnUnknown* b);

template <class Family>
struct PinChain {
    using Input = typename Family::Input;
    using Output = typename Family::Output;
    using TeeOutput = typename Family::TeeOutput;

    // The source's single-sink output, else its tee, connected to the sink's input.
    static bool Connect(ITvnUnknown* source, ITvnUnknown* sink);
    // The sink taken from the source's output (when it is the one connected) or tee.
    static bool Disconnect(ITvnUnknown* source, ITvnUnknown* sink);
    // Afterwards the source feeds nothing.
    static bool DisconnectAll(ITvnUnknown* source);
    static bool IsConnected(ITvnUnknown* source, ITvnUnknown* sink);
    // A single-sink output with nothing connected, or any tee.
    static bool IsOutputFree(ITvnUnknown* source);
    // node → X becomes node → newNode → X (node → newNode when node fed nothing); false for
    // a node without a single-sink output.
    static bool InsertAfter(ITvnUnknown* node, ITvnUnknown* newNode);
    // U → node → X becomes U → X (U alone when node fed nothing), U being the node before
    // it on the chain from head; false when node is not on that chain.
    static bool RemoveFromChain(ITvnUnknown* head, ITvnUnknown* node);
    // node → N → X becomes node → X; true when node feeds nothing.
    static bool RemoveDownstream(ITvnUnknown* node);
    // The node that node's single-sink output feeds, with a reference; false (and null)
    // when it feeds nothing.
    static bool GetDownstream(ITvnUnknown* node, ITvnUnknown** out);

    // The steps the operations above are made of.
    // Either kind of output: both connect an input the same way.
    template <class AnyOutput>
    static bool ConnectOutputTo(AnyOutput* output, ITvnUnknown* sink) {
        CTvnPtr<Input> input;
        return input.Query(sink, Family::kInputId) == CORVANE_OK && output->Connect(input.get()) >= 0;
    }
    static bool DisconnectOutputIf(Output* output, ITvnUnknown* sink);
    static bool DisconnectTeeOutput(TeeOutput* tee, ITvnUnknown* sink);
    static bool IsOutputConnectedTo(Output* output, ITvnUnknown* sink);
    static bool IsTeeOutputConnectedTo(TeeOutput* tee, ITvnUnknown* sink);
    static bool IsOutputUnconnected(Output* output);
    // The input that node's single-sink output feeds (null when none), with a reference.
    static bool GetDownstreamInput(ITvnUnknown* node, Input** out);
    // The node on the chain from head whose output feeds target, with a reference.
    static bool FindUpstream(ITvnUnknown* head, ITvnUnknown* target, ITvnUnknown** out);
};

using VideoPinChain = PinChain<VideoPinFamily>;
using ASPinChain = PinChain<ASPinFamily>;
using AudioPinChain = PinChain<AudioPinFamily>;

// Screen-share steps around a source that may be a tee. A tee connected to `existing`
// feeds it through the new node instead; the reverse takes the middle node out.
bool InsertIntoASTee(IASTeeOutput* tee, ITvnUnknown* existing, ITvnUnknown* newNode);
bool RemoveFromASTee(IASTeeOutput* tee, ITvnUnknown* downstream, ITvnUnknown* middle);
// The same for a source of either kind (a single-sink source must feed `existing`, or
// `node`).
bool InsertASBetween(ITvnUnknown* existing, ITvnUnknown* source, ITvnUnknown* newNode);
bool RemoveASBetween(ITvnUnknown* downstream, ITvnUnknown* source, ITvnUnknown* node);

}  // namespace Corvane
