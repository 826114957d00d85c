#pragma once
// The one-line "Source" row: what is being captured, opening the source picker when clicked.
// The plug-in editor shows it in its normal style, the tray's panel in its compact style. It shows
// only what its host tells it.

#include "core/identity/SourceSelection.h"
#include "ui/picker/model/PickerModel.h"

#include <functional>
#include <juce_gui_basics/juce_gui_basics.h>
#include <string>
#include <vector>

namespace kestrelux::picker {

class SourceSection : public juce::Component, public juce::SettableTooltipClient {
public:
    SourceSection();

    std::function<void()> onClick;

    void update(bool chooseApps, bool locked, const std::vector<identity::ChosenApp>& chosen);
    void setInput(bool used, const juce::String& name, bool mixed);
    void setUnresolvedApps(const std::vector<std::string>& names);
    void setCompact(int flag);
    int rowHeight() const { return compact ? 26 : 32; }

    const juce::Label& value() const { return valueLabel; }
    bool isHovered() const { return hover; }
    // Times the row was laid out again by update (for tests of unchanged input).
    int updateCount() const { return updates_; }
    // The chosen applications its host said are not running.
    const std::vector<std::string>& unresolved() const { return unresolvedApps; }

    void paint(juce::Graphics& g) override;
    void resized() override;
    void mouseEnter(const juce::MouseEvent&) override;
    void mouseExit(const juce::MouseEvent&) override;
    void mouseDown(const juce::MouseEvent&) override;

private:
    juce::Label captionLabel;
    juce::Label valueLabel;
    juce::Rectangle<int> box;
    bool chooseApps = false;
    bool inputUsed = false;
    bool inputMixed = false;
    juce::String inputName;
    bool locked = false;
    bool hover = false;
    int compact = 0;
    std::vector<std::string> unresolvedApps;
    std::vector<identity::ChosenApp> apps;
    int updates_ = 0;
};

} // namespace kestrelux::picker
