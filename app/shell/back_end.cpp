#include "app/shell/back_end.hpp"

#include <algorithm>

#include "app/backend/dispatcher.hpp"

namespace qv::shell {

void install_back_end(Builder& builder, std::filesystem::path data_dir, Settings settings) {
  builder.state().manage(
      std::make_unique<Context>(builder.page_queue(), std::move(data_dir), std::move(settings)));
  // Its threads start with the application, after the context thread has ended.
  builder.start_with_build([](StateRegistry& state) { start_back_end(*state.find<Context>()); });
  builder.invoke_handler(
      [](StateRegistry& state, std::string_view name, json::Value args, Reply reply) {
        // An unknown name is left to the shell, which answers it once with its own error.
        const auto names = command_names();
        if (std::find(names.begin(), names.end(), name) == names.end()) return false;
        return invoke_handler(*state.find<Context>(), name, std::move(args),
                              Responder(std::move(reply)));
      });
}

}  // namespace qv::shell
