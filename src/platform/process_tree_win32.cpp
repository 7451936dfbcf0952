/*
 * Lists ancestors' executable names. It takes one snapshot of all processes, maps each id to its
 * parent id and UTF-8 name, then follows parent links upward from this process.
 */
#include "platform/process_tree.hpp"

#include <tlhelp32.h>
#include <windows.h>

#include <algorithm>
#include <map>
#include <utility>

namespace tallyglow::platform {
namespace {
std::string narrow(const wchar_t* wide) {
  const int size = WideCharToMultiByte(CP_UTF8, 0, wide, -1, nullptr, 0, nullptr, nullptr);
  // The size counts the terminating null, so 1 or less means an empty name or a failed conversion.
  if (size <= 1) return "";
  std::string out(static_cast<size_t>(size - 1), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide, -1, out.data(), size, nullptr, nullptr);
  return out;
}
}  // namespace

std::vector<std::string> process_tree_names(int depth) {
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return {};
  std::map<DWORD, std::pair<DWORD, std::string>> processes;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  if (Process32FirstW(snapshot, &entry)) {
    do {
      processes[entry.th32ProcessID] = {entry.th32ParentProcessID, narrow(entry.szExeFile)};
    } while (Process32NextW(snapshot, &entry));
  }
  CloseHandle(snapshot);

  std::vector<std::string> names;
  DWORD current = GetCurrentProcessId();
  // Takes at least one step, even when depth is 0 or negative.
  for (int step = 0; step < std::max(1, depth); ++step) {
    const auto it = processes.find(current);
    // A parent id of 0, or an id missing from the snapshot, ends the walk.
    if (it == processes.end() || it->second.first == 0) break;
    const DWORD parent = it->second.first;
    const auto parent_entry = processes.find(parent);
    // A parent missing from the snapshot adds no name; the next step then fails to find it and
    // stops.
    if (parent_entry != processes.end() && !parent_entry->second.second.empty()) {
      names.push_back(parent_entry->second.second);
    }
    current = parent;
  }
  return names;
}

}  // namespace tallyglow::platform
