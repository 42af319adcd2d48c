// The test page's script: records what reaches the page, and wires the window buttons as the
// launcher's page does.
'use strict';
window.testPage = {
  bridgeAtStart: typeof window.orvex === 'object' && !!window.orvex.app && !!window.orvex.runtime,
  keys: [],
  presses: [],
  violations: [],
};
document.addEventListener('securitypolicyviolation', function (e) {
  window.testPage.violations.push(e.effectiveDirective + ' ' + e.blockedURI);
});
document.addEventListener('keydown', function (e) {
  window.testPage.keys.push((e.ctrlKey ? 'ctrl+' : '') + (e.shiftKey ? 'shift+' : '') + (e.altKey ? 'alt+' : '') + e.key);
});
document.addEventListener('mousedown', function (e) {
  window.testPage.presses.push(e.target.id || e.target.tagName);
});
document.getElementById('btn-min').addEventListener('click', function () {
  window.orvex.runtime.minimise();
});
document.getElementById('btn-close').addEventListener('click', function () {
  window.orvex.runtime.quit();
});
