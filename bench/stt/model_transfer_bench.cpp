// Throughput of the shared model transfer on a 64 MB file served over loopback HTTPS: streamed
// into the ".part" through the reused buffer, hashed on the way, checked and renamed into place.
// Target: at least 150 MB/s.

#include <benchmark/benchmark.h>

#include "bench/common/timed_runs.h"

#include <cstdio>
#include <filesystem>
#include <random>
#include <string>

#include "core/paths/testing/temp_folder.h"
#include "desktop/stt/detail/sha256_stream.h"
#include "desktop/stt/model_transfer.h"
#include "support/base/panic.h"
#include "testing/http_server/loopback_server.h"
#include "testing/http_server/tls_identity.h"

namespace {

// Serves one block of pseudo-random bytes from a loopback HTTPS server and times the transfer
// until it reports success. Server, expected digest and plan are built once ahead of the timed
// loop, and main turns the measured milliseconds into a rate. The summary finds its row by the
// registered name plus the suffix UseRealTime adds, so a renamed benchmark would silently lose its
// summary.
constexpr std::size_t kFileBytes = 64u << 20;
constexpr double kTargetMegabytesPerSecond = 150.0;

const std::string& file_bytes() {
  // Built once, on the first call; the fixed seed gives the same bytes in every run.
  static const std::string bytes = [] {
    std::mt19937 rng(11);
    std::string out(kFileBytes, '\0');
    for (char& c : out) c = static_cast<char>(rng() & 0xFF);
    return out;
  }();
  return bytes;
}

void Transfer(benchmark::State& state) {
  hesk::core::testing::TempFolder temp;
  const test_http::TlsIdentity tls = test_http::TlsIdentity::self_signed();
  test_http::LoopbackServer server(tls);
  server.reply("GET", "/models/file.bin", test_http::Reply::text(file_bytes()));
  hesk::stt::detail::Sha256Stream digest;
  digest.update(file_bytes());

  hesk::stt::TransferPlan plan;
  plan.url = server.url("/models/file.bin");
  plan.part = temp.path() / "file.bin.part";
  plan.final_path = temp.path() / "file.bin";
  plan.size = kFileBytes;
  plan.sha256 = digest.finish_hex();
  // The server's certificate is self-signed, so the plan names it as an extra authority.
  plan.extra_ca_file = temp.write("ca.pem", tls.certificate_pem).string();
  plan.env = std::make_shared<support::Env>(support::Env::hermetic());
  for (auto _ : state) {
    state.PauseTiming();
    // Off the clock, so that no pass starts with the previous one's finished file in place; on the
    // first pass there is nothing to remove, which is no error.
    std::filesystem::remove(plan.final_path);
    state.ResumeTiming();
    auto done = hesk::stt::transfer_model_file(plan, {}, {});
    if (!done) support::panic("the transfer failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileBytes));
}

BENCHMARK(Transfer)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  auto timed = bench::run_timed_benchmarks(argc, argv);
  if (!timed) return 1;
  auto transfer = timed->find("Transfer/real_time");
  if (transfer != timed->end()) {
    // Decimal megabytes: 67,108,864 bytes are 67.1 MB, so the target allows about 447 ms.
    const double mb = static_cast<double>(kFileBytes) / 1e6;
    const double rate = mb / (transfer->second / 1000.0);
    std::printf("\nmodel transfer of a %.0f MB file over loopback HTTPS:\n", mb);
    std::printf("  %8.1f ms  (%.0f MB/s, target: at least %.0f MB/s) %s\n", transfer->second, rate,
                kTargetMegabytesPerSecond, rate >= kTargetMegabytesPerSecond ? "OK" : "UNDER TARGET");
  }
  // A missed target is only printed; the exit status stays 0.
  return 0;
}
