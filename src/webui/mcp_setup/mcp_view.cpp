/*
 * Writes the HTML of the MCP Connect page from one MCPPageData, and the small by-hand answer of
 * the apply actions; nothing is kept between calls. MCPPage works from top to bottom: the page
 * header, the reference card, the tab buttons, then both transport panes, each with its three
 * client cards. Pieces nest by passing a function or lambda to put, which fills the {} slots in
 * argument order. Both panes are in the document at once; switching tabs and folding snippets
 * happen in the browser, while the apply buttons post through htmx and show the answer beside
 * themselves.
 */
#include "webui/mcp_setup/mcp_view.h"

#include "base/shell_quote.h"

namespace velmo::webui::views {

namespace {

// Handed to put by name to fill a slot, as the other icons are, so one function can serve several
// buttons. The stroke is currentColor, so the icon follows its button's text colour, and
// aria-hidden leaves the naming to the button's own label or text.
void copyIcon(Html& w) {
  w.put(
      R"~(<svg width="16" height="16" viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="2" stroke-linecap="round" stroke-linejoin="round" aria-hidden="true"><rect x="9" y="9" width="12" height="12" rx="2"/><path d="M5 15H4a1 1 0 0 1-1-1V4a1 1 0 0 1 1-1h10a1 1 0 0 1 1 1v1"/></svg>)~");
}

void globeIcon(Html& w) {
  w.put(
      R"~(<svg width="16" height="16" viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="2" stroke-linecap="round" stroke-linejoin="round" aria-hidden="true"><circle cx="12" cy="12" r="9"/><line x1="3" y1="12" x2="21" y2="12"/><path d="M12 3a14 14 0 0 1 0 18a14 14 0 0 1 0-18z"/></svg>)~");
}

void terminalIcon(Html& w) {
  w.put(
      R"~(<svg width="16" height="16" viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="2" stroke-linecap="round" stroke-linejoin="round" aria-hidden="true"><polyline points="5 7 10 12 5 17"/><line x1="12" y1="17" x2="19" y2="17"/></svg>)~");
}

void downIcon(Html& w) {
  w.put(
      R"~(<svg width="14" height="14" viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="2.2" stroke-linecap="round" stroke-linejoin="round" aria-hidden="true"><line x1="12" y1="4" x2="12" y2="18"/><polyline points="6 12 12 18 18 12"/><line x1="5" y1="21" x2="19" y2="21"/></svg>)~");
}

void referenceCard(Html& w, const MCPPageData& d) {
  // Each copy button finds its text through data-copy-target, which must stay "#" plus the id of
  // the code element beside it. The ids are fixed, so this card can appear only once on a page.
  // The five slots take the URL, an icon, the command, an icon and the transport, in that order.
  w.put(R"~(
<section class="card mcp-ref-card" aria-label="Connection details">
<div class="mcp-ref-row"><span class="mcp-ref-label">HTTP endpoint</span><div class="mcp-ref-value"><code id="mcp-http-url" class="mcp-ref-code">{}</code><button type="button" class="button button-ghost button-sm mcp-copy copy-trigger" data-copy-target="#mcp-http-url" title="Copy" aria-label="Copy the HTTP endpoint">{}</button></div></div>
<div class="mcp-ref-row"><span class="mcp-ref-label">Stdio command</span><div class="mcp-ref-value"><code id="mcp-stdio-cmd" class="mcp-ref-code">{}</code><button type="button" class="button button-ghost button-sm mcp-copy copy-trigger" data-copy-target="#mcp-stdio-cmd" title="Copy" aria-label="Copy the stdio command">{}</button></div></div>
<div class="mcp-ref-row"><span class="mcp-ref-label">Active transport</span><div class="mcp-ref-value"><span class="badge mcp-transport-badge">{}</span></div></div>
</section>)~",
        d.MCPURL, copyIcon, stdioCommand(d.VelmoPath), copyIcon, d.Transport);
}

// The icon here is one or two letters, such as "C" or "VS", styled by iconClass rather than drawn
// as SVG. It is hidden from screen readers because the title next to it already names the client.
void clientHeader(Html& w, std::string_view iconClass, std::string_view icon,
                  std::string_view title, std::string_view note) {
  w.put(R"~(
<div class="mcp-client-header"><span class="mcp-client-icon {}" aria-hidden="true">{}</span><div class="mcp-client-heading"><h3 class="mcp-client-title">{}</h3><span class="mcp-client-note">{}</span></div></div>)~",
        iconClass, icon, title, note);
}

// The button posts; a success result folds its card's snippet away (an error keeps it, since
// the snippet is then the way to set the client up by hand).
void applyRow(Html& w, std::string_view buttonClass, std::string_view action,
              std::string_view transport, std::string_view resultId, std::string_view label) {
  // resultId fills two slots, the hx-target selector and the id of the span, and they must match
  // or the answer has nowhere to land. With "apply-vscode" and "http" the button posts to
  // /ui/mcp/apply-vscode?transport=http. Failures are answered with status 200 too, so
  // detail.successful is not enough and the script also looks for .apply-ok. showCode belongs to
  // the enclosing card, so this row must be drawn inside an element whose x-data declares it.
  w.put(R"~(
<div class="mcp-actions"><button type="button" class="button button-primary button-sm {}" hx-post="/ui/mcp/{}?transport={}" hx-target="#{}" hx-swap="innerHTML" @htmx:after-request="if ($event.detail.successful &amp;&amp; $event.detail.target.querySelector('.apply-ok')) showCode = false">{}<span>{}</span></button><span id="{}" class="mcp-apply-place" aria-live="polite"></span></div>)~",
        buttonClass, action, transport, resultId, downIcon, label, resultId);
}

// The file the card's button writes here, ahead of the places on other systems.
void thisMachine(Html& w, const std::string& path) {
  if (path.empty()) return;
  w.put(R"~(<span class="mcp-os">This machine:</span> <code class="mcp-this-machine">{}</code>)~",
        path);
}

// The file the button writes here stays in view when a success folds the snippet away: it
// names the file that was written.
void thisMachinePlace(Html& w, const std::string& path) {
  // Tested here as well as in thisMachine, which would otherwise write nothing into a paragraph
  // that is still drawn, leaving an empty one on the page.
  if (path.empty()) return;
  w.put(R"~(
<p class="mcp-file-place mcp-file-here">{}</p>)~",
        [&path](Html& h) { thisMachine(h, path); });
}

void claudeDesktopCard(Html& w, std::string_view transport, const std::string& snippet,
                       const std::string& localPath) {
  // Each card has its own x-data, so folding one snippet leaves the other cards alone. The local
  // path and the apply row sit outside the x-show body: they, and the result text, remain visible
  // after the fold.
  w.put(R"~(
<div class="card mcp-client-card" x-data="{ showCode: true }">{}{}
<div class="mcp-client-body" x-show="showCode">
<p class="mcp-file-place"><span class="mcp-os">macOS:</span> <code>~/Library/Application Support/Claude/claude_desktop_config.json</code><br><span class="mcp-os">Windows:</span> <code>%APPDATA%\Claude\claude_desktop_config.json</code></p>
<pre class="mcp-code"><code class="language-json">{}</code></pre>
</div>{}
</div>)~",
        [](Html& h) {
          clientHeader(h, "mcp-icon-claude", "C", "Claude Desktop", "claude_desktop_config.json");
        },
        [&localPath](Html& h) { thisMachinePlace(h, localPath); }, snippet,
        [transport](Html& h) {
          // This card is drawn once in each pane and both panes are in the document together, so
          // the result id carries the transport. With a shared id, a click in one pane could put
          // its answer into the other, hidden one.
          applyRow(h, "btn-apply-claude", "apply-claude-desktop", transport,
                   transport == "http" ? "apply-claude-http-result" : "apply-claude-stdio-result",
                   "Add to Claude Desktop");
        });
}

// This card has no apply button and so no folding state: the user runs the command in a terminal.
// The footnote is a Fragment rather than text because the HTTP one contains markup of its own.
void claudeCodeCard(Html& w, const std::string& command, const Fragment& footnote) {
  w.put(R"~(
<div class="card mcp-client-card">{}
<pre class="mcp-code"><code class="language-bash">{}</code></pre>
<p class="mcp-footnote">{}</p>
</div>)~",
        [](Html& h) {
          clientHeader(h, "mcp-icon-claude", "C", "Claude Code (CLI)", "one-time command");
        },
        command, footnote);
}

void vscodeCard(Html& w, std::string_view transport, const std::string& snippet, bool http,
                const std::string& localPath) {
  // The http flag must agree with transport: the flag decides whether the hint and the footnote
  // appear, the text goes into the post address and the result id. The hint lies inside the
  // folding body and goes away with the snippet, while the footnote comes after the button and
  // stays.
  w.put(R"~(
<div class="card mcp-client-card" x-data="{ showCode: true }">{}{}
<div class="mcp-client-body" x-show="showCode">{}
<pre class="mcp-code"><code class="language-json">{}</code></pre>
</div>{}{}
</div>)~",
        [](Html& h) {
          clientHeader(h, "mcp-icon-vscode", "VS", "VS Code — GitHub Copilot / Cline",
                       ".vscode/mcp.json");
        },
        // The button writes the user settings, under "mcp" then "servers".
        [&localPath](Html& h) { thisMachinePlace(h, localPath); },
        [http](Html& h) {
          // Returning without writing leaves the slot empty, so the stdio card simply has no hint.
          if (!http) return;
          h.put(R"~(
<p class="mcp-hint">Create or edit <code>.vscode/mcp.json</code> in your workspace root, or add to <code>settings.json</code> under <code>"mcp.servers"</code>.</p>)~");
        },
        snippet,
        [transport](Html& h) {
          applyRow(h, "btn-apply-vscode", "apply-vscode", transport,
                   transport == "http" ? "apply-vscode-http-result" : "apply-vscode-stdio-result",
                   "Add to VS Code");
        },
        [http](Html& h) {
          if (!http) return;
          h.put(R"~(
<p class="mcp-footnote">GitHub Copilot Agent Mode picks this up automatically. Cline requires enabling MCP in extension settings.</p>)~");
        });
}

void httpPane(Html& w, const MCPPageData& d) {
  // The page starts on the stdio tab, so this pane carries x-cloak to keep it from flashing up
  // before Alpine evaluates x-show; the stdio pane needs none. The two divs opened here are closed
  // by the last put, after the cards.
  w.put(R"~(
<div class="mcp-pane" x-show="tab === 'http'" x-cloak>
<p class="mcp-pane-desc">HTTP/SSE transport connects over the network. The MCP server runs independently — clients connect to its URL. Best for the web version of Claude, browser-based tools and remote access.</p>
<div class="mcp-cards">)~");
  claudeDesktopCard(w, "http", d.ClaudeDesktopHTTP, d.ClaudeDesktopConfigPath);
  claudeCodeCard(w, d.ClaudeCodeHTTP, [](Html& h) {
    h.put(
        R"~(Adds Velmo to <code>~/.claude/settings.json</code>. Run once; persists across sessions.)~");
  });
  vscodeCard(w, "http", d.VSCodeHTTP, true, d.VSCodeSettingsPath);
  w.put(R"~(
</div>
</div>)~");
}

void stdioPane(Html& w, const MCPPageData& d) {
  w.put(R"~(
<div class="mcp-pane" x-show="tab === 'stdio'">
<p class="mcp-pane-desc">Stdio transport launches the Velmo binary as a subprocess. The client manages its lifecycle — no server needs to be running beforehand. Best for local-only use, Claude Code, and offline environments.</p>
<div class="mcp-cards">)~");
  claudeDesktopCard(w, "stdio", d.ClaudeDesktopStdio, d.ClaudeDesktopConfigPath);
  claudeCodeCard(w, d.ClaudeCodeStdio, [](Html& h) {
    h.put(R"~(Claude Code launches the binary automatically when you start a session.)~");
  });
  vscodeCard(w, "stdio", d.VSCodeStdio, false, d.VSCodeSettingsPath);
  w.put(R"~(
</div>
</div>)~");
}

}  // namespace

std::string stdioCommand(std::string_view velmoPath) {
  // Only the path is quoted. A path with a blank, such as /opt/my apps/velmo, has to reach the
  // shell as one word, while the option and its value must remain separate words.
  return base::ShellQuote(velmoPath) + " --transport stdio";
}

void MCPPage(Html& w, const MCPPageData& d) {
  w.put(R"~(<div class="page-header">
<h1 class="page-title">MCP Connect</h1>
<p class="page-subtitle">Connect Velmo to your preferred AI assistant</p>
</div>)~");
  referenceCard(w, d);
  // This section holds the tab variable that both panes read in x-show, so they must be written
  // before the closing put below. The starting tab is stated in several places: x-data, the fixed
  // class and aria-pressed of each button, and the x-cloak on the other pane. They have to change
  // together, or the page looks different until the script has run.
  w.put(R"~(
<section class="mcp-transport" x-data="{ tab: 'stdio' }">
<div class="mcp-tabs">
<button type="button" class="mcp-tab" :class="{ 'mcp-tab-active': tab === 'http' }" :aria-pressed="tab === 'http'" aria-pressed="false" @click="tab = 'http'">{}<span>HTTP / SSE</span></button>
<button type="button" class="mcp-tab mcp-tab-active" :class="{ 'mcp-tab-active': tab === 'stdio' }" :aria-pressed="tab === 'stdio'" aria-pressed="true" @click="tab = 'stdio'">{}<span>Stdio</span></button>
</div>)~",
        globeIcon, terminalIcon);
  httpPane(w, d);
  stdioPane(w, d);
  w.put(R"~(
</section>)~");
}

// Writes two sibling elements with no wrapper, because the answer becomes the inner content of the
// result span that applyRow drew. That span itself survives the swap, so a further click still
// finds its target.
void ApplyByHand(Html& w, std::string_view message, std::string_view snippet) {
  // Not applied, so "apply-err" to the page's script (the card keeps its snippet); drawn as a
  // warning, since nothing is wrong with the file.
  w.put(
      R"~(<span class="apply-result apply-err apply-manual">{}</span><pre class="mcp-code apply-manual-entry"><code class="language-json">{}</code></pre>)~",
      message, snippet);
}

}  // namespace velmo::webui::views
