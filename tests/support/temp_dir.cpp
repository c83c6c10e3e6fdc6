/*
 * Creates a uniquely named directory under the system's temporary path and removes the whole tree
 * in the destructor.
 */
#include "support/temp_dir.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <system_error>

namespace korvane::test {

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "korvane-test-XXXXXX").string();
  // mkdtemp fills in the X's in place, so `pattern` holds the real name only afterwards.
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  // Keeps a failed removal from throwing out of the destructor.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::string TempDir::write(const std::string& name, const std::string& contents) const {
  const std::string path = file(name);
  // The temporary stream is closed at the end of this statement, so the contents are flushed
  // before the path is returned.
  std::ofstream(path, std::ios::binary) << contents;
  return path;
}

}  // namespace korvane::test
