#pragma once
// Files dragged onto the window arrive as a "text/uri-list": one URI a line, comments
// starting with "#". The page wants plain paths.
#include <string>
#include <string_view>
#include <vector>

namespace tavik::app {

// The local paths of the list's file URIs ("file:///a%20b" and "file://localhost/a b"
// give "/a b"), in order; other schemes, other hosts and broken escapes are skipped.
std::vector<std::string> paths_from_uri_list(std::string_view uri_list);

// {"paths":[…]} for "drag-enter" and "drag-drop"; {"position":{"x":…,"y":…}} for
// "drag-over".
std::string drop_paths_payload(const std::vector<std::string>& paths);
std::string drag_position_payload(double x, double y);

}  // namespace tavik::app
