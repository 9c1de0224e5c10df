// A listing that a service hands out page by page, pulled one page at a time as items are asked for,
// and the time stamps its pages carry.
#pragma once

#include "storage/object_store/object_store.hpp"
#include "ovra/cpp_only.hpp"

#include <chrono>
#include <deque>
#include <functional>

namespace ovra::storage {

// A listing's modification time, "YYYY-MM-DDTHH:MM:SS" and anything after (fractions, "Z"), as UTC;
// the epoch for a text of another form.
std::chrono::system_clock::time_point listing_time(const std::string& text);

class PagedListStream final : public ListStream {
 public:
  // Appends one page's items to `out` and gives the next page's token, none after the last page.
  using Fetch = std::function<std::expected<std::optional<std::string>, ObjectStoreError>(const std::optional<std::string>& token,
                                                                                          std::deque<ListItem>& out)>;
  explicit PagedListStream(Fetch fetch) : fetch_(std::move(fetch)) {}

  // A failed page ends the listing: its error is the last item.
  std::optional<ListItem> next() override;

 private:
  Fetch fetch_;
  std::optional<std::string> token_;
  std::deque<ListItem> buffered_;
  bool done_ = false;
};

}  // namespace ovra::storage
