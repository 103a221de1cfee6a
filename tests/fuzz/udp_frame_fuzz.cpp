// The UDP frame's road past the receiver: one datagram as the receiver queues it into
// HFTStorage::PacketParseQueue, taken out as the packet parser takes it and applied by
// process_packet to slots prepared by statements: tables of 1, 2 (with TOP), 6 and 16 (with
// TOP) columns, the built-in indicator and strategies attached, batch writing on one table.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <iostream>
#include <string>

#include "engine_rig.h"
#include "tick/frame_processor.h"
#include "tick/rings.h"

namespace {

// One statement of the preparation; anything but its expected result ends the run.
void run(const std::string& text, const char* expected = "{\"suceess\" : true}") {
    std::string result;
    try {
        result = runCommand(text);
    } catch (const std::exception& e) {
        result = e.what();
    }
    if (result != expected) {
        std::fprintf(stderr, "udp_frame_fuzz: preparing \"%s\" gave %s\n", text.c_str(), result.c_str());
        std::abort();
    }
}

std::string columns(int n) {
    std::string list;
    for (int i = 0; i < n; ++i) list += (i ? ", c" : "c") + std::to_string(i) + " double precision " + std::to_string(i % 9);
    return list;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    startWithoutInit();
    // The statements echo what they make; libFuzzer silences the engine only from the first input.
    std::fflush(stdout);
    const int out = ::dup(STDOUT_FILENO);
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, STDOUT_FILENO);
    run("create database market");
    run("create hft table one (" + columns(1) + ") symbol 0;");
    run("create hft table two (" + columns(2) + ") symbol 1 top");
    run("create hft table trades (" + columns(6) + ") symbol 42;");
    run("create hft table wide (" + columns(16) + ") symbol 99 top");
    run("add indicator 'sma' ('3') on symbol 1 column_no 0 ticks 1;");
    run("add indicator 'sma' ('20') on symbol 99 column_no 15 ticks 1;");
    run("enable strategy 'basic' ('15') on symbol 1 column_no 0 ticks 1;");
    run("enable strategy 'again' ('2') on symbol 1 column_no 1 ticks 1;");
    run("enable strategy 'basic' ('1') on symbol 99 column_no 0 ticks 1;");
    run("enable batch writing on table 'wide' ticks 64");
    std::cout << std::flush;
    std::fflush(stdout);
    ::dup2(out, STDOUT_FILENO);
    ::close(out);
    ::close(null);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    HFTStorage::Packet datagram;
    // The receiver drops what a record cannot hold; every other length reaches the parser.
    if (size > sizeof(datagram.words)) return 0;
    std::memcpy(datagram.words, data, size);
    datagram.length = static_cast<std::int64_t>(size);
    if (!HFTStorage::push_packet(datagram)) std::abort();  // the ring is emptied below every time

    HFTStorage::Packet frame;
    if (!HFTStorage::PacketParseQueue.try_pop(frame, HFTStorage::copy_frame)) std::abort();
    try {
        NetFeed::process_packet(frame, static_cast<long>(frame.length));
    } catch (const std::exception&) {
        // The packet parser reports it and goes on, as here.
    }

    // The forwarder's side: one signal per strategy of an accepted frame.
    StrategySignal signal;
    while (HFTStorage::webSocketsPacketParser.try_pop(signal))
        if (signal.symbol < 0 || signal.symbol > 99) std::abort();
    return 0;
}
