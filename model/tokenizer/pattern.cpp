/*
 * Cuts a text into matched and unmatched byte ranges, by a literal string or by an Oniguruma
 * expression. A Regex adjusts its source, compiles it in the constructor and owns the handle until
 * it is destroyed; the library is initialized before the first compile. find_all then walks the
 * text from match to match, with retry limits on every search. Pattern::find_matches takes those
 * matches, or the finds of a literal, and fills the gaps so that the ranges cover the text in
 * order. Compile and search errors surface as Failure.
 */
#include "model/tokenizer/pattern.hpp"

#include <mutex>

#include <oniguruma.h>

namespace ovra::model::tokenizer {

namespace {
// Regex objects may be built on several threads, so call_once makes one of them initialize the
// library while the others wait.
void init_onig() {
  static std::once_flag once;
  std::call_once(once, [] {
    OnigEncoding encodings[] = {ONIG_ENCODING_UTF8};
    onig_initialize(encodings, 1);
  });
}

std::string onig_message(int code, OnigErrorInfo* info = nullptr) {
  OnigUChar buf[ONIG_MAX_ERROR_MESSAGE_LEN];
  int n = info ? onig_error_code_to_str(buf, code, info) : onig_error_code_to_str(buf, code);
  return std::string(reinterpret_cast<const char*>(buf), n > 0 ? static_cast<std::size_t>(n) : 0);
}
// The system's Oniguruma leaves the joiners (U+200C, U+200D) out of \w, which Unicode's word class and
// the reference library's own Oniguruma include: a ZWJ inside an emoji sequence or a word would
// otherwise cut it. \w and \W get them back.
std::string with_joiners_in_words(const std::string& pattern) {
  static constexpr std::string_view joiners = "\\x{200C}\\x{200D}";
  std::string out;
  out.reserve(pattern.size() + 16);
  // Tells whether `\w` stands inside brackets, where the joiners can simply be added, or outside,
  // where it needs a class of its own: `\w+` becomes `[\w\x{200C}\x{200D}]+`.
  int class_depth = 0;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    char c = pattern[i];
    if (c == '\\' && i + 1 < pattern.size()) {
      // Takes the escaped character along with its backslash, so `\[` does not change the depth
      // and the `w` in `\\w` is not read as a word class.
      char n = pattern[++i];
      if (n == 'w') {
        if (class_depth > 0) out.append("\\w").append(joiners);
        else out.append("[\\w").append(joiners).append("]");
      } else if (n == 'W' && class_depth == 0) {
        out.append("[^\\w").append(joiners).append("]");
      } else {
        out.push_back(c);
        out.push_back(n);
      }
      continue;
    }
    if (c == '[') ++class_depth;
    else if (c == ']' && class_depth > 0) --class_depth;
    out.push_back(c);
  }
  return out;
}

}  // namespace

Regex::Regex(const std::string& source) {
  init_onig();
  OnigRegex re = nullptr;
  OnigErrorInfo info;
  std::string pattern = with_joiners_in_words(source);
  auto p = reinterpret_cast<const OnigUChar*>(pattern.data());
  int r = onig_new(&re, p, p + pattern.size(), ONIG_OPTION_NONE, ONIG_ENCODING_UTF8, ONIG_SYNTAX_RUBY, &info);
  if (r != ONIG_NORMAL) throw Failure("invalid pattern `" + source + "`: " + onig_message(r, &info));
  regex_ = re;
}

Regex::~Regex() {
  if (regex_) onig_free(static_cast<OnigRegex>(regex_));
}

std::vector<std::pair<std::size_t, std::size_t>> Regex::find_all(std::string_view text) const {
  auto re = static_cast<OnigRegex>(regex_);
  // The owners release the region and the match parameters on every way out, including the throws
  // below.
  std::unique_ptr<OnigRegion, void (*)(OnigRegion*)> region(onig_region_new(), [](OnigRegion* r) { onig_region_free(r, 1); });
  std::unique_ptr<OnigMatchParam, void (*)(OnigMatchParam*)> param(onig_new_match_param(), onig_free_match_param);
  if (!region || !param) throw std::bad_alloc();
  onig_initialize_match_param(param.get());
  onig_set_retry_limit_in_match_of_match_param(param.get(), retry_limit_in_match);
  onig_set_retry_limit_in_search_of_match_param(param.get(), retry_limit_in_search);

  auto start = reinterpret_cast<const OnigUChar*>(text.data());
  auto end = start + text.size();
  std::vector<std::pair<std::size_t, std::size_t>> out;
  std::size_t from = 0;
  bool have_last = false;
  std::size_t last_end = 0;
  // The end of the text is a valid start too, since an empty match can lie there.
  while (from <= text.size()) {
    onig_region_clear(region.get());
    int r = onig_search_with_param(re, start, end, start + from, end, region.get(), ONIG_OPTION_NONE, param.get());
    if (r == ONIG_MISMATCH) break;
    if (r < 0) {
      if (r == ONIGERR_RETRY_LIMIT_IN_MATCH_OVER || r == ONIGERR_RETRY_LIMIT_IN_SEARCH_OVER)
        throw Failure("pattern backtracking limit exceeded");
      throw Failure("pattern search failed: " + onig_message(r));
    }
    auto s = static_cast<std::size_t>(region->beg[0]);
    auto e = static_cast<std::size_t>(region->end[0]);
    // Without this step an empty match would be found at the same place forever. For `a*` on `ab`:
    // (0,1) is recorded, the empty match at 1 is skipped and `from` moves to 2, (2,2) is recorded,
    // and its repeat ends the loop.
    if (s == e && have_last && last_end == e) {
      if (from >= text.size()) break;
      auto b = static_cast<unsigned char>(text[from]);
      // Gets the character's length from its UTF-8 lead byte, so the next search starts on a
      // character boundary.
      from += b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
      continue;
    }
    from = e;
    have_last = true;
    last_end = e;
    out.emplace_back(s, e);
  }
  return out;
}

Matches Pattern::find_matches(std::string_view text) const {
  Matches out;
  if (text.empty()) {
    out.push_back({{0, 0}, false});
    return out;
  }
  std::size_t prev = 0;
  // Emits the unmatched gap before a match, if there is one, then the match. Matches must arrive
  // in ascending order. The literal `b` in `abc` gives (0,1) unmatched, (1,2) matched and, from
  // the last step below, (2,3) unmatched.
  auto add = [&](std::size_t s, std::size_t e) {
    if (prev != s) out.push_back({{prev, s}, false});
    out.push_back({{s, e}, true});
    prev = e;
  };
  // An empty literal matches nowhere and leaves the text as one unmatched range; searching for it
  // would never advance.
  if (regex_) {
    for (auto [s, e] : regex_->find_all(text)) add(s, e);
  } else if (!literal_.empty()) {
    for (std::size_t pos = text.find(literal_); pos != std::string_view::npos; pos = text.find(literal_, pos))
      add(pos, pos + literal_.size()), pos += literal_.size();
  }
  if (prev != text.size()) out.push_back({{prev, text.size()}, false});
  return out;
}

}  // namespace ovra::model::tokenizer
