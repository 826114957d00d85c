// The input-status block: its layout as another process reads it, the seqlock, the level outside
// it, the UTF-8-safe cut of its texts, and the owner and size checks of its section.

#include "core/ring/InputStatusBlock.h"

#include "core/identity/NamedObjects.h"
#include "tests/support/TestSupport.h"

#include <atomic>
#include <cstring>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <thread>

namespace kestrelux {
namespace {

// The block holds 64-bit fields, at offsets 24 and 296 for example; a plain byte array would
// promise no alignment for them.
struct alignas(8) Memory {
    uint8_t bytes[ring::kInputStatusSize];
};

// Copies the value out, which avoids aliasing trouble. Callers pass literal offsets on purpose: a
// moved field then fails the test instead of being followed silently.
template <typename T>
T at(const Memory& m, std::size_t offset) {
    T v;
    std::memcpy(&v, m.bytes + offset, sizeof v);
    return v;
}

TEST(InputStatusBlock, LayoutAsAReaderSeesIt) {
    Memory m;
    std::memset(m.bytes, 0xAB, sizeof m.bytes); // an old block's leftovers are overwritten
    os::ManualClock clock(5'000'000'000);
    {
        // The inner scope ends the block's life while the memory stays, so the checks after it see
        // what the destructor left behind.
        auto block = ring::InputStatusBlock::onMemory(m.bytes, clock);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(m.bytes), 4), "KXIS");
        EXPECT_EQ(at<uint32_t>(m, 4), 1u);
        EXPECT_EQ(at<uint32_t>(m, 8), 2u) << "even: consistent";
        EXPECT_EQ(at<uint32_t>(m, 12), 0u);
        // The clock counts nanoseconds and the block stores milliseconds: 5,000,000,000 ns becomes
        // 5000.
        EXPECT_EQ(at<uint64_t>(m, 24), 5000u);
        EXPECT_EQ(m.bytes[32], 0);
        EXPECT_EQ(at<uint32_t>(m, 292), 0u);

        block->setFlags(ring::kInputStatusFlagEchoCancellation);
        clock.advanceMs(10);
        block->publish(ring::InputState::Recording, "Desk Microphone", true, "");
        // Creation left the sequence at 2; setFlags and publish add two each, giving 6.
        EXPECT_EQ(at<uint32_t>(m, 8), 6u) << "two for every write";
        EXPECT_EQ(at<uint32_t>(m, 12), 1u);
        EXPECT_EQ(at<uint32_t>(m, 16), 1u);
        EXPECT_EQ(at<uint32_t>(m, 20), 1u);
        EXPECT_EQ(at<uint64_t>(m, 24), 5010u);
        EXPECT_STREQ(reinterpret_cast<const char*>(m.bytes + 32), "Desk Microphone");

        // The level goes outside the sequence.
        clock.advanceMs(5);
        // The level has its own time stamp at 296, 5000 + 10 + 5 = 5015, and leaves the sequence
        // at 6, so frequent level updates never make a reader of the other fields retry.
        block->setLevel(0.5f);
        EXPECT_EQ(at<uint32_t>(m, 8), 6u);
        EXPECT_EQ(at<float>(m, 288), 0.5f);
        EXPECT_EQ(at<uint64_t>(m, 296), 5015u);

        // Any state but recording zeroes the level.
        block->publish(ring::InputState::Error, "Desk Microphone", false, "the driver failed");
        EXPECT_STREQ(reinterpret_cast<const char*>(m.bytes + 160), "the driver failed");
        EXPECT_EQ(at<float>(m, 288), 0.0f);

        const auto s = ring::readInputStatus(m.bytes);
        ASSERT_TRUE(s);
        EXPECT_EQ(s->state, ring::InputState::Error);
        EXPECT_EQ(s->deviceName, "Desk Microphone");
        EXPECT_EQ(s->text, "the driver failed");
        // The flag was set once, before both publishes, so publishing must leave flags alone.
        EXPECT_EQ(s->flags, 1u);
    }
    // Destroyed: state 0, empty texts.
    EXPECT_EQ(at<uint32_t>(m, 12), 0u);
    EXPECT_EQ(m.bytes[32], 0);
    EXPECT_EQ(m.bytes[160], 0);
    // The closing write has to end on an even number too, or the emptied block would look like one
    // caught mid-write.
    EXPECT_EQ(at<uint32_t>(m, 8) % 2, 0u);

    // A reader refuses what is not a block, or one caught mid-write for good.
    Memory foreign{};
    EXPECT_FALSE(ring::readInputStatus(foreign.bytes));
    // Set up afresh so that the odd sequence is the only thing wrong. The reader must give up on
    // it rather than spin forever.
    auto block = ring::InputStatusBlock::onMemory(m.bytes, clock);
    const uint32_t odd = 7;
    std::memcpy(m.bytes + 8, &odd, 4);
    EXPECT_FALSE(ring::readInputStatus(m.bytes));
}

TEST(InputStatusBlock, TextsAreCutAtACharacterBoundary) {
    EXPECT_EQ(ring::utf8Cut("short"), "short");
    // Each text field spans 128 bytes (32 to 160, 160 to 288), which leaves 127 for text and one
    // for the terminator.
    EXPECT_EQ(ring::utf8Cut(std::string(127, 'a')).size(), 127u);
    EXPECT_EQ(ring::utf8Cut(std::string(200, 'a')).size(), 127u);
    // "é" (2 bytes) and "€" (3 bytes) across the 127-byte cut.
    const std::string two = std::string(126, 'a') + "\xC3\xA9" + "tail";
    // The two bytes of "é" sit at indexes 126 and 127. Only indexes 0 to 126 fit, so the whole
    // character goes and 126 bytes remain.
    EXPECT_EQ(ring::utf8Cut(two), std::string(126, 'a'));
    const std::string three = std::string(125, 'a') + "\xE2\x82\xAC" + "tail";
    EXPECT_EQ(ring::utf8Cut(three), std::string(125, 'a'));
    const std::string fits = std::string(124, 'a') + "\xE2\x82\xAC" + "tail";
    // Here "€" takes indexes 124 to 126 and ends exactly at the limit, so it is kept and only
    // "tail" is lost.
    EXPECT_EQ(ring::utf8Cut(fits), std::string(124, 'a') + "\xE2\x82\xAC");

    Memory m;
    os::ManualClock clock;
    auto block = ring::InputStatusBlock::onMemory(m.bytes, clock);
    // Publishing applies the same cut to both texts, so a reader never receives half a character.
    block->publish(ring::InputState::Recording, three, false, two);
    const auto s = ring::readInputStatus(m.bytes);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->deviceName, std::string(125, 'a'));
    EXPECT_EQ(s->text, std::string(126, 'a'));
}

// A reader never sees the fields of two different writes mixed, however the writer races it.
TEST(InputStatusBlock, TheSeqlockGivesEveryReaderOneWritesFields) {
    Memory m;
    auto block = ring::InputStatusBlock::onMemory(m.bytes, os::SteadyClock::instance());
    // The two names differ in letter and in length, so a mixed copy shows up whichever part was
    // torn.
    const std::string a(100, 'a');
    const std::string b(60, 'b');
    std::atomic<bool> done{false};
    std::thread writer([&] {
        for (int i = 0; i < 20'000; ++i) {
            if (i % 2 == 0) {
                block->publish(ring::InputState::Recording, a, true, "");
            } else {
                block->publish(ring::InputState::Error, b, false, b);
            }
            // Level writes race the reader as well, but since they bypass the sequence they must
            // not upset the fields checked below.
            block->setLevel(static_cast<float>(i % 7) / 7.0f);
        }
        done = true;
    });
    int reads = 0;
    // Runs for as long as the writer does and until 1000 reads have succeeded. If the writer
    // finishes early, the remaining reads come from the settled block.
    while (!done.load() || reads < 1000) {
        const auto s = ring::readInputStatus(m.bytes);
        // An empty result means no consistent copy could be had this time. That is allowed under a
        // racing writer, so it is not counted.
        if (!s) {
            continue;
        }
        ++reads;
        if (s->state == ring::InputState::Recording) {
            ASSERT_EQ(s->deviceName, a);
            ASSERT_TRUE(s->fellBack);
            ASSERT_EQ(s->text, "");
        } else if (s->state == ring::InputState::Error) {
            ASSERT_EQ(s->deviceName, b);
            ASSERT_FALSE(s->fellBack);
            ASSERT_EQ(s->text, b);
        }
        ASSERT_EQ(s->sequence % 2, 0u);
    }
    writer.join();
}

TEST(InputStatusBlock, TheSectionIsOwnerOnlyAndAWrongSizeIsRefused) {
    kxtest::IsolatedUser user;
    const identity::ObjectSecurity security;
    ASSERT_TRUE(security.valid());
    os::ManualClock clock;
    const auto path = security.objectPath(identity::kInputStatusName);
    {
        auto block = ring::InputStatusBlock::create(security, clock);
        ASSERT_TRUE(block->hasView());
        struct stat st {};
        ASSERT_EQ(::stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        EXPECT_EQ(st.st_size, static_cast<off_t>(ring::kInputStatusSize));
        block->publish(ring::InputState::InUse, "Headset", false, "");
        // This overload finds the section by its name, so the data travels through the file and
        // not through the writer's pointer.
        const auto s = ring::readInputStatus(security);
        ASSERT_TRUE(s);
        EXPECT_EQ(s->state, ring::InputState::InUse);
        EXPECT_EQ(s->deviceName, "Headset");
    }
    // A file of another size is neither used by the daemon nor read by a reader.
    std::filesystem::remove(path);
    {
        // The temporary stream closes at the end of the statement, so the five bytes are on disk
        // before the mode changes. With mode 0600 as on a proper section, only the size is wrong.
        std::ofstream(path) << "short";
        ::chmod(path.c_str(), 0600);
    }
    // Creation still hands back an object when the section is refused; hasView tells the two cases
    // apart, and publishing without a view does nothing.
    auto block = ring::InputStatusBlock::create(security, clock);
    EXPECT_FALSE(block->hasView());
    block->publish(ring::InputState::Recording, "ignored", false, ""); // skipped, nothing fails
    std::string error;
    EXPECT_FALSE(ring::readInputStatus(security, &error));
    EXPECT_FALSE(error.empty());
    // Still five bytes: the refused file was neither resized nor replaced.
    EXPECT_EQ(std::filesystem::file_size(path), 5u);
}

} // namespace
} // namespace kestrelux
