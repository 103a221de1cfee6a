#include "book/book_clock.h"

#include <algorithm>
#include <ctime>
#include <fstream>
#include <string>
#include <string_view>

namespace Book {

std::int64_t monotonic_ns() {
    // The clock steady_clock reads, without the library call around it: this runs per order.
    timespec ts;
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// The counter is worth reading only where the kernel's own clock counts by it: the "tsc"
// clocksource, or a virtual machine's "kvm-clock" (the host's scaling of the same counter) on a
// processor whose counter runs at one rate whatever its power state.
bool BookClock::counter_usable() {
    static const bool usable = [] {
        auto line_starting = [](const char* path, std::string_view wanted) {
            std::ifstream in(path);
            std::string line;
            while (std::getline(in, line))
                if (line.starts_with(wanted)) return line;
            return std::string();
        };
        const std::string source = line_starting("/sys/devices/system/clocksource/clocksource0/current_clocksource", "");
        if (source == "tsc") return true;
        if (source != "kvm-clock") return false;
        // "flags\t\t: fpu vme ...": every flag follows a blank; one more blank ends the last.
        const std::string flags = line_starting("/proc/cpuinfo", "flags") + " ";
        auto has = [&](std::string_view flag) {
            // Appended in place: GCC 12 at -O3 takes " " + a temporary string for an overlapping copy.
            std::string blanked(" ");
            blanked.append(flag).append(" ");
            return flags.find(blanked) != std::string::npos;
        };
        return has("constant_tsc") && has("nonstop_tsc");
    }();
    return usable;
}

std::int64_t BookClock::resync(std::uint64_t tsc) {
    const std::int64_t real = monotonic_ns();
    last_ = std::max(last_, real);
#if defined(__x86_64__)
    // A pair of counter and clock readings is only as good as the gap between them: one
    // split by a preemption would skew the rate, so it is dropped and the next call tries again.
    const std::uint64_t after = __builtin_ia32_rdtsc();
    if (after - tsc > SAMPLE_TICKS) return last_;
    tsc += (after - tsc) / 2;
    if (origin_ns_ == 0) {
        origin_tsc_ = tsc;
        origin_ns_ = real;
    } else if (real - origin_ns_ >= 1000000 && tsc > origin_tsc_) {
        // Measured over all the time since the first reading, so the rate only gets finer;
        // one anchor's span times a rate below 2^34 stays well inside 64 bits.
        const unsigned __int128 scaled = static_cast<unsigned __int128>(real - origin_ns_) << 32;
        rate_ = std::min<std::uint64_t>(static_cast<std::uint64_t>(scaled / (tsc - origin_tsc_)),
                                        std::uint64_t{1} << 34);
    }
    anchor_tsc_ = tsc;
    anchor_ns_ = real;
#else
    (void)tsc;
#endif
    return last_;
}

}  // namespace Book
