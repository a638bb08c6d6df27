// A stand-alone driver for a fuzz target where libFuzzer is not available: runs every
// file of the given corpus folders, then seeded random mutations of them, built from
// single bytes, the pieces of a libFuzzer dictionary file and copies of their own parts.
//   <driver> <iterations> <dictionary file> <corpus folder>...
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

void run(const std::string& input) {
  LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(input.data()), input.size());
}

int hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The quoted pieces of a dictionary: lines `name="text"` or `"text"`, with the
// escapes \\, \" and \xNN; comments and blank lines are skipped.
std::vector<std::string> read_dictionary(const std::filesystem::path& path) {
  std::vector<std::string> pieces;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    const std::size_t open = line.find('"');
    if (line.empty() || line[0] == '#' || open == std::string::npos) continue;
    std::string piece;
    for (std::size_t i = open + 1; i < line.size() && line[i] != '"'; ++i) {
      if (line[i] != '\\' || i + 1 >= line.size()) {
        piece += line[i];
      } else if (line[i + 1] == 'x' && i + 3 < line.size() && hex(line[i + 2]) >= 0 && hex(line[i + 3]) >= 0) {
        piece += static_cast<char>(hex(line[i + 2]) * 16 + hex(line[i + 3]));
        i += 3;
      } else {
        piece += line[++i];
      }
    }
    pieces.push_back(std::move(piece));
  }
  if (pieces.empty()) pieces.emplace_back(" ");
  return pieces;
}

std::string mutate(std::string s, const std::vector<std::string>& pieces, std::mt19937& random) {
  const int steps = 1 + static_cast<int>(random() % 4);
  for (int i = 0; i < steps; ++i) {
    const std::size_t at = s.empty() ? 0 : random() % (s.size() + 1);
    switch (random() % 5) {
      case 0: s.insert(at, 1, static_cast<char>(random())); break;
      case 1:
        if (at < s.size()) s.erase(at, 1 + random() % 8);
        break;
      case 2:
        if (at < s.size()) s[at] = static_cast<char>(random());
        break;
      case 3: {
        // A copy of a part of the input, repeated: deep nesting and long runs.
        if (at >= s.size()) break;
        const std::string part = s.substr(at, 1 + random() % 16);
        std::string copies;
        for (std::uint32_t n = 1 + random() % 64; n > 0; --n) copies += part;
        s.insert(at, copies);
        break;
      }
      default: s.insert(at, pieces[random() % pieces.size()]); break;
    }
  }
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fputs("usage: <driver> <iterations> <dictionary file> <corpus folder>...\n", stderr);
    return 2;
  }
  const long iterations = std::strtol(argv[1], nullptr, 10);
  const std::vector<std::string> pieces = read_dictionary(argv[2]);
  std::vector<std::string> corpus{""};
  for (int i = 3; i < argc; ++i) {
    for (const auto& entry : std::filesystem::directory_iterator(argv[i])) {
      std::ifstream in(entry.path(), std::ios::binary);
      corpus.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
  }
  for (const std::string& input : corpus) run(input);

  std::mt19937 random(20261214);
  for (long i = 0; i < iterations; ++i) {
    std::string input = mutate(corpus[random() % corpus.size()], pieces, random);
    if (input.size() > 65536) input.resize(65536);
    run(input);
    if (random() % 8 == 0) corpus.push_back(std::move(input));  // build on earlier mutations
    if (corpus.size() > 4096) corpus.resize(1024);
  }
  std::printf("fuzz driver: %zu seeds, %ld mutations, no fault\n", corpus.size(), iterations);
  return 0;
}
