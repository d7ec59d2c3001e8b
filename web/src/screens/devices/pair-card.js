// screens/devices/pair-card.js: the TV pairing card. A TV that allows the
// hub on its own screen ("adb", "prompt") gets "Ask the TV"; any other
// shows a code that the user types here, and while it asks for one the
// receiver guard holds the receiver's zones. Runs on the page's one
// thread.

// Whether the card shows for the device: it has "pair" and needs pairing,
// another device answers at its address, or the user asked to pair this
// Google TV again.
function pairCardShown(dev) {
  const p = capOf(dev, "pair");
  return !!p && (p.needed === true || otherCardWarning(dev) !== "" ||
    (dev.driver === "googletv" && S.repair === dev.id));
}

const TvPairCard = {
  props: { dev: Object },
  setup(props) {
    const busy = Vue.ref(false);
    const asked = Vue.ref(false); // this page asked for a code
    const code = Vue.ref("");
    const done = Vue.ref("");
    const spent = Vue.ref(false); // the last code typed here was turned down
    const pair = Vue.computed(() => capOf(props.dev, "pair") || {});
    const onScreen = Vue.computed(() => pair.value.kind === "adb" || pair.value.kind === "prompt");
    // Cancelled here: the box stays closed while the hub still reports the
    // code it could not take back.
    const dismissed = Vue.ref(false);
    Vue.watch(() => pair.value.waiting, (w) => {
      if (!w) dismissed.value = false;
    });
    const codeShown = Vue.computed(() => !onScreen.value && !dismissed.value && (asked.value || pair.value.waiting === true));
    const ready = Vue.computed(() => code.value.trim().length === 6);
    const path = () => "devices/" + encodeURIComponent(props.dev.id) + "/pair";
    const card = Vue.ref(null);

    async function start() {
      if (busy.value) return;
      busy.value = true;
      done.value = "";
      spent.value = false;
      dismissed.value = false;
      if (!onScreen.value) startGuard();
      try {
        await api(path(), { method: "POST", body: { action: "start" } });
        if (onScreen.value) {
          // The card goes once the device reports it paired; the toast
          // stays.
          done.value = "Allowed";
          showInfo(done.value);
        } else {
          asked.value = true;
          code.value = "";
          focusLater(() => card.value && card.value.querySelector(".code-box"));
        }
      } catch (e) {
        if (!onScreen.value) stopGuard();
        showError(e.message);
      } finally {
        busy.value = false;
      }
    }

    async function send() {
      if (!ready.value || busy.value) return;
      busy.value = true;
      try {
        await api(path(), { method: "POST", body: { action: "code", value: code.value.trim() } });
        asked.value = false;
        code.value = "";
        if (S.repair === props.dev.id) S.repair = "";
        done.value = "Paired with " + props.dev.name;
        showInfo(done.value);
        focusLater(() => card.value && card.value.querySelector("[data-pair-done]"));
      } catch (e) {
        // The TV takes one try per code: the box closes, and the card
        // offers a new code.
        asked.value = false;
        code.value = "";
        spent.value = true;
        showError(e.message);
        focusLater(() => card.value && card.value.querySelector("[data-pair-start]"));
      } finally {
        busy.value = false;
      }
    }

    // Closes the code box even when the hub refuses; the code then times
    // out on the TV.
    async function cancel() {
      asked.value = false;
      dismissed.value = true;
      code.value = "";
      if (S.repair === props.dev.id) S.repair = "";
      focusLater(() => card.value && card.value.querySelector("[data-pair-start]"));
      try {
        await api(path(), { method: "POST", body: { action: "cancel" } });
      } catch (e) {}
    }

    return {
      busy, code, done, spent, pair, onScreen, codeShown, ready, start, send, cancel, card,
      other: Vue.computed(() => otherCardWarning(props.dev)),
      appOpen: Vue.computed(() => appOpen(props.dev)),
      // Blanks ("4B8 455") are dropped before the code is cut to its six
      // characters; the box shows what is kept.
      typed: (e) => {
        code.value = e.target.value.replace(/\s+/g, "").toUpperCase().slice(0, 6);
        e.target.value = code.value;
      },
    };
  },
  template: `
<section ref="card" class="card pair-tv" data-pair-card>
  <template v-if="done && !codeShown">
    <h2 tabindex="-1" data-pair-done>{{ done }}</h2>
  </template>
  <template v-else-if="onScreen">
    <h2>{{ pair.needed === true ? dev.name + " hasn't allowed this hub yet" : "Another device has " + dev.name + "'s address" }}</h2>
    <p v-if="other" class="hint warn-text" data-other-card>{{ other }}</p>
    <p v-if="pair.needed === true" class="hint">The hub never asks a TV on its own. If this is your TV, make sure it's on, tap Ask the TV, then choose <b>Allow</b> on its screen<template v-if="pair.kind === 'adb'"> (tick <b>Always allow</b>)</template>. You only do this once.</p>
    <button class="btn wide accent" :disabled="busy" @click="start">{{ busy ? "Waiting for Allow on the TV…" : "Ask the TV" }}</button>
  </template>
  <template v-else>
    <h2>Pair with {{ dev.name }}</h2>
    <template v-if="!codeShown">
      <p v-if="spent" class="warn-text">That code didn't work, and the TV takes each code only once: tap <b>Show code on the TV</b> for a new one.</p>
      <p v-else class="hint">Make sure the TV is on, then tap Show code. The TV shows a 6-character code; you type it here. You only do this once.</p>
      <p v-if="appOpen" class="hint">If something is playing on the TV, it may pause while the code shows. Your receiver stays as it is: if the TV changes its input, volume or mute while the code shows, the hub puts them straight back.</p>
      <button class="btn wide accent" :disabled="busy" data-pair-start @click="start">{{ busy ? "Asking the TV…" : "Show code on the TV" }}</button>
    </template>
    <template v-else>
      <p class="hint">Type the code shown on the TV.</p>
      <input class="code-box" :value="code" maxlength="12" placeholder="e.g. 4A7F2C" autocapitalize="characters" autocomplete="off" spellcheck="false" aria-label="Code" @input="typed" @keydown.enter="send">
      <button class="btn wide accent" :disabled="!ready || busy" @click="send">Pair</button>
      <p class="hint links"><a href="#" @click.prevent="start">Show a new code</a> · <a href="#" @click.prevent="cancel">Cancel (removes the code from the TV)</a></p>
    </template>
  </template>
</section>`,
};
