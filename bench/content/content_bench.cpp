// Benchmarks of the application protocol over the launcher's bundle, one set per asset:
//   find/<key>    the table alone: one hash and one key comparison
//   lookup/<key>  the table and the decompression of the entry
//   serve/<key>   the whole request: URL to path, lookup, media type, response
//   brotli/<key>  brotli's one-shot decompression of the same stream into a fresh buffer of
//                 the right size: the baseline that shows what our own code adds
//   brotli_reused/<key>  the same into one buffer for all runs: the decoder alone
// A summary at the end sets serve's throughput beside the baseline's.
#include <benchmark/benchmark.h>
#include <brotli/decode.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "bundles/studora_bundle.h"
#include "content/request_path.h"
#include "content/serve.h"

namespace {

using studora::content::Bundle;
using studora::content::Entry;

const Bundle& bundle() { return studora::content::bundles::studora_bundle(); }

void find(benchmark::State& state, const Entry* entry) {
  for (auto _ : state) benchmark::DoNotOptimize(studora::content::find_entry(bundle(), entry->key));
}

void find_missing(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(studora::content::find_entry(bundle(), "/engine/missing.js"));
}

void lookup(benchmark::State& state, const Entry* entry, std::size_t size) {
  for (auto _ : state) benchmark::DoNotOptimize(studora::content::lookup(bundle(), entry->key));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

void serve(benchmark::State& state, const std::string& url, std::size_t size) {
  for (auto _ : state) benchmark::DoNotOptimize(studora::content::serve(bundle(), url));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

void decompress_into(const Entry* entry, std::string& out) {
  std::size_t out_size = out.size();
  const auto result =
      BrotliDecoderDecompress(entry->data.size(), reinterpret_cast<const std::uint8_t*>(entry->data.data()),
                              &out_size, reinterpret_cast<std::uint8_t*>(out.data()));
  benchmark::DoNotOptimize(result);
  benchmark::DoNotOptimize(out.data());
}

// Every request needs a buffer of its own, so the baseline allocates one per run too
// (already of the right size, which our decompression has to find out as it goes).
void brotli(benchmark::State& state, const Entry* entry, std::size_t size) {
  for (auto _ : state) {
    std::string out(size, '\0');
    decompress_into(entry, out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

// The decoder alone, into one buffer reused for every run.
void brotli_reused(benchmark::State& state, const Entry* entry, std::size_t size) {
  std::string out(size, '\0');
  for (auto _ : state) decompress_into(entry, out);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

// Prints as usual and keeps each run's time and throughput for the summary.
class SummaryReporter : public benchmark::ConsoleReporter {
 public:
  struct Figures {
    double ns = 0;
    double bytes_per_second = 0;
  };
  std::map<std::string, Figures> runs;

  void ReportRuns(const std::vector<Run>& reports) override {
    ConsoleReporter::ReportRuns(reports);
    for (const Run& run : reports) {
      Figures f;
      f.ns = run.GetAdjustedCPUTime();
      if (auto it = run.counters.find("bytes_per_second"); it != run.counters.end()) {
        f.bytes_per_second = it->second.value;
      }
      runs[run.benchmark_name()] = f;
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  struct Asset {
    std::string key;
    std::size_t compressed = 0;
    std::size_t size = 0;
  };
  std::vector<Asset> assets;
  for (const Entry& e : bundle().entries) {
    const auto body = studora::content::lookup(bundle(), e.key);
    if (!body) {
      std::fprintf(stderr, "entry %.*s does not decompress\n", static_cast<int>(e.key.size()), e.key.data());
      return 1;
    }
    assets.push_back({std::string(e.key), e.data.size(), body->size()});
    const std::string k(e.key);
    benchmark::RegisterBenchmark(("find/" + k).c_str(), find, &e);
    benchmark::RegisterBenchmark(("lookup/" + k).c_str(), lookup, &e, body->size());
    benchmark::RegisterBenchmark(("serve/" + k).c_str(), serve, std::string(studora::content::app_origin) + k,
                                 body->size());
    benchmark::RegisterBenchmark(("brotli/" + k).c_str(), brotli, &e, body->size());
    benchmark::RegisterBenchmark(("brotli_reused/" + k).c_str(), brotli_reused, &e, body->size());
  }
  benchmark::RegisterBenchmark("find/missing", find_missing);

  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  SummaryReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  std::printf("\nThroughput in decompressed MB per CPU second.\n");
  std::printf("%-24s %7s %7s %8s %9s %10s %11s %12s %6s\n", "asset", "bytes", "packed", "find ns", "serve us",
              "serve MB/s", "brotli MB/s", "reused MB/s", "ratio");
  for (const Asset& a : assets) {
    const auto& f = reporter.runs["find/" + a.key];
    const auto& s = reporter.runs["serve/" + a.key];
    const auto& b = reporter.runs["brotli/" + a.key];
    const auto& r = reporter.runs["brotli_reused/" + a.key];
    const double ratio = s.bytes_per_second > 0 ? b.bytes_per_second / s.bytes_per_second : 0;
    std::printf("%-24s %7zu %7zu %8.1f %9.2f %10.1f %11.1f %12.1f %6.2f\n", a.key.c_str(), a.size, a.compressed,
                f.ns, s.ns / 1000.0, s.bytes_per_second / 1e6, b.bytes_per_second / 1e6, r.bytes_per_second / 1e6,
                ratio);
  }
  std::printf(
      "ratio = brotli's throughput / serve's: 1.00 means serve adds nothing to decompression; times are CPU times\n");
  return 0;
}
