/*
 * Finds texts in a JUCE window that are cut off or run into each other, by painting the window and
 * watching the glyphs. probeTexts paints into an image through a RecordingContext, which forwards
 * drawing to the software renderer and notes each visible-coloured glyph with its ink box, clip
 * and owning component. Later opaque fills are noted on the glyphs they cover. The glyphs are then
 * judged by shownPart and joined into runs of text, which textProblems checks for cuts and
 * overlaps. Positions are in window coordinates throughout, so runs of different components can be
 * compared directly.
 */
#include "tests/support/TextProbe.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>

namespace kxtest {

namespace {

// One glyph as drawn.
struct GlyphRecord {
    // Found from the drawing position, since a graphics context is not told which component is
    // painting.
    juce::Component* owner = nullptr;
    juce::Font font;
    int glyph = 0;
    juce::Point<float> origin;  // baseline start, window coordinates
    juce::Rectangle<float> box; // ink, window coordinates; empty for blanks
    // The bounding rectangle of the clip in force when the glyph was drawn, in window coordinates.
    juce::Rectangle<float> clip;
    std::vector<juce::Rectangle<float>> covers; // opaque areas other components painted over it later
};

// The characters behind a typeface's glyph numbers, for the characters our texts use.
juce::juce_wchar characterOf(const juce::Font& font, int glyph) {
    // Glyph numbers belong to a typeface, not to a size, so name and style are enough as a key and
    // the table is built once for each. Nothing locks this map: calls must stay on one thread.
    static std::map<juce::String, std::map<int, juce::juce_wchar>> maps;
    const juce::String key = font.getTypefaceName() + "/" + font.getTypefaceStyle();
    auto it = maps.find(key);
    if (it == maps.end()) {
        std::map<int, juce::juce_wchar> m;
        juce::String chars;
        for (juce::juce_wchar c = 32; c < 127; ++c)
            chars += juce::String::charToString(c);
        chars += juce::String::fromUTF8(
            "\xc2\xb7\xe2\x86\x92\xe2\x86\x97\xe2\x96\xbe\xe2\x80\xa6\xe2\x9a\xa0\xe2\xa0\xbf"
            "\xe2\x86\x94\xe2\x9c\x93\xe2\x9c\x95\xe2\x80\x94\xe2\x80\x93\xe2\x93\x98\xc2\xb0"
            "\xc3\x97\xe2\x96\xb8\xe2\x96\xb4\xe2\x80\x99");
        // Characters are laid out singly to learn their glyph numbers. Glyph 0 stands for a
        // missing character and is left out. emplace keeps the first entry, so where two
        // characters share a glyph the ASCII one, added first, wins.
        for (int i = 0; i < chars.length(); ++i) {
            juce::Array<int> glyphs;
            juce::Array<float> xs;
            font.getGlyphPositions(juce::String::charToString(chars[i]), glyphs, xs);
            if (glyphs.size() == 1 && glyphs[0] > 0)
                m.emplace(glyphs[0], chars[i]);
        }
        it = maps.emplace(key, std::move(m)).first;
    }
    // A glyph outside the table, such as a ligature or an unlisted character, reads as '?', so a
    // search for its text will not match.
    const auto c = it->second.find(glyph);
    return c == it->second.end() ? juce::juce_wchar('?') : c->second;
}

// Draws through inner_ while keeping its own transform, clip, font and fill in stack_, because
// positions and cover must be worked out in window coordinates. A call that changes the state has
// to change both, and saves and restores must stay paired, or the records drift away from what is
// painted.
class RecordingContext final : public juce::LowLevelGraphicsContext {
public:
    RecordingContext(const juce::Image& image,
                     std::function<juce::Component*(juce::Point<float>, juce::Rectangle<float>)> ownerAt)
        : inner_(image), ownerAt_(std::move(ownerAt)) {
        // The base state: its clip is the whole image, so glyphs beyond the window's edge count as
        // clipped or hidden.
        State s;
        s.clip = image.getBounds().toFloat();
        stack_.push_back(s);
    }

    std::vector<GlyphRecord> glyphs;

    bool isVectorDevice() const override { return false; }
    void setOrigin(juce::Point<int> o) override {
        inner_.setOrigin(o);
        // The new shift applies before the existing transform, so it is measured in local units.
        // After an origin of (10, 20), a shift of (5, 5) puts local (0, 0) at (15, 25); under a
        // scale of 2 the same shift moves it by 10.
        top().t = juce::AffineTransform::translation(static_cast<float>(o.x), static_cast<float>(o.y))
                      .followedBy(top().t);
    }
    void addTransform(const juce::AffineTransform& t) override {
        inner_.addTransform(t);
        top().t = t.followedBy(top().t);
    }
    float getPhysicalPixelScaleFactor() override { return inner_.getPhysicalPixelScaleFactor(); }
    bool clipToRectangle(const juce::Rectangle<int>& r) override {
        clipTo(r.toFloat().transformedBy(top().t));
        return inner_.clipToRectangle(r);
    }
    bool clipToRectangleList(const juce::RectangleList<int>& r) override {
        // The record keeps a single rectangle, so a list is reduced to its bounds; the renderer
        // still gets the exact list. Paths and image masks below are treated the same way.
        clipTo(r.getBounds().toFloat().transformedBy(top().t));
        return inner_.clipToRectangleList(r);
    }
    // One rectangle cannot express a hole, so an excluded area changes the renderer's clip only.
    void excludeClipRectangle(const juce::Rectangle<int>& r) override { inner_.excludeClipRectangle(r); }
    void clipToPath(const juce::Path& p, const juce::AffineTransform& t) override {
        clipTo(p.getBoundsTransformed(t.followedBy(top().t)));
        inner_.clipToPath(p, t);
    }
    void clipToImageAlpha(const juce::Image& i, const juce::AffineTransform& t) override {
        clipTo(i.getBounds().toFloat().transformedBy(t.followedBy(top().t)));
        inner_.clipToImageAlpha(i, t);
    }
    bool clipRegionIntersects(const juce::Rectangle<int>& r) override {
        return inner_.clipRegionIntersects(r);
    }
    juce::Rectangle<int> getClipBounds() const override { return inner_.getClipBounds(); }
    bool isClipEmpty() const override { return inner_.isClipEmpty(); }
    void saveState() override {
        stack_.push_back(top());
        inner_.saveState();
    }
    void restoreState() override {
        // The base state is never popped, so top() always has a state to return, even after an
        // unmatched restore.
        if (stack_.size() > 1)
            stack_.pop_back();
        inner_.restoreState();
    }
    void beginTransparencyLayer(float opacity) override {
        // A layer saves the state in the renderer too, so changes made inside it must end with it
        // here as well.
        stack_.push_back(top());
        inner_.beginTransparencyLayer(opacity);
    }
    void endTransparencyLayer() override {
        if (stack_.size() > 1)
            stack_.pop_back();
        inner_.endTransparencyLayer();
    }
    void setFill(const juce::FillType& f) override {
        top().fill = f;
        inner_.setFill(f);
    }
    void setOpacity(float o) override {
        top().opacity = o;
        inner_.setOpacity(o);
    }
    void setInterpolationQuality(juce::Graphics::ResamplingQuality q) override {
        inner_.setInterpolationQuality(q);
    }
    void fillRect(const juce::Rectangle<int>& r, bool replace) override {
        covers(r.toFloat().transformedBy(top().t));
        inner_.fillRect(r, replace);
    }
    void fillRect(const juce::Rectangle<float>& r) override {
        covers(r.transformedBy(top().t));
        inner_.fillRect(r);
    }
    void fillRectList(const juce::RectangleList<float>& r) override {
        // Rectangles are noted singly, not as their common bounds, so a glyph in a gap between
        // them does not count as covered.
        for (const auto& rect : r)
            covers(rect.transformedBy(top().t));
        inner_.fillRectList(r);
    }
    void fillPath(const juce::Path& p, const juce::AffineTransform& t) override {
        // Only solid shapes hide what is below: a thin stroke (an outline) does not.
        const auto b = p.getBoundsTransformed(t.followedBy(top().t));
        // Shapes up to 6 pixels wide or high are ignored. The bounds of larger ones are drawn in
        // by 2 pixels on each side, as a rounded shape does not fill its corners: 100 x 30 counts
        // as 96 x 26.
        if (b.getWidth() > 6 && b.getHeight() > 6 && !isOutline(p))
            covers(b.reduced(2.0f));
        inner_.fillPath(p, t);
    }
    // Images and lines go straight to the renderer and do not count as cover.
    void drawImage(const juce::Image& i, const juce::AffineTransform& t) override { inner_.drawImage(i, t); }
    void drawLine(const juce::Line<float>& l) override { inner_.drawLine(l); }
    void setFont(const juce::Font& f) override {
        top().font = f;
        inner_.setFont(f);
    }
    const juce::Font& getFont() override { return top().font; }
    void drawGlyph(int glyphNumber, const juce::AffineTransform& trans) override {
        const State& s = top();
        // Text drawn in a transparent colour (an accessibility label behind the visible text) shows
        // nothing.
        if (s.fill.isColour() && s.fill.colour.getFloatAlpha() * s.opacity < 0.05f) {
            inner_.drawGlyph(glyphNumber, trans);
            return;
        }
        GlyphRecord g;
        g.font = s.font;
        g.glyph = glyphNumber;
        // trans places the glyph within the component's coordinates, and s.t carries it on to the
        // window's.
        const auto full = trans.followedBy(s.t);
        g.origin = juce::Point<float>(0, 0).transformedBy(full);
        juce::Path outline;
        if (auto tf = s.font.getTypefacePtr())
            tf->getOutlineForGlyph(glyphNumber, outline);
        // Typeface outlines are in units of the font's height, so they are scaled by it, and by
        // the horizontal scale in x, before being placed. A blank has no outline and keeps an
        // empty box.
        if (!outline.isEmpty()) {
            const float h = s.font.getHeight();
            g.box = outline.getBoundsTransformed(
                juce::AffineTransform::scale(h * s.font.getHorizontalScale(), h).followedBy(full));
        }
        g.clip = s.clip;
        // A component paints with its origin at its own top-left corner, so the place where local
        // (0, 0) lands identifies the owner.
        g.owner = ownerAt_(juce::Point<float>(0, 0).transformedBy(s.t), s.clip);
        glyphs.push_back(std::move(g));
        inner_.drawGlyph(glyphNumber, trans);
    }
    bool drawTextLayout(const juce::AttributedString& s, const juce::Rectangle<float>& r) override {
        juce::ignoreUnused(s, r);
        return false; // drawn glyph by glyph, so every glyph is seen
    }

private:
    struct State {
        juce::AffineTransform t;
        juce::Rectangle<float> clip;
        juce::Font font;
        juce::FillType fill;
        float opacity = 1.0f;
    };
    State& top() { return stack_.back(); }
    // A clip can only shrink here; the wider one comes back when the saved state is restored.
    void clipTo(const juce::Rectangle<float>& r) { top().clip = top().clip.getIntersection(r); }
    static bool isOutline(const juce::Path& p) {
        // A stroked outline is a path with an inner sub-path; a filled shape has one.
        int starts = 0;
        for (juce::Path::Iterator it(p); it.next();)
            if (it.elementType == juce::Path::Iterator::startNewSubPath)
                ++starts;
        return starts > 1;
    }
    // An opaque fill over earlier glyphs of other components hides them (wholly) or covers them (partly).
    void covers(juce::Rectangle<float> area) {
        const State& s = top();
        // Only a nearly solid plain colour hides text. A colour of alpha 0.95 at opacity 0.9 gives
        // 0.855, below 0.9, and is ignored, as are gradients and image fills.
        if (!s.fill.isColour() || s.fill.colour.getFloatAlpha() * s.opacity < 0.9f)
            return;
        area = area.getIntersection(s.clip);
        if (area.isEmpty())
            return;
        juce::Component* painter = ownerAt_(juce::Point<float>(0, 0).transformedBy(s.t), s.clip);
        // glyphs holds only what was drawn before this fill, so text drawn on top of it later is
        // unaffected. A component's own fills are not held against its own text.
        for (auto& g : glyphs) {
            if (g.box.isEmpty() || g.owner == painter)
                continue;
            if (area.intersects(g.box))
                g.covers.push_back(area);
        }
    }

    juce::LowLevelGraphicsSoftwareRenderer inner_;
    std::function<juce::Component*(juce::Point<float>, juce::Rectangle<float>)> ownerAt_;
    std::vector<State> stack_;
};

// What of a glyph shows: hidden (nothing), whole, or cut (a part is clipped away or painted over).
enum class Shown { Hidden, Whole, Cut };

// Hidden is settled before Cut, because probeTexts drops hidden glyphs but reports cut ones.
// Slivers of up to half a pixel count as nothing.
Shown shownPart(const GlyphRecord& g) {
    if (g.box.isEmpty())
        return Shown::Whole;
    const auto visible = g.clip.getIntersection(g.box);
    if (visible.getWidth() <= 0.5f || visible.getHeight() <= 0.5f)
        return Shown::Hidden;
    // A single cover must hide the visible part; several that hide it only together leave the
    // glyph Cut.
    for (const auto& c : g.covers)
        if (c.expanded(0.5f).contains(visible))
            return Shown::Hidden;
    // The margin forgives ink that slightly passes the clip. For ink from 10 to 20, a clip ending
    // at 19.5 reaches 20.25 and the glyph is whole; one ending at 19 reaches 19.75 and it is cut.
    const bool clipped = !g.clip.expanded(0.75f).contains(g.box);
    const bool covered = std::any_of(g.covers.begin(), g.covers.end(), [&](const auto& c) {
        const auto o = c.getIntersection(visible);
        return o.getWidth() > 0.5f && o.getHeight() > 0.5f;
    });
    return clipped || covered ? Shown::Cut : Shown::Whole;
}

// An empty result means either no text or a component that draws its text itself; callers treat
// both alike.
juce::String ownText(juce::Component* c) {
    if (auto* l = dynamic_cast<juce::Label*>(c))
        return l->getText();
    if (auto* b = dynamic_cast<juce::Button*>(c))
        return b->getButtonText();
    return {};
}

std::string describe(juce::Component* c) {
    if (c == nullptr)
        return "?";
    if (c->getComponentID().isNotEmpty())
        return c->getComponentID().toStdString();
    if (c->getName().isNotEmpty())
        return c->getName().toStdString();
    // Without an ID or a name the class name is taken from the mangled type, where each part
    // follows its length: N6kxtest7MyLabelE is cut after its last digit to MyLabelE, and the
    // closing E is dropped.
    std::string type = typeid(*c).name();
    const auto digits = type.find_last_of("0123456789");
    if (digits != std::string::npos)
        type = type.substr(digits + 1);
    if (!type.empty() && type.back() == 'E')
        type.pop_back();
    const juce::String own = ownText(c);
    return own.isEmpty() ? type : type + " \"" + own.substring(0, 24).toStdString() + "\"";
}

juce::String tooltipOf(juce::Component* c) {
    if (auto* t = dynamic_cast<juce::TooltipClient*>(c))
        return t->getTooltip();
    return {};
}

} // namespace

// Lays out who sits where, paints once, then groups the recorded glyphs. Owners are matched by
// position, so the layout must not change between the walk and the painting.
std::vector<TextRun> probeTexts(juce::Component& window) {
    // Every showing component with its bounds in the window, deepest last.
    struct Placed {
        juce::Component* c;
        juce::Rectangle<int> bounds;
        int depth;
    };
    std::vector<Placed> placed;
    std::function<void(juce::Component&, int)> walk = [&](juce::Component& c, int depth) {
        // An invisible component takes its whole subtree with it, since its children are not
        // painted either.
        if (!c.isVisible())
            return;
        placed.push_back({&c, window.getLocalArea(&c, c.getLocalBounds()), depth});
        for (auto* child : c.getChildren())
            walk(*child, depth + 1);
    };
    walk(window, 0);
    auto ownerAt = [&](juce::Point<float> origin, juce::Rectangle<float> clip) -> juce::Component* {
        juce::Component* best = &window;
        int bestDepth = -1;
        const auto o = origin.roundToInt();
        for (const auto& p : placed) {
            // Only a component whose top-left corner lies exactly at the drawing origin can be the
            // owner, and it must also touch the clip. A parent and a child in its corner share an
            // origin; the deeper one then wins. With no match the window itself is named.
            if (p.bounds.isEmpty() || p.bounds.getPosition() != o)
                continue;
            if (!clip.isEmpty() && !p.bounds.toFloat().expanded(1.0f).intersects(clip))
                continue;
            if (p.depth > bestDepth) {
                best = p.c;
                bestDepth = p.depth;
            }
        }
        return best;
    };
    // A window without a size still gets an image of one pixel, as an image needs a valid size.
    juce::Image image(juce::Image::ARGB, std::max(window.getWidth(), 1), std::max(window.getHeight(), 1),
                      true);
    RecordingContext context(image, ownerAt);
    {
        juce::Graphics g(context);
        // The second argument ignores the window's own alpha, so a window that is faded out is
        // still probed in full.
        window.paintEntireComponent(g, true);
    }

    // Glyphs into runs: one owner, one font size, one baseline, no wide gap.
    std::vector<TextRun> runs;
    // These pointers refer into context.glyphs, which no longer grows once painting is over.
    const GlyphRecord* prev = nullptr;
    std::vector<const GlyphRecord*> current;
    auto flush = [&] {
        if (current.empty())
            return;
        TextRun r;
        r.owner = current.front()->owner;
        r.ownerName = describe(r.owner);
        juce::String text;
        bool any = false;
        // Reset for each run, so a blank is only looked for between two glyphs of one run. At font
        // height 20 the limit is 3.6 pixels: ink ending at 50 and a next glyph starting at 54
        // gives a blank, one starting at 53 does not.
        const GlyphRecord* before = nullptr;
        for (const auto* g : current) {
            // JUCE draws no glyph for a blank: a wider step than the previous glyph's ink is one.
            if (before != nullptr && !before->box.isEmpty() &&
                g->origin.x - before->box.getRight() > 0.18f * g->font.getHeight())
                text += " ";
            text += juce::String::charToString(characterOf(g->font, g->glyph));
            before = g;
            if (g->box.isEmpty())
                continue;
            r.box = any ? r.box.getUnion(g->box) : g->box;
            any = true;
            if (shownPart(*g) == Shown::Cut)
                r.clipped = true;
        }
        r.text = text.trim().toStdString();
        const juce::String own = ownText(r.owner);
        // Dots that belong to the component's own text are no sign of shortening. A component that
        // draws its text itself has no own text here, so its dots do count.
        r.ellipsis = text.contains("...") && !own.contains("...");
        if (any && !r.text.empty())
            runs.push_back(std::move(r));
        current.clear();
    };
    for (const auto& g : context.glyphs) {
        // Hidden glyphs are skipped without touching prev, so the next visible glyph is compared
        // with the last visible one.
        if (shownPart(g) == Shown::Hidden)
            continue;
        if (prev != nullptr) {
            const float h = g.font.getHeight();
            // A run goes on only to the right and by less than 1.3 font heights: at height 15 a
            // step of 19 pixels continues it and one of 20 starts a new run. A wrapped line
            // changes the baseline and so starts one too.
            const bool same = g.owner == prev->owner &&
                              std::abs(g.font.getHeight() - prev->font.getHeight()) < 0.01f &&
                              std::abs(g.origin.y - prev->origin.y) < 0.6f &&
                              g.origin.x >= prev->origin.x - 0.5f && g.origin.x - prev->origin.x < 1.3f * h;
            if (!same)
                flush();
        }
        current.push_back(&g);
        prev = &g;
    }
    // The last run has no following glyph to close it.
    flush();
    return runs;
}

// An empty result means no problem was found. Each entry names the text, its component and the
// place, ready to print in a failed test.
std::vector<std::string> textProblems(juce::Component& window, const TextProbeOptions& options) {
    const auto runs = probeTexts(window);
    std::vector<std::string> problems;
    // A cut text is forgiven when the owner's tooltip holds it whole: its own text (a label's, a
    // button's), or, for a component that draws its own text, what shows of it before the "...".
    auto cutAllowed = [&](const TextRun& r) {
        if (!options.allowCutWithTooltip)
            return false;
        const juce::String own = ownText(r.owner), tip = tooltipOf(r.owner);
        if (tip.isEmpty())
            return false;
        // When the full text is known, the tooltip has to hold all of it, not just the part that
        // shows.
        if (own.isNotEmpty())
            return tip.contains(own);
        juce::String shown = juce::String::fromUTF8(r.text.c_str());
        if (shown.endsWith("..."))
            shown = shown.dropLastCharacters(3);
        const juce::String blanks = " \t\r\n";
        // Blanks in a run are inferred from gaps between glyphs, so they are removed from both
        // sides before comparing. "Save the fi..." becomes "Savethefi", which is found in
        // "Savethefile" from the tooltip "Save the file".
        return shown.isNotEmpty() && tip.removeCharacters(blanks).contains(shown.removeCharacters(blanks));
    };
    // A run inside a scrolled list may be cut by the list's edge: scrolling shows the rest.
    auto scrolled = [](const TextRun& r) {
        return r.owner != nullptr && r.owner->findParentComponentOfClass<juce::Viewport>() != nullptr;
    };
    for (const auto& r : runs) {
        // Scrolling excuses only clipping: a text shortened with "..." stays short wherever the
        // list is scrolled, so it needs the tooltip.
        if ((r.clipped && !scrolled(r)) || r.ellipsis) {
            if (!cutAllowed(r))
                problems.push_back("cut: '" + r.text + "' (" + r.ownerName + ") at " +
                                   r.box.toString().toStdString());
        }
    }
    for (size_t i = 0; i < runs.size(); ++i) {
        for (size_t j = i + 1; j < runs.size(); ++j) {
            const auto& a = runs[i];
            const auto& b = runs[j];
            // Texts of different components must keep minGap between them sideways, so each box
            // grows by half of it on both sides. With a minGap of 4, boxes 3 pixels apart overlap
            // by 1 and are reported. Within one component only real overlap counts.
            const float gap = a.owner == b.owner ? 0.0f : options.minGap;
            const auto ea = a.box.expanded(gap / 2.0f, 0.0f);
            const auto eb = b.box.expanded(gap / 2.0f, 0.0f);
            if (!ea.intersects(eb))
                continue;
            const auto overlap = ea.getIntersection(eb);
            const float minH = std::min(a.box.getHeight(), b.box.getHeight());
            // Stacked lines may touch slightly, so a shared height below 30% of the lower box is
            // let pass: for boxes 10 and 14 high, anything under 3 pixels.
            if (overlap.getHeight() < 0.3f * minH)
                continue;
            problems.push_back("overlap: '" + a.text + "' (" + a.ownerName + ") and '" + b.text + "' (" +
                               b.ownerName + ") at " + overlap.toString().toStdString());
        }
    }
    return problems;
}

// The search is case-sensitive and sees one run at a time, so a needle that spans two lines or two
// components is not found.
std::vector<TextRun> runsContaining(const std::vector<TextRun>& runs, const std::string& needle) {
    std::vector<TextRun> out;
    for (const auto& r : runs)
        if (r.text.find(needle) != std::string::npos)
            out.push_back(r);
    return out;
}

} // namespace kxtest
