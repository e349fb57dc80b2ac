/*
 * Exercises the shared base for error values through a small fetch error with three kinds. Its
 * named factories are the way in, since the constructor is private, and each fills only the fields
 * its kind needs and zeroes the rest. The first test runs over a table of such errors and compares
 * kind, index and both texts. The second turns results that hold this error into results that hold
 * its display text.
 */
#include "support/base/error_value.h"
#include "support/base/result.h"

#include <cstdint>
#include <sstream>

#include <gtest/gtest.h>

#include <fmt/format.h>

namespace support {
namespace {

// The shape a component's error takes, on a made-up fetch client.
enum class FetchErrorKind : std::uint8_t { Timeout = 0, Status = 1, Unreadable = 2 };

class FetchError : public ErrorValue<FetchError, FetchErrorKind> {
 public:
  static FetchError timeout(unsigned seconds) { return FetchError(Kind::Timeout, seconds, 0, ""); }
  static FetchError status(int code, std::string body) { return FetchError(Kind::Status, 0, code, std::move(body)); }
  static FetchError unreadable() { return FetchError(Kind::Unreadable, 0, 0, ""); }

  // Builds the text for a reader from the stored fields; a status error with 502 and "bad gateway"
  // becomes "fetch error 502: bad gateway".
  std::string display() const {
    switch (kind()) {
      case Kind::Timeout: return fmt::format("fetch timed out after {} s", seconds_);
      case Kind::Status: return fmt::format("fetch error {}: {}", code_, body_);
      case Kind::Unreadable: return "fetch reply unreadable";
    }
    // Reached only if the kind holds a value outside the three enumerators; without it that path
    // would end without returning a string.
    return "fetch failed";
  }
  std::string debug() const {
    return fmt::format("FetchError{{kind={}, seconds={}, code={}, body={}}}", index(), seconds_, code_, body_);
  }

 private:
  FetchError(Kind kind, unsigned seconds, int code, std::string body)
      : ErrorValue(kind), seconds_(seconds), code_(code), body_(std::move(body)) {}

  unsigned seconds_;
  int code_;
  std::string body_;
};

static_assert(DisplayableError<FetchError>);

TEST(ErrorValue, KindIndexAndTexts) {
  struct Case {
    FetchError error;
    FetchErrorKind kind;
    int index;
    std::string display;
  };
  const Case cases[] = {
      {FetchError::timeout(30), FetchErrorKind::Timeout, 0, "fetch timed out after 30 s"},
      {FetchError::status(502, "bad gateway"), FetchErrorKind::Status, 1, "fetch error 502: bad gateway"},
      {FetchError::unreadable(), FetchErrorKind::Unreadable, 2, "fetch reply unreadable"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.kind(), c.kind) << c.display;
    EXPECT_EQ(c.error.index(), c.index) << c.display;
    EXPECT_EQ(c.error.display(), c.display);
    std::ostringstream streamed;
    // Streaming gives the debug form with all the fields, not the shorter display text.
    streamed << c.error;
    EXPECT_EQ(streamed.str(), c.error.debug());
  }
}

TEST(ErrorValue, ResultCarriesTheDisplayTextWhenTurnedIntoText) {
  std::expected<int, FetchError> failed = std::unexpected(FetchError::timeout(5));
  EXPECT_EQ(with_display_text(failed).error(), "fetch timed out after 5 s");
  std::expected<int, FetchError> fine = 4;
  EXPECT_EQ(with_display_text(fine), (support::Result<int>(4)));
  // A result without a value takes the same path, so the conversion must also work where there is
  // no value to carry over.
  std::expected<void, FetchError> done;
  EXPECT_TRUE(with_display_text(done).has_value());
}

}  // namespace
}  // namespace support
