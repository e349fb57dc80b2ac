#pragma once
// The fake workspace server: the few routes the desktop program and its pages use (health, the
// browser sign-in page and its return to the program's loopback listener (sign_in_pages.h), the
// signed-in account, its organisation, e-mail sign-in and sign-up, desktop registration and
// heartbeat, the bug-report session page, the Lark export of meeting minutes, the account's
// organisations and the choice among them, the learned profile and the application buckets), and
// control routes under "/__fake/" through which a test scripts answers and reads back what was
// received.
//
// Control routes (never answered to another origin's page, so a page under test cannot steer it):
//   POST /__fake/reset      back to the start-up accounts, no scripts, nothing received
//   POST /__fake/script     {"method", "path", "status", "body", "times"?}: the next `times`
//                           requests of that route (every one when left out) get this answer;
//                           a text body is sent as it is, any other JSON value as JSON
//   POST /__fake/org        {"name", "lark_name", "lark_avatar_url"}: the organisation answered
//   POST /__fake/lark       {"link": "linked" | "expired" | "missing"}: the organisation's Lark
//                           link; /v1/lark/export-doc answers a document address only when linked
//   GET  /__fake/requests   [{"method", "path", "authorization", "body"}] of every /v1 and /auth
//                           request

#include <memory>
#include <string>

namespace fake_workspace {

struct Options {
  int port = 0;  // 0: any free port
  std::string email = "ada@example.test";
  std::string password = "fake-password";
  std::string token = "fake-workspace-token";
  std::string account_id = "3f2b8c1e-9a4d-4e6b-8c2f-5d7a1b9e0c34";
  std::string org_name = "Glossmere Labs";
};

class Server {
 public:
  // Binds 127.0.0.1 and starts answering on a thread of its own.
  static std::unique_ptr<Server> start(Options options, std::string& error);
  virtual ~Server() = default;

  virtual int port() const = 0;
  // Stops listening and waits for the serving thread.
  virtual void stop() = 0;
};

}  // namespace fake_workspace
