/*
 * Parses XML text with libxml2 into a plain tree of Element values. parse() builds a temporary
 * libxml document, convert() copies it recursively, and the document is freed before the result is
 * returned, so callers never hold libxml memory.
 */
#include "sim/k/xml.h"

#include <libxml/parser.h>
#include <libxml/tree.h>

namespace sim::xml {

namespace {

Element convert(xmlNode* node) {
  Element e;
  e.name = reinterpret_cast<const char*>(node->name);
  for (xmlAttr* a = node->properties; a; a = a->next) {
    xmlChar* v = xmlNodeListGetString(node->doc, a->children, 1);
    e.attributes[reinterpret_cast<const char*>(a->name)] = v ? reinterpret_cast<const char*>(v) : "";
    // libxml allocated this string for the caller, and the map already has its own copy.
    xmlFree(v);
  }
  // Text on both sides of a child is joined: "a<b/>c" gives "ac". Entity reference nodes match
  // neither branch and are dropped.
  for (xmlNode* c = node->children; c; c = c->next) {
    if (c->type == XML_ELEMENT_NODE)
      e.children.push_back(convert(c));
    else if ((c->type == XML_TEXT_NODE || c->type == XML_CDATA_SECTION_NODE) && c->content)
      e.text += reinterpret_cast<const char*>(c->content);
  }
  return e;
}

}  // namespace

// Looks at direct children only and returns the first match, a pointer into this element's own
// list.
const Element* Element::child(std::string_view n) const {
  for (const Element& c : children)
    if (c.name == n) return &c;
  return nullptr;
}

std::optional<Element> parse(std::string_view text, std::string* error) {
  // No network, no entity substitution (XML_PARSE_NOENT stays off), no DTD
  // loading (XML_PARSE_DTDLOAD stays off); errors come back, not printed.
  const int options = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING | XML_PARSE_NOBLANKS;
  xmlDoc* doc = xmlReadMemory(text.data(), static_cast<int>(text.size()), "task.xml", nullptr, options);
  if (!doc) {
    if (error) {
      const xmlError* e = xmlGetLastError();
      *error = e && e->message ? e->message : "not XML";
      while (!error->empty() && error->back() == '\n') error->pop_back();
    }
    // Reset only after the message is copied, since e points at libxml's own storage.
    xmlResetLastError();
    return std::nullopt;
  }
  xmlNode* root = xmlDocGetRootElement(doc);
  std::optional<Element> out;
  if (root)
    out = convert(root);
  else if (error)
    *error = "no root element";
  xmlFreeDoc(doc);
  return out;
}

}  // namespace sim::xml
