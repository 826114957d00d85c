#include "tray/core/LaunchAgent.h"

#include "base/os/Autostart.h"
#include "base/os/Registry.h"
#include "tray/core/DaemonControl.h"

#include <array>
#include <optional>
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

namespace {

// The system's entry of that name when one is there (the package's, under /etc/xdg/autostart).
std::optional<os::AutostartStore::Entry> systemEntry(const Agent& agent, const Context& context) {
    const auto holder = os::AutostartStore::systemHolding(agent.entryName, context.env);
    if (!holder)
        return std::nullopt;
    return holder->read(agent.entryName);
}

// What starts at login for this name: the user's entry, which replaces the system's, else the
// system's.
os::AutostartStore::Entry effectiveEntry(const Agent& agent, const os::AutostartStore& user,
                                         const Context& context) {
    auto entry = user.read(agent.entryName);
    if (entry.present)
        return entry;
    return systemEntry(agent, context).value_or(os::AutostartStore::Entry{});
}

// Switches a name off for this user: the user's entry goes, and where the system has one of that
// name an entry saying Hidden=true (naming no program) takes its place.
bool switchOff(const Agent& agent, const os::AutostartStore& user, const Context& context) {
    if (systemEntry(agent, context))
        return user.hide(agent.entryName);
    return user.remove(agent.entryName);
}

// Switches a name on for this user: a system entry that starts this very program needs no entry of
// the user's (so nothing in the home folder names the program); otherwise the user's entry names it.
bool switchOn(const Agent& agent, const std::filesystem::path& program, const os::AutostartStore& user,
              const Context& context, int* error) {
    const auto system = systemEntry(agent, context);
    if (system && system->readable && !system->hidden && system->program == program.string())
        return user.remove(agent.entryName, error);
    return user.set(agent.entryName, program, error);
}

} // namespace

bool install(bool onDemand, const Context& context) {
    recordTrayExePath(context);
    const auto store = os::AutostartStore::forUser(context.env);
    bool result = true;
    for (const auto& agent : kAgents) {
        if (onDemand) {
            if (switchOff(agent, store, context)) {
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
        if (switchOn(agent, program, store, context, &error)) {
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
        const auto entry = effectiveEntry(agent, store, context);
        if (entry.hidden || !entry.readable) {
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
