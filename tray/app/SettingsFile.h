#pragma once
// The tray's settings file, "Kestrelux.settings": a JUCE property set kept in JUCE's XML properties
// layout (a PROPERTIES element with one VALUE element, name and val, per key), so files of earlier
// versions read as before. The tray reads and writes the file itself, because the file is outside
// input (a user, a restore from a backup or another program may have put anything there):
//
// - it is read only when it is a regular file (a link only to one in the same folder), opened
//   without waiting (a FIFO there never holds the tray up), of at most kMaxFileBytes;
// - XML reaches the parser only without document type or entity declarations and nested at most
//   32 levels deep; JUCE's binary forms ("PROP", and "CPRP" compressed) are read as well, a
//   compressed one inflated to at most kMaxInflatedBytes;
// - a file that fails any of this, or does not parse, is damaged: it is kept aside as
//   "Kestrelux.settings.damaged", logged, and the tray starts from the defaults (when it cannot be
//   moved aside, nothing is saved over it this run);
// - saving replaces the file atomically (the project's one writer), 3 s after the last change unless
//   saved earlier, and when the object goes.
//
// Message thread only, as JUCE's properties file.

#include "tray/ui/LoopTimer.h"

#include <filesystem>
#include <juce_core/juce_core.h>
#include <juce_events/juce_events.h>
#include <string>

namespace kestrelux::tray {

class SettingsFile : public juce::PropertySet, private LoopTimer {
public:
    static constexpr std::size_t kMaxFileBytes = 1024 * 1024;
    static constexpr std::size_t kMaxInflatedBytes = 1024 * 1024;
    static constexpr int kMaxValues = 10000;

    // Reads `file` (see above). `millisecondsBeforeSaving`: a change is written that long after the
    // last change; 0 writes at once, -1 only on saveIfNeeded and destruction.
    explicit SettingsFile(std::filesystem::path file, int millisecondsBeforeSaving = 3000);
    // Writes a change not yet written.
    ~SettingsFile() override;

    const std::filesystem::path& file() const { return file_; }
    // The file was there but could not be used (and was kept aside as keptAs).
    bool wasDamaged() const { return damaged_; }
    const std::string& damage() const { return damage_; }
    const std::filesystem::path& keptAs() const { return keptAs_; }

    bool needsToBeSaved() const;
    // Writes the file when a change waits; true when nothing waits afterwards.
    bool saveIfNeeded();
    bool save();

    // The properties a file's bytes hold; false with `why` when they are damaged.
    static bool parse(const std::string& bytes, juce::StringPairArray& out, std::string& why);

private:
    void propertyChanged() override;
    void timerCallback() override;
    void load();

    std::filesystem::path file_;
    int millisecondsBeforeSaving_;
    bool needsWriting_ = false;
    bool saveAllowed_ = true;
    bool damaged_ = false;
    std::string damage_;
    std::filesystem::path keptAs_;
    bool loading_ = false;
};

} // namespace kestrelux::tray
