// parts/repeat.js: the "repeat" directive for buttons that act while held
// (arrows, volume buttons): v-repeat="fn" runs fn on press, again 450 ms
// later and then every 200 ms until the finger lifts, leaves or is
// cancelled. Runs on the page's one thread; timers are the page's own.

const REPEAT_FIRST_MS = 450;
const REPEAT_EVERY_MS = 200;

function repeatStop(el) {
  clearTimeout(el._repeatWait);
  clearInterval(el._repeatEvery);
  el._repeatWait = 0;
  el._repeatEvery = 0;
  el.classList.remove("pressed");
}

const repeatDirective = {
  mounted(el, binding) {
    el._repeatFn = binding.value;
    const run = () => {
      if (!el.disabled && typeof el._repeatFn === "function") el._repeatFn();
    };
    el.addEventListener("pointerdown", (e) => {
      e.preventDefault();
      if (el.disabled) return;
      repeatStop(el);
      run();
      el.classList.add("pressed");
      el._repeatWait = setTimeout(() => {
        el._repeatEvery = setInterval(run, REPEAT_EVERY_MS);
      }, REPEAT_FIRST_MS);
    });
    for (const name of ["pointerup", "pointerleave", "pointercancel"]) {
      el.addEventListener(name, () => repeatStop(el));
    }
    el.addEventListener("contextmenu", (e) => e.preventDefault());
    // A click from the keyboard (no pointer) acts once.
    el.addEventListener("click", (e) => {
      if (e.detail === 0) run();
    });
  },
  updated(el, binding) {
    el._repeatFn = binding.value;
  },
  beforeUnmount(el) {
    repeatStop(el);
  },
};
