#include "tick/net_feed.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "tick/rings.h"

namespace {

// A receiver on an ephemeral loopback port and a sender aimed at it; the test is the ring's
// consumer.
class ReceiverTest : public ::testing::Test {
protected:
    static void drain() {
        HFTStorage::Packet p;
        while (HFTStorage::PacketParseQueue.try_pop(p)) {
        }
    }
    void SetUp() override {
        drain();
        receiver_ = ::socket(AF_INET, SOCK_DGRAM, 0);
        sender_ = ::socket(AF_INET, SOCK_DGRAM, 0);
        ASSERT_GE(receiver_, 0);
        ASSERT_GE(sender_, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::bind(receiver_, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
        socklen_t size = sizeof(address);
        ASSERT_EQ(::getsockname(receiver_, reinterpret_cast<sockaddr*>(&address), &size), 0);
        ASSERT_EQ(::connect(sender_, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    }
    void TearDown() override {
        drain();
        ::close(sender_);
        ::close(receiver_);
    }

    void send(const std::string& bytes) {
        ASSERT_EQ(::send(sender_, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
    }

    // The records queued until one of length marker arrives (or ten seconds pass).
    std::vector<HFTStorage::Packet> takeUntil(std::int64_t marker) {
        std::vector<HFTStorage::Packet> out;
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        HFTStorage::Packet p;
        while (std::chrono::steady_clock::now() < until) {
            if (!HFTStorage::PacketParseQueue.try_pop(p)) {
                std::this_thread::sleep_for(std::chrono::microseconds(100));
                continue;
            }
            out.push_back(p);
            if (p.length == marker) break;
        }
        return out;
    }

    int receiver_ = -1;
    int sender_ = -1;
};

std::size_t lines(const std::string& text, const std::string& line) {
    std::size_t n = 0;
    for (std::size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + line.size())) ++n;
    return n;
}

TEST_F(ReceiverTest, DatagramsAreQueuedAsSentOrRefusedByLength) {
    struct Case {
        std::size_t length;
        bool queued;
        bool invalid;  // prints "Invalid packet\n"
        const char* why;
    };
    const Case cases[] = {
        {24, true, false, "three words"},
        {0, true, false, "empty: queued, ignored by the frame processor, no line"},
        {20, false, true, "not a multiple of 8"},
        {1, false, true, "shorter than word 0"},
        {7, false, true, "shorter than word 0"},
        {1024, true, false, "fills the record exactly"},
        {1032, false, true, "longer than the record: dropped, never copied past it"},
        {4096, false, true, "the old receive buffer's size"},
        {9000, false, true, "longer than that buffer too"},
    };
    const std::int64_t droppedBefore = HFTStorage::dropped.load();
    testing::internal::CaptureStderr();
    std::vector<HFTStorage::Packet> queued;
    {
        std::jthread receiver(NetFeed::receive_datagrams, receiver_);
        for (const Case& c : cases) {
            std::string bytes(c.length, '\0');
            for (std::size_t i = 0; i < c.length; ++i) bytes[i] = static_cast<char>(i * 7 + c.length);
            send(bytes);
        }
        send(std::string(16, 'm'));  // the marker: everything before it has been handled
        queued = takeUntil(16);
    }
    const std::string err = testing::internal::GetCapturedStderr();

    std::vector<std::size_t> expected;
    std::size_t invalid = 0, oversize = 0;
    for (const Case& c : cases) {
        if (c.queued) expected.push_back(c.length);
        invalid += c.invalid;
        oversize += c.length > 1024;
    }
    expected.push_back(16);
    ASSERT_EQ(queued.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(static_cast<std::size_t>(queued[i].length), expected[i]);
        const auto* bytes = reinterpret_cast<const unsigned char*>(queued[i].words);
        for (std::size_t b = 0; b < expected[i] && expected[i] != 16; ++b)
            ASSERT_EQ(bytes[b], static_cast<unsigned char>(b * 7 + expected[i])) << "bytes exactly as received";
    }
    EXPECT_EQ(lines(err, "Invalid packet\n"), invalid);
    EXPECT_EQ(err.size(), invalid * std::string("Invalid packet\n").size()) << err;
    EXPECT_EQ(HFTStorage::dropped.load() - droppedBefore, static_cast<std::int64_t>(oversize));
}

TEST_F(ReceiverTest, ASilentFeedPrintsNothingAndStopsPromptly) {
    testing::internal::CaptureStderr();
    std::chrono::steady_clock::duration stopping{};
    {
        std::jthread receiver(NetFeed::receive_datagrams, receiver_);
        std::this_thread::sleep_for(std::chrono::seconds(1));
        const auto asked = std::chrono::steady_clock::now();
        receiver.request_stop();
        receiver.join();
        stopping = std::chrono::steady_clock::now() - asked;
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << "time-outs are not invalid packets";
    EXPECT_TRUE(HFTStorage::PacketParseQueue.empty());
    EXPECT_LT(stopping, std::chrono::milliseconds(500));
}

TEST_F(ReceiverTest, AFullRingDropsAndCountsEachFrame) {
    const std::int64_t droppedBefore = HFTStorage::dropped.load();
    {
        std::jthread receiver(NetFeed::receive_datagrams, receiver_);
        const auto handled = [&] {
            return HFTStorage::PacketParseQueue.pushed() - HFTStorage::PacketParseQueue.popped() +
                   static_cast<std::uint64_t>(HFTStorage::dropped.load() - droppedBefore);
        };
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        // One at a time, so the socket's own buffer never overflows.
        for (std::uint64_t i = 1; i <= 1023 + 5; ++i) {
            send(std::string(8, '\1'));
            while (handled() < i && std::chrono::steady_clock::now() < until) std::this_thread::yield();
        }
    }
    EXPECT_EQ(HFTStorage::dropped.load() - droppedBefore, 5);
    EXPECT_EQ(HFTStorage::PacketParseQueue.pushed() - HFTStorage::PacketParseQueue.popped(), 1023u);
}

}  // namespace
