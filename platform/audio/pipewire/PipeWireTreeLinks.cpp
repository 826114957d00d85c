#include "platform/audio/pipewire/PipeWireTreeLinks.h"

#include "base/log/Log.h"
#include "platform/audio/pulse/ProcessTree.h"
#include "platform/audio/pulse/StreamOwner.h"

#include <string>
#include <vector>

namespace kestrelux::audio::pipewire::detail {

namespace {

constexpr const char* kStreamOutput = "Stream/Output/Audio";

pulse::OwnerProps ownerPropsOf(const GlobalInfo& info) {
    pulse::OwnerProps out;
    out.pid = pulse::parseProcessId(info.prop(PW_KEY_APP_PROCESS_ID).c_str());
    out.binary = info.prop(PW_KEY_APP_PROCESS_BINARY);
    out.appName = info.prop(PW_KEY_APP_NAME);
    return out;
}

struct PortInfo {
    uint32_t id = 0;
    std::string channel;
};

// The node's audio ports of one direction, in the registry's order: its monitor ports (a sink's
// own mix) when `monitor`, else the others.
std::vector<PortInfo> portsOf(const PipeWireLoop& loop, uint32_t node, const char* direction,
                              bool monitor = false) {
    std::vector<PortInfo> out;
    for (const GlobalInfo* port : loop.globalsOfType(PW_TYPE_INTERFACE_Port)) {
        if (port->number(PW_KEY_NODE_ID) != node || port->prop(PW_KEY_PORT_DIRECTION) != direction ||
            (port->prop(PW_KEY_PORT_MONITOR) == "true") != monitor) {
            continue;
        }
        out.push_back({port->id, port->prop(PW_KEY_AUDIO_CHANNEL)});
    }
    return out;
}

// Links from `outputs` to the capture node's input ports: each to the input of its channel; a mono
// port to every input, every port to a mono input; other layouts port by port in order.
std::set<std::pair<uint32_t, uint32_t>> linksTo(const PipeWireLoop& loop, uint32_t captureNode,
                                                const std::vector<PortInfo>& outputs) {
    std::set<std::pair<uint32_t, uint32_t>> out;
    const std::vector<PortInfo> inputs = portsOf(loop, captureNode, "in");
    if (inputs.empty()) {
        return out;
    }
    bool matched = false;
    for (const PortInfo& o : outputs) {
        for (const PortInfo& i : inputs) {
            if (o.channel == i.channel || o.channel == "MONO" || i.channel == "MONO") {
                out.insert({o.id, i.id});
                matched = true;
            }
        }
    }
    if (!matched) {
        // Layouts with no channel in common go port by port.
        for (size_t k = 0; k < outputs.size(); ++k) {
            out.insert({outputs[k].id, inputs[k % inputs.size()].id});
        }
    }
    return out;
}

} // namespace

TreeLinks::TreeLinks(std::shared_ptr<SystemShared> shared, ProcessLoopbackParams params, uint32_t captureNode)
    : shared_(std::move(shared)), params_(params), captureNode_(captureNode) {
    listener_ = shared_->loop->addListener([this](const GlobalInfo& global, bool) {
        if (global.type.empty() || global.type == PW_TYPE_INTERFACE_Node ||
            global.type == PW_TYPE_INTERFACE_Port || global.type == PW_TYPE_INTERFACE_Link ||
            global.type == PW_TYPE_INTERFACE_Client) {
            reconcile();
        }
    });
    reconcile();
}

TreeLinks::~TreeLinks() {
    shared_->loop->removeListener(listener_);
    for (auto& [ports, proxy] : links_) {
        pw_proxy_destroy(proxy);
    }
    links_.clear();
}

void TreeLinks::reconcile() {
    if (reconciling_ || !shared_->loop->connected()) {
        return; // a link made below announces itself while the set is being made
    }
    reconciling_ = true;
    const std::set<PortPair> wanted = takesWholeMix() ? wholeMixLinks() : wantedLinks(wantedNodes());
    for (auto it = links_.begin(); it != links_.end();) {
        if (wanted.count(it->first)) {
            ++it;
            continue;
        }
        pw_proxy_destroy(it->second);
        it = links_.erase(it);
    }
    for (const PortPair& ports : wanted) {
        if (!links_.count(ports)) {
            link(ports);
        }
    }
    reconciling_ = false;
}

bool TreeLinks::wholeMixWillDo(const ProcessLoopbackParams& params) {
    return params.mode == ProcessLoopbackMode::ExcludeTargetProcessTree &&
           !pulse::treeMayPlay(params.targetProcessId);
}

bool TreeLinks::takesWholeMix() {
    // Left out is this very process: the backend plays nothing, so only a child process could play
    // for it. The default output's own mix is then the same sound, and PipeWire keeps every frame
    // of it where a node linked to each application stream loses or repeats a quantum of one when
    // the graph catches up after late cycles. Any other tree may start a stream at any moment.
    const bool whole = wholeMixWillDo(params_);
    if (whole != wholeMix_) {
        wholeMix_ = whole;
        SPDLOG_INFO("PipeWire: the system mix is taken {}",
                    whole ? "from the default output's own mix (nothing of this process plays)"
                          : "stream by stream (this process has children that may play)");
    }
    return whole;
}

std::set<TreeLinks::PortPair> TreeLinks::wholeMixLinks() const {
    const uint32_t sink = defaultSinkNode();
    if (sink == SPA_ID_INVALID) {
        return {};
    }
    return linksTo(*shared_->loop, captureNode_, portsOf(*shared_->loop, sink, "out", true));
}

std::set<uint32_t> TreeLinks::wantedNodes() {
    const bool include = params_.mode == ProcessLoopbackMode::IncludeTargetProcessTree;
    const uint32_t sink = include ? 0 : defaultSinkNode();
    std::set<uint32_t> out;
    std::set<uint32_t> seen;
    for (const GlobalInfo* node : shared_->loop->globalsOfType(PW_TYPE_INTERFACE_Node)) {
        if (node->prop(PW_KEY_MEDIA_CLASS) != kStreamOutput || node->id == captureNode_) {
            continue;
        }
        seen.insert(node->id);
        // A chosen tree is heard wherever it plays; everything but a tree is what the default
        // output plays (a stream on another sink is often on its way to an input, and would be
        // heard twice).
        if (include ? inTree(*node) : (playsOn(node->id, sink) && !inTree(*node))) {
            out.insert(node->id);
        }
    }
    std::erase_if(treeCache_, [&](const auto& e) { return !seen.count(e.first); });
    return out;
}

bool TreeLinks::inTree(const GlobalInfo& node) {
    const uint32_t pid = ownerPid(node);
    if (pid == 0) {
        return false;
    }
    const auto it = treeCache_.find(node.id);
    if (it != treeCache_.end() && it->second.first == pid) {
        return it->second.second;
    }
    const bool member = pulse::inProcessTree(pid, params_.targetProcessId);
    treeCache_[node.id] = {pid, member};
    return member;
}

uint32_t TreeLinks::ownerPid(const GlobalInfo& node) const {
    const pulse::OwnerProps own = ownerPropsOf(node);
    const auto clientId = node.number(PW_KEY_CLIENT_ID);
    const GlobalInfo* client = clientId ? shared_->loop->global(*clientId) : nullptr;
    const pulse::OwnerProps clients = client ? ownerPropsOf(*client) : pulse::OwnerProps{};
    return pulse::streamOwner(own, client ? &clients : nullptr, node.prop(PW_KEY_NODE_NAME)).pid;
}

uint32_t TreeLinks::defaultSinkNode() const {
    const std::string name = shared_->defaultSinkName();
    for (const GlobalInfo* node : shared_->loop->globalsOfType(PW_TYPE_INTERFACE_Node)) {
        if (!name.empty() && node->prop(PW_KEY_NODE_NAME) == name) {
            return node->id;
        }
    }
    return SPA_ID_INVALID;
}

bool TreeLinks::playsOn(uint32_t node, uint32_t sink) const {
    if (sink == SPA_ID_INVALID) {
        return false;
    }
    for (const GlobalInfo* link : shared_->loop->globalsOfType(PW_TYPE_INTERFACE_Link)) {
        if (link->number(PW_KEY_LINK_OUTPUT_NODE) == node && link->number(PW_KEY_LINK_INPUT_NODE) == sink) {
            return true;
        }
    }
    return false;
}

std::set<TreeLinks::PortPair> TreeLinks::wantedLinks(const std::set<uint32_t>& nodes) const {
    std::set<PortPair> out;
    for (const uint32_t node : nodes) {
        out.merge(linksTo(*shared_->loop, captureNode_, portsOf(*shared_->loop, node, "out")));
    }
    return out;
}

void TreeLinks::link(const PortPair& ports) {
    const GlobalInfo* out = shared_->loop->global(ports.first);
    const auto outNode = out ? out->number(PW_KEY_NODE_ID) : std::nullopt;
    if (!outNode) {
        return;
    }
    const std::string outPort = std::to_string(ports.first);
    const std::string inPort = std::to_string(ports.second);
    const std::string outNodeText = std::to_string(*outNode);
    const std::string inNodeText = std::to_string(captureNode_);
    const spa_dict_item items[] = {
        {PW_KEY_LINK_OUTPUT_NODE, outNodeText.c_str()},
        {PW_KEY_LINK_OUTPUT_PORT, outPort.c_str()},
        {PW_KEY_LINK_INPUT_NODE, inNodeText.c_str()},
        {PW_KEY_LINK_INPUT_PORT, inPort.c_str()},
        {PW_KEY_OBJECT_LINGER, "false"},
    };
    const spa_dict props = {0, static_cast<uint32_t>(std::size(items)), items};
    auto* proxy = static_cast<pw_proxy*>(pw_core_create_object(
        shared_->loop->core(), "link-factory", PW_TYPE_INTERFACE_Link, PW_VERSION_LINK, &props, 0));
    if (!proxy) {
        SPDLOG_WARN("PipeWire: cannot link port {} to the application capture", ports.first);
        return;
    }
    links_[ports] = proxy;
}

} // namespace kestrelux::audio::pipewire::detail
