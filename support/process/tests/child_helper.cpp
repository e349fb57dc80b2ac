// A child for the process tests, scripted by its arguments: each step runs in order.
//
//   exit N            exit with code N
//   hang              block until killed (gives up after a bound, exiting 99, so that a child
//                     a crashed test left behind does not live on)
//   ignore-term       ignore SIGTERM from here on
//   echo-frames       copy frames (4-byte little-endian length, then the bytes) from standard
//                     input back to standard output, until the input ends
//   flood N           write N bytes to standard output and N to standard error, interleaved
//                     (output byte i is 'a' + i % 26, error byte i is 'A' + i % 26)
//   spawn-grandchild  fork a grandchild that hangs; print its pid and a newline
//   spawn-detached-grandchild
//                     the same, but the grandchild moves to a session (and group) of its own
//   print-env NAME    print the variable's value, or "<unset>", and a newline
//   pwd               print the working folder and a newline
//   print-ids         print "<pid> <process group>" and a newline
//   print-umask       print the file-creation mask in octal and a newline
//   args ...          print every remaining argument followed by a NUL byte; ends the script
//   write-out TEXT    write TEXT to standard output
//   write-err TEXT    write TEXT to standard error
//   read-stdin        read standard input to its end
//   close-stdin       close standard input
//   raise N           end by signal N
//   print-fds         print the open descriptor numbers, blank-separated, and a newline
//
// The script ends with exit code 0 unless a step ends it otherwise.

#include <dirent.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr auto kHangBound = std::chrono::seconds(120);

void write_fully(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    ssize_t written = ::write(fd, data, size);
    if (written < 0) {
      if (errno == EINTR) continue;
      std::_Exit(70);
    }
    data += written;
    size -= static_cast<std::size_t>(written);
  }
}

void print(int fd, const std::string& text) { write_fully(fd, text.data(), text.size()); }

// Fills `out` with `size` bytes; false at a clean end of input before the first byte.
bool read_fully(char* out, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    ssize_t got = ::read(STDIN_FILENO, out + done, size - done);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) std::_Exit(71);
    if (got == 0) {
      if (done == 0) return false;
      std::_Exit(72);  // input ended inside a frame
    }
    done += static_cast<std::size_t>(got);
  }
  return true;
}

[[noreturn]] void hang() {
  auto until = std::chrono::steady_clock::now() + kHangBound;
  while (std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  std::_Exit(99);
}

void echo_frames() {
  for (;;) {
    unsigned char prefix[4];
    if (!read_fully(reinterpret_cast<char*>(prefix), 4)) return;
    std::uint32_t length =
        prefix[0] | (prefix[1] << 8) | (prefix[2] << 16) | (static_cast<std::uint32_t>(prefix[3]) << 24);
    std::vector<char> body(length);
    if (length > 0 && !read_fully(body.data(), length)) std::_Exit(72);
    write_fully(STDOUT_FILENO, reinterpret_cast<char*>(prefix), 4);
    write_fully(STDOUT_FILENO, body.data(), body.size());
  }
}

void flood(std::size_t total) {
  constexpr std::size_t kChunk = 4096;
  std::string out_chunk;
  std::string err_chunk;
  for (std::size_t at = 0; at < total; at += kChunk) {
    std::size_t size = std::min(kChunk, total - at);
    out_chunk.resize(size);
    err_chunk.resize(size);
    for (std::size_t i = 0; i < size; ++i) {
      out_chunk[i] = static_cast<char>('a' + (at + i) % 26);
      err_chunk[i] = static_cast<char>('A' + (at + i) % 26);
    }
    print(STDOUT_FILENO, out_chunk);
    print(STDERR_FILENO, err_chunk);
  }
}

void print_fds() {
  DIR* folder = ::opendir("/proc/self/fd");
  if (folder == nullptr) std::_Exit(73);
  int own = ::dirfd(folder);
  std::string line;
  while (dirent* entry = ::readdir(folder)) {
    if (entry->d_name[0] == '.') continue;
    int fd = std::atoi(entry->d_name);
    if (fd == own) continue;
    if (!line.empty()) line += ' ';
    line += entry->d_name;
  }
  ::closedir(folder);
  print(STDOUT_FILENO, line + "\n");
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> steps(argv + 1, argv + argc);
  auto next = [&](std::size_t& i) -> const std::string& {
    if (i + 1 >= steps.size()) std::_Exit(64);  // a step is missing its value
    return steps[++i];
  };
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const std::string& step = steps[i];
    if (step == "exit") {
      std::_Exit(std::atoi(next(i).c_str()));
    } else if (step == "hang") {
      hang();
    } else if (step == "ignore-term") {
      ::signal(SIGTERM, SIG_IGN);
    } else if (step == "echo-frames") {
      echo_frames();
    } else if (step == "flood") {
      flood(std::strtoull(next(i).c_str(), nullptr, 10));
    } else if (step == "spawn-grandchild" || step == "spawn-detached-grandchild") {
      pid_t pid = ::fork();
      if (pid < 0) std::_Exit(74);
      if (pid == 0) {
        if (step == "spawn-detached-grandchild" && ::setsid() < 0) std::_Exit(77);
        hang();
      }
      print(STDOUT_FILENO, std::to_string(pid) + "\n");
    } else if (step == "print-env") {
      const char* value = std::getenv(next(i).c_str());
      print(STDOUT_FILENO, std::string(value != nullptr ? value : "<unset>") + "\n");
    } else if (step == "pwd") {
      char folder[4096];
      if (::getcwd(folder, sizeof folder) == nullptr) std::_Exit(75);
      print(STDOUT_FILENO, std::string(folder) + "\n");
    } else if (step == "print-ids") {
      print(STDOUT_FILENO, std::to_string(::getpid()) + " " + std::to_string(::getpgrp()) + "\n");
    } else if (step == "print-umask") {
      const mode_t mask = ::umask(0);
      ::umask(mask);
      char text[16];
      std::snprintf(text, sizeof text, "%o\n", static_cast<unsigned>(mask));
      print(STDOUT_FILENO, text);
    } else if (step == "args") {
      for (std::size_t j = i + 1; j < steps.size(); ++j)
        write_fully(STDOUT_FILENO, steps[j].c_str(), steps[j].size() + 1);
      return 0;
    } else if (step == "write-out") {
      print(STDOUT_FILENO, next(i));
    } else if (step == "write-err") {
      print(STDERR_FILENO, next(i));
    } else if (step == "read-stdin") {
      char buffer[4096];
      while (::read(STDIN_FILENO, buffer, sizeof buffer) > 0) {
      }
    } else if (step == "close-stdin") {
      ::close(STDIN_FILENO);
    } else if (step == "raise") {
      int signal = std::atoi(next(i).c_str());
      rlimit no_core{0, 0};
      ::setrlimit(RLIMIT_CORE, &no_core);
      ::signal(signal, SIG_DFL);
      ::raise(signal);
      std::_Exit(76);
    } else if (step == "print-fds") {
      print_fds();
    } else {
      print(STDERR_FILENO, "child_helper: unknown step " + step + "\n");
      return 64;
    }
  }
  return 0;
}
