// Status page behaviour: the sortable performance table, the two live log panes, a toast for a
// service control request that failed (htmx does not swap error replies), and the notice that
// Velmo has stopped, after which the page sends nothing more.
(function () {
  'use strict';

  // A pane keeps at most this many lines; older ones are dropped from the top.
  var MAX_PANE_LINES = 1000;

  // Set once the server is known to be gone; no request leaves the page after that.
  var stopped = false;

  function levelMatches(filter, level) {
    if (filter === 'ALL') return true;
    // The buffers store warnings as "WARN".
    if (filter === 'WARNING') return level === 'WARN' || level === 'WARNING';
    return level === filter;
  }

  // Lines a follow-up poll asks for; a full reply asks again at once, so a busy log never
  // leaves a pane behind.
  var FOLLOW_LIMIT = 100;

  // start: offset of the first line to show; opening: how many lines the first request takes.
  function logPane(service, start, opening) {
    return {
      logLevel: 'ALL',
      logSearch: '',
      offset: start || 0,
      limit: opening || FOLLOW_LIMIT,

      init: function () {
        var self = this;
        var pane = this.$refs.pane;
        this.$watch('logLevel', function () {
          self.filterLines();
          self.$nextTick(function () {
            self.scrollDown();
          });
        });
        this.$watch('logSearch', function () {
          self.filterLines();
        });
        // A hidden pane cannot scroll; it goes to its newest line once its tab is shown.
        window.addEventListener('velmo-logs-shown', function () {
          self.scrollDown();
        });
        // Each reply names the offset the next poll starts at.
        pane.addEventListener('updateOffset', function (event) {
          var detail = event.detail || {};
          if (detail.service === service && typeof detail.offset === 'number') {
            self.offset = detail.offset;
          }
        });
        pane.addEventListener('htmx:configRequest', function (event) {
          event.detail.path =
            '/ui/services/logs/' + service + '?offset=' + self.offset + '&limit=' + self.limit;
          event.detail.elt.dataset.asked = String(self.limit);
        });
        pane.addEventListener('htmx:afterSwap', function (event) {
          var xhr = event.detail && event.detail.xhr;
          var asked = parseInt(pane.dataset.asked, 10) || FOLLOW_LIMIT;
          self.limit = FOLLOW_LIMIT;
          if (!xhr || !xhr.responseText) return;
          self.trim();
          self.filterLines();
          self.scrollDown();
          var got = (xhr.responseText.match(/class="log-line"/g) || []).length;
          if (got >= asked && !stopped) {
            setTimeout(function () {
              window.htmx.trigger(pane, 'velmo-more');
            }, 0);
          }
        });
      },

      lines: function () {
        return this.$refs.pane.querySelectorAll('.log-line');
      },

      filterLines: function () {
        var level = this.logLevel;
        var search = this.logSearch.toLowerCase();
        this.lines().forEach(function (line) {
          var shown =
            levelMatches(level, line.getAttribute('data-level') || '') &&
            (search === '' || line.textContent.toLowerCase().indexOf(search) >= 0);
          line.style.display = shown ? '' : 'none';
        });
      },

      trim: function () {
        var pane = this.$refs.pane;
        var extra = pane.childElementCount - MAX_PANE_LINES;
        while (extra-- > 0 && pane.firstElementChild) pane.removeChild(pane.firstElementChild);
      },

      scrollDown: function () {
        var pane = this.$refs.pane;
        pane.scrollTop = pane.scrollHeight;
      },
    };
  }

  var FIELDS = ['name', 'count', 'avg', 'min', 'max'];

  function toolTable() {
    return {
      sortBy: 'count',
      sortDesc: true,
      tools: [],

      init: function () {
        this.tools = Array.prototype.map.call(this.$el.querySelectorAll('.tool-row'), function (row) {
          return {
            name: row.getAttribute('data-name') || '',
            count: parseInt(row.getAttribute('data-count'), 10) || 0,
            avg: parseFloat(row.getAttribute('data-avg')) || 0,
            min: parseFloat(row.getAttribute('data-min')) || 0,
            max: parseFloat(row.getAttribute('data-max')) || 0,
            row: row,
          };
        });
        this.sort();
      },

      sort: function () {
        var field = this.sortBy;
        var dir = this.sortDesc ? -1 : 1;
        var ordered = this.tools.slice().sort(function (a, b) {
          if (field === 'name') return dir * a.name.localeCompare(b.name);
          if (a[field] !== b[field]) return dir * (a[field] < b[field] ? -1 : 1);
          return a.name.localeCompare(b.name);
        });
        var body = this.$refs.body;
        ordered.forEach(function (tool) {
          body.appendChild(tool.row);
        });
      },

      sortOn: function (field) {
        if (FIELDS.indexOf(field) < 0) return;
        if (this.sortBy === field) {
          this.sortDesc = !this.sortDesc;
        } else {
          this.sortBy = field;
          this.sortDesc = true;
        }
        this.sort();
      },

      icon: function (field) {
        if (this.sortBy !== field) return '\u21C5';
        return this.sortDesc ? '\u2193' : '\u2191';
      },
    };
  }

  document.addEventListener('alpine:init', function () {
    window.Alpine.data('velmoLogPane', logPane);
    window.Alpine.data('velmoToolTable', toolTable);
  });

  // The server has gone (full stop, or a request found nobody listening): say so, end every
  // poll, and let no further request leave.
  function showStopped() {
    if (stopped) return;
    stopped = true;
    var notice = document.getElementById('velmo-stopped');
    if (notice) notice.hidden = false;
    document.querySelectorAll('[hx-trigger]').forEach(function (elt) {
      elt.removeAttribute('hx-trigger');
      elt.removeAttribute('hx-get');
      if (window.htmx) window.htmx.process(elt);
    });
  }

  document.addEventListener('htmx:beforeRequest', function (event) {
    if (stopped) event.preventDefault();
  });

  // One failed request may be a hiccup; a server that also refuses a fresh one is gone.
  function probeServer(onAlive) {
    fetch('/ui/services/logs/go?limit=0', { cache: 'no-store' }).then(onAlive, showStopped);
  }

  document.addEventListener('htmx:sendError', function () {
    if (!stopped) probeServer(function () {});
  });

  // After the full stop's notice, ask once a second until the server no longer answers.
  function waitForStop() {
    var probe = function () {
      if (stopped) return;
      probeServer(function () {
        setTimeout(probe, 1000);
      });
    };
    setTimeout(probe, 500);
  }

  document.addEventListener('htmx:afterRequest', function (event) {
    var elt = event.detail && event.detail.elt;
    if (elt && elt.classList && elt.classList.contains('btn-stop-all') && event.detail.successful) {
      waitForStop();
    }
  });

  document.addEventListener('htmx:responseError', function (event) {
    var elt = event.detail && event.detail.elt;
    if (!elt || !elt.closest || !elt.closest('.service-controls')) return;
    var text = (event.detail.xhr && event.detail.xhr.responseText) || 'The request failed';
    if (window.VelmoToast) window.VelmoToast.error(text.trim());
  });
})();
