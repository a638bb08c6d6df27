// The portable part of the OS layer: Windows command-line quoting and whole-file
// writes and reads, tested on every platform (text conversions: text.cpp).
#include "platform/platform.h"

#include <fstream>
#include <random>
#include <sstream>
#include <system_error>

namespace studora::platform {

std::string quote_windows_argument(std::string_view arg) {
  if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string_view::npos) {
    return std::string(arg);
  }
  return enclose_windows_argument(arg);
}

std::string enclose_windows_argument(std::string_view arg) {
  // Inside quotes, backslashes are literal unless a run of them precedes a double
  // quote (the closing one included): such a run is doubled, and an embedded quote
  // gets one more backslash of its own.
  std::string out = "\"";
  std::size_t backslashes = 0;
  for (const char ch : arg) {
    if (ch == '\\') {
      ++backslashes;
      continue;
    }
    if (ch == '"') {
      out.append(backslashes * 2 + 1, '\\');
    } else {
      out.append(backslashes, '\\');
    }
    backslashes = 0;
    out += ch;
  }
  out.append(backslashes * 2, '\\');
  out += '"';
  return out;
}

std::string quote_windows_command_line(const std::vector<std::string>& args) {
  std::string line;
  for (const std::string& arg : args) {
    if (!line.empty()) line += ' ';
    line += quote_windows_argument(arg);
  }
  return line;
}

Status write_file_atomically(const std::filesystem::path& path, std::string_view bytes) {
  // A name of its own per writer, so that two processes writing the same file at once
  // never write into one temporary file.
  std::filesystem::path temp = path;
  temp += ".tmp" + std::to_string(std::random_device{}());
  std::error_code ec;
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    if (!out.write(bytes.data(), static_cast<std::streamsize>(bytes.size())) || !out.flush()) {
      out.close();
      std::filesystem::remove(temp, ec);
      return fail("cannot write " + utf8_path(path));
    }
  }
  std::filesystem::rename(temp, path, ec);
  if (ec) {
    std::filesystem::remove(temp, ec);
    return fail("cannot write " + utf8_path(path));
  }
  return {};
}

Result<std::string> read_file(const std::filesystem::path& path) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return fail("cannot read " + utf8_path(path));
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail("cannot read " + utf8_path(path));
  // A stream copy reports a failed read in the stream's state; an empty file copies
  // nothing, which the stream would report as a failure too.
  std::ostringstream text;
  if (in.peek() != std::ifstream::traits_type::eof() && !(text << in.rdbuf())) {
    return fail("cannot read " + utf8_path(path));
  }
  if (in.bad()) return fail("cannot read " + utf8_path(path));
  return std::move(text).str();
}

}  // namespace studora::platform
