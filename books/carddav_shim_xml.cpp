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
struct XmlFree {
  void operator()(xmlChar* text) const { xmlFree(text); }
};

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

// The element's trimmed text, empty when it reaches the cap or holds a
// control byte.
std::string text_of(const xmlNode* node, std::size_t cap) {
  if (node == nullptr) return {};
  std::unique_ptr<xmlChar, XmlFree> content(xmlNodeGetContent(node));
  if (!content) return {};
  std::string_view text(reinterpret_cast<const char*>(content.get()));
  constexpr std::string_view kBlanks = "\t\n\r ";
  std::size_t begin = text.find_first_not_of(kBlanks);
  if (begin == std::string_view::npos) return {};
  text = text.substr(begin, text.find_last_not_of(kBlanks) + 1 - begin);
  if (text.size() >= cap) return {};
  for (char c : text) {
    auto b = static_cast<unsigned char>(c);
    if (b < 32 || b == 127) return {};
  }
  return std::string(text);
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

void add_response(const xmlNode* response, std::string& out) {
  std::string href = text_of(first_child(response, "href"), kHrefCap);
  if (href.empty()) return;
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
  out += '\n';
}

}  // namespace
}  // namespace carddav_shim

extern "C" char* qh_dav_parse(const char* xml, std::size_t length) {
  using namespace carddav_shim;
  if (xml == nullptr || length > kMaxAnswer) return nullptr;
  try {
    // No network, no DTD loading, no entity substitution, no huge mode.
    std::unique_ptr<xmlDoc, DocFree> doc(xmlReadMemory(xml, static_cast<int>(length), "dav.xml", nullptr,
                                                       XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING));
    if (!doc) return nullptr;
    const xmlNode* root = xmlDocGetRootElement(doc.get());
    if (root == nullptr) return nullptr;
    std::string out;
    for (const xmlNode* r = root->children; r != nullptr; r = r->next)
      if (r->type == XML_ELEMENT_NODE && local_name(r) == "response") add_response(r, out);
    auto* text = static_cast<char*>(std::malloc(out.size() + 1));
    if (text == nullptr) return nullptr;
    std::memcpy(text, out.c_str(), out.size() + 1);
    return text;
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
