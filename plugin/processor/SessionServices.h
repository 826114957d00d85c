#pragma once
// The pieces a real plug-in instance runs with: the daemon session thread, the capture-record
// thread, the take recorder (RecorderEngine) and the take preview player (TakePlayer). The editor
// reaches the last two through the processor's recorder() and player(), as those types.

#include "plugin/ipc/PluginIPC.h"
#include "plugin/processor/ProcessorSeams.h"

#include <memory>

namespace kestrelux::plugin {

ProcessorServices defaultProcessorServices();

// The daemon session thread of a real instance, in `environment` (what defaultProcessorServices
// makes, with the host's description).
std::unique_ptr<ISessionThread> makeDaemonSession(CaptureSessionState& state, SessionEnvironment environment);

} // namespace kestrelux::plugin
