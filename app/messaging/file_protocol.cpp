#include "app/messaging/file_protocol.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>

#include "app/platform/utf8.hpp"
#include "core/json/reader.hpp"
#include "core/json/value.hpp"

namespace qv::rtc {

std::string serialize_file_header(const FileHeader& h) {
  std::string out = "{\"t\":";
  json::write_json_string(out, h.t);
  out += ",\"mid\":";
  json::write_json_string(out, h.mid);
  out += ",\"name\":";
  json::write_json_string(out, h.name);
  out += ",\"size\":";
  out += std::to_string(h.size);
  out += '}';
  return out;
}

std::optional<FileHeader> parse_file_header(std::string_view text) {
  auto v = json::parse(text);
  if (!v || !v->is_object()) return std::nullopt;
  auto t = v->get_string("t");
  auto mid = v->get_string("mid");
  auto name = v->get_string("name");
  auto size = v->get_u64("size");
  if (!t || !mid || !name || !size) return std::nullopt;
  return FileHeader{std::move(*t), std::move(*mid), std::move(*name), *size};
}

FileHeader file_meta(std::string mid, std::string name, std::uint64_t size) {
  return FileHeader{"fmeta", std::move(mid), std::move(name), size};
}

FileHeader file_done() {
  return FileHeader{"fdone", "", "", 0};
}

bool is_peer_ready(std::span<const std::uint8_t> message) {
  // Lossy decoding turns only invalid sequences into U+FFFD and never touches an ASCII byte,
  // so searching the raw bytes finds exactly what a search of the decoded text would.
  return std::search(message.begin(), message.end(), kReady.begin(), kReady.end()) != message.end();
}

std::vector<std::size_t> chunk_lengths(std::uint64_t size) {
  std::vector<std::size_t> out;
  for (std::uint64_t off = 0; off < size; off += FILE_CHUNK_SIZE)
    out.push_back(static_cast<std::size_t>(std::min<std::uint64_t>(FILE_CHUNK_SIZE, size - off)));
  return out;
}

namespace {

// Calls f with each code point of s; an invalid sequence gives U+FFFD (one per maximal
// invalid subpart, as ICU's decoder splits them).
template <class F>
void for_each_code_point(std::string_view s, F&& f) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
  int32_t n = static_cast<int32_t>(s.size());
  int32_t i = 0;
  while (i < n) {
    UChar32 c;
    U8_NEXT(p, i, n, c);
    f(c < 0 ? UChar32(0xFFFD) : c);
  }
}

void append_utf8(std::string& out, UChar32 c) {
  char buf[4];
  int32_t len = 0;
  UBool bad = false;
  U8_APPEND(buf, len, 4, c, bad);
  if (!bad) out.append(buf, static_cast<std::size_t>(len));
}

bool is_name_char(UChar32 c) {
  if (c == '-' || c == '.' || c == '_') return true;
  if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
  auto cat = u_charType(c);
  return cat == U_DECIMAL_DIGIT_NUMBER || cat == U_LETTER_NUMBER || cat == U_OTHER_NUMBER;
}

bool is_separator(char c) {
  return c == '/' || c == '\\';
}

}  // namespace


std::string sanitize_file_name(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for_each_code_point(name, [&](UChar32 c) {
    if (is_name_char(c))
      append_utf8(out, c);
    else
      out += '_';
  });
  return out;
}

std::string file_name_from_path(std::string_view path) {
  std::size_t end = path.size();
  while (end > 0 && is_separator(path[end - 1])) --end;
  std::size_t begin = end;
  while (begin > 0 && !is_separator(path[begin - 1])) --begin;
  std::string_view last = path.substr(begin, end - begin);
  // A drive ("C:") standing alone is a root, not a name.
  bool drive = begin == 0 && last.size() == 2 && last[1] == ':' &&
               ((last[0] >= 'A' && last[0] <= 'Z') || (last[0] >= 'a' && last[0] <= 'z'));
  if (last.empty() || last == ".." || drive) return "file";
  return platform::lossy_utf8(last);
}

std::string name_for_copy(std::string_view name, unsigned copy, std::size_t max_bytes) {
  const std::string suffix = copy == 0 ? std::string() : " (" + std::to_string(copy) + ")";
  // The extension is what follows the last dot, unless that dot begins the name or what
  // follows it is too long to be one.
  std::string_view stem = name, ext;
  if (auto dot = name.rfind('.'); dot != std::string_view::npos && dot > 0 && name.size() - dot <= max_bytes / 4) {
    stem = name.substr(0, dot);
    ext = name.substr(dot);
  }
  const std::size_t fixed = suffix.size() + ext.size();
  if (stem.size() + fixed > max_bytes) {
    std::size_t keep = max_bytes > fixed ? max_bytes - fixed : 0;
    // Back to the start of the character that the cut would split.
    while (keep > 0 && (static_cast<unsigned char>(stem[keep]) & 0xC0) == 0x80) --keep;
    stem = stem.substr(0, keep);
  }
  std::string out;
  out.reserve(stem.size() + fixed);
  out.append(stem).append(suffix).append(ext);
  return out;
}

}  // namespace qv::rtc
