// A small HTML template language whose every insertion names how it is escaped, checked against
// a schema when the template is parsed, so a template that could show a field unescaped, or name a
// field that does not exist, is refused before it ever renders.
//
//   {{html Name}}    text, escaped for element text and quoted attribute values
//   {{jsattr Name}}  text as a script string literal inside a quoted attribute (onclick="f({{…}})")
//   {{js Name}}      text as a script string literal inside a <script> element
//   {{num Name}}     a number
//   {{markup Name}}  prepared markup or script text, inserted as it is
//   {{if Name}} … {{else}} … {{end}}   a flag that is on, or text, markup or a list that is not empty
//   {{each Name}} … {{end}}            once per item of a list; an item's fields hide the outer ones
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result.h"

namespace vorel {

enum class FieldKind { kFlag, kText, kNumber, kMarkup, kList };

struct FieldSpec {
  std::string name;
  FieldKind kind;
  std::vector<FieldSpec> item;  // the fields of each item of a list
};

// Prepared markup: made by code that escaped whatever it took from outside.
struct Markup {
  std::string text;
};

struct TemplateData;
using TemplateValue = std::variant<bool, std::string, int64_t, Markup, std::vector<TemplateData>>;
struct TemplateData {
  std::map<std::string, TemplateValue, std::less<>> fields;
};

class PageTemplate {
 public:
  // Refuses an unknown field, an insertion of the wrong kind for its field, an unknown or
  // unbalanced directive and an unclosed "{{".
  static Result<PageTemplate> parse(std::string_view text, const std::vector<FieldSpec>& schema);

  // Appends the page for `data` to `out`. A field the data lacks, or holds as another kind, ends
  // the rendering with an error; what was appended until then stays.
  Error render(const TemplateData& data, std::string& out) const;

  struct Node;

 private:
  std::shared_ptr<const std::vector<Node>> nodes_;
};

// The escapers, also for code that prepares markup. Bytes that are not valid UTF-8 become U+FFFD.
std::string escapeHTML(std::string_view text);
// A double-quoted script string literal that stays one string inside a <script> element: no "<",
// ">", "&", quotes, line ends or U+2028/U+2029 appear as themselves.
std::string scriptString(std::string_view text);

}  // namespace vorel
