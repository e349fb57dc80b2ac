/*
 * Pins the values the desktop program is configured with, so that a change to any value checked
 * here has to be made in two places on purpose. Most tests build a fresh configuration and compare
 * its fields or walk the JSON of one plugin's section. The rest check the strict version parser,
 * the context assembled from an asset table, and a few sample pixels of the built-in icon. The
 * tests share no state and can run in any order.
 */
#include "desktop/config/app_config.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "desktop/config/default_icon.h"

namespace hesk::config {
namespace {

TEST(AppConfig, MainWindowIsTheOnlyWindowCreatedAtStart) {
  AppConfig c = app_config();
  // An ASSERT, because the next line indexes the first window and would read past the end of an
  // empty list.
  ASSERT_EQ(c.windows.size(), 1u);
  const WindowConfig& w = c.windows[0];
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.url, "index.html");
  EXPECT_EQ(w.title, "Tolvane");
  EXPECT_EQ(w.width, 940);
  EXPECT_EQ(w.height, 680);
  EXPECT_EQ(w.min_width, 780);
  EXPECT_EQ(w.min_height, 580);
  EXPECT_FALSE(w.max_width.has_value());
  EXPECT_FALSE(w.max_height.has_value());
  // The flags are joined into one expression, so a failure here says that one of them is set but
  // not which.
  EXPECT_FALSE(w.x.has_value() || w.y.has_value() || w.center);
  EXPECT_TRUE(w.create && w.visible && w.focus && w.focusable && w.decorations && w.resizable);
  EXPECT_FALSE(w.transparent || w.always_on_top || w.skip_taskbar || w.use_https_scheme || w.incognito);
  EXPECT_FALSE(w.theme.has_value());
}

TEST(AppConfig, IdentityAndSecurity) {
  AppConfig c = app_config();
  EXPECT_EQ(c.product_name, "Tolvane");
  EXPECT_EQ(c.main_binary_name, "Tolvane");
  EXPECT_EQ(c.version, "2.4.4");
  EXPECT_EQ(c.identifier, "com.pravik.tolvane.desktop");
  EXPECT_FALSE(c.security.content_security_policy.has_value());
  EXPECT_TRUE(c.security.asset_protocol_enabled);
  EXPECT_EQ(c.security.asset_protocol_scope, std::vector<std::string>{"$LOCALDATA/Glossmere/**"});
  EXPECT_EQ(c.build.dev_url.host, "127.0.0.1");
  EXPECT_EQ(c.build.dev_url.port, 1420);
  EXPECT_EQ(c.build.frontend_dist, "../dist");
  EXPECT_EQ(c.bundle.external_bin,
            (std::vector<std::string>{"binaries/tolvane-backend", "binaries/whisper-cli", "binaries/tolvane-asr-gpu"}));
  EXPECT_EQ(c.bundle.icons.front(), "icons/icon.icns");
  EXPECT_EQ(c.bundle.icons.size(), 6u);
}

TEST(AppConfig, DeepLinkClaimsOnlyTheProductScheme) {
  AppConfig c = app_config();
  const auto* deep_link = c.plugin("deep-link");
  // plugin() gives a null pointer for a section that is absent, as the autostart check below
  // expects, so the pointer is tested before it is followed.
  ASSERT_NE(deep_link, nullptr);
  const auto& schemes = (*deep_link)["desktop"]["schemes"];
  ASSERT_TRUE(schemes.is_array());
  ASSERT_EQ(schemes.get_array()->size(), 1u);
  EXPECT_EQ(schemes[0].as_string(), "tolvane");
  EXPECT_EQ(c.plugin("autostart"), nullptr);
}

TEST(AppConfig, UpdaterTriesFourSecureManifestsInOrder) {
  AppConfig c = app_config();
  const auto* updater = c.plugin("updater");
  ASSERT_NE(updater, nullptr);
  const auto& endpoints = (*updater)["endpoints"];
  ASSERT_TRUE(endpoints.is_array());
  ASSERT_EQ(endpoints.get_array()->size(), 4u);
  // The order is part of the check: in each pair the manifest for one target comes before the
  // general one that covers all targets. Only the scheme and the tail of each address are
  // compared, which leaves the host free to change.
  const char* tails[] = {"/updates/{{target}}/latest.json", "/releases/latest/download/{{target}}-latest.json",
                         "/updates/latest.json", "/releases/latest/download/latest.json"};
  for (int i = 0; i < 4; ++i) {
    std::string url(*endpoints[i].as_string());
    EXPECT_TRUE(url.starts_with("https://")) << url;
    EXPECT_TRUE(url.ends_with(tails[i])) << url;
  }
  EXPECT_EQ((*updater)["windows"]["installMode"].as_string(), "passive");
}

TEST(AppConfig, UpdaterKeyIsAMinisignPublicKeyFile) {
  AppConfig config = app_config();
  const auto* updater = config.plugin("updater");
  ASSERT_NE(updater, nullptr);
  std::string pubkey(*(*updater)["pubkey"].as_string());
  // The key is base64 of a whole two-line text file. 152 characters are 38 groups of four, which
  // decode to 38 * 3 = 114 bytes.
  ASSERT_EQ(pubkey.size(), 152u);
  // Decoded text is shorter than its base64 form, so a buffer of the input's size is large enough.
  std::string text(pubkey.size(), '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(text.data()),
                          reinterpret_cast<const unsigned char*>(pubkey.data()), static_cast<int>(pubkey.size()));
  // EVP_DecodeBlock returns -1 for malformed input, which must be caught before the resize turns
  // it into a huge size.
  ASSERT_GT(n, 0);
  text.resize(static_cast<std::size_t>(n));
  ASSERT_TRUE(text.starts_with("untrusted comment: minisign public key ")) << text;
  auto newline = text.find('\n');
  ASSERT_NE(newline, std::string::npos);
  // The second line is base64 again, inside the first: 56 characters are 14 groups of four, giving
  // 42 bytes, which fit the 64-byte buffer.
  std::string key_line = text.substr(newline + 1, 56);
  unsigned char key[64];
  ASSERT_EQ(EVP_DecodeBlock(key, reinterpret_cast<const unsigned char*>(key_line.data()), 56), 42);
  // A minisign public key starts with this two-letter algorithm mark.
  EXPECT_EQ(key[0], 'E');
  EXPECT_EQ(key[1], 'd');
}

TEST(SemVer, ParsesStrictly) {
  struct Case {
    const char* text;
    bool ok;
    SemVer expected;
  };
  // The refused forms are too few or too many numbers, a leading zero, a letter in place of a
  // number, an empty suffix after the dash or plus, and empty text.
  const Case cases[] = {
      {"2.4.4", true, {2, 4, 4, "", ""}},
      {"10.0.1-beta.2+build.7", true, {10, 0, 1, "beta.2", "build.7"}},
      {"0.0.0", true, {0, 0, 0, "", ""}},
      {"2.4", false, {}},
      {"2.4.4.0", false, {}},
      {"02.4.4", false, {}},
      {"2.4.x", false, {}},
      {"2.4.4-", false, {}},
      {"2.4.4+", false, {}},
      {"", false, {}},
  };
  for (const Case& c : cases) {
    auto v = parse_semver(c.text);
    EXPECT_EQ(v.has_value(), c.ok) << c.text;
    // Both conditions are needed: a wrongly refused text has no value to read, and a wrongly
    // accepted one has no expected value to compare.
    if (v && c.ok) {
      EXPECT_EQ(*v, c.expected) << c.text;
    }
  }
}

TEST(AppContext, HoldsPackageInfoTheTableAndTheIcon) {
  static const AssetEntry entries[] = {{"/index.html", {}, 0}};
  AssetTable table{entries, {}};
  AppContext context = build_app_context(table);
  EXPECT_EQ(context.package_info.version, (SemVer{2, 4, 4, "", ""}));
  EXPECT_EQ(context.package_info.name, "Tolvane");
  EXPECT_EQ(context.package_info.crate_name, "hesk-desktop");
  EXPECT_TRUE(context.package_info.description.empty());
  // Equal pointers show that the context refers to the caller's entries and has not copied them,
  // so the entries must outlive it.
  EXPECT_EQ(context.assets.entries.data(), table.entries.data());
  EXPECT_EQ(context.default_window_icon, default_window_icon());
  EXPECT_FALSE(context.capabilities.table.grants.empty());
}

TEST(DefaultWindowIcon, DarkSquareWithSoftCornersAndLightBars) {
  RgbaIcon icon = default_window_icon();
  // Pixels are stored row by row, four bytes each, and the lambda returns the address of the red
  // byte; index 3 from there is alpha. Pixel (8, 0) starts at byte 32.
  auto pixel = [&](int x, int y) { return &icon[static_cast<std::size_t>((y * kIconSide + x) * 4)]; };
  EXPECT_EQ(pixel(0, 0)[3], 0) << "corner is transparent";
  EXPECT_EQ(pixel(15, 15)[3], 0) << "corner is transparent";
  EXPECT_EQ(pixel(8, 0)[3], 0xff) << "edge middle is opaque";
  EXPECT_LT(pixel(1, 8)[0], 0x40) << "background is dark";
  EXPECT_GT(pixel(6, 10)[0], 0xc0) << "a bar is light";
  // Bars of unequal height: the tallest starts higher than the shortest.
  EXPECT_GT(pixel(6, 4)[0], 0xc0);
  EXPECT_LT(pixel(12, 4)[0], 0x40);
}

}  // namespace
}  // namespace hesk::config
