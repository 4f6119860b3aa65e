/*
 * Builds the journal's bytes: a header that names the image, and sealed records that repeat the
 * image id and add their place. journal_record lays out the plaintext, seals it and puts the
 * length in front; the little-endian readers serve the replay.
 */
#include "app/store/journal_record.hpp"

#include <cstring>
#include <limits>

#include "core/crypto/secret.hpp"

namespace qv::db {

namespace {

constexpr char kMagic[8] = {'Q', 'V', 'J', 'R', 'N', 'L', '0', '1'};

}  // namespace

void put_u64(std::uint8_t* out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
std::uint64_t get_u64(const std::uint8_t* in) {
  std::uint64_t v = 0;
  // Widened before the shift: a byte promoted to int cannot be shifted by 32 or more.
  for (int i = 0; i < 8; ++i) v |= static_cast<std::uint64_t>(in[i]) << (8 * i);
  return v;
}
std::uint32_t get_u32(const std::uint8_t* in) {
  return static_cast<std::uint32_t>(in[0]) | static_cast<std::uint32_t>(in[1]) << 8 |
         static_cast<std::uint32_t>(in[2]) << 16 | static_cast<std::uint32_t>(in[3]) << 24;
}

ImageId image_id_of(std::span<const std::uint8_t> sealed) {
  // The first 12 bytes and the last 16 make up the 28; the sealed text between them is left out.
  ImageId id{};
  std::memcpy(id.data(), sealed.data(), 12);
  std::memcpy(id.data() + 12, sealed.data() + sealed.size() - 16, 16);
  return id;
}

Bytes journal_header(const ImageId& image) {
  Bytes h(kJournalHeaderSize);
  std::memcpy(h.data(), kMagic, sizeof kMagic);
  std::memcpy(h.data() + sizeof kMagic, image.data(), image.size());
  return h;
}

JournalResult<Bytes> journal_record(KeyView key, const ImageId& image, std::uint64_t place,
                                    std::span<const std::uint8_t> changes) {
  Bytes plain(image.size() + kRecordPlace + changes.size());
  std::memcpy(plain.data(), image.data(), image.size());
  put_u64(plain.data() + image.size(), place);
  if (!changes.empty())
    std::memcpy(plain.data() + image.size() + kRecordPlace, changes.data(), changes.size());
  auto sealed = seal_bytes(key, plain);
  // Wiped before the result is checked, so a failed seal leaves no plaintext behind either.
  wipe(plain);
  if (!sealed) return err(std::move(sealed).error());
  if (sealed->size() > std::numeric_limits<std::uint32_t>::max())
    return err(std::string("变更记录过大"));
  const auto len = static_cast<std::uint32_t>(sealed->size());
  // A sealed length of 300 is stored as 2C 01 00 00.
  Bytes record{static_cast<std::uint8_t>(len), static_cast<std::uint8_t>(len >> 8),
               static_cast<std::uint8_t>(len >> 16), static_cast<std::uint8_t>(len >> 24)};
  record.insert(record.end(), sealed->begin(), sealed->end());
  return record;
}

}  // namespace qv::db
