#pragma once
// The command language of qh-host: one command per line, the name of a
// callback or direct export followed by its in-arguments; one output line
// per command.

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace host {

using AnyFn = void (*)();
constexpr int kTableSize = 52;
using Table = std::array<AnyFn, kTableSize>;

struct Token {
  bool quoted = false;
  std::string text;
};

// Splits a command line into words and C-escaped double-quoted strings;
// nullopt with `error` set when the line is malformed.
std::optional<std::vector<Token>> tokenize(std::string_view line, std::string& error);

// Double-quoted form of bytes: bytes below 0x20, 0x7F, '"' and '\' escaped.
std::string quote(std::string_view bytes);

// Runs one command line against the table and returns what to print (one
// line for a call; several for the read-only commands folders, list, show).
// Empty lines and lines starting with '#' give nothing.
std::string run_command(const Table& table, std::string_view line);

}  // namespace host
