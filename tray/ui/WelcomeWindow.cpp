/*
 * Runs a three-page window from one Content component. showPage() is the centre: it sets the page
 * number, shows the buttons that belong to it, starts or stops the pulse timer and asks for layout
 * and repaint. The tray picture's place is worked out from the component's bounds on each call,
 * and paint() and pulseBounds() share those helpers so that the ring stays inside the area
 * repainted for it. Skip and the last page's main button both end in finish(), which tells the
 * owner first and then closes the window.
 */
#include "tray/ui/WelcomeWindow.h"

#include "base/os/DesktopOpen.h"
#include "base/words/Words.h"
#include "tray/ui/glyph/AppIcon.h"
#include "ui/feedback/OpenFailure.h"

#include <WelcomeArt.h>
#include <cmath>
#include <spdlog/spdlog.h>

namespace kestrelux::tray {
namespace {

constexpr juce::uint32 kBackground = 0xff1a1a2e;
constexpr juce::uint32 kAccent = 0xff0a84ff;
constexpr int kPulseSteps = 60;          // one pulse
constexpr int kPulseStepsPerSecond = 30; // a pulse takes two seconds

struct PageText {
    const char* title;
    const char* body;
    float bodyFont;
};

// Indexed by page_, which showPage() keeps within 0 to 2. Only pointers are stored, so the texts
// from words must stay valid as long as the program runs.
const PageText kPages[3] = {
    {"Kestrelux Lives in Your System Tray", words::welcomeTrayText(), 14.0f},
    {"Inside Your DAW",
     "Find \"Kestrelux Capture\" in your DAW's VST3 plugin browser, add it as an instrument on any track, "
     "and the "
     "audio your system is playing flows straight into the DAW.",
     13.0f},
    {"You're Ready to Go", words::welcomeReadyText(), 13.0f},
};

// The path must start with a slash, since nothing is put between it and the host.
std::string siteUrl(const char* path) {
    std::string url = "https://" KX_PRODUCT_SITE_HOST;
    url += path;
    return url;
}

// The anchor is the button that was clicked; it is handed on to the failure message when the
// opener returns false.
void openPage(const char* path, juce::Component& anchor) {
    const auto url = siteUrl(path);
    if (WelcomeWindow::opener()(url))
        return;
    SPDLOG_WARN("WelcomeWindow: could not open {}", url);
    feedback::showOpenFailure(anchor, feedback::OpenKind::Link, url);
}

} // namespace

std::function<bool(const std::string&)>& WelcomeWindow::opener() {
    // One function for the whole process, returned by reference so that assigning to it replaces
    // it for later links. It must not be left empty, because openPage() calls it without a test.
    static std::function<bool(const std::string&)> open = [](const std::string& uri) {
        return os::openExternal(uri);
    };
    return open;
}

WelcomeWindow::Content::Content(WelcomeWindow& owner) : owner_(owner) {
    setSize(kWidth, kHeight);

    next_.setColour(juce::TextButton::buttonColourId, juce::Colour(kAccent));
    next_.setColour(juce::TextButton::textColourOffId, juce::Colours::white);
    next_.setColour(juce::TextButton::textColourOnId, juce::Colours::white);
    next_.onClick = [this] {
        if (page_ < 2)
            showPage(page_ + 1);
        else
            finish();
    };
    back_.setButtonText("Back");
    back_.setColour(juce::TextButton::buttonColourId, juce::Colours::transparentBlack);
    back_.setColour(juce::TextButton::textColourOffId, juce::Colour(0xffaaaacc));
    back_.onClick = [this] {
        if (page_ > 0)
            showPage(page_ - 1);
    };
    skip_.setButtonText("Skip");
    skip_.setColour(juce::TextButton::buttonColourId, juce::Colours::transparentBlack);
    skip_.setColour(juce::TextButton::textColourOffId, juce::Colour(0xff888899));
    skip_.onClick = [this] { finish(); };
    // Added hidden. Next and Skip are then shown for good, while Back, the guide buttons and the
    // link follow the page in showPage().
    for (auto* b : {&next_, &back_, &skip_})
        addChildComponent(*b);
    next_.setVisible(true);
    skip_.setVisible(true);

    for (const auto& guide : words::dawGuides()) {
        auto& b = *guides_.add(std::make_unique<juce::TextButton>());
        b.setButtonText(guide.name);
        b.setColour(juce::TextButton::buttonColourId, juce::Colour(0xff2a2a44));
        b.setColour(juce::TextButton::buttonOnColourId, juce::Colour(0xff353560));
        b.setColour(juce::TextButton::textColourOffId, juce::Colour(0xffe0e0f0));
        b.setColour(juce::TextButton::textColourOnId, juce::Colours::white);
        // The lambda keeps its own copy of the path, as this one ends with the loop pass. The
        // button can be held by reference because the array stores pointers, so growing it does
        // not move the buttons.
        const std::string path = std::string("/guides/") + guide.slug;
        b.onClick = [path, &b] { openPage(path.c_str(), b); };
        addChildComponent(b);
    }
    moreGuides_.setButtonText("More guides");
    moreGuides_.setColour(juce::TextButton::buttonColourId, juce::Colours::transparentBlack);
    moreGuides_.setColour(juce::TextButton::buttonOnColourId, juce::Colours::transparentBlack);
    moreGuides_.setColour(juce::TextButton::textColourOffId, juce::Colour(kAccent));
    moreGuides_.setColour(juce::TextButton::textColourOnId, juce::Colours::white);
    moreGuides_.onClick = [this] { openPage("/guides", moreGuides_); };
    addChildComponent(moreGuides_);

    trayPicture_ =
        juce::ImageCache::getFromMemory(WelcomeArt::welcome_tray_png, WelcomeArt::welcome_tray_pngSize);
    dawPicture_ =
        juce::ImageCache::getFromMemory(WelcomeArt::welcome_daw_png, WelcomeArt::welcome_daw_pngSize);

    // Comes last because it needs the buttons to exist. The setSize() at the top already ran
    // resized(), but with no guide buttons, so the layout done from here is the first to place
    // them.
    showPage(0);
}

WelcomeWindow::Content::~Content() {
    stopTimer();
}

void WelcomeWindow::Content::showPage(int page) {
    page_ = juce::jlimit(0, 2, page);
    back_.setVisible(page_ > 0);
    next_.setButtonText(page_ == 2 ? "Get Started" : "Next");
    for (auto* b : guides_)
        b->setVisible(page_ == 1);
    moreGuides_.setVisible(page_ == 1);
    // Only the first page pulses, a few times each time it shows; then the ring rests.
    if (page_ == 0) {
        // A repeated call for page 0 leaves a running pulse alone; coming back from another page
        // starts afresh, since those pages stop the timer.
        if (!isTimerRunning()) {
            pulsePhase_ = 0.0f;
            // Three pulses of 60 steps plus half a pulse, 30 steps, make 210, or seven seconds.
            // The extra half brings the phase from 0 round to the resting 0.5, so the ring stops
            // without a jump.
            pulseStepsLeft_ = kPulseSteps * kPulseCycles + static_cast<int>(kRestingPhase * kPulseSteps);
            startTimerHz(kPulseStepsPerSecond);
        }
    } else {
        stopTimer();
        pulsePhase_ = kRestingPhase;
    }
    resized();
    repaint();
}

void WelcomeWindow::Content::finish() {
    // The handler may delete the window and this component with it. The local copy keeps the
    // running function alive, and the safe pointer turns null on deletion, so the window is closed
    // only if it still exists.
    juce::Component::SafePointer<WelcomeWindow> window(&owner_);
    if (auto finished = owner_.onFinished)
        finished();
    if (window != nullptr)
        window->closeButtonPressed();
}

void WelcomeWindow::Content::timerCallback() {
    if (--pulseStepsLeft_ <= 0) {
        stopTimer();
        // The last step sets the phase outright, so rounding from the many small additions does
        // not leave it slightly off.
        pulsePhase_ = kRestingPhase;
    } else {
        pulsePhase_ += 1.0f / static_cast<float>(kPulseSteps);
        if (pulsePhase_ > 1.0f)
            pulsePhase_ -= 1.0f;
    }
    // The ring alone is drawn again, and only while the window is on the screen.
    if (page_ == 0 && isShowing())
        repaint(pulseBounds());
}

juce::Rectangle<int> WelcomeWindow::Content::pulseBounds() const {
    // Follows the ring in paint(): 14 plus 3 is its largest radius before scaling, and the 3 added
    // here leaves room for half of the 2.5 line. Change both together, or parts of the ring will
    // be left unpainted or not cleared.
    const float reach = 17.0f * pictureScale() + 3.0f; // the largest radius and the line
    const auto centre = highlightCentre();
    return juce::Rectangle<float>(centre.x - reach, centre.y - reach, reach * 2.0f, reach * 2.0f)
        .getSmallestIntegerContainer()
        .expanded(1);
}

juce::Rectangle<float> WelcomeWindow::Content::pictureArea() const {
    const auto b = getLocalBounds().toFloat();
    const juce::Rectangle<float> pageArea(b.getX() + 32.0f, b.getY() + 48.0f, b.getWidth() - 64.0f,
                                          b.getHeight() - 68.0f);
    // Title 30, gap 12, body 54 and gap 8, the same offsets that paint() uses for the text. In the
    // 520 by 580 content the top is 48 + 104 = 152 and the bottom 560 - 60 = 500, which gives a
    // height of 348 above the button row. A smaller component gives height 0, not a negative one.
    const float top = pageArea.getY() + 30.0f + 12.0f + 54.0f + 8.0f;
    return {pageArea.getX(), top, pageArea.getWidth(), std::max(0.0f, pageArea.getBottom() - 60.0f - top)};
}

float WelcomeWindow::Content::pictureScale() const {
    const auto area = pictureArea();
    // The picture is laid out as 304 by 384 and is never enlarged. With an area of 456 by 348 the
    // height decides: 348 / 384 is about 0.91.
    return std::min({1.0f, area.getHeight() / 384.0f, area.getWidth() / 304.0f});
}

juce::Rectangle<float> WelcomeWindow::Content::trayPictureBounds() const {
    const auto area = pictureArea();
    const float s = pictureScale();
    return juce::Rectangle<float>(304.0f * s, 384.0f * s).withCentre(area.getCentre());
}

juce::Point<float> WelcomeWindow::Content::highlightCentre() const {
    const auto r = trayPictureBounds();
    const float s = pictureScale();
    // The offsets 60 and 364 are in the unscaled 304 by 384 picture, so they shrink with it and
    // the ring stays on the same spot of the image.
    return {r.getX() + 60.0f * s, r.getY() + 364.0f * s};
}

void WelcomeWindow::Content::paint(juce::Graphics& g) {
    const auto b = getLocalBounds();
    g.fillAll(juce::Colour(kBackground));

    for (int i = 0; i < 3; ++i) {
        g.setColour(juce::Colour(i == page_ ? kAccent : 0xff444466));
        const float cx = static_cast<float>(b.getX() + (b.getWidth() - 64) / 2 + 11 + 14 * i);
        const float cy = static_cast<float>(b.getY() + 24);
        g.fillEllipse(cx - 4.0f, cy - 4.0f, 8.0f, 8.0f);
    }

    // The same rectangle as in pictureArea(), in whole pixels; the two must agree or text and
    // picture will drift apart.
    const juce::Rectangle<int> pageArea(b.getX() + 32, b.getY() + 48, b.getWidth() - 64, b.getHeight() - 68);
    const auto& text = kPages[page_];
    g.setColour(juce::Colours::white);
    g.setFont(juce::Font(20.0f, juce::Font::bold));
    g.drawText(text.title, pageArea.getX(), pageArea.getY(), pageArea.getWidth(), 30,
               juce::Justification::centred, true);
    g.setColour(juce::Colour(0xffccccdd));
    g.setFont(juce::Font(text.bodyFont));
    // At most three lines, and a scale of 1.0 keeps the letters from being squeezed sideways.
    g.drawFittedText(text.body, pageArea.getX(), pageArea.getY() + 42, pageArea.getWidth(), 54,
                     juce::Justification::centred, 3, 1.0f);

    const auto area = pictureArea();
    if (page_ == 0 && trayPicture_.isValid()) {
        g.drawImage(trayPicture_, trayPictureBounds(), juce::RectanglePlacement::stretchToFit);
        const float phi = juce::MathConstants<float>::twoPi * pulsePhase_;
        const float s = pictureScale();
        const float radius = (14.0f + 3.0f * std::sin(phi)) * s;
        const auto centre = highlightCentre();
        // Opacity goes from 0.1 at phase 0 to 0.4 at phase 0.5, where the sine is zero and the
        // radius is back at 14. That is why the resting phase shows the ring at its strongest.
        g.setColour(juce::Colour(kAccent).withAlpha(0.1f + 0.3f * (0.5f - 0.5f * std::cos(phi))));
        g.drawEllipse(centre.x - radius, centre.y - radius, radius * 2.0f, radius * 2.0f, 2.5f);
    } else if (page_ == 1 && dawPicture_.isValid()) {
        // Keeps 96 for the guide buttons and the link below, and a gap of 16. From a height of 348
        // this leaves 236, so the scale is 236 / 505, about 0.47. An area of 112 or less leaves no
        // room, the scale is not positive and the picture is skipped.
        const float room = area.getHeight() - std::min(area.getHeight(), 96.0f) - 16.0f;
        const float s = std::min({1.4f, room / 505.0f, area.getWidth() / 901.0f});
        if (s > 0.0f) {
            const juce::Rectangle<float> target(area.getCentreX() - 901.0f * s / 2.0f,
                                                area.getY() + (room - 505.0f * s) / 2.0f, 901.0f * s,
                                                505.0f * s);
            g.drawImage(dawPicture_, target, juce::RectanglePlacement::stretchToFit);
        }
    } else if (page_ == 2) {
        const float bottom = static_cast<float>(b.getBottom() - 130);
        const float spaceHeight = std::max(92.0f, bottom - area.getY());
        const juce::Rectangle<float> badge =
            juce::Rectangle<float>(72.0f, 72.0f)
                .withCentre({static_cast<float>(pageArea.getCentreX()), area.getY() + spaceHeight / 2.0f});
        g.setColour(juce::Colour(kAccent).withAlpha(0.2f));
        g.fillRoundedRectangle(badge, 16.0f);
        g.setColour(juce::Colour(kAccent));
        g.setFont(juce::Font(40.0f));
        g.drawText(juce::String::charToString(static_cast<juce::juce_wchar>(0x2713)), badge,
                   juce::Justification::centred, false);
    }
}

void WelcomeWindow::Content::resized() {
    const auto b = getLocalBounds();
    const int c = b.getWidth() - 64;
    const juce::Rectangle<int> row(b.getX() + 32, b.getBottom() - 12 - 48, c, 48);
    const juce::Rectangle<int> skipSlot = row.withWidth(60);
    // Leaves the 60 of the Skip slot free in a narrow component. At width 520 the row is 456 wide,
    // so Next gets 120 and starts at x 368, with the Back slot from 308.
    const int nextWidth = std::min(c - 60, 120);
    const juce::Rectangle<int> nextSlot(row.getRight() - nextWidth, row.getY(), nextWidth, 48);
    const juce::Rectangle<int> backSlot(nextSlot.getX() - 60, row.getY(), 60, 48);
    skip_.setBounds(juce::Rectangle<int>(50, 32).withCentre(skipSlot.getCentre()));
    next_.setBounds(juce::Rectangle<int>(110, 36).withCentre(nextSlot.getCentre()));
    back_.setBounds(juce::Rectangle<int>(50, 32).withCentre(backSlot.getCentre()));

    const juce::Rectangle<int> more(b.getX() + 72, b.getBottom() - 80 - 22, b.getWidth() - 144, 22);
    moreGuides_.setBounds(more);

    const int shown = guides_.size();
    // Splits the width between the margins evenly with gaps of 8: four buttons get (376 - 24) / 4
    // = 88 each. The division drops any remainder, and the test avoids dividing by zero when there
    // are no guides.
    const int each = shown > 0 ? (b.getWidth() - 144 - 8 * (shown - 1)) / shown : 0;
    int x = b.getX() + 72;
    for (auto* g : guides_) {
        // Measured up from the link, so the two rows move together: a link at y 478 puts the
        // buttons at 426, ending 22 above it.
        g->setBounds(x, more.getY() - 22 - 30, each, 30);
        x += each + 8;
    }
}

WelcomeWindow::WelcomeWindow()
    : juce::DocumentWindow("Welcome to Kestrelux", juce::Colour(kBackground),
                           juce::DocumentWindow::closeButton) {
    carryApplicationIcon(*this);
    setUsingNativeTitleBar(true);
    setResizable(false, false);
    // The window owns the content and, with true, takes its size, so centring has to come after
    // this.
    setContentOwned(new Content(*this), true);
    centreWithSize(getWidth(), getHeight());
    setVisible(true);
    toFront(true);
}

WelcomeWindow::~WelcomeWindow() {
    // Deletes the content while the window is still whole, since the content holds a reference to
    // it.
    clearContentComponent();
}

WelcomeWindow::Content& WelcomeWindow::content() {
    // The cast holds because the constructor sets a Content and nothing here replaces it; it must
    // not be called once the destructor has cleared it.
    return *static_cast<Content*>(getContentComponent());
}

void WelcomeWindow::closeButtonPressed() {
    // Hidden before the handler runs, because the window may no longer exist afterwards; nothing
    // may touch a member after that call.
    setVisible(false);
    // A copy: the owner may delete the window from its handler.
    if (auto closed = onClosed)
        closed();
}

} // namespace kestrelux::tray
