#pragma once
// The links that feed a process-tree capture node (internal to the PipeWire backend). Include mode:
// every application stream (a "Stream/Output/Audio" node) whose process lies in the tree, wherever
// it plays. Exclude mode: every application stream that plays on the default output and whose
// process lies outside the tree; or, where the tree left out is this very process and it has no
// children (nothing of it can play), the default output's own mix (its monitor ports). A stream's process is
// the one its node names, else its client's (pulse::streamOwner). Each of its output ports is linked to the
// capture node's input port of the same channel; a mono port to every input, every port to a mono input;
// other layouts port by port in order. The set follows the registry: streams, ports and links that come and
// go.
//
// Threading: built, reconciled and destroyed with the loop's lock held (on any thread).

#include "platform/audio/AudioTypes.h"
#include "platform/audio/pipewire/PipeWireShared.h"

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <utility>

struct pw_proxy;

namespace kestrelux::audio::pipewire::detail {

class TreeLinks {
public:
    TreeLinks(std::shared_ptr<SystemShared> shared, ProcessLoopbackParams params, uint32_t captureNode);
    ~TreeLinks();
    TreeLinks(const TreeLinks&) = delete;
    TreeLinks& operator=(const TreeLinks&) = delete;

    // Makes the links match what the registry shows now.
    void reconcile();

    // Whether a capture of `params` takes the default output's own mix now.
    static bool wholeMixWillDo(const ProcessLoopbackParams& params);

private:
    using PortPair = std::pair<uint32_t, uint32_t>; // (output port, input port)
    bool takesWholeMix();
    std::set<PortPair> wholeMixLinks() const;
    std::set<uint32_t> wantedNodes();
    bool inTree(const GlobalInfo& node);
    uint32_t ownerPid(const GlobalInfo& node) const;
    uint32_t defaultSinkNode() const;
    bool playsOn(uint32_t node, uint32_t sink) const;
    std::set<PortPair> wantedLinks(const std::set<uint32_t>& nodes) const;
    void link(const PortPair& ports);

    std::shared_ptr<SystemShared> shared_;
    const ProcessLoopbackParams params_;
    const uint32_t captureNode_;
    uint64_t listener_ = 0;
    bool reconciling_ = false;
    bool wholeMix_ = false;
    std::map<PortPair, pw_proxy*> links_;
    std::map<uint32_t, std::pair<uint32_t, bool>> treeCache_; // node -> (pid, in the tree)
};

} // namespace kestrelux::audio::pipewire::detail
