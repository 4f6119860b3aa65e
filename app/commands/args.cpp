#include "app/commands/args.hpp"

#include "app/commands/errors.hpp"
#include "core/json/reader.hpp"

namespace qv {

std::string Args::missing_text(std::string_view key) const {
  return "command " + command_ + " missing required key " + std::string(key);
}

std::string Args::invalid_text(std::string_view key, std::string_view reader_error) const {
  return "invalid args `" + std::string(key) + "` for command `" + command_ +
         "`: " + std::string(reader_error);
}

template <class T, class Read>
ArgResult<T> Args::required(std::string_view key, Read read) const {
  const json::Value* v = find(key);
  if (!v) return err(missing_text(key));
  auto r = read(json::ValueRef(*v));
  if (!r) return err(invalid_text(key, json_error_text(r.error())));
  return std::move(r).value();
}

ArgResult<std::string> Args::text(std::string_view key) const {
  return required<std::string>(key, [](const json::ValueRef& v) { return v.string(); });
}

ArgResult<std::optional<std::string>> Args::optional_text(std::string_view key) const {
  const json::Value* v = find(key);
  if (!v || v->is_null()) return std::optional<std::string>();
  auto r = json::ValueRef(*v).string();
  if (!r) return err(invalid_text(key, json_error_text(r.error())));
  return std::optional<std::string>(std::move(r).value());
}

ArgResult<std::vector<std::string>> Args::optional_texts(std::string_view key) const {
  std::vector<std::string> out;
  const json::Value* v = find(key);
  if (!v || v->is_null()) return out;
  const json::Array* list = v->as_array();
  if (!list) return err(invalid_text(key, "expected an array of strings"));
  for (const json::Value& e : *list) {
    const std::string* s = e.as_string();
    if (!s) return err(invalid_text(key, "expected an array of strings"));
    out.push_back(*s);
  }
  return out;
}

ArgResult<std::uint16_t> Args::u16(std::string_view key) const {
  return required<std::uint16_t>(key, [](const json::ValueRef& v) { return v.u16(); });
}

ArgResult<bool> Args::boolean(std::string_view key) const {
  return required<bool>(key, [](const json::ValueRef& v) { return v.boolean(); });
}

}  // namespace qv
