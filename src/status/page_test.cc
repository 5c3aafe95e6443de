#include "status/page.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/build_config.h"
#include "local/wording.h"

namespace vorel {
namespace {

Status paired() {
  return Status{.Paired = true, .Server = "dns.vorel.example", .UptimeSecs = 3660, .Queries = 1234567};
}

template <typename F>
Status with(F change) {
  Status s = paired();
  change(s);
  return s;
}

TEST(PageData, EachStateShowsItsView) {
  struct Case {
    const char* name;
    Status status;
    bool pairing;
    std::string banner, tone, pause, pauseFn;
    size_t choices;
    bool caveat, reconnect;
  };
  const std::string removed =
      "This computer was removed from the Vorel account, so nothing is being filtered or reported. Pair it again to "
      "continue.";
  const Case cases[] = {
      {"not paired", Status{}, true, "", "", "", "", 0, false, false},
      {"removed from the account", with([](Status& x) { x.Disowned = x.Protected = true; }), true, removed, "", "", "",
       0, false, false},
      {"protected", with([](Status& x) { x.Protected = true; }), false, "", "ok", "Pause protection", "pause", 0, false,
       false},
      {"protected, timed pauses offered", with([](Status& x) { x.Protected = x.TimedPause = true; }), false, "", "ok",
       "", "", 2, false, false},
      {"timed pause running", with([](Status& x) {
         x.Paused = x.TimedPause = true;
         x.PauseUntil = 1700000900;
       }),
       false, "", "warn", "Turn back on now", "resume", 0, false, false},
      {"untimed pause, partner told", with([](Status& x) { x.Paused = true; }), false, "", "warn", "Resume protection",
       "resume", 0, false, false},
      {"untimed pause, partner not told", with([](Status& x) { x.Paused = x.PauseUnreported = true; }), false, "",
       "warn", "Resume protection", "resume", 0, true, false},
      {"paused while drifted: no reconnect, no choices",
       with([](Status& x) { x.Paused = x.DNSDrifted = x.FailOpen = x.TimedPause = true; }), false, "", "bad",
       "Resume protection", "resume", 0, false, false},
      {"drifted", with([](Status& x) { x.DNSDrifted = true; }), false, "", "bad", "", "", 0, false, true},
      {"failing open", with([](Status& x) { x.FailOpen = true; }), false, "", "warn", "", "", 0, false, true},
      {"a recent failure only", paired(), false, "", "warn", "", "", 0, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PageData p = pageData(c.status);
    EXPECT_EQ(p.Pairing, c.pairing);
    EXPECT_EQ(p.Banner, c.banner);
    EXPECT_EQ(p.Tone, c.tone);
    EXPECT_EQ(p.Pause, c.pause);
    EXPECT_EQ(p.PauseFn, c.pauseFn);
    EXPECT_EQ(p.PauseChoices.size(), c.choices);
    EXPECT_EQ(!p.PauseCaveat.empty(), c.caveat);
    EXPECT_EQ(p.Reconnect, c.reconnect);
    EXPECT_EQ(p.Foot, "If you have an accountability partner, pausing or removing Vorel emails them.");
    if (c.pairing) {
      EXPECT_EQ(p.Headline, "");
      EXPECT_TRUE(p.Rows.empty());
    } else {
      EXPECT_EQ(p.Headline, Headline(c.status));
      ASSERT_EQ(p.Rows.size(), 2u);
    }
  }
}

TEST(PageData, TheFiguresAndNotes) {
  PageData p = pageData(with([](Status& x) { x.Protected = x.TimedPause = true; }));
  ASSERT_EQ(p.Rows.size(), 2u);
  EXPECT_EQ(p.Rows[0].Label, "Sites checked on this computer");
  EXPECT_EQ(p.Rows[0].Value, "1,234,567");
  EXPECT_EQ(p.Rows[0].Detail, "since it started 1 hour, 1 minute ago");
  EXPECT_EQ(p.Rows[0].Speak, "");
  EXPECT_EQ(p.Rows[1].Label, "Blocked in the last 7 days (all your devices)");
  EXPECT_EQ(p.Rows[1].Value, "—");
  EXPECT_EQ(p.Rows[1].Speak, "Not loaded yet");
  ASSERT_EQ(p.PauseChoices.size(), 2u);
  EXPECT_EQ(p.PauseChoices[0].Label, "15 minutes");
  EXPECT_EQ(p.PauseChoices[0].Minutes, 15);
  EXPECT_EQ(p.PauseChoices[1].Label, "1 hour");
  EXPECT_EQ(p.PauseChoices[1].Minutes, 60);
  EXPECT_EQ(p.PauseNote,
            "Nothing is blocked while paused. Afterwards your partner gets one email saying how long it lasted and "
            "which blocked categories came up, never the sites.");

  p = pageData(with([](Status& x) {
    x.Protected = true;
    x.Blocked7d = 12345;
    x.Blocked7dKnown = true;
  }));
  EXPECT_EQ(p.Rows[1].Value, "12,345");
  EXPECT_EQ(p.Rows[1].Speak, "");
  EXPECT_EQ(p.PauseNote, "If you have an accountability partner, pausing emails them. Resuming doesn't.");

  p = pageData(with([](Status& x) { x.Paused = x.PauseUnreported = true; }));
  EXPECT_EQ(p.PauseCaveat, "Paused, but your partner couldn't be emailed yet. Vorel keeps trying.");
  p = pageData(with([](Status& x) { x.FailOpen = true; }));
  EXPECT_EQ(p.ReconnectNote,
            "Reconnect makes sure this computer is set to use Vorel, then checks right away. It doesn't email anyone.");
}

TEST(PageData, GuidanceLinksOnlyItsFirstTellUs) {
  const std::string link = std::string("<a href=\"https://") + build::kWebsiteHost +
                           "/support\" target=\"_blank\" rel=\"noopener\">tell us</a>";
  EXPECT_EQ(guidanceHTML("If it stays, tell us. Or tell us again."), "If it stays, " + link + ". Or tell us again.");
  EXPECT_EQ(guidanceHTML("Close it, then choose Reconnect <Vorel> & go."),
            "Close it, then choose Reconnect &lt;Vorel&gt; &amp; go.");
  EXPECT_EQ(guidanceHTML(""), "");
  // The whole recent-failure guidance, as the page shows it.
  EXPECT_NE(pageData(paired()).Guidance.find(link + "."), std::string::npos);
}

TEST(PageData, UpdateNote) {
  EXPECT_EQ(updateNote(""), "");
  EXPECT_EQ(updateNote("0.3.0"),
            "<p class=\"note\">Vorel 0.3.0 is available. Right-click the Vorel icon next to the clock (behind the ^ "
            "arrow) and choose <b>Update to 0.3.0…</b> — Windows will ask for permission and show <b>Quillbarrow Labs "
            "LLC</b> as the publisher. Your pairing is kept, and updating never emails your partner.</p>");
  const std::string hostile = updateNote("1.0<script>alert(1)</script>");
  EXPECT_EQ(hostile.find("<script>"), std::string::npos);
  EXPECT_NE(hostile.find("Vorel 1.0&lt;script&gt;alert(1)&lt;/script&gt; is available"), std::string::npos);
  EXPECT_NE(hostile.find("<b>Update to 1.0&lt;script&gt;alert(1)&lt;/script&gt;…</b>"), std::string::npos);
}

TEST(PageData, WatchHoldsWhatReloadsThePage) {
  Status s = with([](Status& x) {
    x.Protected = x.TimedPause = true;
    x.PauseUntil = 1700000900;
    x.Blocked7d = 9;  // counters never reload the page
  });
  EXPECT_EQ(watchFor(true, s),
            R"({"paired":true,"disowned":false,"protected":true,"paused":false,"pause_unreported":false,)"
            R"("fail_open":false,"dns_drifted":false,"timed_pause":true,"pause_until":1700000900})");
  EXPECT_EQ(watchFor(false, s),
            R"({"paired":true,"disowned":false,"protected":true,"paused":false,"pause_unreported":false,)"
            R"("fail_open":false,"dns_drifted":false,"timed_pause":true,"pause_until":1700000900,)"
            R"("update_available":"","blocked_7d_known":false})");
  // Whatever the version holds, the object stays one script value that reads back the same.
  s.UpdateAvailable = "</script><!--\xE2\x80\xA8&\xff";
  const std::string w = watchFor(false, s);
  for (const char* bad : {"<", ">", "&", "\xE2\x80\xA8"}) EXPECT_EQ(w.find(bad), std::string::npos) << bad;
  EXPECT_EQ(nlohmann::json::parse(w)["update_available"], "</script><!--\xE2\x80\xA8&\xEF\xBF\xBD");
}

// Positions of texts in the page, which must come in the order given.
void expectInOrder(const std::string& page, std::initializer_list<std::string_view> texts) {
  size_t last = 0;
  for (std::string_view t : texts) {
    const size_t at = page.find(t, last);
    ASSERT_NE(at, std::string::npos) << "missing, or out of order: " << t;
    last = at + t.size();
  }
}

TEST(Page, TheTemplateParsesAndRendersBothViews) {
  ASSERT_FALSE(checkPageTemplate());
  std::string page;
  ASSERT_FALSE(renderPage(page, Status{}));
  expectInOrder(page,
                {"<html lang=\"en\">", "<title>Vorel</title>", "<h1>Vorel</h1>", "Pair with your phone or tablet",
                 "then enter the code here. Codes last 10 minutes and work once. This computer joins the same "
                 "account — same filtering.</p>",
                 "No Vorel on your phone or tablet? Get it at <a href=\"https://",
                 "/#get\" target=\"_blank\" "
                 "rel=\"noopener\">",
                 "id=\"code\"", "placeholder=\"XXXX-XXXX\"", "autocomplete=\"off\"", "spellcheck=\"false\"",
                 "maxlength=\"12\"", "aria-label=\"Pairing code from your phone or tablet\"",
                 "<button id=\"go\" type=\"submit\">Pair</button>", "id=\"msg\"", "const rendered = {\"paired\":false,",
                 "const UNREACHABLE = \"Couldn\\u0027t reach Vorel on this computer. Try again in a minute. If this "
                 "page won\\u0027t open then, restart the computer.\";"});
  EXPECT_EQ(page.find("Sites checked"), std::string::npos);
  EXPECT_EQ(page.find("removed from the Vorel account"), std::string::npos);

  page.clear();
  Status s = with([](Status& x) {
    x.Paused = x.PauseUnreported = true;
    x.UpdateAvailable = "0.3.0";
  });
  ASSERT_FALSE(renderPage(page, s));
  expectInOrder(
      page, {"<h2 class=\"state warn\" id=\"state\">Paused</h2>", "<p>Filtering is off on this computer.",
             "Sites checked on this computer", "1,234,567", " · since it started 1 hour, 1 minute ago",
             "Blocked in the last 7 days (all your devices)", "<span aria-hidden=\"true\">—</span>",
             "<span class=\"sr\">Not loaded yet</span>", "onclick=\"act(&#34;resume&#34;)\">Resume protection</button>",
             "Paused, but your partner couldn&#39;t be emailed yet.", "Vorel 0.3.0 is available.",
             "Manage categories and partners in Vorel on your phone or tablet.",
             "If you have an accountability partner, pausing or removing Vorel emails them.",
             "\"update_available\":\"0.3.0\""});
  EXPECT_EQ(page.find("id=\"code\""), std::string::npos);
  EXPECT_EQ(page.find("Reconnect Vorel</button>"), std::string::npos);

  page.clear();
  ASSERT_FALSE(renderPage(page, with([](Status& x) { x.Protected = x.TimedPause = true; })));
  expectInOrder(page,
                {"<details><summary>Pause</summary>", "onclick=\"act('pause', 15)\">15 minutes</button>",
                 "onclick=\"act('pause', 60)\">1 hour</button>", "</details>", "Nothing is blocked while paused."});
  EXPECT_EQ(page.find("Pause protection"), std::string::npos);

  page.clear();
  ASSERT_FALSE(renderPage(page, with([](Status& x) { x.DNSDrifted = true; })));
  expectInOrder(page, {"<h2 class=\"state bad\"", "Another program changed",
                       "onclick=\"act('repair')\">Reconnect "
                       "Vorel</button>",
                       "Reconnect makes sure this computer is set to use Vorel"});
}

TEST(Page, ServesOnlyItsTwoFonts) {
  for (const char* name : {"inter.woff2", "space-grotesk.woff2"}) {
    SCOPED_TRACE(name);
    std::optional<std::string_view> font = pageAsset(name);
    ASSERT_TRUE(font);
    EXPECT_GT(font->size(), 10000u);
    EXPECT_EQ(font->substr(0, 4), "wOF2");
  }
  for (const char* name : {"", "inter.woff", "../page.html", "Inter.woff2", "inter.woff2/"}) {
    EXPECT_FALSE(pageAsset(name)) << name;
  }
}

}  // namespace
}  // namespace vorel
