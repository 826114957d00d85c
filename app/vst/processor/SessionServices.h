#pragma once
// The pieces a real plug-in instance runs with: the daemon session thread, the capture-record
// thread, the take recorder (RecorderEngine) and the take preview player (TakePlayer). The editor
// reaches the last two through the processor's recorder() and player(), as those types.

#include "app/vst/processor/ProcessorSeams.h"

namespace kestrelux::plugin {

ProcessorServices defaultProcessorServices();

} // namespace kestrelux::plugin
