// Encoding and decoding one support-style record (about 32 KiB as a binary property
// list) in the binary and XML formats.
#include <benchmark/benchmark.h>

#include <string>

#include "platform/cf/PropertyList.h"

namespace {

using namespace ostrel::cf;

// Measures writing and reading one property list in two formats. makeRecord builds a dictionary
// whose events mix strings, dates, integers, floating-point numbers and booleans, and record()
// keeps a single one with 200 events for the four benchmarks to share. The write benchmarks encode
// it anew in each iteration; the read ones encode it once and then decode that result repeatedly.
// Throughput is based on the encoded size in both directions.
Value makeRecord(int events) {
  Array list;
  for (int i = 0; i < events; ++i) {
    // The remainders vary the values: event 7 is a deviceChange (7 % 3 = 1) on interface 3 at
    // 48000.0 with 2 channels, volume 0.07 and not muted. Device names repeat after four events,
    // while each deviceUID is different.
    list.push_back(Value::dictionary({
        {"kind", Value::string(i % 3 ? "deviceChange" : "volumeChange")},
        {"device", Value::string("USB Audio Interface " + std::to_string(i % 4))},
        {"deviceUID", Value::string("usb-interface-" + std::to_string(1000 + i) + ":out")},
        {"date", Value::date(7.3e8 + i * 1.25)},
        {"sampleRate", Value::real(i % 2 ? 48000.0 : 44100.0)},
        {"channels", Value::integer(2 + i % 7)},
        {"volume", Value::real32(0.01f * static_cast<float>(i % 100))},
        {"muted", Value::boolean(i % 5 == 0)},
        {"message", Value::string("Output moved to device " + std::to_string(i) +
                                  " after the default changed")},
    }));
  }
  // The sequence number is the largest unsigned 64-bit value, beyond what a signed one can hold,
  // hence unsignedInteger.
  return Value::dictionary({
      {"schemaVersion", Value::integer(3)},
      {"recordId", Value::string("6F1C2B0E-93A1-4C55-9E0D-2D1B3A4C5E6F")},
      {"date", Value::date(7.3e8)},
      {"sessionSequence", Value::unsignedInteger(UINT64_MAX)},
      {"events", Value::array(std::move(list))},
  });
}

const Value& record() {
  static const Value r = makeRecord(200);
  return r;
}

void BM_WriteBinary(benchmark::State& state) {
  std::size_t size = 0;
  for (auto _ : state) {
    auto bytes = plist::writeBinary(record());
    // The record does not change between iterations, so the last size can stand for each of them
    // in the byte total below.
    size = bytes->size();
    benchmark::DoNotOptimize(bytes);
  }
  state.counters["bytes"] = static_cast<double>(size);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

void BM_ReadBinary(benchmark::State& state) {
  // Encoded before the loop, so the measured time covers decoding alone.
  const Bytes bytes = *plist::writeBinary(record());
  for (auto _ : state) benchmark::DoNotOptimize(plist::readBinary(bytes));
  state.counters["bytes"] = static_cast<double>(bytes.size());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}

void BM_WriteXml(benchmark::State& state) {
  std::size_t size = 0;
  for (auto _ : state) {
    auto text = plist::writeXml(record());
    size = text->size();
    benchmark::DoNotOptimize(text);
  }
  state.counters["bytes"] = static_cast<double>(size);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

void BM_ReadXml(benchmark::State& state) {
  const std::string text = *plist::writeXml(record());
  for (auto _ : state) benchmark::DoNotOptimize(plist::readXml(text));
  state.counters["bytes"] = static_cast<double>(text.size());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

BENCHMARK(BM_WriteBinary);
BENCHMARK(BM_ReadBinary);
BENCHMARK(BM_WriteXml);
BENCHMARK(BM_ReadXml);

}  // namespace
