/*
 * Turns the fields of a service's listing pages into items and streams them across pages. The
 * stream fetches a page only when its buffer is empty, passing the token the previous page gave.
 * It ends after a page without a token, or after handing out one error.
 */
#include "storage/object_store/paged_list.hpp"

#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace ovra::storage {

std::optional<std::chrono::system_clock::time_point> parse_iso_time(std::string_view text) {
  const std::string copy(text);
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (std::sscanf(copy.c_str(), "%d-%d-%dT%d:%d:%d", &year, &month, &day, &hour, &minute, &second) != 6) return std::nullopt;
  std::tm tm{};
  // The tm structure counts years from 1900 and months from 0; timegm reads it as UTC whatever the
  // local zone.
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  return std::chrono::system_clock::from_time_t(timegm(&tm));
}

std::chrono::system_clock::time_point listing_time(const std::string& text) {
  return parse_iso_time(text).value_or(std::chrono::system_clock::time_point());
}

ListItem listing_item(const std::string& key, std::chrono::system_clock::time_point modified, const std::string& size,
                      const std::string& etag) {
  auto path = Path::parse(key);
  if (!path) return ListItem(std::unexpected(path.error()));
  ObjectMeta meta;
  meta.location = std::move(*path);
  meta.last_modified = modified;
  meta.size = std::strtoull(size.c_str(), nullptr, 10);
  if (!etag.empty()) meta.e_tag = etag;
  return ListItem(std::move(meta));
}

// The closing "/" keeps a listing of "a" from matching "ab/c".
std::optional<std::string> listing_prefix(const std::optional<Path>& prefix) {
  if (!prefix || prefix->empty()) return std::nullopt;
  return prefix->as_string() + "/";
}

std::optional<ListItem> PagedListStream::next() {
  // Loops because a page may hold no items and still name a next one.
  while (buffered_.empty()) {
    if (done_) return std::nullopt;
    auto page = fetch_(token_, buffered_);
    // The first fetch has no token, so it never matches here.
    if (page && *page && *page == token_) page = std::unexpected(repeated_);
    if (!page) {
      done_ = true;
      // Drops items the failed page had already appended.
      buffered_.clear();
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
