/*
 * Reads, writes and deletes string values under HKEY_CURRENT_USER through the wide registry calls,
 * turning UTF-8 names and text into UTF-16 with widen and back with narrow. Each function opens
 * the key for its own call only and closes it on every path once it is open. Only the write
 * creates a missing key, and it asks for nothing beyond the right to set values.
 */
#include "platform/run_registry.hpp"
#include "platform/win32_text.hpp"

#include <windows.h>

#include <cwchar>
#include <string>

namespace tallyglow::platform {

namespace {

using win32::widen;

// Converts UTF-16 to UTF-8 in two passes: the first call, with no buffer, returns the byte count,
// and the second fills a string of exactly that size. Empty input skips both calls.
std::string narrow(const std::wstring& text) {
  if (text.empty()) return {};
  const int length = static_cast<int>(text.size());
  const int size =
      WideCharToMultiByte(CP_UTF8, 0, text.data(), length, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), length, out.data(), size, nullptr, nullptr);
  return out;
}

}  // namespace

bool set_user_registry_value(const std::string& subkey, const std::string& name,
                             const std::string& value, std::string& error) {
  HKEY key = nullptr;
  LONG rc = RegCreateKeyExW(HKEY_CURRENT_USER, widen(subkey).c_str(), 0, nullptr, 0, KEY_SET_VALUE,
                            nullptr, &key, nullptr);
  if (rc != ERROR_SUCCESS) {
    error = "RegCreateKeyExW failed: " + std::to_string(rc);
    return false;
  }
  const std::wstring data = widen(value);
  // The byte count includes the terminating wide null, so "abc" is stored as (3 + 1) * 2 = 8
  // bytes.
  rc = RegSetValueExW(key, widen(name).c_str(), 0, REG_SZ,
                      reinterpret_cast<const BYTE*>(data.c_str()),
                      static_cast<DWORD>((data.size() + 1) * sizeof(wchar_t)));
  RegCloseKey(key);
  if (rc != ERROR_SUCCESS) {
    error = "RegSetValueExW failed: " + std::to_string(rc);
    return false;
  }
  return true;
}

void delete_user_registry_value(const std::string& subkey, const std::string& name) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_CURRENT_USER, widen(subkey).c_str(), 0, KEY_SET_VALUE, &key) !=
      ERROR_SUCCESS) {
    return;
  }
  RegDeleteValueW(key, widen(name).c_str());
  RegCloseKey(key);
}

std::optional<std::string> user_registry_value(const std::string& subkey, const std::string& name) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_CURRENT_USER, widen(subkey).c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) {
    return std::nullopt;
  }
  DWORD type = 0;
  DWORD size = 0;
  const std::wstring value_name = widen(name);
  // The first query passes no buffer and learns only the type and the byte size. Any type other
  // than REG_SZ or REG_EXPAND_SZ counts as absent, and REG_EXPAND_SZ text comes back as stored,
  // unexpanded.
  LONG rc = RegQueryValueExW(key, value_name.c_str(), nullptr, &type, nullptr, &size);
  if (rc != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ)) {
    RegCloseKey(key);
    return std::nullopt;
  }
  // One spare character beyond the reported size guarantees a terminator even when the stored data
  // lacks one. wcsnlen then cuts at the first null: 8 bytes holding "abc" and its null give a
  // 5-character buffer, which is trimmed to 3.
  std::wstring data(size / sizeof(wchar_t) + 1, L'\0');
  rc = RegQueryValueExW(key, value_name.c_str(), nullptr, &type,
                        reinterpret_cast<BYTE*>(data.data()), &size);
  RegCloseKey(key);
  if (rc != ERROR_SUCCESS) return std::nullopt;
  data.resize(wcsnlen(data.c_str(), data.size()));
  return narrow(data);
}

}  // namespace tallyglow::platform
