#include "content/decompress.h"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>

namespace studora::content {
namespace {

constexpr std::size_t window = 4096;

struct DecoderDeleter {
  void operator()(BrotliDecoderState* s) const { BrotliDecoderDestroyInstance(s); }
};

}  // namespace

std::optional<std::string> decompress(std::string_view stream) {
  std::unique_ptr<BrotliDecoderState, DecoderDeleter> decoder(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr));
  if (!decoder) return std::nullopt;

  std::string out;
  out.reserve(stream.size());
  std::array<std::uint8_t, window> chunk;
  const auto* input = reinterpret_cast<const std::uint8_t*>(stream.data());
  std::size_t offset = 0;

  for (;;) {
    // Hand the decoder at most one window of input at a time.
    const std::size_t in_window = std::min(window, stream.size() - offset);
    std::size_t available_in = in_window;
    const std::uint8_t* next_in = input + offset;
    BrotliDecoderResult result;
    do {
      std::size_t available_out = chunk.size();
      std::uint8_t* next_out = chunk.data();
      result =
          BrotliDecoderDecompressStream(decoder.get(), &available_in, &next_in, &available_out, &next_out, nullptr);
      const std::size_t produced = chunk.size() - available_out;
      // Text is often ten times larger than its stream: below 1 MiB grow fourfold, so that
      // the buffer is copied a few times rather than once per doubling.
      if (out.size() + produced > out.capacity()) {
        const std::size_t factor = out.capacity() < (std::size_t{1} << 20) ? 4 : 2;
        out.reserve(std::max(out.capacity() * factor, out.size() + produced));
      }
      out.append(reinterpret_cast<const char*>(chunk.data()), produced);
    } while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT);
    offset += in_window - available_in;

    if (result == BROTLI_DECODER_RESULT_SUCCESS) {
      // One complete stream and nothing after it.
      if (offset != stream.size()) return std::nullopt;
      return out;
    }
    if (result == BROTLI_DECODER_RESULT_ERROR) return std::nullopt;
    // Needs more input: a stream that ends here is truncated.
    if (offset == stream.size()) return std::nullopt;
  }
}

}  // namespace studora::content
