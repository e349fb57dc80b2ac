// The program's sentences (errors the pages show, log lines the logs view shows) speak of the
// Linux desktop the program runs on: none names a facility, place or key of another system.

#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Words of other systems that are false on Linux: Windows audio, hook and input calls, the names
// of its places, and the macOS key symbols.
const std::regex kLinuxWordsForeign(
    R"(WASAPI|GetDefaultAudioEndpoint|GetMixFormat|IAudio\w*Client|WH_KEYBOARD_LL|SetWindowsHookEx|SendInput|Win32|)"
    R"(WebView2|)"
    R"(UI Automation|HKEY_|\bthis PC\b|\bThis PC\b|\bWindows\b|\bmacOS\b|System Settings|Start menu|⌘)");

struct LinuxWordsLiteral {
  int line;
  std::string text;
};

// The string literals of a C++ source, comments and #include lines left out. Raw literals are
// read to their closing delimiter; escapes are kept as written, which is enough to find words.
std::vector<LinuxWordsLiteral> linux_words_literals(const std::string& source) {
  std::vector<LinuxWordsLiteral> found;
  int line = 1;
  std::size_t i = 0;
  auto at = [&](std::size_t k) { return k < source.size() ? source[k] : '\0'; };
  bool line_start = true;
  while (i < source.size()) {
    char c = source[i];
    if (c == '\n') {
      ++line;
      line_start = true;
      ++i;
      continue;
    }
    if (line_start && c == '#') {
      while (i < source.size() && source[i] != '\n') ++i;
      continue;
    }
    if (c != ' ' && c != '\t') line_start = false;
    if (c == '/' && at(i + 1) == '/') {
      while (i < source.size() && source[i] != '\n') ++i;
      continue;
    }
    if (c == '/' && at(i + 1) == '*') {
      i += 2;
      while (i < source.size() && !(source[i] == '*' && at(i + 1) == '/')) {
        if (source[i] == '\n') ++line;
        ++i;
      }
      i += 2;
      continue;
    }
    // A quote after a digit separates digits (48'000); any other opens a character literal.
    if (c == '\'' && !(i > 0 && std::isalnum(static_cast<unsigned char>(source[i - 1])))) {
      ++i;
      while (i < source.size() && source[i] != '\'') i += source[i] == '\\' ? 2 : 1;
      ++i;
      continue;
    }
    if (c == 'R' && at(i + 1) == '"') {
      std::size_t open = source.find('(', i + 2);
      if (open == std::string::npos) break;
      std::string close = ")" + source.substr(i + 2, open - i - 2) + "\"";
      std::size_t end = source.find(close, open + 1);
      if (end == std::string::npos) break;
      std::string text = source.substr(open + 1, end - open - 1);
      found.push_back({line, text});
      for (char t : text) line += t == '\n' ? 1 : 0;
      i = end + close.size();
      continue;
    }
    if (c == '"') {
      std::size_t start = ++i;
      while (i < source.size() && source[i] != '"' && source[i] != '\n') i += source[i] == '\\' ? 2 : 1;
      found.push_back({line, source.substr(start, i - start)});
      ++i;
      continue;
    }
    ++i;
  }
  return found;
}

// "file:line: literal" for each literal holding a word of another system.
std::vector<std::string> linux_words_hits(const std::string& name, const std::string& source) {
  std::vector<std::string> hits;
  for (const LinuxWordsLiteral& literal : linux_words_literals(source)) {
    if (std::regex_search(literal.text, kLinuxWordsForeign)) {
      hits.push_back(name + ":" + std::to_string(literal.line) + ": " + literal.text);
    }
  }
  return hits;
}

TEST(LinuxWords, TheScanFindsForeignWordsInLiteralsOnly) {
  struct Case {
    const char* name;
    const char* source;
    std::vector<std::string> hits;
  };
  const Case cases[] = {
      {"an error sentence",
       "return fail(\"WASAPI loopback open failed: {}\");",
       {"f:1: WASAPI loopback open failed: {}"}},
      {"a log line on a later line",
       "int a;\nlog(\"[hotkey] WH_KEYBOARD_LL installed\");",
       {"f:2: [hotkey] WH_KEYBOARD_LL installed"}},
      {"a raw literal", "auto t = R\"x(on this PC)x\";", {"f:1: on this PC"}},
      {"an escaped quote does not end it", "f(\"say \\\"hi\\\" to Windows\");", {"f:1: say \\\"hi\\\" to Windows"}},
      {"comments are the developer's", "// WASAPI here\n/* SendInput\n there */ f(\"fine\");", {}},
      {"includes are paths", "#include \"platform/windows/Windows.h\"\nf(\"ok\");", {}},
      {"a word inside another is not the word", "f(\"WindowsXYZ and macOSX\");", {}},
      {"digit separators are no quotes", "int rate = 48'000; f(\"Windows\");", {"f:1: Windows"}},
      {"the Linux forms", "f(\"system audio loopback open failed: {}\"); f(\"keyboard hook installed\");", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(linux_words_hits("f", c.source), c.hits) << c.name;
}

TEST(LinuxWords, TheProgramsSentencesNameNoOtherSystem) {
  const std::filesystem::path root = TOLVANE_SOURCE_DIR;
  // The desktop program and the libraries whose sentences reach its pages and logs.
  const char* folders[] = {"desktop",   "hotkey",   "paster", "recorder", "platform",
                           "asr-cloud", "asr-core", "core",   "support",  "gpu-worker"};
  std::vector<std::string> hits;
  std::size_t files = 0;
  for (const char* folder : folders) {
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root / folder)) {
      if (!entry.is_regular_file()) continue;
      const std::filesystem::path& path = entry.path();
      if (path.extension() != ".cpp" && path.extension() != ".h") continue;
      const std::string relative = std::filesystem::relative(path, root).string();
      // Tests and fakes name the words they check and the system they stand in for.
      if (relative.find("/tests/") != std::string::npos || relative.find("/testing/") != std::string::npos ||
          relative.find("/fake/") != std::string::npos) {
        continue;
      }
      std::ifstream in(path, std::ios::binary);
      std::stringstream text;
      text << in.rdbuf();
      for (std::string& hit : linux_words_hits(relative, text.str())) hits.push_back(std::move(hit));
      ++files;
    }
  }
  // The tree was read, not skipped.
  EXPECT_GT(files, 100u);
  EXPECT_EQ(hits, std::vector<std::string>{});
}

}  // namespace
