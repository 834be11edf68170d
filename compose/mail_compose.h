#pragma once
// Composing: the composer's sheet, the transfer encoders, addresses, dates
// and unique tokens from which outgoing messages are assembled.
//
// Messages are built with LF line ends; CR LF appears only in the canonical
// form handed to the crypto interface. Everything runs on the host's thread,
// one call at a time; the only state is the counter of unique tokens.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace mail_compose {

// ---- Encoders ----

inline constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
inline constexpr std::string_view hex_digits = "0123456789ABCDEF";
inline constexpr char cr = '\r';
inline constexpr char lf = '\n';

// Base64 lines are this long when wrapped.
inline constexpr std::size_t base64_line = 76;
// Quoted-printable output lines hold at most this many characters before
// their soft-break "=".
inline constexpr std::size_t qp_line = 75;
// Most bytes of a header value per encoded word: their base64 and the
// word's 12 characters of frame stay within RFC 2047's 75.
inline constexpr std::size_t word_chunk = 45;
// A chunk gives back at most this many bytes so as not to split a UTF-8
// character; a run of stray continuation bytes is cut where it falls.
inline constexpr std::size_t word_backoff = 3;
// Bytes per uuencoded line.
inline constexpr std::size_t uu_line = 45;
// Lines longer than this need a transfer encoding.
inline constexpr std::size_t plain_line = 76;
// Lines longer than this cannot be sent unencoded at all.
inline constexpr std::size_t longest_line = 998;
// Header lines are folded to this length where a blank allows (RFC 5322).
inline constexpr std::size_t fold_line = 78;
// A header word longer than this might not fit on a line of 998 beside the
// field's name, so no folding can make it sendable.
inline constexpr std::size_t longest_word = 900;

// Base64 of `bytes`; with `wrap`, LF after every 76 characters and after a
// shorter last line (empty input gives "").
std::string base64(std::string_view bytes, bool wrap);
// Quoted-printable with "=" LF soft breaks; LF stays a hard break.
std::string quoted_printable(std::string_view text);
// A header value unchanged when it is ASCII without a word longer than
// `longest_word` and without "=?" (which readers would take for the start
// of an encoded word), else RFC 2047 "B" words of UTF-8, each of at most 45
// bytes cut so that no character is split, joined by LF SPACE. `column`: where
// the first word starts on its line; the first word is made short enough to
// end within `fold_line` there.
std::string encoded(std::string_view value, std::size_t column = 0);
// A header field ("Name: value", without its final LF) with a LF put before
// blanks so that its lines keep to `fold_line` where a blank allows; the
// value unfolds to what it was.
std::string folded(std::string_view field);
// The text without any CR.
std::string without_cr(std::string_view text);
// The text with a CR before every LF that has none.
std::string canonical(std::string_view text);
// A byte above 126, or a line of more than 76 characters (a CR counts).
bool plain_encoding_needed(std::string_view text);
// A line of more than 998 characters.
bool overlong(std::string_view text);
// A CR not followed by LF, or a NUL: mail cannot carry either unencoded.
bool bare_cr_or_nul(std::string_view text);
// The uuencoded block of a file: "begin 644 " and the text after the last
// "/" of `path`, the lines of 45 bytes, "`" and "end".
std::string uuencoded(std::string_view path, std::string_view bytes);

// ---- Addresses, dates and identifiers ----

// One item of an address list as RFC 5322 reads it: quoted strings and
// comments (with backslash escapes) hide commas and brackets, a display name
// may stand before an address in angle brackets, or the item is a bare
// address. The composer's header lines, its encryption recipients and the
// envelope of sending all read addresses through this one parser, so that
// they never disagree on who a message goes to.
struct mailbox {
  std::string item;                       // as written, trimmed of SPACEs
  std::size_t angle = std::string::npos;  // the "<" of its address in `item`
  // Inside the brackets, else the item when it holds "@"; comments count as
  // blanks; trimmed. Empty when there is none.
  std::string address;
  // Quotes, comments and brackets closed, nothing after ">", no group's ":"
  // or ";", no control byte but TAB; a display name that is a phrase (no
  // "@ [ ] \ , ; : < >" outside quotes and comments, not beginning with
  // "."); an address without a backslash outside quotes or "=?", not ending
  // in ".", without an empty label in its domain, and quoted, if at all, as
  // a whole local part: what every reader of the header takes for the same
  // mailbox.
  bool well_formed = true;
  // Well formed, and the address is one that sending takes.
  bool usable() const;
};
// The items of an address list, cut at commas outside quotes, comments and
// angle brackets; empty ones dropped.
std::vector<mailbox> mailboxes(std::string_view list);
// The one mailbox of a sender field; an ill-formed one when the value holds
// none or several (then the first, if any).
mailbox sender_of(std::string_view value);
// An address that sending takes: a local part and a domain around its last
// "@" (a second "@" only in a quoted local part), and no blank, control
// byte, DEL, "(", ")", ",", ";", "<" or ">".
bool deliverable(std::string_view address);

// The items of an address list (their text, as mailboxes() cuts them).
std::vector<std::string> split_list(std::string_view list);
// The bare address of one item, possibly empty.
std::string address_of(std::string_view item);

// The recipients of one message, collected from its address lists.
struct recipients {
  std::string list;   // bare addresses, each followed by LF, in order found
  std::string error;  // "Not an address: " and the last item refused
  // For a message queued for sending: refuse every item that sending would
  // refuse. Otherwise (a draft, which may hold unfinished addresses) only
  // items without "@" in their address are refused.
  bool sending = false;
  void add(std::string_view address_list);
};

// `name`, ": " and the items of `value` joined by "," LF SPACE, display
// names with non-ASCII bytes encoded; LF-terminated.
std::string address_line(std::string_view name, std::string_view value);
// The last two decimal digits of `value` (0 to 99) with a leading zero.
std::string image_2(int value);
// Now in the local zone, as "Mon, 5 Jan 2026 09:03:07 +0100".
std::string date_now();
// Seconds since 2000-01-01 in the local zone, the process id and the next
// value of the counter, joined by dots. Throws when the counter would pass
// its 32-bit limit.
std::string unique();
// "<" token ".quillheron@" domain ">": the domain of the From value's bare
// address, "localhost" when it has no "@".
std::string message_id(std::string_view from);

// ---- The composer sheet ----

// The name of the draft's private field holding its attachment list.
inline constexpr std::string_view draft_attached = "X-QuillHeron-Attached";

struct parsed_sheet {
  std::string to;
  std::string from;
  std::string subject;
  std::string cc;
  std::string bcc;
  std::string attached;  // file paths separated by ";"
  std::string body;      // after the first empty line, LF line ends
  std::string options;   // the "x-quillheron-options" line
};

// Header lines ("name: value", names in any case, values trimmed of SPACEs),
// an empty line or one of SPACEs only, then the body. CRs are dropped first;
// unknown names and lines without ":" are ignored; a later line wins.
parsed_sheet parse(std::string_view sheet);
// The value of `key` in an options line ("key=value; ..."), trimmed; "" when
// the first occurrence of key "=" is not at an item's start.
std::string option(std::string_view options, std::string_view key);
// The sheet asks for a copy of the sent reply in the replied folder.
bool wants_fcc(std::string_view sheet);
// The sheet of a stored message: To, From, Subject, Cc, Bcc decoded, with
// control bytes but TAB blanked so that no value adds a line; Attached from
// the draft field, but only for `own_draft` (a draft the engine made: any
// other message could name local files to send); an empty line; the plain
// text. For the engine's own redirect draft the addresses come from its
// Resent block and Attached stays empty.
std::string sheet_of(std::string_view message, bool own_draft = false);

}  // namespace mail_compose
