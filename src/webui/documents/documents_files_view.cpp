// The files tab of the documents page: filter bar, results area with its dialogs, the table and
// its pager.
#include <algorithm>

#include "base/text.h"
#include "webui/documents/documents_view.h"
#include "webui/frame/errors_view.h"
#include "webui/frame/icons.h"

namespace velmo::webui::views {

// Only the exact word "code" is treated as code here, in docTypeLabel and in docTypeIcon;
// everything else, an empty type included, is shown as a document. The three tests must agree or a
// row would mix both looks.
std::string_view docTypeBadgeClass(std::string_view fileType) {
  return fileType == "code" ? "doc-type-code" : "doc-type-document";
}

// Accepts both slash kinds, so Windows paths work as well. "docs/api/x.md" gives "docs/api" and
// "x.md" gives an empty view. The result points into filePath and is valid only as long as that
// text is.
std::string_view docFolder(std::string_view filePath) {
  const size_t slash = filePath.find_last_of("/\\");
  if (slash == std::string_view::npos) return {};
  // For a file directly under the root, such as "/x.md", the slash itself is kept; cutting before
  // it would leave nothing and look like a path without a folder.
  return slash == 0 ? filePath.substr(0, 1) : filePath.substr(0, slash);
}

// Language counts only for code: "code" with "python" gives "python", "code" without a language
// gives "Code", and any other type gives "Document" whatever its language says.
std::string docTypeLabel(const DocumentInfo& doc) {
  if (doc.FileType != "code") return "Document";
  return doc.Language.empty() ? "Code" : doc.Language;
}

void docTypeIcon(Html& w, std::string_view fileType) {
  if (fileType == "code") {
    w.put(R"~(<span class="doc-type-icon doc-type-icon-code">{}</span>)~",
          [](Html& h) { icons::code(h, 16); });
  } else {
    w.put(R"~(<span class="doc-type-icon doc-type-icon-doc">{}</span>)~",
          [](Html& h) { icons::document(h, 16); });
  }
}

// Lists the page numbers the pager shows, with -1 for a gap. Up to 7 pages are all listed, and a
// total of 0 gives an empty list. Beyond that come the first page, the current one with its
// neighbours, and the last: page 10 of 20 gives 1, -1, 9, 10, 11, -1, 20.
std::vector<int64_t> paginationRange(int64_t current, int64_t total) {
  std::vector<int64_t> pages;
  if (total <= 7) {
    for (int64_t p = 1; p <= total; ++p) pages.push_back(p);
    return pages;
  }
  pages.push_back(1);
  // On page 3 the neighbours start at 2 and join page 1 directly. From page 4 on they start at 3
  // or later, so at least page 2 is hidden and a gap is due.
  if (current >= 4) pages.push_back(-1);
  // The bounds 2 and total - 1 keep the first and last page from being listed twice: on page 1 of
  // 20 the loop yields only 2, on page 20 only 19.
  for (int64_t p = std::max<int64_t>(current - 1, 2); p <= std::min(current + 1, total - 1); ++p) {
    pages.push_back(p);
  }
  // The mirror of the first gap: of 20 pages, page 18 has neighbours up to 19 and needs none,
  // while page 17 reaches only 18 and hides 19.
  if (current < total - 2) pages.push_back(-1);
  pages.push_back(total);
  return pages;
}

// Builds the address of one page with the filters in force. Values at their defaults are left out,
// so page 2 with the query "report", sorted by chunks in descending order, gives
// "/ui/documents?page=2&q=report&sort=chunks&dir=desc".
std::string documentsFilterURL(int64_t page, const DocumentsPageData& d) {
  std::string url = "/ui/documents?page=" + std::to_string(page);
  if (!d.Query.empty()) url += "&q=" + URLEncode(d.Query);
  if (!d.Source.empty()) url += "&source=" + URLEncode(d.Source);
  if (!d.FileType.empty()) url += "&type=" + URLEncode(d.FileType);
  // "name" is the default sort order in DocumentsQuery, so leaving it out asks for the same
  // listing.
  if (!d.SortBy.empty() && d.SortBy != "name") url += "&sort=" + URLEncode(d.SortBy);
  if (d.SortDesc) url += "&dir=desc";
  return url;
}

namespace {

// In HTML the mere presence of the selected attribute selects an option, whatever its value, so it
// has to be left out entirely for the others.
void option(Html& w, std::string_view value, std::string_view label, bool selected) {
  if (selected) {
    w.put(R"~(<option value="{}" selected>{}</option>)~", value, label);
  } else {
    w.put(R"~(<option value="{}">{}</option>)~", value, label);
  }
}

// The source filter; out of band it replaces the one on the page (same id), keeping the choice.
void sourceSelect(Html& w, const DocumentsPageData& d, bool outOfBand) {
  // The control sends all fields of class doc-filter along, not just its own, so changing the
  // source keeps the other filters. The id must match the select already on the page, because htmx
  // finds the element for an out-of-band swap by it.
  w.put(
      R"~(<select id="doc-source-filter" name="source" class="doc-filter doc-filter-select" aria-label="Source" hx-get="/ui/documents" hx-trigger="change" hx-target="#documents-results" hx-include=".doc-filter"{}>
<option value="">All Sources</option>)~",
      [outOfBand](Html& h) {
        if (outOfBand) h.put(R"~( hx-swap-oob="true")~");
      });
  for (const auto& name : d.Sources) {
    // The value is the full name, which the filter needs; only the label is shortened. If the
    // chosen source is no longer in the list, no option is marked and the browser shows the first,
    // "All Sources".
    option(w, name, truncateSourceName(name, kSourceNameMax), name == d.Source);
  }
  w.put("\n</select>");
}

// Every control of the bar asks for the table with all filter values and no page number, so
// a change returns to page 1. The name field asks on every change of its value (typed, pasted
// or cut), once it has rested for 500 ms; until its answer is in, the rows shown are those of
// the old name and take no clicks, so a delete right after a paste cannot hit the wrong file.
void filterBar(Html& w, const DocumentsPageData& d) {
  // The bar and the results area are separate Alpine components, so they talk through window
  // events: typing sends doc-filter-pending, which dims the rows, and "Clear Filters" sends
  // doc-filters-cleared, which resets desc. The slots are filled in order: desc flag, icon, name
  // query, source select.
  w.put(R"~(
<div class="doc-filter-bar" x-data="{ desc: {} }" @doc-filters-cleared.window="desc = false">
<div class="doc-filter-search">{}<input type="search" name="q" class="doc-filter doc-filter-input" placeholder="Search by file name..." aria-label="Search by file name" autocomplete="off" value="{}" hx-get="/ui/documents" hx-trigger="input delay:500ms, search" hx-target="#documents-results" hx-include=".doc-filter" @input="$dispatch('doc-filter-pending')"></div>
{}
<select name="type" class="doc-filter doc-filter-select doc-filter-select-sm" aria-label="Type" hx-get="/ui/documents" hx-trigger="change" hx-target="#documents-results" hx-include=".doc-filter">)~",
        d.SortDesc, [](Html& h) { icons::magnifier(h, 16); }, d.Query,
        [&d](Html& h) { sourceSelect(h, d, false); });
  // The empty value stands for no type filter, as it does for "All Sources", and is the first
  // option, which is what "Clear Filters" selects when it sets selectedIndex to 0.
  option(w, "", "All Types", d.FileType.empty());
  option(w, "document", "Documents", d.FileType == "document");
  option(w, "code", "Code", d.FileType == "code");
  w.put(R"~(
</select>
<select name="sort" class="doc-filter doc-filter-select doc-filter-select-sm" aria-label="Sort by" hx-get="/ui/documents" hx-trigger="change" hx-target="#documents-results" hx-include=".doc-filter">)~");
  // An empty SortBy is shown as the name order, in line with documentsFilterURL, which drops both
  // from the address.
  option(w, "name", "Sort: Name", d.SortBy == "name" || d.SortBy.empty());
  option(w, "source", "Sort: Source", d.SortBy == "source");
  option(w, "chunks", "Sort: Chunks", d.SortBy == "chunks");
  option(w, "type", "Sort: Type", d.SortBy == "type");
  // The direction toggles from the field's current value, so every click flips it.
  w.put(R"~(
</select>
<input type="hidden" name="dir" class="doc-filter" value="{}" x-ref="dir" hx-get="/ui/documents" hx-trigger="change" hx-target="#documents-results" hx-include=".doc-filter">
<button type="button" class="doc-filter-dir-btn" title="{}" :title="desc ? 'Sort descending (click to toggle)' : 'Sort ascending (click to toggle)'" :class="{ 'doc-filter-dir-desc': desc }" aria-label="Toggle sort direction" @click="desc = $refs.dir.value !== 'desc'; $refs.dir.value = desc ? 'desc' : 'asc'; $refs.dir.dispatchEvent(new Event('change'))">{}</button>
</div>)~",
        d.SortDesc ? "desc" : "asc",
        d.SortDesc ? "Sort descending (click to toggle)" : "Sort ascending (click to toggle)",
        [](Html& h) { icons::upDownArrows(h, 18); });
}

// chunksKeptIn: where the deleted chunks go from, in the words of the backend's ranking.
void bulkBarAndDialog(Html& w, std::string_view chunksKeptIn) {
  // Works on the state declared in DocumentsFilesTab, so it must be written inside that element.
  // "Delete Selected" only opens the dialog; the dialog's button runs bulkDelete(), which posts
  // the selected paths as JSON. The bar's button is disabled while bulkDeleting is set, so a
  // running delete is not started again from there. The script compares the reply's deleted and
  // total counts: 3 of 5 gives a warning, 0 of 5 an error, though the request itself succeeded in
  // both cases.
  w.put(R"~(
<div class="bulk-action-bar bulk-action-bar-sticky" x-show="selected.length > 0" x-cloak x-transition.opacity>
<span class="bulk-count"><strong x-text="selected.length"></strong> selected</span>
<div class="bulk-actions">
<button type="button" class="bulk-btn-delete" :disabled="bulkDeleting" @click="showBulkConfirm = true"><span class="bulk-btn-label" x-show="!bulkDeleting">{}Delete Selected</span><span class="bulk-btn-label" x-show="bulkDeleting" x-cloak>{}Deleting...</span></button>
<button type="button" class="button button-secondary button-sm" @click="selected = []; selectAll = false">Clear Selection</button>
</div>
</div>
<div class="confirm-overlay" x-show="showBulkConfirm" x-cloak x-transition.opacity @click.self="showBulkConfirm = false">
<div class="confirm-dialog" role="dialog" aria-modal="true" aria-labelledby="bulk-confirm-title">
<h3 class="confirm-title" id="bulk-confirm-title">Delete Documents</h3>
<p class="confirm-text">Delete <strong x-text="selected.length"></strong> <span x-text="selected.length == 1 ? 'document' : 'documents'">documents</span>? This removes all chunks from {}.</p>
<p class="confirm-warn">This action cannot be undone.</p>
<div class="confirm-actions">
<button type="button" class="button button-secondary" @click="showBulkConfirm = false">Cancel</button>
<button type="button" class="button button-danger" @click="bulkDelete()">Delete All</button>
</div>
</div>
</div>)~",
        [](Html& h) { icons::trash(h, 15); }, [](Html& h) { icons::spinner(h, 15); }, chunksKeptIn);
}

void previewAndDeleteDialogs(Html& w, std::string_view chunksKeptIn) {
  // openPreview() opens the dialog at once with "Loading..." and fills it when the fetch returns.
  // It then compares previewFilePath with the path it asked for, so a slow answer for one file
  // cannot overwrite the preview of another opened since. The details stay hidden until a source,
  // type or language is known. File content is set with x-text, so markup in a document appears as
  // text. The delete dialog shows what askDelete() stored, and its button sends that stored path.
  w.put(R"~(
<div class="preview-overlay confirm-overlay" x-show="showPreview" x-cloak x-transition.opacity @click.self="showPreview = false">
<div class="preview-dialog" role="dialog" aria-modal="true" aria-labelledby="preview-title">
<div class="preview-header">
<div class="preview-heading"><h3 class="preview-title" id="preview-title" x-text="previewName"></h3><span class="preview-chunks" x-show="previewChunks > 0"><span x-text="previewChunks"></span> <span x-text="previewChunks == 1 ? 'chunk' : 'chunks'">chunks</span></span></div>
<button type="button" class="preview-close" aria-label="Close" title="Close" @click="showPreview = false">{}</button>
</div>
<dl class="preview-meta" x-show="previewSource || previewFileType || previewLanguage">
<div class="preview-meta-item" x-show="previewSource"><dt>Source</dt><dd x-text="previewSource"></dd></div>
<div class="preview-meta-item" x-show="previewFileType"><dt>Type</dt><dd x-text="previewFileType"></dd></div>
<div class="preview-meta-item" x-show="previewLanguage"><dt>Language</dt><dd x-text="previewLanguage"></dd></div>
<div class="preview-meta-item"><dt>Chunks</dt><dd x-text="previewChunks"></dd></div>
<div class="preview-meta-item preview-meta-path"><dt>Path</dt><dd x-text="previewFilePath"></dd></div>
</dl>
<pre class="preview-content" x-text="previewContent"></pre>
</div>
</div>
<div class="confirm-overlay" x-show="showConfirm" x-cloak x-transition.opacity @click.self="showConfirm = false">
<div class="confirm-dialog" role="dialog" aria-modal="true" aria-labelledby="doc-confirm-title">
<h3 class="confirm-title" id="doc-confirm-title">Delete Document</h3>
<p class="confirm-text">Are you sure you want to delete <strong x-text="confirmName"></strong>?</p>
<p class="confirm-text" x-show="confirmChunks > 0">This will remove <strong x-text="confirmChunks"></strong> <span x-text="confirmChunks == 1 ? 'chunk' : 'chunks'">chunks</span> from {}.</p>
<p class="confirm-warn">This action cannot be undone.</p>
<div class="confirm-actions">
<button type="button" class="button button-secondary" @click="showConfirm = false">Cancel</button>
<button type="button" class="button button-danger" @click="confirmDelete()">Delete</button>
</div>
</div>
</div>)~",
        [](Html& h) { icons::cross(h, 18); }, chunksKeptIn);
}

void summary(Html& w, const DocumentsPageData& d) {
  // Also keeps the range below from being worked out for an empty listing, which would read
  // "Showing 1-0".
  if (d.FilteredCount == 0) {
    w.put(
        R"~(<div class="doc-summary"><span class="doc-summary-text">No documents found</span></div>)~");
    return;
  }
  // With page 3, 50 per page and 120 matches, 100 rows lie before this page, so it shows 101-120.
  const int64_t before = (d.CurrentPage - 1) * d.PageSize;
  const int64_t first = before + 1;
  // The last page is usually short: in that example min(50, 120 - 100) gives 20 and last is 120.
  // Taking the minimum of the row counts before adding keeps last from passing FilteredCount.
  const int64_t last = before + std::min(d.PageSize, d.FilteredCount - before);
  w.put(
      R"~(<div class="doc-summary"><span class="doc-summary-text">Showing {}-{} of {} documents )~",
      first, last, d.FilteredCount);
  // The unfiltered total is added only when the filters hide something.
  if (d.FilteredCount != d.TotalCount) {
    w.put(R"~(<span class="doc-summary-filtered">(filtered from {})</span>)~", d.TotalCount);
  }
  w.put(R"~(</span></div>)~");
}

// The preview shows the listing's chunk count: the preview's own search sees only its best hit.
void row(Html& w, const DocumentInfo& doc) {
  // Names are shown with their controls made visible; the path the page sends back stays as it
  // is, and the name the dialogs show is the shown one.
  const std::string shownName = base::ShowControls(doc.FileName);
  // The slots and arguments pair up strictly by position, and several values occur more than once,
  // so a new column needs its argument at the matching place. The checkbox value is the path that
  // goes into selected and later to the bulk delete, so it must be the stored path and not the
  // shown name. Values placed inside the quoted arguments of openPreview and askDelete are wrapped
  // in Js, while the chunk count is a bare number.
  w.put(R"~(
<tr class="doc-row">
<td class="doc-col-check"><input type="checkbox" class="doc-checkbox" value="{}" x-model="selected" aria-label="Select {}"></td>
<td class="doc-col-name" title="{}"><div class="doc-name">{}<div class="doc-name-text"><a href="#" class="doc-filename doc-filename-click" @click.prevent="openPreview('{}', '{}', {})">{}</a>{}</div></div></td>
<td class="doc-col-source"><a class="doc-source-link" href="/ui/documents?source={}" title="{}">{}</a></td>
<td class="doc-col-type"><span class="doc-type-badge {}">{}</span></td>
<td class="doc-col-chunks">{}</td>
<td class="doc-col-actions"><button type="button" class="doc-delete-btn" title="Delete {}" @click="askDelete('{}', '{}', {})">{}<span>Delete</span></button></td>
</tr>)~",
        doc.FilePath, shownName, Name{doc.FilePath}, [&](Html& h) { docTypeIcon(h, doc.FileType); },
        Js{doc.FilePath}, Js{shownName}, doc.ChunkCount, shownName,
        [&doc](Html& h) {
          // Cut from the left by the style sheet: the folder's end tells rows apart.
          if (auto folder = docFolder(doc.FilePath); !folder.empty()) {
            // The bdi element isolates the path and keeps it reading left to right, whatever text
            // direction the style around it sets. A file without a folder gets no span at all.
            h.put(R"~(<span class="doc-folder"><bdi dir="ltr">{}</bdi></span>)~", Name{folder});
          }
        },
        URLEncode(doc.Source), Name{doc.Source},
        Name{truncateSourceName(doc.Source, kTableSourceMax)}, docTypeBadgeClass(doc.FileType),
        docTypeLabel(doc), doc.ChunkCount, shownName, Js{doc.FilePath}, Js{shownName},
        doc.ChunkCount, [](Html& h) { icons::trash(h, 14); });
}

// The href carries the page and filters, so the link also works as plain navigation, for instance
// in a new tab. A normal click goes through htmx, which replaces only the content of the results
// area and scrolls to its top. The area itself stays, with its refresh trigger.
void pageLink(Html& w, const DocumentsPageData& d, int64_t page, std::string_view label) {
  const std::string url = documentsFilterURL(page, d);
  w.put(
      R"~(<a class="doc-page-btn" href="{}" hx-get="{}" hx-target="#documents-results" hx-include=".doc-filter" hx-swap="innerHTML show:#documents-results:top">{}</a>)~",
      url, url, label);
}

void pager(Html& w, const DocumentsPageData& d) {
  // A single page or an empty listing needs no pager.
  if (d.TotalPages < 2) return;
  w.put(R"~(
<nav class="doc-pagination" aria-label="Pages">)~");
  // At either end the button becomes a plain span, so no link leads to page 0 or past the last
  // page.
  if (d.CurrentPage <= 1) {
    w.put(R"~(<span class="doc-page-btn doc-page-disabled">&laquo; Prev</span>)~");
  } else {
    // The label is passed as a value, so it holds the character itself and not the entity used in
    // the markup above.
    pageLink(w, d, d.CurrentPage - 1, "\u00AB Prev");
  }
  // The current page is written as plain text marked for screen readers, -1 as an ellipsis, and
  // the rest as links. On page 1 of 9 that is 1 as text, a link to 2, an ellipsis and a link to 9.
  for (int64_t p : paginationRange(d.CurrentPage, d.TotalPages)) {
    if (p == d.CurrentPage) {
      w.put(R"~(<span class="doc-page-btn doc-page-active" aria-current="page">{}</span>)~", p);
    } else if (p == -1) {
      w.put(R"~(<span class="doc-page-ellipsis">...</span>)~");
    } else {
      pageLink(w, d, p, std::to_string(p));
    }
  }
  if (d.CurrentPage >= d.TotalPages) {
    w.put(R"~(<span class="doc-page-btn doc-page-disabled">Next &raquo;</span>)~");
  } else {
    pageLink(w, d, d.CurrentPage + 1, "Next \u00BB");
  }
  w.put(R"~(</nav>)~");
}

}  // namespace

// total is the size of the whole collection, not the number of matches: DocumentsTable comes here
// only with no matches, so anything but 0 means the filters hid everything.
void DocumentsEmptyState(Html& w, int64_t total) {
  if (total != 0) {
    // "Clear Filters" sets the fields by script, which fires no change or input event. It
    // therefore triggers documents-refresh itself, after all fields are reset, so one request goes
    // out with all the cleared values.
    w.put(R"~(
<div class="doc-empty empty-state">{}
<h3 class="doc-empty-title">No documents match your filters</h3>
<p class="doc-empty-text">{} documents are indexed but none match the current filters.</p>
<button type="button" class="button button-secondary" @click="document.querySelectorAll('select.doc-filter').forEach((s) => (s.selectedIndex = 0)); document.querySelectorAll('.doc-filter:not(select)').forEach((f) => (f.value = '')); window.dispatchEvent(new CustomEvent('doc-filters-cleared')); htmx.trigger(document.body, 'documents-refresh')">Clear Filters</button>
</div>)~",
          [](Html& h) { icons::document(h, 48); }, total);
    return;
  }
  w.put(R"~(
<div class="doc-empty empty-state">{}
<h3 class="doc-empty-title">No documents ingested yet</h3>
<p class="doc-empty-text">Upload documents or code to get started.</p>
<a href="/ui/ingest" class="doc-empty-action">{}Go to Ingest Page</a>
</div>)~",
        [](Html& h) { icons::document(h, 48); }, [](Html& h) { icons::downloadTray(h, 16); });
}

void SourceFilterRefresh(Html& w, const DocumentsPageData& d) {
  // A listing that failed knows no sources: the filter shown stays as it is.
  if (d.BackendDown || d.BackendNotResponding || !d.Error.empty()) return;
  // Written out of band, so htmx puts the new select in the filter bar while the rest of the reply
  // goes to its normal target. That is how the list of sources can change without redrawing the
  // bar.
  sourceSelect(w, d, true);
}

void DocumentsTable(Html& w, const DocumentsPageData& d) {
  // The page now shown, for the refresh after a delete (not a filter field: a filter change
  // returns to page 1).
  w.put(R"~(<input type="hidden" id="doc-current-page" name="page" value="{}">)~", d.CurrentPage);
  // The two backend states are tested before the plain error because they carry their text in
  // d.Error as well; the general check further down would otherwise catch them and show a bare
  // error box.
  if (d.BackendDown) {
    BackendDownNotice(w, d.Error);
    return;
  }
  if (d.BackendNotResponding) {
    BackendNotRespondingNotice(w, d.Error);
    return;
  }
  if (!d.Error.empty()) {
    ErrorBox(w, d.Error);
    return;
  }
  // For an empty result both the short "No documents found" line and the larger empty state
  // appear.
  summary(w, d);
  if (d.FilteredCount < 1) {
    DocumentsEmptyState(w, d.TotalCount);
    return;
  }
  // The header checkbox is bound to selectAll and toggleAll() in the element around the results.
  // After each swap that element runs syncSelectAll(), which ticks the box only if at least one
  // row is shown and every shown path is selected, so a new page starts with the right state.
  w.put(R"~(
<div class="doc-table-wrap table-wrapper">
<table class="doc-table table">
<thead><tr>
<th class="doc-col-check"><input type="checkbox" class="doc-checkbox-all" title="Select all" aria-label="Select all" x-model="selectAll" @change="toggleAll()"></th>
<th class="doc-col-name">Name</th>
<th class="doc-col-source">Source</th>
<th class="doc-col-type">Type</th>
<th class="doc-col-chunks">Chunks</th>
<th class="doc-col-actions">Actions</th>
</tr></thead>
<tbody>)~");
  for (const auto& doc : d.Documents) row(w, doc);
  w.put(R"~(
</tbody>
</table>
</div>)~");
  // Drawn inside the swapped content, so the active page and the links always belong to the rows
  // above them.
  pager(w, d);
}

// Puts the tab together: the filter bar, then one Alpine element that holds the state and script
// for the selection, the preview and both delete dialogs, with the results area inside. After a
// delete the script triggers documents-refresh on the body, and the results area reloads itself on
// that event. Rows call openPreview and askDelete by name, so renaming a script function means
// changing row and the dialogs as well.
void DocumentsFilesTab(Html& w, const DocumentsPageData& d) {
  // The bar stands outside the results area, so swapping the table leaves the name field, its
  // focus and whatever is being typed alone.
  filterBar(w, d);
  // The selection lives here, outside the swapped table, so it survives paging. Select all
  // adds or removes the rows now shown and keeps the rest of the selection.
  w.put(R"~(
<div class="doc-results-area" x-data="{
  pending: false,
  selected: [],
  selectAll: false,
  showPreview: false,
  showConfirm: false,
  bulkDeleting: false,
  showBulkConfirm: false,
  previewName: '',
  previewContent: '',
  previewSource: '',
  previewFileType: '',
  previewLanguage: '',
  previewFilePath: '',
  previewChunks: 0,
  confirmFile: '',
  confirmName: '',
  confirmChunks: 0,
  shown() {
    return Array.from(document.querySelectorAll('.doc-checkbox')).map((box) => box.value);
  },
  syncSelectAll() {
    const here = this.shown();
    this.selectAll = here.length > 0 && here.every((path) => this.selected.includes(path));
  },
  toggleAll() {
    const here = this.shown();
    if (this.selectAll) {
      this.selected = Array.from(new Set(this.selected.concat(here)));
    } else {
      this.selected = this.selected.filter((path) => !here.includes(path));
    }
  },
  toast(kind, message) {
    if (window.VelmoToast) window.VelmoToast[kind](message);
  },
  async openPreview(filePath, fileName, chunkCount) {
    this.previewName = fileName;
    this.previewContent = 'Loading...';
    this.previewChunks = chunkCount || 0;
    this.previewSource = '';
    this.previewFileType = '';
    this.previewLanguage = '';
    this.previewFilePath = filePath;
    this.showPreview = true;
    try {
      const res = await fetch('/ui/documents/preview?file_path=' + encodeURIComponent(filePath));
      const data = await res.json();
      if (this.previewFilePath !== filePath) return;
      this.previewContent = data.content || 'No content available';
      this.previewSource = data.source || '';
      this.previewFileType = data.file_type || '';
      this.previewLanguage = data.language || '';
    } catch (e) {
      if (this.previewFilePath === filePath) this.previewContent = 'Failed to load preview';
    }
  },
  askDelete(filePath, fileName, chunkCount) {
    this.confirmFile = filePath;
    this.confirmName = fileName;
    this.confirmChunks = chunkCount;
    this.showConfirm = true;
  },
  async confirmDelete() {
    const path = this.confirmFile;
    let ok = false;
    try {
      const res = await fetch('/ui/documents/delete', {
        method: 'POST',
        headers: { 'Content-Type': 'application/x-www-form-urlencoded' },
        body: 'file_path=' + encodeURIComponent(path),
      });
      ok = res.ok;
    } catch (e) {
      ok = false;
    }
    this.showConfirm = false;
    if (!ok) {
      this.toast('error', 'Failed to delete document');
      return;
    }
    this.selected = this.selected.filter((p) => p !== path);
    htmx.trigger(document.body, 'documents-refresh');
    this.toast('success', 'Document deleted');
  },
  async bulkDelete() {
    if (this.selected.length === 0) return;
    this.bulkDeleting = true;
    this.showBulkConfirm = false;
    let res;
    let data;
    try {
      res = await fetch('/ui/documents/bulk-delete', {
        method: 'POST',
        headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify({ file_paths: this.selected }),
      });
      data = await res.json();
    } catch (e) {
      this.bulkDeleting = false;
      this.toast('error', 'Bulk delete failed');
      return;
    }
    this.bulkDeleting = false;
    if (!res.ok) {
      this.toast('error', data.error ? 'Bulk delete failed: ' + data.error : 'Bulk delete failed');
      return;
    }
    const deleted = data.deleted || 0;
    const total = data.total || 0;
    this.selected = [];
    this.selectAll = false;
    htmx.trigger(document.body, 'documents-refresh');
    if (deleted >= total) {
      this.toast('success', 'Deleted ' + deleted + ' documents');
    } else {
      this.toast(deleted > 0 ? 'warning' : 'error', 'Deleted ' + deleted + ' of ' + total + ' documents');
    }
  },
}" x-init="$watch('selected', () => syncSelectAll())" @htmx:after-swap="syncSelectAll()" @doc-filter-pending.window="pending = true" @htmx:after-request.window="if ($event.detail.elt &amp;&amp; $event.detail.elt.name === 'q') pending = false" @keydown.escape.window="showPreview = false; showConfirm = false; showBulkConfirm = false">)~");
  // The temporary from rankingWords lives until this call returns, so the view passed along stays
  // valid for it. Keeping that view in a local variable would need the RankingWords object kept as
  // well.
  bulkBarAndDialog(w, rankingWords(d.Ranking).chunksKeptIn);
  // The refresh after a delete or "Clear Filters" follows the filter fields and the page now
  // shown, so the list the person looks at stays the one they chose.
  w.put(R"~(
<div id="documents-results" hx-get="/ui/documents" hx-trigger="documents-refresh from:body" hx-include=".doc-filter, #doc-current-page" :class="{ 'doc-results-pending': pending }" :aria-busy="pending">{}</div>)~",
        [&](Html& h) { DocumentsTable(h, d); });
  // The dialogs are written beside the results area, not in it, so a refresh or page change does
  // not tear down one that is open.
  previewAndDeleteDialogs(w, rankingWords(d.Ranking).chunksKeptIn);
  // Closes the element with the x-data opened above. The bulk bar, the table and the dialogs all
  // use its state, so anything new that needs it must be written before this line.
  w.put(R"~(
</div>)~");
}

}  // namespace velmo::webui::views
