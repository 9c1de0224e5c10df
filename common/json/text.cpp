// Parsing JSON text with a bounded depth.
#include "common/json/text.hpp"

#include "common/text/utf8.hpp"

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

// Builds the value from the parser's events (nlohmann's SAX interface), bounding the depth and,
// when asked, listing the keys that an object holds more than once. The library's own parser with
// a callback would do both, but after each nested value it scans the enclosing container for
// discarded entries, which makes a long array of objects quadratic.
class Builder {
 public:
  Builder(Value& root, std::vector<std::string>* duplicates) : root_(root), duplicates_(duplicates) {}

  bool null() { return put(Value()); }
  bool boolean(bool b) { return put(Value(b)); }
  bool number_integer(Value::number_integer_t v) { return put(Value(v)); }
  bool number_unsigned(Value::number_unsigned_t v) { return put(Value(v)); }
  bool number_float(Value::number_float_t v, const Value::string_t&) { return put(Value(v)); }
  bool string(Value::string_t& v) { return put(Value(std::move(v))); }
  bool binary(Value::binary_t& v) { return put(Value::binary(std::move(v))); }

  bool start_object(std::size_t) { return open(Value::object()); }
  bool start_array(std::size_t) { return open(Value::array()); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(Value::string_t& k) {
    Frame& f = frames_.back();
    f.key = std::move(k);
    // The last of duplicate keys wins: its value replaces the earlier one where put() stores it.
    if (duplicates_ && !f.keys.insert(f.key).second) duplicates_->push_back(path_to_key());
    return true;
  }

  // Thrown as it is, for parse_text to report.
  template <class Exception>
  bool parse_error(std::size_t, const std::string&, const Exception& ex) {
    throw ex;
  }

 private:
  struct Frame {
    Value* container;
    std::string key;                       // of the entry being read, in an object
    std::unordered_set<std::string> keys;  // met so far, when duplicates are listed
  };

  // Where the next value goes: the root, the end of the open array, or the open object's key.
  Value& slot() {
    if (frames_.empty()) return root_;
    Frame& f = frames_.back();
    if (f.container->is_array()) return f.container->emplace_back();
    return (*f.container)[f.key];
  }
  bool put(Value v) {
    slot() = std::move(v);
    return true;
  }
  bool open(Value empty) {
    if (frames_.size() >= static_cast<std::size_t>(max_depth)) throw TooDeep{};
    // An entry of an array or a std::map node stays where it is while its children are read.
    Value& v = slot();
    v = std::move(empty);
    frames_.push_back({&v, {}, {}});
    return true;
  }
  bool close() {
    frames_.pop_back();
    return true;
  }

  // The dotted path of the key just read: the keys and indexes of the open containers, then it.
  std::string path_to_key() const {
    std::string out;
    for (std::size_t i = 0; i + 1 < frames_.size(); ++i) {
      const Frame& f = frames_[i];
      out += f.container->is_array() ? std::to_string(f.container->size() - 1) : f.key;
      out += '.';
    }
    return out + frames_.back().key;
  }

  Value& root_;
  std::vector<std::string>* duplicates_;
  std::vector<Frame> frames_;
};

std::expected<Value, Error> parse_text(std::string_view text, std::vector<std::string>* duplicates) {
  Value root;
  Builder builder(root, duplicates);
  try {
    Value::sax_parse(text.begin(), text.end(), &builder);
    return root;
  } catch (const TooDeep&) {
    return std::unexpected(Error("recursion limit exceeded"));
  } catch (const Value::parse_error& e) {
    std::string what = e.what();
    // "[json.exception.parse_error.101] parse error at line 1, column 5: syntax error ...; last
    // read: '...'": the text read is shown as it came, and may be cut inside a character or not be
    // UTF-8 at all.
    auto colon = what.find(": ");
    Error err(text::utf8_lossy(colon == std::string::npos ? what : what.substr(colon + 2)));
    auto [line, column] = line_and_column(text, e.byte > 0 ? e.byte - 1 : 0);
    err.set_position(line, column + 1);
    return std::unexpected(std::move(err));
  } catch (const Value::out_of_range&) {
    // A number beyond the range of a double (1e400).
    return std::unexpected(Error("number out of range"));
  } catch (const Value::exception& e) {
    return std::unexpected(Error(text::utf8_lossy(e.what())));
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
