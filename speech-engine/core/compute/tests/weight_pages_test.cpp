// Faulting in a weights block ahead of its read, on huge pages while they come cheap.
#include "speech-engine/core/compute/weight_pages.h"

#include "ggml-compat/tests/helpers/huge_page_advice.h"

#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace transcribe {

namespace {

constexpr std::size_t kHuge = std::size_t{2} << 20;

TEST(HugePageBudget, TakesHugePagesWhileTheyCostNoMoreThanSmallOnes) {
  struct Case {
    const char* name;
    double small_ms;
    std::vector<double> huge_ms;  // what each huge page costs, in the order they come
    std::size_t taken;
  };
  const Case cases[] = {
      {"all cheap", 1.0, {0.2, 0.1, 0.2, 0.1, 0.2}, 5},
      {"all dear: only the first is tried", 1.0, {8.0, 8.0, 8.0}, 1},
      {"dear after a cheap run, until the run's savings are spent", 1.0, {0.1, 0.1, 0.1, 0.1, 3.0, 3.0, 3.0}, 6},
      {"one hiccup is paid for by the pages before it", 1.0, {0.2, 0.2, 0.2, 0.2, 2.5, 0.2, 0.2}, 7},
      {"no cheaper than small pages: taken", 0.5, {0.5, 0.5, 0.5}, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HugePageBudget budget(c.small_ms);
    std::size_t taken = 0;
    for (double ms : c.huge_ms) {
      if (!budget.affords_next()) {
        break;
      }
      budget.took(ms);
      ++taken;
    }
    EXPECT_EQ(taken, c.taken);
  }
}

// A fresh anonymous block of `pages` whole huge pages, unmapped when the test ends.
class FreshBlock {
 public:
  explicit FreshBlock(std::size_t pages) : bytes_(pages * kHuge + kHuge) {
    void* mapped = mmap(nullptr, bytes_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    mapping_ = mapped == MAP_FAILED ? nullptr : static_cast<char*>(mapped);
  }
  ~FreshBlock() {
    if (mapping_ != nullptr) {
      munmap(mapping_, bytes_);
    }
  }
  FreshBlock(const FreshBlock&) = delete;
  FreshBlock& operator=(const FreshBlock&) = delete;

  // The first huge-page boundary inside the mapping.
  char* base() const {
    const auto at = reinterpret_cast<std::uintptr_t>(mapping_);
    return reinterpret_cast<char*>((at + kHuge - 1) / kHuge * kHuge);
  }

 private:
  std::size_t bytes_;
  char* mapping_ = nullptr;
};

// Whether every 4 KiB page of [at, at + bytes) is in memory.
bool resident(const char* at, std::size_t bytes) {
  const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  std::vector<unsigned char> in(bytes / page);
  if (mincore(const_cast<char*>(at), bytes, in.data()) != 0) {
    return false;
  }
  for (unsigned char flag : in) {
    if ((flag & 1) == 0) {
      return false;
    }
  }
  return true;
}

bool can_populate_ahead() {
#ifdef MADV_POPULATE_WRITE
  FreshBlock probe(1);
  return madvise(probe.base(), kHuge, MADV_POPULATE_WRITE) == 0;
#else
  return false;
#endif
}

// The first whole page goes on small pages (it times them), then a run of advised pages is faulted
// in, and every page after that run is left untouched and unadvised for the read.
TEST(WeightPages, FaultsInTheFirstPagesAndLeavesTheRestToTheRead) {
  if (!can_populate_ahead()) {
    GTEST_SKIP() << "this system cannot fault memory in ahead";
  }
  constexpr std::size_t kPages = 6;
  FreshBlock block(kPages);
  char* base = block.base();
  // Offset by a few bytes, as a buffer's base may be: only whole pages inside count.
  const WeightPages got = populate_weight_pages(base - 64, kPages * kHuge + 64);
  ASSERT_EQ(got.pages, kPages);
  ASSERT_GE(got.advised, 1u);
  ASSERT_LE(got.advised, kPages - 1);
  EXPECT_TRUE(resident(base, kHuge));
  EXPECT_FALSE(ggml_test::advised_for_huge_pages(base));
  for (std::size_t i = 1; i < kPages; ++i) {
    SCOPED_TRACE(i);
    const char* page = base + i * kHuge;
    const bool in_run = i <= got.advised;
    EXPECT_EQ(ggml_test::advised_for_huge_pages(page), in_run);
    if (in_run) {
      EXPECT_TRUE(resident(page, kHuge));
    } else {
      EXPECT_FALSE(resident(page, kHuge));
    }
  }
  for (std::size_t i = 0; i < kPages * kHuge; i += 4096) {
    ASSERT_EQ(base[i], 0) << i;
  }
}

TEST(WeightPages, LeavesABlockOfUnderTwoWholePagesAlone) {
  FreshBlock block(2);
  char* base = block.base();
  const WeightPages got = populate_weight_pages(base + 4096, 2 * kHuge - 4096);
  EXPECT_EQ(got.advised, 0u);
  EXPECT_FALSE(resident(base + kHuge, kHuge));
  EXPECT_FALSE(ggml_test::advised_for_huge_pages(base + kHuge));
  EXPECT_EQ(populate_weight_pages(nullptr, 8 * kHuge).advised, 0u);
}

}  // namespace

}  // namespace transcribe
