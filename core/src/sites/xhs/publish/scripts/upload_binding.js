// Hashes the files the image input holds right now and binds that list to
// the page for the rest of its load: __norvaXhsUploadBinding is a frozen
// array of frozen entries that cannot be redefined, so later checks compare
// against what was selected even if the editor replaces its input.
async () => {
  const hex = (buffer) => Array.from(new Uint8Array(buffer), (b) => b.toString(16).padStart(2, "0")).join("");
  const input = document.querySelector("input[type='file'][accept*='.jpg']");
  const files = input && input.files ? Array.from(input.files) : [];
  const entries = [];
  for (const file of files) {
    const digest = await crypto.subtle.digest("SHA-256", await file.arrayBuffer());
    entries.push({ name: file.name, bytes: file.size, mime: file.type, sha256: hex(digest) });
  }
  if (entries.length > 0) {
    Object.defineProperty(globalThis, "__norvaXhsUploadBinding", {
      value: Object.freeze(entries.map((entry) => Object.freeze({ ...entry }))),
      writable: false,
      configurable: false,
    });
  }
  return entries;
}
