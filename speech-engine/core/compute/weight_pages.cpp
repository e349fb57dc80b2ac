/*
 * Readies whole 2 MiB pages with madvise and lets measured time decide how far to go. Both entry
 * points round the given range inward, then walk it upward page by page, reporting the time of
 * each step to a HugePageBudget that can end the walk. One faults in memory that is about to be
 * written and takes its price from the first page; the other collapses file pages against a price
 * the caller sets.
 */
#include "speech-engine/core/compute/weight_pages.h"

#include <sys/mman.h>

#include <cerrno>
#include <chrono>
#include <cstdint>

namespace transcribe {

namespace {

constexpr std::uintptr_t kHugePageBytes = std::uintptr_t{2} << 20;

// Linux's MADV_COLLAPSE (6.1), which the C library's headers here do not name yet; an older kernel
// answers EINVAL.
#ifdef MADV_COLLAPSE
constexpr int kMadvCollapse = MADV_COLLAPSE;
#else
constexpr int kMadvCollapse = 25;
#endif

// Milliseconds to fault in [at, at + bytes) for writing, or a negative value when the system
// cannot.
double populate_ms(std::uintptr_t at, std::size_t bytes) {
#ifdef MADV_POPULATE_WRITE
  const auto start = std::chrono::steady_clock::now();
  if (madvise(reinterpret_cast<void*>(at), bytes, MADV_POPULATE_WRITE) != 0) {
    return -1;
  }
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
#else
  (void)at;
  (void)bytes;
  return -1;
#endif
}

}  // namespace

WeightPages populate_weight_pages(void* data, std::size_t bytes) {
  WeightPages result;
#ifdef MADV_HUGEPAGE
  const auto begin = reinterpret_cast<std::uintptr_t>(data);
  // The start rounds up and the end rounds down, so neighbouring memory is never touched: a block
  // at 3 MiB of 6 MiB gives 4 to 8 MiB, two pages.
  const std::uintptr_t first = (begin + kHugePageBytes - 1) / kHugePageBytes * kHugePageBytes;
  const std::uintptr_t end = (begin + bytes) / kHugePageBytes * kHugePageBytes;
  if (data == nullptr || end <= first || end - first < 2 * kHugePageBytes) {
    return result;
  }
  result.pages = (end - first) / kHugePageBytes;
  const double small_pages_ms = populate_ms(first, kHugePageBytes);
  if (small_pages_ms < 0) {
    return result;
  }
  // With small pages at 1 ms, four huge pages of 0.1 ms and one of 3 ms spend 3.4 of 5 ms, so a
  // sixth is tried.
  HugePageBudget budget(small_pages_ms);
  for (std::uintptr_t at = first + kHugePageBytes; at < end && budget.affords_next(); at += kHugePageBytes) {
    // The advice must come before the fault, since the fault is what picks the page size.
    if (madvise(reinterpret_cast<void*>(at), kHugePageBytes, MADV_HUGEPAGE) != 0) {
      return result;
    }
    const double ms = populate_ms(at, kHugePageBytes);
    if (ms < 0) {
      return result;
    }
    budget.took(ms);
    ++result.advised;
  }
#else
  (void)data;
  (void)bytes;
#endif
  return result;
}

WeightPages collapse_file_pages(void* data, std::size_t bytes, double page_allowance_ms) {
  WeightPages result;
  const auto begin = reinterpret_cast<std::uintptr_t>(data);
  const std::uintptr_t first = (begin + kHugePageBytes - 1) / kHugePageBytes * kHugePageBytes;
  const std::uintptr_t end = (begin + bytes) / kHugePageBytes * kHugePageBytes;
  if (data == nullptr || end <= first) {
    return result;
  }
  result.pages = (end - first) / kHugePageBytes;
  HugePageBudget budget(page_allowance_ms);
  for (std::uintptr_t at = first; at < end && budget.affords_next(); at += kHugePageBytes) {
    const auto start = std::chrono::steady_clock::now();
    const int status = madvise(reinterpret_cast<void*>(at), kHugePageBytes, kMadvCollapse);
    // Failed calls are charged too, so a run of slow failures also ends the walk.
    budget.took(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    if (status == 0) {
      ++result.advised;
    } else if (errno == EINVAL) {
      break;  // no file huge pages here (or no MADV_COLLAPSE at all)
    }
  }
  return result;
}

}  // namespace transcribe
