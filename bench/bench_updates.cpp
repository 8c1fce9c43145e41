// Update manifest parsing and the streamed package digest and signature check.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <string>

#include "updates/Downloader.h"
#include "updates/Manifest.h"

namespace {

using namespace ostrel::updates;

// The digest field holds 64 characters because a SHA-256 written in hex has that length.
const std::string kDocument =
    R"({"schema":1,"build":150,"version":"1.5.2","date":"2026-04-01",)"
    R"("pkg":"https://)" + std::string(kDownloadHost) + R"(/Corvale-1.5.2.pkg",)"
    R"("sha256":")" + std::string(64, 'a') + R"(","minimum_macos":13,"architectures":["arm64","x86_64"],)"
    R"("notes":{"en":"Fixes and improvements.","de":"Korrekturen und Verbesserungen."},)"
    R"("update_available":true})";

void BM_ManifestFromServiceData(benchmark::State& state) {
  const std::optional<std::string> type = std::string("application/json; charset=utf-8");
  // DoNotOptimize keeps the result in use, so the compiler cannot drop the parse from the loop.
  for (auto _ : state) benchmark::DoNotOptimize(CRUpdateManifest::manifestFromServiceData(kDocument, type));
}
BENCHMARK(BM_ManifestFromServiceData);

// A package-shaped file of the given size: a "Signature" ustar header, then filler.
std::string packageFile(std::size_t bytes) {
  char path[] = "/tmp/bench_updates.XXXXXX";
  // mkstemp fills in the six X in place, so path must be a writable array; the file is reopened by
  // name below.
  const int fd = mkstemp(path);
  close(fd);
  std::string header(512, '\0');
  std::memcpy(header.data(), "Signature", 9);
  // The size field is octal text: 100 is 64 bytes, which the single 512-byte block after the
  // header holds.
  std::memcpy(header.data() + 124, "00000000100", 11);
  header[156] = '0';
  std::memcpy(header.data() + 257, "ustar", 5);
  std::ofstream out(path, std::ios::binary);
  out << header << std::string(512, '\0');
  const std::string block(1 << 20, 'x');
  // Header and data block already take 1024 bytes and filler goes out in whole MiB, so a request
  // for 64 MiB writes 64 blocks and ends 1024 bytes above it.
  for (std::size_t written = 1024; written < bytes; written += block.size()) out << block;
  return path;
}

void BM_FileSha256(benchmark::State& state) {
  // The argument counts MiB, so 64 << 20 is 67108864 bytes; the file is made before the loop and
  // stays out of the timing.
  const std::string path = packageFile(static_cast<std::size_t>(state.range(0)) << 20);
  for (auto _ : state) benchmark::DoNotOptimize(fileSha256(path));
  state.SetBytesProcessed(state.iterations() * (state.range(0) << 20));
  unlink(path.c_str());
}
BENCHMARK(BM_FileSha256)->Arg(64)->Unit(benchmark::kMillisecond);

void BM_PackageSignatureCheck(benchmark::State& state) {
  const std::string path = packageFile(static_cast<std::size_t>(state.range(0)) << 20);
  for (auto _ : state) benchmark::DoNotOptimize(packageSignatureValid(path, kPackagePublicKey));
  state.SetBytesProcessed(state.iterations() * (state.range(0) << 20));
  unlink(path.c_str());
}
BENCHMARK(BM_PackageSignatureCheck)->Arg(64)->Unit(benchmark::kMillisecond);

}  // namespace
