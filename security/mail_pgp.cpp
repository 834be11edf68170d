#include "security/mail_pgp.h"

#include <algorithm>
#include <climits>
#include <memory>
#include <stdexcept>

#include "security/gpg_shim.h"
#include "text/mail_header.h"
#include "text/mail_mime.h"
#include "text/mail_text.h"

namespace mail_pgp {
namespace {

constexpr std::string_view kEncrypted = "Encrypted: use PGP > Decrypt Message";
constexpr std::string_view kSignedInside = "Signed inside (S/MIME): use PGP > Decrypt Message to open it";
constexpr std::string_view kEncryptedSmime = "Encrypted (S/MIME): use PGP > Decrypt Message";
constexpr std::string_view kSignedNoParts = "Signed, but its parts cannot be found";
constexpr std::string_view kEncryptedNoParts = "Encrypted, but its parts cannot be found";
constexpr std::string_view kNothing = "Nothing to decrypt in this message";
constexpr std::string_view kPartlySigned = "Only part of the message is signed: ";

constexpr std::size_t npos = std::string_view::npos;

bool contains(std::string_view text, std::string_view what) { return text.find(what) != npos; }

std::string lowered(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = mail_text::lower(c);
  return out;
}

// The message's content type, ASCII-lowered.
std::string content_type(std::string_view message) { return lowered(mail_header::field(message, "content-type")); }

bool opaque_smime(std::string_view type) {
  return type.starts_with("application/pkcs7-mime") || type.starts_with("application/x-pkcs7-mime");
}

// What a person reads of an unsigned, unencrypted message: where inline
// armour and clear-signed blocks are looked for.
std::string message_text(std::string_view message, std::string_view type) {
  return type.starts_with("multipart/") ? mail_mime::readable(message) : mail_mime::part_body(message);
}

// The crypto calls take int lengths; a text cannot reach them otherwise.
int length_of(std::string_view bytes) {
  if (bytes.size() > static_cast<std::size_t>(INT_MAX)) throw std::length_error("mail_pgp: data over 2 GiB");
  return static_cast<int>(bytes.size());
}

std::string sentence(const char* status, int copied) {
  return std::string(status, copied > 0 ? static_cast<std::size_t>(copied) : 0);
}

// Signatures are made over CR LF line ends; stored mail often has bare LF.
std::string with_crlf(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 16);
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == lf && (i == 0 || text[i - 1] != cr)) out += cr;
    out += text[i];
  }
  return out;
}

struct Release {
  void operator()(char* data) const { qh_pgp_free(data); }
};

// The bare From address a signer is held to; "" when the message has no From.
// A From without an address claims a name that no key can confirm, and one
// of several authors cannot sign for the others: either is held to the From
// as the view shows it.
std::string sender_of(std::string_view message) {
  std::string from = mail_header::field(message, "from");
  std::string address = mail_header::address(from);
  std::size_t first = mail_header::mailbox_end(from);
  bool several = first < from.size() && !mail_text::trim(std::string_view(from).substr(first + 1)).empty();
  return mail_header::blank_controls(address.empty() || several ? mail_header::shown_addresses(from) : address);
}

std::string verify_detached(std::string_view type, const TwoParts& parts, std::string_view sender) {
  std::string data = with_crlf(parts.one);
  std::string signature = mail_mime::part_body(parts.two);
  char status[kStatusSize];
  int n = gpg_shim::verify_detached(contains(type, "pkcs7-signature"), data.data(), length_of(data), signature.data(),
                                    length_of(signature), sender, status, kStatusSize);
  return sentence(status, n);
}

// The text without its line breaks: a block read from the raw body is found
// again in what the view shows, whose HTML rendering drops them.
std::string unbroken(std::string_view text) {
  std::string out;
  for (char c : text)
    if (c != cr && c != lf) out += c;
  return out;
}

bool blank(std::string_view text) {
  return text.find_first_not_of(" \t\r\n") == npos;
}

// The clear-signed block a shown text holds, and whether it holds nothing
// else but blank lines.
struct Placed {
  std::string_view block;
  bool alone = false;
};
Placed placed(std::string_view shown) {
  Placed seen;
  seen.block = armored(shown, begin_signed, end_signature);
  if (seen.block.empty()) return seen;
  std::size_t at = static_cast<std::size_t>(seen.block.data() - shown.data());
  seen.alone = blank(shown.substr(0, at)) && blank(shown.substr(at + seen.block.size()));
  return seen;
}

std::string_view trimmed_end(std::string_view line) {
  std::size_t end = line.find_last_not_of(" \t\r");
  return end == npos ? std::string_view{} : line.substr(0, end + 1);
}

bool radix_64(std::string_view line) {
  for (char c : line) {
    bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (!letter && c != '+' && c != '/' && c != '=') return false;
  }
  return true;
}

// Whether a clear-signed block shows nothing but what its signature covers
// and the armour gpg needs. gpg reads past, and the signature does not
// cover, header lines other than Hash, text after the signature's marker,
// header lines of the signature's armour, bytes outside radix-64 and
// anything after its checksum: each of them is text shown beside the
// signed text.
bool only_signed(std::string_view block) {
  enum class At { begin, header, text, armour, checksum } at = At::begin;
  while (!block.empty()) {
    std::size_t end = block.find(lf);
    std::string_view line = trimmed_end(block.substr(0, end));
    block = end == npos ? std::string_view{} : block.substr(end + 1);
    if (end == npos) return line == end_signature;
    switch (at) {
      case At::begin:
        if (line != begin_signed) return false;
        at = At::header;
        break;
      case At::header:
        if (line.empty())
          at = At::text;
        else if (!line.starts_with("Hash: "))
          return false;
        break;
      case At::text:
        if (line.starts_with("-----")) {
          if (line != "-----BEGIN PGP SIGNATURE-----") return false;
          at = At::armour;
        }
        break;
      case At::armour:
        if (!radix_64(line)) return false;
        if (line.starts_with("=")) at = At::checksum;
        break;
      case At::checksum:
        if (!line.empty()) return false;
        break;
    }
  }
  return false;
}

// Elements that show nothing of their own and can hide nothing when they
// carry no attributes: the markup of a block set in HTML.
constexpr std::string_view kPlainElements[] = {"html", "head", "body", "pre", "p", "br", "div"};

// Whether HTML holds only markup that renders no more and no less than its
// stripped text. Style elements and attributes (content that CSS adds,
// hidden text), images and their alt texts, comments, and a '<' that a
// browser shows as text while stripping drops what follows it all let the
// rendered page differ from the text that was checked.
bool plain_markup(std::string_view html) {
  for (std::size_t at = html.find('<'); at != npos; at = html.find('<', at + 1)) {
    std::size_t close = html.find('>', at);
    if (close == npos) return false;
    std::string_view tag = html.substr(at + 1, close - at - 1);
    if (tag.starts_with('/')) tag.remove_prefix(1);
    std::string name;
    for (char c : tag) {
      if (c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '/') break;
      name += mail_text::lower(c);
    }
    std::string_view rest = tag.substr(name.size());
    bool bare = rest.find_first_not_of(" \t\r\n/") == npos;
    bool known = std::find(std::begin(kPlainElements), std::end(kPlainElements), name) != std::end(kPlainElements);
    // A document type or a character set says nothing a page shows.
    bool declared = name == "!doctype" || (name == "meta" && lowered(rest).find("refresh") == npos);
    if (!(known && bare) && !declared) return false;
    at = close;
  }
  return true;
}

// The status of a clear-signed block in the message's text `text`. A
// signature vouches only for the block the view shows: one it does not show
// (in an HTML comment, say) is no signature of the message, and text shown
// beside it (also in an HTML alternative a host may show instead) is said
// to be unsigned before anything else.
std::string clear_signed(std::string_view message, std::string_view text, std::string_view sender) {
  std::string_view raw = armored(text, begin_signed, end_signature);
  if (raw.empty()) return "";
  std::string shown = mail_mime::readable(message);
  Placed seen = placed(shown);
  if (seen.block.empty()) return "";
  // The raw bytes are what was signed when they read as the block shown.
  std::string as_text = mail_text::to_utf_8(text);
  bool same = unbroken(armored(as_text, begin_signed, end_signature)) == unbroken(seen.block);
  std::string_view checked = same ? raw : seen.block;
  bool alone = seen.alone && only_signed(checked);
  mail_mime::Texts texts = mail_mime::walk(message);
  if (!texts.plain.empty() && !texts.html.empty()) {
    Placed html = placed(texts.stripped);
    alone = alone && html.alone && unbroken(html.block) == unbroken(seen.block);
  }
  // A host may render the HTML rather than show its stripped text.
  if (!texts.html.empty()) alone = alone && plain_markup(texts.html);
  char status[kStatusSize];
  std::string said = sentence(status, gpg_shim::verify_clear(checked.data(), length_of(checked), sender, status,
                                                             kStatusSize));
  return alone ? said : std::string(kPartlySigned) + said;
}

std::string status_of(std::string_view message, std::string_view sender) {
  std::string type = content_type(message);
  if (type.starts_with("multipart/encrypted")) return std::string(kEncrypted);
  if (opaque_smime(type)) return std::string(contains(type, "signed-data") ? kSignedInside : kEncryptedSmime);
  if (type.starts_with("multipart/signed")) {
    TwoParts parts = two_parts(message);
    if (!parts.found) return std::string(kSignedNoParts);
    return verify_detached(type, parts, sender);
  }
  std::string text = message_text(message, type);
  if (contains(text, begin_message)) return std::string(kEncrypted);
  return clear_signed(message, text, sender);
}

}  // namespace

TwoParts two_parts(std::string_view message) {
  TwoParts parts;
  std::string type = mail_header::field(message, "content-type");
  std::string_view boundary = mail_text::param(type, "boundary");
  if (boundary.empty() || boundary.size() > kMaxBoundary) return parts;
  std::string marker = "--";
  marker += boundary;

  mail_text::Mark first = mail_text::next_mark(message, marker, mail_header::body_start(message));
  if (!first.found || first.closing) return parts;
  mail_text::Mark second = mail_text::next_mark(message, marker, first.next);
  if (!second.found || second.closing) return parts;
  std::size_t end = second.line;
  if (end > first.next && message[end - 1] == lf) {
    --end;
    if (end > first.next && message[end - 1] == cr) --end;
  }
  mail_text::Mark third = mail_text::next_mark(message, marker, second.next);
  std::size_t stop = third.found ? third.line : message.size();

  parts.one = message.substr(first.next, end - first.next);
  parts.two = message.substr(second.next, stop - second.next);
  parts.found = true;
  return parts;
}

std::string_view armored(std::string_view text, std::string_view begin, std::string_view end) {
  std::size_t from = text.find(begin);
  if (from == npos) return {};
  std::size_t to = text.find(end, from + begin.size());
  if (to == npos) return {};
  return text.substr(from, to + end.size() - from);
}

std::string_view content(std::string_view message) {
  if (!content_type(message).starts_with("multipart/signed")) return message;
  TwoParts parts = two_parts(message);
  return parts.found ? parts.one : message;
}

std::string outcome(std::string_view message) { return status_of(message, sender_of(message)); }

std::string run_decrypt(std::string_view bytes, bool mime, unwrapping how, std::string_view sender) {
  if (bytes.empty()) return std::string(kNothing);
  char status[kStatusSize];
  char* out = nullptr;
  int out_length = 0;
  int n = how == unwrapping::SMIME_SIGNED
              ? gpg_shim::open_signed(bytes.data(), length_of(bytes), sender, &out, &out_length, status, kStatusSize)
              : gpg_shim::decrypt(how == unwrapping::SMIME_ENVELOPED, bytes.data(), length_of(bytes), sender, &out,
                                  &out_length, status, kStatusSize);
  std::unique_ptr<char, Release> held(out);
  std::string result = sentence(status, n);
  if (!held) return result;
  std::string output(held.get(), out_length > 0 ? static_cast<std::size_t>(out_length) : 0);
  held.reset();

  if (how != unwrapping::PGP) {
    // The view shows the outer From: the signer inside is held to it.
    std::string inner = status_of(output, sender);
    if (!inner.empty()) {
      result += lf;
      result += inner;
    }
    result += "\n\n";
    result += mail_mime::readable(content(output));
    return result;
  }
  result += "\n\n";
  result += mime ? mail_mime::readable(output) : mail_text::to_utf_8(output);
  return result;
}

std::string decrypted(std::string_view message) {
  std::string type = content_type(message);
  std::string sender = sender_of(message);
  if (opaque_smime(type)) {
    unwrapping how = contains(type, "signed-data") ? unwrapping::SMIME_SIGNED : unwrapping::SMIME_ENVELOPED;
    return run_decrypt(mail_mime::part_body(message), true, how, sender);
  }
  if (type.starts_with("multipart/encrypted")) {
    TwoParts parts = two_parts(message);
    if (!parts.found) return std::string(kEncryptedNoParts);
    return run_decrypt(mail_mime::part_body(parts.two), true, unwrapping::PGP, sender);
  }
  std::string text = message_text(message, type);
  return run_decrypt(armored(text, begin_message, end_message), false, unwrapping::PGP, sender);
}

std::string key_data(std::string_view message) {
  std::string key = mail_mime::attached_key(message);
  if (!key.empty()) return key;
  std::string text = message_text(message, content_type(message));
  std::string_view block = armored(text, begin_key, end_key);
  if (!block.empty()) return std::string(block);
  std::string autocrypt = mail_header::field(message, "autocrypt");
  return mail_mime::from_base64(mail_text::param(autocrypt, "keydata"));
}

}  // namespace mail_pgp
