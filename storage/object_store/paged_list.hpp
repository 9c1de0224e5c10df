// A listing that a service hands out page by page, pulled one page at a time as items are asked for,
// and the time stamps its pages carry.
#pragma once

#include "storage/object_store/object_store.hpp"
#include "ovra/cpp_only.hpp"

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

namespace ovra::storage {

// "YYYY-MM-DDTHH:MM:SS" and anything after (fractions, "Z") as UTC, or none for a text of another form.
std::optional<std::chrono::system_clock::time_point> parse_iso_time(std::string_view text);

// A listing's modification time as `parse_iso_time` reads it; the epoch for a text of another form.
std::chrono::system_clock::time_point listing_time(const std::string& text);

// One listed object from a page's fields: its key (an error item when it is not a valid path), time,
// size in decimal and ETag (none when empty).
ListItem listing_item(const std::string& key, std::chrono::system_clock::time_point modified, const std::string& size,
                      const std::string& etag);

// The key prefix a service lists under for `prefix`: its text and a "/", none for the whole store.
std::optional<std::string> listing_prefix(const std::optional<Path>& prefix);

class PagedListStream final : public ListStream {
 public:
  // Appends one page's items to `out` and gives the next page's token, none after the last page.
  using Fetch = std::function<std::expected<std::optional<std::string>, ObjectStoreError>(const std::optional<std::string>& token,
                                                                                          std::deque<ListItem>& out)>;
  // `repeated` ends a listing whose page names the token it was fetched with as the next one: a
  // service that ignores the token would otherwise hand out the same page for ever.
  PagedListStream(Fetch fetch, ObjectStoreError repeated) : fetch_(std::move(fetch)), repeated_(std::move(repeated)) {}

  // A failed page ends the listing: its error is the last item, none of its objects listed.
  std::optional<ListItem> next() override;

 private:
  Fetch fetch_;
  ObjectStoreError repeated_;
  std::optional<std::string> token_;
  std::deque<ListItem> buffered_;
  bool done_ = false;
};

// The listing of `store` under `prefix`, each page from `store->list_page(listing prefix, token, out)`,
// ended by `repeated` when a page names its own token as the next; the stream keeps the store alive.
template <class Store>
std::unique_ptr<ListStream> paged_listing(std::shared_ptr<Store> store, const std::optional<Path>& prefix, ObjectStoreError repeated) {
  return std::make_unique<PagedListStream>(
      [store = std::move(store), text = listing_prefix(prefix)](const std::optional<std::string>& token, std::deque<ListItem>& out) {
        return store->list_page(text, token, out);
      },
      std::move(repeated));
}

}  // namespace ovra::storage
