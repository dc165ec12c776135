// What a progress card's poll gets once its job has ended: a notice that replaces the card and,
// carrying no polling, ends it. Rendered from a copy of the job.
#pragma once

#include "jobs/ingestion_job.h"
#include "webui/frame/html.h"

namespace velmo::webui::views {

// "Ingestion Complete" (in the job type's words; in warning colours when files failed) with
// the job's message, how long it took and the failed files.
void ProgressCompletedNotice(Html& w, const jobs::IngestionJob& job);
// "Ingestion Failed" (or "Backup Failed", "Restore Failed") with the job's message, its error
// ("Unknown error" when empty), what kind of failure it is and the failed files.
void ProgressFailedNotice(Html& w, const jobs::IngestionJob& job);

}  // namespace velmo::webui::views
