#pragma once
// The base of every AI tool adapter: the tool's fixed description and the six operations the
// registry calls - config_path, detect, status, scan, install, uninstall.
#include <filesystem>
#include <string>

#include "common/json.hpp"
#include "hooks/hook_environment.hpp"

namespace tallyglow::hooks {

using common::Json;

// What an adapter class states about its tool.
struct AdapterInfo {
  std::string id = {};              // tool id, also the source id after --source
  std::string name = {};            // display name used in messages
  bool supported = false;           // whether the program may write the tool's configuration
  bool visible = false;             // whether the control panel lists the tool
  std::string notes = {};           // one line shown with the tool
  std::string config_relpath = {};  // the configuration file relative to the home directory
  std::string icon_path = {};       // icon under the control panel's web root, or ""
};

class BaseAdapter {
 public:
  explicit BaseAdapter(AdapterInfo info) : info_(std::move(info)) {}
  virtual ~BaseAdapter() = default;
  BaseAdapter(const BaseAdapter&) = delete;
  BaseAdapter& operator=(const BaseAdapter&) = delete;

  const AdapterInfo& info() const { return info_; }
  const std::string& id() const { return info_.id; }
  const std::string& name() const { return info_.name; }
  bool supported() const { return info_.supported; }

  // The tool's configuration file: the home directory joined with config_relpath.
  virtual std::filesystem::path config_path(const HookEnvironment& environment) const;
  // Whether the program's hooks are in the tool's configuration; any failure gives false.
  virtual bool detect(const HookEnvironment& environment) const;
  // {"id", "name", "supported", "visible", "installed", "config_path", "config_exists", "notes",
  //  "install_action", "icon_path"}; detect runs only for a supported tool.
  Json status(const HookEnvironment& environment) const;
  // {"id", "name", "supported", "directory", "directory_exists", "config" (file scan record),
  //  "installed", "notes"}.
  Json scan(const HookEnvironment& environment) const;
  // Writes the program's hooks; returns the hook result record {"backup", "path", ...}; a text
  // "message_detail" is added to the message the user sees rather than shown as a member. Throws
  // with a message for the user on failure.
  virtual Json install(const HookEnvironment& environment) const;
  // Removes them; returns the hook result record. Throws likewise.
  virtual Json uninstall(const HookEnvironment& environment) const;

 private:
  AdapterInfo info_;
};

}  // namespace tallyglow::hooks
