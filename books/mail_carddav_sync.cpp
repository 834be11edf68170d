// Discovery of a book's collection from the address the user gave, and the
// synchronisation of its cards into the book directory.

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "books/carddav_shim.h"
#include "books/mail_carddav.h"
#include "security/curl_https.h"
#include "store/mail_boxes_internal.h"
#include "text/mail_log.h"

namespace mail_carddav {
namespace {

constexpr std::string_view kDiscover =
    "<?xml version=\"1.0\"?><d:propfind xmlns:d=\"DAV:\" xmlns:c=\"urn:ietf:params:xml:ns:carddav\"><d:prop>"
    "<d:resourcetype/><d:current-user-principal/><c:addressbook-home-set/></d:prop></d:propfind>";
constexpr std::string_view kEtags =
    "<?xml version=\"1.0\"?><d:propfind xmlns:d=\"DAV:\"><d:prop><d:resourcetype/><d:getetag/></d:prop>"
    "</d:propfind>";
constexpr const char* kXml = "application/xml; charset=utf-8";
constexpr int kMultiStatus = 207;
constexpr int kOk = 200;
constexpr const char* kElsewhere = "the server pointed to another address";
constexpr const char* kOutside = "the server listed a card outside the address book: ";
constexpr const char* kUnreadable = "the server listed a card whose address cannot be used: ";
constexpr const char* kSentAway = "the server redirected the card outside the address book";
constexpr const char* kCannotWrite = "cannot write in the address book";
constexpr int kRefused = 401;

// Multistatus fields.
enum { kHref = 0, kEtag = 1, kAddressBook = 2, kCollection = 3, kPrincipal = 4, kHome = 5, kUnread = 6 };

struct DavFree {
  void operator()(char* p) const { qh_dav_free(p); }
};

// The lines of a multistatus answer; none when it does not parse. A card
// listing also gives lines for hrefs that cannot be read (field 7).
std::optional<std::vector<std::string>> parsed(const std::string& body, bool listing = false) {
  std::unique_ptr<char, DavFree> text(listing ? carddav_shim::parse_listing(body.data(), body.size())
                                              : qh_dav_parse(body.data(), body.size()));
  if (!text) return std::nullopt;
  std::vector<std::string> lines;
  std::string_view rest(text.get());
  while (!rest.empty()) {
    std::size_t lf = rest.find('\n');
    lines.emplace_back(rest.substr(0, lf));
    rest = lf == std::string_view::npos ? std::string_view() : rest.substr(lf + 1);
  }
  return lines;
}

std::string first_line(const std::string& body) {
  std::optional<std::vector<std::string>> lines = parsed(body);
  return lines && !lines->empty() ? lines->front() : std::string();
}

Reply propfind(const Account& a, const std::string& url, int depth, std::string_view body) {
  Options o;
  o.depth = depth;
  o.content_type = kXml;
  o.body = body;
  return request("PROPFIND", url, a.user, a.password, o);
}

// A server that shows an anonymous request an unauthenticated principal
// answers a client that waits to be asked for its login as it would anyone:
// with the login at hand, the request goes again with it.
Reply discover(const Account& a, const std::string& url, int depth) {
  Reply reply = propfind(a, url, depth, kDiscover);
  if (reply.status == kMultiStatus && !a.user.empty() && carddav_shim::unauthenticated(reply.body) &&
      carddav_shim::login_at_once(url.c_str()))
    reply = propfind(a, url, depth, kDiscover);
  return reply;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

bool escape_at(std::string_view text, std::size_t i) {
  return text[i] == '%' && i + 2 < text.size() && hex_digit(text[i + 1]) >= 0 && hex_digit(text[i + 2]) >= 0;
}

// The path as a server sees it: %XX escapes of any case become their bytes.
// An escaped "/" becomes one as well: servers (Radicale among them) decode it
// before they resolve dot segments, so "..%2F" climbs out like "../".
std::string unescaped_path(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (!escape_at(path, i)) {
      out += path[i];
      continue;
    }
    out += static_cast<char>(hex_digit(path[i + 1]) * 16 + hex_digit(path[i + 2]));
    i += 2;
  }
  return out;
}

// A card name as servers compare it: escapes of unreserved characters
// decoded ("%41" is "A"), the hex digits of the others in upper case.
std::string comparable(std::string_view name) {
  static constexpr char kHexDigits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(name.size());
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (!escape_at(name, i)) {
      out += name[i];
      continue;
    }
    auto b = static_cast<unsigned char>(hex_digit(name[i + 1]) * 16 + hex_digit(name[i + 2]));
    if (std::isalnum(b) || b == '-' || b == '.' || b == '_' || b == '~') {
      out += static_cast<char>(b);
    } else {
      out += '%';
      out += kHexDigits[b >> 4];
      out += kHexDigits[b & 15];
    }
    i += 2;
  }
  return out;
}

// The URL without its scheme and host: the path and what follows it.
std::string_view path_of(std::string_view url) {
  std::size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return url;
  std::size_t slash = url.find_first_of("/?#", scheme + 3);
  return slash == std::string_view::npos ? std::string_view("/") : url.substr(slash);
}

// The last path segment of an href, one trailing "/" ignored.
std::string_view card_name(std::string_view href) {
  if (!href.empty() && href.back() == '/') href.remove_suffix(1);
  std::size_t slash = href.rfind('/');
  return slash == std::string_view::npos ? href : href.substr(slash + 1);
}

// The card's bytes under its file name, through a temporary file, so that
// a reader sees the whole card or none.
void store_card(const std::string& dir, const std::string& key, const std::string& file, const std::string& body) {
  std::string temp = dir + "/" + temp_file(key), refusal;
  // A link at either name leads to someone else's file: written through,
  // or replaced by the rename, it would be lost.
  int fd = mail_boxes::own_file(temp, O_WRONLY | O_CREAT | O_TRUNC, refusal).release();
  if (fd >= 0) refusal = mail_boxes::refused(dir + "/" + file, false);
  if (!refusal.empty()) {
    if (fd >= 0) ::close(fd);
    mail_log::write("ERR address book: " + refusal);
    throw std::runtime_error(kCannotWrite);
  }
  if (fd < 0) throw std::runtime_error(kCannotWrite);
  std::size_t done = 0;
  while (done < body.size()) {
    ssize_t n = ::write(fd, body.data() + done, body.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  // On disk before the rename, so that a crash leaves the old card or the
  // new one, never an empty file under the new name.
  bool synced = done == body.size() && ::fsync(fd) == 0;
  bool closed = ::close(fd) == 0;
  if (!synced || !closed || ::rename(temp.c_str(), (dir + "/" + file).c_str()) != 0) {
    ::unlink(temp.c_str());
    throw std::runtime_error(kCannotWrite);
  }
}

// A line about one card names it by its href.
void say_card(qh::Channel& channel, const Account& a, std::string_view text, std::string_view href) {
  say(channel, a.book, std::string(text) + ": " + std::string(href));
}

// A shortened key's href as the listing names it now: a card the server
// moved keeps its key, and an edit or delete must reach it where it is.
void keep_href(qh::Channel& channel, const Account& a, const std::string& dir, const std::string& key,
               const std::string& href) {
  std::string stored;
  if (!shortened(key) || (read_whole(AT_FDCWD, (dir + "/" + href_file(key)).c_str(), stored) && stored == href)) return;
  try {
    store_card(dir, key, href_file(key), href);
  } catch (const std::runtime_error& e) {
    // The old href stays, and the next sync tries again.
    say_card(channel, a, e.what(), href);
  }
}

// Removes the files of a card other than `keep` (an older tag, or one a
// crash left beside the new one).
void remove_others(const std::string& dir, const std::vector<std::string>& files, const std::string& keep) {
  for (const std::string& f : files)
    if (f != keep) ::unlink((dir + "/" + f).c_str());
}

}  // namespace

bool a_card_name(std::string_view name) { return !name.empty() && name != "." && name != ".."; }

bool inside(std::string_view collection, std::string_view card) {
  // Past a "?" or "#" nothing is part of the path a request is sent to; the
  // URL goes to libcurl as a C string, so past a NUL nothing is sent at all,
  // and no other control byte belongs in a URL.
  if (card.find_first_of("?#") != std::string_view::npos) return false;
  for (char c : card) {
    auto b = static_cast<unsigned char>(c);
    if (b < 32 || b == 127) return false;
  }
  std::string base = unescaped_path(collection.substr(0, collection.find_first_of("?#")));
  if (base.empty() || base.back() != '/') base += '/';
  std::string path = unescaped_path(card);
  if (path.size() <= base.size() || path.compare(0, base.size(), base) != 0) return false;
  // Nor escaped: a server would take "%00" for a NUL in the name.
  for (char c : path) {
    auto b = static_cast<unsigned char>(c);
    if (b < 32 || b == 127) return false;
  }
  // Servers and libcurl resolve dot segments and may merge slashes: each
  // segment below the collection must be a name; only the last may be empty
  // (a card href ending in "/").
  std::string_view rest = std::string_view(path).substr(base.size());
  while (true) {
    std::size_t slash = rest.find('/');
    std::string_view segment = rest.substr(0, slash);
    if (segment.empty() || segment == "." || segment == "..") return false;
    if (slash == std::string_view::npos || slash + 1 == rest.size()) return true;
    rest.remove_prefix(slash + 1);
  }
}

bool within(std::string_view collection, std::string_view target) {
  std::string origin = curl_https::origin_of(std::string(collection).c_str());
  return !origin.empty() && origin == curl_https::origin_of(std::string(target).c_str()) &&
         inside(path_of(collection), path_of(target));
}

std::string path_segment(std::string_view name) {
  static constexpr std::string_view kRaw = "-._~!$&'()*+,;=:@";
  static constexpr char kHexDigits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(name.size());
  for (std::size_t i = 0; i < name.size(); ++i) {
    auto b = static_cast<unsigned char>(name[i]);
    if ((b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') ||
        kRaw.find(name[i]) != std::string_view::npos || escape_at(name, i)) {
      out += name[i];
    } else {
      out += '%';
      out += kHexDigits[b >> 4];
      out += kHexDigits[b & 15];
    }
  }
  return out;
}

std::string cell(std::string_view line, int n) {
  for (int i = 0; i < n; ++i) {
    std::size_t tab = line.find('\t');
    if (tab == std::string_view::npos) return {};
    line.remove_prefix(tab + 1);
  }
  return std::string(line.substr(0, line.find('\t')));
}

std::string resolved(std::string_view base, std::string_view href) {
  std::string_view origin = base;
  std::size_t scheme = base.find("://");
  if (scheme != std::string_view::npos) {
    std::size_t slash = base.find('/', scheme + 3);
    if (slash != std::string_view::npos) origin = base.substr(0, slash);
  }
  if (!href.empty() && href.front() == '/') return std::string(origin) + std::string(href);
  if (href.substr(0, origin.size()) == origin && (href.size() == origin.size() || href[origin.size()] == '/'))
    return std::string(href);
  if (href.find(':') != std::string_view::npos) return {};
  std::string out(base);
  if (out.empty() || out.back() != '/') out += '/';
  return out + std::string(href);
}

std::string collection(qh::Channel& channel, const Account& a) {
  Reply first = discover(a, a.address, 0);
  if (first.status != kMultiStatus) {
    say(channel, a.book, status_message(first));
    return {};
  }
  std::string line = first_line(first.body);
  if (cell(line, kAddressBook) == "1") {
    // The book is where the answer came from: its hrefs name cards there.
    // Redirected to another server, the login did not go along.
    if (curl_https::origin_of(first.url.c_str()) == curl_https::origin_of(a.address.c_str())) return first.url;
    say(channel, a.book, kElsewhere);
    return {};
  }
  std::string principal = cell(line, kPrincipal);
  std::string home = cell(line, kHome);
  if (home.empty() && !principal.empty()) {
    std::string url = resolved(a.address, principal);
    if (!url.empty()) {
      Reply p = discover(a, url, 0);
      if (p.status == kMultiStatus) home = cell(first_line(p.body), kHome);
    }
  }
  std::string home_url = home.empty() ? a.address : resolved(a.address, home);
  if (home_url.empty()) {
    say(channel, a.book, kElsewhere);
    return {};
  }
  Reply books = discover(a, home_url, 1);
  if (books.status != kMultiStatus) {
    say(channel, a.book, status_message(books));
    return {};
  }
  for (const std::string& l : parsed(books.body).value_or(std::vector<std::string>{})) {
    if (cell(l, kAddressBook) != "1") continue;
    std::string url = resolved(home_url, cell(l, kHref));
    if (url.empty()) say(channel, a.book, kElsewhere);
    return url;
  }
  say(channel, a.book, "no address book found at that address");
  return {};
}

void sync(qh::Channel& channel, const Account& a) {
  std::string dir = books_root() + "/" + a.book;
  std::string url = collection(channel, a);
  if (url.empty()) return;
  make_book_dir(dir);
  remove_temp_files(dir);
  Reply listing = propfind(a, url, 1, kEtags);
  if (listing.status != kMultiStatus) {
    say(channel, a.book, status_message(listing));
    return;
  }
  // A listing that cannot be read says nothing about which cards are gone.
  std::optional<std::vector<std::string>> lines = parsed(listing.body, true);
  if (!lines) {
    say(channel, a.book, "the server's card list cannot be read");
    return;
  }
  CardFiles local = scan_files(dir);
  std::unordered_map<std::string, std::string> remote;
  // What each listed card asks for, in listing order. The downloads among
  // them run side by side; their outcomes are taken, and the steps between
  // them done, strictly in this order.
  struct Step {
    enum Kind { kSay, kKeep, kFetch } kind;
    std::string key, file, href;  // kSay: `file` is the line said
    const std::vector<std::string>* have;  // kKeep: null when no file goes
  };
  std::vector<Step> steps;
  std::vector<std::string> urls;
  std::vector<std::size_t> fetch_step;  // the step of each URL
  std::unordered_set<std::string> names;  // comparable() names listed so far
  for (const std::string& line : *lines) {
    std::string href = cell(line, kHref), etag = cell(line, kEtag);
    if (std::string shown = cell(line, kUnread); !shown.empty()) {
      // Too long or holding a control byte: no request can name it.
      steps.push_back(Step{Step::kSay, {}, kUnreadable + shown + "...", {}, nullptr});
      continue;
    }
    std::string_view name = card_name(href);
    if (cell(line, kCollection) == "1" || !a_card_name(name)) continue;
    // Anything not inside the collection is no card: a request for it could
    // reach the collection itself (a "#" or "?" in the href) or another
    // user's data with this user's login.
    std::string card_url = resolved(url, href);
    if (!inside(url, card_url)) {
      std::string said = card_url.empty() ? std::string(kElsewhere) + ": " + href : kOutside + href;
      steps.push_back(Step{Step::kSay, {}, said, {}, nullptr});
      continue;
    }
    std::string key = card_key(name, etag), file = card_file(name, etag);
    // The first response of a card counts: a card listed again (under
    // another href with the same last segment, or with an unreserved
    // character escaped, as "c%41.vcf" for "cA.vcf") is neither fetched nor
    // stored a second time. Keys stay as the names were listed, so that the
    // files of existing books keep theirs.
    if (!names.insert(comparable(name)).second || !remote.emplace(key, file).second) continue;
    // A tag that cannot be read still says the card is there: its files stay
    // as they are, not refreshed. Without a tag's length it is not known
    // which key a long name was stored under: both stay.
    if (etag.empty()) {
      remote.emplace(short_key(name), file);
      for (const std::string& k : {key, short_key(name)})
        if (local.count(k) != 0) steps.push_back(Step{Step::kKeep, k, {}, href, nullptr});
      continue;
    }
    const std::vector<std::string>& have = local[key];
    bool unchanged = false;
    for (const std::string& f : have) unchanged = unchanged || f == file;
    if (unchanged) {
      steps.push_back(Step{Step::kKeep, key, file, href, &have});
      continue;
    }
    fetch_step.push_back(steps.size());
    urls.push_back(std::move(card_url));
    steps.push_back(Step{Step::kFetch, key, file, href, &have});
  }
  std::size_t next = 0;  // the first step not yet done
  auto settle = [&](std::size_t end) {
    for (; next < end; ++next) {
      const Step& s = steps[next];
      if (s.kind == Step::kSay) say(channel, a.book, s.file);
      if (s.kind != Step::kKeep) continue;
      if (s.have != nullptr) remove_others(dir, *s.have, s.file);
      keep_href(channel, a, dir, s.key, s.href);
    }
  };
  long count = 0;
  bool ended = false;  // cancelled, or the login refused
  get_each(urls, a.user, a.password, url, [&](std::size_t i, Reply card) {
    settle(fetch_step[i]);
    const Step& s = steps[next++];
    if (!card.elsewhere.empty()) {
      say_card(channel, a, kSentAway, s.href);
      return true;
    }
    if (card.status != kOk) {
      // Cancelled: every later exchange would fail the same way.
      if (card.status == 0 && qh_dav_aborted() != 0) {
        say(channel, a.book, status_message(card));
        ended = true;
        return false;
      }
      say_card(channel, a, status_message(card), s.href);
      // A password that stopped working is refused for every card alike,
      // and a server may lock the account after a few refusals.
      ended = card.status == kRefused;
      return !ended;
    }
    // The new file stands before the old one goes, so the card is never
    // missing from the book.
    try {
      // A shortened key no longer names the card on the server: its href
      // is kept for an edit or delete of the contact.
      if (shortened(s.key)) store_card(dir, s.key, href_file(s.key), s.href);
      store_card(dir, s.key, s.file, card.body);
    } catch (const std::runtime_error& e) {
      // One card that cannot be stored keeps its old files; the others go on.
      say_card(channel, a, e.what(), s.href);
      return true;
    }
    remove_others(dir, *s.have, s.file);
    ++count;
    return true;
  });
  if (ended) return;
  settle(steps.size());
  for (const auto& [key, files] : local) {
    if (remote.find(key) != remote.end()) continue;
    remove_others(dir, files, std::string());
    std::string href = dir + "/" + href_file(key);
    if (shortened(key) && mail_boxes::refused(href, false).empty()) ::unlink(href.c_str());
  }
  channel.put("+\t" + qh::clean(a.book) + "\t" + std::to_string(count));
}

}  // namespace mail_carddav
