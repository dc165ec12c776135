/*
 * Draws the list of existing backups as exactly one of three things: an error line, a line for an
 * empty list, or a table. Each restorable row carries its own form, which posts the backup's path
 * and puts the reply into the element with id restore-result, so the page around the table must
 * supply that element. Cells that need markup of their own are passed to the writer as lambdas.
 */
#include "webui/status/status_view.h"

namespace velmo::webui::views {

void BackupTable(Html& w, const BackupPageData& d) {
  // Tested before the empty list: a failed fetch leaves the list empty too, and would otherwise
  // read as if no backups existed.
  if (!d.ListError.empty()) {
    w.put(R"~(<p class="backup-empty">{}</p>)~", d.ListError);
    return;
  }
  if (d.Backups.empty()) {
    w.put(R"~(<p class="backup-empty">No backups found</p>)~");
    return;
  }
  w.put(R"~(<div class="table-wrapper"><table class="table">
<thead><tr><th>Name</th><th>Label</th><th>Timestamp</th><th>Size</th><th>Encrypted</th><th>Actions</th></tr></thead>
<tbody>)~");
  for (const auto& b : d.Backups) {
    // A refused row must still fill the header's six columns: the name, one cell spanning four,
    // and the badge.
    if (!b.Problem.empty()) {
      // Listed so that its owner learns of it; there is nothing here to restore it with.
      w.put(R"~(
<tr class="backup-refused">
<td><span class="backup-name">{}</span></td>
<td colspan="4" class="backup-problem">{}</td>
<td><span class="badge badge-warning">Not restorable</span></td>
</tr>)~",
            Name{b.Name}, Name{b.Problem});
      continue;
    }
    // Restoring from the list sends no old key: a backup listed here was made on this machine.
    w.put(R"~(
<tr>
<td><span class="backup-name">{}</span>{}</td>
<td>{}</td>
<td>{}</td>
<td>{}</td>
<td>{}</td>
<td><form class="backup-restore-form" hx-post="/ui/backup/restore" hx-target="#restore-result" hx-swap="innerHTML" hx-confirm="This will overwrite current data. Are you sure?"><input type="hidden" name="backup_path" value="{}"><input type="hidden" name="confirm" value="true"><button type="submit" class="button button-ghost button-sm">Restore</button></form></td>
</tr>)~",
          Name{b.Name},
          [&b](Html& h) {
            if (b.Origin.empty()) return;
            // Both branches print the same origin text; WrittenHere only decides whether it gets
            // the extra class for an unknown origin.
            if (b.WrittenHere) {
              h.put(R"~(<div class="backup-origin">{}</div>)~", b.Origin);
            } else {
              h.put(R"~(<div class="backup-origin backup-origin-unknown">{}</div>)~", b.Origin);
            }
          },
          Name{b.Label}, b.Timestamp, b.SizeHuman,
          [&b](Html& h) {
            if (b.EncryptionEnabled) {
              h.put(R"~(<span class="badge badge-info">Yes</span>)~");
            } else {
              h.put(R"~(<span class="badge">No</span>)~");
            }
          },
          b.Path);
  }
  w.put("\n</tbody>\n</table></div>");
}

}  // namespace velmo::webui::views
