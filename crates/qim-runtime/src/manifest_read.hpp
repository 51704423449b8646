// Reading a parsed TOML document into a Manifest: keys matched exactly, unknown keys skipped, required,
// optional and defaulted keys, the positional form, enumerations, and faults with key path and byte range.
#pragma once

#include <expected>
#include <string_view>

#include "manifest.hpp"
#include "toml.hpp"

namespace qim::runtime {

// The one key of the table that stands for a TOML date-time where a record or map is expected. No record
// declares it, so a record skips it; a map gets it as the name of one entry holding the date-time's text.
inline constexpr std::string_view DATETIME_KEY = "$__toml_datetime";

// Reads the top-level table of a document as a Manifest, without validating it; the table is consumed. A
// fault carries its message, `text`, the key path outermost first and the byte range of the value that failed
// (for a missing key, of the table that lacks it; the whole text for the top-level table).
std::expected<Manifest, toml::Error> read_manifest(toml::Table root, std::string_view text);

}  // namespace qim::runtime
