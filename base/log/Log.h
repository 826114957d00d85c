#pragma once
// The one way components log: the process's default logger through spdlog's macros, which carry
// the source file and line into the "[file:line]" part of every record, e.g.
//
//   SPDLOG_INFO("CaptureEngine: started ({} Hz)", rate);
//
// Messages start with the component's name and a colon and use brace placeholders.
#include <spdlog/spdlog.h>
