// Command lines as Windows passes them: the system's splitting feeding the link scan,
// the module path of a copy in a folder with blanks, and the quoting of every command
// the launcher starts, checked against the system's own splitting.
#include <gtest/gtest.h>

#include <windows.h>

#include <optional>

#include "launch_request.h"
#include "platform/platform.h"
#include "support.h"

namespace studora::wintest {
namespace {

// Holds 32 hex digits, 0-9 with a-f in both cases, so a token that comes back equal has lost
// neither length nor letter case.
const std::string hex32 = "0123456789abcdefABCDEF0123456789";

struct LinkCase {
  const char* name;
  std::string line;  // the whole command line, program first
  // nullopt means that the scan must find no link at all, while a request with an empty token
  // means a link was found that carried none.
  std::optional<LaunchRequest> want;
};

TEST(WindowsLaunchLink, SystemSplittingFeedsTheLinkScan) {
  // The path holds a blank, so its quotes belong to the command line: without them the system
  // would end the program at "C:\Program". They are gone again in args[0] below.
  const std::string exe = "\"C:\\Program Files\\Studora\\studora-launcher.exe\"";
  // Each line passes two stages, and the expected value is what is left after both. For de"mo
  // x"?token=ef the system drops the quotes and keeps one argument, .../demo x?token=ef; the scan
  // then ends the game at the blank, giving "demo", and still reads the token "ef". Where the
  // first link has only lang=en, the token stays empty and is not taken from the second link.
  const std::vector<LinkCase> cases = {
      {"registered command", exe + " \"plinthwave://play/brick-park?token=" + hex32 + "\"",
       LaunchRequest{"brick-park", hex32}},
      {"no arguments", exe, std::nullopt},
      {"unquoted link", exe + " plinthwave://play/demo?token=ab12", LaunchRequest{"demo", "ab12"}},
      {"link with blanks ends the game at the blank", exe + " \"plinthwave://play/my game?token=ab\"",
       LaunchRequest{"my", "ab"}},
      {"escaped quotes inside the link", exe + " \"plinthwave://play/demo?x=\\\"q\\\"&token=cd\"",
       LaunchRequest{"demo", "cd"}},
      {"a quote in the middle joins the blank", exe + " plinthwave://play/de\"mo x\"?token=ef",
       LaunchRequest{"demo", "ef"}},
      {"empty game skipped for a later link",
       exe + " \"plinthwave://play/?token=ab\" \"plinthwave://play/demo?token=cd\"", LaunchRequest{"demo", "cd"}},
      {"first link wins", exe + " \"plinthwave://play/demo?lang=en\" \"plinthwave://play/brick-park?token=ab\"",
       LaunchRequest{"demo", ""}},
      {"upper-case scheme is no link", exe + " \"PLINTHWAVE://play/demo?token=ab\"", std::nullopt},
      {"after unrelated arguments", exe + " --flag \"some file.txt\" \"plinthwave://play/x_1?token=9F\"",
       LaunchRequest{"x_1", "9F"}},
      {"percent not decoded", exe + " \"plinthwave://play/caf%C3%A9?token=0a\"", LaunchRequest{"caf", "0a"}},
      {"non-ASCII game character ends it", exe + " \"plinthwave://play/caf\xC3\xA9?token=0a\"",
       LaunchRequest{"caf", "0a"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto args = split_command_line(c.line);
    ASSERT_FALSE(args.empty());
    EXPECT_EQ(args[0], "C:\\Program Files\\Studora\\studora-launcher.exe");
    EXPECT_EQ(find_launch_request(args), c.want);
  }
}

// The arguments a real process gets from the system: the fake program records what
// command_line_arguments gives it, started with the command line the registry holds.
TEST(WindowsLaunchLink, ProcessFromAFolderWithBlanksSeesItsPathAndTheLink) {
  TempDir dir("studora dir with blanks \xC3\xA9");
  const fs::path copy = dir.path() / L"studora launcher.exe";
  fs::copy_file(fake_program(), copy);
  const fs::path record_file = dir.path() / L"record.txt";
  // Has to be set before the start: CreateProcessW gets no environment block below, so the copy
  // inherits this process's variables as they are at that moment.
  ScopedEnv record_env("STUDORA_RECORD", narrow(record_file.wstring()));

  const std::string link = "plinthwave://play/brick-park?token=" + hex32;
  // Quoted by hand in the form of the registered command, so this test does not lean on the
  // launcher's own quoting. The string must be writable, since CreateProcessW may change the
  // buffer it is given.
  std::wstring line = L"\"" + copy.wstring() + L"\" \"" + wide(link) + L"\"";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info{};
  ASSERT_TRUE(CreateProcessW(copy.c_str(), line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr,
                             &startup, &info));
  WaitForSingleObject(info.hProcess, 30000);
  CloseHandle(info.hThread);
  CloseHandle(info.hProcess);

  const auto record = wait_for_record(record_file);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->module, narrow(copy.wstring()));
  ASSERT_EQ(record->args.size(), 2u);
  EXPECT_EQ(record->args[0], narrow(copy.wstring()));
  EXPECT_EQ(record->args[1], link);
  EXPECT_EQ(find_launch_request(record->args), (LaunchRequest{"brick-park", hex32}));
}

TEST(WindowsCommandLine, QuotingTableRoundTripsThroughTheSystem) {
  // The rows gather the hard spots of the splitting rules. An empty argument needs a pair of
  // quotes or it vanishes, and a backslash before a closing quote must be doubled: "two words\"
  // would escape its own end and swallow what follows.
  const std::vector<std::vector<std::string>> cases = {
      {"reg", "add", "HKCU\\Software\\Classes\\plinthwave", "/ve", "/d", "URL:Studora game link", "/f"},
      {"reg", "add", "HKCU\\Software\\Classes\\plinthwave", "/v", "URL Protocol", "/d", "", "/f"},
      {"reg", "add", "HKCU\\Software\\Classes\\plinthwave\\shell\\open\\command", "/ve", "/d",
       "\"C:\\Program Files\\Studora\\studora-launcher.exe\" \"%1\"", "/f"},
      {"C:\\Program Files\\x.exe", "a\"b", "a\\\"b", "a\\\\\"b", "end\\", "end\\\\", "two words\\"},
      {"p", "\\\\server\\share\\", "\"", "\"\"", "\\", "\t", " ", "tab\there", "caf\xC3\xA9 \xE4\xB8\xAD"},
      {"p", "--remote-debugging-io-pipes=123,456", "--user-data-dir=C:\\Users\\A B\\Studora\\profile"},
  };
  for (const auto& args : cases) {
    const std::string line = platform::quote_windows_command_line(args);
    SCOPED_TRACE(line);
    EXPECT_EQ(split_command_line(line), args);
  }
}

// Every text of up to four characters from the troublesome ones, as an argument
// after the program: what the system splits must be what went in.
TEST(WindowsCommandLine, EveryShortMixOfQuotesBackslashesAndBlanksRoundTrips) {
  const std::string alphabet[] = {"a", " ", "\"", "\\", "\t"};
  // The empty text is put in by hand because the loop below only makes texts of one character or
  // more.
  std::vector<std::string> texts = {""};
  std::vector<std::string> frontier = {""};
  for (int length = 1; length <= 4; ++length) {
    std::vector<std::string> next;
    // Every text of the last length is extended by each of the five characters, which gives 5, 25,
    // 125 and 625 new texts, 781 with the empty one.
    for (const auto& head : frontier) {
      for (const auto& ch : alphabet) next.push_back(head + ch);
    }
    // The copy into texts must come before the move, which leaves next without its contents.
    texts.insert(texts.end(), next.begin(), next.end());
    frontier = std::move(next);
  }
  for (const auto& text : texts) {
    // The fixed last argument shows a text that runs over its end: a quote left open would pull
    // "tail" into the argument before it.
    const std::vector<std::string> args = {"C:\\p.exe", text, "tail"};
    const std::string line = platform::quote_windows_command_line(args);
    ASSERT_EQ(split_command_line(line), args) << "argument [" << text << "] as " << line;
  }
}

}  // namespace
}  // namespace studora::wintest
