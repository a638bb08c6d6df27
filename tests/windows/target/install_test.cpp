// Starting an installer on Windows: the shell's "open" with the parameters of each
// install mode, as a fake installer receives them; the texts of failed starts; the
// temporary folder; and a whole install of a signed package.
#include <gtest/gtest.h>

#include <windows.h>
#include <sodium.h>

#include <fstream>
#include <regex>

#include "platform/platform.h"
#include "support.h"
#include "update/installer_command.h"
#include "update/launch.h"
#include "update/package.h"
#include "update/updater.h"

namespace studora::wintest {
namespace {

using update::InstallerCommand;
using update::InstallSettings;

// Launcher arguments that test the escaping: a play link (always quoted for its
// "/"), blanks, quotes before and inside, backslashes before the closing quote, an
// empty argument and a plain word.
const std::vector<std::string> launcher_args = {
    "plinthwave://play/brick-park?token=00ff", "two words", "say \"hi\"", "C:\\dir with blank\\", "", "plain",
};

InstallSettings settings_for(const std::string& mode) {
  InstallSettings s;
  s.product_name = "Studora";
  s.install_mode = mode;
  s.restart = true;
  s.launcher_args = launcher_args;
  return s;
}

std::vector<std::string> tail(const std::vector<std::string>& args) {
  return std::vector<std::string>(args.begin() + (args.empty() ? 0 : 1), args.end());
}

// Starts `command` through start_installer with the fake program in its place and
// returns what the fake recorded.
Record start_fake(InstallerCommand command, const TempDir& dir) {
  const fs::path record_file = dir.path() / L"record.txt";
  fs::remove(record_file);
  ScopedEnv record_env("STUDORA_RECORD", narrow(record_file.wstring()));
  command.program = narrow(fake_program().wstring());
  const Status started = update::start_installer(command);
  EXPECT_TRUE(started) << (started ? "" : started.error().message);
  auto record = wait_for_record(record_file);
  EXPECT_TRUE(record) << "the installer never ran";
  return record.value_or(Record{});
}

TEST(WindowsInstallerStart, NsisModesArriveWithTheirFlagsAndTheLaunchersArguments) {
  TempDir dir;
  struct Case {
    std::string mode;
    std::vector<std::string> flags;
  };
  const std::vector<Case> cases = {
      {"passive", {"/P", "/UPDATE", "/R", "/ARGS"}},
      {"quiet", {"/S", "/UPDATE", "/R", "/ARGS"}},
      {"basicUi", {"/UPDATE", "/ARGS"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    const InstallerCommand command =
        update::nsis_command("C:\\x\\Studora-0.1.3-installer.exe", settings_for(c.mode));
    const Record record = start_fake(command, dir);
    // The parameter text reaches the installer unchanged, after its own path.
    ASSERT_GE(record.line.size(), command.parameters.size());
    EXPECT_EQ(record.line.substr(record.line.size() - command.parameters.size()), command.parameters);
    // Every launcher argument is quoted here, so the system's splitting gives it back.
    std::vector<std::string> want = c.flags;
    want.insert(want.end(), launcher_args.begin(), launcher_args.end());
    EXPECT_EQ(tail(record.args), want);
  }
}

TEST(WindowsInstallerStart, NsisArgumentsWithoutBlanksOrSlashesAreLeftAsTheyAre) {
  // The escaping quotes only what holds a blank, a tab or "/"; the installer gets
  // other arguments as written, quotes included, and hands them on the same way.
  TempDir dir;
  InstallSettings s = settings_for("passive");
  s.launcher_args = {"--lang=en", "a\\b"};
  const InstallerCommand command = update::nsis_command("C:\\setup.exe", s);
  EXPECT_EQ(command.parameters, "/P /UPDATE /R /ARGS --lang=en a\\b");
  const Record record = start_fake(command, dir);
  EXPECT_EQ(tail(record.args), (std::vector<std::string>{"/P", "/UPDATE", "/R", "/ARGS", "--lang=en", "a\\b"}));
}

TEST(WindowsInstallerStart, MsiPropertiesArriveAsEscaped) {
  TempDir dir;
  const InstallerCommand command = update::msi_command("C:\\Temp\\Studora-0.1.3-installer.msi",
                                                       settings_for("passive"), std::string("C:\\windows"));
  EXPECT_EQ(command.program, "C:\\windows\\System32\\msiexec.exe");
  const Record record = start_fake(command, dir);
  ASSERT_GE(record.line.size(), command.parameters.size());
  EXPECT_EQ(record.line.substr(record.line.size() - command.parameters.size()), command.parameters);
  EXPECT_NE(record.line.find("/passive /promptrestart AUTOLAUNCHAPP=True LAUNCHAPPARGS=\""), std::string::npos)
      << record.line;
  EXPECT_NE(record.line.find("\"\"two words\"\""), std::string::npos) << record.line;
  EXPECT_NE(record.line.find("\"\"say \"\"\"\"hi\"\"\"\"\"\""), std::string::npos) << record.line;
}

TEST(WindowsInstallerStart, FailedStartsGiveTheirTexts) {
  TempDir dir;
  const auto system_text = [](DWORD code) {
    wchar_t* buffer = nullptr;
    const DWORD size =
        FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                       nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    std::wstring text(buffer, size);
    LocalFree(buffer);
    while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' || text.back() == L' ')) text.pop_back();
    return narrow(text);
  };
  const fs::path no_association = dir.path() / L"package.studora-unknown-kind";
  std::ofstream(no_association) << "x";

  struct Case {
    std::string program;
    std::string want;
  };
  const std::vector<Case> cases = {
      {narrow((dir.path() / L"missing-installer.exe").wstring()), system_text(ERROR_FILE_NOT_FOUND)},
      {narrow(no_association.wstring()), "no application is associated with the installer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program);
    const Status started = update::start_installer(InstallerCommand{c.program, {}, "/S"});
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().message, c.want);
  }
  // A missing folder: the system reports the path or the file as not found.
  const Status no_folder = update::start_installer(
      InstallerCommand{narrow((dir.path() / L"no folder" / L"setup.exe").wstring()), {}, ""});
  ASSERT_FALSE(no_folder);
  EXPECT_TRUE(no_folder.error().message == system_text(ERROR_PATH_NOT_FOUND) ||
              no_folder.error().message == system_text(ERROR_FILE_NOT_FOUND))
      << no_folder.error().message;
}

// A folder's path in one spelling: normalised, without a trailing separator.
std::wstring same_folder(const fs::path& path) {
  std::wstring text = path.lexically_normal().wstring();
  while (text.size() > 3 && (text.back() == L'\\' || text.back() == L'/')) text.pop_back();
  return text;
}

TEST(WindowsUpdateFolder, IsNamedForTheReleaseInTheUsersTemporaryFolder) {
  const fs::path base = platform::temp_dir();
  auto first = update::make_update_folder(base, "Studora", "0.1.3");
  auto second = update::make_update_folder(base, "Studora", "0.1.3");
  ASSERT_TRUE(first) << first.error().message;
  ASSERT_TRUE(second) << second.error().message;
  EXPECT_NE(*first, *second);
  for (const fs::path& folder : {*first, *second}) {
    EXPECT_TRUE(fs::is_directory(folder));
    EXPECT_EQ(same_folder(folder.parent_path()), same_folder(base));
    EXPECT_TRUE(std::regex_match(narrow(folder.filename().wstring()),
                                 std::regex("Studora-0\\.1\\.3-updater-[A-Za-z0-9]{6}")))
        << narrow(folder.wstring());
    fs::remove_all(folder);
  }
}

// A throwaway minisign key and signature, made with libsodium as the format
// describes: "Ed" + key id + public key; "ED" + key id + signature of the package's
// BLAKE2b-512; the global signature over signature and trusted comment.
struct Signer {
  unsigned char pk[crypto_sign_PUBLICKEYBYTES];
  unsigned char sk[crypto_sign_SECRETKEYBYTES];
  unsigned char id[8] = {1, 2, 3, 4, 5, 6, 7, 8};

  Signer() { crypto_sign_keypair(pk, sk); }

  static std::string b64(const std::string& bytes) {
    std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    out.resize(out.size() - 1);
    return out;
  }
  std::string pubkey() const {
    const std::string key = "Ed" + std::string(reinterpret_cast<const char*>(id), 8) +
                            std::string(reinterpret_cast<const char*>(pk), sizeof pk);
    return b64("untrusted comment: test key\n" + b64(key) + "\n");
  }
  std::string sign(const std::vector<std::uint8_t>& data, const std::string& trusted) const {
    unsigned char hash[crypto_generichash_BYTES_MAX];
    crypto_generichash(hash, sizeof hash, data.data(), data.size(), nullptr, 0);
    unsigned char sig[crypto_sign_BYTES];
    crypto_sign_detached(sig, nullptr, hash, sizeof hash, sk);
    const std::string sig_bytes(reinterpret_cast<const char*>(sig), sizeof sig);
    const std::string line = "ED" + std::string(reinterpret_cast<const char*>(id), 8) + sig_bytes;
    const std::string global_input = sig_bytes + trusted;
    unsigned char global[crypto_sign_BYTES];
    crypto_sign_detached(global, nullptr, reinterpret_cast<const unsigned char*>(global_input.data()),
                         global_input.size(), sk);
    return b64("untrusted comment: signature\n" + b64(line) + "\ntrusted comment: " + trusted + "\n" +
               b64(std::string(reinterpret_cast<const char*>(global), sizeof global)) + "\n");
  }
};

TEST(WindowsInstall, ASignedInstallerIsWrittenToItsFolderAndStartedThroughTheShell) {
  ASSERT_GE(sodium_init(), 0);
  std::ifstream in(fake_program(), std::ios::binary);
  const std::vector<std::uint8_t> package((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_GT(package.size(), 2u);
  ASSERT_EQ(package[0], 'M');

  const Signer signer;
  update::UpdaterSettings settings;
  settings.pubkey = signer.pubkey();
  settings.current_version = "0.1.2";
  update::Release release;
  release.current_version = "0.1.2";
  release.version = "0.1.3";
  release.signature = signer.sign(package, "timestamp:1\tversion:0.1.3");
  release.install = settings_for("passive");
  release.install.launcher_args = {"plinthwave://play/demo?token=ab"};

  TempDir dir;
  const fs::path record_file = dir.path() / L"record.txt";
  ScopedEnv record_env("STUDORA_RECORD", narrow(record_file.wstring()));
  bool cleaned = false, exited = false;
  update::InstallHooks hooks;
  hooks.temp_dir = dir.path();
  hooks.exit_cleanup = [&] { cleaned = true; };
  hooks.exit_process = [&] { exited = true; };
  const Status result = update::install(settings, release, package, hooks);
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_TRUE(cleaned);
  EXPECT_TRUE(exited);

  const auto record = wait_for_record(record_file);
  ASSERT_TRUE(record);
  const fs::path started(wide(record->module));
  EXPECT_EQ(started.filename(), L"Studora-0.1.3-installer.exe");
  EXPECT_TRUE(std::regex_match(narrow(started.parent_path().filename().wstring()),
                               std::regex("Studora-0\\.1\\.3-updater-[A-Za-z0-9]{6}")));
  EXPECT_TRUE(fs::equivalent(started.parent_path().parent_path(), dir.path()));
  EXPECT_EQ(tail(record->args),
            (std::vector<std::string>{"/P", "/UPDATE", "/R", "/ARGS", "plinthwave://play/demo?token=ab"}));

  // A package signed for another version is refused before anything starts.
  fs::remove(record_file);
  release.signature = signer.sign(package, "timestamp:1\tversion:0.1.4");
  const Status refused = update::install(settings, release, package, hooks);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message.rfind("The update was signed for version 0.1.4", 0), 0u)
      << refused.error().message;
}

}  // namespace
}  // namespace studora::wintest
