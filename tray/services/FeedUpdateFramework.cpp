/*
 * Carries out an update check that the user asked for, from reading the feed to a verified file in
 * the downloads folder. One worker thread reads the feed and compares versions; if the user
 * accepts the offer, a second one downloads, verifies and moves the file. Workers reach the dialog
 * by posting to the message thread, and the shared stopping flag ends transfers and drops posted
 * calls once cleanup has begun. Address, key, version and callbacks are read by the workers
 * without a lock, so set them before the first check.
 */
#include "tray/services/FeedUpdateFramework.h"

#include "base/log/Log.h"
#include "base/os/Env.h"
#include "base/os/Files.h"
#include "core/identity/DataFolder.h"
#include "core/telemetry/Http.h"

#include <cstdio>
#include <fcntl.h>
#include <juce_events/juce_events.h>
#include <unistd.h>

namespace kestrelux::tray {

namespace {

// The file name a download is kept under: the last piece of the address's path, reduced to
// [A-Za-z0-9._-] and never starting with a dot.
std::string downloadFileName(const std::string& url) {
    // Without a query or fragment the search gives npos and the whole address is kept. A path
    // ending in "/dl/app-1.4.run?x=1" gives "app-1.4.run".
    std::string path = url.substr(0, url.find_first_of("?#"));
    const std::size_t slash = path.rfind('/');
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    std::string clean;
    for (const char c : name) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
            c == '_' || c == '-') {
            clean += c;
        }
    }
    // Runs after the filter, because dropping characters can bring a dot to the front: "%..a"
    // becomes "..a" and then "a". A name of dots alone ends up empty and takes the fallback below.
    while (!clean.empty() && clean.front() == '.') {
        clean.erase(0, 1);
    }
    if (clean.empty()) {
        clean = "Kestrelux-update";
    }
    // The cap leaves room for ".part" or " (12)" within the usual 255-byte limit on file names. It
    // cuts from the end, so a very long name loses its extension.
    return clean.substr(0, 128);
}

// A free name in `folder` for `name`: name, then "name (1)" ... before the extension.
std::filesystem::path freeName(const std::filesystem::path& folder, const std::string& name) {
    std::filesystem::path candidate = folder / name;
    // Only the last extension is split off: "app.tar.gz" becomes "app.tar (1).gz".
    const std::filesystem::path stem = std::filesystem::path(name).stem();
    const std::string ext = std::filesystem::path(name).extension().string();
    std::error_code ec;
    // symlink_status looks at the link itself, so a dangling link also counts as a taken name.
    for (int i = 1; std::filesystem::exists(std::filesystem::symlink_status(candidate, ec)) && i < 1000;
         ++i) {
        candidate = folder / (stem.string() + " (" + std::to_string(i) + ")" + ext);
    }
    return candidate;
}

// The feed is held in memory, hence the body limit; runCheck refuses an answer marked as
// truncated. The cancelled function is how a shutdown reaches a running transfer.
http::Request feedRequest(const std::string& url, std::function<bool()> cancelled) {
    http::Request request;
    request.url = url;
    request.connectTimeoutMs = kFeedConnectTimeoutMs;
    request.timeoutMs = 30000;
    request.maxRedirects = kFeedMaxRedirects;
    request.maxBodyBytes = kMaxFeedBytes;
    request.cancelled = std::move(cancelled);
    return request;
}

} // namespace

std::filesystem::path downloadsFolder(const os::EnvLookup& env) {
    const std::filesystem::path home = os::homeDirectory(env);
    // The desktop's own setting: XDG_DOWNLOAD_DIR="$HOME/..." (or an absolute path) in
    // $XDG_CONFIG_HOME/user-dirs.dirs.
    const auto configHome = env("XDG_CONFIG_HOME");
    // A relative XDG_CONFIG_HOME is ignored, as the XDG base directory rules ask.
    const std::filesystem::path config = configHome && std::filesystem::path(*configHome).is_absolute()
                                             ? std::filesystem::path(*configHome)
                                             : home / ".config";
    if (const auto text = os::readSmallFile(config / "user-dirs.dirs", 64 * 1024, config)) {
        std::size_t start = 0;
        while (start < text->size()) {
            // A last line without a newline gives npos, which is clamped to the text's size; start
            // then passes the end and the loop stops.
            const std::size_t end = std::min(text->find('\n', start), text->size());
            const std::string line = text->substr(start, end - start);
            start = end + 1;
            const std::string prefix = "XDG_DOWNLOAD_DIR=\"";
            // The length test makes sure the closing quote is not the opening one. Without it a
            // line that ends right after the prefix would make the length below wrap around.
            if (line.rfind(prefix, 0) != 0 || line.size() < prefix.size() + 1 || line.back() != '"') {
                continue;
            }
            std::string value = line.substr(prefix.size(), line.size() - prefix.size() - 1);
            if (value.rfind("$HOME/", 0) == 0) {
                return home / value.substr(6);
            }
            // A path with ".." anywhere, even inside a name, is passed over and the search goes on
            // to later lines. The first usable line wins.
            if (!value.empty() && value.front() == '/' && value.find("..") == std::string::npos) {
                return value;
            }
        }
    }
    return home / "Downloads";
}

FeedUpdateFramework::Folders FeedUpdateFramework::defaultFolders() {
    Folders folders;
    folders.staging = identity::appDataDirectory() / "Updates";
    folders.downloads = downloadsFolder(os::processEnv());
    return folders;
}

FeedUpdateFramework::FeedUpdateFramework(std::shared_ptr<UpdateDialog> dialog, Folders folders)
    : dialog_(std::move(dialog)), folders_(std::move(folders)) {}

// Joins the workers while the members they use still exist; destroying a thread that is still
// joinable would end the process.
FeedUpdateFramework::~FeedUpdateFramework() {
    cleanup();
}

void FeedUpdateFramework::setAppcastUrl(const std::string& url) {
    url_ = url;
}

// A key that does not decode also clears an earlier good one, and checkUpdateWithUi then refuses
// every check until a valid key is set.
bool FeedUpdateFramework::setEdDsaPublicKey(const std::string& base64) {
    const auto key = decodePublicKey(base64);
    publicKey_ = key.value_or(std::string());
    return key.has_value();
}

// The company and product names are not used here; the version is what runCheck compares with the
// feed.
void FeedUpdateFramework::setAppDetails(const std::string&, const std::string&, const std::string& version) {
    installedVersion_ = version;
}

void FeedUpdateFramework::init() {}

void FeedUpdateFramework::launch(std::function<void()> body) {
    // The flag is tested and the thread added under one lock, so cleanup either finds the thread
    // in the list or launch sees the flag. Otherwise a thread could start after the swap and stay
    // unjoined. Finished threads remain in the list until cleanup.
    std::lock_guard lock(threadsMutex_);
    if (alive_->stopping) {
        return;
    }
    threads_.emplace_back([body = std::move(body)] {
        // An exception that leaves a thread's function would end the whole process, so it is
        // logged here.
        try {
            body();
        } catch (const std::exception& e) {
            SPDLOG_ERROR("Updater: check failed: {}", e.what());
        } catch (...) {
            SPDLOG_ERROR("Updater: check failed");
        }
    });
}

void FeedUpdateFramework::onMessageThread(std::function<void()> call) {
    auto alive = alive_;
    // The posted call may run after this object is gone, so it holds the shared flag and tests
    // that before touching anything. This holds as long as cleanup runs on the message thread,
    // where it cannot fall between the test and the call.
    juce::MessageManager::callAsync([alive, call = std::move(call)] {
        if (!alive->stopping) {
            call();
        }
    });
}

void FeedUpdateFramework::checkUpdateWithUi() {
    if (publicKey_.empty()) {
        SPDLOG_ERROR(
            "Updater: check refused: the release key could not be installed, so no update can be verified");
        // Captures the dialog rather than this, so the message itself does not depend on the
        // framework's lifetime.
        onMessageThread([dialog = dialog_] {
            dialog->showError("Updates are unavailable: this build has no valid update signing key, so a "
                              "download could not be verified.");
        });
        return;
    }
    launch([this] { runCheck(); });
}

// Runs on a worker thread. The error, found and not-found callbacks are called right here on that
// thread, before the dialog is posted to the message thread.
void FeedUpdateFramework::runCheck() {
    auto alive = alive_;
    const http::Response response =
        http::perform(feedRequest(url_, [alive] { return alive->stopping.load(); }));
    // A transfer cut short by shutdown would look like a feed error, so it is dropped without a
    // callback or dialog.
    if (alive->stopping) {
        return;
    }
    std::string problem;
    std::optional<FeedItem> item;
    if (!response.error.empty() || response.status < 200 || response.status >= 300) {
        problem = "The update feed could not be read (" +
                  (response.error.empty() ? "HTTP " + std::to_string(response.status) : response.error) +
                  ").";
    } else if (response.truncated) {
        problem = "The update feed is too large.";
    } else {
        item = parseFeed(response.body);
        if (!item) {
            problem = "The update feed could not be understood.";
        }
    }
    if (!problem.empty()) {
        SPDLOG_ERROR("Updater: {}", problem);
        if (onError_) {
            onError_();
        }
        onMessageThread([dialog = dialog_, problem] { dialog->showError(problem); });
        return;
    }
    // The item is set at this point, since each branch that leaves it empty also fills in a
    // problem and has returned.
    if (!isNewerVersion(installedVersion_, item->version)) {
        if (onNotFound_) {
            onNotFound_();
        }
        onMessageThread(
            [dialog = dialog_, installed = installedVersion_] { dialog->showUpToDate(installed); });
        return;
    }
    if (onFound_) {
        onFound_();
    }
    // The item is copied because this thread's own is gone by the time the dialog opens. The
    // answer can come much later still, so it tests the flag again before it uses this.
    onMessageThread([this, dialog = dialog_, found = *item] {
        dialog->offerUpdate(found, [this, alive = alive_, found](bool install) {
            if (alive->stopping) {
                return;
            }
            if (!install) {
                if (onCancelled_) {
                    onCancelled_();
                }
                return;
            }
            // The answer arrives on the message thread, which a long download would block, so the
            // transfer gets a thread of its own.
            launch([this, found] { runDownload(found); });
        });
    });
}

void FeedUpdateFramework::runDownload(FeedItem item) {
    std::string error;
    const auto file = downloadAndVerify(item, &error);
    if (alive_->stopping) {
        return;
    }
    if (file.empty()) {
        if (onError_) {
            onError_();
        }
        onMessageThread([dialog = dialog_, error] { dialog->showError(error); });
        return;
    }
    onMessageThread([dialog = dialog_, file] { dialog->showDownloaded(file); });
}

std::filesystem::path FeedUpdateFramework::downloadAndVerify(const FeedItem& item, std::string* error) {
    // Logs the reason, fills in the caller's error if one was given and returns the empty path
    // that means failure, so each refusal is one return statement.
    auto fail = [&](const std::string& text) {
        SPDLOG_ERROR("Updater: download of {} failed: {}", item.version, text);
        if (error) {
            *error = text;
        }
        return std::filesystem::path();
    };
    // Tested again because this method is public and can be called without checkUpdateWithUi. This
    // and the next two tests come before any file or connection is opened.
    if (publicKey_.empty()) {
        return fail("this build has no valid update signing key, so the download could not be verified");
    }
    if (item.signature.empty()) {
        return fail("the update carries no signature");
    }
    if (!http::isAllowedUrl(item.url)) {
        return fail("the update's address is not https");
    }
    std::string why;
    if (!os::makePrivateFolder(folders_.staging, &why)) {
        return fail("no folder for the download: " + why);
    }
    const std::string name = downloadFileName(item.url);
    const auto partial = folders_.staging / (name + ".part");
    os::removeUnlessOwnRegularFile(partial);
    // O_TRUNC drops what an earlier attempt left, O_NOFOLLOW fails if the name is a symbolic link,
    // and mode 0600 keeps the file to its owner.
    const int fd = ::open(partial.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        return fail("the download cannot be stored");
    }
    std::uint64_t written = 0;
    bool writeFailed = false;
    bool tooLarge = false;
    auto alive = alive_;
    http::Request request;
    request.url = item.url;
    request.connectTimeoutMs = kFeedConnectTimeoutMs;
    request.timeoutMs = 30 * 60 * 1000;
    request.maxRedirects = kFeedMaxRedirects;
    request.cancelled = [alive] { return alive->stopping.load(); };
    // Returning false ends the transfer. The references to locals hold because perform has
    // returned before they go out of scope.
    request.bodySink = [&](const char* data, std::size_t size) {
        // Tested before the write, so the stored file never grows past the limit; a download of
        // exactly that size still passes.
        if (written + size > kMaxDownloadBytes) {
            tooLarge = true;
            return false;
        }
        std::size_t done = 0;
        // write may take fewer bytes than asked, so the rest is offered again. An interrupted call
        // is repeated, while zero or another error counts as failure.
        while (done < size) {
            const ssize_t n = ::write(fd, data + done, size - done);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                writeFailed = true;
                return false;
            }
            done += static_cast<std::size_t>(n);
        }
        written += size;
        return true;
    };
    const http::Response response = http::perform(request);
    // Some write errors show up only when the data is flushed, so the result is kept and tested
    // before the file is verified.
    const bool synced = ::fsync(fd) == 0;
    ::close(fd);
    std::error_code ec;
    auto discard = [&](const std::string& text) {
        std::filesystem::remove(partial, ec);
        return fail(text);
    };
    // Our own reasons for stopping come first, since an aborted transfer may also be reported as a
    // response error, which would hide the real cause.
    if (tooLarge) {
        return discard("the download is larger than any update");
    }
    if (writeFailed || !synced) {
        return discard("the download could not be written");
    }
    if (!response.error.empty() || response.status < 200 || response.status >= 300) {
        return discard("the download failed (" +
                       (response.error.empty() ? "HTTP " + std::to_string(response.status) : response.error) +
                       ")");
    }
    // Checks the closed file on disk rather than the bytes as they arrived, so a fault in storing
    // them is caught too. Nothing is moved to the downloads folder before this passes.
    if (!verifyDetachedSignature(partial, item.signature, publicKey_)) {
        SPDLOG_ERROR("Updater: the signature of {} does not match the release key; the download was deleted",
                     item.version);
        return discard("the download's signature does not match; it was deleted");
    }
    // create_directories also returns false when the folder already exists, so only false together
    // with an error code is a failure.
    if (!std::filesystem::create_directories(folders_.downloads, ec) && ec) {
        return discard("the Downloads folder cannot be created");
    }
    const auto target = freeName(folders_.downloads, name);
    std::filesystem::rename(partial, target, ec);
    if (ec) { // another file system: copy, then drop the staged file
        std::filesystem::copy_file(partial, target, ec);
        if (ec) {
            std::filesystem::remove(target, ec);
            return discard("the download could not be moved to " + folders_.downloads.string());
        }
        std::filesystem::remove(partial, ec);
    }
    SPDLOG_INFO("Updater: {} downloaded and verified: {}", item.version, target.string());
    return target;
}

// Can be called more than once: a later call finds an empty list. The flag stays set, so no check
// starts afterwards. It must not be called from a callback that runs on a worker, as that thread
// would join itself.
void FeedUpdateFramework::cleanup() {
    std::list<std::thread> threads;
    {
        std::lock_guard lock(threadsMutex_);
        alive_->stopping = true;
        // The threads are taken out under the lock but joined outside it, so a launch at the same
        // time returns at once instead of waiting for a transfer to end.
        threads.swap(threads_);
    }
    for (auto& t : threads) {
        if (t.joinable()) {
            t.join();
        }
    }
}

} // namespace kestrelux::tray
