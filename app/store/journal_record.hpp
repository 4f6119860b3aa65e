// One record of the change journal: a 4-byte little-endian length and that many bytes sealed
// with the database key. Its plaintext is the id of the image it extends, its 8-byte
// little-endian place in the journal, and the changes as ChangeRecorder::take gives them. The
// image id and the place keep a record from being replayed anywhere but where it was written.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>

#include "app/store/seal.hpp"
#include "core/bytes.hpp"
#include "core/result.hpp"

namespace qv::db {

template <class T>
using JournalResult = Result<T, std::string>;

// A journal's header: 8 magic bytes and the id of the image it extends.
inline constexpr std::size_t kJournalHeaderSize = 8 + 28;
// Bytes of a record's plaintext that hold its place, after the image id.
inline constexpr std::size_t kRecordPlace = 8;

// Names one sealed image: no two seals share a nonce and a tag.
using ImageId = std::array<std::uint8_t, 28>;
// `sealed` is at least kSealOverhead bytes long.
ImageId image_id_of(std::span<const std::uint8_t> sealed);

// The header of the journal that extends `image`.
Bytes journal_header(const ImageId& image);

// One record as it goes into the journal; `changes` as ChangeRecorder::take gives them.
JournalResult<Bytes> journal_record(KeyView key, const ImageId& image, std::uint64_t place,
                                    std::span<const std::uint8_t> changes);

// Little-endian numbers as records and their changes hold them.
void put_u64(std::uint8_t* out, std::uint64_t v);
std::uint64_t get_u64(const std::uint8_t* in);
std::uint32_t get_u32(const std::uint8_t* in);

}  // namespace qv::db
