// The dashboard pages: the template language they are written in, the
// leaderboard's value formats, the pages as served, and the terminal widget
// files the program carries.
#include "server/pages.h"

#include <fstream>
#include <sstream>

#include "api_fixture.h"
#include "server/template.h"

namespace korvanta::server::testing {
namespace {

TEST(Template, MalformedTemplatesFailToParse) {
  struct Case {
    std::string text, error;
  };
  const std::vector<Case> cases = {
      {"<p>{{.Name</p>", "template t:1: unclosed action"},
      {"a\nb\n{{if .X}}open", "template t:3: if \"X\" without {{end}}"},
      {"{{range .Rows}}{{.A}}", "template t:1: range \"Rows\" without {{end}}"},
      {"{{end}}", "template t:1: unexpected {{end}}"},
      {"{{range .Rows}}{{else}}{{end}}", "template t:1: range \"Rows\" without {{end}}"},
      {"{{Name}}", "template t:1: expected a field, got \"Name\""},
      {"{{.a-b}}", "template t:1: bad field name \".a-b\""},
      {"{{printf \"%s\" .X}}", "template t:1: expected a field, got \"printf \\\"%s\\\" .X\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto t = Template::Parse("t", c.text);
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().message(), c.error);
  }
}

TEST(Template, ValuesAreEscapedAndNamesResolvedInScope) {
  // Inside the range, {{.Name}} comes from the row, while {{.Title}}, which the row lacks, is
  // found in the enclosing data. The name is used both in an attribute and as text, so quotes have
  // to be escaped as well as angle brackets.
  auto t = Template::Parse("t",
                           "<h1>{{.Title}}</h1>{{if .Show}}yes{{else}}no{{end}}<ul>{{range .Rows}}"
                           "<li title=\"{{.Name}}\">{{.Name}} of {{.Title}}</li>{{end}}</ul>");
  ASSERT_TRUE(t) << t.error().message();
  TemplateData d;
  d.values["Title"] = "a & b";
  d.flags["Show"] = false;
  TemplateData row;
  row.values["Name"] = "<script>alert(\"x\")</script>'";
  d.lists["Rows"] = {row};
  auto out = t->Execute(d);
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(*out,
            "<h1>a &amp; b</h1>no<ul><li title=\"&lt;script&gt;alert(&#34;x&#34;)&lt;/script&gt;"
            "&#39;\">&lt;script&gt;alert(&#34;x&#34;)&lt;/script&gt;&#39; of a &amp; b</li></ul>");

  // A name without a value makes Execute fail instead of leaving a gap in the page. Rows is not
  // set either, but Title comes first in the template and is the one reported.
  TemplateData missing;
  missing.flags["Show"] = true;
  auto err = t->Execute(missing);
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().message(), "template t: no value Title");
}

TEST(PageFormats, MoneyNumberPriceNoteAndTime) {
  EXPECT_EQ(money(std::nullopt), "unavailable");
  EXPECT_EQ(money(1.23456), "$1.2346");
  EXPECT_EQ(money(-0.0643), "-$0.0643");
  // The amount rounds to zero at four decimals, and the minus sign must go with it, so the result
  // is not "-$0.0000".
  EXPECT_EQ(money(-0.00001), "$0.0000");
  EXPECT_EQ(number(std::nullopt), "unavailable");
  EXPECT_EQ(number(1234.5), "1234.50");
  EXPECT_EQ(formatTime(core::SystemTime{}), "unknown");

  store::PriceStatus none;
  EXPECT_EQ(priceNote(none), "OpenRouter price cache unavailable.");
  store::PriceStatus stale{true, false, std::chrono::system_clock::now() - std::chrono::hours(30)};
  EXPECT_EQ(priceNote(stale), "OpenRouter price cache stale. Last updated " +
                                  core::formatRFC3339(stale.UpdatedAt) + ".");
  // The time is the same 30 hours old as in the stale case, yet the note says fresh: the wording
  // follows the flags and not the age of the timestamp.
  store::PriceStatus fresh{true, true, stale.UpdatedAt};
  EXPECT_TRUE(priceNote(fresh).starts_with("OpenRouter price cache fresh. Last updated "));
}

TEST(Pages, TheEmbeddedPagesParse) { EXPECT_TRUE(ParsePages()); }

TEST(Pages, LeaderboardShowsRowsAsTextWithTheirFigures) {
  Api api;
  // The model name carries markup and an ampersand, so the page is right only if the stored name
  // is escaped when it is shown.
  auto r = validResult("<script>alert(1)</script>&model");
  ASSERT_TRUE(api.db().InsertBenchmark(core::Context::background(), r));
  api.start();
  auto page = api.get("/");
  ASSERT_EQ(page.status, 200);
  const std::string& html = page.body;
  EXPECT_TRUE(html.contains("<title>Korvanta Leaderboard</title>"));
  EXPECT_TRUE(html.contains("Find the most profitable open LLM for your GPU."));
  EXPECT_TRUE(html.contains("&lt;script&gt;alert(1)&lt;/script&gt;&amp;model")) << html;
  // This searches the whole page, so it also requires that the leaderboard has no plain <script>
  // tag of its own.
  EXPECT_FALSE(html.contains("<script>"));
  for (std::string_view part :
       {"<dd>1</dd>", "<td>RTX 4090</td><td>24 GB</td>", "<td>100.00</td><td>2.50</td>",
        "<td>120</td><td>700</td><td>900</td><td>512 in / 256 out</td>", "<td>8</td><td>16</td>",
        // A command is cut short on the page; its whole text is the tooltip.
        "<code title=\"hf download Qwen/Qwen3-8B\">hf download Qwen/Qwen3-8B</code>",
        "OpenRouter price cache unavailable.",
        "Submitted numbers are displayed with method details, not certified.",
        "<td>not checked</td>", "<a href=\"/?verified=1\">"}) {
    EXPECT_TRUE(html.contains(part)) << part;
  }
}

TEST(Pages, AnEmptyLeaderboardSaysHowToFillIt) {
  const std::string hint = "no results yet: run `korvanta bench …` or use Run Benchmark";
  Api api;
  api.start();
  EXPECT_TRUE((api.get("/").body).contains(hint));
  // The row is added while the server is running, so the hint can vanish on the next request only
  // if the page is built from the current contents of the database.
  ASSERT_TRUE(api.db().InsertBenchmark(core::Context::background(), validResult()));
  EXPECT_FALSE((api.get("/").body).contains(hint));
}

TEST(Pages, DashboardHasTheWorkerNetworkTabOnlyWhenEnabled) {
  for (bool enabled : {false, true}) {
    SCOPED_TRACE(enabled);
    Api api;
    // The option is set before start(), and each pass builds its own Api, so neither setting
    // carries over into the other.
    api.options().VornexEnabled = enabled;
    api.start();
    auto page = api.get("/gui");
    ASSERT_EQ(page.status, 200);
    EXPECT_TRUE(page.body.contains("<title>Korvanta | AI Benchmark Dashboard</title>"));
    // Comparing with the flag checks both directions: the tab and its status address must be
    // present when enabled and absent when not.
    EXPECT_EQ(page.body.contains("data-tab=\"vornex\""), enabled);
    EXPECT_EQ(page.body.contains("/api/v1/vornex/status"), enabled);
    // A "{{" left in the page would be a template action that was sent out unexpanded.
    EXPECT_FALSE(page.body.contains("{{"));
  }
}

// The storage field starts empty, which the run takes as the application's
// models folder (a relative "models/" would land wherever the program was
// started), and Browse is offered only where a folder dialog exists.
TEST(Pages, DashboardStorageFieldAndBrowseButton) {
  for (std::string os : {"linux", "windows", "darwin"}) {
    SCOPED_TRACE(os);
    Api api;
    // The operating system is an option here, so the page for each one can be checked on whatever
    // machine runs the test.
    api.options().OS = os;
    api.start();
    auto page = api.get("/gui");
    ASSERT_EQ(page.status, 200);
    EXPECT_FALSE(page.body.contains("value=\"models/\""));
    EXPECT_TRUE(page.body.contains("<input id=\"storageDir\" placeholder="));
    EXPECT_EQ(page.body.contains("id=\"browse\""), os == "windows");
  }
}

// Every address the dashboard names is the program's own: nothing is fetched
// from another host.
TEST(Pages, DashboardLoadsNothingFromElsewhere) {
  auto html = RenderGUI(true);
  ASSERT_TRUE(html);
  for (std::string_view attr : {"src=\"", "href=\""}) {
    // Each pass takes the text between the attribute's opening quote and the next quote, then
    // searches on from one character further. For src="/assets/charts.js" the value starts 5
    // characters after the match and is 17 long.
    for (size_t at = html->find(attr); at != std::string::npos; at = html->find(attr, at + 1)) {
      std::string value =
          html->substr(at + attr.size(), html->find('"', at + attr.size()) - at - attr.size());
      SCOPED_TRACE(value);
      // The value "data:," is an empty document held in the address itself, so the browser makes
      // no request for it.
      EXPECT_TRUE(value.starts_with("/assets/") || value == "data:,");
    }
  }
  // The attribute loop sees only src and href; these two searches cover the rest of the page,
  // including addresses inside script text.
  EXPECT_FALSE((*html).contains("http://"));
  EXPECT_FALSE((*html).contains("https://"));
}

// Reads in binary mode so that the bytes can be compared exactly. A file that cannot be opened
// comes back as an empty string, not an error, so the caller has to check for that.
std::string sourceFile(const std::string& rel) {
  std::ifstream in(std::string(KORVANTA_SOURCE_DIR) + "/" + rel, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(Pages, TheTerminalWidgetAndChartFilesAreServedAsPinned) {
  Api api;
  api.start();
  struct Case {
    std::string path, file, type;
  };
  for (const auto& c : std::vector<Case>{
           {"/assets/xterm/xterm.js", "third_party/xterm/xterm.js",
            "text/javascript; charset=utf-8"},
           {"/assets/xterm/xterm.css", "third_party/xterm/xterm.css", "text/css; charset=utf-8"},
           {"/assets/xterm/xterm-addon-fit.js", "third_party/xterm/xterm-addon-fit.js",
            "text/javascript; charset=utf-8"},
           {"/assets/uplot/uPlot.iife.min.js", "third_party/uplot/uPlot.iife.min.js",
            "text/javascript; charset=utf-8"},
           {"/assets/uplot/uPlot.min.css", "third_party/uplot/uPlot.min.css",
            "text/css; charset=utf-8"},
           {"/assets/charts.js", "src/server/web/charts.js", "text/javascript; charset=utf-8"}}) {
    SCOPED_TRACE(c.path);
    auto r = api.get(c.path);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("content-type").value_or(""), c.type);
    std::string want = sourceFile(c.file);
    // Without this check, a source file that could not be read would match an empty response.
    ASSERT_FALSE(want.empty());
    // The comparison is made inside EXPECT_TRUE so that a mismatch prints the file's name and not
    // both files in full.
    EXPECT_TRUE(r.body == want) << "served bytes differ from " << c.file;
  }
  // A directory, names that are not served and a path that climbs out with ".." must all get the
  // same plain 404, so the answer does not tell these cases apart.
  for (std::string path : {"/assets/xterm/", "/assets/dashboard.html", "/assets/xterm/x.js",
                           "/assets/../leaderboard.html"}) {
    SCOPED_TRACE(path);
    auto r = api.get(path);
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body, "404 page not found\n");
  }
}

}  // namespace
}  // namespace korvanta::server::testing
