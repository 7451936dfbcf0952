#pragma once
// The process environment as a plain value: code takes an `Env` instead of calling getenv, so
// tests hand in exactly the variables a case needs.
#include <map>
#include <string>

namespace tallyglow::common {

using Env = std::map<std::string, std::string>;

// A snapshot of this process's environment.
Env current_env();

// The value of `name`, or "" when it is not set.
std::string env_get(const Env& env, const std::string& name);

// The value of `name` when it is set and not empty, otherwise `fallback`.
std::string env_get_nonempty(const Env& env, const std::string& name, const std::string& fallback);

}  // namespace tallyglow::common
