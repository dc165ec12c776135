#include "webui/status/status_view.h"

namespace velmo::webui::views {

void BackupTable(Html& w, const BackupPageData& d) {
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
    // Restoring from the list sends no old key: a backup listed here was made on this machine.
    w.put(R"~(
<tr>
<td><span class="backup-name">{}</span></td>
<td>{}</td>
<td>{}</td>
<td>{}</td>
<td>{}</td>
<td><form class="backup-restore-form" hx-post="/ui/backup/restore" hx-target="#restore-result" hx-swap="innerHTML" hx-confirm="This will overwrite current data. Are you sure?"><input type="hidden" name="backup_path" value="{}"><input type="hidden" name="confirm" value="true"><button type="submit" class="button button-ghost button-sm">Restore</button></form></td>
</tr>)~",
          Name{b.Name}, Name{b.Label}, b.Timestamp, b.SizeHuman,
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
