// Comma-separated records with the usual quoting rules: quoted fields may hold
// commas, doubled quotes and line breaks; every record must have as many fields
// as the first one; blank lines are skipped.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace korvanta::hardware {

using CSVRecord = std::vector<std::string>;

// Errors read "record on line N: wrong number of fields" or
// "parse error on line N, column C: ..." (lines and columns from 1).
core::Result<std::vector<CSVRecord>> parseCSV(std::string_view text);

}  // namespace korvanta::hardware
