/*
 * Keeps a device tree and its driver packages in one tab-separated text file, and converts that
 * text to a StoreState and back. A read checks the folder, reads the file within its limits and
 * parses it, rejecting the text as a whole at the first line it cannot accept. A write takes the
 * lock, loads the current state, lets the caller's change edit it in memory, raises the generation
 * and replaces the file. WriterLock lets one thread keep the lock across several updates, while
 * plain reads take no lock.
 */
#include "platform/devinst/Store.h"

#include "base/os/FileLock.h"
#include "base/os/Files.h"
#include "base/os/LineFields.h"
#include "platform/devinst/Errors.h"
#include "platform/devinst/Text.h"

#include <cerrno>
#include <charconv>
#include <system_error>

namespace kestrelux::devinst {

namespace fs = std::filesystem;

namespace {

// serialize writes this as the first line and parse wants it back exactly, so changing it makes
// every existing store file unreadable.
constexpr std::string_view kHeader = "kestrelux-device-store 1";

std::string hex(std::span<const uint8_t> bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (uint8_t b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

// Reverses hex: "4a" becomes 0x4a and an empty string an empty vector. Upper-case digits are
// refused because hex never writes them, and the decoded size is checked before memory is
// reserved.
std::optional<std::vector<uint8_t>> unhex(std::string_view s) {
    if (s.size() % 2 != 0 || s.size() / 2 > store::kMaxHardwareIdBytes) {
        return std::nullopt;
    }
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9')
            return c - '0';
        if (c >= 'a' && c <= 'f')
            return c - 'a' + 10;
        return -1;
    };
    std::vector<uint8_t> out;
    out.reserve(s.size() / 2);
    for (size_t i = 0; i < s.size(); i += 2) {
        const int hi = nibble(s[i]);
        const int lo = nibble(s[i + 1]);
        if (hi < 0 || lo < 0) {
            return std::nullopt;
        }
        out.push_back(static_cast<uint8_t>(hi << 4 | lo));
    }
    return out;
}

// Accepts a string only if the whole of it is a number that fits T. from_chars stops at the first
// character it cannot use, so the end check is what refuses "12x"; an overflow arrives through ec,
// and an unsigned T refuses "-1".
template <typename T>
std::optional<T> number(std::string_view s) {
    T v{};
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (s.empty() || ec != std::errc() || end != s.data() + s.size()) {
        return std::nullopt;
    }
    return v;
}

// Keeps empty fields, so column numbers stay fixed: "a\t\tb" gives "a", "" and "b". Even an empty
// line gives one field, which is why parse may read f[0] unchecked. The views point into the
// caller's text and die with it.
std::vector<std::string_view> splitTabs(std::string_view line) {
    std::vector<std::string_view> out;
    size_t start = 0;
    while (true) {
        const size_t tab = line.find('\t', start);
        out.push_back(
            line.substr(start, tab == std::string_view::npos ? std::string_view::npos : tab - start));
        if (tab == std::string_view::npos) {
            break;
        }
        start = tab + 1;
    }
    return out;
}

// Always returns false, so a bool function can set the code and leave in one statement; a null
// `code` is allowed.
bool fail(uint32_t* code, uint32_t value) {
    if (code) {
        *code = value;
    }
    return false;
}

// Reads a file of the store: a regular file of root's or this user's that nobody else may write, of
// at most `limit` bytes, never through a link. nullopt with *code; *missing when it is not there.
std::optional<std::string> readStoreFile(const fs::path& file, uint64_t limit, uint32_t* code, bool* missing,
                                         std::string* why) {
    os::SmallFileRules rules;
    rules.maxBytes = static_cast<std::size_t>(limit);
    rules.trustedOwner = true;
    os::SmallFileError error;
    auto bytes = os::readSmallFile(file, rules, &error);
    *missing = !bytes && error.kind == os::SmallFileError::Kind::Missing;
    if (!bytes) {
        if (why) {
            *why = error.message;
        }
        switch (error.kind) {
        case os::SmallFileError::Kind::Missing:
            fail(code, err::FileNotFound);
            break;
        case os::SmallFileError::Kind::TooLarge:
            fail(code, err::FileTooLarge);
            break;
        case os::SmallFileError::Kind::Unreadable:
            fail(code, fromErrno(error.code));
            break;
        default: // a link, a FIFO or device, another user's file, one others may write
            fail(code, err::AccessDenied);
            break;
        }
    }
    return bytes;
}

} // namespace

std::vector<std::string> DeviceNode::hardwareIdList() const {
    return parseMultiString(hardwareIds);
}

// Decodes the raw bytes again on each call and compares whole ids without regard to case, at any
// position in the list.
bool DeviceNode::hasHardwareId(std::string_view id) const {
    for (const auto& s : hardwareIdList()) {
        if (equalsIgnoreCase(s, id)) {
            return true;
        }
    }
    return false;
}

// Instance ids are matched without regard to case. The pointer goes into the `nodes` vector, so
// adding or removing nodes can invalidate it.
DeviceNode* StoreState::node(std::string_view instanceId) {
    for (auto& n : nodes) {
        if (equalsIgnoreCase(n.instanceId, instanceId)) {
            return &n;
        }
    }
    return nullptr;
}

// The cast is harmless because the other overload only searches, and the return type makes the
// result const again.
const DeviceNode* StoreState::node(std::string_view instanceId) const {
    return const_cast<StoreState*>(this)->node(instanceId);
}

StoreRoot findStoreRoot(const os::EnvLookup& env) {
    StoreRoot out;
    const auto value = env("KESTRELUX_DEVSIM_ROOT");
    if (!value || value->empty()) {
        out.path = kMachineStoreRoot;
        return out;
    }
    // Cleared before the path is examined, so an unusable value ends in an error and never falls
    // back to the machine's store. Callers must look at `error` before using `path`.
    out.machine = false;
    const fs::path given(*value);
    if (!given.is_absolute()) {
        out.error = "KESTRELUX_DEVSIM_ROOT must be an absolute path (it is \"" + *value + "\")";
        return out;
    }
    out.path = given.lexically_normal();
    // With a trailing slash, parent_path() would return the folder itself, and the parent check
    // below would test the wrong folder.
    if (out.path.has_filename() == false && out.path.has_parent_path()) {
        out.path = out.path.parent_path(); // "/a/b/" is "/a/b"
    }
    std::error_code ec;
    const auto parent = out.path.parent_path();
    // status follows links, so the parent may be a link to a folder; symlink_status below does
    // not, so the root itself may not. A root that does not exist yet is accepted, since the first
    // write creates it.
    const auto parentStatus = fs::status(parent, ec);
    if (!fs::is_directory(parentStatus)) {
        out.error = "KESTRELUX_DEVSIM_ROOT (" + out.path.string() + "): its folder " + parent.string() +
                    (fs::exists(parentStatus) ? " is not a folder" : " does not exist");
        return out;
    }
    const auto rootStatus = fs::symlink_status(out.path, ec);
    if (fs::exists(rootStatus) && !fs::is_directory(rootStatus)) {
        out.error = "KESTRELUX_DEVSIM_ROOT (" + out.path.string() + ") is " +
                    (fs::is_symlink(rootStatus) ? "a symbolic link" : "not a folder");
        return out;
    }
    return out;
}

namespace store {

fs::path stateFile(const fs::path& root) {
    return root / "devices";
}

fs::path driverStoreFolder(const fs::path& root) {
    return root / "DriverStore";
}

// Fields are positional: their order and number here must match the indexes in parse, and each
// line, the last included, must end in a newline.
std::string serialize(const StoreState& state) {
    std::string out(kHeader);
    out += "\ngeneration\t" + std::to_string(state.generation) + "\n";
    for (const auto& p : state.packages) {
        out += "package";
        for (const auto* f : {&p.publishedName, &p.originalPath, &p.className, &p.classGuid, &p.provider,
                              &p.date, &p.version}) {
            out += '\t';
            out += os::escapeField(*f);
        }
        out += '\n';
    }
    for (const auto& n : state.nodes) {
        out += "node\t" + os::escapeField(n.instanceId) + '\t' + os::escapeField(n.className) + '\t' +
               os::escapeField(n.classGuid) + '\t' + hex(n.hardwareIds) + '\t' + (n.present ? "1" : "0") +
               '\t' + std::to_string(n.status) + '\t' + std::to_string(n.problem) + '\t' +
               (n.driver ? "1" : "0");
        // A node without a driver still writes its driver columns from a default binding, so each
        // node line has 16 fields. The "0" flag before them is what tells parse to leave `driver`
        // empty.
        const DriverBinding d = n.driver.value_or(DriverBinding{});
        out += '\t' + os::escapeField(d.infName) + '\t' + os::escapeField(d.version) + '\t' +
               std::to_string(d.versionType);
        for (const auto* f : {&d.date, &d.provider, &d.service, &d.friendlyName}) {
            out += '\t';
            out += os::escapeField(*f);
        }
        out += '\n';
    }
    // The node count comes first although packages are written first: two nodes and no package
    // give "end", 2, 0. A file cut off between two lines is recognised by the lack of this line.
    out += "end\t" + std::to_string(state.nodes.size()) + '\t' + std::to_string(state.packages.size()) + '\n';
    return out;
}

// Takes one line at a time off the front of `text` and fills a local state, so a caller gets a
// complete store or nothing. `why` may be null.
std::optional<StoreState> parse(std::string_view text, std::string* why) {
    auto bad = [why](size_t line, const std::string& what) -> std::optional<StoreState> {
        if (why) {
            *why = "line " + std::to_string(line) + ": " + what;
        }
        return std::nullopt;
    };
    StoreState state;
    bool sawGeneration = false;
    bool ended = false;
    size_t lineNumber = 0;
    while (!text.empty()) {
        const size_t nl = text.find('\n');
        if (nl == std::string_view::npos) {
            return bad(lineNumber + 1, "last line is not complete");
        }
        const std::string_view line = text.substr(0, nl);
        text.remove_prefix(nl + 1);
        ++lineNumber;
        if (ended) {
            return bad(lineNumber, "text after the end line");
        }
        if (lineNumber == 1) {
            if (line != kHeader) {
                return bad(lineNumber, "not a device store");
            }
            continue;
        }
        const auto f = splitTabs(line);
        // A second generation line fails this test and ends as an unknown record, as does any
        // record with the wrong number of fields.
        if (f[0] == "generation" && f.size() == 2 && !sawGeneration) {
            const auto g = number<uint64_t>(f[1]);
            if (!g) {
                return bad(lineNumber, "bad generation");
            }
            state.generation = *g;
            sawGeneration = true;
        } else if (f[0] == "package" && f.size() == 8) {
            DriverPackage p;
            std::string* dest[] = {&p.publishedName, &p.originalPath, &p.className, &p.classGuid,
                                   &p.provider,      &p.date,         &p.version};
            for (size_t i = 0; i < 7; ++i) {
                auto v = os::unescapeField(f[i + 1]);
                if (!v) {
                    return bad(lineNumber, "bad text field");
                }
                *dest[i] = std::move(*v);
            }
            state.packages.push_back(std::move(p));
        } else if (f[0] == "node" && f.size() == 16) {
            DeviceNode n;
            auto id = os::unescapeField(f[1]);
            auto cls = os::unescapeField(f[2]);
            auto guid = os::unescapeField(f[3]);
            auto ids = unhex(f[4]);
            const auto status = number<uint32_t>(f[6]);
            const auto prob = number<uint32_t>(f[7]);
            const auto versionType = number<uint32_t>(f[11]);
            // Everything is checked before anything is moved into the node. The class name and
            // GUID may be empty, the instance id may not, and the two flags must be exactly "0" or
            // "1".
            if (!id || id->empty() || !cls || !guid || !ids || (f[5] != "0" && f[5] != "1") || !status ||
                !prob || (f[8] != "0" && f[8] != "1") || !versionType) {
                return bad(lineNumber, "bad node");
            }
            n.instanceId = std::move(*id);
            n.className = std::move(*cls);
            n.classGuid = std::move(*guid);
            n.hardwareIds = std::move(*ids);
            n.present = f[5] == "1";
            n.status = *status;
            n.problem = *prob;
            DriverBinding d;
            d.versionType = *versionType;
            std::string* dest[] = {&d.infName, &d.version, &d.date, &d.provider, &d.service, &d.friendlyName};
            // Column 11 is left out because it holds the numeric version type, read above.
            const size_t columns[] = {9, 10, 12, 13, 14, 15};
            for (size_t i = 0; i < 6; ++i) {
                auto v = os::unescapeField(f[columns[i]]);
                if (!v) {
                    return bad(lineNumber, "bad text field");
                }
                *dest[i] = std::move(*v);
            }
            // The driver columns must be well formed even when the flag is "0"; they are then
            // dropped.
            if (f[8] == "1") {
                n.driver = std::move(d);
            }
            // The lookup ignores case, so two ids that differ only in case count as the same node.
            // It must run before push_back, or the node would find itself.
            if (state.node(n.instanceId)) {
                return bad(lineNumber, "node listed twice");
            }
            state.nodes.push_back(std::move(n));
        } else if (f[0] == "end" && f.size() == 3) {
            // An empty optional compares unequal to any number, so a count that does not parse is
            // refused here too.
            if (number<size_t>(f[1]) != state.nodes.size() || number<size_t>(f[2]) != state.packages.size()) {
                return bad(lineNumber, "end line does not match the records");
            }
            ended = true;
        } else {
            return bad(lineNumber, "unknown record");
        }
    }
    // A file of zero bytes is an error, whereas load treats a file that is not there as an empty
    // store.
    if (lineNumber == 0) {
        return bad(1, "empty file");
    }
    if (!ended || !sawGeneration) {
        return bad(lineNumber, "store is not complete");
    }
    return state;
}

// Gives an empty state when the root or its file does not exist, so the first update has something
// to start from; other failures give nullopt.
std::optional<StoreState> load(const fs::path& root, uint32_t* code, std::string* why) {
    // A store that others can write (or that is another user's) is not read at all: anyone could
    // have put devices in it.
    std::error_code ec;
    // symlink_status sees a dangling link as existing, so such a root goes on to the folder check
    // instead of passing for a store never written.
    if (!fs::exists(fs::symlink_status(root, ec))) {
        return StoreState{}; // never written
    }
    if (!os::isTrustedFolder(root, why)) {
        fail(code, err::AccessDenied);
        return std::nullopt;
    }
    bool missing = false;
    const auto text = readStoreFile(stateFile(root), kMaxFileBytes, code, &missing, why);
    if (!text) {
        // `*code` already holds FileNotFound here although the load succeeds, so it means
        // something only when the result is nullopt.
        if (missing) {
            return StoreState{};
        }
        return std::nullopt;
    }
    std::string parseWhy;
    auto state = parse(*text, &parseWhy);
    if (!state) {
        fail(code, err::InvalidData);
        if (why) {
            *why = stateFile(root).string() + ": " + parseWhy;
        }
    }
    return state;
}

namespace {

// Creates `folder` and any missing parent 0755, whatever the umask: readers of the store run as
// other users.
bool createReadableFolder(const fs::path& folder, uint32_t* code) {
    std::error_code ec;
    if (fs::exists(fs::symlink_status(folder, ec))) {
        return true;
    }
    // The recursion climbs to the nearest existing ancestor and creates folders on the way back:
    // with only "/a" present, "/a/b/c" makes b, then c. A path that is its own parent ends it.
    const auto parent = folder.parent_path();
    if (parent.empty() || parent == folder) {
        return fail(code, err::PathNotFound);
    }
    if (!createReadableFolder(parent, code)) {
        return false;
    }
    // False without an error means the folder appeared in the meantime; that counts as success and
    // its permissions stay as they are. The mode is set separately because the umask would narrow
    // the one given at creation.
    if (fs::create_directory(folder, ec)) {
        fs::permissions(folder,
                        fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec,
                        fs::perm_options::replace, ec);
    }
    return ec ? fail(code, fromErrno(ec.value())) : true;
}

} // namespace

// Whatever already stands at the path counts as created, so the check that follows decides whether
// it may be used.
bool prepareFolder(const fs::path& folder, uint32_t* code, std::string* why) {
    if (!createReadableFolder(folder, code)) {
        if (why) {
            *why = "cannot create " + folder.string();
        }
        return false;
    }
    // Root writes here for everyone: never into a folder another user owns or may write into.
    if (!os::isTrustedFolder(folder, why)) {
        return fail(code, err::AccessDenied);
    }
    return true;
}

namespace {
// The root whose lock this thread holds through a WriterLock, so that update() does not try to take
// it a second time (a second flock of the same file would wait for ever).
thread_local const fs::path* t_lockedRoot = nullptr;
} // namespace

// Reports failure through code_ and why_. The thread's pointer is set last, and to the member
// rather than the argument, so it stays valid while this object lives and is never set without the
// lock. update must get an equal path to recognise the lock.
WriterLock::WriterLock(const fs::path& root) : root_(root) {
    if (!prepareFolder(root_, &code_, &why_)) {
        return;
    }
    if (!lock_.acquire(root_ / ".lock", os::FileLock::Mode::Wait)) {
        code_ = errno != 0 ? fromErrno(errno) : err::AccessDenied;
        why_ = "cannot lock " + (root_ / ".lock").string();
        return;
    }
    code_ = err::Success;
    t_lockedRoot = &root_;
}

WriterLock::~WriterLock() {
    // An object that failed to lock never set the pointer, so it must not clear one that belongs
    // to another WriterLock.
    if (t_lockedRoot == &root_) {
        t_lockedRoot = nullptr;
    }
}

// Loads under the lock, so `change` works on the latest state and no other writer that takes the
// lock can slip in before the write. When `change` returns false nothing is written, and the
// caller gets its code, or GenFailure if it set none.
bool update(const fs::path& root, const Change& change, uint32_t* code) {
    os::FileLock lock;
    // When this thread already holds the root's lock, the local `lock` stays unused; otherwise it
    // lives until the function returns and so covers the write as well.
    if (t_lockedRoot == nullptr || *t_lockedRoot != root) {
        if (!prepareFolder(root, code)) {
            return false;
        }
        if (!lock.acquire(root / ".lock", os::FileLock::Mode::Wait)) {
            return fail(code, errno != 0 ? fromErrno(errno) : err::AccessDenied);
        }
    }
    auto state = load(root, code);
    if (!state) {
        return false;
    }
    // Saved first so that a change which touches the generation cannot disturb the count: 7
    // becomes 8 whatever `change` did to it.
    const uint64_t before = state->generation;
    uint32_t changeCode = err::GenFailure;
    if (!change(*state, &changeCode)) {
        return fail(code, changeCode);
    }
    state->generation = before + 1;
    int e = 0;
    if (!os::writeFileAtomically(stateFile(root), serialize(*state), &e, 0644)) {
        return fail(code, fromErrno(e));
    }
    return true;
}

} // namespace store

// Returns copies, so the result outlives the snapshot but does not follow later changes.
std::vector<DeviceNode> DeviceStore::Snapshot::presentNodes(std::string_view hardwareId) const {
    std::vector<DeviceNode> out;
    for (const auto& n : nodes) {
        if (n.present && n.hasHardwareId(hardwareId)) {
            out.push_back(n);
        }
    }
    return out;
}

std::optional<DeviceStore::Snapshot> DeviceStore::snapshot(uint32_t* code, std::string* why) const {
    auto state = store::load(root_, code, why);
    if (!state) {
        return std::nullopt;
    }
    // Only the nodes and the generation are kept; the packages are dropped. Another process may
    // write right after the load, and a changed generation shows it.
    return Snapshot{state->generation, std::move(state->nodes)};
}

// Reads and parses the whole file, so it costs about as much as a snapshot. Comparing the result
// with a snapshot's generation tells whether the store was written since.
std::optional<uint64_t> DeviceStore::changeStamp(uint32_t* code, std::string* why) const {
    auto state = store::load(root_, code, why);
    if (!state) {
        return std::nullopt;
    }
    return state->generation;
}

} // namespace kestrelux::devinst
