#include <utility>

#include "webui/frame/ranking.h"

namespace velmo::webui {

BackendRanking rankingFrom(std::string model, int64_t dimensions) {
  if (dimensions > 0) return {BackendRanking::Kind::Vectors, std::move(model)};
  if (model.empty() || model == "Unknown") return {};
  return {BackendRanking::Kind::Keywords, std::move(model)};
}

RankingWords rankingWords(const BackendRanking& r) {
  switch (r.kind) {
    case BackendRanking::Kind::Vectors:
      return {
          "Raw vector retrieval — no LLM or NLP in the loop",
          "Your query is embedded directly and matched against stored vectors by cosine "
          "similarity. There is no language model, NLP pipeline, or answer generation — results "
          "are ranked chunks retrieved verbatim from the index.",
          "Your query is converted to an embedding and matched by vector similarity — no LLM "
          "interprets or rewrites it",
          "Your query is embedded and matched against the vector index by cosine similarity. "
          "Results are raw retrieved chunks — no LLM, no summarisation, no answer generation.",
          "Each chunk is embedded using the configured embedding model",
          "Embeddings are stored in Qdrant vector database for semantic search",
      };
    case BackendRanking::Kind::Keywords:
      return {
          "Raw keyword retrieval — no LLM or NLP in the loop",
          "Your query's words are matched against the stored chunks and ranked by the backend's " +
              r.model +
              ". There is no language model, NLP pipeline, or answer generation — results are "
              "ranked chunks retrieved verbatim from the index.",
          "Your query's words are matched as you typed them — no LLM interprets or rewrites it",
          "Your query's words are matched against the index and ranked by " + r.model +
              ". Results are raw retrieved chunks — no LLM, no summarisation, no answer "
              "generation.",
          "Each chunk's words go into the backend's full-text index (" + r.model + ")",
          "Nothing is embedded: search matches the words of your query",
      };
    case BackendRanking::Kind::Unknown:
      break;
  }
  return {
      "Raw retrieval — no LLM or NLP in the loop",
      "Your query goes to the backend's index as you typed it. There is no language model, NLP "
      "pipeline, or answer generation — results are ranked chunks retrieved verbatim from the "
      "index.",
      "Your query is sent as you typed it — no LLM interprets or rewrites it",
      "Your query is matched against the backend's index. Results are raw retrieved chunks — no "
      "LLM, no summarisation, no answer generation.",
      "Each chunk is added to the backend's search index",
      "How the backend ranks them is shown on the dashboard once it answers",
  };
}

}  // namespace velmo::webui
