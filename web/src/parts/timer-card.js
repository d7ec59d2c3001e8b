// parts/timer-card.js: the sleep timer card under the activity bar: what
// the timer does or how long is left, and the chips that set or cancel it.
// Runs on the page's one thread; the timer's state is S.timer.

// Sets the sleep timer to the minutes (0 cancels it); false when the hub
// refused. A timer just set is said, as the card shows it.
async function setSleepTimer(minutes) {
  buzz();
  try {
    S.timer = await api("timer", { method: "PUT", body: { minutes: minutes } });
    if (S.timer && S.timer.active) say("Everything turns off in " + timeLeft(S.timer.endsAt, Date.now()) + ".");
    return true;
  } catch (e) {
    showError(e.message);
    return false;
  }
}

const TxTimerCard = {
  props: { left: String },
  setup() {
    const on = Vue.computed(() => !!(S.timer && S.timer.active));
    // The card closes: the focus goes to the link that opens it.
    const cancel = async () => {
      const mark = focusMark();
      if (!(await setSleepTimer(0))) return;
      ACT.timerOpen = false;
      focusLater(() => document.querySelector("[data-timer-link]"), mark);
    };
    return { S, on, TIMER_MINUTES, timerChip, setSleepTimer, cancel };
  },
  template: `
<div class="card timer-card" data-part="timer">
  <p v-if="!on" class="hint">Turns everything off after a while, lowering the volume gently over the last minutes.</p>
  <p v-else-if="S.timer.fading" class="hint">Turning the volume down…</p>
  <p v-else class="hint">Everything turns off in {{ left }}.</p>
  <div class="chips">
    <button v-for="m in TIMER_MINUTES" :key="m" class="btn chip" @click="setSleepTimer(m)">{{ timerChip(m) }}</button>
    <button v-if="on" class="btn chip" @click="cancel">Cancel</button>
  </div>
</div>`,
};
