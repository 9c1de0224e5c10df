// Reading and writing PdfParseConfig, and folding page results.
#include "pdf/parse.hpp"

#include <array>
#include <map>

namespace ovra {

json::Value PdfParseConfig::to_json() const { return json::to_value(*this); }

std::expected<std::vector<std::string>, PdfParsingError> collect_page_texts(extract::PageResults results,
                                                                            const PdfParseConfig& config) {
  // Without partial parsing, one failed page fails the whole document. Pages are grouped by error
  // text: if 2 and 5 fail with "x" and 3 with "a", the failures are "a" for 3, then "x" for 2 and
  // 5.
  if (!config.allow_partial_parsing) {
    std::map<std::string, std::vector<std::uint32_t>> failed;  // std::string orders byte-wise
    for (const auto& [page, result] : results)
      if (!result) failed[result.error().message()].push_back(page);
    if (!failed.empty()) {
      std::vector<PdfParsingError::PageFailure> failures;
      for (auto& [error, pages] : failed) failures.push_back({error, std::move(pages)});
      return std::unexpected(PdfParsingError{std::move(failures)});
    }
  }
  std::vector<std::string> texts;
  // Failed pages get here only with partial parsing and are left out, so a position in `texts`
  // need not match a page number. If all pages failed, the result is an empty list, not an error.
  for (auto& [page, result] : results)
    if (result) texts.push_back(std::move(*result));
  return texts;
}

}  // namespace ovra

namespace ovra::json {
namespace {
constexpr std::array<std::string_view, 1> methods = {"Structured"};
}

PdfParseConfig Codec<PdfParseConfig>::read(const Value& v, Reader& r) {
  if (!v.is_object()) throw r.invalid_type(v, expecting());
  // `method` is checked before the other keys, so its absence is reported ahead of a fault in
  // them.
  auto method = v.find("method");
  if (method == v.end()) throw Error::missing_field("method");
  if (r.is_duplicate("method")) throw Error::duplicate_field("method");
  if (!method->is_string()) throw r.invalid_type(*method, "variant identifier");
  if (method->get_ref<const std::string&>() != methods[0])
    throw Error::unknown_variant(method->get_ref<const std::string&>(), methods);
  PdfParseConfig out;
  for (const auto& [key, value] : v.items()) {
    if (key == "method") continue;
    if (key != "allow_partial_parsing") {
      // An unknown key is not an error here; it is reported to the reader, and reading goes on.
      r.skipped_key(key);
      continue;
    }
    if (r.is_duplicate(key)) throw Error::duplicate_field(key);
    // Stays in scope while the value is read.
    auto step = r.at(key);
    out.allow_partial_parsing = Codec<bool>::read(value, r);
  }
  return out;
}

void Codec<PdfParseConfig>::write(const PdfParseConfig& c, Value& out) {
  out = Value::object();
  out["method"] = methods[0];
  out["allow_partial_parsing"] = c.allow_partial_parsing;
}

}  // namespace ovra::json
