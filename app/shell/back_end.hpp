// Puts the back end behind a shell builder: its context (state, events, runtime) in the state
// registry, and the dispatcher as the one command handler.
#pragma once

#include <filesystem>

#include "app/shell/application.hpp"
#include "app/state/context.hpp"

namespace qv::shell {

void install_back_end(Builder& builder, std::filesystem::path data_dir, Settings settings = {});

}  // namespace qv::shell
