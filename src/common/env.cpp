/*
 * Copies the process environment into a map once, so lookups go through that map.
 */
#include "common/env.hpp"

extern char** environ;

namespace tallyglow::common {

Env current_env() {
  Env env;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string text(*entry);
    const auto eq = text.find('=');
    // Entries without "=" or with an empty name are skipped.
    if (eq == std::string::npos || eq == 0) continue;
    // emplace keeps the first of two entries with the same name.
    env.emplace(text.substr(0, eq), text.substr(eq + 1));
  }
  return env;
}

std::string env_get(const Env& env, const std::string& name) {
  const auto it = env.find(name);
  return it == env.end() ? std::string() : it->second;
}

std::string env_get_nonempty(const Env& env, const std::string& name, const std::string& fallback) {
  const auto value = env_get(env, name);
  return value.empty() ? fallback : value;
}

}  // namespace tallyglow::common
