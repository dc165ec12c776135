/*
 * Writes the HTML of the documents page: the totals, the source cards with their filter, sort and
 * delete dialog, and the frame that holds the Sources and Files tabs. Documents is the entry for a
 * page with data and DocumentsBackendDown for one without; both append to the caller's Html, and
 * nested parts go in as callables that fill a placeholder of the surrounding template. Nothing
 * here calls the backend, so the data must be complete beforehand. Later behaviour lives in the
 * markup: Alpine handles tabs, filter, sorting and the dialog, while htmx refreshes the totals.
 */
#include "webui/documents/documents_view.h"

#include <array>

#include "base/text.h"
#include "base/utf8.h"
#include "webui/frame/errors_view.h"
#include "webui/frame/format.h"
#include "webui/frame/icons.h"

namespace velmo::webui::views {

// Lengths are bytes, not characters, and the dots count towards max: with max 10, a 12-byte ASCII
// name keeps 7 bytes and gains "...", 10 in all. A name of exactly max bytes comes back unchanged.
std::string truncateSourceName(std::string_view text, size_t max) {
  if (text.size() <= max) return std::string(text);
  // Both values are unsigned, so max - 3 would wrap to a huge number for a max below 3. With keep
  // at 0 the result is just the three dots.
  const size_t keep = max > 3 ? max - 3 : 0;
  return std::string(base::Utf8Prefix(text, keep)) + "...";
}

namespace {

// Only picks the card's icon, so a wrong guess costs nothing else. The match is case-sensitive:
// "notes.md" counts as a file, "NOTES.MD" gets the folder.
bool looksLikeFile(std::string_view name) {
  static constexpr std::array<std::string_view, 6> kSuffixes = {".pdf", ".txt", ".py",
                                                                ".go",  ".js",  ".md"};
  for (auto suffix : kSuffixes) {
    if (name.ends_with(suffix)) return true;
  }
  return false;
}

// The value arrives as finished text, so each caller decides how its number is formatted.
void statCard(Html& w, const Fragment& icon, std::string_view label, const std::string& value) {
  w.put(
      R"~(<div class="stat-card"><div class="stat-icon">{}</div><div class="stat-content"><div class="stat-label">{}</div><div class="stat-value">{}</div></div></div>)~",
      icon, label, value);
}

// The card carries its figures twice: plain in the data attributes, where sortCards reads them
// back as numbers and a date, and formatted in the badges for the reader. The x-show filter and
// the delete button use functions and state declared by DocumentsSourcesTab, so a card works only
// inside that element.
void sourceCard(Html& w, const SourceInfo& s) {
  // No tab parameter is needed: activeTab opens the Files tab as soon as the address has a
  // non-empty source. The encoding keeps a name such as "a&b" in one parameter.
  const std::string link = "/ui/documents?source=" + URLEncode(s.Name);
  // Placeholders are filled by position, so a change to the markup must keep the arguments in
  // step. The name goes through Js where it sits inside a script string and through Name where it
  // is shown. The card's div and its link both stay open here.
  w.put(
      R"~(
<div class="source-card" data-name="{}" data-docs="{}" data-chunks="{}" data-updated="{}" x-show="filterText === '' || '{}'.toLowerCase().includes(filterText.toLowerCase())">
<a class="source-card-body-link" href="{}">
<div class="source-card-head"><div class="source-icon">{}</div><h3 class="source-name" title="{}">{}</h3></div>
<div class="source-badges"><span class="badge badge-documents">{}{} {}</span><span class="badge badge-chunks">{}{} {}</span></div>)~",
      s.Name, s.DocCount, s.ChunkCount, s.LastIngestedAt, Js{s.Name}, link,
      [&](Html& h) {
        if (looksLikeFile(s.Name)) {
          icons::document(h, 26);
        } else {
          icons::folder(h, 26);
        }
      },
      Name{s.Name}, Name{truncateSourceName(s.Name, kSourceNameMax)},
      [](Html& h) { icons::document(h, 14); }, formatNumber(s.DocCount),
      s.DocCount == 1 ? "doc" : "docs", [](Html& h) { icons::squares(h, 14); },
      formatNumber(s.ChunkCount), s.ChunkCount == 1 ? "chunk" : "chunks");
  // The shown date and the data-updated attribute are separate fields. Without a shown date the
  // line is left out; a data-updated that does not parse counts as 0 and sorts last under
  // "recent".
  if (!s.LastIngested.empty()) {
    w.put(R"~(<div class="source-timestamp">{}Last updated: {}</div>)~",
          [](Html& h) { icons::clock(h, 14); }, s.LastIngested);
  }
  // The link closes before the buttons, so clicking Delete does not also follow the card's link.
  // The delete call passes the name twice: as stored, for the request, and through ShowControls,
  // for the dialog's text. The counts go in unquoted, as script numbers.
  w.put(R"~(</a>
<div class="source-actions">
<a class="source-search-button" href="{}" title="View documents in {}">{}Files</a>
<a class="source-search-button" href="/ui/search?source={}" title="Search in {}">{}Search</a>
<button type="button" class="source-delete-button" title="Delete {}" @click="askDeleteSource('{}', {}, {}, '{}')">{}Delete</button>
</div>
</div>)~",
        link, Name{s.Name}, [](Html& h) { icons::document(h, 15); }, URLEncode(s.Name),
        Name{s.Name}, [](Html& h) { icons::magnifier(h, 15); }, Name{s.Name}, Js{s.Name},
        s.DocCount, s.ChunkCount, Js{base::ShowControls(s.Name)},
        [](Html& h) { icons::trash(h, 15); });
}

}  // namespace

void SourcesEmptyState(Html& w) {
  w.put(R"~(
<div class="empty-state sources-empty">
<div class="sources-empty-icon">{}</div>
<h3 class="sources-empty-title">No sources found</h3>
<p class="sources-empty-text">No document or code sources have been ingested yet. Use the ingestion page to add files to the collection.</p>
<a href="/ui/ingest" class="empty-action-button">{}Go to Ingest Page</a>
<div class="format-badges"><span class="format-badge">PDF</span><span class="format-badge">DOCX</span><span class="format-badge">Markdown</span><span class="format-badge">Text</span><span class="format-badge">Python</span><span class="format-badge">Go</span><span class="format-badge">JS/TS</span><span class="format-badge">C/C++</span><span class="format-badge">Java</span><span class="format-badge">Rust</span></div>
</div>)~",
        [](Html& h) { icons::folder(h, 56); }, [](Html& h) { icons::downloadTray(h, 18); });
}

// The first block opens the Alpine element and leaves it open; the last block closes it after the
// dialog, so cards and dialog share one state. In doDeleteSource a failed fetch leaves the dialog
// open for another try, while an error answer closes it and shows the answer's text. The $watch
// runs only when sortBy changes, so the first display keeps the order of the list passed in.
void DocumentsSourcesTab(Html& w, const std::vector<SourceInfo>& sources) {
  // One Alpine scope for the controls, the cards and the dialog. A source delete reloads the
  // page (the counts and the files tab change too); its toast is kept in the session store so
  // it outlives the reload. Sorting moves the cards; the backend's order is the name order.
  w.put(R"~(
<div class="sources-controls" x-data="{
  sortBy: 'name',
  filterText: new URLSearchParams(window.location.search).get('filter') || '',
  showDeleteConfirm: false,
  deleteSourceName: '',
  deleteSourceShown: '',
  deleteDocCount: 0,
  deleteChunkCount: 0,
  deleting: false,
  askDeleteSource(name, docs, chunks, shown) {
    this.deleteSourceName = name;
    this.deleteSourceShown = shown;
    this.deleteDocCount = docs;
    this.deleteChunkCount = chunks;
    this.showDeleteConfirm = true;
  },
  async doDeleteSource() {
    let res;
    this.deleting = true;
    try {
      res = await fetch('/ui/sources/delete', {
        method: 'POST',
        headers: { 'Content-Type': 'application/x-www-form-urlencoded' },
        body: 'source=' + encodeURIComponent(this.deleteSourceName),
      });
    } catch (e) {
      this.deleting = false;
      return;
    }
    this.deleting = false;
    this.showDeleteConfirm = false;
    if (res.ok) {
      // The answer is read whole first: a reload would otherwise cut off its last bytes.
      const said = new DOMParser().parseFromString(await res.text(), 'text/html').body.textContent.trim();
      // More than the plain success: an ingestion of the source was stopped first.
      sessionStorage.setItem('velmoDocumentsToast',
        said && said !== 'Source deleted successfully' ? said : 'Source deleted');
      window.location.reload();
      return;
    }
    const text = new DOMParser().parseFromString(await res.text(), 'text/html').body.textContent.trim();
    if (window.VelmoToast) window.VelmoToast.error(text || 'Failed to delete source');
  },
  sortCards() {
    const grid = this.$refs.grid;
    if (!grid) return;
    const by = this.sortBy;
    const num = (el, key) => Number(el.dataset[key]) || 0;
    const time = (el) => Date.parse(el.dataset.updated) || 0;
    const cards = Array.from(grid.children);
    cards.sort((a, b) => {
      if (by === 'docs') return num(b, 'docs') - num(a, 'docs');
      if (by === 'chunks') return num(b, 'chunks') - num(a, 'chunks');
      if (by === 'recent') return time(b) - time(a);
      return a.dataset.name.localeCompare(b.dataset.name, undefined, { sensitivity: 'base' });
    });
    cards.forEach((card) => grid.appendChild(card));
  },
}" x-init="
  $watch('sortBy', () => sortCards());
  const done = sessionStorage.getItem('velmoDocumentsToast');
  if (done) {
    sessionStorage.removeItem('velmoDocumentsToast');
    if (window.VelmoToast) window.VelmoToast.success(done);
  }
">
<div class="sources-toolbar">
<div class="filter-field">{}<input type="search" class="filter-input" placeholder="Filter sources..." aria-label="Filter sources" x-model="filterText"></div>
<div class="sort-field"><label for="sort-select">Sort by:</label>
<select id="sort-select" class="sort-select" x-model="sortBy">
<option value="name">Name (A-Z)</option>
<option value="docs">Documents (High-Low)</option>
<option value="chunks">Chunks (High-Low)</option>
<option value="recent">Recently Updated</option>
</select></div>
</div>)~",
        [](Html& h) { icons::magnifier(h, 16); });

  // With no sources there is no grid element, which is why sortCards returns early when its ref is
  // missing.
  if (sources.empty()) {
    SourcesEmptyState(w);
  } else {
    // The grid must hold nothing but cards as direct children: sortCards takes all of them,
    // compares their data attributes and appends them again in the new order.
    w.put(R"~(
<div class="sources-grid" x-ref="grid">)~");
    for (const auto& s : sources) sourceCard(w, s);
    w.put(R"~(
</div>)~");
  }

  // Cancel, Escape and a click on the backdrop only hide the dialog; a delete already sent carries
  // on. The .self modifier keeps clicks inside the dialog from closing it. The final closing tag
  // ends the element opened by the first block.
  w.put(R"~(
<div class="source-confirm-overlay confirm-overlay" x-show="showDeleteConfirm" x-cloak x-transition.opacity @click.self="showDeleteConfirm = false" @keydown.escape.window="showDeleteConfirm = false">
<div class="confirm-dialog" role="dialog" aria-modal="true" aria-labelledby="source-confirm-title">
<h3 class="confirm-title" id="source-confirm-title">Delete Source</h3>
<p class="confirm-text">Are you sure you want to delete source <strong x-text="deleteSourceShown"></strong>?</p>
<p class="confirm-text">This will permanently delete <strong x-text="deleteDocCount"></strong> <span x-text="deleteDocCount == 1 ? 'document' : 'documents'">documents</span> and <strong x-text="deleteChunkCount"></strong> <span x-text="deleteChunkCount == 1 ? 'chunk' : 'chunks'">chunks</span>.</p>
<p class="confirm-warn">This action cannot be undone.</p>
<div class="confirm-actions">
<button type="button" class="button button-secondary" @click="showDeleteConfirm = false">Cancel</button>
<button type="button" class="button button-danger" :disabled="deleting" @click="doDeleteSource()">Delete Source</button>
</div>
</div>
</div>
</div>)~");
}

namespace {
// Passed by address as a template argument, so it has to stay callable with just an Html.
void pageHeader(Html& w) {
  w.put(R"~(
<div class="page-header">
<h1 class="page-title">Documents</h1>
<p class="page-subtitle">Browse and manage ingested sources and documents</p>
</div>)~");
}
}  // namespace

// Keeps the usual heading and replaces everything below it with a notice. The flag tells a backend
// that runs but gives no timely answer from one that is not running.
void DocumentsBackendDown(Html& w, std::string_view detail, bool running) {
  w.put(R"~(<div class="documents-page">{}
{}
</div>)~",
        &pageHeader, [detail, running](Html& h) {
          if (running) {
            BackendNotRespondingNotice(h, detail);
          } else {
            BackendDownNotice(h, detail);
          }
        });
}

// Serves both the full page and the stats request. The swap replaces the whole element, so the
// answer has to bring the same id and htmx attributes, or the totals would refresh once and then
// stop listening.
void DocumentsStats(Html& w, const SourcesPageData& s) {
  // A delete anywhere on the page raises documents-refresh: the totals follow it.
  w.put(
      R"~(
<div class="sources-stats-grid" id="documents-stats" hx-get="/ui/documents/stats" hx-trigger="documents-refresh from:body" hx-swap="outerHTML">)~");
  // This figure is the length of the list, while the next two come from totals stored beside it.
  statCard(
      w, [](Html& h) { icons::folder(h, 28); }, "Total Sources", std::to_string(s.Sources.size()));
  statCard(
      w, [](Html& h) { icons::document(h, 28); }, "Total Documents", formatNumber(s.TotalDocs));
  statCard(
      w, [](Html& h) { icons::squares(h, 28); }, "Total Chunks", formatNumber(s.TotalChunks));
  w.put("</div>");
}

// Both panels are rendered in full, so switching tabs is a matter of visibility and sends no
// request. ActiveTab must be "files" or "sources" by now: with any other value neither x-show
// condition holds and Alpine hides both panels.
void Documents(Html& w, const DocumentsPageData& d) {
  const bool files = d.ActiveTab == "files";
  w.put(R"~(<div class="documents-page">{}{})~", &pageHeader,
        [&d](Html& h) { DocumentsStats(h, d.SourcesInfo); });
  // The inactive panel starts hidden (x-cloak) so it never flashes before Alpine starts.
  w.put(R"~(
<section class="documents-tabs" x-data="{ tab: '{}' }">
<div class="status-tab-bar" role="tablist">
<button type="button" role="tab" class="status-tab-button" :class="{ 'status-tab-active': tab === 'sources' }" :aria-selected="tab === 'sources'" @click="tab = 'sources'">Sources</button>
<button type="button" role="tab" class="status-tab-button" :class="{ 'status-tab-active': tab === 'files' }" :aria-selected="tab === 'files'" @click="tab = 'files'">Files</button>
</div>
<div class="documents-panel" x-show="tab === 'sources'" x-transition.opacity.duration.150ms{}>{}</div>
<div class="documents-panel" x-show="tab === 'files'" x-transition.opacity.duration.150ms{}>{}</div>
</section>
</div>)~",
        Js{d.ActiveTab},
        [&](Html& h) {
          // The leading space separates the attribute from the one before it. For "files" this
          // panel gets x-cloak and the other does not; for "sources" it is the reverse.
          if (files) h.put(R"~( x-cloak)~");
        },
        [&](Html& h) { DocumentsSourcesTab(h, d.SourcesInfo.Sources); },
        [&](Html& h) {
          if (!files) h.put(R"~( x-cloak)~");
        },
        [&](Html& h) { DocumentsFilesTab(h, d); });
}

}  // namespace velmo::webui::views
