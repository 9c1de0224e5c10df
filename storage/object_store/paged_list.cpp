#include "storage/object_store/paged_list.hpp"

#include <cstdio>
#include <ctime>

namespace ovra::storage {

std::chrono::system_clock::time_point listing_time(const std::string& text) {
  std::tm tm{};
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (std::sscanf(text.c_str(), "%d-%d-%dT%d:%d:%d", &year, &month, &day, &hour, &minute, &second) != 6) return {};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  return std::chrono::system_clock::from_time_t(timegm(&tm));
}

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
