// Numbers and selectors on the command line. Numbers are decimal or
// 0x-prefixed hexadecimal. (CLI11's own integer parsing takes a leading 0 as
// octal, which nobody at a bench means when typing a slot 010.)
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <CLI/CLI.hpp>

namespace velk::cli {

std::optional<std::uint64_t> parse_uint(const std::string& text);
// Finite, and within single precision.
std::optional<float> parse_float(const std::string& text);

// --firmware's "NAME=FILE", split at the first '=' (a file name may hold
// one, an application's name does not); no value when either side is empty.
struct NamedFile {
    std::string name;
    std::string file;
};
std::optional<NamedFile> parse_named_file(const std::string& text);

// CLI11 validator: an unsigned number from 0 to `max`.
CLI::Validator uint_range(std::uint64_t max);

// CLI11 validator: a number of seconds from 0 to `max`, said so when the
// text is no number at all.
CLI::Validator seconds_range(double max);

}  // namespace velk::cli
