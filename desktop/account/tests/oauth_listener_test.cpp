// The sign-in listener with a real loopback client: what it delivers (only with its own state),
// what it answers, and that no connection keeps it from its stop or its deadline, which runs on
// the manual clock.

#include "desktop/account/oauth_listener.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "desktop/account/oauth_listener_page.h"
#include "desktop/account/oauth_listener_slot.h"
#include "desktop/shell/state/enterprise_token.h"
#include "desktop/shell/testing/app_fixture.h"
#include "support/log/testing/recording_sink.h"
#include "testing/http_server/raw_connection.h"

namespace hesk::account {
namespace {

using namespace std::chrono_literals;
using support::log::Level;
using test_http::RawConnection;

// A bound on real waits for real events (a connection served, a thread ending), never a pause.
constexpr auto kRealBound = 20s;

// `target` is put in as given, without escaping. The Host line names the listener's own port and
// the closing blank line marks the head as complete, so a refusal comes from the target and not
// from the frame around it.
std::string callback(std::uint16_t port, const std::string& target) {
  return fmt::format("GET {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nAccept: text/html\r\n\r\n", target, port);
}

// The callback the sign-in page sends back to `listener`, with `query` after its state.
template <class Listener>
std::string signed_callback(const Listener& listener, const std::string& query) {
  // The listener only needs a `port` and a `state`, so a test can pass a Started whose state was
  // swapped.
  return callback(listener.port, fmt::format("/callback?state={}&{}", listener.state, query));
}

// Sends `bytes` (nothing when empty) and reads until the listener closes.
std::string round_trip(std::uint16_t port, const std::string& bytes) {
  RawConnection connection(port);
  EXPECT_TRUE(connection.connected());
  if (!bytes.empty()) {
    EXPECT_TRUE(connection.send(bytes));
  }
  // The answer may arrive in several reads, so received() is taken only once the close shows that
  // nothing more will come.
  EXPECT_TRUE(connection.wait_closed(kRealBound));
  return connection.received();
}

// True once nothing accepts on the port, which is how the tests see that the listening socket is
// gone and not merely idle.
bool refused(std::uint16_t port) { return !RawConnection(port).connected(); }

// Counts the listener's accepted connections, for a test that must know one was taken.
class AcceptCount {
 public:
  // The hook returns 0, meaning no fault, so the accept goes on as usual. It holds a bare `this`,
  // so the count has to stay alive until the listener has ended.
  std::function<int()> hook() {
    return [this] {
      {
        std::lock_guard lock(mutex_);
        ++count_;
      }
      // Notified after the lock is released, so the woken thread does not run straight into a held
      // mutex.
      changed_.notify_all();
      return 0;
    };
  }
  // Compares with >=, so a count that was already passed returns at once. False means that the
  // real bound ran out.
  bool reached(int n) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kRealBound, [&] { return count_ >= n; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int count_ = 0;
};

// `ended` is a shared_future because two sides wait on it: the test itself and the fixture's
// TearDown.
struct Started {
  std::uint16_t port = 0;
  std::string state;
  std::shared_future<void> ended;
};

class OAuthListener : public ::testing::Test {
 protected:
  void SetUp() override {
    // The main window starts hidden and unfocused, so that a delivery bringing it to the front can
    // be seen as a change.
    ASSERT_TRUE(fx.shell->build_window(platform::WindowBuilder("main", "index.html").visible(false).focused(false)));
    // The test keeps its own pointer to the gate that the app manages, and so sees the listener
    // open and close it.
    fx.states->manage(gate);
  }
  void TearDown() override {
    // Runs after a failed test as well. The stop followed by the wait makes sure that no listener
    // is still using the clock, the shell or the log when the fixture's members are destroyed.
    stop_enterprise_oauth_listener();
    for (auto& ended : ends) EXPECT_EQ(ended.wait_for(kRealBound), std::future_status::ready);
  }

  // A listener whose end the test can wait for, once it waits for its first connection.
  Started start(std::function<int()> accept_fault = {}) {
    // The promise sits behind a shared_ptr because std::function needs a copyable callable and a
    // promise can only be moved.
    auto ended = std::make_shared<std::promise<void>>();
    OAuthListenerHooks hooks;
    hooks.accept_fault = std::move(accept_fault);
    hooks.ended = [ended] { ended->set_value(); };
    Started started;
    started.ended = ended->get_future().share();
    auto answer = start_enterprise_oauth_listener(fx.app, std::move(hooks));
    EXPECT_TRUE(answer) << answer.error();
    // A failed start is not added to `ends`, so TearDown does not wait for a listener that never
    // ran. The caller gets port 0 and an empty state.
    if (!answer) return started;
    started.port = answer->port;
    started.state = answer->state;
    ends.push_back(started.ended);
    // Returns only once a wait on the manual clock is registered. A test that moved the clock
    // sooner would race with the listener setting up its deadline.
    parked();
    return started;
  }
  // Waits until the listener waits on the manual clock again (for a connection or a request).
  void parked() { ASSERT_TRUE(fx.clock->wait_for_waiters(1, kRealBound)); }
  static bool ended(const Started& started) { return started.ended.wait_for(kRealBound) == std::future_status::ready; }

  std::vector<std::string> tokens() const {
    std::vector<std::string> found;
    for (const auto& event : fx.shell->emitted()) {
      if (event.name != shell::kEnterpriseTokenEvent) continue;
      // The key count is checked besides the token, so that a payload carrying anything more, such
      // as the state, would fail.
      EXPECT_EQ(event.payload.get_object()->size(), 1u) << "the payload holds the token only";
      found.emplace_back(*event.payload["token"].as_string());
    }
    return found;
  }

  shell::testing::AppFixture fx;
  std::shared_ptr<shell::EnterpriseSignInGate> gate = std::make_shared<shell::EnterpriseSignInGate>();
  support::log::testing::ScopedRecordingLogger logs;
  std::vector<std::shared_future<void>> ends;
};

TEST_F(OAuthListener, ATokenIsDeliveredAnsweredWithThePageAndEndsTheListener) {
  const Started listener = start();
  EXPECT_TRUE(logs.sink().contains(
      Level::Info, fmt::format("[enterprise-oauth] listening on 127.0.0.1:{}/callback", listener.port)));
  EXPECT_TRUE(gate->is_open()) << "a sign-in waits for its token";

  // 64 hex digits of 4 bits each make a state of 256 bits.
  EXPECT_EQ(listener.state.size(), 64u);
  EXPECT_EQ(listener.state.find_first_not_of("0123456789abcdef"), std::string::npos) << listener.state;
  const std::string answer = round_trip(listener.port, signed_callback(listener, "token=ab%2Fc%3D"));
  EXPECT_EQ(answer, callback_response(CallbackOutcome::Connected));
  const std::size_t head_end = answer.find("\r\n\r\n");
  ASSERT_NE(head_end, std::string::npos);
  // Skips the four bytes of "\r\n\r\n". Content-Length counts bytes and so does size(), which
  // matters because the dash in the title takes three bytes in UTF-8.
  const std::string body = answer.substr(head_end + 4);
  EXPECT_NE(answer.find(fmt::format("\r\nContent-Length: {}\r\n", body.size())), std::string::npos);
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\n"));
  for (const char* text :
       {"Tolvane — Connected", "Connected to Tolvane", "You can close this tab and return to the app."}) {
    EXPECT_NE(body.find(text), std::string::npos) << text;
  }

  // Checked right after the connection closed and without a further wait, so the listener has to
  // emit the token before it closes.
  EXPECT_EQ(tokens(), std::vector<std::string>{"ab%2Fc%3D"});
  EXPECT_TRUE(fx.shell->window_state("main")->visible);
  EXPECT_TRUE(fx.shell->window_state("main")->focused);
  // The port, the slot and the gate are looked at only after the end: the browser has its answer
  // before the listener has finished cleaning up.
  ASSERT_TRUE(ended(listener));
  EXPECT_TRUE(refused(listener.port));
  EXPECT_FALSE(oauth_listener_slot().occupied());
  EXPECT_FALSE(gate->is_open());
  EXPECT_TRUE(logs.sink().contains(Level::Info, "[enterprise-oauth] received token via localhost callback"));
  // Neither the token nor the state may reach the log at any level, so all recorded lines are
  // searched.
  for (const std::string& line : logs.sink().lines()) {
    EXPECT_EQ(line.find("ab%2Fc"), std::string::npos) << line;
    EXPECT_EQ(line.find(listener.state), std::string::npos) << line;
  }
}

TEST_F(OAuthListener, RequestsWithoutAUsableTokenGetTheRefusalAndDeliverNothing) {
  const Started listener = start();
  const std::uint16_t port = listener.port;
  const std::string state = listener.state;
  struct Case {
    const char* name;
    std::string request;
  };
  // All cases go to one listener, which also shows that a refusal does not use it up. Those sent
  // over another method or Host carry the right state, so the state cannot be what refuses them.
  const Case cases[] = {
      {"the icon", callback(port, "/favicon.ico")},
      {"the callback without a query", callback(port, "/callback")},
      {"an empty token", signed_callback(listener, "token=")},
      {"a longer path", callback(port, fmt::format("/callbackx?state={}&token=abc", state))},
      {"another method",
       fmt::format("POST /callback?state={}&token=abc HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n\r\n", state, port)},
      {"a page under another name",
       fmt::format("GET /callback?state={}&token=abc HTTP/1.1\r\nHost: evil.test:{}\r\n\r\n", state, port)},
      {"no Host", fmt::format("GET /callback?state={}&token=abc HTTP/1.1\r\n\r\n", state)},
      {"nothing sent before closing", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.request.empty()) {
      // The client closes first and is not there to read an answer, so this case can only check
      // that no token came out.
      RawConnection silent(port);
      ASSERT_TRUE(silent.connected());
      silent.close();
    } else {
      EXPECT_EQ(round_trip(port, c.request), callback_response(CallbackOutcome::Refused));
    }
    EXPECT_TRUE(tokens().empty());
  }
  // A request line that does not fit in the bytes read loses its token, whatever the listener
  // manages to answer before it closes.
  {
    RawConnection oversized(port);
    ASSERT_TRUE(oversized.connected());
    // The padding alone is as long as the read buffer, so `token=late` lies beyond what is read.
    // The result of send is not checked because the listener may close while bytes are still on
    // their way.
    oversized.send(fmt::format("GET /callback?state={}&pad={}&token=late HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n\r\n", state,
                               std::string(kRequestBufferBytes, 'x'), port));
    EXPECT_TRUE(oversized.wait_closed(kRealBound));
  }
  EXPECT_TRUE(tokens().empty());
  EXPECT_TRUE(oauth_listener_slot().occupied()) << "still waiting";

  // The first piece is empty, the second carries the value.
  EXPECT_EQ(round_trip(port, signed_callback(listener, "token=%20x&token=")),
            callback_response(CallbackOutcome::Connected));
  // The value comes out still escaped. Decoded it would start with a blank, but `%20` is three
  // ordinary characters here and is not trimmed.
  EXPECT_EQ(tokens(), std::vector<std::string>{"%20x"});
  ASSERT_TRUE(ended(listener));
}

TEST(OAuthListenerPage, ARefusalSaysTheSignInDidNotCompleteAndNeverThatItConnected) {
  const std::string refusal = callback_response(CallbackOutcome::Refused);
  EXPECT_TRUE(refusal.starts_with("HTTP/1.1 400 Bad Request\r\nContent-Type: text/html; charset=utf-8\r\n"));
  const std::string body = refusal.substr(refusal.find("\r\n\r\n") + 4);
  EXPECT_NE(refusal.find(fmt::format("\r\nContent-Length: {}\r\n", body.size())), std::string::npos);
  EXPECT_NE(body.find("Sign-in did not complete"), std::string::npos);
  EXPECT_NE(body.find("nothing was signed in"), std::string::npos);
  // The refusal must share no success wording with the other page. The search is case-sensitive
  // and covers the body only.
  for (const char* text : {"Connected", "You can close this tab"}) {
    EXPECT_EQ(body.find(text), std::string::npos) << text;
  }
}

TEST_F(OAuthListener, AnEmptyFirstTokenPieceThenAValueDeliversTheValue) {
  const Started listener = start();
  // The returned page is not needed: the round trip serves to wait until the listener has dealt
  // with the request.
  round_trip(listener.port, signed_callback(listener, "token=&x=1&token=second"));
  EXPECT_EQ(tokens(), std::vector<std::string>{"second"});
  ASSERT_TRUE(ended(listener));
}

TEST_F(OAuthListener, ACallbackWithoutTheListenersStateIsRefusedAndTheRealOneStillCompletes) {
  const Started listener = start();
  const std::uint16_t port = listener.port;
  struct Case {
    const char* name;
    std::string target;
  };
  // The wrong states include one of the right length, 64 zeros, one of 63 characters and one of
  // 65, so neither a length check nor a prefix comparison would be enough to pass.
  const Case cases[] = {
      {"no state", "/callback?token=forged"},
      {"an empty state", "/callback?state=&token=forged"},
      {"a guessed state", fmt::format("/callback?state={}&token=forged", std::string(64, '0'))},
      {"the state cut short", fmt::format("/callback?state={}&token=forged", listener.state.substr(0, 63))},
      {"the state and more", fmt::format("/callback?state={}0&token=forged", listener.state)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(round_trip(port, callback(port, c.target)), callback_response(CallbackOutcome::Refused));
    EXPECT_TRUE(tokens().empty());
    EXPECT_TRUE(oauth_listener_slot().occupied()) << "still waiting for the real callback";
    EXPECT_TRUE(gate->is_open());
  }
  // Has to stand before the real callback below, which writes this very line.
  EXPECT_FALSE(logs.sink().contains(Level::Info, "[enterprise-oauth] received token via localhost callback"));

  EXPECT_EQ(round_trip(port, signed_callback(listener, "token=real")), callback_response(CallbackOutcome::Connected));
  EXPECT_EQ(tokens(), std::vector<std::string>{"real"});
  ASSERT_TRUE(ended(listener));
  EXPECT_TRUE(refused(port));
}

TEST_F(OAuthListener, AConnectionThatSendsNothingDoesNotHoldOffTheStop) {
  auto accepts = std::make_shared<AcceptCount>();
  const Started listener = start(accepts->hook());
  RawConnection silent(listener.port);
  ASSERT_TRUE(silent.connected());
  // The count comes before parked(), because the listener was already waiting on the clock for a
  // connection. parked() alone could be satisfied by that earlier wait.
  ASSERT_TRUE(accepts->reached(1));
  parked();  // now waiting for the request

  // The clock is not moved in this test, so the end can only come from the stop and not from the
  // read limit or the deadline.
  stop_enterprise_oauth_listener();
  ASSERT_TRUE(ended(listener));
  EXPECT_TRUE(logs.sink().contains(Level::Info, "[enterprise-oauth] listener stopped"));
  EXPECT_TRUE(refused(listener.port));
  EXPECT_FALSE(gate->is_open()) << "the abandoned sign-in admits no later token";
  EXPECT_TRUE(tokens().empty());
}

TEST_F(OAuthListener, SilentConnectionsGetFiveSecondsAndNeverOutliveTheDeadline) {
  auto accepts = std::make_shared<AcceptCount>();
  const Started listener = start(accepts->hook());

  RawConnection first(listener.port);
  ASSERT_TRUE(first.connected());
  ASSERT_TRUE(accepts->reached(1));
  parked();
  // Takes the clock to 4.999 s of the five. The 10 ms below are real time, a short look for an
  // answer that must not be there; the next advance supplies the missing millisecond.
  fx.clock->advance(kRequestReadLimit - 1ms);
  EXPECT_FALSE(first.read_more(10ms)) << "nothing before the five seconds are over";
  fx.clock->advance(1ms);
  EXPECT_TRUE(first.wait_closed(kRealBound));
  EXPECT_EQ(first.received(), callback_response(CallbackOutcome::Refused)) << "an empty request still gets the page";

  parked();
  // Five seconds are already gone, so 300 - 5 - 2 = 293 more put the clock at 298. A full read
  // limit from there would run to 303, past the deadline at 300.
  fx.clock->advance(kListenerLifetime - kRequestReadLimit - 2s);
  RawConnection second(listener.port);
  ASSERT_TRUE(second.connected());
  ASSERT_TRUE(accepts->reached(2));
  parked();
  // Two seconds short of the deadline, the request's five seconds are cut to two.
  fx.clock->advance(2s);
  EXPECT_TRUE(second.wait_closed(kRealBound));
  ASSERT_TRUE(ended(listener));
  EXPECT_TRUE(logs.sink().contains(Level::Info, "[enterprise-oauth] listener timed out"));
  EXPECT_TRUE(refused(listener.port));
}

TEST_F(OAuthListener, AHeadIsReadUntilItsBlankLineOverAsManyWritesAsItTakes) {
  auto accepts = std::make_shared<AcceptCount>();
  const Started listener = start(accepts->hook());
  const std::string request = signed_callback(listener, "token=in-pieces");

  // A head that stops short of its blank line is answered only when its time is up.
  RawConnection unfinished(listener.port);
  ASSERT_TRUE(unfinished.connected());
  // Cuts before the "\r\n" that ends the Host line, so both that line end and the blank line are
  // missing.
  ASSERT_TRUE(unfinished.send(request.substr(0, request.find("\r\nAccept"))));
  ASSERT_TRUE(accepts->reached(1));
  parked();
  // A real 50 ms with the clock standing still: an answer now could only mean that the listener
  // had not waited for the blank line.
  EXPECT_FALSE(unfinished.read_more(50ms)) << "answered before its blank line";
  fx.clock->advance(kRequestReadLimit);
  EXPECT_TRUE(unfinished.wait_closed(kRealBound));
  EXPECT_EQ(unfinished.received(), callback_response(CallbackOutcome::Refused)) << "its Host line never ended";
  EXPECT_TRUE(tokens().empty());

  // The callback in three writes: cut in its request line and again inside its blank line.
  RawConnection pieces(listener.port);
  ASSERT_TRUE(pieces.connected());
  // Three characters into `token=`, so the first write ends in `tok` and the key itself has to be
  // joined from two reads.
  const std::size_t cut = request.find("token=") + 3;
  ASSERT_TRUE(pieces.send(request.substr(0, cut)));
  ASSERT_TRUE(accepts->reached(2));
  EXPECT_FALSE(pieces.read_more(50ms)) << "answered before its blank line";
  // Sends all but the last byte, so the head now ends in "\r\n\r". A reader that took this for the
  // blank line would answer too early.
  ASSERT_TRUE(pieces.send(request.substr(cut, request.size() - cut - 1)));
  EXPECT_FALSE(pieces.read_more(50ms)) << "answered before its blank line";
  // The final "\n" alone completes the head. The clock has not moved since this connection opened,
  // so the answer is due to the blank line and not to the time limit.
  ASSERT_TRUE(pieces.send(request.substr(request.size() - 1)));
  EXPECT_TRUE(pieces.wait_closed(kRealBound));
  EXPECT_EQ(pieces.received(), callback_response(CallbackOutcome::Connected));
  EXPECT_EQ(tokens(), std::vector<std::string>{"in-pieces"});
  ASSERT_TRUE(ended(listener));
}

TEST_F(OAuthListener, IdleConnectionsDoNotHoldOffTheCallbackAndTheOldestMakesRoom) {
  auto accepts = std::make_shared<AcceptCount>();
  const Started listener = start(accepts->hook());
  // More idle peers than are read at once, one of them having sent half a request: the oldest is
  // answered as soon as the one past the limit comes, the others wait.
  std::vector<std::unique_ptr<RawConnection>> idle;
  // The <= is meant: it opens kMaxPendingRequests + 1 connections, one more than may be pending
  // together.
  for (std::size_t i = 0; i <= kMaxPendingRequests; ++i) {
    idle.push_back(std::make_unique<RawConnection>(listener.port));
    ASSERT_TRUE(idle.back()->connected());
    if (i == 1) {
      ASSERT_TRUE(idle.back()->send("GET /callback?state="));
    }
    // Waiting for each accept before the next connect fixes the order of arrival, so that
    // idle.front() is certain to be the oldest.
    ASSERT_TRUE(accepts->reached(static_cast<int>(i) + 1));
  }
  // The clock stands still, so this close comes from the limit on pending requests and not from
  // the five seconds.
  EXPECT_TRUE(idle.front()->wait_closed(kRealBound));
  EXPECT_EQ(idle.front()->received(), callback_response(CallbackOutcome::Refused));
  // The next in age has sent half a request and is still left open: one connection too many costs
  // one place, not more.
  EXPECT_FALSE(idle[1]->read_more(10ms));

  // With no time passing on the clock, the callback is served at once.
  EXPECT_EQ(round_trip(listener.port, signed_callback(listener, "token=through")),
            callback_response(CallbackOutcome::Connected));
  EXPECT_EQ(tokens(), std::vector<std::string>{"through"});
  ASSERT_TRUE(ended(listener));
  // Ending closes every connection still waiting.
  for (std::size_t i = 1; i < idle.size(); ++i) EXPECT_TRUE(idle[i]->wait_closed(kRealBound)) << i;
}

TEST_F(OAuthListener, TheDeadlineIsThreeHundredSecondsAndAnAcceptErrorDoesNotMoveIt) {
  auto faults = std::make_shared<std::promise<void>>();
  // The flag is behind a shared_ptr so that copies of the hook share it, and so that a lambda that
  // is not mutable can still change it.
  const Started listener = start([faults, first = std::make_shared<bool>(true)] {
    if (!*first) return 0;
    *first = false;
    // Reached once only, thanks to the flag. A second set_value on the same promise would throw.
    faults->set_value();
    return ECONNABORTED;
  });
  // Second 299: the accept error below falls into the last second, where a restarted or extended
  // deadline would show.
  fx.clock->advance(kListenerLifetime - 1s);

  RawConnection failed(listener.port);
  // The connect succeeds although the accept is made to fail, because the system completes the
  // handshake for a listening socket by itself. The failure shows as the close further down.
  ASSERT_TRUE(failed.connected());
  ASSERT_EQ(faults->get_future().wait_for(kRealBound), std::future_status::ready);
  EXPECT_TRUE(failed.wait_closed(kRealBound));
  // The listener must be waiting again before the clock moves, which also shows that the error did
  // not end it.
  parked();
  EXPECT_TRUE(logs.sink().contains(Level::Warn, "[enterprise-oauth] accept failed: "));

  // 299 s plus 0.999 s is 299.999 s. The last millisecond below then brings the clock to exactly
  // 300.
  fx.clock->advance(1s - 1ms);
  // Still serving a millisecond before the end.
  EXPECT_EQ(round_trip(listener.port, callback(listener.port, "/favicon.ico")),
            callback_response(CallbackOutcome::Refused));
  EXPECT_FALSE(logs.sink().contains(Level::Info, "listener timed out"));
  parked();
  fx.clock->advance(1ms);
  ASSERT_TRUE(ended(listener));
  EXPECT_TRUE(logs.sink().contains(Level::Info, "[enterprise-oauth] listener timed out"));
  EXPECT_TRUE(refused(listener.port));
  EXPECT_FALSE(gate->is_open());
}

TEST_F(OAuthListener, ASecondStartEndsTheFirstWhoseEndLeavesTheSecondRunning) {
  const Started first = start();
  const Started second = start();
  EXPECT_NE(first.port, second.port);
  ASSERT_TRUE(ended(first));
  // Exactly one such line: the first listener was stopped by its replacement, and the second is
  // still running.
  EXPECT_EQ(logs.sink().count(Level::Info, "[enterprise-oauth] listener stopped"), 1u);
  EXPECT_TRUE(refused(first.port));
  EXPECT_TRUE(oauth_listener_slot().occupied()) << "the first's end left the second's entry";
  // Both listeners share this one gate, so the first one's late end must not close it under the
  // second.
  EXPECT_TRUE(gate->is_open());

  EXPECT_NE(first.state, second.state) << "each listener draws its own state";
  // The first's state does not open the second.
  Started stale = second;
  // Only the state is swapped. The port, and with it the Host line, remains the second listener's,
  // so the refusal is down to the state.
  stale.state = first.state;
  EXPECT_EQ(round_trip(second.port, signed_callback(stale, "token=stale")),
            callback_response(CallbackOutcome::Refused));
  EXPECT_TRUE(tokens().empty());
  EXPECT_EQ(round_trip(second.port, signed_callback(second, "token=two")),
            callback_response(CallbackOutcome::Connected));
  EXPECT_EQ(tokens(), std::vector<std::string>{"two"});
  ASSERT_TRUE(ended(second));
}

TEST_F(OAuthListener, StoppingWithNothingRunningSaysNothing) {
  stop_enterprise_oauth_listener();
  // Not a single event of any level, so a stop that finds no listener does not claim to have
  // stopped one.
  EXPECT_TRUE(logs.sink().events().empty());
  EXPECT_FALSE(oauth_listener_slot().occupied());
}

}  // namespace
}  // namespace hesk::account
