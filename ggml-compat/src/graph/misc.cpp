// Small free-standing entry points: status text, clock, file opening, GUIDs.
#include "ggml.h"

#include <cstdio>
#include <cstring>
#include <ctime>

extern "C" {

// Holds small helpers that share no state: status texts, time readings, a null-checked file open
// and a GUID comparison.
const char* ggml_status_to_string(enum ggml_status status) {
  switch (status) {
    case GGML_STATUS_ALLOC_FAILED: return "GGML status: error (failed to allocate memory)";
    case GGML_STATUS_FAILED: return "GGML status: error (operation failed)";
    case GGML_STATUS_SUCCESS: return "GGML status: success";
    case GGML_STATUS_ABORTED: return "GGML status: warning (operation aborted)";
  }
  return "GGML status: unknown";
}

void ggml_time_init(void) {
  // the monotonic clock needs no set-up
}

int64_t ggml_time_ms(void) {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  // Whole milliseconds, fraction dropped: 2 s and 345,678,901 ns give 2345.
  return static_cast<int64_t>(ts.tv_sec) * 1000 + static_cast<int64_t>(ts.tv_nsec) / 1000000;
}

int64_t ggml_time_us(void) {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000 + static_cast<int64_t>(ts.tv_nsec) / 1000;
}

// clock() counts processor time used by the process, not elapsed time, so it cannot be compared
// with the monotonic readings above.
int64_t ggml_cycles(void) { return static_cast<int64_t>(clock()); }

// POSIX fixes CLOCKS_PER_SEC at one million, which makes this 1000.
int64_t ggml_cycles_per_ms(void) { return CLOCKS_PER_SEC / 1000; }

FILE* ggml_fopen(const char* fname, const char* mode) {
  // Passing null on to fopen would be undefined, so it is reported as a failed open.
  if (fname == nullptr || mode == nullptr) {
    return nullptr;
  }
  return std::fopen(fname, mode);
}

bool ggml_guid_matches(ggml_guid_t guid_a, ggml_guid_t guid_b) {
  return std::memcmp(guid_a, guid_b, sizeof(ggml_guid)) == 0;
}

}  // extern "C"
