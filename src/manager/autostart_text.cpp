#include "manager/autostart_text.hpp"

#include <filesystem>

#include "common/text.hpp"

namespace tallyglow::manager {

namespace {

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::string xml_text(std::string_view value) {
  std::string out;
  for (const char c : value) {
    if (c == '&') {
      out += "&amp;";
    } else if (c == '<') {
      out += "&lt;";
    } else if (c == '>') {
      out += "&gt;";
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

std::vector<std::string> command_parts(const Json& config, const std::string& key) {
  std::vector<std::string> parts;
  const auto found = config.find(key);
  if (found == config.end() || !found->is_array()) return parts;
  for (const Json& part : *found) {
    const auto* text = part.get_ptr<const std::string*>();
    if (text == nullptr) return {};
    parts.push_back(*text);
  }
  return parts;
}

std::string autostart_working_directory(const Json& config) {
  const auto found = config.find("install_dir");
  if (found != config.end()) {
    const auto* text = found->get_ptr<const std::string*>();
    if (text != nullptr && !text->empty()) return *text;
  }
  const std::vector<std::string> command = command_parts(config, "service_command");
  if (command.empty()) return "";
  return std::filesystem::path(command.front()).parent_path().string();
}

std::string systemd_exec_word(std::string_view value, bool program) {
  bool quote = value.empty();
  std::string escaped;
  for (const char c : value) {
    if (is_space(c) || c == '"' || c == '\'' || c == '\\') quote = true;
    if (c == '%') {
      escaped += "%%";
    } else if (c == '$' && !program) {
      escaped += "$$";
    } else if (c == '\\') {
      escaped += "\\\\";
    } else if (c == '"') {
      escaped += "\\\"";
    } else {
      escaped += c;
    }
  }
  return quote ? "\"" + escaped + "\"" : escaped;
}

std::string systemd_working_directory(std::string_view value) {
  return common::replace_all(value, "%", "%%");
}

std::string user_unit_text(const std::vector<std::string>& command,
                           const std::string& working_directory) {
  std::string exec;
  for (const auto& part : command) {
    if (!exec.empty()) exec += ' ';
    exec += systemd_exec_word(part, exec.empty());
  }
  return "[Unit]\n"
         "Description=TallyGlow-Zidez background service\n"
         "After=graphical-session.target\n"
         "\n"
         "[Service]\n"
         "Type=simple\n"
         "WorkingDirectory=" +
         systemd_working_directory(working_directory) +
         "\n"
         "ExecStart=" +
         exec +
         "\n"
         "Restart=on-failure\n"
         "RestartSec=2\n"
         "\n"
         "[Install]\n"
         "WantedBy=default.target\n";
}

std::string launch_agent_payload(const std::vector<std::string>& command,
                                 const std::string& working_directory,
                                 const platform::Paths& paths) {
  const auto entry = [](const std::string& key, const std::string& value) {
    return "\t<key>" + key + "</key>\n\t<string>" + xml_text(value) + "</string>\n";
  };
  std::string arguments;
  for (const auto& part : command) arguments += "\t\t<string>" + xml_text(part) + "</string>\n";
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
         "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
         "<plist version=\"1.0\">\n"
         "<dict>\n" +
         entry("Label", platform::LAUNCH_AGENT_LABEL) + "\t<key>ProgramArguments</key>\n" +
         (command.empty() ? "\t<array/>\n" : "\t<array>\n" + arguments + "\t</array>\n") +
         "\t<key>RunAtLoad</key>\n\t<true/>\n"
         "\t<key>KeepAlive</key>\n\t<false/>\n" +
         entry("StandardOutPath", paths.launch_agent_out_path.string()) +
         entry("StandardErrorPath", paths.launch_agent_err_path.string()) +
         entry("WorkingDirectory", working_directory) +
         "</dict>\n"
         "</plist>\n";
}

std::string command_to_windows_string(const std::vector<std::string>& command) {
  std::string text;
  for (const auto& part : command) {
    if (!text.empty()) text += ' ';
    text += common::contains(part, " ") ? "\"" + part + "\"" : part;
  }
  return text;
}

std::vector<std::string> create_task_args(const std::string& task_name,
                                          const std::string& command_text) {
  return {"schtasks", "/Create",    "/TN", task_name, "/SC", "ONLOGON",
          "/TR",      command_text, "/RL", "LIMITED", "/F"};
}

}  // namespace tallyglow::manager
