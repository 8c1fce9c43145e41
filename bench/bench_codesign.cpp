// Strict verification of a signed bundle: every file hashed, the tree compared
// and the manifest's signature checked. The start-up checks run it a few times.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "platform/desktop/CodeSignature.h"

namespace {

using namespace ostrel::desktop;

// A bundle of `files` files of `bytes` bytes each, in folders of 20.
std::string makeBundle(const std::string& root, int files, std::size_t bytes) {
  std::string bundle = root + "/Bench.app";
  std::string payload(bytes, 'x');
  for (int i = 0; i < files; ++i) {
    std::string folder = bundle + "/Contents/Resources/f" + std::to_string(i / 20);
    std::filesystem::create_directories(folder);
    std::ofstream(folder + "/" + std::to_string(i), std::ios::binary) << payload << i;
  }
  return bundle;
}

void BM_SatisfiesRequirement(benchmark::State& state) {
  char pattern[] = "/tmp/corvale-bench-codesign-XXXXXX";
  if (!mkdtemp(pattern)) {
    state.SkipWithError("no temporary folder");
    return;
  }
  std::string bundle = makeBundle(pattern, static_cast<int>(state.range(0)), static_cast<std::size_t>(state.range(1)));
  auto key = generateSigningKey();
  if (!key || !signBundle(bundle, "com.example.bench", std::string("BENCH00000"), &*key)) {
    state.SkipWithError("signing failed");
    return;
  }
  auto signature = makeCodeSignature(key->publicKey);
  Requirement requirement{{"com.example.bench"}, "BENCH00000"};
  for (auto _ : state) benchmark::DoNotOptimize(signature->satisfies(bundle, requirement));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0) * state.range(1));
  std::filesystem::remove_all(pattern);
}
BENCHMARK(BM_SatisfiesRequirement)->Args({50, 4096})->Args({500, 4096})->Args({20, 1 << 20})->Unit(benchmark::kMillisecond);

// Signed links that all lead through one chain of 40: each link is resolved
// once, so the check grows with the links, not with links times the chain.
void BM_SignedLinkChains(benchmark::State& state) {
  std::map<std::string, std::string> links{{"Contents/chain/l0", "end"}};
  for (int i = 1; i < 40; ++i) links["Contents/chain/l" + std::to_string(i)] = "l" + std::to_string(i - 1);
  for (int i = 0; i < state.range(0); ++i) links["Contents/many/m" + std::to_string(i)] = "../chain/l39";
  for (auto _ : state) benchmark::DoNotOptimize(signedLinksStayInside(links));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_SignedLinkChains)->Arg(500)->Arg(5000)->Unit(benchmark::kMillisecond);

}  // namespace
