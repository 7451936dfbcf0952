#pragma once
// The message of the exception of type E that `action` throws, or "" when it throws none; lets a
// table of cases compare failure texts directly.
#include <string>

namespace tallyglow::testing {

template <typename E, typename Action>
std::string failure_message(Action action) {
  try {
    action();
  } catch (const E& error) {
    return error.what();
  }
  return "";
}

}  // namespace tallyglow::testing
