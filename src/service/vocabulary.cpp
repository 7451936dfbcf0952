#include "service/vocabulary.hpp"

#include <cmath>
#include <limits>

#include "common/text.hpp"

namespace tallyglow::service {
using common::to_lower;
using common::to_upper;
using common::trim;

const std::map<std::string, std::string> SUPPORTED_STATES = {
    {"IDLE", "IDLE"},       {"THINKING", "THINKING"}, {"BUSY", "BUSY"},
    {"SUCCESS", "SUCCESS"}, {"ERROR", "ERROR"},       {"WAIT_CONFIRM", "WAIT_CONFIRM"},
    {"AI", "AI"},           {"CONFIRM", "CONFIRM"},   {"WAITING", "WAITING"},
    {"WAIT", "WAIT"},       {"OFF", "OFF"},           {"WRITING", "AI"},
    {"RUNNING", "BUSY"},    {"DONE", "SUCCESS"},
};

const std::set<std::string> SUPPORTED_SOURCES = {
    "codex",
    "claude_code",
    "cursor",
    "codebuddy",
    "workbuddy",
    "github_copilot",
    "gemini_antigravity",
    "hermes",
    "opencode",
    "qoder",
    "trae",
    "zcode",
    "control_panel",
    "tallyglow",
};

const std::map<std::string, std::string> SOURCE_ALIASES = {
    {"copilot", "github_copilot"},       {"github", "github_copilot"},
    {"githubcopilot", "github_copilot"}, {"github_copilot", "github_copilot"},
    {"claude", "claude_code"},           {"chatgpt", "codex"},
    {"gemini", "gemini_antigravity"},    {"antigravity", "gemini_antigravity"},
    {"work_buddy", "workbuddy"},         {"hermes_agent", "hermes"},
};

const std::set<std::string> SOUND_NAMES = {
    "OFF",
    "UP",
    "DOWN",
    "DONE",
    "OK",
    "POP",
    "SOFT",
    "CHIME",
    "ALERT",
    "CLASSIC",
    "MELODY_ARCADE",
    "MELODY_ARCADE2",
    "MELODY_BONUS",
    "MELODY_CALM",
    "MELODY_CHIPTUNE",
    "MELODY_COIN",
    "MELODY_FANFARE",
    "MELODY_FRERE",
    "MELODY_FUR_ELISE",
    "MELODY_GAMEOVER",
    "MELODY_HAPPY",
    "MELODY_JUMP",
    "MELODY_LEVELUP",
    "MELODY_MINUET",
    "MELODY_ODE",
    "MELODY_PUZZLE",
    "MELODY_READY",
    "MELODY_RISE",
    "MELODY_SCALE",
    "MELODY_STAGE",
    "MELODY_TURKISH",
    "MELODY_TWINKLE",
};

const std::vector<std::string> SOUND_STATES = {"IDLE",    "THINKING",     "AI",      "BUSY",
                                               "SUCCESS", "WAIT_CONFIRM", "CONFIRM", "WAITING",
                                               "WAIT",    "ERROR",        "OFF"};

const Json& default_sound_bindings() {
  static const Json table = [] {
    Json t = Json::object();
    for (const auto& state : SOUND_STATES) {
      t[state] = Json{{"sound", state == "SUCCESS" ? "UP" : "OFF"}, {"mode", "once"}};
    }
    return t;
  }();
  return table;
}

namespace {

bool is_empty_value(const Json& raw) {
  return raw.is_null() || (raw.is_boolean() && !raw.get<bool>()) ||
         (raw.is_number_integer() && raw.get<long long>() == 0) ||
         (raw.is_number_unsigned() && raw.get<unsigned long long>() == 0) ||
         (raw.is_number_float() && raw.get<double>() == 0.0) ||
         (raw.is_string() && raw.get_ref<const std::string&>().empty());
}

// The text form used by the boolean reading: like value_text, but the number 0 gives "0".
std::string bool_text(const Json& raw) {
  if (raw.is_number_integer() || raw.is_number_unsigned()) return raw.dump();
  if (raw.is_number_float()) return common::format_double(raw.get<double>());
  return value_text(raw);
}

long long parse_integer_text(const std::string& original) {
  const std::string text = trim(original);
  const auto fail = [&]() -> long long {
    throw ValidationError("invalid integer value: '" + common::clip_text(original) + "'");
  };
  size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  if (i >= text.size()) return fail();
  long long value = 0;
  bool previous_digit = false;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '_') {
      // an underscore must sit between two digits
      if (!previous_digit || i + 1 >= text.size() || text[i + 1] < '0' || text[i + 1] > '9')
        return fail();
      previous_digit = false;
      continue;
    }
    if (c < '0' || c > '9') return fail();
    if (value > (std::numeric_limits<long long>::max() - 9) / 10) {
      // far outside every range the service checks; saturate instead of overflowing
      value = std::numeric_limits<long long>::max() / 2;
    } else {
      value = value * 10 + (c - '0');
    }
    previous_digit = true;
  }
  return negative ? -value : value;
}

int in_percent_range(long long value, const std::string& message) {
  if (value < 0 || value > 100) throw ValidationError(message);
  return static_cast<int>(value);
}

}  // namespace

std::string value_text(const Json& raw) {
  if (is_empty_value(raw)) return "";
  if (raw.is_string()) return raw.get<std::string>();
  if (raw.is_boolean()) return "True";
  if (raw.is_number_integer() || raw.is_number_unsigned()) return raw.dump();
  if (raw.is_number_float()) return common::format_double(raw.get<double>());
  if (auto digits = common::raw_number_text(raw)) return *digits;
  return common::to_line_json(raw);
}

std::string normalize_state(const Json& raw) {
  const std::string text = to_upper(trim(value_text(raw)));
  if (text.empty()) throw ValidationError("state is empty");
  const auto it = SUPPORTED_STATES.find(text);
  if (it == SUPPORTED_STATES.end()) {
    throw ValidationError("unsupported state: " + common::clip_text(text));
  }
  return it->second;
}

std::string normalize_source(const Json& raw) {
  std::string text = common::replace_all(to_lower(trim(value_text(raw))), "-", "_");
  const auto alias = SOURCE_ALIASES.find(text);
  if (alias != SOURCE_ALIASES.end()) text = alias->second;
  return SUPPORTED_SOURCES.count(text) ? text : "tallyglow";
}

long long to_integer(const Json& raw) {
  if (raw.is_boolean()) return raw.get<bool>() ? 1 : 0;
  if (raw.is_number_integer()) return raw.get<long long>();
  if (raw.is_number_unsigned()) {
    const auto v = raw.get<unsigned long long>();
    return v > static_cast<unsigned long long>(std::numeric_limits<long long>::max())
               ? std::numeric_limits<long long>::max()
               : static_cast<long long>(v);
  }
  if (raw.is_number_float()) {
    const double v = raw.get<double>();
    if (!std::isfinite(v))
      throw ValidationError("invalid integer value: " + common::format_double(v));
    if (v > 1e15 || v < -1e15)
      return v > 0 ? std::numeric_limits<long long>::max() / 2
                   : -(std::numeric_limits<long long>::max() / 2);
    return static_cast<long long>(std::trunc(v));
  }
  if (raw.is_string()) return parse_integer_text(raw.get<std::string>());
  if (auto digits = common::raw_number_text(raw)) return parse_integer_text(*digits);
  if (raw.is_null()) throw ValidationError("a whole number is required, got nothing");
  throw ValidationError("a whole number is required, got " +
                        common::clip_text(common::to_line_json(raw)));
}

int normalize_brightness(const Json& raw) {
  return in_percent_range(to_integer(raw), "brightness must be between 0 and 100");
}

int normalize_percent(const Json& raw, const std::string& field_name) {
  return in_percent_range(to_integer(raw), field_name + " must be between 0 and 100");
}

bool normalize_bool(const Json& raw) {
  if (raw.is_boolean()) return raw.get<bool>();
  const std::string text = to_lower(trim(bool_text(raw)));
  if (text == "true" || text == "1" || text == "yes" || text == "enabled" || text == "on")
    return true;
  if (text == "false" || text == "0" || text == "disabled" || text == "no" || text == "off")
    return false;
  throw ValidationError("enabled must be true or false");
}

std::string normalize_transport(const Json& raw) {
  if (is_empty_value(raw)) return "serial";
  const std::string word = common::replace_all(to_lower(trim(value_text(raw))), "_", "-");
  if (word == "native-ble" || word == "ble" || word == "bluetooth") return "ble";
  if (word == "usb" || word == "serial" || word == "usb-serial") return "serial";
  throw ValidationError("transport must be serial or ble");
}

Json normalize_sound_bindings(const Json& raw) {
  Json table = default_sound_bindings();
  if (!raw.is_object()) return table;
  for (const auto& state : SOUND_STATES) {
    const auto it = raw.find(state);
    if (it == raw.end() || !it->is_object()) continue;
    const Json& entry = *it;
    const auto field = [&](const char* name) {
      return entry.contains(name) ? entry.at(name) : Json();
    };
    const Json sound_raw = field("sound");
    std::string sound = is_empty_value(sound_raw) ? "OFF" : to_upper(trim(value_text(sound_raw)));
    if (!SOUND_NAMES.count(sound)) sound = "OFF";
    const Json mode_raw = field("mode");
    std::string mode = is_empty_value(mode_raw) ? "once" : to_lower(trim(value_text(mode_raw)));
    if (mode != "once" && mode != "loop") mode = "once";
    table[state] = Json{{"sound", sound}, {"mode", mode}};
  }
  return table;
}

std::optional<int> parse_brightness_command(const std::string& command) {
  const std::string text = trim(command);
  if (!to_upper(text).starts_with("BRIGHTNESS:")) return std::nullopt;
  return normalize_brightness(Json(trim(text.substr(text.find(':') + 1))));
}

std::pair<std::optional<bool>, std::optional<int>> parse_buzzer_command(
    const std::string& command) {
  const std::string text = trim(command);
  const std::string upper = to_upper(text);
  const std::string rest =
      trim(text.substr(text.find(':') == std::string::npos ? text.size() : text.find(':') + 1));
  if (upper.starts_with("BUZZER_VOLUME:")) {
    return {std::nullopt, normalize_percent(Json(rest), "buzzer volume")};
  }
  if (upper.starts_with("BUZZER:")) return {normalize_bool(Json(rest)), std::nullopt};
  return {std::nullopt, std::nullopt};
}

}  // namespace tallyglow::service
