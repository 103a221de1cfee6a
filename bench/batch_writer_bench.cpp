// Records per second of the io_uring appender, with its per-record data sync and without it
// (one write per record, and 256 records per batch), against plain positioned writes doing
// the same, in the same run. Files go to a fresh folder under the system's temporary folder.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_ratio.h"
#include "tick/batch_writer.h"

namespace {

constexpr std::size_t kBatch = 256;

std::filesystem::path benchDir() {
    static const std::filesystem::path dir = [] {
        std::string pattern = (std::filesystem::temp_directory_path() / "quorcore-bench-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) std::abort();
        return std::filesystem::path(pattern);
    }();
    return dir;
}

std::string freshFile(const char* name) {
    const auto path = benchDir() / name;
    std::filesystem::remove(path);
    return path.string();
}

// A two-column record, as most tables write.
const std::string kRecord(16, '\x5a');

void appenderSynced(benchmark::State& state) {
    IoUringQueue q(freshFile("synced.data"));
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(kRecord.data());
    for (auto _ : state) q.appendRecord({bytes, kRecord.size()});
    state.SetItemsProcessed(state.iterations());
}

// The reference: one positioned write per record, then a data sync when Synced.
template <bool Synced>
void pwriteRecords(benchmark::State& state) {
    const int fd = ::open(freshFile(Synced ? "pwrite-synced.data" : "pwrite.data").c_str(), O_WRONLY | O_CREAT, 0644);
    off_t at = 0;
    for (auto _ : state) {
        if (::pwrite(fd, kRecord.data(), kRecord.size(), at) < 0) state.SkipWithError("pwrite");
        at += static_cast<off_t>(kRecord.size());
        if constexpr (Synced) ::fdatasync(fd);
    }
    ::close(fd);
    state.SetItemsProcessed(state.iterations());
}

void appenderUnsynced(benchmark::State& state) {
    IoUringQueue q(freshFile("unsynced.data"));
    for (auto _ : state) q.batchWrite({kRecord});
    state.SetItemsProcessed(state.iterations());
}

void appenderBatch(benchmark::State& state) {
    IoUringQueue q(freshFile("batch.data"));
    for (auto _ : state) {
        state.PauseTiming();
        std::vector<std::string> parts(kBatch, kRecord);
        state.ResumeTiming();
        q.batchWrite(std::move(parts));
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kBatch));
}

void pwriteBatch(benchmark::State& state) {
    const int fd = ::open(freshFile("pwrite-batch.data").c_str(), O_WRONLY | O_CREAT, 0644);
    off_t at = 0;
    for (auto _ : state) {
        for (std::size_t i = 0; i < kBatch; ++i, at += static_cast<off_t>(kRecord.size()))
            if (::pwrite(fd, kRecord.data(), kRecord.size(), at) < 0) state.SkipWithError("pwrite");
    }
    ::close(fd);
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kBatch));
}

BENCHMARK(appenderSynced)->Name("record_synced/quorcore")->UseRealTime();
BENCHMARK(pwriteRecords<true>)->Name("record_synced/pwrite")->UseRealTime();
BENCHMARK(appenderUnsynced)->Name("record_unsynced/quorcore")->UseRealTime();
BENCHMARK(pwriteRecords<false>)->Name("record_unsynced/pwrite")->UseRealTime();
BENCHMARK(appenderBatch)->Name("batch_256/quorcore")->UseRealTime();
BENCHMARK(pwriteBatch)->Name("batch_256/pwrite")->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    const int rc = runWithRatios(argc, argv);
    std::filesystem::remove_all(benchDir());
    return rc;
}
