// The vocabulary, correction and edit-review commands through the installed dispatcher, against
// the fake backend service: each reaches its body with the arguments under their keys, and the
// argument failures stop a call before any request.
#include "desktop/commands/dictation/vocabulary_commands_binding.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "desktop/backend_client/backend_states.h"
#include "desktop/backend_client/tests/fake_backend_program.h"
#include "desktop/commands/install.h"
#include "desktop/commands/tests/command_answers.h"
#include "desktop/shell/tests/shell_state_fixture.h"
#include "platform/uri/fake/fake_uri_opener.h"

namespace hesk::commands {
namespace {

using backend_client::testing::FakeRequest;
using platform::CommandAnswer;
using support::json::Array;
using support::json::Object;
using support::json::Value;

// Every command of the group, as the pages name them.
constexpr std::string_view kVocabularyCommands[] = {
    "list_vocabulary",
    "list_vocabulary_aliases",
    "add_vocabulary_term",
    "delete_vocabulary_term",
    "patch_vocabulary_term",
    "star_vocabulary_term",
    "confirm_term",
    "confirm_batch",
    "reset_all_vocabulary",
    "block_correction",
    "submit_edit_feedback",
    "get_pending_edits",
    "resolve_pending_edit",
    "dismiss_pending_edit",
    "get_next_edit_review_session",
    "skip_edit_review_session",
};

// Connects the installed commands to a fake backend program. A test invokes a command as a page
// would, then inspects the answer, the requests the backend received, or the events sent to the
// pages.
class VocabularyDispatch : public shell::testing::ShellStateTest {
 protected:
  VocabularyDispatch() {
    // Members are initialised before this body runs, so the fake's address and secret are ready to
    // be copied into the endpoint.
    fx.states->manage(backend);
    *backend->endpoint.lock() = backend_client::BackendEndpoint{fake.base_url(), fake.secret()};
    dispatcher = install(fx.app, CommandServices{folders, env, std::make_shared<platform::FakeUriOpener>()});
  }
  // Drops the handler so that the shell and the dispatcher do not keep each other alive.
  ~VocabularyDispatch() override { fx.shell->set_command_handler({}); }

  // Waits for the answer and always returns one. If none came, the test is marked failed and a
  // rejection stands in, so callers can read the result without checking an optional.
  CommandAnswer call(std::string_view name, Value payload = Object{}) {
    auto answer = fx.shell->invoke("main", name, std::move(payload))->wait(backend_client::testing::kRealBound);
    // An ASSERT cannot be used here, because it returns without a value and this function returns
    // an answer.
    EXPECT_TRUE(answer.has_value()) << name;
    return answer.value_or(rejection("no answer"));
  }

  // Returns the latest request with this method and path, or nothing. Later matches overwrite
  // earlier ones, and the path is compared exactly, percent escapes included.
  std::optional<FakeRequest> last(std::string_view method, std::string_view path) {
    std::optional<FakeRequest> found;
    for (auto& request : fake.received()) {
      if (request.method == method && request.path == path) found = std::move(request);
    }
    return found;
  }

  backend_client::testing::FakeBackendProgram fake{"vocabulary-secret"};
  std::shared_ptr<backend_client::BackendState> backend = std::make_shared<backend_client::BackendState>();
  // Kept so tests can ask which names are bound; calls themselves go through the shell.
  std::shared_ptr<const Dispatcher> dispatcher;
};

TEST_F(VocabularyDispatch, EveryCommandOfTheGroupIsBound) {
  // Checks names alone, so a command missing from the install is reported by name rather than as a
  // failed call.
  for (std::string_view name : kVocabularyCommands) EXPECT_TRUE(dispatcher->bound(name)) << name;
}

TEST_F(VocabularyDispatch, CommandsReachTheBackendWithTheirArguments) {
  ASSERT_TRUE(fake.ok());
  struct Case {
    const char* command;
    Value payload;
    const char* method;
    const char* path;
    std::vector<std::string> sent;  // fragments the request body must hold
    Value reply;                    // the answer the page gets
  };
  // Terms are escaped into a single path segment: "a/b c" becomes "a%2Fb%20c", so its slash cannot
  // split the path. Page keys in camel case turn into snake case in the body, as termType does
  // into term_type. A null exampleContext is accepted as absent, and the confirm_batch entry that
  // is plain text does not fail the whole call.
  const Case cases[] = {
      {"list_vocabulary", Object{}, "GET", "/v1/vocabulary", {}, Value()},
      {"list_vocabulary_aliases", Object{}, "GET", "/v1/vocabulary/aliases", {}, Value()},
      {"add_vocabulary_term", Object{{"term", "Glossmere"}}, "POST", "/v1/vocabulary", {R"("Glossmere")"}, Value()},
      {"delete_vocabulary_term", Object{{"term", "a/b c"}}, "DELETE", "/v1/vocabulary/a%2Fb%20c", {}, Value()},
      {"patch_vocabulary_term",
       Object{{"term", "OKR"}, {"meaning", "objectives"}, {"termType", "acronym"}, {"exampleContext", Value()}},
       "PATCH",
       "/v1/vocabulary/OKR",
       {R"("meaning":"objectives")", R"("term_type":"acronym")"},
       Value()},
      {"star_vocabulary_term", Object{{"term", "OKR"}}, "POST", "/v1/vocabulary/OKR/star", {}, Value(true)},
      {"confirm_term",
       Object{{"term", "John"}, {"original", "Jon"}, {"action", "learn"}, {"recordingId", "rec-4"}},
       "POST",
       "/v1/confirm-term",
       {R"("term":"John")", R"("original":"Jon")", R"("action":"learn")", R"("recording_id":"rec-4")"},
       Value()},
      {"confirm_batch",
       Object{{"items", Array{Value(Object{{"original", "Jon"}, {"corrected", "John"}}), Value("not an item")}},
              {"reviewSessionId", "rev-1"}},
       "POST",
       "/v1/confirm-batch",
       {R"("original":"Jon")", R"("corrected":"John")", R"("rev-1")"},
       Value()},
      {"block_correction",
       Object{{"variant", "Jon"}, {"wrongReplacement", "Joan"}},
       "POST",
       "/v1/block-correction",
       {R"("Jon")", R"("Joan")"},
       Value()},
      {"reset_all_vocabulary", Object{}, "DELETE", "/v1/vocabulary/all", {}, Value()},
      {"submit_edit_feedback",
       Object{{"recordingId", "rec-1"}, {"userKept", "Hello John."}, {"targetApp", "gedit"}},
       "POST",
       "/v1/edit-feedback",
       {R"("rec-1")", R"("Hello John.")", R"("gedit")"},
       Value()},
      {"get_pending_edits", Object{}, "GET", "/v1/pending-edits", {}, Value()},
      {"resolve_pending_edit",
       Object{{"id", "pe-1"}, {"action", "approve"}},
       "POST",
       "/v1/pending-edits/pe-1/resolve",
       {R"("approve")"},
       Value()},
      {"dismiss_pending_edit", Object{{"id", "pe-1"}}, "POST", "/v1/pending-edits/pe-1/dismiss", {}, Value()},
      {"get_next_edit_review_session", Object{}, "GET", "/v1/edit-review-sessions/next", {}, Value()},
      {"skip_edit_review_session",
       Object{{"sessionId", "rev-1"}},
       "POST",
       "/v1/edit-review-sessions/rev-1/skip",
       {},
       Value()},
  };
  for (const Case& c : cases) {
    // Adds the command's name to any failure below, since all cases share the same assertions.
    SCOPED_TRACE(c.command);
    CommandAnswer answer = call(c.command, c.payload);
    ASSERT_FALSE(answer.rejected) << answer.value.dump();
    // Looking the request up by method and path proves the command reached its own route, which a
    // successful answer alone would not.
    std::optional<FakeRequest> request = last(c.method, c.path);
    ASSERT_TRUE(request.has_value()) << c.method << " " << c.path;
    for (const std::string& fragment : c.sent) {
      // Fragments are searched for instead of comparing whole bodies, so neither key order nor
      // extra fields matter.
      EXPECT_NE(request->body.find(fragment), std::string::npos) << fragment << " not in " << request->body;
    }
    // A null in the table means the answer is not compared. Only star_vocabulary_term names one,
    // and it must be true.
    if (!c.reply.is_null()) {
      EXPECT_EQ(answer.value, c.reply);
    }
  }
}

// Uses the fake's built-in records to show that fields come through under the names the backend
// gave them, such as transcript_form.
TEST_F(VocabularyDispatch, ReadsAnswerTheBackendsRecords) {
  ASSERT_TRUE(fake.ok());
  CommandAnswer terms = call("list_vocabulary");
  ASSERT_FALSE(terms.rejected) << terms.value.dump();
  EXPECT_EQ(terms.value["total"], Value(1));
  EXPECT_EQ(terms.value["terms"][0]["term"], Value("Tolvane"));
  EXPECT_EQ(call("list_vocabulary_aliases").value["aliases"][0]["transcript_form"], Value("tall vane"));
  EXPECT_EQ(call("get_pending_edits").value["edits"][0]["id"], Value("pe-1"));
  EXPECT_EQ(call("get_next_edit_review_session").value["id"], Value("rev-1"));
  // Replaces the built-in session with a JSON null. Having no session to review must be a plain
  // null answer, not a rejection.
  fake.script_answer("GET /v1/edit-review-sessions/next", 200, "null");
  EXPECT_EQ(call("get_next_edit_review_session"), kNull) << "no session waits";
}

TEST_F(VocabularyDispatch, ChangesTellThePages) {
  ASSERT_TRUE(fake.ok());
  ASSERT_FALSE(call("add_vocabulary_term", Object{{"term", "Glossmere"}}).rejected);
  ASSERT_FALSE(call("delete_vocabulary_term", Object{{"term", "Glossmere"}}).rejected);
  const std::vector<std::string> names = emitted_names();
  // Adding and deleting must each tell the pages, so two successful changes give two of each
  // event.
  EXPECT_EQ(std::count(names.begin(), names.end(), "vocabulary-changed"), 2);
  EXPECT_EQ(std::count(names.begin(), names.end(), "vocab-toast"), 2);
}

TEST_F(VocabularyDispatch, ArgumentFailuresAreRefusedBeforeAnyRequest) {
  ASSERT_TRUE(fake.ok());
  struct Refusal {
    const char* command;
    Value payload;
    // The argument the refusal must name, spelled as the page sends it.
    const char* key;
  };
  // Covers missing keys, wrong types and misspelt keys. Sending wrong_replacement or session_id
  // counts as leaving out wrongReplacement or sessionId. An optional argument is still checked
  // when present, so a false termType is refused, and a null does not satisfy the required
  // userKept.
  const Refusal refusals[] = {
      {"add_vocabulary_term", Object{}, "term"},
      {"delete_vocabulary_term", Object{{"term", 3}}, "term"},
      {"patch_vocabulary_term", Object{{"term", "OKR"}, {"termType", false}}, "termType"},
      {"confirm_term", Object{{"term", "John"}, {"original", "Jon"}}, "action"},
      {"confirm_batch", Object{{"items", Object{{"original", "a"}}}}, "items"},
      {"block_correction", Object{{"variant", "Jon"}, {"wrong_replacement", "Joan"}}, "wrongReplacement"},
      {"submit_edit_feedback", Object{{"recordingId", "rec-1"}, {"userKept", Value()}}, "userKept"},
      {"resolve_pending_edit", Object{{"id", "pe-1"}}, "action"},
      {"dismiss_pending_edit", Object{}, "id"},
      {"skip_edit_review_session", Object{{"session_id", "rev-1"}}, "sessionId"},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.command);
    CommandAnswer answer = call(r.command, r.payload);
    ASSERT_TRUE(answer.rejected) << answer.value.dump();
    // Only the start of the message is fixed, for example "invalid args `term` for command
    // `add_vocabulary_term`: ". The explanation after it may vary.
    EXPECT_TRUE(answer.value.get_string()->starts_with("invalid args `" + std::string(r.key) + "` for command `" +
                                                       std::string(r.command) + "`: "))
        << answer.value.dump();
  }
  // Checked once after the loop, so a request leaked by any of the refusals would show here.
  EXPECT_TRUE(fake.received().empty());
}

TEST_F(VocabularyDispatch, BackendFailuresReachThePageAsTheirSentences) {
  ASSERT_TRUE(fake.ok());
  // Scripted by route pattern, so it applies whichever session id is used. The rejection is built
  // from the action and the status, and the body "down" does not appear in it.
  fake.script_answer("POST /v1/edit-review-sessions/{id}/skip", 500, "down");
  const CommandAnswer refused = call("skip_edit_review_session", Object{{"sessionId", "rev-1"}});
  EXPECT_EQ(refused, rejection("skip edit review session returned 500 Internal Server Error")) << refused.value.dump();
  *backend->endpoint.lock() = std::nullopt;
  // The endpoint was emptied after the install, so this shows that commands look it up on each
  // call instead of keeping the one they started with.
  const CommandAnswer unstarted = call("list_vocabulary");
  EXPECT_EQ(unstarted, rejection("backend not started")) << unstarted.value.dump();
}

}  // namespace
}  // namespace hesk::commands
