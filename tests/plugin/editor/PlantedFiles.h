#pragma once
// What a hostile or careless program may leave at the name of a file the editor reads or writes:
// a FIFO (an open or read waits for a writer for good), a link to /dev/zero (endless), a folder
// with a file in it (cannot be replaced) and a 100 MB sparse file.

#include "tests/support/TestSupport.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>

namespace kxtest {

enum class Planted { Fifo, LinkToDevZero, Folder, HugeFile };

struct PlantedRow {
    const char* what;
    Planted kind;
};
inline constexpr PlantedRow kPlantedRows[] = {{"FIFO", Planted::Fifo},
                                              {"link to /dev/zero", Planted::LinkToDevZero},
                                              {"folder with a file", Planted::Folder},
                                              {"100 MB file", Planted::HugeFile}};

// Puts `kind` at `at`; the huge file starts with `firstLine`.
inline void plant(const std::filesystem::path& at, Planted kind, const std::string& firstLine) {
    switch (kind) {
    case Planted::Fifo:
        ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0);
        break;
    case Planted::LinkToDevZero:
        std::filesystem::create_symlink("/dev/zero", at);
        break;
    case Planted::Folder:
        std::filesystem::create_directory(at);
        writeFile(at / "keep", "x");
        break;
    case Planted::HugeFile:
        writeFile(at, firstLine);
        std::filesystem::resize_file(at, 100u << 20);
        break;
    }
}

} // namespace kxtest
