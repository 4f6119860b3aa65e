// Files dragged onto the window, as the page's drag-and-drop events.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/json/value.hpp"

namespace qv::shell {

// The local paths of a "text/uri-list" drop: file:// entries with no host or "localhost",
// percent-decoded; comments, other schemes and paths that are not UTF-8 are left out.
std::vector<std::string> paths_from_uri_list(std::string_view uri_list);

// Event names the page API listens to, and their payloads.
inline constexpr std::string_view kDragEnter = "drag-enter";
inline constexpr std::string_view kDragOver = "drag-over";
inline constexpr std::string_view kDragDrop = "drag-drop";
inline constexpr std::string_view kDragLeave = "drag-leave";
json::Value drag_payload(const std::vector<std::string>* paths, double x, double y);

}  // namespace qv::shell
