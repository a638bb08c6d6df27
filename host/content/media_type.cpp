/*
 * Picks a media type from a path's extension and a file's leading bytes. media_type asks the main
 * extension table first, then sniff, then a small second extension table, and ends with a default,
 * so it never returns an empty view. Inside sniff, fixed signatures are tried before the checks
 * that need more than one fixed pattern. Throughout, an empty view means "no answer, try the next
 * step". The returned views point to string literals and so stay valid for the whole run.
 */
#include "content/media_type.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>

namespace studora::content {
namespace {

struct Mapping {
  // Lower case and without the dot, because media_type lowers the requested extension and compares
  // exactly.
  std::string_view extension;
  std::string_view type;
};

// Answered from the extension alone.
constexpr std::array by_extension{
    Mapping{"css", "text/css"},          Mapping{"less", "text/css"},
    Mapping{"sass", "text/css"},         Mapping{"styl", "text/css"},
    Mapping{"csv", "text/csv"},          Mapping{"html", "text/html"},
    Mapping{"js", "text/javascript"},    Mapping{"mjs", "text/javascript"},
    Mapping{"json", "application/json"}, Mapping{"jsonld", "application/ld+json"},
    Mapping{"svg", "image/svg+xml"},     Mapping{"txt", "text/plain"},
};

// Used when the bytes carry no signature.
constexpr std::array fallback{
    Mapping{"ico", "image/vnd.microsoft.icon"},
    Mapping{"mp4", "video/mp4"},
    Mapping{"rtf", "application/rtf"},
    Mapping{"bin", "application/octet-stream"},
};

// The array size is a template parameter so that one function serves both tables, which differ in
// length.
template <std::size_t N>
std::string_view find(const std::array<Mapping, N>& table, std::string_view extension) {
  for (const Mapping& m : table) {
    if (m.extension == extension) return m.type;
  }
  return {};
}

// A fixed byte pattern at an offset.
struct Signature {
  std::size_t offset;
  // Written with the sv suffix, which keeps zero bytes inside the pattern; a plain C string would
  // end at the first one.
  std::string_view magic;
  std::string_view type;
};

using namespace std::string_view_literals;

// The first match wins, so a pattern that is a prefix of another must come after it. Some literals
// are split because a hex escape takes in every hex digit that follows: "\x7F" joined to "ELF"
// would swallow the E.
constexpr std::array signatures{
    // Images
    Signature{0, "\x89PNG\r\n\x1A\n"sv, "image/png"},
    Signature{0, "\xFF\xD8\xFF"sv, "image/jpeg"},
    Signature{0, "GIF87a"sv, "image/gif"},
    Signature{0, "GIF89a"sv, "image/gif"},
    Signature{0, "\x00\x00\x01\x00"sv, "image/vnd.microsoft.icon"},
    Signature{0, "\x00\x00\x02\x00"sv, "image/x-icon"},
    Signature{0, "II*\x00"sv, "image/tiff"},
    Signature{0, "MM\x00*"sv, "image/tiff"},
    Signature{0, "8BPS"sv, "image/vnd.adobe.photoshop"},
    Signature{0, "\x00\x00\x00\x0CJXL \r\n\x87\n"sv, "image/jxl"},
    Signature{0, "\xFF\x0A"sv, "image/jxl"},
    // Fonts
    Signature{0, "wOFF"sv, "font/woff"},
    Signature{0, "wOF2"sv, "font/woff2"},
    Signature{0, "\x00\x01\x00\x00\x00"sv, "font/ttf"},
    Signature{0, "OTTO"sv, "font/otf"},
    // Audio and video
    Signature{0, "ID3"sv, "audio/mpeg"},
    Signature{0, "OggS"sv, "audio/ogg"},
    Signature{0, "fLaC"sv, "audio/x-flac"},
    Signature{0, "MThd"sv, "audio/midi"},
    Signature{0, "#!AMR"sv, "audio/amr"},
    Signature{0, "\x1A\x45\xDF\xA3"sv, "video/webm"},
    Signature{0, "FLV\x01"sv, "video/x-flv"},
    // Archives and documents
    Signature{0, "PK\x03\x04"sv, "application/zip"},
    Signature{0, "PK\x05\x06"sv, "application/zip"},
    Signature{0, "\x1F\x8B"sv, "application/gzip"},
    Signature{0, "BZh"sv, "application/x-bzip2"},
    Signature{0,
              "\xFD"
              "7zXZ\x00"sv,
              "application/x-xz"},
    Signature{0, "7z\xBC\xAF\x27\x1C"sv, "application/x-7z-compressed"},
    Signature{0, "Rar!\x1A\x07"sv, "application/vnd.rar"},
    Signature{0, "\x28\xB5\x2F\xFD"sv, "application/zstd"},
    Signature{257, "ustar"sv, "application/x-tar"},
    Signature{0, "%PDF-"sv, "application/pdf"},
    Signature{0, "%!PS"sv, "application/postscript"},
    Signature{0, "{\\rtf"sv, "application/rtf"},
    Signature{0, "SQLite format 3\x00"sv, "application/vnd.sqlite3"},
    Signature{0,
              "\x00"
              "asm"sv,
              "application/wasm"},
    // Executables
    Signature{0, "MZ"sv, "application/vnd.microsoft.portable-executable"},
    Signature{0,
              "\x7F"
              "ELF"sv,
              "application/x-executable"},
    Signature{0, "\xCA\xFE\xBA\xBE"sv, "application/java-vm"},
};

// The size test comes first, so short input is a plain mismatch and substr never gets an offset
// past the end. The tar pattern, 5 bytes at offset 257, needs at least 262 bytes.
bool has_at(std::string_view bytes, std::size_t offset, std::string_view magic) {
  return bytes.size() >= offset + magic.size() && bytes.substr(offset, magic.size()) == magic;
}

// Reads four bytes, least significant first; the caller must make sure that at + 4 bytes exist.
// The inner casts stop a signed char from spreading its sign bit: 28 00 00 00 in hex gives 40.
std::uint32_t le32(std::string_view b, std::size_t at) {
  return static_cast<std::uint32_t>(static_cast<std::uint8_t>(b[at])) |
         static_cast<std::uint32_t>(static_cast<std::uint8_t>(b[at + 1])) << 8 |
         static_cast<std::uint32_t>(static_cast<std::uint8_t>(b[at + 2])) << 16 |
         static_cast<std::uint32_t>(static_cast<std::uint8_t>(b[at + 3])) << 24;
}

// RIFF containers name their kind at offset 8.
std::string_view sniff_riff(std::string_view b) {
  if (!has_at(b, 0, "RIFF")) return {};
  if (has_at(b, 8, "WEBP")) return "image/webp";
  if (has_at(b, 8, "WAVE")) return "audio/wav";
  if (has_at(b, 8, "AVI ")) return "video/x-msvideo";
  return {};
}

// ISO media files: a box "ftyp" at offset 4 and the major brand after it.
std::string_view sniff_iso_media(std::string_view b) {
  // Twelve bytes cover the box size (0 to 3), "ftyp" (4 to 7) and the brand (8 to 11).
  if (!has_at(b, 4, "ftyp") || b.size() < 12) return {};
  const std::string_view brand = b.substr(8, 4);
  if (brand == "avif" || brand == "avis") return "image/avif";
  if (brand == "heic" || brand == "heix" || brand == "mif1") return "image/heic";
  if (brand == "M4A " || brand == "M4B ") return "audio/mp4";
  if (brand == "qt  ") return "video/quicktime";
  // Every other brand, such as "isom", counts as MP4 video.
  return "video/mp4";
}

// A bitmap: "BM" and one of the known information-header sizes, so that text that merely
// starts with "BM" is not taken for a picture.
std::string_view sniff_bmp(std::string_view b) {
  // The information header starts after the 14-byte file header and opens with its own 4-byte
  // size, so 18 bytes are needed to read it.
  if (!has_at(b, 0, "BM") || b.size() < 18) return {};
  switch (le32(b, 14)) {
    case 12:
    case 40:
    case 52:
    case 56:
    case 64:
    case 108:
    case 124: return "image/bmp";
    default: return {};
  }
}

// MPEG audio without a tag: a frame sync with a valid layer and bit-rate index.
std::string_view sniff_mpeg_audio(std::string_view b) {
  if (b.size() < 4) return {};
  const auto b0 = static_cast<std::uint8_t>(b[0]);
  const auto b1 = static_cast<std::uint8_t>(b[1]);
  const auto b2 = static_cast<std::uint8_t>(b[2]);
  // The frame sync is eleven set bits: all of the first byte and the top three of the second.
  if (b0 != 0xFF || (b1 & 0xE0) != 0xE0) return {};
  // For example FF FB 90 passes every test here, while an ADTS start such as FF F1 has layer bits
  // 00 and is refused.
  if ((b1 & 0x18) == 0x08 || (b1 & 0x06) == 0) return {};     // reserved version, layer
  if ((b2 & 0xF0) == 0xF0 || (b2 & 0x0C) == 0x0C) return {};  // bad bit rate, sample rate
  // ADTS (AAC) uses layer bits 00, excluded above; this is MPEG-1/2 audio.
  return "audio/mpeg";
}

bool is_space(char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }

// Only `b` is lowered, so `pattern` must already be in lower case. Letters outside ASCII are
// compared as they are.
bool starts_with_ignoring_case(std::string_view b, std::string_view pattern) {
  if (b.size() < pattern.size()) return false;
  return std::equal(pattern.begin(), pattern.end(), b.begin(), [](char p, char c) {
    const char lower = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    return p == lower;
  });
}

// Markup and scripts: the text kinds, recognised after leading white space.
std::string_view sniff_text(std::string_view b) {
  std::size_t i = 0;
  while (i < b.size() && is_space(b[i])) ++i;
  const std::string_view t = b.substr(i);

  // Tags that open an HTML document, each followed by a space or ">".
  static constexpr std::array html_tags{
      "<!doctype html"sv, "<html"sv, "<head"sv,  "<script"sv, "<iframe"sv, "<h1"sv,   "<div"sv, "<font"sv,
      "<table"sv,         "<a"sv,    "<style"sv, "<title"sv,  "<b"sv,      "<body"sv, "<br"sv,  "<p"sv,
      "<!--"sv,
  };
  for (std::string_view tag : html_tags) {
    // The character after the tag must end its name, so "<article>" is not taken for "<a". The
    // strict size test keeps that character in range.
    if (starts_with_ignoring_case(t, tag) && t.size() > tag.size() &&
        (t[tag.size()] == ' ' || t[tag.size()] == '>')) {
      return "text/html";
    }
  }
  if (has_at(t, 0, "<?xml")) return "text/xml";
  // Tests `b` rather than `t`: a "#!" line counts only at the very first byte, not after white
  // space.
  if (has_at(b, 0, "#!")) return "text/x-shellscript";
  return {};
}

}  // namespace

std::string_view sniff(std::string_view bytes) {
  for (const Signature& s : signatures) {
    if (has_at(bytes, s.offset, s.magic)) return s.type;
  }
  // These run only when no fixed signature matched; the first non-empty answer ends the search.
  for (auto check : {sniff_riff, sniff_iso_media, sniff_bmp, sniff_mpeg_audio, sniff_text}) {
    const std::string_view type = check(bytes);
    if (!type.empty()) return type;
  }
  return {};
}

std::string_view media_type(std::string_view path, std::string_view bytes) {
  // The whole path is searched, so a dot in a folder name counts when the file has none:
  // "/v1.2/readme" gives "2/readme", which is in neither table.
  const std::size_t dot = path.rfind('.');
  std::string extension(dot == std::string_view::npos ? path : path.substr(dot + 1));
  for (char& c : extension) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }

  // The extension outranks the bytes: an "svg" file that opens with "<?xml" stays image/svg+xml,
  // where sniff would say text/xml.
  if (const std::string_view type = find(by_extension, extension); !type.empty()) return type;
  if (const std::string_view type = sniff(bytes); !type.empty() && type != "text/plain") return type;
  // Reached only when the bytes told nothing: a "bin" file with a PNG signature has already been
  // answered as image/png, any unrecognised one becomes application/octet-stream.
  if (const std::string_view type = find(fallback, extension); !type.empty()) return type;
  return "text/html";
}

}  // namespace studora::content
