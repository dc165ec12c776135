/*
 * Draws the card of a background job and the texts and lists that go with it. ProgressBar derives
 * one drawn status through shownStatus; byStatus picks the class names from it and statusIcon the
 * picture, so the parts of a card agree. The stage row ranks steps by their place in kStages, and
 * error texts go through categorize for a label and a hint. A card that still waits for news
 * carries the htmx attributes that fetch its replacement, while lazyPanel leaves long file lists
 * to a request of their own. No state is kept between calls.
 */
#include "webui/frame/progress_card_view.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <functional>
#include <nlohmann/json.hpp>

#include "base/text.h"
#include "base/utf8.h"

namespace velmo::webui::views {

namespace {

// These lengths count bytes. Head, "..." and tail come to at most 30 + 3 + 15 = 48, so a shortened
// name stays within the limit of 50; keep that true when changing one of them.
constexpr size_t kMaxShownName = 50;
constexpr size_t kNameHead = 30;
constexpr size_t kNameTail = 15;

struct StageLabel {
  std::string_view stage;
  std::string_view label;
};
// The order is the order of work: stageIndex returns a stage's place here, and the step and
// connector classes compare those places. A new stage must go where it happens, with "complete"
// kept last.
constexpr std::array<StageLabel, 6> kStages{{{"preparing", "Prepare"},
                                             {"extracting", "Extract"},
                                             {"chunking", "Chunk"},
                                             {"embedding", "Embed"},
                                             {"storing", "Store"},
                                             {"complete", "Done"}}};

// Completed, completed with failures, failed, or (for any other status) the running look.
std::string_view byStatus(std::string_view status, std::string_view processing,
                          std::string_view completed, std::string_view partial,
                          std::string_view failed) {
  if (status == kPartialStatus) return partial;
  if (status == "completed") return completed;
  if (status == "failed") return failed;
  return processing;
}

// The status line's text: the job's message, unless the completion note below says the same.
std::string statusMessage(const jobs::IngestionJob& job) {
  // completion() prints CompletionText on the same card, so an equal message would stand there
  // twice. For 3 files, "Successfully processed 3 files" becomes "Completed" here; a message with
  // other wording is shown as it is.
  if (job.Status == "completed" && job.Message == CompletionText(job)) {
    return job.CompletedWithFailures() ? "Completed with failures" : "Completed";
  }
  return job.Message;
}

// The state a card is drawn in: a job that completed with failed files has its own.
std::string_view shownStatus(const jobs::IngestionJob& job) {
  // The result can be a view of job.Status itself, so the job must outlive it.
  return job.CompletedWithFailures() ? std::string_view(kPartialStatus) : job.Status;
}

// Has the signature of a Fragment, so it can be passed by name as the value of a hole.
void chevron(Html& w) {
  w.put(
      R"~(<svg class="batch-chevron" width="12" height="12" viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="2.5" stroke-linecap="round" stroke-linejoin="round" aria-hidden="true"><polyline points="9 18 15 12 9 6"/></svg>)~");
}

// A folded list whose items are fetched the first time it is opened, so that a card stays the
// same small size however many files its job has; hx-preserve keeps it, open and filled, while
// the card around it refreshes.
void lazyPanel(Html& w, std::string_view idPrefix, std::string_view panelClass,
               std::string_view summaryClass, std::string_view listClass,
               const jobs::IngestionJob& job, std::string_view list, const Fragment& summary) {
  // hx-preserve finds the old element by its id, so the id must be the same at each refresh and
  // differ between the two lists of one job, hence the prefix. listClass also forms the selector
  // ".{}" and therefore has to be a single class name.
  w.put(
      R"~(<details id="{}{}" hx-preserve="true" class="{}" hx-get="/ui/ingest/jobs/{}/{}" hx-trigger="toggle once" hx-target="find .{}" hx-swap="innerHTML"><summary class="{}">{}{}</summary><ul class="{}"><li class="lazy-list-loading">Loading...</li></ul></details>)~",
      idPrefix, job.ID, panelClass, URLEncode(job.ID), list, listClass, summaryClass, chevron,
      summary, listClass);
}

// Writes just the count and the closed panel; the names are left to the request for "files".
void batchFiles(Html& w, const jobs::IngestionJob& job) {
  lazyPanel(
      w, "batch-files-", "batch-file-panel", "batch-file-summary", "batch-file-items", job, "files",
      [&job](Html& h) { h.put("{} files in batch", static_cast<int64_t>(job.FileNames.size())); });
}

// indexStage: the label of the "embedding" stage, in the words of the backend's ranking.
void stages(Html& w, std::string_view current, std::string_view indexStage) {
  w.put(R"~(<div class="progress-stages">)~");
  for (size_t i = 0; i < kStages.size(); ++i) {
    const bool index = kStages[i].stage == "embedding";
    // The label alone is replaced; the stage keeps its key "embedding", which the class functions
    // look up.
    stageStep(w, kStages[i].stage, current, index ? indexStage : kStages[i].label);
    // Connectors stand between steps, so six stages get five of them.
    if (i + 1 < kStages.size()) {
      w.put(R"~(<div class="{}"></div>)~", stageConnectorClass(kStages[i].stage, current));
    }
  }
  w.put("</div>");
}

void failure(Html& w, const jobs::IngestionJob& job) {
  // Shows the category, the job's own error text and the suggestion side by side, so the exact
  // wording is not lost when the category is a broad one.
  w.put(
      R"~(<div class="progress-error"><svg width="16" height="16" viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="2" stroke-linecap="round" stroke-linejoin="round" aria-hidden="true"><circle cx="12" cy="12" r="10"/><line x1="12" y1="8" x2="12" y2="12"/><line x1="12" y1="16" x2="12.01" y2="16"/></svg><div class="error-category"><span class="error-category-label">{}</span> <span>{}</span> <span class="error-suggestion">{}</span></div></div>)~",
      categorizeErrorLabel(job.Error), job.Error, categorizeErrorSuggestion(job.Error));
  // Only an upload keeps its file for another try; any other job would fail again at once.
  if (!IsIngestionJob(job.Type) || job.OriginalFilePath.empty()) return;
  // The JSON, such as {"job_id":"7"}, is put into the attribute as a value: its quotes are escaped
  // there and are back in place when htmx reads it. The answer to the button replaces the whole
  // card.
  const std::string vals = nlohmann::json{{"job_id", job.ID}}.dump();
  w.put(
      R"~(<button type="button" class="retry-button" hx-post="/ui/ingest/retry" hx-vals="{}" hx-target="closest .progress-container" hx-swap="outerHTML"><svg width="14" height="14" viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="2" stroke-linecap="round" stroke-linejoin="round" aria-hidden="true"><polyline points="23 4 23 10 17 10"/><path d="M20.49 15a9 9 0 1 1-2.12-9.36L23 10"/></svg> Retry</button>)~",
      vals);
}

void completion(Html& w, const jobs::IngestionJob& job) {
  w.put(R"~(<div class="progress-completion"><span class="{}">{}</span>)~",
        job.CompletedWithFailures() ? "completion-text completion-text-partial" : "completion-text",
        CompletionText(job));
  // The link belongs to ingestion jobs; a backup or a restore shows its text alone.
  if (IsIngestionJob(job.Type)) {
    w.put(R"~( <a class="completion-link" href="/ui/search">Search documents &rarr;</a>)~");
  }
  w.put("</div>");
}

}  // namespace

// Expects the drawn status from shownStatus; with job.Status a partly failed job would look fully
// completed. The classes go to byStatus in the order running, completed, partial, failed, which is
// not the order of its tests.
std::string_view getProgressFillClass(std::string_view status) {
  return byStatus(status, "progress-fill progress-fill-processing",
                  "progress-fill progress-fill-completed", "progress-fill progress-fill-partial",
                  "progress-fill progress-fill-failed");
}

std::string_view getStatusIconClass(std::string_view status) {
  return byStatus(status, "status-icon status-icon-processing", "status-icon status-icon-success",
                  "status-icon status-icon-warning", "status-icon status-icon-error");
}

std::string_view getStatusMessageClass(std::string_view status) {
  return byStatus(status, "status-message status-message-processing",
                  "status-message status-message-success", "status-message status-message-warning",
                  "status-message status-message-error");
}

std::string_view getProgressPercentageClass(std::string_view status) {
  return byStatus(status, "progress-percentage progress-percentage-processing",
                  "progress-percentage progress-percentage-success",
                  "progress-percentage progress-percentage-warning",
                  "progress-percentage progress-percentage-error");
}

// An unknown type gets the file badge. getJobTypeLabel falls back in the same way, so a new type
// needs a line in both or its colour and its word will disagree.
std::string_view getJobTypeBadgeClass(std::string_view type) {
  if (type == "batch") return "job-type-badge job-type-batch";
  if (type == "directory") return "job-type-badge job-type-directory";
  if (type == "backup") return "job-type-badge job-type-backup";
  if (type == "restore") return "job-type-badge job-type-restore";
  return "job-type-badge job-type-file";
}

std::string_view getJobTypeLabel(std::string_view type) {
  if (type == "batch") return "Batch";
  if (type == "directory") return "Directory";
  if (type == "backup") return "Backup";
  if (type == "restore") return "Restore";
  return "File";
}

// Defined by exclusion, so an unknown or empty type counts as ingestion and can get the retry
// button and the search link.
bool IsIngestionJob(std::string_view type) { return type != "backup" && type != "restore"; }

// Meant for a job that has ended: any status but "failed" is given a title of completion, a
// running one too.
std::string_view JobOutcomeTitle(const jobs::IngestionJob& job) {
  const bool failed = job.Status == "failed";
  if (job.Type == "backup") return failed ? "Backup Failed" : "Backup Complete";
  if (job.Type == "restore") return failed ? "Restore Failed" : "Restore Complete";
  if (failed) return "Ingestion Failed";
  return job.CompletedWithFailures() ? "Ingestion Completed with Failures" : "Ingestion Complete";
}

// Backup and restore are settled first, whatever their counts say. statusMessage compares this
// text with the job's message, so a change of wording here can make both appear on one card.
std::string CompletionText(const jobs::IngestionJob& job) {
  if (job.Type == "backup") return "Backup complete";
  if (job.Type == "restore") return "Restore complete";
  if (job.Counts && !job.Counts->AllIngested()) {
    return jobs::ProcessedFilesText(*job.Counts);
  }
  // A total of 0 or 1 gives the text without a number; 12 gives "Successfully processed 12 files".
  if (job.TotalFiles < 2) return "Successfully processed file";
  return fmt::format("Successfully processed {} files", job.TotalFiles);
}

// Writes bare list items, so the caller must supply the list around them, as lazyPanel's markup
// does. Without names nothing is written.
void BatchFileItems(Html& w, const jobs::IngestionJob& job) {
  for (const auto& name : job.FileNames) {
    w.put(
        R"~(<li class="batch-file-item"><svg width="12" height="12" viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="2" stroke-linecap="round" stroke-linejoin="round" aria-hidden="true"><path d="M14 3H7a2 2 0 0 0-2 2v14a2 2 0 0 0 2 2h10a2 2 0 0 0 2-2V8z"/><polyline points="14 3 14 8 19 8"/></svg>{}</li>)~",
        Name{name});
  }
}

void FailedFileItems(Html& w, const jobs::IngestionJob& job) {
  // Counts are optional; a job without them has no failures to list.
  if (!job.Counts) return;
  const auto& c = *job.Counts;
  for (const auto& f : c.FailedFiles) {
    w.put(
        R"~(<li class="failed-file-item"><span class="failed-file-name">{}</span><span class="failed-file-reason">{}</span></li>)~",
        Name{f.Name}, Name{f.Reason.empty() ? std::string_view("no reason given") : f.Reason});
  }
  // The list can be shorter than the number of failures; the rest is given as a figure, so 2
  // unlisted ones add "and 2 more not listed".
  if (c.FailedNotListed > 0) {
    w.put(R"~(<li class="failed-file-more">and {} more not listed</li>)~", c.FailedNotListed);
  }
}

// The summary is the same in both forms. On a card the items are fetched on opening, because the
// card is replaced again and again; elsewhere they are written into the page at once, without an
// id or a request.
void FailedFilesList(Html& w, const jobs::IngestionJob& job, bool onCard) {
  if (!job.Counts || job.Counts->Failed == 0) return;
  const int64_t failed = job.Counts->Failed;
  // Gives "1 file failed" or "3 files failed".
  const Fragment summary = [failed](Html& h) {
    h.put("{} {} failed", failed, failed == 1 ? "file" : "files");
  };
  if (onCard) {
    lazyPanel(w, "failed-files-", "failed-files-panel", "failed-files-summary", "failed-file-items",
              job, "failed", summary);
    return;
  }
  w.put(
      R"~(<details class="failed-files-panel"><summary class="failed-files-summary">{}{}</summary><ul class="failed-file-items">{}</ul></details>)~",
      chevron, summary, [&job](Html& h) { FailedFileItems(h, job); });
}

// Takes the drawn status as well. An unknown status draws no icon here, although byStatus gives it
// the running classes.
void statusIcon(Html& w, std::string_view status) {
  if (status == "processing") {
    w.put(
        R"~(<svg class="icon-spin" width="16" height="16" viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="2" stroke-linecap="round" aria-hidden="true"><line x1="12" y1="2" x2="12" y2="6"/><line x1="12" y1="18" x2="12" y2="22"/><line x1="4.93" y1="4.93" x2="7.76" y2="7.76"/><line x1="16.24" y1="16.24" x2="19.07" y2="19.07"/><line x1="2" y1="12" x2="6" y2="12"/><line x1="18" y1="12" x2="22" y2="12"/><line x1="4.93" y1="19.07" x2="7.76" y2="16.24"/><line x1="16.24" y1="7.76" x2="19.07" y2="4.93"/></svg>)~");
  } else if (status == kPartialStatus) {
    w.put(
        R"~(<svg width="16" height="16" viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="2" stroke-linecap="round" stroke-linejoin="round" aria-hidden="true"><path d="M10.29 3.86 1.82 18a2 2 0 0 0 1.71 3h16.94a2 2 0 0 0 1.71-3L13.71 3.86a2 2 0 0 0-3.42 0z"/><line x1="12" y1="9" x2="12" y2="13"/><line x1="12" y1="17" x2="12.01" y2="17"/></svg>)~");
  } else if (status == "completed") {
    w.put(
        R"~(<svg width="16" height="16" viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="2" stroke-linecap="round" stroke-linejoin="round" aria-hidden="true"><circle cx="12" cy="12" r="10"/><polyline points="8 12 11 15 16 9"/></svg>)~");
  } else if (status == "failed") {
    w.put(
        R"~(<svg width="16" height="16" viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="2" stroke-linecap="round" stroke-linejoin="round" aria-hidden="true"><circle cx="12" cy="12" r="10"/><line x1="15" y1="9" x2="9" y2="15"/><line x1="9" y1="9" x2="15" y2="15"/></svg>)~");
  }
}

int stageIndex(std::string_view stage) {
  for (size_t i = 0; i < kStages.size(); ++i) {
    if (kStages[i].stage == stage) return static_cast<int>(i);
  }
  // A failed job ranks one past the last stage, at 6, which must grow if kStages does. An unknown
  // stage ranks at -1, before all of them.
  return stage == "failed" ? 6 : -1;
}

std::string_view stageStepClass(std::string_view step, std::string_view current) {
  // Answered before the comparison, since the rank of 6 would mark each step as completed.
  if (current == "failed") return "progress-stage progress-stage-pending";
  const int s = stageIndex(step);
  const int c = stageIndex(current);
  // With "chunking" (2) as the current stage, "preparing" (0) and "extracting" (1) are completed,
  // "chunking" is active and the later ones are pending.
  if (s < c) return "progress-stage progress-stage-completed";
  if (s == c) {
    // The last stage has no work of its own, so reaching it already means it is done.
    return current == "complete" ? "progress-stage progress-stage-completed"
                                 : "progress-stage progress-stage-active";
  }
  return "progress-stage progress-stage-pending";
}

// The line after a step is done once the job has moved past that step: at "chunking" the first two
// lines are done and the third is not.
std::string_view stageConnectorClass(std::string_view step, std::string_view current) {
  if (current != "failed" && stageIndex(step) < stageIndex(current)) {
    return "progress-stage-connector progress-stage-connector-done";
  }
  return "progress-stage-connector";
}

void stageStep(Html& w, std::string_view step, std::string_view current, std::string_view label) {
  w.put(
      R"~(<div class="{}"><div class="progress-stage-dot"></div><span class="progress-stage-label">{}</span></div>)~",
      stageStepClass(step, current), label);
}

std::string truncateFileName(std::string_view name) {
  // The limit is on bytes, so 40 letters of two bytes each are already too long. A shortened name
  // keeps its end, where the file extension stands.
  if (name.size() <= kMaxShownName) return std::string(name);
  return fmt::format("{}...{}", base::Utf8Prefix(name, kNameHead),
                     base::Utf8Suffix(name, kNameTail));
}

std::string formatJobDuration(const jobs::IngestionJob& job, jobs::TimePoint now) {
  // A job without an end time is measured up to now, so its duration grows with each refresh.
  const auto end = job.EndTime.value_or(now);
  // A start later than the end, as after a clock change, counts as 0 rather than as a negative
  // time.
  const double seconds = std::max(0.0, std::chrono::duration<double>(end - job.StartTime).count());
  if (seconds < 60) return fmt::format("{}s", static_cast<int64_t>(std::llround(seconds)));
  // From a minute on fractions are dropped, and from an hour on the seconds too: 125.9 gives "2m
  // 5s" and 7384 gives "2h 3m".
  const auto whole = static_cast<int64_t>(seconds);
  if (whole < 3600) return fmt::format("{}m {}s", whole / 60, whole % 60);
  return fmt::format("{}h {}m", whole / 3600, (whole % 3600) / 60);
}

bool containsAny(std::string_view text, std::initializer_list<std::string_view> keywords) {
  // Only the text is lowered, so a keyword with a capital letter would not match; write keywords
  // in lower case.
  const std::string lower = base::ToLowerASCII(text);
  return std::any_of(keywords.begin(), keywords.end(),
                     [&lower](std::string_view k) { return lower.find(k) != std::string::npos; });
}

namespace {

// Both views refer to string literals, so they stay valid after the error text they were chosen
// for is gone.
struct ErrorCategory {
  std::string_view label;
  std::string_view suggestion;
};

// The first match wins, and keywords match anywhere in the text, even inside a word. Precise
// phrases therefore come before broad ones such as "size", and moving a test changes the label of
// errors that match several.
ErrorCategory categorize(std::string_view error) {
  // The cause first: a full disk shows through whatever the failing step was doing.
  if (containsAny(
          error, {"no space left", "enospc", "disk full", "disk is full", "disk quota exceeded"})) {
    return {"Disk Full",
            "Free space on the disk that holds the data or backup folder, then try again"};
  }
  // gRPC's own limits, not a file's size.
  if (containsAny(error, {"metadata size exceeds limit", "larger than max"})) {
    // Must stay ahead of the test for "size", which would call "metadata size exceeds limit" a
    // file that is too large.
    return {"Reply Too Large", "The backend's full error is in its log on the Status page"};
  }
  if (containsAny(error, {"unsupported", "format"})) {
    return {"Unsupported Format", "Try a supported format (PDF, DOCX, MD, TXT)"};
  }
  if (containsAny(error, {"size", "too large"})) {
    return {"File Too Large", "Consider splitting the file into smaller parts"};
  }
  // Comes before the connection test, so "connection timeout" is shown as a timeout.
  if (containsAny(error, {"timeout"})) {
    return {"Timeout", "Try a smaller file or check the Status page"};
  }
  if (containsAny(error, {"connection", "unavailable"})) {
    return {"Service Unavailable", "Check the Status page for service health"};
  }
  // Also the answer for an empty error text.
  return {"Processing Error", "Check service logs for details"};
}

}  // namespace

// Each of the two lookups runs categorize again; label and suggestion belong together as long as
// both get the same text.
std::string_view categorizeErrorLabel(std::string_view error) { return categorize(error).label; }

std::string_view categorizeErrorSuggestion(std::string_view error) {
  return categorize(error).suggestion;
}

void ProgressBar(Html& w, const jobs::IngestionJob& job, jobs::TimePoint now,
                 const BackendRanking& ranking) {
  const bool running = job.Status == "processing";
  // A restore whose backend stopped learns its outcome from the next start: keep asking.
  if (running || jobs::awaitsRestoreOutcome(job, now)) {
    // Each answer replaces the whole card, this element included. Polling therefore ends by itself
    // once a card is drawn without these attributes.
    w.put(
        R"~(<div class="progress-container" hx-get="/ui/progress/{}" hx-trigger="every 2s" hx-swap="outerHTML">)~",
        URLEncode(job.ID));
  } else {
    w.put(R"~(<div class="progress-container">)~");
  }
  w.put(R"~(<div class="progress-header"><span class="{}">{}</span> )~",
        getJobTypeBadgeClass(job.Type), getJobTypeLabel(job.Type));
  if (job.CompletedWithFailures()) {
    w.put(R"~(<span class="job-outcome-badge job-outcome-partial">Partial</span> )~");
  }
  // The full name stays readable in the title while the text shows the shortened one. The name is
  // cut before its control characters are made visible, so the cut cannot split such an escape.
  w.put(
      R"~(<span class="job-filename" title="{}">{}</span> <span class="job-duration">{}</span></div>)~",
      Name{job.FileName}, Name{truncateFileName(job.FileName)}, formatJobDuration(job, now));
  // For a single file the name in the header is enough.
  if (job.FileNames.size() > 1) batchFiles(w, job);
  if (job.Type == "file" || job.Type == "batch") {
    stages(w, job.Stage, rankingWords(ranking).indexStage);
  }

  // The one status for the bar, the icon, the message and the percentage below; the tests on
  // job.Status further down need the job's own.
  const std::string_view status = shownStatus(job);
  // A finished job's bar shows its end, whatever step its last report was at.
  const int64_t shown = running ? job.Progress : 100;
  w.put(R"~(<div class="progress-bar-track"><div class="{}" style="width: {}%">)~",
        getProgressFillClass(status), shown);
  if (running) w.put(R"~(<div class="progress-shimmer"></div>)~");
  w.put("</div></div>");

  w.put(
      R"~(<div class="progress-status"><div class="status-left"><span class="{}">{}</span> <span class="{}">{}</span></div><div class="status-right"><span class="{}">{}%</span></div></div>)~",
      getStatusIconClass(status), [status](Html& h) { statusIcon(h, status); },
      getStatusMessageClass(status), statusMessage(job), getProgressPercentageClass(status), shown);

  // A failed job without an error text gets no error box, and with it no retry button.
  if (job.Status == "failed" && !job.Error.empty()) failure(w, job);
  if (job.Status == "completed") completion(w, job);
  // Not tied to a status: it writes nothing while no file has failed, and failures already counted
  // show on a running card too.
  FailedFilesList(w, job, /*onCard=*/true);
  // Closes the container opened by either branch at the top.
  w.put("</div>");
}

}  // namespace velmo::webui::views
