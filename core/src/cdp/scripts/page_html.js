// The root element's outerHTML and the address.
() => {
  const root = document.documentElement;
  return { html: root ? root.outerHTML : "", url: location.href };
}
