// A stand-alone driver for the fuzz target where libFuzzer is not available: runs every
// file of the given corpus folders, then seeded random mutations of them.
//   serve_fuzz_driver <iterations> <corpus folder>...
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

// The target is linked in under the entry point name that libFuzzer expects, so the same target
// builds with either driver.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

// Passes pointer and length, so inputs with null bytes arrive whole. The return value is ignored;
// a failed check has to end the process.
void run(const std::string& input) {
  LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(input.data()), input.size());
}

// Pieces that make the interesting paths more likely than random bytes would.
const char* const pieces[] = {"/",
                              "\\",
                              ".",
                              "..",
                              "%",
                              "%2F",
                              "%5C",
                              "%FF",
                              "%C3",
                              "%E2%82",
                              "?",
                              "#",
                              "index.html",
                              ".html",
                              "games",
                              "play",
                              "http://",
                              "studora.localhost",
                              "http://studora.localhost",
                              ":80"};

// Works on its own copy, so the corpus entry it came from stays as it was. One to four steps are
// applied, each to the result of the one before.
std::string mutate(std::string s, std::mt19937& random) {
  const int steps = 1 + static_cast<int>(random() % 4);
  for (int i = 0; i < steps; ++i) {
    // The position may equal the size: for "abc" it is 0 to 3, where 3 appends on insertion.
    // Erasing and overwriting need an existing byte and skip that position, so an empty string can
    // only grow.
    const std::size_t at = s.empty() ? 0 : random() % (s.size() + 1);
    switch (random() % 4) {
      case 0: s.insert(at, 1, static_cast<char>(random())); break;
      case 1:
        // The count may run past the end; erase stops there.
        if (at < s.size()) s.erase(at, 1 + random() % 3);
        break;
      case 2:
        if (at < s.size()) s[at] = static_cast<char>(random());
        break;
      default: s.insert(at, pieces[random() % std::size(pieces)]); break;
    }
  }
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fputs("usage: serve_fuzz_driver <iterations> <corpus folder>...\n", stderr);
    return 2;
  }
  const long iterations = std::strtol(argv[1], nullptr, 10);
  // The empty seed is itself a test input, and it keeps the corpus size above zero for the modulo
  // below when no folder is given.
  std::vector<std::string> corpus{""};
  for (int i = 2; i < argc; ++i) {
    for (const auto& entry : std::filesystem::directory_iterator(argv[i])) {
      std::ifstream in(entry.path(), std::ios::binary);
      corpus.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
  }
  for (const std::string& input : corpus) run(input);

  // The fixed seed repeats the same choices from run to run, as long as the folders list their
  // files in the same order.
  std::mt19937 random(20261214);
  for (long i = 0; i < iterations; ++i) {
    std::string input = mutate(corpus[random() % corpus.size()], random);
    run(input);
    // The move comes after the run because it empties the input.
    if (random() % 8 == 0) corpus.push_back(std::move(input));  // build on earlier mutations
    // Dropping from the back keeps the oldest entries, so up to 1024 starting seeds survive each
    // cut while later mutations go.
    if (corpus.size() > 4096) corpus.resize(1024);
  }
  std::printf("serve fuzz driver: %zu seeds, %ld mutations, no fault\n", corpus.size(), iterations);
  return 0;
}
