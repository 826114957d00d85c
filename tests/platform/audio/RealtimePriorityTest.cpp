/*
 * Checks that a realtime priority granted to a thread ends with the object that stands for it, and
 * that a refusal leaves the scheduling policy alone.
 */
#include "platform/audio/RealtimePriority.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <thread>

namespace kestrelux::audio {
namespace {

TEST(RealtimePriority, GrantedAndRestoredOrRefused) {
    // Runs on a thread of its own, so the test runner's policy is never touched.
    std::thread t([] {
        int policy = 0;
        sched_param before{};
        pthread_getschedparam(pthread_self(), &policy, &before);
        {
            auto scope = requestRealtimeThreadPriority();
            if (scope.ok()) {
                int now = 0;
                sched_param p{};
                pthread_getschedparam(pthread_self(), &now, &p);
                EXPECT_EQ(now, SCHED_FIFO);
            } else {
                EXPECT_EQ(scope.error(), Errc::AccessDenied); // the usual answer without privileges
            }
        }
        int after = 0;
        sched_param p{};
        pthread_getschedparam(pthread_self(), &after, &p);
        // By now scope is destroyed, so the policy must match in both cases.
        EXPECT_EQ(after, policy);
    });
    t.join();
}

} // namespace
} // namespace kestrelux::audio
