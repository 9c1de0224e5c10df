// Normalizers: Unicode forms, case, accents, replacements and SentencePiece's precompiled map.
#include "model/tokenizer/components.hpp"
#include "model/tokenizer/text.hpp"

namespace ovra::model::tokenizer::detail {

namespace {

// Copies the source bytes of each kept character rather than encoding it again, so whatever `keep`
// accepts comes out byte for byte as it went in. Both accent filters below run through it.
template <class Keep>
std::string filter_chars(std::string_view s, Keep keep) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    std::size_t len;
    char32_t c = text::decode_at(s, i, len);
    if (keep(c)) out.append(s.substr(i, len));
    i += len;
  }
  return out;
}

// Covers the CJK ideograph blocks only. Kana and Hangul lie outside these ranges, so U+3042
// returns false and gets no spaces around it.
bool is_chinese_char(char32_t c) {
  return (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x20000 && c <= 0x2A6DF) ||
         (c >= 0x2A700 && c <= 0x2B73F) || (c >= 0x2B740 && c <= 0x2B81F) || (c >= 0x2B920 && c <= 0x2CEAF) ||
         (c >= 0xF900 && c <= 0xFAFF) || (c >= 0x2F800 && c <= 0x2FA1F);
}

// Runs up to four steps in a fixed order, each on the output of the one before. The flags have no
// initial values, so whoever builds the object has to set all four, as make_normalizer does.
struct BertNormalizer final : Normalizer {
  bool clean_text, handle_chinese_chars, strip_accents, lowercase;
  void normalize(std::string& s) const override {
    if (clean_text) {
      std::string out;
      out.reserve(s.size());
      for (std::size_t i = 0; i < s.size();) {
        std::size_t len;
        char32_t c = text::decode_at(s, i, len);
        i += len;
        // Tab, newline and carriage return are exempted here so that they reach the whitespace
        // test below and become spaces. Counted as control characters they would vanish and glue
        // two words together.
        bool control = c != '\t' && c != '\n' && c != '\r' && text::is_other(c);
        if (c == 0 || c == 0xFFFD || control) continue;
        if (c == '\t' || c == '\n' || c == '\r' || text::is_whitespace(c)) out.push_back(' ');
        else text::append_utf8(out, c);
      }
      s = std::move(out);
    }
    // Puts a space on both sides of each ideograph so that a later whitespace split makes it a
    // word of its own. The spaces of neighbours are not merged: two ideographs in a row end up
    // with two spaces between them.
    if (handle_chinese_chars) {
      std::string out;
      out.reserve(s.size());
      for (std::size_t i = 0; i < s.size();) {
        std::size_t len;
        char32_t c = text::decode_at(s, i, len);
        if (is_chinese_char(c)) {
          out.push_back(' ');
          out.append(s, i, len);
          out.push_back(' ');
        } else {
          out.append(s, i, len);
        }
        i += len;
      }
      s = std::move(out);
    }
    // Decomposition has to come first: U+00E9 becomes `e` plus U+0301, and only then is there a
    // separate mark to drop. The result is not composed again, so the other characters stay in
    // their NFD form. The decomposed temporary lives until the end of the statement, which keeps
    // the view passed to filter_chars valid.
    if (strip_accents)
      s = filter_chars(text::normalize(s, text::Form::NFD), [](char32_t c) { return !text::is_mark_nonspacing(c); });
    if (lowercase) s = text::lowercase(s);
  }
};

struct FormNormalizer final : Normalizer {
  text::Form form;
  explicit FormNormalizer(text::Form f) : form(f) {}
  void normalize(std::string& s) const override { s = text::normalize(s, form); }
};

struct Lowercase final : Normalizer {
  void normalize(std::string& s) const override { s = text::lowercase(s); }
};

// Does not decompose first, unlike the accent step of BertNormalizer, so a precomposed U+00E9
// passes through unchanged. To strip such accents, an NFD or NFKD step has to run earlier in the
// sequence. The test is also the wider is_mark, not just nonspacing marks.
struct StripAccents final : Normalizer {
  void normalize(std::string& s) const override {
    s = filter_chars(s, [](char32_t c) { return !text::is_mark(c); });
  }
};

struct Strip final : Normalizer {
  bool left, right;
  void normalize(std::string& s) const override {
    // Byte offsets of the part that stays. If the text is all whitespace and `left` is set, b
    // reaches e, the right-hand loop does not run and the result is empty.
    std::size_t b = 0, e = s.size();
    if (left)
      while (b < e) {
        std::size_t len;
        if (!text::is_whitespace(text::decode_at(s, b, len))) break;
        b += len;
      }
    if (right)
      while (e > b) {
        // Steps back over UTF-8 continuation bytes (10xxxxxx) to the lead byte, since decode_at
        // must start on a character. For a trailing U+3000 (E3 80 80) k moves from the last byte
        // back two to E3. Stopping at b keeps the scan out of what the left side has already
        // trimmed.
        std::size_t k = e - 1;
        while (k > b && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80) --k;
        std::size_t len;
        if (!text::is_whitespace(text::decode_at(s, k, len))) break;
        e = k;
      }
    s = s.substr(b, e - b);
  }
};

struct Replace final : Normalizer {
  Pattern pattern;
  std::string content;
  Replace(Pattern p, std::string c) : pattern(std::move(p)), content(std::move(c)) {}
  void normalize(std::string& s) const override {
    auto matches = pattern.find_matches(s);
    std::string out;
    out.reserve(s.size());
    // The ranges cover the whole text in order, so copying the unmatched ones and writing
    // `content` for the others rebuilds it completely. `content` is inserted as it stands, with no
    // group references expanded. An empty text yields a single unmatched range and stays empty,
    // even for a pattern that can match nothing.
    for (auto& [range, is_match] : matches) {
      if (is_match) out += content;
      else out.append(s, range.first, range.second - range.first);
    }
    s = std::move(out);
  }
};

struct Prepend final : Normalizer {
  std::string prepend;
  void normalize(std::string& s) const override {
    // An empty text stays empty instead of turning into a lone prefix. A text that already begins
    // with the prefix still gets another one.
    if (!s.empty()) s.insert(0, prepend);
  }
};

// Applies its parts in list order to the same string. With no parts it leaves the text alone, and
// make_normalizer relies on that for a null charsmap.
struct Sequence final : Normalizer {
  std::vector<std::unique_ptr<Normalizer>> parts;
  void normalize(std::string& s) const override {
    for (auto& p : parts) p->normalize(s);
  }
};

// SentencePiece's compiled normalization rules: a darts-clone double-array trie over UTF-8 keys
// whose values index NUL-terminated replacements in a string pool.
struct Precompiled final : Normalizer {
  // The trie's nodes; units[0] is the root, and the constructor guarantees that it exists.
  std::vector<std::uint32_t> units;
  std::string pool;

  static std::string base64_decode(std::string_view in) {
    auto value = [](char c) -> int {
      if (c >= 'A' && c <= 'Z') return c - 'A';
      if (c >= 'a' && c <= 'z') return c - 'a' + 26;
      if (c >= '0' && c <= '9') return c - '0' + 52;
      if (c == '+') return 62;
      if (c == '/') return 63;
      return -1;
    };
    std::string out;
    // Collects six bits per character and emits a byte as soon as eight are there. For `QQ==` both
    // characters give 16, so acc is 16 * 64 + 16 = 1040 with 12 bits; shifting right by 4 yields
    // 65, the letter `A`. The 4 bits left over at the `=` are dropped. Older bits shifted out of
    // the top of acc have already been written.
    std::uint32_t acc = 0;
    int bits = 0;
    for (char c : in) {
      if (c == '=') break;
      int v = value(c);
      if (v < 0) throw Failure("Precompiled: precompiled_charsmap is not valid base64");
      acc = (acc << 6) | static_cast<std::uint32_t>(v);
      bits += 6;
      if (bits >= 8) {
        bits -= 8;
        out.push_back(static_cast<char>((acc >> bits) & 0xFF));
      }
    }
    return out;
  }

  // Expected layout: a 4-byte little-endian trie size in bytes, the trie as 4-byte little-endian
  // units, then the string pool up to the end. Building the numbers by shifts makes the result
  // independent of the host's byte order.
  explicit Precompiled(std::string_view b64) {
    std::string bytes = base64_decode(b64);
    if (bytes.size() < 4) throw Failure("Precompiled: precompiled_charsmap is too short");
    std::uint32_t trie_size = 0;
    for (int k = 0; k < 4; ++k) trie_size |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[k])) << (8 * k);
    // The subtraction cannot wrap, because shorter inputs were refused above. Together the two
    // tests ensure that the loop below reads whole units inside `bytes`.
    if (trie_size % 4 != 0 || trie_size > bytes.size() - 4)
      throw Failure("Precompiled: precompiled_charsmap has an invalid trie size");
    units.resize(trie_size / 4);
    for (std::size_t u = 0; u < units.size(); ++u) {
      std::uint32_t v = 0;
      for (int k = 0; k < 4; ++k) v |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[4 + u * 4 + k])) << (8 * k);
      units[u] = v;
    }
    pool = bytes.substr(4 + trie_size);
    // transform reads units[0] without a check, so an empty trie must not get past this point.
    if (units.empty()) throw Failure("Precompiled: precompiled_charsmap has an empty trie");
    if (!text::valid_utf8(pool)) throw Failure("Precompiled: precompiled_charsmap holds replacements that are not UTF-8");
  }

  // Distance to a node's children, held in the upper 22 bits. Bit 9 scales it by 256, since (1 <<
  // 9) >> 6 is a shift of 8: 0x400 gives 1, while 0x600 gives 1 << 8 = 256.
  static std::uint32_t offset(std::uint32_t u) { return (u >> 10) << ((u & (1u << 9)) >> 6); }
  static bool has_leaf(std::uint32_t u) { return (u >> 8) & 1; }
  static std::uint32_t value(std::uint32_t u) { return u & ((1u << 31) - 1); }
  // Keeps bit 31 next to the label byte, so a unit with that bit set can never compare equal to an
  // input byte and be taken for a child.
  static std::uint32_t label(std::uint32_t u) { return u & ((1u << 31) | 0xFF); }

  // The replacement of the first (shortest) key that prefixes `chunk`.
  std::optional<std::string_view> transform(std::string_view chunk) const {
    std::size_t pos = 0;
    std::uint32_t unit = units[0];
    pos ^= offset(unit);
    for (char ch : chunk) {
      auto c = static_cast<unsigned char>(ch);
      // After the offset is applied, pos already points at the slot for byte 0, which is where a
      // node's value sits. A NUL in the text must therefore not be followed as if it were a child.
      if (c == 0) break;
      pos ^= c;
      // Offsets come from the file, so each computed index is checked before the unit is read; an
      // index out of range counts as no match.
      if (pos >= units.size()) return std::nullopt;
      unit = units[pos];
      if (label(unit) != c) return std::nullopt;
      pos ^= offset(unit);
      if (pos >= units.size()) return std::nullopt;
      if (has_leaf(unit)) {
        std::size_t index = value(units[pos]);
        if (index >= pool.size()) return std::nullopt;
        // Replacements end at a NUL, except that the last one may run to the end of the pool. An
        // empty replacement is still a match and deletes the text, which is why the result is an
        // optional. The view points into `pool` and is valid only as long as this object.
        std::size_t end = pool.find('\0', index);
        if (end == std::string::npos) end = pool.size();
        auto replacement = std::string_view(pool).substr(index, end - index);
        // An index into the middle of a character would put broken UTF-8 into the text.
        if (!text::valid_utf8(replacement)) throw Failure("Precompiled: a replacement starts inside a character");
        return replacement;
      }
    }
    return std::nullopt;
  }

  void normalize(std::string& s) const override {
    std::string out;
    out.reserve(s.size());
    auto bounds = text::grapheme_bounds(s);
    for (std::size_t g = 0; g + 1 < bounds.size(); ++g) {
      std::string_view grapheme = std::string_view(s).substr(bounds[g], bounds[g + 1] - bounds[g]);
      // A short grapheme is looked up whole first, so that a rule for a base letter plus its mark
      // (`e` with U+0301 is 3 bytes) can apply. A hit replaces the entire grapheme, even if the
      // key covered only its first bytes. Longer graphemes, and those without a hit, go character
      // by character below.
      if (grapheme.size() < 6) {
        if (auto norm = transform(grapheme)) {
          out += *norm;
          continue;
        }
      }
      for (std::size_t i = 0; i < grapheme.size();) {
        std::size_t len;
        text::decode_at(grapheme, i, len);
        auto part = grapheme.substr(i, len);
        if (auto norm = transform(part)) out += *norm;
        else out += part;
        i += len;
      }
    }
    s = std::move(out);
  }
};

}  // namespace

// Chooses the class by the `type` field and fills in its options; `where` names the component in
// error messages.
std::unique_ptr<Normalizer> make_normalizer(const Json& j) {
  std::string type = type_of(j, "normalizer");
  std::string where = "normalizer " + type;
  if (type == "BertNormalizer") {
    auto n = std::make_unique<BertNormalizer>();
    n->clean_text = bool_field(j, "clean_text", where, true);
    n->handle_chinese_chars = bool_field(j, "handle_chinese_chars", where, true);
    n->lowercase = bool_field(j, "lowercase", where, true);
    // An absent or null strip_accents follows `lowercase`, which therefore has to be read first:
    // with `lowercase` false and no strip_accents, accents are kept.
    auto sa = j.find("strip_accents");
    n->strip_accents = (sa == j.end() || sa->is_null()) ? n->lowercase : bool_field(j, "strip_accents", where);
    return n;
  }
  if (type == "NFC") return std::make_unique<FormNormalizer>(text::Form::NFC);
  if (type == "NFD") return std::make_unique<FormNormalizer>(text::Form::NFD);
  if (type == "NFKC") return std::make_unique<FormNormalizer>(text::Form::NFKC);
  if (type == "NFKD") return std::make_unique<FormNormalizer>(text::Form::NFKD);
  if (type == "Lowercase") return std::make_unique<Lowercase>();
  if (type == "StripAccents") return std::make_unique<StripAccents>();
  if (type == "Strip") {
    auto n = std::make_unique<Strip>();
    n->left = bool_field(j, "strip_left", where, true);
    n->right = bool_field(j, "strip_right", where, true);
    return n;
  }
  if (type == "Replace") {
    return std::make_unique<Replace>(pattern_field(j, where), string_field(j, "content", where));
  }
  if (type == "Prepend") {
    auto n = std::make_unique<Prepend>();
    n->prepend = string_field(j, "prepend", where);
    return n;
  }
  if (type == "Precompiled") {
    const Json& map = field(j, "precompiled_charsmap", where);
    if (map.is_null()) return std::make_unique<Sequence>();
    if (!map.is_string()) throw Failure(where + ": `precompiled_charsmap` must be a string");
    return std::make_unique<Precompiled>(map.get_ref<const std::string&>());
  }
  if (type == "Sequence") {
    auto n = std::make_unique<Sequence>();
    // Passes this function on as the factory for the parts, so sequences can be nested.
    n->parts = sequence_parts<Normalizer>(j, "normalizers", where, make_normalizer);
    return n;
  }
  throw Failure("unsupported normalizer `" + type + "`");
}

}  // namespace ovra::model::tokenizer::detail
