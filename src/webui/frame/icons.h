// Line icons shared by the console's views, drawn in the current text colour at the given size.
#pragma once

#include "webui/frame/html.h"

namespace velmo::webui::views::icons {

// Each function writes one inline SVG through Html::put, with size filling both the width and the
// height hole so that the icon stays square. The shapes are drawn on a 24 by 24 grid, and the
// stroke width is in the same units: a width of 2 at size 12 is one pixel. aria-hidden keeps the
// icons from screen readers, so a button that shows just an icon needs a label of its own. To fill
// a template hole with an icon, wrap the call in a lambda taking Html&, as the size parameter
// keeps these functions from being Fragments.
inline void folder(Html& w, int size) {
  w.put(
      R"~(<svg width="{}" height="{}" viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="1.6" stroke-linecap="round" stroke-linejoin="round" aria-hidden="true"><path d="M3 7a2 2 0 0 1 2-2h4l2 2h8a2 2 0 0 1 2 2v8a2 2 0 0 1-2 2H5a2 2 0 0 1-2-2z"/></svg>)~",
      size, size);
}

// The outline closes diagonally from (19,8) back to (14,3), and the polyline adds the fold to that
// cut corner.
inline void document(Html& w, int size) {
  w.put(
      R"~(<svg width="{}" height="{}" viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="1.6" stroke-linecap="round" stroke-linejoin="round" aria-hidden="true"><path d="M14 3H7a2 2 0 0 0-2 2v14a2 2 0 0 0 2 2h10a2 2 0 0 0 2-2V8z"/><polyline points="14 3 14 8 19 8"/><line x1="9" y1="13" x2="15" y2="13"/><line x1="9" y1="17" x2="13" y2="17"/></svg>)~",
      size, size);
}

// Squares of 7 units at 3 and 14 leave a gap of 4 between them and 3 at the edges: 3 + 7 + 4 + 7 +
// 3 = 24.
inline void squares(Html& w, int size) {
  w.put(
      R"~(<svg width="{}" height="{}" viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="1.6" stroke-linecap="round" stroke-linejoin="round" aria-hidden="true"><rect x="3" y="3" width="7" height="7" rx="1"/><rect x="14" y="3" width="7" height="7" rx="1"/><rect x="3" y="14" width="7" height="7" rx="1"/><rect x="14" y="14" width="7" height="7" rx="1"/></svg>)~",
      size, size);
}

// The handle starts at 16.65, about 8 units from the centre at 11, which is where the ring's
// stroke ends (radius 7 plus half of 2).
inline void magnifier(Html& w, int size) {
  w.put(
      R"~(<svg width="{}" height="{}" viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="2" stroke-linecap="round" stroke-linejoin="round" aria-hidden="true"><circle cx="11" cy="11" r="7"/><line x1="21" y1="21" x2="16.65" y2="16.65"/></svg>)~",
      size, size);
}

inline void trash(Html& w, int size) {
  w.put(
      R"~(<svg width="{}" height="{}" viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="2" stroke-linecap="round" stroke-linejoin="round" aria-hidden="true"><polyline points="3 6 5 6 21 6"/><path d="M19 6l-1 14a2 2 0 0 1-2 2H8a2 2 0 0 1-2-2L5 6"/><path d="M10 11v6M14 11v6"/><path d="M9 6V4a1 1 0 0 1 1-1h4a1 1 0 0 1 1 1v2"/></svg>)~",
      size, size);
}

inline void clock(Html& w, int size) {
  w.put(
      R"~(<svg width="{}" height="{}" viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="2" stroke-linecap="round" stroke-linejoin="round" aria-hidden="true"><circle cx="12" cy="12" r="9"/><polyline points="12 7 12 12 15 14"/></svg>)~",
      size, size);
}

inline void downloadTray(Html& w, int size) {
  w.put(
      R"~(<svg width="{}" height="{}" viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="2" stroke-linecap="round" stroke-linejoin="round" aria-hidden="true"><path d="M21 15v4a2 2 0 0 1-2 2H5a2 2 0 0 1-2-2v-4"/><polyline points="7 10 12 15 17 10"/><line x1="12" y1="15" x2="12" y2="3"/></svg>)~",
      size, size);
}

inline void code(Html& w, int size) {
  w.put(
      R"~(<svg width="{}" height="{}" viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="2" stroke-linecap="round" stroke-linejoin="round" aria-hidden="true"><polyline points="16 18 22 12 16 6"/><polyline points="8 6 2 12 8 18"/></svg>)~",
      size, size);
}

inline void upDownArrows(Html& w, int size) {
  w.put(
      R"~(<svg width="{}" height="{}" viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="2" stroke-linecap="round" stroke-linejoin="round" aria-hidden="true"><path d="M7 4v16"/><polyline points="3 8 7 4 11 8"/><path d="M17 20V4"/><polyline points="13 16 17 20 21 16"/></svg>)~",
      size, size);
}

inline void cross(Html& w, int size) {
  w.put(
      R"~(<svg width="{}" height="{}" viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="2" stroke-linecap="round" stroke-linejoin="round" aria-hidden="true"><line x1="18" y1="6" x2="6" y2="18"/><line x1="6" y1="6" x2="18" y2="18"/></svg>)~",
      size, size);
}

// The arc stops short of a full circle, so that its gap shows the turning; the motion has to come
// from the icon-spin class, as the markup has no animation of its own.
inline void spinner(Html& w, int size) {
  w.put(
      R"~(<svg class="icon-spin" width="{}" height="{}" viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="2.5" stroke-linecap="round" aria-hidden="true"><path d="M21 12a9 9 0 1 1-6.2-8.56"/></svg>)~",
      size, size);
}

}  // namespace velmo::webui::views::icons
