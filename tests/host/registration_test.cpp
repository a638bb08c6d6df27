/*
 * Covers the registration of the link scheme in two layers. The first tests compare pure text: the
 * argument lists for reg, the desktop entry and the edited list of default handlers. The fixture
 * then points HOME into a temporary folder and lets the registration write real files there, which
 * are compared with what the text functions return. The registration call hands the tests no
 * result, so they judge it by the files it leaves, including the cases where it must write
 * nothing.
 */
#include "registration.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace studora {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// In reg, /ve sets the default value of a key, /v a named one, and /f overwrites without asking,
// so a repeated start does not wait for an answer. The empty URL Protocol value is what marks the
// key as a URL scheme, and Windows puts the link in place of %1.
TEST(RegArguments, AreTheThreeRunsExactly) {
  const std::string exe = "C:\\Program Files\\Studora\\studora-launcher.exe";
  const std::vector<std::vector<std::string>> expected = {
      {"reg", "add", "HKCU\\Software\\Classes\\plinthwave", "/ve", "/d", "URL:Studora game link", "/f"},
      {"reg", "add", "HKCU\\Software\\Classes\\plinthwave", "/v", "URL Protocol", "/d", "", "/f"},
      {"reg", "add", "HKCU\\Software\\Classes\\plinthwave\\shell\\open\\command", "/ve", "/d",
       "\"C:\\Program Files\\Studora\\studora-launcher.exe\" \"%1\"", "/f"},
  };
  EXPECT_EQ(reg_argument_lists(exe), expected);
  // What `reg` receives for the launch command: one argument, quotes escaped.
  EXPECT_EQ(platform::quote_windows_command_line(reg_argument_lists(exe)[2]),
            "reg add HKCU\\Software\\Classes\\plinthwave\\shell\\open\\command /ve /d "
            "\"\\\"C:\\Program Files\\Studora\\studora-launcher.exe\\\" \\\"%1\\\"\" /f");
}

// Reserved characters put the whole argument in quotes, and inside them the quote, backtick,
// dollar sign and backslash get a backslash as well. A single quote needs the quotes but no
// backslash. A percent sign is doubled because it would start a field code, and it calls for no
// quotes by itself.
TEST(DesktopExec, QuotesArgumentsByTheDesktopEntryRules) {
  struct Case {
    std::string arg, exec;
  };
  const std::vector<Case> cases = {
      {"/opt/studora/studora-launcher", "/opt/studora/studora-launcher"},
      {"/home/a b/studora-launcher", "\"/home/a b/studora-launcher\""},
      {"/x/$HOME/l", "\"/x/\\$HOME/l\""},
      {"/x/\"q\"/l", "\"/x/\\\"q\\\"/l\""},
      {"/x/back\\slash", "\"/x/back\\\\slash\""},
      {"/x/`cmd`", "\"/x/\\`cmd\\`\""},
      {"/x/100%/l", "/x/100%%/l"},
      {"/x/it's", "\"/x/it's\""},
      {"", "\"\""},
  };
  for (const auto& c : cases) EXPECT_EQ(desktop_exec_argument(c.arg), c.exec) << c.arg;
}

TEST(DesktopEntry, StartsThisExecutableWithTheLink) {
  // The single backslash in the path becomes two by the Exec quoting and four by the string
  // escaping, which the C++ literal below spells as eight.
  EXPECT_EQ(desktop_entry("/home/a b/bin\\x/studora-launcher"),
            "[Desktop Entry]\n"
            "Type=Application\n"
            "Name=Studora\n"
            "Comment=Opens Studora play links\n"
            // The quoted argument's backslash is escaped once more as a string value.
            "Exec=\"/home/a b/bin\\\\\\\\x/studora-launcher\" %u\n"
            "Terminal=false\n"
            "NoDisplay=true\n"
            "Categories=Game;\n"
            "MimeType=x-scheme-handler/plinthwave;\n");
}

// The function gets the old text of the list and returns the new one. An existing key is replaced
// where it stands, and only inside [Default Applications]. A missing key goes after the last entry
// of that group, and a missing group goes to the end after a blank line.
TEST(DefaultLinkHandler, SetsTheSchemeAndKeepsEverythingElse) {
  constexpr std::string_view ours = "x-scheme-handler/plinthwave=com.studora.launcher.desktop\n";
  struct Case {
    std::string name, before, after;
  };
  // A std::string, because the cases below join it to literals with +.
  const std::string mine = std::string(ours);
  const std::vector<Case> cases = {
      {"no list yet", "", "[Default Applications]\n" + mine},
      {"no such group", "[Added Associations]\ntext/plain=ed.desktop;\n",
       "[Added Associations]\ntext/plain=ed.desktop;\n\n[Default Applications]\n" + mine},
      {"no final line break", "[Added Associations]\ntext/plain=ed.desktop;",
       "[Added Associations]\ntext/plain=ed.desktop;\n\n[Default Applications]\n" + mine},
      {"group of others", "[Default Applications]\ntext/html=web.desktop\n",
       "[Default Applications]\ntext/html=web.desktop\n" + mine},
      {"another handler of ours replaced in place",
       "[Default Applications]\nx-scheme-handler/plinthwave=old.desktop\ntext/html=web.desktop\n",
       "[Default Applications]\n" + mine + "text/html=web.desktop\n"},
      {"already right", "[Default Applications]\n" + mine, "[Default Applications]\n" + mine},
      {"added before the next group and its blank line",
       "# mine\n[Default Applications]\ntext/html=web.desktop\n\n[Removed Associations]\nimage/png=x.desktop;\n",
       "# mine\n[Default Applications]\ntext/html=web.desktop\n" + mine +
           "\n[Removed Associations]\nimage/png=x.desktop;\n"},
      {"a longer scheme is another scheme", "[Default Applications]\nx-scheme-handler/plinthwaves=other.desktop\n",
       "[Default Applications]\nx-scheme-handler/plinthwaves=other.desktop\n" + mine},
      {"the same key in another group is not ours",
       "[Added Associations]\nx-scheme-handler/plinthwave=other.desktop;\n[Default Applications]\n",
       "[Added Associations]\nx-scheme-handler/plinthwave=other.desktop;\n[Default Applications]\n" + mine},
  };
  for (const auto& c : cases) {
    // The input is the user's own file, so the whole text is compared: comments, other groups and
    // blank lines have to come through unchanged.
    EXPECT_EQ(with_default_link_handler(c.before, desktop_entry_file), c.after) << c.name;
    // A second start changes nothing more.
    EXPECT_EQ(with_default_link_handler(c.after, desktop_entry_file), c.after) << c.name;
  }
}

// A temporary home, the variables restored afterwards.
class Registration : public testing::Test {
 protected:
  // Must run before any registration, which would otherwise write into the real home of whoever
  // runs the tests. The process id and the test name in the folder keep parallel runs apart.
  void SetUp() override {
    root_ = platform::temp_dir() / ("studora-registration-" + std::to_string(getpid()) + "-" +
                                    testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what an interrupted run with the same process id and test name may have left, so each
    // test starts with an empty home.
    fs::remove_all(root_);
    fs::create_directories(root_ / "home");
    for (const char* name : {"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME"}) {
      const char* value = std::getenv(name);
      // Saved before the first change below; an empty optional records that the variable was
      // unset.
      saved_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
    }
    setenv("HOME", (root_ / "home").c_str(), 1);
    // Without this, XDG folders set on the machine would take precedence over the temporary HOME.
    unsetenv("XDG_DATA_HOME");
    unsetenv("XDG_CONFIG_HOME");
  }
  void TearDown() override {
    for (const auto& [name, value] : saved_) {
      if (value) {
        setenv(name.c_str(), value->c_str(), 1);
      } else {
        unsetenv(name.c_str());
      }
    }
    fs::remove_all(root_);
  }

  // A missing file reads as an empty string, so comparing with text that is not empty also proves
  // that the file exists.
  static std::string read(const fs::path& path) {
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), {});
  }

  fs::path root_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST_F(Registration, WritesTheEntryAndMakesItTheDefaultHandler) {
  // The blanks force the quoted form of Exec, which is looked for below. The folder is never
  // created: the path is only written into the entry.
  const std::string exe = (root_ / "dir with blanks" / "studora-launcher").string();
  const fs::path list = root_ / "home/.config/mimeapps.list";
  // Registration runs at every start, so it has to be silent on both streams, including anything
  // that its children might print.
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  register_link_scheme(exe, 10s);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

  const fs::path entry = root_ / "home/.local/share/applications/com.studora.launcher.desktop";
  EXPECT_EQ(read(entry), desktop_entry(exe));
  EXPECT_NE(read(entry).find("Exec=\"" + exe + "\" %u\n"), std::string::npos);
  EXPECT_EQ(read(list), with_default_link_handler("", desktop_entry_file));

  // Every start writes the entry again, over whatever is there, and puts the handler
  // back when another program took the scheme; the user's other defaults stay.
  std::ofstream(entry) << "stale";
  // The temporary stream is closed at the end of the statement, so the text is on disk before the
  // next registration reads it.
  std::ofstream(list)
      << "[Default Applications]\nx-scheme-handler/plinthwave=other.desktop\ntext/html=web.desktop\n";
  register_link_scheme("/opt/studora/studora-launcher", 10s);
  // The second path differs from the first, so an entry that was merely kept would be noticed.
  EXPECT_EQ(read(entry), desktop_entry("/opt/studora/studora-launcher"));
  EXPECT_EQ(
      read(list),
      "[Default Applications]\nx-scheme-handler/plinthwave=com.studora.launcher.desktop\ntext/html=web.desktop\n");
  for (const auto& file : fs::directory_iterator(root_ / "home/.config")) {
    EXPECT_EQ(file.path().filename(), "mimeapps.list") << "a temporary file was left";
  }
}

TEST_F(Registration, HonoursTheXdgFolders) {
  setenv("XDG_DATA_HOME", (root_ / "data").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
  register_link_scheme("/opt/studora/studora-launcher", 10s);
  EXPECT_TRUE(fs::exists(root_ / "data/applications/com.studora.launcher.desktop"));
  EXPECT_TRUE(fs::exists(root_ / "config/mimeapps.list"));
  // The folders under HOME must not even be created when the XDG variables name others.
  EXPECT_FALSE(fs::exists(root_ / "home/.local"));
  EXPECT_FALSE(fs::exists(root_ / "home/.config"));
}

// With HOME unset as well as both XDG variables, there is no folder to write to; the call must
// simply return.
TEST_F(Registration, WithoutAHomeNothingIsWritten) {
  unsetenv("HOME");
  register_link_scheme("/opt/studora/studora-launcher", 10s);
  EXPECT_TRUE(fs::is_empty(root_ / "home"));
}

TEST_F(Registration, AnUnwritableFolderIsIgnored) {
  // A file where the data folder should be: no entry, and no handler for a missing entry.
  setenv("XDG_DATA_HOME", (root_ / "blocked").c_str(), 1);
  // A regular file in place of the folder makes the write fail even for root, which permission
  // bits would not.
  std::ofstream(root_ / "blocked") << "x";
  register_link_scheme("/opt/studora/studora-launcher", 10s);
  // This fixes the order: the entry is written first, and the list is touched only when that
  // worked. Otherwise the scheme would point to an entry that does not exist.
  EXPECT_FALSE(fs::exists(root_ / "home/.config/mimeapps.list"));

  // A file where the configuration folder should be: the entry is still written.
  unsetenv("XDG_DATA_HOME");
  // The same file now blocks the other folder, while the data folder is back under HOME.
  setenv("XDG_CONFIG_HOME", (root_ / "blocked").c_str(), 1);
  register_link_scheme("/opt/studora/studora-launcher", 10s);
  EXPECT_TRUE(fs::exists(root_ / "home/.local/share/applications/com.studora.launcher.desktop"));
  EXPECT_EQ(read(root_ / "blocked"), "x");
}

TEST_F(Registration, AListThatIsNoFileIsLeftAlone) {
  const fs::path list = root_ / "home/.config/mimeapps.list";
  // The list path is now a folder with something in it, so it can be neither read as a list nor
  // replaced by a file. The inner folder shows afterwards that nothing was cleared away to make
  // room.
  fs::create_directories(list / "inside");
  register_link_scheme("/opt/studora/studora-launcher", 10s);
  EXPECT_TRUE(fs::is_directory(list / "inside"));
  EXPECT_TRUE(fs::exists(root_ / "home/.local/share/applications/com.studora.launcher.desktop"));
}

}  // namespace
}  // namespace studora
