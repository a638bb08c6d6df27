// Package verification throughput (both signature algorithms, beside libsodium's
// raw BLAKE2b and Ed25519 speeds) and the peak memory of downloading a package,
// which is held whole in memory by design.
//
//   update_bench [--size-mb=50] [benchmark flags]
//
// The memory figure comes from a child run of this program that downloads the
// package from a local HTTPS server (the tests' server, a CA made on the spot).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <sodium.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base64.h"
#include "update/minisign.h"
#include "update/updater.h"

namespace {

using namespace studora::update;
namespace fs = std::filesystem;

// package() reads this once, on its first call, so main sets it from --size-mb before anything
// asks for the package. The default is 50 × 1,048,576 = 52,428,800 bytes.
std::size_t package_bytes = 50u << 20;

// A throwaway key pair, and minisign texts made with it.
struct Signer {
  unsigned char pk[crypto_sign_PUBLICKEYBYTES];
  unsigned char sk[crypto_sign_SECRETKEYBYTES];
  // Goes into both the public key and every signature line, which ties a signature to its key.
  unsigned char id[8];

  Signer() {
    crypto_sign_keypair(pk, sk);
    randombytes_buf(id, sizeof id);
  }

  std::string pubkey() const {
    std::string line = "Ed";
    line.append(reinterpret_cast<const char*>(id), 8);
    line.append(reinterpret_cast<const char*>(pk), 32);
    const std::string file = "untrusted comment: bench key\n" + studora::encode_base64(line) + "\n";
    return studora::encode_base64(file);
  }

  std::string sign(const std::vector<std::uint8_t>& data, bool prehashed, const std::string& comment) const {
    unsigned char sig[64];
    if (prehashed) {
      unsigned char digest[64];
      crypto_generichash(digest, sizeof digest, data.data(), data.size(), nullptr, 0);
      crypto_sign_detached(sig, nullptr, digest, sizeof digest, sk);
    } else {
      crypto_sign_detached(sig, nullptr, data.data(), data.size(), sk);
    }
    std::string line = prehashed ? "ED" : "Ed";
    line.append(reinterpret_cast<const char*>(id), 8);
    line.append(reinterpret_cast<const char*>(sig), 64);
    std::string global_input(reinterpret_cast<const char*>(sig), 64);
    global_input += comment;
    unsigned char global[64];
    crypto_sign_detached(global, nullptr, reinterpret_cast<const unsigned char*>(global_input.data()),
                         global_input.size(), sk);
    const std::string file = "untrusted comment: bench\n" + studora::encode_base64(line) +
                             "\ntrusted comment: " + comment + "\n" +
                             studora::encode_base64({reinterpret_cast<const char*>(global), 64}) + "\n";
    return studora::encode_base64(file);
  }
};

// Made once and shared by all benchmarks and the download, so the signatures and the timings refer
// to the same bytes.
const std::vector<std::uint8_t>& package() {
  static const std::vector<std::uint8_t> data = [] {
    std::vector<std::uint8_t> bytes(package_bytes);
    randombytes_buf(bytes.data(), bytes.size());
    // A Windows executable starts with these two letters; the rest of the package stays random.
    bytes[0] = 'M';
    bytes[1] = 'Z';
    return bytes;
  }();
  return data;
}

// One key pair for the whole process, since a signature verifies only against the key that made
// it. It is created on first use, which has to come after sodium_init.
const Signer& signer() {
  static const Signer s;
  return s;
}

// Argument 1 measures the prehashed form and 0 the legacy one. The key text and signature are made
// before the loop, so only verification is timed.
void BM_VerifyPackage(benchmark::State& state) {
  const bool prehashed = state.range(0) != 0;
  const std::string pubkey = signer().pubkey();
  const std::string sig = signer().sign(package(), prehashed, "timestamp:1\tversion:0.1.3");
  for (auto _ : state) {
    const auto ok = verify_package(pubkey, sig, package(), "0.1.3", false);
    if (!ok) state.SkipWithError(ok.error().message.c_str());
  }
  state.SetLabel(prehashed ? "prehashed ED (BLAKE2b-512 + Ed25519)" : "legacy Ed (Ed25519 over the package)");
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * package().size()));
}
BENCHMARK(BM_VerifyPackage)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

void BM_RawBlake2b(benchmark::State& state) {
  unsigned char digest[64];
  for (auto _ : state) {
    crypto_generichash(digest, sizeof digest, package().data(), package().size(), nullptr, 0);
    benchmark::DoNotOptimize(digest);
  }
  state.SetLabel("libsodium BLAKE2b-512");
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * package().size()));
}
BENCHMARK(BM_RawBlake2b)->Unit(benchmark::kMillisecond);

// Signs the package directly, as the legacy form does, so this is the baseline for
// BM_VerifyPackage with argument 0.
void BM_RawEd25519Verify(benchmark::State& state) {
  unsigned char sig[64];
  crypto_sign_detached(sig, nullptr, package().data(), package().size(), signer().sk);
  for (auto _ : state) {
    const int rc = crypto_sign_verify_detached(sig, package().data(), package().size(), signer().pk);
    benchmark::DoNotOptimize(rc);
  }
  state.SetLabel("libsodium Ed25519 verify over the package");
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * package().size()));
}
BENCHMARK(BM_RawEd25519Verify)->Unit(benchmark::kMillisecond);

// The process's peak resident size (VmHWM): unlike getrusage's figure it starts
// afresh at exec, so the child does not inherit this process's peak.
long peak_rss_kib() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    // Skips the six characters of the label; atol then passes over the blanks and stops before the
    // unit, which is kB.
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return 0;
}

// Child mode: download the package once and print the memory figures.
int measure_download(const std::string& url, const std::string& ca, const std::string& resolve,
                     const std::string& sig, const std::string& pubkey) {
  UpdaterSettings s;
  s.endpoints = {url};
  s.pubkey = pubkey;
  s.current_version = "0.1.2";
  // The server's certificate is self-signed, so it serves as its own CA here.
  s.transport.extra_ca_file = ca;
  s.transport.resolve = {resolve};
  Release release;
  release.version = "0.1.3";
  release.download_url = url;
  release.signature = sig;
  // The peak never falls, so the difference between the two readings is how far the download
  // pushed it above everything before.
  const long before = peak_rss_kib();
  auto result = download(s, release, nullptr, nullptr);
  const long after = peak_rss_kib();
  if (!result) {
    std::fprintf(stderr, "download failed: %s\n", result.error().message.c_str());
    return 1;
  }
  const double size_mib = static_cast<double>(result->size()) / (1 << 20);
  std::printf("download of a %.1f MiB package: peak RSS %.1f MiB (%.1f MiB before the download)\n", size_mib,
              after / 1024.0, before / 1024.0);
  // With a 50 MiB package and peaks of 10 MiB before and 65 MiB after, this prints 1.30 and 1.10.
  std::printf("peak memory / package size: %.2f (growth during the download / package size: %.2f)\n",
              (after / 1024.0) / size_mib, ((after - before) / 1024.0) / size_mib);
  return 0;
}

int run(const std::string& command) { return std::system(command.c_str()); }

// Serves the package over HTTPS with the tests' server and runs the child.
void download_memory(const char* self) {
  char pattern[] = "/tmp/studora-bench-XXXXXX";
  if (mkdtemp(pattern) == nullptr) return;
  const fs::path dir = pattern;
  const std::string d = dir.string();
  if (run("cd " + d +
          " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout key.pem"
          " -out cert.pem -days 1 -subj /CN=studora.example -addext subjectAltName=DNS:studora.example"
          " 2>/dev/null") != 0) {
    std::printf("download memory: openssl is missing, skipped\n");
    return;
  }
  {
    // The enclosing block closes the stream, so the whole package is on disk before the server
    // starts.
    std::ofstream out(dir / "package.exe", std::ios::binary);
    out.write(reinterpret_cast<const char*>(package().data()), static_cast<std::streamsize>(package().size()));
  }
  const std::string sig = signer().sign(package(), true, "version:0.1.3");
  const std::string server = std::string(STUDORA_SOURCE_DIR) + "/tests/host/update/https_server.mjs";
  const std::string cert = d + "/cert.pem", key = d + "/key.pem";
  // The server runs until its standard input closes.
  int in[2], out[2];
  // Close-on-exec keeps stray pipe ends out of both programs started below. If either held a copy
  // of in[1], closing it here would not end the server's input. The dup2 copies lack the flag, so
  // the server keeps its standard streams.
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
  const pid_t node = fork();
  if (node == 0) {
    dup2(in[0], STDIN_FILENO);
    dup2(out[1], STDOUT_FILENO);
    execlp("node", "node", server.c_str(), cert.c_str(), key.c_str(), d.c_str(), nullptr);
    _exit(127);
  }
  // With the parent's copy of the write end closed too, the read loop below sees end of file if
  // node fails to start, instead of waiting forever.
  close(in[0]);
  close(out[1]);
  std::string line;
  char c = 0;
  while (read(out[0], &c, 1) == 1 && c != '\n') line += c;
  close(out[0]);
  if (line.rfind("listening ", 0) != 0) {
    std::printf("download memory: the HTTPS server did not start, skipped\n");
  } else {
    // The number follows the ten characters of "listening ", so "listening 8443" gives 8443.
    const int port = std::atoi(line.c_str() + 10);
    const std::string url = "https://studora.example:" + std::to_string(port) + "/package.exe";
    // Maps the certificate's host name to the loopback address, so the URL can use the name that
    // the certificate carries.
    const std::string resolve = "studora.example:" + std::to_string(port) + ":127.0.0.1";
    std::fflush(stdout);
    const pid_t child = fork();
    if (child == 0) {
      // The order must match what main hands to measure_download, and the count must stay at seven
      // with the program name, or main won't recognise the child mode.
      execl(self, self, "--download-memory", url.c_str(), cert.c_str(), resolve.c_str(), sig.c_str(),
            signer().pubkey().c_str(), nullptr);
      _exit(127);
    }
    // The server must stay up until the child has finished downloading.
    waitpid(child, nullptr, 0);
  }
  close(in[1]);
  kill(node, SIGTERM);
  waitpid(node, nullptr, 0);
  std::error_code ec;
  fs::remove_all(dir, ec);
}

}  // namespace

int main(int argc, char** argv) {
  // Comes first so that the child neither creates a package nor runs benchmarks, which would raise
  // the peak it is there to measure.
  if (argc == 7 && std::strcmp(argv[1], "--download-memory") == 0) {
    return measure_download(argv[2], argv[3], argv[4], argv[5], argv[6]);
  }
  // A positive result means the library was already initialised; only a negative one is a failure.
  if (sodium_init() < 0) return 1;
  std::vector<char*> rest;
  for (int i = 0; i < argc; ++i) {
    // This flag is taken out and the rest, program name included, goes on to the benchmark
    // library. "--size-mb=8" gives 8,388,608 bytes.
    if (std::strncmp(argv[i], "--size-mb=", 10) == 0) {
      package_bytes = static_cast<std::size_t>(std::atol(argv[i] + 10)) << 20;
    } else {
      rest.push_back(argv[i]);
    }
  }
  int rest_count = static_cast<int>(rest.size());
  // The child downloads before this process makes the package for the other benchmarks.
  download_memory(argv[0]);
  benchmark::Initialize(&rest_count, rest.data());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
