// The folders' dependency order holds in every product source, and the scan that holds it names the
// file and line of an include that reaches up or into another program.

#include "tests/layout/IncludeOrder.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
using kxtest::layout::describe;
using kxtest::layout::scan;

// KX_SOURCE_DIR has to be the repository root: scan joins the top folders' names to it, and skips
// a folder that is not there.
TEST(IncludeOrder, EveryProductIncludeFollowsTheFolderOrder) {
    const auto violations = scan(KX_SOURCE_DIR);
    // Gathers every violation into one message, so a single failed run lists all the includes to
    // move.
    std::string all;
    for (const auto& v : violations)
        all += describe(v) + "\n";
    EXPECT_TRUE(violations.empty()) << all;
}

// A small tree with one source per case: what each include does, and whether the scan must object.
class PlantedTree : public ::testing::Test {
protected:
    // The process id and the test's name keep tests that run at the same time in separate trees.
    // The folder is emptied first because an earlier process with the same id may have left files
    // there.
    void SetUp() override {
        root_ = fs::temp_directory_path() / ("kx-layout-" + std::to_string(::getpid()) + "-" +
                                             ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(root_);
    }
    void TearDown() override { fs::remove_all(root_); }

    // The include has to stay on the fourth line, since the expected texts below contain ":4:".
    // The included file need not exist, because scan reads only the text of the line; the <vector>
    // line has no quotes and is passed over.
    void plant(const std::string& file, const std::string& include) {
        const auto path = root_ / file;
        fs::create_directories(path.parent_path());
        // The stream is a temporary, so the file is flushed and closed at the end of this
        // statement, before scan opens it.
        std::ofstream(path) << "// planted\n#pragma once\n\n#include \"" << include
                            << "\"\n#include <vector>\n";
    }

    fs::path root_;
};

TEST_F(PlantedTree, NamesEachIncludeThatReachesUpOrAcross) {
    struct Case {
        const char* file;
        const char* include;
        const char* why; // empty: allowed
    };
    // Each case needs a file of its own, as planting the same path again would overwrite the
    // earlier source. For example, base/os/Clock.cpp has order 0 and base/log order 1 in the same
    // layer, so 1 > 0 gives the "comes after" text; core/live is in no list, gets order -1 and is
    // reported as unknown before any layer is compared.
    const std::vector<Case> cases = {
        {"base/log/Log.cpp", "base/os/Clock.h", ""},
        {"core/ring/Ring.cpp", "core/identity/Folders.h", ""},
        {"core/devices/Picker.cpp", "platform/audio/AudioSystem.h", ""},
        {"daemon/engine/Engine.cpp", "daemon/capture/Loop.h", ""},
        {"plugin/editor/Editor.cpp", "ui/picker/View.h", ""},
        {"tools/welcome-art/Art.cpp", "tray/ui/glyph/Glyph.h", ""},
        {"bench/ring/RingBench.cpp", "plugin/live/Reader.h", ""},
        {"base/os/Files.cpp", "core/ipc/Wire.h", "reaches up into core/ipc"},
        {"base/os/Clock.cpp", "base/log/Log.h", "reaches up into base/log, which comes after base/os"},
        {"platform/audio/pulse/Core.cpp", "core/dsp/Types.h", "reaches up into core/dsp"},
        {"core/identity/Ids.cpp", "core/ring/Ring.h",
         "reaches up into core/ring, which comes after core/identity"},
        {"core/ipc/Pipe.cpp", "ui/picker/View.h", "reaches up into ui/picker"},
        {"core/apps/List.cpp", "core/live/Reader.h",
         "includes a folder the layout does not know (core/live)"},
        {"ui/picker/View.cpp", "tray/app/App.h", "reaches up into tray"},
        {"plugin/processor/Proc.cpp", "daemon/engine/Engine.h", "reaches into another program (daemon)"},
        {"tray/app/App.cpp", "driver/host/Host.h", "reaches into another program (driver)"},
        {"daemon/main.cpp", "tools/capture/Wav.h", "reaches up into tools/capture"},
        {"tools/capture/main.cpp", "tools/host/Host.h", "reaches into another tool (tools/host)"},
        {"driver/Adapter.cpp", "bench/support/Probe.h", "reaches up into bench"},
    };
    for (const auto& c : cases)
        plant(c.file, c.include);

    std::vector<std::string> expected;
    for (const auto& c : cases)
        if (*c.why)
            expected.push_back(std::string(c.file) + ":4: #include \"" + c.include + "\" " + c.why);
    std::vector<std::string> found;
    for (const auto& v : scan(root_))
        found.push_back(describe(v));
    // scan reports by top folder and then by path, not in the table's order, so both lists are
    // sorted. Comparing them whole also catches an objection to an allowed include.
    std::sort(expected.begin(), expected.end());
    std::sort(found.begin(), found.end());
    EXPECT_EQ(found, expected);
}

TEST_F(PlantedTree, ReadsIncludesAsTheCompilerDoes) {
    // Spaces after the hash, a comment after the name, a system header and a name relative to the
    // file's own folder, and one commented out: only the first two are includes of product folders.
    const auto path = root_ / "base/os/Odd.cpp";
    fs::create_directories(path.parent_path());
    // The third line has no quote to find, the fourth name has no slash and so no room, and the
    // fifth line starts with a slash instead of a hash.
    std::ofstream(path) << "#  include \"core/ipc/Wire.h\"\n"
                           "#include \"plugin/live/Reader.h\" // the reader\n"
                           "#include <core/ipc/NotOurs.h>\n"
                           "#include \"Sibling.h\"\n"
                           "// #include \"tray/app/App.h\" (a comment)\n";
    std::vector<std::string> found;
    for (const auto& v : scan(root_))
        found.push_back(describe(v));
    // No sorting is needed here: one file's violations come in line order. A program is a single
    // room, so the second text names plugin and not plugin/live.
    const std::vector<std::string> expected = {
        "base/os/Odd.cpp:1: #include \"core/ipc/Wire.h\" reaches up into core/ipc",
        "base/os/Odd.cpp:2: #include \"plugin/live/Reader.h\" reaches up into plugin",
    };
    EXPECT_EQ(found, expected);
}

} // namespace
