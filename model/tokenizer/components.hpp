// The parts of a tokenizer pipeline, read from their JSON objects. Each throws Failure.
#pragma once

#include "model/tokenizer/pattern.hpp"
#include "model/tokenizer/tokenizer.hpp"
#include "ovra/cpp_only.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace ovra::model::tokenizer::detail {

using Json = nlohmann::json;

// Long work polls the host's cancel hook every so many steps and stops with "tokenization canceled".
void stop_if_canceled();
inline constexpr std::size_t cancel_poll_interval = 1 << 16;

// Field readers that name what is missing or mistyped.
const Json& field(const Json& obj, const char* key, std::string_view where);
std::string string_field(const Json& obj, const char* key, std::string_view where, std::optional<std::string> fallback = {});
bool bool_field(const Json& obj, const char* key, std::string_view where, std::optional<bool> fallback = {});
std::uint64_t uint_field(const Json& obj, const char* key, std::string_view where, std::optional<std::uint64_t> fallback = {});
Pattern pattern_field(const Json& obj, std::string_view where);
std::string type_of(const Json& obj, std::string_view where);
// The parts of a Sequence component, each made by `make`.
template <class Part, class Make>
std::vector<std::unique_ptr<Part>> sequence_parts(const Json& obj, const char* key, std::string_view where, Make make) {
  const Json& list = field(obj, key, where);
  if (!list.is_array()) throw Failure(std::string(where) + ": `" + key + "` must be an array");
  std::vector<std::unique_ptr<Part>> parts;
  for (auto& item : list) parts.push_back(make(item));
  return parts;
}

// Hash map with lookups by string_view.
struct StringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};
using Vocab = std::unordered_map<std::string, std::uint32_t, StringHash, std::equal_to<>>;

struct Normalizer {
  virtual ~Normalizer() = default;
  virtual void normalize(std::string& s) const = 0;
};
std::unique_ptr<Normalizer> make_normalizer(const Json& j);

// A piece of text on its way through pre-tokenization; `first` when it begins the input.
struct Piece {
  std::string text;
  bool first = false;
};

struct PreTokenizer {
  virtual ~PreTokenizer() = default;
  virtual void split(std::vector<Piece>& pieces) const = 0;
};
std::unique_ptr<PreTokenizer> make_pre_tokenizer(const Json& j);
// Metaspace's replacement character and prepend scheme ("always", "never" or "first"), shared by
// the pre-tokenizer and the decoder.
std::string metaspace_replacement(const Json& j, std::string_view where);
std::string metaspace_scheme(const Json& j, std::string_view where);

struct Model {
  virtual ~Model() = default;
  virtual void tokenize(std::string_view word, std::vector<std::uint32_t>& ids) const = 0;
  virtual std::optional<std::uint32_t> token_to_id(std::string_view token) const = 0;
  virtual const std::string* id_to_token(std::uint32_t id) const = 0;
  virtual std::size_t vocab_size() const = 0;
};
std::unique_ptr<Model> make_model(const Json& j);

struct PostProcessor {
  virtual ~PostProcessor() = default;
  virtual std::size_t added_tokens() const = 0;
  virtual void process(Encoding& e, bool add_special_tokens) const = 0;
};
std::unique_ptr<PostProcessor> make_post_processor(const Json& j);

struct Decoder {
  virtual ~Decoder() = default;
  virtual void decode_chain(std::vector<std::string>& tokens) const = 0;
};
std::unique_ptr<Decoder> make_decoder(const Json& j);

struct AddedToken {
  std::uint32_t id = 0;
  std::string content;
  bool single_word = false, lstrip = false, rstrip = false, normalized = true, special = false;
  // What decoding shows: the normalized content for a token matched after normalization, so that
  // the decoder can undo the normalization as for any other token.
  std::string shown;
};

// Leftmost-longest matching of added tokens over a byte trie.
class TokenMatcher {
 public:
  void add(std::string_view key, std::size_t token_index);
  bool empty() const noexcept { return nodes_.size() <= 1; }
  // The longest key starting at text[pos]: its length and token index, or length 0.
  std::pair<std::size_t, std::size_t> longest_at(std::string_view text, std::size_t pos) const;
  // Every key starting at text[pos], shortest first, as (length, token index).
  void prefixes_at(std::string_view text, std::size_t pos, std::vector<std::pair<std::size_t, std::size_t>>& out) const;

 private:
  struct Node {
    std::vector<std::pair<unsigned char, std::uint32_t>> next;
    std::optional<std::size_t> token;
  };
  template <class Visit>
  void walk(std::string_view text, std::size_t pos, Visit visit) const;
  std::vector<Node> nodes_{1};
};

struct Pipeline {
  std::vector<AddedToken> added;
  std::unordered_map<std::uint32_t, std::size_t> added_by_id;
  Vocab added_by_content;
  std::unordered_set<std::string, StringHash, std::equal_to<>> special_contents;
  TokenMatcher raw_matcher, normalized_matcher;

  std::unique_ptr<Normalizer> normalizer;
  std::unique_ptr<PreTokenizer> pre_tokenizer;
  std::unique_ptr<Model> model;
  std::unique_ptr<PostProcessor> post_processor;
  std::unique_ptr<Decoder> decoder;
  std::optional<TruncationParams> truncation;
  std::optional<PaddingParams> padding;

  Encoding encode(std::string_view text, bool add_special_tokens) const;
};

void pad_encodings(std::vector<Encoding>& encodings, const PaddingParams& params);

}  // namespace ovra::model::tokenizer::detail
