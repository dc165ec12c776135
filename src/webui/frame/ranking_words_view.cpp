/*
 * Turns what the backend reports about its ranking into the console's texts. rankingFrom sorts the
 * reply's model and dimensions into a BackendRanking, and rankingWords picks the texts for it: a
 * complete vector set, a complete neutral set, or the neutral set with its search texts replaced
 * for a keyword index. Each call builds a fresh RankingWords, so nothing is shared between calls.
 * Because the keyword texts start from the neutral ones, a change to a neutral text also reaches
 * keyword backends unless rankingWords replaces it.
 */
#include <utility>

#include "webui/frame/ranking.h"

namespace velmo::webui {

// The dimensions decide first, so a model with 384 dimensions gives Vectors even when its name is
// empty. With 0 or a negative count, a name such as "BM25" gives Keywords.
BackendRanking rankingFrom(std::string model, int64_t dimensions) {
  if (dimensions > 0) return {BackendRanking::Kind::Vectors, std::move(model)};
  // The literal text "Unknown" counts as no name, like an empty one. Past this line the model is
  // not empty, so the keyword texts that quote it have no gap.
  if (model.empty() || model == "Unknown") return {};
  return {BackendRanking::Kind::Keywords, std::move(model)};
}

namespace {

// A backend that keeps vectors in Qdrant: the console's own words for one.
RankingWords vectorWords() {
  // Has to fill every field, since no neutral set lies beneath it: a field added to RankingWords
  // and left out here would stay empty.
  RankingWords w;
  w.searchSubtitle = "Raw vector retrieval — no LLM or NLP in the loop";
  w.searchNotice =
      "Your query is embedded directly and matched against stored vectors by cosine "
      "similarity. There is no language model, NLP pipeline, or answer generation — results "
      "are ranked chunks retrieved verbatim from the index.";
  w.queryHint =
      "Your query is converted to an embedding and matched by vector similarity — no LLM "
      "interprets or rewrites it";
  w.emptyState =
      "Your query is embedded and matched against the vector index by cosine similarity. "
      "Results are raw retrieved chunks — no LLM, no summarisation, no answer generation.";
  w.chunksIndexed = "Each chunk is embedded using the configured embedding model";
  w.chunksStored = "Embeddings are stored in Qdrant vector database for semantic search";
  w.strictHint = "Strict — near-exact semantic matches";
  w.indexStage = "Embed";
  // A phrase with its article and no full stop, to sit inside a sentence; the neutral set keeps
  // the same form.
  w.chunksKeptIn = "the vector database";
  w.storeName = "Qdrant";
  w.servicesStopped = "Python + Qdrant";
  w.fullStopInfo =
      "Full Stop terminates the Velmo server, Python service, and Qdrant — equivalent to "
      "stopping Velmo from the launcher.";
  w.stopAllNotice =
      "Velmo is shutting down — Python service and Qdrant will be stopped. You can close this "
      "window.";
  w.dashboardSearch = "Query your data using semantic vector search for relevant results.";
  w.dashboardExplainer =
      "Velmo is a private, local RAG (Retrieval-Augmented Generation) server. Ingest your "
      "documents and code, then search them semantically or connect any AI assistant via the "
      "MCP protocol. Your data never leaves your machine.";
  w.dashboardSearchAction = "Search through documents and code using semantic search";
  w.backupContents =
      "Creates a full backup of Qdrant collections, source files, GraphRAG data, and resources.";
  w.restoreConfirm =
      "This will overwrite current Qdrant collections and source files. Are you sure?";
  w.backupAbout =
      "Qdrant vector collections (velmo + velmo_code), source documents, source code, GraphRAG "
      "graph data, and resource files.";
  w.encryptionAbout =
      "If encryption is enabled, encrypted data (.renc files and Qdrant text payloads) are "
      "backed up as-is. When restoring on a different machine, provide the old encryption key "
      "to re-encrypt data with the new machine's key.";
  return w;
}

// Any other backend: nothing of embeddings or a vector store, which it has not said it has.
RankingWords indexWords() {
  // Serves two cases: the whole answer for an unknown ranking, and the base for a keyword one. The
  // wording here must therefore promise neither embeddings nor keyword matching.
  RankingWords w;
  w.searchSubtitle = "Raw retrieval — no LLM or NLP in the loop";
  w.searchNotice =
      "Your query goes to the backend's index as you typed it. There is no language model, NLP "
      "pipeline, or answer generation — results are ranked chunks retrieved verbatim from the "
      "index.";
  w.queryHint = "Your query is sent as you typed it — no LLM interprets or rewrites it";
  w.emptyState =
      "Your query is matched against the backend's index. Results are raw retrieved chunks — no "
      "LLM, no summarisation, no answer generation.";
  w.chunksIndexed = "Each chunk is added to the backend's search index";
  // Makes no statement about the ranking, which is still unknown when this text is shown; a
  // keyword backend gets its own text instead.
  w.chunksStored = "How the backend ranks them is shown on the dashboard once it answers";
  w.strictHint = "Strict — only the closest matches";
  w.indexStage = "Index";
  w.chunksKeptIn = "the search index";
  w.storeName = "Search index";
  w.servicesStopped = "the backend service";
  w.fullStopInfo =
      "Full Stop terminates the Velmo server and its backend service — equivalent to stopping "
      "Velmo from the launcher.";
  w.stopAllNotice =
      "Velmo is shutting down — the backend service will be stopped. You can close this window.";
  w.dashboardSearch = "Query your data for relevant results.";
  w.dashboardExplainer =
      "Velmo is a private, local RAG (Retrieval-Augmented Generation) server. Ingest your "
      "documents and code, then search them or connect any AI assistant via the MCP protocol. "
      "Your data never leaves your machine.";
  w.dashboardSearchAction = "Search through documents and code";
  w.backupContents =
      "Creates a full backup of the knowledge base: its search index and the stored document "
      "and code files.";
  w.restoreConfirm =
      "This will overwrite the current knowledge base and its stored files. Are you sure?";
  w.backupAbout =
      "the knowledge base's search index (documents, chunks and code symbols) and the stored "
      "copies of source documents and source code.";
  w.encryptionAbout =
      "If encryption is enabled, encrypted data is backed up as it is stored. When restoring on "
      "a different machine, provide the old encryption key to re-encrypt data with the new "
      "machine's key.";
  return w;
}

}  // namespace

RankingWords rankingWords(const BackendRanking& r) {
  if (r.kind == BackendRanking::Kind::Vectors) return vectorWords();
  RankingWords w = indexWords();
  // Unknown stops here because the texts below speak of word matching and quote the model, which
  // is empty in a default BackendRanking.
  if (r.kind == BackendRanking::Kind::Unknown) return w;
  // A keyword index, ranked as the backend says.
  w.searchSubtitle = "Raw keyword retrieval — no LLM or NLP in the loop";
  // Adjacent literals join before + applies, so r.model is the std::string operand that makes the
  // concatenation valid. The name goes in as the backend sent it.
  w.searchNotice =
      "Your query's words are matched against the stored chunks and ranked by the "
      "backend's " +
      r.model +
      ". There is no language model, NLP pipeline, or answer generation — results "
      "are ranked chunks retrieved verbatim from the index.";
  w.queryHint =
      "Your query's words are matched as you typed them — no LLM interprets or rewrites it";
  w.emptyState = "Your query's words are matched against the index and ranked by " + r.model +
                 ". Results are raw retrieved chunks — no LLM, no summarisation, no answer "
                 "generation.";
  w.chunksIndexed = "Each chunk's words go into the backend's full-text index (" + r.model + ")";
  w.chunksStored = "Nothing is embedded: search matches the words of your query";
  w.strictHint = "Strict — passages that hold nearly all of the query's words";
  w.dashboardSearch = "Query your data by its words; the passages that match best come first.";
  w.dashboardSearchAction = "Search through documents and code by keyword";
  // The stage label, the store name, the dashboard explainer and the stop, backup and restore
  // texts keep their neutral wording, which holds for a keyword index as well.
  return w;
}

}  // namespace velmo::webui
