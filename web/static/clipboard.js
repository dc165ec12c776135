// Copy buttons: a click on an element of class "copy-trigger" copies the text of the element
// its data-copy-target selector names.
(function () {
  'use strict';

  function fallbackCopy(text) {
    var area = document.createElement('textarea');
    area.value = text;
    area.setAttribute('readonly', '');
    area.style.position = 'fixed';
    area.style.opacity = '0';
    document.body.appendChild(area);
    area.select();
    var ok = false;
    try {
      ok = document.execCommand('copy');
    } catch (e) {
      ok = false;
    }
    document.body.removeChild(area);
    return ok ? Promise.resolve() : Promise.reject(new Error('copy refused'));
  }

  function copy(text) {
    if (navigator.clipboard && window.isSecureContext) {
      return navigator.clipboard.writeText(text).catch(function () {
        return fallbackCopy(text);
      });
    }
    return fallbackCopy(text);
  }

  document.addEventListener('click', function (event) {
    var trigger = event.target.closest ? event.target.closest('.copy-trigger') : null;
    if (!trigger) return;
    var selector = trigger.getAttribute('data-copy-target');
    var source = null;
    try {
      source = selector ? document.querySelector(selector) : null;
    } catch (e) {
      source = null;
    }
    if (!source) return;
    event.preventDefault();
    copy(source.textContent).then(
      function () {
        trigger.classList.add('copied');
        setTimeout(function () {
          trigger.classList.remove('copied');
        }, 1500);
        if (window.VelmoToast) window.VelmoToast.success('Copied to clipboard');
      },
      function () {
        if (window.VelmoToast) window.VelmoToast.error('Could not copy to the clipboard');
      }
    );
  });
})();
