/*
 * Tests `NetFeed`'s UDP intake: `receive_datagrams` and `open_feed_socket`. `receive_datagrams`
 * runs on a `jthread` and takes the stop token and a socket. It copies each accepted datagram into
 * an `HFTStorage::Packet` on the shared `PacketParseQueue` ring. Datagrams refused by length, or
 * by a full ring, are counted in `HFTStorage::dropped`, and "Invalid packet" lines on standard
 * error are limited in rate. The fixture gives each test a loopback receiver and a sender
 * connected to it, and drains the shared ring around each test so leftovers do not shift the
 * counts. Most tests send a 16-byte marker last and read until it appears; since the ring keeps
 * order, everything sent before it has been handled. `open_feed_socket` is tested for the receive
 * buffer it asks for and for a port already in use.
 */
#include "tick/net_feed.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/wait.h"
#include "tick/rings.h"

namespace {

// A receiver on an ephemeral loopback port and a sender aimed at it; the test is the ring's
// consumer.
class ReceiverTest : public ::testing::Test {
protected:
    // The ring is process-wide, so records left by another test would otherwise be counted here.
    static void drain() {
        HFTStorage::Packet p;
        while (HFTStorage::PacketParseQueue.try_pop(p)) {
        }
    }
    void SetUp() override {
        drain();
        // Port 0 in the zero-filled address lets the kernel choose a free port. `getsockname`
        // reads it back, and `connect` fixes the sender's destination so a plain `send` reaches
        // the receiver.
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
    // Runs after each test's `jthread` has been joined, so nothing is pushed while draining.
    void TearDown() override {
        drain();
        ::close(sender_);
        ::close(receiver_);
    }

    // A datagram is sent whole or not at all, so a short count would mean the send failed.
    void send(const std::string& bytes) {
        ASSERT_EQ(::send(sender_, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
    }

    // The records queued until one of length marker arrives (or ten seconds pass).
    std::vector<HFTStorage::Packet> takeUntil(std::int64_t marker) {
        // Polls every 100 µs and stops at the first record whose length equals the marker. After
        // ten seconds it returns what it has, so a lost marker shows up as a size mismatch instead
        // of a hang.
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

// How often thread of this process has given up the processor to wait (voluntary context
// switches); -1 when the kernel does not tell.
long voluntarySleeps(pid_t thread) {
    // Parses the number after the "voluntary_ctxt_switches:" key in the thread's `/proc` status
    // file. It returns -1 when the file cannot be read or no line starts with the key.
    std::ifstream status("/proc/self/task/" + std::to_string(thread) + "/status");
    const std::string key = "voluntary_ctxt_switches:";
    for (std::string line; std::getline(status, line);)
        if (line.rfind(key, 0) == 0) return std::stol(line.substr(key.size()));
    return -1;
}

// A final newline yields no empty last line, so a count of lines equals the number of messages.
std::vector<std::string> splitLines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// Valid lengths in these cases are multiples of 8 from 0 up to 1024; anything longer, or not a
// multiple of 8, is dropped and counted.
TEST_F(ReceiverTest, DatagramsAreQueuedAsSentOrRefusedByLength) {
    struct Case {
        std::size_t length;
        bool queued;
        bool invalid;  // prints "Invalid packet\n"
        const char* why;
    };
    // Six of these cases are invalid: 20, 1, 7, 1032, 4096 and 9000 bytes.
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
    // `dropped` is a shared counter, so only its increase during this test is compared.
    const std::int64_t droppedBefore = HFTStorage::dropped.load();
    testing::internal::CaptureStderr();
    std::vector<HFTStorage::Packet> queued;
    {
        // `jthread` passes its stop token as the first argument. Leaving the block requests stop
        // and joins, so the stderr capture ends only after the receiver has finished.
        std::jthread receiver(NetFeed::receive_datagrams, receiver_);
        for (const Case& c : cases) {
            std::string bytes(c.length, '\0');
            // Byte i is i·7 + length, wrapping mod 256; for length 24, byte 1 is 31. Each case's
            // bytes therefore differ, and a shifted or mixed-up copy fails the check below.
            for (std::size_t i = 0; i < c.length; ++i) bytes[i] = static_cast<char>(i * 7 + c.length);
            send(bytes);
        }
        // 16 bytes is a valid length, so the marker is queued after every earlier datagram.
        send(std::string(16, 'm'));  // the marker: everything before it has been handled
        queued = takeUntil(16);
    }
    const std::string err = testing::internal::GetCapturedStderr();

    std::vector<std::size_t> expected;
    // Tallies what the receiver should have done from the same case table.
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
        // Only the marker, whose length is 16, is skipped here; its bytes are not patterned.
        for (std::size_t b = 0; b < expected[i] && expected[i] != 16; ++b)
            ASSERT_EQ(bytes[b], static_cast<unsigned char>(b * 7 + expected[i])) << "bytes exactly as received";
    }
    // One line for the first, one for the rest (they come within the same second).
    EXPECT_EQ(err, "Invalid packet\n" + std::to_string(invalid - 1) + " more invalid packets dropped since\n");
    // Each invalid datagram is counted once; here 6. The two lines expected above are "Invalid
    // packet" and "5 more invalid packets dropped since".
    EXPECT_EQ(HFTStorage::dropped.load() - droppedBefore, static_cast<std::int64_t>(invalid));
}

// A single invalid datagram gives the head line alone, with no count line after it.
TEST_F(ReceiverTest, OneInvalidDatagramIsOneLine) {
    testing::internal::CaptureStderr();
    {
        std::jthread receiver(NetFeed::receive_datagrams, receiver_);
        send(std::string(20, '\0'));
        send(std::string(16, 'm'));
        takeUntil(16);
        // The line comes on its own, before the stop: CaptureStderr puts a file behind standard
        // error, whose size shows the line has been written.
        EXPECT_TRUE(waitFor([] {
            // `sizeof` counts the string's terminating NUL, hence -1: 15 bytes means the whole
            // line is in the capture file.
            struct stat st{};
            return ::fstat(STDERR_FILENO, &st) == 0 && st.st_size >= static_cast<off_t>(sizeof "Invalid packet\n" - 1);
        }));
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Invalid packet\n");
}

TEST_F(ReceiverTest, ASilentFeedPrintsNothingAndStopsPromptly) {
    testing::internal::CaptureStderr();
    std::chrono::steady_clock::duration stopping{};
    {
        // Atomic because the receiver thread writes its id while the test thread polls it.
        std::atomic<pid_t> thread{0};
        // The lambda's first parameter is the stop token, which `jthread` supplies and the lambda
        // passes on to the receiver.
        std::jthread receiver([this, &thread](std::stop_token stop) {
            thread = ::gettid();
            NetFeed::receive_datagrams(stop, receiver_);
        });
        // Each wait for a datagram puts the thread to sleep once: a third sleep means two
        // waits have timed out on the silent socket.
        EXPECT_TRUE(waitFor([&] { return thread != 0 && voluntarySleeps(thread) >= 3; }));
        // Measures the time from the stop request to the join. Staying under 500 ms shows that
        // each wait for a datagram ends on its own, so the stop is noticed without traffic.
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
        // Frames the receiver has dealt with so far: those still in the ring, since nothing pops
        // during this test, plus those dropped since the start.
        const auto handled = [&] {
            return HFTStorage::PacketParseQueue.pushed() - HFTStorage::PacketParseQueue.popped() +
                   static_cast<std::uint64_t>(HFTStorage::dropped.load() - droppedBefore);
        };
        // One deadline covers all the sends, so a stuck receiver ends the loop within ten seconds.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        // One at a time, so the socket's own buffer never overflows.
        for (std::uint64_t i = 1; i <= 1023 + 5; ++i) {
            send(std::string(8, '\1'));
            while (handled() < i && std::chrono::steady_clock::now() < until) std::this_thread::yield();
        }
    }
    // The ring holds 1023 records, so the last 5 of the 1028 frames find it full and are counted
    // as dropped.
    EXPECT_EQ(HFTStorage::dropped.load() - droppedBefore, 5);
    EXPECT_EQ(HFTStorage::PacketParseQueue.pushed() - HFTStorage::PacketParseQueue.popped(), 1023u);
}

// A flood of invalid datagrams beside valid ones: every valid frame is queued, and standard
// error gets "Invalid packet" at most once a second, each followed by the count of those that
// came after it, so that the lines account for every invalid datagram.
TEST_F(ReceiverTest, AFloodOfInvalidDatagramsIsToldTwiceASecond) {
    // `SO_RCVBUFFORCE` takes effect only with `CAP_NET_ADMIN`; its result is not checked.
    int buffer = NetFeed::kReceiveBufferBytes;  // no loss in the socket, so the counts add up
    ::setsockopt(receiver_, SOL_SOCKET, SO_RCVBUFFORCE, &buffer, sizeof(buffer));
    const std::int64_t droppedBefore = HFTStorage::dropped.load();
    // Sends one datagram every 50 µs for 2.5 s: about 50,000 invalid 7-byte datagrams, and one
    // valid 8-byte datagram before every twentieth of them, about 2,500 in all.
    constexpr auto kFlood = std::chrono::milliseconds(2500);
    std::int64_t invalid = 0, valid = 0;
    std::atomic<std::int64_t> queued{0};
    testing::internal::CaptureStderr();
    {
        std::jthread receiver(NetFeed::receive_datagrams, receiver_);
        // Pops continuously so the ring never fills, which would drop valid frames and blur the
        // count.
        std::jthread consumer([&queued](std::stop_token stop) {
            HFTStorage::Packet p;
            while (!stop.stop_requested())
                if (HFTStorage::PacketParseQueue.try_pop(p)) queued.fetch_add(1);
        });
        const auto start = std::chrono::steady_clock::now();
        for (auto next = start; next - start < kFlood; next += std::chrono::microseconds(50)) {
            // Spins instead of sleeping, so the 50 µs pace holds.
            while (std::chrono::steady_clock::now() < next) {
            }
            if (++invalid % 20 == 0) {
                send(std::string(8, '\1'));
                ++valid;
            }
            send(std::string(7, '\2'));
        }
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        // Both waits share one ten-second deadline: first for every valid frame, then for every
        // invalid one to be counted.
        while (queued.load() < valid && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        EXPECT_EQ(queued.load(), valid) << "no valid frame lost beside the flood";
        while (HFTStorage::dropped.load() - droppedBefore < invalid && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const std::vector<std::string> lines = splitLines(testing::internal::GetCapturedStderr());
    EXPECT_EQ(HFTStorage::dropped.load() - droppedBefore, invalid);
    ASSERT_FALSE(lines.empty());
    std::int64_t told = 0, headLines = 0;
    // The lines alternate: even lines are "Invalid packet" and each counts 1, odd lines carry a
    // leading count that `stoll` reads. Together they must add up to every invalid datagram sent.
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i % 2 == 0) {
            ASSERT_EQ(lines[i], "Invalid packet") << i;
            ++told;
            ++headLines;
            continue;
        }
        const std::string suffix = " more invalid packets dropped since";
        ASSERT_GT(lines[i].size(), suffix.size()) << lines[i];
        ASSERT_EQ(lines[i].substr(lines[i].size() - suffix.size()), suffix) << lines[i];
        told += std::stoll(lines[i]);
    }
    EXPECT_EQ(told, invalid) << "the lines account for every invalid datagram";
    EXPECT_GE(headLines, 2);
    // Over 2.5 s, heads at most about once a second give 2 to 4 head lines.
    EXPECT_LE(headLines, 4) << "at most about once a second over 2.5 s";
}

// A standard error that nobody reads (a full pipe) holds up neither the valid frames nor the
// receiver's stop; the lines it could not take are given up.
TEST_F(ReceiverTest, AStandardErrorThatNobodyReadsHoldsUpNothing) {
    int pipeEnds[2];
    ASSERT_EQ(::pipe(pipeEnds), 0);
    // Flushes first, so stdio output already buffered goes to the real standard error and not into
    // the pipe.
    std::fflush(stderr);
    const int savedErr = ::dup(STDERR_FILENO);
    ASSERT_GE(savedErr, 0);
    ASSERT_EQ(::dup2(pipeEnds[1], STDERR_FILENO), STDERR_FILENO);
    // Made non-blocking only while filling; the loop writes until the pipe refuses more. Blocking
    // is then restored, so a write from the receiver would block.
    const int flags = ::fcntl(STDERR_FILENO, F_GETFL);
    ::fcntl(STDERR_FILENO, F_SETFL, flags | O_NONBLOCK);
    const std::string filler(4096, 'f');
    while (::write(STDERR_FILENO, filler.data(), filler.size()) > 0) {
    }
    ::fcntl(STDERR_FILENO, F_SETFL, flags);  // full, and a write to it would block
    ::fcntl(pipeEnds[0], F_SETFL, ::fcntl(pipeEnds[0], F_GETFL) | O_NONBLOCK);

    // Set once `receive_datagrams` returns. The test thread waits on it instead of joining, so a
    // stuck receiver cannot hang the test before the pipe is drained.
    std::atomic<bool> finished{false};
    // Stays -1 when the receiver has not finished within 2 s of the stop request.
    std::atomic<std::int64_t> stopping{-1};
    {
        std::jthread receiver([this, &finished](std::stop_token stop) {
            NetFeed::receive_datagrams(stop, receiver_);
            finished = true;
        });
        constexpr int kFrames = 50;
        // Each pair is one invalid 20-byte datagram, which wants a stderr line, and one valid
        // 8-byte frame.
        for (int i = 0; i < kFrames; ++i) {
            send(std::string(20, '\0'));
            send(std::string(8, '\1'));
        }
        HFTStorage::Packet p;
        int queued = 0;
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (queued < kFrames && std::chrono::steady_clock::now() < until)
            if (HFTStorage::PacketParseQueue.try_pop(p)) ++queued;
        EXPECT_EQ(queued, kFrames) << "every valid frame queued while standard error is stuck";
        const auto asked = std::chrono::steady_clock::now();
        receiver.request_stop();
        while (!finished && std::chrono::steady_clock::now() - asked < std::chrono::seconds(2))
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (finished)
            stopping = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - asked)
                           .count();
        char sink[65536];
        // Empties the pipe, so a receiver blocked in a write can return and the `jthread`'s join
        // at the end of the block finishes.
        while (::read(pipeEnds[0], sink, sizeof(sink)) > 0) {  // frees a receiver stuck in a write
        }
    }
    ::dup2(savedErr, STDERR_FILENO);
    ::close(savedErr);
    ::close(pipeEnds[0]);
    ::close(pipeEnds[1]);
    EXPECT_GE(stopping.load(), 0) << "the receiver did not stop with standard error stuck";
    EXPECT_LT(stopping.load(), 1000);
}

// The socket the engine receives on: the receive buffer it asks for, what it says when the
// kernel grants less, and a port that is taken.
bool hasEffective(unsigned cap) {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    return ::syscall(SYS_capget, &header, data) == 0 && (data[cap / 32].effective & (1u << (cap % 32))) != 0;
}

// Clears the bit in the effective set only, through the same word and bit arithmetic. Returns
// early if `capget` fails; the result of `capset` is not checked.
void dropEffective(unsigned cap) {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    if (::syscall(SYS_capget, &header, data) != 0) return;
    data[cap / 32].effective &= ~(1u << (cap % 32));
    ::syscall(SYS_capset, &header, data);  // this thread only
}

// Case one needs `CAP_NET_ADMIN` and is skipped without it. Case two drops that capability, so the
// grant is held to `rmem_max`.
TEST(FeedSocket, AsksForItsReceiveBufferAndSaysWhatWasGrantedWhenLess) {
    long limit = 0;
    std::ifstream("/proc/sys/net/core/rmem_max") >> limit;
    ASSERT_GT(limit, 0);
    constexpr long asked = NetFeed::kReceiveBufferBytes;
    struct Case {
        const char* why;
        bool mayForce;
        long granted;
    };
    const Case cases[] = {
        {"allowed past the system's limit", true, asked},
        {"held to the system's limit", false, std::min(asked, limit)},
    };
    for (const Case& c : cases) {
        if (c.mayForce && !hasEffective(CAP_NET_ADMIN)) continue;  // not root: only the second holds
        SCOPED_TRACE(c.why);
        int doubled = 0;
        testing::internal::CaptureStderr();
        // A thread of its own, so dropping the capability leaves the test's main thread unchanged.
        std::thread([&] {
            if (!c.mayForce) dropEffective(CAP_NET_ADMIN);
            const int socket = NetFeed::open_feed_socket(0);
            socklen_t size = sizeof(doubled);
            if (socket >= 0) ::getsockopt(socket, SOL_SOCKET, SO_RCVBUF, &doubled, &size);
            ::close(socket);
        }).join();
        const std::string err = testing::internal::GetCapturedStderr();
        // On Linux, `SO_RCVBUF` reads back double the granted size, hence the halving.
        EXPECT_EQ(doubled / 2, c.granted) << "the kernel reports twice what it grants";
        // A warning naming both sizes is printed only when less than asked is granted.
        if (c.granted < asked)
            EXPECT_EQ(err, "UDP feed: receive buffer of " + std::to_string(c.granted) + " bytes granted, " +
                               std::to_string(asked) + " asked; a fast feed may lose datagrams\n");
        else
            EXPECT_EQ(err, "");
    }
}

TEST(FeedSocket, ATakenPortIsTheBindLine) {
    // Port 0 takes a free port. Its number, read back, is then asked for a second time, so the
    // second bind fails.
    const int first = NetFeed::open_feed_socket(0);
    ASSERT_GE(first, 0);
    sockaddr_in address{};
    socklen_t size = sizeof(address);
    ASSERT_EQ(::getsockname(first, reinterpret_cast<sockaddr*>(&address), &size), 0);
    testing::internal::CaptureStderr();
    const int second = NetFeed::open_feed_socket(ntohs(address.sin_port));
    const std::string err = testing::internal::GetCapturedStderr();
    ::close(first);
    EXPECT_EQ(second, -1);
    // Starting at "bind" skips any buffer warning printed before the failure line.
    EXPECT_EQ(err.substr(err.find("bind")), "bind: Address already in use\n") << "after the buffer line, if any";
}

}  // namespace
