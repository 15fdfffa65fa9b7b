// The capture path's cost for one second of system audio: 100 packets of 10 ms (48 kHz stereo float),
// each turned into floats, downmixed and low-pass resampled to 16 kHz mono and written as a chunk. Printed at
// the end as the ratio of the time taken to the second of audio it converts (0.001: a thousandth of real
// time), for the whole path and for its two halves, and for the path of a process tree whose two streams are
// mixed before the conversion.

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <numbers>
#include <string>
#include <utility>
#include <vector>

#include "audio/downmix.h"
#include "audio/fake_backend.h"
#include "audio/stream_mixer.h"

namespace {

using namespace quorval::audio;

constexpr std::size_t kPacketFrames = 480;
constexpr std::size_t kPacketsPerSecond = 100;

std::vector<std::vector<std::uint8_t>> one_second_of_packets(double hz = 440.0) {
  std::vector<std::vector<std::uint8_t>> packets;
  std::size_t t = 0;
  for (std::size_t p = 0; p < kPacketsPerSecond; ++p) {
    std::vector<float> interleaved;
    for (std::size_t i = 0; i < kPacketFrames; ++i, ++t) {
      const float v = 0.5f * static_cast<float>(std::sin(2 * std::numbers::pi * hz * t / 48000.0));
      interleaved.push_back(v);
      interleaved.push_back(-v);
    }
    packets.push_back(stereo_frames_bytes(interleaved));
  }
  return packets;
}

void BM_CapturePathPerAudioSecond(benchmark::State& state) {
  const auto packets = one_second_of_packets();
  Downmixer downmixer(kCaptureChannels, kCaptureRate);
  for (auto _ : state) {
    for (const auto& bytes : packets) {
      const auto floats = floats_from_le_bytes(bytes);
      const auto samples = downmixer.downmix_to_16k(floats);
      auto chunk = encode_audio_chunk(samples);
      benchmark::DoNotOptimize(chunk);
    }
  }
}
BENCHMARK(BM_CapturePathPerAudioSecond)->UseRealTime();

// Two streams of one process tree: each cycle both deliver a packet, the mix adds them, and the mixed
// frames go down the same path as above.
void BM_TwoStreamMixCapturePathPerAudioSecond(benchmark::State& state) {
  const auto first = one_second_of_packets(440.0);
  const auto second = one_second_of_packets(1250.0);
  StreamMixer mixer(kCaptureRate / 10);
  mixer.add(1);
  mixer.add(2);
  std::vector<std::uint8_t> mixed;
  Downmixer downmixer(kCaptureChannels, kCaptureRate);
  for (auto _ : state) {
    for (std::size_t p = 0; p < kPacketsPerSecond; ++p) {
      mixer.push(1, first[p]);
      mixer.push(2, second[p]);
      mixed.clear();
      mixer.mix(mixed);
      const auto floats = floats_from_le_bytes(mixed);
      const auto samples = downmixer.downmix_to_16k(floats);
      auto chunk = encode_audio_chunk(samples);
      benchmark::DoNotOptimize(chunk);
    }
  }
}
BENCHMARK(BM_TwoStreamMixCapturePathPerAudioSecond)->UseRealTime();

void BM_DownmixOnlyPerAudioSecond(benchmark::State& state) {
  std::vector<std::vector<float>> packets;
  for (const auto& bytes : one_second_of_packets()) packets.push_back(floats_from_le_bytes(bytes));
  Downmixer downmixer(kCaptureChannels, kCaptureRate);
  for (auto _ : state) {
    for (const auto& floats : packets) {
      auto samples = downmixer.downmix_to_16k(floats);
      benchmark::DoNotOptimize(samples);
    }
  }
}
BENCHMARK(BM_DownmixOnlyPerAudioSecond)->UseRealTime();

void BM_EncodeOnlyPerAudioSecond(benchmark::State& state) {
  std::vector<std::vector<std::int16_t>> chunks;
  Downmixer downmixer(kCaptureChannels, kCaptureRate);
  for (const auto& bytes : one_second_of_packets())
    chunks.push_back(downmixer.downmix_to_16k(floats_from_le_bytes(bytes)));
  for (auto _ : state) {
    for (const auto& samples : chunks) {
      auto chunk = encode_audio_chunk(samples);
      benchmark::DoNotOptimize(chunk);
    }
  }
}
BENCHMARK(BM_EncodeOnlyPerAudioSecond)->UseRealTime();

}  // namespace

// The console table, then one line per benchmark with its ratio to real time.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.iterations == 0) continue;
      // One iteration is one second of audio.
      ratios_.emplace_back(run.benchmark_name(),
                           run.real_accumulated_time / static_cast<double>(run.iterations));
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    std::printf("\nratio to real time (time taken per second of audio):\n");
    for (const auto& [name, ratio] : ratios_)
      std::printf("  %-52s %.6f  (%.0fx faster than real time)\n", name.c_str(), ratio, 1.0 / ratio);
  }

 private:
  std::vector<std::pair<std::string, double>> ratios_;
};

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
