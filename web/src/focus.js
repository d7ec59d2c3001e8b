// focus.js: keeps the keyboard's place when the control that had the
// focus goes away (a view gives way to another, a row is removed, a button
// gives way to a form): the focus moves to the new view's heading (an
// element marked data-view-heading), to the control that the change names
// (focusLater), or else to the next control where the old one stood, and
// never falls to the page's top. Open dialogs keep their own focus
// (dialog.js). Runs on the page's one thread.

// The element that had the focus last, while it may still need a new
// place: cleared when the user moves the focus off it to nowhere.
let lastFocus = null;
// The function that finds where the focus goes after the coming change,
// while one is planned.
let plannedFocus = null;

function focusLost() {
  const at = document.activeElement;
  return !at || at === document.body;
}

// Counts the focus moves that this file did not make (the user's and the
// dialogs'), so that a focus planned before a wait can tell whether the
// user has moved on since.
let focusMoves = 0;
let placing = false;

// Moves the focus to el as this file's own move.
function placeFocus(el) {
  placing = true;
  try {
    el.focus();
  } finally {
    placing = false;
  }
}

document.addEventListener("focusin", (e) => {
  lastFocus = e.target;
  if (!placing) focusMoves++;
});

// A mark of the focus as it stands now, for focusLater() after a wait.
function focusMark() {
  return focusMoves;
}

// A click on the page's background takes the focus off a control that
// stays: that control needs no new place when it goes later.
document.addEventListener("focusout", (e) => {
  const el = e.target;
  if (e.relatedTarget) return;
  setTimeout(() => {
    if (lastFocus === el && el.isConnected && !el.disabled && focusLost()) lastFocus = null;
  }, 0);
});

// After the change that the caller is making (or has just made), the
// focus goes to the element that find() gives then (the view's heading
// when it gives none), provided the focus was lost or the user has not
// moved it since `mark`, and no open dialog leaves that element outside.
// Callers that wait for the hub take the mark (focusMark()) before the
// wait, so that a focus the user moved meanwhile stays where it is.
function focusLater(find, mark = focusMark()) {
  plannedFocus = find;
  Vue.nextTick(() =>
    Vue.nextTick(() => {
      if (plannedFocus !== find) return;
      plannedFocus = null;
      if (!focusLost() && focusMoves !== mark) return;
      const el = find() || (focusLost() ? document.querySelector("main [data-view-heading]") : null);
      const top = topDialog();
      if (el && (!top || top.el.contains(el))) placeFocus(el);
    })
  );
}

// Whether one of the records added the node or an element holding it.
function added(records, node) {
  return records.some((r) => [...r.addedNodes].some((n) => n === node || n.contains(node)));
}

// The view heading that the records added, or null.
function addedHeading(records) {
  for (const r of records) {
    for (const n of r.addedNodes) {
      if (!(n instanceof Element) || !n.isConnected) continue;
      const h = n.matches("[data-view-heading]") ? n : n.querySelector("[data-view-heading]");
      if (h) return h;
    }
  }
  return null;
}

// The control that follows the place where the records removed `gone`
// (the one before it when none follows), or the current view's heading.
function nextControl(records, gone) {
  const main = document.querySelector("main");
  if (!main) return null;
  const r = records.find((x) => x.target.isConnected && [...x.removedNodes].some((n) => n === gone || n.contains(gone)));
  if (r && main.contains(r.target)) {
    const point = document.createRange();
    if (r.nextSibling && r.nextSibling.parentNode === r.target) {
      point.setStartBefore(r.nextSibling);
    } else {
      point.selectNodeContents(r.target);
      point.collapse(false);
    }
    const stops = tabStops(main);
    const next = stops.find((el) => point.comparePoint(el, 0) >= 0);
    const prev = stops.filter((el) => point.comparePoint(el, 0) < 0).pop();
    if (next || prev) return next || prev;
  }
  return main.querySelector("[data-view-heading]");
}

// A control that was disabled while it had the focus (a busy button) gets
// it back once enabled, unless the focus went elsewhere meanwhile; so does
// one that was moved (a row that changes place in its list).
let disabledFocus = null;

function keepFocus(records) {
  // The browser takes the focus off a disabled control only later, when it
  // next draws the page: note the control now.
  if (lastFocus && lastFocus.disabled && records.some((r) => r.type === "attributes" && r.target === lastFocus)) {
    disabledFocus = lastFocus;
  }
  if (plannedFocus || topDialog() || !focusLost()) return;
  if (disabledFocus && disabledFocus.isConnected && !disabledFocus.disabled && disabledFocus === lastFocus) {
    placeFocus(disabledFocus);
    disabledFocus = null;
    return;
  }
  const gone = lastFocus;
  if (!gone) return;
  if (gone.isConnected) {
    if (gone.disabled) disabledFocus = gone;
    else if (added(records, gone)) placeFocus(gone);
    return;
  }
  lastFocus = null;
  const el = addedHeading(records) || nextControl(records, gone);
  if (el) placeFocus(el);
}

// Watches the page's root for changes (called once at start-up).
function watchFocus(root) {
  new MutationObserver(keepFocus).observe(root, { childList: true, subtree: true, attributes: true, attributeFilter: ["disabled"] });
}
