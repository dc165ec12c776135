// The status page's views: badges and service cards with their controls, the store's card, the
// number helpers and rows of the performance table, log lines, and the page as a whole.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "support/text.h"
#include "webui/frame/html.h"
#include "webui/status/status_view.h"

namespace velmo::webui::views {
namespace {

using velmo::testing::Contains;

// Renders the view functions into strings and compares them with exact pieces of markup, with no
// server or backend involved. The helper gives the callback a fresh Html writer and returns what
// was written, so nothing carries over between renders. The tests go from badges and cards through
// number helpers and table rows to the whole page, which is built from pageData() and then altered
// one aspect at a time. Because the pieces are matched literally, a change in attribute order or
// spacing in a view fails here even when a browser would show the same.
template <class Fn>
std::string render(Fn fn) {
  Html w;
  fn(w);
  // The writer is finished at this point, so its text can be moved out instead of copied.
  return std::move(w).str();
}

// The dot pulses for running, blinks for starting and restarting, and is still for the others. The
// whole output is compared, so extra markup around the badge would fail too.
TEST(ServiceStatusBadge, EachStatusHasItsClassDotAndLabel) {
  struct Case {
    const char* status;
    const char* markup;
  } cases[] = {
      {"running",
       R"(<span class="status-badge status-running"><span class="status-dot status-dot-pulse"></span>Running</span>)"},
      {"starting",
       R"(<span class="status-badge status-starting"><span class="status-dot status-dot-blink"></span>Starting</span>)"},
      {"stopping",
       R"(<span class="status-badge status-stopping"><span class="status-dot"></span>Stopping</span>)"},
      {"stopped",
       R"(<span class="status-badge status-stopped"><span class="status-dot"></span>Stopped</span>)"},
      {"failed",
       R"(<span class="status-badge status-failed"><span class="status-dot"></span>Failed</span>)"},
      {"restarting",
       R"(<span class="status-badge status-restarting"><span class="status-dot status-dot-blink"></span>Restarting</span>)"},
      // Compared exactly: another case or an unknown word is shown as it came, escaped.
      {"Running",
       R"(<span class="status-badge status-unknown"><span class="status-dot"></span>Running</span>)"},
      {"<crashed>",
       R"(<span class="status-badge status-unknown"><span class="status-dot"></span>&lt;crashed&gt;</span>)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(render([&](Html& w) { ServiceStatusBadge(w, c.status); }), c.markup) << c.status;
  }
}

TEST(ServiceStatusCard, DetailsAppearOnlyWhenSetAndControlsFollowTheStatus) {
  // The values are name, status, uptime, restarts and error, and the flag after them turns the
  // controls on. An empty text or a restart count of 0 means the detail has no row at all.
  const std::string bare = render([](Html& w) {
    ServiceStatusCard(w, {"Python Service", "running", "", 0, ""}, false);
  });
  EXPECT_TRUE(Contains(bare, "<h3>Python Service</h3>"));
  EXPECT_FALSE(Contains(bare, R"(class="service-stat")"));
  EXPECT_FALSE(Contains(bare, "service-error"));
  EXPECT_FALSE(Contains(bare, "service-controls"));

  // The same card with all three details set. The error comes from outside the view, so its angle
  // brackets must be escaped.
  const std::string full = render([](Html& w) {
    ServiceStatusCard(w, {"Python Service", "failed", "1m 5s", 2, "Process crashed: <exit 1>"},
                      false);
  });
  EXPECT_TRUE(Contains(
      full, R"(<span class="stat-label">Uptime:</span> <span class="stat-value">1m 5s</span>)"));
  EXPECT_TRUE(Contains(
      full, R"(<span class="stat-label">Restarts:</span> <span class="stat-value">2</span>)"));
  EXPECT_TRUE(Contains(full, R"(<span class="error-text">Process crashed: &lt;exit 1&gt;</span>)"));

  // A card offers either stop and restart together, or start alone. The first pair goes with
  // running and starting; any other word, including the unknown one, falls back to start.
  struct Case {
    const char* status;
    bool stopAndRestart;
  } cases[] = {{"running", true},   {"starting", true},    {"stopped", false}, {"failed", false},
               {"stopping", false}, {"restarting", false}, {"odd", false}};
  for (const auto& c : cases) {
    // The last argument is the name used in the confirmation question, so the prompt can say what
    // will really be stopped.
    const std::string card = render([&](Html& w) {
      ServiceStatusCard(w, {"X", c.status, "", 0, ""}, true, "Python + Qdrant");
    });
    EXPECT_EQ(
        Contains(
            card,
            R"(hx-post="/ui/services/python/stop" hx-confirm="Stop Python + Qdrant? This will disable search and ingestion until restarted.")"),
        c.stopAndRestart)
        << c.status;
    EXPECT_EQ(Contains(card, R"(hx-post="/ui/services/python/restart")"), c.stopAndRestart)
        << c.status;
    EXPECT_EQ(Contains(card, R"(hx-post="/ui/services/python/start")"), !c.stopAndRestart)
        << c.status;
  }
}

// The port's values are whether the backend reported it, its number, whether the backend holds it,
// the user id of a foreign holder if known, and the refused connections counted per caller.
TEST(ServiceStatusCard, TheBackendsPortWhoHoldsItAndTheRefusalsPerUser) {
  // The view takes the port by pointer; the reference stays valid because the card is rendered
  // before the helper returns.
  auto card = [](const BackendPort& port) {
    return render([&](Html& w) {
      ServiceStatusCard(w, {"Python Service", "running", "", 0, ""}, false, "the backend service",
                        &port);
    });
  };
  EXPECT_FALSE(Contains(card({}), "TCP port"));  // the backend did not say

  const std::string served = card({true, 50051, true, std::nullopt, {}});
  EXPECT_TRUE(Contains(
      served,
      R"(<span class="stat-label">TCP port:</span> <span class="stat-value">50051</span>)"));
  EXPECT_FALSE(Contains(served, "Refused"));

  // Someone else holds the port here, and the two refusal counts have different callers: one with
  // a user id, one unknown. They must appear on separate lines, with their numbers grouped in
  // thousands.
  const std::string held = card({true, 50051, false, 65534, {{"65534", 1200}, {"unknown", 3300}}});
  EXPECT_TRUE(Contains(
      held,
      "TCP port 50051 is held by another user&#39;s program (uid 65534); the server reaches the "
      "backend over its private socket, other clients cannot reach it"))
      << held;
  EXPECT_TRUE(Contains(
      held,
      R"(<span class="stat-label">Refused connections of other users:</span> <span class="stat-value">uid 65534: 1,200</span>)"))
      << held;
  // Callers gone before they could be looked up are nobody's in particular (the server's own
  // port probe is one): never counted as another user's.
  EXPECT_TRUE(Contains(
      held,
      R"(<span class="stat-label">Connections closed before their owner was known:</span> <span class="stat-value">3,300</span>)"))
      << held;
  // A single unknown caller must not bring up the line about other users.
  const std::string probe = card({true, 50051, true, std::nullopt, {{"unknown", 1}}});
  EXPECT_FALSE(Contains(probe, "other users")) << probe;
  // Without a user id the text speaks of another program and does not claim another user.
  EXPECT_TRUE(Contains(card({true, 50051, false, std::nullopt, {}}),
                       "TCP port 50051 is held by another program;"));
}

// The port is shown in both states, and it is the one passed in: the second card uses 16333 to
// rule out a fixed number.
TEST(QdrantStatusCard, ShowsItsPortAndWhyItMattersWhenDown) {
  const std::string up = render([](Html& w) { QdrantStatusCard(w, true, 6333); });
  EXPECT_TRUE(Contains(up, "status-running"));
  EXPECT_TRUE(Contains(up, R"(<span class="stat-value">6333</span>)"));
  EXPECT_FALSE(Contains(up, "service-error"));

  const std::string down = render([](Html& w) { QdrantStatusCard(w, false, 16333); });
  EXPECT_TRUE(Contains(down, "status-stopped"));
  EXPECT_TRUE(Contains(down, R"(<span class="stat-value">16333</span>)"));
  EXPECT_TRUE(Contains(down, "Not reachable — search and ingestion will fail"));

  // A store that answers its port but reports its data damaged is failed, whatever the probe.
  for (bool running : {true, false}) {
    // A reported error outranks the probe in both directions: it replaces the running badge when
    // the port answers, and the not reachable text when it does not.
    const std::string failed = render([running](Html& w) {
      QdrantStatusCard(w, running, 6333, "velmo.db failed its integrity check: <row 3>");
    });
    EXPECT_TRUE(Contains(failed, "status-failed")) << running;
    EXPECT_FALSE(Contains(failed, "status-running")) << running;
    EXPECT_TRUE(Contains(failed, "velmo.db failed its integrity check: &lt;row 3&gt;")) << running;
    EXPECT_TRUE(Contains(failed, "Restore a backup from the")) << running;
    // The advice to restore comes with a control that switches the page to its backup tab.
    EXPECT_TRUE(Contains(failed, R"(@click="tab = 'backup'")")) << running;
    EXPECT_FALSE(Contains(failed, "Not reachable")) << running;
  }
}

// Always: a stop, a crash or an automatic restart changes the cards with nobody clicking.
TEST(ServicesGrid, PollsItselfClosestWhileTheBackendsStateMoves) {
  // The three states that pass by themselves count as moving and are polled every 2 seconds, the
  // settled ones every 5.
  struct Case {
    const char* status;
    bool moving;
  } cases[] = {
      {"starting", true}, {"stopping", true}, {"restarting", true},
      {"running", false}, {"stopped", false}, {"failed", false},
  };
  for (const auto& c : cases) {
    StatusPageData d;
    d.GoStatus = {"Velmo Server", "running", "", 0, ""};
    d.PythonStatus = {"Python Service", c.status, "3s", 0, ""};
    // The store's card is named after the ranking, so the Qdrant heading checked below needs a
    // vector ranking here.
    d.Ranking = rankingFrom("all-MiniLM-L6-v2", 384);
    const std::string grid = render([&d](Html& w) { ServicesGrid(w, d); });
    EXPECT_TRUE(Contains(grid, R"(<div class="services-status-grid" id="services-status-grid")"))
        << c.status;
    const std::string every = c.moving ? "every 2s" : "every 5s";
    // The answer replaces the whole grid, trigger included, so the polling pace adjusts itself
    // whenever a new state arrives.
    EXPECT_TRUE(Contains(
        grid, R"(hx-get="/ui/status/services" hx-trigger=")" + every + R"(" hx-swap="outerHTML")"))
        << c.status;
    EXPECT_TRUE(Contains(grid, "<h3>Python Service</h3>")) << c.status;
    EXPECT_TRUE(Contains(grid, "<h3>Qdrant</h3>")) << c.status;
  }
}

// The rate limits are inclusive and compared without rounding: 95 is excellent and 94.9 is good,
// 90 is good and 89.99 is poor.
TEST(StatusNumbers, CountsRatesAndBars) {
  struct IntCase {
    int64_t n;
    const char* text;
  } ints[] = {{0, "0"},         {999, "999"},
              {1000, "1,000"},  {1234567, "1,234,567"},
              {-5000, "-5000"}, {std::numeric_limits<int64_t>::max(), "9,223,372,036,854,775,807"}};
  for (const auto& c : ints) EXPECT_EQ(formatInt64(c.n), c.text) << c.n;

  struct RateCase {
    double rate;
    const char* cls;
    const char* label;
  } rates[] = {{100, "success-rate-excellent", "Excellent"},
               {95, "success-rate-excellent", "Excellent"},
               {94.9, "success-rate-good", "Good"},
               {90, "success-rate-good", "Good"},
               {89.99, "success-rate-poor", "Needs Attention"},
               {0, "success-rate-poor", "Needs Attention"}};
  for (const auto& c : rates) {
    EXPECT_EQ(getSuccessRateClass(c.rate), c.cls) << c.rate;
    EXPECT_EQ(getSuccessRateLabel(c.rate), c.label) << c.rate;
  }

  // A largest value of 0 gives an empty bar instead of a division by zero.
  EXPECT_EQ(getDurationBarWidth(5, 0), "width: 0%;");
  EXPECT_EQ(getDurationBarWidth(40, 40), "width: 100.0%;");
  EXPECT_EQ(getDurationBarWidth(1, 3), "width: 33.3%;");
  // 90 of 40 would be 225 percent; the width is capped so that the bar stays inside its cell.
  EXPECT_EQ(getDurationBarWidth(90, 40), "width: 100.0%;");

  // An empty table has no largest average, and 0 leads to the empty bar above.
  EXPECT_EQ(getMaxDuration({}), 0);
  // The largest average, not the largest maximum.
  EXPECT_EQ(getMaxDuration({{"a", 1, 20, 1, 900}, {"b", 1, 35, 30, 40}}), 35);
}

TEST(ToolStatRow, SlowAveragesAreMarkedAboveOneSecond) {
  // The values are name, count, average, shortest and longest duration in milliseconds; the number
  // after them is the largest average in the table, which sets the scale. An average of exactly
  // 1000 is not slow yet.
  const std::string atLimit = render([](Html& w) {
    ToolStatRow(w, {"search_documents", 1200, 1000, 12, 4000}, 2000);
  });
  // The data attributes carry plain numbers with two decimals, without the thousands separator and
  // the unit that the visible cells have.
  EXPECT_TRUE(Contains(
      atLimit,
      R"(<tr class="tool-row" data-name="search_documents" data-count="1200" data-avg="1000.00" data-min="12.00" data-max="4000.00">)"));
  EXPECT_TRUE(Contains(atLimit, R"(<span class="monospace">1,200</span>)"));
  EXPECT_TRUE(Contains(atLimit, R"(<span class="monospace">1000.0 ms</span>)"));
  // 1000 of 2000 fills half the bar. The raw string needs its own delimiter because the title ends
  // in a bracket followed by a quote, which would otherwise close the literal.
  EXPECT_TRUE(Contains(
      atLimit,
      R"~(<div class="bar-fill" style="width: 50.0%;" title="Average: 1000.0 ms (Range: 12.0 - 4000.0 ms)">)~"));
  EXPECT_FALSE(Contains(atLimit, "slow-warning"));

  // A tenth of a millisecond over the limit marks both the number and the bar. As the only row's
  // average it is also the largest, so the bar is full.
  const std::string slow = render([](Html& w) {
    ToolStatRow(w, {"<b>", 1, 1000.1, 1000, 1001}, 1000.1);
  });
  EXPECT_TRUE(Contains(slow, R"(<span class="monospace slow-warning">1000.1 ms</span>)"));
  EXPECT_TRUE(Contains(slow, R"(class="bar-fill bar-fill-warning" style="width: 100.0%;")"));
  EXPECT_TRUE(Contains(slow, R"(data-name="&lt;b&gt;")"));
}

// Log text can contain anything a program prints, so both the tag and its quotes have to arrive as
// entities. The row ends in a newline, which belongs to the expected output.
TEST(LogLineView, MarkupInALineIsText) {
  EXPECT_EQ(
      render([](Html& w) {
        LogLine(w, {"12:00:01", "WARN", R"~(<img src=x onerror="alert(1)">)~", "ansi-yellow"});
      }),
      R"~(<div class="log-line" data-level="WARN"><span class="log-timestamp">12:00:01</span> <span class="log-level ansi-yellow">WARN</span> <span class="log-message">&lt;img src=x onerror=&#34;alert(1)&#34;&gt;</span></div>)~"
      "\n");
}

// A healthy page with a vector store and no recorded operations. Tests copy it and change what
// they examine; fields not set here keep their defaults, among them the tool rows, the backup data
// and the log offsets.
StatusPageData pageData() {
  StatusPageData d;
  d.GoStatus = {"Velmo Server", "running", "", 0, ""};
  d.PythonStatus = {"Python Service", "running", "2m 3s", 0, ""};
  d.QdrantRunning = true;
  d.Ranking = rankingFrom("all-MiniLM-L6-v2", 384);  // a vector store: the store is Qdrant
  d.Metrics.Uptime = "5m";
  return d;
}

TEST(StatusPage, AServerWithNoRecordedOperation) {
  // The view is given the baseline as it is, with nothing recorded but an uptime.
  const std::string page = render([](Html& w) { StatusPage(w, pageData()); });
  EXPECT_TRUE(Contains(page, R"(<span class="status-metric-value pulse-text">5m</span>)"));
  EXPECT_TRUE(Contains(
      page,
      R"(<div class="status-metric-label">Total Requests</div><span class="status-metric-value">0</span>)"));
  EXPECT_TRUE(Contains(
      page,
      R"(<span class="status-metric-value success-rate-poor">0.0%</span> <span class="status-metric-sub">Needs Attention</span>)"));
  EXPECT_TRUE(Contains(page, "No Metrics Yet"));
  EXPECT_TRUE(Contains(page, "Tool performance statistics will appear here once tools are used"));
  // The hint takes the place of the table, so no header row stands over an empty body.
  EXPECT_FALSE(Contains(page, R"(<table class="metrics-table")"));
}

TEST(StatusPage, TabsCardsFullStopAndLogPanes) {
  StatusPageData d = pageData();
  // The totals and the rows are set separately: the view shows the record it is given and does not
  // add the rows up.
  d.Metrics.TotalRequests = 3;
  d.Metrics.SuccessRate = 200.0 / 3;
  d.Metrics.ToolStats = {{"a_tool", 2, 10, 5, 15}, {"b_tool", 1, 40, 40, 40}};
  const std::string page = render([&](Html& w) { StatusPage(w, d); });

  for (const char* label : {">Services</button>", ">Performance</button>", ">Logs</button>"}) {
    EXPECT_TRUE(Contains(page, label)) << label;
  }
  // The server's own card has no controls; the backend's has.
  const size_t goCard = page.find("<h3>Velmo Server</h3>");
  const size_t pyCard = page.find("<h3>Python Service</h3>");
  ASSERT_NE(goCard, std::string::npos);
  ASSERT_NE(pyCard, std::string::npos);
  // Both searches must land on the same spot. Controls in the server's card would be found first
  // from its heading, before the backend's heading, and the positions would differ.
  EXPECT_EQ(page.find("service-controls", goCard), page.find("service-controls", pyCard));
  EXPECT_TRUE(Contains(page, "<h3>Qdrant</h3>"));

  // The answer goes into the next result element, not into the button, and the empty element
  // checked after this has to exist to receive it.
  EXPECT_TRUE(Contains(
      page,
      R"(hx-post="/ui/services/stop-all" hx-confirm="Stop all Velmo services? The web UI will become unavailable." hx-target="next .stop-all-result")"));
  EXPECT_TRUE(Contains(page, R"(<div class="stop-all-result"></div>)"));

  // 200 / 3 is rounded to one decimal for display, and at under 90 it gets the poor class.
  EXPECT_TRUE(
      Contains(page, R"(<span class="status-metric-value success-rate-poor">66.7%</span>)"));
  // Rows in the record's order, the bar scaled to the largest average.
  const size_t a = page.find(R"(data-name="a_tool")");
  const size_t b = page.find(R"(data-name="b_tool")");
  ASSERT_NE(a, std::string::npos);
  EXPECT_LT(a, b);
  // a_tool averages 10 against the largest average of 40, which gives 25 percent.
  EXPECT_TRUE(Contains(page, R"(style="width: 25.0%;")"));

  // Each pane opens on the newest 200 lines: it asks from its start offset on.
  d.GoLogStart = 1300;
  d.PythonLogStart = 0;
  // Rendered again because the offsets were changed after the first page was built.
  const std::string panes = render([&](Html& w) { StatusPage(w, d); });
  for (auto [service, start] : {std::pair{"go", "1300"}, std::pair{"python", "0"}}) {
    const std::string s = service;
    EXPECT_TRUE(Contains(panes, "<div id=\"" + s + "-logs-container\" class=\"log-terminal-body\""))
        << s;
    // The pane loads once at the start, then every 2 seconds or when the velmo-more event fires,
    // and appends what it gets. The ampersand is escaped because the address sits in an attribute.
    EXPECT_TRUE(Contains(panes, "hx-get=\"/ui/services/logs/" + s + "?offset=" + start +
                                    "&amp;limit=200\" hx-trigger=\"load, every 2s, velmo-more\" "
                                    "hx-swap=\"beforeend\""))
        << s;
    // The script gets the same start and limit as the address above it; if the two disagreed, the
    // pane would follow on from the wrong line.
    EXPECT_TRUE(Contains(panes, "x-data=\"velmoLogPane('" + s + "', " + start + ", 200)\"")) << s;
    // The download link does not depend on the offsets, so the first page serves for this check.
    EXPECT_TRUE(Contains(page, "href=\"/ui/services/logs/download?service=" + s + "\"")) << s;
  }
  EXPECT_TRUE(Contains(page, "Velmo Server Logs"));
  EXPECT_TRUE(Contains(page, "Python Service Logs"));
  // The notice the page's script shows once the server is gone, hidden until then.
  EXPECT_TRUE(
      Contains(page, R"(<div id="velmo-stopped" class="velmo-stopped" role="alert" hidden>)"));
  EXPECT_TRUE(Contains(page, "Velmo has stopped"));
}

// The services and backup tabs speak of Qdrant, its collections and GraphRAG only for a backend
// that reports a vector store; the server's card is named for what it is, whatever the backend.
TEST(StatusPage, StoreAndBackupWordsFollowTheBackendsRanking) {
  // A keyword backend also reports a descriptive model name, so the name by itself does not mark a
  // vector store; the case below pairs it with 0 dimensions.
  const std::string model = "SQLite FTS5 BM25 full-text ranking (no embedding model)";
  struct Case {
    const char* name;
    BackendRanking ranking;
    const char* store;
  };
  // The last case is a backend that has not reported its ranking. It is treated like the keyword
  // index, so the page does not mention a vector store it has no word of.
  const Case cases[] = {
      {"vector store", rankingFrom("all-MiniLM-L6-v2", 384), "Qdrant"},
      {"keyword index", rankingFrom(model, 0), "Search index"},
      {"not said", {}, "Search index"},
  };
  for (const Case& c : cases) {
    // Names the case in any failure inside the loop, as the checks themselves do not.
    SCOPED_TRACE(c.name);
    StatusPageData d = pageData();
    d.Ranking = c.ranking;
    const std::string page = render([&](Html& w) { StatusPage(w, d); });
    EXPECT_TRUE(Contains(page, "<h3>Velmo Server</h3>"));
    EXPECT_FALSE(Contains(page, "Go Server"));
    EXPECT_TRUE(Contains(page, std::string("<h3>") + c.store + "</h3>"));
    // Taken from the ranking's kind, so the expectation covers both sides: the words must be
    // present for a vector store and absent otherwise.
    const bool vectors = c.ranking.kind == BackendRanking::Kind::Vectors;
    for (const char* word : {"Qdrant", "GraphRAG", "vector"}) {
      EXPECT_EQ(Contains(page, word), vectors) << word;
    }
    if (!vectors) {
      EXPECT_TRUE(Contains(page, "Stop the backend service? This will disable search"));
      EXPECT_TRUE(Contains(page, "Full Stop terminates the Velmo server and its backend service"));
      EXPECT_TRUE(Contains(page, "the knowledge base&#39;s search index"));
    }
  }
}

TEST(StatusPage, TheBackupTab) {
  StatusPageData d = pageData();
  // The quotes would end the value attribute early if they were not escaped; the backslash needs
  // no escaping in HTML and stays as it is.
  d.Backup.DefaultDir = R"(C:\Velmo "backups")";
  const std::string plain = render([&](Html& w) { StatusPage(w, d); });
  EXPECT_TRUE(Contains(plain, ">Backup</button>"));
  EXPECT_TRUE(Contains(
      plain, R"(id="backup-output-dir" name="output_dir" value="C:\Velmo &#34;backups&#34;")"));
  // Without encryption there is no key to ask for, and without running jobs the heading for them
  // is left out too.
  EXPECT_FALSE(Contains(plain, "old_encryption_key"));
  EXPECT_FALSE(Contains(plain, "Active Operations"));
  // The table reloads itself when backupsChanged reaches the body, and only its inside is swapped,
  // so the element that listens stays in place.
  EXPECT_TRUE(Contains(
      plain,
      R"(<div id="backup-table" hx-get="/ui/backup/list" hx-trigger="backupsChanged from:body" hx-swap="innerHTML"><p class="backup-empty">No backups found</p></div>)"));
  EXPECT_TRUE(Contains(
      plain,
      R"(hx-confirm="This will overwrite current Qdrant collections and source files. Are you sure?")"));

  // Encryption and a running job are added together, as each affects a different part of the tab.
  d.Backup.HasEncryption = true;
  jobs::IngestionJob job;
  job.ID = "0f0e0d0c-0b0a-0908-0706-050403020100";
  job.Type = "backup";
  job.Status = "processing";
  job.FileName = "nightly";
  d.Backup.ActiveJobs.push_back(job);
  const std::string full = render([&](Html& w) { StatusPage(w, d); });
  // The key field hides what is typed and is not remembered by the browser.
  EXPECT_TRUE(
      Contains(full, R"(<input type="password" id="restore-old-key" name="old_encryption_key")"));
  EXPECT_TRUE(Contains(full, R"(autocomplete="off")"));
  EXPECT_TRUE(Contains(full, "Active Operations"));
  // The job's ID goes into the address its progress is read from.
  EXPECT_TRUE(Contains(full, R"(hx-get="/ui/progress/0f0e0d0c-0b0a-0908-0706-050403020100")"));
}

// The second backup leaves its date, label and size empty and still gets a full row.
TEST(BackupTable, RowsRestoreWithoutAKey) {
  BackupPageData d;
  // The flag at the end of an entry decides between the Yes and No badges, and the label in angle
  // brackets checks the escaping.
  d.Backups = {{"/b/one", "one", "2026-01-01T00:00:00Z", "<L>", "1.0 MB", true},
               {"/b/two", "two", "", "", "", false}};
  const std::string table = render([&](Html& w) { BackupTable(w, d); });
  EXPECT_EQ(velmo::testing::CountOf(table, "<tr>"), 3u);  // the header row and two backups
  EXPECT_TRUE(Contains(table, "<td>&lt;L&gt;</td>"));
  EXPECT_TRUE(Contains(table, R"(<span class="badge badge-info">Yes</span>)"));
  EXPECT_TRUE(Contains(table, R"(<span class="badge">No</span>)"));
  EXPECT_TRUE(Contains(table, R"(hx-confirm="This will overwrite current data. Are you sure?")"));
  // Each row has its own form, which carries the confirmation along as a hidden field; the
  // question to the user is asked by the browser before the form is sent.
  EXPECT_EQ(velmo::testing::CountOf(table, R"(<input type="hidden" name="confirm" value="true">)"),
            2u);
  EXPECT_FALSE(Contains(table, "old_encryption_key"));
}

// The three entries differ in what is known about them: written here, of unknown origin, and
// refused for a stated problem. A problem is what takes the restore form away; an unknown origin
// only adds a marking.
TEST(BackupTable, SaysWhoseBackupItIsAndOffersNoRestoreOfARefusedOne) {
  BackupPageData d;
  BackupEntry here{"/b/one", "one", "", "", "", false};
  here.Origin = "written by this installation";
  here.WrittenHere = true;
  BackupEntry unknown{"/b/two", "two", "", "", "", false};
  // WrittenHere keeps its default here, and that is what earns the line its extra class.
  unknown.Origin = "not known to this installation";
  BackupEntry refused{"/b/<planted>", "<planted>", "", "", "", false};
  refused.Problem = "its folder belongs to another user (uid 65534)";
  d.Backups = {here, unknown, refused};
  const std::string table = render([&](Html& w) { BackupTable(w, d); });
  EXPECT_TRUE(Contains(table, R"(<div class="backup-origin">written by this installation</div>)"));
  EXPECT_TRUE(Contains(
      table,
      R"(<div class="backup-origin backup-origin-unknown">not known to this installation</div>)"));
  // The name and the problem share a row of their own kind, where the problem spans the four
  // remaining columns. The line breaks inside the raw string are part of the expected markup.
  EXPECT_TRUE(Contains(table, R"(<tr class="backup-refused">
<td><span class="backup-name">&lt;planted&gt;</span></td>
<td colspan="4" class="backup-problem">its folder belongs to another user (uid 65534)</td>)"));
  // Two restore forms: none for the refused one, whose path is not even in the page.
  EXPECT_EQ(velmo::testing::CountOf(table, "hx-post=\"/ui/backup/restore\""), 2u);
  // Searched in its escaped form, since that is how the path would appear if it were written into
  // the page.
  EXPECT_FALSE(Contains(table, "/b/&lt;planted&gt;"));

  // Refused backups alone still make a table: the owner learns that they are there.
  d.Backups = {refused};
  // The empty-list text depends on there being no entries at all, not on there being none to
  // restore.
  const std::string alone = render([&](Html& w) { BackupTable(w, d); });
  EXPECT_FALSE(Contains(alone, "No backups found"));
  EXPECT_TRUE(Contains(alone, "Not restorable"));
}

}  // namespace
}  // namespace velmo::webui::views
