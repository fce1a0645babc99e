// The pairing window's QR image made from a pairing link (encode, then one pixel per module
// with the quiet zone) against libqrencode's encode of the same link alone: the drawing must
// stay small beside the encoder.
#include <benchmark/benchmark.h>
#include <qrencode.h>

#include <cstdio>
#include <string>

#include "keltopc_host/logic/qr.hpp"
#include "timing_reporter.hpp"

namespace {

// A link of the size the pairing window shows: a 32-byte key, a 16-byte token, a name.
const std::string kLink =
    "sarvinmac://pair?v=1&pk=AQgPFh0kKzI5QEdOVVxjanF4f4aNlJuiqbC3vsXM0w&n=Desk-PC"
    "&rt=paWlpaWlpaWlpaWlpaWlpQ&sas=042917&pv=2";

void BM_PairingImage(benchmark::State& state) {
  for (auto _ : state) {
    auto image = keltopc_host::logic::qr::render(kLink);
    if (!image) {
      state.SkipWithError("the link did not encode");
      return;
    }
    benchmark::DoNotOptimize(image->bgra.data());
  }
}
BENCHMARK(BM_PairingImage)->Unit(benchmark::kMicrosecond)->MinTime(1.0)->Repetitions(5);

void BM_QrencodeAlone(benchmark::State& state) {
  for (auto _ : state) {
    QRcode* code =
        QRcode_encodeData(static_cast<int>(kLink.size()),
                          reinterpret_cast<const unsigned char*>(kLink.data()), 0, QR_ECLEVEL_M);
    if (code == nullptr) {
      state.SkipWithError("the link did not encode");
      return;
    }
    benchmark::DoNotOptimize(code->data);
    QRcode_free(code);
  }
}
BENCHMARK(BM_QrencodeAlone)->Unit(benchmark::kMicrosecond)->MinTime(1.0)->Repetitions(5);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
    return 1;
  }
  // Processor time: the machines these run on are shared, and wall time counts the neighbours.
  bench::TimingReporter reporter(bench::TimingReporter::Clock::Cpu);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const auto image = reporter.time_of("BM_PairingImage/min_time:1.000/repeats:5");
  const auto encode = reporter.time_of("BM_QrencodeAlone/min_time:1.000/repeats:5");
  if (image && encode) {
    std::printf(
        "\npairing image of a %zu-byte link %.1f us against libqrencode's encode alone "
        "%.1f us: %.2fx (target at most 1.5x)\n",
        kLink.size(), *image, *encode, *image / *encode);
  }
  benchmark::Shutdown();
  return 0;
}
