// Pre-tokenizers: how a normalized text is cut into words before the model sees them.
#include "model/tokenizer/components.hpp"
#include "model/tokenizer/text.hpp"

#include <array>

namespace ovra::model::tokenizer::detail {

namespace {

// What becomes of the matched ranges. Splitting `a-b` at `-` gives `a`, `b` when Removed; `a`,
// `-`, `b` when Isolated; `a-`, `b` when MergedWithPrevious; and `a`, `-b` when MergedWithNext.
// Contiguous acts like Isolated but keeps a run of matches together.
enum class Behavior { Removed, Isolated, MergedWithPrevious, MergedWithNext, Contiguous };

Behavior behavior_field(const Json& j, const char* key, std::string_view where, Behavior fallback) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return fallback;
  // A value that is not a string becomes empty here, matches no name and ends in the error below,
  // which then shows the JSON value itself.
  std::string b = it->is_string() ? it->get<std::string>() : "";
  if (b == "Removed") return Behavior::Removed;
  if (b == "Isolated") return Behavior::Isolated;
  if (b == "MergedWithPrevious") return Behavior::MergedWithPrevious;
  if (b == "MergedWithNext") return Behavior::MergedWithNext;
  if (b == "Contiguous") return Behavior::Contiguous;
  throw Failure(std::string(where) + ": unsupported split behavior `" + (it->is_string() ? b : it->dump()) + "`");
}

using Ranges = std::vector<std::pair<std::size_t, std::size_t>>;

// Turns flagged ranges into the byte ranges of the new pieces. The input must be in text order,
// because merging only moves an edge of the range added last.
Ranges apply_behavior(Matches matches, Behavior behavior) {
  Ranges out;
  switch (behavior) {
    case Behavior::Isolated:
      for (auto& [r, m] : matches) out.push_back(r);
      break;
    case Behavior::Removed:
      for (auto& [r, m] : matches)
        if (!m) out.push_back(r);
      break;
    case Behavior::MergedWithPrevious: {
      // Only the first match of a run joins the text before it: `a--b` gives `a-`, `-`, `b`. A
      // match at the very start has nothing to join and stands alone.
      bool previous_match = false;
      for (auto& [r, m] : matches) {
        if (m && !previous_match && !out.empty()) out.back().second = r.second;
        else out.push_back(r);
        previous_match = m;
      }
      break;
    }
    case Behavior::MergedWithNext: {
      // The mirror image of the case above, so it walks backwards and reverses the result at the
      // end: `a--b` gives `a`, `-`, `-b`.
      bool previous_match = false;
      for (auto it = matches.rbegin(); it != matches.rend(); ++it) {
        auto& [r, m] = *it;
        if (m && !previous_match && !out.empty()) out.back().first = r.first;
        else out.push_back(r);
        previous_match = m;
      }
      std::reverse(out.begin(), out.end());
      break;
    }
    case Behavior::Contiguous: {
      // Neighbours with the same flag are joined, so `a--b` gives `a`, `--`, `b`. The initial
      // false has no effect, since the first range is always pushed while `out` is empty.
      bool previous_match = false;
      for (auto& [r, m] : matches) {
        if (m == previous_match && !out.empty()) out.back().second = r.second;
        else out.push_back(r);
        previous_match = m;
      }
      break;
    }
  }
  return out;
}

// Replaces each piece by its non-empty parts.
template <class F>
void split_each(std::vector<Piece>& pieces, F ranges_of) {
  std::vector<Piece> out;
  out.reserve(pieces.size());
  for (auto& p : pieces) {
    Ranges ranges = ranges_of(p);
    // `first` passes only to a part that starts at byte 0 of a first piece. Once whitespace is
    // removed from ` a`, the remaining `a` starts at 1 and no longer counts as first, which
    // matters to Metaspace's First scheme. A piece with no non-empty part disappears.
    for (auto [b, e] : ranges)
      if (e > b) out.push_back(Piece{p.text.substr(b, e - b), p.first && b == 0});
  }
  pieces = std::move(out);
}

// Gives the same kind of result as Pattern::find_matches, but from a test on single characters.
// Each matching character is a range of its own, even next to another match; joining them is left
// to the behavior.
template <class Pred>
Matches char_matches(std::string_view s, Pred pred) {
  Matches out;
  std::size_t prev = 0;
  for (std::size_t i = 0; i < s.size();) {
    std::size_t len;
    char32_t c = text::decode_at(s, i, len);
    if (pred(c)) {
      if (prev != i) out.push_back({{prev, i}, false});
      out.push_back({{i, i + len}, true});
      prev = i + len;
    }
    i += len;
  }
  // Closes with the unmatched tail. An empty text yields one empty unmatched range, as
  // find_matches does.
  if (prev != s.size() || s.empty()) out.push_back({{prev, s.size()}, false});
  return out;
}

// Within ASCII, every visible character that is not a letter or digit counts, so `$`, `+` and `^`
// are included although Unicode classes them as symbols. `c | 0x20` folds upper case to lower, so
// one range test covers both.
bool is_bert_punctuation(char32_t c) {
  return (c < 0x80 && c > 0x20 && c < 0x7F && !((c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z'))) ||
         text::is_punctuation(c);
}

// Whitespace goes first, then each punctuation character is cut out of the words that remain: `hi,
// you` becomes `hi`, `,`, `you`.
struct BertPreTokenizer final : PreTokenizer {
  void split(std::vector<Piece>& pieces) const override {
    split_each(pieces, [](const Piece& p) { return apply_behavior(char_matches(p.text, text::is_whitespace), Behavior::Removed); });
    split_each(pieces, [](const Piece& p) { return apply_behavior(char_matches(p.text, is_bert_punctuation), Behavior::Isolated); });
  }
};

struct WhitespaceSplit final : PreTokenizer {
  void split(std::vector<Piece>& pieces) const override {
    split_each(pieces, [](const Piece& p) { return apply_behavior(char_matches(p.text, text::is_whitespace), Behavior::Removed); });
  }
};

struct Whitespace final : PreTokenizer {
  Pattern pattern = Pattern::regex(R"(\w+|[^\w\s]+)");
  void split(std::vector<Piece>& pieces) const override {
    split_each(pieces, [this](const Piece& p) {
      auto m = pattern.find_matches(p.text);
      // The pattern describes the pieces to keep, while Removed drops what is flagged. Flipping
      // the flags makes the whitespace between the matches the part that is dropped: `hey!? you`
      // gives `hey`, `!?`, `you`.
      for (auto& x : m) x.second = !x.second;
      return apply_behavior(std::move(m), Behavior::Removed);
    });
  }
};

struct Split final : PreTokenizer {
  Pattern pattern;
  Behavior behavior;
  bool invert;
  Split(Pattern p, Behavior b, bool i) : pattern(std::move(p)), behavior(b), invert(i) {}
  void split(std::vector<Piece>& pieces) const override {
    split_each(pieces, [this](const Piece& p) {
      auto m = pattern.find_matches(p.text);
      // With `invert` the pattern describes the text between separators rather than the
      // separators: `\w+` with Removed then keeps the words and drops the rest.
      if (invert)
        for (auto& x : m) x.second = !x.second;
      return apply_behavior(std::move(m), behavior);
    });
  }
};

struct Punctuation final : PreTokenizer {
  Behavior behavior;
  void split(std::vector<Piece>& pieces) const override {
    split_each(pieces, [this](const Piece& p) { return apply_behavior(char_matches(p.text, is_bert_punctuation), behavior); });
  }
};

// `a12` becomes `a`, `1`, `2` when `individual` is set, and `a`, `12` otherwise.
struct Digits final : PreTokenizer {
  bool individual;
  void split(std::vector<Piece>& pieces) const override {
    split_each(pieces, [this](const Piece& p) {
      return apply_behavior(char_matches(p.text, text::is_numeric), individual ? Behavior::Isolated : Behavior::Contiguous);
    });
  }
};

// The 256 byte values as printable characters, as GPT-2 maps them.
const std::array<std::string, 256>& byte_chars() {
  // Built on first use and shared from then on; the language makes the initialization of a local
  // static thread-safe.
  static const std::array<std::string, 256> table = [] {
    std::array<std::string, 256> t;
    int n = 0;
    for (int b = 0; b < 256; ++b) {
      // Bytes in these ranges keep their own code point; the other 68 take U+0100 onwards in byte
      // order. Space is preceded by 32 of them, so it becomes 256 + 32 = U+0120. No two bytes
      // share a character, so the mapping can be undone.
      bool printable = (b >= 33 && b <= 126) || (b >= 161 && b <= 172) || (b >= 174 && b <= 255);
      char32_t c = printable ? static_cast<char32_t>(b) : static_cast<char32_t>(256 + n++);
      text::append_utf8(t[static_cast<std::size_t>(b)], c);
    }
    return t;
  }();
  return table;
}

struct ByteLevel final : PreTokenizer {
  bool add_prefix_space, use_regex;
  // A word takes one space before it along, so `hello world` gives `hello` and ` world`.
  // `\s+(?!\S)` leaves the last space of a run to the word that follows: `a  b` splits into `a`,
  // one space, and ` b`.
  Pattern pattern = Pattern::regex(R"('s|'t|'re|'ve|'m|'ll|'d| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+)");
  void split(std::vector<Piece>& pieces) const override {
    // Applies to every piece, whatever its `first` flag, and also to an empty one.
    for (auto& p : pieces)
      if (add_prefix_space && (p.text.empty() || p.text[0] != ' ')) p.text.insert(0, " ");
    if (use_regex)
      split_each(pieces, [this](const Piece& p) { return apply_behavior(pattern.find_matches(p.text), Behavior::Isolated); });
    // The mapping has to come last, because the expression above needs real spaces and letters. It
    // works on bytes, so U+00E9 (C3 A9) turns into two characters. Each mapped character takes at
    // most two bytes, hence the doubled reserve.
    auto& table = byte_chars();
    for (auto& p : pieces) {
      std::string mapped;
      mapped.reserve(p.text.size() * 2);
      for (char ch : p.text) mapped += table[static_cast<unsigned char>(ch)];
      p.text = std::move(mapped);
    }
  }
};

enum class PrependScheme { Always, Never, First };

struct Metaspace final : PreTokenizer {
  std::string replacement;
  PrependScheme scheme;
  bool split_on_replacement;
  void split(std::vector<Piece>& pieces) const override {
    for (auto& p : pieces) {
      std::string out;
      out.reserve(p.text.size());
      for (char ch : p.text) {
        if (ch == ' ') out += replacement;
        else out.push_back(ch);
      }
      // Keeps the marker from being doubled: a text that began with a space already starts with it
      // after the loop above. Under First, only the piece still flagged as the start of the text
      // gets one.
      bool starts = out.compare(0, replacement.size(), replacement) == 0;
      if (!starts && (scheme == PrependScheme::Always || (scheme == PrependScheme::First && p.first)))
        out.insert(0, replacement);
      p.text = std::move(out);
    }
    if (split_on_replacement) {
      // Cuts before each marker and leaves it on the word it introduces, so `a b` under Always
      // becomes two pieces, each led by its marker.
      Pattern lit = Pattern::literal(replacement);
      split_each(pieces, [&](const Piece& p) { return apply_behavior(lit.find_matches(p.text), Behavior::MergedWithNext); });
    }
  }
};

// Each part splits the pieces left by the one before, so the order in the file matters.
struct Sequence final : PreTokenizer {
  std::vector<std::unique_ptr<PreTokenizer>> parts;
  void split(std::vector<Piece>& pieces) const override {
    for (auto& p : parts) p->split(pieces);
  }
};

}  // namespace

std::string metaspace_replacement(const Json& j, std::string_view where) {
  std::string r = string_field(j, "replacement", where, "\xE2\x96\x81");
  // The comma expression decodes the first character only to obtain its length; if that is not the
  // whole string, there is more than one code point. The emptiness and UTF-8 tests come first, so
  // decode_at gets valid, non-empty input.
  std::size_t len = 0;
  if (r.empty() || !text::valid_utf8(r) || (text::decode_at(r, 0, len), len != r.size()))
    throw Failure(std::string(where) + ": `replacement` must be one character");
  return r;
}

// `prepend_scheme` wins when both keys are present; `add_prefix_space` counts only in its absence,
// and with neither the result is `always`.
std::string metaspace_scheme(const Json& j, std::string_view where) {
  // Files written before prepend schemes existed say `add_prefix_space`.
  std::string scheme = j.contains("prepend_scheme") || !j.contains("add_prefix_space")
                           ? string_field(j, "prepend_scheme", where, "always")
                           : (bool_field(j, "add_prefix_space", where) ? "always" : "never");
  if (scheme != "always" && scheme != "never" && scheme != "first")
    throw Failure(std::string(where) + ": unsupported prepend_scheme `" + scheme + "`");
  return scheme;
}

std::unique_ptr<PreTokenizer> make_pre_tokenizer(const Json& j) {
  std::string type = type_of(j, "pre-tokenizer");
  std::string where = "pre-tokenizer " + type;
  if (type == "BertPreTokenizer") return std::make_unique<BertPreTokenizer>();
  if (type == "Whitespace") return std::make_unique<Whitespace>();
  if (type == "WhitespaceSplit") return std::make_unique<WhitespaceSplit>();
  if (type == "Split")
    return std::make_unique<Split>(pattern_field(j, where), behavior_field(j, "behavior", where, Behavior::Removed),
                                   bool_field(j, "invert", where, false));
  if (type == "Punctuation") {
    // The plain members of these classes have no initial values, so each branch must set all of
    // them before returning.
    auto p = std::make_unique<Punctuation>();
    p->behavior = behavior_field(j, "behavior", where, Behavior::Isolated);
    return p;
  }
  if (type == "Digits") {
    auto p = std::make_unique<Digits>();
    p->individual = bool_field(j, "individual_digits", where, false);
    return p;
  }
  if (type == "ByteLevel") {
    auto p = std::make_unique<ByteLevel>();
    p->add_prefix_space = bool_field(j, "add_prefix_space", where, true);
    p->use_regex = bool_field(j, "use_regex", where, true);
    return p;
  }
  if (type == "Metaspace") {
    auto p = std::make_unique<Metaspace>();
    p->replacement = metaspace_replacement(j, where);
    std::string scheme = metaspace_scheme(j, where);
    // metaspace_scheme has refused any other name, so the last branch can only mean `first`.
    p->scheme = scheme == "always" ? PrependScheme::Always : scheme == "never" ? PrependScheme::Never : PrependScheme::First;
    p->split_on_replacement = bool_field(j, "split", where, true);
    return p;
  }
  if (type == "Sequence") {
    auto p = std::make_unique<Sequence>();
    // Hands this function on as the factory for the parts, so a sequence may contain further
    // sequences.
    p->parts = sequence_parts<PreTokenizer>(j, "pretokenizers", where, make_pre_tokenizer);
    return p;
  }
  throw Failure("unsupported pre-tokenizer `" + type + "`");
}

}  // namespace ovra::model::tokenizer::detail
