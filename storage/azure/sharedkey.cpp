/*
 * Signs Blob requests and converts their dates. string_to_sign lays a request out as canonical
 * text, and shared_key_authorization turns the HMAC of that text into the Authorization value. The
 * request must be complete before it is signed, because a signed header or query value changed
 * afterwards no longer matches the signature. The two date functions write a request's date and
 * read the dates of a listing; no state is kept between calls.
 */
#include "storage/azure/sharedkey.hpp"

#include "runtime/crypto/digest.hpp"
#include "common/text/unicode.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <format>

namespace ovra::storage::azure {

namespace {

// Written by hand: the server's locale may name days and months otherwise.
constexpr const char* DAYS[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* MONTHS[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

std::string trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return std::string(text);
}

std::string header(const Fields& headers, std::string_view name) {
  for (const auto& [n, v] : headers)
    if (text::ascii_lower(n) == name) return v;
  return {};
}

}  // namespace

std::string string_to_sign(const SignRequest& request) {
  std::string out = request.method + "\n";
  for (std::string_view name : {"content-encoding", "content-language", "content-length", "content-md5", "content-type", "date",
                                "if-modified-since", "if-match", "if-none-match", "if-unmodified-since", "range"}) {
    std::string value = header(request.headers, name);
    // A body of no bytes is signed with an empty length.
    if (name == "content-length" && value == "0") value.clear();
    // An absent header still adds its empty line, since the standard headers carry no names here
    // and are told apart by position alone.
    out += value + "\n";
  }
  Fields ms;
  for (const auto& [n, v] : request.headers)
    if (std::string lower = text::ascii_lower(n); lower.starts_with("x-ms-")) ms.emplace_back(std::move(lower), trim(v));
  // Names are lower-cased before the sort, so x-ms-date comes before x-ms-version whatever case or
  // order the request gave them in.
  std::sort(ms.begin(), ms.end());
  for (const auto& [n, v] : ms) out += n + ":" + v + "\n";

  // A path-style path already begins with the account, so the account then stands twice: "acct"
  // with "/acct/box/a" gives "/acct/acct/box/a".
  out += "/" + request.account + (request.encoded_path.empty() ? "/" : request.encoded_path);
  // Query parameters by lower-cased name, several values of one name joined by "," in order.
  Fields query;
  for (const auto& [n, v] : request.query) query.emplace_back(text::ascii_lower(n), v);
  std::sort(query.begin(), query.end());
  // The sort has put equal names side by side, so one pass joins them: B=2, a=1, b=3 becomes
  // "\na:1\nb:2,3".
  for (std::size_t i = 0; i < query.size();) {
    std::string line = "\n" + query[i].first + ":" + query[i].second;
    std::size_t j = i + 1;
    for (; j < query.size() && query[j].first == query[i].first; ++j) line += "," + query[j].second;
    out += line;
    i = j;
  }
  return out;
}

std::optional<std::string> shared_key_authorization(const SignRequest& request, std::string_view key) {
  auto secret = base64_decode(key);
  if (!secret) return std::nullopt;
  // The HMAC is keyed with the decoded bytes, not with their Base64 text.
  return "SharedKey " + request.account + ":" + base64_encode(runtime::crypto_lib::hmac_sha256(*secret, string_to_sign(request)));
}

std::string rfc1123(std::chrono::system_clock::time_point time) {
  std::time_t t = std::chrono::system_clock::to_time_t(time);
  std::tm tm{};
  gmtime_r(&t, &tm);
  // tm_mon counts from 0 and tm_year from 1900: December 2026 is held as 11 and 126.
  return std::format("{}, {:02} {} {} {:02}:{:02}:{:02} GMT", DAYS[tm.tm_wday], tm.tm_mday, MONTHS[tm.tm_mon], tm.tm_year + 1900,
                     tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::chrono::system_clock::time_point parse_rfc1123(const std::string& text) {
  char month[4] = {};
  std::tm tm{};
  int day = 0, year = 0, hour = 0, minute = 0, second = 0;
  // The weekday is skipped and not counted, so a full match is six fields. The width of 3 keeps
  // the month within its four-byte buffer.
  if (std::sscanf(text.c_str(), "%*3s, %d %3s %d %d:%d:%d", &day, month, &year, &hour, &minute, &second) != 6) return {};
  int index = -1;
  for (int m = 0; m < 12; ++m)
    if (std::strcmp(month, MONTHS[m]) == 0) index = m;
  if (index < 0) return {};
  tm.tm_year = year - 1900;
  tm.tm_mon = index;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  // timegm takes the fields as UTC; mktime would shift them by the server's own time zone.
  return std::chrono::system_clock::from_time_t(timegm(&tm));
}

}  // namespace ovra::storage::azure
