// Parsing JSON text with a bounded depth.
#include "json/text.hpp"

#include <format>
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

}  // namespace

std::expected<Value, Error> parse(std::string_view text) {
  // The parser itself works with an explicit stack; the bound protects whatever walks the value.
  auto bound = [](int depth, Value::parse_event_t event, Value&) {
    if ((event == Value::parse_event_t::object_start || event == Value::parse_event_t::array_start) &&
        depth >= max_depth)
      throw TooDeep{};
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
