#pragma once
// Windows only: the wide text the Win32 "W" functions take, from our UTF-8 strings.
#include <windows.h>

#include <string>

namespace tallyglow::platform::win32 {

inline std::wstring widen(const std::string& text) {
  if (text.empty()) return {};
  const int length = static_cast<int>(text.size());
  const int size = MultiByteToWideChar(CP_UTF8, 0, text.data(), length, nullptr, 0);
  std::wstring wide(static_cast<size_t>(size), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), length, wide.data(), size);
  return wide;
}

}  // namespace tallyglow::platform::win32
