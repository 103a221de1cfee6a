#include "tick/indicators.h"

#include "base/load_order.h"

IndicatorPool<SMA, kBuiltInPoolSize> smaPool QUORCORE_LOAD_B(10);

namespace IndicatorHandler {

IndicatorRegistry indicatorRegistry QUORCORE_LOAD_B(10);

void registerAllIndicators(IndicatorRegistry& registry) { registerIndicator(registry, "sma", smaPool); }

}  // namespace IndicatorHandler

void SMA::setUp(std::int64_t tickPeriod, HFT::TableColumn& table, std::int64_t watched) {
    *this = SMA{};
    ticks = tickPeriod;
    column = watched;
    if (watched >= 0 && watched < HFT::kMaxColumns) ring = &table.columns[watched];
}

void SMA::setArgument(std::int64_t value) {
    // Updates come every ticks-th frame, so the leaving value lies period * ticks appends
    // back. A window that never updates (ticks 0 or less) reads nothing.
    if (value > kMaxSmaReach || (ticks > 0 && value > kMaxSmaReach / ticks))
        throw std::runtime_error(formatText(
            "SMA window of {} values every {} ticks reaches past the 256 values a column keeps", value, ticks));
    period = value;
    sum = 0;
    filled = 0;
}

void SMA::run(void* object) {
    SMA& sma = *static_cast<SMA*>(object);
    if (sma.ring == nullptr) return;
    if (++sma.tickCounter != sma.ticks) return;
    sma.tickCounter = 0;
    // Frame values are any int64, so an addition may overflow before the subtraction brings
    // the sum back: it wraps instead (signed overflow is undefined). The sum is then the
    // window's sum modulo 2^64, exact whenever the window's own sum fits in int64.
    const auto wrapped = [](std::int64_t a, std::int64_t b, bool add) {
        const auto ua = static_cast<std::uint64_t>(a), ub = static_cast<std::uint64_t>(b);
        return static_cast<std::int64_t>(add ? ua + ub : ua - ub);
    };
    sma.sum = wrapped(sma.sum, sma.ring->latest(), true);
    if (sma.filled < sma.period)
        ++sma.filled;
    else
        sma.sum = wrapped(sma.sum, sma.ring->back(sma.period * sma.ticks), false);
}

std::int64_t SMA::get_result(void* object) {
    const SMA& sma = *static_cast<const SMA*>(object);
    const std::int64_t n = sma.filled < sma.period ? sma.filled : sma.period;
    if (n == 0) return 0;
    // A 64-bit integer division costs tens of cycles on every tick. For |sum| below 2^44 and n
    // at most 255 the double quotient is within 2^-9 of the exact one, while a quotient that
    // is no integer lies at least 1/255 from every integer: both truncate alike.
    constexpr std::int64_t kExactBelow = std::int64_t{1} << 44;
    if (sma.sum > -kExactBelow && sma.sum < kExactBelow && n <= kMaxSmaReach)
        return static_cast<std::int64_t>(static_cast<double>(sma.sum) / static_cast<double>(n));
    return sma.sum / n;
}
