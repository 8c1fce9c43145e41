// One I/O cycle's buffers in a device's layout, shared by the in-process
// model and the socket client: zeroed input, and output primed with a
// non-silent pattern so that a procedure that writes silence can be told from
// one that writes nothing.
#pragma once

#include <algorithm>
#include <cstdint>
#include <new>
#include <vector>

#include "platform/simaudio/Hal.h"

namespace ostrel::simaudio {

class IoBuffers {
 public:
  IoBuffers(const std::vector<std::uint32_t>& inputChannels,
            const std::vector<std::uint32_t>& outputChannels, std::uint32_t frames)
      : frames_(frames) {
    input_ = build(inputChannels, inSamples_, inStorage_);
    output_ = build(outputChannels, outSamples_, outStorage_);
  }
  IoBuffers(const IoBuffers&) = delete;
  IoBuffers& operator=(const IoBuffers&) = delete;

  // Calls the procedure once on freshly primed buffers; true when it left silence.
  bool call(IOProc proc, void* client, ObjectID device, double sampleTime, std::uint64_t hostTime) {
    for (auto& s : outSamples_) std::fill(s.begin(), s.end(), 0.25f);
    const TimeStamp now{sampleTime, hostTime};
    const TimeStamp outputTime{sampleTime + frames_, hostTime};
    proc(device, &now, input_, &now, output_, &outputTime, client);
    for (const auto& s : outSamples_)
      for (float v : s)
        if (v != 0.0f) return false;
    return true;
  }

 private:
  BufferList* build(const std::vector<std::uint32_t>& channels,
                    std::vector<std::vector<float>>& samples, std::vector<std::uint64_t>& storage) {
    const std::size_t n = channels.size();
    const std::size_t bytes = sizeof(BufferList) + (n > 1 ? (n - 1) * sizeof(Buffer) : 0);
    storage.assign((bytes + 7) / 8, 0);
    auto* list = new (storage.data()) BufferList{};
    list->count = std::uint32_t(n);
    Buffer* buffers = list->buffers;
    samples.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
      samples[i].assign(std::size_t(frames_) * channels[i], 0.0f);
      if (i > 0) new (&buffers[i]) Buffer{};
      buffers[i].channels = channels[i];
      buffers[i].byteSize = std::uint32_t(samples[i].size() * sizeof(float));
      buffers[i].data = samples[i].data();
    }
    return list;
  }

  std::uint32_t frames_;
  std::vector<std::vector<float>> inSamples_, outSamples_;
  std::vector<std::uint64_t> inStorage_, outStorage_;
  BufferList* input_ = nullptr;
  BufferList* output_ = nullptr;
};

}  // namespace ostrel::simaudio
