/*
 * Runs the asset server on a real local port and checks its answers through an HTTP client. The
 * fixture writes a small app-data folder plus a copy of the audio outside it, starts the server
 * with a scope over that folder, and only then connects the client, which needs the port the
 * server got. Requests for built pages are compared with the fixture files on disk; requests for
 * local files go through a prefix followed by the encoded absolute path. The last test starts its
 * own server with no scope at all.
 */
#include "desktop/config/asset_http.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include "core/paths/testing/temp_folder.h"
#include "desktop/config/tests/fixture_table.h"

namespace hesk::config {
namespace {

using hesk::core::testing::TempFolder;

// Slashes are encoded as well, so an absolute path travels as one segment behind the prefix: "/a
// b" becomes "%2Fa%20b".
std::string percent_encoded(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // The unsigned type matters for bytes above 0x7f: as negative values they would be out of range
  // for isalnum and for the table index. Byte 0xC3 gives 12 and 3, hence "%C3".
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0f];
    }
  }
  return out;
}

class AssetHttpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(temp.ok());
    root = temp.make_folder("Glossmere");
    // The values run from 0 to 250 and start over, so nearby offsets hold different bytes: offset
    // 0 holds 0 and offset 500 holds 249. A slice taken a little too early or too late therefore
    // fails the comparison.
    for (int i = 0; i < 1000; ++i) audio_bytes.push_back(static_cast<char>(i % 251));
    audio = temp.write("Glossmere/meetings/local-1/merged.wav", audio_bytes);
    // The same bytes outside the root, so that a leak would show up in the body and not just in
    // the status.
    copied = temp.write("Desktop/merged.wav", audio_bytes);
    AssetHttpServer::Options options;
    options.table = fixture_assets();
    settings = temp.write("Glossmere/settings.json", R"({"key":"secret"})");
    // The settings file lies inside the root but matches neither pattern. The out.wav pattern is
    // there for the link test, whose link must have a permitted name.
    options.local_files.emplace(root, std::vector<std::string>{"meetings/*/merged.wav", "meetings/*/out.wav"});
    auto started = AssetHttpServer::start(std::move(options));
    ASSERT_TRUE(started) << started.error();
    server = std::move(*started);
    client = std::make_unique<httplib::Client>("127.0.0.1", server->port());
  }

  httplib::Result get(const std::string& path, httplib::Headers headers = {}) {
    return client->Get(path.c_str(), headers);
  }
  std::string local_url(const std::filesystem::path& path) {
    return "/__local-asset/" + percent_encoded(path.string());
  }

  // Members are destroyed in reverse order, so the client goes first, then the server, and the
  // folder last, after nothing serves from it any more.
  TempFolder temp;
  std::filesystem::path root, audio, copied, settings;
  std::string audio_bytes;
  std::unique_ptr<AssetHttpServer> server;
  std::unique_ptr<httplib::Client> client;
};

TEST_F(AssetHttpTest, ServesTheBuiltBytesUnderTheirKeys) {
  for (const auto& [key, bytes] : testing::files_by_key(TOLVANE_FIXTURE_DIST)) {
    auto res = get(key);
    ASSERT_TRUE(res) << key;
    EXPECT_EQ(res->status, 200) << key;
    EXPECT_EQ(res->body, bytes) << key;
    // The expected type comes from the program's own function, so this shows that the server uses
    // it, not that its mapping is right.
    EXPECT_EQ(res->get_header_value("Content-Type"), content_type_for(key)) << key;
  }
}

TEST_F(AssetHttpTest, AnswersGoOutUncompressedWhateverEncodingTheReaderAccepts) {
  httplib::Client raw("127.0.0.1", server->port());
  // With decompression on, the client could unpack a compressed body and hide what was really
  // sent.
  raw.set_decompress(false);
  auto files = testing::files_by_key(TOLVANE_FIXTURE_DIST);
  for (const std::string& key :
       {std::string("/assets/app-3f9a.js"), std::string("/assets/app-77c1.css"), std::string("/index.html")}) {
    for (const char* accepted : {"br", "gzip, deflate, br, zstd", "gzip"}) {
      auto res = raw.Get(key.c_str(), {{"Accept-Encoding", accepted}});
      ASSERT_TRUE(res) << key << " " << accepted;
      EXPECT_FALSE(res->has_header("Content-Encoding")) << key << " " << accepted;
      EXPECT_EQ(res->body, files.at(key)) << key << " " << accepted;
    }
  }
  auto file = raw.Get(local_url(audio).c_str(), {{"Accept-Encoding", "br"}});
  ASSERT_TRUE(file);
  EXPECT_FALSE(file->has_header("Content-Encoding"));
  EXPECT_EQ(file->body, audio_bytes);
}

TEST_F(AssetHttpTest, NoOtherSiteMayFrameTheAnswers) {
  // The last path is refused by the scope, so the headers are checked on an error answer as well
  // as on pages, scripts and audio.
  const std::string paths[] = {"/", "/index.html?view=statusbar", "/assets/app-3f9a.js", local_url(audio),
                               local_url(copied)};
  for (const std::string& path : paths) {
    auto res = get(path);
    ASSERT_TRUE(res) << path;
    EXPECT_EQ(res->get_header_value("Content-Security-Policy"), "frame-ancestors 'none'") << path;
    EXPECT_EQ(res->get_header_value("X-Frame-Options"), "DENY") << path;
  }
  // The page's charset tag comes after its inline theme script, too late for a browser to rely on.
  auto page = get("/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->get_header_value("Content-Type"), "text/html; charset=utf-8");
}

TEST_F(AssetHttpTest, PagesAreAnsweredWholeWhateverRangeIsAsked) {
  auto files = testing::files_by_key(TOLVANE_FIXTURE_DIST);
  std::string overlapping = "bytes=0-";
  // Makes 501 ranges that each ask for the whole file; honouring them would multiply the answer's
  // size by 501.
  for (int i = 0; i < 500; ++i) overlapping += ",0-";
  struct Case {
    const char* name;
    std::string path;
    std::string range;
    std::string body;
  };
  const Case cases[] = {
      {"many overlapping ranges of the script", "/assets/app-3f9a.js", overlapping, files.at("/assets/app-3f9a.js")},
      {"one range of the entry page", "/", "bytes=0-9", files.at("/index.html")},
      {"the tail of the style sheet", "/assets/app-77c1.css", "bytes=-5", files.at("/assets/app-77c1.css")},
      {"two ranges of a fallback page", "/no/such/page", "bytes=0-1,5-6", files.at("/index.html")},
  };
  for (const Case& c : cases) {
    auto res = get(c.path, {{"Range", c.range}});
    ASSERT_TRUE(res) << c.name;
    // A server may ignore a Range header, and then it answers 200 with the full body; 206 or a
    // Content-Range would mean that the range was applied.
    EXPECT_EQ(res->status, 200) << c.name;
    EXPECT_EQ(res->body, c.body) << c.name;
    EXPECT_FALSE(res->has_header("Content-Range")) << c.name;
  }
}

TEST_F(AssetHttpTest, WindowAddressesAndUnknownPathsGetTheEntryPage) {
  auto files = testing::files_by_key(TOLVANE_FIXTURE_DIST);
  const std::string entry = files.at("/index.html");
  struct Case {
    const char* path;
    std::string body;
  };
  // An address without an extension is tried as a page file and as a folder's index before the
  // entry page is used, and the query plays no part in the choice.
  const Case cases[] = {
      {"/", entry},
      {"/index.html?view=statusbar", entry},
      {"/?view=meeting-pill", entry},
      {"/no/such/page", entry},
      {"/about", files.at("/about.html")},
      {"/guide", files.at("/guide/index.html")},
  };
  for (const Case& c : cases) {
    auto res = get(c.path);
    ASSERT_TRUE(res) << c.path;
    EXPECT_EQ(res->status, 200) << c.path;
    EXPECT_EQ(res->body, c.body) << c.path;
  }
}

// The built scripts and styles carry a content hash in their names, so the browser may keep them
// (and its compiled code) from window to window; the entry page and whatever falls back to it
// must be asked for afresh, or a new build would load yesterday's scripts.
TEST_F(AssetHttpTest, OnlyTheHashedAssetsMayBeKept) {
  const std::string kept = "public, max-age=31536000, immutable";
  struct Case {
    const char* path;
    bool cached;
  };
  // The missing script lies under /assets/ yet gets the entry page, so a rule that looked at the
  // address alone would let the browser keep that page under a script's name for a year.
  const Case cases[] = {
      {"/assets/app-3f9a.js", true},
      {"/assets/app-77c1.css", true},
      {"/", false},
      {"/index.html", false},
      {"/index.html?view=statusbar", false},
      {"/assets/no-such-file.js", false},
      {"/about", false},
  };
  for (const Case& c : cases) {
    auto res = get(c.path);
    ASSERT_TRUE(res) << c.path;
    EXPECT_EQ(res->status, 200) << c.path;
    if (c.cached) {
      EXPECT_EQ(res->get_header_value("Cache-Control"), kept) << c.path;
    } else {
      // A missing header reads as an empty string, so an answer without Cache-Control passes too.
      EXPECT_NE(res->get_header_value("Cache-Control"), kept) << c.path;
    }
  }
}

TEST_F(AssetHttpTest, RequestsForAnotherHostAreRefused) {
  // The port is the right one, so only the host name can be the cause of the refusal.
  auto res = get("/index.html", {{"Host", "evil.example:" + std::to_string(server->port())}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 403);
  EXPECT_EQ(res->body.find("<html"), std::string::npos);
}

TEST_F(AssetHttpTest, LocalFilesInsideTheAppDataFolderAreServedAndSeekable) {
  auto whole = get(local_url(audio));
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->status, 200);
  EXPECT_EQ(whole->body, audio_bytes);
  EXPECT_EQ(whole->get_header_value("Content-Type"), "audio/wav");

  // Both ends of a range count, so 100-199 is 100 bytes.
  auto one = get(local_url(audio), {{"Range", "bytes=100-199"}});
  ASSERT_TRUE(one);
  EXPECT_EQ(one->status, 206);
  EXPECT_EQ(one->body, audio_bytes.substr(100, 100));
  EXPECT_EQ(one->get_header_value("Content-Range"), "bytes 100-199/1000");

  // A range with no start counts from the end: the last 10 of 1000 bytes begin at offset 990.
  auto tail = get(local_url(audio), {{"Range", "bytes=-10"}});
  ASSERT_TRUE(tail);
  EXPECT_EQ(tail->status, 206);
  EXPECT_EQ(tail->body, audio_bytes.substr(990));

  // Several ranges come back as one multipart body in which each part has its own Content-Range,
  // so the pieces are searched for and not compared with the whole body.
  auto two = get(local_url(audio), {{"Range", "bytes=0-3,500-503"}});
  ASSERT_TRUE(two);
  EXPECT_EQ(two->status, 206);
  EXPECT_TRUE(two->get_header_value("Content-Type").starts_with("multipart/byteranges"))
      << two->get_header_value("Content-Type");
  EXPECT_NE(two->body.find(audio_bytes.substr(0, 4)), std::string::npos);
  EXPECT_NE(two->body.find(audio_bytes.substr(500, 4)), std::string::npos);
  EXPECT_NE(two->body.find("Content-Range: bytes 0-3/1000"), std::string::npos) << two->body;
  EXPECT_NE(two->body.find("Content-Range: bytes 500-503/1000"), std::string::npos) << two->body;

  // The start lies past the last byte, 999, so nothing can be sent; the star form tells the reader
  // the real length.
  auto beyond = get(local_url(audio), {{"Range", "bytes=2000-"}});
  ASSERT_TRUE(beyond);
  EXPECT_EQ(beyond->status, 416);
  EXPECT_EQ(beyond->get_header_value("Content-Range"), "bytes */1000");

  // Overlapping ranges that add up to more than the file get the file once.
  auto greedy = get(local_url(audio), {{"Range", "bytes=0-,0-,0-"}});
  ASSERT_TRUE(greedy);
  // Three times 1000 bytes is more than the file's 1000, so the status is 200 and not 206.
  EXPECT_EQ(greedy->status, 200);
  EXPECT_EQ(greedy->body, audio_bytes);
}

TEST_F(AssetHttpTest, LocalFilesOutsideOrMissingAreRefused) {
  // The link's own name matches a served pattern and it sits inside the root, so only following it
  // to its target can lead to a refusal.
  std::filesystem::create_symlink(copied, root / "meetings/local-1/out.wav");
  struct Case {
    const char* name;
    std::string url;
    httplib::Headers headers;
    int status;
  };
  // The missing file's path is within the scope, so it gets 404 where the paths outside get 403.
  // The last two cases ask for a file that is otherwise served, which leaves the request's headers
  // as the sole reason to refuse.
  const Case cases[] = {
      {"copy on the desktop", local_url(copied), {}, 403},
      {"dot-dot", local_url((root / "../Desktop/merged.wav").string()), {}, 403},
      {"link leading out", local_url(root / "meetings/local-1/out.wav"), {}, 403},
      {"missing inside", local_url(root / "meetings/none/merged.wav"), {}, 404},
      {"a file inside the pages never load", local_url(settings), {}, 403},
      {"asked for by another site", local_url(audio), {{"Sec-Fetch-Site", "cross-site"}}, 403},
      {"wrong host", local_url(audio), {{"Host", "localhost:1"}}, 403},
  };
  for (const Case& c : cases) {
    auto res = get(c.url, c.headers);
    ASSERT_TRUE(res) << c.name;
    EXPECT_EQ(res->status, c.status) << c.name;
    // The body is searched as well as the status, since a refusal must not carry the file's first
    // bytes or the settings' text.
    EXPECT_EQ(res->body.find(audio_bytes.substr(0, 16)), std::string::npos) << c.name;
    EXPECT_EQ(res->body.find("secret"), std::string::npos) << c.name;
  }
  auto res = get(local_url(copied));
  ASSERT_TRUE(res);
  // The path appears decoded in the message, as the page's script would know it.
  EXPECT_EQ(res->body, "asset protocol not configured to allow the path: " + copied.string());
}

TEST(AssetHttp, WithoutAScopeNoLocalFileIsServed) {
  TempFolder temp;
  auto file = temp.write("a.wav", "RIFF");
  // No local_files scope is given here, and the answer is then 404, as for something that does not
  // exist, and not the 403 of a scope's refusal.
  AssetHttpServer::Options options;
  options.table = fixture_assets();
  auto server = AssetHttpServer::start(std::move(options));
  ASSERT_TRUE(server) << server.error();
  httplib::Client client("127.0.0.1", (*server)->port());
  auto res = client.Get(("/__local-asset/" + percent_encoded(file.string())).c_str());
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 404);
  (*server)->stop();
  (*server)->stop();  // a second stop does nothing
}

}  // namespace
}  // namespace hesk::config
