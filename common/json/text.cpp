// Parsing JSON text with a bounded depth.
#include "common/json/text.hpp"

#include <format>
#include <unordered_set>
#include <utility>
#include <vector>

namespace ovra::json {
namespace {

struct TooDeep {};

std::pair<std::size_t, std::size_t> line_and_column(std::string_view text, std::size_t byte) {
  std::size_t line = 1, column = 0;
  for (std::size_t i = 0; i < byte && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++line;
      column = 0;
    } else {
      ++column;
    }
  }
  return {line, column};
}

// Follows the parser's events to know the path of each key, for the duplicate-key list.
class KeyTracker {
 public:
  explicit KeyTracker(std::vector<std::string>* duplicates) : duplicates_(duplicates) {}

  void operator()(Value::parse_event_t event, const Value& parsed) {
    using E = Value::parse_event_t;
    switch (event) {
      case E::object_start:
      case E::array_start:
        frames_.push_back({event == E::array_start, 0, {}, {}});
        break;
      case E::key: {
        auto& f = frames_.back();
        f.key = parsed.get<std::string>();
        if (!f.keys.insert(f.key).second) duplicates_->push_back(path_to(f.key));
        break;
      }
      case E::object_end:
      case E::array_end:
        frames_.pop_back();
        value_done();
        break;
      case E::value:
        value_done();
        break;
    }
  }

 private:
  struct Frame {
    bool array;
    std::size_t index;
    std::string key;
    std::unordered_set<std::string> keys;
  };
  void value_done() {
    if (!frames_.empty() && frames_.back().array) ++frames_.back().index;
  }
  std::string path_to(const std::string& key) const {
    std::string out;
    for (std::size_t i = 0; i + 1 < frames_.size(); ++i) {
      if (!out.empty() || i) out += '.';
      out += frames_[i].array ? std::to_string(frames_[i].index) : frames_[i].key;
    }
    if (frames_.size() > 1) out += '.';
    return out + key;
  }
  std::vector<std::string>* duplicates_;
  std::vector<Frame> frames_;
};

std::expected<Value, Error> parse_text(std::string_view text, std::vector<std::string>* duplicates) {
  KeyTracker tracker(duplicates);
  // The parser itself works with an explicit stack; the bound protects whatever walks the value.
  auto bound = [&](int depth, Value::parse_event_t event, Value& parsed) {
    if ((event == Value::parse_event_t::object_start || event == Value::parse_event_t::array_start) &&
        depth >= max_depth)
      throw TooDeep{};
    if (duplicates) tracker(event, parsed);
    return true;
  };
  try {
    return Value::parse(text.begin(), text.end(), bound);
  } catch (const TooDeep&) {
    return std::unexpected(Error("recursion limit exceeded"));
  } catch (const Value::parse_error& e) {
    std::string what = e.what();
    // "[json.exception.parse_error.101] parse error at line 1, column 5: syntax error ..."
    auto colon = what.find(": ");
    std::string message = colon == std::string::npos ? what : what.substr(colon + 2);
    Error err(std::move(message));
    auto [line, column] = line_and_column(text, e.byte > 0 ? e.byte - 1 : 0);
    err.set_position(line, column + 1);
    return std::unexpected(std::move(err));
  } catch (const Value::out_of_range&) {
    // A number beyond the range of a double (1e400).
    return std::unexpected(Error("number out of range"));
  } catch (const Value::exception& e) {
    return std::unexpected(Error(e.what()));
  }
}

}  // namespace

std::expected<Value, Error> parse(std::string_view text) { return parse_text(text, nullptr); }

std::expected<Value, Error> parse(std::string_view text, std::vector<std::string>& duplicates) {
  return parse_text(text, &duplicates);
}

std::size_t depth_of(const Value& value) {
  std::size_t deepest = 0;
  std::vector<std::pair<const Value*, std::size_t>> stack{{&value, 0}};
  while (!stack.empty()) {
    auto [v, d] = stack.back();
    stack.pop_back();
    if (!v->is_structured()) continue;
    deepest = std::max(deepest, d + 1);
    for (const auto& e : *v) stack.push_back({&e, d + 1});
  }
  return deepest;
}

}  // namespace ovra::json
