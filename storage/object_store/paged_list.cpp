#include "storage/object_store/paged_list.hpp"

namespace ovra::storage {

std::optional<ListItem> PagedListStream::next() {
  while (buffered_.empty()) {
    if (done_) return std::nullopt;
    auto page = fetch_(token_, buffered_);
    if (!page) {
      done_ = true;
      return ListItem(std::unexpected(page.error()));
    }
    token_ = std::move(*page);
    done_ = !token_;
  }
  ListItem item = std::move(buffered_.front());
  buffered_.pop_front();
  return item;
}

}  // namespace ovra::storage
