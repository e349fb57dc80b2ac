#include "support/base/spawn_thread.h"

#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <mutex>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "support/base/text.h"

namespace support {

namespace {

// Linux keeps at most 15 bytes of a thread's name (16 with the terminating zero).
constexpr std::size_t kOsThreadNameBytes = 15;

thread_local std::optional<std::string> this_thread_name;

}  // namespace

struct ThreadHandle::State {
  std::string name;
  pthread_t thread{};
  bool joinable = false;
  // Written by the thread before it ends; read after pthread_join, which orders the two.
  std::optional<PanicInfo> panicked;
};

namespace {

struct StartArgs {
  std::shared_ptr<ThreadHandle::State> state;
  std::function<void()> body;
};

void* thread_main(void* raw) {
  std::unique_ptr<StartArgs> args(static_cast<StartArgs*>(raw));
  this_thread_name = args->state->name;
  std::string os_name(cut_to_bytes(args->state->name, kOsThreadNameBytes));
  pthread_setname_np(pthread_self(), os_name.c_str());
  try {
    args->body();
  } catch (...) {
    try {
      args->state->panicked = panic_info_from_current_exception();
    } catch (...) {
      // Out of memory while reporting: the thread still ends quietly rather than taking the
      // process down.
      args->state->panicked.emplace();
    }
  }
  // The body's captures are released on this thread, before join() returns.
  args->body = nullptr;
  return nullptr;
}

}  // namespace

std::string ThreadPanicked::display() const {
  std::string what = info.payload ? *info.payload : "at " + info.location.display();
  return fmt::format("thread '{}' panicked: {}", info.thread_name, what);
}

ThreadHandle::ThreadHandle() = default;
ThreadHandle::ThreadHandle(std::shared_ptr<State> state) : state_(std::move(state)) {}
ThreadHandle::ThreadHandle(ThreadHandle&& other) noexcept = default;

ThreadHandle& ThreadHandle::operator=(ThreadHandle&& other) noexcept {
  if (this != &other) {
    if (joinable()) pthread_detach(state_->thread);
    state_ = std::move(other.state_);
  }
  return *this;
}

ThreadHandle::~ThreadHandle() {
  if (joinable()) pthread_detach(state_->thread);
}

bool ThreadHandle::joinable() const { return state_ && state_->joinable; }

std::expected<void, ThreadPanicked> ThreadHandle::join() {
  if (!joinable()) panic("join() called on a thread handle that is not joinable");
  if (pthread_equal(state_->thread, pthread_self())) {
    panic(fmt::format("thread '{}' tried to join itself", state_->name));
  }
  int rc = pthread_join(state_->thread, nullptr);
  if (rc != 0) panic(fmt::format("joining thread '{}' failed: {}", state_->name, std::strerror(rc)));
  state_->joinable = false;
  if (state_->panicked) return std::unexpected(ThreadPanicked{std::move(*state_->panicked)});
  return {};
}

const std::string& ThreadHandle::name() const {
  static const std::string none;
  return state_ ? state_->name : none;
}

ThreadHandle spawn_thread(std::string name, std::function<void()> body, ThreadOptions options) {
  auto state = std::make_shared<ThreadHandle::State>();
  state->name = std::move(name);

  pthread_attr_t attr;
  pthread_attr_init(&attr);
  if (options.stack_size != 0) {
    // Round up to whole pages and to the system minimum, which pthread_attr_setstacksize demands.
    auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    std::size_t size = std::max<std::size_t>(options.stack_size, PTHREAD_STACK_MIN);
    size = (size + page - 1) / page * page;
    int rc = pthread_attr_setstacksize(&attr, size);
    if (rc != 0) {
      pthread_attr_destroy(&attr);
      panic(fmt::format("cannot give thread '{}' a stack of {} bytes: {}", state->name, options.stack_size,
                        std::strerror(rc)));
    }
  }
  auto args = std::make_unique<StartArgs>(StartArgs{state, std::move(body)});
  int rc = pthread_create(&state->thread, &attr, thread_main, args.get());
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    panic(fmt::format("failed to spawn thread '{}': {}", state->name, std::strerror(rc)));
  }
  args.release();  // now owned by the new thread
  state->joinable = true;
  return ThreadHandle(std::move(state));
}

const std::string& current_thread_name() {
  static const std::string main_name = "main";
  static const std::string unnamed = "<unnamed>";
  if (this_thread_name) return *this_thread_name;
  // On Linux the first thread's id is the process id.
  return gettid() == getpid() ? main_name : unnamed;
}

}  // namespace support
