/*
 * Reads a text plan of simulated failures and then answers, call by call, whether a call is to
 * fail. parse turns each item into a rule in the slot of its Call, or into the restart or problem
 * setting, and gives up on the whole text at the first item it cannot read. failure numbers each
 * call and compares that number with the rule in the slot.
 */
#include "platform/devinst/FaultPlan.h"

#include "platform/devinst/Text.h"

#include <charconv>

namespace kestrelux::devinst {

namespace {

// The order has to match the Call enum: callName indexes with the enum value, and parse casts an
// index found here back to a Call.
constexpr std::array<std::string_view, static_cast<size_t>(Call::Count)> kNames = {
    "getClassDevs",
    "getInfClass",
    "createDeviceInfoList",
    "createDeviceInfo",
    "setDeviceRegistryProperty",
    "getDeviceRegistryProperty",
    "getDeviceProperty",
    "registerDevice",
    "removeDevice",
    "getDevNodeStatus",
    "updateDriver",
    "openInfFile"};

// The whole text has to be a number that fits 32 bits: "31" and "0x1F" both give 31, while "12ab",
// "0x" and an empty text give nullopt.
std::optional<uint32_t> parseNumber(std::string_view s) {
    int base = 10;
    if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        s.remove_prefix(2);
        base = 16;
    }
    uint32_t v = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, base);
    if (s.empty() || ec != std::errc() || end != s.data() + s.size()) {
        return std::nullopt;
    }
    return v;
}

std::string withoutSpaces(std::string_view s) {
    std::string out;
    for (char c : s) {
        if (c != ' ' && c != '\t') {
            out += c;
        }
    }
    return out;
}

} // namespace

std::string_view callName(Call call) {
    return kNames[static_cast<size_t>(call)];
}

FaultPlan::FaultPlan()
    : calls_(std::make_shared<std::array<std::atomic<uint32_t>, static_cast<size_t>(Call::Count)>>()) {}

std::optional<FaultPlan> FaultPlan::parse(std::string_view text, std::string* error) {
    FaultPlan plan;
    auto bad = [&](std::string_view item) -> std::optional<FaultPlan> {
        if (error) {
            *error = "cannot read the fault \"" + std::string(item) + "\"";
        }
        return std::nullopt;
    };
    const std::string all = withoutSpaces(text);
    size_t start = 0;
    // The position one past the end ends the loop. An empty text passes once with an empty item,
    // which is skipped, and so yields an empty plan.
    while (start <= all.size()) {
        const size_t end = all.find_first_of(";,", start);
        const std::string item =
            all.substr(start, end == std::string::npos ? std::string::npos : end - start);
        start = end == std::string::npos ? all.size() + 1 : end + 1;
        if (item.empty()) {
            continue;
        }
        if (equalsIgnoreCase(item, "restart")) {
            plan.restart_ = true;
            continue;
        }
        const size_t eq = item.find('=');
        if (eq == std::string::npos) {
            return bad(item);
        }
        const std::string name = item.substr(0, eq);
        std::string value = item.substr(eq + 1);
        if (equalsIgnoreCase(name, "problem")) {
            const auto p = parseNumber(value);
            if (!p) {
                return bad(item);
            }
            plan.problem_ = *p;
            continue;
        }
        uint32_t onlyCall = 0;
        // "registerDevice=5@2" is split into code 5 and call number 2. The suffix is cut off
        // before the code is read.
        if (const size_t at = value.find('@'); at != std::string::npos) {
            const auto n = parseNumber(value.substr(at + 1));
            // Call number 0 is refused because a rule uses 0 to mean every call.
            if (!n || *n == 0) {
                return bad(item);
            }
            onlyCall = *n;
            value.resize(at);
        }
        const auto code = parseNumber(value);
        // Code 0 means success, so it cannot describe a failure.
        if (!code || *code == 0) {
            return bad(item);
        }
        bool known = false;
        for (size_t i = 0; i < kNames.size(); ++i) {
            if (equalsIgnoreCase(name, kNames[i])) {
                // A later item for the same call replaces the earlier rule.
                plan.setFailure(static_cast<Call>(i), *code, onlyCall);
                known = true;
            }
        }
        if (!known) {
            return bad(item);
        }
    }
    return plan;
}

bool FaultPlan::empty() const {
    for (const auto& r : rules_) {
        if (r.active) {
            return false;
        }
    }
    return !restart_ && !problem_;
}

void FaultPlan::setFailure(Call call, uint32_t code, uint32_t onlyCall) {
    rules_[static_cast<size_t>(call)] = Rule{true, code, onlyCall};
}

std::optional<uint32_t> FaultPlan::failure(Call call) const {
    const size_t i = static_cast<size_t>(call);
    // fetch_add returns the count before this call, so adding 1 numbers the first call 1. Counting
    // comes before the rule is looked at, so calls that pass are numbered too, and concurrent
    // calls get different numbers.
    const uint32_t n = (*calls_)[i].fetch_add(1) + 1;
    const Rule& r = rules_[i];
    if (!r.active || (r.onlyCall != 0 && r.onlyCall != n)) {
        return std::nullopt;
    }
    return r.code;
}

} // namespace kestrelux::devinst
