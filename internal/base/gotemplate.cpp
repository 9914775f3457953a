/*
 * Turns template source into a tree once and renders that tree with different data. The Parser
 * first splits the whole source into items, trimming white space and classifying actions, then
 * builds nested nodes from them by recursive descent; Template keeps the nodes, the name and the
 * source. Execute walks the tree, appending to one string, and looks names up in the caller's map.
 * Source positions travel from item to node so that errors at render time can still give a line
 * and column. RenderChecked refuses forbidden bytes before it renders.
 */
#include "internal/base/gotemplate.hpp"

#include <algorithm>
#include <optional>

#include "internal/base/gotext.hpp"

namespace hovrel::base {

struct Template::Node {
  enum class Kind { Text, Field, If };
  Kind kind = Kind::Text;
  std::string text;  // Text: the bytes; Field and If: the field name
  size_t pos = 0;    // Field and If: where ".Name" stands in the source
  std::vector<Node> then;
  std::vector<Node> otherwise;
};

namespace {

using Node = Template::Node;

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

bool isIdentChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// One piece of the source: literal text, or the inside of an action.
struct Item {
  // Else, ElseIf and End exist just between lexer and parser, where they end a list; they never
  // become nodes.
  enum class Kind { Text, Comment, Field, If, Else, ElseIf, End };
  Kind kind;
  std::string text;  // Text: the bytes; Field, If, ElseIf: the field name
  size_t pos;        // where it starts in the source
};

// Used for a single Run. It holds views of the name and source, so both must outlive it, while the
// nodes it returns own their strings.
class Parser {
 public:
  Parser(std::string_view name, std::string_view src) : name_(name), src_(src) {}

  Result<std::vector<Node>> Run() {
    if (auto st = lex(); !st) return Fail(st.error());
    size_t idx = 0;
    Item::Kind stop;
    auto nodes = parseList(idx, stop);
    if (!nodes) return nodes;
    // At the top level a list may end at the end of the source alone. The item that stopped it is
    // at idx - 1, since parseList steps past an item before looking at it.
    if (stop == Item::Kind::End) return fail(items_[idx - 1].pos, "unexpected {{end}}");
    if (stop != Item::Kind::Text) return fail(items_[idx - 1].pos, "unexpected {{else}}");
    return nodes;
  }

 private:
  size_t lineOf(size_t pos) const {
    return 1 + std::count(src_.begin(), src_.begin() + static_cast<std::ptrdiff_t>(pos), '\n');
  }

  std::unexpected<Error> fail(size_t pos, std::string_view what) const {
    return Failf("template: {}:{}: {}", name_, lineOf(pos), what);
  }

  // Splits the source into text and actions, applying the trim markers.
  Status lex() {
    size_t i = 0;
    bool trimNext = false;
    // The = lets a source that ends in an action go round once more with an empty chunk, where the
    // missing opener ends the loop.
    while (i <= src_.size()) {
      size_t open = src_.find("{{", i);
      std::string_view chunk = src_.substr(i, open == std::string_view::npos ? std::string_view::npos
                                                                            : open - i);
      if (trimNext) {
        while (!chunk.empty() && isSpace(chunk.front())) chunk.remove_prefix(1);
      }
      // With no opener this wraps round to a small number, which does no harm because trimLeft
      // tests open first and the loop breaks before inner is used again.
      size_t inner = open + 2;
      bool trimLeft = open != std::string_view::npos && inner + 1 < src_.size() &&
                      src_[inner] == '-' && isSpace(src_[inner + 1]);
      if (trimLeft) {
        while (!chunk.empty() && isSpace(chunk.back())) chunk.remove_suffix(1);
        inner += 2;
      }
      if (!chunk.empty()) items_.push_back({Item::Kind::Text, std::string(chunk), i});
      if (open == std::string_view::npos) break;

      while (inner < src_.size() && isSpace(src_[inner])) ++inner;
      // A }} inside a comment must not close the action, so the search starts behind the comment's
      // end.
      size_t search = inner;
      if (src_.substr(inner, 2) == "/*") {
        size_t endComment = src_.find("*/", inner + 2);
        if (endComment == std::string_view::npos) return fail(open, "unclosed comment");
        search = endComment + 2;
      }
      size_t close = src_.find("}}", search);
      if (close == std::string_view::npos) return fail(open, "unclosed action");
      size_t end = close;
      // The dash counts as a marker only with white space before it; the bound keeps both reads
      // inside the action. For {{.X -}} the end moves back over the dash and then the space,
      // leaving .X.
      trimNext = close >= inner + 2 && src_[close - 1] == '-' && isSpace(src_[close - 2]);
      if (trimNext) --end;
      while (end > inner && isSpace(src_[end - 1])) --end;
      if (auto st = classify(src_.substr(inner, end - inner), inner); !st) return st;
      i = close + 2;
    }
    return Ok();
  }

  Status classify(std::string_view action, size_t pos) {
    auto push = [&](Item::Kind kind, std::string_view arg, size_t at) -> Status {
      // A field is a dot and one identifier that doesn't start with a digit, so "." and ".A .B"
      // are refused: the first is too short, the second holds a space.
      bool isField = arg.size() >= 2 && arg[0] == '.' && !(arg[1] >= '0' && arg[1] <= '9') &&
                     std::all_of(arg.begin() + 1, arg.end(), isIdentChar);
      if (kind != Item::Kind::Comment && kind != Item::Kind::Else && kind != Item::Kind::End &&
          !isField) {
        return fail(at, fmt::format("unsupported action {{{{{}}}}}", action));
      }
      items_.push_back({kind, isField ? std::string(arg.substr(1)) : std::string(), at});
      return Ok();
    };

    if (action.starts_with("/*")) {
      if (!action.ends_with("*/")) return fail(pos, "comment ends before closing delimiter");
      return push(Item::Kind::Comment, "", pos);
    }
    if (action == "end") return push(Item::Kind::End, "", pos);
    if (action == "else") return push(Item::Kind::Else, "", pos);
    // Must come before the split below, which would give an empty argument and the less exact
    // "unsupported action" error.
    if (action == "if") return fail(pos, "missing value for if");
    Word first = splitWord(action, pos);
    // restPos is the place of the name, not of the action: {{if  .Cond}} at the start of a line
    // reports column 6.
    if (first.word == "if") return push(Item::Kind::If, first.rest, first.restPos);
    if (first.word == "else") {
      Word second = splitWord(first.rest, first.restPos);
      if (second.word == "if") return push(Item::Kind::ElseIf, second.rest, second.restPos);
    }
    // Unknown words such as range arrive here too, and so does else with anything but if behind
    // it; push refuses them as they are no field.
    return push(Item::Kind::Field, action, pos);
  }

  // The first word of an action and what follows it, with its position.
  struct Word {
    std::string_view word;
    std::string_view rest;
    size_t restPos;
  };
  static Word splitWord(std::string_view s, size_t pos) {
    size_t k = 0;
    while (k < s.size() && !isSpace(s[k])) ++k;
    Word w{s.substr(0, k), {}, pos + k};
    while (k < s.size() && isSpace(s[k])) ++k;
    w.rest = s.substr(k);
    w.restPos = pos + k;
    return w;
  }

  // Parses up to (and consuming) the next {{else}}, {{else if}} or {{end}};
  // `stop` tells which one, or Text for the end of the source.
  Result<std::vector<Node>> parseList(size_t& idx, Item::Kind& stop) {
    std::vector<Node> out;
    while (idx < items_.size()) {
      const Item& it = items_[idx++];
      switch (it.kind) {
        case Item::Kind::Text:
          out.push_back({Node::Kind::Text, it.text, it.pos, {}, {}});
          break;
        case Item::Kind::Comment:
          break;
        case Item::Kind::Field:
          out.push_back({Node::Kind::Field, it.text, it.pos, {}, {}});
          break;
        case Item::Kind::If: {
          auto node = parseIf(it, idx);
          if (!node) return Fail(node.error());
          out.push_back(std::move(*node));
          break;
        }
        case Item::Kind::Else:
        case Item::Kind::ElseIf:
        case Item::Kind::End:
          stop = it.kind;
          return out;
      }
    }
    stop = Item::Kind::Text;
    return out;
  }

  // The branches of an {{if}} whose item is `head`; an {{else if}} becomes an
  // {{if}} nested in the else branch that shares the one {{end}}.
  Result<Node> parseIf(const Item& head, size_t& idx) {
    Node node{Node::Kind::If, head.text, head.pos, {}, {}};
    Item::Kind stop;
    auto then = parseList(idx, stop);
    if (!then) return Fail(then.error());
    node.then = std::move(*then);
    if (stop == Item::Kind::Text) return fail(src_.size(), "unexpected EOF");
    if (stop == Item::Kind::ElseIf) {
      // The nested call also consumes the shared {{end}}, so this level returns without looking
      // for one.
      auto nested = parseIf(items_[idx - 1], idx);
      if (!nested) return nested;
      node.otherwise.push_back(std::move(*nested));
      return node;
    }
    if (stop == Item::Kind::Else) {
      auto otherwise = parseList(idx, stop);
      if (!otherwise) return Fail(otherwise.error());
      node.otherwise = std::move(*otherwise);
      if (stop == Item::Kind::Text) return fail(src_.size(), "unexpected EOF");
      if (stop != Item::Kind::End) return fail(items_[idx - 1].pos, "expected end; found {{else}}");
    }
    return node;
  }

  std::string_view name_;
  std::string_view src_;
  std::vector<Item> items_;
};

}  // namespace

std::optional<RefusedByte> FindRefusedByte(const TemplateFields& fields, std::string_view refused) {
  for (const auto& [name, value] : fields) {
    if (size_t at = value.find_first_of(refused); at != std::string::npos) {
      return RefusedByte{name, value[at]};
    }
  }
  return std::nullopt;
}

Status RequireFields(const TemplateFields& fields, std::string_view owner, std::string_view what,
                     std::initializer_list<std::string_view> names) {
  // The order of names decides which empty field is reported. A name that fields lacks passes here
  // and fails in Execute if the template reads it.
  for (std::string_view name : names) {
    for (const auto& [field, value] : fields) {
      if (field == name && value.empty()) return Failf("{}: {} {} is empty", owner, what, name);
    }
  }
  return Ok();
}

Result<std::string> RenderChecked(const Result<Template>& t, const TemplateFields& fields,
                                  std::string_view refused, std::string_view owner,
                                  std::string_view what) {
  // Checked before the parse result, and over all fields, whether the template uses them or not.
  if (auto bad = FindRefusedByte(fields, refused)) {
    return Failf("{}: {} {} holds a forbidden character {}", owner, what, bad->field,
                 Quote({&bad->byte, 1}));
  }
  if (!t) return Failf("{}: rendering {}: {}", owner, what, t.error());
  auto out = t->Execute(TemplateData(fields.begin(), fields.end()));
  if (!out) return Failf("{}: rendering {}: {}", owner, what, out.error());
  return out;
}

Result<Template> Template::Parse(std::string name, std::string_view text) {
  // The parser's view of name is gone after this statement, so name can be moved below.
  auto nodes = Parser(name, text).Run();
  if (!nodes) return Fail(nodes.error());
  return Template(std::move(name), std::string(text),
                  std::make_shared<const std::vector<Node>>(std::move(*nodes)));
}

Result<std::string> Template::Execute(const TemplateData& data) const {
  std::string out;
  if (auto st = exec(*root_, data, out); !st) return Fail(st.error());
  return out;
}

Result<const std::string*> Template::lookup(const Node& field, const TemplateData& data) const {
  // The pointer leads into the caller's data, which spares a copy and holds as long as that map
  // entry is left alone.
  if (auto it = data.find(field.text); it != data.end()) return &it->second;
  // Go names the place as LINE:COL with COL counted in bytes from 0.
  std::string_view before = std::string_view(text_).substr(0, field.pos);
  size_t line = 1 + std::count(before.begin(), before.end(), '\n');
  size_t nl = before.rfind('\n');
  // In "a\nUser={{.User}}" the dot is byte 9 and the line break byte 1, so the column is 9 - 1 - 1
  // = 7.
  size_t col = nl == std::string_view::npos ? field.pos : field.pos - nl - 1;
  return Failf("template: {}:{}:{}: executing {} at <.{}>: map has no entry for key {}", name_, line,
               col, Quote(name_), field.text, Quote(field.text));
}

Status Template::exec(const std::vector<Node>& nodes, const TemplateData& data,
                      std::string& out) const {
  for (const Node& n : nodes) {
    switch (n.kind) {
      case Node::Kind::Text:
        out += n.text;
        break;
      case Node::Kind::Field: {
        auto v = lookup(n, data);
        if (!v) return Fail(v.error());
        out += **v;
        break;
      }
      case Node::Kind::If: {
        auto v = lookup(n, data);
        if (!v) return Fail(v.error());
        // A condition must exist even when its value is empty, but names in the branch not taken
        // are never looked up.
        if (auto st = exec((*v)->empty() ? n.otherwise : n.then, data, out); !st) return st;
        break;
      }
    }
  }
  return Ok();
}

}  // namespace hovrel::base
