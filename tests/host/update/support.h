// Test fixtures of the updater tests: temporary folders, throwaway minisign keys
// and signatures, a test certificate authority and a local HTTPS server.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "update/transport.h"

namespace studora::update::test {

namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }
  fs::path operator/(const std::string& name) const { return path_ / name; }

 private:
  fs::path path_;
};

// Runs `command` with /bin/sh; the test fails (and an empty text is returned) when
// it exits with a failure. Returns its standard output.
std::string sh(const std::string& command);
std::string quote(const std::string& text);  // for the shell

std::vector<std::uint8_t> read_bytes(const fs::path& path);
std::string read_text(const fs::path& path);
void write_bytes(const fs::path& path, const std::vector<std::uint8_t>& bytes);
void write_text(const fs::path& path, const std::string& text);
std::vector<std::uint8_t> bytes_of(const std::string& text);

// A minisign key pair made at test time, without a password.
struct KeyPair {
  fs::path public_file;
  fs::path secret_file;
  std::string pubkey;  // Base64 of the public-key file, as the configuration holds it
};
KeyPair make_key_pair(const fs::path& dir, const std::string& name);
// The key pair `name` ("publisher", "stranger"), made at its first use and kept, in a
// folder of its own, until the test program ends.
const KeyPair& test_key(const std::string& name);

// The Base64 signature string of `file` signed with minisign.
std::string sign(const KeyPair& key, const fs::path& file, const std::string& trusted_comment, bool legacy = false);

// A certificate authority and a server certificate for "studora.example", made
// once per test process.
struct Tls {
  fs::path ca;
  fs::path cert;
  fs::path key;
};
const Tls& test_tls();

// One entry of a ZIP archive made by hand, whose headers may say other than its
// data: what hostile archives are made of.
struct RawEntry {
  std::string name;
  std::vector<std::uint8_t> data;  // as stored: raw deflate when `deflated`
  std::uint32_t crc = 0;           // the CRC-32 the headers state
  std::uint64_t size = 0;          // the uncompressed size the headers state (below 4 GiB)
  bool deflated = false;
  int shares = -1;              // an earlier entry whose local header and data this one points at
  std::uint32_t unix_mode = 0;  // when set, the entry is marked as made on Unix with this mode
};

// A stored entry holding `content`, its headers true.
RawEntry stored_entry(std::string name, const std::string& content);
// A deflated entry of `zeros` zero bytes, its headers true; compressed in pieces,
// so a large one costs little memory.
RawEntry zeros_entry(std::string name, std::uint64_t zeros);
// The archive: local headers and data, central directory, end record.
std::vector<std::uint8_t> raw_zip(const std::vector<RawEntry>& entries);

// What a child process reported and how it ended.
struct ChildRun {
  std::string report;     // what `body` returned
  int signal = 0;         // the signal that ended the child, or 0
  long peak_rss_kib = 0;  // the child's peak resident memory
};
// Runs `body` in a forked child (which ends with _exit, running no destructors of
// the parent's objects) and returns its text, how it ended and its peak memory.
ChildRun run_in_child(const std::function<std::string()>& body);

// tools/release/release.mjs and the source tree.
fs::path source_dir();

// The tests' HTTPS server (https_server.mjs) on 127.0.0.1 with an ephemeral port.
class HttpsServer {
 public:
  HttpsServer();
  ~HttpsServer();
  HttpsServer(const HttpsServer&) = delete;
  HttpsServer& operator=(const HttpsServer&) = delete;

  const fs::path& root() const { return root_.path(); }
  int port() const { return port_; }
  // "https://studora.example:<port><path>"
  std::string url(const std::string& path, const std::string& host = "studora.example") const;
  // Trust of the test CA and the mapping of the host name to this server.
  TransportOptions transport(const std::string& host = "studora.example") const;

  void set_routes(const nlohmann::json& routes);
  std::vector<nlohmann::json> requests() const;

 private:
  TempDir root_;
  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  int port_ = 0;
};

}  // namespace studora::update::test
