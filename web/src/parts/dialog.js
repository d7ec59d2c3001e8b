// parts/dialog.js: the "dialog" directive, which makes a modal card a
// dialog for the keyboard and for screen readers: it is named a modal
// dialog, takes the focus when it opens (to its element marked
// data-autofocus, else its first control), keeps Tab and Shift+Tab inside,
// runs its close function on Escape and gives the focus back to what had
// it before. Runs on the page's one thread; open dialogs stack, and only
// the top one takes keys.
//
//   <div class="card modal-card" v-dialog="close" aria-label="...">

const openDialogs = [];

// The controls inside el that Tab can reach, in order.
function tabStops(el) {
  const all = el.querySelectorAll(
    'button, [href], input, select, textarea, [tabindex]:not([tabindex="-1"])'
  );
  return [...all].filter((x) => !x.disabled && x.getClientRects().length > 0);
}

function topDialog() {
  return openDialogs.length ? openDialogs[openDialogs.length - 1] : null;
}

document.addEventListener(
  "keydown",
  (e) => {
    const top = topDialog();
    if (!top) return;
    if (e.key === "Escape") {
      e.preventDefault();
      e.stopPropagation();
      if (typeof top.close === "function") top.close();
      return;
    }
    if (e.key !== "Tab") return;
    const stops = tabStops(top.el);
    if (!stops.length) {
      e.preventDefault();
      top.el.focus();
      return;
    }
    const first = stops[0];
    const last = stops[stops.length - 1];
    const at = document.activeElement;
    const inside = top.el.contains(at);
    if (e.shiftKey && (!inside || at === first || at === top.el)) {
      e.preventDefault();
      last.focus();
    } else if (!e.shiftKey && (!inside || at === last)) {
      e.preventDefault();
      first.focus();
    }
  },
  true
);

// Focus that lands outside the top dialog (a click on the dim layer, a
// screen reader's jump) is brought back in.
document.addEventListener("focusin", (e) => {
  const top = topDialog();
  if (top && !top.el.contains(e.target)) {
    const stops = tabStops(top.el);
    (stops[0] || top.el).focus();
  }
});

const dialogDirective = {
  mounted(el, binding) {
    const entry = { el, close: binding.value, opener: document.activeElement };
    el.__txDialog = entry;
    el.setAttribute("role", "dialog");
    el.setAttribute("aria-modal", "true");
    if (!el.hasAttribute("tabindex")) el.setAttribute("tabindex", "-1");
    openDialogs.push(entry);
    const stops = tabStops(el);
    (el.querySelector("[data-autofocus]") || stops[0] || el).focus();
  },
  updated(el, binding) {
    if (el.__txDialog) el.__txDialog.close = binding.value;
    // A control that had the focus went away (the editor's start buttons
    // give way to its form): the focus stays in the dialog.
    if (topDialog() === el.__txDialog && (!document.activeElement || document.activeElement === document.body)) {
      const stops = tabStops(el);
      (stops[0] || el).focus();
    }
  },
  unmounted(el) {
    const entry = el.__txDialog;
    if (!entry) return;
    const at = openDialogs.indexOf(entry);
    if (at >= 0) openDialogs.splice(at, 1);
    // Back to the opener, unless the user has moved on elsewhere or the
    // change that closed the dialog names where the focus goes
    // (focusLater).
    const now = document.activeElement;
    const lost = !now || now === document.body || el.contains(now);
    if (lost && !plannedFocus && entry.opener && entry.opener.isConnected && typeof entry.opener.focus === "function") {
      entry.opener.focus();
    }
  },
};
