/*
 * Builds the launcher page by putting the console address into a constant HTML document. In the
 * browser its script runs two separate timer loops: one reads /launcher/status and updates the
 * bar, badge and buttons, the other reads /launcher/logs from a byte offset and appends what is
 * new. The status loop ends at "ready", "error" or "stopped", while the log loop goes on as long
 * as the page is open. The Stop button sets the shared flag `stopping`, which cancels the redirect
 * to the console and keeps a late "ready" from enabling the link, then posts to /launcher/shutdown
 * and restarts the status loop if it had ended.
 */
#include "page_html.h"

#include <string_view>

#include "base/html_escape.h"

namespace velmo::launcher {

namespace {

// The place in kPage where the console address goes. It stands there once, as the whole href of
// the "Open Velmo UI" link, and the script's redirect reads the address back from that link, so
// one replacement serves both the click and the automatic move to the console. The text here and
// in the page must stay identical, and a second use in the page would be left as it is, because
// launcherPageHTML replaces just the first one it finds.
constexpr std::string_view kConsoleMark = "@@CONSOLE_ADDRESS@@";

// The raw string ends only at its own delimiter, so quotes and backslashes reach the browser
// unchanged: the \x1b in the script is read by JavaScript, not by C++. The log loop must advance
// by X-Next-Offset, which counts bytes, and not by the length of the decoded text. A full read may
// stop up to 3 bytes short of 1048576 to keep a UTF-8 character whole, so an advance of 1048573 or
// more already means that the next read goes out at once. ansiToHtml relies on split putting the
// codes at odd places: "\x1b[31;1mERR\x1b[0m ok" becomes "", "31;1", "ERR", "0", " ok", so ERR is
// red and bold and " ok" is plain.
constexpr std::string_view kPage = R"page(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Velmo Launcher</title>
<link rel="icon" href="/favicon.ico">
<link rel="stylesheet" href="/launcher/fonts/fonts.css">
<style>
:root{--bg:#0c0e14;--panel:#13151e;--line:#242836;--ink:#e8e2d8;--soft:#9a9080;--accent:#bf4217;--accent2:#4caf7d;--amber:#d29922;--green:#3fb950;--red:#ff6b6b;--mono:"JetBrains Mono Variable","JetBrains Mono",ui-monospace,"DejaVu Sans Mono",Menlo,Consolas,monospace}
*{box-sizing:border-box}
html,body{margin:0;background:var(--bg);color:var(--ink)}
body{font-family:"Archivo Variable",Archivo,-apple-system,"Segoe UI",Roboto,"DejaVu Sans",sans-serif;font-size:15px;line-height:1.5;min-height:100vh;-webkit-font-smoothing:antialiased}
.wrap{max-width:780px;margin:0 auto;padding:56px 24px 48px}
h1{font-family:"Cormorant Garamond Variable","Cormorant Garamond",Georgia,"DejaVu Serif",serif;font-weight:600;font-size:42px;line-height:1.1;margin:0;display:flex;align-items:center;flex-wrap:wrap;gap:10px 18px;letter-spacing:.01em}
.badge{display:inline-flex;align-items:center;gap:8px;font-family:"Archivo Variable",Archivo,sans-serif;font-size:12px;font-weight:600;letter-spacing:.08em;text-transform:uppercase;padding:5px 12px;border-radius:999px;border:1px solid currentColor;line-height:1}
.badge.starting{color:var(--amber);background:rgba(210,153,34,.08)}
.badge.ready{color:var(--green);background:rgba(63,185,80,.08)}
.badge.error{color:var(--red);background:rgba(255,107,107,.08)}
.badge.stopped{color:var(--soft);background:rgba(154,144,128,.08)}
.badge-dot{width:8px;height:8px;border-radius:50%;background:currentColor;flex:none}
.badge-dot.pulse{animation:pulse 1.4s ease-in-out infinite}
@keyframes pulse{0%,100%{opacity:1;transform:scale(1)}50%{opacity:.3;transform:scale(.65)}}
.subtitle{color:var(--soft);margin:10px 0 30px}
.card{background:var(--panel);border:1px solid var(--line);border-radius:12px;padding:22px 24px;margin-bottom:18px}
.prog-head{display:flex;justify-content:space-between;align-items:baseline;gap:16px}
#prog-phase{font-weight:500;overflow-wrap:anywhere}
#prog-pct{font-family:var(--mono);font-size:14px;color:var(--soft);flex:none}
.bar{height:8px;background:#1e2130;border-radius:999px;overflow:hidden;margin:14px 0 4px}
#prog-fill{height:100%;width:0;background:linear-gradient(90deg,var(--accent),var(--accent2));border-radius:inherit}
#prog-fill.done{background:var(--green)}
#prog-fill.error{background:var(--red)}
#prog-note{display:none;margin:12px 0 0;color:var(--green);font-weight:500}
#prog-note.show{display:block}
.actions{display:flex;flex-wrap:wrap;gap:12px;margin-top:20px}
.btn{display:inline-flex;align-items:center;justify-content:center;min-height:40px;padding:9px 20px;border-radius:8px;font:inherit;font-size:14px;font-weight:600;text-decoration:none;cursor:pointer;border:1px solid transparent;transition:background .15s,border-color .15s,opacity .15s}
.btn.primary{background:var(--accent);color:#fff}
.btn.primary:hover{background:#d24c1c}
.btn.danger{background:transparent;color:var(--red);border-color:rgba(255,107,107,.55)}
.btn.danger:hover{background:rgba(255,107,107,.1)}
.btn:focus-visible,.sbtn:focus-visible,#log-toggle:focus-visible{outline:2px solid var(--accent2);outline-offset:2px}
.btn-off{opacity:.4;pointer-events:none;cursor:default}
.btn:disabled{cursor:default}
#err-card{display:none;border-color:rgba(255,107,107,.45);background:rgba(255,107,107,.06)}
#err-card.show{display:block}
#err-card strong{color:var(--red)}
#err-card p{margin:6px 0 0;color:var(--ink)}
.log-head{display:flex;align-items:center;justify-content:space-between;flex-wrap:wrap;gap:10px}
#log-toggle{display:inline-flex;align-items:center;gap:10px;background:none;border:0;padding:4px 0;color:var(--ink);font:inherit;font-weight:600;cursor:pointer}
.chev{display:inline-block;width:9px;height:9px;border-right:2px solid var(--soft);border-bottom:2px solid var(--soft);transform:rotate(45deg) translate(-2px,-2px);transition:transform .2s}
#log-toggle[aria-expanded="true"] .chev{transform:rotate(225deg) translate(-2px,-2px)}
#log-ctrls{display:none;gap:8px}
#log-ctrls.show{display:flex}
.sbtn{font-family:var(--mono);font-size:12px;color:var(--soft);background:transparent;border:1px solid var(--line);border-radius:6px;padding:5px 10px;cursor:pointer}
.sbtn:hover{color:var(--ink);border-color:var(--soft)}
.sbtn.active{color:var(--accent2);border-color:rgba(76,175,125,.6)}
#log-body{display:none;margin-top:14px}
#log-body.open{display:block}
#log{font-family:var(--mono);font-size:12.5px;line-height:1.55;height:340px;overflow:auto;white-space:pre-wrap;overflow-wrap:anywhere;margin:0;padding:12px 14px;background:#090b10;border:1px solid var(--line);border-radius:8px;color:#c9d1d9}
.conn{display:flex;align-items:center;gap:8px;margin-top:10px;font-size:12px;color:var(--soft)}
.conn-dot{width:8px;height:8px;border-radius:50%;background:#6e7681;flex:none}
.conn-dot.ok{background:var(--green)}
.conn-dot.err{background:var(--red)}
@media (max-width:560px){
.wrap{padding:32px 16px 32px}
h1{font-size:34px}
.card{padding:18px 16px}
.actions .btn{flex:1 1 100%}
#log{height:300px;font-size:12px}
}
</style>
</head>
<body>
<main class="wrap">
<header>
<h1>Velmo Launcher <span id="badge" class="badge starting"><span id="badge-dot" class="badge-dot pulse"></span><span id="badge-label">Starting</span></span></h1>
<p class="subtitle">Setting up and starting Velmo. Progress and the launcher log appear below as they happen.</p>
</header>

<section class="card" aria-label="Progress">
<div class="prog-head"><span id="prog-phase">Initializing...</span><span id="prog-pct">0%</span></div>
<div class="bar" role="progressbar" aria-label="Start-up progress" aria-valuemin="0" aria-valuemax="100" aria-valuenow="0" id="prog-bar"><div id="prog-fill"></div></div>
<p id="prog-note" role="status"></p>
<div class="actions">
<a id="open-ui-btn" class="btn primary btn-off" href="@@CONSOLE_ADDRESS@@" target="_blank" rel="noopener" aria-disabled="true" tabindex="-1">Open Velmo UI</a>
<button id="stop-btn" class="btn danger" type="button">Stop Velmo</button>
</div>
</section>

<section id="err-card" class="card" role="alert">
<strong>Startup failed</strong>
<p>Check the logs below for details. You may need to restart the launcher or verify your Python environment and configuration.</p>
</section>

<section class="card" aria-label="Launcher logs">
<div class="log-head">
<button id="log-toggle" type="button" aria-expanded="false" aria-controls="log-body"><span>Launcher Logs</span><span class="chev" aria-hidden="true"></span></button>
<div id="log-ctrls"><button id="as-btn" class="sbtn active" type="button">Auto-scroll</button><button id="copy-btn" class="sbtn" type="button">Copy</button></div>
</div>
<div id="log-body">
<pre id="log">Starting launcher...</pre>
<div class="conn"><span id="conn-dot" class="conn-dot"></span><span id="conn-label">Waiting for logs...</span></div>
</div>
</section>
</main>
<script>
// Colour codes of the log ("\x1b[...m") become spans; every piece of log text is escaped
// before it is put into the page.
const ANSI_COLOURS = {
  30: '#c9d1d9', 31: '#ff7b72', 32: '#3fb950', 33: '#d29922',
  34: '#58a6ff', 35: '#bc8cff', 36: '#39c5cf', 37: '#f0f6fc',
  90: '#8b949e', 91: '#ff7b72', 92: '#3fb950', 93: '#d29922',
  94: '#58a6ff', 95: '#bc8cff', 96: '#39c5cf', 97: '#f0f6fc',
};
const ANSI_SEQUENCE = /\x1b\[([0-9;]*)m/;
const WEB_ADDRESS = /https?:\/\/[^\s<>"]+/g;

function escapeHtml(text) {
  return text.replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;')
    .replace(/"/g, '&quot;').replace(/'/g, '&#39;');
}

// Escaped text with its web addresses as links that open in a new tab.
function linkify(text) {
  let html = '';
  let last = 0;
  for (const found of text.matchAll(WEB_ADDRESS)) {
    const address = escapeHtml(found[0]);
    html += escapeHtml(text.slice(last, found.index)) +
      '<a href="' + address + '" target="_blank" rel="noreferrer noopener" style="color:#4caf7d">' +
      address + '</a>';
    last = found.index + found[0].length;
  }
  return html + escapeHtml(text.slice(last));
}

// One chunk of log text to HTML; each chunk starts without colour and bold.
function ansiToHtml(text) {
  const parts = text.split(ANSI_SEQUENCE);  // text, codes, text, codes, ..., text
  let colour = null;
  let bold = false;
  let html = '';
  for (let i = 0; i < parts.length; i++) {
    if (i % 2 === 1) {
      for (const item of parts[i].split(';')) {
        const code = item === '' ? 0 : Number(item);
        if (code === 0) { colour = null; bold = false; }
        else if (code === 1) bold = true;
        else if (code === 22) bold = false;
        else if (code === 39) colour = null;
        else if (ANSI_COLOURS[code]) colour = ANSI_COLOURS[code];
      }
      continue;
    }
    if (parts[i] === '') continue;
    const piece = linkify(parts[i]);
    if (colour || bold) {
      const style = (colour ? 'color:' + colour + ';' : '') + (bold ? 'font-weight:600' : '');
      html += '<span style="' + style + '">' + piece + '</span>';
    } else {
      html += piece;
    }
  }
  return html;
}

(function () {
  const $ = (id) => document.getElementById(id);
  const badge = $('badge'), badgeDot = $('badge-dot'), badgeLabel = $('badge-label');
  const phase = $('prog-phase'), pct = $('prog-pct'), fill = $('prog-fill'), bar = $('prog-bar');
  const note = $('prog-note'), openBtn = $('open-ui-btn'), stopBtn = $('stop-btn');
  const errCard = $('err-card'), toggle = $('log-toggle'), ctrls = $('log-ctrls');
  const body = $('log-body'), log = $('log'), asBtn = $('as-btn'), copyBtn = $('copy-btn');
  const connDot = $('conn-dot'), connLabel = $('conn-label');

  // A read this long means the log has more waiting: the next one goes out at once.
  const LOG_CHUNK_BYTES = 1048576 - 3;
  let autoScroll = true;
  let logOffset = 0;
  let placeholder = true;
  let stopping = false;  // the Stop button was pressed: the console is never opened after that

  function panelOpen() { return body.classList.contains('open'); }
  function setPanel(open) {
    body.classList.toggle('open', open);
    ctrls.classList.toggle('show', open);
    toggle.setAttribute('aria-expanded', open ? 'true' : 'false');
    if (open) log.scrollTop = log.scrollHeight;
  }

  function showStatus(status) {
    const progress = Number.isFinite(status.progress) ? status.progress : 0;
    const text = typeof status.phase === 'string' ? status.phase : '';
    const state = typeof status.state === 'string' ? status.state : 'starting';
    const width = Math.max(0, Math.min(100, progress));
    fill.style.width = width + '%';
    bar.setAttribute('aria-valuenow', String(width));
    pct.textContent = progress + '%';
    phase.textContent = text;
    if (state === 'stopped') {
      showStopped();
      return true;
    }
    if (state === 'ready' && stopping) return false;
    if (state === 'ready') {
      fill.classList.add('done');
      badge.className = 'badge ready';
      badgeDot.classList.remove('pulse');
      badgeLabel.textContent = 'Ready';
      note.textContent = 'Velmo is ready! Redirecting to dashboard...';
      note.classList.add('show');
      openBtn.classList.remove('btn-off');
      openBtn.removeAttribute('aria-disabled');
      openBtn.removeAttribute('tabindex');
      setTimeout(() => { if (!stopping) window.location.href = openBtn.href; }, 1000);
      return true;
    }
    if (state === 'error') {
      fill.classList.add('error');
      badge.className = 'badge error';
      badgeDot.classList.remove('pulse');
      badgeLabel.textContent = 'Error';
      phase.style.color = '#ff6b6b';
      errCard.classList.add('show');
      setPanel(true);
      return true;
    }
    return false;
  }

  // The link and the Stop button need a running Velmo.
  function disableRunningActions() {
    stopBtn.disabled = true;
    openBtn.classList.add('btn-off');
    openBtn.setAttribute('aria-disabled', 'true');
    openBtn.setAttribute('tabindex', '-1');
  }

  function showStopped() {
    badge.className = 'badge stopped';
    badgeDot.classList.remove('pulse');
    badgeLabel.textContent = 'Stopped';
    phase.textContent = 'Velmo has stopped';
    note.classList.remove('show');
    stopBtn.textContent = 'Stopped';
    disableRunningActions();
  }

  let statusPolling = false;  // a status poll is out or due
  async function pollStatus() {
    statusPolling = true;
    let final = false;
    try {
      const res = await fetch('/launcher/status', { cache: 'no-store' });
      if (res.ok) final = showStatus(await res.json());
    } catch (e) {
      // After a stop the launcher is gone once it is done; otherwise the next poll tries again.
      if (stopping) {
        showStopped();
        final = true;
      }
    }
    if (final) statusPolling = false;
    else setTimeout(pollStatus, 600);
  }

  function setConnection(dotClass, label) {
    connDot.className = dotClass;
    connLabel.textContent = label;
  }

  async function pollLogs() {
    let wait = 1000;
    try {
      const res = await fetch('/launcher/logs?offset=' + logOffset, { cache: 'no-store' });
      if (res.ok) {
        const text = await res.text();
        if (text !== '') {
          if (placeholder) { log.textContent = ''; placeholder = false; }
          log.insertAdjacentHTML('beforeend', ansiToHtml(text));
          if (autoScroll && panelOpen()) log.scrollTop = log.scrollHeight;
        }
        const next = parseInt(res.headers.get('X-Next-Offset'), 10);
        if (Number.isFinite(next) && next > 0) {
          if (next - logOffset >= LOG_CHUNK_BYTES) wait = 0;
          logOffset = next;
        }
        setConnection('conn-dot ok', 'Connected');
      } else {
        setConnection('conn-dot', 'Log endpoint not ready');
      }
    } catch (e) {
      setConnection('conn-dot err', 'Disconnected');
    }
    setTimeout(pollLogs, wait);
  }

  toggle.addEventListener('click', () => {
    const open = !panelOpen();
    setPanel(open);
    try { localStorage.setItem('rl-log', open ? 'open' : 'closed'); } catch (e) { /* private mode */ }
  });

  asBtn.addEventListener('click', () => {
    autoScroll = !autoScroll;
    asBtn.classList.toggle('active', autoScroll);
    if (autoScroll) log.scrollTop = log.scrollHeight;
  });

  function copyLabel(text) {
    copyBtn.textContent = text;
    setTimeout(() => { copyBtn.textContent = 'Copy'; }, 2000);
  }
  copyBtn.addEventListener('click', async () => {
    try {
      await navigator.clipboard.writeText(log.innerText);
      copyLabel('Copied!');
    } catch (e) {
      copyLabel('Failed');
    }
  });

  stopBtn.addEventListener('click', () => {
    stopping = true;
    stopBtn.textContent = 'Stopping...';
    stopBtn.style.opacity = '0.5';
    disableRunningActions();
    note.classList.remove('show');
    // The launcher may end before it answers.
    fetch('/launcher/shutdown', { method: 'POST' }).catch(() => {});
    // Polling ended at "ready"; the page follows the stop until the launcher is gone.
    if (!statusPolling) pollStatus();
  });

  pollStatus();
  pollLogs();
})();
</script>
</body>
</html>
)page";

}  // namespace

// The page handler calls this for each request to /launcher with the address worked out at that
// moment, so reloading the page picks up a changed console address, while a page that is already
// open keeps the one it was built with. The calls share nothing but the constant kPage, so several
// may run at the same time. An empty address leaves the href empty, which a browser resolves to
// the launcher page itself, so both the link and the redirect would lead back there.
std::string launcherPageHTML(const std::string& consoleAddress) {
  // kPage is a view of constant storage and has to stay intact with its mark for the next request,
  // so the replacement works on a copy of the whole document.
  std::string page(kPage);
  // The address has to be escaped because it lands inside a quoted attribute, where a bare quote
  // would end the href and turn the rest into markup. An address ending in "?a=1&b=2" is written
  // with "&amp;" and the browser turns it back, so the script reads the original from
  // openBtn.href. Only the address may be escaped, not the finished page, whose own tags would
  // otherwise show as text. If the mark were missing, find would give npos and replace would throw
  // std::out_of_range instead of returning a page without an address.
  page.replace(page.find(kConsoleMark), kConsoleMark.size(), base::EscapeHTML(consoleAddress));
  // The address is already in the link at this point, although the console may not answer yet. The
  // page therefore arrives with the link switched off by btn-off, aria-disabled and tabindex, and
  // showStatus lifts all three together when a status answer says "ready". A new way of enabling
  // or disabling the link has to change the three together as well, or mouse, keyboard and screen
  // reader users would find it in different states.
  return page;
}

}  // namespace velmo::launcher
