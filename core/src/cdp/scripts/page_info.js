// Where the tab is and how the page is laid out. Right after a navigation
// commits, the new document may not have its root element yet.
() => ({
  url: location.href,
  title: document.title,
  w: innerWidth,
  h: innerHeight,
  sx: scrollX,
  sy: scrollY,
  pw: document.documentElement ? document.documentElement.scrollWidth : 0,
  ph: document.documentElement ? document.documentElement.scrollHeight : 0,
  readyState: document.readyState
})
