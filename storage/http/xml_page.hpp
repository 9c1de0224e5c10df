// One reader for the listing pages that services write in XML: where a page keeps each object, its
// fields and the next page's token differs by service, and is given as the page's shape.
#pragma once

#include "storage/http/store_requests.hpp"
#include "ovra/cpp_only.hpp"

#include <chrono>
#include <deque>
#include <optional>
#include <string>
#include <string_view>

namespace ovra::storage {

struct XmlPageShape {
  // An element by its depth (the document's root is at 1) and name.
  struct Element {
    int depth;
    std::string_view name;
  };
  // How a listed key is written: percent-encoded with "+" for a space (a listing asked for with
  // encoding-type=url), or as it is unless its element says Encoded="true".
  enum class KeyEncoding { FormUrl, WhenMarked };

  Element item;                       // one listed object
  Element key, modified, etag, size;  // its fields, below it
  KeyEncoding key_encoding;
  std::chrono::system_clock::time_point (*time)(const std::string&);  // reads `modified`
  Element next;                       // the next page's token; none when empty
  std::optional<Element> truncated;   // when given, the token counts only where this says "true"
};

// Sends a listing request and reads its page of `shape` as it arrives (as read_xml_listing does,
// with its bounds and errors), each object appended to `out`; gives the next page's token, none after
// the last page.
std::expected<std::optional<std::string>, ObjectStoreError> read_xml_page(StoreHttp& http, runtime::http::RequestBuilder request,
                                                                          const XmlPageShape& shape, const ServiceWords& service_words,
                                                                          std::string_view what, std::deque<ListItem>& out);

}  // namespace ovra::storage
