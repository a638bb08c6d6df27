#include "platform/platform.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace studora::platform {
namespace {

using namespace std::chrono_literals;

// Splits a command line as the Windows C runtime does for every argument after the
// program name: blanks and tabs separate outside quotes; 2n backslashes before a
// quote give n and the quote toggles quoting, 2n+1 give n and a literal quote;
// other backslashes are literal.
std::vector<std::string> split_windows(const std::string& line) {
  std::vector<std::string> args;
  std::size_t i = 0;
  // Each pass skips blanks and then takes one argument. The end test stands after the skip, so
  // blanks at the end of the line do not add an empty argument.
  while (true) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    if (i >= line.size()) break;
    // The argument is pushed even when it stays empty, which is how a pair of quotes with nothing
    // between them comes back as an empty argument.
    std::string arg;
    bool quoted = false;
    while (i < line.size() && (quoted || (line[i] != ' ' && line[i] != '\t'))) {
      // The run is counted before anything is appended, because its meaning depends on whether a
      // quote follows it.
      std::size_t slashes = 0;
      while (i < line.size() && line[i] == '\\') ++slashes, ++i;
      if (i < line.size() && line[i] == '"') {
        // Three backslashes and a quote give 3 / 2 = 1 backslash, and the odd one makes the quote
        // literal. Two backslashes and a quote also give one, but there the quote opens or closes
        // quoting.
        arg.append(slashes / 2, '\\');
        if (slashes % 2 == 1) {
          arg += '"';
        } else {
          quoted = !quoted;
        }
        ++i;
      } else {
        arg.append(slashes, '\\');
        // The separator test is repeated because the run may have ended at a blank outside quotes,
        // which must end the argument. Without a run the outer condition still holds, so each pass
        // consumes at least one character and the loop ends.
        if (i < line.size() && (quoted || (line[i] != ' ' && line[i] != '\t'))) arg += line[i++];
      }
    }
    args.push_back(arg);
  }
  return args;
}

struct QuoteCase {
  std::string arg;
  std::string quoted;
};

// Quotes appear only where they are needed: for an empty argument, or one with a blank, tab, line
// feed or quote. Backslashes alone do not call for them, so a plain path stays readable.
TEST(WindowsQuoting, QuotesOneArgumentByTheStandardRules) {
  const std::vector<QuoteCase> cases = {
      {"add", "add"},
      {"", "\"\""},
      {"URL Protocol", "\"URL Protocol\""},
      {"a\tb", "\"a\tb\""},
      {"a\nb", "\"a\nb\""},
      {"C:\\dir\\file", "C:\\dir\\file"},              // backslashes alone stay as they are
      {"a\"b", "\"a\\\"b\""},                          // embedded quote
      {"a\\\"b", "\"a\\\\\\\"b\""},                    // backslash run before a quote doubled, plus one
      {"dir with blank\\", "\"dir with blank\\\\\""},  // trailing backslash doubled before the closing quote
      {"a\\\\ b", "\"a\\\\ b\""},                      // backslashes not before a quote stay
      {"\"C:\\Program Files\\Studora\\studora.exe\" \"%1\"",
       "\"\\\"C:\\Program Files\\Studora\\studora.exe\\\" \\\"%1\\\"\""},
  };
  for (const auto& c : cases) EXPECT_EQ(quote_windows_argument(c.arg), c.quoted) << c.arg;
}

// One known line is compared as text first; the random rounds then check only that splitting gives
// back the same arguments, whatever form the quoting chose.
TEST(WindowsQuoting, CommandLineSplitsBackIntoTheSameArguments) {
  const std::vector<std::string> reg = {
      "reg", "add", "HKCU\\Software\\Classes\\plinthwave", "/v", "URL Protocol", "/d", "", "/f"};
  EXPECT_EQ(quote_windows_command_line(reg),
            "reg add HKCU\\Software\\Classes\\plinthwave /v \"URL Protocol\" /d \"\" /f");
  EXPECT_EQ(split_windows(quote_windows_command_line(reg)), reg);

  // A fixed seed repeats the same rounds on every run with the same standard library, so a failure
  // can be reproduced.
  std::mt19937 rng(7);
  // Mostly characters that matter to quoting, so that even arguments of at most eight characters
  // often hold backslash runs before a quote or at the end.
  const std::string alphabet = "ab \t\"\\\n%";
  // Length 0 is included to cover empty arguments between others. The count starts at 1.
  std::uniform_int_distribution<int> length(0, 8), pick(0, static_cast<int>(alphabet.size()) - 1), count(1, 4);
  for (int round = 0; round < 5000; ++round) {
    std::vector<std::string> args;
    for (int n = count(rng); n > 0; --n) {
      std::string arg;
      for (int k = length(rng); k > 0; --k) arg += alphabet[static_cast<std::size_t>(pick(rng))];
      args.push_back(arg);
    }
    ASSERT_EQ(split_windows(quote_windows_command_line(args)), args) << quote_windows_command_line(args);
  }
}

// How many replacements appear depends on how far a sequence could still have been valid. F0 9F 98
// is a good start cut short, so it gives one. After ED only 80 to 9F may follow, so ED A0 80
// breaks at once and each of its three bytes gives its own.
TEST(Text, EachMaximalIllFormedSubsequenceBecomesOneReplacement) {
  const std::string fffd = "\xef\xbf\xbd";
  // Some inputs below are written as two literals because a hex escape takes every hex digit after
  // it: a letter A or b right after the last byte would become part of the escape.
  struct Case {
    std::string input;
    std::string expected;
  };
  // Each maximal ill-formed subsequence becomes one U+FFFD.
  const Case cases[] = {
      {"plain", "plain"},
      {"\xC3\xA9", "\xC3\xA9"},
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"\xC3", fffd},
      {"\xE2\x82", fffd},
      {"\xE2\x82"
       "A",
       fffd + "A"},
      {"\x80", fffd},
      {"\xFF\xFE", fffd + fffd},
      {"\xC0\xAF", fffd + fffd},                        // overlong
      {"\xED\xA0\x80", fffd + fffd + fffd},             // surrogate
      {"\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},  // above U+10FFFF
      {"\xF0\x9F\x98", fffd},
      {"a\xF0\x9F\x98"
       "b",
       "a" + fffd + "b"},
  };
  for (const Case& c : cases) EXPECT_EQ(valid_utf8(c.input), c.expected) << c.input;
}

TEST(Text, InvalidSequencesBecomeReplacementCharacters) {
  const std::string fffd = "\xef\xbf\xbd";
  EXPECT_EQ(valid_utf8("caf\xc3\xa9"), "caf\xc3\xa9");
  EXPECT_EQ(valid_utf8("a\xff"
                       "b"),
            "a" + fffd + "b");
  EXPECT_EQ(valid_utf8("\xc3"), fffd);  // cut short
  EXPECT_EQ(valid_utf8("\xe2\x82"
                       "x"),
            fffd + "x");                                      // one replacement per broken sequence
  EXPECT_EQ(valid_utf8("\xc0\xaf"), fffd + fffd);             // overlong
  EXPECT_EQ(valid_utf8("\xed\xa0\x80"), fffd + fffd + fffd);  // encoded surrogate
  EXPECT_EQ(valid_utf8("\xf0\x9f\x98\x80"), "\xf0\x9f\x98\x80");
  // The length is given because a NUL would otherwise end the string after its first letter. NUL
  // is valid UTF-8 and must pass through.
  EXPECT_EQ(valid_utf8(std::string("a\0b", 3)), std::string("a\0b", 3));

  EXPECT_EQ(utf8_from_utf16(u"caf\u00e9"), "caf\xc3\xa9");
  EXPECT_EQ(utf8_from_utf16(u"\U0001F600"), "\xf0\x9f\x98\x80");
  // Built from single units, since a string literal may not name a surrogate by a universal
  // character name.
  EXPECT_EQ(utf8_from_utf16(std::u16string{u'a', char16_t(0xD800), u'b'}), "a" + fffd + "b");  // unpaired high
  EXPECT_EQ(utf8_from_utf16(std::u16string{char16_t(0xDC00)}), fffd);                          // lone low
  EXPECT_EQ(utf8_from_utf16(std::u16string{char16_t(0xD800)}), fffd);                          // high at the end
  // The literal is split before the C, which is a hex digit and would otherwise join the escape.
  EXPECT_EQ(utf16_from_utf8("\xf0\x9f\x98\x80"
                            "C:\\x"),
            u"\U0001F600C:\\x");
}

TEST(Arguments, InvalidBytesAreReplacedNotDropped) {
  char program[] = "launcher";
  char bad[] = "plinthwave://play/demo\xff?token=ab";
  char good[] = "x";
  // Laid out like the argv of main: writable strings and a closing null pointer that the count of
  // 3 leaves out.
  char* argv[] = {program, bad, good, nullptr};
  const auto args = command_line_arguments(3, argv);
  ASSERT_EQ(args.size(), 3u);
  EXPECT_EQ(args[1], "plinthwave://play/demo\xef\xbf\xbd?token=ab");
  EXPECT_EQ(args[2], "x");
}

// A non-zero exit status is still a result with a value; the error side is for runs that did not
// start or did not finish.
TEST(Processes, ReportsTheExitStatus) {
  auto ok = run_process({"sh", "-c", "exit 0"}, 10s);
  ASSERT_TRUE(ok) << ok.error().message;
  EXPECT_EQ(ok->code, 0);
  auto three = run_process({"sh", "-c", "exit 3"}, 10s);
  ASSERT_TRUE(three);
  EXPECT_EQ(three->code, 3);
}

TEST(Processes, AMissingProgramIsAnError) {
  auto missing = run_process({"/nonexistent/studora-no-such-tool"}, 10s);
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message.find("cannot start"), std::string::npos);
  EXPECT_FALSE(run_process({}, 10s));
}

TEST(Processes, PassesArgumentsUnchanged) {
  const auto dir =
      temp_dir() / ("studora-args-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()));
  std::filesystem::create_directories(dir);
  const auto out = dir / "out";
  // After -c and the script, sh takes the next argument as $0, here the output path, and the rest
  // as "$@". printf repeats its format for each of them, so every argument ends in a bar and the
  // empty one shows as two bars in a row.
  auto result =
      run_process({"sh", "-c", "printf '%s|' \"$@\" > \"$0\"", out.string(), "a b", "", "\"q\"", "\\"}, 10s);
  ASSERT_TRUE(result);
  std::ifstream in(out);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(text, "a b||\"q\"|\\|");
  std::filesystem::remove_all(dir);
}

TEST(Processes, AHungChildAndWhatItStartedAreEnded) {
  const auto dir = temp_dir() / "studora-hang-test";
  std::filesystem::create_directories(dir);
  const auto pidfile = dir / "grandchild";
  const auto start = std::chrono::steady_clock::now();
  // The child starts a grandchild that would outlive it, then hangs itself.
  auto result = run_process({"sh", "-c", "sleep 30 & echo $! > \"$0\"; sleep 30", pidfile.string()}, 300ms);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "timed out");
  EXPECT_LT(took, 10s);  // generous: only proves that the limit ended the wait
  std::ifstream in(pidfile);
  int grandchild = 0;
  in >> grandchild;
  // Needed for the loop below to prove anything: with pid 0 there would be no stat file to read,
  // and the grandchild would count as gone at once.
  ASSERT_GT(grandchild, 0);
  bool gone = false;
  // Up to 200 looks, 10 ms apart, give the process about two seconds to disappear after the call
  // has returned.
  for (int i = 0; i < 200 && !gone; ++i) {
    std::ifstream stat("/proc/" + std::to_string(grandchild) + "/stat");
    std::string pid, name, state;
    // An unreadable stat file means that the process is gone. State Z is a process that has ended
    // but has not been reaped by its parent yet, so it counts as ended too.
    gone = !(stat >> pid >> name >> state) || state == "Z";
    if (!gone) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(gone) << "the grandchild still runs";
  std::filesystem::remove_all(dir);
}

TEST(Processes, TheChildWritesToTheLaunchersStreams) {
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  auto result = run_process({"sh", "-c", "echo out; echo err >&2"}, 10s);
  const std::string out = testing::internal::GetCapturedStdout();
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(result);
  EXPECT_EQ(out, "out\n");
  EXPECT_EQ(err, "err\n");
}

std::string read_whole(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(Files, AWholeFileReplacesTheOldOneAndAFailureLeavesNothing) {
  const auto dir =
      std::filesystem::temp_directory_path() / ("studora-write-" + std::to_string(std::random_device{}()));
  std::filesystem::create_directories(dir);
  const auto file = dir / "entry.desktop";
  ASSERT_TRUE(write_file_atomically(file, "first"));
  // The length 11 is 6 + 1 + 4 and keeps the NUL in the text, so the write must go by size and not
  // stop at a terminator.
  ASSERT_TRUE(write_file_atomically(file, std::string("second\0line", 11)));
  EXPECT_EQ(read_whole(file), std::string("second\0line", 11));
  // The parent folder does not exist, and the write must report that instead of creating it.
  const auto missing = dir / "no-such-folder" / "entry.desktop";
  const Status failed = write_file_atomically(missing, "x");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "cannot write " + missing.string());
  // Only the file itself is left: no temporary file beside it.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), std::filesystem::directory_iterator()), 1);
  std::filesystem::remove_all(dir);
}

TEST(Files, AWholeFileIsReadAndAnythingButAPlainFileIsAnError) {
  namespace fs = std::filesystem;
  const auto dir = fs::temp_directory_path() / ("studora-read-" + std::to_string(std::random_device{}()));
  fs::create_directories(dir / "folder");
  const std::string bytes("line\0\xff\r\nend", 12);
  std::ofstream(dir / "Zoë's list", std::ios::binary) << bytes;
  std::ofstream(dir / "empty", std::ios::binary).flush();
  fs::create_symlink(dir / "Zoë's list", dir / "link");
  fs::create_symlink(dir / "gone", dir / "dangling");
  struct Case {
    const char* name;
    std::optional<std::string> expected;  // nothing: the error "cannot read <path>"
  };
  const Case cases[] = {
      {"Zoë's list", bytes}, {"empty", ""}, {"link", bytes}, {"missing", {}}, {"folder", {}}, {"dangling", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = read_file(dir / c.name);
    if (c.expected) {
      ASSERT_TRUE(got) << got.error().message;
      EXPECT_EQ(*got, *c.expected);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message, "cannot read " + (dir / c.name).string());
    }
  }
  fs::remove_all(dir);
}

// Sets an environment variable for one scope (unset for nullptr), then restores it.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    // The old value is copied before the change, because setenv may invalidate the pointer that
    // getenv returned.
    if (const char* old = std::getenv(name)) old_ = old;
    value ? ::setenv(name, value, 1) : ::unsetenv(name);
  }
  // No saved value means that the variable was unset, which is restored as unset and not as an
  // empty string.
  ~ScopedEnv() { old_ ? ::setenv(name_, old_->c_str(), 1) : ::unsetenv(name_); }

 private:
  // Only the pointer is kept, so the name must outlive the guard.
  const char* name_;
  std::optional<std::string> old_;
};

// An XDG variable counts only when it holds an absolute path; a relative, empty or unset one falls
// back to HOME, which must be absolute as well.
TEST(Folders, TheUserDataAndConfigHomesFollowTheXdgRule) {
  struct Folder {
    const char* variable;
    std::string fallback;  // under HOME
    Result<std::filesystem::path> (*get)();
  };
  const Folder folders[] = {
      {"XDG_DATA_HOME", "/.local/share", user_data_home},
      {"XDG_CONFIG_HOME", "/.config", user_config_home},
  };
  struct Case {
    const char* xdg;
    const char* home;
    std::string expected;  // "~" stands for HOME plus the fallback; empty: an error
  };
  const Case cases[] = {
      {"/data/xdg", "/home/ann", "/data/xdg"},
      {"relative/xdg", "/home/ann", "~"},
      {"", "/home/ann", "~"},
      {nullptr, "/home/ann", "~"},
      {nullptr, "relative", ""},
      {nullptr, nullptr, ""},
  };
  for (const Folder& folder : folders) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(folder.variable) + " " + (c.xdg ? c.xdg : "(unset)") + " " +
                   (c.home ? c.home : "(unset)"));
      ScopedEnv xdg(folder.variable, c.xdg);
      ScopedEnv home("HOME", c.home);
      const auto got = folder.get();
      if (c.expected.empty()) {
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().message, "neither " + std::string(folder.variable) + " nor HOME names a folder");
      } else {
        ASSERT_TRUE(got);
        // With XDG_CONFIG_HOME set to relative/xdg and HOME to /home/ann, the expected folder is
        // /home/ann/.config.
        EXPECT_EQ(got->string(), c.expected == "~" ? "/home/ann" + folder.fallback : c.expected);
      }
    }
  }
}

}  // namespace
}  // namespace studora::platform
