// Media types: the extension table, the signature sniffer, the extension fallbacks.
#include <gtest/gtest.h>

#include <string>

#include "content/media_type.h"

namespace studora::content {
namespace {

using namespace std::string_literals;

const std::string png = "\x89PNG\r\n\x1A\n\0\0\0\rIHDR"s;
const std::string html = "<!DOCTYPE html><p>x</p>";
const std::string json = "{\"asset\":{\"version\":\"2.0\"}}";

std::string riff(const std::string& kind) { return "RIFF\x10\0\0\0"s + kind + "...."; }
std::string bmp(unsigned header) {
  std::string b = "BM"s + std::string(12, '\0');
  b += static_cast<char>(header);
  b += std::string(7, '\0');
  return b;
}

TEST(MediaType, SniffsSignatures) {
  struct Case {
    std::string bytes;
    std::string type;
  };
  const Case cases[] = {
      {png, "image/png"},
      {"\xFF\xD8\xFF\xE0\0\x10JFIF"s, "image/jpeg"},
      {"GIF89a\x01\0"s, "image/gif"},
      {"GIF87a\x01\0"s, "image/gif"},
      {riff("WEBP"), "image/webp"},
      {bmp(40), "image/bmp"},
      {bmp(124), "image/bmp"},
      {"\0\0\1\0\1\0\x10\x10"s, "image/vnd.microsoft.icon"},
      {"wOFF\0\1\0\0"s, "font/woff"},
      {"wOF2\0\1\0\0"s, "font/woff2"},
      {"\0\1\0\0\0\x0A"s, "font/ttf"},
      {"OTTO\0\x0A"s, "font/otf"},
      {"PK\3\4\x14\0"s, "application/zip"},
      {"%PDF-1.7\n"s, "application/pdf"},
      {"ID3\4\0\0"s, "audio/mpeg"},
      {"\xFF\xFB\x90\x64"s, "audio/mpeg"},
      {"OggS\0\2"s, "audio/ogg"},
      {riff("WAVE"), "audio/wav"},
      {"\0\0\0\x18"
       "ftypmp42\0\0\0\0"s,
       "video/mp4"},
      {"\0\0\0\x1C"
       "ftypisom\0\0\2\0"s,
       "video/mp4"},
      {"\x1A\x45\xDF\xA3\x9F"s, "video/webm"},
      {"\x1F\x8B\x08\0"s, "application/gzip"},
      {"\0asm\1\0\0\0"s, "application/wasm"},
      {"MZ\x90\0"s, "application/vnd.microsoft.portable-executable"},
      {"\x7F"
       "ELF\2\1"s,
       "application/x-executable"},
      {html, "text/html"},
      {"  \n<HTML>", "text/html"},
      {"<!-- note -->", "text/html"},
      {"<p>para", "text/html"},
      {"<?xml version=\"1.0\"?><a/>", "text/xml"},
      {"#!/bin/sh\necho", "text/x-shellscript"},
      // No signature: JSON and other text, and byte patterns that only look like one.
      {json, ""},
      {"plain words", ""},
      {"", ""},
      {"<pre>", ""},        // not a tag that opens a page
      {"<html", ""},        // no space or ">" after the tag
      {"BM but text", ""},  // "BM" without a bitmap header
      {bmp(99), ""},
      {"\xEF\xBB\xBFtext"s, ""},  // a byte-order mark is plain text
      {"\x89PNG\r\n"s, ""},       // cut short
      {riff("ABCD"), ""},
  };
  for (const Case& c : cases) EXPECT_EQ(sniff(c.bytes), c.type) << "bytes " << c.bytes;
}

TEST(MediaType, ExtensionThenSignatureThenFallback) {
  struct Case {
    std::string path;
    std::string bytes;
    std::string type;
  };
  const Case cases[] = {
      // The fixed table answers without looking at the bytes.
      {"engine/engine.js", html, "text/javascript"},
      {"a/b.MJS", png, "text/javascript"},
      {"style.css", "", "text/css"},
      {"x.less", "", "text/css"},
      {"x.sass", "", "text/css"},
      {"x.styl", "", "text/css"},
      {"data.csv", "", "text/csv"},
      {"index.html", png, "text/html"},
      {"Index.HTML", "", "text/html"},
      {"data.json", "", "application/json"},
      {"data.jsonld", "", "application/ld+json"},
      {"icon.svg", "", "image/svg+xml"},
      {"notes.txt", html, "text/plain"},
      // Otherwise the bytes decide.
      {"textures/tile.png", png, "image/png"},
      {"picture.jpg", png, "image/png"},
      {"page.htm", html, "text/html"},
      {"noextension", png, "image/png"},
      // Without a signature, a few extensions, else HTML.
      {"models/Character.gltf", json, "text/html"},
      {"favicon.ico", "text", "image/vnd.microsoft.icon"},
      {"favicon.ico", "\0\0\1\0\1\0"s, "image/vnd.microsoft.icon"},
      {"clip.mp4", "", "video/mp4"},
      {"doc.rtf", "", "application/rtf"},
      {"blob.bin", "", "application/octet-stream"},
      {"blob.BIN", "xyz", "application/octet-stream"},
      {"games/play", json, "text/html"},
      {"games/play", html, "text/html"},
      // The extension is taken after the last "." of the whole path.
      {"v1.2/readme", "", "text/html"},
      {"dir.js/file", "", "text/html"},
      {"file.", "", "text/html"},
  };
  for (const Case& c : cases) EXPECT_EQ(media_type(c.path, c.bytes), c.type) << c.path;
}

}  // namespace
}  // namespace studora::content
