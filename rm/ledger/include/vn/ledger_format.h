// Format texts of audit templates: how many inserts a text takes, and whether each of its
// conversions fits the template field it inserts.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace ledger {

// The number of arguments the text takes as a printf-style format, or -1 when it is not a
// valid one.
int countInserts(std::string_view text);

// countInserts, refusing what a stored format must never do when it is filled from a record:
// %n, an argument number above the template's field count, and a conversion that does not fit
// its field's type (`types`: the template's field types in order; a message-number field
// shown as text counts as a text). -1 when refused.
int countCheckedInserts(std::string_view text, const std::vector<uint32_t>& types);

// Subsystem names (2639-024 otherwise): not empty, letters, digits, '_', '.' and '-' only.
bool subsystem_name_ok(std::string_view name);
// Catalogue names (2639-025 otherwise): a plain file name of the same characters, never a path
// ('/'), "." or "..", since the catalogue's texts become the subsystem's formats.
bool catalog_name_ok(std::string_view name);

}  // namespace ledger
