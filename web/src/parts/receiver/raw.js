// parts/receiver/raw.js: the `raw-box` component of Setup's "Advanced"
// card: one raw eISCP command to the first receiver. The command goes only
// through the receiver's "raw" capability, whose driver refuses anything
// that is not one well-formed command. Runs on the page's one thread.

const RawBox = {
  setup() {
    const text = Vue.ref("");
    const said = Vue.ref("");
    async function send() {
      const t = text.value.trim().toUpperCase();
      if (!t) return;
      const rx = rawTarget(listedDevices(S.devices, S.net));
      if (!rx) {
        said.value = "No receiver added";
        return;
      }
      await cmd(rx, "raw", "send", t);
      said.value = "Sent to " + rx.name;
    }
    return { text, said, send };
  },
  template: `
<label class="field">Raw command to a receiver (eISCP)
  <input v-model="text" class="rx-caps" placeholder="e.g. PWRQSTN" autocapitalize="characters" spellcheck="false" @keydown.enter="send">
</label>
<button class="btn" @click="send">Send</button>
<p v-if="said" class="hint" data-raw-said>{{ said }}</p>`,
};
