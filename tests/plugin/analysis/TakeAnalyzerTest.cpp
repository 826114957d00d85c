/*
 * Checks the key and tempo analysis of recorded takes against synthetic signals whose answer is
 * known. Generators build scales, clicks, drum loops and steady tones as float vectors; analyse()
 * pushes them block by block through a TakeAnalyzer and collects the result from finish().
 * takeAnalysisVerdict() then turns that raw estimate into what is shown, so a valid estimate and a
 * shown one are tested apart. The last tests skip the audio and feed hand-made chroma and results
 * straight into the correlation and the verdict. The noise sources have fixed seeds, which makes
 * the runs repeatable.
 */
#include "plugin/analysis/TakeAnalyzer.h"

#include <cmath>
#include <functional>
#include <gtest/gtest.h>
#include <numbers>
#include <random>
#include <vector>

using namespace kestrelux::plugin;

namespace {

constexpr double kPi = std::numbers::pi;

// Equal temperament with note 69 at 440 Hz: note 57 is twelve semitones lower and gives 220 Hz.
double midiHz(int note) {
    return 440.0 * std::pow(2.0, (note - 69) / 12.0);
}

// A tone with a few decaying harmonics, as an instrument would give.
void addTone(std::vector<float>& out, size_t start, size_t length, double hz, double rate, double level) {
    // Stops at the end of the buffer, so the last note of a signal may be cut short.
    for (size_t i = 0; i < length && start + i < out.size(); ++i) {
        const double t = static_cast<double>(i) / rate;
        // Rises linearly over 10 ms, then decays. After the 0.4 s of a scale note the level is
        // still exp(-0.6), about 0.55.
        const double envelope = std::min(1.0, t / 0.01) * std::exp(-1.5 * t);
        double v = 0.0;
        for (int h = 1; h <= 3; ++h) {
            v += std::sin(2.0 * kPi * hz * h * t) / (h * h);
        }
        // Adds to what is there, so several tones can be laid over each other.
        out[start + i] += static_cast<float>(level * envelope * v);
    }
}

// A scale (MIDI notes, each `noteSeconds`) over a sustained tonic and fifth, repeated for `seconds`.
std::vector<float> scaleOverDrone(const std::vector<int>& notes, int tonic, double rate, double seconds) {
    std::vector<float> out(static_cast<size_t>(seconds * rate), 0.0f);
    // Fixed at 0.4 s, which is 19200 samples at 48 kHz. An eight-note scale thus repeats every 3.2
    // s.
    const size_t noteLength = static_cast<size_t>(0.4 * rate);
    size_t pos = 0;
    for (size_t n = 0; pos < out.size(); ++n, pos += noteLength) {
        addTone(out, pos, noteLength, midiHz(notes[n % notes.size()]), rate, 0.3);
    }
    for (size_t i = 0; i < out.size(); ++i) {
        const double t = static_cast<double>(i) / rate;
        // The drone sits below the scale: for tonic 60 it is note 48, the octave below, and note
        // 55, a fifth above that. It gives the tonic its weight, since the scale notes alone fit
        // more than one key.
        out[i] += static_cast<float>(0.2 * std::sin(2.0 * kPi * midiHz(tonic - 12) * t) +
                                     0.1 * std::sin(2.0 * kPi * midiHz(tonic - 5) * t));
    }
    return out;
}

std::vector<float> clicks(double bpm, double rate, double seconds) {
    std::vector<float> out(static_cast<size_t>(seconds * rate), 0.0f);
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> noise(-1.0f, 1.0f);
    const double period = 60.0 / bpm;
    // The first click comes at 0.05 s, not at the very start, so it too has silence before it. At
    // 100 BPM the next ones follow every 0.6 s.
    for (double t = 0.05; t < seconds; t += period) {
        const size_t start = static_cast<size_t>(t * rate);
        for (size_t i = 0; i < static_cast<size_t>(0.01 * rate) && start + i < out.size(); ++i) {
            // Each click is a 10 ms burst of noise that falls by a factor of e every 2 ms, so it
            // has a sharp onset and no pitch.
            out[start + i] =
                0.8f * noise(rng) * static_cast<float>(std::exp(-static_cast<double>(i) / (0.002 * rate)));
        }
    }
    return out;
}

// A drum loop: kick on 1 (and on 4 in the second pattern), snare on 3, hi-hat on every eighth,
// optionally over a held A minor pad.
std::vector<float> drumLoop(double bpm, double rate, double seconds, int pattern, double padLevel) {
    std::vector<float> out(static_cast<size_t>(seconds * rate), 0.0f);
    std::mt19937 rng(3);
    std::uniform_real_distribution<double> noise(-1.0, 1.0);
    // Kind 0 is the kick, a sine starting near 150 Hz and settling at 50; kind 1 the snare, noise
    // mixed with 190 Hz; any other value the hi-hat, a short burst of noise. A hit may last 0.3 s,
    // longer than an eighth at 120 BPM, so hits are added, not assigned.
    auto hit = [&](double at, int kind, double level) {
        const size_t start = static_cast<size_t>(at * rate);
        for (size_t i = 0; i < static_cast<size_t>(0.3 * rate) && start + i < out.size(); ++i) {
            const double t = static_cast<double>(i) / rate;
            double v = 0.0;
            if (kind == 0) {
                v = std::sin(2.0 * kPi * (50.0 + 100.0 * std::exp(-t * 30.0)) * t) * std::exp(-t * 8.0);
            } else if (kind == 1) {
                v = (0.6 * noise(rng) + 0.4 * std::sin(2.0 * kPi * 190.0 * t)) * std::exp(-t * 20.0);
            } else {
                v = 0.5 * noise(rng) * std::exp(-t * 60.0);
            }
            out[start + i] += static_cast<float>(level * v);
        }
    };
    // An eighth is half a beat: 60 / bpm / 2 seconds, or 0.25 s at 120 BPM.
    const double eighth = 30.0 / bpm;
    int n = 0;
    for (double t = 0.02; t < seconds; t += eighth, ++n) {
        // The pattern repeats every four eighths, which is two beats. At 120 BPM the kick returns
        // each second and the snare falls halfway between, so a kick or a snare lands on every
        // beat, 0.5 s apart.
        const int step = n % 4;
        if (step == 0 || (pattern == 1 && step == 3)) {
            hit(t, 0, 0.8);
        }
        if (step == 2) {
            hit(t, 1, 0.6);
        }
        hit(t, 2, 0.3);
    }
    // A padLevel of 0 ends the loop before its first pass, leaving the drums alone. The notes 57,
    // 60 and 64 are A, C and E.
    for (size_t i = 0; i < out.size() && padLevel > 0.0; ++i) {
        const double t = static_cast<double>(i) / rate;
        double v = 0.0;
        for (int note : {57, 60, 64}) {
            for (int h = 1; h <= 4; ++h) {
                v += std::sin(2.0 * kPi * midiHz(note) * h * t) / h;
            }
        }
        out[i] += static_cast<float>(padLevel * v);
    }
    return out;
}

// Calls f once per sample in rising time, so f may carry state from one call to the next, as the
// noise sources do.
std::vector<float> generated(double rate, double seconds, const std::function<double(double)>& f) {
    std::vector<float> out(static_cast<size_t>(seconds * rate));
    for (size_t i = 0; i < out.size(); ++i) {
        out[i] = static_cast<float>(f(static_cast<double>(i) / rate));
    }
    return out;
}

// The default block of 997 is a prime, so block ends drift against any internal frame length. The
// result exists only after finish().
TakeAnalysisResult analyse(const std::vector<float>& samples, double rate, int block = 997) {
    auto analyzer = TakeAnalyzer::create(rate, TakeAnalyzer::Config{});
    for (size_t i = 0; i < samples.size(); i += static_cast<size_t>(block)) {
        // The last block is whatever is left: 8 s at 48 kHz are 384000 samples, 385 blocks of 997
        // and one of 155.
        analyzer->push(samples.data() + i, static_cast<int>(std::min<size_t>(block, samples.size() - i)));
    }
    return analyzer->finish();
}

} // namespace

TEST(TakeAnalyzer, FindsTheKeyOfScalesOverTheirTonic) {
    const double rate = 48000.0;
    struct Case {
        const char* label;
        std::vector<int> notes;
        int tonic;
        int root;
        bool minor;
    };
    // Both scales use the same seven pitch classes, so the notes by themselves cannot tell C major
    // from A minor. The drone decides. Roots count semitones from C, so A is 9.
    const std::vector<Case> cases = {
        {"C major", {60, 62, 64, 65, 67, 69, 71, 72}, 60, 0, false},
        {"A minor", {57, 59, 60, 62, 64, 65, 67, 69}, 57, 9, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const TakeAnalysisResult r = analyse(scaleOverDrone(c.notes, c.tonic, rate, 20.0), rate);
        ASSERT_TRUE(r.key.valid);
        EXPECT_EQ(r.key.root, c.root) << r.key.name();
        EXPECT_EQ(r.key.minor, c.minor) << r.key.name();
        EXPECT_GT(r.key.segments, 0);
        const TakeAnalysisInfo info = takeAnalysisVerdict(r);
        EXPECT_TRUE(info.analysed);
        EXPECT_GT(info.keyScore, 0.0);
        // This test does not require the key to be shown, since that depends on the score
        // threshold. If it is shown, its name must be that of the estimate.
        if (info.keyShown) {
            EXPECT_EQ(info.keyName, r.key.shortName());
        }
    }
}

// A sine a little sharp of A still lands on A: the tuning estimate moves the grid with it. (At
// 453 Hz the tone lies more than half a semitone above A, so the grid centres it and it lands a
// semitone higher; 450 Hz is well inside A's half semitone.)
TEST(TakeAnalyzer, TuningCorrectionKeepsASharpSineOnA) {
    const double rate = 44100.0;
    std::vector<float> tone(static_cast<size_t>(8 * rate));
    for (size_t i = 0; i < tone.size(); ++i) {
        // 450 Hz lies 12 * log2(450 / 440), about 0.39 semitones, above A, whereas 453 Hz is at
        // 0.504 and so just past the middle.
        tone[i] = static_cast<float>(0.5 * std::sin(2.0 * kPi * 450.0 * static_cast<double>(i) / rate));
    }
    const TakeAnalysisResult r = analyse(tone, rate);
    ASSERT_TRUE(r.key.valid);
    EXPECT_EQ(r.key.root, 9) << r.key.name();
}

// Clicks at 60 and 100 BPM are reported as such. At 180 BPM the half-period term of the score
// (weight 1) lifts 90 above 180, so 90 is reported with 180 as its alternative, which the takes
// panel shows beside it.
TEST(TakeAnalyzer, FindsTheTempoOfClicks) {
    const double rate = 48000.0;
    struct Case {
        double clicksBpm;
        double bpm;
        double alternative;
    };
    // The alternative is an octave of the tempo, above or below: 120 for 60, but 50 for 100.
    for (const Case& c : {Case{60.0, 60.0, 120.0}, Case{100.0, 100.0, 50.0}, Case{180.0, 90.0, 180.0}}) {
        SCOPED_TRACE(c.clicksBpm);
        const TakeAnalysisResult r = analyse(clicks(c.clicksBpm, rate, 30.0), rate, 512);
        ASSERT_TRUE(r.tempo.valid);
        EXPECT_NEAR(r.tempo.bpm, c.bpm, 1.0);
        EXPECT_NEAR(r.tempo.alternativeBpm, c.alternative, 1.0);
        EXPECT_GE(r.tempo.confidence, kTempoConfidenceThreshold);
        EXPECT_LE(r.tempo.confidence, 1.0f);
    }
    // 44.1 kHz: the ~10 ms hop is 221 samples of 22050 Hz, close enough to 100 frames a second.
    const TakeAnalysisResult r = analyse(clicks(100.0, 44100.0, 30.0), 44100.0, 441);
    ASSERT_TRUE(r.tempo.valid);
    EXPECT_NEAR(r.tempo.bpm, 100.0, 1.0);
}

// No tempo without a beat: steady tones, held chords and noise give none, however regular the
// tiny frame-to-frame ripple of a steady tone looks to the autocorrelation; click tracks and drum
// loops (also with the drums 20 dB under a held pad) keep theirs, within 1 BPM of the tempo or of
// its alternative.
TEST(TakeAnalyzer, OnlyRhythmsGetATempo) {
    const double rate = 48000.0;
    // Returns a function that outlives this call, so notes and harmonics are captured by value.
    auto chord = [](std::vector<int> notes, int harmonics) {
        return [notes, harmonics](double t) {
            double v = 0.0;
            for (int note : notes) {
                for (int h = 1; h <= harmonics; ++h) {
                    // The extra phase of h radians keeps the partials from all starting at zero
                    // together.
                    v += 0.1 / h * std::sin(2.0 * kPi * midiHz(note) * h * t + h);
                }
            }
            return v;
        };
    };
    // The generator and the filter state are captured by reference and shared by the noise entries
    // below. A braced list is evaluated from left to right, so white noise always draws first and
    // pink noise continues the same sequence.
    std::mt19937 rng(1);
    std::normal_distribution<double> gauss(0.0, 0.2);
    double pink[3] = {0.0, 0.0, 0.0};
    struct Steady {
        const char* what;
        std::vector<float> samples;
    };
    const Steady steady[] = {
        {"55 Hz sine", generated(rate, 10.0, [](double t) { return 0.5 * std::sin(2.0 * kPi * 55.0 * t); })},
        {"440 Hz sine",
         generated(rate, 10.0, [](double t) { return 0.5 * std::sin(2.0 * kPi * 440.0 * t); })},
        {"1 kHz sine",
         generated(rate, 10.0, [](double t) { return 0.5 * std::sin(2.0 * kPi * 1000.0 * t); })},
        {"5 kHz sine",
         generated(rate, 10.0, [](double t) { return 0.5 * std::sin(2.0 * kPi * 5000.0 * t); })},
        {"quiet 440 Hz sine",
         generated(rate, 10.0, [](double t) { return 0.01 * std::sin(2.0 * kPi * 440.0 * t); })},
        {"C major triad", generated(rate, 10.0, chord({60, 64, 67}, 1))},
        {"C major triad with harmonics", generated(rate, 10.0, chord({48, 60, 64, 67}, 6))},
        {"A minor seventh", generated(rate, 12.0, chord({57, 60, 64, 67}, 4))},
        {"A with vibrato", generated(rate, 10.0,
                                     [](double t) {
                                         // The phase swings by 3 radians at 5 Hz, so the pitch
                                         // moves 15 Hz either way. The signal changes regularly,
                                         // yet it has no onsets and must not be given a tempo.
                                         return 0.4 * std::sin(2.0 * kPi * 440.0 * t +
                                                               3.0 * std::sin(2.0 * kPi * 5.0 * t));
                                     })},
        {"white noise", generated(rate, 10.0, [&](double) { return gauss(rng); })},
        {"pink noise", generated(rate, 10.0,
                                 [&](double) {
                                     // One white value feeds three smoothing filters of different
                                     // speed, and their sum with the direct part falls off towards
                                     // high frequencies. It has to be drawn once per sample, or
                                     // the parts would no longer belong together.
                                     const double w = gauss(rng);
                                     pink[0] = 0.99765 * pink[0] + w * 0.0990460;
                                     pink[1] = 0.96300 * pink[1] + w * 0.2965164;
                                     pink[2] = 0.57000 * pink[2] + w * 1.0526913;
                                     return 0.2 * (pink[0] + pink[1] + pink[2] + w * 0.1848);
                                 })},
    };
    for (const Steady& c : steady) {
        SCOPED_TRACE(c.what);
        const TakeAnalysisResult r = analyse(c.samples, rate, 512);
        EXPECT_FALSE(r.tempo.valid) << r.tempo.bpm << " BPM, confidence " << r.tempo.confidence
                                    << ", strength " << r.tempo.onsetStrength << ", periodicity "
                                    << r.tempo.periodicity;
        EXPECT_FALSE(takeAnalysisVerdict(r).tempoShown);
    }

    struct Rhythm {
        const char* what;
        double bpm;
        std::vector<float> samples;
    };
    std::vector<Rhythm> rhythms;
    for (double bpm : {60.0, 100.0, 120.0, 180.0}) {
        rhythms.push_back({"clicks", bpm, clicks(bpm, rate, 30.0)});
        rhythms.push_back({"drum loop", bpm, drumLoop(bpm, rate, 20.0, 0, 0.0)});
        // The drums keep their level and the pad is raised to 2.5, which takes the samples well
        // past 1. That does no harm in floats, which do not clip.
        rhythms.push_back({"drum loop 20 dB under a pad", bpm, drumLoop(bpm, rate, 20.0, 1, 2.5)});
    }
    for (const Rhythm& c : rhythms) {
        SCOPED_TRACE(testing::Message() << c.what << " at " << c.bpm << " BPM");
        const TakeAnalysisResult r = analyse(c.samples, rate, 512);
        const TakeAnalysisInfo info = takeAnalysisVerdict(r);
        // The tempo must pass the display threshold here, not just be valid, so a confidence that
        // sinks under the pad fails the test.
        ASSERT_TRUE(info.tempoShown) << "confidence " << r.tempo.confidence << ", strength "
                                     << r.tempo.onsetStrength << ", periodicity " << r.tempo.periodicity;
        // Either value may be the right one: clicks at 180 BPM reported as 90 with 180 as the
        // alternative give a distance of 0.
        const double off = std::min(std::abs(r.tempo.bpm - c.bpm), std::abs(r.tempo.alternativeBpm - c.bpm));
        EXPECT_LE(off, 1.0) << r.tempo.bpm << " / " << r.tempo.alternativeBpm;
    }
}

TEST(TakeAnalyzer, SilenceShortTakesAndLowRatesGiveNothing) {
    {
        SCOPED_TRACE("silence");
        const TakeAnalysisResult r = analyse(std::vector<float>(48000 * 8, 0.0f), 48000.0);
        EXPECT_FALSE(r.key.valid);
        EXPECT_FALSE(r.tempo.valid);
        const TakeAnalysisInfo info = takeAnalysisVerdict(r);
        // Silence still counts as analysed: the take was examined and had nothing to show, which
        // is different from a take never looked at.
        EXPECT_TRUE(info.analysed);
        EXPECT_FALSE(info.keyShown);
        EXPECT_FALSE(info.tempoShown);
        EXPECT_EQ(info.keyScore, 0.0);
    }
    {
        SCOPED_TRACE("one second of clicks");
        // Within one second at 120 BPM there are two clicks, at 0.05 and 0.55 s, so a single
        // interval and nothing that repeats.
        const TakeAnalysisResult r = analyse(clicks(120.0, 48000.0, 1.0), 48000.0);
        EXPECT_FALSE(r.tempo.valid);
    }
    {
        SCOPED_TRACE("7999 Hz");
        // The clicks run for 20 s, long enough for a tempo at other rates, which leaves the rate
        // as the reason for having none. create() still returns an analyzer, and it accepts
        // samples and finishes normally.
        const TakeAnalysisResult r = analyse(clicks(120.0, 7999.0, 20.0), 7999.0);
        EXPECT_FALSE(r.key.valid);
        EXPECT_FALSE(r.tempo.valid);
    }
    {
        SCOPED_TRACE("nothing pushed");
        auto analyzer = TakeAnalyzer::create(48000.0, {});
        // A null pointer with a count of 100 must be ignored and not read. finish() then has to
        // cope with having received no samples at all.
        analyzer->push(nullptr, 100);
        const TakeAnalysisResult r = analyzer->finish();
        EXPECT_FALSE(r.key.valid);
        EXPECT_FALSE(r.tempo.valid);
    }
}

TEST(TakeAnalyzer, DecimatesCommonRatesToAbout22kHz) {
    // The factors are powers of two that keep the result between 22050 and 32000 Hz: 48000 / 2 and
    // 192000 / 8 both give 24000. 32000 stays whole because halving it would leave 16000.
    const std::vector<std::pair<double, int>> cases = {{32000, 1}, {44100, 2},  {48000, 2}, {88200, 4},
                                                       {96000, 4}, {176400, 8}, {192000, 8}};
    for (const auto& [rate, factor] : cases) {
        auto analyzer = TakeAnalyzer::create(rate, {});
        EXPECT_EQ(analyzer->decimationFactor(), factor) << rate;
        EXPECT_DOUBLE_EQ(analyzer->decimatedRate(), rate / factor) << rate;
    }
}

// The result must not depend on how the recorder happens to cut its blocks.
TEST(TakeAnalyzer, BlockSizeDoesNotChangeTheResult) {
    const auto samples = scaleOverDrone({60, 64, 67, 72}, 60, 48000.0, 8.0);
    // The same 384000 samples arrive once in 6000 blocks of 64 and once in 20 blocks of up to
    // 20000, so any state lost or reset between pushes would make the two results differ.
    const TakeAnalysisResult a = analyse(samples, 48000.0, 64);
    const TakeAnalysisResult b = analyse(samples, 48000.0, 20000);
    EXPECT_EQ(a.key.root, b.key.root);
    EXPECT_EQ(a.key.minor, b.key.minor);
    EXPECT_FLOAT_EQ(a.key.correlation, b.key.correlation);
    EXPECT_FLOAT_EQ(a.tempo.bpm, b.tempo.bpm);
    EXPECT_FLOAT_EQ(a.tempo.confidence, b.tempo.confidence);
}

TEST(KeyProfileCorrelation, RotatesTheChromaToTheRoot) {
    const auto& major = keyProfiles(2)[0];
    std::array<float, 12> chroma{};
    for (int k = 0; k < 12; ++k) {
        // Shifts the profile up by seven semitones: its tonic entry, index 0, lands on 7, which is
        // G, and index 5 wraps round to 0.
        chroma[static_cast<size_t>((k + 7) % 12)] = major[static_cast<size_t>(k)]; // G major
    }
    // With root 7 the shift is undone and the two match exactly. With root 0 the same values are
    // compared out of step, which must score visibly lower.
    EXPECT_NEAR(keyProfileCorrelation(major, chroma, 7), 1.0f, 1e-6f);
    EXPECT_LT(keyProfileCorrelation(major, chroma, 0), 0.9f);
    std::array<float, 12> flat{};
    flat.fill(0.5f);
    // A flat chroma has no variance, and a plain correlation would divide zero by zero. The
    // function gives 0 instead, and does the same for a constant profile.
    EXPECT_EQ(keyProfileCorrelation(major, flat, 0), 0.0f);
    std::array<float, 12> constantProfile{};
    constantProfile.fill(1.0f);
    EXPECT_EQ(keyProfileCorrelation(constantProfile, chroma, 0), 0.0f);
}

TEST(TakeAnalysisVerdict, ShowsTempoAndKeyOnlyAtTheirThresholds) {
    TakeAnalysisResult r;
    // A confidence of 0.5999 hides the tempo and 0.6 shows it, so the threshold itself belongs to
    // the shown side. The displayed tempos are rounded to whole numbers: 179.6 to 180 and 89.8 to
    // 90.
    r.tempo = {true, 179.6f, 89.8f, 0.5999f};
    EXPECT_FALSE(takeAnalysisVerdict(r).tempoShown);
    r.tempo.confidence = 0.6f;
    TakeAnalysisInfo info = takeAnalysisVerdict(r);
    EXPECT_TRUE(info.tempoShown);
    EXPECT_EQ(info.tempo, 180);
    EXPECT_EQ(info.altTempo, 90);

    // Find the confidence at which the score crosses the threshold, then step either side of it.
    KeyEstimate key{true, 9, true, 0.0f, 0.8f, 0.7f, 4};
    // Bisection over the confidence, which needs a score that does not fall as the confidence
    // rises. After each step hi is a value that reached the threshold and lo one that did not; 60
    // halvings bring them as close as doubles allow.
    double lo = -1.0;
    double hi = 1.0;
    for (int i = 0; i < 60; ++i) {
        const double mid = (lo + hi) / 2;
        // Tested as a float, the type the estimate stores, so the crossing found is the one the
        // verdict will see.
        key.confidence = static_cast<float>(mid);
        (keyScore(key) >= kKeyScoreThreshold ? hi : lo) = mid;
    }
    r.key = key;
    r.key.confidence = static_cast<float>(hi);
    // Confirms that the search found a crossing. Had no confidence reached the threshold, hi would
    // still be at its untested start of 1.
    ASSERT_GE(keyScore(r.key), kKeyScoreThreshold);
    info = takeAnalysisVerdict(r);
    EXPECT_TRUE(info.keyShown);
    EXPECT_EQ(info.keyName, "Am");
    EXPECT_EQ(info.relativeKeyName, "C");
    // One float step below the failing side, so it is certain to lie under the threshold.
    r.key.confidence = std::nextafter(static_cast<float>(lo), -1.0f);
    info = takeAnalysisVerdict(r);
    EXPECT_FALSE(info.keyShown);
    // The score is reported even when the key is hidden, while the name stays empty. A caller can
    // thus see a near miss but has no name to display by mistake.
    EXPECT_GT(info.keyScore, 0.7);
    EXPECT_TRUE(info.keyName.empty());
}

TEST(TakeAnalysisVerdict, NamesRelativeKeys) {
    struct Case {
        int root;
        bool minor;
        const char* name;
        const char* longName;
        const char* relative;
    };
    // The relative major lies three semitones above a minor root: 9 + 3 wraps to 0, so Am gives C,
    // and F# at 6 gives A at 9. From major it is nine up: Eb at 3 wraps to 0 and gives Cm. The
    // last two rows also fix the spelling, F# with a sharp and Eb with a flat.
    const Case cases[] = {{9, true, "Am", "A minor", "C"},
                          {0, false, "C", "C major", "Am"},
                          {6, true, "F#m", "F# minor", "A"},
                          {3, false, "Eb", "Eb major", "Cm"}};
    for (const Case& c : cases) {
        TakeAnalysisResult r;
        r.key = {true, c.root, c.minor, 0.4f, 0.95f, 1.0f, 8};
        const TakeAnalysisInfo info = takeAnalysisVerdict(r);
        // Has to hold first, because a key that is not shown has an empty name and the comparisons
        // below would say nothing about naming.
        ASSERT_TRUE(info.keyShown) << c.name;
        EXPECT_EQ(info.keyName, c.name);
        EXPECT_EQ(info.relativeKeyName, c.relative);
        EXPECT_EQ(r.key.name(), c.longName);
    }
}
