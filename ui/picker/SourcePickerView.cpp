/*
 * Turns the current recording choice into a page of rows and feeds clicks, scan results and polled
 * state back into it. Most actions take the same path: change the fields, call the matching hook,
 * then rebuildRows(), which has planPage() lay out a snapshot from pageState() and makes a
 * component for each planned row. open() fills the fields and starts the scan and the timer;
 * close() stops both. Rows and plan are replaced as a whole, so raw pointers into them last only
 * until the next rebuild. Callbacks that may outlive the view go through self_.
 */
#include "ui/picker/SourcePickerView.h"

#include "ui/picker/PickerRows.h"

#include <algorithm>
#include <cmath>

namespace kestrelux::picker {

namespace {

// Deletes the rows of a discarded page once the current event has finished, so a rebuild may run
// from inside a row's own callback.
void deleteLater(std::vector<std::unique_ptr<juce::Component>> old) {
    // With nothing to delete, no message is posted.
    if (old.empty()) {
        return;
    }
    // callAsync takes a std::function, which must be copyable, and a vector of unique_ptr is not.
    // The shared holder makes the lambda copyable while the rows keep one owner.
    auto holder = std::make_shared<std::vector<std::unique_ptr<juce::Component>>>(std::move(old));
    juce::MessageManager::callAsync([holder] { holder->clear(); });
}

} // namespace

// Builds the fixed frame around the rows; the rows themselves come from rebuildRows().
SourcePickerView::SourcePickerView()
    : summaryBar(std::make_unique<SummaryBar>()), page(std::make_unique<Page>()),
      self_(std::make_shared<SourcePickerView*>(this)) {
    titleLabel.setText("What to record", juce::dontSendNotification);
    titleLabel.setFont(juce::Font(17.0f, juce::Font::bold));
    titleLabel.setColour(juce::Label::textColourId, juce::Colour(0xfff2f2f7));
    doneButton.setButtonText("Done");
    doneButton.setColour(juce::TextButton::buttonColourId, juce::Colour(0xff0a84ff));
    doneButton.setColour(juce::TextButton::buttonOnColourId, juce::Colour(0xff0a84ff));
    doneButton.setColour(juce::TextButton::textColourOffId, juce::Colours::white);
    doneButton.setColour(juce::TextButton::textColourOnId, juce::Colours::white);
    doneButton.setColour(juce::ComboBox::outlineColourId, juce::Colours::transparentBlack);
    doneButton.setComponentID("done");
    // The hook is looked up at the click, so the host may assign it after construction.
    doneButton.onClick = [this] {
        if (onDone) {
            onDone();
        }
    };
    captionLabel.setFont(juce::Font(13.0f));
    summaryBar->setComponentID("summary");
    captionLabel.setComponentID("caption");
    captionLabel.setColour(juce::Label::textColourId, juce::Colour(0xffa3a3a9));
    addAndMakeVisible(titleLabel);
    addAndMakeVisible(doneButton);
    addAndMakeVisible(*summaryBar);
    addAndMakeVisible(captionLabel);
    addAndMakeVisible(viewport);
    // The false leaves ownership with the unique_ptr; the viewport must not delete the page.
    viewport.setViewedComponent(page.get(), false);
    viewport.setScrollBarsShown(true, false);
    // With no lister set, open() installs audioAppLister() unless the host has supplied its own by
    // then.
    scanThread.setLister(nullptr);
}

// Clears the shared pointer before anything is torn down, so messages already in the queue find
// null and do nothing when they run.
SourcePickerView::~SourcePickerView() {
    *self_ = nullptr;
    scanThread.stop();
    stopTimer();
    // These raw pointers refer to components owned by rows, so they are dropped before the rows
    // are freed.
    appRows.clear();
    devicePickerRow = nullptr;
    // Detaches the page while both it and the viewport still exist.
    viewport.setViewedComponent(nullptr, false);
    for (auto& row : rows) {
        page->removeChildComponent(row.get());
    }
    rows.clear();
}

juce::Component& SourcePickerView::pageComponent() {
    return *page;
}

// Replaces the working copy with the host's choice and the stored input settings, then draws the
// page and starts the background work. The hooks that report changes are not called for these
// values, since they come from the host.
void SourcePickerView::open(bool chooseApps, const std::vector<identity::ChosenApp>& chosen, bool on,
                            const std::string& id, bool system) {
    inputOn = on;
    inputId = id;
    const identity::SourceSelection stored = identity::loadSourceSelection(env_);
    // The input follows the system default when it was chosen without an id, also while it is off:
    // switching it on again must follow the default too.
    inputFollowsDefault = id.empty() && (on || !stored.inputName.empty());
    // When the hook is set, its answer replaces the flag; otherwise the value the host assigned
    // stands.
    if (echoCancellationAvailable) {
        echoAvailable = echoCancellationAvailable();
    }
    if (echoAvailable) {
        echoCancellationOn = stored.inputEchoCancel;
    }
    inputGain = stored.inputGain;
    // The finite test comes first because std::clamp passes NaN through. NaN becomes 0, and 250
    // becomes 100.
    if (offsetsEnabled) {
        inputOffsetMs =
            std::clamp(std::isfinite(stored.inputOffsetMs) ? stored.inputOffsetMs : 0.0f, -100.0f, 100.0f);
    }
    inputLevel = 0.0f;
    livePresent_ = false;
    inputProblem.clear();
    // Reads the problem before the first rebuild, so the page shows it at once instead of being
    // rebuilt on the first timer tick.
    if (inputLive && inputOn) {
        inputProblem = inputLive().problem;
    }
    // At least one source must be on: if both arrive as off, the system mix is shown as on.
    systemOn = system || !inputOn;
    // The mode is the segment the user sees; active also requires at least one chosen application.
    // They are equal here, but part when "Choose apps" is picked with nothing to choose from
    // memory.
    chooseAppsMode = chooseAppsActive = chooseApps && !chosen.empty();
    // Kept even when the page opens on "All apps", so that chooseSegment(1) can restore the list.
    rememberedApps = chosen;
    chosenApps = chooseAppsActive ? chosen : std::vector<identity::ChosenApp>{};
    otherAppsExpanded = false;
    inputDevices = listInputs ? listInputs() : std::vector<InputDevice>{};

    // Comes first because the row widths are derived from the viewport's width.
    resized();
    updateSummaryText();
    updateCaption();
    rebuildRows();
    viewport.setViewPosition(0, 0);

    if (!scanThread.hasLister()) {
        scanThread.setLister(audioAppLister());
    }
    // The callback only moves the list into a message. The view pointer is read inside that
    // message, on the thread that also destroys the view, so the check and the use cannot be split
    // by the destructor.
    scanThread.start(
        [self = self_](std::vector<apps::AudioApp> list) {
            auto shared = std::make_shared<std::vector<apps::AudioApp>>(std::move(list));
            juce::MessageManager::callAsync([self, shared] {
                if (auto* view = *self) {
                    view->applyAppList(std::move(*shared));
                }
            });
        },
        1500, true);
    startTimerHz(20);
}

// Stops the background work only. The fields and rows stay as they are, and open() starts the scan
// and timer again.
void SourcePickerView::close() {
    scanThread.stop();
    stopTimer();
}

void SourcePickerView::setExcludedApps(std::vector<uint32_t> pids, juce::String reason) {
    excludedPids = std::move(pids);
    excludedReason = std::move(reason);
    rebuildRows();
}

void SourcePickerView::paint(juce::Graphics& g) {
    g.fillAll(juce::Colour(0xff1e1e1e));
}

// Stacks the parts from top to bottom, with a 14 pixel margin on each side of the summary and the
// viewport.
void SourcePickerView::resized() {
    const auto b = getLocalBounds();
    const int x = b.getX(), w = b.getWidth();
    int y = b.getY();
    int remaining = b.getHeight();
    const int d = std::max(0, w - 28);
    const int bw = std::min(d, 70);
    // Hands out height until none is left, so a short view yields empty parts instead of negative
    // sizes. With a height of 100 and the 42 pixel summary, 8 pixels remain, take(12) returns 8
    // and everything after it gets 0.
    const auto take = [&](int h) {
        const int got = std::clamp(h, 0, std::max(0, remaining));
        remaining -= got;
        return got;
    };
    y += take(10);
    const int titleH = take(32);
    // The title ends where the button begins. For a width of 400, d is 372 and bw is 70: the title
    // runs from 10 to 316, and the button starts at 14 + 372 - 70 = 316.
    titleLabel.setBounds(x + 10, y, std::max(0, d - bw + 4), titleH);
    doneButton.setBounds(x + 14 + d - bw, y + 1, bw, std::min(30, titleH));
    y += titleH;
    y += take(8);
    const int summaryH = take(picker::isNarrow(w) ? 60 : 42);
    summaryBar->setBounds(x + 14, y, d, summaryH);
    y += summaryH;
    y += take(12);
    // The space below the viewport is reserved first, so the viewport gets exactly what remains.
    // With a height of 500 and the 42 pixel summary, 396 are left at this point and the viewport
    // gets 362.
    const int bottom = take(10);
    const int captionH = take(20);
    const int gap = take(4);
    const int viewportH = std::max(0, remaining);
    viewport.setBounds(x + 14, y, d, viewportH);
    captionLabel.setBounds(x + 14, y + viewportH + gap, d, captionH);
    // The bottom margin takes effect only through the height it removed from the remainder.
    juce::ignoreUnused(bottom);
    // Rows have fixed bounds from the plan, so a new width needs a new plan.
    rebuildRows();
}

juce::String SourcePickerView::summaryPlainText() const {
    return summaryBar->text.getText();
}

// Returns the first match or nullptr. The pointer must not be kept across a rebuild, which
// replaces the rows.
juce::Component* SourcePickerView::findRow(const juce::String& id) const {
    for (const auto& row : rows) {
        if (row->getComponentID() == id) {
            return row.get();
        }
    }
    return nullptr;
}

// Copies everything the planner needs, so planPage() works from values and not from the view.
picker::PageState SourcePickerView::pageState() const {
    picker::PageState s;
    s.viewWidth = getWidth();
    // Must match the page width set in rebuildRows(), or the rows would not fit the page. The
    // scroll bar's width is always set aside: a viewport of 372 with a bar of 8 gives 360.
    s.rowWidth = std::max(100, viewport.getWidth() - viewport.getScrollBarThickness() - 4);
    // Says whether the host offers inputs at all, not whether a device was found.
    s.hasInputs = static_cast<bool>(listInputs);
    s.systemOn = systemOn;
    s.inputOn = inputOn;
    s.chooseAppsMode = chooseAppsMode;
    s.chosenApps = chosenApps;
    s.scannedApps = scannedApps;
    s.excludedPids = excludedPids;
    s.excludedReason = excludedReason.toStdString();
    s.otherAppsExpanded = otherAppsExpanded;
    s.deviceListExpanded = deviceListExpanded;
    s.virtualDevicesExpanded = virtualDevicesExpanded;
    s.accessState = accessState;
    s.inputDevices = inputDevices;
    s.inputId = inputId;
    s.inputFollowsDefault = inputFollowsDefault;
    s.inputProblem = inputProblem;
    s.inputGain = inputGain;
    s.inputOffsetMs = inputOffsetMs;
    s.offsetsEnabled = offsetsEnabled;
    s.echoAvailable = echoAvailable;
    s.echoCancellationOn = echoCancellationOn;
    return s;
}

// Makes the component for one planned row and wires its callbacks to the actions. It reads
// applications and devices from plan_ by index, so plan_ must already be the plan that r belongs
// to. The flags and value of a RowPlan mean different things for each kind. Bounds and parent are
// set by rebuildRows().
std::unique_ptr<juce::Component> SourcePickerView::makeRow(const picker::RowPlan& r) {
    using picker::RowKind;
    switch (r.kind) {
    case RowKind::StripHeader: {
        auto h = std::make_unique<StripHeader>(
            r.isInput, r.flagA, r.flagB, r.flagC, u8(r.title), u8(r.subtitle),
            r.isInput ? std::function<void()>([this] { setInputOn(!inputOn); })
                      : std::function<void()>([this] { setSystemOn(!systemOn); }));
        h->setComponentID(r.isInput ? "inputHeader" : "systemHeader");
        return h;
    }
    case RowKind::Segmented: {
        auto s = std::make_unique<Segmented>(juce::StringArray{"All apps", "Choose apps"}, r.count,
                                             [this](int i) { chooseSegment(i); });
        s->setComponentID("segmented");
        return s;
    }
    case RowKind::GroupHeader: {
        // Stays empty for a group with neither action, which then has nothing to call on a click.
        std::function<void()> click;
        if (r.action == picker::GroupAction::OtherApps) {
            click = [this] {
                otherAppsExpanded = !otherAppsExpanded;
                postRebuild();
            };
        } else if (r.action == picker::GroupAction::VirtualDevices) {
            click = [this] {
                virtualDevicesExpanded = !virtualDevicesExpanded;
                postRebuild();
            };
        }
        auto g = std::make_unique<GroupHeader>(u8(r.title), r.count, r.flagA, r.flagB, std::move(click));
        g->setComponentID("group:" + u8(r.title));
        return g;
    }
    case RowKind::AppRow: {
        // This reference ends with the current plan, so the callbacks below capture copies of the
        // application or its identity.
        const apps::AudioApp& app = plan_.apps[static_cast<size_t>(r.index)];
        auto row = std::make_unique<Row>(
            app, r.flagA, r.value, [this, app](bool checked) { setAppChosen(app, checked); },
            [this, id = app.identity](float gain) { setAppGain(id, gain); },
            [this](bool active) { sliderDragging = active; }, r.note);
        row->locked = r.flagB;
        if (row->locked) {
            row->setMouseCursor(juce::MouseCursor::NormalCursor);
        }
        // Remembered so that the timer can animate the row without searching the page.
        appRows.push_back(row.get());
        return row;
    }
    case RowKind::Note: {
        auto n = std::make_unique<Note>(u8(r.title), r.flagA);
        n->setComponentID(r.flagA ? "warning" : "note");
        return n;
    }
    case RowKind::PermissionCard: {
        auto c = std::make_unique<PermissionCard>(r.flagA, permissionSubject, [this] { askForAccess(); });
        c->setComponentID("permissionCard");
        return c;
    }
    case RowKind::DevicePicker: {
        // Null when the plan has no device for this row; otherwise it points into plan_, so it is
        // good only until the next plan.
        const InputDevice* device = r.hasDevice ? &plan_.devices[static_cast<size_t>(r.index)] : nullptr;
        auto p = std::make_unique<DevicePicker>(device, r.flagA, true, [this] {
            deviceListExpanded = !deviceListExpanded;
            postRebuild();
        });
        p->setComponentID("devicePicker");
        if (inputLive) {
            devicePickerRow = p.get();
            // No meter while the input is not being recorded (a rebuild never shows an empty bar).
            p->setLevel(livePresent_ ? inputLevel : -1.0f);
        }
        return p;
    }
    case RowKind::DeviceRow: {
        // A copy, because the click handler rebuilds the page and thereby replaces plan_ while the
        // device is still in use.
        const InputDevice device = plan_.devices[static_cast<size_t>(r.index)];
        auto d = std::make_unique<DeviceRow>(device, r.flagA, [this, device] {
            // Folds the list before selecting, so the rebuild inside selectInputDevice() already
            // shows it closed. The posted rebuild covers a click on the current device, where that
            // method returns early.
            deviceListExpanded = false;
            selectInputDevice(device);
            postRebuild();
        });
        d->setComponentID("device:" + u8(device.id));
        return d;
    }
    case RowKind::LevelRow:
        return std::make_unique<LevelRow>(
            r.value,
            [this](float v) {
                // No rebuild here: it would replace the slider while the user is still dragging
                // it.
                inputGain = v;
                if (setInputGain) {
                    setInputGain(v);
                }
            },
            [this](bool active) { sliderDragging = active; });
    case RowKind::OffsetRow:
        return std::make_unique<OffsetRow>(
            r.value,
            [this](float v) {
                inputOffsetMs = v;
                if (setInputOffset) {
                    setInputOffset(v);
                }
            },
            [this](bool active) { sliderDragging = active; });
    case RowKind::CheckOption: {
        auto o = std::make_unique<CheckOption>(u8(r.title), u8(r.subtitle), r.flagA, [this] {
            // Flips the view's own state first, so the hook and the later rebuild see the same
            // value.
            echoCancellationOn = !echoCancellationOn;
            if (setEchoCancellation) {
                setEchoCancellation(echoCancellationOn);
            }
            postRebuild();
        });
        o->setComponentID("echoOption");
        return o;
    }
    }
    // A kind without a case yields no component, and rebuildRows() skips it.
    return nullptr;
}

// Discards all rows and makes them anew from the current fields. It may be called from a row's own
// callback, because the old rows are detached now but deleted only after the event.
void SourcePickerView::rebuildRows() {
    ++rebuilds_;
    // Cleared before the rows go, so the timer never reaches a discarded row.
    appRows.clear();
    devicePickerRow = nullptr;
    for (auto& row : rows) {
        page->removeChildComponent(row.get());
    }
    deleteLater(std::move(rows));
    // A moved-from vector is only guaranteed to be valid, not empty, so it is cleared explicitly
    // before being refilled.
    rows.clear();
    page->cards.clear();
    // Read before the snapshot, so the plan uses the current access. The timer later compares
    // against this value to notice a change.
    accessState = inputAccess ? inputAccess() : 0;
    updateSummaryText();

    // Stored in the member before the loop, because makeRow() looks up its applications and
    // devices there.
    plan_ = picker::planPage(pageState());
    for (const auto& r : plan_.rows) {
        auto row = makeRow(r);
        if (!row) {
            continue;
        }
        row->setBounds(r.x, r.y, r.width, r.height);
        page->addAndMakeVisible(*row);
        rows.push_back(std::move(row));
    }
    for (const auto& c : plan_.cards) {
        page->cards.emplace_back(c.x, c.y, c.width, c.height);
    }
    const int w = std::max(100, viewport.getWidth() - viewport.getScrollBarThickness() - 4);
    // The page fills the viewport even when the rows are short: a plan of 200 in a viewport of 362
    // gives a page of 362.
    page->setSize(w, std::max(plan_.height, viewport.getHeight()));
    page->repaint();
}

// Rebuilds after the current event, for callbacks that only changed a field. The message does
// nothing if the view has been destroyed meanwhile.
void SourcePickerView::postRebuild() {
    juce::MessageManager::callAsync([self = self_] {
        if (auto* view = *self) {
            view->rebuildRows();
        }
    });
}

// Uses chooseAppsActive, while the caption uses chooseAppsMode: the summary follows the choice in
// effect, the caption follows the selected segment.
void SourcePickerView::updateSummaryText() {
    const auto runs = picker::summaryRuns(systemOn, inputOn, chooseAppsActive, chosenApps,
                                          picker::summaryInputName(inputDevices, inputId));
    juce::AttributedString text;
    text.setJustification(juce::Justification::centredLeft);
    text.setWordWrap(juce::AttributedString::byWord);
    for (const auto& run : runs) {
        text.append(u8(run.text), run.bold ? juce::Font(14.0f, juce::Font::bold) : juce::Font(14.0f),
                    juce::Colour(run.bold ? 0xfff2f2f7 : 0xffb9b9bf));
    }
    summaryBar->text = text;
    summaryBar->repaint();
}

void SourcePickerView::updateCaption() {
    captionLabel.setText(u8(picker::captionText(sharedWith.toStdString(), chooseAppsMode, systemOn)),
                         juce::dontSendNotification);
}

// Selects a device and also switches the input on. Picking the current device while the input is
// off therefore still counts as a change; picking it while on does nothing.
void SourcePickerView::selectInputDevice(const InputDevice& device) {
    if (inputOn && device.id == inputId) {
        return;
    }
    inputOn = true;
    inputId = device.id;
    // An empty id stands for the system default, not for a missing device.
    inputFollowsDefault = device.id.empty();
    if (onInputChanged) {
        onInputChanged(true, device.id, device.name);
    }
    updateSummaryText();
    rebuildRows();
}

// Switching on goes through selectInputDevice(), which reports and redraws; switching off is
// handled here.
void SourcePickerView::setInputOn(bool on) {
    if (on == inputOn) {
        return;
    }
    if (on) {
        if (inputFollowsDefault) {
            selectInputDevice(picker::systemDefaultEntry(inputDevices));
            return;
        }
        // May find no device, in which case the input stays off and no hook is called.
        const auto* device = picker::deviceForSwitchOn(inputDevices, inputId);
        if (!device) {
            return;
        }
        // Passes a copy, so the device stays valid even if a hook called on the way replaces
        // inputDevices.
        selectInputDevice(InputDevice(*device));
        return;
    }
    // inputId is kept, so switching on again can look for the same device.
    inputOn = false;
    if (onInputChanged) {
        onInputChanged(false, inputId, std::string());
    }
    // Keeps one source on: with the system mix already off, switching the input off turns the mix
    // on. The host hears about the input first, then the system mix.
    if (!systemOn) {
        systemOn = true;
        if (onSystemAudioToggled) {
            onSystemAudioToggled(true);
        }
    }
    updateSummaryText();
    updateCaption();
    rebuildRows();
}

void SourcePickerView::setSystemOn(bool on) {
    if (on == systemOn) {
        return;
    }
    if (systemOn && !inputOn) {
        return; // nothing would be recorded
    }
    systemOn = on;
    if (onSystemAudioToggled) {
        onSystemAudioToggled(systemOn);
    }
    updateSummaryText();
    updateCaption();
    rebuildRows();
}

// Index 1 selects "Choose apps"; other values select "All apps". The chosen list is not cleared on
// the way back to "All apps", so returning restores it.
void SourcePickerView::chooseSegment(int index) {
    if (index == 1) {
        chooseAppsMode = true;
        if (chosenApps.empty()) {
            chosenApps = rememberedApps;
        }
        // With no application to restore, the segment changes on screen but the host is not told.
        // The choice takes effect when setAppChosen() adds the first application.
        chooseAppsActive = !chosenApps.empty();
        if (chooseAppsActive) {
            if (onChooseAppsToggled) {
                onChooseAppsToggled(true);
            }
            if (onChosenAppsChanged) {
                onChosenAppsChanged(chosenApps);
            }
        }
    } else {
        chooseAppsMode = false;
        chooseAppsActive = false;
        if (onChooseAppsToggled) {
            onChooseAppsToggled(false);
        }
    }
    updateSummaryText();
    updateCaption();
    rebuildRows();
}

void SourcePickerView::setAppChosen(const apps::AudioApp& app, bool checked) {
    if (checked) {
        // Keeps identities unique when an application that is already chosen is checked again.
        const bool present =
            std::any_of(chosenApps.begin(), chosenApps.end(),
                        [&](const identity::ChosenApp& c) { return c.identity == app.identity; });
        if (!present) {
            chosenApps.push_back({app.identity, app.name, 1.0f});
        }
    } else {
        std::erase_if(chosenApps, [&](const identity::ChosenApp& c) { return c.identity == app.identity; });
    }
    const bool wasActive = chooseAppsActive;
    // Choosing is active exactly while the list is not empty. The toggle hook fires only when that
    // changes: true on the first application checked, false on the last one unchecked, but not
    // when going from one to two.
    chooseAppsActive = !chosenApps.empty();
    rememberedApps = chosenApps;
    if (chooseAppsActive != wasActive && onChooseAppsToggled) {
        onChooseAppsToggled(chooseAppsActive);
    }
    updateSummaryText();
    updateCaption();
    if (onChosenAppsChanged) {
        onChosenAppsChanged(chosenApps);
    }
    rebuildRows();
}

// Reports the new gain without a rebuild, which would replace the slider that sent it.
void SourcePickerView::setAppGain(const std::string& identity, float gain) {
    for (auto& c : chosenApps) {
        if (c.identity == identity) {
            c.gain = gain;
        }
    }
    if (onChosenAppsChanged) {
        onChosenAppsChanged(chosenApps);
    }
}

// Takes over a new scan and refreshes the names of chosen applications, matching them by identity.
// An empty scanned name never overwrites a known one.
void SourcePickerView::applyAppList(std::vector<apps::AudioApp> list) {
    scannedApps = std::move(list);
    bool renamed = false;
    for (auto& c : chosenApps) {
        for (const auto& app : scannedApps) {
            if (app.identity == c.identity && !app.name.empty() && app.name != c.name) {
                c.name = app.name;
                renamed = true;
            }
        }
    }
    // A rebuild now would take the slider from under the pointer. The new list is already stored,
    // so the next rebuild shows it.
    if (sliderDragging) {
        return;
    }
    if (renamed && onChosenAppsChanged) {
        onChosenAppsChanged(chosenApps);
    }
    rebuildRows();
}

void SourcePickerView::askForAccess() {
    // Once access is denied, the settings are opened instead of sending another request.
    if (inputAccess && inputAccess() == picker::AccessDenied) {
        if (openInputPrivacySettings) {
            openInputPrivacySettings();
        }
        return;
    }
    if (requestInputAccess) {
        // The answer's value is ignored because rebuildRows() reads the access state again. It may
        // arrive after the view is gone, hence self_.
        requestInputAccess([self = self_](bool) {
            if (auto* view = *self) {
                view->rebuildRows();
            }
        });
    }
}

void SourcePickerView::timerCallback() {
    // At 20 ticks a second, 40 ticks make the device poll run about every two seconds. The counter
    // keeps rising during a drag, so an overdue poll runs on the first tick after release.
    if (++tickCount >= 40 && !sliderDragging && listInputs) {
        tickCount = 0;
        const size_t before = inputDevices.size();
        inputDevices = listInputs();
        const int access = inputAccess ? inputAccess() : 0;
        if (inputDevices.size() != before || access != accessState) {
            rebuildRows();
        }
    }
    // Runs after the possible rebuild above, so the list holds the current rows.
    for (auto* row : appRows) {
        if (row->playing) {
            row->pulsePhase += 0.25f;
            row->repaint();
        }
    }
    updateInputLive();
}

void SourcePickerView::updateInputLive() {
    if (!inputLive) {
        return;
    }
    // While the input is off the hook is not asked, and an empty answer clears the level and the
    // problem.
    const InputLive live = inputOn ? inputLive() : InputLive{};
    // The level rises at once and falls by 18 percent per tick: after a peak of 0.5, silence gives
    // 0.41, then about 0.34.
    inputLevel = live.present ? std::max(inputLevel * 0.82f, live.level) : 0.0f;
    livePresent_ = live.present;
    if (devicePickerRow) {
        // -1 means no meter, as distinct from 0 for a silent input.
        devicePickerRow->setLevel(live.present ? inputLevel : -1.0f);
    }
    // During a drag the old problem is kept, so the difference is still there on a later tick and
    // the rebuild is only postponed.
    if (live.problem != inputProblem && !sliderDragging) {
        inputProblem = live.problem;
        rebuildRows();
    }
}

// Draws the leading sign as a circle with an "i" and the rest as ordinary text. Text without the
// sign goes to the normal label painting.
void SourcePickerView::InfoCaptionLabel::paint(juce::Graphics& g) {
    const juce::juce_wchar kInfoSign = 0x24D8;
    const auto text = getText();
    if (!text.startsWithChar(kInfoSign)) {
        juce::Label::paint(g);
        return;
    }
    const auto colour = findColour(juce::Label::textColourId);
    const auto font = getFont();
    auto area = getBorderSize().subtractedFrom(getLocalBounds());
    // The circle follows the font but never exceeds the label's inner height. A font height of 13
    // gives a diameter of 12.35.
    const float size = std::min(font.getHeight() * 0.95f, static_cast<float>(area.getHeight()));
    const juce::Rectangle<float> circle(static_cast<float>(area.getX()) + 0.5f,
                                        area.getCentreY() - size / 2.0f, size, size);
    g.setColour(colour);
    g.drawEllipse(circle.reduced(0.5f), 1.0f);
    g.setFont(juce::Font(size * 0.8f, juce::Font::bold));
    g.drawText("i", circle, juce::Justification::centred, false);
    // Rounds up so the text starts clear of the circle: 12.35 becomes 13, plus a gap of 2, which
    // moves the text by 15 pixels.
    area.removeFromLeft(static_cast<int>(std::ceil(size)) + 2);
    g.setFont(font);
    // Skips the first character, which the circle has already replaced.
    g.drawFittedText(text.substring(1), area, getJustificationType(), 1, getMinimumHorizontalScale());
}

} // namespace kestrelux::picker
