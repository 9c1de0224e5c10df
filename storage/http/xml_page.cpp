/*
 * Turns one XML listing page into list items while expat streams it, matching elements by depth
 * and name against the caller's shape. Character data gathers in one buffer, which each closing
 * tag may copy into a field of the current item. Finished items wait in the parser and reach the
 * caller's deque only after the whole read succeeds, so a page that fails adds nothing.
 */
#include "storage/http/xml_page.hpp"

#include "storage/object_store/paged_list.hpp"

#include <vector>

namespace ovra::storage {

namespace {

// One page as expat reports it.
struct PageParser {
  explicit PageParser(const XmlPageShape& page_shape) : shape(page_shape) {}

  const XmlPageShape& shape;
  std::vector<ListItem> items;
  std::string text;
  std::string key, modified, etag, size;
  bool key_marked = false;
  bool truncated = false;
  std::string next;
  int depth = 0;
  bool in_item = false;

  // With a key at depth 3, an element of the same name at depth 2 or 4 does not match.
  bool at(const XmlPageShape::Element& element, std::string_view name) const {
    return depth == element.depth && name == element.name;
  }

  static void start(void* self, const XML_Char* element, const XML_Char** attributes) {
    auto& p = *static_cast<PageParser*>(self);
    ++p.depth;
    // Drops whitespace between tags, which would otherwise lead the child's value.
    p.text.clear();
    std::string_view n(element);
    if (p.at(p.shape.item, n)) {
      p.in_item = true;
      // An element absent from this item must not keep the value of the item before it.
      p.key.clear(), p.modified.clear(), p.etag.clear(), p.size.clear();
      p.key_marked = false;
    } else if (p.in_item && p.shape.key_encoding == XmlPageShape::KeyEncoding::WhenMarked && p.at(p.shape.key, n)) {
      // Names with characters XML cannot carry come percent-encoded.
      for (int i = 0; attributes[i]; i += 2)
        if (std::string_view(attributes[i]) == "Encoded" && std::string_view(attributes[i + 1]) == "true") p.key_marked = true;
    }
  }
  static void end(void* self, const XML_Char* element) {
    auto& p = *static_cast<PageParser*>(self);
    std::string_view n(element);
    if (p.in_item && p.at(p.shape.key, n)) {
      if (p.shape.key_encoding == XmlPageShape::KeyEncoding::FormUrl) p.key = percent_decode(p.text, true);
      else p.key = p.key_marked ? percent_decode(p.text) : p.text;
    } else if (p.in_item && p.at(p.shape.modified, n)) {
      p.modified = p.text;
    } else if (p.in_item && p.at(p.shape.etag, n)) {
      p.etag = p.text;
    } else if (p.in_item && p.at(p.shape.size, n)) {
      p.size = p.text;
    } else if (p.at(p.shape.item, n)) {
      p.in_item = false;
      // Built at the closing tag, so the fields may come in any order inside the item.
      p.items.push_back(listing_item(p.key, p.shape.time(p.modified), p.size, p.etag));
    } else if (p.shape.truncated && p.at(*p.shape.truncated, n)) {
      p.truncated = p.text == "true";
    } else if (p.at(p.shape.next, n)) {
      p.next = p.text;
    }
    p.text.clear();
    // Lowered last, because at() above needs the depth of the element being closed.
    --p.depth;
  }
  // Expat may split one run of text over several calls, hence the append.
  static void chars(void* self, const XML_Char* s, int len) { static_cast<PageParser*>(self)->text.append(s, static_cast<std::size_t>(len)); }
};

}  // namespace

std::expected<std::optional<std::string>, ObjectStoreError> read_xml_page(StoreHttp& http, runtime::http::RequestBuilder request,
                                                                          const XmlPageShape& shape, const ServiceWords& service_words,
                                                                          std::string_view what, std::deque<ListItem>& out) {
  PageParser page(shape);
  auto read = read_xml_listing(http, std::move(request), {&page, &PageParser::start, &PageParser::end, &PageParser::chars},
                               service_words, what);
  if (!read) return std::unexpected(read.error());
  for (auto& item : page.items) out.push_back(std::move(item));
  // A token "abc" beside a truncation flag of "false" gives none; without a flag in the shape, a
  // non-empty token is enough.
  if (page.next.empty() || (shape.truncated && !page.truncated)) return std::optional<std::string>();
  return std::optional<std::string>(page.next);
}

}  // namespace ovra::storage
