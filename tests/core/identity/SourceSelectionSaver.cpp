// Helper of the source-selection test: saves TAG's records COUNT times as fast as it can. Every
// record of one save carries the same "<TAG>-<n>" in its input id, input name and application
// names, so a reader can tell a whole record from a mixture. With "increment" it instead adds 1 to
// the input offset COUNT times, each a change of the file as every writer makes one.

#include "core/identity/SourceSelection.h"

#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
    if (argc != 3 && !(argc == 4 && std::string(argv[3]) == "increment")) {
        std::fprintf(stderr, "usage: source_selection_saver TAG COUNT [increment]\n");
        return 2;
    }
    const std::string tag = argv[1];
    const int count = std::atoi(argv[2]);
    if (argc == 4) {
        for (int i = 0; i < count; ++i) {
            if (!kestrelux::identity::updateSourceSelection(
                    kestrelux::os::processEnv(),
                    [](kestrelux::identity::SourceSelection& s) { s.inputOffsetMs += 1.0f; })) {
                std::fprintf(stderr, "saver %s: change %d failed\n", tag.c_str(), i);
                return 1;
            }
        }
        return 0;
    }
    for (int i = 0; i < count; ++i) {
        const std::string mark = tag + "-" + std::to_string(i);
        kestrelux::identity::SourceSelection s;
        s.chooseApps = true;
        for (int k = 0; k < 3; ++k) {
            // Names of differing lengths, so a mixture of two saves could not line up by chance.
            s.apps.push_back(
                {tag + std::to_string(k) + std::string(static_cast<std::size_t>(i % 17), 'x') + ".exe", mark,
                 0.5f});
        }
        s.inputId = mark;
        s.inputName = mark;
        s.inputMix = true;
        if (!s.save()) {
            std::fprintf(stderr, "saver %s: save %d failed\n", tag.c_str(), i);
            return 1;
        }
    }
    return 0;
}
