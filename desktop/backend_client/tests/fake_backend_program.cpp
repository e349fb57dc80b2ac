/*
 * Runs the fake backend as a child process and steers it over HTTP. The constructor spawns it with
 * port 0, reads the chosen port from its first output line and keeps it for base_url(); until that
 * has succeeded port_ is 0 and ok() is false, so a test should check ok() first. The scripting
 * methods and received() then call control routes under /__fake/ with the bearer secret, and
 * expect status 204 or 200. The destructor kills the child and waits for its end.
 */
#include "desktop/backend_client/tests/fake_backend_program.h"

#include <charconv>

#include "support/base/text.h"

namespace hesk::backend_client::testing {

namespace {

namespace fs = std::filesystem;

// Turns two hex digits into one byte, so "4a6f" gives "Jo". The test `i + 1 < hex.size()` also
// holds for empty input, where `hex.size() - 1` would wrap round.
std::string unhex(std::string_view hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    unsigned value = 0;
    std::from_chars(hex.data() + i, hex.data() + i + 2, value, 16);
    out += static_cast<char>(value);
  }
  return out;
}

// A value that is not a string reads as empty, so a test sees an empty field and not a crash.
std::string text_of(const support::json::Value& value, std::string_view key) {
  auto text = value[key].as_string();
  return text ? std::string(*text) : std::string();
}

// The hermetic environment keeps proxy settings of the machine from diverting calls meant for
// 127.0.0.1.
support::http::HttpClient test_client() {
  support::http::RequestOptions options;
  options.timeout = std::chrono::seconds(20);
  return support::http::HttpClient(
      {support::real_clock(), std::make_shared<const support::Env>(support::Env::hermetic())}, options);
}

}  // namespace

fs::path install_fake_backend(const fs::path& target) {
  // copy_file does not create folders, so they must exist first. These filesystem calls throw on
  // failure.
  fs::create_directories(target.parent_path());
  fs::copy_file(kFakeBackendPath, target, fs::copy_options::overwrite_existing);
  // Replaces the copied mode altogether: the owner may read, write and execute, and nobody else
  // has access.
  fs::permissions(target, fs::perms::owner_all, fs::perm_options::replace);
  return target;
}

// Header names compare without regard to ASCII case. With a repeated header the first value is
// returned.
std::optional<std::string> FakeRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (support::eq_ignore_ascii_case(key, name)) return value;
  }
  return std::nullopt;
}

FakeBackendProgram::FakeBackendProgram(std::string secret, std::vector<std::string> extra_args)
    : client_(test_client()), secret_(std::move(secret)) {
  support::process::Command command(kFakeBackendPath.string());
  command.args({"--port", "0", "--secret", secret_});
  command.args(extra_args);
  command.env_clear();
  // The port is announced on standard output, so it has to be piped for the loop below to read it.
  command.stdout_mode(support::process::Stdio::Piped);
  auto child = support::process::spawn(command);
  if (!child) {
    // ADD_FAILURE and a plain return, because GoogleTest's ASSERT macros cannot be used in a
    // constructor.
    ADD_FAILURE() << "fake backend did not start: " << child.error();
    return;
  }
  // Stored before the port is read, so the destructor also ends a child that never announced
  // itself.
  child_ = std::move(*child);
  // The first line names the port: "listening on 127.0.0.1:{port}".
  std::string line;
  // One deadline for the whole loop: many small reads together still end within kRealBound.
  const auto deadline = support::real_clock()->now() + kRealBound;
  // A read may bring only part of the line, so the pieces are gathered until the line end arrives.
  while (line.find('\n') == std::string::npos) {
    auto bytes = child_->stdout_pipe()->read_some(256, deadline);
    if (!bytes) {
      ADD_FAILURE() << "fake backend did not announce its port: " << bytes.error().display();
      return;
    }
    line += *bytes;
  }
  const std::string_view prefix = "listening on 127.0.0.1:";
  if (!line.starts_with(prefix)) {
    ADD_FAILURE() << "unexpected first line of the fake: " << line;
    return;
  }
  // Parsing starts behind the prefix and stops at the first character that is no digit, so
  // "…:54321\n" gives 54321.
  std::from_chars(line.data() + prefix.size(), line.data() + line.size(), port_);
}

FakeBackendProgram::~FakeBackendProgram() {
  if (!child_) return;
  (void)child_->kill();
  (void)child_->wait_until(support::real_clock()->now() + kRealBound);
}

// A failed ASSERT leaves only this method; the calling test runs on with the failure recorded.
void FakeBackendProgram::use_polish_script(const std::string& name) {
  auto reply = client_.send(support::http::Request::put(base_url() + "/__fake/polish-script")
                                .header("Authorization", "Bearer " + secret_)
                                .bytes(name, "text/plain"));
  ASSERT_TRUE(reply && reply->status == 204) << "could not choose the polish script " << name;
}

void FakeBackendProgram::script_answer(const std::string& route, int status, const std::string& body,
                                       const std::string& content_type) {
  using support::json::Object;
  const support::json::Value answer(
      Object{{"route", route}, {"status", status}, {"body", body}, {"content_type", content_type}});
  auto reply = client_.send(support::http::Request::put(base_url() + "/__fake/answer")
                                .header("Authorization", "Bearer " + secret_)
                                .json(answer));
  ASSERT_TRUE(reply && reply->status == 204) << "could not script the answer of " << route;
}

// Sends one request per answer, in order. For three answers "then" is false, true, true, which
// marks the later ones as following the first. An empty list sends nothing and so leaves earlier
// scripts in place.
void FakeBackendProgram::script_answers(const std::string& route, const std::vector<Answer>& answers) {
  using support::json::Object;
  for (std::size_t i = 0; i < answers.size(); ++i) {
    const support::json::Value answer(Object{{"route", route},
                                             {"status", answers[i].status},
                                             {"body", answers[i].body},
                                             {"delay_ms", answers[i].delay_ms},
                                             {"then", i > 0}});
    auto reply = client_.send(support::http::Request::put(base_url() + "/__fake/answer")
                                  .header("Authorization", "Bearer " + secret_)
                                  .json(answer));
    ASSERT_TRUE(reply && reply->status == 204) << "could not script the answers of " << route;
  }
}

void FakeBackendProgram::clear_answers() {
  auto reply = client_.send(
      support::http::Request::del(base_url() + "/__fake/answer").header("Authorization", "Bearer " + secret_));
  ASSERT_TRUE(reply && reply->status == 204) << "could not clear the scripted answers";
}

// Bodies and part contents travel as hex because JSON strings could not carry arbitrary bytes. If
// the list cannot be read, the test is marked as failed and the result is empty.
std::vector<FakeRequest> FakeBackendProgram::received() {
  std::vector<FakeRequest> out;
  auto list = fake_control_get(base_url(), secret_, "/__fake/requests");
  if (!list || !list->is_array()) {
    ADD_FAILURE() << "the fake's request list could not be read";
    return out;
  }
  for (const auto& entry : *list->get_array()) {
    // Positional initialisation: the order must match FakeRequest's fields. The two empty braces
    // are headers and parts, filled below.
    FakeRequest request{text_of(entry, "method"),          text_of(entry, "path"),
                        text_of(entry, "query"),           {},
                        unhex(text_of(entry, "body_hex")), {}};
    for (const auto& header : *entry["headers"].get_array()) {
      request.headers.emplace_back(std::string(*header[0].as_string()), std::string(*header[1].as_string()));
    }
    for (const auto& part : *entry["parts"].get_array()) {
      request.parts.push_back({text_of(part, "name"), text_of(part, "file_name"), text_of(part, "content_type"),
                               unhex(text_of(part, "content_hex"))});
    }
    out.push_back(std::move(request));
  }
  return out;
}

// Needs only an address and a secret, so it also works without a FakeBackendProgram object. No
// reply, a status other than 200 and a body that is not JSON all give nullopt.
std::optional<support::json::Value> fake_control_get(const std::string& base_url, const std::string& secret,
                                                     const std::string& path) {
  auto reply =
      test_client().send(support::http::Request::get(base_url + path).header("Authorization", "Bearer " + secret));
  if (!reply || reply->status != 200) return std::nullopt;
  auto value = support::json::Value::parse(reply->body);
  if (!value) return std::nullopt;
  return std::move(*value);
}

}  // namespace hesk::backend_client::testing
