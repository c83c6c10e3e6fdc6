#pragma once
// A recording of `korvane record`, read as any other reader of it would:
// through SQLite, read-only, while it grows or after its writer died.

#include <optional>
#include <string>
#include <vector>

namespace korvane::test {

// The rows `sql` gives on the database at `path`, each column as text (a
// blob's bytes as they are, NULL as ""). Throws std::runtime_error naming
// SQLite's error.
std::vector<std::vector<std::string>> query_recording(const std::string& path, const std::string& sql);

// Runs the statements of `sql` on the database at `path`, creating it if
// needed. Throws std::runtime_error naming SQLite's error.
void write_recording(const std::string& path, const std::string& sql);

// The one value `sql` gives; std::nullopt when the database cannot be read
// yet (not created, or locked for a moment) or gives no row.
std::optional<std::string> recording_value(const std::string& path, const std::string& sql);

}  // namespace korvane::test
