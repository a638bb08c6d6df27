#include "support.h"

#include "base64.h"

#include <fcntl.h>
#include <signal.h>
#include <sodium.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>

namespace studora::update::test {

TempDir::TempDir() {
  std::string pattern = (fs::temp_directory_path() / "studora-update-test-XXXXXX").string();
  // mkdtemp overwrites the six X's in place, so the pattern has to be a mutable string, and path_
  // is taken from it afterwards.
  if (mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  fs::remove_all(path_, ec);
}

std::string quote(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      // Nothing can be escaped inside single quotes, so the quoting is closed, an escaped quote
      // added and the quoting reopened: it's becomes 'it'\''s'.
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

std::string sh(const std::string& command) {
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) {
    ADD_FAILURE() << "cannot run: " << command;
    return {};
  }
  std::string out;
  std::array<char, 4096> buffer{};
  while (std::size_t n = fread(buffer.data(), 1, buffer.size(), pipe)) out.append(buffer.data(), n);
  const int status = pclose(pipe);
  // This is the wait status rather than the exit code, so a command that exits with 1 is reported
  // as 256. Only standard output is captured; standard error goes wherever the test's own goes.
  if (status != 0) ADD_FAILURE() << "command failed (" << status << "): " << command << "\n" << out;
  return out;
}

std::vector<std::uint8_t> read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A file that cannot be opened reads as empty text, which lets requests() return an empty list
// before any log exists.
std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void write_bytes(const fs::path& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

void write_text(const fs::path& path, const std::string& text) { write_bytes(path, bytes_of(text)); }

std::vector<std::uint8_t> bytes_of(const std::string& text) { return {text.begin(), text.end()}; }

KeyPair make_key_pair(const fs::path& dir, const std::string& name) {
  KeyPair pair{dir / (name + ".pub"), dir / (name + ".key"), {}};
  sh("minisign -G -W -p " + quote(pair.public_file.string()) + " -s " + quote(pair.secret_file.string()) +
     " >/dev/null");
  pair.pubkey = encode_base64(read_text(pair.public_file));
  return pair;
}

const KeyPair& test_key(const std::string& name) {
  static TempDir folder;
  static std::map<std::string, KeyPair> keys;
  auto it = keys.find(name);
  if (it == keys.end()) it = keys.emplace(name, make_key_pair(folder.path(), name)).first;
  return it->second;
}

std::string sign(const KeyPair& key, const fs::path& file, const std::string& trusted_comment, bool legacy) {
  const fs::path sig = file.string() + ".minisig";
  sh("minisign -S " + std::string(legacy ? "-l " : "") + "-s " + quote(key.secret_file.string()) + " -m " +
     quote(file.string()) + " -x " + quote(sig.string()) + " -t " + quote(trusted_comment) + " >/dev/null");
  return encode_base64(read_text(sig));
}

const Tls& test_tls() {
  // Static like the result, and declared first, so the folder exists before the lambda fills it
  // and lasts until the process exits.
  static TempDir dir;
  static const Tls tls = [] {
    Tls t{dir / "ca.pem", dir / "server.pem", dir / "server.key"};
    const std::string d = quote(dir.path().string());
    // The && chain stops at the first failing step. The server certificate gets its host name
    // through ext.cnf because clients match the subjectAltName; the CA certificate signs it, so
    // trusting ca.pem is enough.
    sh("cd " + d +
       " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout ca.key"
       " -out ca.pem -days 2 -subj '/CN=Studora Test CA'"
       " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign 2>/dev/null"
       " && openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout server.key"
       " -out server.csr -subj '/CN=studora.example' 2>/dev/null"
       " && printf 'subjectAltName=DNS:studora.example\\nbasicConstraints=CA:FALSE\\n"
       "extendedKeyUsage=serverAuth\\n' > ext.cnf"
       " && openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem"
       " -days 2 -extfile ext.cnf 2>/dev/null");
    return t;
  }();
  return tls;
}

RawEntry stored_entry(std::string name, const std::string& content) {
  RawEntry e;
  e.name = std::move(name);
  e.data.assign(content.begin(), content.end());
  e.crc = static_cast<std::uint32_t>(crc32(0, e.data.data(), static_cast<uInt>(e.data.size())));
  e.size = e.data.size();
  return e;
}

RawEntry zeros_entry(std::string name, std::uint64_t zeros) {
  RawEntry e;
  e.name = std::move(name);
  e.deflated = true;
  e.size = zeros;
  z_stream z{};
  // Negative window bits select raw deflate without the zlib header and trailer, which is what ZIP
  // method 8 stores.
  deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY);
  const std::vector<std::uint8_t> piece(1 << 20, 0);
  std::vector<std::uint8_t> out(64 * 1024);
  uLong crc = crc32(0, nullptr, 0);
  // The loop has no condition so that zero bytes still pass through deflate once and give a valid
  // empty stream. For 2.5 MiB it runs three times, with 1, 1 and 0.5 MiB, and the last pass uses
  // Z_FINISH.
  for (std::uint64_t left = zeros;;) {
    const auto n = static_cast<uInt>(std::min<std::uint64_t>(left, piece.size()));
    left -= n;
    // The checksum covers the uncompressed bytes, as ZIP headers require.
    crc = crc32(crc, piece.data(), n);
    z.next_in = const_cast<Bytef*>(piece.data());
    z.avail_in = n;
    const int flush = left == 0 ? Z_FINISH : Z_NO_FLUSH;
    int rc = Z_OK;
    do {
      z.next_out = out.data();
      z.avail_out = static_cast<uInt>(out.size());
      rc = deflate(&z, flush);
      // A completely filled buffer may mean more output is pending, so deflate is called again;
      // when finishing, it is repeated until the stream's end is reported.
      e.data.insert(e.data.end(), out.data(), out.data() + (out.size() - z.avail_out));
    } while (z.avail_out == 0 || (flush == Z_FINISH && rc != Z_STREAM_END));
    if (left == 0) break;
  }
  deflateEnd(&z);
  e.crc = static_cast<std::uint32_t>(crc);
  return e;
}

namespace {

// Writes the low 16 bits, least significant byte first. Built on this, put32 turns 0x04034b50 into
// the bytes 50 4b 03 04, the "PK" signature.
void put16(std::vector<std::uint8_t>& out, std::uint32_t v) {
  out.push_back(static_cast<std::uint8_t>(v));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
}
void put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  put16(out, v & 0xFFFF);
  put16(out, v >> 16);
}

}  // namespace

std::vector<std::uint8_t> raw_zip(const std::vector<RawEntry>& entries) {
  std::vector<std::uint8_t> out;
  std::vector<std::uint32_t> offsets;
  for (const RawEntry& e : entries) {
    // A sharing entry writes no local header or data and reuses an offset already recorded. With
    // entry 1 sharing entry 0, both directory records point at offset 0. A reference to itself or
    // a later entry makes at() throw.
    if (e.shares >= 0) {
      offsets.push_back(offsets.at(static_cast<std::size_t>(e.shares)));
      continue;
    }
    offsets.push_back(static_cast<std::uint32_t>(out.size()));
    put32(out, 0x04034b50);
    put16(out, 20);      // version needed
    put16(out, 0x0800);  // names in UTF-8
    put16(out, e.deflated ? 8 : 0);
    put16(out, 0);     // time
    put16(out, 0x21);  // date: 1980-01-01
    put32(out, e.crc);
    put32(out, static_cast<std::uint32_t>(e.data.size()));
    put32(out, static_cast<std::uint32_t>(e.size));
    put16(out, static_cast<std::uint32_t>(e.name.size()));
    put16(out, 0);
    out.insert(out.end(), e.name.begin(), e.name.end());
    out.insert(out.end(), e.data.begin(), e.data.end());
  }
  const auto directory = static_cast<std::uint32_t>(out.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const RawEntry& e = entries[i];
    // Method and compressed size describe the bytes actually pointed at, while name, CRC and
    // uncompressed size come from the entry itself and may disagree with them.
    const RawEntry& stored = e.shares >= 0 ? entries.at(static_cast<std::size_t>(e.shares)) : e;
    put32(out, 0x02014b50);
    put16(out, e.unix_mode != 0 ? (3u << 8) | 20 : 20);  // made by: Unix or MS-DOS
    put16(out, 20);
    put16(out, 0x0800);
    put16(out, stored.deflated ? 8 : 0);
    put16(out, 0);
    put16(out, 0x21);
    put32(out, e.crc);
    put32(out, static_cast<std::uint32_t>(stored.data.size()));
    put32(out, static_cast<std::uint32_t>(e.size));
    put16(out, static_cast<std::uint32_t>(e.name.size()));
    put16(out, 0);  // extra
    put16(out, 0);  // comment
    put16(out, 0);  // disk
    put16(out, 0);  // internal attributes
    // Unix keeps the mode in the upper half of the external attributes: octal 100644 is 0x81A4 and
    // becomes 0x81A40000.
    put32(out, e.unix_mode << 16);
    put32(out, offsets[i]);
    out.insert(out.end(), e.name.begin(), e.name.end());
  }
  const auto size = static_cast<std::uint32_t>(out.size()) - directory;
  // The field has 16 bits. 70,000 entries are stated as 65,535; without the clamp the low bits
  // would say 4,464.
  const auto count = static_cast<std::uint32_t>(std::min<std::size_t>(entries.size(), 0xFFFF));
  put32(out, 0x06054b50);
  put16(out, 0);
  put16(out, 0);
  put16(out, count);
  put16(out, count);
  put32(out, size);
  put32(out, directory);
  put16(out, 0);
  return out;
}

ChildRun run_in_child(const std::function<std::string()>& body) {
  ChildRun run;
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe failed";
    return run;
  }
  const pid_t pid = fork();
  if (pid < 0) {
    ADD_FAILURE() << "fork failed";
    return run;
  }
  if (pid == 0) {
    close(report[0]);
    // The report is written after `body` returns, so a child killed inside it leaves an empty
    // report and a signal.
    const std::string text = body();
    for (std::size_t done = 0; done < text.size();) {
      const ssize_t n = write(report[1], text.data() + done, text.size() - done);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    _exit(0);
  }
  // Until the parent drops its own write end, read() could never see the end of the pipe.
  close(report[1]);
  char buffer[4096];
  // Drained before waiting: a report larger than the pipe's capacity would otherwise block the
  // child in write() while the parent waits for it to end.
  for (ssize_t n; (n = read(report[0], buffer, sizeof buffer)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    run.report.append(buffer, static_cast<std::size_t>(n));
  }
  close(report[0]);
  int status = 0;
  rusage usage{};
  // wait4 gives the resource usage of this one child, unlike getrusage, which covers all children
  // waited for.
  while (wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
  }
  if (WIFSIGNALED(status)) run.signal = WTERMSIG(status);
  run.peak_rss_kib = usage.ru_maxrss;
  return run;
}

fs::path source_dir() { return STUDORA_SOURCE_DIR; }

HttpsServer::HttpsServer() {
  const Tls& tls = test_tls();
  int in[2];
  int out[2];
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe failed";
    return;
  }
  // The strings are built before the fork, leaving the child nothing to do but redirect and exec.
  const std::string script = (source_dir() / "tests/host/update/https_server.mjs").string();
  const std::string cert = tls.cert.string(), key = tls.key.string(), root = root_.path().string();
  pid_ = fork();
  if (pid_ == 0) {
    // The duplicates lose the close-on-exec flag, so the server keeps these two ends while the
    // pipes' own descriptors close at exec.
    dup2(in[0], STDIN_FILENO);
    dup2(out[1], STDOUT_FILENO);
    execlp("node", "node", script.c_str(), cert.c_str(), key.c_str(), root.c_str(), nullptr);
    // Reached when node cannot be started. Skipping destructors matters, as they would delete the
    // parent's temporary folders.
    _exit(127);
  }
  close(in[0]);
  // With this end closed, a server that dies early ends the read below instead of hanging it.
  close(out[1]);
  stdin_fd_ = in[1];
  std::string line;
  char c = 0;
  while (read(out[0], &c, 1) == 1 && c != '\n') line += c;
  close(out[0]);
  if (line.rfind("listening ", 0) != 0) {
    ADD_FAILURE() << "the test HTTPS server did not start: " << line;
    return;
  }
  // The prefix is 10 characters long, so "listening 41234" yields 41234.
  port_ = std::atoi(line.c_str() + 10);
}

HttpsServer::~HttpsServer() {
  if (stdin_fd_ >= 0) close(stdin_fd_);
  // pid_ is -1 when nothing was started, and kill(-1) would signal every process the user may
  // signal. Waiting here also ends the server before root_ is deleted.
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
}

std::string HttpsServer::url(const std::string& path, const std::string& host) const {
  return "https://" + host + ":" + std::to_string(port_) + path;
}

TransportOptions HttpsServer::transport(const std::string& host) const {
  TransportOptions options;
  options.extra_ca_file = test_tls().ca.string();
  options.resolve = {host + ":" + std::to_string(port_) + ":127.0.0.1"};
  return options;
}

void HttpsServer::set_routes(const nlohmann::json& routes) {
  write_text(root() / "routes.json.tmp", routes.dump());
  // Renaming within one folder replaces the file in a single step, so the server reads either the
  // old routes or the new ones, never half a file.
  fs::rename(root() / "routes.json.tmp", root() / "routes.json");
}

std::vector<nlohmann::json> HttpsServer::requests() const {
  std::vector<nlohmann::json> out;
  std::istringstream lines(read_text(root() / "requests.log"));
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty()) out.push_back(nlohmann::json::parse(line));
  }
  return out;
}

}  // namespace studora::update::test
