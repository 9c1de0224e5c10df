// The path hook of the reader and the dropped-key comparison of strict reading.
#include "common/json/strict.hpp"

#include <utility>

namespace ovra::json {

namespace {

std::string join(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += separator;
    out += parts[i];
  }
  return out;
}

// The dotted path of `key` inside the value at `path`.
std::string dotted_path_of(const std::vector<std::string>& path, std::string_view key) {
  std::string out = format_dotted_path(path);
  // At the top level the path is empty and the key stands alone, with no leading dot.
  if (!path.empty()) out += '.';
  out += key;
  return out;
}

}  // namespace

std::string format_dotted_path(const std::vector<std::string>& path) { return join(path, "."); }

// Only notes the key and returns, so one read can gather several unknown keys; strict_from_value
// turns a list that is not empty into the error after the read.
void Reader::skipped_key(std::string_view key) {
  if (unknown_) unknown_->push_back(dotted_path_of(path_, key));
}

// The path is built as collect_dropped_keys builds its own, because strict_from_value matches the
// two as plain strings.
void Reader::tagged_variant(std::string_view key) {
  if (tagged_) tagged_->push_back(dotted_path_of(path_, key));
}

// Replaces the earlier set; null leaves it empty, and then is_duplicate answers false.
void Reader::set_duplicates(const std::vector<std::string>* duplicates) {
  duplicates_.clear();
  if (duplicates) duplicates_.insert(duplicates->begin(), duplicates->end());
}

bool Reader::is_duplicate(std::string_view key) const {
  // Spares building a path for each key asked about when the text repeats none.
  if (duplicates_.empty()) return false;
  return duplicates_.contains(dotted_path_of(path_, key));
}

std::string StrictError::message() const {
  // The order matters: unknown_paths() throws std::bad_variant_access while the variant holds an
  // Error.
  if (is_json_error()) return json_error().message();
  return "unknown field(s) in JSON config: " + join(unknown_paths(), ", ");
}

std::vector<std::string> collect_dropped_keys(const Value& input, const Value& written) {
  // An explicit stack keeps the order fixed and the depth of the input off the C++ stack.
  struct Item {
    std::string path;
    const Value* in = nullptr;  // null: a report of `path`
    const Value* out = nullptr;
  };
  auto child = [](const std::string& parent, const std::string& step) {
    return parent.empty() ? step : parent + "." + step;
  };
  std::vector<std::string> result;
  std::vector<Item> stack{{"", &input, &written}};
  while (!stack.empty()) {
    Item item = std::move(stack.back());
    stack.pop_back();
    // Missing keys wait on the stack like the pairs to compare, so they come out in order among
    // the findings of nested values.
    if (!item.in) {
      result.push_back(std::move(item.path));
      continue;
    }
    const Value& in = *item.in;
    const Value& out = *item.out;
    bool out_container = out.is_object() || out.is_array();
    if (in.is_object() && out.is_object()) {
      // Pushed backwards because the last item pushed is taken first: {"a":{"x":1},"b":2} against
      // {"a":{}} gives "a.x", then "b".
      for (auto it = in.crbegin(); it != in.crend(); ++it) {
        if (it->is_null()) continue;
        auto found = out.find(it.key());
        if (found != out.end())
          stack.push_back({child(item.path, it.key()), &*it, &*found});
        else
          stack.push_back({child(item.path, it.key()), nullptr, nullptr});
      }
    } else if (in.is_object() && !out_container) {
      for (auto it = in.cbegin(); it != in.cend(); ++it) stack.push_back({child(item.path, it.key()), nullptr, nullptr});
    } else if (in.is_array() && out.is_array()) {
      std::size_t n = in.size(), m = out.size();
      // The surplus entries go below the shared ones and are reported after them: three entries
      // against one give "1", then "2".
      for (std::size_t i = n; i > m; --i) stack.push_back({child(item.path, std::to_string(i - 1)), nullptr, nullptr});
      for (std::size_t i = std::min(n, m); i > 0; --i)
        stack.push_back({child(item.path, std::to_string(i - 1)), &in[i - 1], &out[i - 1]});
    } else if (in.is_array() && !out_container) {
      for (std::size_t i = 0; i < in.size(); ++i) stack.push_back({child(item.path, std::to_string(i)), nullptr, nullptr});
    }
  }
  return result;
}

}  // namespace ovra::json
