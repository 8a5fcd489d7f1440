// Short XML documents in memory, read with libxml2 as a non-validating
// parser that never touches the network, substitutes no entities and loads
// no DTD; a document that does not parse is an error, never an exception.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sim::xml {

// An element as read: its name (without prefix), its attributes, its text
// (the character data directly inside it, joined) and its child elements.
struct Element {
  std::string name;
  std::map<std::string, std::string> attributes;
  std::string text;
  std::vector<Element> children;
  // The first child of that name, or null.
  const Element* child(std::string_view n) const;
};

// The root element of `text`, or nothing with `error` set.
std::optional<Element> parse(std::string_view text, std::string* error = nullptr);

}  // namespace sim::xml
