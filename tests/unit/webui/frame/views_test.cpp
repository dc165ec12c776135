// The escaping writer and the shell and dashboard views built on it.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "base/utf8.h"
#include "support/text.h"
#include "webui/dashboard/dashboard_view.h"
#include "webui/frame/errors_view.h"
#include "webui/frame/format.h"
#include "webui/frame/html.h"
#include "webui/frame/layout_view.h"

namespace velmo::webui::views {
namespace {

using velmo::testing::CountOf;

// The single brace in x-data="{ name: is not a placeholder and comes out as written, while {{}}
// prints {}. The same hostile text goes into an attribute and an element, so quotes must be
// escaped as well as angle brackets.
TEST(HtmlWriter, EveryValueIsEscapedByItsKind) {
  Html w;
  const std::string hostile = R"(<script>alert("x")</script> & 'q')";
  w.put(R"~(<p title="{}">{}</p><div x-data="{ name: '{}' }">{}</div>{{}})~", hostile, hostile,
        Js{"it's\n</script>\xE2\x80\xA8$`"}, int64_t{-42});
  EXPECT_EQ(
      w.str(),
      "<p title=\"&lt;script&gt;alert(&#34;x&#34;)&lt;/script&gt; &amp; &#39;q&#39;\">"
      "&lt;script&gt;alert(&#34;x&#34;)&lt;/script&gt; &amp; &#39;q&#39;</p>"
      "<div x-data=\"{ name: 'it\\&#39;s\\n\\u003C/script\\u003E\\u2028\\u0024\\`' }\">-42</div>"
      "{}");
}

// A name shows what it holds: its controls and bidi marks as visible escapes, then HTML-escaped.
TEST(HtmlWriter, ANameShowsItsControlsEscaped) {
  Html w;
  w.put("<td>{}</td><td>{}</td>", Name{"invoice\u202egpj.md"}, Name{"<b>\x1b[31m\nfake\r</b>"});
  EXPECT_EQ(w.str(),
            "<td>invoice\\u202egpj.md</td><td>&lt;b&gt;\\x1b[31m\\nfake\\r&lt;/b&gt;</td>");
}

TEST(HtmlWriter, FragmentsWriteThroughTheSameWriter) {
  Html w;
  // A callable argument gets a writer to write into and its markup is kept, so <b> survives. Only
  // the value inside it is escaped, and only once.
  w.put("<main>{}</main>", [](Html& inner) { inner.put("<b>{}</b>", "a<b"); });
  EXPECT_EQ(w.str(), "<main><b>a&lt;b</b></main>");
}

TEST(Escapers, UrlEncodingLeavesOnlyTheUnreservedSet) {
  // Encoding goes byte by byte, so é, two bytes in UTF-8, gives %C3%A9. A space becomes %20, not a
  // plus sign.
  EXPECT_EQ(URLEncode("C++ notes/100%?&=#é~._-"), "C%2B%2B%20notes%2F100%25%3F%26%3D%23%C3%A9~._-");
  EXPECT_EQ(EscapeJS("a\\b\"c\rd\x01"), "a\\\\b\\\"c\\rd\\u0001");
}

TEST(Utf8Cut, NeverSplitsACharacter) {
  struct Case {
    std::string text;
    // A limit in bytes, not characters. A limit of 3 on a four-byte emoji therefore leaves
    // nothing.
    size_t max;
    std::string prefix;
  } cases[] = {
      {"abc", 5, "abc"},
      {"abc", 2, "ab"},
      {"a\xC3\xA9", 2, "a"},                            // é is two bytes
      {"\xE2\x82\xAC\xE2\x82\xAC", 4, "\xE2\x82\xAC"},  // € is three
      {"\xF0\x9F\x98\x80x", 3, ""},                     // an emoji is four
      {"\xF0\x9F\x98\x80x", 4, "\xF0\x9F\x98\x80"},
      {"", 0, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base::Utf8Prefix(c.text, c.max), c.prefix) << c.text << " / " << c.max;
  }
  // A limit of 2 falls inside é, so the cut moves back to just after h. The marker is added on top
  // of the limit: the result is four bytes long.
  EXPECT_EQ(base::Utf8Cut("h\xC3\xA9llo", 2, "..."), "h...");
}

// The sign is not a digit to be grouped: -999 gets no comma. The smallest int64_t has no positive
// counterpart in the type, so its digits cannot be had by simply negating it.
TEST(NumberText, GroupsDigitsOverTheWholeRange) {
  struct Case {
    int64_t n;
    const char* text;
  } cases[] = {
      {0, "0"},
      {12, "12"},
      {999, "999"},
      {1000, "1,000"},
      {-999, "-999"},
      {-1234, "-1,234"},
      {1234567, "1,234,567"},
      {1000000, "1,000,000"},
      {std::numeric_limits<int64_t>::min(), "-9,223,372,036,854,775,808"},
      {std::numeric_limits<int64_t>::max(), "9,223,372,036,854,775,807"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatNumber(c.n), c.text) << c.n;
}

TEST(Layout, TitleEscapedContentOnceNavigationAndScriptsInOrder) {
  Html w;
  Layout(w, R"(<b>"Q&A'</b>)", [](Html& h) { h.put("<p id=\"content-marker\">x</p>"); });
  const std::string& page = w.str();
  EXPECT_NE(page.find("<title>&lt;b&gt;&#34;Q&amp;A&#39;&lt;/b&gt; - Velmo</title>"),
            std::string::npos);
  EXPECT_EQ(CountOf(page, "content-marker"), 1u);
  const auto container = page.find("<div class=\"container\">");
  const auto marker = page.find("content-marker");
  const auto footer = page.find("<footer");
  EXPECT_LT(container, marker);
  EXPECT_LT(marker, footer);
  EXPECT_NE(page.find("2026 Velmo"), std::string::npos);

  // Each search starts at the previous hit, so a link that is present but out of order is not
  // found. The assertion stops the test before npos could become the next start.
  size_t at = 0;
  for (const char* link :
       {"/ui/\" class=\"nav-link\">Dashboard", "/ui/ingest\" class=\"nav-link\">Ingest",
        "/ui/documents\" class=\"nav-link\">Documents", "/ui/search\" class=\"nav-link\">Search",
        "/ui/mcp\" class=\"nav-link\">MCP", "/ui/status\" class=\"nav-link\">Status"}) {
    auto next = page.find(link, at);
    ASSERT_NE(next, std::string::npos) << link;
    at = next;
  }
  at = 0;
  // The Prism core has to come before its language scripts, which add themselves to the object it
  // defines.
  for (const char* script :
       {"start-check.js\"></script>", "htmx.min.js\"></script>", "alpine.min.js\" defer></script>",
        "prism.min.js\"></script>", "prism-python.min.js\"></script>",
        "prism-javascript.min.js\"></script>", "prism-go.min.js\"></script>",
        "prism-cpp.min.js\"></script>", "prism-fortran.min.js\"></script>",
        "theme-toggle.js\"></script>", "toast.js\"></script>", "clipboard.js\" defer></script>"}) {
    auto next = page.find(script, at);
    ASSERT_NE(next, std::string::npos) << script;
    at = next;
  }
  // The two are Alpine and the clipboard script; the others run as the parser reaches them.
  EXPECT_EQ(CountOf(page, " defer>"), 2u);
  // Everything the shell loads, its fonts included, comes from the console itself.
  EXPECT_EQ(page.find("//"), std::string::npos);
  EXPECT_NE(page.find("<link rel=\"stylesheet\" href=\"/ui/static/fonts/fonts.css\">"),
            std::string::npos);
}

TEST(Dashboard, HealthStatesFollowBackendAndStore) {
  struct Case {
    std::string status;
    bool store;
    SystemHealth health;
    // The angle brackets tie the word to the whole text of an element, so the same word within a
    // longer sentence does not match.
    const char* statusText;
    const char* servicesText;
  } cases[] = {
      {"running", true, SystemHealth::Healthy, ">Online<", "Services running"},
      {"running", false, SystemHealth::Degraded, ">Degraded<", "Services offline"},
      {"starting", true, SystemHealth::Degraded, ">Degraded<", "Services offline"},
      {"", false, SystemHealth::Offline, ">Offline<", "Services offline"},
  };
  for (const auto& c : cases) {
    DashboardData d;
    d.PythonStatus = c.status;
    d.QdrantRunning = c.store;
    EXPECT_EQ(systemHealth(d), c.health) << c.status;
    // Each partial gets a writer of its own, so text from one cannot satisfy the check on the
    // other.
    Html status, services;
    DashboardStatusPartial(status, d);
    DashboardServicesPartial(services, d);
    EXPECT_NE(status.str().find(c.statusText), std::string::npos) << status.str();
    EXPECT_NE(services.str().find(c.servicesText), std::string::npos) << services.str();
  }
}

TEST(Dashboard, OnboardingOnlyForAnEmptyCollectionAndValuesEscaped) {
  DashboardData empty;
  empty.EmbeddingModel = "<img src=x onerror=alert(1)>";
  empty.CollectionSize = "0 B";
  Html a;
  Dashboard(a, empty);
  EXPECT_NE(a.str().find("Get Started"), std::string::npos);
  // Two polled elements while onboarding is shown, and one once it is hidden, as the loop below
  // checks.
  EXPECT_EQ(CountOf(a.str(), "hx-trigger=\"every 5s\""), 2u);
  EXPECT_NE(a.str().find("&lt;img src=x onerror=alert(1)&gt;"), std::string::npos);
  EXPECT_EQ(a.str().find("<img src=x"), std::string::npos);
  EXPECT_EQ(a.str().find(" id="), std::string::npos);  // the polled elements carry no id

  // Either count alone is enough to hide the onboarding: one document with no chunks, or three
  // chunks with no document.
  for (auto [docs, chunks] : {std::pair<int64_t, int64_t>{1, 0}, {0, 3}}) {
    DashboardData some = empty;
    some.TotalDocuments = docs;
    some.TotalChunks = chunks;
    Html b;
    Dashboard(b, some);
    EXPECT_EQ(b.str().find("Get Started"), std::string::npos);
    EXPECT_EQ(CountOf(b.str(), "hx-trigger=\"every 5s\""), 1u);
  }
  // With nothing ingested the first step is the current one and the second still waits.
  EXPECT_EQ(onboardingStepCircle(1, empty), "step-circle step-circle-active");
  EXPECT_EQ(onboardingStepCircle(2, empty), "step-circle step-circle-pending");
}

TEST(ErrorViews, ShowTheMessageAsText) {
  Html page, box;
  ErrorPage(page, 500, "<b>broken</b>");
  ErrorBox(box, "<b>broken</b>");
  EXPECT_NE(page.str().find("<div class=\"error-code\">500</div>"), std::string::npos);
  EXPECT_NE(page.str().find("Back to Dashboard"), std::string::npos);
  for (const auto* html : {&page, &box}) {
    EXPECT_NE(html->str().find("&lt;b&gt;broken&lt;/b&gt;"), std::string::npos);
    EXPECT_EQ(html->str().find("<b>broken"), std::string::npos);
  }
}

}  // namespace
}  // namespace velmo::webui::views
