// WebDAV multistatus answers read by local element names: servers differ in
// their namespace prefixes, and some leave a prefix undeclared.

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>

#include "books/carddav_shim.h"

namespace carddav_shim {
namespace {

constexpr std::size_t kHrefCap = 2048;
constexpr std::size_t kEtagCap = 512;
constexpr std::size_t kStatusCap = 512;

struct DocFree {
  void operator()(xmlDoc* doc) const { xmlFreeDoc(doc); }
};
struct ContextFree {
  void operator()(xmlParserCtxt* context) const { xmlFreeParserCtxt(context); }
};

// A CardDAV server has no use for a DTD, and entities declared in one could
// expand a small answer into gigabytes of text: the answer is refused before
// any declaration in it is read.
void refuse_doctype(void* user, const xmlChar*, const xmlChar*, const xmlChar*) {
  auto* context = static_cast<xmlParserCtxt*>(user);
  *static_cast<bool*>(context->_private) = true;
  xmlStopParser(context);
}

// The element's name without any prefix, also an undeclared one kept in
// the name.
std::string_view local_name(const xmlNode* node) {
  std::string_view name(reinterpret_cast<const char*>(node->name));
  std::size_t colon = name.rfind(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

const xmlNode* first_child(const xmlNode* parent, std::string_view name) {
  if (parent == nullptr) return nullptr;
  for (const xmlNode* c = parent->children; c != nullptr; c = c->next)
    if (c->type == XML_ELEMENT_NODE && local_name(c) == name) return c;
  return nullptr;
}

// Gathers an element's text without expanding it beyond the cap: leading
// blanks are skipped, trailing ones held back as a count, and the gathering
// stops once the trimmed text reaches the cap.
class Gather {
 public:
  explicit Gather(std::size_t cap) : cap_(cap) {}

  // False once the text is too long or holds a control byte.
  bool add(std::string_view piece) {
    for (char c : piece) {
      if (c == '\t' || c == '\n' || c == '\r' || c == ' ') {
        if (!text_.empty()) {
          ++blanks_;
          control_ = control_ || c != ' ';
        }
        continue;
      }
      auto b = static_cast<unsigned char>(c);
      // A TAB, LF or CR inside the trimmed text is a control byte too.
      if (b < 32 || b == 127 || control_ || text_.size() + blanks_ + 1 >= cap_) return false;
      text_.append(blanks_, ' ');
      blanks_ = 0;
      text_ += c;
    }
    return true;
  }
  std::string take() { return std::move(text_); }
  // The text gathered so far, also when it was refused.
  const std::string& so_far() const { return text_; }

 private:
  std::size_t cap_;
  std::size_t blanks_ = 0;
  bool control_ = false;  // a held-back blank other than SPACE
  std::string text_;
};

// Text and CDATA below the node, in document order. Entity references are
// not followed: an answer that declares entities is refused before this.
bool gather(const xmlNode* node, Gather& out) {
  for (const xmlNode* c = node->children; c != nullptr; c = c->next) {
    if (c->type == XML_TEXT_NODE || c->type == XML_CDATA_SECTION_NODE) {
      if (c->content != nullptr && !out.add(reinterpret_cast<const char*>(c->content))) return false;
    } else if (c->type == XML_ELEMENT_NODE && !gather(c, out)) {
      return false;
    }
  }
  return true;
}

// The element's trimmed text, empty when it reaches the cap or holds a
// control byte.
std::string text_of(const xmlNode* node, std::size_t cap) {
  if (node == nullptr) return {};
  Gather text(cap);
  return gather(node, text) ? text.take() : std::string();
}

struct Found {
  std::string etag, principal, home;
  bool addressbook = false, collection = false;
};

void read_prop(const xmlNode* prop, Found& found) {
  if (const xmlNode* e = first_child(prop, "getetag")) found.etag = text_of(e, kEtagCap);
  if (const xmlNode* type = first_child(prop, "resourcetype")) {
    found.addressbook = first_child(type, "addressbook") != nullptr;
    found.collection = first_child(type, "collection") != nullptr;
  }
  if (const xmlNode* p = first_child(prop, "current-user-principal"))
    found.principal = text_of(first_child(p, "href"), kHrefCap);
  if (const xmlNode* h = first_child(prop, "addressbook-home-set"))
    found.home = text_of(first_child(h, "href"), kHrefCap);
}

// The first bytes of a card listing's href that cannot be read, to name it.
constexpr std::size_t kShownHref = 200;

// Those bytes, control bytes blanked; one blank when there are none.
std::string shown_start(std::string_view start) {
  std::string out(start.empty() ? std::string_view(" ") : start);
  for (char& c : out)
    if (static_cast<unsigned char>(c) < 32 || c == 127) c = ' ';
  return out;
}

// With `unreadable`, a response whose href is there but cannot be read gives
// a line with an empty href and the href's first bytes as a seventh field.
void add_response(const xmlNode* response, std::string& out, bool unreadable) {
  std::string href, shown;
  if (const xmlNode* h = first_child(response, "href")) {
    Gather text(kHrefCap);
    if (gather(h, text)) {
      href = text.take();
    } else if (unreadable) {
      // Blank when a control byte came first, so that the line still says
      // there was an href.
      std::string_view start(text.so_far());
      shown = shown_start(start.substr(0, kShownHref));
    }
  }
  if (href.empty() && shown.empty()) return;
  Found found;
  for (const xmlNode* ps = response->children; ps != nullptr; ps = ps->next) {
    if (ps->type != XML_ELEMENT_NODE || local_name(ps) != "propstat") continue;
    const xmlNode* prop = first_child(ps, "prop");
    if (prop == nullptr) continue;
    if (text_of(first_child(ps, "status"), kStatusCap).find(" 200") == std::string::npos) continue;
    read_prop(prop, found);
  }
  out += href;
  out += '\t';
  out += found.etag;
  out += found.addressbook ? "\t1" : "\t0";
  out += found.collection ? "\t1\t" : "\t0\t";
  out += found.principal;
  out += '\t';
  out += found.home;
  if (unreadable) {
    out += '\t';
    out += shown;
  }
  out += '\n';
}

}  // namespace
}  // namespace carddav_shim

namespace carddav_shim {
namespace {

// The multistatus document's responses handed to `each`; false when the
// document is too long, does not parse or declares a DTD.
template <class Each>
bool for_responses(const char* xml, std::size_t length, Each each) {
  if (xml == nullptr || length > kMaxAnswer) return false;
  std::unique_ptr<xmlParserCtxt, ContextFree> context(xmlNewParserCtxt());
  if (!context || context->sax == nullptr) return false;
  bool declared = false;
  context->_private = &declared;
  context->sax->internalSubset = &refuse_doctype;
  // No network, no DTD loading, no entity substitution, no huge mode.
  std::unique_ptr<xmlDoc, DocFree> doc(xmlCtxtReadMemory(context.get(), xml, static_cast<int>(length), "dav.xml",
                                                         nullptr,
                                                         XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING));
  if (!doc || declared) return false;
  const xmlNode* root = xmlDocGetRootElement(doc.get());
  if (root == nullptr) return false;
  for (const xmlNode* r = root->children; r != nullptr; r = r->next)
    if (r->type == XML_ELEMENT_NODE && local_name(r) == "response") each(r);
  return true;
}

}  // namespace

bool unauthenticated(std::string_view xml) {
  bool anonymous = false;
  try {
    for_responses(xml.data(), xml.size(), [&](const xmlNode* response) {
      for (const xmlNode* ps = response->children; ps != nullptr; ps = ps->next) {
        if (ps->type != XML_ELEMENT_NODE || local_name(ps) != "propstat") continue;
        if (text_of(first_child(ps, "status"), kStatusCap).find(" 200") == std::string::npos) continue;
        const xmlNode* principal = first_child(first_child(ps, "prop"), "current-user-principal");
        anonymous = anonymous || first_child(principal, "unauthenticated") != nullptr;
      }
    });
  } catch (const std::bad_alloc&) {
    return false;
  }
  return anonymous;
}

namespace {

char* lines_of(const char* xml, std::size_t length, bool unreadable) {
  try {
    std::string out;
    if (!for_responses(xml, length, [&](const xmlNode* response) { add_response(response, out, unreadable); }))
      return nullptr;
    auto* text = static_cast<char*>(std::malloc(out.size() + 1));
    if (text == nullptr) return nullptr;
    std::memcpy(text, out.c_str(), out.size() + 1);
    return text;
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

}  // namespace

char* parse_listing(const char* xml, std::size_t length) { return lines_of(xml, length, true); }

}  // namespace carddav_shim

extern "C" char* qh_dav_parse(const char* xml, std::size_t length) {
  return carddav_shim::lines_of(xml, length, false);
}
