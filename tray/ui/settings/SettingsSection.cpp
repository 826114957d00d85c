/*
 * Builds the settings panel with its four pages and keeps its controls in step with the
 * application's state. The controls are created once, in the constructor; a change of page only
 * switches their visibility, while resized() places those of every page. update() writes the state
 * into the controls without notification, and the user's actions leave through the on...
 * callbacks, so a refresh is not reported as a change by the user. Uninstalling is a chain of
 * steps: confirmation, lookup of the command, start through the launcher, and the outcome handled
 * back on the message thread.
 */
#include "tray/ui/settings/SettingsSection.h"

#include "tray/services/GlobalHotkey.h"
#include "tray/state/AppState.h"
#include "tray/ui/TrayAppServices.h"

#include <spdlog/spdlog.h>

namespace kestrelux::tray {

namespace {

constexpr juce::uint32 kLabelGrey = 0xff888888;
constexpr juce::uint32 kTextLight = 0xffe0e0e0;
constexpr juce::uint32 kAccent = 0xff0a84ff;
constexpr int kRowHeight = 28;
constexpr int kLabelWidth = 78;
constexpr int kControlMaxWidth = 150;

// The index is the page number that selectPage() takes and updatePageVisibility() compares with,
// so a new order here needs the same change there.
const char* const kPageNames[4] = {"Recording", "Tray icon", "Behaviour", "System"};

} // namespace

// ---- IconPreview, ColourSwatch, SidebarButtonLF ----

void SettingsSection::IconPreview::paint(juce::Graphics& g) {
    const auto bounds = getLocalBounds().toFloat();
    // An outline is centred on its path: the half-pixel inset keeps all of the 1-pixel line inside
    // the component.
    const auto plate = bounds.reduced(0.5f);
    g.setGradientFill(juce::ColourGradient(juce::Colour(0xff2c2c2e), 0.0f, bounds.getY(),
                                           juce::Colour(0xff242426), 0.0f, bounds.getBottom(), false));
    g.fillRoundedRectangle(plate, 7.0f);
    g.setColour(juce::Colours::black.withAlpha(0.9f));
    g.drawRoundedRectangle(plate, 7.0f, 1.0f);

    const auto glyph = juce::Rectangle<float>(18.0f, 18.0f).withCentre(bounds.getCentre());
    const auto c = juce::Colour(colour);
    // Style 0 paints the whole glyph in the chosen colour; any other value keeps the glyph grey
    // and puts the colour into a badge at its top right corner.
    if (style == 0) {
        g.setColour(c);
        g.drawRoundedRectangle(glyph, 5.0f, 2.0f);
        g.fillEllipse(juce::Rectangle<float>(6.4f, 6.4f).withCentre(glyph.getCentre()));
    } else {
        g.setColour(juce::Colour(0xffcfcfcf));
        g.drawRoundedRectangle(glyph, 5.0f, 2.0f);
        g.fillEllipse(juce::Rectangle<float>(4.8f, 4.8f).withCentre(glyph.getCentre()));
        const juce::Point<float> badge(glyph.getRight() - 3.5f, glyph.getY() + 3.5f);
        // A dark disc under the badge cuts it free from the glyph's outline: 8.2 against 7.0
        // across leaves a ring 0.6 wide.
        g.setColour(juce::Colour(0xff242426));
        g.fillEllipse(juce::Rectangle<float>(8.2f, 8.2f).withCentre(badge));
        g.setColour(c);
        g.fillEllipse(juce::Rectangle<float>(7.0f, 7.0f).withCentre(badge));
    }
}

void SettingsSection::ColourSwatch::paint(juce::Graphics& g) {
    const auto bounds = getLocalBounds().toFloat();
    g.setColour(juce::Colour(colour));
    // The fill starts 3 pixels in. The selection ring, 2 wide and centred 1 pixel in, covers 0 to
    // 2, so a gap of 1 pixel stays between the two.
    g.fillRoundedRectangle(bounds.reduced(3.0f), 5.0f);
    if (selected) {
        g.setColour(juce::Colour(kTextLight));
        g.drawRoundedRectangle(bounds.reduced(1.0f), 6.0f, 2.0f);
    }
}

void SettingsSection::ColourSwatch::mouseEnter(const juce::MouseEvent&) {
    setMouseCursor(juce::MouseCursor::PointingHandCursor);
}

void SettingsSection::ColourSwatch::mouseUp(const juce::MouseEvent&) {
    if (onClick)
        onClick();
}

void SettingsSection::SidebarButtonLF::drawButtonBackground(juce::Graphics& g, juce::Button& button,
                                                            const juce::Colour&, bool highlighted, bool) {
    juce::Colour fill;
    if (button.getToggleState()) {
        fill = juce::Colour(kAccent);
    } else if (highlighted) {
        fill = juce::Colour(kAccent).withAlpha(0.1f);
    } else {
        // A button that is neither on nor under the mouse paints no background, and the sidebar
        // shows through.
        return;
    }
    const auto area = button.getLocalBounds().toFloat().withTrimmedTop(1.0f).withTrimmedBottom(1.0f);
    g.setColour(fill);
    g.fillRoundedRectangle(area, 6.0f);
}

void SettingsSection::SidebarButtonLF::drawButtonText(juce::Graphics& g, juce::TextButton& button, bool,
                                                      bool) {
    g.setFont(juce::Font(14.0f));
    g.setColour(button.getToggleState() ? juce::Colours::white : juce::Colour(kLabelGrey));
    g.drawText(button.getButtonText(), button.getLocalBounds().reduced(11, 0),
               juce::Justification::centredLeft, true);
}

// ---- SettingsSection ----

juce::Label& SettingsSection::addLabel(juce::Label& label, const juce::String& text) {
    // Gives every label the same font and colour, so a caller that wants another look has to set
    // it after this call, as the hints and the folder path do.
    label.setText(text, juce::dontSendNotification);
    label.setFont(juce::Font(13.5f));
    label.setColour(juce::Label::textColourId, juce::Colour(kLabelGrey));
    addAndMakeVisible(label);
    return label;
}

void SettingsSection::styleSettingsComboBox(juce::ComboBox& box) {
    box.setColour(juce::ComboBox::backgroundColourId, juce::Colour(0xff222224));
    box.setColour(juce::ComboBox::outlineColourId, juce::Colour(0xff3a3a3a));
    box.setColour(juce::ComboBox::textColourId, juce::Colour(kTextLight));
    box.setColour(juce::ComboBox::arrowColourId, juce::Colour(kLabelGrey));
}

SettingsSection::SettingsSection() {
    for (size_t i = 0; i < sidebarButtons.size(); ++i) {
        auto button = std::make_unique<juce::TextButton>(kPageNames[i]);
        button->setClickingTogglesState(true);
        button->setRadioGroupId(kSidebarGroup);
        // The button keeps only a pointer to sidebarLook, which is why the destructor has to
        // detach it.
        button->setLookAndFeel(&sidebarLook);
        // A radio group turns the others off with a click message of their own: only the button
        // that is on now selects its page.
        auto* raw = button.get();
        // The plain pointer stays valid when `button` is moved into sidebarButtons below: the move
        // hands over ownership and leaves the object where it is.
        button->onClick = [this, i, raw] {
            if (raw->getToggleState())
                selectPage(static_cast<int>(i));
        };
        addAndMakeVisible(*button);
        sidebarButtons[i] = std::move(button);
    }
    // Set without notification, since a click message would run selectPage() before the other
    // controls are set up; the constructor calls it itself at the end.
    sidebarButtons[0]->setToggleState(true, juce::dontSendNotification);

    // Recording
    addLabel(rateLabel, "Rec Rate");
    addLabel(rateHint, {});
    rateHint.setFont(juce::Font(12.0f));
    rateHint.setJustificationType(juce::Justification::centredLeft);
    addLabel(bitDepthLabel, "Bit Depth");
    addLabel(folderLabel, "Folder");
    addLabel(folderPath, {});
    folderPath.setFont(juce::Font(13.0f));
    folderPath.setColour(juce::Label::textColourId, juce::Colour(kTextLight));
    folderPath.setJustificationType(juce::Justification::centredLeft);
    // Keeps the label from squeezing a long path horizontally; text that does not fit is cut with
    // an ellipsis instead.
    folderPath.setMinimumHorizontalScale(1.0f);

    // Item ids start at 1 because a combo box uses 0 for "nothing selected". An id is the index in
    // kRates plus 1, so the names must follow the order of that table: "48000" gets id 3 and
    // reports kRates[2].
    rateBox.addItem("Auto", 1);
    const char* rateNames[] = {"44100", "48000", "88200", "96000", "176400", "192000", "352800", "384000"};
    for (int i = 0; i < 8; ++i)
        rateBox.addItem(rateNames[i], i + 2);
    rateBox.setSelectedId(1, juce::dontSendNotification);
    rateBox.onChange = [this] {
        const int id = rateBox.getSelectedId();
        // The range check also covers id 0, which would otherwise index before the start of the
        // table.
        if (id >= 1 && id <= 9 && onSampleRateChanged)
            onSampleRateChanged(kRates[static_cast<size_t>(id - 1)]);
    };
    bitDepthBox.addItem("16-bit", 1);
    bitDepthBox.addItem("24-bit", 2);
    bitDepthBox.addItem("32-bit float", 3);
    bitDepthBox.setSelectedId(3, juce::dontSendNotification);
    bitDepthBox.onChange = [this] {
        const int id = bitDepthBox.getSelectedId();
        // Indexed by id - 1, in the order the items were added: id 2, "24-bit", reports 24.
        static constexpr int depths[] = {16, 24, 32};
        if (id >= 1 && id <= 3 && onBitDepthChanged)
            onBitDepthChanged(depths[id - 1]);
    };
    for (auto* box : {&rateBox, &bitDepthBox}) {
        styleSettingsComboBox(*box);
        addAndMakeVisible(*box);
    }
    changeButton.onClick = [this] { chooseRecordingFolder(); };
    addAndMakeVisible(changeButton);

    // Tray icon
    addAndMakeVisible(preview);
    addLabel(previewCaption, "while recording");
    previewCaption.setFont(juce::Font(10.0f));
    previewCaption.setColour(juce::Label::textColourId, juce::Colour(0xff6a6a6a));
    previewCaption.setJustificationType(juce::Justification::centred);
    // The connected edges make the two buttons look like one switch; resized() places them without
    // a gap for the same reason.
    fullButton.setConnectedEdges(juce::Button::ConnectedOnRight);
    dotStyleButton.setConnectedEdges(juce::Button::ConnectedOnLeft);
    for (auto* b : {&fullButton, &dotStyleButton}) {
        b->setClickingTogglesState(true);
        b->setRadioGroupId(kStyleGroup);
        b->setColour(juce::TextButton::buttonColourId, juce::Colours::transparentBlack);
        b->setColour(juce::TextButton::buttonOnColourId, juce::Colour(kAccent));
        b->setColour(juce::TextButton::textColourOffId, juce::Colour(kLabelGrey));
        b->setColour(juce::TextButton::textColourOnId, juce::Colours::white);
        addAndMakeVisible(*b);
    }
    fullButton.setToggleState(true, juce::dontSendNotification);
    // As with the sidebar, the style button the radio group turns off reports nothing.
    fullButton.onClick = [this] {
        if (!fullButton.getToggleState())
            return;
        indicatorStyle = 0;
        // Shows the choice at once instead of waiting for the state to come back through update().
        // The toggles are set without notification, so this handler does not start itself again.
        setIndicator(0, indicatorColour);
        if (onIndicatorStyleChanged)
            onIndicatorStyleChanged(0);
    };
    dotStyleButton.onClick = [this] {
        if (!dotStyleButton.getToggleState())
            return;
        indicatorStyle = 1;
        setIndicator(1, indicatorColour);
        if (onIndicatorStyleChanged)
            onIndicatorStyleChanged(1);
    };
    for (const auto& entry : kPalette) {
        auto* swatchComponent = swatches.add(new ColourSwatch(entry.argb));
        swatchComponent->setTitle(entry.name);
        const juce::uint32 argb = entry.argb;
        swatchComponent->onClick = [this, argb] {
            // Stored before anything is shown or reported, because a later click on a style button
            // passes this colour on to setIndicator().
            indicatorColour = argb;
            setIndicator(indicatorStyle, argb);
            if (onIndicatorColourChanged)
                onIndicatorColourChanged(argb);
        };
        addAndMakeVisible(swatchComponent);
    }
    // Marks a swatch until setIndicator() first moves the mark; the palette therefore needs at
    // least one entry.
    swatches[0]->selected = true;

    // Behaviour
    overlaySwitch.setColour(juce::ToggleButton::textColourId, juce::Colour(kTextLight));
    overlaySwitch.onClick = [this] {
        if (onOverlayToggled)
            onOverlayToggled(overlaySwitch.getToggleState());
    };
    addAndMakeVisible(overlaySwitch);

    // System
    addLabel(daemonLabel, "Daemon");
    addLabel(hotkeyLabel, "Hotkey");
    addLabel(hotkeyHelp,
             "A letter or number with Ctrl or Alt. Backspace clears it. If a shortcut stops working in "
             "your DAW, this is probably why.");
    hotkeyHelp.setFont(juce::Font(11.0f));
    hotkeyHelp.setJustificationType(juce::Justification::topLeft);
    daemonBox.addItem("Always on", 1);
    daemonBox.addItem("On-demand", 2);
    daemonBox.setSelectedId(1, juce::dontSendNotification);
    daemonBox.onChange = [this] {
        // Any id other than 2 counts as "Always on", the same fallback update() uses for an
        // unknown mode.
        if (onDaemonModeChanged)
            onDaemonModeChanged(daemonBox.getSelectedId() == 2 ? kDaemonModeOnDemand : kDaemonModeAlways);
    };
    styleSettingsComboBox(daemonBox);
    addAndMakeVisible(daemonBox);
    captureButton.onChordChosen = [this](unsigned mods, int key) {
        if (onHotkeyChanged)
            onHotkeyChanged(mods, key);
    };
    captureButton.onListeningChanged = [this](bool on) {
        if (onHotkeyCaptureActive)
            onHotkeyCaptureActive(on);
    };
    addAndMakeVisible(captureButton);
    resetHotkey.setColour(juce::TextButton::buttonColourId, juce::Colours::transparentBlack);
    resetHotkey.setColour(juce::TextButton::textColourOffId, juce::Colour(kLabelGrey));
    resetHotkey.onClick = [this] {
        // The default is only reported, as if the user had chosen it. The capture button keeps its
        // old chord until update() brings the new one.
        if (onHotkeyChanged)
            onHotkeyChanged(static_cast<unsigned>(GlobalHotkey::defaultModifiers()), 'R');
    };
    addAndMakeVisible(resetHotkey);
    exportButton.onClick = [this] {
        if (onExportLogs)
            onExportLogs();
    };
    addAndMakeVisible(exportButton);
    uninstall.setColour(juce::TextButton::buttonColourId, juce::Colours::transparentBlack);
    uninstall.setColour(juce::TextButton::textColourOffId, juce::Colour(0xffcc4444));
    uninstall.onClick = [this] { runUninstaller(); };
    addAndMakeVisible(uninstall);

    // These two calls come last because they need the finished controls: setSize() runs resized(),
    // which places them, and selectPage() hides the pages that are not open, as
    // addAndMakeVisible() has left every control visible.
    setSize(kWidth, kHeight);
    selectPage(0);
}

SettingsSection::~SettingsSection() {
    // JUCE expects a look-and-feel to outlive the components that use it. Detaching it here makes
    // the order in which the buttons and sidebarLook are destroyed irrelevant.
    for (auto& b : sidebarButtons)
        b->setLookAndFeel(nullptr);
}

void SettingsSection::setIndicator(int style, juce::uint32 colour) {
    // Changes only what is shown: the callers keep indicatorStyle and indicatorColour themselves,
    // and no callback runs from here, which lets update() use it too.
    fullButton.setToggleState(style == 0, juce::dontSendNotification);
    dotStyleButton.setToggleState(style == 1, juce::dontSendNotification);
    for (auto* s : swatches) {
        // A colour that is not in the palette leaves no swatch marked, though the preview still
        // shows it.
        const bool on = s->colour == colour;
        // Only a swatch whose mark changes is repainted, usually the old and the new one.
        if (s->selected != on) {
            s->selected = on;
            s->repaint();
        }
    }
    preview.style = style;
    preview.colour = colour;
    preview.repaint();
}

void SettingsSection::selectPage(int page) {
    // Clamped so that one page is always visible: -1 opens page 0 and 7 opens page 3.
    currentPage = juce::jlimit(0, 3, page);
    for (size_t i = 0; i < sidebarButtons.size(); ++i) {
        sidebarButtons[i]->setToggleState(static_cast<int>(i) == currentPage, juce::dontSendNotification);
    }
    updatePageVisibility();
    // With another height than kHeight, the owner is asked for the right one through
    // onHeightChanged. If the height already fits, as at the end of the constructor, or nobody
    // listens, the layout is redone here directly.
    if (getHeight() != kHeight && onHeightChanged) {
        onHeightChanged(kHeight);
        repaint();
    } else {
        resized();
        repaint();
    }
}

void SettingsSection::updatePageVisibility() {
    const bool p0 = currentPage == 0, p1 = currentPage == 1, p2 = currentPage == 2, p3 = currentPage == 3;
    // Every control of a page has to be in its list below. One that is left out stays visible on
    // all four pages, because nothing else hides it.
    for (juce::Component* c :
         std::initializer_list<juce::Component*>{&rateLabel, &rateHint, &bitDepthLabel, &folderLabel,
                                                 &folderPath, &rateBox, &bitDepthBox, &changeButton}) {
        c->setVisible(p0);
    }
    for (juce::Component* c :
         std::initializer_list<juce::Component*>{&preview, &previewCaption, &fullButton, &dotStyleButton}) {
        c->setVisible(p1);
    }
    for (auto* s : swatches)
        s->setVisible(p1);
    overlaySwitch.setVisible(p2);
    for (juce::Component* c :
         std::initializer_list<juce::Component*>{&daemonLabel, &daemonBox, &hotkeyLabel, &captureButton,
                                                 &resetHotkey, &hotkeyHelp, &exportButton, &uninstall}) {
        c->setVisible(p3);
    }
}

juce::String SettingsSection::kiloHertz(unsigned rate) {
    // Whole kilohertz are written without decimals, others with one: 48000 gives "48", 44100 gives
    // "44.1".
    if (rate % 1000 == 0)
        return juce::String(rate / 1000);
    return juce::String(static_cast<double>(rate) / 1000.0, 1);
}

juce::String SettingsSection::shortenFolderText(const juce::String& text) {
    // Up to 34 characters stay as they are. A longer path keeps its last two folders:
    // "~/Music/Sessions/Projects/Live/Drums" has 36 and becomes ".../Live/Drums". The result has
    // no limit of its own, so two long folder names can still exceed 34; the label then cuts them.
    if (text.length() <= 34)
        return text;
    juce::StringArray pieces;
    pieces.addTokens(text, "/\\", "");
    // A leading or doubled separator yields empty pieces, which would otherwise count as folders.
    pieces.removeEmptyStrings();
    // Text made of separators only leaves no piece to show.
    if (pieces.isEmpty())
        return text;
    if (pieces.size() == 1)
        return "..." + juce::String("/") + pieces[0];
    return "..." + juce::String("/") + pieces[pieces.size() - 2] + "/" + pieces[pieces.size() - 1];
}

void SettingsSection::update(const AppState& state) {
    // 1. Rate
    for (size_t i = 0; i < kRates.size(); ++i) {
        // The selected id is the index plus 1, as in the constructor. A rate that is not in the
        // table leaves the box on its previous choice.
        if (kRates[i] == state.recordingSampleRate) {
            rateBox.setSelectedId(static_cast<int>(i) + 1, juce::dontSendNotification);
            break;
        }
    }
    // 2. Rate hint
    const unsigned captured = state.captureSampleRate;
    const unsigned recorded = state.recordingSampleRate;
    // A captured rate of 0 leaves the hint empty. With 48000 captured and 44100 recorded it reads
    // "Converting 48 → 44.1 kHz"; with 48000 or 0 recorded it reads "48 kHz, no conversion", so a
    // recording rate of 0 counts as taking the captured one.
    if (captured == 0) {
        rateHint.setText({}, juce::dontSendNotification);
        rateHint.setColour(juce::Label::textColourId, juce::Colour(kLabelGrey));
    } else if (recorded != 0 && recorded != captured) {
        rateHint.setText("Converting " + kiloHertz(captured) + " " + juce::String::fromUTF8("\xe2\x86\x92") +
                             " " + kiloHertz(recorded) + " kHz",
                         juce::dontSendNotification);
        rateHint.setColour(juce::Label::textColourId, juce::Colour(kTextLight));
    } else {
        rateHint.setText(kiloHertz(captured) + " kHz, no conversion", juce::dontSendNotification);
        rateHint.setColour(juce::Label::textColourId, juce::Colour(kLabelGrey));
    }
    // 3. Bit depth
    if (state.recordingBitDepth == 16)
        bitDepthBox.setSelectedId(1, juce::dontSendNotification);
    else if (state.recordingBitDepth == 24)
        bitDepthBox.setSelectedId(2, juce::dontSendNotification);
    else if (state.recordingBitDepth == 32)
        bitDepthBox.setSelectedId(3, juce::dontSendNotification);
    // 4. Overlay
    overlaySwitch.setToggleState(state.showOverlay, juce::dontSendNotification);
    // 5. Indicator
    indicatorStyle = state.recordingIndicatorStyle == 1 ? 1 : 0;
    // Style and colour are both stored, because each click handler changes one of them and passes
    // the other on from here. Any style but 1 has been read as 0.
    indicatorColour = state.recordingIndicatorColour;
    setIndicator(indicatorStyle, indicatorColour);
    // 6. Daemon mode
    daemonBox.setSelectedId(state.daemonMode == kDaemonModeOnDemand ? 2 : 1, juce::dontSendNotification);
    // 7. Hotkey
    captureButton.setChord(state.hotkeyModifiers, state.hotkeyKey);
    // 8. Folder
    const auto& folder = state.recordingFolder;
    // juce::File needs an absolute path. An empty or relative one is skipped, and so is a folder
    // that does not exist: the label and recordingFolder then keep their last values.
    if (folder.is_absolute()) {
        const juce::File dir(juce::String::fromUTF8(folder.string().c_str()));
        if (dir.exists()) {
            // The full path is kept as the folder chooser's starting point; only the label gets
            // the shortened text.
            recordingFolder = dir;
            juce::String text = dir.getFullPathName();
            const auto home = juce::File::getSpecialLocation(juce::File::userHomeDirectory).getFullPathName();
            // The separator is part of the comparison, so with the home folder /home/a the path
            // /home/a/Music becomes "~/Music", while /home/ab/Music stays as it is. A home folder
            // of "/" is left out, or the root itself would read "~".
            if (home.isNotEmpty() && home != "/" && (text == home || text.startsWith(home + "/"))) {
                text = "~" + text.substring(home.length());
            }
            folderPath.setText(shortenFolderText(text), juce::dontSendNotification);
        }
    }
}

void SettingsSection::paint(juce::Graphics& g) {
    g.fillAll(juce::Colour(0xff1e1e1e));
    g.setColour(juce::Colour(0xff242426));
    g.fillRect(0, 0, kSidebarWidth, getHeight());
    g.setColour(juce::Colour(0xff3a3a3a));
    g.drawVerticalLine(kSidebarWidth, 0.0f, static_cast<float>(getHeight()));
}

void SettingsSection::resized() {
    auto sidebar = juce::Rectangle<int>(0, 0, kSidebarWidth, getHeight()).reduced(10);
    sidebar.removeFromTop(6);
    for (auto& b : sidebarButtons) {
        // Buttons are 32 high and start every 36 pixels, which leaves 4 between them.
        b->setBounds(sidebar.getX(), sidebar.getY(), 120, 32);
        sidebar.removeFromTop(36);
    }

    const auto content = getLocalBounds().withTrimmedLeft(kSidebarWidth).reduced(22, 20);
    const int cx = content.getX(), cy = content.getY(), cw = content.getWidth();
    const int controlX = cx + kLabelWidth;
    // The controls share one column to the right of the labels and stop growing at
    // kControlMaxWidth, however wide the panel is.
    const int controlW = juce::jmin(kControlMaxWidth, cw - kLabelWidth);
    auto placeRow = [&](juce::Label& label, int top) { label.setBounds(cx, top, kLabelWidth, kRowHeight); };

    // Page 0
    placeRow(rateLabel, cy);
    rateBox.setBounds(controlX, cy + 2, controlW, 24);
    rateHint.setBounds(cx + 74, cy + 30, content.getRight() - (cx + 74), 16);
    placeRow(bitDepthLabel, cy + 58);
    bitDepthBox.setBounds(controlX, cy + 58 + 2, controlW, 24);
    // Follows the bit depth row: 58 + 28 + 12 puts the folder row 98 below the top of the content.
    const int folderTop = cy + 58 + kRowHeight + 12;
    placeRow(folderLabel, folderTop);
    changeButton.setBounds(content.getRight() - 80, folderTop + 2, 80, 24);
    // The path takes what is left between the control column and the button, less a gap of 6. In a
    // narrow panel that difference can be negative, hence the lower bound of 0.
    folderPath.setBounds(controlX, folderTop, juce::jmax(0, changeButton.getX() - 6 - controlX), kRowHeight);

    // Page 1
    preview.setBounds(cx, cy, 140, 40);
    previewCaption.setBounds(cx, cy + 42, 140, 16);
    // The switch starts 154 to the right: 140 for the preview and a gap of 14. It takes the rest
    // of the row, at most 240.
    const int styleWidth = juce::jmax(0, juce::jmin(cw - 154, 240));
    const int firstHalf = styleWidth / 2;
    fullButton.setBounds(cx + 154, cy, firstHalf, 32);
    // The second half takes the remainder, so an odd width loses no pixel: 185 is split into 92
    // and 93.
    dotStyleButton.setBounds(cx + 154 + firstHalf, cy, styleWidth - firstHalf, 32);
    for (int i = 0; i < swatches.size(); ++i) {
        // Steps of 34 with swatches 26 wide leave 8 between them.
        swatches[i]->setBounds(cx + i * 34, cy + 58 + 16, 26, 28);
    }

    // Page 2
    overlaySwitch.setBounds(cx, cy, cw, 30);

    // Page 3
    placeRow(daemonLabel, cy);
    daemonBox.setBounds(controlX, cy + 2, controlW, 24);
    const int hotkeyTop = cy + kRowHeight + 12;
    placeRow(hotkeyLabel, hotkeyTop);
    // Placed before the capture button, whose width is measured up to this button's left edge.
    resetHotkey.setBounds(content.getRight() - 54, hotkeyTop + 2, 54, 24);
    captureButton.setBounds(controlX, hotkeyTop + 2,
                            juce::jmax(0, juce::jmin(kControlMaxWidth, resetHotkey.getX() - 6 - controlX)),
                            24);
    const int helpTop = hotkeyTop + kRowHeight + 12;
    hotkeyHelp.setBounds(cx, helpTop, cw, 30);
    exportButton.setBounds(cx, helpTop + 30 + 2, juce::jmin(kControlMaxWidth, cw), 24);
    // Measured from the bottom, unlike the rows above, which keeps it apart from the other
    // controls when the panel is higher.
    uninstall.setBounds(cx, content.getBottom() - 30, cw, 30);
}

void SettingsSection::chooseRecordingFolder() {
    // The dialog ends long after this method has returned, and the section may be gone by then.
    juce::Component::SafePointer<SettingsSection> self(this);
    auto done = [self](const juce::File& result) {
        auto* section = self.getComponent();
        // A cancelled dialog gives an empty File, which is ignored like anything that is not a
        // folder.
        if (section == nullptr || result == juce::File() || !result.isDirectory())
            return;
        // The choice is only reported. The label and recordingFolder change when update() brings
        // the new folder.
        if (section->onRecordingFolderChanged)
            section->onRecordingFolderChanged(result);
    };
    // If set, folderChooser replaces the JUCE dialog and gets the same completion handler, so its
    // result passes the same checks.
    if (folderChooser) {
        folderChooser(recordingFolder, std::move(done));
        return;
    }
    auto chooser =
        std::make_shared<juce::FileChooser>("Select recording folder", recordingFolder, juce::String());
    // The callback holds a reference to its own chooser. Without it the chooser would be destroyed
    // when this method returns, and the dialog would close with it.
    chooser->launchAsync(juce::FileBrowserComponent::openMode |
                             juce::FileBrowserComponent::canSelectDirectories,
                         [chooser, done](const juce::FileChooser& fc) { done(fc.getResult()); });
}

void SettingsSection::setUninstallServices(TrayAppServices* appServices, UninstallPrompts* uninstallPrompts,
                                           ElevatedLauncher* elevatedLauncher) {
    // Only the pointers are kept, so the objects must outlive their use here. Without prompts or a
    // launcher the section falls back on its own defaults; without services a completed removal
    // does not quit the tray.
    services = appServices;
    prompts = uninstallPrompts;
    launcher = elevatedLauncher;
}

void SettingsSection::runUninstaller() {
    auto* ask = prompts != nullptr ? prompts : &defaultPrompts;
    juce::Component::SafePointer<SettingsSection> self(this);
    // The answer comes through a callback, possibly after the section has been closed, so `self`
    // is checked before the removal goes on.
    ask->confirmUninstall([self](bool ok) {
        if (ok && self != nullptr)
            self->continueUninstall();
    });
}

void SettingsSection::continueUninstall() {
    auto* show = prompts != nullptr ? prompts : &defaultPrompts;
    // machineRegistry, when set, supplies the store in place of the system's one. It is read anew
    // on each attempt, so an entry that has changed since the last one is noticed.
    const auto store = machineRegistry ? machineRegistry() : os::machineRegistry();
    const auto lookup = readUninstallCommand(store);
    // A missing key and a key without a command get different messages; in both cases nothing is
    // started.
    if (lookup.status == UninstallLookup::NoKey) {
        show->showError(UninstallTexts::errorTitle(), UninstallTexts::noKey());
        return;
    }
    if (lookup.status == UninstallLookup::NoCommand) {
        show->showError(UninstallTexts::errorTitle(), UninstallTexts::noCommand());
        return;
    }
    // The stored command is one string. It is split into the program and then a list of arguments,
    // since the launcher takes a list and no shell is there to split it.
    const auto command = splitUninstallCommand(lookup.command);
    auto* start = launcher != nullptr ? launcher : &defaultLauncher;
    juce::Component::SafePointer<SettingsSection> self(this);
    const auto started =
        start->start(command.program, splitParameters(command.parameters), [self](ElevatedOutcome outcome) {
            // The outcome arrives on the launcher's thread, but components and dialogs belong to
            // the message thread. `self` is checked only there, because the section can be deleted
            // before the queued call runs.
            juce::MessageManager::callAsync([self, outcome] {
                if (self != nullptr)
                    self->finishUninstall(outcome);
            });
        });
    if (started == ElevatedLauncher::Start::NoPkexec) {
        // Nothing can ask for the password here: the terminal can.
        SPDLOG_WARN(
            "Uninstall: pkexec could not be started; told the user to remove the package from a terminal");
        show->showError(UninstallTexts::errorTitle(), UninstallTexts::noPkexec());
        return;
    }
    if (started != ElevatedLauncher::Start::Started) {
        // An empty program or a removal still running: nothing new to say; the tray keeps running.
        return;
    }
    SPDLOG_INFO("Uninstall: started the uninstaller through pkexec; the tray quits once it has run");
}

void SettingsSection::finishUninstall(ElevatedOutcome outcome) {
    // Only Completed leads to quitting. After the other outcomes the tray goes on running, and the
    // user can press the button again.
    switch (outcome.kind) {
    case ElevatedOutcome::Kind::Completed:
        SPDLOG_INFO("Uninstall: the uninstaller has run, quitting");
        if (services != nullptr)
            services->quitAfterUninstall();
        return;
    case ElevatedOutcome::Kind::Declined:
        // The person dismissed the password prompt: nothing was removed, and the tray stays as it was.
        SPDLOG_INFO("Uninstall: no administrator's password was given (pkexec {}); nothing was removed",
                    outcome.exitCode);
        return;
    case ElevatedOutcome::Kind::Refused:
        // No prompt could be shown, or the rights were refused: said, with the way that still works.
        SPDLOG_WARN("Uninstall: pkexec could not get administrator's rights (pkexec {}); nothing was removed",
                    outcome.exitCode);
        (prompts != nullptr ? prompts : &defaultPrompts)
            ->showError(UninstallTexts::errorTitle(), UninstallTexts::notAuthorised());
        return;
    case ElevatedOutcome::Kind::Failed:
        SPDLOG_WARN("Uninstall: the uninstaller failed (exit {}); the tray stays", outcome.exitCode);
        (prompts != nullptr ? prompts : &defaultPrompts)
            ->showError(UninstallTexts::errorTitle(), uninstallFailedText(outcome.exitCode));
        return;
    }
}

juce::String SettingsSection::uninstallFailedText(int exitCode) {
    // The code can also stand for a signal, as 128 plus its number: an end by signal 9 reads as
    // code 137.
    return "Kestrelux could not be removed: the uninstaller ended with code " + juce::String(exitCode) +
           ".\nTry again once no other installation or update is running.";
}

} // namespace kestrelux::tray
