// Post-processors (the special tokens around a sequence) and decoders (ids back to text).
#include "model/tokenizer/components.hpp"
#include "model/tokenizer/text.hpp"

namespace ovra::model::tokenizer::detail {

namespace {

// Reads a two-element array such as ["[SEP]", 102]. The token text has to be a string, yet the
// callers here take only `.second`, the id.
std::pair<std::string, std::uint32_t> token_pair(const Json& j, const char* key, std::string_view where) {
  const Json& v = field(j, key, where);
  if (!v.is_array() || v.size() != 2 || !v[0].is_string() || !v[1].is_number_unsigned())
    throw Failure(std::string(where) + ": `" + key + "` must be [token, id]");
  return {v[0].get<std::string>(), v[1].get<std::uint32_t>()};
}

// Inserts `ids` before position `at` in all four vectors, so they stay equally long and index k
// means the same token in each. The new entries are attended to (1) and marked as special (1).
// `at` must not exceed the current length, and it is passed by value, so it stays the old length
// while the vectors grow.
void add_special(Encoding& e, std::size_t at, std::span<const std::uint32_t> ids, std::uint32_t type_id) {
  e.ids.insert(e.ids.begin() + static_cast<long>(at), ids.begin(), ids.end());
  e.type_ids.insert(e.type_ids.begin() + static_cast<long>(at), ids.size(), type_id);
  e.attention_mask.insert(e.attention_mask.begin() + static_cast<long>(at), ids.size(), 1);
  e.special_tokens_mask.insert(e.special_tokens_mask.begin() + static_cast<long>(at), ids.size(), 1);
}

// [CLS] A [SEP] (BERT) and <s> A </s> (RoBERTa) are the same shape for one sequence.
struct Surround final : PostProcessor {
  // The constructor sets neither id; make_post_processor fills in both before it hands the object
  // out.
  std::uint32_t cls, sep;
  // Pipeline::encode subtracts this from the truncation length, so it must equal the number of ids
  // that process() inserts.
  std::size_t added_tokens() const override { return 2; }
  void process(Encoding& e, bool add) const override {
    if (!add) return;
    // Only this branch resets the type ids; with `add` false the encoding is left exactly as it
    // came.
    std::fill(e.type_ids.begin(), e.type_ids.end(), 0);
    std::uint32_t c[] = {cls}, s[] = {sep};
    add_special(e, 0, c, 0);
    // The size is read after `cls` went in, so `sep` lands behind the text: three ids become four,
    // then `sep` is inserted at 4 and the length is 5.
    add_special(e, e.ids.size(), s, 0);
  }
};

// Rebuilds the encoding from an ordered list of pieces, each being either the whole text or a
// fixed run of special ids.
struct Template final : PostProcessor {
  struct Item {
    // True for the place where the text goes; `ids` is then empty and only `type_id` counts.
    bool sequence;
    std::vector<std::uint32_t> ids;
    std::uint32_t type_id;
  };
  std::vector<Item> items;
  // Counts only the special pieces, since the text's own ids are not an addition. A template of
  // one special id, the text and two special ids gives 3.
  std::size_t added_tokens() const override {
    std::size_t n = 0;
    for (auto& i : items)
      if (!i.sequence) n += i.ids.size();
    return n;
  }
  // Runs the pieces even when `add` is false: the special ones are then skipped, but the text
  // still receives the type id of its piece.
  void process(Encoding& e, bool add) const override {
    Encoding out;
    for (auto& item : items) {
      if (item.sequence) {
        // The text is copied and not moved out, because a later piece may be a sequence too and
        // would read `e` again.
        out.ids.insert(out.ids.end(), e.ids.begin(), e.ids.end());
        out.type_ids.insert(out.type_ids.end(), e.ids.size(), item.type_id);
        out.attention_mask.insert(out.attention_mask.end(), e.attention_mask.begin(), e.attention_mask.end());
        out.special_tokens_mask.insert(out.special_tokens_mask.end(), e.special_tokens_mask.begin(), e.special_tokens_mask.end());
      } else if (add) {
        // Inserting at the current size of `out` appends, so the specials keep their place in the
        // template.
        add_special(out, out.ids.size(), item.ids, item.type_id);
      }
    }
    // `e` is replaced only after the last piece, as the loop reads from it until then.
    e = std::move(out);
  }
};

struct NoOp final : PostProcessor {
  std::size_t added_tokens() const override { return 0; }
  void process(Encoding&, bool) const override {}
};

// Runs its parts in order on the same encoding, so a later part sees the tokens that earlier parts
// put in, and may rewrite their type ids.
struct SequenceProcessor final : PostProcessor {
  std::vector<std::unique_ptr<PostProcessor>> parts;
  // The sum matches what the parts insert together, as each of them receives the same `add` flag.
  std::size_t added_tokens() const override {
    std::size_t n = 0;
    for (auto& p : parts) n += p->added_tokens();
    return n;
  }
  void process(Encoding& e, bool add) const override {
    for (auto& p : parts) p->process(e, add);
  }
};

// Turns the `single` list into Template items and resolves each special token to its ids at load
// time, so process() needs no lookup and a bad name fails while loading.
std::unique_ptr<Template> make_template(const Json& j, std::string_view where) {
  auto t = std::make_unique<Template>();
  const Json& specials = field(j, "special_tokens", where);
  const Json& single = field(j, "single", where);
  if (!single.is_array()) throw Failure(std::string(where) + ": `single` must be an array");
  for (auto& piece : single) {
    if (auto s = piece.find("Sequence"); s != piece.end()) {
      std::string id = string_field(*s, "id", where);
      // The name is checked but not kept: process() receives one encoding, and either name stands
      // for it.
      if (id != "A" && id != "B") throw Failure(std::string(where) + ": unknown sequence `" + id + "`");
      t->items.push_back({true, {}, static_cast<std::uint32_t>(uint_field(*s, "type_id", where, 0))});
    } else if (auto sp = piece.find("SpecialToken"); sp != piece.end()) {
      std::string id = string_field(*sp, "id", where);
      // When `special_tokens` is not an object, the iterator is set to end(), so the next line
      // reports a missing token instead of looking one up.
      auto entry = specials.is_object() ? specials.find(id) : specials.end();
      if (entry == specials.end()) throw Failure(std::string(where) + ": missing special token `" + id + "`");
      const Json& ids = field(*entry, "ids", where);
      if (!ids.is_array()) throw Failure(std::string(where) + ": the ids of `" + id + "` must be an array");
      // The type id comes from the piece, not from the `special_tokens` entry, so one token can
      // carry different type ids at different places.
      Template::Item item{false, {}, static_cast<std::uint32_t>(uint_field(*sp, "type_id", where, 0))};
      for (auto& x : ids) {
        if (!x.is_number_unsigned()) throw Failure(std::string(where) + ": the ids of `" + id + "` must be token ids");
        // One special token may stand for several ids; they are kept in the order of the file.
        item.ids.push_back(x.get<std::uint32_t>());
      }
      t->items.push_back(std::move(item));
    } else {
      throw Failure(std::string(where) + ": a template piece must be a Sequence or a SpecialToken");
    }
  }
  return t;
}

}  // namespace

// Picks the implementation by `type`, and throws Failure for a type it does not know, so an
// unsupported file fails at load and not at the first text.
std::unique_ptr<PostProcessor> make_post_processor(const Json& j) {
  std::string type = type_of(j, "post-processor");
  std::string where = "post-processor " + type;
  if (type == "BertProcessing" || type == "RobertaProcessing") {
    auto p = std::make_unique<Surround>();
    p->sep = token_pair(j, "sep", where).second;
    p->cls = token_pair(j, "cls", where).second;
    return p;
  }
  if (type == "TemplateProcessing") return make_template(j, where);
  // This type is accepted but leaves ids, masks and type ids as they are.
  if (type == "ByteLevel") return std::make_unique<NoOp>();
  if (type == "Sequence") {
    auto p = std::make_unique<SequenceProcessor>();
    // Passes itself as the factory for the parts, so sequences may be nested.
    p->parts = sequence_parts<PostProcessor>(j, "processors", where, make_post_processor);
    return p;
  }
  throw Failure("unsupported post-processor `" + type + "`");
}

namespace {

// Replaces from left to right without overlap and does not scan inserted text again: "aaa" with
// "aa" to "b" gives "ba".
std::string replace_all(std::string_view s, std::string_view from, std::string_view to) {
  std::string out;
  // An empty `from` would match at `prev` again and again without moving forward, so the loop
  // would not end.
  if (from.empty()) return std::string(s);
  std::size_t prev = 0;
  for (std::size_t pos = s.find(from); pos != std::string_view::npos; pos = s.find(from, prev)) {
    out.append(s.substr(prev, pos - prev));
    out.append(to);
    prev = pos + from.size();
  }
  out.append(s.substr(prev));
  return out;
}

// Joins word pieces: a token that starts with the prefix is glued to the one before it, and
// another token gets a blank in front. With the prefix "##", "play", "##ing", "it" become "play",
// "ing", " it".
struct WordPieceDecoder final : Decoder {
  std::string prefix;
  bool cleanup;
  void decode_chain(std::vector<std::string>& tokens) const override {
    for (std::size_t i = 0; i < tokens.size(); ++i) {
      auto& t = tokens[i];
      // The first token gets no blank and keeps its prefix if it has one, as there is nothing
      // before it to join.
      if (i != 0) {
        if (t.starts_with(prefix)) t = replace_first(t);
        else t.insert(0, " ");
      }
      // Must come after the blank was inserted, since the rules look for it: the token "," has
      // become " ," and is now cut back to ",". The rules run in order, each on the result of the
      // one before, and see one token at a time.
      if (cleanup) {
        static const std::pair<const char*, const char*> rules[] = {
            {" .", "."},     {" ?", "?"},         {" !", "!"},    {" ,", ","},    {" ' ", "'"},  {" n't", "n't"},
            {" 'm", "'m"},   {" do not", " don't"}, {" 's", "'s"}, {" 've", "'ve"}, {" 're", "'re"}};
        for (auto [from, to] : rules) t = replace_all(t, from, to);
      }
    }
  }
  // The first occurrence of the prefix, wherever it is, goes.
  std::string replace_first(const std::string& t) const {
    std::string out = t;
    // The caller has checked that `t` starts with the prefix, so find() returns 0 here and not
    // npos, on which erase would throw.
    out.erase(t.find(prefix), prefix.size());
    return out;
  }
};

// Maps the characters of the byte-level alphabet back to bytes. Printable bytes stand for
// themselves, and the other 68 take the code points from 256 up in byte order: bytes 0 to 32 come
// first, so the blank (32) is 256 + 32 = 288, U+0120. No two bytes share a character. The table is
// built once, on first use.
const std::unordered_map<std::string, unsigned char>& char_bytes() {
  static const auto table = [] {
    std::unordered_map<std::string, unsigned char> t;
    int n = 0;
    for (int b = 0; b < 256; ++b) {
      bool printable = (b >= 33 && b <= 126) || (b >= 161 && b <= 172) || (b >= 174 && b <= 255);
      std::string c;
      text::append_utf8(c, printable ? static_cast<char32_t>(b) : static_cast<char32_t>(256 + n++));
      t.emplace(c, static_cast<unsigned char>(b));
    }
    return t;
  }();
  return table;
}

struct ByteLevelDecoder final : Decoder {
  void decode_chain(std::vector<std::string>& tokens) const override {
    auto& table = char_bytes();
    // Bytes of all tokens are gathered before any conversion, because one character can be split
    // over two tokens and neither half is valid UTF-8 alone.
    std::string bytes;
    for (auto& t : tokens) {
      std::string mine;
      bool all = true;
      for (std::size_t i = 0; i < t.size();) {
        std::size_t len;
        // Only the length matters here; it cuts one whole character out of the token for the
        // lookup.
        text::decode_at(t, i, len);
        auto it = table.find(t.substr(i, len));
        if (it == table.end()) {
          all = false;
          break;
        }
        mine.push_back(static_cast<char>(it->second));
        i += len;
      }
      // A token with even one character outside the table, such as an added token holding a plain
      // blank, is taken over unchanged as a whole; the bytes mapped so far are dropped.
      bytes += all ? mine : t;
    }
    // The list shrinks to a single string, even if it was empty, so a decoder later in a sequence
    // sees one token.
    tokens.assign(1, text::from_utf8_lossy(bytes));
  }
};

// Turns the replacement character back into blanks. With "▁" and `prepend` set, "▁Hello", "▁world"
// become "Hello", " world".
struct MetaspaceDecoder final : Decoder {
  std::string replacement;
  bool prepend;
  void decode_chain(std::vector<std::string>& tokens) const override {
    // In the first token every replacement goes when a blank was prepended, not only the first.
    for (std::size_t i = 0; i < tokens.size(); ++i)
      tokens[i] = replace_all(tokens[i], replacement, i == 0 && prepend ? "" : " ");
  }
};

struct BpeDecoder final : Decoder {
  std::string suffix;
  void decode_chain(std::vector<std::string>& tokens) const override {
    // The suffix marks the end of a word, so it becomes a blank except in the last token, where
    // the text would otherwise end in one: "lo", "w</w>", "er</w>" give "lo", "w ", "er".
    for (std::size_t i = 0; i < tokens.size(); ++i) tokens[i] = replace_all(tokens[i], suffix, i + 1 == tokens.size() ? "" : " ");
  }
};

struct ReplaceDecoder final : Decoder {
  Pattern pattern;
  std::string content;
  ReplaceDecoder(Pattern p, std::string c) : pattern(std::move(p)), content(std::move(c)) {}
  void decode_chain(std::vector<std::string>& tokens) const override {
    for (auto& t : tokens) {
      std::string out;
      // find_matches yields ranges with a flag: matched ones become `content`, the gaps between
      // them are copied. `r` holds start and stop, hence the subtraction for the length.
      for (auto& [r, m] : pattern.find_matches(t)) {
        if (m) out += content;
        else out.append(t, r.first, r.second - r.first);
      }
      t = std::move(out);
    }
  }
};

struct ByteFallbackDecoder final : Decoder {
  static std::optional<unsigned char> byte_of(const std::string& t) {
    // The accepted form is exactly six characters, such as "<0xE2>"; the digits sit at 3 and 4,
    // giving 14 * 16 + 2 = 226.
    if (t.size() != 6 || !t.starts_with("<0x") || t[5] != '>') return std::nullopt;
    auto hex = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      return -1;
    };
    int h = hex(t[3]), l = hex(t[4]);
    if (h < 0 || l < 0) return std::nullopt;
    return static_cast<unsigned char>(h * 16 + l);
  }
  void decode_chain(std::vector<std::string>& tokens) const override {
    std::vector<std::string> out;
    // Bytes of consecutive byte tokens collect here until another kind of token, or the end, shows
    // that the run is complete.
    std::string pending;
    auto flush = [&] {
      if (pending.empty()) return;
      // "<0xE2>", "<0x82>", "<0xAC>" form one valid token, the euro sign. An invalid run gives one
      // U+FFFD for each byte, valid parts included, so the first two alone give two.
      if (text::valid_utf8(pending)) out.push_back(pending);
      else
        for (std::size_t k = 0; k < pending.size(); ++k) out.emplace_back("\xEF\xBF\xBD");
      pending.clear();
    };
    for (auto& t : tokens) {
      if (auto b = byte_of(t)) {
        pending.push_back(static_cast<char>(*b));
      } else {
        // The pending bytes come before this token in the text, so they have to go out first.
        flush();
        out.push_back(std::move(t));
      }
    }
    // Without this, bytes at the very end of the list would be lost.
    flush();
    tokens = std::move(out);
  }
};

// Joins all tokens into one, so that later decoders in a sequence can match across former token
// borders, or strip only the ends of the whole text.
struct FuseDecoder final : Decoder {
  void decode_chain(std::vector<std::string>& tokens) const override {
    std::string all;
    for (auto& t : tokens) all += t;
    tokens.assign(1, std::move(all));
  }
};

struct StripDecoder final : Decoder {
  std::string content;
  std::size_t start, stop;
  void decode_chain(std::vector<std::string>& tokens) const override {
    for (auto& t : tokens) {
      // [b, e) is the part to keep. Both loops compare its length with `content`, so the two ends
      // cannot take the same bytes: " " with start 1 and stop 1 leaves an empty string and e does
      // not fall below b.
      std::size_t b = 0, e = t.size();
      for (std::size_t k = 0; k < start && e - b >= content.size() && t.compare(b, content.size(), content) == 0; ++k)
        b += content.size();
      for (std::size_t k = 0; k < stop && e - b >= content.size() && t.compare(e - content.size(), content.size(), content) == 0; ++k)
        e -= content.size();
      t = t.substr(b, e - b);
    }
  }
};

// Each part works on the list the previous one left, so the order in the file decides the result.
struct SequenceDecoder final : Decoder {
  std::vector<std::unique_ptr<Decoder>> parts;
  void decode_chain(std::vector<std::string>& tokens) const override {
    for (auto& p : parts) p->decode_chain(tokens);
  }
};

}  // namespace


// The counterpart of make_post_processor for decoders: picks by `type`, fills in the defaults for
// absent fields and throws Failure for an unknown type.
std::unique_ptr<Decoder> make_decoder(const Json& j) {
  std::string type = type_of(j, "decoder");
  std::string where = "decoder " + type;
  if (type == "WordPiece") {
    auto d = std::make_unique<WordPieceDecoder>();
    d->prefix = string_field(j, "prefix", where, "##");
    d->cleanup = bool_field(j, "cleanup", where, true);
    return d;
  }
  if (type == "ByteLevel") return std::make_unique<ByteLevelDecoder>();
  if (type == "Metaspace") {
    auto d = std::make_unique<MetaspaceDecoder>();
    d->replacement = metaspace_replacement(j, where);
    // Any scheme other than "never" may have put a blank before the text, so the decoder drops it
    // from the first token.
    d->prepend = metaspace_scheme(j, where) != "never";
    return d;
  }
  if (type == "BPEDecoder") {
    auto d = std::make_unique<BpeDecoder>();
    d->suffix = string_field(j, "suffix", where, "</w>");
    return d;
  }
  if (type == "Replace") return std::make_unique<ReplaceDecoder>(pattern_field(j, where), string_field(j, "content", where));
  if (type == "ByteFallback") return std::make_unique<ByteFallbackDecoder>();
  if (type == "Fuse") return std::make_unique<FuseDecoder>();
  if (type == "Strip") {
    auto d = std::make_unique<StripDecoder>();
    d->content = string_field(j, "content", where, " ");
    d->start = uint_field(j, "start", where, 0);
    d->stop = uint_field(j, "stop", where, 0);
    // Empty content would match at each step without moving either end, so the strip loops would
    // run through `start` and `stop` for nothing.
    if (d->content.empty()) throw Failure(where + ": `content` must be one character");
    return d;
  }
  if (type == "Sequence") {
    auto d = std::make_unique<SequenceDecoder>();
    d->parts = sequence_parts<Decoder>(j, "decoders", where, make_decoder);
    return d;
  }
  throw Failure("unsupported decoder `" + type + "`");
}

}  // namespace ovra::model::tokenizer::detail
