// The cloud speech service's answers: the first two bytes are the status (100 to 699), the rest
// the body. Whatever the service sends back, the key the request carried never reaches the text
// the user and the log are shown, and a successful answer is the transcription it holds.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "asr-cloud/deepinfra.h"
#include "fuzz/fuzz_support.h"

namespace {

constexpr std::string_view kKey = "Zq4Rk9TfuzzKey7Hn2Lw5Xc8Vb1";

}  // namespace

FUZZ_ENTRY(cloud_speech)(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const int status = 100 + (data[0] | (data[1] << 8)) % 600;
  const std::string_view body = tolvane_fuzz::as_text(data + 2, size - 2);
  const auto answer = asr_cloud::read_deepinfra_answer(status, body, kKey);
  if (answer) {
    FUZZ_CHECK(status >= 200 && status <= 299);
    return 0;
  }
  FUZZ_CHECK(answer.error().text().find(kKey) == std::string::npos);
  FUZZ_CHECK(answer.error().display().find(kKey) == std::string::npos);
  return 0;
}
