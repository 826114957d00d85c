#pragma once
// The pieces a real plug-in instance runs with: the daemon session thread and the capture-record
// thread (the take recorder and the preview player come with their own pieces).

#include "app/vst/processor/ProcessorSeams.h"

namespace kestrelux::plugin {

ProcessorServices defaultProcessorServices();

} // namespace kestrelux::plugin
