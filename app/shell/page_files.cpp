#include "app/shell/page_files.hpp"

#include <brotli/decode.h>

#include <memory>

namespace qv::shell {

std::optional<Bytes> brotli_decompress(std::span<const std::uint8_t> stored) {
  std::unique_ptr<BrotliDecoderState, void (*)(BrotliDecoderState*)> state(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), BrotliDecoderDestroyInstance);
  if (!state) return std::nullopt;
  Bytes out;
  std::size_t avail_in = stored.size();
  const std::uint8_t* next_in = stored.data();
  for (;;) {
    std::uint8_t chunk[16384];
    std::size_t avail_out = sizeof chunk;
    std::uint8_t* next_out = chunk;
    BrotliDecoderResult r = BrotliDecoderDecompressStream(state.get(), &avail_in, &next_in,
                                                          &avail_out, &next_out, nullptr);
    out.insert(out.end(), chunk, next_out);
    if (r == BROTLI_DECODER_RESULT_SUCCESS) {
      if (avail_in != 0) return std::nullopt;
      return out;
    }
    if (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) continue;
    return std::nullopt;  // an error, or the input ended inside the stream
  }
}

std::optional<Bytes> PageFiles::fetch(std::string_view key) const {
  for (const PageFileEntry& e : entries_)
    if (e.key == key) return brotli_decompress(e.stored);
  return std::nullopt;
}

std::vector<CspHash> PageFiles::hashes_for(std::string_view /*page_key*/) const {
  return {global_hashes_.begin(), global_hashes_.end()};
}

}  // namespace qv::shell
