#include "tray/core/LaunchAgent.h"

#include "base/os/Autostart.h"
#include "base/os/Registry.h"
#include "tray/core/DaemonControl.h"

#include <array>
#include <spdlog/spdlog.h>
#include <system_error>

namespace kestrelux::launch_agent {

namespace {

struct Agent {
    const char* entryName;
    const char* programName;
    const char* label;
};
constexpr std::array<Agent, 2> kAgents{{
    {"Kestrelux", "Kestrelux", "tray"},
    {"KestreluxDaemon", "KestreluxDaemon", "daemon"},
}};

bool isFile(const std::filesystem::path& p) {
    std::error_code ec;
    return !p.empty() && std::filesystem::is_regular_file(p, ec);
}

} // namespace

Context currentContext() {
    return Context{tray::currentProgram(), os::processEnv()};
}

void recordTrayExePath(const Context& context) {
    if (!install::recordTrayProgram(context.trayProgram, context.env)) {
        SPDLOG_WARN("recordTrayExePath: could not open HKCU\\Software\\Kestrelux for write");
    }
}

bool install(bool onDemand, const Context& context) {
    recordTrayExePath(context);
    const auto store = os::AutostartStore::forUser(context.env);
    bool result = true;
    for (const auto& agent : kAgents) {
        if (onDemand) {
            if (store.remove(agent.entryName)) {
                SPDLOG_INFO(
                    "LaunchAgent install ({}): on-demand mode — Run-key entry removed (nothing autostarts at "
                    "login)",
                    agent.label);
            } else {
                SPDLOG_ERROR("LaunchAgent install ({}): failed to delete Run-key value", agent.label);
                result = false;
            }
            continue;
        }
        const auto program = context.trayProgram.parent_path() / agent.programName;
        if (!isFile(program)) {
            SPDLOG_ERROR("LaunchAgent install ({}): binary not found at {}", agent.label, program.string());
            result = false;
            continue;
        }
        int error = 0;
        if (store.set(agent.entryName, program, &error)) {
            SPDLOG_INFO("LaunchAgent install ({}): Run-key entry set to {}", agent.label, program.string());
        } else {
            SPDLOG_ERROR("LaunchAgent install ({}): failed to write Run-key value", agent.label);
            SPDLOG_DEBUG("LaunchAgent install ({}): errno={}", agent.label, error);
            result = false;
        }
    }
    return result;
}

int status(const Context& context) {
    const auto store = os::AutostartStore::forUser(context.env);
    bool allGood = true;
    bool found = false;
    for (const auto& agent : kAgents) {
        const auto entry = store.read(agent.entryName);
        if (!entry.readable) {
            allGood = false;
            continue;
        }
        found = true;
        if (!isFile(entry.program)) {
            allGood = false;
        }
    }
    return allGood ? 0 : (found ? 1 : 2);
}

} // namespace kestrelux::launch_agent
