// One redraw per animation frame. Every module asks for a redraw through the
// shell context whenever state that shows has changed; the requests of one
// frame (task events, command answers, timers) become a single draw just
// before the frame is painted. A page whose frames are held back (a hidden
// window) still draws within a short while. A redraw asked for while the page
// handles the user's own input is drawn at once, within that input: the
// frame that paints it is the same, and the handler (and whoever gave the
// input) finds the view it asked for, its focus and its dialogs, right away.

const fallbackMs = 200;

const userInput = new Set([
  'auxclick',
  'change',
  'click',
  'contextmenu',
  'dblclick',
  'input',
  'keydown',
  'keyup',
  'mousedown',
  'mouseup',
  'pointerdown',
  'pointerup',
  'submit',
  'toggle',
]);

function handlingUserInput(): boolean {
  const current = typeof window === 'undefined' ? undefined : (window.event as Event | undefined);
  return !!current && current.isTrusted && userInput.has(current.type);
}

let draw: () => void = () => undefined;
let pending = false;
let frame: number | null = null;
let timer: ReturnType<typeof setTimeout> | null = null;
let afterDraw: (() => void)[] = [];
// A redraw asked for by the draw itself waits for the next frame.
let drawing = false;

export function attachDraw(next: () => void): void {
  draw = next;
}

export function requestRedraw(): void {
  if (handlingUserInput() && !drawing) {
    pending = true;
    flushRedraw();
    return;
  }
  if (pending) return;
  pending = true;
  if (typeof requestAnimationFrame === 'function') frame = requestAnimationFrame(flushRedraw);
  timer = setTimeout(flushRedraw, fallbackMs);
}

// Draws now what was asked for, then runs what waited for the draw.
export function flushRedraw(): void {
  if (!pending || drawing) return;
  pending = false;
  if (frame !== null) cancelAnimationFrame(frame);
  if (timer !== null) clearTimeout(timer);
  frame = null;
  timer = null;
  drawing = true;
  try {
    draw();
  } finally {
    drawing = false;
    const waiting = afterDraw;
    afterDraw = [];
    for (const callback of waiting) {
      try {
        callback();
      } catch (error) {
        console.error('after-draw step failed:', error);
      }
    }
  }
}

// Runs `callback` once the view shows the current state: after the pending
// redraw, or at once when none is pending (focus moves to an element of the
// redrawn view this way).
export function whenDrawn(callback: () => void): void {
  if (pending) afterDraw.push(callback);
  else callback();
}
