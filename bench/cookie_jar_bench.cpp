// Loading and saving Netscape cookie files of 10,000 and 40,000 cookies (50 a domain), with a
// reader that only splits the same file into lines and tab fields as the reference of each size.
// Linear work shows as the same time per cookie at both sizes: the ratio lines compare the time
// per cookie at 40,000 with that at 10,000.
//
// Run: build/<dir>/bench/bench_cookie_jar [--benchmark_repetitions=5]

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include <ostrel/net/cookies/http_cookie_storage.h>

namespace {

constexpr int kSmall = 10'000;
constexpr int kLarge = 40'000;

// A jar of `count` cookies, 50 to a domain, in a file of its own; removed at exit.
const std::string& jarFile(int count) {
  static std::map<int, std::string> files;
  auto& path = files[count];
  if (path.empty()) {
    char name[] = "/tmp/ostrel-cookie-bench-XXXXXX";
    const int fd = mkstemp(name);
    if (fd < 0)
      std::abort();
    close(fd);
    path = name;
    std::ofstream out(path, std::ios::binary);
    out << "# Netscape HTTP Cookie File\n";
    for (int i = 0; i < count; ++i) {
      out << ".site" << i / 50 << ".example\tTRUE\t/\tFALSE\t4102444800\tname" << i << "\tvalue"
          << i << "\n";
    }
    std::atexit([] {
      for (const auto& [size, file] : files)
        std::remove(file.c_str());
    });
  }
  return path;
}

void BM_SplitJar(benchmark::State& state) {
  const std::string& path = jarFile(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    std::string line;
    size_t fields = 0;
    while (std::getline(text, line)) {
      for (const char c : line)
        fields += c == '\t';
    }
    benchmark::DoNotOptimize(fields);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_SplitJar)->Arg(kSmall)->Arg(kLarge)->Unit(benchmark::kMillisecond);

void BM_LoadJar(benchmark::State& state) {
  const std::string& path = jarFile(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    ostrel::net::HTTPCookieStorage storage;
    if (storage.loadNetscapeFile(path))
      state.SkipWithError("the jar did not load");
    benchmark::DoNotOptimize(&storage);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_LoadJar)->Arg(kSmall)->Arg(kLarge)->Unit(benchmark::kMillisecond);

void BM_LoadAndSaveJar(benchmark::State& state) {
  const std::string& path = jarFile(static_cast<int>(state.range(0)));
  const std::string saved = path + ".saved";
  for (auto _ : state) {
    ostrel::net::HTTPCookieStorage storage;
    if (storage.loadNetscapeFile(path) || storage.saveNetscapeFile(saved))
      state.SkipWithError("the jar did not load or save");
  }
  std::remove(saved.c_str());
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_LoadAndSaveJar)->Arg(kSmall)->Arg(kLarge)->Unit(benchmark::kMillisecond);

// Prints as the console reporter does and keeps each run's time per cookie (the mean aggregate
// when repetitions make one), to compare the two sizes at the end.
class PerCookieReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      const auto rate = run.counters.find("items_per_second");
      if (run.error_occurred || rate == run.counters.end())
        continue;
      const bool mean = run.run_type == Run::RT_Aggregate && run.aggregate_name == "mean";
      if (mean || run.run_type == Run::RT_Iteration)
        perCookie_[run.run_name.function_name][run.run_name.args] = 1 / rate->second.value;
    }
  }

  void printRatios() const {
    const std::string small = std::to_string(kSmall);
    const std::string large = std::to_string(kLarge);
    for (const auto& [name, bySize] : perCookie_) {
      const auto a = bySize.find(small);
      const auto b = bySize.find(large);
      if (a == bySize.end() || b == bySize.end())
        continue;
      std::printf("ratio\t%s, time per cookie at 40k\tat 10k\t%.2f\t-\t-\t%.2f µs per cookie\n",
                  name.c_str(), b->second / a->second, b->second * 1e6);
    }
  }

 private:
  std::map<std::string, std::map<std::string, double>> perCookie_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  PerCookieReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.printRatios();
  benchmark::Shutdown();
  return 0;
}
