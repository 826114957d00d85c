#pragma once
// Key and tempo of a take, estimated while it records.
//
// The recorder pushes the mono mix of the take at its own rate; the analyzer decimates it to about
// 22 kHz (63-tap windowed-sinc low-pass), then
//  - key: 4096-point frames (half hop) give tuning-corrected chroma from spectral peaks; segments of
//    86 frames vote for a key, and a 1-cent pitch histogram over the whole take gives the final
//    chroma, correlated with 24 rotated key profiles;
//  - tempo: 1024-point frames every ~10 ms give a log-compressed spectral flux; its onset strength
//    (flux above the mean of the 41 frames around it) feeds a running autocorrelation, searched
//    from 50 to 220 BPM under a prior around 120 BPM. The search's confidence only compares scores
//    with each other, so a steady tone's tiny frame-to-frame ripple would give a confident tempo:
//    a tempo counts only when the onsets are strong against the take's level and periodic.
// Memory does not grow with the take's length. Not thread-safe: one thread at a time.

#include "plugin/analysis/Fft.h"

#include <array>
#include <complex>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace kestrelux::plugin {

struct KeyEstimate {
    bool valid = false;
    int32_t root = 0; // 0 = C
    bool minor = false;
    float confidence = 0.0f;  // best correlation minus the second best
    float correlation = 0.0f; // best correlation
    float steadiness = 0.0f;  // share of segment votes for this key or its relative
    int32_t segments = 0;     // voting segments

    // "C major", "A minor".
    std::string name() const;
    // "C", "Am".
    std::string shortName() const;
};

struct TempoEstimate {
    bool valid = false;
    float bpm = 0.0f;            // one decimal
    float alternativeBpm = 0.0f; // half or double
    float confidence = 0.0f;     // 0 to 1
    // Why a tempo was or was not trusted (also filled when `valid` is false but the search ran):
    // the mean onset strength per frame over the mean compressed spectrum per frame, and the
    // onsets' autocorrelation at the best period with their mean taken out (1: a perfect pulse).
    float onsetStrength = 0.0f;
    float periodicity = 0.0f;
};

struct TakeAnalysisResult {
    KeyEstimate key;
    TempoEstimate tempo;
};

// What the editor shows of a take's analysis; empty = nothing analysed.
struct TakeAnalysisInfo {
    bool analysed = false;
    bool tempoShown = false;
    int32_t tempo = 0;
    int32_t altTempo = 0;
    bool keyShown = false;
    std::string keyName;
    std::string relativeKeyName;
    double keyScore = 0.0;

    bool operator==(const TakeAnalysisInfo&) const = default;
};

inline constexpr std::array<const char*, 12> kKeyRootNames = {"C",  "Db", "D",  "Eb", "E",  "F",
                                                              "F#", "G",  "Ab", "A",  "Bb", "B"};
// The lowest key score shown.
inline constexpr double kKeyScoreThreshold = 0.7531;
// The lowest tempo confidence shown.
inline constexpr float kTempoConfidenceThreshold = 0.6f;
// A tempo needs onsets that carry a beat: their mean strength at least this share of the mean
// compressed spectrum (steady tones, held chords and noise stay below 0.025, drums under a pad
// 20 dB louder reach 0.035), and their autocorrelation at the tempo's period, mean removed, at
// least this much (noise stays near 0).
inline constexpr float kMinOnsetStrength = 0.03f;
inline constexpr float kMinPeriodicity = 0.3f;

// The major (index 0) and minor (1) profiles of a profile set (0, 1 or 2; others read as 2).
const std::array<std::array<float, 12>, 2>& keyProfiles(int set);

// Pearson correlation of `profile` with `chroma` rotated so that `root` comes first; 0 when either
// has no variance.
float keyProfileCorrelation(const std::array<float, 12>& profile, const std::array<float, 12>& chroma,
                            int root);

// The calibrated key score (0 to 1) of a valid key.
double keyScore(const KeyEstimate& key);

TakeAnalysisInfo takeAnalysisVerdict(const TakeAnalysisResult& result);

class TakeAnalyzer {
public:
    struct Config {
        int32_t profileSet = 2;
        int32_t harmonics = 1;
        float minFrequencyHz = 30.0f;
        float maxFrequencyHz = 3500.0f;
        int32_t frameSize = 4096;
        float peakExponent = 0.5f;
        float priorTempoBpm = 120.0f;
        float priorWidthOctaves = 1.0f;
        float halfPeriodWeight = 1.0f;
        float minTempoBpm = 50.0f;
        float maxTempoBpm = 220.0f;
    };

    // Rates below 8000 Hz give a disabled analyzer (input ignored, empty result). A frame size that
    // is not a power of two from 256 to 65536 is taken as 4096.
    static std::unique_ptr<TakeAnalyzer> create(double sampleRate, const Config& config);

    TakeAnalyzer(const TakeAnalyzer&) = delete;
    TakeAnalyzer& operator=(const TakeAnalyzer&) = delete;

    // Mono samples at the take's rate; null or empty is ignored.
    void push(const float* samples, int count);
    // Flushes what is buffered and estimates key and tempo. Called once.
    TakeAnalysisResult finish();

    double decimatedRate() const { return outRate_; }
    int decimationFactor() const { return factor_; }

private:
    TakeAnalyzer(double sampleRate, const Config& config);

    void decimate(const float* samples, int count);
    void flushDecimator();
    void consumeDecimated();
    void keyFrame(const float* frame);
    void tempoFrame(const float* frame);
    void finaliseOnsets(bool all);
    void addOnset(double strength);
    KeyEstimate estimateKey() const;
    TempoEstimate estimateTempo() const;
    // Best of the 24 keys for `chroma`: index 0..11 major, 12..23 minor; second = runner-up.
    void bestKey(const std::array<float, 12>& chroma, int& best, float& bestCorr, float& secondCorr) const;

    Config config_;
    bool enabled_ = false;
    bool hasData_ = false;
    bool finished_ = false;

    // Decimator.
    int factor_ = 1;
    double outRate_ = 44100.0;
    std::array<float, 63> taps_{};
    std::vector<float> history_; // history_[0] is history position historyBase_
    int64_t historyBase_ = 0;
    int64_t received_ = 0;
    int64_t nextOutput_ = 0;
    std::vector<float> decimated_;
    int64_t decimatedReceived_ = 0;

    // Key part.
    int keySize_ = 4096;
    Fft keyFft_;
    std::vector<float> keyWindow_;
    std::vector<float> keyBuffer_;
    std::vector<float> keyMagnitudes_;
    std::vector<std::complex<double>> keyWork_;
    int keyLow_ = 2;
    int keyHigh_ = 0;
    struct Peak {
        double frequency;
        double weight;
    };
    std::vector<Peak> peaks_;
    double tuningC_ = 0.0;
    double tuningS_ = 0.0;
    int64_t keyFrames_ = 0;
    std::array<float, 12> segmentChroma_{};
    int segmentFrames_ = 0;
    std::array<int32_t, 25> votes_{}; // 12 major, 12 minor, segments
    std::vector<double> histogram_;   // 1200 cents above C

    // Tempo part.
    static constexpr int kTempoSize = 1024;
    static constexpr int kFluxRing = 64; // holds the 41 frames around the one being finalised
    Fft tempoFft_;
    std::vector<float> tempoWindow_;
    std::vector<float> tempoBuffer_;
    std::vector<float> tempoMagnitudes_;
    std::vector<std::complex<double>> tempoWork_;
    std::vector<float> previousSpectrum_;
    std::vector<float> spectrum_;
    int hop_ = 240;
    int fluxBins_ = 512;
    std::array<double, kFluxRing> flux_{};
    int64_t fluxFrames_ = 0;
    int64_t finalised_ = 0;
    int maxLag_ = 482;           // 4W + 2
    int slowestPeriod_ = 120;    // W
    std::vector<double> onsets_; // ring of maxLag_ + 1
    std::vector<double> acc_;    // maxLag_ + 1 lags
    double onsetSum_ = 0.0;      // of the finalised onset strengths
    double levelSum_ = 0.0;      // of every frame's compressed spectrum summed over its bins
};

} // namespace kestrelux::plugin
