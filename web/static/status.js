// Status page behaviour: the sortable performance table, the two live log panes, and a toast
// for a service control request that failed (htmx does not swap error replies).
(function () {
  'use strict';

  // A pane keeps at most this many lines; older ones are dropped from the top.
  var MAX_PANE_LINES = 1000;

  function levelMatches(filter, level) {
    if (filter === 'ALL') return true;
    // The buffers store warnings as "WARN".
    if (filter === 'WARNING') return level === 'WARN' || level === 'WARNING';
    return level === filter;
  }

  function logPane(service) {
    return {
      logLevel: 'ALL',
      logSearch: '',
      offset: 0,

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
            '/ui/services/logs/' + service + '?offset=' + self.offset + '&limit=100';
        });
        pane.addEventListener('htmx:afterSwap', function (event) {
          var xhr = event.detail && event.detail.xhr;
          if (!xhr || !xhr.responseText) return;
          self.trim();
          self.filterLines();
          self.scrollDown();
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

  document.addEventListener('htmx:responseError', function (event) {
    var elt = event.detail && event.detail.elt;
    if (!elt || !elt.closest || !elt.closest('.service-controls')) return;
    var text = (event.detail.xhr && event.detail.xhr.responseText) || 'The request failed';
    if (window.VelmoToast) window.VelmoToast.error(text.trim());
  });
})();
