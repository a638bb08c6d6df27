#include "shell/chromium/profile.h"

#include <fstream>
#include <string>
#include <system_error>

#include <nlohmann/json.hpp>

namespace studora::shell {

Result<Profile> claim_profile(const std::filesystem::path& root) {
  std::error_code ec;
  std::filesystem::create_directories(root, ec);
  if (ec) return fail("cannot create the data folder " + platform::utf8_path(root) + ": " + ec.message());
  std::string last_error;
  for (int n = 1; n <= max_profiles; ++n) {
    const std::string name = n == 1 ? "profile" : "profile-" + std::to_string(n);
    // The lock file sits beside the folder, not in it: the browser owns the inside.
    auto lock = platform::FileLock::try_lock(root / (name + ".lock"));
    if (!lock) {
      last_error = lock.error().message;
      continue;
    }
    std::filesystem::create_directories(root / name, ec);
    if (ec)
      return fail("cannot create the profile folder " + platform::utf8_path(root / name) + ": " + ec.message());
    return Profile{root / name, std::move(*lock)};
  }
  return fail("every profile folder under " + platform::utf8_path(root) + " is in use (" +
              std::to_string(max_profiles) + " launchers running?): " + last_error);
}

namespace {

// Beside the folder, like the lock: the browser owns the inside.
std::filesystem::path frame_file(const std::filesystem::path& profile_folder) {
  std::filesystem::path file = profile_folder;
  file += ".window.json";
  return file;
}

nlohmann::json read_frames(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return nlohmann::json::object();
  // With exceptions off, a parse error gives a discarded value, which is not an object.
  auto frames = nlohmann::json::parse(in, nullptr, false);
  return frames.is_object() ? frames : nlohmann::json::object();
}

}  // namespace

std::optional<WindowFrame> load_window_frame(const std::filesystem::path& profile_folder, std::string_view mode) {
  const nlohmann::json frames = read_frames(frame_file(profile_folder));
  const auto entry = frames.find(mode);
  if (entry == frames.end() || !entry->is_object()) return std::nullopt;
  // A frame is a few hundred pixels at most; anything else is not a measurement.
  const auto value = [&](const char* key) -> std::optional<int> {
    const auto it = entry->find(key);
    if (it == entry->end() || !it->is_number_integer()) return std::nullopt;
    const auto n = it->get<long long>();
    // Checked as long long before the cast: 4294967304 would otherwise shrink to a plausible 8.
    return n >= 0 && n <= 1000 ? std::optional<int>(static_cast<int>(n)) : std::nullopt;
  };
  const auto width = value("width"), height = value("height");
  if (!width || !height) return std::nullopt;
  return WindowFrame{*width, *height};
}

void save_window_frame(const std::filesystem::path& profile_folder, std::string_view mode, WindowFrame frame) {
  const std::filesystem::path file = frame_file(profile_folder);
  // Read first so that the other modes' entries are written back too; a broken file is replaced by
  // this entry alone.
  nlohmann::json frames = read_frames(file);
  frames[std::string(mode)] = {{"width", frame.width}, {"height", frame.height}};
  (void)platform::write_file_atomically(file, frames.dump());
}

}  // namespace studora::shell
