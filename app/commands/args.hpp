// A command's arguments object, read member by member with the texts that the page is shown
// when a key is missing or holds a value of the wrong type.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/value.hpp"
#include "core/result.hpp"

namespace qv {

template <class T>
using ArgResult = Result<T, std::string>;

class Args {
 public:
  // Anything but an object reads as an object with no members.
  Args(std::string command, json::Value args)
      : command_(std::move(command)), args_(std::move(args)) {}

  ArgResult<std::string> text(std::string_view key) const;
  // Null and an absent key are both absent.
  ArgResult<std::optional<std::string>> optional_text(std::string_view key) const;
  // A list of texts; null and an absent key are both the empty list.
  ArgResult<std::vector<std::string>> optional_texts(std::string_view key) const;
  ArgResult<std::uint16_t> u16(std::string_view key) const;
  ArgResult<bool> boolean(std::string_view key) const;

  const std::string& command() const { return command_; }

  // "command {command} missing required key {key}"
  std::string missing_text(std::string_view key) const;
  // "invalid args `{key}` for command `{command}`: {reader error}"
  std::string invalid_text(std::string_view key, std::string_view reader_error) const;

 private:
  const json::Value* find(std::string_view key) const { return args_.find(key); }
  template <class T, class Read>
  ArgResult<T> required(std::string_view key, Read read) const;

  std::string command_;
  json::Value args_;
};

}  // namespace qv
