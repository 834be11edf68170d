#pragma once
// The address-book service: CardDAV books kept as vCard files on the local
// disk, its worker and channel, and the host's contact list.
//
// A request is LF-separated lines of eight TAB-separated fields: kind ("S"
// synchronises, "D" deletes a contact, anything else writes one), book,
// address, user, card key, full name, e-mail (optionally US and the address
// it replaces), password (the rest of the line).

#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "engine/worker.h"

namespace mail_carddav {

// Creates the channel and starts the worker (library load).
void init();
// Ends the worker if idle (library unload).
void clean();
qh::Worker& worker();
// Aborts a transfer under way (this worker has no stop flag); each later
// line of the request is answered as not done.
void cancel();
// The host's end: aborts the request under way, as cancel() does, and waits
// a bounded time for it to end, so that every exchange it began is logged.
void quit();

// Host callbacks 44 to 46.
void start(const char* request, int length);
int poll(char* buf, int cap, int* more);
// Lines "book TAB key TAB full name TAB e-mail LF", whole lines only.
int list(int unused, char* buf, int cap);

// ---- Local store ----

// QUILLHERON_BOOKS when set (even empty), else HOME/.local/share/QuillHeron/books.
std::string books_root();
// File-name safe form of a text: A-Z a-z 0-9 - . _ stay, the rest %XX.
std::string encode(std::string_view text);
// %XX (upper-case hex only) back to its byte; everything else unchanged.
std::string decode(std::string_view text);
// The card key of a name: the encoded name, or, when a file named after it
// would pass the file-name limit, its first bytes, "~" and a hash of the
// whole name.
std::string card_key(std::string_view name, std::string_view etag);
// The shortened key of a long name, whatever its tag.
std::string short_key(std::string_view name);
// True for a key made by shortening: its card's href is kept beside it.
bool shortened(std::string_view key);
// The file of a book directory that holds a shortened key's href.
std::string href_file(std::string_view key);
// The name a card of this key is written under before its rename.
std::string temp_file(std::string_view key);
// Removes the temporary files a crash left in a book directory (only the
// worker writes them, so none is in use while it begins a sync).
void remove_temp_files(const std::string& dir);
// "KEY=ETAG.vcf" for a card name and its entity tag.
std::string card_file(std::string_view name, std::string_view etag);
// The entity tag stored in a card file's name.
std::string etag_of(std::string_view file);
// Key -> every card file of that key in a book directory, in listing order.
using CardFiles = std::unordered_map<std::string, std::vector<std::string>>;
CardFiles scan_files(const std::string& dir);
// Key -> file name; of several files of one key, the one listed last.
using CardMap = std::unordered_map<std::string, std::string>;
CardMap scan_local(const std::string& dir);
// The whole file (relative to a directory descriptor, never through a link)
// into `out`; false when it cannot be read.
bool read_whole(int dir_fd, const char* name, std::string& out);
// Creates the book directory with its parents, private to the user.
void make_book_dir(const std::string& dir);

// ---- Exchanges ----

struct Options {
  int depth = -1;  // negative: no Depth header
  std::string content_type;
  std::string if_match;
  bool if_none_match = false;
  std::string body;
  // A card request's collection: a redirect is followed only while it stays
  // inside it. Empty: redirects are followed to any https address, the
  // login only to the scheme, host and port the request began with.
  std::string fence;
};
struct Reply {
  int status = 0;  // 0: no answer came
  std::string body;
  std::string error;
  std::string elsewhere;  // where a redirect out of the fence pointed
  std::string url;        // where the last exchange went (request() only)
};
// One exchange (with every redirect it follows, at most
// carddav_shim::kMaxRedirects; past them the last redirect's status), each
// logged as "dav: METHOD URL -> STATUS".
Reply request(const std::string& method, const std::string& url, const std::string& user,
              const std::string& password, const Options& options);
// One GET per URL, several under way at once, each logged as request()
// logs it, redirects followed only inside `fence` as request() follows
// them; `take` gets the replies in the order of `urls` and answers false to
// begin no further GET.
void get_each(const std::vector<std::string>& urls, const std::string& user, const std::string& password,
              const std::string& fence, const std::function<bool(std::size_t, Reply)>& take);
// The URL without user information, for the log.
std::string shown_url(std::string_view url);
// The text said for a status that was not the one expected.
std::string status_message(const Reply& reply);
// Puts "!\t" book ": " text.
void say(qh::Channel& channel, std::string_view book, std::string_view text);

// ---- Discovery and synchronisation ----

struct Account {
  std::string book, address, user, password;
};
// An href made absolute against a base URL; empty when it points elsewhere.
std::string resolved(std::string_view base, std::string_view href);
// True when the URL `card` lies strictly inside the collection at
// `collection`: below its path, with no control byte (a NUL would end the
// URL that is sent), no query or fragment and no empty or
// dot segment, escaped or not (an escaped "/" counts as one), so that a
// request for it reaches neither the collection itself nor anything outside
// it. Every card request is checked with it.
bool inside(std::string_view collection, std::string_view card);
// True when a redirect from a card request of the collection may go to
// `target`: the same scheme, host and port, and a path inside() it.
bool within(std::string_view collection, std::string_view target);
// A card's resource name as one path segment of a URL: bytes that a segment
// cannot hold as they are ("/", "?", "#", blanks, ...) escaped, the name's
// own %XX escapes kept.
std::string path_segment(std::string_view name);
// The field with 0-based number `n` of a multistatus line.
std::string cell(std::string_view line, int n);
// False for the last segment of an href that names no card: empty, or a
// dot segment, which would address the collection or its parent.
bool a_card_name(std::string_view name);
// The collection URL, or empty after a line saying why.
std::string collection(qh::Channel& channel, const Account& account);
// Brings the book's card files up to date and puts its "+" line.
void sync(qh::Channel& channel, const Account& account);

// ---- vCards and contact changes ----

std::string unfolded(std::string_view text);
std::string property(std::string_view line);
std::string value_of(std::string_view line);
std::string escaped(std::string_view value);
std::string unescaped(std::string_view text);
struct Card {
  std::string full_name;
  std::vector<std::string> emails;
};
Card read_card(std::string_view text);
// A new card (empty old text) or the old card with its FN and one EMAIL line
// rewritten.
std::string edited(std::string_view old_text, std::string_view uid, std::string_view full_name,
                   std::string_view first_email, std::string_view second_email);
struct Change {
  std::string kind, key, full_name, email;
};
// Writes or deletes one contact on the server, then synchronises the book.
void change(qh::Channel& channel, const Account& account, const Change& what);

}  // namespace mail_carddav
