#include "status/page_template.h"

#include <fmt/format.h>

#include "base/text.h"

namespace vorel {

enum class Escape { kHTML, kScriptAttr, kScript, kNumber, kMarkup };

struct PageTemplate::Node {
  enum class Type { kText, kInsert, kIf, kEach };
  Type type = Type::kText;
  std::string text;  // kText: the text; else the field's name
  Escape escape = Escape::kHTML;
  std::vector<Node> body, otherwise;  // kIf: both branches; kEach: the body
};

namespace {

using Node = PageTemplate::Node;
using Scopes = std::vector<const std::vector<FieldSpec>*>;

const FieldSpec* findField(const Scopes& scopes, std::string_view name) {
  for (auto it = scopes.rbegin(); it != scopes.rend(); ++it) {
    for (const FieldSpec& f : **it) {
      if (f.name == name) return &f;
    }
  }
  return nullptr;
}

struct Insertion {
  std::string_view word;
  Escape escape;
  FieldKind kind;
};
constexpr Insertion kInsertions[] = {
    {"html", Escape::kHTML, FieldKind::kText},       {"jsattr", Escape::kScriptAttr, FieldKind::kText},
    {"js", Escape::kScript, FieldKind::kText},       {"num", Escape::kNumber, FieldKind::kNumber},
    {"markup", Escape::kMarkup, FieldKind::kMarkup},
};

class Parser {
 public:
  explicit Parser(std::string_view text) : text_(text) {}

  // Reads nodes up to the end of the text or a directive in `stops`, which is returned ("" at the
  // end of the text).
  Result<std::string> block(Scopes& scopes, std::vector<Node>& out, std::initializer_list<std::string_view> stops) {
    for (;;) {
      const size_t open = text_.find("{{", pos_);
      if (open > pos_) {
        out.push_back(Node{.type = Node::Type::kText, .text = std::string(text_.substr(pos_, open - pos_))});
      }
      if (open == std::string_view::npos) {
        pos_ = text_.size();
        if (stops.size() > 0) return errorf("template: {{{{{}}}}} without its {{{{end}}}}", opened_);
        return std::string();
      }
      const size_t close = text_.find("}}", open + 2);
      if (close == std::string_view::npos) return errorf("template: unclosed {{{{ at offset {}", open);
      pos_ = close + 2;
      const std::string_view inner = trimSpace(text_.substr(open + 2, close - open - 2));
      std::vector<std::string_view> words = splitFields(inner);
      if (words.empty()) return errorf("template: empty {{{{}}}} at offset {}", open);
      const std::string_view verb = words[0];
      for (std::string_view stop : stops) {
        if (verb == stop && words.size() == 1) return std::string(verb);
      }
      if (verb == "end" || verb == "else")
        return errorf("template: {{{{{}}}}} at offset {} closes nothing", verb, open);
      if (words.size() != 2) return errorf("template: {{{{{}}}}} at offset {} needs one field name", inner, open);
      const std::string_view name = words[1];
      const FieldSpec* field = findField(scopes, name);
      if (!field) return errorf("template: unknown field {} at offset {}", name, open);
      if (Error err = directive(scopes, out, verb, *field, open)) return err;
    }
  }

 private:
  Error directive(Scopes& scopes, std::vector<Node>& out, std::string_view verb, const FieldSpec& field, size_t at) {
    for (const Insertion& ins : kInsertions) {
      if (verb != ins.word) continue;
      if (field.kind != ins.kind)
        return errorf("template: {{{{{} {}}}}} at offset {}: wrong kind of field", verb, field.name, at);
      out.push_back(Node{.type = Node::Type::kInsert, .text = field.name, .escape = ins.escape});
      return Error();
    }
    if (verb == "if") {
      if (field.kind == FieldKind::kNumber) {
        return errorf("template: {{{{if {}}}}} at offset {}: a number is neither on nor off", field.name, at);
      }
      Node node{.type = Node::Type::kIf, .text = field.name};
      opened_ = "if " + field.name;
      Result<std::string> stop = block(scopes, node.body, {"else", "end"});
      if (!stop) return stop.error();
      if (*stop == "else") {
        stop = block(scopes, node.otherwise, {"end"});
        if (!stop) return stop.error();
      }
      out.push_back(std::move(node));
      return Error();
    }
    if (verb == "each") {
      if (field.kind != FieldKind::kList)
        return errorf("template: {{{{each {}}}}} at offset {}: not a list", field.name, at);
      Node node{.type = Node::Type::kEach, .text = field.name};
      opened_ = "each " + field.name;
      scopes.push_back(&field.item);
      Result<std::string> stop = block(scopes, node.body, {"end"});
      scopes.pop_back();
      if (!stop) return stop.error();
      out.push_back(std::move(node));
      return Error();
    }
    return errorf("template: unknown directive {} at offset {}", verb, at);
  }

  std::string_view text_;
  size_t pos_ = 0;
  std::string opened_;
};

// Valid UTF-8 passes through `emit` one code point at a time; each invalid byte becomes U+FFFD.
template <typename Emit>
void eachCodePoint(std::string_view text, Emit emit) {
  for (size_t i = 0; i < text.size();) {
    uint32_t cp = 0;
    const size_t n = decodeUtf8(text, i, &cp);
    if (n == 0) {
      emit(0xFFFD, std::string_view("\xEF\xBF\xBD"));
      ++i;
    } else {
      emit(cp, text.substr(i, n));
      i += n;
    }
  }
}

using Scope = std::vector<const TemplateData*>;

const TemplateValue* lookUp(const Scope& scope, std::string_view name) {
  for (auto it = scope.rbegin(); it != scope.rend(); ++it) {
    auto found = (*it)->fields.find(name);
    if (found != (*it)->fields.end()) return &found->second;
  }
  return nullptr;
}

template <typename T>
Result<const T*> fieldAs(const Scope& scope, const std::string& name) {
  const TemplateValue* v = lookUp(scope, name);
  if (!v) return errorf("field {} missing", name);
  const T* typed = std::get_if<T>(v);
  if (!typed) return errorf("field {} of another kind", name);
  return typed;
}

Error renderNodes(const std::vector<Node>& nodes, Scope& scope, std::string& out) {
  for (const Node& node : nodes) {
    switch (node.type) {
      case Node::Type::kText:
        out += node.text;
        break;
      case Node::Type::kInsert: {
        if (node.escape == Escape::kNumber) {
          Result<const int64_t*> n = fieldAs<int64_t>(scope, node.text);
          if (!n) return n.error();
          out += std::to_string(**n);
        } else if (node.escape == Escape::kMarkup) {
          Result<const Markup*> m = fieldAs<Markup>(scope, node.text);
          if (!m) return m.error();
          out += (*m)->text;
        } else {
          Result<const std::string*> s = fieldAs<std::string>(scope, node.text);
          if (!s) return s.error();
          out += node.escape == Escape::kHTML         ? escapeHTML(**s)
                 : node.escape == Escape::kScriptAttr ? escapeHTML(scriptString(**s))
                                                      : scriptString(**s);
        }
        break;
      }
      case Node::Type::kIf: {
        const TemplateValue* v = lookUp(scope, node.text);
        if (!v) return errorf("field {} missing", node.text);
        bool on = false;
        if (const bool* flag = std::get_if<bool>(v)) {
          on = *flag;
        } else if (const std::string* text = std::get_if<std::string>(v)) {
          on = !text->empty();
        } else if (const Markup* markup = std::get_if<Markup>(v)) {
          on = !markup->text.empty();
        } else if (const auto* list = std::get_if<std::vector<TemplateData>>(v)) {
          on = !list->empty();
        } else {
          return errorf("field {} of another kind", node.text);
        }
        if (Error err = renderNodes(on ? node.body : node.otherwise, scope, out)) return err;
        break;
      }
      case Node::Type::kEach: {
        Result<const std::vector<TemplateData>*> items = fieldAs<std::vector<TemplateData>>(scope, node.text);
        if (!items) return items.error();
        for (const TemplateData& item : **items) {
          scope.push_back(&item);
          Error err = renderNodes(node.body, scope, out);
          scope.pop_back();
          if (err) return err;
        }
        break;
      }
    }
  }
  return Error();
}

}  // namespace

Result<PageTemplate> PageTemplate::parse(std::string_view text, const std::vector<FieldSpec>& schema) {
  auto nodes = std::make_shared<std::vector<Node>>();
  Scopes scopes{&schema};
  Parser parser(text);
  Result<std::string> end = parser.block(scopes, *nodes, {});
  if (!end) return end.error();
  PageTemplate t;
  t.nodes_ = std::move(nodes);
  return t;
}

Error PageTemplate::render(const TemplateData& data, std::string& out) const {
  if (!nodes_) return makeError("template: not parsed");
  Scope scope{&data};
  return renderNodes(*nodes_, scope, out);
}

std::string escapeHTML(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  eachCodePoint(text, [&](uint32_t cp, std::string_view bytes) {
    switch (cp) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      case 0:
        out += "\xEF\xBF\xBD";
        break;
      default:
        out += bytes;
    }
  });
  return out;
}

std::string scriptString(std::string_view text) {
  std::string out = "\"";
  eachCodePoint(text, [&](uint32_t cp, std::string_view bytes) {
    switch (cp) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        // Anything that could end the string, the script element or an HTML comment, and the two
        // line separators that old script engines read as line ends, goes in as an escape.
        if (cp < 0x20 || cp == '<' || cp == '>' || cp == '&' || cp == '\'' || cp == 0x2028 || cp == 0x2029 ||
            cp == 0x7F) {
          out += fmt::format("\\u{:04x}", cp);
        } else {
          out += bytes;
        }
    }
  });
  out += '"';
  return out;
}

}  // namespace vorel
