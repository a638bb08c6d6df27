// Installer command lines, package kinds and archive extraction.
#include <zip.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "support.h"
#include "update/installer_command.h"
#include "update/moved_aside.h"
#include "update/package.h"

namespace studora::update {
namespace {

using test::TempDir;

TEST(Escaping, NsisArguments) {
  struct Case {
    std::string_view arg, expected;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"plain", "plain"},
      {"--flag=1", "--flag=1"},
      {"a\"b", "a\"b"},  // no blank, tab or slash: left alone
      {"two words", R"("two words")"},
      {"tab\there", "\"tab\there\""},
      {"plinthwave://play/brick-park?token=00ff", R"("plinthwave://play/brick-park?token=00ff")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {R"(C:\dir with space\)", R"("C:\dir with space\\")"},
      {R"(a\\"b c)", R"("a\\\\\"b c")"},
      {R"(back\slash /x)", R"("back\slash /x")"},
  };
  for (const Case& c : cases) EXPECT_EQ(escape_nsis_argument(c.arg), c.expected) << c.arg;
}

TEST(Escaping, MsiProperties) {
  struct Case {
    std::string_view arg, expected;
  };
  const Case cases[] = {
      {"", R"("""")"},
      {"plain", "plain"},
      {"plinthwave://play/brick-park?token=00ff", "plinthwave://play/brick-park?token=00ff"},
      {"two words", R"(""two words"")"},
      {"a\"b", R"(""a""""b"")"},
      {"-name=two words", R"(-name=""two words"")"},
      {"-name=say \"hi\"", R"(-name=""say """"hi"""""")"},
      {"name=two words", R"(""name=two words"")"},
      {"-flag two", R"(""-flag two"")"},
  };
  for (const Case& c : cases) EXPECT_EQ(escape_msi_argument(c.arg), c.expected) << c.arg;
}

InstallSettings settings(std::string mode, std::vector<std::string> launcher_args = {},
                         std::vector<std::string> installer_args = {}) {
  return {"Studora", std::move(mode), std::move(installer_args), true, std::move(launcher_args)};
}

TEST(InstallerCommand, NsisParametersForEachMode) {
  const std::vector<std::string> link = {"plinthwave://play/brick-park?token=00ff"};
  struct Case {
    std::string mode;
    std::vector<std::string> args;
    std::vector<std::string> argv;
    std::string parameters;
  };
  const Case cases[] = {
      {"passive", {}, {"/P", "/UPDATE", "/R", "/ARGS"}, "/P /UPDATE /R /ARGS"},
      {"passive",
       link,
       {"/P", "/UPDATE", "/R", "/ARGS", link[0]},
       "/P /UPDATE /R /ARGS \"plinthwave://play/brick-park?token=00ff\""},
      {"quiet",
       link,
       {"/S", "/UPDATE", "/R", "/ARGS", link[0]},
       "/S /UPDATE /R /ARGS \"plinthwave://play/brick-park?token=00ff\""},
      {"basicUi", link, {"/UPDATE", "/ARGS", link[0]}, "/UPDATE /ARGS \"plinthwave://play/brick-park?token=00ff\""},
  };
  for (const Case& c : cases) {
    const InstallerCommand cmd = nsis_command("C:\\T\\Studora-0.1.3-installer.exe", settings(c.mode, c.args));
    EXPECT_EQ(cmd.program, "C:\\T\\Studora-0.1.3-installer.exe");
    EXPECT_EQ(cmd.argv, c.argv) << c.mode;
    EXPECT_EQ(cmd.parameters, c.parameters) << c.mode;
  }

  // Installer arguments come last; without the restart flag only the mode flags.
  InstallSettings s = settings("passive", {"two words"}, {"/D=C:\\x"});
  EXPECT_EQ(nsis_command("i.exe", s).parameters, "/P /UPDATE /R /ARGS \"two words\" /D=C:\\x");
  s.restart = false;
  EXPECT_EQ(nsis_command("i.exe", s).parameters, "/P /UPDATE /D=C:\\x");
}

// An NSIS installer keeps 1,022 UTF-16 units of its command line for sure; the line
// here is "C:\T\i.exe" in quotes (12), a blank and "/P /UPDATE /R /ARGS " (20) before
// the argument, and the installer starts the launcher with its path in quotes, a
// blank and the argument.
TEST(InstallerCommand, NsisLinesMustFitWhole) {
  const auto times = [](std::string_view piece, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += piece;
    return out;
  };
  const std::string short_launcher = R"(C:\P\studora-launcher.exe)";
  const std::string deep_launcher = "C:\\" + times("d", 700) + "\\studora-launcher.exe";
  struct Case {
    std::string name, arg, launcher;
    bool fits;
  };
  const Case cases[] = {
      {"longest line", times("x", 989), short_launcher, true},
      {"one more", times("x", 990), short_launcher, false},
      // Counted in UTF-16 units, not bytes nor code points.
      {"two-byte letters", times("\xC3\xA9", 989), short_launcher, true},
      {"letters outside the BMP", times("\xF0\x9F\x98\x80", 495), short_launcher, false},
      // The installer's own start of the launcher is longer than its command line.
      {"deep launcher", times("x", 300), deep_launcher, false},
      {"launcher unknown", times("x", 300), "", true},
  };
  for (const Case& c : cases) {
    const InstallerCommand cmd = nsis_command(R"(C:\T\i.exe)", settings("passive", {c.arg}));
    const Status r = check_nsis_line_length(cmd, c.launcher);
    EXPECT_EQ(r.has_value(), c.fits) << c.name;
    if (!r) {
      EXPECT_EQ(r.error().message,
                "the installer's command line would be longer than the 1022 characters it can read");
    }
  }
  // A command without "/ARGS" has only its own line to fit.
  InstallSettings no_restart = settings("passive", {times("x", 2000)});
  no_restart.restart = false;
  EXPECT_TRUE(check_nsis_line_length(nsis_command(R"(C:\T\i.exe)", no_restart), deep_launcher));
}

TEST(InstallerCommand, MsiexecParameters) {
  const std::string package = R"(C:\Users\A B\Temp\Studora-0.1.3-installer.msi)";
  struct Case {
    std::string mode, flag;
  };
  for (const Case& c : {Case{"passive", "/passive"}, Case{"quiet", "/quiet"}, Case{"basicUi", "/qb+"}}) {
    const InstallerCommand cmd =
        msi_command(package, settings(c.mode, {"plinthwave://play/x?token=1", "two words"}, {"EXTRA=1"}),
                    std::string("C:\\Windows"));
    EXPECT_EQ(cmd.program, "C:\\Windows\\System32\\msiexec.exe");
    EXPECT_EQ(cmd.parameters, "/i \"" + package + "\" " + c.flag +
                                  " /promptrestart EXTRA=1 AUTOLAUNCHAPP=True "
                                  "LAUNCHAPPARGS=\"plinthwave://play/x?token=1 \"\"two words\"\"\"");
    EXPECT_EQ(cmd.argv.at(1), package);
  }
  InstallSettings s = settings("passive");
  EXPECT_EQ(msi_command("C:\\T\\p.msi", s, std::nullopt).program, "msiexec.exe");
  EXPECT_EQ(msi_command("C:\\T\\p.msi", s, std::nullopt).parameters,
            "/i C:\\T\\p.msi /passive /promptrestart AUTOLAUNCHAPP=True LAUNCHAPPARGS=\"\"");
  s.restart = false;
  EXPECT_EQ(msi_command("C:\\T\\p.msi", s, std::nullopt).parameters, "/i C:\\T\\p.msi /passive /promptrestart");
}

TEST(InstallerCommand, MasksLoginTokens) {
  struct Case {
    std::string_view text, expected;
  };
  const Case cases[] = {
      {"/P /ARGS \"plinthwave://play/brick-park?token=00ff11\"",
       "/P /ARGS \"plinthwave://play/brick-park?token=***\""},
      {"plinthwave://play/a?TOKEN=abc&x=1 plinthwave://play/b?token=def",
       "plinthwave://play/a?TOKEN=***&x=1 plinthwave://play/b?token=***"},
      {"LAUNCHAPPARGS=\"plinthwave://play/a?token=ab\"", "LAUNCHAPPARGS=\"plinthwave://play/a?token=***\""},
      {"plinthwave://play/a?token=", "plinthwave://play/a?token="},
      {"/P /UPDATE", "/P /UPDATE"},
  };
  for (const Case& c : cases) EXPECT_EQ(mask_tokens(c.text), c.expected) << c.text;
}

// An update renames a launcher that still runs to "<exe>.old-<n>"; a start deletes
// those copies, and only those, in its own folder, whatever letters its path holds.
TEST(MovedAside, TheLauncherDeletesItsOldCopiesOnly) {
  namespace fs = std::filesystem;
  TempDir dir;
  const fs::path folder = dir / fs::path(u8"\u0141ukasz \u00dcnal \u6d4b\u8bd5");
  fs::create_directories(folder / "studora-launcher.exe.old-9");  // a folder: kept
  const std::vector<std::string> removed = {"studora-launcher.exe.old-1", "studora-launcher.exe.old-12"};
  const std::vector<std::string> kept = {"studora-launcher.exe",     "studora-launcher.exe.old-",
                                         "studora-launcher.exe.new", "studora-launcher.exe.older",
                                         "other.exe.old-1",          "uninstall.exe"};
  for (const auto& names : {removed, kept}) {
    for (const std::string& name : names) test::write_bytes(folder / name, test::bytes_of("MZ"));
  }
  remove_moved_aside_copies(folder / "studora-launcher.exe");
  std::set<std::string> left;
  for (const auto& entry : fs::directory_iterator(folder)) left.insert(entry.path().filename().string());
  std::set<std::string> expected(kept.begin(), kept.end());
  expected.insert("studora-launcher.exe.old-9");
  EXPECT_EQ(left, expected);
  // A folder that is gone is no error.
  remove_moved_aside_copies(dir / "missing" / "studora-launcher.exe");
}

TEST(Package, IdentifiedByItsFirstBytes) {
  struct Case {
    std::vector<std::uint8_t> bytes;
    std::optional<PackageKind> kind;
  };
  const Case cases[] = {
      {{0x50, 0x4B, 0x03, 0x04, 0}, PackageKind::zip},
      {{0x50, 0x4B, 0x05, 0x06}, PackageKind::zip},
      {{0x50, 0x4B, 0x07, 0x08}, PackageKind::zip},
      {{0x50, 0x4B, 0x30, 0x30, 0x50, 0x4B, 0x03, 0x04}, PackageKind::zip},
      {{'M', 'Z', 0x90, 0}, PackageKind::nsis},
      {{'M', 'Z'}, PackageKind::nsis},
      {{0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1, 0}, PackageKind::msi},
      {{0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A}, std::nullopt},
      {{0x50, 0x4B, 0x30, 0x30}, std::nullopt},
      {{'M'}, std::nullopt},
      {{'#', '!'}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const Case& c : cases) {
    const auto kind = identify_package(c.bytes);
    if (c.kind) {
      ASSERT_TRUE(kind);
      EXPECT_EQ(*kind, *c.kind);
    } else {
      ASSERT_FALSE(kind);
      EXPECT_EQ(kind.error().message, "invalid updater binary format");
    }
  }
}

TEST(Package, UpdateFolderIsNewPrivateAndNamed) {
  TempDir base;
  auto a = make_update_folder(base.path(), "Studora", "0.1.3");
  auto b = make_update_folder(base.path(), "Studora", "0.1.3");
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  const std::string name = a->filename().string();
  ASSERT_EQ(name.size(), std::string("Studora-0.1.3-updater-").size() + 6);
  EXPECT_EQ(name.rfind("Studora-0.1.3-updater-", 0), 0u);
  for (char c : name.substr(name.size() - 6)) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << name;
  EXPECT_EQ(std::filesystem::status(*a).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all);

  for (auto [product, version] :
       {std::pair{"Studora", "../../x"}, std::pair{"a/b", "0.1.3"}, std::pair{"..", "1"}}) {
    auto bad = make_update_folder(base.path(), product, version);
    ASSERT_FALSE(bad) << version;
    EXPECT_EQ(bad.error().message, "failed to create temporary directory");
  }
  auto missing = make_update_folder(base / "missing", "Studora", "0.1.3");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "failed to create temporary directory");
}

struct Entry {
  std::string name;
  std::string content;
  bool symlink = false;
};

// A ZIP archive of `entries` (a name ending in "/" is a folder).
std::vector<std::uint8_t> make_zip(const std::vector<Entry>& entries) {
  TempDir dir;
  const std::string path = (dir / "a.zip").string();
  int error = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  EXPECT_NE(z, nullptr);
  for (const Entry& e : entries) {
    if (e.name.ends_with('/')) {
      zip_dir_add(z, e.name.c_str(), ZIP_FL_ENC_UTF_8);
      continue;
    }
    zip_source_t* src = zip_source_buffer(z, e.content.data(), e.content.size(), 0);
    const zip_int64_t index = zip_file_add(z, e.name.c_str(), src, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
    EXPECT_GE(index, 0) << e.name;
    if (e.symlink) {
      zip_file_set_external_attributes(z, static_cast<zip_uint64_t>(index), 0, ZIP_OPSYS_UNIX, 0120777u << 16);
    }
  }
  EXPECT_EQ(zip_close(z), 0);
  return test::read_bytes(path);
}

TEST(Archive, ExtractsAndFindsTheFirstInstaller) {
  TempDir dir;
  const auto zip = make_zip({{"readme.txt", "hi"},
                             {"setup.exe", "MZ"},
                             {"b.msi", "msi"},
                             {"Z.EXE", "caps"},
                             {"sub/", ""},
                             {"sub/deep.exe", "deep"}});
  ASSERT_TRUE(extract_zip(zip, dir.path()));
  EXPECT_EQ(test::read_text(dir / "setup.exe"), "MZ");
  EXPECT_EQ(test::read_text(dir / "sub/deep.exe"), "deep");
  auto found = find_installer(dir.path());
  ASSERT_TRUE(found);
  EXPECT_EQ(found->path.filename(), "b.msi");  // first by name; "Z.EXE" is not "exe"
  EXPECT_EQ(found->kind, PackageKind::msi);

  TempDir only_text;
  ASSERT_TRUE(extract_zip(make_zip({{"readme.txt", "hi"}, {"Setup.EXE", "x"}, {"sub/", ""}, {"sub/a.exe", "x"}}),
                          only_text.path()));
  auto none = find_installer(only_text.path());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, "binary for the current target not found in the archive");
}

TEST(Archive, RefusesEntriesThatLeaveTheFolder) {
  struct Case {
    std::string name;
    bool symlink;
  };
  const Case cases[] = {{"../evil.exe", false},
                        {"sub/../../evil.exe", false},
                        {"/tmp/evil.exe", false},
                        {"..\\evil.exe", false},
                        {"\\evil.exe", false},
                        {"C:evil.exe", false},
                        {"evil.exe:stream", false},
                        {"link.exe", true},
                        // Windows opens a device for these names, whatever their extension or case.
                        {"CON", false},
                        {"nul.exe", false},
                        {"COM1.txt", false},
                        {"AUX", false},
                        {"sub/lpt9.msi", false},
                        {"Prn.tar.gz", false},
                        {"com0", false},
                        {"nul .txt", false},
                        {"conin$", false},
                        {"CONOUT$.log", false},
                        {"COM\xC2\xB9", false},
                        {"lpt\xC2\xB3.exe", false},
                        // Windows drops a trailing dot or blank: ".. " would be "..".
                        {"setup.exe.", false},
                        {"setup.exe ", false},
                        {".. /x.exe", false},
                        {"..\\ \\x.exe", false},
                        {"sub./a.exe", false},
                        {"./setup.exe", false}};
  for (const Case& c : cases) {
    TempDir outer;
    const auto target = outer / "inner";
    std::filesystem::create_directory(target);
    // The good entry comes first: the archive is refused before anything is written.
    const Status r = extract_zip(make_zip({{"setup.exe", "MZ"}, {c.name, "/etc/passwd", c.symlink}}), target);
    ASSERT_FALSE(r) << c.name;
    EXPECT_NE(r.error().message.find(c.name), std::string::npos) << r.error().message;
    EXPECT_TRUE(std::filesystem::is_empty(target)) << c.name;
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(outer.path()), {}), 1) << c.name;
  }
}

TEST(Archive, KeepsNamesThatOnlyResembleUnsafeOnes) {
  const std::vector<Entry> entries = {{"console.exe", "a"}, {"com10.txt", "b"},   {"lpt.msi", "c"},
                                      {"auxiliary/", ""},   {"auxiliary/x", "d"}, {"a..b.exe", "e"},
                                      {".hidden", "f"},     {"nulls.dat", "g"},   {"COM1x.exe", "h"}};
  TempDir dir;
  const Status r = extract_zip(make_zip(entries), dir.path());
  ASSERT_TRUE(r) << r.error().message;
  for (const Entry& e : entries) {
    if (!e.name.ends_with('/')) {
      EXPECT_EQ(test::read_text(dir / e.name), e.content) << e.name;
    }
  }
}

TEST(Archive, HoldsToItsLimitsBeforeWriting) {
  using test::RawEntry;
  // `count` entries that all point at one stored block of `size` bytes.
  const auto shared = [](int count, std::uint64_t size, std::uint64_t stated) {
    std::vector<RawEntry> entries = {test::stored_entry("e0", std::string(size, 'x'))};
    entries[0].size = stated;
    for (int i = 1; i < count; ++i) {
      RawEntry e = entries[0];
      e.name = "e" + std::to_string(i);
      e.shares = 0;
      entries.push_back(std::move(e));
    }
    return test::raw_zip(entries);
  };
  struct Case {
    std::string name;
    std::vector<std::uint8_t> archive;
    ZipLimits limits;
    std::string expected;  // "ok" or the error
  };
  const Case cases[] = {
      {"entries and bytes at the limits", shared(4, 10, 10), {4, 40}, "ok"},
      {"one entry too many", shared(5, 10, 10), {4, 1000}, "the archive has more than 4 entries"},
      {"one byte too many", shared(4, 10, 10), {4, 39}, "the archive unpacks to more than the limit of 39 bytes"},
      {"more than the disk holds",
       shared(1000, 10, 4'000'000'000),
       {1000, ~0ull},
       "not enough free space to unpack the update: it needs 4000000000000 bytes"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    const Status r = extract_zip(c.archive, dir.path(), c.limits);
    if (c.expected == "ok") {
      EXPECT_TRUE(r) << c.name << ": " << r.error().message;
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().message, c.expected) << c.name;
      EXPECT_TRUE(std::filesystem::is_empty(dir.path())) << c.name;
    }
  }
}

TEST(Archive, ReportsDamagedArchives) {
  TempDir dir;
  std::vector<std::uint8_t> zip = make_zip({{"setup.exe", std::string(1000, 'x')}});
  zip.resize(zip.size() / 2);
  EXPECT_FALSE(extract_zip(zip, dir.path()));
}

}  // namespace
}  // namespace studora::update
