// Sets the cancelled flag of an action's control object, when it still exists.
// input: {key}.
(input) => {
  if (globalThis[input.key]) globalThis[input.key].cancelled = true;
}
