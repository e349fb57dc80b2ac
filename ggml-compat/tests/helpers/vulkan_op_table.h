// The Vulkan op tables' shared parts: a case (a graph builder, its tolerances, the CPU's own
// way to the result where it differs), the tolerances by kind of result, input patterns, and the
// fixture whose one test runs a case on the Vulkan device and on the CPU kernels.
#pragma once

#include "ggml-backend.h"
#include "ggml.h"

#include <gtest/gtest.h>

#include "ggml-compat/tests/helpers/backend_op_harness.h"
#include "ggml-compat/tests/helpers/owned_handles.h"
#include "ggml-compat/tests/helpers/vulkan_device.h"

#include <cmath>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

namespace ggml_test {

struct VulkanOpCase {
  std::string name;
  OpBuilder build;
  double abs_tol;
  double rel_tol;
  OpBuilder reference = nullptr;  // the CPU's way to the same result, when not the same graph
};

// Cases print as their names.
inline void PrintTo(const VulkanOpCase& c, std::ostream* os) { *os << c.name; }

inline std::string vulkan_case_name(const ::testing::TestParamInfo<VulkanOpCase>& info) { return info.param.name; }

// Tolerances by result kind: exact conversions and gathers; element-wise F32 arithmetic (a fused
// multiply-add may round once where the CPU rounds twice); transcendental functions; results
// rounded to half precision (one unit in the last place); row reductions and F32 / F16 products,
// summed in another order; products with quantised weights, whose activations the CPU quantises
// too (Q8_0 for Q8_0 weights, Q8_K for Q4_K).
inline constexpr double kExact = 0.0;
inline constexpr double kArithmeticTol = 1e-6;
inline constexpr double kTranscendentalTol = 1e-5;
inline constexpr double kHalfTol = 1e-3;
inline constexpr double kSumTol = 1e-4;
// The CPU quantises each activation to steps of about 1/127 of its block's largest value; over
// K products of weights in [-1, 1] that error grows as sqrt(K).
inline double quantised_activation_tol(int64_t k) { return 6e-3 * std::sqrt(static_cast<double>(k)); }

// Indices into `rows` rows, repeating.
inline std::vector<float> row_indices(size_t n, int rows) {
  std::vector<float> v(n);
  for (size_t i = 0; i < n; ++i) {
    v[i] = static_cast<float>((i * 5 + 3) % static_cast<size_t>(rows));
  }
  return v;
}

// Causal mask over n_kv columns for n_q rows: 0 where visible, -inf after the diagonal.
inline std::vector<float> causal_mask(int64_t n_kv, int64_t n_q) {
  std::vector<float> v;
  for (int64_t q = 0; q < n_q; ++q) {
    for (int64_t k = 0; k < n_kv; ++k) {
      v.push_back(k <= q + (n_kv - n_q) ? 0.0f : -INFINITY);
    }
  }
  return v;
}

// Collects the cases of one table.
class VulkanOpTable {
 public:
  void add(std::string name, OpBuilder build, double abs_tol, double rel_tol, OpBuilder reference = nullptr) {
    cases_.push_back({std::move(name), std::move(build), abs_tol, rel_tol, std::move(reference)});
  }
  std::vector<VulkanOpCase> take() { return std::move(cases_); }

 private:
  std::vector<VulkanOpCase> cases_;
};

inline std::string first_values(const std::vector<double>& values) {
  std::string text;
  for (size_t i = 0; i < values.size() && i < 4; ++i) {
    text += (i > 0 ? ", " : "") + std::to_string(values[i]);
  }
  return text;
}

// Runs the case on the device of `backend` and on the CPU, and compares.
inline void expect_matches_cpu(ggml_backend_t backend, const VulkanOpCase& c) {
  const OpRun run = run_against_cpu(backend, c.build, 1234, c.reference);
  ASSERT_TRUE(run.supported) << "the device refuses " << run.nodes;
  ASSERT_EQ(run.status, GGML_STATUS_SUCCESS) << run.nodes;
  // An exact case still allows nothing: the ratio is then infinite for any difference.
  const double abs_tol = c.abs_tol > 0 ? c.abs_tol : 1e-30;
  const double ratio = worst_error_ratio(run.actual, run.expected, abs_tol, c.rel_tol);
  EXPECT_LE(ratio, 1.0) << run.nodes << "; first elements " << first_values(run.actual) << " against the CPU's "
                        << first_values(run.expected);
}

// Its one test (vulkan_ops_test.cpp) runs the case on the first Vulkan device and on the CPU.
class VulkanOps : public ::testing::TestWithParam<VulkanOpCase> {
 protected:
  void SetUp() override {
    SKIP_WITHOUT_VULKAN_DEVICE();
    backend_.reset(ggml_backend_dev_init(first_vulkan_device(), nullptr));
    ASSERT_NE(backend_, nullptr);
  }

  BackendPtr backend_;
};

}  // namespace ggml_test
