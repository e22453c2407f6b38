function() {
  // Called through Runtime.callFunctionOn with the element as `this`: inputs
  // and text areas select their value, other (content-editable) elements get
  // a selection over their contents.
  this.focus();
  if (typeof this.select === "function") {
    this.select();
  } else {
    const range = document.createRange();
    range.selectNodeContents(this);
    const selection = window.getSelection();
    selection.removeAllRanges();
    selection.addRange(range);
  }
  return true;
}
