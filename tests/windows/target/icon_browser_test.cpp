// The default window icon from the executable's resources, and the browser transport
// over two inherited pipes with a fake browser.
#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "config/icon.h"
#include "log.h"
#include "platform/platform.h"
#include "shell/chromium/browser_process.h"
#include "support.h"

namespace studora::wintest {
namespace {

TEST(WindowsIcon, LoadsTheApplicationIconAsRgbaAtEachSize) {
  for (const int size : {16, 32, 48, 256}) {
    SCOPED_TRACE(size);
    auto icon = config::load_resource_icon(nullptr, size, size);
    ASSERT_TRUE(icon) << icon.error().message;
    ASSERT_EQ(icon->width, size);
    ASSERT_EQ(icon->height, size);
    // Four bytes a pixel, so 1024 for size 16. The check stops the test on a mismatch, before
    // pixel() points into the data.
    ASSERT_EQ(icon->pixels.size(), static_cast<std::size_t>(size * size * 4));
    // A red brick on a transparent ground: the corner is clear, the middle opaque red.
    const auto pixel = [&](int x, int y) { return &icon->pixels[static_cast<std::size_t>((y * size + x) * 4)]; };
    EXPECT_EQ(pixel(0, 0)[3], 0);
    // For size 16 this is pixel (8, 8), at byte (8 * 16 + 8) * 4 = 544. The bounds below also fix
    // the channel order: with blue first, the brick's red would not be in middle[0].
    const std::uint8_t* middle = pixel(size / 2, size / 2);
    EXPECT_EQ(middle[3], 255);
    EXPECT_GT(middle[0], 150);
    EXPECT_LT(middle[1], 90);
    EXPECT_LT(middle[2], 90);
  }
}

// A copy of the fake program whose icon 32512 has no alpha channel: 16 x 16 pixels of
// 24-bit colour, blue, under a mask that leaves the left half clear.
fs::path module_with_icon_without_alpha(const fs::path& dir) {
  constexpr int size = 16;
  std::vector<std::uint8_t> image(sizeof(BITMAPINFOHEADER));
  BITMAPINFOHEADER header{};
  header.biSize = sizeof header;
  header.biWidth = size;
  header.biHeight = size * 2;  // the colour and the mask
  header.biPlanes = 1;
  header.biBitCount = 24;
  header.biCompression = BI_RGB;
  std::memcpy(image.data(), &header, sizeof header);
  for (int y = 0; y < size; ++y) {
    for (int x = 0; x < size; ++x) {
      const std::uint8_t blue = x < size / 2 ? 0 : 255;
      image.insert(image.end(), {blue, 0, 0});  // B G R; black where the mask is clear
    }
  }
  for (int y = 0; y < size; ++y) image.insert(image.end(), {0xFF, 0x00, 0, 0});  // rows of 32 bits

  // The icon group: its header, then one entry naming icon 1.
  std::vector<std::uint8_t> group = {0, 0, 1, 0, 1, 0, size, size, 0, 0, 1, 0, 24, 0};
  const auto bytes = static_cast<std::uint32_t>(image.size());
  for (int shift = 0; shift < 32; shift += 8) group.push_back(static_cast<std::uint8_t>(bytes >> shift));
  group.insert(group.end(), {1, 0});

  const fs::path module = dir / L"icon without alpha.exe";
  fs::copy_file(fake_program(), module);
  HANDLE update = BeginUpdateResourceW(module.c_str(), FALSE);
  if (update == nullptr) return {};
  const WORD neutral = MAKELANGID(LANG_NEUTRAL, SUBLANG_NEUTRAL);
  // Resource types 3 and 14: RT_ICON and RT_GROUP_ICON, whose macros are narrow here.
  const bool written = UpdateResourceW(update, MAKEINTRESOURCEW(3), MAKEINTRESOURCEW(1), neutral, image.data(),
                                       static_cast<DWORD>(image.size())) &&
                       UpdateResourceW(update, MAKEINTRESOURCEW(14), MAKEINTRESOURCEW(32512), neutral, group.data(),
                                       static_cast<DWORD>(group.size()));
  return EndUpdateResourceW(update, !written) && written ? module : fs::path();
}

TEST(WindowsIcon, AnIconWithoutAlphaIsClearWhereItsMaskIs) {
  TempDir dir;
  const fs::path file = module_with_icon_without_alpha(dir.path());
  ASSERT_FALSE(file.empty()) << "cannot write the icon into a copy of the fake program";
  HMODULE module = LoadLibraryExW(file.c_str(), nullptr, LOAD_LIBRARY_AS_IMAGE_RESOURCE | LOAD_LIBRARY_AS_DATAFILE);
  ASSERT_NE(module, nullptr);
  auto icon = config::load_resource_icon(module, 16, 16);
  FreeLibrary(module);
  ASSERT_TRUE(icon) << icon.error().message;
  ASSERT_EQ(icon->pixels.size(), 16u * 16u * 4u);
  for (const int y : {0, 7, 15}) {
    for (const int x : {0, 7, 8, 15}) {
      SCOPED_TRACE(std::to_string(x) + "," + std::to_string(y));
      const std::uint8_t* pixel = &icon->pixels[static_cast<std::size_t>((y * 16 + x) * 4)];
      if (x < 8) {
        EXPECT_EQ(pixel[3], 0);
      } else {
        EXPECT_EQ((std::vector<int>{pixel[0], pixel[1], pixel[2], pixel[3]}), (std::vector<int>{0, 0, 255, 255}));
      }
    }
  }
}

TEST(WindowsIcon, TheDefaultIconHasTheSystemSizeAndAFailureIsAWarning) {
  const auto [width, height] = config::system_icon_size();
  EXPECT_GT(width, 0);
  EXPECT_GT(height, 0);
  std::vector<std::string> warnings;
  // Collects warnings alone and must be in place before the load, since a failed load is to show
  // up here as a warning.
  auto previous = log::set_sink([&](log::Level level, std::string_view text) {
    if (level == log::Level::warning) warnings.emplace_back(text);
  });
  config::load_default_window_icon();
  ASSERT_NE(config::default_window_icon(), nullptr);
  EXPECT_EQ(config::default_window_icon()->width, width);
  EXPECT_TRUE(warnings.empty());

  // A module without the resource: the system's error comes back as the text.
  auto missing = config::load_resource_icon(GetModuleHandleW(L"kernel32.dll"), 32, 32);
  ASSERT_FALSE(missing);
  EXPECT_FALSE(missing.error().message.empty());
  log::set_sink(std::move(previous));
}

// The test executable carries the launcher's resources, its manifest among them.
TEST(WindowsIcon, TheManifestMakesTheProcessPerMonitorDpiAwareInUtf8) {
  EXPECT_EQ(GetAwarenessFromDpiAwarenessContext(GetThreadDpiAwarenessContext()), DPI_AWARENESS_PER_MONITOR_AWARE);
  EXPECT_EQ(GetACP(), static_cast<UINT>(CP_UTF8));
}

TEST(WindowsBrowserPipe, MessagesTravelBothWaysOverTheInheritedHandles) {
  TempDir dir;
  const fs::path record_file = dir.path() / L"browser.txt";
  ScopedEnv mode("STUDORA_FAKE_MODE", "browser");
  ScopedEnv record_env("STUDORA_RECORD", narrow(record_file.wstring()));

  auto browser = shell::BrowserProcess::start(fake_program(),
                                              {"--user-data-dir=C:\\Users\\A B\\profile", "--app=about:blank"});
  ASSERT_TRUE(browser) << browser.error().message;
  auto& process = **browser;

  // The fake writes its record only after it has found both pipe handles in its arguments, and
  // before it reads any message; without the handles it ends and leaves no record.
  const auto record = wait_for_record(record_file);
  ASSERT_TRUE(record);
  // Five are the program, the two switches given above and the two pipe switches that start() adds
  // after them.
  ASSERT_GE(record->args.size(), 5u);
  EXPECT_EQ(record->args[1], "--user-data-dir=C:\\Users\\A B\\profile");
  EXPECT_EQ(record->args[2], "--app=about:blank");
  EXPECT_EQ(record->args[3], "--remote-debugging-pipe");
  EXPECT_EQ(record->args[4].rfind("--remote-debugging-io-pipes=", 0), 0u);

  // Two messages in one write, one large one: every answer arrives whole and in order.
  const std::string big = "{\"id\":3,\"data\":\"" + std::string(200000, 'b') + "\"}";
  ASSERT_TRUE(process.write_all(std::string("{\"id\":1}") + '\0' + "{\"id\":2}" + '\0'));
  // At 200019 bytes with its NUL, this message takes the fake at least 49 reads of 4096 bytes to
  // put together. It answers only once the NUL has come, so the whole message can be written here
  // before anything is read.
  ASSERT_TRUE(process.write_all(big + '\0'));
  const std::string want = std::string("echo:{\"id\":1}") + '\0' + "echo:{\"id\":2}" + '\0' + "echo:" + big + '\0';
  std::string got;
  char buffer[8192];
  // A read may return any part of the stream, even one that ends inside an answer, so the pieces
  // are joined until the expected length is reached.
  while (got.size() < want.size()) {
    const std::size_t n = process.read_some(buffer, sizeof buffer);
    ASSERT_GT(n, 0u) << "the pipe closed early";
    got.append(buffer, n);
  }
  EXPECT_EQ(got, want);

  // Ending the browser ends the pipe: the reader sees the end, writes fail.
  EXPECT_FALSE(process.wait_for_exit(std::chrono::milliseconds(200)));
  process.terminate();
  EXPECT_TRUE(process.wait_for_exit(std::chrono::seconds(10)));
  // The loop above has taken every answer, so 0 here is the end of the pipe and no leftover bytes
  // come first.
  EXPECT_EQ(process.read_some(buffer, sizeof buffer), 0u);
  EXPECT_FALSE(process.write_all("late"));
}

TEST(WindowsBrowserPipe, ABrowserThatEndsIsSeenAsTheEndOfThePipe) {
  ScopedEnv mode("STUDORA_FAKE_MODE", "browser");
  auto browser = shell::BrowserProcess::start(fake_program(), {});
  ASSERT_TRUE(browser) << browser.error().message;
  ASSERT_TRUE((*browser)->write_all(std::string("exit") + '\0'));
  char buffer[64];
  EXPECT_EQ((*browser)->read_some(buffer, sizeof buffer), 0u);
  EXPECT_TRUE((*browser)->wait_for_exit(std::chrono::seconds(10)));

  auto missing = shell::BrowserProcess::start(fixture_dir() / L"no-such-browser.exe", {});
  ASSERT_FALSE(missing);
  // One text, said once: "cannot start the browser <program>: <the system's reason>".
  const std::string text = missing.error().message;
  EXPECT_EQ(text.rfind("cannot start the browser ", 0), 0u) << text;
  EXPECT_EQ(text.find("cannot start", 1), std::string::npos) << text;
}

TEST(WindowsBrowserPipe, ChildrenStartedMeanwhileDoNotKeepThePipeOpen) {
  // Other threads keep starting children that hang until their limit (the
  // registration's tool runs while the browser starts): none of them may get the
  // browser's pipe ends, or the browser's end would be seen only once such a child is
  // ended at its limit.
  using clock = std::chrono::steady_clock;
  constexpr auto limit = std::chrono::seconds(10);
  ScopedEnv mode("STUDORA_FAKE_MODE", "browser");
  std::atomic<bool> stop = false;
  std::mutex mutex;
  std::vector<clock::time_point> starts;
  std::vector<std::thread> starters;
  for (int i = 0; i < 2; ++i) {
    starters.emplace_back([&] {
      while (!stop) {
        {
          std::lock_guard lock(mutex);
          starts.push_back(clock::now());
        }
        (void)platform::run_process({narrow(fake_program().wstring()), "--mode=hang"}, limit);
      }
    });
  }
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    const auto begun = clock::now();
    auto browser = shell::BrowserProcess::start(fake_program(), {});
    const auto started = clock::now();
    ASSERT_TRUE(browser) << browser.error().message;
    ASSERT_TRUE((*browser)->write_all(std::string("exit") + '\0'));
    char buffer[64];
    EXPECT_EQ((*browser)->read_some(buffer, sizeof buffer), 0u);
    const auto end = clock::now();
    // The end came while every child started meanwhile still ran.
    std::lock_guard lock(mutex);
    for (const auto at : starts) {
      if (at >= begun - std::chrono::seconds(1) && at <= started) {
        EXPECT_LT(end - at, limit) << "the end of the pipe came only when another child was ended";
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // other starts in between
  }
  stop = true;
  for (auto& starter : starters) starter.join();
}

}  // namespace
}  // namespace studora::wintest
