// The vocabulary models: WordPiece, BPE and Unigram.
#include "model/tokenizer/components.hpp"
#include "model/tokenizer/text.hpp"

#include <cmath>
#include <cstdio>
#include <limits>
#include <mutex>
#include <queue>
#include <shared_mutex>

namespace ovra::model::tokenizer::detail {

namespace {

// Builds a vocabulary model from its JSON object and turns words into token ids by greedy longest
// match, ranked pair merging or best-scoring segmentation. make_model picks the kind and calls a
// factory, which checks the vocabulary and options and throws Failure on bad input, so that
// tokenize can rely on them. tokenize appends to the caller's ids, which may already hold those of
// earlier words. Once a model is built, tokenize changes nothing in it but the BPE word cache,
// which has its own lock.
Vocab read_vocab_map(const Json& j, std::string_view where, std::unordered_map<std::uint32_t, const std::string*>& by_id) {
  auto it = j.find("vocab");
  if (it == j.end() || it->is_null()) throw Failure(std::string(where) + ": missing vocabulary");
  if (!it->is_object()) throw Failure(std::string(where) + ": `vocab` must be an object of token ids");
  Vocab vocab;
  vocab.reserve(it->size());
  for (auto& [token, id] : it->items()) {
    // The range is checked on the 64-bit value before narrowing: 4294967295 is accepted,
    // 4294967296 is refused instead of wrapping to 0. Negative and fractional ids fail the first
    // test.
    if (!id.is_number_unsigned() || id.get<std::uint64_t>() > std::numeric_limits<std::uint32_t>::max())
      throw Failure(std::string(where) + ": the id of `" + token + "` is not a valid token id");
    vocab.emplace(token, id.get<std::uint32_t>());
  }
  by_id.reserve(vocab.size());
  // The pointers refer to keys inside the map's nodes. They stay valid when the map is returned,
  // since moving an unordered_map keeps its nodes; a copy would not carry them over.
  for (auto& [token, id] : vocab) by_id[id] = &token;
  return vocab;
}

// Absent and null both give nullopt, while an empty string counts as present. Any other type
// throws.
std::optional<std::string> optional_string(const Json& j, const char* key, std::string_view where) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) throw Failure(std::string(where) + ": `" + key + "` must be a string");
  return it->get<std::string>();
}

struct VocabModel : Model {
  Vocab vocab;
  // Points into the keys of `vocab`, so the two must be filled together and a copied model would
  // still point into its source.
  std::unordered_map<std::uint32_t, const std::string*> by_id;
  std::optional<std::uint32_t> token_to_id(std::string_view token) const override {
    auto it = vocab.find(token);
    if (it == vocab.end()) return std::nullopt;
    return it->second;
  }
  const std::string* id_to_token(std::uint32_t id) const override {
    auto it = by_id.find(id);
    return it == by_id.end() ? nullptr : it->second;
  }
  std::size_t vocab_size() const override { return vocab.size(); }
};

// Greedy longest match from the left. With `un`, `##aff` and `##able` in the vocabulary,
// `unaffable` backs off to `un`, then finds `##aff` and `##able` in the remainder.
struct WordPiece final : VocabModel {
  std::string unk_token, prefix;
  std::size_t max_chars = 100;
  std::uint32_t unk_id = 0;

  void tokenize(std::string_view word, std::vector<std::uint32_t>& ids) const override {
    // Counts characters, not bytes, by skipping UTF-8 continuation bytes (10xxxxxx), so a two-byte
    // letter counts once. A word of exactly max_chars is still matched.
    std::size_t chars = 0;
    for (char ch : word)
      if ((static_cast<unsigned char>(ch) & 0xC0) != 0x80) ++chars;
    if (chars > max_chars) {
      ids.push_back(unk_id);
      return;
    }
    // Remembers where this word's ids begin, so that a failure can drop them without touching
    // those of earlier words.
    std::size_t mark = ids.size();
    std::string candidate;
    for (std::size_t start = 0; start < word.size();) {
      std::size_t end = word.size();
      std::optional<std::uint32_t> found;
      // Tries the longest remainder first and shortens it from the right, keeping `end` on a
      // character boundary. `found` stays empty if not even one character matches.
      while (start < end) {
        candidate.assign(start > 0 ? prefix : std::string());
        candidate.append(word.substr(start, end - start));
        if (auto it = vocab.find(candidate); it != vocab.end()) {
          found = it->second;
          break;
        }
        // Back off by one character.
        do --end;
        while (end > start && (static_cast<unsigned char>(word[end]) & 0xC0) == 0x80);
      }
      // One part without a match makes the whole word unknown: the pieces already added are
      // removed and a single unknown id takes their place.
      if (!found) {
        ids.resize(mark);
        ids.push_back(unk_id);
        return;
      }
      ids.push_back(*found);
      start = end;
    }
  }
};

// Words already merged, shared by the threads of a batch; it stops growing when full.
class WordCache {
 public:
  // Entries are not evicted, so once this many words are stored the cache only answers lookups.
  static constexpr std::size_t capacity = 10'000;
  static constexpr std::size_t max_word = 256;
  // Doesn't wait for the lock: if a writer holds it, this reports a miss and the caller computes
  // the word again, which costs time but gives the same ids.
  bool get(std::string_view word, std::vector<std::uint32_t>& ids) const {
    std::shared_lock lock(mutex_, std::try_to_lock);
    if (!lock) return false;
    auto it = map_.find(word);
    if (it == map_.end()) return false;
    ids.insert(ids.end(), it->second.begin(), it->second.end());
    return true;
  }
  // Storing is optional, so a busy lock, a full map or a word over max_word bytes just skips it.
  // If two threads computed the same word, emplace keeps the first entry.
  void put(std::string_view word, std::span<const std::uint32_t> ids) const {
    if (word.size() > max_word) return;
    std::unique_lock lock(mutex_, std::try_to_lock);
    if (!lock || map_.size() >= capacity) return;
    map_.emplace(std::string(word), std::vector<std::uint32_t>(ids.begin(), ids.end()));
  }

 private:
  mutable std::shared_mutex mutex_;
  mutable std::unordered_map<std::string, std::vector<std::uint32_t>, StringHash, std::equal_to<>> map_;
};

struct PairHash {
  // std::hash may return an integer unchanged, so the product mixes both ids first. Multiplying by
  // an odd number modulo 2^64 maps different keys to different values.
  std::size_t operator()(std::uint64_t k) const noexcept { return std::hash<std::uint64_t>{}(k * 0x9E3779B97F4A7C15ull); }
};

struct Bpe final : VocabModel {
  std::optional<std::string> unk_token, prefix, suffix;
  bool fuse_unk = false, byte_fallback = false, ignore_merges = false;
  std::unordered_map<std::uint64_t, std::pair<std::uint32_t, std::uint32_t>, PairHash> merges;  // rank, new id
  // The ids of `<0x00>` to `<0xFF>`, indexed by byte value and empty where the vocabulary lacks
  // the token.
  std::array<std::optional<std::uint32_t>, 256> byte_ids;
  WordCache cache;

  // The left id takes the high 32 bits, so order counts: (1, 2) and (2, 1) give different keys.
  static std::uint64_t key(std::uint32_t a, std::uint32_t b) { return (static_cast<std::uint64_t>(a) << 32) | b; }

  // Kept small: a word without pre-tokenization can be the whole text.
  struct Symbol {
    std::uint32_t id;
    // Positions in the symbol vector that form a doubly linked list, with -1 for no neighbour.
    // Merging relinks symbols instead of erasing them, so queued positions stay valid.
    std::int32_t prev, next;
    bool alive = true;
  };
  struct Merge {
    std::size_t pos;
    std::uint32_t rank, new_id;
    // Reversed on purpose, because priority_queue pops the greatest element: the lowest rank comes
    // out first, and among equal ranks the leftmost position. Rank 2 at position 9 goes before
    // rank 5 at position 0.
    bool operator<(const Merge& o) const { return rank != o.rank ? rank > o.rank : pos > o.pos; }
  };

  // Looks in the cache, then turns each character into a symbol, merges neighbours by rank and
  // appends the ids of the symbols that are left.
  void tokenize(std::string_view word, std::vector<std::uint32_t>& ids) const override {
    if (word.empty()) return;
    if (word.size() >= static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()))
      throw Failure("BPE: a word of " + std::to_string(word.size()) + " bytes is too long");
    if (cache.get(word, ids)) return;
    std::size_t mark = ids.size();
    // Despite the name, merges are skipped only when the whole word is a token; any other word
    // goes through them as usual.
    if (ignore_merges)
      if (auto it = vocab.find(word); it != vocab.end()) {
        ids.push_back(it->second);
        cache.put(word, std::span(ids).subspan(mark));
        return;
      }
    std::vector<Symbol> symbols;
    symbols.reserve(word.size());
    auto add = [&](std::uint32_t id) {
      auto n = static_cast<std::int32_t>(symbols.size());
      symbols.push_back(Symbol{id, n - 1, n + 1});
    };
    // An unknown character waits here until the next one found in the vocabulary or the end of the
    // word, so that a run of them can be fused.
    std::optional<std::uint32_t> unk;
    std::optional<std::uint32_t> unk_id_value = unk_token ? token_to_id(*unk_token) : std::nullopt;
    std::string s;
    for (std::size_t i = 0; i < word.size();) {
      std::size_t len;
      text::decode_at(word, i, len);
      bool is_first = i == 0, is_last = i + len == word.size();
      s.clear();
      // With prefix `##` and suffix `</w>`, the word `ab` is looked up as `a` and `##b</w>`. A
      // word of one character is both first and last and gets only the suffix.
      if (prefix && !is_first) s += *prefix;
      s.append(word.substr(i, len));
      if (suffix && is_last) s += *suffix;
      i += len;
      if (auto it = vocab.find(s); it != vocab.end()) {
        if (unk) add(*unk), unk.reset();
        add(it->second);
        continue;
      }
      if (byte_fallback) {
        // All bytes are checked before any is added, so a character is never left half written.
        // The bytes include those of the prefix and suffix.
        bool all = true;
        for (char ch : s)
          if (!byte_ids[static_cast<unsigned char>(ch)]) all = false;
        if (all) {
          for (char ch : s) add(*byte_ids[static_cast<unsigned char>(ch)]);
          continue;
        }
      }
      if (unk_token) {
        // Three unknown characters in a row give three ids without fuse_unk and one with it. The
        // dereference below relies on make_bpe having checked that the unknown token is in the
        // vocabulary.
        if (unk && !fuse_unk) add(*unk);
        if (!unk || !fuse_unk) unk = *unk_id_value;
      }
    }
    if (unk) add(*unk);
    // `add` links each symbol to the position after it, so the last one would point past the end.
    if (!symbols.empty()) symbols.back().next = -1;
    merge_all(symbols);
    // A merge keeps the left symbol's slot, so the survivors are still in text order.
    for (auto& sym : symbols)
      if (sym.alive) ids.push_back(sym.id);
    cache.put(word, std::span(ids).subspan(mark));
  }

  // Applies the best-ranked merge until none is left. Outdated queue entries are not removed but
  // recognized when popped. For `abc` with (b, c) ranked before (a, b), `bc` is formed first; the
  // entry for (a, b) then finds `bc` on its right and is dropped.
  void merge_all(std::vector<Symbol>& symbols) const {
    std::priority_queue<Merge> queue;
    for (std::size_t i = 0; i + 1 < symbols.size(); ++i)
      if (auto it = merges.find(key(symbols[i].id, symbols[i + 1].id)); it != merges.end())
        queue.push(Merge{i, it->second.first, it->second.second});
    std::size_t steps = 0;
    while (!queue.empty()) {
      if (++steps % cancel_poll_interval == 0) stop_if_canceled();
      Merge top = queue.top();
      queue.pop();
      Symbol& cur = symbols[top.pos];
      // The symbol was absorbed by a merge to its left, or it has become the last one and has no
      // right neighbour.
      if (!cur.alive || cur.next < 0) continue;
      auto next_pos = static_cast<std::size_t>(cur.next);
      Symbol right = symbols[next_pos];
      auto it = merges.find(key(cur.id, right.id));
      // The neighbours may have changed since the entry was queued, so the pair is looked up again
      // and must still produce the same id.
      if (it == merges.end() || it->second.second != top.new_id) continue;
      cur.id = top.new_id;
      cur.next = right.next;
      symbols[next_pos].alive = false;
      if (right.next >= 0 && static_cast<std::size_t>(right.next) < symbols.size())
        symbols[static_cast<std::size_t>(right.next)].prev = static_cast<std::int32_t>(top.pos);
      // Only the pairs on either side of the new symbol have changed, so only these two are
      // queued.
      if (cur.prev >= 0) {
        auto& prev = symbols[static_cast<std::size_t>(cur.prev)];
        if (auto m = merges.find(key(prev.id, cur.id)); m != merges.end())
          queue.push(Merge{static_cast<std::size_t>(cur.prev), m->second.first, m->second.second});
      }
      if (cur.next >= 0 && static_cast<std::size_t>(cur.next) < symbols.size()) {
        auto& nx = symbols[static_cast<std::size_t>(cur.next)];
        if (auto m = merges.find(key(cur.id, nx.id)); m != merges.end())
          queue.push(Merge{top.pos, m->second.first, m->second.second});
      }
    }
  }
};

// Chooses the segmentation with the highest sum of piece scores. A token's id is its position in
// `pieces`.
struct Unigram final : Model {
  std::vector<std::pair<std::string, double>> pieces;
  Vocab ids;
  std::optional<std::uint32_t> unk_id;
  bool byte_fallback = false;
  double min_score = 0;
  TokenMatcher trie;

  std::optional<std::uint32_t> token_to_id(std::string_view token) const override {
    auto it = ids.find(token);
    if (it == ids.end()) return std::nullopt;
    return it->second;
  }
  const std::string* id_to_token(std::uint32_t id) const override { return id < pieces.size() ? &pieces[id].first : nullptr; }
  std::size_t vocab_size() const override { return pieces.size(); }

  void tokenize(std::string_view s, std::vector<std::uint32_t>& out) const override {
    if (s.empty()) return;
    // Kept small: one node per byte of the word.
    constexpr std::uint32_t none = std::numeric_limits<std::uint32_t>::max();
    struct Node {
      double score = 0;
      std::uint32_t id = 0;
      // `none` marks a position no segmentation has reached yet. The length check below keeps
      // every real start smaller than it.
      std::uint32_t starts_at = none;
    };
    if (s.size() >= none) throw Failure("Unigram: a word of " + std::to_string(s.size()) + " bytes is too long");
    constexpr double unk_penalty = 10.0;
    double unk_score = min_score - unk_penalty;
    // best[i] describes the best segmentation of the first i bytes; best[0] is the empty one with
    // score 0.
    std::vector<Node> best(s.size() + 1);
    std::vector<std::pair<std::size_t, std::size_t>> found;
    for (std::size_t start = 0, steps = 0; start < s.size();) {
      if (++steps % cancel_poll_interval == 0) stop_if_canceled();
      double here = best[start].score;
      std::size_t mblen;
      text::decode_at(s, start, mblen);
      bool single = false;
      trie.prefixes_at(s, start, found);
      for (auto [len, index] : found) {
        Node& target = best[start + len];
        double cand = pieces[index].second + here;
        // With `a` and `b` at -1 and `ab` at -1.5, position 2 first gets -1.5 from `ab`; `a` plus
        // `b` makes -2 and does not replace it. On a tie the earlier candidate stays.
        if (target.starts_at == none || cand > target.score) {
          target.score = cand;
          target.starts_at = static_cast<std::uint32_t>(start);
          target.id = static_cast<std::uint32_t>(index);
        }
        if (len == mblen) single = true;
      }
      // If no piece covers exactly this character, the unknown token does, so the next start can
      // always be reached. Its score is 10 below the lowest in the vocabulary: -22 if that is -12.
      // A missing unk_id matters only when this candidate would win.
      if (!single) {
        Node& target = best[start + mblen];
        double cand = unk_score + here;
        if (target.starts_at == none || cand > target.score) {
          if (!unk_id) throw Failure("Unigram: the vocabulary has no unknown token for a character not in it");
          target.score = cand;
          target.starts_at = static_cast<std::uint32_t>(start);
          target.id = *unk_id;
        }
      }
      start += mblen;
    }
    // Walk back, fusing runs of unknown pieces into one.
    std::vector<std::pair<std::size_t, std::size_t>> spans;
    std::optional<std::pair<std::size_t, std::size_t>> unk_run;
    for (std::size_t end = s.size(); end > 0;) {
      const Node& node = best[end];
      std::size_t start = node.starts_at;
      if (unk_id && node.id == *unk_id) {
        // The walk goes right to left, so a run keeps its end and takes the new start: [3, 4)
        // followed by [2, 3) becomes [2, 4).
        unk_run = unk_run ? std::pair{start, unk_run->second} : std::pair{start, end};
      } else {
        if (unk_run) spans.push_back(*unk_run), unk_run.reset();
        spans.emplace_back(start, end);
      }
      end = start;
    }
    if (unk_run) spans.push_back(*unk_run);
    // The spans were collected from the end, so reading them backwards restores text order. Ids
    // are looked up by text because a fused run has no node of its own.
    for (auto it = spans.rbegin(); it != spans.rend(); ++it) {
      std::string_view piece = s.substr(it->first, it->second - it->first);
      if (auto id = token_to_id(piece)) {
        out.push_back(*id);
        continue;
      }
      if (byte_fallback) {
        std::vector<std::uint32_t> bytes;
        char name[8];
        for (char ch : piece) {
          std::snprintf(name, sizeof name, "<0x%02X>", static_cast<unsigned char>(ch));
          auto id = token_to_id(name);
          if (!id) break;
          bytes.push_back(*id);
        }
        // The sizes are equal only if every byte had a token; otherwise the loop stopped early and
        // the partial list is discarded.
        if (bytes.size() == piece.size()) {
          out.insert(out.end(), bytes.begin(), bytes.end());
          continue;
        }
      }
      if (!unk_id) throw Failure("Unigram: the vocabulary has no unknown token for a character not in it");
      out.push_back(*unk_id);
    }
  }
};

std::unique_ptr<Model> make_wordpiece(const Json& j) {
  std::string where = "model WordPiece";
  auto m = std::make_unique<WordPiece>();
  m->vocab = read_vocab_map(j, where, m->by_id);
  m->unk_token = string_field(j, "unk_token", where, "[UNK]");
  m->prefix = string_field(j, "continuing_subword_prefix", where, "##");
  m->max_chars = uint_field(j, "max_input_chars_per_word", where, 100);
  // Checked once here, because tokenize adds unk_id without a test.
  auto unk = m->token_to_id(m->unk_token);
  if (!unk) throw Failure(where + ": the unknown token `" + m->unk_token + "` is not in the vocabulary");
  m->unk_id = *unk;
  return m;
}

std::unique_ptr<Model> make_bpe(const Json& j) {
  std::string where = "model BPE";
  auto m = std::make_unique<Bpe>();
  // Must come first: the unknown token, the byte tokens and the merges below are all looked up in
  // this vocabulary.
  m->vocab = read_vocab_map(j, where, m->by_id);
  // Absent, null and 0 all mean no dropout and pass; a value such as 0.1 is refused.
  if (auto d = j.find("dropout"); d != j.end() && !d->is_null() && !(d->is_number() && d->get<double>() == 0.0))
    throw Failure(where + ": `dropout` is not supported");
  m->unk_token = optional_string(j, "unk_token", where);
  m->prefix = optional_string(j, "continuing_subword_prefix", where);
  m->suffix = optional_string(j, "end_of_word_suffix", where);
  m->fuse_unk = bool_field(j, "fuse_unk", where, false);
  m->byte_fallback = bool_field(j, "byte_fallback", where, false);
  m->ignore_merges = bool_field(j, "ignore_merges", where, false);
  if (m->unk_token && !m->token_to_id(*m->unk_token))
    throw Failure(where + ": the unknown token `" + *m->unk_token + "` is not in the vocabulary");
  for (int b = 0; b < 256; ++b) {
    char name[8];
    std::snprintf(name, sizeof name, "<0x%02X>", b);
    m->byte_ids[static_cast<std::size_t>(b)] = m->token_to_id(name);
  }
  auto it = j.find("merges");
  if (it == j.end() || it->is_null()) throw Failure(where + ": missing merges");
  if (!it->is_array()) throw Failure(where + ": `merges` must be an array");
  std::size_t prefix_len = m->prefix ? m->prefix->size() : 0;
  std::uint32_t rank = 0;
  m->merges.reserve(it->size());
  for (auto& item : *it) {
    std::string a, b;
    if (item.is_string()) {
      const auto& line = item.get_ref<const std::string&>();
      auto sp = line.find(' ');
      // Exactly one blank is required, so `a b` passes while `ab` and `a b c` fail. A token that
      // itself contains a blank needs the array form.
      if (sp == std::string::npos || line.find(' ', sp + 1) != std::string::npos)
        throw Failure(where + ": merge " + std::to_string(rank + 1) + " is not two tokens separated by one blank");
      a = line.substr(0, sp);
      b = line.substr(sp + 1);
    } else if (item.is_array() && item.size() == 2 && item[0].is_string() && item[1].is_string()) {
      a = item[0].get<std::string>();
      b = item[1].get<std::string>();
    } else {
      throw Failure(where + ": merge " + std::to_string(rank + 1) + " is not two tokens");
    }
    auto ia = m->token_to_id(a), ib = m->token_to_id(b);
    if (!ia) throw Failure(where + ": merge " + std::to_string(rank + 1) + " names `" + a + "`, which is not in the vocabulary");
    if (!ib) throw Failure(where + ": merge " + std::to_string(rank + 1) + " names `" + b + "`, which is not in the vocabulary");
    if (b.size() < prefix_len) throw Failure(where + ": merge " + std::to_string(rank + 1) + " is shorter than the subword prefix");
    // The right part loses its prefix and the left keeps its own: `un` and `##able` make `unable`,
    // `##a` and `##b` make `##ab`. The length check above keeps substr within range.
    std::string merged = a + b.substr(prefix_len);
    auto in = m->token_to_id(merged);
    if (!in)
      throw Failure(where + ": merge " + std::to_string(rank + 1) + " makes `" + merged + "`, which is not in the vocabulary");
    // For a repeated pair the first entry stays, which has the lower rank. The rank still
    // advances, so it remains the position in the list.
    m->merges.try_emplace(Bpe::key(*ia, *ib), rank, *in);
    ++rank;
  }
  return m;
}

std::unique_ptr<Model> make_unigram(const Json& j) {
  std::string where = "model Unigram";
  auto m = std::make_unique<Unigram>();
  auto it = j.find("vocab");
  if (it == j.end() || it->is_null()) throw Failure(where + ": missing vocabulary");
  if (!it->is_array()) throw Failure(where + ": `vocab` must be an array of [piece, score]");
  m->pieces.reserve(it->size());
  // Starts at infinity so that the first score replaces it; the check for an empty vocabulary
  // makes sure one did.
  m->min_score = std::numeric_limits<double>::infinity();
  for (auto& item : *it) {
    if (!item.is_array() || item.size() != 2 || !item[0].is_string() || !item[1].is_number())
      throw Failure(where + ": vocabulary entry " + std::to_string(m->pieces.size()) + " is not [piece, score]");
    auto id = static_cast<std::uint32_t>(m->pieces.size());
    m->pieces.emplace_back(item[0].get<std::string>(), item[1].get<double>());
    // If a piece text is repeated, looking it up gives the last id, while each entry still keeps
    // its own position.
    m->ids.insert_or_assign(m->pieces.back().first, id);
    m->trie.add(m->pieces.back().first, id);
    m->min_score = std::min(m->min_score, m->pieces.back().second);
  }
  if (m->pieces.empty()) throw Failure(where + ": the vocabulary is empty");
  if (auto u = j.find("unk_id"); u != j.end() && !u->is_null()) {
    if (!u->is_number_unsigned() || u->get<std::uint64_t>() >= m->pieces.size())
      throw Failure(where + ": `unk_id` is not an id of the vocabulary");
    m->unk_id = u->get<std::uint32_t>();
  }
  m->byte_fallback = bool_field(j, "byte_fallback", where, false);
  return m;
}

}  // namespace

// A `type` string decides; without one, the shape of the object does. `merges` has to be tested
// before `vocab`, because BPE has a vocabulary object as well and would otherwise be taken for
// WordPiece.
std::unique_ptr<Model> make_model(const Json& j) {
  if (!j.is_object()) throw Failure("`model` must be an object");
  std::string type;
  if (auto t = j.find("type"); t != j.end() && t->is_string()) {
    type = t->get<std::string>();
  } else if (j.contains("merges")) {
    type = "BPE";
  } else if (j.contains("vocab") && j["vocab"].is_array()) {
    type = "Unigram";
  } else if (j.contains("vocab")) {
    type = "WordPiece";
  } else {
    throw Failure("model: missing `type` and vocabulary");
  }
  if (type == "WordPiece") return make_wordpiece(j);
  if (type == "BPE") return make_bpe(j);
  if (type == "Unigram") return make_unigram(j);
  throw Failure("unsupported model type `" + type + "`");
}

}  // namespace ovra::model::tokenizer::detail
