// Small pieces of JSON text shared by the settings writer and the status
// view: numbers and strings exactly as the file and the page expect them.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace velmo_desktop::json_text {

// Appends `text` as a JSON string with standard escaping.
void append_string(std::string& out, std::string_view text);
// Appends an f32 in shortest round-trip form with ".0" on whole values, or
// `null` when it is not finite.
void append_f32(std::string& out, float value);
// A JSON number as f32, rounded to nearest; numbers beyond the f32 range
// become infinite (never an out-of-range conversion).
float to_f32(double value);
// The same number as text; none when it is not finite.
std::optional<std::string> f32(float value);

}  // namespace velmo_desktop::json_text
