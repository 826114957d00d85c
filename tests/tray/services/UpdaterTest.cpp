// The updater: version order and headlines, the silent probe against a loopback feed, the order of
// the framework's calls, and signed downloads checked with a key pair made here.

#include "tests/support/JuceTestSupport.h"
#include "tests/support/LoopbackServer.h"
#include "tests/support/TestSupport.h"
#include "tray/services/FeedUpdateFramework.h"
#include "tray/services/SparkleUpdater.h"
#include "tray/services/UpdateFeed.h"

#include <arpa/inet.h>
#include <atomic>
#include <gtest/gtest.h>
#include <juce_events/juce_events.h>
#include <map>
#include <netinet/in.h>
#include <poll.h>
#include <sodium.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using namespace kestrelux::tray;

namespace {

using kxtest::LoopbackServer;

// Builds a feed with one item. The texts go in unescaped, so tests can pass character references
// or broken markup; extra is raw attribute text and must begin with a space.
std::string feed(const std::string& version, const std::string& description = "<![CDATA[<p>x</p>]]>",
                 const std::string& extra = "", const std::string& url = "https://example.invalid/k.deb") {
    return "<?xml version=\"1.0\"?><rss "
           "xmlns:sparkle=\"http://www.andymatuschak.org/xml-namespaces/sparkle\">"
           "<channel><title>K</title><item><title>Kestrelux " +
           version + "</title><description>" + description + "</description><enclosure url=\"" + url +
           "\" sparkle:version=\"" + version + "\"" + extra + "/></item></channel></rss>";
}

// Records the framework's calls in order and fires the callbacks on request.
class RecordingFramework final : public UpdateFramework {
public:
    // The list belongs to the caller and must outlive the framework, since cleanup() still adds to
    // it while the updater is being destroyed.
    explicit RecordingFramework(std::vector<std::string>* calls, bool keyOk = true)
        : calls_(calls), keyOk_(keyOk) {}
    void setAppcastUrl(const std::string& url) override { calls_->push_back("set_appcast_url " + url); }
    bool setEdDsaPublicKey(const std::string&) override {
        calls_->push_back("set_eddsa_public_key");
        // The updater learns from this result whether the key was accepted; the attempt is
        // recorded either way.
        return keyOk_;
    }
    void setAppDetails(const std::string& c, const std::string& n, const std::string& v) override {
        calls_->push_back("set_app_details " + c + "/" + n + "/" + v);
    }
    // This callback and the cancel callback are recorded but not kept. A test can fire the two
    // that are kept through found and notFound.
    void setErrorCallback(Callback) override { calls_->push_back("set_error_callback"); }
    void setDidFindUpdateCallback(Callback cb) override {
        calls_->push_back("set_did_find_update_callback");
        found = std::move(cb);
    }
    void setDidNotFindUpdateCallback(Callback cb) override {
        calls_->push_back("set_did_not_find_update_callback");
        notFound = std::move(cb);
    }
    void setUpdateCancelledCallback(Callback) override { calls_->push_back("set_update_cancelled_callback"); }
    void setAutomaticCheckForUpdates(bool on) override {
        calls_->push_back(std::string("set_automatic_check_for_updates ") + (on ? "1" : "0"));
    }
    void init() override { calls_->push_back("init"); }
    void checkUpdateWithUi() override { calls_->push_back("check_update_with_ui"); }
    void cleanup() override { calls_->push_back("cleanup"); }
    Callback found, notFound;

private:
    std::vector<std::string>* calls_;
    bool keyOk_;
};

// Takes the place of the user. It notes what would be shown and answers an offer at once, from
// inside offerUpdate, so the code under test must cope with an answer that comes before the call
// returns.
class RecordingDialog final : public UpdateDialog {
public:
    void showUpToDate(const std::string&) override { events.push_back("up-to-date"); }
    void offerUpdate(const FeedItem& item, std::function<void(bool)> answer) override {
        events.push_back("offer " + item.version);
        answer(install);
    }
    void showError(const std::string& text) override { events.push_back("error " + text); }
    void showDownloaded(const std::filesystem::path& file) override {
        events.push_back("downloaded " + file.string());
    }
    bool install = true;
    std::vector<std::string> events; // message thread only; read after the loop is idle
};

std::string base64(const unsigned char* data, std::size_t size) {
    // The length includes the closing zero byte: a 64-byte signature needs 88 characters and 1
    // more. The resize below removes that byte, which would otherwise end up in the key or
    // signature text.
    std::string out(sodium_base64_ENCODED_LEN(size, sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), data, size, sodium_base64_VARIANT_ORIGINAL);
    out.resize(std::strlen(out.c_str()));
    return out;
}

// A fresh Ed25519 pair for each object, so no key has to be stored with the tests and two objects
// give the "signed by another key" case.
struct KeyPair {
    unsigned char pk[crypto_sign_PUBLICKEYBYTES];
    unsigned char sk[crypto_sign_SECRETKEYBYTES];
    KeyPair() {
        // sodium_init returns 1 when the library was already set up, as for the second pair of a
        // test, so only a negative result is a failure.
        EXPECT_GE(sodium_init(), 0);
        crypto_sign_keypair(pk, sk);
    }
    std::string publicBase64() const { return base64(pk, sizeof pk); }
    std::string sign(const std::string& bytes) const {
        unsigned char sig[crypto_sign_BYTES];
        // The signature covers the raw bytes of the download and is kept apart from them. Its
        // length is fixed, so the length output is not asked for.
        crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                             sk);
        return base64(sig, sizeof sig);
    }
};

} // namespace

TEST(UpdateFeedTest, VersionOrder) {
    struct Case {
        const char* installed;
        const char* feed;
        bool newer;
    };
    for (const Case& c :
         {Case{"1.3.2", "1.3.10", true}, Case{"1.3.10", "1.3.2", false}, Case{"1.3.2", "1.3.2.0", false},
          Case{"1.3.2.0", "1.3.2", false}, Case{"1.3.2", "1.3.2.1", true}, Case{"1.3.2", "1.4.0", true},
          Case{"1.3.2", "1.3.3beta", true}, Case{"1.3.2", "1.3.beta", false},
          Case{"1.3.2", "1.3.2rc1", false}, Case{"1.3.2", "2", true}, Case{"1.3.2", "1..9", false}}) {
        EXPECT_EQ(isNewerVersion(c.installed, c.feed), c.newer) << c.installed << " vs " << c.feed;
    }
}

TEST(UpdateFeedTest, HeadlinesAndBalloonText) {
    struct Case {
        const char* description;
        const char* headline;
        const char* balloon;
    };
    // The headline is the text inside <strong>, with inner tags removed, entities decoded and the
    // ends trimmed. The tag is matched in lower case and needs its closing tag, otherwise there is
    // no headline. A '<' that no '>' follows stays as text.
    for (const Case& c :
         {Case{"<p><strong>Faster &amp; <em>safer</em> capture</strong> and more</p>",
               "Faster & safer capture", "Faster & safer capture. Click to install."},
          Case{"<p>No emphasis here</p>", "", "Click to install."},
          Case{"<strong>Done.</strong>", "Done.", "Done. Click to install."},
          Case{"<strong>unterminated", "", "Click to install."},
          Case{"<STRONG>case</STRONG>", "", "Click to install."},
          Case{"<strong> &lt;tag&gt; &quot;q&quot; &#39;a&#39;&nbsp;</strong>", "<tag> \"q\" 'a'",
               "<tag> \"q\" 'a'. Click to install."},
          Case{"<strong>a <b broken</strong>", "a <b broken", "a <b broken. Click to install."}}) {
        EXPECT_EQ(headlineFromDescription(c.description), c.headline) << c.description;
        // A headline that already ends in a full stop gets no second one, as the "Done." row
        // shows, and without a headline the hint to click stands alone.
        EXPECT_EQ(balloonText(headlineFromDescription(c.description)), c.balloon) << c.description;
    }
    // Through the feed: the description's CDATA is the text the rules read.
    const auto item = parseFeed(feed("1.4.0", "<![CDATA[<strong>Fixes &amp; <em>speed</em></strong>]]>"));
    ASSERT_TRUE(item);
    // The XML parser leaves "&amp;" inside CDATA as it is, so it is the headline rule that turns
    // it into "&".
    EXPECT_EQ(item->headline, "Fixes & speed");
}

TEST(UpdateFeedTest, VersionTextsThatMayBePassedOn) {
    for (const char* ok : {"1.4.0", "1.4.0-beta+2", "2", "1.4.0.RC1"}) {
        EXPECT_TRUE(isAcceptableVersionText(ok)) << ok;
        EXPECT_TRUE(parseFeed(feed(ok))) << ok;
    }
    // Refused are an empty text, control characters, spaces, ';', '/', bytes outside ASCII and a
    // text of 33 characters.
    for (const char* bad : {"", "1.4.0\nInjected", "1.4 0", "1.4.0;rm", "../../x",
                            "123456789012345678901234567890123", "1.4.0\xC3\xA9"}) {
        EXPECT_FALSE(isAcceptableVersionText(bad)) << bad;
    }
    FeedError error = FeedError::None;
    // "&#10;" is harmless as written and becomes a line feed once the XML is read. The check
    // therefore has to look at the decoded value.
    EXPECT_FALSE(parseFeed(feed("1.4.0&#10;x"), &error));
    EXPECT_EQ(error, FeedError::BadVersion);
    // Each kind of failure has its own code: well-formed XML whose item carries no enclosure is
    // NoItem, and XML that breaks off is NotXml.
    EXPECT_FALSE(parseFeed("<rss><channel><item></item></channel></rss>", &error));
    EXPECT_EQ(error, FeedError::NoItem);
    EXPECT_FALSE(parseFeed("<rss><channel>", &error));
    EXPECT_EQ(error, FeedError::NotXml);
}

// A server's feed that would make the parser expand without bound or recurse until the stack runs
// out is refused before the parser sees it; the good feed around the same text still reads.
TEST(UpdateFeedTest, FeedsThatDeclareOrNestTooDeepAreRefused) {
    std::string nested;
    for (int i = 0; i < 30000; ++i)
        nested += "<a>";
    for (int i = 0; i < 30000; ++i)
        nested += "</a>";
    const std::string good = feed("1.4.0");
    // The nested elements go in right behind this tag; the 9 added to at below is the length of
    // "<channel>".
    const auto at = good.find("<channel>");
    ASSERT_NE(at, std::string::npos);
    struct Row {
        const char* what;
        std::string text;
    };
    // The DOCTYPE rows cut the good feed at "<rss", because an XML declaration may stand only at
    // the very start. The last row adds the full limit in spaces to a good feed, so it is over the
    // limit by the feed's own length.
    for (const auto& r :
         {Row{"a self-referencing entity",
              "<?xml version=\"1.0\"?><!DOCTYPE rss [<!ENTITY e \"&e;\">]>" + good.substr(good.find("<rss"))},
          Row{"an external entity", "<!DOCTYPE rss SYSTEM \"/etc/passwd\">" + good.substr(good.find("<rss"))},
          Row{"30 000 nested elements", good.substr(0, at + 9) + nested + good.substr(at + 9)},
          Row{"larger than the bound", good + std::string(kMaxFeedBytes, ' ')}}) {
        SCOPED_TRACE(r.what);
        FeedError error = FeedError::None;
        EXPECT_FALSE(parseFeed(r.text, &error));
        // Refused, not NotXml: the parser was not asked, even for rows that are well-formed.
        EXPECT_EQ(error, FeedError::Refused);
    }
    // The words inside a comment declare nothing, so a plain search for "<!DOCTYPE" would turn
    // away a good feed.
    EXPECT_TRUE(parseFeed("<!-- a <!DOCTYPE in a comment -->" + good.substr(good.find("<rss"))));
}

namespace {

// What an updater needs around it: a user folder, a message thread, a local feed server and the
// list of framework calls. Tests create the updater after the fixture, so it is destroyed first
// and can still use all of these on its way out.
struct ProbeFixture {
    kxtest::IsolatedUser user;
    kxtest::LogCapture log;
    kxtest::JuceMessageThread messages;
    LoopbackServer server;
    std::vector<std::string> calls;

    // Creating the updater already starts the first silent probe, so the server's answer must be
    // set before this is called. The key text does not matter here, as the recording framework
    // accepts it.
    std::unique_ptr<SparkleUpdater> make(const std::string& url) {
        SparkleUpdater::Config config;
        config.feedUrl = url;
        config.publicKey = "unused";
        config.framework = std::make_unique<RecordingFramework>(&calls);
        config.dataFolder = user.dataDir();
        return std::make_unique<SparkleUpdater>(std::move(config));
    }
    std::filesystem::path file() const { return user.dataDir() / "available-update"; }
    // n is the total since the fixture was made, not the number still to come: the probe after a
    // first one is awaited with 2.
    bool probeEnded(int n = 1) {
        return kxtest::waitFor([&] { return log.count("Update probe:") >= n; }, std::chrono::seconds(30));
    }
};

} // namespace

TEST(SparkleUpdaterTest, ProbeOfTheInstalledVersionRemovesTheFileAndCallsNothing) {
    ProbeFixture f;
    f.server.set("/appcast-windows.xml", 200, feed("1.3.2"));
    // Left over from an earlier find. Once the installed version is the newest, the file must go,
    // or its readers would go on announcing an update.
    kxtest::writeFile(f.file(), "1.3.9");
    std::atomic<int> found{0};
    auto updater = f.make(f.server.url("/appcast-windows.xml"));
    updater->onUpdateFound = [&] { ++found; };
    ASSERT_TRUE(f.probeEnded());
    EXPECT_TRUE(f.log.contains("Update probe: installed=1.3.2 appcast=1.3.2 -> up to date"));
    EXPECT_FALSE(std::filesystem::exists(f.file()));
    EXPECT_FALSE(updater->updateFound());
    EXPECT_EQ(updater->latestVersion(), "");
    // Ends the updater first, so that a late callback cannot arrive after the count has been
    // checked.
    updater.reset();
    EXPECT_EQ(found, 0);
}

TEST(SparkleUpdaterTest, NewerVersionIsPublishedAndAnnouncedOnTheMessageThread) {
    ProbeFixture f;
    f.server.set("/appcast-windows.xml", 200,
                 feed("1.4.0", "<![CDATA[<strong>Fixes &amp; <em>speed</em></strong>]]>"));
    std::atomic<int> found{0};
    std::atomic<bool> onMessageThread{false};
    auto updater = f.make(f.server.url("/appcast-windows.xml"));
    updater->onUpdateFound = [&] {
        // Set before the counter goes up, so the flag is valid as soon as the waiting test sees a
        // count of 1.
        onMessageThread = juce::MessageManager::getInstance()->isThisTheMessageThread();
        ++found;
    };
    ASSERT_TRUE(kxtest::waitFor([&] { return found.load() == 1; }, std::chrono::seconds(30)));
    EXPECT_TRUE(onMessageThread);
    // The file holds the bare version text without a line end.
    EXPECT_EQ(kxtest::readFile(f.file()), "1.4.0");
    EXPECT_TRUE(updater->updateFound());
    EXPECT_EQ(updater->latestVersion(), "1.4.0");
    EXPECT_EQ(updater->updateHeadline(), "Fixes & speed");
}

TEST(SparkleUpdaterTest, FailedProbesLeaveFileAndStateAsTheyWere) {
    struct Case {
        const char* name;
        int status;
        std::string body;
    };
    // A failed probe says nothing about whether an update exists, so the result of the last good
    // one must stay. The server error row carries a perfectly good feed, which shows that the
    // status is checked before the body.
    const std::vector<Case> cases = {
        {"malformed", 200, "<rss><channel><item>"},
        {"oversized", 200, feed("1.4.0") + std::string(kMaxFeedBytes, ' ')},
        {"bad version text", 200, feed("1.4.0 <b>now</b>")},
        {"missing version", 200, feed("")},
        {"server error", 500, feed("1.4.0")},
        {"unreachable", 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ProbeFixture f;
        kxtest::writeFile(f.file(), "1.3.9");
        std::string url = f.server.url("/appcast-windows.xml");
        if (c.status == 0) {
            url = "http://127.0.0.1:1/appcast-windows.xml"; // nothing listens there
        } else {
            f.server.set("/appcast-windows.xml", c.status, c.body);
        }
        std::atomic<int> found{0};
        auto updater = f.make(url);
        updater->onUpdateFound = [&] { ++found; };
        ASSERT_TRUE(f.probeEnded());
        // Waits for the probe's thread, so the file and the counter can no longer change when they
        // are read.
        updater.reset();
        EXPECT_EQ(kxtest::readFile(f.file()), "1.3.9");
        EXPECT_EQ(found, 0);
        EXPECT_FALSE(f.log.contains("-> update available"));
    }
}

TEST(SparkleUpdaterTest, DestructionCancelsAProbeThatWaitsForAnAnswer) {
    ProbeFixture f;
    // A listener that never accepts: the connection is made, no answer ever comes.
    const int silent = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port is still 0, so the system picks a free one; getsockname reads it back for the URL.
    ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // The kernel completes connections for a listening socket by itself, which is why the client
    // gets connected although accept is never called.
    ASSERT_EQ(::listen(silent, 4), 0);
    socklen_t len = sizeof a;
    ::getsockname(silent, reinterpret_cast<sockaddr*>(&a), &len);
    kxtest::writeFile(f.file(), "1.3.9");
    auto updater = f.make("http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/appcast-windows.xml");
    // A listening socket becomes readable when a connection is waiting. Past this point the probe
    // is truly under way, and the test does not just cancel one that had not begun.
    pollfd p{silent, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 20000), 1) << "the probe connected";
    std::atomic<bool> gone{false};
    // Destruction runs on its own thread so that the test can time it. If cancelling failed, the
    // wait below would give up after 15 s, well before the fetch's own limit.
    std::thread destroyer([&] {
        updater.reset();
        gone = true;
    });
    // The fetch's own time limit is 30 s; cancelled, it ends within about a second.
    EXPECT_TRUE(kxtest::waitFor([&] { return gone.load(); }, std::chrono::seconds(15)));
    // The check above is an EXPECT because this join must be reached: leaving the test with a
    // joinable thread would end the whole process.
    destroyer.join();
    ::close(silent);
    // A cancelled probe counts like a failed one: the file stays, and no result line is logged.
    EXPECT_EQ(kxtest::readFile(f.file()), "1.3.9");
    EXPECT_FALSE(f.log.contains("Update probe: installed="));
}

TEST(SparkleUpdaterTest, OneProbePerStopOfARecordingNoneAtItsStart) {
    ProbeFixture f;
    f.server.set("/appcast-windows.xml", 200, feed("1.3.2"));
    auto updater = f.make(f.server.url("/appcast-windows.xml"));
    ASSERT_TRUE(f.probeEnded(1));
    // Starting a recording launches no probe; the stop on the next line is what brings the second
    // one.
    updater->setRecording(true);
    updater->setRecording(false);
    ASSERT_TRUE(f.probeEnded(2));
    updater->setRecording(false); // a second stop without a start
    updater.reset();              // joins whatever probe was started
    EXPECT_EQ(f.log.count("Recording stopped, running a safe-moment silent update probe"), 1);
    // One request from creating the updater and one from the real stop. The repeated stop adds
    // none.
    EXPECT_EQ(f.server.requests(), 2);
}

TEST(SparkleUpdaterTest, FrameworkCallsComeInOrder) {
    ProbeFixture f;
    // Nothing listens on this port, so the silent probe fails. It does not go through the
    // framework and leaves no trace in the list of calls.
    auto updater = f.make("http://127.0.0.1:1/appcast-windows.xml");
    updater->checkUpdateWithUi();
    updater.reset();
    // Feed address, key, app details and callbacks must be in place before init, and cleanup comes
    // last. Automatic checks are switched off before init too, since the updater runs its own
    // silent probes.
    const std::vector<std::string> expected = {
        "set_appcast_url http://127.0.0.1:1/appcast-windows.xml",
        "set_eddsa_public_key",
        "set_app_details Kestrelux/Kestrelux/1.3.2",
        "set_error_callback",
        "set_did_find_update_callback",
        "set_did_not_find_update_callback",
        "set_update_cancelled_callback",
        "set_automatic_check_for_updates 0",
        "init",
        "check_update_with_ui",
        "cleanup",
    };
    EXPECT_EQ(f.calls, expected);
    EXPECT_TRUE(f.log.contains("WinSparkle: initialized (feed=http://127.0.0.1:1/appcast-windows.xml)"));
    EXPECT_TRUE(f.log.contains("WinSparkle: cleanup done"));
    // The destructor also clears the global pointer, so nobody can reach the dead updater through
    // it.
    EXPECT_EQ(SparkleUpdater::instance(), nullptr);
}

// A build made without a release key (the default configuration, and the distribution package)
// starts quietly: no error, one line saying updates are off; a malformed key stays an error above.
TEST(SparkleUpdaterTest, ABuildWithoutAKeyStartsWithoutAnError) {
    ProbeFixture f;
    f.server.set("/appcast-windows.xml", 200, feed("1.3.2"));
    SparkleUpdater::Config config;
    config.feedUrl = f.server.url("/appcast-windows.xml");
    config.publicKey = "";
    // The real framework is needed here, because it is the one that judges the key; the recording
    // one would accept an empty text.
    config.framework = std::make_unique<FeedUpdateFramework>(
        std::make_shared<RecordingDialog>(),
        FeedUpdateFramework::Folders{f.user.root() / "staging", f.user.root() / "Downloads"});
    config.dataFolder = f.user.dataDir();
    auto updater = std::make_unique<SparkleUpdater>(std::move(config));
    EXPECT_FALSE(updater->keyInstalled());
    ASSERT_TRUE(f.probeEnded());
    updater.reset();
    EXPECT_TRUE(f.log.contains(spdlog::level::info, "this build has no update key")) << f.log.dump();
    // Goes through every line logged, so a warning from any part of the start fails the test, not
    // just one about the key.
    for (const auto& line : f.log.lines()) {
        EXPECT_LT(line.level, spdlog::level::warn) << line.text;
    }
}

TEST(SparkleUpdaterTest, ABadKeyRefusesTheUsersCheckButTheSilentProbeRuns) {
    ProbeFixture f;
    f.server.set("/appcast-windows.xml", 200, feed("1.4.0"));
    auto dialog = std::make_shared<RecordingDialog>();
    SparkleUpdater::Config config;
    config.feedUrl = f.server.url("/appcast-windows.xml");
    config.publicKey = "not a key";
    config.framework = std::make_unique<FeedUpdateFramework>(
        dialog, FeedUpdateFramework::Folders{f.user.root() / "staging", f.user.root() / "Downloads"});
    config.dataFolder = f.user.dataDir();
    auto updater = std::make_unique<SparkleUpdater>(std::move(config));
    EXPECT_FALSE(updater->keyInstalled());
    EXPECT_TRUE(f.log.contains(spdlog::level::err, "failed to install EdDSA public key"));
    ASSERT_TRUE(f.probeEnded());
    // The silent probe works without a key, as it only reads the feed and publishes the version;
    // nothing is downloaded that would need a signature.
    EXPECT_EQ(kxtest::readFile(f.file()), "1.4.0");
    const int before = f.server.requests();
    juce::MessageManager::callAsync([&] { updater->checkUpdateWithUi(); });
    std::atomic<bool> idle{false};
    ASSERT_TRUE(kxtest::waitFor([&] {
        // The dialog's list belongs to the message thread. The question is posted there and the
        // answer comes back through the atomic, so the test does not read the list while it is
        // being changed.
        juce::MessageManager::callAsync([&] { idle = !dialog->events.empty(); });
        return idle.load();
    }));
    // By now the posted check has run, so it can no longer meet a destroyed updater.
    updater.reset();
    ASSERT_EQ(dialog->events.size(), 1u);
    EXPECT_NE(dialog->events[0].find("error Updates are unavailable"), std::string::npos)
        << dialog->events[0];
    EXPECT_EQ(f.server.requests(), before) << "nothing was fetched for the refused check";
}

TEST(FeedUpdateFrameworkTest, KeepsOnlyDownloadsWhoseSignatureMatches) {
    kxtest::IsolatedUser user;
    LoopbackServer server;
    KeyPair key;
    KeyPair other;
    const std::string payload = "installer bytes " + std::string(100000, 'k');
    server.set("/k-1.4.0.deb", 200, payload);
    const FeedUpdateFramework::Folders folders{user.root() / "staging", user.root() / "Downloads"};
    FeedUpdateFramework framework(std::make_shared<RecordingDialog>(), folders);
    ASSERT_TRUE(framework.setEdDsaPublicKey(key.publicBase64()));

    struct Case {
        const char* name;
        std::string signature;
        bool kept;
    };
    // The good row has to stay last: the refused rows expect an empty downloads folder, and a file
    // kept earlier would make them fail. "AAAA" is valid base64 but decodes to three bytes, far
    // short of a 64-byte signature.
    const std::vector<Case> cases = {
        {"signed by another key", other.sign(payload), false},
        {"signature of other bytes", key.sign(payload + "x"), false},
        {"no signature", "", false},
        {"garbage signature", "AAAA", false},
        {"good signature", key.sign(payload), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FeedItem item;
        item.version = "1.4.0";
        item.url = server.url("/k-1.4.0.deb");
        item.signature = c.signature;
        std::string error;
        // Called directly and without a message thread: the result is the path of the kept file,
        // or an empty path with the reason in error.
        const auto file = framework.downloadAndVerify(item, &error);
        std::error_code ec;
        // The folder may not exist at all if nothing was ever put into it, and that counts as
        // empty.
        const bool stagingEmpty =
            !std::filesystem::exists(folders.staging) || std::filesystem::is_empty(folders.staging, ec);
        EXPECT_TRUE(stagingEmpty) << "nothing of a download stays in the private folder";
        if (c.kept) {
            // The file takes its name from the last part of the URL.
            EXPECT_EQ(file, folders.downloads / "k-1.4.0.deb") << error;
            EXPECT_EQ(kxtest::readFile(file), payload);
        } else {
            EXPECT_TRUE(file.empty());
            EXPECT_FALSE(error.empty());
            EXPECT_FALSE(std::filesystem::exists(folders.downloads) &&
                         !std::filesystem::is_empty(folders.downloads))
                << "a download that failed its check is never kept";
        }
    }
}

TEST(FeedUpdateFrameworkTest, UsersCheckOffersTheUpdateAndRevealsTheVerifiedDownload) {
    kxtest::IsolatedUser user;
    kxtest::JuceMessageThread messages;
    LoopbackServer server;
    KeyPair key;
    const std::string payload = "the package";
    server.set("/k.deb", 200, payload);
    // The signature in the feed is made over the same bytes the server hands out for the package,
    // so the check passes and the download is kept.
    server.set("/appcast-windows.xml", 200,
               feed("1.4.0", "<![CDATA[<strong>New</strong>]]>",
                    " sparkle:edSignature=\"" + key.sign(payload) + "\"", server.url("/k.deb")));
    auto dialog = std::make_shared<RecordingDialog>();
    const FeedUpdateFramework::Folders folders{user.root() / "staging", user.root() / "Downloads"};
    FeedUpdateFramework framework(dialog, folders);
    ASSERT_TRUE(framework.setEdDsaPublicKey(key.publicBase64()));
    framework.setAppcastUrl(server.url("/appcast-windows.xml"));
    std::atomic<int> found{0};
    framework.setDidFindUpdateCallback([&] { ++found; });
    // The user's check starts on the message thread, as it would from a menu.
    juce::MessageManager::callAsync([&] { framework.checkUpdateWithUi(); });
    std::atomic<std::size_t> events{0};
    // Waits for two entries, the offer and the finished download. The dialog says yes to the offer
    // at once, so the second follows without further help.
    ASSERT_TRUE(kxtest::waitFor(
        [&] {
            juce::MessageManager::callAsync([&] { events = dialog->events.size(); });
            return events.load() >= 2;
        },
        std::chrono::seconds(30)));
    // Shuts the framework down before the list is read directly from this thread.
    framework.cleanup();
    EXPECT_EQ(found, 1);
    ASSERT_EQ(dialog->events.size(), 2u);
    EXPECT_EQ(dialog->events[0], "offer 1.4.0");
    EXPECT_EQ(dialog->events[1], "downloaded " + (folders.downloads / "k.deb").string());
    EXPECT_EQ(kxtest::readFile(folders.downloads / "k.deb"), payload);
}

TEST(FeedUpdateFrameworkTest, DownloadsFolderFollowsTheDesktopsSetting) {
    kxtest::IsolatedUser user;
    kxtest::ScopedEnv home("HOME", (user.root() / "home").string());
    const auto dirs = user.configHome() / "user-dirs.dirs";
    // No settings file exists yet, so the folder is Downloads under HOME. The calls below give new
    // answers after each change, so the setting is read afresh and not remembered.
    EXPECT_EQ(downloadsFolder(), user.root() / "home" / "Downloads");
    kxtest::writeFile(dirs, "# written by xdg-user-dirs-update\nXDG_DESKTOP_DIR=\"$HOME/Bureau\"\n"
                            "XDG_DOWNLOAD_DIR=\"$HOME/T\u00e9l\u00e9chargements\"\n");
    // $HOME is replaced by its value, the comment and the desktop entry are skipped, and the
    // name's UTF-8 bytes come through unchanged.
    EXPECT_EQ(downloadsFolder(), user.root() / "home" / "T\u00e9l\u00e9chargements");
    kxtest::writeFile(dirs, "XDG_DOWNLOAD_DIR=\"/srv/incoming\"\n");
    EXPECT_EQ(downloadsFolder(), std::filesystem::path("/srv/incoming"));
    // The format allows an absolute path or one that starts with $HOME. A relative one would
    // depend on the working directory, so it is ignored and the default applies.
    kxtest::writeFile(dirs, "XDG_DOWNLOAD_DIR=\"relative/dir\"\n");
    EXPECT_EQ(downloadsFolder(), user.root() / "home" / "Downloads");
}
