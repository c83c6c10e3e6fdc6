#pragma once
// The report of a load run: a table for people or one JSON object for
// scripts, with the same figures.

#include <string>
#include <string_view>

#include "cli/load/load.h"

namespace korvane::load {

// `program` names what ran the load in the table's first line.
std::string format_table(const LoadOptions& options, const LoadResult& result,
                         std::string_view program = "korvane bench");
// One line holding one JSON object, line feed included.
std::string format_json(const LoadOptions& options, const LoadResult& result);
// Why a run that is not clean failed, in one line without line feed.
std::string fault_summary(const LoadOptions& options, const LoadResult& result);

}  // namespace korvane::load
