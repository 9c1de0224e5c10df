// Loading "tokenizer.json" and running the pipeline: added tokens, normalizer, pre-tokenizer,
// model, truncation, post-processor, padding; and decoding back to text.
#include "model/tokenizer/tokenizer.hpp"

#include "common/json/text.hpp"
#include "runtime/host/hooks.hpp"
#include "runtime/threading/cpu_threads.hpp"
#include "model/tokenizer/components.hpp"
#include "model/tokenizer/text.hpp"

#include <algorithm>
#include <fstream>
#include <sstream>
#include <utility>

namespace ovra::model::tokenizer {

namespace detail {

// Leaves by exception, so a loop deep in the pipeline can stop without passing a status up;
// guarded() turns it into an error value for the caller.
void stop_if_canceled() {
  if (runtime::host::cancel::is_canceled()) throw Failure("tokenization canceled");
}

// Returns a reference into `obj`, which must outlive its use. A field that is present but null
// counts as found here; the typed readers below handle null themselves.
const Json& field(const Json& obj, const char* key, std::string_view where) {
  if (!obj.is_object()) throw Failure(std::string(where) + " must be an object");
  auto it = obj.find(key);
  if (it == obj.end()) throw Failure(std::string(where) + ": missing field `" + key + "`");
  return *it;
}

// The fallback covers a missing or null field only. A value of another type still fails, so a
// mistake in the file is not hidden by a default. Without a fallback, field() reports what is
// missing.
std::string string_field(const Json& obj, const char* key, std::string_view where, std::optional<std::string> fallback) {
  auto it = obj.find(key);
  if ((it == obj.end() || it->is_null()) && fallback) return *fallback;
  const Json& v = field(obj, key, where);
  if (!v.is_string()) throw Failure(std::string(where) + ": `" + key + "` must be a string");
  return v.get<std::string>();
}

bool bool_field(const Json& obj, const char* key, std::string_view where, std::optional<bool> fallback) {
  auto it = obj.find(key);
  if ((it == obj.end() || it->is_null()) && fallback) return *fallback;
  const Json& v = field(obj, key, where);
  if (!v.is_boolean()) throw Failure(std::string(where) + ": `" + key + "` must be true or false");
  return v.get<bool>();
}

std::uint64_t uint_field(const Json& obj, const char* key, std::string_view where, std::optional<std::uint64_t> fallback) {
  auto it = obj.find(key);
  if ((it == obj.end() || it->is_null()) && fallback) return *fallback;
  const Json& v = field(obj, key, where);
  // Negative numbers and numbers with a fraction are not held as unsigned, so both are refused.
  if (!v.is_number_unsigned()) throw Failure(std::string(where) + ": `" + key + "` must be a non-negative integer");
  return v.get<std::uint64_t>();
}

// Accepts a literal text or a regular expression; if both keys are present as strings, the literal
// wins.
Pattern pattern_field(const Json& obj, std::string_view where) {
  const Json& p = field(obj, "pattern", where);
  if (p.is_object()) {
    if (auto s = p.find("String"); s != p.end() && s->is_string()) return Pattern::literal(s->get<std::string>());
    if (auto r = p.find("Regex"); r != p.end() && r->is_string()) return Pattern::regex(r->get<std::string>());
  }
  throw Failure(std::string(where) + ": `pattern` must be {\"String\": …} or {\"Regex\": …}");
}

// The message needs only the kind of component, as its type is not known yet; the factories build
// their more exact `where` from the result.
std::string type_of(const Json& obj, std::string_view where) {
  if (!obj.is_object()) throw Failure(std::string(where) + " must be an object");
  auto it = obj.find("type");
  if (it == obj.end() || !it->is_string()) throw Failure(std::string(where) + ": missing `type`");
  return it->get<std::string>();
}

// Stores keys as a trie over bytes. Node 0 is the root, edges name the index of the next node, and
// `token` marks a node where a key ends. "ab" and "abc" share their first two nodes.
void TokenMatcher::add(std::string_view key, std::size_t token_index) {
  std::size_t node = 0;
  for (char ch : key) {
    auto c = static_cast<unsigned char>(ch);
    auto& next = nodes_[node].next;
    auto it = std::find_if(next.begin(), next.end(), [c](auto& e) { return e.first == c; });
    if (it != next.end()) {
      node = it->second;
    } else {
      auto fresh = static_cast<std::uint32_t>(nodes_.size());
      // The edge is written before the new node is appended: appending can move the nodes, and the
      // reference `next` from above must not be used after that.
      nodes_[node].next.emplace_back(c, fresh);
      nodes_.emplace_back();
      node = fresh;
    }
  }
  // Adding the same key twice keeps the later index. An empty key would mark the root, which
  // walk() does not report, as it looks at a node only after reading a byte.
  nodes_[node].token = token_index;
}

template <class Visit>
void TokenMatcher::walk(std::string_view text, std::size_t pos, Visit visit) const {
  // Follows the text from `pos` until no edge fits, so the cost is bounded by the longest key and
  // not by the text. Keys are visited from short to long: for "ab" and "abc" in "abcd" the lengths
  // are 2, then 3.
  std::size_t node = 0;
  for (std::size_t i = pos; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    auto& next = nodes_[node].next;
    auto it = std::find_if(next.begin(), next.end(), [c](auto& e) { return e.first == c; });
    if (it == next.end()) return;
    node = it->second;
    if (nodes_[node].token) visit(i + 1 - pos, *nodes_[node].token);
  }
}

// Clears `out` first, so a caller can reuse one vector for many positions. Pairs are length and
// token index, shortest first.
void TokenMatcher::prefixes_at(std::string_view text, std::size_t pos, std::vector<std::pair<std::size_t, std::size_t>>& out) const {
  out.clear();
  walk(text, pos, [&](std::size_t len, std::size_t token) { out.emplace_back(len, token); });
}

std::pair<std::size_t, std::size_t> TokenMatcher::longest_at(std::string_view text, std::size_t pos) const {
  // A length of 0 means no match; the index cannot say so, because 0 is a valid one. Each visit
  // overwrites `best`, and as lengths rise the last visit is the longest.
  std::pair<std::size_t, std::size_t> best{0, 0};
  walk(text, pos, [&](std::size_t len, std::size_t token) { best = {len, token}; });
  return best;
}

namespace {

// A piece of the input: text for the pipeline, or an added token already found.
struct Segment {
  // Left empty when `id` is set, since the id is all that the later steps need.
  std::string text;
  std::optional<std::uint32_t> id;
  // True only for text that begins the whole input. It goes on to the pre-tokenizer with the
  // piece.
  bool first;
};

// Steps back over continuation bytes (10xxxxxx) to the start of the last character, as decode_at
// must not start inside one. For C3 A9 it goes from index 1 to 0.
bool ends_with_word(std::string_view s) {
  if (s.empty()) return false;
  std::size_t k = s.size() - 1;
  while (k > 0 && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80) --k;
  std::size_t len;
  return text::is_word_char(text::decode_at(s, k, len));
}

bool starts_with_word(std::string_view s) {
  if (s.empty()) return false;
  std::size_t len;
  return text::is_word_char(text::decode_at(s, 0, len));
}

// Splits `s` on the added tokens that `matcher` knows, as the leftmost longest matches.
void split_added(const Pipeline& p, const TokenMatcher& matcher, const std::string& s, bool first, std::vector<Segment>& out) {
  // Empty text gives no segment, so a text that a normalizer emptied vanishes here.
  if (s.empty()) return;
  if (matcher.empty()) {
    out.push_back(Segment{s, std::nullopt, first});
    return;
  }
  // End of what has been put out so far. The text from here to the next accepted token becomes one
  // segment.
  std::size_t start_offset = 0;
  for (std::size_t pos = 0; pos < s.size();) {
    auto [len, index] = matcher.longest_at(s, pos);
    if (len == 0) {
      // Moving by one byte is enough: a key in valid UTF-8 starts with a lead byte, so it cannot
      // match at a continuation byte.
      ++pos;
      continue;
    }
    const AddedToken& tok = p.added[index];
    std::size_t start = pos, stop = pos + len;
    // Set before the checks below, so a match that they reject is stepped over as a whole, and no
    // shorter token is tried at the same place.
    pos = stop;
    // The token counts only if no word character touches it: "cat" is not taken from "cats", as
    // "s" follows. On rejection `start_offset` stays, and the characters remain part of the
    // surrounding text.
    if (tok.single_word) {
      bool start_space = start == 0 || !ends_with_word(std::string_view(s).substr(0, start));
      bool stop_space = stop == s.size() || !starts_with_word(std::string_view(s).substr(stop));
      if (!start_space || !stop_space) continue;
    }
    // Takes the whitespace before the token into it, one character at a time. In "a  <m>" the
    // start moves from 3 back to 1, and the text segment is only "a".
    if (tok.lstrip) {
      std::size_t b = start;
      while (b > 0) {
        std::size_t k = b - 1;
        while (k > 0 && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80) --k;
        std::size_t l;
        if (!text::is_whitespace(text::decode_at(s, k, l))) break;
        b = k;
      }
      // An earlier token with `rstrip` may already have taken these blanks; the limit keeps the
      // start from falling back into what was put out.
      start = std::max(b, start_offset);
    }
    if (tok.rstrip) {
      while (stop < s.size()) {
        std::size_t l;
        if (!text::is_whitespace(text::decode_at(s, stop, l))) break;
        stop += l;
      }
      // The search must go on behind the blanks taken here, or a token that consists of blanks
      // could match inside them.
      pos = stop;
    }
    // Text behind a token has a `start_offset` above 0 and so does not count as the beginning of
    // the input.
    if (start_offset < start) out.push_back(Segment{s.substr(start_offset, start - start_offset), std::nullopt, first && start_offset == 0});
    out.push_back(Segment{{}, tok.id, false});
    start_offset = stop;
  }
  if (start_offset < s.size()) out.push_back(Segment{s.substr(start_offset), std::nullopt, first && start_offset == 0});
}

}  // namespace

// Added tokens are cut out twice: first those matched on the raw input, then, in each remaining
// text, those matched after normalizing. What is left goes through pre-tokenizer and model.
// Truncation comes before the post-processor, so special tokens are not cut off again.
Encoding Pipeline::encode(std::string_view input, bool add_special_tokens) const {
  // Everything after this walks the text with decode_at, which reads past the end on a cut-off
  // character.
  if (!text::valid_utf8(input)) throw Failure("the text is not valid UTF-8");
  // Splitting and normalizing do not poll themselves, so a long input is checked once before they
  // start.
  if (input.size() >= cancel_poll_interval) stop_if_canceled();
  std::vector<Segment> raw;
  split_added(*this, raw_matcher, std::string(input), true, raw);
  std::vector<Segment> segments;
  for (auto& seg : raw) {
    if (seg.id) {
      // A token found in the raw text is final; it is neither normalized nor searched again.
      segments.push_back(std::move(seg));
      continue;
    }
    bool first = seg.first;
    if (normalizer) {
      // The text still begins the input only if normalizing keeps its first character.
      if (first && !seg.text.empty()) {
        std::size_t len;
        text::decode_at(seg.text, 0, len);
        std::string head = seg.text.substr(0, len);
        // The first character is normalized alone to see whether anything of it remains. If it is
        // removed, what follows did not start the input, and `first` becomes false.
        normalizer->normalize(head);
        first = !head.empty();
      }
      normalizer->normalize(seg.text);
    }
    split_added(*this, normalized_matcher, seg.text, first, segments);
  }
  Encoding e;
  std::vector<Piece> pieces;
  for (auto& seg : segments) {
    if (seg.id) {
      e.ids.push_back(*seg.id);
      continue;
    }
    pieces.clear();
    // The pre-tokenizer splits this one piece in place into many; without a pre-tokenizer the
    // model gets the whole segment.
    pieces.push_back(Piece{std::move(seg.text), seg.first});
    if (pre_tokenizer) pre_tokenizer->split(pieces);
    std::size_t bytes = 0;
    for (auto& piece : pieces) {
      // Polls after about each `cancel_poll_interval` bytes and starts counting again, so the
      // check costs little for many short pieces. The count also restarts with each segment.
      if ((bytes += piece.text.size()) >= cancel_poll_interval) stop_if_canceled(), bytes = 0;
      model->tokenize(piece.text, e.ids);
    }
  }
  // The other vectors are filled only now that the number of ids is known. Added tokens found in
  // the text also get 0 in the special mask; the 1s come from the post-processor and from padding.
  e.type_ids.assign(e.ids.size(), 0);
  e.attention_mask.assign(e.ids.size(), 1);
  e.special_tokens_mask.assign(e.ids.size(), 0);

  if (truncation) {
    // Room is kept for the special tokens, but only if they will be added: with a maximum of 512
    // and two of them, 510 ids are left for the text.
    std::size_t added = add_special_tokens && post_processor ? post_processor->added_tokens() : 0;
    // The sizes are unsigned, so without the comparison a maximum below `added` would wrap to a
    // huge number and nothing would be cut.
    std::size_t max = truncation->max_length > added ? truncation->max_length - added : 0;
    if (e.ids.size() > max) {
      // Checked only when a text is really too long. Apart from this check the stride has no
      // effect here: the ids cut off are dropped, not returned as further windows.
      if (max > 0 && truncation->stride >= max)
        throw Failure("truncation stride " + std::to_string(truncation->stride) + " is not below the length left for the text (" +
                      std::to_string(max) + ")");
      // Applied to all four vectors alike, so they stay in step. Of ids 1 to 5 with max 3, Right
      // keeps 1, 2, 3 and Left keeps 3, 4, 5.
      auto keep = [&](std::vector<std::uint32_t>& v) {
        if (truncation->direction == Direction::Right) v.resize(max);
        else v.erase(v.begin(), v.end() - static_cast<long>(max));
      };
      keep(e.ids), keep(e.type_ids), keep(e.attention_mask), keep(e.special_tokens_mask);
    }
  }
  // Called even without special tokens, because a template still sets the type ids of the text.
  if (post_processor) post_processor->process(e, add_special_tokens);
  return e;
}

// Brings the encodings to one target length, by a fixed number or the longest of the batch,
// rounded up if asked: 13 with a multiple of 8 gives 13 + 8 - 5 = 16. A multiple of 0 is ignored,
// which also avoids a division by zero.
void pad_encodings(std::vector<Encoding>& encodings, const PaddingParams& params) {
  if (encodings.empty()) return;
  std::size_t target = 0;
  if (params.fixed_length) target = *params.fixed_length;
  else
    for (auto& e : encodings) target = std::max(target, e.size());
  if (params.pad_to_multiple_of && *params.pad_to_multiple_of > 0 && target % *params.pad_to_multiple_of)
    target += *params.pad_to_multiple_of - target % *params.pad_to_multiple_of;
  for (auto& e : encodings) {
    // Padding does not shorten: an encoding longer than a fixed length keeps its size. The test
    // also protects the unsigned subtraction below.
    if (e.size() >= target) continue;
    std::size_t n = target - e.size();
    auto pad = [&](std::vector<std::uint32_t>& v, std::uint32_t value) {
      if (params.direction == Direction::Right) v.insert(v.end(), n, value);
      else v.insert(v.begin(), n, value);
    };
    // Attention 0 tells the model to ignore the filler, while 1 in the special mask sets it apart
    // from text.
    pad(e.ids, params.pad_id), pad(e.type_ids, params.pad_type_id), pad(e.attention_mask, 0), pad(e.special_tokens_mask, 1);
  }
}

namespace {

// The longest padding a file may ask for; real files pad to a model's context of a few thousand.
constexpr std::size_t MAX_PADDED_LENGTH = std::size_t{1} << 20;

// A missing direction means Right, both for truncation and for padding.
Direction direction_field(const Json& j, std::string_view where) {
  std::string d = string_field(j, "direction", where, "Right");
  if (d == "Right") return Direction::Right;
  if (d == "Left") return Direction::Left;
  throw Failure(std::string(where) + ": unsupported direction `" + d + "`");
}

// Builds the whole pipeline from the parsed file, or throws Failure. The model and the normalizer
// must exist before the added tokens are read, as those need the vocabulary for their ids and the
// normalizer for their match keys.
std::shared_ptr<Pipeline> build(const Json& j) {
  if (!j.is_object()) throw Failure("a tokenizer file must hold a JSON object");
  auto p = std::make_shared<Pipeline>();
  // Treats null like an absent key, so a file may write either for a stage it does not use. Only
  // the model is required.
  auto present = [&](const char* key) -> const Json* {
    auto it = j.find(key);
    return it == j.end() || it->is_null() ? nullptr : &*it;
  };
  if (auto m = present("model")) p->model = make_model(*m);
  else throw Failure("missing `model`");
  if (auto n = present("normalizer")) p->normalizer = make_normalizer(*n);
  if (auto t = present("pre_tokenizer")) p->pre_tokenizer = make_pre_tokenizer(*t);
  if (auto t = present("post_processor")) p->post_processor = make_post_processor(*t);
  if (auto d = present("decoder")) p->decoder = make_decoder(*d);
  if (auto t = present("truncation")) {
    const char* where = "truncation";
    TruncationParams params;
    params.max_length = uint_field(*t, "max_length", where);
    params.stride = uint_field(*t, "stride", where, 0);
    params.direction = direction_field(*t, where);
    // Both accepted strategies come to the same here, as there is just one text to shorten; the
    // value is checked and not stored.
    std::string strategy = string_field(*t, "strategy", where, "LongestFirst");
    if (strategy != "LongestFirst" && strategy != "OnlyFirst")
      throw Failure("truncation: unsupported strategy `" + strategy + "`");
    p->truncation = params;
  }
  if (auto t = present("padding")) {
    const char* where = "padding";
    PaddingParams params;
    // Either the object {"Fixed": n} or the string "BatchLongest". The latter leaves
    // `fixed_length` empty, which makes pad_encodings measure the batch.
    const Json& strategy = field(*t, "strategy", where);
    if (strategy.is_object() && strategy.contains("Fixed") && strategy["Fixed"].is_number_unsigned())
      params.fixed_length = strategy["Fixed"].get<std::size_t>();
    else if (!(strategy.is_string() && strategy.get<std::string>() == "BatchLongest"))
      throw Failure("padding: unsupported strategy " + strategy.dump());
    params.direction = direction_field(*t, where);
    if (auto m = t->find("pad_to_multiple_of"); m != t->end() && !m->is_null())
      params.pad_to_multiple_of = uint_field(*t, "pad_to_multiple_of", where);
    // Every text is made as long as the file says, whatever its own length: a length past any
    // model's context only claims memory, so it is refused before a text is padded to it.
    for (auto [name, length] : {std::pair{"`Fixed` length", params.fixed_length},
                                std::pair{"`pad_to_multiple_of`", params.pad_to_multiple_of}})
      if (length && *length > MAX_PADDED_LENGTH)
        throw Failure(std::string("padding: ") + name + " " + std::to_string(*length) + " is more than " +
                      std::to_string(MAX_PADDED_LENGTH) + " tokens");
    params.pad_id = static_cast<std::uint32_t>(uint_field(*t, "pad_id", where, 0));
    params.pad_type_id = static_cast<std::uint32_t>(uint_field(*t, "pad_type_id", where, 0));
    params.pad_token = string_field(*t, "pad_token", where, "[PAD]");
    p->padding = params;
  }
  if (auto a = present("added_tokens")) {
    if (!a->is_array()) throw Failure("`added_tokens` must be an array");
    // As the reference library reads the list: a token keeps the id that its content already has
    // (an earlier entry, then the model's vocabulary) or takes the next id after the vocabulary; the
    // file's own `id` is not trusted. A repeated content replaces the earlier entry's options.
    auto next_id = static_cast<std::uint32_t>(p->model->vocab_size());
    for (auto& item : *a) {
      const char* where = "added token";
      AddedToken t;
      // The field must be present and fit in 32 bits, or the file is refused, although the value
      // is not used after that.
      auto id = uint_field(item, "id", where);
      if (id > std::numeric_limits<std::uint32_t>::max()) throw Failure("added token: `id` is not a valid token id");
      t.content = string_field(item, "content", where);
      t.single_word = bool_field(item, "single_word", where, false);
      t.lstrip = bool_field(item, "lstrip", where, false);
      t.rstrip = bool_field(item, "rstrip", where, false);
      t.normalized = bool_field(item, "normalized", where, true);
      t.special = bool_field(item, "special", where, false);
      // An empty token could not be found in a text, so it is left out before it takes an id or
      // enters any table.
      if (t.content.empty()) continue;
      if (!text::valid_utf8(t.content)) throw Failure("added token: `content` is not valid UTF-8");
      if (t.special) p->special_contents.insert(t.content);
      if (auto known = p->added_by_content.find(t.content); known != p->added_by_content.end()) {
        t.id = known->second;
        // The entry keeps its index, so the maps that point to it stay right. `added_by_id` has
        // this id because both maps are filled together below.
        p->added[p->added_by_id.at(t.id)] = std::move(t);
        continue;
      }
      auto model_id = p->model->token_to_id(t.content);
      // With a vocabulary of 100, a content the model knows keeps its id there, and the first
      // unknown one gets 100, the next 101. The counter moves only when an id is taken from it.
      t.id = model_id ? *model_id : next_id++;
      // The size before push_back is the index the token is about to get, so this line has to stay
      // ahead of it.
      p->added_by_id[t.id] = p->added.size();
      p->added_by_content[t.content] = t.id;
      p->added.push_back(std::move(t));
    }
    // The matchers are filled in a second pass, when repeated entries have been settled. In the
    // first pass a token could be entered under an option, such as `normalized`, that a later
    // entry replaces.
    for (std::size_t index = 0; index < p->added.size(); ++index) {
      AddedToken& t = p->added[index];
      // The form that decode() and id_to_token() return; it differs from `content` only if the
      // normalizer below changes it.
      t.shown = t.content;
      if (t.normalized) {
        // This token is searched in normalized text, so its key must go through the same
        // normalizer: with one that lower-cases, "[Foo]" would otherwise not be found.
        if (p->normalizer) p->normalizer->normalize(t.shown);
        p->normalized_matcher.add(t.shown, index);
      } else {
        p->raw_matcher.add(t.content, index);
      }
    }
  }
  return p;
}

// The border between the exceptions used inside and the error values of the public methods. The
// handlers go from special to general: bad_alloc is itself a std::exception and would lose its own
// message if that handler came first.
template <class F>
auto guarded(F&& f) -> TokenizerResult<decltype(f())> {
  try {
    return f();
  } catch (const Failure& e) {
    return std::unexpected(TokenizerError{AnyError(e.what())});
  } catch (const std::bad_alloc&) {
    return std::unexpected(TokenizerError{AnyError("out of memory while tokenizing")});
  } catch (const std::exception& e) {
    return std::unexpected(TokenizerError{AnyError(std::string("tokenizer failure: ") + e.what())});
  }
}

}  // namespace

}  // namespace detail

TokenizerResult<Tokenizer> Tokenizer::from_json(std::string_view text) {
  // The parser reports errors as a value, so this step stays outside guarded() and its message
  // gets the file name in front.
  auto value = json::parse(text);
  if (!value) return std::unexpected(TokenizerError{AnyError("tokenizer.json: " + value.error().message())});
  return detail::guarded([&] { return Tokenizer(detail::build(*value)); });
}

TokenizerResult<Tokenizer> Tokenizer::from_file(const std::filesystem::path& path) {
  // Binary mode hands the bytes over unchanged, without translation of line ends on platforms that
  // do so.
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(TokenizerError{AnyError("cannot open " + path.string())});
  std::ostringstream buf;
  buf << in.rdbuf();
  // Tells a read error from a normal end of file. An empty file passes, and it is then up to the
  // JSON parser to judge the empty text.
  if (in.bad()) return std::unexpected(TokenizerError{AnyError("cannot read " + path.string())});
  return from_json(buf.str());
}

TokenizerResult<Encoding> Tokenizer::encode(std::string_view text, bool add_special_tokens) const {
  return detail::guarded([&] {
    auto e = p_->encode(text, add_special_tokens);
    if (p_->padding) {
      // pad_encodings works on a batch, so the single encoding is wrapped in one. If the file asks
      // for the longest of the batch, that is its own length, and only a multiple can add padding.
      std::vector<Encoding> one;
      one.push_back(std::move(e));
      detail::pad_encodings(one, *p_->padding);
      e = std::move(one[0]);
    }
    return e;
  });
}

// Encodes the texts on the shared thread pool and pads at the end. An error in one text fails the
// whole call, with no partial result.
TokenizerResult<std::vector<Encoding>> Tokenizer::encode_batch(std::span<const std::string_view> texts, bool add_special_tokens,
                                                              const std::optional<PaddingParams>& padding) const {
  return detail::guarded([&] {
    auto pool = runtime::threading::get_thread_pool();
    // A canceled statement stops the texts not yet started.
    auto out = pool->map(texts.size(), [&](std::size_t i, std::stop_token stop) {
      if (stop.stop_requested() || runtime::host::cancel::is_canceled()) throw Failure("tokenization canceled");
      return p_->encode(texts[i], add_special_tokens);
    });
    // Padding waits until all texts are encoded, because the target may be the longest of them.
    // Padding given by the caller takes the place of the file's setting as a whole; the two are
    // not merged.
    if (const auto& pad = padding ? padding : p_->padding) detail::pad_encodings(out, *pad);
    return out;
  });
}

// The same work as encode_batch in a plain loop on the calling thread, without the pool.
// Cancellation is noticed through the polls inside Pipeline::encode.
TokenizerResult<std::vector<Encoding>> Tokenizer::encode_batch_here(std::span<const std::string_view> texts,
                                                                   bool add_special_tokens,
                                                                   const std::optional<PaddingParams>& padding) const {
  return detail::guarded([&] {
    std::vector<Encoding> out;
    out.reserve(texts.size());
    for (auto t : texts) out.push_back(p_->encode(t, add_special_tokens));
    if (const auto& pad = padding ? padding : p_->padding) detail::pad_encodings(out, *pad);
    return out;
  });
}

// Looks up a token for each id, then lets the decoder turn the list into text. Ids that neither
// the added tokens nor the model know are skipped without an error.
TokenizerResult<std::string> Tokenizer::decode(std::span<const std::uint32_t> ids, bool skip_special_tokens) const {
  return detail::guarded([&] {
    std::vector<std::string> tokens;
    tokens.reserve(ids.size());
    for (auto id : ids) {
      const std::string* t = nullptr;
      bool special = false;
      // Added tokens are asked first, as one may share its id with a model entry, and then its
      // `shown` form is the one wanted.
      if (auto it = p_->added_by_id.find(id); it != p_->added_by_id.end()) {
        t = &p_->added[it->second].shown;
      } else {
        t = p_->model->id_to_token(id);
      }
      if (!t) continue;
      if (skip_special_tokens) special = p_->special_contents.contains(*t);
      if (!special) tokens.push_back(*t);
    }
    if (p_->decoder) {
      // The decoder edits the list in place and may merge it into fewer strings. It has already
      // put in the blanks, so the results are joined with nothing between them.
      p_->decoder->decode_chain(tokens);
      std::string out;
      for (auto& t : tokens) out += t;
      return out;
    }
    // Without a decoder nothing says where words begin, so tokens are separated by single blanks.
    std::string out;
    for (std::size_t i = 0; i < tokens.size(); ++i) {
      if (i) out.push_back(' ');
      out += tokens[i];
    }
    return out;
  });
}

// Searches by the content written in the file, added tokens before the vocabulary. This is the
// same order as in id_to_token and decode.
std::optional<std::uint32_t> Tokenizer::token_to_id(std::string_view token) const {
  if (auto it = p_->added_by_content.find(token); it != p_->added_by_content.end()) return it->second;
  return p_->model->token_to_id(token);
}

// For an added token this is the normalized form if it is matched on normalized text, so passing
// the result back to token_to_id need not give the same id.
std::optional<std::string> Tokenizer::id_to_token(std::uint32_t id) const {
  if (auto it = p_->added_by_id.find(id); it != p_->added_by_id.end()) return p_->added[it->second].shown;
  if (auto t = p_->model->id_to_token(id)) return *t;
  return std::nullopt;
}

// Skips the added tokens, so it tells whether the model's own vocabulary holds the token.
std::optional<std::uint32_t> Tokenizer::model_token_to_id(std::string_view token) const { return p_->model->token_to_id(token); }

// Returns a reference into the pipeline, so it must not be kept longer than the pipeline lives; it
// is empty if the file sets no truncation.
const std::optional<TruncationParams>& Tokenizer::truncation() const noexcept { return p_->truncation; }
const std::optional<PaddingParams>& Tokenizer::padding() const noexcept { return p_->padding; }

}  // namespace ovra::model::tokenizer
