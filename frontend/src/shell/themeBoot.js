// Sets the colour theme on the document root before the page's module runs, so the first paint
// already has it. The build inlines this file into the page head, so it is a plain script with no
// imports. The status-bar pill is always dark; the main window takes the stored choice ("light",
// "dark", or "system" which follows the operating system). The meeting pill is not tested here:
// it paints with the stored theme and turns dark when the module starts.
(function () {
  var theme = 'dark';
  try {
    var location = window.location;
    var query = new URLSearchParams(location.search);
    var statusBar = location.hash === '#statusbar' || query.get('view') === 'statusbar' || query.has('statusbar');
    if (!statusBar) {
      var stored = window.localStorage.getItem('zq-theme');
      if (stored === 'light' || stored === 'dark') {
        theme = stored;
      } else if (typeof window.matchMedia === 'function' && window.matchMedia('(prefers-color-scheme: light)').matches) {
        theme = 'light';
      }
    }
  } catch (e) {
    theme = 'dark';
  }
  document.documentElement.setAttribute('data-theme', theme);
})();
