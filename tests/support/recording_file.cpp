#include "support/recording_file.h"

#include <sqlite3.h>

#include <stdexcept>

namespace korvane::test {

std::vector<std::vector<std::string>> query_recording(const std::string& path, const std::string& sql) {
  sqlite3* db = nullptr;
  const auto fail = [&](const std::string& what) {
    const std::string message = what + " " + path + ": " + (db != nullptr ? sqlite3_errmsg(db) : "out of memory");
    sqlite3_close_v2(db);
    throw std::runtime_error(message);
  };
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) fail("cannot open");
  sqlite3_busy_timeout(db, 1000);
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) fail("cannot query");
  std::vector<std::vector<std::string>> rows;
  int rc;
  while ((rc = sqlite3_step(statement)) == SQLITE_ROW) {
    auto& row = rows.emplace_back();
    for (int i = 0; i < sqlite3_column_count(statement); ++i) {
      const auto* bytes = static_cast<const char*>(sqlite3_column_blob(statement, i));
      row.emplace_back(bytes != nullptr
                           ? std::string(bytes, static_cast<std::size_t>(sqlite3_column_bytes(statement, i)))
                           : std::string());
    }
  }
  sqlite3_finalize(statement);
  if (rc != SQLITE_DONE) fail("cannot read");
  sqlite3_close_v2(db);
  return rows;
}

void write_recording(const std::string& path, const std::string& sql) {
  sqlite3* db = nullptr;
  char* error = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK ||
      sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
    const std::string message = "cannot write " + path + ": " + (error != nullptr ? error : sqlite3_errmsg(db));
    sqlite3_free(error);
    sqlite3_close(db);
    throw std::runtime_error(message);
  }
  sqlite3_close(db);
}

std::optional<std::string> recording_value(const std::string& path, const std::string& sql) {
  try {
    const auto rows = query_recording(path, sql);
    if (rows.empty() || rows.front().empty()) return std::nullopt;
    return rows.front().front();
  } catch (const std::runtime_error&) {
    return std::nullopt;
  }
}

}  // namespace korvane::test
