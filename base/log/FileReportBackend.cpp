/*
 * Writes events, ended sessions and fatal signals as JSON files in one folder. The public methods
 * change or read the scope under mutex_, and scopeJson turns it into the closing part of every
 * report. A signal handler can neither lock nor allocate, so publishCrashTemplate builds its text
 * ahead of time and hands it over through the global slots. init has to succeed before anything is
 * recorded, and close takes the handlers away before it releases the folder.
 */
#include "base/log/FileReportBackend.h"

#include "base/log/JsonText.h"

#include <atomic>
#include <random>

namespace kestrelux::sentry {

namespace {

// What the fatal-signal handler writes, prepared whenever the scope changes. Two slots: the
// handler reads the active one; an update fills the other and then flips. Once a handler has
// begun (g_crashing), no update writes a slot any more, so the slot being read never changes.
struct CrashTemplate {
    // Chosen together with the event id in head, so the file name and its contents agree.
    std::string fileName;
    std::string tmpName;
    std::string head; // {"event_id":"...","timestamp":
    std::string tail; // the scope members and the closing brace, with a line end
};
CrashTemplate g_slots[2];
// -1 means that no template is ready, and the handler then writes nothing.
std::atomic<int> g_activeSlot{-1};
// Set by the handler and cleared only by init.
std::atomic<bool> g_crashing{false};
// A copy of folder_'s descriptor, which folder_ still owns; -1 while there is no folder.
std::atomic<int> g_crashFolderFd{-1};

// These pieces leave braces open across one another: the exception object and its values array
// opened here are closed at the end of kFatalMechanism, and the template's tail then goes on with
// a comma.
constexpr std::string_view kFatalLevel =
    ",\"level\":\"fatal\",\"platform\":\"native\",\"exception\":{\"values\":[{"
    "\"type\":\"";
constexpr std::string_view kFatalValue = "\",\"value\":\"Fatal signal ";
constexpr std::string_view kFatalMechanism =
    "\",\"mechanism\":{\"type\":\"signalhandler\",\"handled\":false}}]}";

void onFatalSignal(int signal) {
    // Set before the slot is read, so that a later publishCrashTemplate returns early and leaves
    // the slot alone.
    g_crashing.store(true);
    const int slot = g_activeSlot.load();
    const int fd = g_crashFolderFd.load();
    if (slot < 0 || fd < 0) {
        return;
    }
    const CrashTemplate& t = g_slots[slot];
    const int64_t ms = os::wallClockMillisSignalSafe();
    // Digits go into stack buffers, because std::to_string could allocate inside the handler.
    char seconds[24];
    const std::size_t secondsLen = os::formatDecimal(seconds, sizeof(seconds), ms / 1000);
    // For 1234 ms the seconds are "1" and this gives ".234", so the time stamp is the JSON number
    // 1.234, whereas captureEvent writes a quoted ISO string.
    char fraction[4] = {'.', static_cast<char>('0' + (ms % 1000) / 100),
                        static_cast<char>('0' + (ms % 100) / 10), static_cast<char>('0' + ms % 10)};
    char number[24];
    const std::size_t numberLen = os::formatDecimal(number, sizeof(number), signal);
    const std::string_view name = os::fatalSignalName(signal);
    // The views only point at text that already exists, so putting the report together copies
    // nothing. With the name SIGSEGV and the number 11, the value reads "Fatal signal 11
    // (SIGSEGV)".
    const std::string_view parts[] = {
        t.head,
        {seconds, secondsLen},
        {fraction, 4},
        kFatalLevel,
        name,
        kFatalValue,
        {number, numberLen},
        " (",
        name,
        ")",
        kFatalMechanism,
        t.tail,
    };
    os::writeFileInFolderSignalSafe(fd, t.tmpName.c_str(), t.fileName.c_str(), parts,
                                    sizeof(parts) / sizeof(parts[0]));
}

std::string jsonString(std::string_view text) {
    return "\"" + log::jsonEscape(text) + "\"";
}

} // namespace

// Four 32-bit random values give eight digits each, lowest four bits first: 0x1234abcd becomes
// "dcba4321".
std::string newReportId() {
    std::random_device rd;
    static const char* kHex = "0123456789abcdef";
    std::string id;
    id.reserve(32);
    for (int i = 0; i < 4; ++i) {
        uint32_t v = rd();
        for (int k = 0; k < 8; ++k) {
            id += kHex[v & 0xF];
            v >>= 4;
        }
    }
    return id;
}

FileReportBackend::~FileReportBackend() {
    close();
}

int FileReportBackend::init(const Options& options) {
    std::lock_guard<std::mutex> lock(mutex_);
    // A second init without a close succeeds but keeps the first call's options.
    if (initialised_) {
        return 0;
    }
    std::error_code ec;
    std::filesystem::create_directories(options.databasePath, ec);
    // Reports name the user and the machine: the folder is for the user alone.
    std::filesystem::permissions(options.databasePath, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::replace, ec);
    // A failure to create the folder is not checked above; it shows here, when the folder cannot
    // be opened.
    if (options.databasePath.empty() || !folder_.open(options.databasePath)) {
        return kFolderUnusable;
    }
    options_ = options;
    tags_.clear();
    user_.reset();
    breadcrumbs_.clear();
    attached_.clear();
    session_.reset();
    initialised_ = true;
    // The order matters: publishCrashTemplate does nothing while g_crashing is set, and the
    // descriptor and the template have to be in place before a handler can run.
    g_crashing.store(false);
    g_crashFolderFd.store(folder_.fd());
    publishCrashTemplate();
    os::installFatalSignalHandlers(&onFatalSignal);
    return 0;
}

void FileReportBackend::close() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!initialised_) {
        return;
    }
    // Handlers go first and the descriptor is withdrawn before the folder closes, so a later
    // signal finds no stale number to write to.
    os::removeFatalSignalHandlers();
    g_activeSlot.store(-1);
    g_crashFolderFd.store(-1);
    folder_.close();
    initialised_ = false;
    tags_.clear();
    user_.reset();
    breadcrumbs_.clear();
    attached_.clear();
    // An open session is dropped without a file, so endSession has to be called before close if
    // its file is wanted.
    session_.reset();
}

bool FileReportBackend::initialised() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return initialised_;
}

void FileReportBackend::setTag(const std::string& key, const std::string& value) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!initialised_) {
        return;
    }
    auto it = tags_.find(key);
    // An unchanged value returns early, which saves building a new template with a new id.
    if (it != tags_.end() && it->second == value) {
        return;
    }
    tags_[key] = value;
    publishCrashTemplate();
}

void FileReportBackend::setUser(const std::string& id) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!initialised_) {
        return;
    }
    user_ = id;
    publishCrashTemplate();
}

// Builds the whole report in memory while holding the lock, so breadcrumbs, tags and session all
// belong to the same moment.
void FileReportBackend::captureEvent(const Event& event) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!initialised_) {
        return;
    }
    const std::string id = newReportId();
    std::string json = "{\"event_id\":\"" + id +
                       "\",\"timestamp\":" + jsonString(log::formatIsoTimestamp(log::nowMillis())) +
                       ",\"level\":" + jsonString(event.level) +
                       ",\"platform\":\"native\",\"exception\":{\"values\":[";
    for (std::size_t i = 0; i < event.exceptions.size(); ++i) {
        json += (i ? ",{\"type\":" : "{\"type\":") + jsonString(event.exceptions[i].type) +
                ",\"value\":" + jsonString(event.exceptions[i].value) + "}";
    }
    json += "]},\"breadcrumbs\":[";
    for (std::size_t i = 0; i < breadcrumbs_.size(); ++i) {
        const auto& b = breadcrumbs_[i];
        json += (i ? ",{\"timestamp\":" : "{\"timestamp\":") + jsonString(log::formatIsoTimestamp(b.timeMs)) +
                ",\"type\":" + jsonString(b.crumb.type) + ",\"category\":" + jsonString(b.crumb.category) +
                ",\"message\":" + jsonString(b.crumb.message) + "}";
    }
    json += "]";
    if (session_) {
        json += ",\"session\":" + jsonString(session_->id);
        // Counted per captured event; endSession writes the total into the session's file.
        ++session_->errors;
    }
    // scopeJson starts with a comma and closes the outer brace, so it has to be the last part
    // added.
    json += scopeJson();
    writeFile(id + ".json", json + "\n");
}

void FileReportBackend::addBreadcrumb(const Breadcrumb& breadcrumb) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!initialised_) {
        return;
    }
    breadcrumbs_.push_back({log::nowMillis(), breadcrumb});
    // The oldest entries go first: adding the 101st drops the 1st.
    while (breadcrumbs_.size() > kMaxBreadcrumbs) {
        breadcrumbs_.pop_front();
    }
}

AttachmentHandle FileReportBackend::attachFile(const std::filesystem::path& path) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!initialised_ || path.empty()) {
        // 0 stands for "nothing attached"; real handles start at 1.
        return 0;
    }
    // The counter is not reset by init or close, so a handle kept from an earlier run does not
    // match a newer attachment.
    const AttachmentHandle handle = nextHandle_++;
    attached_[handle] = path;
    return handle;
}

void FileReportBackend::removeAttachment(AttachmentHandle handle) {
    std::lock_guard<std::mutex> lock(mutex_);
    attached_.erase(handle);
}

void FileReportBackend::startSession() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!initialised_) {
        return;
    }
    // A session that is already running is replaced and gets no file.
    session_ = Session{newReportId(), log::nowMillis(), 0};
}

void FileReportBackend::endSession() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!initialised_ || !session_) {
        return;
    }
    const int64_t now = log::nowMillis();
    std::string json = "{\"sid\":" + jsonString(session_->id) + ",\"status\":\"exited\",\"started\":" +
                       jsonString(log::formatIsoTimestamp(session_->startedMs)) +
                       ",\"duration_ms\":" + std::to_string(now - session_->startedMs) +
                       ",\"errors\":" + std::to_string(session_->errors) + scopeJson();
    writeFile("session-" + session_->id + ".json", json + "\n");
    session_.reset();
}

// Call with mutex_ held; it must not lock by itself, as the mutex is not recursive. With no
// release, user or attachments and one tag a=1 it gives ,"tags":{"a":"1"},"attachments":[]}.
std::string FileReportBackend::scopeJson() const {
    std::string json;
    if (!options_.release.empty()) {
        json += ",\"release\":" + jsonString(options_.release);
    }
    if (user_) {
        json += ",\"user\":{\"id\":" + jsonString(*user_) + "}";
    }
    json += ",\"tags\":{";
    bool first = true;
    for (const auto& [k, v] : tags_) {
        json += (first ? "" : ",") + jsonString(k) + ":" + jsonString(v);
        first = false;
    }
    json += "},\"attachments\":[";
    first = true;
    for (const auto& p : options_.attachments) {
        json += (first ? "" : ",") + jsonString(p.string());
        first = false;
    }
    for (const auto& [h, p] : attached_) {
        json += (first ? "" : ",") + jsonString(p.string());
        first = false;
    }
    json += "]}";
    return json;
}

// Call with mutex_ held: the lock keeps two updates from filling the same slot.
void FileReportBackend::publishCrashTemplate() {
    if (g_crashing.load()) {
        return;
    }
    // From -1 or 1 the next slot is 0, from 0 it is 1, so the active slot is never the one
    // written.
    const int next = g_activeSlot.load() == 0 ? 1 : 0;
    CrashTemplate& t = g_slots[next];
    const std::string id = newReportId();
    t.fileName = id + ".json";
    t.tmpName = "." + id + ".json.tmp";
    t.head = "{\"event_id\":\"" + id + "\",\"timestamp\":";
    t.tail = scopeJson() + "\n";
    // Stored last, once all four strings are complete, because the handler may read the slot right
    // after this.
    g_activeSlot.store(next);
}

// For "abc.json" the temporary name is ".abc.json.tmp", the same pattern the crash template uses.
// Call with mutex_ held and the folder open.
bool FileReportBackend::writeFile(const std::string& name, const std::string& text) {
    const std::string tmp = "." + name + ".tmp";
    const std::string_view part = text;
    return os::writeFileInFolderSignalSafe(folder_.fd(), tmp.c_str(), name.c_str(), &part, 1);
}

} // namespace kestrelux::sentry
