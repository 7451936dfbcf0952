// The executable a hook starts must need nothing but the C library: every other shared library
// costs each hook its loading time, and the fixed install and updates copy the file alone.
#include <elf.h>
#include <gtest/gtest.h>

#include "common/atomic_file.hpp"

#include <algorithm>
#include <cstring>
#include <set>
#include <string>
#include <vector>

namespace {

// The DT_NEEDED entries of a 64-bit ELF file, read from its section headers.
std::vector<std::string> needed_libraries(const std::string& path) {
  const std::string image = tallyglow::common::read_file(path);
  Elf64_Ehdr header;
  if (image.size() < sizeof header) throw std::runtime_error("not an ELF file: " + path);
  std::memcpy(&header, image.data(), sizeof header);
  if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_ident[EI_CLASS] != ELFCLASS64)
    throw std::runtime_error("not a 64-bit ELF file: " + path);
  const auto section = [&](size_t index) {
    Elf64_Shdr entry;
    const size_t at = header.e_shoff + index * header.e_shentsize;
    if (at + sizeof entry > image.size()) throw std::runtime_error("truncated ELF file");
    std::memcpy(&entry, image.data() + at, sizeof entry);
    return entry;
  };
  std::vector<std::string> needed;
  for (size_t i = 0; i < header.e_shnum; ++i) {
    const Elf64_Shdr dynamic = section(i);
    if (dynamic.sh_type != SHT_DYNAMIC) continue;
    const Elf64_Shdr strings = section(dynamic.sh_link);
    for (size_t at = 0; at + sizeof(Elf64_Dyn) <= dynamic.sh_size; at += sizeof(Elf64_Dyn)) {
      Elf64_Dyn entry;
      std::memcpy(&entry, image.data() + dynamic.sh_offset + at, sizeof entry);
      if (entry.d_tag == DT_NULL) break;
      if (entry.d_tag == DT_NEEDED)
        needed.emplace_back(image.data() + strings.sh_offset + entry.d_un.d_val);
    }
  }
  return needed;
}

TEST(SelfContained, ExecutableNeedsOnlyTheCLibrary) {
  std::set<std::string> allowed = {"libc.so.6", "libm.so.6", "ld-linux-x86-64.so.2",
                                   "ld-linux-aarch64.so.1"};
#ifdef TALLYGLOW_SANITIZED
  // The sanitizer build links its runtimes, and the C++ runtime they watch, as shared libraries.
  allowed.insert({"libasan.so.8", "libubsan.so.1", "libstdc++.so.6", "libgcc_s.so.1"});
#endif
  const std::vector<std::string> needed = needed_libraries(TALLYGLOW_EXE);
  ASSERT_FALSE(needed.empty()) << "no dynamic section found in " << TALLYGLOW_EXE;
  for (const auto& library : needed) {
    EXPECT_TRUE(allowed.count(library)) << TALLYGLOW_EXE << " needs " << library;
  }
}

}  // namespace
