#include "common/log_format.hpp"

#include "common/json.hpp"

namespace tallyglow::common {

LogValue::LogValue(double value) : text(format_double(value)) {}

std::string python_list_text(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ", ";
    // Quote like a Python repr: single quotes unless the text holds one and no double quote.
    const std::string& item = items[i];
    const bool use_double =
        item.find('\'') != std::string::npos && item.find('"') == std::string::npos;
    const char quote = use_double ? '"' : '\'';
    out += quote;
    for (char c : item) {
      if (c == '\\') {
        out += "\\\\";
      } else if (c == quote) {
        out += '\\';
        out += c;
      } else if (c == '\n') {
        out += "\\n";
      } else if (c == '\r') {
        out += "\\r";
      } else if (c == '\t') {
        out += "\\t";
      } else {
        out += c;
      }
    }
    out += quote;
  }
  return out + "]";
}

std::string format_log_message(std::string_view format, const std::vector<LogValue>& values) {
  if (values.empty()) return std::string(format);
  std::string out;
  size_t next = 0;
  for (size_t i = 0; i < format.size(); ++i) {
    if (format[i] == '%' && i + 1 < format.size()) {
      if (format[i + 1] == '%') {
        out += '%';
        ++i;
        continue;
      }
      if (format[i + 1] == 's' && next < values.size()) {
        out += values[next++].text;
        ++i;
        continue;
      }
    }
    out += format[i];
  }
  return out;
}

}  // namespace tallyglow::common
