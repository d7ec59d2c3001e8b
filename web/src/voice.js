// voice.js: the voice button that fills a search box by speech, through
// the phone app's recognizer or the browser's. It reports what it heard
// with the "heard" event (text, whether it is final). Runs on the page's
// one thread.

const SpeechRec = window.SpeechRecognition || window.webkitSpeechRecognition || null;

// Whether this page can listen at all.
function voiceOffered() {
  return appVoice() || (!!SpeechRec && window.isSecureContext);
}

const VOICE_ERRORS = {
  "not-allowed": "Allow the microphone for this page to search by voice",
  "service-not-allowed": "Allow the microphone for this page to search by voice",
  "no-speech": "Didn't hear anything. Tap the microphone and speak",
};

const MicBtn = {
  components: { TxIcon },
  emits: ["heard"],
  setup(props, { emit }) {
    const listening = Vue.ref(false);
    let rec = null;

    const listenInApp = () => {
      window.txVoice = (text) => {
        const t = String(text || "");
        listening.value = false;
        if (t) emit("heard", t, true);
        else showError("Voice search needs the Google app or another speech recognizer on this phone");
      };
      listening.value = true;
      buzz();
      try {
        window.TarnixVoice.listen();
      } catch (e) {
        listening.value = false;
      }
    };

    const listenInBrowser = () => {
      const r = new SpeechRec();
      r.lang = navigator.language || "en-US";
      r.interimResults = true;
      r.maxAlternatives = 1;
      let done = false;
      r.onresult = (ev) => {
        if (done) return;
        let text = "";
        let final = false;
        for (let i = 0; i < ev.results.length; i++) {
          text += ev.results[i][0].transcript;
          if (ev.results[i].isFinal) final = true;
        }
        done = final;
        emit("heard", text.trim(), final);
      };
      r.onerror = (ev) => {
        if (ev.error === "aborted") return;
        showError(VOICE_ERRORS[ev.error] || "Voice search isn't working here: " + ev.error);
      };
      r.onend = () => {
        if (rec === r) rec = null;
        listening.value = false;
      };
      rec = r;
      listening.value = true;
      try {
        r.start();
      } catch (e) {
        rec = null;
        listening.value = false;
      }
    };

    const toggle = () => {
      if (listening.value) {
        listening.value = false;
        if (rec) rec.stop();
        // The phone's recognizer cannot be stopped: its late answer is dropped.
        else window.txVoice = () => {};
        return;
      }
      if (appVoice()) listenInApp();
      else listenInBrowser();
    };

    const abort = () => {
      if (rec) rec.abort();
    };
    window.addEventListener("pagehide", abort);
    Vue.onBeforeUnmount(() => {
      window.removeEventListener("pagehide", abort);
      abort();
    });
    return { listening, toggle, shown: voiceOffered() };
  },
  template: `
<button v-if="shown" type="button" class="key mic" :class="{lit: listening}" :aria-label="listening ? 'Stop listening' : 'Search by voice'" :title="listening ? 'Listening… tap to stop' : 'Search by voice'" @click="toggle"><tx-icon name="mic"/></button>`,
};
