// Site icons: which hosts are fetched at all, what a body must be to become an icon, and the
// cache, against a loopback TLS server standing in for the sites.

#include "desktop/account/favicon.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "desktop/shell/testing/app_fixture.h"
#include "support/base/env.h"
#include "testing/http_server/loopback_server.h"

namespace hesk::account {
namespace {

// Follows a host name from its spelling to a data URL or null: the name is normalised or refused,
// one request is made, the body's size and leading bytes decide whether it is an icon, and the
// answer is kept, failures included. The fixture hands its server's certificate to the icon cache
// as an extra CA file, and a URL template leads each host to that server under its own path.
// Request counts then tell a fetch from a cached answer. A reply must be scripted before its host
// is first asked for.
const std::string kPng("\x89PNG", 4);

// `count` copies of `fill`, then `tail` (built in place: g++ 12 warns falsely on a temporary
// string joined with a literal).
std::string after(std::size_t count, char fill, std::string_view tail, std::size_t trailing = 0) {
  // The trailing bytes are the same fill: after(124, ' ', "<SVG", 100) gives 228 bytes with the
  // tail at offsets 124 to 127.
  std::string out(count + tail.size() + trailing, fill);
  std::copy(tail.begin(), tail.end(), out.begin() + static_cast<std::ptrdiff_t>(count));
  return out;
}

class Favicons : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    // Named after the test, so that tests running side by side do not overwrite or remove each
    // other's certificate.
    ca_file = std::filesystem::path(::testing::TempDir()) / (std::string("favicon-") + info->name() + ".pem");
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // icon cache gets its path.
    std::ofstream(ca_file) << identity.certificate_pem;
    FaviconOptions options;
    // Every site is this one server; the path says which host was asked for.
    options.url_template = server.url("/sites/{host}/favicon.ico");
    options.extra_ca_file = ca_file.string();
    fixture.states->manage(std::make_shared<SiteIcons>(
        support::http::HttpServices{nullptr, std::make_shared<const support::Env>(support::Env::hermetic()), nullptr},
        options));
  }
  void TearDown() override { std::filesystem::remove(ca_file); }

  // The host must be given in its normalised form, since that is what the template puts into the
  // path.
  void site(const std::string& host, test_http::Reply reply) {
    server.reply("GET", "/sites/" + host + "/favicon.ico", std::move(reply));
  }
  std::string favicon(std::string_view host) { return get_favicon(fixture.app, host)->dump(); }

  test_http::TlsIdentity identity = test_http::TlsIdentity::self_signed();
  // Built from the identity above it, and declared before the fixture so that it is destroyed
  // after it.
  test_http::LoopbackServer server{identity};
  std::filesystem::path ca_file;
  shell::testing::AppFixture fixture;
};

TEST_F(Favicons, SpellingsOfOneHostShareOneFetch) {
  site("docs.example.com", test_http::Reply::text(kPng));
  // All four reduce to docs.example.com: outer white space, letter case and final dots do not
  // count.
  for (const char* host : {" Docs.Example.COM. ", "docs.example.com", "DOCS.EXAMPLE.COM..", "\tdocs.example.com\n"}) {
    EXPECT_EQ(favicon(host), "\"data:image/png;base64,iVBORw==\"") << host;
  }
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].path, "/sites/docs.example.com/favicon.ico");
  EXPECT_EQ(requests[0].header("User-Agent"), "Tolvane");
}

TEST_F(Favicons, OnlyDnsHostNamesAreFetched) {
  const char* refused[] = {"localhost",  "",          " . ",     "a/b.com", "x@y.com", "y.com:8443", "127.0.0.1",
                           "0x7f.0.0.1", "127.1",     "[::1]",   "a..com",  ".a.com",  "a.com/x",    "b\xC3\xA9.com",
                           "a_b.com",    "a.com?x=1", "a.com#f", "a b.com"};
  for (const char* host : refused) EXPECT_EQ(favicon(host), "null") << host;
  // A null answer could also come from a failed fetch; the zero count proves that no request was
  // made.
  EXPECT_EQ(server.request_count(), 0u);
  // A 63-byte label is a label; 64 bytes is not.
  EXPECT_TRUE(normalized_favicon_host(after(63, 'a', ".com")));
  EXPECT_FALSE(normalized_favicon_host(after(64, 'a', ".com")));
  EXPECT_EQ(normalized_favicon_host("Mail.Sub-Domain.Example.CO.UK"), "mail.sub-domain.example.co.uk");
  // A label may begin with a digit, as long as the name is not a numeric address.
  EXPECT_EQ(normalized_favicon_host("1password.com"), "1password.com");
}

TEST_F(Favicons, BodySizeLimits) {
  struct Case {
    const char* host;
    std::size_t bytes;
    bool icon;
  };
  // Both limits are inclusive: 4 bytes and kFaviconMaxBytes give an icon, 3 bytes and one byte
  // over the maximum do not.
  const Case cases[] = {
      {"three.example", 3, false},
      {"four.example", 4, true},
      {"cap.example", kFaviconMaxBytes, true},
      {"over.example", kFaviconMaxBytes + 1, false},
      {"huge.example", 8 * kFaviconMaxBytes, false},
  };
  for (const Case& c : cases) {
    // The body starts with the PNG bytes and is filled up with x; for three.example it is just the
    // first three of them.
    std::string body = std::string(kPng.substr(0, std::min<std::size_t>(c.bytes, 4)));
    body.resize(c.bytes, 'x');
    site(c.host, test_http::Reply::text(body));
    const std::string answer = favicon(c.host);
    if (!c.icon) {
      EXPECT_EQ(answer, "null") << c.host;
      continue;
    }
    const std::string prefix = "\"data:image/png;base64,";
    ASSERT_TRUE(answer.starts_with(prefix)) << c.host;
    // Base64 writes four characters for every started group of three bytes, so 4 bytes give (4 +
    // 2) / 3 * 4 = 8. The 1 taken off is the closing quote.
    EXPECT_EQ(answer.size() - prefix.size() - 1, (c.bytes + 2) / 3 * 4) << c.host;
  }
}

TEST_F(Favicons, FailuresAreRememberedToo) {
  // The body is a valid icon, so only the 404 can rule it out; the next site has a good status and
  // a body that is no icon.
  site("missing.example", test_http::Reply::text(kPng, 404));
  site("page.example", test_http::Reply::text("<html><body>not an icon</body></html>"));
  for (int call = 0; call < 2; ++call) {
    EXPECT_EQ(favicon("missing.example"), "null");
    EXPECT_EQ(favicon("page.example"), "null");
    EXPECT_EQ(favicon("nothing-listens.example"), "null");  // the server's own 404
  }
  // Six calls but three requests: each host's null is kept from the first round, whichever way it
  // failed.
  EXPECT_EQ(server.request_count(), 3u);
}

TEST(SniffIconType, LeadingBytesDecide) {
  // At offset 124 the tag ends with the 128th byte; at 125 its last letter falls just past it. The
  // trailing 100 bytes make both bodies longer than that.
  const std::string svg_at_124 = after(124, ' ', "<SVG", 100);
  const std::string svg_at_125 = after(125, ' ', "<svg", 100);
  struct Case {
    const char* name;
    std::string body;
    std::optional<std::string_view> type;
  };
  // Bodies with zero bytes need an explicit length, or the string would end at the first one. A
  // leading signature is enough by itself: RIFF counts as webp whatever follows, and PNG wins over
  // a later svg tag.
  const Case cases[] = {
      {"png", "\x89PNG\r\n", "image/png"},
      {"icon", std::string("\x00\x00\x01\x00\x01", 5), "image/x-icon"},
      {"cursor is not an icon", std::string("\x00\x00\x02\x00", 4), std::nullopt},
      {"jpeg", "\xFF\xD8\xFF\xE0", "image/jpeg"},
      {"gif", "GIF89a", "image/gif"},
      {"riff whatever follows", "RIFF....AVI ", "image/webp"},
      {"png wins over a later svg", "\x89PNG<svg", "image/png"},
      {"svg in capitals at byte 124", svg_at_124, "image/svg+xml"},
      {"svg at byte 125 of a longer body", svg_at_125, std::nullopt},
      {"svg in a short body", "<?xml?><svg/>", "image/svg+xml"},
      {"text", "hello world", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(sniff_icon_type(c.body), c.type) << c.name;
}

}  // namespace
}  // namespace hesk::account
