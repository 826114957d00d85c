#pragma once
// What the editor's source files share: colours, text and rectangle conversions, and the guard
// around the entry points the window system calls. Included only by PluginEditor*.cpp.

#include "app/vst/processor/PluginEditor.h"
#include "core/log/Log.h"
#include "core/log/Sentry.h"

#include <algorithm>
#include <exception>
#include <string>

namespace kestrelux::plugin::editorparts {

inline const juce::Colour kText{0xffe0e0e0};
inline const juce::Colour kGrey{0xff888888};
inline const juce::Colour kBlue{0xff0a84ff};

inline juce::String str(const std::string& s) { return juce::String::fromUTF8(s.c_str()); }

inline juce::Rectangle<int> toJuce(const editor::Rect& r) { return {r.x, r.y, std::max(r.w, 0), std::max(r.h, 0)}; }

} // namespace kestrelux::plugin::editorparts

namespace kestrelux::plugin {

template <typename F>
void PluginEditor::guarded(const char* entry, F&& body) {
    try {
        body();
    } catch (const std::exception& e) {
        SPDLOG_WARN("PluginEditor::{}: C++ exception swallowed: {}", entry, e.what());
        sentry::captureFunnelEvent(std::string("plugin.editor.exception.cpp.") + entry);
    } catch (...) {
        SPDLOG_WARN("PluginEditor::{}: unknown (likely NSException) swallowed", entry);
        sentry::captureFunnelEvent(std::string("plugin.editor.exception.other.") + entry);
    }
}

} // namespace kestrelux::plugin
