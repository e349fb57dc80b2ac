// The session's abort callback inside graphs on a back end that takes it: asked only while a run of
// that session holds the computing thread, a stop ends the graph and holds for the rest of the run,
// and the back ends compute as before once the run is over.
#include "speech-engine/core/compute/backend_abort.h"
#include "speech-engine/core/compute/backend_set.h"
#include "speech-engine/core/model/session.h"
#include "speech-engine/families/stub/stub_family.h"

#include "ggml-alloc.h"
#include "ggml-backend.h"

#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>

namespace transcribe {

namespace {

constexpr int kChain = 24;    // nodes of the test graph, so a stop can land well inside it
constexpr int kWidth = 8192;  // above the size the CPU computes a run of nodes in one step

// Counts its calls and says stop from call `stop_at` on (never when 0).
struct CountingStop {
  int calls = 0;
  int stop_at = 0;

  static bool ask(void* data) {
    auto* self = static_cast<CountingStop*>(data);
    ++self->calls;
    return self->stop_at > 0 && self->calls >= self->stop_at;
  }
};

// y = x + x + ... (kChain additions) on the set's primary back end; y[i] = (kChain + 1) * x[i].
class ChainGraph {
 public:
  explicit ChainGraph(ggml_backend_t backend) : backend_(backend) {
    context_ =
        ggml_init(ggml_init_params{ggml_tensor_overhead() * (kChain + 2) + ggml_graph_overhead(), nullptr, true});
    x_ = ggml_new_tensor_1d(context_, GGML_TYPE_F32, kWidth);
    ggml_tensor* y = x_;
    for (int i = 0; i < kChain; ++i) {
      y = ggml_add(context_, y, x_);
    }
    y_ = y;
    graph_ = ggml_new_graph(context_);
    ggml_build_forward_expand(graph_, y_);
    buffer_ = ggml_backend_alloc_ctx_tensors(context_, backend_);
  }
  ~ChainGraph() {
    ggml_backend_buffer_free(buffer_);
    ggml_free(context_);
  }
  ChainGraph(const ChainGraph&) = delete;
  ChainGraph& operator=(const ChainGraph&) = delete;

  bool ready() const { return buffer_ != nullptr; }

  // Computes with x[i] = i and answers the status; `right` tells whether y came out as it should.
  ggml_status compute(bool& right) {
    std::vector<float> x(kWidth);
    for (int i = 0; i < kWidth; ++i) x[static_cast<std::size_t>(i)] = static_cast<float>(i);
    ggml_backend_tensor_set(x_, x.data(), 0, sizeof(float) * kWidth);
    std::vector<float> y(kWidth, -1.0f);
    ggml_backend_tensor_set(y_, y.data(), 0, sizeof(float) * kWidth);
    const ggml_status status = ggml_backend_graph_compute(backend_, graph_);
    ggml_backend_tensor_get(y_, y.data(), 0, sizeof(float) * kWidth);
    right = true;
    for (int i = 0; i < kWidth; ++i) {
      right = right && y[static_cast<std::size_t>(i)] == static_cast<float>((kChain + 1) * i);
    }
    return status;
  }

 private:
  ggml_backend_t backend_;
  ggml_context* context_ = nullptr;
  ggml_tensor* x_ = nullptr;
  ggml_tensor* y_ = nullptr;
  ggml_cgraph* graph_ = nullptr;
  ggml_backend_buffer_t buffer_ = nullptr;
};

class BackendAbort : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(transcribe_init_backends(TRANSCRIBE_BACKEND_CPU, 0, "test", set_), TRANSCRIBE_OK);
    graph_ = std::make_unique<ChainGraph>(set_.primary);
    ASSERT_TRUE(graph_->ready());
    session_.abort_callback = &CountingStop::ask;
    session_.abort_user_data = &stop_;
  }

  BackendSet set_;
  std::unique_ptr<ChainGraph> graph_;
  transcribe_session session_;
  CountingStop stop_;
};

TEST_F(BackendAbort, AStopInsideTheGraphEndsItAndHoldsForTheRun) {
  stop_.stop_at = 3;
  bool right = false;
  {
    const BackendAbortScope scope(&session_);
    EXPECT_EQ(graph_->compute(right), GGML_STATUS_ABORTED);
    EXPECT_EQ(stop_.calls, 3) << "asked on until it said stop, then no more";
    EXPECT_FALSE(right) << "the graph stopped before its last node";
    EXPECT_TRUE(session_.aborted);
    // The next graph of the same run stops at once, without asking again.
    EXPECT_EQ(graph_->compute(right), GGML_STATUS_ABORTED);
    EXPECT_EQ(stop_.calls, 3);
  }
  // The run is over: the callback is no longer asked and the back end computes the whole graph.
  EXPECT_EQ(graph_->compute(right), GGML_STATUS_SUCCESS);
  EXPECT_TRUE(right);
  EXPECT_EQ(stop_.calls, 3);
}

TEST_F(BackendAbort, ACallbackThatNeverStopsIsAskedDuringTheGraph) {
  bool right = false;
  {
    const BackendAbortScope scope(&session_);
    EXPECT_EQ(graph_->compute(right), GGML_STATUS_SUCCESS);
  }
  EXPECT_TRUE(right);
  EXPECT_GE(stop_.calls, 2) << "asked while the graph ran, not only around it";
  EXPECT_FALSE(session_.aborted);
}

TEST_F(BackendAbort, OnlyTheThreadOfTheRunAsksItsSession) {
  stop_.stop_at = 1;
  const BackendAbortScope scope(&session_);
  // Another thread computing on the same back ends (another session's run, say) is not stopped by
  // this session's callback. This thread stays idle meanwhile: the back end runs one graph at a time.
  ggml_status status = GGML_STATUS_FAILED;
  bool right = false;
  std::thread other([&] { status = graph_->compute(right); });
  other.join();
  EXPECT_EQ(status, GGML_STATUS_SUCCESS);
  EXPECT_TRUE(right);
  EXPECT_EQ(stop_.calls, 0);
  EXPECT_FALSE(session_.aborted);
}

TEST_F(BackendAbort, TheInnerScopeAsksItsSessionAndTheOuterOneComesBack) {
  transcribe_session inner;
  CountingStop inner_stop;
  inner.abort_callback = &CountingStop::ask;
  inner.abort_user_data = &inner_stop;
  inner_stop.stop_at = 2;
  bool right = false;
  const BackendAbortScope outer_scope(&session_);
  {
    const BackendAbortScope inner_scope(&inner);
    EXPECT_EQ(graph_->compute(right), GGML_STATUS_ABORTED);
  }
  EXPECT_EQ(stop_.calls, 0);
  EXPECT_EQ(inner_stop.calls, 2);
  EXPECT_EQ(graph_->compute(right), GGML_STATUS_SUCCESS);
  EXPECT_TRUE(right);
  EXPECT_GE(stop_.calls, 2);
  EXPECT_FALSE(session_.aborted);
}

// Through the run path: whatever the family makes of a graph that stopped (a failure, or nothing
// at all), the run ends as aborted; a callback that never stops leaves the family's status.
TEST_F(BackendAbort, AStopInsideARunsGraphEndsTheRunAsAborted) {
  const transcribe::testing::StubScope stub;
  std::unique_ptr<transcribe::testing::StubModel> model(transcribe::testing::make_stub_model());
  transcribe::testing::StubSession session;
  session.model = model.get();
  session.abort_callback = &CountingStop::ask;
  session.abort_user_data = &stop_;
  struct Case {
    const char* name;
    int stop_at;
    transcribe_status family_status;
    transcribe_status expected;
  };
  const Case cases[] = {
      {"stop, the family fails", 3, TRANSCRIBE_ERR_GGUF_LOAD, TRANSCRIBE_ERR_ABORTED},
      {"stop, the family passes over it", 3, TRANSCRIBE_OK, TRANSCRIBE_ERR_ABORTED},
      {"stop, the family reports truncation", 3, TRANSCRIBE_ERR_OUTPUT_TRUNCATED, TRANSCRIBE_ERR_ABORTED},
      {"no stop", 0, TRANSCRIBE_OK, TRANSCRIBE_OK},
      {"no stop, the family fails", 0, TRANSCRIBE_ERR_GGUF_LOAD, TRANSCRIBE_ERR_GGUF_LOAD},
  };
  const float pcm[4] = {0.1f, 0.2f, 0.3f, 0.4f};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    stop_ = CountingStop{0, c.stop_at};
    ggml_status computed = GGML_STATUS_FAILED;
    transcribe::testing::stub_script().fill = [&](transcribe_session&) {
      bool right = false;
      computed = graph_->compute(right);
    };
    transcribe::testing::stub_script().run_status = c.family_status;
    EXPECT_EQ(transcribe_run(&session, pcm, 4, nullptr), c.expected);
    EXPECT_EQ(computed, c.stop_at > 0 ? GGML_STATUS_ABORTED : GGML_STATUS_SUCCESS);
    EXPECT_EQ(session.aborted, c.stop_at > 0);
  }
  transcribe::testing::stub_script().fill = nullptr;
  // After the run the back ends no longer ask the session.
  stop_ = CountingStop{0, 1};
  bool right = false;
  EXPECT_EQ(graph_->compute(right), GGML_STATUS_SUCCESS);
  EXPECT_EQ(stop_.calls, 0);
}

}  // namespace

}  // namespace transcribe
