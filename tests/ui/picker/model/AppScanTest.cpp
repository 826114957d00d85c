// The application scan thread: what it hands on and how it stops.

#include "ui/picker/model/AppScan.h"

#include "tests/support/TestSupport.h"

#include <condition_variable>
#include <gtest/gtest.h>
#include <mutex>

using namespace kestrelux;

namespace {

// Uses the id as the name too, since these tests tell entries apart by identity, process id and
// playing state.
apps::AudioApp app(std::string id, uint32_t pid, bool playing) {
    apps::AudioApp a;
    a.identity = id;
    a.name = id;
    a.pid = pid;
    a.hasAudioSession = playing;
    return a;
}

// A lister that returns scripted lists in turn (the last one forever) and counts its calls.
class ScriptedLister {
public:
    explicit ScriptedLister(std::vector<std::vector<apps::AudioApp>> lists) : lists_(std::move(lists)) {}
    picker::AppLister lister() {
        // The returned function points back to this object, so the script must outlive the scan
        // thread; the tests declare it before the scan.
        return [this](bool) {
            std::lock_guard lock(mutex_);
            // Stays on the last entry once the script runs out: with four lists, the fifth call
            // and later ones use index 3. Needs at least one list, as size() - 1 would wrap around
            // on none.
            const auto& l = lists_[std::min(calls_, lists_.size() - 1)];
            ++calls_;
            return l;
        };
    }
    size_t calls() {
        std::lock_guard lock(mutex_);
        return calls_;
    }

private:
    std::mutex mutex_;
    std::vector<std::vector<apps::AudioApp>> lists_;
    size_t calls_ = 0;
};

// Filled by the callback on the scan thread and read by the test, so both sides take the mutex.
struct Received {
    std::mutex mutex;
    std::vector<std::vector<apps::AudioApp>> lists;
    size_t count() {
        std::lock_guard lock(mutex);
        return lists.size();
    }
};

} // namespace

TEST(AppScanThread, HandsOnTheFirstListAndOnlyChangedOnes) {
    ScriptedLister script(
        {{app("a", 1, false)}, {app("a", 2, false)}, {app("a", 2, true)}, {app("a", 3, true)}});
    picker::AppScanThread scan(script.lister());
    Received got;
    scan.start(
        [&](std::vector<apps::AudioApp> l) {
            std::lock_guard lock(got.mutex);
            got.lists.push_back(std::move(l));
        },
        1, false);
    // Six calls cover all four lists and repeat the last one, so unchanged repeats are tested too.
    ASSERT_TRUE(kxtest::waitFor([&] { return script.calls() >= 6; }));
    // Stopping first means no further list can arrive while the results are checked.
    scan.stop();
    std::lock_guard lock(got.mutex);
    // The second list differs only in the process id, the fourth too: neither is handed on.
    ASSERT_EQ(got.lists.size(), 2u);
    EXPECT_FALSE(got.lists[0][0].hasAudioSession);
    EXPECT_TRUE(got.lists[1][0].hasAudioSession);
}

TEST(AppScanThread, StopWaitsForABlockedListerAndNothingFollows) {
    std::mutex m;
    std::condition_variable cv;
    bool entered = false, release = false;
    picker::AppScanThread scan([&](bool) {
        std::unique_lock lock(m);
        entered = true;
        cv.notify_all();
        cv.wait(lock, [&] { return release; });
        return std::vector<apps::AudioApp>{app("late", 1, true)};
    });
    Received got;
    scan.start(
        [&](std::vector<apps::AudioApp> l) {
            std::lock_guard lock(got.mutex);
            got.lists.push_back(std::move(l));
        },
        1500, true);
    {
        std::unique_lock lock(m);
        ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return entered; }));
    }
    // stop blocks the test's thread until the lister returns, so another thread has to free it,
    // and does so only once the stop request is visible or 20 seconds have passed.
    std::thread releaser([&] {
        kxtest::waitFor([&] { return scan.stopRequested(); }, std::chrono::seconds(20));
        std::lock_guard lock(m);
        release = true;
        cv.notify_all();
    });
    scan.stop(); // returns once the lister has returned
    releaser.join();
    EXPECT_FALSE(scan.running());
    EXPECT_EQ(got.count(), 0u); // a list taken while stopping is never handed on
}

TEST(AppScanThread, NothingStartsWithoutACallbackOrALister) {
    picker::AppScanThread noLister;
    noLister.start([](std::vector<apps::AudioApp>) {}, 10, false);
    EXPECT_FALSE(noLister.running());
    // A script with one empty list, not an empty script, which keeps the lister's index valid.
    // Here only the callback is absent.
    ScriptedLister script(std::vector<std::vector<apps::AudioApp>>{std::vector<apps::AudioApp>{}});
    picker::AppScanThread scan(script.lister());
    scan.start({}, 10, false);
    EXPECT_FALSE(scan.running());
}
