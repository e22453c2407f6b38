// The paced-action wrapper. input: {key, min, max}. Registers the control
// object under globalThis[key], hands `perform` the norvaAction step function
// (pauses of min..max ms between steps, throws once cancelled), awaits the
// action and removes the control object however it settles.
async (input, perform) => {
  const control = { cancelled: false };
  globalThis[input.key] = control;
  let acted = false;
  const norvaAction = async (step) => {
    if (control.cancelled) throw new Error("Browser action cancelled");
    if (acted && input.max > 0) {
      const pause = input.min + Math.floor(Math.random() * (input.max - input.min + 1));
      await new Promise((resolve) => setTimeout(resolve, pause));
      if (control.cancelled) throw new Error("Browser action cancelled");
    }
    const result = await step();
    acted = true;
    return result;
  };
  try {
    return await perform(norvaAction);
  } finally {
    delete globalThis[input.key];
  }
}
