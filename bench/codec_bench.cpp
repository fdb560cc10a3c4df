// Throughput of the standard method codec on the message that carries body bytes: an "onData"
// event holding a 1 MiB Uint8List. A plain memcpy of the same size runs in the same process as the
// reference, and the codec's rates are printed as ratios against it at the end.
//
// Run: build/<dir>/bench/bench_codec [--benchmark_repetitions=5]

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <numeric>
#include <string>
#include <vector>

#include <ostrel/host/standard_codec.h>

namespace {

constexpr std::size_t kPayloadSize = 1 << 20;
constexpr const char* kReference = "BM_MemcpyReference";
constexpr double kGiB = 1 << 30;

std::vector<uint8_t> makePayload() {
  std::vector<uint8_t> payload(kPayloadSize);
  std::iota(payload.begin(), payload.end(), uint8_t{0});
  return payload;
}

ostrel::host::EncodableValue makeEvent() {
  return ostrel::host::EncodableMap{
      {ostrel::host::EncodableValue("key"), ostrel::host::EncodableValue("k")},
      {ostrel::host::EncodableValue("data"), ostrel::host::EncodableValue(makePayload())},
      {ostrel::host::EncodableValue("total"), ostrel::host::EncodableValue(int64_t{5} << 32)},
  };
}

void BM_MemcpyReference(benchmark::State& state) {
  const std::vector<uint8_t> source = makePayload();
  std::vector<uint8_t> target(kPayloadSize);
  for (auto _ : state) {
    std::memcpy(target.data(), source.data(), kPayloadSize);
    benchmark::DoNotOptimize(target.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPayloadSize));
}
BENCHMARK(BM_MemcpyReference);

void BM_EncodeOnData(benchmark::State& state) {
  const ostrel::host::EncodableValue event = makeEvent();
  std::size_t encodedSize = 0;
  for (auto _ : state) {
    ostrel::host::ByteBuffer message =
        ostrel::host::StandardMethodCodec::encodeMethodCall("onData", event);
    encodedSize = message.size();
    benchmark::DoNotOptimize(message.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * encodedSize));
}
BENCHMARK(BM_EncodeOnData);

void BM_DecodeOnData(benchmark::State& state) {
  const ostrel::host::ByteBuffer message =
      ostrel::host::StandardMethodCodec::encodeMethodCall("onData", makeEvent());
  for (auto _ : state) {
    auto decoded = ostrel::host::StandardMethodCodec::decodeMethodCall(message);
    if (!std::holds_alternative<ostrel::host::MethodCall>(decoded)) {
      state.SkipWithError("the event did not decode");
      break;
    }
    benchmark::DoNotOptimize(&decoded);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * message.size()));
}
BENCHMARK(BM_DecodeOnData);

// Prints as the console reporter does, and remembers each benchmark's mean rate (the "mean"
// aggregate when repetitions produce one) so that the codec can be compared with the reference.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    double sum = 0;
    int count = 0;
    for (const Run& run : runs) {
      auto rate = run.counters.find("bytes_per_second");
      if (run.error_occurred || rate == run.counters.end())
        continue;
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "mean") {
        rates_[run.run_name.function_name] = rate->second.value;
        return;
      }
      if (run.run_type == Run::RT_Iteration) {
        sum += rate->second.value;
        ++count;
      }
    }
    if (count > 0)
      rates_[runs.front().run_name.function_name] = sum / count;
  }

  void printRatios() const {
    auto reference = rates_.find(kReference);
    if (reference == rates_.end())
      return;
    const double base = reference->second;
    std::printf("\nRates relative to %s (%.2f GiB/s):\n", kReference, base / kGiB);
    for (const auto& [name, rate] : rates_) {
      if (name == kReference)
        continue;
      std::printf("  %-20s %6.2f GiB/s  ratio %.2f\n", name.c_str(), rate / kGiB, rate / base);
    }
    // For bench/run-all's table: time per byte against the reference's, mean of the repetitions.
    for (const auto& [name, rate] : rates_) {
      if (name != kReference) {
        std::printf("ratio\t%s (1 MiB onData)\tmemcpy of 1 MiB\t%.2f\t-\t-\t%.2f GiB/s\n",
                    name.c_str(), base / rate, rate / kGiB);
      }
    }
  }

 private:
  std::map<std::string, double> rates_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv))
    return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  reporter.printRatios();
  return 0;
}
