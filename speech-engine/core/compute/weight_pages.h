#pragma once
// Host memory that weights are about to be read into, put on transparent huge pages while they come
// cheap. A huge page the kernel hands out is a free 2 MiB block; where the system reports free
// blocks to a hypervisor (a virtual machine with free page reporting), a block free for a while
// has been given back, and its first touch costs the host a fault per 4 KiB, several times what
// small pages cost (7 to 15 ms against about 1 ms per 2 MiB here), while a block freed moments
// ago costs a tenth of the small pages. Which kind comes next cannot be known, only measured.

#include <cstddef>

namespace transcribe {

// Whether to take the next huge page: yes while the huge pages taken so far have cost, in sum, no
// more than as many 2 MiB of small pages would have. The first is always tried.
class HugePageBudget {
 public:
  explicit HugePageBudget(double small_pages_ms) : small_pages_ms_(small_pages_ms) {}

  bool affords_next() const { return spent_ms_ <= static_cast<double>(taken_) * small_pages_ms_; }
  void took(double ms) {
    spent_ms_ += ms;
    ++taken_;
  }

 private:
  double small_pages_ms_;
  double spent_ms_ = 0;
  std::size_t taken_ = 0;
};

// The whole 2 MiB pages of a block: how many, and how many were advised for huge pages and faulted
// in (each on a huge page where the kernel had one).
struct WeightPages {
  std::size_t pages = 0;
  std::size_t advised = 0;
};

// Faults in the whole 2 MiB pages of [data, data + bytes) ahead of the read: the first on small
// pages, timed, then each one advised for huge pages and faulted in while the budget affords it.
// The pages after the first one it does not afford stay untouched and unadvised, so the read
// faults them in on small pages. Does nothing for a block of fewer than two whole pages, or where
// the system cannot fault memory in ahead (Linux before 5.14) or has no huge pages to advise.
WeightPages populate_weight_pages(void* data, std::size_t bytes);

// A file mapping's whole 2 MiB pages in [data, data + bytes) put on huge folios of the page cache
// (MADV_COLLAPSE), one page at a time while the budget affords it at `page_allowance_ms` each. A
// page the cache already holds on a huge folio costs microseconds; a new folio costs what the
// kernel pays for a fresh 2 MiB block. The result lasts while the file stays cached, for every
// later mapping of it. Does nothing where the kernel cannot collapse file memory.
WeightPages collapse_file_pages(void* data, std::size_t bytes, double page_allowance_ms);

}  // namespace transcribe
