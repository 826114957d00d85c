// The editor on a data folder where something other than a small file stands at the name of a file
// it reads or writes (a FIFO, a link to /dev/zero, a folder with a file in it, a 100 MB file), on a
// private X server: opened and shown, its update check run, the mode chosen, every switch turned on
// and the update notice dismissed — none of it ever waits on what stands there (a FIFO would hold
// the host's message thread up for good), and what the person chose is remembered wherever a file
// can take the place of what stood there.

#include "plugin/editor/EditorModel.h"
#include "plugin/processor/KestreluxCapturePlugin.h"
#include "plugin/processor/PluginEditor.h"
#include "plugin/processor/SessionServices.h"
#include "tests/plugin/editor/FifoWatch.h"
#include "tests/plugin/editor/PlantedFiles.h"
#include "tests/support/JuceTestSupport.h"

#include <cctype>
#include <gtest/gtest.h>

using namespace kestrelux;
using namespace kestrelux::plugin;

namespace {

// The switches and the flag file each writes.
const std::pair<const char*, const char*> kSwitches[] = {{"startOutputOnToggle", ".vst-auto-output"},
                                                         {"deleteUnusedToggle", ".vst-recordings-transient"},
                                                         {"nativeRateToggle", ".vst-native-rate"},
                                                         {"showKeyToggle", ".vst-show-key"}};

class EditorHostileFolderTest : public kxtest::ScreenTest<::testing::TestWithParam<const char*>> {
protected:
    static std::unique_ptr<KestreluxCapturePlugin> makePlugin() {
        ProcessorServices services = defaultProcessorServices();
        services.makeSession = nullptr;
        return std::make_unique<KestreluxCapturePlugin>(CaptureVariant::Effect, std::move(services));
    }

    kxtest::IsolatedUser user;
};

TEST_P(EditorHostileFolderTest, NothingAtAFilesNameHoldsTheEditorUp) {
    const std::string name = GetParam();
    const auto data = user.dataDir();
    for (const auto& row : kxtest::kPlantedRows) {
        SCOPED_TRACE(testing::Message() << name << " as a " << row.what);
        std::error_code ec;
        std::filesystem::remove_all(data, ec);
        std::filesystem::create_directories(data);
        if (name != "available-update")
            kxtest::writeFile(data / "available-update", "9.9.9\n");
        kxtest::plant(data / name, row.kind, "route\n");
        // Where a file can take the place of what stands there, what the person does is stored.
        const bool replaceable = row.kind != kxtest::Planted::Folder;

        kxtest::FifoWatch watch(data);
        {
            watch.step("open");
            auto plugin = makePlugin();
            auto editor = std::make_unique<PluginEditor>(*plugin);
            ASSERT_TRUE(kxtest::showOnDesktop(*loop, *editor, 20, 20, 440, editor->getHeight()));
            watch.step("first show");
            loop->pumpFor(std::chrono::milliseconds(100));
            editor->tick();
            watch.step("update check");
            for (int i = 0; i < 61; ++i)
                editor->tick();
            if (name == "available-update") {
                EXPECT_FALSE(editor->notice().isVisible()) << "nothing to offer";
            }
            watch.step("mode chosen");
            if (editor->isChooserShown())
                editor->chooser().onChoose(1);
            else
                editor->switchToMode(kRouteMode);
            watch.step("switches");
            for (const auto& [child, file] : kSwitches) {
                auto* t = dynamic_cast<juce::ToggleButton*>(editor->child(child));
                ASSERT_NE(t, nullptr) << child;
                t->setToggleState(true, juce::dontSendNotification);
                t->onClick();
            }
            watch.step("update dismissed");
            if (name != "available-update") {
                ASSERT_TRUE(editor->notice().isVisible()) << "9.9.9 is offered";
                editor->notice().onClose();
            }
            watch.step("closed");
            editor->removeFromDesktop();
            editor.reset();
        }
        EXPECT_EQ(watch.heldUp(), std::vector<std::string>{}) << "held up on a FIFO";

        // What the person did, as the next instance and editor find it.
        auto next = makePlugin();
        if (name == ".vst-capture-mode" && !replaceable) {
            EXPECT_TRUE(next->modeChoicePending.load()) << "nothing readable there: the next one asks";
        } else {
            EXPECT_FALSE(next->modeChoicePending.load()) << "the mode chosen is remembered";
            EXPECT_EQ(next->sessionState.captureMode.load(), kRouteMode);
        }
        for (const auto& [child, file] : kSwitches) {
            if (file != name || replaceable) {
                EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(data / file)))
                    << file;
            }
        }
        if (name != "available-update" && (name != "update-dismissed" || replaceable)) {
            EXPECT_EQ(editor::readFirstLine(data / "update-dismissed"), "9.9.9")
                << "the dismissal is remembered";
        }
    }
}

// Every file of the data folder the editor reads or writes.
INSTANTIATE_TEST_SUITE_P(Files, EditorHostileFolderTest,
                         ::testing::Values("available-update", "update-dismissed", ".vst-capture-mode",
                                           ".vst-auto-output", ".vst-recordings-transient",
                                           ".vst-native-rate", ".vst-show-key"),
                         [](const auto& param) {
                             std::string n;
                             for (const char* c = param.param; *c != '\0'; ++c)
                                 if (std::isalnum(static_cast<unsigned char>(*c)))
                                     n += *c;
                             return n;
                         });

} // namespace
