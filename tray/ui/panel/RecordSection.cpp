/*
 * Draws the recording controls from AppState and passes clicks on as callbacks; the recording flag
 * itself changes only in update. That method fills the texts and decides which children are
 * visible, and resized then places what the state shows. getPreferredHeight reads the same flags,
 * so its numbers and the rows in resized have to change together, and it is right only once update
 * has run. lastFile and lastTakeSilent belong to the idle view: they keep their old values through
 * a recording, when neither the height nor the layout reads them.
 */
#include "tray/ui/panel/RecordSection.h"

#include "base/os/DesktopOpen.h"
#include "base/words/Words.h"
#include "tray/services/GlobalHotkey.h"
#include "tray/ui/panel/PanelStyle.h"
#include "tray/ui/panel/PanelText.h"
#include "ui/feedback/OpenFailure.h"

#include <algorithm>
#include <cstdio>
#include <spdlog/spdlog.h>

namespace kestrelux::tray {

namespace {

using namespace panelstyle;

constexpr juce::uint32 kIdleButton = 0xff2a2a2a;

// juce::File expects an absolute path, so an empty or relative one gives an empty File. Its
// existsAsFile is false, and update then treats it as no take at all.
juce::File asFile(const std::filesystem::path& path) {
    if (path.empty() || !path.is_absolute())
        return {};
    return juce::File(utf8(path.string()));
}

} // namespace

// With the home folder /home/u, the folder /home/u/Music/Kestrelux reads "Saves to
// ~/Music/Kestrelux".
juce::String RecordSection::savesToText(const std::filesystem::path& folder) {
    const auto home =
        juce::File::getSpecialLocation(juce::File::userHomeDirectory).getFullPathName().toStdString();
    return "Saves to " + utf8(homeRelative(folder.string(), home));
}

// The reveal button calls revealer without testing it, and an empty std::function throws when
// called, so the default has to be in place here.
RecordSection::RecordSection(AppState& state, Revealer reveal) : revealer(std::move(reveal)), meter(state) {
    if (!revealer)
        revealer = [](const std::filesystem::path& path) { return os::revealInFileManager(path); };

    recordButton.setColour(juce::TextButton::buttonColourId, juce::Colour(kIdleButton));
    recordButton.setColour(juce::TextButton::textColourOffId, juce::Colour(kPrimary));
    recordButton.setColour(juce::TextButton::textColourOnId, juce::Colours::white);
    // One button serves both ways: the flag is read at the click, not when the handler is set.
    recordButton.onClick = [this] {
        if (recording) {
            if (onStop)
                onStop();
        } else if (onRecord) {
            onRecord();
        }
    };
    addAndMakeVisible(recordButton);

    // Discard deletes the take for good: an outline far from Stop, and a second click to confirm.
    discardButton.onClick = [this] {
        // The order of the tests matters: outside a recording the click never reaches discardStep,
        // so it cannot arm it, and onDiscard is looked at only after the confirming click.
        if (recording && discardStep.click() && onDiscard)
            onDiscard();
    };
    addChildComponent(discardButton);

    // The hint lies over the right end of the record button, so it is added after it and lets
    // clicks through; otherwise that part of the button would be dead.
    style(hotkeyHint, 11.0f, kSecondary, juce::Justification::centredRight, juce::Font::bold);
    hotkeyHint.setInterceptsMouseClicks(false, false);
    addAndMakeVisible(hotkeyHint);

    style(recLabel, 13.0f, kRed, juce::Justification::centredLeft);
    style(timeLabel, 13.0f, kPrimary, juce::Justification::centred);
    style(sizeLabel, 11.0f, kSecondary, juce::Justification::centredLeft);
    // addChildComponent leaves a child hidden, so the recording row stays away until update shows
    // it.
    addChildComponent(recLabel);
    addChildComponent(timeLabel);
    addChildComponent(sizeLabel);

    style(savesToLabel, 10.0f, kSecondary, juce::Justification::centred);
    // A first text for the time before update knows a folder. Nothing here creates this folder or
    // checks that it exists.
    const auto music =
        juce::File::getSpecialLocation(juce::File::userMusicDirectory).getChildFile("Kestrelux");
    savesToLabel.setText(savesToText(music.getFullPathName().toStdString()), juce::dontSendNotification);
    addAndMakeVisible(savesToLabel);

    style(fileLabel, 10.0f, kSecondary, juce::Justification::centredLeft);
    addChildComponent(fileLabel);
    revealButton.setButtonText(words::showInFileManager());
    revealButton.setColour(juce::TextButton::buttonColourId, juce::Colours::transparentBlack);
    revealButton.setColour(juce::TextButton::textColourOffId, juce::Colour(kAccent));
    revealButton.onClick = [this] {
        // The take may have been moved or deleted since the last update, so the disk is asked
        // again at the click.
        if (!lastFile.existsAsFile())
            return;
        if (!revealer(std::filesystem::path(lastFile.getFullPathName().toStdString()))) {
            SPDLOG_WARN("RecordSection: could not show {} in the file manager",
                        lastFile.getFullPathName().toStdString());
            // The message names the folder and not the take, since the folder is what the user can
            // still open by hand.
            feedback::showOpenFailure(revealButton, feedback::OpenKind::Folder,
                                      lastFile.getParentDirectory().getFullPathName().toStdString());
        }
    };
    addChildComponent(revealButton);

    style(silentTakeLabel, 13.0f, kOrange, juce::Justification::topLeft, juce::Font::bold);
    style(silentTakeHint, 11.0f, kSecondary, juce::Justification::topLeft);
    addChildComponent(silentTakeLabel);
    addChildComponent(silentTakeHint);

    addChildComponent(meter);
}

// Runs with AppState::lock held, as the header asks, and sets every child for the current mode, so
// it can be called at any time and in any order of states.
void RecordSection::update(const AppState& state) {
    recording = state.recording;

    const auto chord =
        utf8(GlobalHotkey::describeChord(static_cast<int>(state.hotkeyModifiers), state.hotkeyKey));
    hotkeyHint.setText(chord, juce::dontSendNotification);
    hotkeyHint.setVisible(!recording && chord.isNotEmpty());

    meter.setVisible(recording);
    meter.setActive(recording);

    if (recording) {
        recordButton.setButtonText("Stop");
        recordButton.setColour(juce::TextButton::buttonColourId, juce::Colour(kRed));
        recordButton.setColour(juce::TextButton::textColourOffId, juce::Colours::white);
        recLabel.setText("REC", juce::dontSendNotification);
        recLabel.setVisible(true);
        // The time the file holds; "Starting…" while the daemon has not delivered its first audio.
        timeLabel.setText(state.recordingStarting ? juce::String::fromUTF8("Starting\xe2\x80\xa6")
                                                  : utf8(elapsedText(state.recordingSeconds)),
                          juce::dontSendNotification);
        timeLabel.setVisible(true);
        sizeLabel.setText(utf8(sizeText(state.recordingBytes)), juce::dontSendNotification);
        sizeLabel.setVisible(true);
        discardButton.setVisible(true);
        // The list mixes labels and a button, so each pointer is cast to the common base for the
        // initializer list to have one type.
        for (juce::Component* c :
             {static_cast<juce::Component*>(&silentTakeLabel), static_cast<juce::Component*>(&silentTakeHint),
              static_cast<juce::Component*>(&savesToLabel), static_cast<juce::Component*>(&fileLabel),
              static_cast<juce::Component*>(&revealButton)})
            c->setVisible(false);
    } else {
        // A first click on Discard must not outlive its take, or one click would delete the next
        // one.
        discardStep.disarm();
        recordButton.setButtonText("Record to File");
        recordButton.setColour(juce::TextButton::buttonColourId, juce::Colour(kIdleButton));
        recordButton.setColour(juce::TextButton::textColourOffId, juce::Colour(kPrimary));
        for (juce::Component* c :
             {static_cast<juce::Component*>(&recLabel), static_cast<juce::Component*>(&timeLabel),
              static_cast<juce::Component*>(&sizeLabel), static_cast<juce::Component*>(&discardButton)})
            c->setVisible(false);

        // The core keeps the warning until the next take starts (the one-shot flag is gone by now).
        lastTakeSilent = state.silentTakeWarning;
        if (lastTakeSilent) {
            char peak[32];
            // One decimal is kept: a peak of -63.27 reads "-63.3". snprintf cuts at the buffer's
            // size instead of writing past it.
            std::snprintf(peak, sizeof peak, "%.1f", static_cast<double>(state.lastTakePeakDb));
            silentTakeLabel.setText("No audio in that take (peak " + juce::String(peak) + " dBFS)",
                                    juce::dontSendNotification);
            silentTakeHint.setText("Check that something was playing, and that Kestrelux is capturing your "
                                   "current output device.",
                                   juce::dontSendNotification);
        }
        silentTakeLabel.setVisible(lastTakeSilent);
        silentTakeHint.setVisible(lastTakeSilent);

        const auto notice = utf8(state.saveLocationNotice);
        const auto take = asFile(state.lastTakeFile);
        // With a take on disk the file row replaces the "Saves to" line, and savesToLabel appears
        // under it only to carry a notice. A path whose file is gone falls to the other branch.
        if (take.existsAsFile()) {
            lastFile = take;
            fileLabel.setText(take.getFileName(), juce::dontSendNotification);
            fileLabel.setVisible(true);
            revealButton.setVisible(true);
            if (notice.isNotEmpty())
                savesToLabel.setText(notice, juce::dontSendNotification);
            savesToLabel.setVisible(notice.isNotEmpty());
        } else {
            // An older take kept here would still size the section for a file row it no longer shows.
            lastFile = juce::File();
            fileLabel.setVisible(false);
            revealButton.setVisible(false);
            if (notice.isNotEmpty()) {
                savesToLabel.setText(notice, juce::dontSendNotification);
            } else {
                std::error_code ec;
                // The error_code form returns false on a file system error instead of throwing. If
                // the folder is empty or not a directory, the label keeps the text it had.
                if (!state.recordingFolder.empty() &&
                    std::filesystem::is_directory(state.recordingFolder, ec))
                    savesToLabel.setText(savesToText(state.recordingFolder), juce::dontSendNotification);
            }
            savesToLabel.setVisible(true);
        }
    }
    // Visibility may have changed while the size did not, and JUCE calls resized only for a new
    // size, so the children are placed again here.
    resized();
}

int RecordSection::getPreferredHeight() const {
    if (recording)
        return 60;
    // The rows of resized plus a little room: the button and the folder line take 26 + 2 + 14 = 42
    // of 44, the button and the file row 26 + 2 + 20 = 48 of 56. The silent-take warning takes 5 +
    // 17 + 30 = 52 and adds 54 to either. A notice under the file row is 2 + 14 = 16 more.
    int height = hasLastFile() ? (lastTakeSilent ? 110 : 56) : (lastTakeSilent ? 98 : 44);
    if (noticeUnderFile())
        height += 16;
    return height;
}

void RecordSection::resized() {
    auto r = getLocalBounds();
    const int w = getWidth();
    if (recording) {
        auto row = r.removeFromTop(22);
        recLabel.setBounds(row.removeFromLeft(32));
        timeLabel.setBounds(row.removeFromLeft(44));
        sizeLabel.setBounds(row.removeFromLeft(60));
        row.removeFromLeft(6);
        // Centres the bar in the row: of 22 pixels, 8 go above and 8 below, which leaves a bar 6
        // high.
        meter.setBounds(row.withTrimmedTop(8).withHeight(std::max(row.getHeight() - 16, 0)));
        r.removeFromTop(4);
        auto buttons = r.removeFromTop(28);
        // Stop is cut off first, so Discard gets its width from what remains. At a width of 250
        // that is 166: Discard takes 104 and 62 stay empty between the two; in a narrow row at
        // least 12 do.
        recordButton.setBounds(buttons.removeFromRight(84));
        // Discard at the other end of the row, never a neighbour of Stop.
        discardButton.setBounds(buttons.removeFromLeft(std::min(buttons.getWidth() - 12, 104)));
        return;
    }
    auto row = r.removeFromTop(26);
    recordButton.setBounds(row.reduced(0, 2));
    if (hotkeyHint.isVisible()) {
        // The hint ends 6 pixels inside the button's right edge: with a span of 66 it starts 60
        // from the edge and is 54 wide.
        const int span = std::min(w, 66);
        hotkeyHint.setBounds(row.getRight() - span + 6, row.getY() + 4, span - 12, 18);
    }
    if (hasLastFile() && fileLabel.isVisible()) {
        r.removeFromTop(2);
        auto fileRow = r.removeFromTop(20);
        // The last 100 pixels of the row are kept for the reveal button, however long the file
        // name is.
        fileLabel.setBounds(fileRow.removeFromLeft(std::min(fileRow.getWidth(), w - 100)));
        revealButton.setBounds(fileRow);
        if (savesToLabel.isVisible()) {
            r.removeFromTop(2);
            savesToLabel.setBounds(r.removeFromTop(14));
        }
    } else {
        r.removeFromTop(2);
        savesToLabel.setBounds(r.removeFromTop(14));
    }
    // The warning comes last, because its top depends on which of the rows above were taken from
    // r.
    if (silentTakeLabel.isVisible()) {
        r.removeFromTop(5);
        silentTakeLabel.setBounds(r.removeFromTop(17));
        silentTakeHint.setBounds(r.removeFromTop(30));
    }
}

} // namespace kestrelux::tray
