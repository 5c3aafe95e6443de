#include "status/page_template.h"

#include <gtest/gtest.h>

namespace vorel {
namespace {

const std::vector<FieldSpec> kSchema = {
    {"Flag", FieldKind::kFlag, {}},
    {"Text", FieldKind::kText, {}},
    {"Count", FieldKind::kNumber, {}},
    {"Prepared", FieldKind::kMarkup, {}},
    {"Items", FieldKind::kList, {{"Name", FieldKind::kText, {}}, {"Count", FieldKind::kNumber, {}}}},
};

std::string render(std::string_view text, const TemplateData& data) {
  Result<PageTemplate> t = PageTemplate::parse(text, kSchema);
  EXPECT_TRUE(t) << t.error().text();
  if (!t) return "";
  std::string out;
  Error err = t->render(data, out);
  EXPECT_FALSE(err) << err.text();
  return out;
}

TEST(PageTemplate, RefusesATemplateThatCouldNotRenderSafely) {
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {"{{html Nothing}}", "template: unknown field Nothing at offset 0"},
      {"{{num Text}}", "template: {{num Text}} at offset 0: wrong kind of field"},
      {"{{html Count}}", "template: {{html Count}} at offset 0: wrong kind of field"},
      {"{{html Prepared}}", "template: {{html Prepared}} at offset 0: wrong kind of field"},
      {"{{markup Text}}", "template: {{markup Text}} at offset 0: wrong kind of field"},
      {"{{js Items}}", "template: {{js Items}} at offset 0: wrong kind of field"},
      {"{{raw Text}}", "template: unknown directive raw at offset 0"},
      {"{{if Count}}x{{end}}", "template: {{if Count}} at offset 0: a number is neither on nor off"},
      {"{{each Text}}x{{end}}", "template: {{each Text}} at offset 0: not a list"},
      {"a {{html Text", "template: unclosed {{ at offset 2"},
      {"{{}}", "template: empty {{}} at offset 0"},
      {"{{html}}", "template: {{html}} at offset 0 needs one field name"},
      {"{{html Text Flag}}", "template: {{html Text Flag}} at offset 0 needs one field name"},
      {"{{if Flag}}open", "template: {{if Flag}} without its {{end}}"},
      {"{{each Items}}{{html Name}}", "template: {{each Items}} without its {{end}}"},
      {"text{{end}}", "template: {{end}} at offset 4 closes nothing"},
      {"{{else}}", "template: {{else}} at offset 0 closes nothing"},
      {"{{if Flag}}a{{else}}b{{else}}c{{end}}", "template: {{else}} at offset 21 closes nothing"},
      // An item's fields exist only inside its list.
      {"{{html Name}}", "template: unknown field Name at offset 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Result<PageTemplate> t = PageTemplate::parse(c.text, kSchema);
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().text(), c.error);
  }
}

TEST(PageTemplate, EachInsertionEscapesForItsPlace) {
  const std::string hostile = "</script><!-- \"x\" & 'y' \xE2\x80\xA8";
  TemplateData data{{{"Text", hostile}, {"Count", int64_t{-42}}, {"Prepared", Markup{"<b>kept</b>"}}}};
  EXPECT_EQ(render("<p title=\"{{html Text}}\">{{html Text}}</p>", data),
            "<p title=\"&lt;/script&gt;&lt;!-- &#34;x&#34; &amp; &#39;y&#39; \xE2\x80\xA8\">"
            "&lt;/script&gt;&lt;!-- &#34;x&#34; &amp; &#39;y&#39; \xE2\x80\xA8</p>");
  EXPECT_EQ(
      render("<script>const t = {{js Text}};</script>", data),
      "<script>const t = \"\\u003c/script\\u003e\\u003c!-- \\\"x\\\" \\u0026 \\u0027y\\u0027 \\u2028\";</script>");
  EXPECT_EQ(
      render("<a onclick=\"f({{jsattr Text}})\">", data),
      "<a onclick=\"f(&#34;\\u003c/script\\u003e\\u003c!-- \\&#34;x\\&#34; \\u0026 \\u0027y\\u0027 \\u2028&#34;)\">");
  EXPECT_EQ(render("{{num Count}} {{markup Prepared}}", data), "-42 <b>kept</b>");
}

TEST(PageTemplate, SectionsAndLists) {
  TemplateData data{
      {{"Flag", false},
       {"Text", std::string("outer")},
       {"Count", int64_t{7}},
       {"Prepared", Markup{""}},
       {"Items", std::vector<TemplateData>{TemplateData{{{"Name", std::string("a<")}, {"Count", int64_t{1}}}},
                                           TemplateData{{{"Name", std::string("b")}, {"Count", int64_t{2}}}}}}}};
  const std::string t =
      "{{if Flag}}on{{else}}off{{end}}|{{if Text}}text{{end}}|{{if Prepared}}markup{{else}}none{{end}}|"
      "{{each Items}}[{{html Name}} {{num Count}} {{html Text}}]{{end}}|{{if Items}}some{{end}}";
  EXPECT_EQ(render(t, data), "off|text|none|[a&lt; 1 outer][b 2 outer]|some");
}

TEST(PageTemplate, ARenderingThatLacksAFieldStopsThereAndSaysWhich) {
  Result<PageTemplate> t = PageTemplate::parse("head {{html Text}} {{num Count}} tail", kSchema);
  ASSERT_TRUE(t);
  std::string out;
  Error err = t->render(TemplateData{{{"Text", std::string("x")}, {"Count", std::string("7")}}}, out);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), "field Count of another kind");
  EXPECT_EQ(out, "head x ");
  out.clear();
  err = t->render(TemplateData{}, out);
  EXPECT_EQ(err.text(), "field Text missing");
}

TEST(Escapers, HostileText) {
  struct Case {
    const char* name;
    std::string text, html, script;
  } cases[] = {
      {"plain", "Protected", "Protected", "\"Protected\""},
      {"markup", "<b onmouseover='x'>", "&lt;b onmouseover=&#39;x&#39;&gt;",
       "\"\\u003cb onmouseover=\\u0027x\\u0027\\u003e\""},
      {"the end of a script", "</script>", "&lt;/script&gt;", "\"\\u003c/script\\u003e\""},
      {"a comment opener", "<!--", "&lt;!--", "\"\\u003c!--\""},
      {"quotes and a backslash", "a\"b\\c", "a&#34;b\\c", "\"a\\\"b\\\\c\""},
      {"line ends and controls", "a\nb\r\t\x01\x7f", "a\nb\r\t\x01\x7f", "\"a\\nb\\r\\t\\u0001\\u007f\""},
      {"the line separators", "\xE2\x80\xA8\xE2\x80\xA9", "\xE2\x80\xA8\xE2\x80\xA9", "\"\\u2028\\u2029\""},
      {"invalid UTF-8", "a\xff\xc3", "a\xEF\xBF\xBD\xEF\xBF\xBD", "\"a\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"a NUL", std::string("a\0b", 3),
       "a\xEF\xBF\xBD"
       "b",
       "\"a\\u0000b\""},
      {"non-ASCII kept", "Space → Add — café", "Space → Add — café", "\"Space → Add — café\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(escapeHTML(c.text), c.html);
    EXPECT_EQ(scriptString(c.text), c.script);
  }
}

}  // namespace
}  // namespace vorel
