// Patterns of a tokenizer file: a literal string or an Oniguruma regular expression, run under
// retry limits so that a hostile pattern fails instead of stalling.
#pragma once

#include "ovra/cpp_only.hpp"

#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ovra::model::tokenizer {

// The failure of a tokenizer step; turned into a TokenizerError at the API.
struct Failure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Byte ranges of a text, each flagged as a match of the pattern or not, covering the text in order.
using Matches = std::vector<std::pair<std::pair<std::size_t, std::size_t>, bool>>;

class Regex {
 public:
  explicit Regex(const std::string& pattern);
  Regex(const Regex&) = delete;
  Regex& operator=(const Regex&) = delete;
  ~Regex();
  // Successive matches as (start, end); an empty match right where the previous one ended is
  // skipped.
  std::vector<std::pair<std::size_t, std::size_t>> find_all(std::string_view text) const;

  // Limits of one search; a search beyond them fails with "pattern backtracking limit exceeded".
  static constexpr unsigned long retry_limit_in_match = 10'000'000;
  static constexpr unsigned long retry_limit_in_search = 50'000'000;

 private:
  void* regex_ = nullptr;
};

class Pattern {
 public:
  static Pattern literal(std::string s) { return Pattern(std::move(s), nullptr); }
  static Pattern regex(const std::string& s) { return Pattern(s, std::make_shared<Regex>(s)); }
  Matches find_matches(std::string_view text) const;

 private:
  Pattern(std::string s, std::shared_ptr<Regex> r) : literal_(std::move(s)), regex_(std::move(r)) {}
  std::string literal_;
  std::shared_ptr<Regex> regex_;
};

}  // namespace ovra::model::tokenizer
