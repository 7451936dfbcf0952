#pragma once
// Which AI tool raised a state: the source ids with their display labels and icons, and the
// inference from the calling processes' names and from the tools' environment markers.
#include <string>
#include <vector>

#include "common/env.hpp"
#include "common/json.hpp"

namespace tallyglow::app {

struct EventSourceMeta {
  std::string id;
  std::string label;
  std::string icon;  // path under the control panel's static files, "" when none
};

// The fourteen source ids in display order.
const std::vector<EventSourceMeta>& event_source_meta();

// Trimmed, lower-cased, "-" -> "_", aliases resolved; anything unknown gives "tallyglow".
std::string normalize_event_source(const common::Json& value);
// The tool a process's executable name stands for, or "".
std::string infer_source_from_process_name(const std::string& name);
// The first tool whose environment marker is set (in the markers' fixed order), or "".
std::string infer_source_from_known_env(const common::Env& env);
// The nearest ancestor naming a tool, else Cursor when any ancestor's name mentions it, or "".
std::string host_ide_from_process_names(const std::vector<std::string>& ancestors);
// Ancestors first, then the environment, then any "cursor" ancestor, else "tallyglow".
std::string infer_send_source(const std::vector<std::string>& ancestors, const common::Env& env);

}  // namespace tallyglow::app
