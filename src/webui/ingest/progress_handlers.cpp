/*
 * Answers the polls of progress cards and the requests for a card's folded file lists. Each
 * handler cuts the job id out of the request path, asks the global job tracker for the job and
 * renders it into an Html buffer sent with status 200. A progress poll may also change state: a
 * processing job past its deadline is failed before anything is drawn, so that same reply already
 * shows the result.
 */
#include "webui/ingest/progress_handlers.h"

#include <algorithm>
#include <string_view>

#include "http/reply.h"
#include "ingestion/job_state.h"
#include "webui/frame/backend_ranking.h"
#include "webui/frame/progress_card_view.h"
#include "webui/frame/reply.h"
#include "webui/ingest/progress_notice_view.h"

namespace velmo::webui {

namespace {
constexpr std::string_view kProgressPrefix = "/ui/progress/";
constexpr std::string_view kJobListsPrefix = "/ui/ingest/jobs/";
}  // namespace

void jobListHandler(const http::Request& req, http::Response& res, const Console&) {
  std::string_view rest = req.path;
  // remove_prefix is undefined beyond the end of the view, so the cut is capped at the path's
  // length.
  rest.remove_prefix(std::min(rest.size(), kJobListsPrefix.size()));
  // The last slash parts the id from the list name: "42/files" gives id "42" and list "files".
  // With no slash both stay empty and the request ends as not found.
  const auto slash = rest.rfind('/');
  const std::string_view list = slash == std::string_view::npos ? "" : rest.substr(slash + 1);
  const std::string_view id = slash == std::string_view::npos ? "" : rest.substr(0, slash);
  if (id.empty() || (list != "files" && list != "failed")) {
    return http::NotFound(res);
  }
  views::Html w;
  if (auto job = ingestion::globalJobTracker().GetJob(id)) {
    if (list == "files") {
      views::BatchFileItems(w, *job);
    } else {
      views::FailedFileItems(w, *job);
    }
  } else {
    // The job was forgotten since its card was drawn.
    w.put(R"~(<li class="lazy-list-loading">This job is no longer known</li>)~");
  }
  // The line for a forgotten job also goes out with 200, since htmx by default does not swap a 4xx
  // reply into the page.
  writeHTML(res, 200, std::move(w).str());
}

void progressHandler(const http::Request& req, http::Response& res, const Console& c) {
  std::string_view id = req.path;
  id = id.starts_with(kProgressPrefix) ? id.substr(kProgressPrefix.size()) : std::string_view();
  if (id.empty()) {
    c.logger.Warn().Msg("Progress request with empty job ID");
    return renderHTMLError(res, "Invalid job ID");
  }
  auto& tracker = ingestion::globalJobTracker();
  auto job = tracker.GetJob(id);
  if (!job) {
    c.logger.Warn().Str("job_id", id).Msg("Job not found");
    return renderHTMLError(res, "Job not found");
  }
  if (job->Status == "processing" && job->HasDeadline() && jobs::Clock::now() > job->DeadlineAt) {
    (void)tracker.FailJob(id, "Ingestion timed out");
    // The job is read again because the copy in hand still says "processing" and would be drawn as
    // a running card.
    job = tracker.GetJob(id);
    if (!job) return renderHTMLError(res, "Job not found after timeout");
  }

  // The status page reloads its backup list when it hears that a backup has ended.
  if (job->Type == "backup" && job->Status != "processing") {
    // htmx raises backupsChanged in the page when it sees this header. A failed backup sends it as
    // well as a completed one.
    res.set_header("HX-Trigger", R"({"backupsChanged": true})");
  }
  views::Html w;
  // A restore whose backend stopped stays a polling card until its next start has told it.
  if (job->Status == "processing" || jobs::awaitsRestoreOutcome(*job, jobs::Clock::now())) {
    // This branch comes before the two notices, so a restore still awaiting its outcome gets a
    // card whatever its status says.
    views::ProgressBar(w, *job, jobs::Clock::now(), keptRanking());
  } else if (job->Status == "completed") {
    views::ProgressCompletedNotice(w, *job);
  } else if (job->Status == "failed") {
    views::ProgressFailedNotice(w, *job);
  }
  writeHTML(res, 200, std::move(w).str());
}

void addProgressRoutes(ConsoleRoutes& routes) {
  routes.get("/ui/progress/", progressHandler);
  routes.get(std::string(kJobListsPrefix), jobListHandler);
}

}  // namespace velmo::webui
