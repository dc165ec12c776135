// What a progress card's poll gets once its job has ended: a notice that replaces the card and,
// carrying no polling, ends it. Rendered from a copy of the job.
#pragma once

#include "jobs/ingestion_job.h"
#include "webui/frame/html.h"

namespace velmo::webui::views {

// "Ingestion Complete" with the job's message and how long it took.
void ProgressCompletedNotice(Html& w, const jobs::IngestionJob& job);
// "Ingestion Failed" with the job's message and its error ("Unknown error" when empty).
void ProgressFailedNotice(Html& w, const jobs::IngestionJob& job);

}  // namespace velmo::webui::views
