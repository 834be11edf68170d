/*
 * Interprets one command line at a time. tokenize splits a line into words and quoted strings, and
 * run_command either serves the read-only views (table, folders, list, show, drain) or looks the
 * name up in kEntries and calls the function through its runner. Each runner is Call<F>::run,
 * built for one function type: kind_at classifies every parameter at compile time, so in-arguments
 * come from tokens, buffers are allocated with a default or trailing capacity, and out-parameters
 * are printed after the result on one line. Table callbacks are found by number in the given
 * table, direct exports through dlsym. quote writes the same escapes that tokenize reads.
 */
#include "host/host_commands.h"

#include <dlfcn.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <tuple>
#include <thread>
#include <type_traits>

#include "quillheron/engine.h"

namespace host {
namespace {

// Buffer size used when a call gives no trailing capacity; show_message also uses it for a message
// body.
constexpr int kDefaultCapacity = 16 * 1024 * 1024;
// Upper bound on display positions that show_folders will walk, so the listing ends even if
// shown_at never returns a negative row.
constexpr int kMaxFoldersListed = 100000;
// drain: a buffer that holds the longest answer line, and how long to wait.
constexpr int kDrainCapacity = 4 * 1024 * 1024;
// drain gives up once a request is still busy after this many seconds.
constexpr int kDrainSeconds = 600;

// ---- words and quoting ----

int hex_value(char c) {
  // Returns -1 for a non-hex character, which tokenize reports as a bad \x escape.
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A decimal that the parameter can hold: a number that an int or a size
// cannot take is malformed, not wrapped into another value.
std::optional<long long> integer(const Token& token, long long low = INT_MIN, long long high = INT_MAX) {
  // A quoted token is never a number, so "5" in quotes fails where an unquoted 5 succeeds.
  if (token.quoted || token.text.empty()) return std::nullopt;
  // strtoll signals overflow only through errno (ERANGE), so errno is cleared first.
  errno = 0;
  char* end = nullptr;
  long long value = std::strtoll(token.text.c_str(), &end, 10);
  // The whole text must be consumed and the value must fit: "12x" fails, and with the defaults
  // "3000000000" is outside int range.
  if (errno != 0 || *end != '\0' || value < low || value > high) return std::nullopt;
  return value;
}

// Upper bound for size_t arguments; it is capped at LLONG_MAX because the parsed value is a long
// long.
constexpr long long kSizeMax = LLONG_MAX;

// ---- calling a function of any signature in the header ----

// SizeCap: the capacity of a buffer that receives a NUL-terminated text.
enum class Kind { Int, Size, Text, TextLen, CStr, Buffer, Cap, SizeCap, OutInt, OutI64, OutSize, OutData };

// Rules: const char* followed by int is a pointer-length Text, otherwise a CStr; char* is a
// Buffer; int or size_t after char* is its capacity; int or size_t after a Text is its length. Any
// other parameter type stops compilation through the static_assert.
template <class Tuple, std::size_t I>
constexpr Kind kind_at() {
  using T = std::tuple_element_t<I, Tuple>;
  constexpr std::size_t n = std::tuple_size_v<Tuple>;
  if constexpr (std::is_same_v<T, const char*>) {
    if constexpr (I + 1 < n) {
      if constexpr (std::is_same_v<std::tuple_element_t<I + 1, Tuple>, int>) return Kind::Text;
    }
    return Kind::CStr;
  } else if constexpr (std::is_same_v<T, char*>) {
    return Kind::Buffer;
  } else if constexpr (std::is_same_v<T, int> || std::is_same_v<T, std::size_t>) {
    if constexpr (I > 0) {
      using P = std::tuple_element_t<I - 1, Tuple>;
      // For example, (int folder, int row, int column, char* buf, int cap) classifies as Int, Int,
      // Int, Buffer, Cap.
      if constexpr (std::is_same_v<P, char*>) return std::is_same_v<T, int> ? Kind::Cap : Kind::SizeCap;
      if constexpr (std::is_same_v<P, const char*>) {
        if constexpr (kind_at<Tuple, I - 1>() == Kind::Text) return Kind::TextLen;
      }
    }
    return std::is_same_v<T, int> ? Kind::Int : Kind::Size;
  } else if constexpr (std::is_same_v<T, int*>) {
    return Kind::OutInt;
  } else if constexpr (std::is_same_v<T, int64_t*>) {
    return Kind::OutI64;
  } else if constexpr (std::is_same_v<T, std::size_t*>) {
    return Kind::OutSize;
  } else {
    static_assert(std::is_same_v<T, char**>, "parameter type the host cannot drive");
    return Kind::OutData;
  }
}

// One per parameter, holding the storage that the argument points into for the length of the call.
struct Slot {
  long long number = 0;
  std::string text;
  std::vector<char> buffer;
  int out_int = 0;
  int64_t out_i64 = 0;
  std::size_t out_size = 0;
  char* out_data = nullptr;
};

// kErrorText: the buffer holds a text only when the result is negative, as
// minus its length (the composer's error text).
template <class F, bool kErrorText>
struct Call;

template <class R, class... A, bool kErrorText>
struct Call<R (*)(A...), kErrorText> {
  using Tuple = std::tuple<A...>;
  static constexpr std::size_t n = sizeof...(A);

  template <std::size_t... I>
  static constexpr std::array<Kind, n> kinds_of(std::index_sequence<I...>) {
    return {kind_at<Tuple, I>()...};
  }
  // Worked out at compile time, so run can switch on kinds without looking at types.
  static constexpr std::array<Kind, n> kinds = kinds_of(std::make_index_sequence<n>{});

  // Turns a slot into the parameter's value; TextLen takes the length of the preceding slot's
  // text, so a command never spells out lengths.
  template <std::size_t I>
  static auto arg(std::array<Slot, n>& slots) {
    using T = std::tuple_element_t<I, Tuple>;
    constexpr Kind k = kinds[I];
    Slot& s = slots[I];
    if constexpr (k == Kind::Int || k == Kind::Size || k == Kind::Cap || k == Kind::SizeCap) {
      return static_cast<T>(s.number);
    } else if constexpr (k == Kind::Text) {
      return static_cast<T>(s.text.data());
    } else if constexpr (k == Kind::TextLen) {
      return static_cast<T>(slots[I - 1].text.size());
    } else if constexpr (k == Kind::CStr) {
      return static_cast<T>(s.text.c_str());
    } else if constexpr (k == Kind::Buffer) {
      return static_cast<T>(s.buffer.data());
    } else if constexpr (k == Kind::OutInt) {
      return &s.out_int;
    } else if constexpr (k == Kind::OutI64) {
      return &s.out_i64;
    } else if constexpr (k == Kind::OutSize) {
      return &s.out_size;
    } else {
      return &s.out_data;
    }
  }

  template <std::size_t... I>
  static R invoke(R (*f)(A...), std::array<Slot, n>& slots, std::index_sequence<I...>) {
    return f(arg<I>(slots)...);
  }

  static std::string run(AnyFn any, const std::vector<Token>& args) {
    // Cast back from AnyFn to the real signature; each Entry pairs a function with the runner
    // built for its own type.
    auto f = reinterpret_cast<R (*)(A...)>(any);
    std::array<Slot, n> slots{};
    std::size_t next = 0;
    bool has_buffer = false;
    // Only Int, Size, Text and CStr take a token here; lengths, capacities and out-parameters take
    // none.
    for (std::size_t i = 0; i < n; ++i) {
      switch (kinds[i]) {
        case Kind::Int:
        case Kind::Size: {
          if (next >= args.size()) return "error: missing argument\n";
          auto v = kinds[i] == Kind::Int ? integer(args[next++]) : integer(args[next++], 0, kSizeMax);
          // next has already been advanced, so it is the 1-based number of the bad argument.
          if (!v) return "error: argument " + std::to_string(next) + " is not an integer\n";
          slots[i].number = *v;
          break;
        }
        case Kind::Text:
        case Kind::CStr:
          if (next >= args.size()) return "error: missing argument\n";
          // Texts must be quoted even when they are one plain word.
          if (!args[next].quoted) return "error: argument " + std::to_string(next + 1) + " is not a quoted text\n";
          slots[i].text = args[next++].text;
          break;
        case Kind::Buffer:
          has_buffer = true;
          break;
        default:
          break;
      }
    }
    long long capacity = kDefaultCapacity;
    // Exactly one token left over when there is a buffer is read as its capacity: "mail_boxes.cell
    // 3 0 1 256" gives a 256-byte buffer.
    if (has_buffer && next + 1 == args.size()) {
      // With a size_t capacity the value must lie in 0..INT_MAX; an int capacity accepts any int,
      // including negatives.
      bool sized = std::find(kinds.begin(), kinds.end(), Kind::SizeCap) != kinds.end();
      auto v = sized ? integer(args[next++], 0, INT_MAX) : integer(args[next++]);
      if (!v) return "error: the capacity is not an integer\n";
      capacity = *v;
    }
    if (next != args.size()) return "error: too many arguments\n";
    for (std::size_t i = 0; i < n; ++i) {
      if (kinds[i] == Kind::Buffer) {
        // The buffer holds at least one byte so data() points somewhere, while the capacity slot
        // gets the number as given. This requires every char* parameter to be followed by its
        // capacity.
        slots[i].buffer.assign(capacity > 0 ? static_cast<std::size_t>(capacity) : 1, '\0');
        slots[i + 1].number = capacity;
      }
    }

    std::string line;
    long long result = 0;
    if constexpr (std::is_void_v<R>) {
      invoke(f, slots, std::make_index_sequence<n>{});
      // A void function prints "-" in place of a result.
      line = "-";
    } else {
      result = invoke(f, slots, std::make_index_sequence<n>{});
      line = std::to_string(result);
    }
    // Out-parameters are appended in parameter order after the result, each separated by a space.
    for (std::size_t i = 0; i < n; ++i) {
      switch (kinds[i]) {
        case Kind::OutInt:
          line += " " + std::to_string(slots[i].out_int);
          break;
        case Kind::OutI64:
          line += " " + std::to_string(slots[i].out_i64);
          break;
        case Kind::OutSize:
          line += " " + std::to_string(slots[i].out_size);
          break;
        case Kind::OutData:
          // The data's length comes from the out_size of the following slot; a null pointer prints
          // "". Once quoted, the data is handed to qh_fetch_free if that symbol is found.
          line += " " + quote(std::string_view(slots[i].out_data ? slots[i].out_data : "",
                                               slots[i].out_data ? slots[i + 1].out_size : 0));
          if (slots[i].out_data) {
            if (auto release = reinterpret_cast<void (*)(void*)>(dlsym(RTLD_DEFAULT, "qh_fetch_free")))
              release(slots[i].out_data);
          }
          break;
        case Kind::Buffer: {
          const std::vector<char>& b = slots[i].buffer;
          std::size_t cap = capacity > 0 ? static_cast<std::size_t>(capacity) : 0;
          std::size_t shown = 0;
          // A size_t-capacity buffer holds NUL-terminated text, so its length is found by strnlen
          // up to the capacity.
          if (kinds[i + 1] == Kind::SizeCap) {
            shown = strnlen(b.data(), cap);
          } else {
            // Otherwise the result is the byte count. With kErrorText the text exists only for a
            // negative result: -12 shows 12 bytes, and a positive result shows nothing.
            long long length = kErrorText ? -result : result;
            // Clamped to the capacity so a too-large result never reads past the buffer.
            if (length > 0) shown = static_cast<std::size_t>(length) < cap ? static_cast<std::size_t>(length) : cap;
          }
          line += " " + quote(std::string_view(b.data(), shown));
          break;
        }
        default:
          break;
      }
    }
    return line + "\n";
  }
};

template <class F, bool kErrorText = false>
std::string call(AnyFn fn, const std::vector<Token>& args) {
  return Call<F, kErrorText>::run(fn, args);
}

using Runner = std::string (*)(AnyFn, const std::vector<Token>&);

struct Entry {
  const char* name;
  // Table entries come first in kEntries; show_table stops at the first entry numbered 0.
  int number;  // 1..52 in the table, 0 for a direct export
  const char* symbol;
  Runner runner;
};

const Entry kEntries[] = {
#define QH_ENTRY(number, module, function) \
  {#module "." #function, number, nullptr, &call<qh_##module##_##function##_fn>},
    QH_CALLBACK_TABLE(QH_ENTRY)
#undef QH_ENTRY
    {"qh_filing_start", 0, "qh_filing_start", &call<decltype(&qh_filing_start)>},
    {"qh_filing_poll", 0, "qh_filing_poll", &call<decltype(&qh_filing_poll)>},
    {"qh_filing_cancel", 0, "qh_filing_cancel", &call<decltype(&qh_filing_cancel)>},
    {"qh_junk_available", 0, "qh_junk_available", &call<decltype(&qh_junk_available)>},
    {"qh_junk_train", 0, "qh_junk_train", &call<decltype(&qh_junk_train)>},
    {"qh_junk_poll", 0, "qh_junk_poll", &call<decltype(&qh_junk_poll)>},
    {"qh_junk_cancel", 0, "qh_junk_cancel", &call<decltype(&qh_junk_cancel)>},
    {"qh_make_remote", 0, "qh_make_remote", &call<decltype(&qh_make_remote)>},
    {"qh_fetch_https", 0, "qh_fetch_https", &call<decltype(&qh_fetch_https)>},
    {"mail_send.cancel", 0, "mail_send_cancel", &call<decltype(&mail_send_cancel)>},
    {"mail_carddav.cancel", 0, "mail_carddav_cancel", &call<decltype(&mail_carddav_cancel)>},
};

const Entry* find_entry(std::string_view name) {
  // Checked before kEntries, so this runner, which reads the buffer as error text on a negative
  // result, is the one used for this name.
  static const Entry compose{"mail_boxes.compose", 21, nullptr, &call<qh_mail_boxes_compose_fn, true>};
  if (name == compose.name) return &compose;
  // A direct export also goes by its exported name (mail_send_cancel).
  for (const Entry& e : kEntries)
    if (name == e.name || (e.symbol != nullptr && name == e.symbol)) return &e;
  return nullptr;
}

AnyFn resolve(const Table& table, const Entry& e) {
  // Numbers are 1-based, so entry 1 is table[0].
  if (e.number > 0) return table[e.number - 1];
  // Searches the symbols already loaded into the process; a null result is reported by run_command
  // as "not available".
  return reinterpret_cast<AnyFn>(dlsym(RTLD_DEFAULT, e.symbol));
}

template <class F>
F entry_fn(const Table& table, int number) {
  // No range check on number; the callers pass fixed numbers from 1 to 35.
  return reinterpret_cast<F>(table[number - 1]);
}

// ---- read-only commands for a person ----

std::string text_of(const std::vector<char>& buffer, int n) {
  // Zero or a negative count gives an empty string; n must not exceed the buffer size.
  return n > 0 ? std::string(buffer.data(), static_cast<std::size_t>(n)) : std::string();
}

std::string show_folders(const Table& table) {
  auto shown_at = entry_fn<qh_mail_folders_shown_at_fn>(table, 35);
  auto folder_at = entry_fn<qh_mail_folders_folder_at_fn>(table, 1);
  if (!shown_at || !folder_at) return "not available\n";
  std::string out;
  std::vector<char> buffer(4096);
  for (int position = 0; position < kMaxFoldersListed; ++position) {
    int row = shown_at(position);
    if (row < 0) break;
    int depth = 0;
    int n = folder_at(row, &depth, buffer.data(), static_cast<int>(buffer.size()));
    // Two spaces of indent per depth level.
    out += std::string(static_cast<std::size_t>(depth > 0 ? depth * 2 : 0), ' ');
    out += text_of(buffer, n) + "  [" + std::to_string(row) + "]\n";
  }
  return out;
}

std::string show_list(const Table& table, int folder) {
  auto open = entry_fn<qh_mail_boxes_open_fn>(table, 2);
  auto cell = entry_fn<qh_mail_boxes_cell_fn>(table, 3);
  if (!open || !cell) return "not available\n";
  int64_t size = 0;
  int rows = open(folder, &size);
  if (rows < 0) return "error: cannot open folder " + std::to_string(folder) + "\n";
  std::string out = std::to_string(rows) + " messages, " + std::to_string(size) + " KiB\n";
  std::vector<char> buffer(4096);
  for (int row = 0; row < rows; ++row) {
    std::string line;
    // Columns 0 to 8, nine cells joined by " | ".
    for (int column = 0; column <= 8; ++column) {
      int n = cell(folder, row, column, buffer.data(), static_cast<int>(buffer.size()));
      if (column > 0) line += " | ";
      line += text_of(buffer, n);
    }
    out += line + "\n";
  }
  return out;
}

std::string show_message(const Table& table, int folder, int row) {
  auto open = entry_fn<qh_mail_boxes_open_fn>(table, 2);
  auto body = entry_fn<qh_mail_boxes_message_body_fn>(table, 4);
  if (!open || !body) return "not available\n";
  int64_t size = 0;
  // The folder is opened before its body is read; the row count returned is only checked for
  // failure.
  if (open(folder, &size) < 0) return "error: cannot open folder " + std::to_string(folder) + "\n";
  std::vector<char> buffer(kDefaultCapacity);
  std::string text = text_of(buffer, body(folder, row, buffer.data(), static_cast<int>(buffer.size())));
  // Adds a final newline so the command's output always ends a line.
  if (text.empty() || text.back() != '\n') text.push_back('\n');
  return text;
}

// Polls a worker until its request has ended and every line is collected.
std::string drain(const Table& table, const Entry& entry) {
  using Poll = int (*)(char*, int, int*);
  auto poll = reinterpret_cast<Poll>(resolve(table, entry));
  if (!poll) return "not available\n";
  std::vector<char> buffer(kDrainCapacity);
  std::string out;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kDrainSeconds);
  for (;;) {
    int more = 0;
    int n = poll(buffer.data(), static_cast<int>(buffer.size()), &more);
    out += text_of(buffer, n);
    if (!more) return out;
    // The deadline is checked only while the worker still reports more.
    if (std::chrono::steady_clock::now() > deadline)
      return out + "error: still busy after " + std::to_string(kDrainSeconds) + " s\n";
    // Sleeps only after an empty poll, so polls that return data follow one another at once.
    if (n <= 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::string show_table(const Table& table) {
  std::string out;
  for (const Entry& e : kEntries) {
    if (e.number == 0) break;
    out += std::to_string(e.number) + " " + e.name + " " + (table[e.number - 1] ? "set" : "null") + "\n";
  }
  return out;
}

}  // namespace

std::optional<std::vector<Token>> tokenize(std::string_view line, std::string& error) {
  std::vector<Token> tokens;
  std::size_t i = 0;
  while (i < line.size()) {
    // Spaces and tabs are the only separators.
    if (line[i] == ' ' || line[i] == '\t') {
      ++i;
      continue;
    }
    Token token;
    // An unquoted word runs to the next blank and keeps any quotes or backslashes literally.
    if (line[i] != '"') {
      while (i < line.size() && line[i] != ' ' && line[i] != '\t') token.text.push_back(line[i++]);
      tokens.push_back(std::move(token));
      continue;
    }
    token.quoted = true;
    ++i;
    bool closed = false;
    while (i < line.size()) {
      char c = line[i++];
      if (c == '"') {
        closed = true;
        break;
      }
      if (c != '\\') {
        token.text.push_back(c);
        continue;
      }
      // A backslash at the end of the line leaves closed false and the line is reported as
      // unterminated.
      if (i >= line.size()) break;
      char e = line[i++];
      switch (e) {
        case 't': token.text.push_back('\t'); break;
        case 'n': token.text.push_back('\n'); break;
        case 'r': token.text.push_back('\r'); break;
        case '\\': token.text.push_back('\\'); break;
        case '"': token.text.push_back('"'); break;
        case 'x': {
          // Exactly two hex digits must follow: "\x4" at the end of a line or "\x4g" is an error.
          int hi = i < line.size() ? hex_value(line[i]) : -1;
          int lo = i + 1 < line.size() ? hex_value(line[i + 1]) : -1;
          if (hi < 0 || lo < 0) {
            error = "bad \\x escape";
            return std::nullopt;
          }
          token.text.push_back(static_cast<char>(hi * 16 + lo));
          i += 2;
          break;
        }
        default:
          error = std::string("unknown escape \\") + e;
          return std::nullopt;
      }
    }
    if (!closed) {
      error = "unterminated text";
      return std::nullopt;
    }
    // A closing quote must be followed by a blank or the end of the line, so "a"b is rejected.
    if (i < line.size() && line[i] != ' ' && line[i] != '\t') {
      error = "text not followed by a blank";
      return std::nullopt;
    }
    tokens.push_back(std::move(token));
  }
  return tokens;
}

std::string quote(std::string_view bytes) {
  static const char hex[] = "0123456789abcdef";
  std::string out = "\"";
  for (char c : bytes) {
    auto b = static_cast<unsigned char>(c);
    switch (c) {
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      default:
        // Other control bytes and DEL become \x escapes; bytes of 0x80 and above are copied as
        // they are.
        if (b < 0x20 || b == 0x7f) {
          out += "\\x";
          out.push_back(hex[b >> 4]);
          out.push_back(hex[b & 15]);
        } else {
          out.push_back(c);
        }
    }
  }
  out += "\"";
  return out;
}

std::string run_command(const Table& table, std::string_view line) {
  std::string error;
  auto tokens = tokenize(line, error);
  if (!tokens) return "error: " + error + "\n";
  // An empty line or one whose first word starts with '#' produces no output at all.
  if (tokens->empty() || (*tokens)[0].text.empty() || (*tokens)[0].text[0] == '#') return "";
  Token name = (*tokens)[0];
  std::vector<Token> args(tokens->begin() + 1, tokens->end());
  if (name.quoted) return "error: a command begins with a name\n";

  // Requires exactly count unquoted int arguments; a wrong count or a bad number gives nullopt,
  // which each caller turns into its usage message.
  auto numbers = [&](std::size_t count) -> std::optional<std::vector<int>> {
    if (args.size() != count) return std::nullopt;
    std::vector<int> out;
    for (const Token& t : args) {
      auto v = integer(t);
      if (!v) return std::nullopt;
      out.push_back(static_cast<int>(*v));
    }
    return out;
  };
  if (name.text == "table") return args.empty() ? show_table(table) : "error: table takes no argument\n";
  if (name.text == "folders") return args.empty() ? show_folders(table) : "error: folders takes no argument\n";
  if (name.text == "list") {
    auto v = numbers(1);
    return v ? show_list(table, (*v)[0]) : "error: usage: list FOLDER\n";
  }
  if (name.text == "show") {
    auto v = numbers(2);
    return v ? show_message(table, (*v)[0], (*v)[1]) : "error: usage: show FOLDER ROW\n";
  }

  if (name.text == "drain") {
    // The argument must name a known entry and end in "poll", as in "drain mail_imap.poll" or
    // "drain qh_junk_poll".
    const Entry* poll = args.size() == 1 ? find_entry(args[0].text) : nullptr;
    if (!poll || !args[0].text.ends_with("poll")) return "error: usage: drain POLL-FUNCTION\n";
    return drain(table, *poll);
  }

  const Entry* entry = find_entry(name.text);
  if (!entry) return "error: unknown command " + name.text + "\n";
  // A table slot that is null or a dlsym miss leaves fn null.
  AnyFn fn = resolve(table, *entry);
  if (!fn) return "not available\n";
  return entry->runner(fn, args);
}

}  // namespace host
