/*
 * Builds the error texts that commands answer with; a JSON error with a line but no column is
 * shown as column 0.
 */
#include "app/commands/errors.hpp"

namespace qv {

std::string json_error_text(const JsonError& e) {
  if (!e.line || *e.line == 0) return e.message;
  return e.message + " at line " + std::to_string(*e.line) + " column " +
         std::to_string(e.column.value_or(0));
}

std::string session_setup_error_text(const CoreError& e) {
  return "建立会话失败：" + fmt_core_error(e);
}

}  // namespace qv
