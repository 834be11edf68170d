// vCard 3.0 text: reading a card for the contact list, making or editing
// one, and writing or deleting a contact on the server.

#include <fcntl.h>

#include <cctype>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>

#include "books/mail_carddav.h"

namespace mail_carddav {
namespace {

constexpr std::size_t kUidBytes = 16;
constexpr char kReplaces = '\x1f';  // between the e-mail to write and the one it replaces
constexpr const char* kNewEmail = "EMAIL;TYPE=INTERNET:";

struct FileClose {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

std::string random_uid() {
  std::unique_ptr<std::FILE, FileClose> device(std::fopen("/dev/urandom", "rbe"));
  unsigned char bytes[kUidBytes];
  if (!device || std::fread(bytes, 1, kUidBytes, device.get()) != kUidBytes)
    throw std::runtime_error("no random source");
  static constexpr char kHex[] = "0123456789abcdef";
  std::string uid;
  for (unsigned char b : bytes) {
    uid += kHex[b >> 4];
    uid += kHex[b & 15];
  }
  return uid;
}

// Calls `each` with every logical line of unfolded text.
template <class F>
void for_lines(std::string_view text, F each) {
  while (!text.empty()) {
    std::size_t lf = text.find('\n');
    each(text.substr(0, lf));
    text = lf == std::string_view::npos ? std::string_view() : text.substr(lf + 1);
  }
}

// The line up to and including its first ":".
std::string head_of(std::string_view line) {
  std::size_t colon = line.find(':');
  return colon == std::string_view::npos ? std::string(line) + ":" : std::string(line.substr(0, colon + 1));
}

}  // namespace

std::string unfolded(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\r') continue;
    if (c == '\n') {
      std::size_t j = i + 1;
      if (j < text.size() && text[j] == '\r') ++j;
      if (j < text.size() && (text[j] == ' ' || text[j] == '\t')) {
        i = j;  // the line goes on
        continue;
      }
    }
    out += c;
  }
  return out;
}

std::string property(std::string_view line) {
  std::string_view name = line.substr(0, line.find_first_of(":;"));
  std::size_t dot = name.find('.');
  if (dot != std::string_view::npos) name.remove_prefix(dot + 1);
  std::string out(name);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

std::string value_of(std::string_view line) {
  std::size_t colon = line.find(':');
  return colon == std::string_view::npos ? std::string() : std::string(line.substr(colon + 1));
}

std::string escaped(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    auto b = static_cast<unsigned char>(c);
    if (b < 32 || b == 127) continue;
    if (c == ',' || c == ';' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

std::string unescaped(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\' || i + 1 == text.size()) {
      out += text[i];
      continue;
    }
    char next = text[++i];
    out += next == 'n' || next == 'N' ? ' ' : next;
  }
  return out;
}

Card read_card(std::string_view text) {
  Card card;
  for_lines(unfolded(text), [&](std::string_view line) {
    std::string name = property(line);
    if (name == "FN") {
      card.full_name = qh::clean(unescaped(value_of(line)));
    } else if (name == "EMAIL") {
      std::string value = value_of(line);
      if (!value.empty()) card.emails.push_back(qh::clean(unescaped(value)));
    }
  });
  return card;
}

std::string edited(std::string_view old_text, std::string_view uid, std::string_view full_name,
                   std::string_view first_email, std::string_view second_email) {
  std::string name = escaped(full_name), first = escaped(first_email), second = escaped(second_email);
  if (old_text.empty()) {
    return "BEGIN:VCARD\r\nVERSION:3.0\r\nUID:" + std::string(uid) + "\r\nFN:" + name + "\r\nN:" + name +
           ";;;;\r\nEMAIL;TYPE=INTERNET:" + first + "\r\nEND:VCARD\r\n";
  }
  std::string text = unfolded(old_text);
  bool second_present = !second.empty() && text.find(":" + second) != std::string::npos;
  bool replaced = false;
  std::string out;
  for_lines(text, [&](std::string_view line) {
    std::string prop = property(line);
    std::string kept(line);
    if (prop == "FN") {
      kept = head_of(line) + name;
    } else if (prop == "EMAIL" && !replaced && (!second_present || value_of(line) == second)) {
      kept = head_of(line) + first;
      replaced = true;
    } else if (prop == "END" && !replaced) {
      out += kNewEmail + first + "\r\n";
      replaced = true;  // one new address, even before a second END
    }
    if (!kept.empty()) out += kept + "\r\n";
  });
  return out;
}

void change(qh::Channel& channel, const Account& a, const Change& what) {
  std::string url = collection(channel, a);
  if (url.empty()) return;
  std::string dir = books_root() + "/" + a.book;
  make_book_dir(dir);
  CardMap local = scan_local(dir);
  auto known = what.key.empty() ? local.end() : local.find(what.key);
  std::string file = known == local.end() ? std::string() : known->second;
  std::string etag = file.empty() ? std::string() : etag_of(file);
  std::string uid = random_uid();
  std::size_t us = what.email.find(kReplaces);
  std::string first = what.email.substr(0, us);
  std::string second = us == std::string::npos ? std::string() : what.email.substr(us + 1);
  std::string resource = what.key.empty() ? uid + ".vcf" : decode(what.key);
  // The collection's path, without a query or fragment the address may hold.
  std::string base = url.substr(0, url.find_first_of("?#"));
  std::string card_url = base + (base.back() == '/' ? "" : "/") + path_segment(resource);
  if (!what.key.empty() && shortened(what.key)) {
    // The key is not the card's name on the server: the href stored with it is.
    std::string href;
    if (!read_whole(AT_FDCWD, (dir + "/" + href_file(what.key)).c_str(), href)) href.clear();
    card_url = href.empty() ? std::string() : resolved(url, href);
  }
  // A request for a URL outside the collection would change what is no
  // card of this book, with the user's login.
  bool addressable = inside(url, card_url);
  if (!addressable || (!what.key.empty() && known == local.end())) {
    say(channel, a.book, "that contact is no longer here: synchronize first");
    return;
  }
  Options o;
  o.if_match = etag;
  o.fence = url;
  Reply reply;
  if (what.kind == "D") {
    reply = request("DELETE", card_url, a.user, a.password, o);
  } else {
    std::string old_text;
    // Sending a fresh card over one that could not be read would drop its
    // other properties on the server.
    if (!file.empty() && !read_whole(AT_FDCWD, (dir + "/" + file).c_str(), old_text))
      throw std::runtime_error("cannot read the address book");
    o.content_type = "text/vcard; charset=utf-8";
    o.if_none_match = file.empty();
    o.body = edited(old_text, uid, what.full_name, first, second);
    reply = request("PUT", card_url, a.user, a.password, o);
  }
  if (!reply.elsewhere.empty()) {
    // Followed, it would have sent the login (and a PUT the card) there.
    say(channel, a.book, "the server redirected the card outside the address book: " + shown_url(card_url));
  } else if (reply.status >= 200 && reply.status <= 299) {
    sync(channel, a);
  } else {
    say(channel, a.book, status_message(reply));
  }
}

}  // namespace mail_carddav
