// Toasts: window.VelmoToast.{info,success,error,warning}(message), and a toast for the htmx
// "showToast" event that handlers raise through HX-Trigger ({type, message}).
(function () {
  'use strict';
  var TYPES = ['info', 'success', 'error', 'warning'];
  var stack = null;

  function container() {
    if (!stack || !document.body.contains(stack)) {
      stack = document.createElement('div');
      stack.className = 'toast-stack';
      stack.setAttribute('role', 'status');
      stack.setAttribute('aria-live', 'polite');
      document.body.appendChild(stack);
    }
    return stack;
  }

  function dismiss(toast) {
    toast.classList.remove('toast-visible');
    setTimeout(function () {
      if (toast.parentNode) toast.parentNode.removeChild(toast);
    }, 250);
  }

  function show(type, message) {
    if (TYPES.indexOf(type) < 0) type = 'info';
    var toast = document.createElement('div');
    toast.className = 'toast toast-' + type;
    var text = document.createElement('div');
    text.className = 'toast-message';
    text.textContent = String(message == null ? '' : message);
    var close = document.createElement('button');
    close.className = 'toast-close';
    close.type = 'button';
    close.setAttribute('aria-label', 'Dismiss');
    close.textContent = '\u00d7';
    close.addEventListener('click', function () {
      dismiss(toast);
    });
    toast.appendChild(text);
    toast.appendChild(close);
    container().appendChild(toast);
    requestAnimationFrame(function () {
      toast.classList.add('toast-visible');
    });
    setTimeout(function () {
      dismiss(toast);
    }, type === 'error' ? 8000 : 4000);
    return toast;
  }

  var api = {};
  TYPES.forEach(function (type) {
    api[type] = function (message) {
      return show(type, message);
    };
  });
  window.VelmoToast = api;

  document.addEventListener('showToast', function (event) {
    var detail = event.detail || {};
    show(detail.type, detail.message);
  });
})();
