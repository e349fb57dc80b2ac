// Runs first in a bridged page: installs the window's meta global from its own element's
// attribute and removes the attribute, so nothing later finds it in the document.
(function () {
  'use strict';
  var element = document.currentScript;
  var text = element ? element.getAttribute('data-tolvane-meta') : null;
  if (element) element.removeAttribute('data-tolvane-meta');
  if (!text) return;
  var given;
  try {
    given = JSON.parse(text);
  } catch (err) {
    return;
  }
  var meta = Object.freeze({ protocol: given.protocol, label: String(given.label), token: String(given.token) });
  Object.defineProperty(window, '__TOLVANE_BRIDGE_META__', {
    value: meta,
    writable: false,
    enumerable: false,
    configurable: false,
  });
})();
