/*
 * Feeds account, workspace and usage replies to their record readers and compares what comes out.
 * Most tests are tables whose expected column holds either the record encoded again, which shows
 * defaults and key order, or "error: " and the refusal's text. Two tests go beyond reading: one
 * derives a workspace connection from a stored status, the other builds the OpenAI status, which
 * is lenient where the other readers are strict.
 */
#include <gtest/gtest.h>

#include <vector>

#include "desktop/backend_client/cloud_account.h"
#include "desktop/backend_client/tests/record_cases.h"
#include "desktop/backend_client/usage.h"
#include "desktop/backend_client/workspace.h"

namespace hesk::backend_client {
namespace {

using support::json::Value;
using testing::RecordCase;

TEST(CloudRecords, ReadByTheStrictRules) {
  // An absent email and a null one end up the same, as null in the encoded record. `connected` has
  // no default: leaving it out and setting it to null are both errors, with different texts.
  const RecordCase status[] = {
      {"connected without email", R"({"connected":true})", R"({"connected":true,"email":null})"},
      {"email null", R"({"connected":true,"email":null})", R"({"connected":true,"email":null})"},
      {"without connected", R"({"email":"a@b.c"})", "error: missing field `connected`"},
      {"connected null", R"({"connected":null})", "error: connected"},
      {"not JSON", "Internal Server Error", "error: "},
  };
  testing::check_record_cases<CloudStatus>(status);
  // Unknown keys are skipped at both levels, here "v" and "plan", and the encoded order is fixed
  // whatever order the reply used. A repeated key is refused rather than letting the last one win,
  // and text after the closing brace fails the reply.
  const RecordCase auth[] = {
      {"token and account with extra keys", R"({"account":{"email":"a@b.c","id":"1","plan":"x"},"token":"t","v":2})",
       R"({"token":"t","account":{"id":"1","email":"a@b.c"}})"},
      {"token twice", R"({"token":"t","token":"u","account":{"id":"1","email":"e"}})",
       "error: duplicate field `token`"},
      {"no account", R"({"token":"t"})", "error: missing field `account`"},
      {"an account without email", R"({"token":"t","account":{"id":"1"}})", "error: missing field `email`"},
      {"token null", R"({"token":null,"account":{"id":"1","email":"e"}})", "error: token"},
      {"trailing text", R"({"token":"t","account":{"id":"1","email":"e"}} !)", "error: "},
  };
  testing::check_record_cases<CloudAuthResponse>(auth);
  // Encoding is also checked on a record built by hand, so it does not depend on the reader.
  EXPECT_EQ(serialize_cloud_auth_response({"t", {"1", "a@b.c"}}),
            R"({"token":"t","account":{"id":"1","email":"a@b.c"}})");
}

TEST(EnterpriseStatus, EachFieldMayBeAbsentOrNull) {
  // The encoded record writes all seven keys, with null for what is unset. That is why the reply
  // with only `connected` and the reply full of nulls share this expected text.
  const std::string all_null = R"({"connected":false,"email":null,"server_url":null,"org_name":null,)"
                               R"("active_org_id":null,"personal_mode":null,"token":null})";
  const RecordCase cases[] = {
      {"only connected", R"({"connected":false})", all_null},
      {"all null", all_null, all_null},
      {"every field",
       R"({"connected":true,"email":"e","server_url":"https://ws.test","org_name":"O",)"
       R"("active_org_id":"org-1","personal_mode":true,"token":"tok"})",
       R"({"connected":true,"email":"e","server_url":"https://ws.test","org_name":"O","active_org_id":"org-1",)"
       R"("personal_mode":true,"token":"tok"})"},
      {"without connected", R"({"email":"e"})", "error: missing field `connected`"},
      {"personal mode as a string", R"({"connected":true,"personal_mode":"yes"})", "error: personal_mode"},
      {"not JSON", "oops", "error: "},
  };
  testing::check_record_cases<EnterpriseStatus>(cases);
}

TEST(WorkspaceListResponse, FailsAsAWhole) {
  // One bad entry fails the whole reply: the first org below is complete and the second lacks its
  // slug, yet no shortened list comes back. `active_org_id` may be absent and reads as null, while
  // `personal_mode` must be there.
  const RecordCase cases[] = {
      {"no orgs, no active one", R"({"orgs":[],"personal_mode":true})",
       R"({"orgs":[],"active_org_id":null,"personal_mode":true})"},
      {"one org",
       R"({"orgs":[{"id":"o","name":"N","slug":"n","role":"admin","is_active":true}],"active_org_id":"o","personal_mode":false})",
       R"({"orgs":[{"id":"o","name":"N","slug":"n","role":"admin","is_active":true}],"active_org_id":"o","personal_mode":false})"},
      {"without personal mode", R"({"orgs":[]})", "error: missing field `personal_mode`"},
      {"the second org without slug",
       R"({"orgs":[{"id":"o","name":"N","slug":"n","role":"r","is_active":true},{"id":"p","name":"P","role":"r","is_active":false}],"personal_mode":false})",
       "error: missing field `slug`"},
      {"orgs not a list", R"({"orgs":{},"personal_mode":false})", "error: orgs"},
  };
  testing::check_record_cases<WorkspaceListResponse>(cases);
}

// The checks run in a fixed order: token, then address, then TLS. With several things wrong the
// first one decides the message, as the case without token and address shows.
TEST(WorkspaceConnection, NeedsATokenThenAnAddressOverTls) {
  struct Case {
    const char* name;
    EnterpriseStatus status;
    const char* expected;  // "base|token|org" or "error: ..."
  };
  // `connected` is true in every case, so only the token, the address and the org decide the
  // outcome.
  auto status = [](std::optional<std::string> token, std::optional<std::string> url, std::optional<std::string> org) {
    EnterpriseStatus s;
    s.connected = true;
    s.token = std::move(token);
    s.server_url = std::move(url);
    s.active_org_id = std::move(org);
    return s;
  };
  const Case cases[] = {
      {"no token and no address: the token is named first", status(std::nullopt, std::nullopt, std::nullopt),
       "error: not signed in to a workspace"},
      {"a token of blanks", status(" \t", "https://ws.test", std::nullopt), "error: not signed in to a workspace"},
      {"an address of blanks", status("tok", "  ", std::nullopt), "error: workspace server URL not configured"},
      {"trailing slashes go and a blank org is not sent", status("tok", "https://ws.test//", "  "),
       "https://ws.test|tok|"},
      {"the org is kept untrimmed", status("tok", "https://ws.test/base/", " org-1 "),
       "https://ws.test/base|tok| org-1 "},
      {"plain http to another machine", status("tok", "http://ws.example.com", std::nullopt),
       "error: workspace server address must use https:// (plain http:// only on this machine): http://ws.example.com"},
      {"plain http on this machine", status("tok", "http://127.0.0.1:8080/", std::nullopt),
       "http://127.0.0.1:8080|tok|"},
      {"another scheme", status("tok", "ftp://ws.test", std::nullopt),
       "error: workspace server address must use https://"},
  };
  for (const Case& c : cases) {
    auto connection = workspace_connection(c.status);
    const std::string expected = c.expected;
    // Errors are compared by their beginning, so the "ftp" case can leave out the rest of the
    // sentence. substr(7) drops the seven characters of "error: ".
    if (expected.starts_with("error: ")) {
      ASSERT_FALSE(connection) << c.name;
      EXPECT_TRUE(connection.error().starts_with(expected.substr(7))) << c.name << ": " << connection.error();
    } else {
      ASSERT_TRUE(connection) << c.name << ": " << connection.error();
      EXPECT_EQ(connection->base_url + "|" + connection->token + "|" + connection->org_id.value_or(""), expected)
          << c.name;
    }
  }
}

TEST(UsageRecords, ReadWholeListsOnly) {
  // Counts must be written as integers: -2 is accepted, but 3.0 is refused although its value is
  // whole, and so is 1e2 in the site list below. A single bad entry fails the list.
  const RecordCase apps[] = {
      {"an empty list", "[]", "[]"},
      {"a negative count and an extra key", R"([{"app":"notes","count":-2,"total_words":3,"last_used_ms":4,"x":null}])",
       R"([{"app":"notes","count":-2,"total_words":3,"last_used_ms":4}])"},
      {"a real count fails the list", R"([{"app":"a","count":3.0,"total_words":3,"last_used_ms":4}])", "error: count"},
      {"a null app", R"([{"app":null,"count":3,"total_words":3,"last_used_ms":4}])", "error: app"},
      {"a missing key", R"([{"app":"a","count":3,"total_words":3}])", "error: missing field `last_used_ms`"},
      {"trailing text", "[] x", "error: "},
  };
  testing::check_record_cases<std::vector<AppUsage>>(apps);
  const RecordCase sites[] = {
      {"one site", R"([{"host":"example.org","target_app":"chromium","count":1,"last_used_ms":2}])",
       R"([{"host":"example.org","target_app":"chromium","count":1,"last_used_ms":2}])"},
      {"an exponent", R"([{"host":"h","target_app":"t","count":1e2,"last_used_ms":2}])", "error: count"},
  };
  testing::check_record_cases<std::vector<SiteUsage>>(sites);
}

TEST(OpenAIStatus, IsBuiltFromAnyReply) {
  struct Case {
    const char* reply;
    const char* expected;
  };
  // A reply of the wrong shape never fails here; each unusable field falls back by itself. The
  // string "true" is not a boolean and gives false, and 1.5 gives null. 18446744073709551615 lies
  // above the largest signed 64-bit number, so `expires_at` becomes null while `connected` stays
  // true. An array has none of the keys and gives the defaults throughout.
  const Case cases[] = {
      {"{}", R"({"connected":false,"expires_at":null,"connected_at":null})"},
      {R"({"connected":"true","expires_at":1.5,"connected_at":"5"})",
       R"({"connected":false,"expires_at":null,"connected_at":null})"},
      {R"({"connected":true,"expires_at":10,"connected_at":-3,"scope":"x"})",
       R"({"connected":true,"expires_at":10,"connected_at":-3})"},
      {R"({"connected":true,"expires_at":18446744073709551615})",
       R"({"connected":true,"expires_at":null,"connected_at":null})"},
      {"[true]", R"({"connected":false,"expires_at":null,"connected_at":null})"},
  };
  for (const Case& c : cases) {
    // The reply has to be valid JSON before the status is built, so a case that does not parse
    // stops the test before the value is used.
    auto reply = Value::parse(c.reply);
    ASSERT_TRUE(reply) << c.reply;
    EXPECT_EQ(support::json::encode(openai_status_from(*reply)), c.expected) << c.reply;
  }
  // These texts are the outcome's JSON form; changing one changes what its readers receive.
  EXPECT_EQ(invite_outcome_json(InviteOutcome::Sent), R"({"status":"sent"})");
  EXPECT_EQ(invite_outcome_json(InviteOutcome::FallbackMailto), R"({"status":"fallback_mailto"})");
}

}  // namespace
}  // namespace hesk::backend_client
