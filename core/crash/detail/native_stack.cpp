#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>

#include <cstdint>
#include <cstdlib>
#include <memory>

#include "core/crash/stack_capture.h"

namespace hesk::core {

namespace {

// Deep enough for the program's own call chains; deeper frames add nothing to a report.
constexpr int kMaxFrames = 64;
// This function itself.
constexpr int kOwnFrames = 1;

std::optional<std::string> symbol_name(void* address) {
  Dl_info info{};
  if (dladdr(address, &info) == 0 || info.dli_sname == nullptr) return std::nullopt;
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> demangled(abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &status),
                                                        &std::free);
  if (status == 0 && demangled) return std::string(demangled.get());
  return std::string(info.dli_sname);
}

}  // namespace

std::vector<StackFrame> capture_native_stack() {
  void* addresses[kMaxFrames];
  int count = ::backtrace(addresses, kMaxFrames);
  std::vector<StackFrame> frames;
  for (int i = count - 1; i >= kOwnFrames; --i) {
    StackFrame frame;
    frame.instruction_addr = reinterpret_cast<std::uintptr_t>(addresses[i]);
    frame.function = symbol_name(addresses[i]);
    frames.push_back(std::move(frame));
  }
  return frames;
}

}  // namespace hesk::core
