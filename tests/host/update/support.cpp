#include "support.h"

#include <fcntl.h>
#include <signal.h>
#include <sodium.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace studora::update::test {

TempDir::TempDir() {
  std::string pattern = (fs::temp_directory_path() / "studora-update-test-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  fs::remove_all(path_, ec);
}

std::string quote(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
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
  if (status != 0) ADD_FAILURE() << "command failed (" << status << "): " << command << "\n" << out;
  return out;
}

std::vector<std::uint8_t> read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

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

std::string base64(const std::string& bytes) {
  std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

KeyPair make_key_pair(const fs::path& dir, const std::string& name) {
  KeyPair pair{dir / (name + ".pub"), dir / (name + ".key"), {}};
  sh("minisign -G -W -p " + quote(pair.public_file.string()) + " -s " + quote(pair.secret_file.string()) +
     " >/dev/null");
  pair.pubkey = base64(read_text(pair.public_file));
  return pair;
}

std::string sign(const KeyPair& key, const fs::path& file, const std::string& trusted_comment, bool legacy) {
  const fs::path sig = file.string() + ".minisig";
  sh("minisign -S " + std::string(legacy ? "-l " : "") + "-s " + quote(key.secret_file.string()) + " -m " +
     quote(file.string()) + " -x " + quote(sig.string()) + " -t " + quote(trusted_comment) + " >/dev/null");
  return base64(read_text(sig));
}

const Tls& test_tls() {
  static TempDir dir;
  static const Tls tls = [] {
    Tls t{dir / "ca.pem", dir / "server.pem", dir / "server.key"};
    const std::string d = quote(dir.path().string());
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

fs::path source_dir() { return STUDORA_SOURCE_DIR; }

HttpsServer::HttpsServer() {
  const Tls& tls = test_tls();
  int in[2];
  int out[2];
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe failed";
    return;
  }
  const std::string script = (source_dir() / "tests/host/update/https_server.mjs").string();
  const std::string cert = tls.cert.string(), key = tls.key.string(), root = root_.path().string();
  pid_ = fork();
  if (pid_ == 0) {
    dup2(in[0], STDIN_FILENO);
    dup2(out[1], STDOUT_FILENO);
    execlp("node", "node", script.c_str(), cert.c_str(), key.c_str(), root.c_str(), nullptr);
    _exit(127);
  }
  close(in[0]);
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
  port_ = std::atoi(line.c_str() + 10);
}

HttpsServer::~HttpsServer() {
  if (stdin_fd_ >= 0) close(stdin_fd_);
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
