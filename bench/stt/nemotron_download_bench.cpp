// Throughput of the Nemotron download on a 64 MB file served over loopback HTTPS (streamed into
// the ".part" file through the reused read buffer, hashed on the way, renamed into place), next
// to the floor measured in the same run: the same bytes written in 256 KiB pieces and hashed,
// with no network.

#include <benchmark/benchmark.h>

#include "bench/common/timed_runs.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "core/paths/fixed_folder_provider.h"
#include "core/paths/testing/temp_folder.h"
#include "desktop/stt/detail/sha256_stream.h"
#include "desktop/stt/nemotron_download.h"
#include "support/base/panic.h"
#include "support/events/recording_app_events.h"
#include "support/runtime/executor.h"
#include "testing/http_server/loopback_server.h"
#include "testing/http_server/tls_identity.h"

namespace {

// Times two ways of getting the same pseudo-random bytes onto the disk with a SHA-256 taken:
// through the download task, fed by a loopback HTTPS server, and through a bare loop of file
// writes and digest updates. Both write into a temporary folder and handle the same number of
// bytes per iteration, so their rates compare directly. After the runs, main looks both rows up by
// name and prints them together.
constexpr std::size_t kFileBytes = 64u << 20;

const std::string& file_bytes() {
  static const std::string bytes = [] {
    std::mt19937 rng(7);
    std::string out(kFileBytes, '\0');
    for (char& c : out) c = static_cast<char>(rng() & 0xFF);
    return out;
  }();
  return bytes;
}

std::string sha256(std::string_view bytes) {
  hesk::stt::detail::Sha256Stream digest;
  digest.update(bytes);
  return digest.finish_hex();
}

void Download(benchmark::State& state) {
  hesk::core::testing::TempFolder temp;
  hesk::core::FixedFolderProvider folders;
  folders.local_app_data_folder = temp.path();
  const test_http::TlsIdentity tls = test_http::TlsIdentity::self_signed();
  test_http::LoopbackServer server(tls);
  const std::string ca = temp.write("ca.pem", tls.certificate_pem).string();
  // Both digests are that of the one generated file, though only the Q4 variant is fetched here.
  hesk::stt::NemotronDownloadTable table =
      hesk::stt::nemotron_download_table({server.url("/acct"), sha256(file_bytes()), sha256(file_bytes())});
  // The table's size must match the served body of 67,108,864 bytes, not that of a real model.
  table.q4.exact_size = file_bytes().size();
  // The server registers paths, so the leading part of the URL, as long as the server's own base
  // address, is cut off.
  server.reply("GET", table.q4.url.substr(server.url().size()), test_http::Reply::text(file_bytes()));

  hesk::stt::NemotronDownloadServices services;
  // The deleter does nothing because the provider lives on the stack. It is declared before the
  // downloads object and so is destroyed after it.
  services.folders =
      std::shared_ptr<const hesk::core::FolderProvider>(&folders, [](const hesk::core::FolderProvider*) {});
  services.env = std::make_shared<support::Env>(support::Env::hermetic());
  services.table = table;
  services.extra_ca_file = ca;
  hesk::stt::NemotronDownloads downloads(std::move(services));
  support::RecordingAppEvents events;
  for (auto _ : state) {
    state.PauseTiming();
    // The path comes from the same provider the task uses; removing the model off the clock keeps
    // a finished file from standing in for a download.
    std::filesystem::remove(hesk::stt::nemotron_model_path(folders, hesk::stt::NemotronVariant::Q4));
    state.ResumeTiming();
    auto done = downloads.download_nemotron_model_task(hesk::stt::NemotronVariant::Q4, events);
    if (!done) support::panic(done.error());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileBytes));
}

void WriteAndHashFloor(benchmark::State& state) {
  hesk::core::testing::TempFolder temp;
  const std::filesystem::path path = temp.path() / "floor.part";
  for (auto _ : state) {
    // Truncation makes each pass write the whole file again from the start.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    hesk::stt::detail::Sha256Stream digest;
    const std::string& bytes = file_bytes();
    for (std::size_t at = 0; at < bytes.size(); at += hesk::stt::kNemotronReadBuffer) {
      // substr shortens the last piece when fewer bytes remain; with 256 KiB pieces, 64 MiB
      // divides evenly into 256 rounds.
      const std::string_view piece = std::string_view(bytes).substr(at, hesk::stt::kNemotronReadBuffer);
      out.write(piece.data(), static_cast<std::streamsize>(piece.size()));
      digest.update(piece);
    }
    // Closing inside the timed loop counts the flush of the stream's buffer as part of the floor.
    out.close();
    benchmark::DoNotOptimize(digest.finish_hex());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileBytes));
}

BENCHMARK(Download)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(WriteAndHashFloor)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  auto timed = bench::run_timed_benchmarks(argc, argv);
  if (!timed) return 1;
  auto download = timed->find("Download/real_time");
  auto floor = timed->find("WriteAndHashFloor/real_time");
  // Both rows are needed for the comparison; a filter that leaves one out skips the summary.
  if (download != timed->end() && floor != timed->end()) {
    const double mb = static_cast<double>(kFileBytes) / 1e6;
    std::printf("\nNemotron download of a %.0f MB file:\n", mb);
    std::printf("  over loopback HTTPS : %8.1f ms  (%.0f MB/s)\n", download->second, mb / (download->second / 1000.0));
    std::printf("  write + hash floor  : %8.1f ms  (%.0f MB/s)\n", floor->second, mb / (floor->second / 1000.0));
  }
  return 0;
}
