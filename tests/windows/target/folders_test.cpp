// The user's folders and the environment as a user whose name holds letters of
// several scripts sees them: the data folders from the shell (whatever the environment
// says), environment values in full, files written and read back in such folders, and
// the places the browser is looked for.
#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "platform/platform.h"
#include "shell/chromium/browser_launch.h"
#include "shell/chromium/dev_settings.h"
#include "shell/chromium/host_env.h"
#include "shell/chromium/profile.h"
#include "support.h"

namespace studora::wintest {
namespace {

std::string read_file(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(WindowsFolders, TheUsersFoldersComeFromTheShellWhateverTheEnvironmentSays) {
  TempDir dir;
  const fs::path user = dir.path() / wide(unicode_name);
  ScopedShellFolder local(L"Local AppData", user / L"AppData" / L"Local");
  ScopedShellFolder roaming(L"AppData", user / L"AppData" / L"Roaming");
  // What a narrow environment makes of such a name.
  ScopedEnv local_env("LOCALAPPDATA", "C:\\Users\\?ukasz ?nal ??\\AppData\\Local");
  ScopedEnv roaming_env("APPDATA", "C:\\Users\\?ukasz ?nal ??\\AppData\\Roaming");

  auto data = platform::user_data_home();
  ASSERT_TRUE(data) << data.error().message;
  EXPECT_EQ(*data, user / L"AppData" / L"Local");
  auto config = platform::user_config_home();
  ASSERT_TRUE(config) << config.error().message;
  EXPECT_EQ(*config, user / L"AppData" / L"Roaming");
  auto root = shell::user_data_root();
  ASSERT_TRUE(root) << root.error().message;
  EXPECT_EQ(*root, user / L"AppData" / L"Local" / L"Studora");
}

TEST(WindowsFolders, EnvironmentValuesArriveInFull) {
  const std::string value = "C:\\Users\\" + unicode_name + "\\bin";
  {
    ScopedEnv set("STUDORA_TEST_VALUE", value);
    EXPECT_EQ(platform::environment_variable("STUDORA_TEST_VALUE"), value);
  }
  {
    ScopedEnv empty("STUDORA_TEST_VALUE", "");
    EXPECT_EQ(platform::environment_variable("STUDORA_TEST_VALUE"), "");
  }
  EXPECT_EQ(platform::environment_variable("STUDORA_TEST_VALUE"), std::nullopt);
  // Longer than a first guess at the size.
  const std::string longer(5000, 'x');
  ScopedEnv set("STUDORA_TEST_VALUE", longer);
  EXPECT_EQ(platform::environment_variable("STUDORA_TEST_VALUE"), longer);
}

TEST(WindowsFolders, ABrowserNamedByTheEnvironmentInSuchAFolderIsFound) {
  TempDir dir;
  const fs::path browser = dir.path() / wide(unicode_name) / L"browser.exe";
  fs::create_directories(browser.parent_path());
  fs::copy_file(fake_program(), browser);
  ScopedEnv named("STUDORA_BROWSER", narrow(browser.wstring()));
  auto found = shell::find_browser({}, shell::dev_settings());
  ASSERT_TRUE(found) << found.error().message;
  EXPECT_EQ(*found, browser);
}

TEST(WindowsFolders, FilesInSuchAFolderAreWrittenAndReadBack) {
  TempDir dir;
  const fs::path folder = dir.path() / wide(unicode_name);
  fs::create_directories(folder);

  // A whole-file write leaves the file and nothing beside it.
  const fs::path file = folder / L"settings.json";
  auto written = platform::write_file_atomically(file, "{\"a\":1}");
  ASSERT_TRUE(written) << written.error().message;
  EXPECT_EQ(read_file(file), "{\"a\":1}");
  std::vector<fs::path> entries;
  for (const auto& entry : fs::directory_iterator(folder)) entries.push_back(entry.path());
  EXPECT_EQ(entries, std::vector<fs::path>{file});

  // A profile under it, and the window's size remembered beside it.
  auto profile = shell::claim_profile(folder / L"Studora");
  ASSERT_TRUE(profile) << profile.error().message;
  EXPECT_EQ(profile->folder, folder / L"Studora" / L"profile");
  shell::save_window_frame(profile->folder, "game", {16, 39});
  EXPECT_TRUE(fs::exists(folder / L"Studora" / L"profile.window.json"));
  EXPECT_EQ(shell::load_window_frame(profile->folder, "game"), (shell::WindowFrame{16, 39}));

  // A failure names the folder as it is.
  auto refused = platform::write_file_atomically(folder / L"missing" / L"settings.json", "x");
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message.find(unicode_name), std::string::npos) << refused.error().message;
}

TEST(WindowsFolders, TheBrowserIsLookedForInAppPathsAndInEveryEdgeChannel) {
  const wchar_t* key = L"Software\\Microsoft\\Windows\\CurrentVersion\\App Paths\\msedge.exe";
  const std::wstring registered = L"\"C:\\Browsers\\" + wide(unicode_name) + L"\\msedge.exe\"";
  ASSERT_EQ(RegSetKeyValueW(HKEY_CURRENT_USER, key, nullptr, REG_SZ, registered.c_str(),
                            static_cast<DWORD>((registered.size() + 1) * sizeof(wchar_t))),
            ERROR_SUCCESS);
  const auto candidates = shell::browser_candidates();
  RegDeleteTreeW(HKEY_CURRENT_USER, key);

  const auto has = [&](const fs::path& path) { return std::ranges::find(candidates, path) != candidates.end(); };
  EXPECT_TRUE(has(fs::path(L"C:\\Browsers\\" + wide(unicode_name) + L"\\msedge.exe")));
  const fs::path x86 = L"C:\\Program Files (x86)\\Microsoft";
  for (const wchar_t* channel : {L"Edge", L"Edge Beta", L"Edge Dev", L"Edge SxS"}) {
    EXPECT_TRUE(has(x86 / channel / L"Application" / L"msedge.exe")) << narrow(channel);
  }
  // The stable channel comes first, Chrome after every Edge.
  EXPECT_EQ(candidates.front(), x86 / L"Edge" / L"Application" / L"msedge.exe");
  EXPECT_EQ(candidates.back().filename(), L"chrome.exe");
}

}  // namespace
}  // namespace studora::wintest
