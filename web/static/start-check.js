// The console's address may be held by another program while Velmo is down, and a poll would
// then fetch that program's markup into this page. Every answer htmx asks for comes through an
// XMLHttpRequest; the listener added here when one is opened runs before htmx's own. An answer
// that carries the value of the Velmo start that served this page (the "velmo-start" meta) goes
// on to htmx. Any other success never reaches htmx, and the page says once that it has lost its
// server; it does not reload itself, for whatever answers at the address now may not be Velmo.
// A refusal (4xx, 5xx) without the value, such as the server's own "too large" made before any
// handler runs, reaches htmx with its headers hidden: htmx swaps no error, so it can show only
// as text, and its headers direct nothing (no redirect, refresh or event).
(function () {
  'use strict';
  var meta = document.querySelector('meta[name="velmo-start"]');
  var start = meta ? meta.getAttribute('content') : '';
  var told = false;

  function tellLost() {
    if (told) return;
    told = true;
    var box = document.createElement('div');
    box.className = 'start-lost';
    box.setAttribute('role', 'alert');
    box.textContent =
      'This page has lost the Velmo that served it: Velmo stopped or started again. ' +
      'Nothing more is shown here; once Velmo runs, open the console again.';
    document.body.insertBefore(box, document.body.firstChild);
  }

  function screen(event) {
    if (start !== '' && this.getResponseHeader('X-Velmo-Start') === start) return;
    if (this.status >= 400) {
      this.getResponseHeader = function () {
        return null;
      };
      this.getAllResponseHeaders = function () {
        return '';
      };
      return;
    }
    event.stopImmediatePropagation();
    tellLost();
  }

  var open = XMLHttpRequest.prototype.open;
  XMLHttpRequest.prototype.open = function () {
    this.addEventListener('load', screen);
    return open.apply(this, arguments);
  };
})();
