// Does, call by call, what the script named by TOLVANE_FAKE_WHISPER_SCRIPT says, one directive a
// line, top to bottom:
//   log PATH          append the arguments, one a line, then a line "--"
//   pid PATH          append its own pid and a line feed
//   txt PATH          copy PATH to <-of prefix>.txt
//   json PATH         copy PATH to <-of prefix>.json
//   dl TEXT           print TEXT when the arguments hold "-dl"
//   ignore-term       ignore SIGTERM from here on
//   grandchild PATH   start a process that sleeps until killed and write its pid to PATH
//   hang              sleep until killed
//   raise N           end by signal N
//   exit N            end with code N
// Without a script it exits 0 and writes nothing.

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace {

bool copy_file(const std::string& from, const std::string& to) {
  std::ifstream in(from, std::ios::binary);
  std::ofstream out(to, std::ios::binary | std::ios::trunc);
  if (!in || !out) return false;
  out << in.rdbuf();
  return static_cast<bool>(out);
}

[[noreturn]] void sleep_until_killed() {
  for (;;) pause();
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string prefix;
  bool detect_language = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "-of" && i + 1 < args.size()) prefix = args[i + 1];
    if (args[i] == "-dl") detect_language = true;
  }
  const char* script_path = std::getenv("TOLVANE_FAKE_WHISPER_SCRIPT");
  if (!script_path) return 0;
  std::ifstream script(script_path);
  if (!script) {
    std::cerr << "fake-whisper-cli: cannot read script " << script_path << "\n";
    return 97;
  }
  std::string line;
  while (std::getline(script, line)) {
    std::istringstream words(line);
    std::string directive;
    words >> directive;
    std::string rest;
    std::getline(words >> std::ws, rest);
    if (directive.empty()) continue;
    if (directive == "log") {
      std::ofstream log(rest, std::ios::app);
      for (const std::string& arg : args) log << arg << "\n";
      log << "--\n";
    } else if (directive == "pid") {
      std::ofstream(rest, std::ios::app) << getpid() << "\n";
    } else if (directive == "txt" || directive == "json") {
      if (!copy_file(rest, prefix + "." + directive)) return 98;
    } else if (directive == "dl") {
      if (detect_language) std::cout << rest << std::endl;
    } else if (directive == "ignore-term") {
      signal(SIGTERM, SIG_IGN);
    } else if (directive == "grandchild") {
      pid_t pid = fork();
      if (pid == 0) {
        signal(SIGTERM, SIG_IGN);
        sleep_until_killed();
      }
      std::ofstream(rest) << pid << "\n";
    } else if (directive == "hang") {
      sleep_until_killed();
    } else if (directive == "raise") {
      signal(std::atoi(rest.c_str()), SIG_DFL);
      raise(std::atoi(rest.c_str()));
    } else if (directive == "exit") {
      return std::atoi(rest.c_str());
    } else {
      std::cerr << "fake-whisper-cli: unknown directive " << directive << "\n";
      return 99;
    }
  }
  return 0;
}
