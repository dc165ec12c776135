/*
 * Writes the ingest page and the lists its polls refresh. Ingest puts the parts together: the drop
 * overlay, the two polled containers, the two upload forms and the help. ActiveJobsList and
 * IngestHistory also answer the polls on their own, so what they write must stand alone inside its
 * container. The forms hold their state in the browser with Alpine and send it with htmx to the
 * one upload route. Script names, ids and classes tie the parts together, so renaming one means
 * finding its users.
 */
#include "webui/ingest/ingest_view.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "base/text.h"
#include "webui/frame/progress_card_view.h"

namespace velmo::webui::views {

namespace {

// Counts enter and leave events because the browser fires them for each element the pointer
// crosses. Entering the window gives 1, moving onto a child gives 2 and then 1 as the parent is
// left, so the overlay hides only when the count is back at 0. A drop sends no leave event, so it
// resets the count itself; otherwise the next drag would start at 1 and leave the overlay showing.
void dropOverlay(Html& w) {
  // The overlay lets every event through (pointer-events: none); only the upload form's drop
  // zone takes files. A drop anywhere else is cancelled, so the browser never navigates away to
  // open the dropped file.
  w.put(R"~(
<div x-data="{ showFullOverlay: false, dragCount: 0 }" @dragenter.window="dragCount++; showFullOverlay = true" @dragleave.window="dragCount--; if (dragCount <= 0) { showFullOverlay = false; dragCount = 0 }" @dragover.window.prevent @drop.window.prevent="showFullOverlay = false; dragCount = 0">
<div class="drop-overlay-fullpage" x-show="showFullOverlay" x-cloak style="display:none" x-transition:enter="transition ease-out duration-200" x-transition:enter-start="opacity-0" x-transition:enter-end="opacity-100" x-transition:leave="transition ease-in duration-150" x-transition:leave-start="opacity-100" x-transition:leave-end="opacity-0">
<div class="drop-overlay-fullpage-inner"><svg width="48" height="48" viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="1.6" stroke-linecap="round" stroke-linejoin="round" aria-hidden="true"><path d="M21 15v4a2 2 0 0 1-2 2H5a2 2 0 0 1-2-2v-4"/><polyline points="17 8 12 3 7 8"/><line x1="12" y1="3" x2="12" y2="15"/></svg><span>Drop files anywhere to upload</span></div>
</div>
</div>)~");
}

// What the forms do when the server refuses a request (htmx swaps no 4xx or 5xx answer) or the
// connection breaks: the reason goes into the form's result area, as text. Written into the
// forms' state as an escaped value, so it keeps plain script syntax here.
constexpr std::string_view kRefusalScript =
    "refused(event, area) {"
    " const box = document.createElement('div');"
    " box.className = 'ingest-refused';"
    " const xhr = event.detail.xhr;"
    " let text = 'The upload did not reach the server. Check that Velmo is running, then try "
    "again.';"
    " if (xhr && xhr.status === 413) { text = 'The upload is larger than the server accepts (' +"
    " this.formatSize(this.maxBytes) + ' per upload). Upload fewer or smaller files at a time.'; }"
    " else if (xhr && xhr.status) { text = 'Upload refused (' + xhr.status + '): ' +"
    " (xhr.responseText || xhr.statusText).trim(); }"
    " box.textContent = text;"
    " document.getElementById(area).replaceChildren(box); }";

// fileItems is the real list; syncInput rebuilds the file input from it, since an input's files
// can only be replaced as a whole. addFiles appends and skips a file whose name and size are
// already queued. A file above 50 MB is marked and warned about but stays queued. After a request
// the queue is emptied only if it succeeded, so a refused upload can be sent again as it is.
void uploadSection(Html& w, const IngestPageData& d) {
  // checkSize adds up the queued files and cancels the request above maxBytes, calling refused
  // with a made-up 413 so the user reads the same text as for the server's own. With a limit of
  // 104857600, two files of 60 MB are stopped and the message says 100.00 MB; a total equal to the
  // limit goes out, and a limit of 0 turns the check off. The script sits in a double-quoted
  // attribute, so it uses single quotes. The placeholders take limit, refusal script, accept list
  // and formats text in that order.
  w.put(R"~(
<section class="dashboard-section">
<h2 class="section-title">Upload Files</h2>
<div class="ingest-card">
<form class="ingest-form" hx-post="/ui/ingest/file" hx-encoding="multipart/form-data" hx-target="#file-ingest-result" hx-swap="innerHTML" hx-disabled-elt="find button[type='submit']" hx-on:htmx:after-request="if(event.detail.successful) Alpine.$data(this).clearFiles()" hx-on:htmx:before-request="Alpine.$data(this).checkSize(event)" hx-on:htmx:response-error="Alpine.$data(this).refused(event, 'file-ingest-result')" hx-on:htmx:send-error="Alpine.$data(this).refused(event, 'file-ingest-result')"
 x-data="{
  fileItems: [], source: '', forceReindex: false, isDragging: false, maxBytes: {},
  addFiles(list) {
    const files = Array.from(list || []);
    for (const f of files) {
      if (this.fileItems.some(i => i.name === f.name &amp;&amp; i.size === f.size)) continue;
      const big = f.size > 50 * 1024 * 1024;
      this.fileItems.push({ id: Math.random().toString(36).slice(2), name: f.name, size: f.size, file: f, sizeWarning: big });
      if (big &amp;&amp; window.VelmoToast) window.VelmoToast.warning(f.name + ' is large — may take several minutes');
    }
    this.$refs.fileInput.value = '';
    this.syncInput();
  },
  handleDragOver(e) { this.isDragging = true; },
  handleDragLeave(e) { if (!e.currentTarget.contains(e.relatedTarget)) this.isDragging = false; },
  handleDrop(e) { this.isDragging = false; this.addFiles(e.dataTransfer.files); },
  removeFile(id) { this.fileItems = this.fileItems.filter(i => i.id !== id); this.syncInput(); },
  clearFiles() { this.fileItems = []; this.syncInput(); },
  syncInput() { const dt = new DataTransfer(); this.fileItems.forEach(i => dt.items.add(i.file)); this.$refs.fileInput.files = dt.files; },
  formatSize(b) { return b < 1048576 ? (b / 1024).toFixed(1) + ' KB' : (b / (1024 * 1024)).toFixed(2) + ' MB'; },
  checkSize(event) {
    const total = this.fileItems.reduce((sum, i) => sum + i.size, 0);
    if (this.maxBytes > 0 &amp;&amp; total > this.maxBytes) { event.preventDefault(); this.refused({ detail: { xhr: { status: 413 } } }, 'file-ingest-result'); }
  },
  {}
 }">
<input type="file" id="file" name="file" class="file-input" multiple accept="{}" x-ref="fileInput" @change="addFiles($event.target.files)">
<div class="form-group">
<label class="form-label form-label-required">Files</label>
<div class="file-input-display" :class="{ 'file-input-dragging': isDragging }" role="button" tabindex="0" @click="$refs.fileInput.click()" @keydown.enter.prevent="$refs.fileInput.click()" @keydown.space.prevent="$refs.fileInput.click()" @dragover.prevent="handleDragOver($event)" @dragleave.prevent="handleDragLeave($event)" @drop.prevent="handleDrop($event)">
<svg class="file-input-icon" width="28" height="28" viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="1.6" stroke-linecap="round" stroke-linejoin="round" aria-hidden="true"><path d="M21 15v4a2 2 0 0 1-2 2H5a2 2 0 0 1-2-2v-4"/><polyline points="17 8 12 3 7 8"/><line x1="12" y1="3" x2="12" y2="15"/></svg>
<span class="file-input-text" x-text="fileItems.length === 0 ? 'Click to select one or more files' : fileItems.length + (fileItems.length === 1 ? ' file' : ' files') + ' queued'">Click to select one or more files</span>
<button type="button" class="file-browse-button" @click.stop="$refs.fileInput.click()" x-text="fileItems.length === 0 ? 'Browse' : 'Add more'">Browse</button>
<div class="drop-overlay" x-show="isDragging" x-cloak style="display:none">Drop files here</div>
</div>
<p class="form-hint"><strong>Supported formats:</strong> {} You can pick multiple files at once.</p>
</div>
<div class="file-queue" x-show="fileItems.length > 0" x-cloak style="display:none">
<div class="file-queue-header"><span class="file-queue-label" x-text="fileItems.length + (fileItems.length === 1 ? ' file' : ' files') + ' queued'"></span><button type="button" class="btn-clear-all" @click="clearFiles()">Clear all</button></div>
<ul class="file-queue-list">
<template x-for="item in fileItems" :key="item.id">
<li class="file-queue-item"><svg class="fq-icon" width="14" height="14" viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="2" stroke-linecap="round" stroke-linejoin="round" aria-hidden="true"><path d="M14 3H7a2 2 0 0 0-2 2v14a2 2 0 0 0 2 2h10a2 2 0 0 0 2-2V8z"/><polyline points="14 3 14 8 19 8"/></svg><span class="fq-name" x-text="item.name"></span><span class="fq-size" x-text="formatSize(item.size)"></span><span class="fq-size-warn" x-show="item.sizeWarning" title="Large file — may take several minutes">!</span><button type="button" class="fq-remove" title="Remove" aria-label="Remove" @click="removeFile(item.id)">&times;</button></li>
</template>
</ul>
</div>
<div class="form-group">
<label class="form-label" for="source">Source</label>
<input type="text" id="source" name="source" x-model="source" placeholder="Optional: Identify the source (e.g., 'documentation', 'project-x')">
<p class="form-hint">Optional metadata applied to all uploaded files</p>
</div>
<div class="form-group">
<label class="checkbox-label"><input type="checkbox" name="force" value="true" x-model="forceReindex"> Force reindex if file already exists</label>
<p class="form-hint">Check this to re-process files that have already been ingested</p>
</div>
<button type="submit" class="button button-primary button-lg" disabled :disabled="fileItems.length === 0" hx-disabled-elt="this"><span class="btn-label" x-text="fileItems.length > 1 ? 'Upload and Ingest (' + fileItems.length + ' files)' : 'Upload and Ingest'">Upload and Ingest</span><span class="btn-spinner"> Uploading...</span></button>
</form>
<div id="file-ingest-result" class="ingest-result"></div>
</div>
</section>)~",
        d.MaxUploadBytes, kRefusalScript, d.AcceptList, d.FormatsHelp);
}

// Posts to the same route as the upload form, but a new choice replaces the list instead of adding
// to it, and an empty choice leaves it as it was. The name shown is the first part of the first
// file's path: notes/a/b.md gives notes. withPaths runs while htmx prepares the request; it
// deletes the file entries taken from the input and appends each file again with its relative path
// as file name. Without the delete each file would be sent twice.
void folderSection(Html& w, const IngestPageData& d) {
  // Each file goes with its path relative to the chosen folder (relative_paths tells the server
  // so), so same-named files of different subfolders stay apart.
  w.put(R"~(
<section class="dashboard-section">
<h2 class="section-title">Ingest Directory</h2>
<div class="ingest-card">
<form class="ingest-form" hx-post="/ui/ingest/file" hx-encoding="multipart/form-data" hx-target="#directory-ingest-result" hx-swap="innerHTML" hx-disabled-elt="find button[type='submit']" hx-on:htmx:after-request="if(event.detail.successful) Alpine.$data(this).clearDir()" hx-on:htmx:config-request="Alpine.$data(this).withPaths(event.detail.formData)" hx-on:htmx:before-request="Alpine.$data(this).checkSize(event)" hx-on:htmx:response-error="Alpine.$data(this).refused(event, 'directory-ingest-result')" hx-on:htmx:send-error="Alpine.$data(this).refused(event, 'directory-ingest-result')"
 x-data="{
  dirName: '', fileItems: [], source: '', forceReindex: false, maxBytes: {},
  addDirectory(list) {
    const files = Array.from(list || []);
    if (files.length === 0) return;
    this.dirName = (files[0].webkitRelativePath || '').split('/')[0] || 'Selected directory';
    this.fileItems = files;
    this.$refs.dirInput.value = '';
    this.syncInput();
  },
  clearDir() { this.dirName = ''; this.fileItems = []; this.syncInput(); },
  syncInput() { const dt = new DataTransfer(); this.fileItems.forEach(f => dt.items.add(f)); this.$refs.dirInput.files = dt.files; },
  withPaths(fd) { fd.delete('file'); this.fileItems.forEach(f => fd.append('file', f, f.webkitRelativePath || f.name)); },
  formatSize(b) { return b < 1048576 ? (b / 1024).toFixed(1) + ' KB' : (b / (1024 * 1024)).toFixed(2) + ' MB'; },
  checkSize(event) {
    const total = this.fileItems.reduce((sum, f) => sum + f.size, 0);
    if (this.maxBytes > 0 &amp;&amp; total > this.maxBytes) { event.preventDefault(); this.refused({ detail: { xhr: { status: 413 } } }, 'directory-ingest-result'); }
  },
  {}
 }">
<input type="hidden" name="relative_paths" value="true">
<input type="file" name="file" class="file-input" webkitdirectory multiple x-ref="dirInput" @change="addDirectory($event.target.files)">
<div class="form-group">
<label class="form-label form-label-required">Directory</label>
<div class="file-input-display" role="button" tabindex="0" @click="$refs.dirInput.click()" @keydown.enter.prevent="$refs.dirInput.click()" @keydown.space.prevent="$refs.dirInput.click()">
<svg class="file-input-icon" width="28" height="28" viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="1.6" stroke-linecap="round" stroke-linejoin="round" aria-hidden="true"><path d="M3 7a2 2 0 0 1 2-2h4l2 2h8a2 2 0 0 1 2 2v8a2 2 0 0 1-2 2H5a2 2 0 0 1-2-2z"/></svg>
<span class="file-input-text" x-text="dirName === '' ? 'Click to select a directory' : dirName + '/ (' + fileItems.length + (fileItems.length === 1 ? ' file' : ' files') + ' found)'">Click to select a directory</span>
<button type="button" class="file-browse-button" @click.stop="$refs.dirInput.click()" x-text="dirName === '' ? 'Browse' : 'Change'">Browse</button>
</div>
<p class="form-hint">Auto-detected formats: PDF, DOCX, Markdown, Text, Python, JavaScript, TypeScript, Go, C/C++, Java, Rust, Fortran, and more. Code files and documents are each routed to the correct index.</p>
</div>
<div class="dir-summary" x-show="dirName !== ''" x-cloak style="display:none"><span class="dir-summary-name" x-text="dirName + '/'"></span> <span x-text="'— ' + fileItems.length + (fileItems.length === 1 ? ' file' : ' files')"></span><button type="button" class="btn-clear-all" @click="clearDir()">Clear</button></div>
<div class="form-group">
<label class="form-label" for="dir-source">Source</label>
<input type="text" id="dir-source" name="source" x-model="source" placeholder="Optional: Identify the source (e.g., 'project-x')">
<p class="form-hint">Optional metadata applied to all files in the directory</p>
</div>
<div class="form-group">
<label class="checkbox-label"><input type="checkbox" name="force" value="true" x-model="forceReindex"> Force reindex existing files</label>
<p class="form-hint">Check this to re-process files that have already been ingested</p>
</div>
<button type="submit" class="button button-primary button-lg" disabled :disabled="fileItems.length === 0" hx-disabled-elt="this"><span class="btn-label" x-text="fileItems.length > 0 ? 'Upload and Ingest (' + fileItems.length + ' files)' : 'Ingest Directory'">Ingest Directory</span><span class="btn-spinner"> Uploading...</span></button>
</form>
<div id="directory-ingest-result" class="ingest-result"></div>
</div>
</section>)~",
        d.MaxUploadBytes, kRefusalScript);
}

// The limit the backend enforces (INGEST_MAX_FILE_SIZE_MB); 0 when it is not known.
std::string sizeLimitHelp(int64_t maxFileSizeMB) {
  // Stays empty when no limit is known, so that only the general advice is shown.
  std::string text;
  if (maxFileSizeMB > 0) {
    text = fmt::format(
        "Files above {} MB (INGEST_MAX_FILE_SIZE_MB) are refused with \"File too large\". ",
        maxFileSizeMB);
  }
  return text +
         "Very large files may take several minutes to process. Consider splitting large files "
         "into smaller chunks for better search results.";
}

// Takes the lines on indexing and storing from rankingWords, so the text follows the ranking in
// the page data. The placeholders are filled in order, so a new line with a value needs its
// argument at the matching place.
void helpSection(Html& w, const IngestPageData& d) {
  w.put(R"~(
<section class="dashboard-section">
<div class="help-card">
<h2 class="section-title">Ingestion Help</h2>
<div class="help-grid">
<div class="help-part"><h3>What happens during ingestion?</h3><ul>
<li>Files are processed and chunked into smaller segments</li>
<li>{}</li>
<li>{}</li>
<li>Processing happens asynchronously - you can continue using the system</li>
</ul></div>
<div class="help-part"><h3>Supported File Formats</h3><ul>
<li>{}</li>
</ul></div>
<div class="help-part"><h3>Auto-Classification</h3><ul>
<li>Provide any absolute path — Velmo classifies and routes each file automatically</li>
<li>Code files (.py, .go, .js, .ts, .cpp, etc.) are mirrored into <code>data/code/&lt;dirname&gt;/</code></li>
<li>Documents (.pdf, .md, .docx, .txt, etc.) are mirrored into <code>data/documents/&lt;dirname&gt;/</code></li>
<li>The original directory structure is preserved in the mirrored location</li>
<li>All files are discovered and processed recursively</li>
</ul></div>
<div class="help-part"><h3>File Size Limits</h3><p>{}</p></div>
</div>
</div>
</section>)~",
        rankingWords(d.Ranking).chunksIndexed, rankingWords(d.Ranking).chunksStored, d.FormatsHelp,
        sizeLimitHelp(d.MaxFileSizeMB));
}

// Writes one row whose five cells must match the table head in IngestHistory. It has to stand
// inside that section, since the name's button calls openBatchModal, which the section's x-data
// defines. now comes from the caller, so all rows are measured from the same moment.
void historyRow(Html& w, const jobs::IngestionJob& job, jobs::TimePoint now) {
  w.put("<tr><td>");
  // Tested before the plain completed status, so such a job never shows as OK. The branch reads
  // Counts without a check and so relies on CompletedWithFailures being true only when Counts is
  // set. With 2 failures among 10 files it writes "2 of 10 failed".
  if (job.CompletedWithFailures()) {
    // Partly failed: its own badge, with how many files of how many failed.
    const auto& c = *job.Counts;
    w.put(
        R"~(<span class="history-status history-status-partial" title="{}">PARTIAL</span> <span class="history-counts">{} of {} failed</span>)~",
        jobs::ProcessedFilesText(c), c.Failed, c.Total());
  } else if (job.Status == "completed") {
    w.put(R"~(<span class="history-status history-status-ok">OK</span>)~");
  } else {
    w.put(R"~(<span class="history-status history-status-err">FAIL</span>)~");
  }
  w.put(R"~(</td><td>{}</td><td class="history-name">)~", job.Type);
  // With no name or one, FileName alone is shown; from two on, it becomes a button that opens the
  // full list.
  if (job.FileNames.size() < 2) {
    w.put("{}", Name{job.FileName});
  } else {
    const std::string title = fmt::format("{} files", job.FileNames.size());
    w.put(
        R"~(<button type="button" class="batch-history-btn" title="Click to see all files" @click="openBatchModal('{}', '{}')">{} <svg width="12" height="12" viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="2.5" stroke-linecap="round" stroke-linejoin="round" aria-hidden="true"><polyline points="9 18 15 12 9 6"/></svg></button>)~",
        Js{batchFilesB64(job.FileNames)}, Js{title}, Name{job.FileName});
  }
  w.put("</td><td>{}</td><td>{}</td></tr>", formatHistoryDuration(job),
        formatTimeAgo(job.EndTime, now));
}

}  // namespace

// False for an empty list. Its test must match the one in the loop of ActiveJobsList, or a heading
// could appear without cards.
bool hasProcessing(const std::vector<jobs::IngestionJob>& jobs) {
  return std::any_of(jobs.begin(), jobs.end(),
                     [](const jobs::IngestionJob& j) { return j.Status == "processing"; });
}

bool hasRecentlyFinished(const std::vector<jobs::IngestionJob>& jobs) {
  return std::any_of(jobs.begin(), jobs.end(), [](const jobs::IngestionJob& j) {
    return j.Status == "completed" || j.Status == "failed";
  });
}

std::string batchFilesB64(const std::vector<std::string>& names) {
  // The list is only shown: each name with its controls made visible, as everywhere else.
  std::vector<std::string> shown;
  shown.reserve(names.size());
  for (const auto& name : names) shown.push_back(base::ShowControls(name));
  // Names are not always valid UTF-8; the replacement keeps the list readable instead of failing.
  const std::string json =
      nlohmann::json(shown).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  // Non-ASCII characters stay as UTF-8 in the JSON, hence the TextDecoder in the browser, as atob
  // alone gives one character per byte. Base64 also keeps the quotes of the JSON out of the click
  // attribute.
  return base::Base64Encode(json);
}

// Below one second the time is cut to whole milliseconds; from there on it is shown in seconds
// with one decimal. 850 ms give "850ms", 1300 ms give "1.3s" and two minutes give "120.0s", as
// there is no larger unit.
std::string formatHistoryDuration(const jobs::IngestionJob& job) {
  if (!job.EndTime) return "-";
  const auto took = *job.EndTime - job.StartTime;
  if (took < std::chrono::seconds(1)) {
    return fmt::format("{}ms", std::chrono::duration_cast<std::chrono::milliseconds>(took).count());
  }
  return fmt::format("{:.1f}s", std::chrono::duration<double>(took).count());
}

// Seconds are rounded, minutes and hours are cut: 12.6 seconds give "13s ago", 119 give "1m ago"
// and 7199 give "1h ago". Hours are the largest unit, so two days give "48h ago".
std::string formatTimeAgo(const std::optional<jobs::TimePoint>& end, jobs::TimePoint now) {
  if (!end) return "-";
  const double ago = std::chrono::duration<double>(now - *end).count();
  if (ago < 60) return fmt::format("{}s ago", static_cast<int64_t>(std::round(ago)));
  const auto whole = static_cast<int64_t>(ago);
  if (whole < 3600) return fmt::format("{}m ago", whole / 60);
  return fmt::format("{}h ago", whole / 3600);
}

// Splits the jobs into a running and a finished section, keeping the given order within each; a
// job with another status appears in neither. An empty list writes nothing, which empties the
// container when a poll swaps the answer in. The same function fills the first page, the poll's
// answer and the upload reply, so a change to it shows in all three.
void ActiveJobsList(Html& w, const std::vector<jobs::IngestionJob>& jobs, jobs::TimePoint now,
                    const BackendRanking& ranking) {
  if (jobs.empty()) return;
  // The class active-jobs-running is more than style: the notice written by UploadReply looks for
  // it after a refresh and reports the ingestion as ended once it is missing. It therefore has to
  // be written exactly when a job is processing.
  if (hasProcessing(jobs)) {
    w.put(
        R"~(<section class="dashboard-section active-jobs-running"><h2 class="section-title">Active Jobs</h2><div class="active-jobs-list">)~");
    for (const auto& job : jobs) {
      if (job.Status == "processing") ProgressBar(w, job, now, ranking);
    }
    w.put("</div></section>");
  }
  w.put(" ");
  if (hasRecentlyFinished(jobs)) {
    w.put(
        R"~(<section class="dashboard-section" style="opacity:0.85;"><h2 class="section-title" style="font-size:var(--font-size-base);">Recently Completed</h2><div class="active-jobs-list">)~");
    for (const auto& job : jobs) {
      if (job.Status == "completed" || job.Status == "failed") ProgressBar(w, job, now, ranking);
    }
    w.put("</div></section>");
  }
}

// Keeps the dialog's state on the section that surrounds both the table and the dialog, so the row
// buttons and the dialog reach the same variables. One dialog serves all rows: openBatchModal
// fills in the names and title of the row clicked, or an empty list if the value cannot be
// decoded.
void IngestHistory(Html& w, const std::vector<jobs::IngestionJob>& jobs, jobs::TimePoint now) {
  if (jobs.empty()) return;
  // Alpine removes a bound attribute whose value is false, so data-modal-open exists only while
  // the dialog is open. Ingest looks for it before each history poll and cancels the request,
  // since the swap would replace this section and close the dialog under the reader.
  w.put(R"~(<section class="dashboard-section" x-data="{
  showBatchModal: false, batchModalFiles: [], batchModalTitle: '',
  openBatchModal(b64, title) {
    let files = [];
    try { files = JSON.parse(new TextDecoder().decode(Uint8Array.from(atob(b64), c => c.charCodeAt(0)))); } catch (e) { files = []; }
    this.batchModalFiles = Array.isArray(files) ? files : [];
    this.batchModalTitle = title;
    this.showBatchModal = true;
  }
 }" :data-modal-open="showBatchModal" @keydown.escape.window="showBatchModal = false">
<h2 class="section-title">Recent History</h2>
<div class="history-table-wrapper"><table class="history-table">
<thead><tr><th>Status</th><th>Type</th><th>Name</th><th>Duration</th><th>Completed</th></tr></thead>
<tbody>)~");
  for (const auto& job : jobs) historyRow(w, job, now);
  // Names are set with x-text, so markup in a file name is shown as text. The key is the position,
  // not the name, because a batch may hold the same name twice.
  w.put(R"~(</tbody></table></div>
<div class="batch-modal-overlay" x-show="showBatchModal" x-cloak style="display:none" @click.self="showBatchModal = false" x-transition:enter="batch-modal-enter" x-transition:enter-start="batch-modal-enter-start" x-transition:enter-end="batch-modal-enter-end">
<div class="batch-modal-card" role="dialog" aria-modal="true">
<div class="batch-modal-header"><h3 class="batch-modal-title" x-text="batchModalTitle + ' in batch'"></h3><button type="button" class="batch-modal-close" aria-label="Close" @click="showBatchModal = false">&times;</button></div>
<ul class="batch-modal-list">
<template x-for="(name, i) in batchModalFiles" :key="i">
<li class="batch-modal-item"><svg width="14" height="14" viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="2" stroke-linecap="round" stroke-linejoin="round" aria-hidden="true"><path d="M14 3H7a2 2 0 0 0-2 2v14a2 2 0 0 0 2 2h10a2 2 0 0 0 2-2V8z"/><polyline points="14 3 14 8 19 8"/></svg><span x-text="name"></span></li>
</template>
</ul>
</div>
</div>
</section>)~");
}

void Ingest(Html& w, const IngestPageData& d) {
  dropOverlay(w);
  // Both lists are already filled in the page, so they show before the first polls after 3 and 10
  // seconds. The polls swap only the inner HTML, so each container survives with its trigger and
  // goes on polling.
  w.put(R"~(
<div class="page-header">
<h1 class="page-title">Ingest Files</h1>
<p class="page-subtitle">Upload documents and code for indexing</p>
</div>
<div id="active-jobs-container" hx-get="/ui/ingest/active" hx-trigger="every 3s" hx-swap="innerHTML">{}</div>
<div id="ingest-history-container" hx-get="/ui/ingest/history" hx-trigger="every 10s" hx-swap="innerHTML" hx-on:htmx:before-request="if (this.querySelector('[data-modal-open]')) event.preventDefault()">{}</div>)~",
        [&d](Html& h) { ActiveJobsList(h, d.ActiveJobs, jobs::Clock::now(), d.Ranking); },
        [&d](Html& h) { IngestHistory(h, d.RecentJobs); });
  // The wrapper opened here is closed after folderSection, so both forms share it and the help
  // stays outside.
  w.put(R"~(
<div class="ingest-forms">)~");
  uploadSection(w, d);
  folderSection(w, d);
  w.put("\n</div>");
  helpSection(w, d);
}

}  // namespace velmo::webui::views
