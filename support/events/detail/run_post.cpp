#include "support/events/detail/run_post.h"

#include <exception>

#include "support/base/panic.h"

namespace support::detail {

namespace {

// Reports a foreign exception as a panic that names the posted work, then swallows that panic.
void report_foreign(const std::string& text) {
  try {
    panic(text);
  } catch (const Panic&) {
  }
}

}  // namespace

bool run_post(const std::string& label, const std::function<void()>& work) {
  try {
    work();
    return true;
  } catch (const Panic&) {
    return false;  // its hook already ran when it was raised
  } catch (const std::exception& e) {
    report_foreign("posted work '" + label + "' threw: " + e.what());
  } catch (...) {
    report_foreign("posted work '" + label + "' threw an exception that is not a std::exception");
  }
  return false;
}

}  // namespace support::detail
