#include "app/platform/account_id.hpp"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include "app/platform/utf8.hpp"

namespace qv {

namespace {

std::string_view trim_ascii(std::string_view s) {
  constexpr std::string_view ws = " \t\n\v\f\r";
  auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}


icu::UnicodeString trimmed_unicode(std::string_view text) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
  std::int32_t begin = 0, end = u.length();
  while (begin < end && u_isUWhiteSpace(u.char32At(begin))) begin = u.moveIndex32(begin, 1);
  while (end > begin) {
    std::int32_t prev = u.moveIndex32(end, -1);
    if (!u_isUWhiteSpace(u.char32At(prev))) break;
    end = prev;
  }
  return icu::UnicodeString(u, begin, end - begin);
}

std::string utf8_of(const icu::UnicodeString& u) {
  std::string out;
  u.toUTF8String(out);
  return out;
}

}  // namespace

std::string normalize_account_id(std::string_view text) {
  if (!platform::is_valid_utf8(text)) return std::string(trim_ascii(text));
  icu::UnicodeString u = trimmed_unicode(text);
  u.toUpper(icu::Locale::getRoot());
  return utf8_of(u);
}

}  // namespace qv
