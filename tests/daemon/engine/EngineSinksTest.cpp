/*
 * Tests the small sinks that sit between a source and the rings, each on its own and without an
 * engine. Hand-made packets are pushed in at one end, and the checks look at what arrives in a
 * ring in memory or in a recording sink at the other. The sinks cover channel layout, the stream
 * number and generation of a mixer input, the split into plug-in and device side, and the final
 * write. The recording sink collects packets over a whole test, so later checks count on from
 * earlier ones.
 */
#include "daemon/engine/EngineSinks.h"

#include "core/ring/SharedAudioBuffer.h"
#include "tests/support/RecordingSink.h"
#include "tests/support/TestSupport.h"

#include <cstring>
#include <gtest/gtest.h>
#include <stdexcept>
#include <vector>

namespace kestrelux::daemon {
namespace {

// The packet size is in bytes, four for each float sample; channels play no part here.
dsp::MediaPacketPtr packetOf(const std::vector<float>& samples, int64_t stamp = 1234) {
    return dsp::makePacket(stamp, reinterpret_cast<const uint8_t*>(samples.data()), samples.size() * 4);
}

// Memory in 64-bit words, so that the ring header is aligned to eight bytes.
struct Ring {
    Ring() : memory(ring::kRingSectionSize / 8) { ring::SharedAudioBuffer::initHeader(view()); }
    void* view() { return memory.data(); }
    std::vector<uint64_t> memory;
};

// The stream number has no effect on the write: four floats pushed as stream 7 move the position
// by 16 bytes.
TEST(SharedMemorySink, WritesPacketsAndCountsWhatWasPushed) {
    Ring ring;
    detail::SharedMemorySink sink(ring.view());
    const std::vector<float> frames{0.1f, 0.2f, 0.3f, 0.4f};
    sink.push(7, packetOf(frames));
    EXPECT_EQ(ring::SharedAudioBuffer::writePosition(ring.view()), 16u);
    EXPECT_EQ(sink.bytesWritten(), 16u);

    // Nothing to write: neither the ring nor the counter move.
    sink.push(0, dsp::makePacket(0, nullptr, 64));
    sink.push(0, dsp::makePacket(0, reinterpret_cast<const uint8_t*>(frames.data()), 0));
    sink.push(0, nullptr);
    EXPECT_EQ(ring::SharedAudioBuffer::writePosition(ring.view()), 16u);
    EXPECT_EQ(sink.bytesWritten(), 16u);

    // Larger than the ring: dropped by the ring, counted by the sink.
    const std::vector<uint8_t> huge(ring::kRingDataSize + 1, 1);
    // One byte more than the data area holds is enough for the ring to drop the packet whole. From
    // then on bytesWritten() is ahead of the ring's write position, so the one cannot stand in for
    // the other.
    sink.push(0, dsp::makePacket(0, huge.data(), huge.size()));
    EXPECT_EQ(ring::SharedAudioBuffer::writePosition(ring.view()), 16u);
    EXPECT_EQ(sink.bytesWritten(), 16u + huge.size());
}

TEST(RingTee, FeedsThePluginSideFirstThenTheDeviceSide) {
    std::vector<std::string> order;
    // Both sides append to the same list. Two separate recordings would show what each side got,
    // but not which one was served first.
    struct Named final : dsp::IMediaSink {
        Named(std::vector<std::string>& o, std::string n) : order(o), name(std::move(n)) {}
        void start() override {}
        void stop() override {}
        void push(uint32_t stream, const std::shared_ptr<dsp::MediaPacketSample>&) override {
            order.push_back(name + ":" + std::to_string(stream));
        }
        std::vector<std::string>& order;
        std::string name;
    };
    const std::vector<float> frames{0.5f, 0.5f};
    // Without a device ring to look at, the tee has no stream count to go by and feeds the device
    // side every time.
    detail::RingTee both(std::make_shared<Named>(order, "plugin"), std::make_shared<Named>(order, "device"));
    both.push(3, packetOf(frames));
    // A missing device side is allowed; the plug-in side is then fed alone.
    detail::RingTee pluginOnly(std::make_shared<Named>(order, "plugin"), nullptr);
    pluginOnly.push(0, packetOf(frames));
    EXPECT_EQ(order, (std::vector<std::string>{"plugin:3", "device:3", "plugin:0"}));
}

// The count is read anew for each packet, so a stream that opens or closes in mid-capture takes
// effect with the next push on the same tee.
TEST(RingTee, FeedsTheDeviceSideOnlyWhileTheDeviceRingCountsStreams) {
    Ring deviceRing;
    auto plugin = std::make_shared<kxtest::RecordingSink>();
    auto device = std::make_shared<kxtest::RecordingSink>();
    detail::RingTee tee(plugin, device, deviceRing.view());
    const std::vector<float> frames{0.5f, 0.5f};
    struct Case {
        uint32_t streams;
        bool fed;
    };
    // 0xFFFFFFFF: a reader that decremented past zero counts as none.
    for (const Case c : {Case{0, false}, Case{1, true}, Case{3, true}, Case{0xFFFFFFFFu, false}}) {
        SCOPED_TRACE(c.streams);
        ring::SharedAudioBuffer::header(deviceRing.view())->streamCount = c.streams;
        // The recording grows from case to case, so each case compares with the count just before
        // its own push.
        const size_t before = device->packets().size();
        tee.push(0, packetOf(frames));
        EXPECT_EQ(device->packets().size() - before, c.fed ? 1u : 0u);
    }
    EXPECT_EQ(plugin->packets().size(), 4u) << "the plug-in side gets every packet";
}

TEST(ChannelExpandSink, PutsStereoOnTheFirstTwoChannelsAndSilenceAbove) {
    auto rec = std::make_shared<kxtest::RecordingSink>();
    detail::ChannelExpandSink sink(rec, 6);
    // Unaligned bytes, as a producer may hand them over.
    const float stereo[] = {0.1f, -0.2f, 0.3f, -0.4f};
    // Starting one byte into the buffer puts the samples at an odd offset from its start, so the
    // sink has to copy them out instead of reading through a float pointer.
    std::vector<uint8_t> bytes(sizeof(stereo) + 1);
    std::memcpy(bytes.data() + 1, stereo, sizeof(stereo));
    sink.push(2, dsp::makePacket(777, bytes.data() + 1, sizeof(stereo)));
    ASSERT_EQ(rec->packets().size(), 1u);
    EXPECT_EQ(rec->packets()[0].stream, 2u);
    EXPECT_EQ(rec->packets()[0].stamp, 777);
    // Two frames of six channels at four bytes: 48 bytes out for 16 bytes in.
    EXPECT_EQ(rec->packets()[0].size, 2u * 6 * 4);
    EXPECT_EQ(rec->packets()[0].samples,
              (std::vector<float>{0.1f, -0.2f, 0, 0, 0, 0, 0.3f, -0.4f, 0, 0, 0, 0}));

    // A trailing partial frame is left out; an empty packet stays empty.
    sink.push(0, dsp::makePacket(1, bytes.data() + 1, sizeof(stereo) - 4));
    EXPECT_EQ(rec->packets()[1].size, 6u * 4);
    // The empty packet has to come out at the other end: MixerInput::close(), tested below, sends
    // just such a packet.
    sink.push(0, dsp::makePacket(1, nullptr, 0));
    EXPECT_EQ(rec->packets()[2].size, 0u);
}

TEST(MixerInput, DropsPacketsOfAStaleGenerationAndReportsOneRejection) {
    kxtest::LogCapture log;
    auto mixer = std::make_shared<kxtest::RecordingSink>();
    // The generation cell is shared by the inputs of one slot, while each input keeps the number
    // it was created with. A packet passes only if the two agree, so storing 1 silences the input
    // of generation 0 and opens the one of generation 1 in a single step.
    auto cell = std::make_shared<std::atomic<uint64_t>>(0);
    detail::MixerInput oldInput(mixer, 1, 4242, cell, 0);
    const std::vector<float> frames{0.5f, 0.5f};

    oldInput.push(0, packetOf(frames));
    ASSERT_EQ(mixer->packets().size(), 1u);
    EXPECT_EQ(mixer->packets()[0].stream, 1u) << "the input's own stream id, whatever it was pushed as";

    // The slot was re-attached: the old input's packets go nowhere, the new one's go through.
    detail::MixerInput newInput(mixer, 1, 5151, cell, 1);
    cell->store(1);
    oldInput.push(0, packetOf(frames));
    newInput.push(0, packetOf(frames));
    // One packet from before the switch and one from the new input; the old input's second push is
    // not among them.
    EXPECT_EQ(mixer->packets().size(), 2u);

    // Two pushes and a close are refused in a row, but the log gets one line, so a finished mixer
    // cannot flood it.
    mixer->refuse("mixer has finished");
    newInput.push(0, packetOf(frames));
    newInput.push(0, packetOf(frames));
    newInput.close();
    EXPECT_EQ(log.count("Mixer input 1 (PID 5151) rejected a packet: mixer has finished"), 1);

    mixer->refuse("");
    // The refused close() above did not use up the close: this one still sends its empty packet,
    // with no data and a stamp of 0.
    newInput.close();
    ASSERT_EQ(mixer->packets().size(), 3u);
    EXPECT_EQ(mixer->packets()[2].size, 0u);
    EXPECT_EQ(mixer->packets()[2].data, nullptr);
    EXPECT_EQ(mixer->packets()[2].stamp, 0);
}

TEST(InputChannelAdapter, MakesFloatInputsStereoAndPassesTheRestUnchanged) {
    // An override of -1 keeps the stream number of the push, 5; any other value here replaces it,
    // 0 included. Mono samples are doubled, and of four channels the first two are kept: {1, 2, 3,
    // 4} becomes {1, 2}. Stereo float and PCM need no new packet.
    struct Case {
        dsp::AudioDescription input;
        std::vector<float> samples;
        int32_t override;
        std::vector<float> expected; // empty: forwarded unchanged
        uint32_t stream;
    } cases[] = {
        {dsp::AudioDescription::float32(48000, 1), {0.1f, 0.2f}, -1, {0.1f, 0.1f, 0.2f, 0.2f}, 5},
        {dsp::AudioDescription::float32(48000, 4), {1, 2, 3, 4, 5, 6, 7, 8}, 1, {1, 2, 5, 6}, 1},
        {dsp::AudioDescription::float32(48000, 2), {1, 2}, 0, {}, 0},
        {dsp::AudioDescription{48000, 2, 16, dsp::SampleFormat::Pcm, 4, 192000}, {1, 2}, -1, {}, 5},
    };
    for (const auto& c : cases) {
        auto rec = std::make_shared<kxtest::RecordingSink>();
        InputChannelAdapter adapter(rec, c.input, c.override);
        const auto packet = packetOf(c.samples, 99);
        adapter.push(5, packet);
        ASSERT_EQ(rec->packets().size(), 1u);
        EXPECT_EQ(rec->packets()[0].stream, c.stream);
        EXPECT_EQ(rec->packets()[0].stamp, 99);
        if (c.expected.empty()) {
            EXPECT_EQ(rec->packets()[0].data, packet->data) << "forwarded as it came";
        } else {
            EXPECT_EQ(rec->packets()[0].samples, c.expected);
        }
    }
}

// The next sink must hear of the format it will receive, not of the input's: a change to 44100 Hz
// mono is passed on as 44100 Hz stereo.
TEST(InputChannelAdapter, ReconfigurationPassesOnTheStereoFormat) {
    auto rec = std::make_shared<kxtest::RecordingSink>();
    InputChannelAdapter adapter(rec, dsp::AudioDescription::float32(48000, 2));
    EXPECT_TRUE(adapter.reconfigureInput({dsp::kMediaKindPcm, dsp::AudioDescription::float32(44100, 1)}));
    ASSERT_EQ(rec->reconfigured().size(), 1u);
    EXPECT_EQ(rec->reconfigured()[0].description, dsp::AudioDescription::float32(44100, 2));
    // The adapter now doubles mono.
    const std::vector<float> mono{0.25f};
    // The adapter was created for stereo, which it forwards untouched. That one sample now comes
    // out twice shows that the reconfiguration changed its own conversion as well.
    adapter.push(0, packetOf(mono));
    EXPECT_EQ(rec->packets().back().samples, (std::vector<float>{0.25f, 0.25f}));

    // PCM is not converted, so its description goes on as it is, still with one channel: 2 bytes
    // per frame, 88200 per second.
    const dsp::AudioDescription pcm{44100, 1, 16, dsp::SampleFormat::Pcm, 2, 88200};
    EXPECT_TRUE(adapter.reconfigureInput({dsp::kMediaKindPcm, pcm}));
    EXPECT_EQ(rec->reconfigured()[1].description, pcm);

    // With no next sink there is nobody to refuse the new format, so the reconfiguration still
    // reports success.
    InputChannelAdapter alone(nullptr, dsp::AudioDescription::float32(48000, 1));
    EXPECT_TRUE(alone.reconfigureInput({dsp::kMediaKindPcm, dsp::AudioDescription::float32(48000, 1)}));
    alone.push(0, packetOf(mono)); // nowhere to go, and no harm
}

} // namespace
} // namespace kestrelux::daemon
