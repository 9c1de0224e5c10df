#include "extract/html/render.hpp"

#include <lexbor/dom/dom.h>
#include <lexbor/html/html.h>
#include <utf8proc.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace ovra::html {
namespace {

// Thrown inside the walk, turned into the result at its top.
struct Stop {
  HtmlRenderError error;
};

constexpr std::string_view stroke = "\u0336";
constexpr std::string_view rule = "\u2500";
constexpr std::string_view column_bar = "\u2502";
constexpr std::string_view crossing = "\u253C";

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// Calls f(code point or -1, bytes) for each code point of `text`; an invalid byte stands alone.
template <class F>
void each_code_point(std::string_view text, F&& f) {
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
  std::size_t i = 0;
  while (i < text.size()) {
    utf8proc_int32_t cp = -1;
    auto n = utf8proc_iterate(p + i, static_cast<utf8proc_ssize_t>(text.size() - i), &cp);
    if (n <= 0) {
      cp = -1;
      n = 1;
    }
    f(cp, text.substr(i, static_cast<std::size_t>(n)));
    i += static_cast<std::size_t>(n);
  }
}

int width_of(utf8proc_int32_t cp) { return cp < 0 ? 1 : std::max(0, utf8proc_charwidth(cp)); }

std::string_view rtrim(std::string_view s) {
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

// A block laid out on its own: the document, or one table cell.
struct Flow {
  std::unique_ptr<Decorator> owned;
  Decorator* deco = nullptr;
  std::string out;  // finished lines, each with its "\n"
  std::size_t lines = 0;
  bool last_blank = true;  // at the start, or after a blank line: no separating blank line now
  bool pending_blank = false;

  // Prefixes of the open quotes and list items. A level that has not yet begun a line shows
  // `first`; afterwards `rest`. Unused levels are always the innermost ones.
  struct Level {
    std::string first, rest;
    std::size_t used_before = 0;  // length of `used` before this level's `rest` joined it
  };
  std::vector<Level> levels;
  std::size_t first_unused = 0;
  std::string used;

  std::string line;
  bool pending_space = false;
  bool space_struck = false;
};

std::string_view attribute(lxb_dom_node_t* node, std::string_view name) {
  std::size_t len = 0;
  const lxb_char_t* v = lxb_dom_element_get_attribute(lxb_dom_interface_element(node),
                                                      reinterpret_cast<const lxb_char_t*>(name.data()), name.size(), &len);
  return v ? std::string_view(reinterpret_cast<const char*>(v), len) : std::string_view();
}

bool has_attribute(lxb_dom_node_t* node, std::string_view name) {
  return lxb_dom_element_has_attribute(lxb_dom_interface_element(node),
                                       reinterpret_cast<const lxb_char_t*>(name.data()), name.size());
}

std::int64_t list_start(lxb_dom_node_t* node) {
  std::string_view s = attribute(node, "start");
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  std::int64_t v = 1;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return ec == std::errc() && end != s.data() ? v : 1;
}

enum class Exit : std::uint8_t {
  None,
  Block,
  Paragraph,
  Heading,
  Quote,
  Pre,
  List,
  Item,
  Link,
  Emphasis,
  Strong,
  Strike,
  Code,
  Table,
  Cell,
};

struct Frame {
  Exit exit;
  bool flag;  // List: set apart; Cell: a header cell; Link: opened
};

struct Table {
  std::size_t flow;  // the flow the table lies in
  bool apart;
  std::vector<std::vector<std::vector<std::string>>> rows;  // row, cell, line
  bool header_row = true;                                  // every cell of the first row is a th
};

class Renderer {
 public:
  Renderer(Decorator& deco, const RenderOptions& options) : opt_(options) {
    flows_.emplace_back();
    flows_.back().deco = &deco;
  }

  std::string run(lxb_dom_node_t* root) {
    lxb_dom_node_t* node = root->first_child;
    while (node) {
      if ((++steps_ & 0xFFF) == 0) poll();
      bool descend = enter(node);
      if (descend && node->first_child) {
        node = node->first_child;
        continue;
      }
      if (descend) leave();
      while (node && !node->next) {
        node = node->parent;
        if (node == root) node = nullptr;
        else leave();
      }
      if (node) node = node->next;
    }
    Flow& doc = flows_.front();
    end_line(doc, false);
    for (const auto& line : doc.deco->finalise({})) emit(doc, line, false);
    return std::move(doc.out);
  }

 private:
  const RenderOptions& opt_;
  std::vector<Flow> flows_;
  std::vector<Frame> frames_;
  std::vector<Table> tables_;
  struct List {
    bool ordered;
    std::int64_t next;
  };
  std::vector<List> lists_;
  std::size_t items_ = 0;
  int strike_ = 0;
  int pre_ = 0;
  std::size_t total_ = 0;
  std::size_t steps_ = 0;

  void poll() const {
    if (opt_.canceled && opt_.canceled()) throw Stop{{HtmlRenderError::Kind::Unknown, nullptr}};
  }

  void charge(std::size_t n) {
    total_ += n;
    if (total_ > opt_.max_bytes) throw Stop{{HtmlRenderError::Kind::TooLarge, nullptr}};
  }

  Flow& flow() { return flows_.back(); }

  // Text between a table's cells (the parser moves real text out of tables): dropped.
  bool between_cells() const { return !tables_.empty() && tables_.back().flow == flows_.size() - 1; }

  // --- lines ------------------------------------------------------------------------------

  void emit(Flow& f, std::string_view content, bool blank) {
    std::string prefix;
    if (blank) {
      prefix = rtrim(f.used);
    } else {
      prefix = f.used;
      for (std::size_t i = f.first_unused; i < f.levels.size(); ++i) {
        prefix += f.levels[i].first;
        f.levels[i].used_before = f.used.size();
        f.used += f.levels[i].rest;
      }
      f.first_unused = f.levels.size();
    }
    charge(prefix.size() + 1);
    f.out += prefix;
    f.out += content;
    f.out += '\n';
    ++f.lines;
    f.last_blank = blank;
  }

  // Before the first piece of a line: the blank line that sets a block apart.
  void begin_content(Flow& f) {
    if (!f.line.empty()) return;
    if (f.pending_blank && !f.last_blank && f.lines > 0) emit(f, {}, true);
    f.pending_blank = false;
  }

  void end_line(Flow& f, bool forced) {
    f.pending_space = false;
    if (f.line.empty()) {
      if (!forced) return;
      f.pending_blank = false;
      emit(f, {}, true);
      return;
    }
    emit(f, f.line, false);
    f.line.clear();
  }

  void append(Flow& f, std::string_view s) {
    charge(s.size());
    f.line += s;
  }

  void put_pending_space(Flow& f) {
    if (!f.pending_space) return;
    f.pending_space = false;
    append(f, " ");
    if (f.space_struck) append(f, stroke);
  }

  void append_struck(Flow& f, std::string_view s) {
    each_code_point(s, [&](utf8proc_int32_t cp, std::string_view bytes) {
      append(f, bytes);
      if (cp >= 0 && utf8proc_charwidth(cp) > 0) append(f, stroke);
    });
  }

  void markup_start(std::string_view s) {
    if (s.empty() || between_cells()) return;
    Flow& f = flow();
    begin_content(f);
    put_pending_space(f);
    append(f, s);
  }

  // Closing markup goes before a pending space: "**word** next", not "**word **next".
  void markup_end(std::string_view s) {
    if (s.empty() || between_cells()) return;
    Flow& f = flow();
    begin_content(f);
    append(f, s);
  }

  void text(std::string_view s) {
    if (between_cells()) return;
    Flow& f = flow();
    if (pre_ > 0) {
      while (!s.empty()) {
        std::size_t nl = s.find('\n');
        std::string_view piece = s.substr(0, nl);
        if (!piece.empty()) {
          begin_content(f);
          if (strike_) append_struck(f, piece);
          else append(f, piece);
        }
        if (nl == std::string_view::npos) break;
        end_line(f, true);
        s.remove_prefix(nl + 1);
      }
      return;
    }
    std::size_t i = 0;
    while (i < s.size()) {
      if (is_space(s[i])) {
        if (!f.line.empty()) {
          f.pending_space = true;
          f.space_struck = strike_ > 0;
        }
        ++i;
        continue;
      }
      std::size_t j = i;
      while (j < s.size() && !is_space(s[j])) ++j;
      begin_content(f);
      put_pending_space(f);
      if (strike_) append_struck(f, s.substr(i, j - i));
      else append(f, s.substr(i, j - i));
      i = j;
    }
  }

  // --- blocks -----------------------------------------------------------------------------

  void block_start(bool apart) {
    Flow& f = flow();
    end_line(f, false);
    if (apart) f.pending_blank = true;
  }

  void block_end(bool apart) { block_start(apart); }

  void push_level(std::string first, std::string rest) {
    Flow& f = flow();
    end_line(f, false);
    f.levels.push_back({std::move(first), std::move(rest), 0});
  }

  void pop_level() {
    Flow& f = flow();
    end_line(f, false);
    if (f.levels.empty()) return;
    if (f.levels.size() - 1 < f.first_unused) {
      f.used.resize(f.levels.back().used_before);
      f.first_unused = f.levels.size() - 1;
    }
    f.levels.pop_back();
  }

  // --- tables -----------------------------------------------------------------------------

  void start_cell(bool header) {
    Table& t = tables_.back();
    if (t.rows.empty()) t.rows.emplace_back();
    if (t.rows.size() == 1 && !header) t.header_row = false;
    end_line(flow(), false);
    Flow cell;
    cell.owned = flow().deco->sub_block();
    cell.deco = cell.owned.get();
    flows_.push_back(std::move(cell));
  }

  void end_cell() {
    Flow& f = flow();
    end_line(f, false);
    std::vector<std::string> lines;
    std::string_view out = f.out;
    while (!out.empty()) {
      std::size_t nl = out.find('\n');
      lines.emplace_back(out.substr(0, nl));
      out.remove_prefix(nl + 1);
    }
    while (!lines.empty() && lines.back().empty()) lines.pop_back();
    flows_.pop_back();
    tables_.back().rows.back().push_back(std::move(lines));
  }

  void end_table() {
    Table t = std::move(tables_.back());
    tables_.pop_back();
    std::size_t columns = 0;
    for (const auto& row : t.rows) columns = std::max(columns, row.size());
    std::vector<std::size_t> widths(columns, 0);
    for (const auto& row : t.rows)
      for (std::size_t c = 0; c < row.size(); ++c)
        for (const auto& line : row[c]) widths[c] = std::max(widths[c], display_width(line));

    const bool bordered = opt_.tables == TableLayout::Bordered;
    const std::string_view separator = bordered ? column_bar : std::string_view(" ");
    Flow& f = flow();
    end_line(f, false);
    auto put = [&](std::string_view line) {
      begin_content(f);
      emit(f, line, false);
    };
    bool first_row = true;
    for (const auto& row : t.rows) {
      if (row.empty()) continue;
      std::size_t height = 1;
      for (const auto& cell : row) height = std::max(height, cell.size());
      for (std::size_t k = 0; k < height; ++k) {
        std::string line;
        for (std::size_t c = 0; c < columns; ++c) {
          std::string_view piece = c < row.size() && k < row[c].size() ? std::string_view(row[c][k]) : std::string_view();
          line += piece;
          if (c + 1 < columns) {
            line.append(widths[c] - display_width(piece), ' ');
            line += separator;
          }
        }
        charge(line.size());
        std::string_view shown = rtrim(line);
        if (!shown.empty()) put(shown);
      }
      if (first_row && bordered && t.header_row && t.rows.size() > 1) {
        std::string line;
        for (std::size_t c = 0; c < columns; ++c) {
          for (std::size_t i = 0; i < widths[c]; ++i) line += rule;
          if (c + 1 < columns) line += crossing;
        }
        charge(line.size());
        put(line);
      }
      first_row = false;
    }
    if (t.apart) f.pending_blank = true;
  }

  // --- the walk ---------------------------------------------------------------------------

  // Acts on entering `node`; false when its children are not to be visited (then nothing is
  // pushed). A visited element pushes one frame, which leave() pops.
  bool enter(lxb_dom_node_t* node) {
    if (node->type == LXB_DOM_NODE_TYPE_TEXT) {
      const lxb_dom_character_data_t* cd = lxb_dom_interface_character_data(node);
      text(std::string_view(reinterpret_cast<const char*>(cd->data.data), cd->data.length));
      return false;
    }
    if (node->type != LXB_DOM_NODE_TYPE_ELEMENT) return false;
    Exit exit = Exit::None;
    bool flag = false;
    if (node->ns == LXB_NS_HTML) {
      Decorator& deco = *flow().deco;
      switch (node->local_name) {
        case LXB_TAG_HEAD:
        case LXB_TAG_SCRIPT:
        case LXB_TAG_STYLE:
        case LXB_TAG_TEMPLATE:
          return false;
        case LXB_TAG_BR:
          if (!between_cells()) end_line(flow(), true);
          return false;
        case LXB_TAG_IMG: {
          std::string_view title = attribute(node, "alt");
          if (title.empty()) title = attribute(node, "title");
          markup_start(deco.image(attribute(node, "src"), title));
          return false;
        }
        case LXB_TAG_P:
        case LXB_TAG_HR:
        case LXB_TAG_DL:
          block_start(true);
          exit = Exit::Paragraph;
          break;
        case LXB_TAG_H1:
        case LXB_TAG_H2:
        case LXB_TAG_H3:
        case LXB_TAG_H4:
        case LXB_TAG_H5:
        case LXB_TAG_H6:
          block_start(true);
          markup_start(deco.header_prefix(static_cast<unsigned>(node->local_name - LXB_TAG_H1 + 1)));
          exit = Exit::Heading;
          break;
        case LXB_TAG_BLOCKQUOTE: {
          block_start(true);
          std::string q = deco.quote_prefix();
          push_level(q, q);
          exit = Exit::Quote;
          break;
        }
        case LXB_TAG_PRE:
        case LXB_TAG_LISTING:
        case LXB_TAG_XMP:
        case LXB_TAG_PLAINTEXT:
        case LXB_TAG_TEXTAREA:
          block_start(true);
          ++pre_;
          exit = Exit::Pre;
          break;
        case LXB_TAG_UL:
        case LXB_TAG_OL:
        case LXB_TAG_MENU:
        case LXB_TAG_DIR:
          flag = items_ == 0;
          block_start(flag);
          lists_.push_back({node->local_name == LXB_TAG_OL, node->local_name == LXB_TAG_OL ? list_start(node) : 1});
          exit = Exit::List;
          break;
        case LXB_TAG_LI: {
          block_start(false);
          std::string prefix;
          if (!lists_.empty() && lists_.back().ordered) {
            prefix = deco.ordered_item_prefix(lists_.back().next);
            if (lists_.back().next < INT64_MAX) ++lists_.back().next;
          } else {
            prefix = deco.unordered_item_prefix();
          }
          std::string indent(display_width(prefix), ' ');
          push_level(std::move(prefix), std::move(indent));
          ++items_;
          exit = Exit::Item;
          break;
        }
        case LXB_TAG_A:
          if (has_attribute(node, "href")) {
            markup_start(deco.link_start(attribute(node, "href")));
            flag = true;
          }
          exit = Exit::Link;
          break;
        case LXB_TAG_EM:
        case LXB_TAG_I:
          markup_start(deco.emphasis_start());
          exit = Exit::Emphasis;
          break;
        case LXB_TAG_STRONG:
        case LXB_TAG_B:
          markup_start(deco.strong_start());
          exit = Exit::Strong;
          break;
        case LXB_TAG_S:
        case LXB_TAG_STRIKE:
        case LXB_TAG_DEL:
          markup_start(deco.strikeout_start());
          ++strike_;
          exit = Exit::Strike;
          break;
        case LXB_TAG_CODE:
          if (pre_ == 0) {
            markup_start(deco.code_start());
            exit = Exit::Code;
          }
          break;
        case LXB_TAG_TABLE:
          block_start(true);
          tables_.push_back({flows_.size() - 1, true, {}});
          exit = Exit::Table;
          break;
        case LXB_TAG_TR:
          if (!tables_.empty() && between_cells()) tables_.back().rows.emplace_back();
          break;
        case LXB_TAG_TD:
        case LXB_TAG_TH:
          if (!tables_.empty() && between_cells()) {
            start_cell(node->local_name == LXB_TAG_TH);
            exit = Exit::Cell;
          } else {
            block_start(false);
            exit = Exit::Block;
          }
          break;
        case LXB_TAG_DIV:
        case LXB_TAG_SECTION:
        case LXB_TAG_ARTICLE:
        case LXB_TAG_ASIDE:
        case LXB_TAG_HEADER:
        case LXB_TAG_FOOTER:
        case LXB_TAG_NAV:
        case LXB_TAG_MAIN:
        case LXB_TAG_ADDRESS:
        case LXB_TAG_FIGURE:
        case LXB_TAG_FIGCAPTION:
        case LXB_TAG_FORM:
        case LXB_TAG_FIELDSET:
        case LXB_TAG_LEGEND:
        case LXB_TAG_DETAILS:
        case LXB_TAG_SUMMARY:
        case LXB_TAG_CENTER:
        case LXB_TAG_HGROUP:
        case LXB_TAG_DIALOG:
        case LXB_TAG_SEARCH:
        case LXB_TAG_DT:
        case LXB_TAG_DD:
        case LXB_TAG_CAPTION:
        case LXB_TAG_BODY:
        case LXB_TAG_HTML:
        case LXB_TAG_NOSCRIPT:
        case LXB_TAG_OPTION:
          block_start(false);
          exit = Exit::Block;
          break;
        default:
          break;
      }
    }
    frames_.push_back({exit, flag});
    return true;
  }

  void leave() {
    const Frame fr = frames_.back();
    frames_.pop_back();
    switch (fr.exit) {
      case Exit::None:
        break;
      case Exit::Block:
        block_end(false);
        break;
      case Exit::Paragraph:
      case Exit::Heading:
        block_end(true);
        break;
      case Exit::Quote:
        pop_level();
        block_end(true);
        break;
      case Exit::Pre:
        end_line(flow(), false);
        --pre_;
        block_end(true);
        break;
      case Exit::List:
        lists_.pop_back();
        block_end(fr.flag);
        break;
      case Exit::Item:
        --items_;
        pop_level();
        break;
      case Exit::Link:
        if (fr.flag) markup_end(flow().deco->link_end());
        break;
      case Exit::Emphasis:
        markup_end(flow().deco->emphasis_end());
        break;
      case Exit::Strong:
        markup_end(flow().deco->strong_end());
        break;
      case Exit::Strike:
        --strike_;
        markup_end(flow().deco->strikeout_end());
        break;
      case Exit::Code:
        markup_end(flow().deco->code_end());
        break;
      case Exit::Table:
        end_table();
        break;
      case Exit::Cell:
        end_cell();
        break;
    }
  }
};

struct DocumentDeleter {
  void operator()(lxb_html_document_t* d) const { lxb_html_document_destroy(d); }
};

// The tree builder checks element scopes by walking its stack of open elements, so each start tag
// costs the depth of the document: 100,000 nested elements take seconds and 10 MB of them hours.
// Like browsers, we stop nesting at a fixed depth: there, open elements are closed before the next
// one opens, which makes it a sibling. Every token still reaches the tree builder in order.
constexpr std::size_t max_tree_depth = 1024;

// The tree builder re-creates every open formatting element (b, i, font, ...) that a closed block
// left behind, once for each later piece of text, without a token of its own: a few kilobytes of
// unclosed tags make millions of elements. The tree may hold at most as many nodes as the document
// has bytes (and a floor for tiny documents), which no document written for reading comes near.
constexpr std::size_t min_node_bound = 1 << 16;

// The tree builder compares each attribute of an element with all those before it: 100,000
// attributes take most of a minute. An element with more than this many is refused.
constexpr std::size_t max_attributes = 1024;

// Tokens between two polls of the cancel check, and nodes made between them by re-creation.
constexpr std::size_t poll_tokens = 64;
constexpr std::size_t poll_nodes = 1 << 16;

// Watches the tree builder: bounds its depth, counts the nodes it inserts, refuses elements with
// too many attributes and polls the cancel check within a piece of the input.
struct TreeBound {
  lxb_html_tree_t* tree = nullptr;
  lxb_html_tokenizer_token_f next = nullptr;
  void* next_ctx = nullptr;
  const std::function<bool()>* canceled = nullptr;
  std::size_t max_nodes = 0;
  lxb_dom_node_cb_insertion_f inserted = nullptr;  // the document's own, called first
  std::size_t nodes = 0;
  std::size_t tokens = 0;
  std::size_t nodes_at_poll = 0;
  std::optional<HtmlRenderError> stopped;

  bool stop(HtmlRenderError::Kind kind) {
    stopped = HtmlRenderError{kind, nullptr};
    return false;
  }
  // False once the parse must end; `stopped` says why.
  bool check() {
    if (nodes > max_nodes) return stop(HtmlRenderError::Kind::TooManyNodes);
    if (++tokens % poll_tokens == 0 || nodes - nodes_at_poll >= poll_nodes) {
      nodes_at_poll = nodes;
      if (*canceled && (*canceled)()) return stop(HtmlRenderError::Kind::Unknown);
    }
    return true;
  }
};

// The bound of the parse running on this thread: node insertion callbacks carry no context.
thread_local TreeBound* counting = nullptr;

lxb_status_t count_inserted(lxb_dom_node_t* node) {
  TreeBound* b = counting;
  if (b) ++b->nodes;
  if (b && b->inserted) return b->inserted(node);
  return LXB_STATUS_OK;
}

bool is_void(lxb_tag_id_t tag) {
  switch (tag) {
    case LXB_TAG_AREA: case LXB_TAG_BASE: case LXB_TAG_BR: case LXB_TAG_COL: case LXB_TAG_EMBED:
    case LXB_TAG_HR: case LXB_TAG_IMG: case LXB_TAG_INPUT: case LXB_TAG_LINK: case LXB_TAG_META:
    case LXB_TAG_SOURCE: case LXB_TAG_TRACK: case LXB_TAG_WBR: case LXB_TAG_PARAM: case LXB_TAG_KEYGEN:
      return true;
    default:
      return false;
  }
}

std::size_t attribute_count(const lxb_html_token_t* token) {
  std::size_t n = 0;
  for (const lxb_html_token_attr_t* a = token->attr_first; a && n <= max_attributes; a = a->next) ++n;
  return n;
}

lxb_html_token_t* bound_tree(lxb_html_tokenizer_t* tkz, lxb_html_token_t* token, void* ctx) {
  auto* b = static_cast<TreeBound*>(ctx);
  if (!b->check()) return nullptr;
  if (attribute_count(token) > max_attributes) {
    b->stop(HtmlRenderError::Kind::TooManyAttributes);
    return nullptr;
  }
  const lexbor_array_t* open = b->tree->open_elements;
  if (!(token->type & LXB_HTML_TOKEN_TYPE_CLOSE) && token->tag_id >= LXB_TAG_A && !is_void(token->tag_id)) {
    // Re-created elements may have taken the stack past the bound: close down to it. An element
    // the tree builder will not close for its end tag ends the loop.
    while (open->length >= max_tree_depth) {
      const std::size_t before = open->length;
      auto* current = static_cast<lxb_dom_node_t*>(open->list[open->length - 1]);
      lxb_html_token_t close{};
      close.begin = close.end = token->begin;
      close.text_start = close.text_end = token->begin;
      close.tag_id = current->local_name;
      close.type = LXB_HTML_TOKEN_TYPE_CLOSE;
      if (b->next(tkz, &close, b->next_ctx) == nullptr) return nullptr;
      if (open->length >= before) break;
    }
  }
  return b->next(tkz, token, b->next_ctx);
}

// Where a piece of the input may end: not inside a UTF-8 sequence.
std::size_t piece_end(std::string_view html, std::size_t from, std::size_t size) {
  std::size_t end = std::min(html.size(), from + size);
  if (end == html.size()) return end;
  std::size_t back = end;
  while (back > from && (static_cast<unsigned char>(html[back]) & 0xC0) == 0x80 && end - back < 4) --back;
  return back > from ? back : end;
}

}  // namespace

std::size_t display_width(std::string_view text) noexcept {
  std::size_t w = 0;
  each_code_point(text, [&](utf8proc_int32_t cp, std::string_view) { w += static_cast<std::size_t>(width_of(cp)); });
  return w;
}

std::expected<std::string, HtmlRenderError> render(std::string_view html, Decorator& decorator,
                                                   const RenderOptions& options) {
  const HtmlRenderError unknown{HtmlRenderError::Kind::Unknown, nullptr};
  std::unique_ptr<lxb_html_document_t, DocumentDeleter> doc(lxb_html_document_create());
  if (!doc) return std::unexpected(unknown);
  // Fed in pieces; the bound polls the cancel check within each of them too.
  if (lxb_html_document_parse_chunk_begin(doc.get()) != LXB_STATUS_OK) return std::unexpected(unknown);
  lxb_dom_document_t* dom = lxb_dom_interface_document(doc.get());
  auto* parser = static_cast<lxb_html_parser_t*>(dom->parser);
  TreeBound bound;
  bound.tree = parser->tree;
  bound.next = parser->tkz->callback_token_done;
  bound.next_ctx = parser->tkz->callback_token_ctx;
  bound.canceled = &options.canceled;
  bound.max_nodes = std::max(html.size(), min_node_bound);
  lxb_html_tokenizer_callback_token_done_set(parser->tkz, bound_tree, &bound);
  // Every insertion is counted through the document's mutation callbacks, which are put back
  // before the document is walked or destroyed.
  const lxb_dom_document_mutation_cb_t* own_mutation = dom->mutation;
  lxb_dom_document_mutation_cb_t mutation{};
  if (own_mutation) mutation = *own_mutation;
  bound.inserted = mutation.inserted;
  mutation.inserted = count_inserted;
  dom->mutation = &mutation;
  counting = &bound;
  struct Restore {
    lxb_dom_document_t* dom;
    const lxb_dom_document_mutation_cb_t* mutation;
    ~Restore() {
      dom->mutation = mutation;
      counting = nullptr;
    }
  } restore{dom, own_mutation};
  auto failed = [&] { return std::unexpected(bound.stopped.value_or(unknown)); };
  constexpr std::size_t piece = 1 << 20;
  for (std::size_t at = 0; at < html.size();) {
    if (options.canceled && options.canceled()) return std::unexpected(unknown);
    const std::size_t end = piece_end(html, at, piece);
    if (lxb_html_document_parse_chunk(doc.get(), reinterpret_cast<const lxb_char_t*>(html.data() + at), end - at) !=
        LXB_STATUS_OK)
      return failed();
    at = end;
  }
  if (lxb_html_document_parse_chunk_end(doc.get()) != LXB_STATUS_OK) return failed();
  if (bound.nodes > bound.max_nodes) return std::unexpected(HtmlRenderError{HtmlRenderError::Kind::TooManyNodes, nullptr});
  dom->mutation = own_mutation;
  counting = nullptr;

  try {
    Renderer r(decorator, options);
    return r.run(lxb_dom_interface_node(doc.get()));
  } catch (const Stop& s) {
    return std::unexpected(s.error);
  }
}

}  // namespace ovra::html
