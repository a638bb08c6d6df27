#include "config/config.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base64.h"
#include "config/icon.h"
#include "config/installer_kind.h"

namespace studora::config {
namespace {

// These literals pin what the build ships, so a deliberate change of version, endpoint or install
// mode has to be made here too.
TEST(LauncherConfig, CarriesTheBuildsIdentityAndUpdateSettings) {
  const Config& c = launcher_config();
  EXPECT_EQ(c.identity.product_name, "Studora");
  EXPECT_EQ(c.identity.version, "0.1.2");
  EXPECT_EQ(c.identity.identifier, "com.studora.launcher");
  EXPECT_TRUE(c.security.content_security_policy.empty());
  EXPECT_TRUE(c.security.host_bridge_in_every_page);
  EXPECT_EQ(c.updates.endpoints, std::vector<std::string>{"https://studora.example/updates/launcher.json"});
  EXPECT_EQ(c.updates.install_mode, "passive");
  EXPECT_TRUE(c.updates.installer_args.empty());
  EXPECT_FALSE(c.updates.require_signed_version || c.updates.allow_downgrades ||
               c.updates.dangerous_insecure_transport_protocol || c.updates.dangerous_accept_invalid_certs ||
               c.updates.dangerous_accept_invalid_hostnames);
  EXPECT_TRUE(validate_update_settings(c.updates));
}

// The key is the Base64 of a minisign public-key file: a comment line naming the key
// id, then a key line of 42 bytes (algorithm "Ed", 8-byte key id, 32-byte key).
TEST(LauncherConfig, PublicKeyIsAMinisignKeyFile) {
  const std::string& pubkey = launcher_config().updates.pubkey;
  ASSERT_EQ(pubkey.size(), 152u);
  const std::string file = decode_base64(pubkey).value_or("<invalid>");
  ASSERT_TRUE(file.starts_with("untrusted comment: minisign public key ")) << file;
  const auto newline = file.find('\n');
  ASSERT_NE(newline, std::string::npos);
  std::string key_line = file.substr(newline + 1);
  if (key_line.ends_with('\n')) key_line.pop_back();
  const std::string key = decode_base64(key_line).value_or("<invalid>");
  ASSERT_EQ(key.size(), 42u);
  EXPECT_EQ(key.substr(0, 2), "Ed");
  // The comment names the same key id, as hexadecimal of the little-endian bytes.
  std::string id;
  for (int i = 9; i >= 2; --i) {
    char buf[3];
    std::snprintf(buf, sizeof buf, "%02X", static_cast<unsigned char>(key[static_cast<std::size_t>(i)]));
    id += buf;
  }
  EXPECT_EQ(file.substr(0, newline), "untrusted comment: minisign public key " + id);
}

// The scheme is compared as a whole and without regard to case, so "HTTPS" passes while
// "https-evil" and a missing scheme do not. One plain http address spoils a list whose other entry
// is valid, and the insecure flag lets http through.
TEST(UpdateSettings, EndpointsMustBeHttps) {
  struct Case {
    std::vector<std::string> endpoints;
    bool insecure_allowed;
    bool valid;
  };
  const std::vector<Case> cases = {
      {{"https://studora.example/updates/launcher.json"}, false, true},
      {{"HTTPS://studora.example/updates/launcher.json"}, false, true},
      {{}, false, true},  // an empty list fails later, at the check
      {{"http://studora.example/updates/launcher.json"}, false, false},
      {{"https://a.example/x", "http://b.example/x"}, false, false},
      {{"ftp://studora.example/x"}, false, false},
      {{"studora.example/updates/launcher.json"}, false, false},
      {{"https-evil://studora.example/x"}, false, false},
      {{"http://studora.example/updates/launcher.json"}, true, true},
  };
  for (const auto& c : cases) {
    // A fresh copy for each case leaves the shared configuration untouched and keeps one case from
    // affecting the next.
    UpdateSettings settings = launcher_config().updates;
    settings.endpoints = c.endpoints;
    settings.dangerous_insecure_transport_protocol = c.insecure_allowed;
    const Status status = validate_update_settings(settings);
    EXPECT_EQ(status.has_value(), c.valid) << (c.endpoints.empty() ? "(none)" : c.endpoints.back());
    if (!status) {
      // The message is the same whatever the reason for the refusal.
      EXPECT_EQ(status.error().message, "The configured updater endpoint must use a secure protocol like `https`.");
    }
  }
}

// Label and origin have to match exactly: another letter case, a suffix, a different scheme, an
// added port or a subdomain is refused. The last three rows have the right window and origin, and
// fail on the operation alone.
TEST(PermissionRule, OnlyTheGameWindowOnTheAppOriginMayCallTheHost) {
  const auto& rules = launcher_config().permissions;
  struct Case {
    const char* label;
    const char* origin;
    std::string_view operation;
    bool allowed;
  };
  const std::vector<Case> cases = {
      {"game", "http://studora.localhost", op::window_close, true},
      {"game", "http://studora.localhost", op::window_is_fullscreen, true},
      {"game", "http://studora.localhost", op::window_set_fullscreen, true},
      {"game", "http://studora.localhost", "window.title", true},
      {"game", "http://studora.localhost", "window.inner_size", true},
      {"home", "http://studora.localhost", op::window_close, false},
      {"home", "http://studora.localhost", "window.title", false},
      {"Game", "http://studora.localhost", op::window_close, false},
      {"game-2", "http://studora.localhost", op::window_close, false},
      {"game", "https://studora.localhost", op::window_close, false},
      {"game", "http://studora.localhost:8080", op::window_close, false},
      {"game", "http://evil.studora.localhost", op::window_close, false},
      {"game", "https://studora.example", op::window_close, false},
      {"game", "null", op::window_close, false},
      {"game", "", op::window_close, false},
      {"game", "http://studora.localhost", "updater.check", false},
      {"game", "http://studora.localhost", "updater.install", false},
      {"game", "http://studora.localhost", "window.set_title", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_permitted(rules, c.label, c.origin, c.operation), c.allowed)
        << c.label << " " << c.origin << " " << c.operation;
  }
}

// The read-only set is the read-only operations of the one table, and nothing outside
// the table is granted.
TEST(PermissionRule, TheReadOnlySetComesFromTheOperationTable) {
  // Counting, rather than searching, also catches an operation listed twice: a read-only one must
  // appear exactly once and any other not at all.
  const std::vector<std::string>& read_only = default_read_only_operations();
  for (const HostOperation& operation : host_operations) {
    EXPECT_EQ(std::ranges::count(read_only, operation.name), operation.read_only ? 1 : 0) << operation.name;
    // Comparing addresses shows that the lookup returns the table's own entry. The loop variable
    // has to be a reference for this to hold.
    EXPECT_EQ(find_host_operation(operation.name), &operation);
  }
  EXPECT_EQ(find_host_operation("window.set_title"), nullptr);
  for (const PermissionRule& rule : launcher_config().permissions) {
    for (const std::string& granted : rule.granted) EXPECT_NE(find_host_operation(granted), nullptr) << granted;
  }
}

// Codes match by exact case and full length, so "nss", "NS" and "NSSX" all give "unknown". The
// last two checks read the marker of this test executable itself, which holds "NSS" as built.
TEST(InstallerKind, MapsCodesToNames) {
  EXPECT_EQ(installer_kind_name("DEB"), "deb");
  EXPECT_EQ(installer_kind_name("RPM"), "rpm");
  EXPECT_EQ(installer_kind_name("APP"), "appimage");
  EXPECT_EQ(installer_kind_name("MSI"), "msi");
  EXPECT_EQ(installer_kind_name("NSS"), "nsis");
  for (std::string_view other : {"nss", "XYZ", "", "NSSX", "NS"}) EXPECT_EQ(installer_kind_name(other), "unknown");
  EXPECT_EQ(installer_kind_prefix.size(), 24u);
  EXPECT_EQ(installer_kind_code(), "NSS");
  EXPECT_EQ(installer_kind(), "nsis");
}

// The application icon compiled into the program stands for the executable's icon
// resource: the windows' default icon at the system's size, a red brick on a clear
// ground, and only the icon group's own sizes.
TEST(ApplicationIcon, TheDefaultWindowIconIsTheCompiledInPictureAtTheSystemSize) {
  for (const int size : {16, 24, 32, 48, 64, 128, 256}) {
    auto icon = load_resource_icon(nullptr, size, size);
    ASSERT_TRUE(icon) << size << ": " << icon.error().message;
    ASSERT_EQ(icon->pixels.size(), static_cast<std::size_t>(size * size * 4));
    // Index of the centre pixel, at four bytes a pixel: for size 16 it is (8 * 16 + 8) * 4 = 544
    // of 1024 bytes.
    const std::uint8_t* middle = &icon->pixels[static_cast<std::size_t>((size / 2 * size + size / 2) * 4)];
    // Byte 3 is the alpha of the top left pixel, clear there and opaque at the centre, where a
    // high first byte and a low second one mean red.
    EXPECT_EQ(icon->pixels[3], 0) << size;
    EXPECT_EQ(middle[3], 255) << size;
    EXPECT_GT(middle[0], 150) << size;
    EXPECT_LT(middle[1], 90) << size;
  }
  // A size outside the group is an error; no neighbouring picture is scaled to fit.
  auto odd = load_resource_icon(nullptr, 20, 20);
  ASSERT_FALSE(odd);
  EXPECT_EQ(odd.error().message, "the application icon has no 20x20 picture");

  load_default_window_icon();
  ASSERT_NE(default_window_icon(), nullptr);
  EXPECT_EQ(std::pair(default_window_icon()->width, default_window_icon()->height), system_icon_size());
}

}  // namespace
}  // namespace studora::config
