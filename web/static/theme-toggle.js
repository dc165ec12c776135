// Light/dark theme switch (kept in localStorage) and the narrow-screen navigation menu.
(function () {
  'use strict';
  var KEY = 'velmoTheme';
  var root = document.documentElement;

  function stored() {
    try {
      return localStorage.getItem(KEY);
    } catch (e) {
      return null;
    }
  }

  function apply(theme) {
    if (theme === 'light') {
      root.setAttribute('data-theme', 'light');
    } else {
      root.removeAttribute('data-theme');
    }
    var button = document.getElementById('theme-toggle');
    if (button) {
      button.textContent = theme === 'light' ? 'Dark Mode' : 'Light Mode';
      button.setAttribute('aria-pressed', theme === 'light' ? 'true' : 'false');
    }
  }

  apply(stored() === 'light' ? 'light' : 'dark');

  var toggle = document.getElementById('theme-toggle');
  if (toggle) {
    toggle.addEventListener('click', function () {
      var next = root.getAttribute('data-theme') === 'light' ? 'dark' : 'light';
      try {
        localStorage.setItem(KEY, next);
      } catch (e) {
        // Private windows may refuse storage; the switch still works for this page.
      }
      apply(next);
    });
  }

  var hamburger = document.getElementById('nav-hamburger');
  var links = document.getElementById('nav-links');
  if (hamburger && links) {
    hamburger.addEventListener('click', function () {
      var open = links.classList.toggle('open');
      hamburger.setAttribute('aria-expanded', open ? 'true' : 'false');
    });
  }

  // Mark the link of the page being shown (the server renders the same list on every page).
  if (links) {
    var here = location.pathname.replace(/\/+$/, '') || '/ui';
    Array.prototype.forEach.call(links.querySelectorAll('a.nav-link'), function (a) {
      var target = a.getAttribute('href').replace(/\/+$/, '');
      if (target === here) a.setAttribute('aria-current', 'page');
    });
  }
})();
