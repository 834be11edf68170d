#include "text/mail_mime.h"

#include <vector>

#include "text/mail_decode.h"
#include "text/mail_header.h"
#include "text/mail_text.h"

namespace mail_mime {

namespace {

std::string lowered(std::string text) {
  for (char& c : text) c = mail_text::lower(c);
  return text;
}

// The header fields that every walker reads of a leaf part.
struct Leaf {
  std::string_view text;  // the whole part, header included
  std::string type;       // content type, unlowered
  std::string kind;       // content type, lowered
  std::string disposition;
};

// The part's name: the disposition's filename, else the type's name, with
// encoded words decoded. Control bytes become blanks: a decoded line break
// would add a forged line to the notes, and a NUL would end the name field
// of an attachment record early and shift every later record.
std::string name_of(const Leaf& part) {
  std::string_view name = mail_text::param(part.disposition, "filename");
  if (name.empty()) name = mail_text::param(part.type, "name");
  return mail_header::blank_controls(mail_header::decode_words(mail_text::unescaped(name)));
}

bool is_attachment(const Leaf& part) {
  return lowered(part.disposition).find("attachment") != std::string::npos;
}

// A part's body and how it is encoded ("base64" and "quoted-printable"
// exactly, after lowering; anything else is taken as it stands).
struct Body {
  enum Encoding { as_is, base64, quoted };
  std::string_view bytes;
  Encoding encoding = as_is;
};

Body body_of(std::string_view part) {
  std::string name = lowered(mail_header::field(part, "content-transfer-encoding"));
  Body body{part.substr(mail_decode::body_start(part))};
  if (name == "base64") body.encoding = Body::base64;
  else if (name == "quoted-printable") body.encoding = Body::quoted;
  return body;
}

void decode_into(const Body& body, std::string& out) {
  if (body.encoding == Body::base64) mail_decode::from_base64(body.bytes, out);
  else if (body.encoding == Body::quoted) mail_decode::from_quoted(body.bytes, false, out);
  else out.append(body.bytes);
}

// Decoding never grows a body, and base64 gives at most three bytes for four.
std::size_t most_decoded(const Body& body) {
  return body.encoding == Body::base64 ? body.bytes.size() / 4 * 3 + 3 : body.bytes.size();
}

// Room for a decimal size of at most most_decoded bytes and its NUL.
std::size_t size_room(const Body& body) { return std::to_string(most_decoded(body)).size() + 1; }

// The part's decoded body: a view of the body itself when it is not
// encoded, else of its decoding appended to the empty `scratch`.
std::string_view decoded(std::string_view part, std::string& scratch) {
  Body body = body_of(part);
  if (body.encoding == Body::as_is) return body.bytes;
  decode_into(body, scratch);
  return scratch;
}

// Calls visit(leaf) for every leaf part in order, opening multiparts down to
// max_depth. A visit answering false ends the whole walk: each_leaf then
// answers false too.
template <class Visit>
bool each_leaf(std::string_view part, int depth, Visit& visit) {
  Leaf leaf{part, mail_header::field(part, "content-type"), {}, {}};
  leaf.kind = lowered(leaf.type);
  if (depth >= max_depth || !leaf.kind.starts_with("multipart/")) {
    leaf.disposition = mail_header::field(part, "content-disposition");
    return visit(leaf);
  }
  std::string_view boundary = mail_text::param(leaf.type, "boundary");
  if (boundary.empty() || boundary.size() > max_boundary) return true;
  std::string marker = "--";
  marker += boundary;

  mail_text::Mark open = mail_text::next_mark(part, marker, mail_decode::body_start(part));
  while (open.found && !open.closing) {
    mail_text::Mark close = mail_text::next_mark(part, marker, open.next);
    if (!close.found) break;  // no closing line: the rest is not read
    // The line break before a marker line belongs to the marker.
    std::size_t end = close.line;
    if (end > open.next && part[end - 1] == '\n') {
      --end;
      if (end > open.next && part[end - 1] == '\r') --end;
    }
    if (!each_leaf(part.substr(open.next, end - open.next), depth + 1, visit)) return false;
    open = close;
  }
  return true;
}

void note(std::string& notes, std::string_view name) {
  notes += "Attachment: ";
  notes += name;
  notes += '\n';
}

void put_record(std::string& list, std::string_view name, std::string_view content) {
  list += name;
  list += '\0';
  list += std::to_string(content.size());
  list += '\0';
  list += content;
}

}  // namespace

Texts walk(std::string_view message) {
  Texts texts;
  auto visit = [&texts](const Leaf& part) {
    std::string name = name_of(part);
    if (part.kind.starts_with("application/pgp-keys")) {
      if (texts.key.empty()) texts.key = part_body(part.text);
      note(texts.notes, name.empty() ? "(public key)" : name);
    } else if (!name.empty()) {
      note(texts.notes, name);
    } else if (is_attachment(part)) {
      note(texts.notes, "(no name)");
    } else if (part.kind.empty() || part.kind.starts_with("text/plain")) {
      if (texts.plain.empty()) {
        std::string scratch;
        mail_text::append(decoded(part.text, scratch), false, texts.plain);
      }
    } else if (part.kind.starts_with("text/html")) {
      if (texts.stripped.empty()) {
        std::string scratch;
        texts.html = mail_text::to_utf_8(decoded(part.text, scratch));
        mail_text::strip_tags(texts.html, texts.stripped);
      }
    }
    return true;
  };
  each_leaf(message, 0, visit);
  return texts;
}

std::string readable(std::string_view message) {
  Texts texts = walk(message);
  std::string text = std::move(texts.plain.empty() ? texts.stripped : texts.plain);
  if (!texts.notes.empty()) {
    text += '\n';
    text += texts.notes;
  }
  return text;
}

std::string plain_text(std::string_view message) {
  Texts texts = walk(message);
  return std::move(texts.plain.empty() ? texts.stripped : texts.plain);
}

std::string html_text(std::string_view message) { return walk(message).html; }

std::string attached_key(std::string_view message) { return walk(message).key; }

std::string attachments(std::string_view message) {
  struct Listed {
    std::string name;
    Body body;
  };
  std::vector<Listed> listed;
  auto visit = [&listed](const Leaf& part) {
    std::string name = name_of(part);
    if (name.empty() && !is_attachment(part) && !part.kind.starts_with("application/pgp-keys")) return true;
    if (name.empty()) name = "attachment " + std::to_string(listed.size() + 1);
    listed.push_back({std::move(name), body_of(part.text)});
    return listed.size() < max_attachments;
  };
  each_leaf(message, 0, visit);

  // One allocation holds the whole list, and each body is decoded straight
  // into it behind room for the digits of its largest possible size; the
  // content moves only when its size has fewer digits than that.
  std::size_t most = 0;
  for (const Listed& l : listed) most += l.name.size() + 1 + size_room(l.body) + most_decoded(l.body);
  std::string list;
  list.reserve(most);
  for (const Listed& l : listed) {
    list += l.name;
    list += '\0';
    const std::size_t size_at = list.size(), room = size_room(l.body);
    list.append(room, '\0');
    decode_into(l.body, list);
    std::string size = std::to_string(list.size() - size_at - room);
    size += '\0';
    list.replace(size_at, room, size);
  }
  return list;
}

std::string inline_images(std::string_view message) {
  std::string list;
  std::string content;
  int count = 0;
  auto visit = [&](const Leaf& part) {
    if (!part.kind.starts_with("image/")) return true;
    std::string id = mail_header::field(part.text, "content-id");
    if (id.size() >= 2 && id.front() == '<' && id.back() == '>') id = id.substr(1, id.size() - 2);
    if (id.empty() || id.find('\0') != std::string::npos) return true;
    content.clear();
    std::string_view bytes = decoded(part.text, content);
    if (list.size() + bytes.size() + id.size() >= max_image_list) return true;
    put_record(list, id, bytes);
    return ++count < max_images;
  };
  each_leaf(message, 0, visit);
  return list;
}

std::string part_body(std::string_view part) {
  std::string scratch;
  std::string_view content = decoded(part, scratch);
  return scratch.empty() ? std::string(content) : scratch;
}

std::string from_base64(std::string_view text) {
  std::string bytes;
  mail_decode::from_base64(text, bytes);
  return bytes;
}

std::string param(std::string_view value, std::string_view name) {
  return std::string(mail_text::param(value, name));
}

}  // namespace mail_mime
