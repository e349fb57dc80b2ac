// whisper-cli's command line: the input is the arguments, one per NUL-separated piece, or (when
// it begins with '@') an argument file holding them. The file's words parse exactly as the same
// words given on the command line; a run that goes on has every option's value in place.

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "whisper-compat/cli/cli_args.h"

namespace {

std::FILE* null_stream() {
  static std::FILE* stream = std::fopen("/dev/null", "w");
  FUZZ_CHECK(stream != nullptr);
  return stream;
}

struct Parsed {
  whisper_cli::ParseOutcome outcome;
  whisper_cli::CliParams params;
};

Parsed parse(const std::vector<std::string>& args) {
  Parsed parsed;
  parsed.outcome = whisper_cli::parse_args(args, parsed.params, null_stream());
  return parsed;
}

void check_same(const Parsed& a, const Parsed& b) {
  FUZZ_CHECK(a.outcome.exit_status == b.outcome.exit_status);
  if (a.outcome.exit_status) return;
  FUZZ_CHECK(a.params.inputs == b.params.inputs);
  FUZZ_CHECK(a.params.output_names == b.params.output_names);
  FUZZ_CHECK(a.params.model == b.params.model);
  FUZZ_CHECK(a.params.language == b.params.language);
  FUZZ_CHECK(a.params.prompt == b.params.prompt);
  FUZZ_CHECK(a.params.n_threads == b.params.n_threads);
  FUZZ_CHECK(a.params.beam_size == b.params.beam_size);
  FUZZ_CHECK(a.params.output_json == b.params.output_json);
}

}  // namespace

FUZZ_ENTRY(whisper_cli_args)(const std::uint8_t* data, std::size_t size) {
  static tolvane_fuzz::ScratchFile file;
  const std::string_view input = tolvane_fuzz::as_text(data, size);
  if (input.starts_with('@')) {
    file.set(input.substr(1));
    const Parsed from_file = parse({"whisper-cli", "@" + file.path().string()});
    std::vector<std::string> words = {"whisper-cli"};
    std::istringstream in{std::string(input.substr(1))};
    for (std::string word; in >> word;) words.push_back(word);
    // A single word that is itself an argument file would be opened again.
    if (words.size() == 2 && words[1].starts_with('@')) return 0;
    check_same(from_file, parse(words));
    return 0;
  }
  std::vector<std::string> args = {"whisper-cli"};
  std::string_view rest = input;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\0');
    args.emplace_back(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
  }
  if (args.size() == 2 && args[1].starts_with('@')) return 0;  // a path on this machine
  const Parsed parsed = parse(args);
  if (parsed.outcome.exit_status) return 0;
  for (const unsigned char c : parsed.params.language) FUZZ_CHECK(std::tolower(c) == c);
  return 0;
}
