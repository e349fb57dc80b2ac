#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "support/http/client.h"
#include "support/time/manual_clock.h"
#include "testing/http_server/loopback_server.h"

namespace support::http {
namespace {

using test_http::LoopbackServer;
using test_http::Reply;

class TlsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    ca_file = std::filesystem::path(::testing::TempDir()) / (std::string("tls-") + info->name() + ".pem");
    std::ofstream(ca_file) << identity.certificate_pem;
    server.reply("GET", "/v1/health", Reply::text("secure"));
  }
  void TearDown() override { std::filesystem::remove(ca_file); }

  test_http::TlsIdentity identity = test_http::TlsIdentity::self_signed();
  LoopbackServer server{identity};
  std::filesystem::path ca_file;
  HttpClient client{{std::make_shared<ManualClock>(), std::make_shared<const Env>(Env::hermetic())}};
};

TEST_F(TlsTest, UntrustedCertificateIsRefused) {
  ASSERT_EQ(server.url().rfind("https://", 0), 0u);
  auto reply = client.send(Request::get(server.url("/v1/health")));
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().kind(), HttpErrorKind::Tls) << reply.error();
  EXPECT_EQ(server.request_count(), 0u) << "a request went to a server that could not be verified";
}

TEST_F(TlsTest, ExtraTrustAnchorLetsTheRequestThrough) {
  auto reply = client.send(Request::get(server.url("/v1/health")).extra_ca_file(ca_file.string()));
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->body, "secure");
}

TEST_F(TlsTest, UnreadableTrustFileIsATlsError) {
  auto reply = client.send(Request::get(server.url("/v1/health")).extra_ca_file(ca_file.string() + ".missing"));
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().kind(), HttpErrorKind::Tls) << reply.error();
}

TEST(TlsNames, TrustedCertificateForAnotherNameIsRefused) {
  auto elsewhere = test_http::TlsIdentity::self_signed("DNS:elsewhere.test");
  LoopbackServer server(elsewhere);
  server.reply("GET", "/x", Reply::text("wrong host"));
  auto ca_file = std::filesystem::path(::testing::TempDir()) / "tls-elsewhere.pem";
  std::ofstream(ca_file) << elsewhere.certificate_pem;
  HttpClient client({std::make_shared<ManualClock>(), std::make_shared<const Env>(Env::hermetic())});
  auto reply = client.send(Request::get(server.url("/x")).extra_ca_file(ca_file.string()));
  std::filesystem::remove(ca_file);
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().kind(), HttpErrorKind::Tls) << reply.error();
  EXPECT_EQ(server.request_count(), 0u);
}

}  // namespace
}  // namespace support::http
