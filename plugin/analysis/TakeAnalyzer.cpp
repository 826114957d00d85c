/*
 * Estimates the musical key and the tempo of a take that arrives in pieces. Incoming samples are
 * first reduced by a whole factor and then copied to two buffers: frames from one feed a pitch
 * histogram and votes per segment, frames from the other an onset curve and its running
 * autocorrelation. Ending the take drains both paths and derives the estimates once; after that
 * further samples are ignored and a second call gets an empty result. A separate function turns
 * the estimates into what is shown.
 */
#include "plugin/analysis/TakeAnalyzer.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace kestrelux::plugin {

namespace {

// kTaps is 2 * kHalfTaps + 1, so the filter is symmetric about its middle tap; change the two
// together, along with the 62 in the window formula.
constexpr int kTaps = 63;
constexpr int kHalfTaps = 31;
constexpr int kMaxPeaks = 60;
// Counts frames that pass the silence test. With 4096-sample frames at 22050 Hz the hop is 2048,
// so a segment spans about 8 seconds.
constexpr int kSegmentFrames = 86;
constexpr double kPi = std::numbers::pi;

// In each profile set row 0 is major and row 1 minor; entry k is the weight of the note k
// semitones above the root.
const std::array<std::array<float, 12>, 2> kProfiles0 = {{
    {6.35f, 2.23f, 3.48f, 2.33f, 4.38f, 4.09f, 2.52f, 5.19f, 2.39f, 3.66f, 2.29f, 2.88f},
    {6.33f, 2.68f, 3.52f, 5.38f, 2.60f, 3.53f, 2.54f, 4.75f, 3.98f, 2.69f, 3.34f, 3.17f},
}};
const std::array<std::array<float, 12>, 2> kProfiles1 = {{
    {0.748f, 0.060f, 0.488f, 0.082f, 0.670f, 0.460f, 0.096f, 0.715f, 0.104f, 0.366f, 0.057f, 0.400f},
    {0.712f, 0.084f, 0.474f, 0.618f, 0.049f, 0.460f, 0.105f, 0.747f, 0.404f, 0.067f, 0.133f, 0.330f},
}};
const std::array<std::array<float, 12>, 2> kProfiles2 = {{
    {1.000f, 0.404f, 0.667f, 0.394f, 0.742f, 0.528f, 0.422f, 0.880f, 0.396f, 0.579f, 0.438f, 0.579f},
    {1.000f, 0.453f, 0.637f, 0.612f, 0.551f, 0.589f, 0.426f, 0.872f, 0.476f, 0.462f, 0.642f, 0.481f},
}};

// The remainder keeps the sign of v in C++: -1 % 12 is -1, which becomes 11 here and can index an
// array.
int mod12(long v) {
    const long m = v % 12;
    return static_cast<int>(m < 0 ? m + 12 : m);
}

// Falls back to 4096 for a size out of range or not a power of two, for which the Fft constructor
// would throw: 3000 becomes 4096, 2048 stays.
int validFrameSize(int32_t size) {
    if (size < 256 || size > 65536 || (size & (size - 1)) != 0) {
        return 4096;
    }
    return size;
}

double roundTenth(double v) {
    return std::round(v * 10.0) / 10.0;
}

} // namespace

// ---- Names, profiles, verdict -------------------------------------------------------------------

std::string KeyEstimate::name() const {
    return std::string(kKeyRootNames[static_cast<size_t>(mod12(root))]) + (minor ? " minor" : " major");
}

std::string KeyEstimate::shortName() const {
    return std::string(kKeyRootNames[static_cast<size_t>(mod12(root))]) + (minor ? "m" : "");
}

const std::array<std::array<float, 12>, 2>& keyProfiles(int set) {
    switch (set) {
    case 0:
        return kProfiles0;
    case 1:
        return kProfiles1;
    default:
        return kProfiles2;
    }
}

// Pearson correlation between the profile and the chroma rotated to start at root: with root 9,
// profile entry 3 meets chroma[0]. Means and variances are divided out, so the result lies between
// -1 and 1 and does not depend on how much energy the chroma has gathered.
float keyProfileCorrelation(const std::array<float, 12>& profile, const std::array<float, 12>& chroma,
                            int root) {
    double meanP = 0.0;
    double meanC = 0.0;
    for (int k = 0; k < 12; ++k) {
        meanP += profile[static_cast<size_t>(k)];
        meanC += chroma[static_cast<size_t>(k)];
    }
    meanP /= 12.0;
    meanC /= 12.0;
    double cov = 0.0;
    double varP = 0.0;
    double varC = 0.0;
    for (int k = 0; k < 12; ++k) {
        const double p = profile[static_cast<size_t>(k)] - meanP;
        const double c = chroma[static_cast<size_t>(mod12(root + k))] - meanC;
        cov += p * c;
        varP += p * p;
        varC += c * c;
    }
    // A flat profile or chroma would divide by zero; 0 reads as no match, since the callers accept
    // positive values only.
    if (varP <= 0.0 || varC <= 0.0) {
        return 0.0f;
    }
    return static_cast<float>(cov / std::sqrt(varP * varC));
}

// Shifts, scales and weights four measures of the estimate and squeezes their sum through a
// logistic curve, so the score lies between 0 and 1 and a sum of 0 gives 0.5. The segment term has
// a negative weight: with the others equal, more segments lower the score.
double keyScore(const KeyEstimate& key) {
    if (!key.valid) {
        return 0.0;
    }
    // Stops growing at 8 segments: 4 give 0.5, 8 or 20 give 1.
    const double segments = std::min(key.segments, 8) * 0.125;
    const double z = 0.49766 + 0.51341 * (static_cast<double>(key.confidence) - 0.0944) / 0.07101 +
                     0.45334 * (static_cast<double>(key.correlation) - 0.79161) / 0.13762 +
                     0.199 * (static_cast<double>(key.steadiness) - 0.69112) / 0.36709 -
                     0.2857 * (segments - 0.30878) / 0.13083;
    return 1.0 / (1.0 + std::exp(-z));
}

TakeAnalysisInfo takeAnalysisVerdict(const TakeAnalysisResult& result) {
    TakeAnalysisInfo info;
    info.analysed = true;
    if (result.tempo.valid && result.tempo.confidence >= kTempoConfidenceThreshold) {
        info.tempoShown = true;
        info.tempo = static_cast<int32_t>(std::lround(result.tempo.bpm));
        info.altTempo = static_cast<int32_t>(std::lround(result.tempo.alternativeBpm));
    }
    if (result.key.valid) {
        // Stored even when the score misses the threshold and the key name stays empty.
        info.keyScore = keyScore(result.key);
        if (info.keyScore >= kKeyScoreThreshold) {
            info.keyShown = true;
            info.keyName = result.key.shortName();
            KeyEstimate relative = result.key;
            // The relative key has the same notes: C major (root 0) gives root 9, A minor, and A
            // minor gives 12, wrapped to 0, C major.
            relative.root = mod12(result.key.minor ? result.key.root + 3 : result.key.root + 9);
            relative.minor = !result.key.minor;
            info.relativeKeyName = relative.shortName();
        }
    }
    return info;
}

// ---- Construction ---------------------------------------------------------------------------------

std::unique_ptr<TakeAnalyzer> TakeAnalyzer::create(double sampleRate, const Config& config) {
    return std::unique_ptr<TakeAnalyzer>(new TakeAnalyzer(sampleRate, config));
}

TakeAnalyzer::TakeAnalyzer(double sampleRate, const Config& config)
    : config_(config), enabled_(std::isfinite(sampleRate) && sampleRate >= 8000.0),
      keySize_(validFrameSize(config.frameSize)), keyFft_(keySize_), tempoFft_(kTempoSize) {
    // A disabled analyzer still computes its filter from a stand-by rate, so a zero or non-finite
    // rate never enters the arithmetic; the working buffers below are then not set up.
    const double rate = enabled_ ? sampleRate : 44100.0;
    // The whole factor that brings the rate near 22050 Hz: 44100 gives 2, 48000 gives 2 with an
    // outRate_ of 24000, 96000 gives 4. The 0.01 lets a rate slightly under a multiple still reach
    // it.
    factor_ = static_cast<int>(std::floor(rate / 22050.0 + 0.01));
    if (factor_ < 2) {
        factor_ = 1;
    }
    outRate_ = rate / factor_;
    // Cutoff as a fraction of the input rate, just below the new Nyquist limit of 0.5 / factor_:
    // 0.225 for factor 2. A higher one would let more energy fold back as false pitches.
    const double fc = 0.45 / factor_;
    double sum = 0.0;
    for (int i = 0; i < kTaps; ++i) {
        const int n = i - kHalfTaps;
        // A sinc low-pass; at n = 0 the quotient would be 0 / 0, so its limit is used.
        const double ideal = n == 0 ? 2.0 * fc : std::sin(2.0 * kPi * fc * n) / (kPi * n);
        const double window =
            0.42 - 0.5 * std::cos(2.0 * kPi * i / 62.0) + 0.08 * std::cos(4.0 * kPi * i / 62.0);
        taps_[static_cast<size_t>(i)] = static_cast<float>(ideal * window);
        sum += taps_[static_cast<size_t>(i)];
    }
    // Brings the sum of the taps to 1, so filtering keeps the level of low frequencies.
    for (float& t : taps_) {
        t = static_cast<float>(t / sum);
    }
    if (!enabled_) {
        return;
    }
    // Half a filter length of zeros in front lets an output be centred on the very first sample.
    history_.assign(kHalfTaps, 0.0f);

    keyWindow_ = periodicHann(keySize_);
    keyMagnitudes_.resize(static_cast<size_t>(keySize_ / 2 + 1));
    keyWork_.resize(static_cast<size_t>(keySize_));
    const double binWidth = outRate_ / keySize_;
    // These limits keep j - 1 and j + 1 inside the spectrum when peaks are picked. At 22050 Hz and
    // 4096 samples a bin is about 5.4 Hz wide.
    keyLow_ = std::max(2, static_cast<int>(std::floor(config_.minFrequencyHz / binWidth)));
    keyHigh_ = std::min(static_cast<int>(std::floor(config_.maxFrequencyHz / binWidth)), keySize_ / 2 - 2);
    peaks_.reserve(static_cast<size_t>(keySize_ / 2));
    // One bin per cent of an octave.
    histogram_.assign(1200, 0.0);

    tempoWindow_ = periodicHann(kTempoSize);
    tempoMagnitudes_.resize(kTempoSize / 2 + 1);
    tempoWork_.resize(kTempoSize);
    // A hop of about 10 ms makes a lag of one frame a hundredth of a second, so b BPM has a beat
    // period of 6000 / b frames: 50 at 120 BPM.
    hop_ = std::max(1, static_cast<int>(std::lround(outRate_ / 100.0)));
    fluxBins_ = std::min(512, static_cast<int>(std::floor(11000.0 / (outRate_ / kTempoSize))));
    previousSpectrum_.assign(static_cast<size_t>(fluxBins_), 0.0f);
    spectrum_.assign(static_cast<size_t>(fluxBins_), 0.0f);
    const float minTempo = config_.minTempoBpm > 1.0f ? config_.minTempoBpm : 50.0f;
    slowestPeriod_ = static_cast<int>(std::ceil(6000.0 / minTempo));
    // The tempo score looks four periods ahead, so the table must reach that far: a slowest tempo
    // of 50 BPM gives a period of 120 and a maxLag_ of 482.
    maxLag_ = 4 * slowestPeriod_ + 2;
    onsets_.assign(static_cast<size_t>(maxLag_ + 1), 0.0);
    acc_.assign(static_cast<size_t>(maxLag_ + 1), 0.0);
}

// ---- Feeding ----------------------------------------------------------------------------------------

void TakeAnalyzer::push(const float* samples, int count) {
    if (!enabled_ || finished_ || samples == nullptr || count <= 0) {
        return;
    }
    hasData_ = true;
    // Bounded steps keep the history short whatever the caller's block size.
    constexpr int kChunk = 8192;
    for (int done = 0; done < count; done += kChunk) {
        decimate(samples + done, std::min(kChunk, count - done));
        consumeDecimated();
    }
}

// Filters and thins at once: outputs that would be discarded are not computed. nextOutput_ is the
// input position at the centre of the next window, and its distance from historyBase_ is where
// that window starts in history_. The state carries over, so block sizes do not affect the result.
void TakeAnalyzer::decimate(const float* samples, int count) {
    received_ += count;
    if (factor_ == 1) {
        decimated_.insert(decimated_.end(), samples, samples + count);
        decimatedReceived_ += count;
        return;
    }
    history_.insert(history_.end(), samples, samples + count);
    // An output needs 31 samples after its centre: with 1000 received, centres up to 968 can be
    // computed.
    while (nextOutput_ < received_ - kHalfTaps) {
        const float* h = history_.data() + (nextOutput_ - historyBase_);
        double s = 0.0;
        for (int k = 0; k < kTaps; ++k) {
            s += static_cast<double>(taps_[static_cast<size_t>(k)]) * h[k];
        }
        decimated_.push_back(static_cast<float>(s));
        ++decimatedReceived_;
        nextOutput_ += factor_;
    }
    // Drops what lies before the next window, leaving at most 62 samples; the minimum keeps the
    // erase inside the buffer.
    const int64_t drop = std::min<int64_t>(nextOutput_ - historyBase_, static_cast<int64_t>(history_.size()));
    if (drop > 0) {
        history_.erase(history_.begin(), history_.begin() + drop);
        historyBase_ += drop;
    }
}

// Zeros stand in for the samples after the end, so the centres still waiting, up to received_ - 1,
// get their outputs. The history is cleared afterwards, so feeding cannot resume.
void TakeAnalyzer::flushDecimator() {
    if (factor_ == 1) {
        return;
    }
    history_.insert(history_.end(), kHalfTaps, 0.0f);
    while (nextOutput_ < received_) {
        const float* h = history_.data() + (nextOutput_ - historyBase_);
        double s = 0.0;
        for (int k = 0; k < kTaps; ++k) {
            s += static_cast<double>(taps_[static_cast<size_t>(k)]) * h[k];
        }
        decimated_.push_back(static_cast<float>(s));
        ++decimatedReceived_;
        nextOutput_ += factor_;
    }
    history_.clear();
}

// Both paths get the same samples but cut them into frames of their own length and hop. A
// remainder shorter than a frame waits in its buffer for the next call.
void TakeAnalyzer::consumeDecimated() {
    if (decimated_.empty()) {
        return;
    }
    keyBuffer_.insert(keyBuffer_.end(), decimated_.begin(), decimated_.end());
    tempoBuffer_.insert(tempoBuffer_.end(), decimated_.begin(), decimated_.end());
    decimated_.clear();

    // Key frames overlap by half: with a size of 4096, 10000 buffered samples give frames at 0,
    // 2048 and 4096, and the last 3856 stay.
    const size_t keyHop = static_cast<size_t>(keySize_ / 2);
    size_t keyPos = 0;
    while (keyBuffer_.size() - keyPos >= static_cast<size_t>(keySize_)) {
        keyFrame(keyBuffer_.data() + keyPos);
        keyPos += keyHop;
    }
    keyBuffer_.erase(keyBuffer_.begin(), keyBuffer_.begin() + static_cast<std::ptrdiff_t>(keyPos));

    size_t tempoPos = 0;
    while (tempoBuffer_.size() - tempoPos >= static_cast<size_t>(kTempoSize)) {
        tempoFrame(tempoBuffer_.data() + tempoPos);
        tempoPos += static_cast<size_t>(hop_);
    }
    tempoBuffer_.erase(tempoBuffer_.begin(), tempoBuffer_.begin() + static_cast<std::ptrdiff_t>(tempoPos));
}

// ---- Key --------------------------------------------------------------------------------------------

void TakeAnalyzer::keyFrame(const float* frame) {
    double energy = 0.0;
    for (int i = 0; i < keySize_; ++i) {
        energy += static_cast<double>(frame[i]) * frame[i];
    }
    // A mean square below 1e-6, 60 dB under a level of 1, counts as silence and leaves tuning,
    // votes and histogram untouched.
    if (energy / keySize_ < 1e-6) {
        return;
    }
    keyFft_.magnitudes(frame, keyWindow_.data(), keyWork_.data(), keyMagnitudes_.data());
    const double binWidth = outRate_ / keySize_;
    float top = 0.0f;
    for (int j = keyLow_; j <= keyHigh_; ++j) {
        top = std::max(top, keyMagnitudes_[static_cast<size_t>(j)]);
    }
    if (!(top > 0.0f)) {
        return;
    }
    peaks_.clear();
    const float* m = keyMagnitudes_.data();
    for (int j = keyLow_; j <= keyHigh_; ++j) {
        const float d = m[j];
        // Strict on the left but not on the right, so two equal top bins give one peak, the left
        // one.
        if (d > 0.001f * top && d > m[j - 1] && d >= m[j + 1]) {
            const double l = std::log(static_cast<double>(m[j - 1]) + 1e-12);
            const double c = std::log(static_cast<double>(d) + 1e-12);
            const double r = std::log(static_cast<double>(m[j + 1]) + 1e-12);
            const double denominator = l - 2.0 * c + r;
            // The vertex of a parabola through three log magnitudes, in bins from j: equal
            // neighbours give 0, a stronger right neighbour a positive offset. The 1e-12 above
            // keeps the logarithm of an empty bin finite.
            const double offset = denominator == 0.0 ? 0.0 : 0.5 * (l - r) / denominator;
            peaks_.push_back(
                {(j + offset) * binWidth, std::pow(static_cast<double>(d), config_.peakExponent)});
        }
    }
    // Strongest first, so that the cut drops the weakest; the stable sort leaves equal weights in
    // order of frequency.
    std::stable_sort(peaks_.begin(), peaks_.end(),
                     [](const Peak& a, const Peak& b) { return a.weight > b.weight; });
    if (peaks_.size() > static_cast<size_t>(kMaxPeaks)) {
        peaks_.resize(kMaxPeaks);
    }
    ++keyFrames_;

    // The distance to the nearest semitone is circular, as +0.5 and -0.5 mean the same, so it is
    // averaged as the angle of a weighted vector. The two sums run on across frames.
    for (const Peak& p : peaks_) {
        const double a = 12.0 * std::log2(p.frequency / 440.0);
        const double delta = a - std::round(a);
        tuningC_ += p.weight * std::cos(2.0 * kPi * delta);
        tuningS_ += p.weight * std::sin(2.0 * kPi * delta);
    }
    // Turns the mean angle into the take's own A: pi / 2 is a quarter of a semitone sharp, about
    // 446.4 Hz.
    const double reference = 440.0 * std::pow(2.0, std::atan2(tuningS_, tuningC_) / (2.0 * kPi) / 12.0);

    const int harmonics = std::max(1, config_.harmonics);
    std::array<float, 12> chroma{};
    for (const Peak& p : peaks_) {
        // A peak may be the h-th harmonic of a lower note, so it also supports frequency / h, with
        // weight 0.6 for h = 2 and 0.36 for h = 3.
        for (int h = 1; h <= harmonics; ++h) {
            // Adding 9 puts A at pitch class 9 and so C at 0.
            const double pitch = 12.0 * std::log2(p.frequency / h / reference) + 9.0;
            const double r = std::round(pitch);
            // Squared below, this weighs a pitch by its closeness to the semitone: 1 when exact,
            // 0.5 a quarter semitone off, 0 halfway between two.
            const double c = std::cos(kPi * (pitch - r));
            chroma[static_cast<size_t>(mod12(static_cast<long>(r)))] +=
                static_cast<float>(std::pow(0.6, h - 1) * c * c * p.weight);
        }
    }
    const float largest = *std::max_element(chroma.begin(), chroma.end());
    if (!(largest > 0.0f)) {
        return;
    }
    // Dividing by the frame's largest entry lets loud and quiet frames count alike.
    for (int k = 0; k < 12; ++k) {
        segmentChroma_[static_cast<size_t>(k)] += chroma[static_cast<size_t>(k)] / largest;
    }
    if (++segmentFrames_ == kSegmentFrames) {
        int best = 0;
        float bestCorr = 0.0f;
        float secondCorr = 0.0f;
        bestKey(segmentChroma_, best, bestCorr, secondCorr);
        // Entries 0 to 23 of votes_ hold one count per key and entry 24 the segments that voted. A
        // segment without a positive match casts no vote, nor does one left incomplete at the end.
        if (bestCorr > 0.0f) {
            ++votes_[static_cast<size_t>(best)];
            ++votes_[24];
        }
        segmentChroma_.fill(0.0f);
        segmentFrames_ = 0;
    }
    for (const Peak& p : peaks_) {
        for (int h = 1; h <= harmonics; ++h) {
            // Position in cents within the octave above C, still relative to 440 Hz because the
            // final tuning is not known yet. 440 Hz gives bin 900; 220 Hz gives -300, which wraps
            // to 900 as well.
            const long bin = std::lround(1200.0 * std::log2(p.frequency / h / 440.0) + 900.0) % 1200;
            histogram_[static_cast<size_t>(bin < 0 ? bin + 1200 : bin)] +=
                std::pow(0.6, h - 1) * p.weight / largest;
        }
    }
}

void TakeAnalyzer::bestKey(const std::array<float, 12>& chroma, int& best, float& bestCorr,
                           float& secondCorr) const {
    const auto& profiles = keyProfiles(config_.profileSet);
    // Below the lowest possible correlation, so the first key tried takes its place. On a tie the
    // earlier key stays best and the equal one becomes second, which makes the confidence 0.
    bestCorr = -2.0f;
    secondCorr = -2.0f;
    best = 0;
    for (int root = 0; root < 12; ++root) {
        for (int minor = 0; minor < 2; ++minor) {
            const float c = keyProfileCorrelation(profiles[static_cast<size_t>(minor)], chroma, root);
            if (c > bestCorr) {
                secondCorr = bestCorr;
                bestCorr = c;
                best = root + 12 * minor;
            } else if (c > secondCorr) {
                secondCorr = c;
            }
        }
    }
}

// Folds the cent histogram into 12 pitch classes with the tuning of the whole take, so early
// frames are placed with the same reference as late ones. The estimate stays invalid with fewer
// than three counted frames or without a positive match.
KeyEstimate TakeAnalyzer::estimateKey() const {
    KeyEstimate key;
    if (keyFrames_ <= 2) {
        return key;
    }
    const double t = std::atan2(tuningS_, tuningC_) / (2.0 * kPi);
    std::array<float, 12> chroma{};
    for (int i = 0; i < 1200; ++i) {
        const double v = histogram_[static_cast<size_t>(i)];
        if (v == 0.0) {
            continue;
        }
        // Removes the tuning offset in semitones: with t = 0.25, bin 925 becomes exactly 9 and
        // goes wholly to A.
        const double b = i / 100.0 - t;
        const double r = std::round(b);
        const double c = std::cos(kPi * (b - r));
        chroma[static_cast<size_t>(mod12(static_cast<long>(r)))] += static_cast<float>(c * c * v);
    }
    int best = 0;
    float bestCorr = 0.0f;
    float secondCorr = 0.0f;
    bestKey(chroma, best, bestCorr, secondCorr);
    if (!(bestCorr > 0.0f)) {
        return key;
    }
    key.valid = true;
    key.root = best % 12;
    key.minor = best >= 12;
    key.correlation = bestCorr;
    key.confidence = bestCorr - secondCorr;
    key.segments = votes_[24];
    if (key.segments > 0) {
        // Votes for the relative key count as agreement too, since the two share their notes: for
        // C major (index 0) that is index 21, A minor.
        const int relative = key.minor ? mod12(key.root + 3) : 12 + mod12(key.root + 9);
        key.steadiness =
            static_cast<float>(votes_[static_cast<size_t>(best)] + votes_[static_cast<size_t>(relative)]) /
            static_cast<float>(key.segments);
    }
    return key;
}

// ---- Tempo ------------------------------------------------------------------------------------------

void TakeAnalyzer::tempoFrame(const float* frame) {
    tempoFft_.magnitudes(frame, tempoWindow_.data(), tempoWork_.data(), tempoMagnitudes_.data());
    double flux = 0.0;
    double level = 0.0;
    for (int i = 1; i < fluxBins_; ++i) {
        // The logarithm compresses loud bins, so a quiet onset is not drowned by a strong
        // sustained sound.
        spectrum_[static_cast<size_t>(i)] = static_cast<float>(
            std::log1p(100.0 * static_cast<double>(tempoMagnitudes_[static_cast<size_t>(i)])));
        level += spectrum_[static_cast<size_t>(i)];
        // Only rises add to the flux, so decaying notes do not count; the first frame has no
        // predecessor and gets a flux of 0.
        if (fluxFrames_ > 0) {
            flux += std::max(0.0, static_cast<double>(spectrum_[static_cast<size_t>(i)]) -
                                      previousSpectrum_[static_cast<size_t>(i)]);
        }
    }
    levelSum_ += level;
    previousSpectrum_.swap(spectrum_);
    // finaliseOnsets reads back from k - 20 to k + 20, so the ring must hold at least 41 frames.
    flux_[static_cast<size_t>(fluxFrames_ % kFluxRing)] = flux;
    ++fluxFrames_;
    finaliseOnsets(false);
}

// Turns flux into onset strength by subtracting the mean of the surrounding 41 frames and clipping
// at 0. A frame has to wait until 20 later ones exist; with all set, the last frames are averaged
// over those there are.
void TakeAnalyzer::finaliseOnsets(bool all) {
    while (finalised_ < fluxFrames_ && (all || finalised_ + 20 < fluxFrames_)) {
        const int64_t k = finalised_;
        const int64_t first = std::max<int64_t>(0, k - 20);
        const int64_t last = std::min<int64_t>(fluxFrames_ - 1, k + 20);
        double sum = 0.0;
        for (int64_t j = first; j <= last; ++j) {
            sum += flux_[static_cast<size_t>(j % kFluxRing)];
        }
        const double mean = sum / static_cast<double>(last - first + 1);
        addOnset(std::max(0.0, flux_[static_cast<size_t>(k % kFluxRing)] - mean));
        ++finalised_;
    }
}

// Adds the products of the new onset with those up to maxLag_ frames back to the running
// autocorrelation, so the whole onset curve need not be kept. finalised_ must still be this
// onset's index; the caller advances it afterwards.
void TakeAnalyzer::addOnset(double strength) {
    const int64_t k = finalised_;
    const int64_t ring = static_cast<int64_t>(onsets_.size());
    // Stored before the loop, because lag 0 reads it back.
    onsets_[static_cast<size_t>(k % ring)] = strength;
    onsetSum_ += strength;
    const int64_t lags = std::min<int64_t>(maxLag_, k);
    for (int64_t lag = 0; lag <= lags; ++lag) {
        acc_[static_cast<size_t>(lag)] += strength * onsets_[static_cast<size_t>((k - lag) % ring)];
    }
}

TempoEstimate TakeAnalyzer::estimateTempo() const {
    TempoEstimate tempo;
    const int64_t frames = finalised_;
    if (decimatedReceived_ < 4096) {
        return tempo;
    }
    const int64_t largest = std::min<int64_t>(maxLag_, frames - 1);
    // Too short to cover even one period of the slowest tempo.
    if (largest <= slowestPeriod_) {
        return tempo;
    }
    const int L = static_cast<int>(largest);
    std::vector<double> a(static_cast<size_t>(L + 1));
    for (int lag = 0; lag <= L; ++lag) {
        // Lag n was summed over frames - n products, so this mean makes short and long lags
        // comparable.
        a[static_cast<size_t>(lag)] = acc_[static_cast<size_t>(lag)] / static_cast<double>(frames - lag);
    }
    if (!(a[0] > 0.0)) {
        return tempo;
    }
    // Interpolates between whole lags, as periods are rarely whole: 130 BPM is about 46.15 frames.
    // Lags outside the table count as 0, so i + 1 stays within a.
    const auto at = [&](double x) {
        if (x < 0.0 || x >= L) {
            return 0.0;
        }
        const int i = static_cast<int>(std::floor(x));
        const double f = x - i;
        return a[static_cast<size_t>(i)] * (1.0 - f) + a[static_cast<size_t>(i + 1)] * f;
    };
    const double minBpm = config_.minTempoBpm;
    const double maxBpm = config_.maxTempoBpm;
    // Sums the autocorrelation at one, two, four and half a beat period, at 120 BPM the lags 50,
    // 100, 200 and 25, then weighs it with a bell curve over octaves from the prior tempo. Without
    // that curve multiples of the true tempo could score as well.
    const auto score = [&](double b) {
        const double u = 6000.0 / b;
        const double octaves = std::log2(b / config_.priorTempoBpm) / config_.priorWidthOctaves;
        return std::exp(-0.5 * octaves * octaves) *
               (at(u) + 0.5 * at(2.0 * u) + 0.25 * at(4.0 * u) + config_.halfPeriodWeight * at(u / 2.0));
    };
    std::vector<double> scores;
    scores.reserve(static_cast<size_t>((maxBpm - minBpm) * 10.0) + 2);
    double bestScore = -1.0;
    double bestBpm = 0.0;
    // The 1e-9 absorbs the rounding of repeated additions, so maxBpm itself is still tried.
    for (double b = minBpm; b <= maxBpm + 1e-9; b += 0.1) {
        const double s = score(b);
        scores.push_back(s);
        if (s > bestScore) {
            bestScore = s;
            bestBpm = b;
        }
    }
    if (scores.empty() || !(bestScore > 0.0)) {
        return tempo;
    }
    tempo.valid = true;
    tempo.bpm = static_cast<float>(roundTenth(bestBpm));
    const double half = bestBpm / 2.0;
    const double twice = bestBpm * 2.0;
    // The candidates are sums of 0.1 steps: compare with the limits to well within a step.
    const double halfScore = half >= minBpm - 1e-6 ? score(half) : 0.0;
    const double twiceScore = twice <= maxBpm + 1e-6 ? score(twice) : 0.0;
    // If both are outside the limits, both scores are 0 and the doubled tempo is given.
    tempo.alternativeBpm = static_cast<float>(roundTenth(halfScore > twiceScore ? half : twice));
    std::sort(scores.begin(), scores.end());
    const double median = scores[scores.size() / 2];
    // How far the best score stands above the median: 0.8 against 0.2 gives 0.75, and a flat curve
    // gives about 0.
    tempo.confidence = static_cast<float>((bestScore - median) / bestScore);
    const double meanOnset = onsetSum_ / static_cast<double>(frames);
    const double meanLevel = fluxFrames_ > 0 ? levelSum_ / static_cast<double>(fluxFrames_) : 0.0;
    tempo.onsetStrength = meanLevel > 0.0 ? static_cast<float>(meanOnset / meanLevel) : 0.0f;
    // a[0] is the mean square, so this is the variance of the onsets; periodicity is their
    // autocovariance at one beat divided by it, near 1 for a strict repeat.
    const double variance = a[0] - meanOnset * meanOnset;
    tempo.periodicity =
        variance > 0.0 ? static_cast<float>((at(6000.0 / bestBpm) - meanOnset * meanOnset) / variance) : 0.0f;
    if (tempo.onsetStrength < kMinOnsetStrength || tempo.periodicity < kMinPeriodicity) {
        tempo.valid = false; // no beat to carry a tempo: the numbers stay for the log
    }
    return tempo;
}

// ---- Finish -----------------------------------------------------------------------------------------

TakeAnalysisResult TakeAnalyzer::finish() {
    TakeAnalysisResult result;
    if (!enabled_ || !hasData_ || finished_) {
        // Set even when nothing was fed, so later samples are ignored in this case too.
        finished_ = true;
        return result;
    }
    finished_ = true;
    // The order matters: the flush yields the last samples, the next call frames them, and the
    // onsets can then be completed. Both estimates read what these steps leave behind.
    flushDecimator();
    consumeDecimated();
    finaliseOnsets(true);
    result.key = estimateKey();
    result.tempo = estimateTempo();
    return result;
}

} // namespace kestrelux::plugin
